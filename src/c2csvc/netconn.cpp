/*
 * Carries connections from listening socket to closed stream, over plain TCP or TLS. A listener
 * opened by listenTCP is handed to acceptConnections, which passes each accepted descriptor to the
 * caller's serve function and paces itself through acceptBackoff when resources run short. Conn
 * owns one descriptor and, after StartTLS, an SSL object; whether that object exists decides if
 * reads and writes go through OpenSSL or straight to the socket. I/O failures surface as thrown
 * Error, while an orderly end of input is a zero-length read.
 */
#include "c2csvc/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/files.h"
#include "base/gotime.h"

namespace vux::c2csvc {

namespace {
// A TLS record carries at most this much plaintext; ReadMore continues only while that much room
// is left.
constexpr size_t kMaxRecord = 16 * 1024;
constexpr size_t kReadAheadBytes = 256 * 1024;
}  // namespace

// Formats an IPv4 or IPv6 socket address as host:port and hands the bare host to ipOut if given.
// Other families give empty text for both.
std::string sockaddrText(const void* p, std::string* ipOut) {
  const auto* sa = static_cast<const sockaddr*>(p);
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  std::string ip;
  bool v6 = false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
    ip = buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses. Printing only the last 4 of
    // the 16 bytes gives one client the same text on either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&in6->sin6_addr) + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      v6 = true;
    }
    ip = buf;
  } else {
    if (ipOut) *ipOut = "";
    return "";
  }
  if (ipOut) *ipOut = ip;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Sorts accept errors: those of a single connection or a passing network state are retried at
// once, exhausted descriptors or memory call for a wait, and the rest end the loop.
acceptBackoff::Action acceptBackoff::onError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Raises the delay before returning, because the caller reads delay() for the wait that
      // follows.
      shortage();
      return kWait;
    default:
      return kFail;
  }
}

void acceptBackoff::shortage() {
  using std::chrono::milliseconds;
  // Successive shortages wait 10, 20, 40 ms and so on up to 640, then stay at 1000.
  delay_ = delay_.count() == 0 ? milliseconds(10) : std::min(delay_ * 2, milliseconds(1000));
}

// Lets through the first message and then at most one per second, since early retries come only
// milliseconds apart.
bool acceptBackoff::logNow() {
  auto now = std::chrono::steady_clock::now();
  if (lastLog_ != std::chrono::steady_clock::time_point{} && now - lastLog_ < std::chrono::seconds(1)) return false;
  lastLog_ = now;
  return true;
}

