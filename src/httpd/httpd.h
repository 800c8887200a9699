// The HTTP server layer shared by every server mode and by the test fakes.
//
// A Server accepts connections on one address and serves each connection in
// a thread of its own (HTTP/1.1 with keep-alive). A request is handed to a
// Handler together with a ResponseWriter; a Router maps method and path
// patterns to handlers the way a Go ServeMux does. Replies can be buffered
// bodies, streamed bodies, server-sent events, or files served with byte
// ranges and conditional requests.
//
// The networking library stays inside the .cpp files: users of this header
// compile none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace vux::httpd {

using Clock = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;

// An ordered list of header fields whose names compare without regard to
// letter case. Names keep the spelling they were added with.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name in order (a header sent twice gives two values).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of name by one with value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// A body read failed: the peer went away, a read timed out, or the framing
// was broken. Thrown by Request::ReadBody and Request::StreamBody.
class BodyError : public Error {
 public:
  using Error::Error;
};

class Conn;  // one connection (private)

// One request. Valid only inside the handler call it was given to.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The percent-decoded path of the target ("/a b").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped ("/a%20b").
  const std::string& RawPath() const { return raw_path_; }
  // The text after "?" ("x=1"), "" when none.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query key, decoded as Go's url.ParseQuery does
  // ("+" is a space); "" when absent.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Every key=value pair in order.
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const { return query_; }

  const Headers& Header() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // The Host header (or the host of an absolute target).
  const std::string& Host() const { return host_; }
  // "ip:port" of the peer ("[::1]:5555" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto() const;

  // The declared Content-Length; nullopt for a chunked body or none given.
  std::optional<uint64_t> ContentLength() const { return content_length_; }

  // Reads the whole body, at most limit bytes. Returns nullopt when the body
  // is longer (the handler chooses the reply, e.g. 413; the connection is
  // closed after it). Throws BodyError when reading fails or times out.
  // A second call returns what is left (empty after a full read).
  std::optional<std::string> ReadBody(size_t limit);
  // Streams the body to sink in chunks as they arrive; returns the number of
  // bytes. An exception thrown by sink stops the read and propagates.
  // Throws BodyError when reading fails or times out.
  uint64_t StreamBody(const std::function<void(std::string_view)>& sink);
  // True once the whole body has been read (at once for a request without one).
  bool BodyDone() const;

  // A path parameter captured by the router ("{id}" → PathValue("id")),
  // decoded; "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Cancelled when the peer closes its connection, when the server shuts
  // down, or when the reply is over. Long work (an event stream, a long poll,
  // a render) watches it.
  const vux::Context& Ctx() const { return ctx_; }
  bool ClientGone() const { return ctx_.Done(); }

  // The time the request's header was complete.
  Clock::time_point Received() const { return received_; }

  // Builds a request by hand, for unit tests of handlers that take a
  // Request (no connection; the body is the given text).
  static std::unique_ptr<Request> ForTest(std::string method, std::string target,
                                          Headers headers = {}, std::string body = {});

 private:
  friend class Conn;
  friend class Server;
  Request() = default;
  void SetTarget(std::string target);

  std::string method_, target_, path_, raw_path_, raw_query_, host_, remote_addr_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  Headers headers_;
  std::optional<uint64_t> content_length_;
  vux::Context ctx_ = vux::Context::Background();
  Clock::time_point received_{};
  Conn* conn_ = nullptr;         // null for ForTest requests
  std::string test_body_;        // ForTest only
  bool test_body_read_ = false;
};

// Options of an event stream.
struct SSEOptions {
  // When non-zero, a comment line ": <ping_text>" is sent at this interval
  // while the stream is open, so that proxies and peers see it alive.
  std::chrono::milliseconds ping_interval{0};
  std::string ping_text = "ping";
};

// Reads size bytes at offset into buf; returns the count read (0 at the end
// of the content). Throws on a read failure.
using ReadAtFunc = std::function<size_t(uint64_t offset, char* buf, size_t size)>;

