/*
 * Runs a loopback HTTP server that turns the runtime's image selections and erasures into platform
 * calls. imageEditRemote builds the bridge with its own client and starts it; serve matches the
 * secret path and hands the request to select or erase, under a context that ends with the request
 * or the command. select starts a job, polls it until it ends and downloads the result. erase
 * passes the body through a bodyPipe to an upload thread, then fetches the stored result. Both
 * return the image through relayImage, whose limits and aborts apply to either route.
 */
#include "motionrt/bridge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "base/uuid.h"
#include "client/client.h"
#include "client/redirects.h"
#include "httpd/httpd.h"
#include "motionrt/files.h"
#include "net/net.h"

namespace vux::motionrt {

namespace {

using namespace std::chrono_literals;

// What the runtime posts to /select. point stays raw JSON and is passed on without a look at its
// shape.
struct selection {
  std::string kind;
  json::RawMessage point;
  int64_t revision = 0;
};
VUX_JSON_RECORD(selection, json::Field("kind", &selection::kind), json::Field("point", &selection::point),
                json::Field("revision", &selection::revision));

// The selection as sent to the platform. mediaId comes from the bridge, not from the runtime's
// body. select fills this by position, so the field order matters.
struct segmentRequest {
  std::string kind;
  std::string mediaId;
  json::RawMessage point;
  int64_t revision = 0;
};
VUX_JSON_RECORD(segmentRequest, json::Field("kind", &segmentRequest::kind),
                json::Field("mediaId", &segmentRequest::mediaId), json::Field("point", &segmentRequest::point),
                json::Field("revision", &segmentRequest::revision));

struct jobError {
  std::string message;
};
VUX_JSON_RECORD(jobError, json::Field("message", &jobError::message));

// Filled by the reply that starts the job and again by each poll. url and model are used only once
// the status is "complete".
struct segmentJob {
  std::string id;
  std::string status;
  std::string url;
  std::string model;
  std::optional<jobError> error;
};
VUX_JSON_RECORD(segmentJob, json::Field("id", &segmentJob::id), json::Field("status", &segmentJob::status),
                json::Field("url", &segmentJob::url), json::Field("model", &segmentJob::model),
                json::Field("error", &segmentJob::error, json::kOmitEmpty));

struct eraseResult {
  std::string result_path;
  std::string model;
};
VUX_JSON_RECORD(eraseResult, json::Field("result_path", &eraseResult::result_path),
                json::Field("model", &eraseResult::model));

// success starts out false, so the default state counts as a failure.
struct eraseReply {
  bool success = false;
  eraseResult result;
};
VUX_JSON_RECORD(eraseReply, json::Field("success", &eraseReply::success), json::Field("result", &eraseReply::result));

// A status not listed here, an empty one included, counts as still running and keeps select
// polling.
bool jobEnded(const std::string& status) {
  return status == "complete" || status == "failed" || status == "cancelled";
}

// Copies a downloaded image to the runtime: its Content-Type, the model
// header and the bytes. An image over the limit is refused before anything
// is sent, or, when its size was not announced, the connection is cut once
// it passes the limit, so the runtime never takes a shortened image for a
// whole one.
void relayImage(httpd::ResponseWriter& w, net::Stream& s, const std::string& model) {
  const net::Response& r = s.response();
  std::string length = r.headers.Get("Content-Length");
  std::optional<int64_t> declared;
  if (!length.empty()) {
    try {
      declared = std::stoll(length);
    } catch (const std::exception&) {
      // A length that cannot be parsed is treated as not announced, which leaves the limit to the
      // count in the loop below.
      declared.reset();
    }
  }
  // An image of exactly the limit still passes, here and in the loop.
  if (declared && *declared > kBridgeMaxImage) {
    w.Error(502, "Image exceeds the 384 MiB limit");
    return;
  }
  std::string ct = r.headers.Get("Content-Type");
  if (!ct.empty()) w.Header().Set("Content-Type", ct);
  w.Header().Set("X-IEDL-Model", model);
  if (declared) w.Header().Set("Content-Length", std::to_string(*declared));
  w.WriteHeader(200);
  std::array<char, 1 << 16> buf{};
  int64_t sent = 0;
  try {
    for (;;) {
      size_t n = s.Read(buf.data(), buf.size());
      if (n == 0) break;
      // Counted before the write, so the piece that crosses the limit is not sent.
      sent += static_cast<int64_t>(n);
      if (sent > kBridgeMaxImage) {
        w.Abort(true);
        return;
      }
      if (!w.Write(std::string_view(buf.data(), n))) return;
    }
  } catch (const std::exception&) {
    // The 200 has already gone out, so an error status is no longer possible; cutting the
    // connection is how the runtime learns that the image is incomplete.
    w.Abort(true);
    return;
  }
  // Catches a download that ended without an error but with fewer or more bytes than announced.
  if (declared && sent != *declared) w.Abort(true);
}

// The runtime's multipart body on its way to the platform: the handler's
// thread pushes what it reads, the upload pulls it. At most a few MiB wait
// in between, so the body is never held whole.
class bodyPipe {
 public:
  // Blocks while the buffer is full. The room is tested before the chunk is added, so the total
  // may pass kBuffer by up to one chunk. Throws once the upload has ended, which stops the handler
  // from reading a body that has no taker.
  void Push(std::string_view chunk) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return buffered_ < kBuffer || readerDone_; });
    if (readerDone_) throw Error("upload ended");
    chunks_.emplace_back(chunk);
    buffered_ += chunk.size();
    cv_.notify_all();
  }
  // Marks the end of the body. Chunks already queued are still handed out first; err is null for a
  // normal end, otherwise Read throws it after them.
  void Finish(std::exception_ptr err) {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits for data and returns 0 at the end of the body. A body that broke off makes it throw
  // instead, so the upload fails rather than ending as if complete. One call takes from a single
  // chunk: 10 bytes read with n = 4 come out as 4, 4 and 2.
  size_t Read(char* out, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (err_) std::rethrow_exception(err_);
      return 0;
    }
    std::string& front = chunks_.front();
    size_t k = std::min(n, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, k);
    offset_ += k;
    buffered_ -= k;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    cv_.notify_all();
    return k;
  }
  // Must be called however the upload ended: it releases a Push that waits for room which will not
  // come.
  void ReaderDone() {
    std::lock_guard<std::mutex> lk(mu_);
    readerDone_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kBuffer = 4 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  // Bytes of the front chunk already handed out; buffered_ counts the bytes still unread over the
  // whole queue.
  size_t offset_ = 0;
  size_t buffered_ = 0;
  bool done_ = false;
  bool readerDone_ = false;
  std::exception_ptr err_;
};

