// The frame of the artifact service: settings, ffmpeg lookup, the route
// table behind the signed-request check, the failure catch and the shallow
// health answer.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "artifactsvc/service.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/stdlog.h"
#include "base/temps.h"
#include "base/text.h"
#include "geminiclient/geminiclient.h"
#include "base/unicode.h"

namespace vux::artifactsvc {

namespace {

// A function-local static is built on first use, under the language's thread-safe initialization,
// so code that logs while other globals are still being set up finds a ready mutex.
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& logger() {
  static std::function<void(const std::string&)> f;
  return f;
}

// The error number is written only on failure, so callers read it just in that branch. Whatever
// stat can see counts as existing, a directory included.
bool fileExists(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

}  // namespace

// An empty function brings back the standard log, since logLine tests for it.
void setLogger(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lk(logMu());
  logger() = std::move(log);
}

void logLine(const std::string& line) {
  std::function<void(const std::string&)> f;
  {
    // The lock covers only the copy of the function. The call comes after its release, so a slow
    // logger holds up no other thread here, and one that calls logLine or setLogger itself does
    // not deadlock.
    std::lock_guard<std::mutex> lk(logMu());
    f = logger();
  }
  if (f) f(line);
  else base::StandardLog(line);
}

std::string logSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned: with a signed char, those from 0x80 up would be negative, pass the
  // test for control characters and break UTF-8 text. A newline comes out as \x0a, while a
  // backslash already in the text is doubled, so the two stay distinguishable in the log.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == '\\') out += "\\\\";
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

std::function<int64_t()> nowUnix = [] { return svcsign::NowUnix(); };

void writeErr(httpd::ResponseWriter& w, int status, std::string_view message) {
  svcsign::WriteErr(w, status, message);
}

void writeGenErr(httpd::ResponseWriter& w, int status, std::string_view message, const std::exception_ptr& err) {
  WriteJSON(w, status, svcsign::ErrorResponse{false, std::string(message), geminiclient::ErrorReason(err)});
}

// The order is the given path, then $FFMPEG, then PATH. A path that was named but does not exist
// throws instead of falling through, so a mistyped setting does not quietly select another binary.
std::string ResolveFFmpeg(const std::string& flagPath) {
  int err = 0;
  if (!flagPath.empty()) {
    if (fileExists(flagPath, &err)) return flagPath;
    throw Errorf("--ffmpeg {} not found: {}", base::Quote(flagPath),
                 fmt::format("stat {}: {}", flagPath, base::ErrnoText(err)));
  }
  std::string env = base::Getenv("FFMPEG");
  if (!env.empty()) {
    if (fileExists(env, &err)) return env;
    throw Errorf("$FFMPEG={} not found: {}", base::Quote(env), fmt::format("stat {}: {}", env, base::ErrnoText(err)));
  }
  try {
    return base::LookPath("ffmpeg");
  } catch (const std::exception&) {
    throw Error(
        "ffmpeg not found on PATH (set $FFMPEG or pass --ffmpeg <path>; `brew install ffmpeg` / `apk add ffmpeg`)");
  }
}

// Reads a decimal port and gives the fallback for whatever it cannot use: "+8080" gives 8080,
// while "", "80x" and "70000" give the fallback. The sign is taken off by hand because from_chars
// does not accept a leading plus.
int parsePort(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  int64_t v = 0;
  bool neg = false;
  std::string_view t = text;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fallback;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The second test demands that the whole text was consumed, which is what rejects "80x"; a
  // number too large for 64 bits is caught by the error code.
  if (ec != std::errc() || p != t.data() + t.size()) return fallback;
  if (neg) v = -v;
  if (v < 1 || v > 65535) return fallback;
  return static_cast<int>(v);
}

int ResolvePort() {
  // Zero can mark "no usable value" because parsePort returns no port below 1. PORT=abc therefore
  // moves on to SERVER_PORT, and 8090 applies when that is unusable too.
  int p = parsePort(base::Getenv("PORT"), 0);
  if (p == 0) p = parsePort(base::Getenv("SERVER_PORT"), 8090);
  return p;
}

// The mutex covers creating the HTTP server and the closed flag, which Close may touch from
// another thread while ListenAndServe is serving.
struct Server::Impl {
  std::mutex mu;
  std::unique_ptr<httpd::Server> http;
  std::unique_ptr<httpd::Router> router;
  bool closed = false;
  std::vector<std::pair<std::string, svcsign::BodyHandler>> extra;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Close(); }

// Only the shared secret and the object store are required, and a failure of either throws. The
// backend and Python settings are taken as they are, empty when unset.
std::unique_ptr<Server> Server::NewServer() {
  auto s = std::make_unique<Server>();
  s->SharedSecret = base::Getenv("TOR_VAN_WEBHOOK_SHARED_SECRET");
  if (s->SharedSecret.empty()) throw Error("TOR_VAN_WEBHOOK_SHARED_SECRET is not set");
  try {
    s->R2 = NewR2Client();
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "R2 client");
  }
  // A missing ffmpeg does not stop the start, so routes that do not need it still work. The empty
  // path is the mark that ffmpegBin later turns into an error for the request that asks for it.
  try {
    s->FFmpeg = ResolveFFmpeg("");
  } catch (const std::exception&) {
    s->FFmpeg.clear();
  }
  s->APIBaseURL = base::Getenv("TOR_VAN_API_URL");
  s->PyExecURL = base::Getenv("PYEXEC_SERVICE_URL");
  s->PyExecSecret = base::Getenv("PYEXEC_SHARED_SECRET");
  return s;
}

std::string Server::ffmpegBin() const {
  if (FFmpeg.empty()) throw Error("ffmpeg unavailable on the render service (set $FFMPEG or pass --ffmpeg)");
  return FFmpeg;
}

// SharedSecret and Now are read while routes are registered, so set both before Handler is called.
void Server::signedRoute(httpd::Router& r, std::string_view path, svcsign::BodyHandler h) {
  svcsign::Receiver rc;
  rc.secret = SharedSecret;
  rc.now = Now;
  rc.refuse = [](httpd::ResponseWriter& w, int status, std::string_view msg) { writeErr(w, status, msg); };
  // Every method reaches the check, which refuses all but POST itself.
  r.Handle("", path, svcsign::Require(rc, std::move(h)));
}

// The handlers capture this server by pointer, so it must outlive the handler built from them.
void Server::registerRoutes(httpd::Router& r) {
  r.Handle("", "/health", [this](httpd::Request& req, httpd::ResponseWriter& w) { handleHealth(req, w); });
  // Signed routes: one line each, signedRoute(r, "/path", handler).
  signedRoute(r, "/run-python", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleRunPython(req, w, body);
  });
  signedRoute(r, "/write-file", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleWriteFile(*this, req, w, body);
  });
  signedRoute(r, "/generate-audio", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleGenerateAudio(*this, req, w, body);
  });
  signedRoute(r, "/generate-music", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleGenerateMusic(*this, req, w, body);
  });
  signedRoute(r, "/generate-music-async",
              [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
                handleGenerateMusicAsync(*this, req, w, body);
              });
  signedRoute(r, "/generate-video", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleGenerateVideo(*this, req, w, body);
  });
  signedRoute(r, "/generate-collage", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleGenerateCollage(*this, req, w, body);
  });
  signedRoute(r, "/analyze-music", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleAnalyzeMusic(*this, req, w, body);
  });
  signedRoute(r, "/render-reel", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleRenderReel(req, w, body);
  });
  signedRoute(r, "/render-vuro", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleRenderVuro(req, w, body);
  });
  signedRoute(r, "/render-music-video",
              [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
                handleRenderMusicVideo(req, w, body);
              });
  signedRoute(r, "/render-canary", [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
    handleRenderCanary(req, w, body);
  });
  // Each added handler is passed by value and so copied, which leaves the list whole for another
  // call of Handler.
  for (auto& [path, h] : impl_->extra) signedRoute(r, path, h);
}

