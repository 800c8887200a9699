// The HTTP client layer: every platform call, Gemini call, download and
// upload goes through here. A thin wrapper over libcurl with the behaviour the
// rest of the program relies on:
//
//  - Context aware: the context's deadline gives a TransportError wrapping
//    vux::DeadlineExceededError, its cancellation one wrapping
//    vux::CanceledError; both stop a transfer at once. The request's own
//    overall time-out also yields the deadline error.
//  - Redirects (at most 10) are followed here, not by libcurl, so that
//    Authorization, cookies, X-Goog-Api-Key and any header the caller marks
//    sensitive never travel to another origin: a redirect to another host,
//    another port of the same host, or from https to http (or back) is
//    followed without them.
//  - No automatic decompression, no "Expect: 100-continue", no failing on
//    HTTP error statuses (error bodies are read), TLS verification always on,
//    proxies from the environment but never for loopback.
//  - Transport error texts name the scheme, host and port of the request
//    ("Post https://api.example.com: connect: connection refused") but never
//    its path, query or user info unless asked for: URLs may hold presigned
//    signatures or keys.
//  - A header name that is not a token, or a value holding a control
//    character other than a tab (CR, LF, NUL, ...), fails the request before
//    anything is sent, so no outside value can add headers of its own.
//
// Thread safety: Do/Open may run on many threads at once. Each thread reuses
// its own libcurl handles and connection cache; DNS and TLS sessions are
// shared process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace vux::net {

// Opens and initialises libcurl once, on the first request (the first call
// wins; concurrent callers wait for it). libcurl's global set-up is
// thread-safe in the version we use, so it need not run before other threads
// start. Throws "HTTP client unavailable: ..." when libcurl is missing.
void GlobalInit();

// ---------------------------------------------------------------------------
// Headers

struct Header {
  std::string name;
  std::string value;
};

// An ordered list of headers whose names compare without regard to case. A
// name may appear more than once (Set-Cookie, Link, ...).
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : list_(init) {}

  // Appends a value.
  void Add(std::string name, std::string value);
  // Replaces every value of name with this one (kept at the first position).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of name, "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Header>& All() const { return list_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<Header> list_;
};

// Whether a header can be sent as it is (Go's httpguts rules): a name is a
// non-empty token; a value holds no control character but the tab (no CR,
// LF or NUL that could end the header and start another).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type".
// Names holding a space or a character that is not a token are returned as
// they are.
std::string CanonicalHeaderKey(std::string_view name);

