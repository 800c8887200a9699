// TCP connections of the FTP engine, plain or TLS (server side), with an
// idle time-out on every read and write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace vux::c2csvc {

class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& peerAddr() const { return peer_; }    // "ip:port"
  const std::string& peerIP() const { return peerIP_; }
  const std::string& localIP() const { return localIP_; }
  bool isTLS() const { return ssl_ != nullptr; }

  void SetTimeout(std::chrono::milliseconds d);
  // Server-side TLS handshake; throws on failure. A data connection issues
  // no session tickets (a client that only sends would leave them unread,
  // and its close would then reset the connection under the last bytes)
  // and reads ahead, many records per system call.
  void StartTLS(std::shared_ptr<ssl_ctx_st> ctx, bool dataConn = false);
  // Up to n bytes; 0 at an orderly end (cleanEOF() then tells whether a TLS
  // peer sent close_notify). Throws on errors and time-outs.
  size_t Read(char* buf, size_t n);
  // Like Read, then goes on with what is already received (decrypted
  // records read ahead) while the buffer has room: fewer, larger writes
  // for a bulk transfer.
  size_t ReadMore(char* buf, size_t n);
  bool cleanEOF() const { return cleanEOF_; }
  void WriteAll(std::string_view data);
  // Up to n bytes without consuming them (waits for the first byte).
  size_t Peek(char* buf, size_t n);
  // Sends close_notify when TLS, then closes the socket.
  void Close();

 private:
  int fd_;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::string peer_, peerIP_, localIP_;
  bool cleanEOF_ = false;
};

// How an accept loop meets a failed accept. A connection that went away
// before it was taken, an interrupted call or a network error of that one
// connection is passed over at once (kRetry). A shortage of descriptors,
// socket buffers or memory is waited out (kWait), 10 ms at first and twice
// as long each time after, at most 1 s, until a connection is taken again:
// clients that hold many connections slow new ones down but cannot end the
// listener. Anything else is the listener's own failure (kFail).
class acceptBackoff {
 public:
  enum Action { kRetry, kWait, kFail };
  Action onError(int err);
  // A shortage met after the accept (a connection's thread could not
  // start): waited out the same way.
  void shortage();
  // How long to wait after the last kWait or shortage.
  std::chrono::milliseconds delay() const { return delay_; }
  void accepted() { delay_ = std::chrono::milliseconds(0); }
  // Whether a wait is worth a log line: at most one a second, however
  // often the waits come and go.
  bool logNow();

 private:
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point lastLog_{};
};

// Waits d, or until wakeFd is readable; true when woken.
bool waitOrWake(int wakeFd, std::chrono::milliseconds d);

// Takes connections on the listener fd until stopped() holds (wakeFd
// becomes readable when the listener is stopped) and hands each to serve,
// which starts the connection's own thread (a std::system_error from it is
// a shortage: the connection is closed and the loop waits). Failed accepts
// are met as acceptBackoff says; a wait is logged through log ("<what>;
// retrying in <delay>"), at most once a second. Throws only for the
// listener's own failure.
void acceptConnections(int fd, int wakeFd, const std::function<bool()>& stopped,
                       const std::function<void(int)>& serve, const std::function<void(const std::string&)>& log);

// "ip:port" of a connected socket's peer ("" when it cannot be read).
std::string peerAddrOf(int fd);

// "ip:port" of a socket address; the IP alone in ipOut. IPv4-mapped IPv6
// addresses read as IPv4.
std::string sockaddrText(const void* sa, std::string* ipOut);
// A TCP listener for "host:port" (":port" = every address); throws
// "listen tcp ADDR: reason".
int listenTCP(const std::string& addr);
// The error text of the last TLS failure.
std::string tlsErrorText();

}  // namespace vux::c2csvc
