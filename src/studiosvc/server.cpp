// The studio server's construction, folders, capability probe, Gemini state,
// path confinement, listening and shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/stdlog.h"
#include "base/temps.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "ffmpegcap/ffmpegcap.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "brandfonts/brandfonts.h"
#include "studiosvc/edits.h"
#include "studiosvc/runs.h"

#ifndef VUX_WEB_ORIGIN
// Used unless the build defines its own value. A replacement needs its scheme and no trailing
// slash, because New adds it to the allowed origins exactly as written.
#define VUX_WEB_ORIGIN "https://vux.example"
#endif

namespace vux::studiosvc {

std::string WebOrigin() { return VUX_WEB_ORIGIN; }

std::string WebHost() {
  std::string o = WebOrigin();
  size_t p = o.find("://");
  if (p != std::string::npos) o = o.substr(p + 3);
  size_t slash = o.find('/');
  if (slash != std::string::npos) o.erase(slash);
  size_t colon = o.find(':');
  if (colon != std::string::npos) o.erase(colon);
  return o;
}

void studioLog(const std::string& line) { base::StandardLog(line); }

namespace {

std::optional<std::string> realPath(const std::string& path) {
  // A NUL would cut the name short at the system call: such a path names
  // no file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result, which must be freed here. It follows
  // symbolic links and needs the whole path to exist, so a missing file gives nullopt.
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out = r;
  free(r);
  return out;
}

std::string trimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// When an entry last changed, in nanoseconds since the epoch; nullopt when
// it cannot be read.
std::optional<int64_t> lastChange(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link reports its own times and not its
  // target's.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  // The later of the two times counts, because the modification time can be set back by a program
  // while the change time still moves.
  return std::max(ns(st.st_mtim), ns(st.st_ctim));
}

// What the studio's work leaves behind when its process ends without
// removing it (a crash, a kill -9), removed at start: only names the work
// makes, only in its folders, and only what no live process holds (the
// temporary folder is shared with vux commands and other studios).
void sweepLeftovers(State& s) {
  const std::chrono::milliseconds grace = base::StaleTempGrace();
  base::SweepStaleTemps(base::TempDirPath(),
                        {"vux-clip-publish-*", "vux-clip-export-*", "vux-transcribe-*.m4a", "vux-visual-*.mp4",
                         "vux-heif-*"},
                        grace);
  base::SweepStaleTemps(s.sourcesDir, {"*.partial"}, grace);
  // In a project folder: the overlays, chapters and filter graph of a
  // render, and the temporary file of every atomic write.
  const std::vector<std::string> inProject = {"title-*.ass",    "sub-*.ass",        "cards-*.ass", "chips-*.ass",
                                              "chapters-*.txt", "vuro-graph-*.txt", ".*.vux-*.tmp"};
  const std::string projects = s.jobs->baseDir();
  // Same clock epoch and unit as lastChange, so the two can be subtracted directly.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const std::string& name : detail::listDir(projects)) {
    const std::string dir = base::filepath::Join(projects, name);
    // Read before the sweep below: deleting a temporary file updates the folder's own times, and a
    // folder emptied just now would then look too recent to remove.
    std::optional<int64_t> changed = lastChange(dir);
    if (!changed || !base::IsDir(dir)) continue;
    base::SweepStaleTemps(dir, inProject, grace);
    // A project whose first record was never written (the folder holds
    // nothing now) goes too; a folder that is not empty stays.
    if (s.jobs->get(name) == nullptr && now - *changed >= std::chrono::nanoseconds(grace).count() &&
        detail::listDir(dir).empty()) {
      ::rmdir(dir.c_str());
    }
  }
}

}  // namespace

