// Helpers shared by the transcript, subtitle, editing, proposal and card code
// of this package: millisecond rounding, the short-text cut rule and word
// keys. Private to src/vuro.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vux::vuro::txt {

// Round to the millisecond, halves away from zero.
inline double roundMs(double seconds) { return std::round(seconds * 1000) / 1000; }

// Keep the first n code points; when the text is longer, cut back to the
// last space if it lies at or after half of the kept bytes, and append "…".
std::string cutText(std::string_view s, std::size_t n);

// White-space runs become one space (ends trimmed), straight apostrophes
// become ’ (U+2019), then cutText to n.
std::string flattenText(std::string_view s, std::size_t n);

// The white-space separated tokens of s in wordish form, empty forms left
// out: the keys by which spoken words are compared.
std::vector<std::string> tokenKeys(std::string_view s);

// Whether needle occurs in hay as one unbroken run; an empty needle never
// does.
bool containsRun(const std::vector<std::string>& hay, const std::vector<std::string>& needle);

}  // namespace vux::vuro::txt
