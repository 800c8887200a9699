// The server: listener, one thread per connection, request parsing with
// Beast, the reply writer, body reads, client-gone detection and shutdown.
//
// Each connection thread owns a private io_context; every read is an
// asynchronous Beast operation with the stream's expiry as its time-out, run
// to completion on that thread. Writes go straight to the socket with send(2)
// so that an event stream's ping timer can write beside the handler, and so
// that Shutdown can cut every connection from another thread with
// shutdown(2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <utility>  // before asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "httpd/httpd.h"

namespace vux::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr size_t kWriteBuffer = 32 * 1024;     // body bytes held before chunking
constexpr uint64_t kMaxDrain = 256 * 1024;      // unread body drained to keep a connection
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::milliseconds(500);  // dropping a body before a close
constexpr uint64_t kLingerBytes = 64 * 1024 * 1024;

std::string FormatMs(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}
}  // namespace

class Conn;

// State shared by the server object, its accept loop and its connections.
struct Server::Impl {
  Handler handler;
  ServerOptions opts;

  // Guards the listener, the serving and shut flags, the address, conns and threads. The lock
  // order is mu before a Conn's mu_, as in Shutdown, which calls Cut while holding mu; taking them
  // the other way round could deadlock.
  mutable std::mutex mu;
  int lfd = -1;
  bool serving = false;
  bool shut = false;
  int port = 0;
  std::string addr;
  std::set<Conn*> conns;
  size_t threads = 0;  // connection threads alive
  std::condition_variable threads_cv;
  std::thread serve_thread;

  // Client-gone watch: connections whose handler is running.
  struct WatchEntry {
    int fd;
    // A new number for each registration. The same Conn is watched again for its next request and
    // descriptors get reused, so the pointer or fd alone cannot tell an old poll result from a
    // current one.
    uint64_t gen;
  };
  std::mutex mon_mu;
  std::condition_variable mon_cv;
  std::map<Conn*, WatchEntry> watched;
  uint64_t next_gen = 1;
  bool mon_stop = false;
  std::thread monitor;

  // An exception from the log callback is swallowed, so logging cannot end a connection or the
  // accept loop. The callback can run on several threads at once, and Serve has one call made with
  // mu held, so it must not call back into the Server.
  void Log(LogEntry::Kind kind, std::string line) const {
    if (!opts.log) return;
    if (kind == LogEntry::kAccess && !opts.access_log) return;
    try {
      opts.log(LogEntry{kind, std::move(line)});
    } catch (...) {
    }
  }
  bool IsShut() const {
    std::lock_guard<std::mutex> lk(mu);
    return shut;
  }
  void Watch(Conn* c, int fd);
  void Unwatch(Conn* c);
  void MonitorLoop();
};

// One accepted connection. Run loops over ServeOne, which parses one request, calls the handler
// and decides whether the socket can carry another. Input bytes that belong to the next request
// stay in buf_ between rounds. Other threads reach in through Cut and MarkBroken: these set
// broken_ and cancel the context, and the connection's own thread then notices and closes the
// descriptor.
class Conn {
 public:
  Conn(Server::Impl* srv, int fd, bool v6, std::string remote)
      : srv_(srv), sock_(ioc_), timer_(ioc_), fd_(fd), remote_(std::move(remote)) {
    sock_.assign(v6 ? tcp::v6() : tcp::v4(), fd);
  }

  void Run();
  size_t ReadBodySome(char* buf, size_t n);
  bool BodyDone() const { return !parser_ || parser_->is_done(); }
  bool WireWrite(std::string_view data);
  void Abort(bool reset);
  std::optional<ResponseWriter::Hijacked> Hijack();
  // From other threads: ends the connection's I/O at once.
  void Cut() {
    std::lock_guard<std::mutex> lk(mu_);
    broken_ = true;
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
    ctx_.Cancel();
  }
  void CancelCtx() {
    std::lock_guard<std::mutex> lk(mu_);
    ctx_.Cancel();
  }
  // broken_ is set before the context is cancelled, so code woken by the cancellation already sees
  // the connection as dead. CancelCtx takes mu_, so callers must not hold it.
  void MarkBroken() {
    broken_ = true;
    CancelCtx();
  }
  // The handler gave up on the body: the connection cannot be reused.
  void CloseAfter() {
    if (writer_) writer_->close_after_ = true;
  }

 private:
  // Runs one asynchronous operation to completion on this thread. start receives a completion
  // handler; a limit of zero or less means no time-out. run() returns once both the operation and
  // the timer have finished, so their handlers may refer to locals of this function. Whichever
  // finishes first cancels the other: the timer cancels the socket read, the read cancels the
  // timer.
  template <typename Start>
  error_code RunOp(Start&& start, std::chrono::milliseconds limit);
  void ServeOne(bool& keep);
  void WriteBare(int status, std::string_view body);
  void CloseSocket();

