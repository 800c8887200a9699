// The process logger of the server modes.
#pragma once

#include <string>

namespace vux::base {

// Writes the local date and time ("2006/01/02 15:04:05 "), the line and a
// line break to standard error, one line at a time across threads.
void StandardLog(const std::string& line);

}  // namespace vux::base
