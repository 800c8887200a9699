// The table of embedded files, generated at build time from the prepared
// fonts directory (see CMakeLists.txt). Private to this package.
#pragma once

#include <cstddef>

#include "brandfonts/brandfonts.h"

namespace vux::brandfonts::detail {

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedCount;

}  // namespace vux::brandfonts::detail
