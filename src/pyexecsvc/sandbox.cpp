// One sandboxed run: a private folder, the per-run egress proxy, and the
// interpreter on the runner script with a fixed environment, in a process
// group of its own, under the wall clock, with captured and capped output.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "base/unicode.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/sandbox.h"
#include "pyexecsvc/users.h"

namespace vux::pyexecsvc {

namespace {

void Log(const std::string& line) { base::StandardLog(line); }

// The user of one run (none when the service does not run as root). When
// the run is over its processes are killed and everything it owns is
// removed, its run folder included.
class UserLease {
 public:
  explicit UserLease(std::shared_ptr<SandboxUsers> users) : users_(std::move(users)) {
    if (users_) uid_ = users_->Acquire();
  }
  ~UserLease() {
    if (uid_) users_->Release(*uid_);
  }
  UserLease(const UserLease&) = delete;
  UserLease& operator=(const UserLease&) = delete;
  const std::optional<uid_t>& uid() const { return uid_; }

 private:
  std::shared_ptr<SandboxUsers> users_;
  std::optional<uid_t> uid_;
};

void Chown(const std::string& path, const UserLease& lease) {
  if (!lease.uid()) return;
  if (::chown(path.c_str(), *lease.uid(), *lease.uid()) != 0) {
    int e = errno;
    throw Error("chown " + path + ": " + base::ErrnoText(e));
  }
}

// The child: argv in the folder dir, with exactly env, in a process group
// of its own that is killed when the run is over, as the lease's user.
base::RunOptions ChildOptions(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env,
                              const UserLease& lease) {
  base::RunOptions o;
  o.argv = std::move(argv);
  o.dir = dir;
  o.env = std::move(env);
  o.clear_env = true;
  // The whole group is killed at every ending (deadline, cancellation and
  // a normal exit alike), so nothing the program started outlives the run.
  o.kill_group_at_end = true;
  o.wait_delay = std::chrono::milliseconds(250);
  if (lease.uid()) o.credential = base::RunOptions::Credential{*lease.uid(), *lease.uid()};
  return o;
}

// The fixed start of a child's environment: its folder is its home and its
// place for temporary files.
std::vector<std::string> BaseEnv(const std::string& dir) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + dir,
      "TMPDIR=" + dir,
      "LANG=C.UTF-8",
      "PYTHONIOENCODING=utf-8",
      "PYTHONDONTWRITEBYTECODE=1",
  };
}

// Measures what a run's user holds while the run goes on, and stops the run
// (cancels its context) as soon as it holds more than a run may.
class WriteWatch {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(100);

  WriteWatch(const SandboxUsers& users, uid_t uid, Context run)
      : thread_([this, &users, uid, run] { Loop(users, uid, run); }) {}
  ~WriteWatch() { Stop(); }
  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // What the user held when the run was stopped; valid after Stop.
  const std::optional<Holdings>& Over() const { return over_; }

 private:
  void Loop(const SandboxUsers& users, uid_t uid, const Context& run) {
    while (!stop_.WaitFor(kEvery)) {
      Holdings h;
      try {
        h = users.Measure(uid);
      } catch (const std::exception&) {
        continue;
      }
      if (h.bytes > kMaxRunBytes || h.entries > kMaxRunEntries || h.too_deep) {
        over_ = h;
        run.Cancel();
        return;
      }
    }
  }

