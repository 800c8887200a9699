// Small loopback clients for the server tests: raw sockets and the curl
// command.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "httpd/httpd.h"

namespace vux::httpd::testing {

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(const std::string& data);
  // Reads what arrives within timeout (stops early once `until` is seen in
  // what was read, when given). Returns "" at EOF with nothing read.
  std::string ReadSome(std::chrono::milliseconds timeout, const std::string& until = "");
  // Reads until the peer closes or timeout; true when it closed.
  bool ReadToClose(std::chrono::milliseconds timeout, std::string* got = nullptr);
  // Reads one whole response (Content-Length or chunked framing).
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes with an RST.
  void Reset();
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

struct Response {
  int status = 0;
  Headers header;
  std::string body;  // de-chunked
};

// Parses "HTTP/1.1 200 OK\r\n...\r\n\r\nbody".
Response ParseResponse(const std::string& raw);

// One request on a fresh connection ("Connection: close" added).
Response Do(int port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

struct CurlResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs curl -sS with args (argv, no shell).
CurlResult Curl(const std::vector<std::string>& args, const std::string& stdin_data = "");

}  // namespace vux::httpd::testing
