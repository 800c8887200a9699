// The process log of the server modes: one line on standard error per
// message, local date and time first ("2026/01/02 15:04:05 <line>"), safe
// for concurrent writers. A message is one entry on one line: its control
// characters, line feeds and tabs included, are shown escaped
// (TerminalSafe); a line feed that ends it is dropped.
#pragma once

#include <string>

#include <fmt/format.h>

namespace vux::base {

void StandardLog(const std::string& message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  StandardLog(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vux::base
