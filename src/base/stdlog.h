// The process log of the server modes: one line on standard error per
// message, local date and time first ("2026/01/02 15:04:05 <line>"), safe
// for concurrent writers. Control characters in a message are shown escaped
// (TerminalSafe), line by line.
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
