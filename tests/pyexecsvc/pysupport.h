// Helpers of the sandbox tests: the interpreter to run and small sockets.
#pragma once

#include <string>

namespace vux::pyexectest {

// The system's python3: a sandboxed child runs as an unprivileged user and
// must be able to read the interpreter and its library.
std::string SystemPython();

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int DialLoopback(int port);
// Sends all of data; false on failure.
bool SendAll(int fd, const std::string& data);
// Reads until the text contains "\r\n\r\n" (or the peer closes); returns it.
std::string ReadHead(int fd);
// Reads exactly n bytes (fewer when the peer closes first or 5 s pass).
std::string ReadN(int fd, size_t n);

}  // namespace vux::pyexectest