  Context stop_ = Context::Background().WithCancel();
  std::optional<Holdings> over_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

std::string hostOnly(const std::string& target) {
  std::string lowered = base::ToLower(target);
  size_t colon = lowered.rfind(':');
  if (colon == std::string::npos) return lowered;
  std::string host = lowered.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string extractBlockedReason(const std::string& stderr_text) {
  size_t start = 0;
  while (start <= stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    std::string_view line = std::string_view(stderr_text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    line = base::TrimSpace(line);
    if (line.substr(0, 8) == "BLOCKED:") return std::string(base::TrimSpace(line.substr(8)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "code rejected by static analysis";
}

executeResponse Server::runSandboxed(const Context& ctx, const std::string& code, const std::vector<std::string>& allow,
                                     int wall_clock_seconds, int memory_mb, size_t output_cap) {
  base::TempDir dir("", "pyexec-*");
  // Declared after the folder, so released before it is removed: the sweep
  // removes the folder along with everything else the user owns.
  UserLease lease(users_);
  Chown(dir.path(), lease);
  const std::string user_code = dir.Join("user_code.py");
  const std::string runner = dir.Join("runner.py");
  base::WriteFile(user_code, code, 0600);
  base::WriteFile(runner, kRunnerScript, 0600);
  Chown(user_code, lease);
  Chown(runner, lease);

  auto proxy = startEgressProxy(allow);
  std::string joined;
  for (const auto& a : allow) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  const std::string proxy_url = "http://" + proxy->Addr();

  std::vector<std::string> env = BaseEnv(dir.path());
  env.insert(env.end(), {
                            "PYEXEC_ALLOWLIST=" + joined,
                            "PYEXEC_MEMORY_MB=" + std::to_string(memory_mb),
                            "PYEXEC_CPU_SECONDS=" + std::to_string(wall_clock_seconds),
                            "HTTPS_PROXY=" + proxy_url,
                            "HTTP_PROXY=" + proxy_url,
                            "https_proxy=" + proxy_url,
                            "http_proxy=" + proxy_url,
                            "NO_PROXY=",
                        });
  Context run = ctx.WithCancel();
  base::RunOptions o = ChildOptions({PythonBin, runner, user_code}, dir.path(), std::move(env), lease);
  o.output_cap = output_cap;
  o.ctx = run;
  o.timeout = std::chrono::seconds(wall_clock_seconds);

  executeResponse out;
  out.success = true;
  base::RunResult r;
  bool started = true;
  {
    std::optional<WriteWatch> watch;
    if (lease.uid()) watch.emplace(*users_, *lease.uid(), run);
    try {
      r = base::RunUnchecked(o);
    } catch (const base::StartError& e) {
      started = false;
      Log(fmt::format("[execute] the interpreter {} could not be started: {}", PythonBin, e.what()));
    } catch (const std::exception&) {
      started = false;  // the caller left before the start
    }
    if (watch) {
      watch->Stop();
      if (const auto& h = watch->Over()) {
        Log(fmt::format("[execute] sandbox user {} held {} bytes in {} names{}, over the limit of {} bytes, {} names "
                        "and {} nested folders; the run was stopped",
                        *lease.uid(), h->bytes, h->entries, h->too_deep ? " with folders nested too deep" : "",
                        kMaxRunBytes, kMaxRunEntries, kMaxFolderDepth));
      }
    }
  }
  proxy->Stop();
  if (!started) {
    out.exit_code = -1;
    return out;
  }
  out.timed_out = r.timed_out;
  out.exit_code = r.signal != 0 ? -1 : r.exit_code;
  out.stdout_text = std::move(r.out);
  out.stderr_text = std::move(r.err);
  if (!out.timed_out && out.exit_code == 3) {
    out.blocked = true;
    out.blocked_reason = extractBlockedReason(out.stderr_text);
  }
  return out;
}

void Server::checkInterpreter() {
  base::TempDir dir("", "pyexec-*");
  UserLease lease(users_);
  Chown(dir.path(), lease);
  base::RunOptions o = ChildOptions({PythonBin, "-c", "pass"}, dir.path(), BaseEnv(dir.path()), lease);
  o.output_cap = 4096;
  o.timeout = std::chrono::seconds(30);
  const std::string who = lease.uid() ? fmt::format(" as the sandbox user (uid {})", *lease.uid()) : "";
  auto failure = [&](const std::string& why) {
    return Errorf("python interpreter {} cannot run{}: {}", base::Quote(PythonBin), who, why);
  };
  base::RunResult r;
  try {
    r = base::RunUnchecked(o);
  } catch (const std::exception& e) {
    throw failure(e.what());
  }
  if (r.timed_out) throw failure("it did not end within 30 s");
  if (r.signal != 0) throw failure("signal: " + base::SignalText(r.signal));
  if (r.exit_code != 0) {
    std::string err(base::TrimSpace(r.err));
    if (err.size() > 300) err = err.substr(0, 300) + "...";
    throw failure(fmt::format("exit status {}{}", r.exit_code, err.empty() ? "" : ": " + err));
  }
}

}  // namespace vux::pyexecsvc
