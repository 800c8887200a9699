// A scriptable fake HTTP server for tests, on 127.0.0.1 with an ephemeral
// port, built on the product's own server layer.
//
// Routes map a method and a path (or a path prefix) to a script of replies
// given in order; when the script runs out its last reply repeats. A reply
// can stall before it starts or in the middle of its body, reset the
// connection, or stream server-sent events with delays. A route can also
// compute its reply from the request. Every request is recorded (method,
// path, query, headers, body, time) and can be read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/httpd.h"

namespace vux::testsupport {

// One server-sent event of a scripted stream.
struct SSEEvent {
  int delay_ms = 0;    // wait before sending it
  std::string event;   // "event:" line, omitted when empty
  std::string data;    // one "data:" line per line
  std::string raw;     // when non-empty, sent exactly as given instead
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sleep before sending anything.
  int delay_ms = 0;
  // Send the first mid_body_at bytes of body, flush, sleep mid_body_delay_ms,
  // then the rest. The Content-Length is the full size.
  int mid_body_delay_ms = 0;
  size_t mid_body_at = 0;
  // Close the connection without any reply: a reset (RST) when true, an
  // orderly close when close_only is true.
  bool reset = false;
  bool close_only = false;
  // Server-sent events: when sse is true the reply is an event stream (the
  // status is 200) sending these events, then ending unless hold_open.
  bool sse = false;
  std::vector<SSEEvent> events;
  bool hold_open = false;  // keep the stream open until the client leaves

  static Reply JSON(int status, std::string json);
  static Reply Text(int status, std::string text);
  static Reply Status(int status);
  static Reply Reset();
  static Reply Close();
  static Reply Stall(int delay_ms, Reply then);
  static Reply SSE(std::vector<SSEEvent> events, bool hold_open = false);
  Reply& Header(std::string name, std::string value);
};

struct RecordedRequest {
  std::string method;
  std::string path;        // decoded path
  std::string raw_query;   // text after "?"
  std::string target;      // as sent
  httpd::Headers headers;
  std::string body;
  // The body ended before its declared end (the sender went away): a real
  // server never acts on such a request.
  bool body_cut = false;
  std::chrono::system_clock::time_point time;
  std::string remote_addr;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::string Query(std::string_view key) const;  // first value, "" if none
};

// Computes a reply from the recorded request (its body already read).
using DynamicHandler = std::function<Reply(const RecordedRequest&)>;

class FakeServer {
 public:
  // Starts serving at once on 127.0.0.1 with an ephemeral port.
  FakeServer();
  explicit FakeServer(httpd::ServerOptions opts);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  int Port() const;

  // Scripts the replies of method + exact path ("" or "*" = any method).
  // Re-scripting the same route replaces its script and restarts it.
  void On(std::string method, std::string path, std::vector<Reply> replies);
  void On(std::string method, std::string path, Reply reply) {
    On(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
  }
  // The same for every path that starts with prefix (the longest prefix
  // wins; exact routes win over prefixes).
  void OnPrefix(std::string method, std::string prefix, std::vector<Reply> replies);
  void OnPrefix(std::string method, std::string prefix, Reply reply) {
    OnPrefix(std::move(method), std::move(prefix), std::vector<Reply>{std::move(reply)});
  }
  // A reply computed per request.
  void OnDynamic(std::string method, std::string path, DynamicHandler h, bool prefix = false);
  // Full control over the reply. The body is not read beforehand: the
  // request is recorded without it, and the handler reads it if it wants.
  void OnRaw(std::string method, std::string path, httpd::Handler h, bool prefix = false);
  // The reply when no route matches (default: 404 "404 page not found\n").
  void SetDefault(Reply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // The requests to one path.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // The most recent request (empty record when none).
  RecordedRequest Last() const;
  size_t Count() const;
  size_t Count(std::string_view path) const;
  // Waits until at least n requests (to path, when given) have arrived;
  // false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitFor(std::string_view path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Forgets the recorded requests (routes stay).
  void ClearRequests();

  // Stops serving: the listener and every connection close at once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::testsupport
