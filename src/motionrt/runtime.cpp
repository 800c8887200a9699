#include "motionrt/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/pipes.h"
#include "base/process.h"
#include "base/testhooks.h"
#include "base/unicode.h"
#include "cli/cli.h"
#include "client/client.h"
#include "config/config.h"
#include "motionrt/leftovers.h"
#include "update/selfupdate.h"

namespace vux::motionrt {

namespace fp = base::filepath;

// ---- location

void motionHost::bind(cli::FlagSet& flags) {
  flags.StringVar(&runtime, "runtime", "", "",
                  "Path to the motion runtime's runner.mjs (default: motion/ in the installed image-edit runtime)");
  flags.StringVar(&node, "node", "", "node", "Node.js 20+ executable");
}

namespace {

bool developmentBuild() { return config::BuildEnv() == "development"; }

std::string executableDir() {
  std::string exe;
  try {
    exe = update::ExecutablePath();
  } catch (const std::exception&) {
    exe = base::Executable();
  }
  return fp::Dir(exe);
}

bool isFile(const std::string& path) {
  if (path.empty()) return false;
  try {
    auto info = base::StatIfExists(path);
    return info && !info->is_dir();
  } catch (const std::exception&) {
    return false;
  }
}

// A development build also finds the runner built in a runtime checkout
// (image-editor/dist/runner.mjs) in the working directory or above it.
void addDevelopmentCandidates(std::vector<std::string>& out) {
  std::string dir;
  try {
    dir = base::Getwd();
  } catch (const std::exception&) {
    return;
  }
  for (;;) {
    out.push_back(fp::Join(dir, "image-editor", "dist", "runner.mjs"));
    std::string parent = fp::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
}

constexpr const char* kDevHint =
    " (development build: run `npm run build` in an image-editor checkout, which writes "
    "image-editor/dist/runner.mjs)";

}  // namespace

std::string imageEditRuntime(const std::string& flag) {
  if (!flag.empty()) return fp::Abs(flag);
  std::string env = base::Getenv("IEDL_RUNTIME");
  if (!env.empty()) return fp::Abs(env);
  std::string exeDir = executableDir();
  std::vector<std::string> candidates = {
      update::RuntimePath(fp::Join(exeDir, "vux"), std::string(client::Version())),
      fp::Join(exeDir, "image-editor", "runner.mjs")};
  if (developmentBuild()) addDevelopmentCandidates(candidates);
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  std::string msg =
      "IEDL runtime is missing: run vux update --runtime-only for this release, or set --runtime "
      "/path/to/image-editor/runner.mjs";
  if (developmentBuild()) msg += kDevHint;
  throw Error(msg);
}

std::string motionRuntime(const std::string& flag) {
  if (!flag.empty()) return fp::Abs(flag);
  std::string editor;
  try {
    editor = imageEditRuntime("");
  } catch (const std::exception&) {
    std::string msg =
        "Motion needs the image-edit runtime: run vux update --runtime-only, or pass --runtime "
        "/path/to/motion/runner.mjs";
    if (developmentBuild()) msg += kDevHint;
    throw Error(msg);
  }
  std::string runner = fp::Join(fp::Dir(editor), "motion", "runner.mjs");
  if (isFile(runner)) return runner;
  throw Error(
      "the installed runtime has no Motion support: update the CLI and runtime together (vux update "
      "--runtime-only)");
}

std::vector<std::string> imageEditEnvironment(const std::vector<std::string>& env) {
  static constexpr std::array<std::string_view, 19> kAllowed = {
      "PATH",       "HOME",        "USERPROFILE",    "SYSTEMROOT",      "WINDIR",     "TEMP",
      "TMP",        "TMPDIR",      "LANG",           "TZ",              "XDG_CACHE_HOME",
      "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "CHROME_PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
      "FONTCONFIG_PATH", "FONTCONFIG_FILE"};
  std::vector<std::string> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = base::ToUpper(std::string_view(entry).substr(0, eq));
    bool pass = name.compare(0, 3, "LC_") == 0 ||
                std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
    if (pass) out.push_back(entry);
  }
  return out;
}

// ---- reload messages

void motionReloads::Send(std::string message) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  cv_.notify_all();
}

