/*
 * Answers HTTP requests on a loopback port with replies a test set up beforehand, and keeps a log
 * of what arrived. Registration calls turn a method and path into a route held under one mutex;
 * connection threads then pick a route under that mutex, copy out what it answers, and do the
 * reading, handling and sending with the mutex released. The log shares the mutex, and a condition
 * variable wakes tests that wait for requests to arrive. Routes may be added or replaced while the
 * server runs, since a request already being served works on its own copy.
 */
#include "support/fake_server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vux::testsupport {

Reply Reply::JSON(int status, std::string json) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

Reply Reply::Text(int status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Reply Reply::Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::Reset() {
  Reply r;
  r.reset = true;
  return r;
}

Reply Reply::Close() {
  Reply r;
  r.close_only = true;
  return r;
}

// Overwrites any delay already in the given reply and keeps the rest, so it also combines with
// Reset() or Close(): the wait comes first, then the connection is dropped.
Reply Reply::Stall(int delay_ms, Reply then) {
  then.delay_ms = delay_ms;
  return then;
}

Reply Reply::SSE(std::vector<SSEEvent> events, bool hold_open) {
  Reply r;
  r.sse = true;
  r.events = std::move(events);
  r.hold_open = hold_open;
  return r;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Returns the first value when a key is repeated. A missing key and a key with an empty value both
// give "".
std::string RecordedRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : httpd::ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

namespace {

struct FakeRoute {
  std::string method;  // "" = any
  std::string path;
  bool prefix = false;
  std::vector<Reply> script;
  // Counts the requests this script has answered. It may run past the end of the script; Serve
  // clamps it.
  size_t next = 0;
  DynamicHandler dynamic;
  httpd::Handler raw;
};

bool MethodMatches(const std::string& route, const std::string& method) {
  return route.empty() || route == "*" || route == method;
}

}  // namespace

struct FakeServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRoute> routes;
  // Sent only when no route matches. A route that matches but has nothing to answer gives an empty
  // 200 instead.
  Reply default_reply = [] {
    Reply r = Reply::Text(404, "404 page not found\n");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  }();
  std::vector<RecordedRequest> recorded;
  // Declared last so that it is destroyed first, while the mutex, routes and log that its handler
  // uses still exist.
  std::unique_ptr<httpd::Server> server;

  void AddRoute(FakeRoute r);

  void Record(RecordedRequest rec) {
    {
      std::lock_guard<std::mutex> lk(mu);
      recorded.push_back(std::move(rec));
    }
    // Notified after the lock is released, so a woken waiter does not block at once on the mutex.
    cv.notify_all();
  }

  void Serve(httpd::Request& req, httpd::ResponseWriter& w);
  static void Send(const Reply& reply, httpd::Request& req, httpd::ResponseWriter& w);
};

void FakeServer::Impl::Serve(httpd::Request& req, httpd::ResponseWriter& w) {
  RecordedRequest rec;
  rec.method = req.Method();
  rec.path = req.Path();
  rec.raw_query = req.RawQuery();
  rec.target = req.Target();
  rec.headers = req.Header();
  rec.time = std::chrono::system_clock::now();
  rec.remote_addr = req.RemoteAddr();

  // Pick the route: exact first, then the longest prefix.
  httpd::Handler raw;
  DynamicHandler dynamic;
  std::optional<Reply> scripted;
  {
    std::lock_guard<std::mutex> lk(mu);
    FakeRoute* best = nullptr;
    // There is no break, so among exact routes that match, the one latest in the list wins: with
    // "GET" added for a path and then "*" for the same path, a GET goes to the "*" route.
    for (auto& r : routes) {
      if (!r.prefix && r.path == req.Path() && MethodMatches(r.method, req.Method())) best = &r;
    }
    if (!best) {
      for (auto& r : routes) {
        // The longest prefix wins whatever the order of adding: "/api/x/" beats "/api/". With
        // equal lengths, >= lets the later entry win.
        if (r.prefix && req.Path().compare(0, r.path.size(), r.path) == 0 && MethodMatches(r.method, req.Method()) &&
            (!best || r.path.size() >= best->path.size())) {
          best = &r;
        }
      }
    }
    if (best) {
      if (best->raw) {
        raw = best->raw;
      } else if (best->dynamic) {
        dynamic = best->dynamic;
      } else if (!best->script.empty()) {
        // The last reply repeats once the script is used up. With two replies, next = 0, 1, 2, 3
        // picks indexes 0, 1, 1, 1.
        size_t i = std::min(best->next, best->script.size() - 1);
        best->next++;
        scripted = best->script[i];
      }
    }
    if (!best) scripted = default_reply;
  }

  // A raw handler gets the request with its body unread, so the logged entry has an empty body. It
  // is logged before the handler runs, so a test can wait for the request while the handler is
  // still streaming.
  if (raw) {
    Record(std::move(rec));
    raw(req, w);
    return;
  }
  try {
    req.StreamBody([&](std::string_view chunk) { rec.body.append(chunk); });
  } catch (const httpd::BodyError&) {
    rec.body_cut = true;
    Record(std::move(rec));
    throw;
  }
  // The handler runs without the mutex, so it may call back into this server, for example to add a
  // route. Its own request is not in the log yet, as it is recorded only after the handler
  // returns.
  Reply reply = dynamic ? dynamic(rec) : scripted.value_or(Reply::Status(200));
  // Logged before sending, so a client that has its reply can count on finding the request in the
  // log, and a stalled reply does not hold up WaitFor.
  Record(std::move(rec));
  Send(reply, req, w);
}

void FakeServer::Impl::Send(const Reply& reply, httpd::Request& req, httpd::ResponseWriter& w) {
  const auto& ctx = req.Ctx();
  // A true result from the wait means the request is over, so nothing is sent. The waits below
  // follow the same rule.
  if (reply.delay_ms > 0 && ctx.WaitFor(std::chrono::milliseconds(reply.delay_ms))) return;
  if (reply.reset || reply.close_only) {
    w.Abort(reply.reset);
    return;
  }
  for (const auto& [k, v] : reply.headers) w.Header().Add(k, v);
  if (reply.sse) {
    if (!w.StartSSE()) return;
    for (const auto& ev : reply.events) {
      if (ev.delay_ms > 0 && ctx.WaitFor(std::chrono::milliseconds(ev.delay_ms))) return;
      // Non-empty raw text replaces the event name and data altogether.
      bool ok = ev.raw.empty() ? w.SendEvent(ev.event, ev.data) : w.SendRaw(ev.raw);
      if (!ok) return;
    }
    if (reply.hold_open) {
      while (!ctx.WaitFor(std::chrono::milliseconds(200))) {
      }
    }
    return;
  }
  if (reply.mid_body_delay_ms > 0) {
    // The clamp keeps substr in range. With a 10-byte body and mid_body_at 4, the client gets 4
    // bytes, then the pause, then 6; with mid_body_at 50 all 10 come before the pause.
    size_t at = std::min(reply.mid_body_at, reply.body.size());
    // The full length is announced first, so during the pause the client knows that the body is
    // incomplete.
    w.Header().Set("Content-Length", std::to_string(reply.body.size()));
    w.WriteHeader(reply.status);
    if (!w.Write(std::string_view(reply.body).substr(0, at)) || !w.Flush()) return;
    if (ctx.WaitFor(std::chrono::milliseconds(reply.mid_body_delay_ms))) return;
    w.Write(std::string_view(reply.body).substr(at));
    return;
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

FakeServer::FakeServer() : FakeServer(httpd::ServerOptions{}) {}

FakeServer::FakeServer(httpd::ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  // The handler captures the Impl's heap address, not this, so it does not depend on where the
  // FakeServer object lives.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httpd::Server>(
      [impl](httpd::Request& req, httpd::ResponseWriter& w) { impl->Serve(req, w); }, std::move(opts));
  // Port 0 lets the system choose a free port, so several servers can run at once; Port() and
  // URL() tell which one it was.
  impl_->server->Start("127.0.0.1:0");
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  if (!impl_->server) return;
  impl_->server->Shutdown();
  // Shutdown cuts every connection but returns at once, while a handler may
  // still run on its connection thread; the fakes built on this one free the
  // state their routes use right after Stop. So Stop returns once the
  // connections are gone (bounded, so that a handler a test keeps blocked
  // cannot hang it).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (impl_->server->OpenConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int FakeServer::Port() const { return impl_->server->Port(); }

namespace {
// A route of method (or "*" for any) and path, or path prefix, with nothing
// to answer yet.
FakeRoute NewRoute(std::string method, std::string path, bool prefix) {
  FakeRoute r;
  // "*" is stored as "", so both spellings name the same route when AddRoute looks for one to
  // replace.
  r.method = method == "*" ? std::string() : std::move(method);
  r.path = std::move(path);
  r.prefix = prefix;
  return r;
}
}  // namespace

// Adds r, or replaces the route of the same method, path and kind.
void FakeServer::Impl::AddRoute(FakeRoute r) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto& old : routes) {
    if (old.method == r.method && old.path == r.path && old.prefix == r.prefix) {
      // The new route takes the old one's place in the list, and its script starts again from the
      // first reply.
      old = std::move(r);
      return;
    }
  }
  routes.push_back(std::move(r));
}

void FakeServer::On(std::string method, std::string path, std::vector<Reply> replies) {
  FakeRoute r = NewRoute(std::move(method), std::move(path), false);
  r.script = std::move(replies);
  impl_->AddRoute(std::move(r));
}

void FakeServer::OnPrefix(std::string method, std::string prefix, std::vector<Reply> replies) {
  FakeRoute r = NewRoute(std::move(method), std::move(prefix), true);
  r.script = std::move(replies);
  impl_->AddRoute(std::move(r));
}

void FakeServer::OnDynamic(std::string method, std::string path, DynamicHandler h, bool prefix) {
  FakeRoute r = NewRoute(std::move(method), std::move(path), prefix);
  r.dynamic = std::move(h);
  impl_->AddRoute(std::move(r));
}

void FakeServer::OnRaw(std::string method, std::string path, httpd::Handler h, bool prefix) {
  FakeRoute r = NewRoute(std::move(method), std::move(path), prefix);
  r.raw = std::move(h);
  impl_->AddRoute(std::move(r));
}

void FakeServer::SetDefault(Reply reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  // Returns a copy taken under the lock, as connection threads may append to the log at any
  // moment.
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

RecordedRequest FakeServer::Last() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->recorded.empty() ? RecordedRequest{} : impl_->recorded.back();
}

size_t FakeServer::Count() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->recorded.size();
}

size_t FakeServer::Count(std::string_view path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                           [&](const RecordedRequest& r) { return r.path == path; }));
}

bool FakeServer::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  // Counts the requests logged since the last ClearRequests, including those that came before this
  // call, so it returns at once if n are already there. On timeout it returns false.
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

bool FakeServer::WaitFor(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                              [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

void FakeServer::ClearRequests() {
  // Clears only the log: routes stay, and scripts go on from where they were.
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace vux::testsupport