// The list is read when Handler builds its router; a route added later does not reach a router
// already built.
void Server::Route(std::string path, svcsign::BodyHandler h) { impl_->extra.emplace_back(std::move(path), std::move(h)); }

httpd::Handler Server::Handler() {
  auto router = std::make_unique<httpd::Router>();
  registerRoutes(*router);
  httpd::Handler inner = router->AsHandler();
  // Moving the pointer does not move the router itself, which from here on lives in the server
  // instead of ending with this function.
  impl_->router = std::move(router);
  // The failure catch, outermost: an unexpected failure ends only its
  // request, answered 500 when nothing was written yet.
  return [inner](httpd::Request& req, httpd::ResponseWriter& w) {
    try {
      inner(req, w);
    } catch (const std::exception& e) {
      logLine(fmt::format("[artifact-service] PANIC in {} {}: {}\n{}", logSafe(req.Method()), logSafe(req.Path()),
                          e.what(), kNoStack));
      // Once the header is out the status can no longer change, so the failure is then only
      // logged.
      if (!w.WroteHeader()) writeErr(w, 500, "internal error");
    } catch (...) {
      logLine(fmt::format("[artifact-service] PANIC in {} {}: {}\n{}", logSafe(req.Method()), logSafe(req.Path()),
                          "unknown failure", kNoStack));
      if (!w.WroteHeader()) writeErr(w, 500, "internal error");
    }
  };
}

