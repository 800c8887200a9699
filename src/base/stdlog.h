// The process log of the server modes: one line at a time on standard
// error, each preceded by the local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string>

namespace vux::base {

// Writes the line (a newline is added) whole, under a lock, and flushes.
void StandardLog(const std::string& line);

}  // namespace vux::base