void motionReloads::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> motionReloads::Receive(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    if (!queue_.empty()) {
      std::string m = std::move(queue_.front());
      queue_.pop_front();
      return m;
    }
    if (closed_) return std::nullopt;
    // The context has no waker of its own for deadlines: look again shortly.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

// ---- the session

namespace {

constexpr size_t kMaxEventLine = 4 << 20;
constexpr size_t kKeptDiagnostics = 20;
// The largest reply read: a film of the largest size and room for what the
// runtime reports beside it (its inspection, its warnings and issues).
constexpr size_t kMaxReplyBytes = 16 << 20;
// Once the runtime has exited, a process still holding one of its streams
// gets this long before it is killed, and the streams are then read for
// at most kStreamGrace more.
constexpr auto kLeftoverWait = std::chrono::milliseconds(100);
constexpr auto kStreamGrace = std::chrono::seconds(1);

struct motionReply {
  int64_t protocol = 0;
  int64_t motionProtocol = 0;
  bool ok = false;
  json::RawMessage result;
  std::string error;
};
VUX_JSON_RECORD(motionReply, json::Field("protocol", &motionReply::protocol),
                json::Field("motionProtocol", &motionReply::motionProtocol), json::Field("ok", &motionReply::ok),
                json::Field("result", &motionReply::result), json::Field("error", &motionReply::error));

// What the session asks of the child's standard input after the request
// line. One writer thread owns the pipe: it writes the request, then (gated
// runs) the one answer or (preview) the reload lines, and closes it; the
// session's own thread never blocks on a child that is not reading.
struct stdinOrders {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;  // the one answer line
  bool given = false;                 // an answer was handed over
  bool end = false;                   // no line will come: close the input

  void give(std::string line) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (end || given) return;
      answer = std::move(line);
      given = true;
    }
    cv.notify_all();
  }
  bool answered() {
    std::lock_guard<std::mutex> lk(mu);
    return given;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lk(mu);
      end = true;
    }
    cv.notify_all();
  }
};

// Splits standard error into lines (a trailing "\r" dropped, as a line
// scanner does) and hands each to f. Past a line longer than the limit it
// hands no more lines on and calls overflowed once; what follows is read
// and dropped, so the child never blocks on a full pipe.
class lineSplitter {
 public:
  lineSplitter(std::function<void(std::string_view)> f, std::function<void()> overflowed)
      : f_(std::move(f)), overflowed_(std::move(overflowed)) {}
  void feed(std::string_view chunk) {
    if (overflow_) return;
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (line.size() > kMaxEventLine) return cut();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      f_(line);
      if (overflow_) return;
    }
    if (buf_.size() - start > kMaxEventLine) return cut();
    buf_.erase(0, start);
  }
  void finish() {
    if (overflow_ || buf_.empty()) return;
    std::string_view line(buf_);
    if (line.back() == '\r') line.remove_suffix(1);
    f_(line);
    buf_.clear();
  }

 private:
  void cut() {
    overflow_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    overflowed_();
  }
  std::function<void(std::string_view)> f_;
  std::function<void()> overflowed_;
  std::string buf_;
  bool overflow_ = false;
};

std::string joinTrimmed(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) s += '\n';
    s += lines[i];
  }
  return std::string(base::TrimSpace(s));
}