  Server::Impl* srv_;
  asio::io_context ioc_;
  // A plain socket with our own timer: a time-out cancels the read and
  // leaves the descriptor open, so only this thread ever closes it.
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;

  std::mutex mu_;  // guards fd_closed_ and ctx_ against Cut from other threads
  int fd_;
  bool fd_closed_ = false;
  std::atomic<bool> broken_{false};
  vux::Context ctx_ = vux::Context::Background();
  std::string remote_;
  ResponseWriter* writer_ = nullptr;
  // True from the arrival of a request with "Expect: 100-continue" until the first body read
  // answers it. If it is still true after the handler, the client has not been told to send its
  // body.
  bool expect_continue_ = false;
  bool first_ = true;
};

// ---- client-gone watch ----

void Server::Impl::Watch(Conn* c, int fd) {
  std::lock_guard<std::mutex> lk(mon_mu);
  watched[c] = {fd, next_gen++};
  if (!monitor.joinable()) {
    monitor = std::thread([this] { MonitorLoop(); });
  }
  mon_cv.notify_all();
}

// After this returns the monitor does not touch c for that registration again, because MonitorLoop
// works on connections while holding mon_mu. That is what allows the Conn to be deleted later.
void Server::Impl::Unwatch(Conn* c) {
  std::lock_guard<std::mutex> lk(mon_mu);
  watched.erase(c);
}

// Looks for clients that hang up while their handler runs. It copies the watch list, polls without
// the lock so that Watch and Unwatch are not held up, and then checks the results against the
// current list. The 50 ms limit on poll lets it notice new entries and mon_stop, as neither wakes
// a running poll.
void Server::Impl::MonitorLoop() {
  std::unique_lock<std::mutex> lk(mon_mu);
  while (!mon_stop) {
    if (watched.empty()) {
      mon_cv.wait(lk);
      continue;
    }
    std::vector<pollfd> fds;
    std::vector<std::pair<Conn*, uint64_t>> who;
    for (const auto& [c, w] : watched) {
      // Asks for the peer's hang-up and not for readable data, since pipelined bytes or an unread
      // body are normal while a handler runs. A client that closes just its sending side also
      // counts as gone.
      fds.push_back(pollfd{w.fd, static_cast<short>(POLLRDHUP), 0});
      who.emplace_back(c, w.gen);
    }
    lk.unlock();
    int n = ::poll(fds.data(), fds.size(), 50);
    lk.lock();
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
      auto it = watched.find(who[i].first);
      // Only the registration that was polled: the fd may have been reused.
      if (it == watched.end() || it->second.gen != who[i].second) continue;
      it->first->MarkBroken();
      watched.erase(it);
    }
  }
}

// ---- connection ----

template <typename Start>
error_code Conn::RunOp(Start&& start, std::chrono::milliseconds limit) {
  bool timed_out = false;
  if (limit.count() > 0) {
    timer_.expires_after(limit);
    timer_.async_wait([&](error_code ec) {
      if (ec) return;
      timed_out = true;
      error_code ignored;
      sock_.cancel(ignored);
    });
  }
  error_code result = asio::error::operation_aborted;
  start([&](error_code ec, std::size_t) {
    result = ec;
    timer_.cancel();
  });
  // run() leaves the context stopped when it is out of work, and without restart the next run()
  // would return at once.
  ioc_.restart();
  ioc_.run();
  if (timed_out) return beast::error::timeout;
  return result;
}

// Sends the whole of data or returns false. The socket is in non-blocking mode because of the
// asynchronous reads, so a full send buffer shows as EAGAIN and the loop waits for room. One wait
// lasts at most 200 ms, after which broken_ is looked at again, so Cut or the monitor can end a
// write to a stalled peer. There is no other time limit on a write.
bool Conn::WireWrite(std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_closed_) return false;
    fd = fd_;
  }
  size_t off = 0;
  while (off < data.size()) {
    if (broken_) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 200);
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
        MarkBroken();
        return false;
      }
      continue;
    }
    MarkBroken();
    return false;
  }
  return true;
}

// Ends the connection at the handler's request. With reset, a linger time of zero makes close send
// a TCP reset and drop unsent data; otherwise shutdown ends both directions first. fd_closed_ is
// set under mu_, so a later Cut or CloseSocket leaves the number alone.
void Conn::Abort(bool reset) {
  std::lock_guard<std::mutex> lk(mu_);
  broken_ = true;
  if (fd_closed_) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  error_code ec;
  sock_.close(ec);
  fd_closed_ = true;
  ctx_.Cancel();
}

