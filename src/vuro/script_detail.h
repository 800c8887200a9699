// Private helpers of the edit-language files (namespace detail, so they never
// meet names of the other files of this package).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vux::vuro::detail {

// Go's %q of a string.
std::string goQuote(std::string_view s);
// Unicode lower-casing (Go's strings.ToLower), fast for ASCII.
std::string lowerCase(std::string_view s);
// Runs of Unicode white space become one blank; leading and trailing go.
std::string collapseSpace(std::string_view s);
// Unicode white space trimmed at both ends.
std::string_view trimSpace(std::string_view s);
// Whether s is empty or white space only.
bool isBlank(std::string_view s);
// Length in code points; each invalid byte counts as one.
std::size_t runeCount(std::string_view s);
// Identifier: ^[A-Za-z0-9_-]{1,64}$
bool isIdentifier(std::string_view s);

// The canonical printer keeps numbers to three decimals and times to the
// millisecond. Where that rounding would turn a value into one the grammar
// refuses, or into another setting (a value finer than the printed
// precision), the value is written in full instead: the shortest decimal
// text that reads back as exactly that number (also as a TIME of seconds).
std::string exactNumber(double v);
// trimFloat(v), or v in full when v is not zero but would print as 0.
std::string nonZeroNumber(double v);
// formatTime(v), or v in seconds in full when v is above zero but would
// print as 00:00.
std::string nonZeroTime(double v);

}  // namespace vux::vuro::detail
