// The Gemini access source of a platform client, shared for the process.
#pragma once

#include <memory>

#include "geminiaccess/geminiaccess.h"

namespace vux::geminiaccess {

// One source per platform client for the whole process, made on first use;
// safe to call from several threads.
std::shared_ptr<Source> SourceFor(const std::shared_ptr<client::Client>& cl);

}  // namespace vux::geminiaccess
