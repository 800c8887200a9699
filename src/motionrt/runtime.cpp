#include "motionrt/runtime.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/pipes.h"
#include "base/process.h"
#include "base/unicode.h"
#include "cli/cli.h"
#include "client/client.h"
#include "config/config.h"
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

// What the stderr reader asks of the child's standard input after the
// request line. One writer thread owns the pipe: it writes the request,
// then (gated runs) the one answer or (preview) the reload lines, and
// closes it; the reader never blocks on a child that is not reading.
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
// hands no more lines on, calls overflow once, and keeps reading so the
// child never blocks on a full pipe.
void readLines(int fd, const std::function<void(std::string_view)>& f, const std::function<void()>& overflowed) {
  std::string buf;
  bool overflow = false;
  auto cut = [&] {
    overflow = true;
    buf.clear();
    overflowed();
  };
  std::array<char, 65536> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (overflow) continue;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxEventLine) {
        overflow = true;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      f(line);
    }
    if (overflow || buf.size() - start > kMaxEventLine) {
      cut();
      continue;
    }
    buf.erase(0, start);
  }
  if (!overflow && !buf.empty()) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

std::string joinTrimmed(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) s += '\n';
    s += lines[i];
  }
  return std::string(base::TrimSpace(s));
}

}  // namespace

json::RawMessage runMotionSession(const Context& ctx, const std::string& runtime, const std::string& node,
                                  motionRequest request, std::chrono::steady_clock::duration timeout,
                                  const motionEventFunc& onEvent, motionReloads* reloads,
                                  std::chrono::steady_clock::duration grace) {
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

  // Stops the child when the derived context ends: SIGINT to its group,
  // then SIGKILL once the grace time has passed. The child is not reaped
  // before this watcher is done, so its group id cannot be reused meanwhile.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool exited = false;
  std::thread watcher([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(doneMu);
        if (exited) return;
      }
      if (derived.WaitFor(std::chrono::milliseconds(50))) break;
    }
    ::kill(-pid, SIGINT);
    std::unique_lock<std::mutex> lk(doneMu);
    if (!doneCv.wait_for(lk, grace, [&] { return exited; })) ::kill(-pid, SIGKILL);
  });

  std::string out;
  std::thread outReader([&] {
    std::array<char, 65536> buf{};
    for (;;) {
      ssize_t n = ::read(child.stdout_fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
  });

  // The one writer of the child's standard input. After the request line
  // the input stays open only for reload lines or for the answer of a
  // gated run; it is closed once no more lines will come.
  stdinOrders orders;
  Context writerCtx = derived.WithCancel();
  std::thread writer([&] {
    const int fd = child.stdin_fd();
    bool ok = base::WritePipe(fd, line);
    if (reloads != nullptr && ok) {
      for (;;) {
        auto msg = reloads->Receive(writerCtx);
        if (!msg || !base::WritePipe(fd, *msg + "\n")) break;
      }
    } else if (gate && ok) {
      std::unique_lock<std::mutex> lk(orders.mu);
      orders.cv.wait(lk, [&] { return orders.answer || orders.end; });
      std::optional<std::string> answer = std::move(orders.answer);
      lk.unlock();
      if (answer) base::WritePipe(fd, *answer + "\n");
    }
    child.CloseStdin();
  });
  // Once events are no longer read (a callback error, a line over the
  // limit, the end of standard error) nothing can answer the runtime: its
  // input is closed so that a runtime waiting for a line sees the end at
  // once instead of waiting out the whole time-out.
  auto endInput = [&] {
    orders.close();
    writerCtx.Cancel();
  };

  std::exception_ptr callbackErr;  // the run's error from its events
  std::vector<std::string> diagnostics;
  readLines(
      child.stderr_fd(),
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
  if (reloads == nullptr) endInput();

  // Wait for the child to end without reaping it, then let the watcher and
  // the writer go.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(doneMu);
    exited = true;
  }
  doneCv.notify_all();
  watcher.join();
  endInput();
  writer.join();
  base::RunResult status = child.Wait();
  outReader.join();

  if (derived.Done()) throw Wrap(derived.Err(), "motion runtime cancelled or timed out");
  if (callbackErr) std::rethrow_exception(callbackErr);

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
