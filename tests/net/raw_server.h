// A tiny HTTP/1.1 server on a chosen loopback address, for tests that must
// see the exact bytes on the wire or answer in ways a normal server would not
// (stalls, resets, listeners on 127.0.0.2). Thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vux::net::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawServer;

class Conn {
 public:
  Conn(int fd, RawServer* s) : fd_(fd), server_(s) {}
  void Write(std::string_view data);
  // A complete reply with Content-Length.
  void Reply(int status, std::string_view reason, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits until the client closes or the server stops, at most d.
  void WaitGone(std::chrono::milliseconds d);
  // Closes with a reset (RST) instead of an orderly close.
  void Reset();
  // After the handler returns, close instead of waiting for another request.
  void CloseAfter() { close_ = true; }
  bool close_after() const { return close_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  RawServer* server_;
  bool close_ = false;
};

using RawHandler = std::function<void(const RawRequest&, Conn&)>;

class RawServer {
 public:
  explicit RawServer(std::string addr = "127.0.0.1");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL() const;  // "http://addr:port"
  int Port() const { return port_; }
  void Handle(RawHandler h);
  std::vector<RawRequest> Requests() const;
  bool stopping() const { return stop_; }

 private:
  void Accept();
  void Serve(int fd);

  std::string addr_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  RawHandler handler_;
  std::vector<RawRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

}  // namespace vux::net::testing