bool EqualFold(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Status texts

// Go's http.StatusText: "Not Found" for 404, "I'm a teapot" for 418, "" for a
// code without one.
std::string StatusText(int code);

// ---------------------------------------------------------------------------
// Request body

// Reads up to n bytes into buf and returns how many; 0 means the end. May
// throw to abort the transfer (the exception reaches the caller unchanged).
using ReadFunc = std::function<size_t(char* buf, size_t n)>;

struct Body {
  enum class Kind { kNone, kString, kFile, kFilePart, kReader };
  Kind kind = Kind::kNone;
  std::string data;              // kString
  std::string path;              // kFile, kFilePart
  int64_t offset = 0;            // kFilePart
  int64_t length = -1;           // kFilePart: bytes to send; kReader: -1 = unknown
  ReadFunc reader;               // kReader

  static Body None() { return {}; }
  static Body String(std::string s);
  // The whole file, streamed from disk; Content-Length is its size.
  static Body File(std::string path);
  // length bytes from offset, streamed from disk; Content-Length is length.
  // A missing file, or one shorter than offset+length, fails the transfer
  // with a plain vux::Error naming the path (not a TransportError).
  static Body FilePart(std::string path, int64_t offset, int64_t length);
  // length >= 0 sends Content-Length and fails when the reader gives a
  // different number of bytes; length < 0 sends chunked (HTTP/1.1).
  // A reader body is not replayed: a 307/308 redirect is returned as it is.
  static Body Reader(ReadFunc read, int64_t length = -1);
};

// ---------------------------------------------------------------------------
// Response sink: where the reply body goes.

// Receives the body as it arrives. May throw to abort the transfer.
using WriteFunc = std::function<void(std::string_view chunk)>;
// Receives one line at a time, without its "\n" and without one "\r" before
// it; a last line without "\n" is delivered at the end. May throw to abort.
using LineFunc = std::function<void(std::string_view line)>;

struct Sink {
  enum class Kind { kBody, kWriter, kLines, kDiscard };
  Kind kind = Kind::kBody;
  // kBody: at most this many bytes are kept in Response::body. Beyond it the
  // transfer fails with BodyTooLargeError, or, with truncate, stops and
  // returns what was kept (Response::truncated set).
  int64_t max_body = 64 << 20;
  bool truncate = false;
  WriteFunc write;               // kWriter
  LineFunc line;                 // kLines
  size_t max_line = 1 << 20;     // kLines: a longer line fails with LineTooLongError

  static Sink Whole(int64_t max = 64 << 20, bool truncate = false);
  static Sink Writer(WriteFunc w);
  static Sink Lines(LineFunc f, size_t max_line = 1 << 20);
  static Sink Discard();
};

// Transfer progress; totals are 0 while unknown. May throw to abort.
using ProgressFunc =
    std::function<void(int64_t dl_now, int64_t dl_total, int64_t ul_now, int64_t ul_total)>;

// ---------------------------------------------------------------------------
// Request and response

struct Request {
  std::string method = "GET";    // in capitals
  std::string url;
  Headers headers;               // sent in this order
  Body body;

  // Overall limit for connect, request and reading the whole reply, across
  // redirects; unset = the client's default, zero = none. Its expiry gives
  // the deadline error ("... (Client.Timeout exceeded ...)").
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{0};  // 0 = libcurl's default
  Context ctx = Context::Background();
  bool ipv4_only = false;

  Sink sink;
  // With a kWriter or kLines sink: a final reply with a status >= this goes to
  // Response::body instead (at most max_error_body bytes, truncated), so that
  // error bodies can be read; 0 sends every body to the sink.
  int divert_status = 400;
  int64_t max_error_body = 1 << 20;

  ProgressFunc progress;

  // Redirects: at most max_redirects are followed (0 returns the 3xx reply
  // as it is). 301/302/303 turn into GET without body (HEAD stays HEAD);
  // 307/308 repeat method and body.
  int max_redirects = 10;
  // Header names never sent to an origin other than the request's own after
  // a redirect, in addition to Authorization, Proxy-Authorization, Cookie,
  // Cookie2, WWW-Authenticate and X-Goog-Api-Key.
  std::vector<std::string> sensitive_headers;

  // Transport error texts include the URL (Go's form: Get "url": cause).
  bool include_url = false;
  // Send the URL's path exactly as written: no folding of "." and ".."
  // segments (object keys are names, not paths).
  bool path_as_is = false;
  // Connect to another address than the URL's host resolves to, each entry
  // "host:port:connect-host:connect-port" (an IPv6 address in brackets);
  // the Host header and TLS name stay the URL's. Used to connect to an
  // address that was resolved and checked beforehand.
  std::vector<std::string> connect_to;
};

struct Response {
  int status = 0;
  // The reason phrase as received on HTTP/1.x, StatusText(status) when the
  // server sent none or the protocol has none (HTTP/2).
  std::string reason;
  Headers headers;
  std::string body;              // kBody sink, or a diverted error body
  bool truncated = false;        // body was cut at the sink's limit
  std::string effective_url;     // URL of the final reply, after redirects
  int redirects = 0;

  // Go's resp.Status: "200 OK" ("599" with no reason known).
  std::string Status() const;
  std::string Reason() const { return reason; }
};

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  kOther,
  kConnectRefused,   // connection refused
  kDNS,              // host name not resolved
  kConnectTimeout,   // connect time-out
  kTLS,              // handshake, certificate
  kReset,            // connection reset by peer
  kBrokenPipe,       // EPIPE while sending
  kTimeout,          // overall time-out or context deadline
  kCanceled,         // context cancelled
  kTooManyRedirects, // "stopped after 10 redirects"
  kProtocol,         // malformed reply, closed early
  kBadURL,           // the URL (or a redirect's Location) does not parse
  kInvalidHeader,    // a header name or value that cannot be sent; nothing was sent
};