// Hands the descriptor to the caller, who must close it. Unwatch comes before mu_ is taken,
// because the monitor locks mon_mu first and then mu_. Bytes already read past the request go
// along in buffered, or the new owner would lose them.
std::optional<ResponseWriter::Hijacked> Conn::Hijack() {
  srv_->Unwatch(this);
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_closed_ || broken_) return std::nullopt;
  error_code ec;
  int fd = sock_.release(ec);
  if (ec || fd < 0) return std::nullopt;
  fd_closed_ = true;
  broken_ = true;  // no further request on this connection
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  ResponseWriter::Hijacked h;
  h.fd = fd;
  h.buffered = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  return h;
}

void Conn::CloseSocket() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_closed_) return;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!broken_ && parser_ && !parser_->is_done()) {
    // The peer may still be sending a body we did not read. Closing now
    // would make the kernel answer with a reset that can destroy the reply
    // before the peer reads it (a 413, say): read and drop what comes for a
    // moment first, as Go's server does.
    auto end = Clock::now() + kLingerTime;
    uint64_t dropped = 0;
    char tmp[16384];
    // Both limits are needed: a fast sender is stopped by the byte count, a slow one by the clock.
    // An end of stream or a real error ends the loop early, while EAGAIN and EINTR go round again.
    while (dropped < kLingerBytes && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
      if (n > 0) dropped += static_cast<uint64_t>(n);
    }
  }
  sock_.close(ec);
  fd_closed_ = true;
}

// Returns up to n body bytes, or 0 when the body is complete, and throws BodyError on a time-out,
// a lost peer or bad framing. After a failed read the connection is marked broken, since the
// position in the byte stream is no longer known. Chunked and sized bodies look the same to
// callers, as the parser removes the framing.
size_t Conn::ReadBodySome(char* buf, size_t n) {
  if (!parser_ || parser_->is_done() || n == 0) return 0;
  if (broken_) throw BodyError("read body: connection closed");
  if (expect_continue_) {
    expect_continue_ = false;
    // The first read is the sign that the handler wants the body. Once the final reply has
    // started, an interim status line would land in the middle of it and is left out.
    if (!writer_ || !writer_->committed_) WireWrite("HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (;;) {
    auto& body = parser_->get().body();
    // The parser advances these fields as it fills buf, so they are set again for each read; size
    // ends up as the room left. With n 16384 and 12000 bytes stored it is 4384, and got is 12000.
    body.data = buf;
    body.size = n;
    body.more = true;
    error_code ec = RunOp(
        [&](auto handler) { http::async_read_some(sock_, buf_, *parser_, std::move(handler)); },
        srv_->opts.body_read_timeout);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - parser_->get().body().size;
    if (ec) {
      MarkBroken();
      CloseAfter();
      if (ec == beast::error::timeout) throw BodyError("read body: i/o timeout");
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
        throw BodyError("read body: unexpected EOF");
      }
      throw BodyError("read body: " + ec.message());
    }
    // A read can consume chunk framing without producing data. Returning 0 then would look like
    // the end of the body, so the loop reads on.
    if (got > 0 || parser_->is_done()) return got;
  }
}

// Answers before there is a ResponseWriter. The reply has no Content-Length; the end of the
// connection marks its end, which holds because the callers return with keep still false.
void Conn::WriteBare(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
  WireWrite(out);
}

void Conn::Run() {
  bool keep = true;
  while (keep && !broken_ && !srv_->IsShut()) {
    keep = false;
    try {
      ServeOne(keep);
    } catch (const std::exception& e) {
      srv_->Log(LogEntry::kError, "http: connection " + remote_ + ": " + e.what());
      keep = false;
    }
  }
  CloseSocket();
}