void Server::handleHealth(httpd::Request& req, httpd::ResponseWriter& w) {
  std::vector<std::string> deep = req.QueryValues("deep");
  // Only the first value counts: "?deep=0&deep=1" gets the shallow answer.
  if (!deep.empty() && (deep.front() == "1" || deep.front() == "true")) return handleDeepHealth(req, w);
  std::string now = base::FormatRFC3339(base::Now());
  w.WriteJSON(200, fmt::format("{{\"status\":\"healthy\",\"time\":{}}}", json::QuoteString(now)));
}

namespace {
void logFFmpeg(const std::string& ffmpeg) {
  if (!ffmpeg.empty()) {
    logLine("[artifact-service] ffmpeg: " + ffmpeg);
  } else {
    logLine(
        "[artifact-service] WARNING: ffmpeg not found (pass --ffmpeg <path>, set $FFMPEG, or install it: `brew "
        "install ffmpeg` / `apk add ffmpeg`) \xE2\x80\x94 /generate-collage, /render-reel, /render-vuro, "
        "/render-music-video and /analyze-music will fail until it is available.");
  }
}
}  // namespace

void Server::Start(const std::string& addr) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  httpd::ServerOptions o;
  o.header_timeout = std::chrono::seconds(15);
  impl_->http = std::make_unique<httpd::Server>(Handler(), o);
  impl_->http->Start(addr);
}

// Gives 0 until Start or ListenAndServe has created the HTTP server.
int Server::Port() const { return impl_->http ? impl_->http->Port() : 0; }

namespace {

// What the service's own jobs make in the temporary folder. TMPDIR may be
// shared with other processes (another instance, a vux command): the sweep
// takes only what no live process holds.
const std::vector<std::string>& ownTempPatterns() {
  // A job that uses a new temporary name prefix needs it added here, or its leftovers are not
  // swept.
  static const std::vector<std::string> p = {"vux-render-*",  "vux-canary-*", "vux-health-*", "vux-analyze-*",
                                             "vux-collage-*", "vux-heif-*",   "reel-music-*"};
  return p;
}

}  // namespace

void sweepLeftovers() {
  int n = base::SweepStaleTemps(base::TempDirPath(), ownTempPatterns());
  if (n > 0) logLine(fmt::format("[artifact-service] removed {} temporary entries left by an earlier process", n));
}

// Blocks while serving and has no normal return: it ends by throwing, whether the server was
// closed earlier, listening failed or serving came to an end.
void Server::ListenAndServe(int port) {
  sweepLeftovers();
  // The raw pointer carries the server out of the locked block; impl_ keeps ownership.
  httpd::Server* srv = nullptr;
  {
    // The lock must be released before Serve. Close takes the same mutex, so holding it while
    // serving would leave Close waiting for a loop that only it can stop.
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A Close that came first wins, so a stop during startup is not lost.
    if (impl_->closed) throw Error("http: Server closed");
    httpd::ServerOptions o;
    o.header_timeout = std::chrono::seconds(15);
    impl_->http = std::make_unique<httpd::Server>(Handler(), o);
    try {
      impl_->http->Listen(fmt::format(":{}", port));
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), fmt::format("listen on :{}", port));
    }
    srv = impl_->http.get();
  }
  logFFmpeg(FFmpeg);
  logLine(fmt::format("[artifact-service] listening on :{}", port));
  srv->Serve();
  throw Error("http: Server closed");
}

void Server::Close() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The flag is set even when no HTTP server exists yet, which is how a later ListenAndServe
  // learns of the stop. It is not reset afterwards.
  impl_->closed = true;
  if (impl_->http) impl_->http->Shutdown();
}

}  // namespace vux::artifactsvc