// A test build may shorten the session's waits through test-only settings
// (milliseconds); unset or not a positive number leaves d as it is.
std::chrono::steady_clock::duration testWait(const char* name, std::chrono::steady_clock::duration d) {
  std::string v = base::TestSetting(name);
  if (v.empty()) return d;
  try {
    long long ms = std::stoll(v);
    if (ms > 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return d;
}

ino_t pipeInode(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

void setNonblock(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Wakes the session's poll when the caller's context is cancelled; shared
// with the cancel callback, so it outlives one that runs as the session ends.
struct wakePipe {
  int fds[2] = {-1, -1};
  wakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~wakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void wake() const {
    if (fds[1] < 0) return;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &c, 1);
  }
  void drain() const {
    char buf[64];
    while (fds[0] >= 0 && ::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace

json::RawMessage runMotionSession(const Context& ctx, const std::string& runtime, const std::string& node,
                                  motionRequest request, std::chrono::steady_clock::duration timeout,
                                  const motionEventFunc& onEvent, motionReloads* reloads,
                                  std::chrono::steady_clock::duration grace) {
  using Clock = std::chrono::steady_clock;
  std::string runner = motionRuntime(runtime);
  std::string nodePath;
  try {
    nodePath = base::LookPath(node.empty() ? "node" : node);
  } catch (const std::exception&) {
    throw Error("motion needs Node.js 20+: install Node or pass --node /path/to/node");
  }
  request["protocol"] = motionValue(1);
  const bool gate = request.count("gate") && request["gate"].text == "true";
  const std::string line = json::Marshal(request) + "\n";

  timeout = std::min(timeout, testWait("VUX_TEST_MOTION_TIMEOUT_MS", timeout));
  grace = testWait("VUX_TEST_MOTION_GRACE_MS", grace);
  Context derived = ctx.WithTimeout(timeout);
  ctx.ThrowIfDone();

  base::StartOptions so;
  so.argv = {nodePath, runner};
  so.env = imageEditEnvironment(base::Environ());
  so.clear_env = true;  // an empty allow-list must not mean "inherit everything"
  so.stdin_mode = base::Stdio::kPipe;
  so.stdout_mode = base::Stdio::kPipe;
  so.stderr_mode = base::Stdio::kPipe;
  base::Child child = base::Start(so);
  const pid_t pid = child.pid();
  const std::vector<ino_t> pipes = {pipeInode(child.stdin_fd()), pipeInode(child.stdout_fd()),
                                    pipeInode(child.stderr_fd())};
  int outFd = child.stdout_fd();
  int errFd = child.stderr_fd();
  setNonblock(outFd);
  setNonblock(errFd);
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  auto wake = std::make_shared<wakePipe>();
  uint64_t cancelID = derived.OnCancel([wake] { wake->wake(); });

  // The one writer of the child's standard input. After the request line
  // the input stays open only for reload lines or for the answer of a
  // gated run; it is closed once no more lines will come, and given up
  // (abandon) when the session ends with the child not reading.
  stdinOrders orders;
  std::atomic<bool> abandon{false};
  Context writerCtx = derived.WithCancel();
  std::thread writer([&] {
    const int fd = child.stdin_fd();
    setNonblock(fd);
    auto writeAll = [&](std::string_view data) {
      while (!data.empty()) {
        if (abandon) return false;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) return false;
        // At most one page: a write that fits the room poll promised is
        // taken whole or refused whole.
        std::string_view chunk = data.substr(0, 4096);
        if (base::WritePipe(fd, chunk)) {
          data.remove_prefix(chunk.size());
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return false;
        }
      }
      return true;
    };
    bool ok = writeAll(line);
    if (reloads != nullptr && ok) {
      for (;;) {
        auto msg = reloads->Receive(writerCtx);
        if (!msg || !writeAll(*msg + "\n")) break;
      }
    } else if (gate && ok) {
      std::unique_lock<std::mutex> lk(orders.mu);
      orders.cv.wait(lk, [&] { return orders.answer || orders.end; });
      std::optional<std::string> answer = std::move(orders.answer);
      lk.unlock();
      if (answer) writeAll(*answer + "\n");
    }
    child.CloseStdin();
  });
  // Once events are no longer read (a callback error, a line over the
  // limit, the end of the run) nothing can answer the runtime: its input is
  // closed so that a runtime waiting for a line sees the end at once
  // instead of waiting out the whole time-out.
  auto endInput = [&] {
    orders.close();
    writerCtx.Cancel();
  };

  std::exception_ptr callbackErr;  // the run's error from its events
  std::vector<std::string> diagnostics;
  lineSplitter errLines(
      [&](std::string_view text) {
        motionEvent ev;
        bool isEvent = false;
        try {
          json::Unmarshal(text, ev);
          isEvent = !ev.event.empty();
        } catch (const std::exception&) {
          isEvent = false;
        }
        if (!isEvent) {
          if (diagnostics.size() < kKeptDiagnostics) diagnostics.emplace_back(text);
          return;
        }
        if (!onEvent || callbackErr) return;
        std::optional<std::string> answer;
        try {
          answer = onEvent(ev);
        } catch (...) {
          callbackErr = std::current_exception();
          endInput();
          return;
        }
        if (reloads == nullptr && answer && !answer->empty()) orders.give(std::move(*answer));
      },
      [&] {
        // The events that follow are lost. A gated runtime not yet answered
        // can no longer be: the run fails, and its input is closed.
        if (gate && onEvent && !callbackErr && !orders.answered()) {
          callbackErr = std::make_exception_ptr(
              Errorf("motion runtime wrote a standard-error line over {} MiB before it was answered; its events "
                     "could not be read",
                     kMaxEventLine >> 20));
        }
        if (reloads == nullptr) endInput();
      });

  // Everything that belongs to the run: the child's process group, and the
  // processes found descending from the child or holding its streams (a
  // helper may have left the group, or outlived the child).
  std::set<foundProcess> found;
  auto signalRun = [&](int sig, bool lookForDescendants) {
    ::kill(-pid, sig);  // the child is not reaped before the end: its group id stays ours
    if (lookForDescendants) {
      for (const foundProcess& p : descendantsOf(pid)) found.insert(p);
    }
    for (const foundProcess& p : pipeHolders(pipes)) found.insert(p);
    signalFound(found, sig, pid);
  };

  std::string out;
  bool replyTooLarge = false;
  bool exited = false;
  bool stopping = false;
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point killAt = kNever;       // the interrupted run is killed
  Clock::time_point leftoversAt = kNever;  // holders of the streams are killed
  Clock::time_point giveUpAt = kNever;     // the streams are no longer read
  const std::optional<Clock::time_point> deadline = derived.Deadline();

  auto readFrom = [&](int& fd, bool isOut) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd = -1;  // the end (the descriptor is the child's to close)
        if (!isOut) errLines.finish();
        return;
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (!isOut) {
        errLines.feed(chunk);
      } else if (!replyTooLarge) {
        if (out.size() + chunk.size() > kMaxReplyBytes) {
          // No reply that large is read: the rest is drained and dropped,
          // and the run is ended.
          replyTooLarge = true;
          out.clear();
          out.shrink_to_fit();
        } else {
          out.append(chunk);
        }
      }
    }
  };

  try {
    for (;;) {
      Clock::time_point now = Clock::now();
      if (!stopping && (derived.Done() || replyTooLarge)) {
        // Interrupt the whole run, then kill what is left once the grace
        // time has passed.
        stopping = true;
        endInput();
        signalRun(SIGINT, !exited);
        killAt = now + grace;
      }
      if (killAt != kNever && now >= killAt) {
        signalRun(SIGKILL, !exited);
        killAt = kNever;
        giveUpAt = std::min(giveUpAt, now + kStreamGrace);
      }
      if (!exited) {
        siginfo_t info{};
        int r;
        do {
          r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == pid) {
          // Left a zombie until the end, so that its group id stays ours.
          exited = true;
          endInput();
          ::kill(-pid, SIGKILL);  // whatever it left in its group
          leftoversAt = now + kLeftoverWait;
        }
      }
      if (exited && outFd < 0 && errFd < 0) break;
      if (exited && leftoversAt != kNever && now >= leftoversAt) {
        // Something outside its group still holds a stream.
        signalRun(SIGKILL, false);
        leftoversAt = kNever;
        giveUpAt = std::min(giveUpAt, now + kStreamGrace);
      }
      if (giveUpAt != kNever && now >= giveUpAt && exited) break;

      std::vector<pollfd> pfds;
      if (errFd >= 0) pfds.push_back({errFd, POLLIN, 0});
      if (outFd >= 0) pfds.push_back({outFd, POLLIN, 0});
      if (!exited && pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
      if (wake->fds[0] >= 0) pfds.push_back({wake->fds[0], POLLIN, 0});
      auto waitUntil = now + std::chrono::seconds(1);
      if (!exited && pidfd < 0) waitUntil = std::min(waitUntil, now + std::chrono::milliseconds(20));
      if (!stopping && deadline) waitUntil = std::min(waitUntil, *deadline);
      for (Clock::time_point t : {killAt, leftoversAt, giveUpAt}) waitUntil = std::min(waitUntil, t);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - now).count() + 1;
      int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
      if (n < 0 && errno != EINTR) throw Errorf("poll: {}", base::ErrnoText(errno));
      for (const pollfd& p : pfds) {
        if (p.revents == 0) continue;
        if (p.fd == errFd) {
          readFrom(errFd, false);
        } else if (p.fd == outFd) {
          readFrom(outFd, true);
        } else if (p.fd == wake->fds[0]) {
          wake->drain();
        }
      }
    }
  } catch (...) {
    signalRun(SIGKILL, !exited);
    abandon = true;
    endInput();
    writer.join();
    derived.RemoveOnCancel(cancelID);
    if (pidfd >= 0) ::close(pidfd);
    throw;
  }
  abandon = true;
  endInput();
  writer.join();
  derived.RemoveOnCancel(cancelID);
  if (pidfd >= 0) ::close(pidfd);
  base::RunResult status = child.Wait();

  if (derived.Done()) throw Wrap(derived.Err(), "motion runtime cancelled or timed out");
  if (callbackErr) std::rethrow_exception(callbackErr);
  if (replyTooLarge) {
    throw Errorf("motion runtime failed: its reply on standard output is larger than {} MiB", kMaxReplyBytes >> 20);
  }

  motionReply reply;
  if (!decodeRuntimeReply(base::TrimSpace(out), reply)) {
    std::string exitText = status.success() ? "<nil>" : status.StatusText();
    throw Errorf("motion runtime failed: {}: {}", exitText, joinTrimmed(diagnostics));
  }
  if (reply.protocol != 1 || reply.motionProtocol != 1) {
    throw Error("incompatible motion runtime: update the CLI and runtime together (vux update --runtime-only)");
  }
  if (!reply.ok) throw Error(reply.error);
  if (!status.success()) throw Error(status.StatusText());
  return reply.result;
}

// ---- the platform's feature check

motionFeatures requireMotion(const Context& ctx, client::Client& c) {
  motionFeatures f;
  try {
    c.Do(ctx, "GET", "/api/studio/motion/features", &f);
  } catch (const client::APIError& e) {
    if (e.Message == "cli_token_not_allowed_here") {
      throw Error("this server does not accept CLI tokens for Kinetyard yet (its backend predates `vux motion`)");
    }
    throw;
  }
  if (!f.enabled) throw Error("Kinetyard is not enabled on this server");
  return f;
}

}  // namespace vux::motionrt