void Conn::ServeOne(bool& keep) {
  const ServerOptions& opts = srv_->opts;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());

  // Only a reused connection with nothing buffered waits under idle_timeout. A pipelined request
  // already in buf_ goes straight to parsing, and a new connection is under header_timeout from
  // the start.
  if (!first_ && buf_.size() == 0) {
    // Idle keep-alive wait for the next request's first byte.
    error_code ec = RunOp(
        [&](auto handler) {
          sock_.async_read_some(buf_.prepare(4096), [this, h = std::move(handler)](error_code e, size_t n) mutable {
            buf_.commit(n);
            h(e, n);
          });
        },
        opts.idle_timeout);
    if (ec) return;
  }
  first_ = false;
  error_code ec =
      RunOp([&](auto handler) { http::async_read_header(sock_, buf_, *parser_, std::move(handler)); },
            opts.header_timeout);
  if (ec == http::error::need_buffer && parser_->is_header_done()) ec = {};  // body bytes already buffered
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteBare(431, "431 Request Header Fields Too Large");
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == http::error::partial_message ||
               ec == asio::error::operation_aborted || broken_) {
      // The peer left, stalled or the server is shutting down: just close.
    } else {
      srv_->Log(LogEntry::kError, "http: bad request from " + remote_ + ": " + ec.message());
      WriteBare(400, "400 Bad Request");
    }
    return;
  }
  auto received = Clock::now();
  auto& msg = parser_->get();

  Request req;
  req.conn_ = this;
  req.received_ = received;
  req.method_ = std::string(msg.method_string());
  req.version_ = msg.version() == 10 ? 10 : 11;
  for (const auto& f : msg) req.headers_.Add(std::string(f.name_string()), std::string(f.value()));
  req.host_ = req.headers_.Get("Host");
  req.remote_addr_ = remote_;
  if (auto cl = parser_->content_length()) req.content_length_ = *cl;
  req.SetTarget(std::string(msg.target()));
  if (!UnescapePath(req.raw_path_)) {
    WriteBare(400, "400 Bad Request");
    return;
  }
  if (msg.version() != 10 && msg.version() != 11) {
    WriteBare(505, "505 HTTP Version Not Supported");
    return;
  }

  vux::Context ctx = vux::Context::Background().WithCancel();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ctx_ = ctx;
  }
  req.ctx_ = ctx;
  // Covers a Shutdown whose Cut came just before the new context was stored and so cancelled the
  // previous request's context instead.
  if (srv_->IsShut()) ctx.Cancel();

  ResponseWriter w;
  w.impl_ = std::make_shared<ResponseWriter::Impl>();
  w.conn_ = this;
  w.head_ = req.method_ == "HEAD";
  w.http10_ = req.version_ == 10;
  w.close_after_ = !msg.keep_alive();
  expect_continue_ = req.version_ == 11 && EqualFold(req.headers_.Get("Expect"), "100-continue");
  writer_ = &w;

  srv_->Watch(this, fd_);
  try {
    srv_->handler(req, w);
  } catch (const BodyError& e) {
    srv_->Log(LogEntry::kError, "http: " + req.method_ + " " + req.path_ + ": " + e.what());
    w.close_after_ = true;
  } catch (const std::exception& e) {
    srv_->Log(LogEntry::kError, "http: handler " + req.method_ + " " + req.path_ + " failed: " + e.what());
    w.close_after_ = true;
    // Nothing has gone out yet, so the half-built reply can be thrown away and replaced by a 500.
    // wrote_header_ must be reset too, as WriteHeader ignores a second call. Once committed, the
    // status line is already on the wire and closing the connection is the signal that is left.
    if (!w.committed_ && !w.aborted_) {
      w.header_ = Headers();
      w.status_ = 0;
      w.wrote_header_ = false;
      w.buf_.clear();
      w.Error(500, "Internal Server Error");
    }
  } catch (...) {
    srv_->Log(LogEntry::kError, "http: handler " + req.method_ + " " + req.path_ + " failed");
    w.close_after_ = true;
  }
  srv_->Unwatch(this);
  // Comes before the checks below, because Finish can still set failed_ or close_after_, for
  // example when fewer bytes were written than declared.
  w.Finish();
  writer_ = nullptr;
  ctx.Cancel();

  srv_->Log(LogEntry::kAccess, remote_ + " " + req.method_ + " " + req.target_ + " " + std::to_string(w.Status()) +
                                   " " + std::to_string(w.body_bytes_) + "B " + FormatMs(Clock::now() - received));

  if (w.aborted_ || w.failed_ || w.close_after_ || broken_ || srv_->IsShut()) return;
  if (!parser_->is_done()) {
    // Read what is left of a body the handler did not want, within bounds,
    // so that the connection can serve the next request.
    if (expect_continue_) return;  // the client never got a 100 and sent nothing
    char tmp[16384];
    uint64_t drained = 0;
    auto start = Clock::now();
    try {
      while (!parser_->is_done()) {
        size_t n = ReadBodySome(tmp, sizeof tmp);
        drained += n;
        if (drained > kMaxDrain || Clock::now() - start > kDrainTimeout) return;
      }
    } catch (const BodyError&) {
      return;
    }
  }
  keep = true;
}

// ---- request ----

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : query_) {
    if (kv.first == key) return true;
  }
  return false;
}

std::string Request::Proto() const { return version_ == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& kv : params_) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

// Splits the target into raw path, decoded path and query. An absolute target with authority
// "h:80" followed by "/a?x=1" gives the path "/a" and the query "x=1"; one that goes straight from
// the authority to "?x=1" gets the path "/". A host already stored in host_ wins over the
// authority, so host_ must be set before the call.
void Request::SetTarget(std::string target) {
  target_ = std::move(target);
  std::string_view t = target_;
  // Absolute form: "http://host/path?q".
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      std::string_view authority = t.substr(0, slash);
      if (host_.empty()) host_ = std::string(authority);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    raw_path_ = std::string(t);
    raw_query_.clear();
  } else {
    raw_path_ = std::string(t.substr(0, q));
    raw_query_ = std::string(t.substr(q + 1));
  }
  if (raw_path_.empty()) raw_path_ = "/";
  path_ = UnescapePath(raw_path_).value_or(raw_path_);
  query_ = ParseQuery(raw_query_);
}

