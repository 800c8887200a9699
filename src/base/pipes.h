// Writing to a pipe whose reader may go away (a child's standard input).
#pragma once

#include <string_view>

namespace vux::base {

// Writes all of data to a pipe, repeating short writes and interrupted calls,
// without letting SIGPIPE end this process. False when the reader has gone or
// the write fails.
bool WritePipe(int fd, std::string_view data);

}  // namespace vux::base