class bridge : public imageEditBridge, public std::enable_shared_from_this<bridge> {
 public:
  bridge(const Context& ctx, std::shared_ptr<client::Client> c, std::string mediaID)
      : ctx_(ctx), client_(std::move(c)), mediaID_(std::move(mediaID)) {}
  // The server's handler holds a bare this pointer, so the server is shut down before the members
  // it uses are destroyed.
  ~bridge() override { stop(); }

  void start() {
    httpd::ServerOptions opts;
    opts.header_timeout = 10s;
    server_ = std::make_unique<httpd::Server>([this](httpd::Request& r, httpd::ResponseWriter& w) { serve(r, w); },
                                              opts);
    // Port 0 lets the system choose a free port, so Addr can be asked only after Listen.
    server_->Listen("127.0.0.1:0");
    secret_ = base::RandomHex(24);
    base_ = "http://" + server_->Addr() + "/" + secret_;
    // Comes last because serve reads secret_ without a lock; it has to be set before the first
    // request can arrive.
    server_->Start();
  }

  const std::string& base() const override { return base_; }
  // The destructor calls this again after an explicit stop, so Shutdown has to bear a second call.
  // server_ is null if start was never reached.
  void stop() override {
    if (server_) server_->Shutdown();
  }

 private:
  // The secret is part of the path: a request without it gets the same 404 as an unknown route.
  void serve(httpd::Request& r, httpd::ResponseWriter& w) {
    const std::string prefix = "/" + secret_;
    if (r.Path() == prefix + "/select") {
      if (r.Method() != "POST") {
        w.WriteHeader(405);
        return;
      }
      withContext(r, [&](const Context& rctx) { select(r, w, rctx); });
      return;
    }
    if (r.Path() == prefix + "/erase") {
      // rfind from position 0 tests for a prefix. The semicolon demands a parameter after the
      // type, where multipart bodies carry their boundary; a bare "multipart/form-data" gets 400.
      if (r.Method() != "POST" || r.Header("Content-Type").rfind("multipart/form-data;", 0) != 0) {
        w.WriteHeader(400);
        return;
      }
      withContext(r, [&](const Context& rctx) { erase(r, w, rctx); });
      return;
    }
    w.Error(404, "404 page not found");
  }