std::unique_ptr<Request> Request::ForTest(std::string method, std::string target, Headers headers,
                                          std::string body) {
  std::unique_ptr<Request> r(new Request());
  r->method_ = std::move(method);
  r->headers_ = std::move(headers);
  r->host_ = r->headers_.Get("Host");
  if (r->host_.empty()) r->host_ = "127.0.0.1";
  r->remote_addr_ = "127.0.0.1:1234";
  r->SetTarget(std::move(target));
  r->content_length_ = body.size();
  r->test_body_ = std::move(body);
  r->received_ = Clock::now();
  r->ctx_ = vux::Context::Background().WithCancel();
  return r;
}

// Returns the whole body, or nullopt when it exceeds limit; exactly limit bytes are accepted. A
// declared length above the limit is refused before a byte is read, while a chunked body has no
// declared length and is counted as it arrives. On a live connection CloseAfter is called in both
// cases, because the unread rest makes it unusable for another request. Read failures leave as
// BodyError.
std::optional<std::string> Request::ReadBody(size_t limit) {
  if (!conn_) {
    if (test_body_read_) return std::string();
    if (test_body_.size() > limit) return std::nullopt;
    test_body_read_ = true;
    return std::move(test_body_);
  }
  if (content_length_ && *content_length_ > limit) {
    conn_->CloseAfter();
    return std::nullopt;
  }
  std::string out;
  std::vector<char> tmp(64 * 1024);
  for (;;) {
    size_t n = conn_->ReadBodySome(tmp.data(), tmp.size());
    if (n == 0) break;
    if (out.size() + n > limit) {
      conn_->CloseAfter();
      return std::nullopt;
    }
    out.append(tmp.data(), n);
  }
  return out;
}

// Passes the body to sink in pieces of up to 64 KiB, whose views are valid just for that call. An
// exception from sink ends the stream, and the connection is given up because part of the body may
// remain unread.
uint64_t Request::StreamBody(const std::function<void(std::string_view)>& sink) {
  if (!conn_) {
    if (test_body_read_) return 0;
    test_body_read_ = true;
    sink(test_body_);
    return test_body_.size();
  }
  uint64_t total = 0;
  std::vector<char> tmp(64 * 1024);
  for (;;) {
    size_t n = conn_->ReadBodySome(tmp.data(), tmp.size());
    if (n == 0) break;
    total += n;
    try {
      sink(std::string_view(tmp.data(), n));
    } catch (...) {
      conn_->CloseAfter();
      throw;
    }
  }
  return total;
}

bool Request::BodyDone() const { return conn_ ? conn_->BodyDone() : (test_body_read_ || test_body_.empty()); }

// ---- response ----

struct ResponseWriter::Impl {
  std::recursive_mutex mu;
  // Event stream pings.
  std::thread pinger;
  std::mutex pm;
  std::condition_variable pcv;
  bool pstop = false;
  // Recording (writers made by ForTest).
  bool test = false;
  Recorded rec;
};

namespace {
bool Bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }
}  // namespace

ResponseWriter::~ResponseWriter() { StopPinger(); }

std::unique_ptr<ResponseWriter> ResponseWriter::ForTest(bool head) {
  std::unique_ptr<ResponseWriter> w(new ResponseWriter());
  w->head_ = head;
  w->impl_ = std::make_shared<Impl>();
  w->impl_->test = true;
  return w;
}

ResponseWriter::Recorded ResponseWriter::Recording() const {
  auto* self = const_cast<ResponseWriter*>(this);
  self->Finish();
  return impl_ ? impl_->rec : Recorded{};
}

// Records the status without sending it, so headers can still change until Commit. The first call
// wins: Error, called after a status was chosen, keeps that status.
void ResponseWriter::WriteHeader(int status) {
  if (!impl_) impl_ = std::make_shared<Impl>();
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (wrote_header_) return;
  status_ = status;
  wrote_header_ = true;
}