// A failure of the exchange itself: no HTTP status came back. The text is
// "<Op> <scheme>://<host>[:<port>]: <cause>" (Op is the method as Go writes
// it: "Get", "Put", ...; the port only when the URL names one), "<Op>:
// <cause>" when the URL does not parse, or `<Op> "<url>": <cause>` with
// include_url. The cause stays inspectable:
// errors::As<DeadlineExceededError> is true for time-outs,
// errors::As<CanceledError> for cancellation.
class TransportError : public Error {
 public:
  TransportError(std::string op, std::string url, ErrorKind kind, std::exception_ptr cause,
                 bool include_url);

  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  ErrorKind kind() const { return kind_; }
  // The cause's text alone.
  std::string detail() const { return ErrorText(cause()); }
  // Connection-level failures: refused, DNS, connect time-out, TLS, reset,
  // broken pipe, protocol.
  bool IsNetwork() const;
  bool IsTimeout() const { return kind_ == ErrorKind::kTimeout; }

 private:
  std::string op_;
  std::string url_;
  ErrorKind kind_;
};

// A kLines sink met a line longer than max_line. Text "token too long".
class LineTooLongError : public Error {
 public:
  LineTooLongError() : Error("token too long") {}
};

// A kBody sink met more than max_body bytes. Text "response body too large".
class BodyTooLargeError : public Error {
 public:
  BodyTooLargeError() : Error("response body too large") {}
};

// ---------------------------------------------------------------------------
// Client

struct ClientOptions {
  // Applied to requests that leave Request::timeout unset; zero = none.
  std::chrono::milliseconds timeout{0};
  bool ipv4_only = false;
  std::chrono::milliseconds connect_timeout{0};
  // Sent with every request unless the request has the header already.
  Headers default_headers;
};

// Cheap to copy; holds only defaults. Safe for concurrent use.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions o) : opts_(std::move(o)) {}

  // Sends the request, follows redirects and returns the final reply, whatever
  // its status. Throws TransportError when no reply came back, the sink's
  // errors (LineTooLongError, BodyTooLargeError), and whatever a callback of
  // the request throws.
  Response Do(Request req) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// Do with a default client (no time-out).
Response Do(Request req);

// A reply read by the caller: Open returns once the final reply's status and
// headers are in; the body is pulled with Read/ReadLine. The request's sink
// is ignored. The context and time-out keep applying while reading. Close (or
// the destructor) drops the connection if the body was not read to its end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual const Response& response() const = 0;  // body empty
  // Up to n bytes; 0 at the end of the body. Throws TransportError.
  virtual size_t Read(char* buf, size_t n) = 0;
  // The next line (as for LineFunc); false at the end. Throws
  // LineTooLongError past max_line.
  virtual bool ReadLine(std::string* line, size_t max_line = 1 << 20) = 0;
  // The rest of the body, at most max bytes (the rest is dropped).
  virtual std::string ReadAll(int64_t max = 64 << 20) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<Stream> Open(Request req, const ClientOptions& opts = {});

// ---------------------------------------------------------------------------
// URLs

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;
  std::string host;      // without brackets for IPv6, as written otherwise
  int port = 0;          // 0 when the URL names none
  std::string path;      // as written (escaped), "" when none
  std::string query;     // raw, without "?"
  std::string fragment;

  // The port, or the scheme's default (80/443), 0 when unknown.
  int EffectivePort() const;
};

// Parses an absolute URL; throws vux::Error "parse URL: <reason>" (without
// the URL) when it does not parse.
URL ParseURL(std::string_view url);

// Lower-case hexadecimal HMAC-SHA-256 of message under key (64 digits).
std::string HMACSHA256Hex(std::string_view key, std::string_view message);
// Equal lengths and equal bytes, compared in time independent of the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// "scheme://host[:port]" of an absolute URL (the port only when the URL
// names one; IPv6 hosts in brackets), without user info, path or query; ""
// when the URL does not parse.
std::string Origin(std::string_view url);

// Whether two absolute URLs share one origin: the same scheme, the same host
// (letter case aside) and the same port (the scheme's default when none is
// named). A URL that does not parse shares no origin with anything.
bool SameOrigin(std::string_view a, std::string_view b);

// "localhost", 127.0.0.0/8 and ::1 (any case for localhost).
bool IsLoopbackHost(std::string_view host);

// Resolves ref (absolute, or relative like a Location header) against base.
std::string ResolveURL(std::string_view base, std::string_view ref);

// ---------------------------------------------------------------------------
// multipart/form-data

class Multipart {
 public:
  Multipart();  // random boundary
  explicit Multipart(std::string boundary);

  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view field, std::string_view filename, std::string_view content_type,
               std::string_view data);

  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // The finished body (closing boundary added).
  std::string Finish() const;

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace vux::net
