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

}  // namespace vux::vuro::detail
