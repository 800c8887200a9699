// Helpers shared by the transcript, subtitle, editing and proposal code of
// this package: millisecond rounding and the short-text cut rule. Private to
// src/vuro.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace vux::vuro::txt {

// Round to the millisecond, halves away from zero.
inline double roundMs(double seconds) { return std::round(seconds * 1000) / 1000; }

// Keep the first n code points; when the text is longer, cut back to the
// last space if it lies at or after half of the kept bytes, and append "…".
std::string cutText(std::string_view s, std::size_t n);

}  // namespace vux::vuro::txt