bool ResponseWriter::WireWrite(std::string_view data) {
  if (failed_ || aborted_) return false;
  if (impl_->test) return true;
  if (!conn_) return false;
  if (!conn_->WireWrite(data)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ResponseWriter::SendChunk(std::string_view data) {
  // An empty chunk is the mark that ends a chunked body, so empty data must not be framed.
  if (data.empty()) return !failed_;
  if (impl_->test) {
    impl_->rec.body.append(data);
    return true;
  }
  if (!chunked_) return WireWrite(data);
  char hex[32];
  // The size line is hexadecimal: 300 bytes are announced as "12c".
  std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  std::string out = hex;
  out.append(data);
  out.append("\r\n");
  return WireWrite(out);
}

namespace {
// Serialises the status line and fields.
std::string HeadText(int status, const Headers& h) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  auto text = StatusText(status);
  out += text.empty() ? std::string("status code ") + std::to_string(status) : std::string(text);
  out += "\r\n";
  for (const auto& [k, v] : h.All()) {
    out += k;
    out += ": ";
    // Field values never carry line breaks onto the wire.
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}
}  // namespace

bool ResponseWriter::Flush() {
  if (!impl_) impl_ = std::make_shared<Impl>();
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (aborted_ || failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) return Commit(false);
  return !failed_;
}

// Buffers the body until 32 KiB are reached, then commits and sends further data at once. A small
// reply therefore stays in buf_ until Finish, which can give it an exact Content-Length. Once
// committed, data past a declared length is cut off and reported with false: with 10 declared and
// 8 sent, a write of 5 sends 2. For HEAD the bytes are counted but not sent.
bool ResponseWriter::Write(std::string_view data) {
  if (!impl_) impl_ = std::make_shared<Impl>();
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (aborted_ || failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (Bodyless(Status())) return false;
  if (data.empty()) return true;
  if (committed_ && declared_length_ && !head_) {
    uint64_t room = *declared_length_ > body_bytes_ ? *declared_length_ - body_bytes_ : 0;
    if (data.size() > room) {
      if (room > 0) {
        body_bytes_ += room;
        SendChunk(data.substr(0, room));
      }
      return false;  // more than the declared Content-Length
    }
  }
  body_bytes_ += data.size();
  if (head_) {
    if (!committed_) {
      if (buf_.size() < 512) buf_.append(data.substr(0, 512 - buf_.size()));
      if (body_bytes_ > kWriteBuffer) return Commit(false);
    }
    return true;
  }
  if (!committed_) {
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return Commit(false);
    return true;
  }
  return SendChunk(data);
}


// Fixes the headers, chooses how the end of the body will be marked, and sends the head with the
// buffered bytes. The choices are tried in order: a declared length or a bodyless status needs
// nothing more; a final call knows the whole size and can set Content-Length; HTTP/1.0 ends the
// body by closing; HTTP/1.1 uses chunks. final is true only from Finish. Headers changed after
// this have no effect on the reply.
bool ResponseWriter::Commit(bool final) {
  if (committed_) return !failed_;
  committed_ = true;
  int status = Status();
  bool bodyless = Bodyless(status);
  if (header_.Has("Content-Length")) {
    std::string v = header_.Get("Content-Length");
    uint64_t n = 0;
    bool ok = !v.empty() && v.size() < 20;
    for (char c : v) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) {
      declared_length_ = n;
    } else {
      header_.Del("Content-Length");
    }
  }
  if (!bodyless && !header_.Has("Content-Type") && !buf_.empty()) {
    header_.Set("Content-Type", DetectContentType(buf_));
  }
  if (!header_.Has("Date")) header_.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
  if (bodyless || declared_length_) {
    // The length is known or there is no body.
  } else if (final) {
    if (!head_ || body_bytes_ > 0) header_.Set("Content-Length", std::to_string(body_bytes_));
  } else if (head_) {
    // No body goes out for HEAD; nothing to frame.
  } else if (http10_) {
    close_after_ = true;  // the end of the body is the end of the connection
  } else {
    chunked_ = true;
    header_.Set("Transfer-Encoding", "chunked");
  }
  if (close_after_) header_.Set("Connection", "close");

  if (impl_->test) {
    impl_->rec.status = status;
    impl_->rec.header = header_;
  } else if (!WireWrite(HeadText(status, header_))) {
    return false;
  }
  if (!head_ && !bodyless && !buf_.empty()) {
    std::string pending;
    pending.swap(buf_);
    if (declared_length_ && pending.size() > *declared_length_) pending.resize(*declared_length_);
    if (!SendChunk(pending)) return false;
  }
  buf_.clear();
  return !failed_;
}

bool ResponseWriter::Finish() {
  // The pinger is joined before mu is taken: it may be waiting for mu inside SendComment, and
  // joining it with mu held would deadlock.
  StopPinger();
  if (!impl_) impl_ = std::make_shared<Impl>();
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (aborted_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    Commit(true);
  } else if (chunked_ && !failed_ && !impl_->test) {
    chunked_ = false;
    WireWrite("0\r\n\r\n");
  }
  if (declared_length_ && !head_ && body_bytes_ < *declared_length_ && !Bodyless(Status())) {
    close_after_ = true;  // the peer is owed bytes that will never come
  }
  return !failed_;
}

void ResponseWriter::StopPinger() {
  if (!impl_ || !impl_->pinger.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(impl_->pm);
    impl_->pstop = true;
  }
  impl_->pcv.notify_all();
  if (impl_->pinger.get_id() != std::this_thread::get_id()) impl_->pinger.join();
}

bool ResponseWriter::WriteJSON(int status, std::string_view json) {
  header_.Set("Content-Type", "application/json");
  WriteHeader(status);
  std::string body(json);
  body.push_back('\n');
  return Write(body);
}

bool ResponseWriter::WriteText(int status, std::string_view text) {
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(status);
  return Write(text);
}

bool ResponseWriter::Error(int status, std::string_view message) {
  header_.Del("Content-Length");
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  header_.Set("X-Content-Type-Options", "nosniff");
  WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  return Write(body);
}

bool ResponseWriter::StartSSE(const SSEOptions& opts) {
  header_.Set("Content-Type", "text/event-stream");
  header_.Set("Cache-Control", "no-cache");
  header_.Set("Connection", "keep-alive");
  WriteHeader(200);
  if (!Flush()) return false;
  if (opts.ping_interval.count() > 0 && !impl_->pinger.joinable()) {
    auto impl = impl_;
    std::string text = opts.ping_text;
    auto every = opts.ping_interval;
    impl_->pinger = std::thread([this, impl, text, every] {
      std::unique_lock<std::mutex> lk(impl->pm);
      while (!impl->pstop) {
        if (impl->pcv.wait_for(lk, every, [&] { return impl->pstop; })) break;
        // pm is released while sending, since a send can block for long and StopPinger needs pm to
        // set pstop.
        lk.unlock();
        bool ok = SendComment(text);
        lk.lock();
        if (!ok) break;
      }
    });
  }
  return true;
}

// A line break in data would end the field, so each line gets its own "data: " prefix: "a\nb"
// becomes two data lines, and empty data gives one empty data line. The blank line at the end
// completes the event. event must not contain a line break, as it is written unchanged.
bool ResponseWriter::SendEvent(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += "\n";
  }
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return SendRaw(out);
}

bool ResponseWriter::SendComment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return SendRaw(out);
}