  // The request's context, also ended when the command's context is.
  void withContext(httpd::Request& r, const std::function<void(const Context&)>& f) {
    Context rctx = r.Ctx().WithCancel();
    // Removed again on both ways out, or the command's context would gather one callback per
    // request.
    uint64_t id = ctx_.OnCancel([rctx] { rctx.Cancel(); });
    try {
      f(rctx);
    } catch (...) {
      ctx_.RemoveOnCancel(id);
      throw;
    }
    ctx_.RemoveOnCancel(id);
  }

  // Uses a fresh context with its own 5 seconds, because the request's context has often ended by
  // now and would stop the DELETE too. Failure is ignored: the caller has nothing left to do about
  // it.
  void cancelJob(const std::string& id) {
    try {
      client_->Do(Context::Background().WithTimeout(5s), "DELETE",
                  "/api/image-editor/segment/" + client::escapeSegment(id));
    } catch (const std::exception&) {
    }
  }

  void select(httpd::Request& r, httpd::ResponseWriter& w, const Context& rctx) {
    selection sel;
    try {
      // A body over 4096 bytes is answered like malformed JSON, with 400.
      auto body = r.ReadBody(4096);
      if (!body) throw Error("too long");
      json::Unmarshal(*body, sel);
    } catch (const std::exception&) {
      w.Error(400, "Invalid selection");
      return;
    }
    static const char* kinds[] = {"subject", "background", "sky", "object", "skin"};
    if (std::find(std::begin(kinds), std::end(kinds), sel.kind) == std::end(kinds)) {
      w.Error(400, "Unknown selection");
      return;
    }
    segmentJob job;
    try {
      segmentRequest sr{sel.kind, mediaID_, sel.point, sel.revision};
      client_->Do(rctx, "POST", "/api/image-editor/segment", sr, &job);
    } catch (const std::exception& e) {
      // With the context ended, the request or the command is over, so no reply is written.
      if (rctx.Done()) return;
      w.Error(502, e.what());
      return;
    }
    // The first poll goes out at once, even if the starting reply already says "complete". After
    // that the pauses are 1, 2, 4 and 8 seconds, then 8 each time.
    auto wait = 1s;
    bool first = true;
    do {
      if (!first) {
        if (rctx.WaitFor(wait)) {
          cancelJob(job.id);
          return;
        }
        if (wait < 8s) wait *= 2;
      }
      first = false;
      try {
        client_->DoRaw(rctx, "GET", "/api/image-editor/segment/" + client::escapeSegment(job.id), std::nullopt,
                       [&](std::string_view body) { json::Unmarshal(body, job); });
      } catch (const std::exception& e) {
        // A poll that fails gives up the whole selection, so the job is cancelled rather than left
        // running for a result that will not be fetched.
        cancelJob(job.id);
        if (rctx.Done()) return;
        w.Error(502, e.what());
        return;
      }
    } while (!jobEnded(job.status));

    if (job.status != "complete") {
      std::string msg = job.error ? job.error->message : "";
      // A failed job without a message reads "Selection failed", followed by the job's id.
      if (msg.empty()) msg = "Selection " + job.status;
      w.Error(502, msg + " (job " + job.id + ")");
      return;
    }
    bool valid = false;
    try {
      net::URL u = net::ParseURL(job.url);
      // The address comes from the job's reply; one that is not https or has no host is refused
      // before a connection is made.
      valid = u.scheme == "https" && !u.host.empty();
    } catch (const std::exception&) {
      valid = false;
    }
    if (!valid) {
      w.Error(502, "Invalid selection URL");
      return;
    }
    std::unique_ptr<net::Stream> s;
    try {
      // A plain request without an Authorization header, unlike the platform calls made through
      // client_.
      net::Request dl;
      dl.url = job.url;
      dl.timeout = std::chrono::milliseconds(0);
      dl.ctx = rctx;
      s = net::Open(std::move(dl));
    } catch (const std::exception& e) {
      if (rctx.Done()) return;
      w.Error(502, e.what());
      return;
    }
    if (s->response().status != 200) {
      w.Error(502, "Selection download failed");
      return;
    }
    relayImage(w, *s, job.model);
  }

