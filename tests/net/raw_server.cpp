/*
 * Runs a small HTTP/1.1 server on an IPv4 address, giving test handlers control over the bytes
 * sent and over how a connection ends. One thread accepts connections and starts a further thread
 * for each, which parses requests in turn, records them and passes each to the current handler
 * with a Conn to answer through. The handler, the recorded requests and the list of open sockets
 * share one mutex. Handlers run without holding it, so they may call back into the server.
 * Shutting down stops the accepting thread first, then wakes and joins the connection threads.
 */
#include "net/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vux::net::testing {

namespace {

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Buffered reads from a socket; false at EOF or error.
struct Reader {
  int fd;
  // Holds bytes received beyond what was asked for, such as the start of a body or the next
  // request, so one Reader must serve the whole connection.
  std::string buf;

  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Hands out the text before the delimiter and drops the delimiter itself: "a\r\nb" gives "a" and
  // leaves "b" buffered. The search covers the whole buffer each time, so a delimiter split over
  // two reads is still found.
  bool Until(std::string_view delim, std::string* out) {
    for (;;) {
      size_t p = buf.find(delim);
      if (p != std::string::npos) {
        *out = buf.substr(0, p);
        buf.erase(0, p + delim.size());
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Exactly(size_t n, std::string* out) {
    while (buf.size() < n) {
      if (!Fill()) return false;
    }
    *out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
};

}  // namespace

// The first match wins. A missing header and an empty one both give "", and HasHeader tells them
// apart.
std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return "";
}

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return true;
  }
  return false;
}

void Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a closed client from
    // killing the process with SIGPIPE; the rest of the data is then dropped.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Conn::Reply(int status, std::string_view reason, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  // Added to every reply, so a Content-Length among the given headers would be sent twice.
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  Write(out);
}

void Conn::WaitGone(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!server_->stopping() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // Waits in steps of 20 ms, so a stopping server is noticed long before the full time is over.
    if (::poll(&p, 1, 20) > 0) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
      // Unexpected data from the client: keep waiting for its close.
      char tmp[4096];
      if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return;
    }
  }
}

void Conn::Reset() {
  // Lingering for zero seconds makes close send a reset instead of a normal end. The close itself
  // happens in Serve, once the handler has returned and close_ is seen.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  close_ = true;
}

RawServer::RawServer(std::string addr) : addr_(std::move(addr)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("raw server: bind " + addr_ + ": " + std::strerror(errno));
  }
  // The port was left at 0, so the system chose one; it is read back here for URL.
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { Accept(); });
}

RawServer::~RawServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, threads_ cannot grow while it is being joined below.
  acceptor_.join();
  ::close(listen_fd_);
  {
    // The lock must be released before the joins, because each Serve takes it to remove its
    // socket.
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string RawServer::URL() const { return fmt::format("http://{}:{}", addr_, port_); }

void RawServer::Handle(RawHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void RawServer::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      // These concern a signal or a single client that gave up, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawServer::Serve(int fd) {
  Reader r{fd, {}};
  for (;;) {
    RawRequest req;
    if (!r.Until("\r\n\r\n", &req.head)) break;
    size_t eol = req.head.find("\r\n");
    std::string first = req.head.substr(0, eol);
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // giving "/a".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol == std::string::npos ? req.head.size() : eol + 2;
    while (pos < req.head.size()) {
      size_t e = req.head.find("\r\n", pos);
      if (e == std::string::npos) e = req.head.size();
      std::string line = req.head.substr(pos, e - pos);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        size_t v = line.find_first_not_of(' ', c + 1);
        req.headers.emplace_back(line.substr(0, c), v == std::string::npos ? "" : line.substr(v));
      }
      pos = e + 2;
    }
    bool ok = true;
    if (IEq(req.Header("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      for (;;) {
        std::string size_line, chunk, crlf;
        if (!r.Until("\r\n", &size_line)) { ok = false; break; }
        // The size is hexadecimal, and parsing stops at the first other character: "1a;x" gives
        // 26.
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          r.Until("\r\n", &crlf);
          break;
        }
        // The two extra bytes are the line end that closes a chunk and are not part of the body.
        if (!r.Exactly(n, &chunk) || !r.Exactly(2, &crlf)) { ok = false; break; }
        req.body += chunk;
      }
    } else if (!req.Header("Content-Length").empty()) {
      if (!r.Exactly(std::stoul(req.Header("Content-Length")), &req.body)) ok = false;
    }
    if (!ok) break;
    RawHandler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the handler runs, so a client that has its reply will find the request in
      // Requests. The handler is copied, so Handle can replace it meanwhile.
      requests_.push_back(req);
      h = handler_;
    }
    Conn conn(fd, this);
    if (h) {
      h(req, conn);
    } else {
      conn.Reply(200, "OK", "");
    }
    if (conn.close_after() || stop_) break;
  }
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has been reused.
  std::lock_guard<std::mutex> lk(mu_);
  std::erase(conns_, fd);
  ::close(fd);
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The system picked this port at bind, as the address asked for port 0.
  int port = ntohs(sa.sin_port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

}  // namespace vux::net::testing