bool ResponseWriter::SendRaw(std::string_view text) {
  if (!impl_) impl_ = std::make_shared<Impl>();
  // Held across both steps, so an event and a ping from the other thread go out whole and one
  // after the other.
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  return Write(text) && Flush();
}

// Works only before a status has been written. Setting aborted_ makes later writes and Finish send
// nothing, so the server puts no bytes into the stream that now belongs to the caller.
std::optional<ResponseWriter::Hijacked> ResponseWriter::Hijack() {
  if (!impl_) impl_ = std::make_shared<Impl>();
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (!conn_ || aborted_ || committed_ || wrote_header_) return std::nullopt;
  auto h = conn_->Hijack();
  if (h) {
    aborted_ = true;  // nothing more is written by the server
    close_after_ = true;
  }
  return h;
}

void ResponseWriter::Abort(bool reset) {
  if (!impl_) impl_ = std::make_shared<Impl>();
  {
    std::lock_guard<std::recursive_mutex> lk(impl_->mu);
    if (aborted_) return;
    aborted_ = true;
    close_after_ = true;
  }
  if (conn_) conn_->Abort(reset);
}

// ---- server ----

namespace {

std::string ErrnoMsg(int err) { return base::ErrnoText(err); }

struct ParsedAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6 = false;
};

// Accepts "host:port" with a numeric address. The last colon separates the port, so an IPv6
// address in brackets works, with the brackets removed afterwards. An empty host, as in ":80",
// means all IPv4 interfaces, and "localhost" is the one name that is understood; there is no name
// lookup.
ParsedAddr ParseListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  std::string host(addr.substr(0, colon));
  std::string port_text(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (port_text.empty() || port_text.size() > 5) throw Errorf("listen tcp {}: invalid port {}", addr, port_text);
  for (char c : port_text) {
    if (c < '0' || c > '9') throw Errorf("listen tcp {}: unknown port {}", addr, port_text);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) throw Errorf("listen tcp {}: invalid port {}", addr, port_text);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  ParsedAddr p;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&p.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in6);
    p.v6 = true;
  } else {
    throw Errorf("listen tcp {}: lookup {}: no such host", addr, host);
  }
  return p;
}

std::string SockaddrText(const sockaddr_storage& ss, int* port_out = nullptr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  std::string out;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    out = "[" + std::string(buf) + "]:" + std::to_string(port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    out = std::string(buf) + ":" + std::to_string(port);
  }
  if (port_out) *port_out = port;
  return out;
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
}

// The order matters. Shutdown cuts the connections, then the accept loop made by Start is joined
// so that it adds no new threads, then the wait lets running connection threads leave; handlers
// have to return for that. The monitor goes last, because connection threads use Watch and Unwatch
// while they serve.
Server::~Server() {
  Shutdown();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->threads_cv.wait(lk, [&] { return impl_->threads == 0; });
    if (impl_->lfd >= 0) {
      ::close(impl_->lfd);
      impl_->lfd = -1;
    }
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mon_mu);
    impl_->mon_stop = true;
  }
  impl_->mon_cv.notify_all();
  if (impl_->monitor.joinable()) impl_->monitor.join();
}

