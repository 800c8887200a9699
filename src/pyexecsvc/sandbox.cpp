// One sandboxed run: a private folder, the per-run egress proxy, and the
// interpreter on the runner script with a fixed environment, in a process
// group of its own, under the wall clock, with captured and capped output.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/sandbox.h"

namespace vux::pyexecsvc {

namespace {

// A service running as root runs each child as a user and group of its own
// from this range: the process limit then binds, and runs cannot signal,
// trace or read each other or the service.
constexpr unsigned kSandboxIdBase = 200000;
constexpr unsigned kSandboxIds = 4096;

class SandboxIds {
 public:
  unsigned Acquire() {
    std::lock_guard<std::mutex> lk(mu_);
    for (unsigned i = 0; i < kSandboxIds; i++) {
      unsigned id = kSandboxIdBase + (next_ + i) % kSandboxIds;
      if (used_.insert(id).second) {
        next_ = (next_ + i + 1) % kSandboxIds;
        return id;
      }
    }
    throw Error("no free sandbox user");
  }
  void Release(unsigned id) {
    std::lock_guard<std::mutex> lk(mu_);
    used_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<unsigned> used_;
  unsigned next_ = 0;
};

SandboxIds& Ids() {
  static SandboxIds ids;
  return ids;
}

struct IdLease {
  std::optional<unsigned> id;
  ~IdLease() {
    if (id) Ids().Release(*id);
  }
};

void Chown(const std::string& path, unsigned id) {
  if (::chown(path.c_str(), id, id) != 0) {
    int e = errno;
    throw Error("chown " + path + ": " + base::ErrnoText(e));
  }
}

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
  IdLease lease;
  if (::geteuid() == 0) {
    lease.id = Ids().Acquire();
    Chown(dir.path(), *lease.id);
  }
  const std::string user_code = dir.Join("user_code.py");
  const std::string runner = dir.Join("runner.py");
  base::WriteFile(user_code, code, 0600);
  base::WriteFile(runner, kRunnerScript, 0600);
  if (lease.id) {
    Chown(user_code, *lease.id);
    Chown(runner, *lease.id);
  }

  auto proxy = startEgressProxy(allow);
  std::string joined;
  for (const auto& a : allow) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  const std::string proxy_url = "http://" + proxy->Addr();

  base::RunOptions o;
  o.argv = {PythonBin, runner, user_code};
  o.dir = dir.path();
  o.env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + dir.path(),
      "TMPDIR=" + dir.path(),
      "LANG=C.UTF-8",
      "PYTHONIOENCODING=utf-8",
      "PYTHONDONTWRITEBYTECODE=1",
      "PYEXEC_ALLOWLIST=" + joined,
      "PYEXEC_MEMORY_MB=" + std::to_string(memory_mb),
      "PYEXEC_CPU_SECONDS=" + std::to_string(wall_clock_seconds),
      "HTTPS_PROXY=" + proxy_url,
      "HTTP_PROXY=" + proxy_url,
      "https_proxy=" + proxy_url,
      "http_proxy=" + proxy_url,
      "NO_PROXY=",
  };
  o.clear_env = true;
  o.output_cap = output_cap;
  o.ctx = ctx;
  o.timeout = std::chrono::seconds(wall_clock_seconds);
  // The whole group is killed at every ending (deadline, cancellation and
  // a normal exit alike), so nothing the program started outlives the run.
  o.kill_group_at_end = true;
  o.wait_delay = std::chrono::milliseconds(250);
  if (lease.id) o.credential = base::RunOptions::Credential{*lease.id, *lease.id};

  executeResponse out;
  out.success = true;
  base::RunResult r;
  bool started = true;
  try {
    r = base::RunUnchecked(o);
  } catch (const std::exception&) {
    started = false;  // the interpreter could not be started, or the caller left first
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

}  // namespace vux::pyexecsvc