// True when wakeFd became ready, false when the time ran out. Nothing is read from wakeFd, so a
// later poll still sees it. A signal restarts the full wait.
bool waitOrWake(int wakeFd, std::chrono::milliseconds d) {
  pollfd p{wakeFd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(d.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void acceptConnections(int fd, int wakeFd, const std::function<bool()>& stopped,
                       const std::function<void(int)>& serve, const std::function<void(const std::string&)>& log) {
  acceptBackoff backoff;
  // Waits out a shortage of descriptors or memory; false once stopped.
  auto waitShortage = [&](const std::string& what) {
    if (backoff.logNow()) log(what + "; retrying in " + base::FormatDuration(backoff.delay()));
    waitOrWake(wakeFd, backoff.delay());
    return !stopped();
  };
  while (true) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Waits without a time limit, so a stop is noticed only if wakeFd becomes readable.
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw Error("poll: " + base::ErrnoText(errno));
    }
    if (stopped()) return;
    if (!(pfds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      // Saved at once, since the calls that follow may overwrite errno.
      int err = errno;
      if (stopped()) return;
      switch (backoff.onError(err)) {
        case acceptBackoff::kRetry:
          continue;
        case acceptBackoff::kWait:
          if (!waitShortage("accept: " + base::ErrnoText(err))) return;
          continue;
        case acceptBackoff::kFail:
          throw Error("accept: " + base::ErrnoText(err));
      }
      continue;
    }
    try {
      serve(cfd);
      // Reached only after serve returned, so repeated failures to start a connection keep
      // lengthening the delay.
      backoff.accepted();
    } catch (const std::system_error& e) {
      ::close(cfd);
      // serve throws system_error when it cannot start its thread; that counts as a shortage like
      // a failed accept, and the loop goes on.
      backoff.shortage();
      if (!waitShortage(std::string("connection thread: ") + e.what())) return;
    }
  }
}

std::string peerAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(&ss, nullptr);
}

std::string tlsErrorText() {
  // Takes the oldest queued error, then empties the queue so leftovers are not blamed on a later
  // call.
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Conn::Conn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = sockaddrText(&ss, &peerIP_);
  // getpeername overwrote len with the size of the address it returned.
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) sockaddrText(&ss, &localIP_);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Bounds each single receive or send, not a whole transfer; 1500 ms becomes 1 s and 500000 µs.
// Zero means no limit.
void Conn::SetTimeout(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Conn::StartTLS(std::shared_ptr<ssl_ctx_st> ctx, bool dataConn) {
  ctx_ = std::move(ctx);
  ERR_clear_error();
  ssl_ = SSL_new(ctx_.get());
  if (!ssl_) throw Error("tls: " + tlsErrorText());
  if (dataConn) {
    // A TLS 1.3 server otherwise sends session tickets after the handshake; data connections go
    // without them.
    SSL_set_num_tickets(ssl_, 0);
    // With read-ahead, one system call can fetch many records, which ReadMore then drains.
    SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
    SSL_set_read_ahead(ssl_, 1);
  }
  SSL_set_fd(ssl_, fd_);
  int rc = SSL_accept(ssl_);
  if (rc != 1) {
    int err = SSL_get_error(ssl_, rc);
    std::string why = err == SSL_ERROR_SYSCALL && errno != 0 ? base::ErrnoText(errno) : tlsErrorText();
    SSL_free(ssl_);
    // Keeps the destructor from freeing the object a second time.
    ssl_ = nullptr;
    throw Error("tls handshake: " + why);
  }
}

size_t Conn::Read(char* buf, size_t n) {
  if (!ssl_) {
    while (true) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) {
        if (r == 0) cleanEOF_ = true;
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw Error("read: i/o timeout");
      throw Error("read: " + base::ErrnoText(errno));
    }
  }
  ERR_clear_error();
  // Cleared so that a nonzero value afterwards belongs to this read.
  errno = 0;
  int r = SSL_read(ssl_, buf, static_cast<int>(n > (1 << 30) ? (1 << 30) : n));
  if (r > 0) return static_cast<size_t>(r);
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_ZERO_RETURN) {
    // Only a close_notify counts as a clean end under TLS; a bare TCP close throws, so a truncated
    // transfer is not taken for a complete one.
    cleanEOF_ = true;
    return 0;
  }
  if (err == SSL_ERROR_SYSCALL) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw Error("read: i/o timeout");
    if (errno != 0) throw Error("read: " + base::ErrnoText(errno));
    throw Error("read: unexpected EOF (no TLS close_notify)");
  }
  std::string why = tlsErrorText();
  // OpenSSL releases differ in reporting a missing close_notify: as a system error with errno 0,
  // or as this library error. Both give the same message.
  if (why.find("unexpected eof") != std::string::npos) throw Error("read: unexpected EOF (no TLS close_notify)");
  throw Error("read: " + why);
}

// With room for 40 KiB and full records waiting, it takes two and returns 32 KiB, as the remaining
// 8 KiB could not hold a third.
size_t Conn::ReadMore(char* buf, size_t n) {
  size_t got = Read(buf, n);
  if (!ssl_ || got == 0) return got;
  // Only while received bytes wait in the read-ahead buffer (the rest of a
  // record that has begun to arrive may be waited for), and while a whole
  // record (at most 16 KiB) still fits.
  while (n - got >= kMaxRecord && SSL_has_pending(ssl_)) {
    size_t more = Read(buf + got, n - got);
    if (more == 0) break;
    got += more;
  }
  return got;
}

// Looks at raw socket bytes without consuming them, so a later read or handshake still receives
// them. End of stream, timeout and error all give 0.
size_t Conn::Peek(char* buf, size_t n) {
  while (true) {
    ssize_t r = ::recv(fd_, buf, n, MSG_PEEK);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return 0;
  }
}

void Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      int chunk = static_cast<int>(data.size() > (1 << 20) ? (1 << 20) : data.size());
      int r = SSL_write(ssl_, data.data(), chunk);
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SYSCALL && errno != 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) throw Error("write: i/o timeout");
          throw Error("write: " + base::ErrnoText(errno));
        }
        throw Error("write: " + tlsErrorText());
      }
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a process-ending
    // SIGPIPE.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw Error("write: i/o timeout");
      throw Error("write: " + base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
}

void Conn::Close() {
  if (fd_ < 0) return;
  if (ssl_) {
    ERR_clear_error();
    // Sends close_notify while the socket is still open, without waiting for the peer's reply.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  // Makes a second Close a no-op and stops the destructor from closing a number the system may
  // have reused.
  fd_ = -1;
}

int listenTCP(const std::string& addr) {
  // Splits at the last colon because an IPv6 host contains colons itself; text without a colon is
  // taken as the port alone.
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fail = [&](const std::string& why) { return Error("listen tcp " + addr + ": " + why); };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // An empty host asks for the IPv6 wildcard first, falling back to IPv4 if that lookup fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) throw fail(gai_strerror(rc));
  int lastErr = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turning off V6ONLY lets the one wildcard socket accept IPv4 clients too.
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    // Kept before close can change errno; if no address works, the last failure is the one
    // reported.
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw fail(base::ErrnoText(lastErr));
}

}  // namespace vux::c2csvc