  void erase(httpd::Request& r, httpd::ResponseWriter& w, const Context& rctx) {
    std::string auth;
    try {
      // Asked for before the body is read, so a failed sign-in costs no upload.
      auth = client_->AuthHeaderFor(rctx);
    } catch (const std::exception& e) {
      w.Error(401, e.what());
      return;
    }
    auto declared = r.ContentLength();
    // Refuses an announced oversize early; the count in StreamBody below covers a body with no
    // announced length.
    if (declared && *declared > static_cast<uint64_t>(kBridgeMaxImage)) {
      w.Error(502, "http: request body too large");
      return;
    }
    net::Request up;
    up.method = "POST";
    up.url = client_->BaseURL + "/api/images/" + client::escapeSegment(mediaID_) + "/smudge-well";
    up.headers.Add("Authorization", auth);
    // Copied unchanged because it names the boundary that separates the parts of the body.
    up.headers.Add("Content-Type", r.Header("Content-Type"));
    up.timeout = std::chrono::milliseconds(0);
    // The request carries the access token: a redirect is taken as the
    // final reply, never followed.
    up.max_redirects = 0;
    up.ctx = rctx;
    up.sink = net::Sink::Whole(1 << 20, true);
    // Shared by this handler, the upload thread and the reader callback, each holding its own
    // reference.
    auto pipe = std::make_shared<bodyPipe>();
    up.body = net::Body::Reader([pipe](char* buf, size_t n) { return pipe->Read(buf, n); },
                                declared ? static_cast<int64_t>(*declared) : -1);

    // resp and upErr are written by the upload thread and may be read here only after join.
    net::Response resp;
    std::exception_ptr upErr;
    std::thread uploader([&, pipe] {
      try {
        resp = net::Do(std::move(up));
      } catch (...) {
        upErr = std::current_exception();
      }
      // Reached after success and failure alike. The platform may answer before it has taken the
      // whole body, and Push would then wait forever.
      pipe->ReaderDone();
    });
    std::exception_ptr bodyErr;
    try {
      int64_t total = 0;
      r.StreamBody([&](std::string_view chunk) {
        total += static_cast<int64_t>(chunk.size());
        if (total > kBridgeMaxImage) throw Error("http: request body too large");
        pipe->Push(chunk);
      });
    } catch (...) {
      bodyErr = std::current_exception();
    }
    // Must come before join, also after a failed read: otherwise the upload waits in Read for more
    // data and the thread never ends.
    pipe->Finish(bodyErr);
    uploader.join();
    if (rctx.Done()) return;
    // Looked at before bodyErr, because a failed upload makes Push throw "upload ended", which
    // would hide the real cause.
    if (upErr) {
      w.Error(502, ErrorText(upErr));
      return;
    }
    if (bodyErr) {
      w.Error(502, ErrorText(bodyErr));
      return;
    }
    eraseReply reply;
    bool ok = false;
    try {
      json::Unmarshal(resp.body, reply);
      // A low status alone is not enough: the reply must also report success and name a result.
      ok = resp.status < 400 && reply.success && !reply.result.result_path.empty();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      w.Error(502, "Smudgewell failed");
      return;
    }
    // The stored result's path is appended to a platform path as it came:
    // one that could climb out of it (escaped or not) or carry a query is
    // refused.
    constexpr std::string_view kOriginals = "/api/images/original/";
    const std::string path = std::string(kOriginals) + reply.result.result_path;
    if (!platformPathWithin(path, kOriginals)) {
      w.Error(502, "Smudgewell returned an invalid result path");
      return;
    }
    std::unique_ptr<net::Stream> s;
    try {
      s = client_->StreamGet(rctx, path);
    } catch (const std::exception& e) {
      if (rctx.Done()) return;
      w.Error(502, e.what());
      return;
    }
    if (s->response().status != 200) {
      w.Error(502, "Smudgewell download failed");
      return;
    }
    relayImage(w, *s, reply.result.model);
  }

  Context ctx_;
  std::shared_ptr<client::Client> client_;
  std::string mediaID_;
  std::unique_ptr<httpd::Server> server_;
  std::string secret_;
  std::string base_;
};

}  // namespace

std::unique_ptr<imageEditBridge> imageEditRemote(const Context& ctx, const std::shared_ptr<client::Client>& c,
                                                 const std::string& mediaID) {
  // A client of its own that follows no redirect: every platform call of the
  // bridge carries the user's access token.
  auto own = std::make_shared<client::Client>(c->BaseURL, c->PAT, c->SaveAccessToken);
  // Hands over the token already in use, if there is one, so that the new client starts out with
  // it.
  std::string token = c->currentAccessToken();
  if (!token.empty()) own->SetAccessToken(token);
  client::SetMaxRedirects(*own, 0);
  auto b = std::make_unique<bridge>(ctx, own, mediaID);
  // Started before it is returned, so base() already holds the full address when the caller gets
  // the bridge.
  b->start();
  return b;
}

}  // namespace vux::motionrt