// The reply side of one request, in the manner of Go's http.ResponseWriter:
// set headers, then WriteHeader (or Write, which implies 200), then body
// bytes. Small bodies are buffered and sent with Content-Length; a body that
// grows past the buffer, or any Flush, commits the header and continues with
// chunked transfer encoding unless the handler set Content-Length.
//
// Every write reports failure by returning false (the peer has gone); the
// handler may stop early. Methods are safe to call from the handler thread;
// while an event stream is open, the ping timer writes too, under a lock.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status. A second call is ignored (as Go does, without the log).
  void WriteHeader(int status);
  bool Write(std::string_view data);
  // Sends the header (if not yet sent) and everything buffered.
  bool Flush();

  // Content-Type application/json, status, then json followed by one newline
  // (what Go's json.Encoder writes). json is produced by the caller.
  bool WriteJSON(int status, std::string_view json);
  // Content-Type text/plain; charset=utf-8, status, text as given.
  bool WriteText(int status, std::string_view text);
  // Go's http.Error: text/plain; charset=utf-8, X-Content-Type-Options:
  // nosniff, Content-Length dropped, body message + "\n".
  bool Error(int status, std::string_view message);

  // Server-sent events: sets Content-Type text/event-stream, Cache-Control
  // no-cache, Connection keep-alive, sends status 200 at once. Every event
  // is flushed as it is sent. Returns false when the peer is gone.
  bool StartSSE(const SSEOptions& opts = {});
  // "event: <event>\n" (omitted when empty), then one "data: " line per line
  // of data, then a blank line.
  bool SendEvent(std::string_view event, std::string_view data);
  // ": <text>\n\n"
  bool SendComment(std::string_view text);
  // Sends text exactly as given (the caller frames it), flushed.
  bool SendRaw(std::string_view text);

  // Go's http.ServeContent: Content-Type from the header the handler set,
  // else from the extension of name, else sniffed from the first 512 bytes;
  // Last-Modified from modtime (none when modtime is the zero time point);
  // If-Match / If-Unmodified-Since / If-None-Match / If-Modified-Since
  // (304, 412); Range with one range (206 + Content-Range) or several
  // (multipart/byteranges); 416 with "Content-Range: bytes */size" for a
  // range that cannot be satisfied; If-Range (a mismatch gives the full
  // 200); Accept-Ranges: bytes; HEAD sends the header only.
  // req is the request being answered (its method and conditional headers).
  void ServeContent(const Request& req, std::string_view name, SysTime modtime, uint64_t size,
                    const ReadAtFunc& read_at);
  // Serves a local file with ServeContent (its name, modification time and
  // size). A missing file or a directory answers 404 "404 page not found";
  // an unreadable one 403 / 500 as Go does.
  void ServeFile(const Request& req, const std::string& path);

  // Ends the connection without a reply: with reset, the peer sees a
  // connection reset (RST); otherwise an orderly close. Nothing more is sent.
  void Abort(bool reset = true);
  // Asks for the connection to be closed after this reply.
  void CloseAfterReply() { close_after_ = true; }

  // Takes the connection over from the server (a CONNECT tunnel, say): the
  // caller gets the socket, in blocking mode, to use and close, and the
  // bytes the server had already read past the request's header. The server
  // writes nothing more on it and no longer tracks it (Shutdown does not
  // close it). nullopt for a writer without a connection (tests) or once
  // the reply has begun.
  struct Hijacked {
    int fd = -1;
    std::string buffered;
  };
  std::optional<Hijacked> Hijack();

  // True once a status or any body byte has been written by the handler.
  bool WroteHeader() const { return wrote_header_; }
  // True once the header went out on the wire.
  bool Committed() const { return committed_; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  uint64_t BodyBytes() const { return body_bytes_; }

  ~ResponseWriter();

  // A writer that records into memory, for unit tests of handlers
  // (Recorded() gives the status line, headers and body).
  static std::unique_ptr<ResponseWriter> ForTest(bool head = false);
  struct Recorded {
    int status = 0;
    Headers header;
    std::string body;
  };
  Recorded Recording() const;

 private:
  friend class Conn;
  ResponseWriter() = default;
  // Sends the header; final: the handler has returned and every body byte
  // is buffered, so the length is known.
  bool Commit(bool final);
  bool WireWrite(std::string_view data);
  bool SendChunk(std::string_view data);
  bool Finish();
  void StopPinger();

  struct Impl;
  Headers header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool close_after_ = false;
  bool http10_ = false;
  std::optional<uint64_t> declared_length_;
  uint64_t body_bytes_ = 0;
  std::string buf_;
  Conn* conn_ = nullptr;
  std::shared_ptr<Impl> impl_;  // lock, pinger, test recording
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
// A guard around a handler: it may answer itself or call next.
using Middleware = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// Wraps h in middleware; the first in the list is outermost.
Handler Chain(Handler h, std::vector<Middleware> middleware);

// Maps "METHOD pattern" to handlers as Go's ServeMux (1.22) does:
//   "/exact/path"             exactly this path
//   "/api/projects/{id}"      {name} matches one path segment
//   "/files/{rest...}"        {name...} matches the rest of the path
//   "/static/"                a trailing slash matches the whole subtree
// The most specific pattern wins (literal segments over parameters, over a
// remainder). A GET handler also serves HEAD. A path that matches with
// another method answers 405 "Method Not Allowed" with an Allow header; no
// match answers 404 "404 page not found" (both text/plain; charset=utf-8).
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // method "" matches any method. Registering the same method and pattern
  // twice replaces the handler.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // Runs before routing for every request (also unmatched ones); the first
  // added is outermost.
  void Use(Middleware m);
  // Replaces the 404 reply.
  void NotFound(Handler h);

  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // A Handler that calls ServeHTTP (the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One line for the log hook.
struct LogEntry {
  enum Kind { kAccess, kError } kind = kAccess;
  std::string line;
};

struct ServerOptions {
  // The whole request header must arrive within this time (0: no limit).
  // Counted from the connection's start for the first request and from the
  // first byte of each later one.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(15)};
  // A keep-alive connection waiting for its next request is closed after
  // this (0: never).
  std::chrono::milliseconds idle_timeout{0};
  // Each read of a body must get data within this time (0: no limit).
  std::chrono::milliseconds body_read_timeout{0};
  // Largest request header in bytes; larger answers 431.
  size_t max_header_bytes = 1 << 20;
  // Receives access lines ("127.0.0.1:5555 GET /x 200 12B 3ms") and error
  // lines (handler failures, connection errors). No logging when empty.
  std::function<void(const LogEntry&)> log;
  // Access lines are sent only when this is true (errors always are).
  bool access_log = false;
};

// An HTTP/1.1 server with a thread per connection.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  // Shuts down and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: "127.0.0.1:0" (ephemeral port), ":8080" (every
  // interface), "[::1]:0", "localhost:8080". Throws vux::Error on failure
  // ("listen tcp 127.0.0.1:80: bind: permission denied").
  void Listen(std::string_view addr);
  // The bound port and "host:port" after Listen.
  int Port() const;
  std::string Addr() const;

  // Accepts and serves until Shutdown. Returns normally after Shutdown;
  // throws on an accept failure.
  void Serve();
  // Listen (when not done yet) and Serve in a background thread.
  void Start(std::string_view addr = "127.0.0.1:0");

  // Closes the listener and every open connection at once, without waiting
  // for requests in progress; their contexts are cancelled. Idempotent.
  void Shutdown();
  bool IsShutdown() const;

  // Number of connections open now.
  size_t OpenConnections() const;

 private:
  friend class Conn;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase ("Not Found"), "" for an unknown code.
std::string_view StatusText(int status);

// The Content-Type for a file extension (".mp4" → "video/mp4"; ".html" →
// "text/html; charset=utf-8"), "" when unknown. The extension is matched
// without regard to case.
std::string TypeByExtension(std::string_view ext);

// The content type of data by the WHATWG MIME sniffing algorithm, as Go's
// http.DetectContentType computes it (at most the first 512 bytes are
// considered); "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

// HTTP dates: IMF-fixdate "Mon, 02 Jan 2006 15:04:05 GMT" out; that, RFC 850
// and ANSI C forms in. nullopt for a text that is none of them.
std::string FormatHTTPDate(SysTime t);
std::optional<SysTime> ParseHTTPDate(std::string_view s);

// Percent-decoding of a path (no "+" rule) and of a query component ("+" is
// a space). nullopt for a bad escape.
std::optional<std::string> UnescapePath(std::string_view s);
std::optional<std::string> UnescapeQuery(std::string_view s);
// Go's url.ParseQuery pairs, in order; bad pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace vux::httpd
