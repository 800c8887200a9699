// One sandboxed run: a private folder, the per-run egress proxy, and the
// interpreter on the runner script with a fixed environment, under the wall
// clock, with captured and capped output.
//
// Isolated (the service runs as root and the kernel gives it namespaces):
// every run lives in namespaces of its own as a sandbox user (isolation.h);
// its folder, its files and its proxy's listening socket exist only there.
// Otherwise the run is the service's own child in a folder of the system's
// temporary folder, in a process group of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/testhooks.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "pyexecsvc/isolation.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/sandbox.h"
#include "pyexecsvc/uids.h"

namespace vux::pyexecsvc {

namespace {

// The fixed environment of a run, in its order.
std::vector<std::string> RunEnv(const std::string& dir, const std::vector<std::string>& allow, int memory_mb,
                                int wall_clock_seconds, const std::string& proxy_addr) {
  std::string joined;
  for (const auto& a : allow) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  const std::string proxy_url = "http://" + proxy_addr;
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + dir,
      "TMPDIR=" + dir,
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
}

// The suites' fakes listen on loopback, which the proxy never dials
// otherwise.
bool LoopbackTargetsForTests() { return base::TestSetting("VUX_TEST_PYEXEC_PROXY_LOOPBACK") == "1"; }

bool IsLoopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
  }
  return addr->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
}

ProxyOptions BaseProxyOptions() {
  ProxyOptions po;
  if (LoopbackTargetsForTests()) {
    po.permit = [](const sockaddr* a) { return IsPublicAddress(a) || IsLoopback(a); };
  }
  return po;
}

void FillOutcome(executeResponse& out) {
  if (!out.timed_out && out.exit_code == 3) {
    out.blocked = true;
    out.blocked_reason = extractBlockedReason(out.stderr_text);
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

Server::Outcome Server::runOnce(const Context& ctx, const std::string& code, const std::vector<std::string>& allow,
                                int wall_clock_seconds, int memory_mb, size_t output_cap) {
  Outcome o;
  o.response.success = true;
  o.response.exit_code = -1;
  // The outcome of a program that ran: how it ended and what it printed.
  auto ended = [&o](int signal, bool timed_out, int exit_code, std::string out, std::string err) {
    o.signal = signal;
    o.response.timed_out = timed_out;
    o.response.exit_code = signal != 0 ? -1 : exit_code;
    o.response.stdout_text = std::move(out);
    o.response.stderr_text = std::move(err);
    FillOutcome(o.response);
    return std::move(o);
  };
  if (!isolation_) {
    base::TempDir dir("", "pyexec-*");
    const std::string user_code = dir.Join("user_code.py");
    const std::string runner = dir.Join("runner.py");
    base::WriteFile(user_code, code, 0600);
    base::WriteFile(runner, kRunnerScript, 0600);
    auto proxy = startEgressProxy(allow, BaseProxyOptions());
    base::RunOptions ro;
    ro.argv = {PythonBin, runner, user_code};
    ro.dir = dir.path();
    ro.env = RunEnv(dir.path(), allow, memory_mb, wall_clock_seconds, proxy->Addr());
    ro.clear_env = true;
    // The whole group is killed at every ending, so nothing the program
    // started in it outlives the run.
    ro.kill_group_at_end = true;
    ro.wait_delay = std::chrono::milliseconds(250);
    ro.output_cap = output_cap;
    ro.ctx = ctx;
    ro.timeout = std::chrono::seconds(wall_clock_seconds);
    base::RunResult r;
    try {
      r = base::RunUnchecked(ro);
    } catch (const base::StartError& e) {
      o.start_error = e.what();
      return o;
    } catch (const std::exception&) {
      return o;  // the caller left before the start
    }
    proxy->Stop();
    return ended(r.signal, r.timed_out, r.exit_code, std::move(r.out), std::move(r.err));
  }

  // The interpreter as this service finds it: looked up on its own search
  // path, then run by that path inside the sandbox (which sees the same
  // files, read-only).
  std::string program;
  try {
    program = PythonBin.find('/') == std::string::npos ? base::LookPath(PythonBin) : base::filepath::Abs(PythonBin);
  } catch (const std::exception& e) {
    o.start_error = e.what();
    return o;
  }
  UidLease lease(*uids_);
  o.uid = lease.uid();
  auto net = RunNetwork::Make();
  ProxyOptions po = BaseProxyOptions();
  const RunNetwork* netp = net.get();
  po.listen_inside = [netp](const std::function<void()>& listen) { netp->RunInside(listen); };
  auto proxy = startEgressProxy(allow, po);
  const std::string& root = isolation_->TempRoot();
  const std::string dir = (root == "/" ? "" : root) + "/pyexec-" + base::RandomHex(6);
  if (ctx.Done()) return o;  // the caller left before the start

  IsolatedRun run;
  run.program = program;
  run.argv = {PythonBin, dir + "/runner.py", dir + "/user_code.py"};
  run.env = RunEnv(dir, allow, memory_mb, wall_clock_seconds, proxy->Addr());
  run.dir = dir;
  run.files = {{"user_code.py", code}, {"runner.py", kRunnerScript}};
  run.uid = lease.uid();
  run.net = net.get();
  run.output_cap = output_cap;
  run.timeout = std::chrono::seconds(wall_clock_seconds);
  run.ctx = ctx;
  IsolatedResult r = isolation_->Run(run);
  proxy->Stop();
  if (r.start_errno != 0) {
    o.start_error = "fork/exec " + program + ": " + base::ErrnoText(r.start_errno);
    return o;
  }
  return ended(r.signal, r.timed_out, r.exit_code, std::move(r.out), std::move(r.err));
}

void Server::checkInterpreter() {
  // The real runner on a program of one line, through the same sandbox as
  // every run: what keeps this from printing its line keeps every run from
  // running.
  const std::string expected = "ok\n";
  Context ctx = base::RootContext().WithTimeout(std::chrono::seconds(40));
  Outcome o = runOnce(ctx, "print('ok')\n", {}, 30, 256, 4096);
  if (base::RootContext().Done()) return;  // stopped meanwhile: the command ends the service
  const std::string who = o.uid ? fmt::format(" as the sandbox user (uid {})", *o.uid) : "";
  auto failure = [&](const std::string& why) {
    return Errorf("python interpreter {} cannot run{}: {}", base::Quote(PythonBin), who, why);
  };
  const executeResponse& r = o.response;
  if (!o.start_error.empty()) throw failure(o.start_error);
  if (r.timed_out) throw failure("it did not end within 30 s");
  std::string err(base::TrimSpace(r.stderr_text));
  if (err.size() > 300) err = err.substr(0, 300) + "...";
  if (r.exit_code != 0) {
    throw failure(o.signal != 0 ? "signal: " + base::SignalText(o.signal)
                                : fmt::format("exit status {}{}", r.exit_code, err.empty() ? "" : ": " + err));
  }
  if (r.stdout_text != expected) {
    throw failure(fmt::format("the runner's test program printed {} instead of {}", base::Quote(r.stdout_text),
                              base::Quote(expected)));
  }
}

}  // namespace vux::pyexecsvc