// Builds the allowed folders in order, the home defaults first and then the extras. Entries that
// are empty or do not exist are dropped silently. Each one is stored resolved, so that it can be
// compared with resolved paths, and duplicates are found after resolving: a link to Movies adds
// nothing when Movies is already listed.
std::vector<std::string> resolveRoots(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  std::string home;
  try {
    // Without a home folder the defaults are left out and the extras still count.
    home = base::UserHomeDir();
  } catch (const std::exception&) {
  }
  if (!home.empty()) {
    entries.push_back(base::filepath::Join(home, "Movies"));
    entries.push_back(base::filepath::Join(home, "Desktop"));
    entries.push_back(base::filepath::Join(home, "Downloads"));
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (e.empty()) continue;
    std::string abs;
    try {
      abs = base::filepath::Abs(e);
    } catch (const std::exception&) {
      continue;
    }
    std::optional<std::string> real = realPath(abs);
    if (!real) continue;
    if (std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(*real);
  }
  return out;
}

// Compares names only and does not look at the disk, so callers must pass resolved paths for links
// to be accounted for. For dir "/a", "/a/b" gives "b" and is inside, "/a" itself gives "." and is
// inside, and "/ab" gives "../ab" and is outside. Testing for "../" with its slash keeps a child
// named "..x" inside.
bool withinDir(const std::string& path, const std::string& dir) {
  std::string rel;
  try {
    rel = base::filepath::Rel(base::filepath::Clean(dir), base::filepath::Clean(path));
  } catch (const std::exception&) {
    return false;
  }
  return !(rel == ".." || rel.starts_with("../"));
}

// Resolves first and checks afterwards, so a link inside a root that points elsewhere is refused.
// Callers should go on with the returned path, which is the one that was checked, and not with
// their input.
std::optional<std::string> underRoots(const std::string& path, const std::vector<std::string>& roots,
                                      const std::vector<std::string>& extra) {
  std::string abs;
  try {
    abs = base::filepath::Abs(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> real = realPath(abs);
  if (!real) return std::nullopt;
  for (const auto* list : {&roots, &extra})
    for (const std::string& dir : *list)
      if (!dir.empty() && withinDir(*real, dir)) return real;
  return std::nullopt;
}

GeminiState geminiState(State& s) {
  if (!s.opts.Gemini) return {false, "", "no Gemini access configured"};
  geminiaccess::Source::PeekResult p = s.opts.Gemini->Peek();
  // Access that is present wins over an error held beside it.
  if (p.access) return {true, p.access->Mode, ""};
  if (p.err) return {false, "", ErrorText(p.err)};
  return {false, "", "Gemini access not resolved yet"};
}

void refreshGemini(State& s, const Context& ctx) {
  if (!s.opts.Gemini) return;
  // The error known before the refresh is kept so that a repeated failure with the same text is
  // logged once, not at every refresh.
  geminiaccess::Source::PeekResult before = s.opts.Gemini->Peek();
  std::string noted = before.err ? ErrorText(before.err) : "";
  try {
    s.opts.Gemini->Refresh(ctx);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text != noted)
      studioLog(fmt::format(
          "[studio] Gemini access: {} (jobs will be rejected until a key is set or AI credits are available)", text));
  }
}

// Options are checked before any folder is made, so refused ones leave nothing on disk. The later
// order matters too: the sweep needs both the sources folder and the project manager.
std::unique_ptr<Server> Server::New(Options opts) {
  if (!opts.Client || opts.OwnUserID.empty()) throw Error("studio: a logged-in client is required");
  if (opts.FFmpeg.empty()) throw Error("studio: ffmpeg is required");
  if (!opts.Model.empty() && !highlight::IsTextModel(opts.Model))
    throw Errorf("studio: --model {} is not a supported text model (choose one of: {})", base::Quote(opts.Model),
                 highlight::TextModelList());
  // Zero selects the default port here, not a free one picked by the system.
  if (opts.Port == 0) opts.Port = 5117;
  if (opts.KeepDays <= 0) opts.KeepDays = 7;
  if (opts.BaseDir.empty()) throw Error("studio: BaseDir is required");

  std::unique_ptr<Server> srv(new Server());
  srv->s_ = std::make_unique<State>();
  State& s = *srv->s_;
  // Copied after the defaults are filled in, so the rest of the server sees the effective port and
  // keep time.
  s.opts = opts;
  s.origins.insert(WebOrigin());
  s.origins.insert("http://localhost:3000");
  s.origins.insert("https://localhost:3000");
  // Browsers send an Origin without a trailing slash, so one left here would never match.
  if (std::string base = trimOneSlash(opts.Client->BaseURL); !base.empty()) s.origins.insert(base);
  for (const std::string& o : opts.ExtraOrigins) {
    std::string v = trimOneSlash(o);
    // Browsers send "null" for sandboxed frames and other opaque origins, so allowing it would
    // admit unrelated pages.
    if (v.empty() || base::EqualFold(v, "null")) continue;
    s.origins.insert(v);
  }
  s.roots = resolveRoots(opts.ExtraRoots);

  std::string sources = base::filepath::Join(opts.BaseDir, "sources");
  base::MkdirAll(sources, 0700);
  s.sourcesDir = realPath(sources).value_or(sources);

  s.jobs = Manager::newManager(base::filepath::Join(opts.BaseDir, "snipwright-projects"), opts.KeepDays, studioLog);
  s.jobs->addSweepDir(s.sourcesDir);
  sweepLeftovers(s);

  s.libassOK = ffmpegcap::HasFilter(opts.FFmpeg, "ass");
  try {
    // A failure here does not stop the start; the fonts folder simply stays unset.
    s.fontsDir = brandfonts::EnsureDir("");
  } catch (const std::exception&) {
  }
  registerRunners(s);
  // The State lives on the heap, so this pointer stays good when the owning Server pointer is
  // moved.
  State* sp = &s;
  s.jobs->setRun([sp](const task& t) { runJob(*sp, t); });
  refreshGemini(s, Context::Background().WithTimeout(std::chrono::seconds(5)));
  return srv;
}

Server::~Server() { Close(); }

// The routes are registered on the first call and reused afterwards, while the guard is wrapped
// around them anew each time. ListenAndServe calls this with closeMu held, so it must not take
// that lock.
std::function<void(httpd::Request&, httpd::ResponseWriter&)> Server::Handler() {
  State& s = *s_;
  if (!s.router) {
    s.router = std::make_unique<httpd::Router>();
    registerRoutes(s, *s.router);
    registerFileRoutes(s, *s.router);
    registerEditRoutes(s, *s.router);
    registerLookRoutes(s, *s.router);
    registerPublishRoutes(s, *s.router);
  }
  return httpd::Chain(s.router->AsHandler(), guardLayers(s));
}

void Server::ListenAndServe() {
  State& s = *s_;
  httpd::ServerOptions so;
  so.header_timeout = std::chrono::seconds(15);
  so.body_read_timeout = std::chrono::seconds(30);
  so.idle_timeout = std::chrono::seconds(120);
  {
    // Checking closed and binding form one step against Close: either Close came first and this
    // throws, or Close finds the server to shut down. The lock ends before Serve, which blocks and
    // would otherwise keep Close waiting.
    std::lock_guard<std::mutex> lk(s.closeMu);
    if (s.closed) throw Error("http: Server closed");
    s.httpSrv = std::make_unique<httpd::Server>(Handler(), so);
    try {
      s.httpSrv->Listen(fmt::format("127.0.0.1:{}", s.opts.Port));
    } catch (const std::exception& e) {
      s.httpSrv.reset();
      throw Errorf(
          "studio: cannot bind 127.0.0.1:{} ({}) \xE2\x80\x94 is another `vux studio` running? Use --port to "
          "choose a different one",
          s.opts.Port, e.what());
    }
  }
  // Started only once the port is bound, so a second studio that fails to bind does no project
  // work.
  s.jobs->start();
  studioLog(fmt::format("[studio] listening on http://127.0.0.1:{} (account {})", s.opts.Port, s.opts.OwnEmail));
  if (!s.libassOK)
    studioLog(
        "[studio] warning: this ffmpeg lacks the subtitles filter (libass) \xE2\x80\x94 subtitle burn-in "
        "unavailable");
  if (s.opts.FontFile.empty())
    studioLog("[studio] warning: no font found \xE2\x80\x94 clip titles will be skipped (pass --font)");
  s.httpSrv->Serve();
}

void Server::Abandon() {
  if (s_ && s_->jobs) s_->jobs->abandon();
}

// May run twice, once from the owner and again from the destructor. Setting closed under the lock
// makes a later ListenAndServe throw. The HTTP server is shut down but not freed, because Serve
// may still be running on it in another thread.
void Server::Close() {
  if (!s_) return;
  State& s = *s_;
  std::lock_guard<std::mutex> lk(s.closeMu);
  if (s.jobs) s.jobs->stop();
  // The task in progress is not awaited, but its child processes (ffmpeg)
  // end with the server.
  base::KillRunningChildren();
  s.closed = true;
  if (s.httpSrv) s.httpSrv->Shutdown();
}

}  // namespace vux::studiosvc
