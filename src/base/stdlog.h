// The process logger of the server modes: one line on standard error with
// the local date and time in front ("2006/01/02 15:04:05 <line>").
#pragma once

#include <string>

namespace vux::base {

// Writes the time, the line and a line break to standard error in one write.
void StandardLog(const std::string& line);

}  // namespace vux::base