void Server::Listen(std::string_view addr) {
  ParsedAddr p = ParseListenAddr(addr);
  int fd = ::socket(p.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Errorf("listen tcp {}: socket: {}", addr, ErrnoMsg(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&p.ss), p.len) != 0) {
    int e = errno;
    ::close(fd);
    throw Errorf("listen tcp {}: bind: {}", addr, ErrnoMsg(e));
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    throw Errorf("listen tcp {}: listen: {}", addr, ErrnoMsg(e));
  }
  // Asked back from the kernel, because port 0 lets it choose a free port and Port must report the
  // real one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->lfd >= 0) {
    ::close(fd);
    throw Errorf("listen tcp {}: server is already listening", addr);
  }
  impl_->lfd = fd;
  impl_->addr = SockaddrText(bound, &impl_->port);
}

int Server::Port() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->port;
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->addr;
}

// Accepts until Shutdown and gives each connection a detached thread. It returns normally on
// shutdown and throws if accept fails for another lasting reason. impl is shared with the threads,
// so the state stays alive until the last of them has released it, even a moment past the
// destructor's wait.
void Server::Serve() {
  auto impl = impl_;
  int lfd;
  {
    std::lock_guard<std::mutex> lk(impl->mu);
    // A server shut down before it served (a stop signal during start-up)
    // has nothing to serve: Shutdown already closed its listener.
    if (impl->shut) {
      if (impl->lfd >= 0) {
        ::close(impl->lfd);
        impl->lfd = -1;
      }
      return;
    }
    if (impl->lfd < 0) throw Errorf("http: Serve called before Listen");
    impl->serving = true;
    lfd = impl->lfd;
  }
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (impl->IsShut()) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // These mean that descriptors or memory have run out. The pending connection can stay in the
      // queue, so without the pause the loop would spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        impl->Log(LogEntry::kError, "http: accept error: " + ErrnoMsg(e) + "; retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->serving = false;
      throw Errorf("accept tcp {}: {}", impl->addr, ErrnoMsg(e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = SockaddrText(peer);
    Conn* conn;
    try {
      conn = new Conn(impl.get(), fd, peer.ss_family == AF_INET6, remote);
    } catch (const std::exception& e) {
      ::close(fd);
      impl->Log(LogEntry::kError, std::string("http: connection setup failed: ") + e.what());
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->conns.insert(conn);
      // Raised before the thread exists, so the destructor cannot see zero while one is about to
      // start.
      impl->threads++;
      // Shutdown may have run between accept and this insert and not seen the connection, so it is
      // cut here.
      if (impl->shut) conn->Cut();
    }
    try {
      std::thread([impl, conn] {
        conn->Run();
        // Taken after Run, which itself locks mu through IsShut. Erase and delete share one hold
        // of the lock, so Shutdown cannot call Cut on a deleted Conn.
        std::lock_guard<std::mutex> lk(impl->mu);
        impl->conns.erase(conn);
        delete conn;
        impl->threads--;
        impl->threads_cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->conns.erase(conn);
      delete conn;
      impl->threads--;
      impl->threads_cv.notify_all();
      impl->Log(LogEntry::kError, std::string("http: cannot start connection thread: ") + e.what());
    }
  }
  std::lock_guard<std::mutex> lk(impl->mu);
  impl->serving = false;
  // Closed here and not in Shutdown, so that the number cannot be reused while accept4 may still
  // be using it.
  if (impl->lfd >= 0) {
    ::close(impl->lfd);
    impl->lfd = -1;
  }
}

void Server::Start(std::string_view addr) {
  bool need_listen;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    need_listen = impl_->lfd < 0;
  }
  if (need_listen) Listen(addr);
  impl_->serve_thread = std::thread([this] {
    try {
      Serve();
    } catch (const std::exception& e) {
      impl_->Log(LogEntry::kError, e.what());
    }
  });
}

// Starts the shutdown and does not wait for it: requests in progress are cut, not allowed to
// finish. Waiting is done by the destructor. A second call returns without doing anything.
void Server::Shutdown() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->shut) return;
  impl_->shut = true;
  if (impl_->lfd >= 0) {
    if (impl_->serving) {
      ::shutdown(impl_->lfd, SHUT_RDWR);  // wakes the blocked accept; Serve closes it
    } else {
      ::close(impl_->lfd);
      impl_->lfd = -1;
    }
  }
  for (Conn* c : impl_->conns) c->Cut();
}

bool Server::IsShutdown() const { return impl_->IsShut(); }

size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace vux::httpd
