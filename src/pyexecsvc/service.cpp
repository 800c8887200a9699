// The Python execution service: settings, routes, the signed-request check,
// the validation of an execution request and the answer.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/stdlog.h"
#include "base/unicode.h"
#include "httpd/httpd.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/isolation.h"
#include "pyexecsvc/uids.h"
#include "svcsign/svcsign.h"

namespace vux::pyexecsvc {

namespace {

// Surrounding blanks and case are dropped before the comparison, so " True " switches debugging
// on; an unset variable or another word such as "enabled" leaves it off.
bool ReadDebugSwitch() {
  std::string v = base::ToLower(base::TrimSpace(base::Getenv("PYEXEC_DEBUG")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Read when the program starts, before any command (and before the serve
// group loads its --env-file).
const bool kDebug = ReadDebugSwitch();

const RE2& EgressHostPattern() {
  static const RE2 re(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*(:[0-9]{1,5})?$");
  return re;
}

void Log(const std::string& line) { base::StandardLog(line); }

}  // namespace

bool DebugEnabled() { return kDebug; }

bool IsBareHostname(const std::string& entry) { return RE2::FullMatch(entry, EgressHostPattern()); }

// Shared between the thread that serves and those that stop the server or ask for its port. mu
// guards httpSrv and closed, runs_mu guards runs, and no code here holds both, so counting runs
// never waits for a start or a stop.
struct Server::State {
  std::mutex mu;
  std::unique_ptr<httpd::Server> httpSrv;
  bool closed = false;
  // Runs in progress, for a stop that lets them end first.
  std::mutex runs_mu;
  std::condition_variable runs_cv;
  int runs = 0;
};

// Counts the run for WaitForRuns, then leaves the work to runOnce. An interpreter that could not
// be started is only logged here: its response still goes back to the caller like that of other
// runs.
executeResponse Server::runSandboxed(const Context& ctx, const std::string& code, const std::vector<std::string>& allow,
                                     int wall_clock_seconds, int memory_mb, size_t output_cap) {
  // A guard object, so that the count also drops when runOnce throws; a count left too high would
  // make WaitForRuns use up its whole limit.
  struct Count {
    State& st;
    explicit Count(State& s) : st(s) {
      std::lock_guard<std::mutex> lk(st.runs_mu);
      st.runs++;
    }
    ~Count() {
      std::lock_guard<std::mutex> lk(st.runs_mu);
      if (--st.runs == 0) st.runs_cv.notify_all();
    }
  } count(*state_);
  Outcome o = runOnce(ctx, code, allow, wall_clock_seconds, memory_mb, output_cap);
  if (!o.start_error.empty()) {
    Log(fmt::format("[execute] the interpreter {} could not be started: {}", PythonBin, o.start_error));
  }
  return std::move(o.response);
}

// Gives true once no run is counted and false when the limit passes first. It does not keep new
// runs from starting, so close the server before relying on the answer.
bool Server::WaitForRuns(std::chrono::milliseconds limit) {
  if (!state_) return true;
  std::unique_lock<std::mutex> lk(state_->runs_mu);
  return state_->runs_cv.wait_for(lk, limit, [&] { return state_->runs == 0; });
}

Server::~Server() { Close(); }

// Builds the server in an order that matters: the secret is required first, then the user range is
// read, then isolation is probed, and the pool of users is made only when the probe succeeds. A
// throw on the way leaves no half-made server with the caller.
std::unique_ptr<Server> Server::NewServer() {
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::make_shared<State>();
  s->SharedSecret = base::Getenv("PYEXEC_SHARED_SECRET");
  if (s->SharedSecret.empty()) throw Error("PYEXEC_SHARED_SECRET is not set");
  s->PythonBin = base::Getenv("PYTHON_BIN");
  if (s->PythonBin.empty()) s->PythonBin = "python3";
  std::optional<std::pair<uid_t, uint32_t>> range;
  // The setting is read for root only, and a malformed one throws even before the probe. The pool
  // below dereferences range, so it relies on Probe giving an isolation to root alone.
  if (::geteuid() == 0) range = ParseSandboxUids(base::Getenv(kSandboxUidsSetting));
  std::string missing;
  s->isolation_ = Isolation::Probe(base::TempDirPath(), missing);
  if (s->isolation_) {
    s->uids_ = std::make_shared<UidPool>(range->first, range->second);
    Log(fmt::format("[pyexec-service] runs are isolated: each in namespaces of its own (processes, mounts, network, "
                    "IPC), as one of the sandbox users {}-{} ({}), with {} MiB of private storage",
                    s->uids_->First(), s->uids_->Last(), kSandboxUidsSetting, kRunStorageBytes >> 20));
  } else {
    Log(fmt::format("[pyexec-service] runs are not isolated: {}; so no sandbox user (a run is this service's own "
                    "user, uid {}, and can signal it), no private folders (a run sees and writes the shared folders "
                    "of this machine, and what it leaves there stays) and no network isolation (a run can connect "
                    "to any address directly; only what goes through the proxy meets the allow-list)",
                    missing, ::geteuid()));
  }
  s->checkInterpreter();
  return s;
}

// Accepts plain digits from 1 to 65535 and gives fallback for the rest: "", "0", "+80", "70000".
// The limit of five characters keeps v at 99999 or less, so it cannot overflow.
int parsePort(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 5) return fallback;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : fallback;
}

// Zero is no valid port, so it marks PORT as unusable: with PORT=abc and SERVER_PORT=9000 the
// result is 9000, and with neither usable it is 8090.
int ResolvePort() {
  int p = parsePort(base::Getenv("PORT"), 0);
  if (p == 0) p = parsePort(base::Getenv("SERVER_PORT"), 8090);
  return p;
}

// The limit counts the raw entries, blank ones included. Blank entries are then dropped, the
// others are trimmed and lower-cased with order and repeats kept, and one bad entry rejects the
// whole list. {" Example.COM ", ""} gives {"example.com"}.
std::vector<std::string> validateAllowlist(const std::vector<std::string>& list) {
  if (list.size() > kMaxAllowlist) throw Errorf("egress_allowlist exceeds {} entries", kMaxAllowlist);
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string e(base::TrimSpace(base::ToLower(raw)));
    if (e.empty()) continue;
    if (!IsBareHostname(e)) {
      throw Errorf("egress_allowlist entry {} is not a bare hostname", base::Quote(e));
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

void handleHealth(httpd::ResponseWriter& w) {
  w.WriteJSON(200, "{\"status\":\"healthy\",\"time\":" +
                       json::QuoteString(base::FormatRFC3339(base::Now())) + "}");
}

// Zero and negative values mean "use the default", not "no limit". The comparison is made in 64
// bits before the cast, so a huge request becomes max instead of wrapping.
int Clamp(int64_t v, int fallback, int max) {
  if (v <= 0) return fallback;
  return v > max ? max : static_cast<int>(v);
}

}  // namespace

namespace {

// Checks the request from cheap to costly and answers 400 at the first failure, so nothing runs
// for a bad request. A script that ran and failed is still a 200 with its exit code in the body;
// 500 is for a sandbox that threw.
void handleExecute(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  executeRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    svcsign::WriteErr(w, 400, "invalid JSON body");
    return;
  }
  // Trimming serves this test only; the code is run as it was sent, since leading blanks matter in
  // Python.
  if (base::TrimSpace(in.code).empty()) {
    svcsign::WriteErr(w, 400, "code is required");
    return;
  }
  if (in.code.size() > kMaxCodeBytes) {
    svcsign::WriteErr(w, 400, fmt::format("code exceeds {} bytes", kMaxCodeBytes));
    return;
  }
  std::vector<std::string> allow;
  try {
    allow = validateAllowlist(in.egress_allowlist);
  } catch (const std::exception& e) {
    svcsign::WriteErr(w, 400, e.what());
    return;
  }
  // A missing or zero limit gives 20 seconds, 45 gives 30. The context lasts five seconds longer
  // (25 for 20), so the run's own limit comes due first and there is time left to collect the
  // outcome.
  int wall = Clamp(in.wall_clock_seconds, 20, 30);
  Context ctx = req.Ctx().WithTimeout(std::chrono::seconds(wall + 5));
  if (kDebug) Log(fmt::format("[execute][debug] job {} received code:\n{}", in.request_id, in.code));
  int memory = Clamp(in.memory_mb, 256, 512);
  executeResponse out;
  try {
    out = s.runSandboxed(ctx, in.code, allow, wall, memory, kOutputCap);
  } catch (const std::exception& e) {
    Log(fmt::format("[execute] job {} sandbox error: {}", in.request_id, e.what()));
    svcsign::WriteErr(w, 500, std::string("execution failed: ") + e.what());
    return;
  }
  Log(fmt::format("[execute] job {} done blocked={} exit={} timedOut={}", in.request_id, out.blocked, out.exit_code,
                  out.timed_out));
  if (kDebug) {
    Log(fmt::format("[execute][debug] job {} stdout:\n{}", in.request_id, out.stdout_text));
    if (!base::TrimSpace(out.stderr_text).empty()) {
      Log(fmt::format("[execute][debug] job {} stderr:\n{}", in.request_id, out.stderr_text));
    }
    if (out.blocked) Log(fmt::format("[execute][debug] job {} blocked_reason: {}", in.request_id, out.blocked_reason));
  }
  svcsign::WriteJSON(w, 200, out);
}

}  // namespace

// Blocks in Serve until the server ends. The process-wide settings come before the socket is
// opened, so they hold before the first request can start a child.
void Server::ListenAndServe(int port) {
  {
    // Closed before it served (a stop signal during the start): nothing to
    // listen for.
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->closed) return;
  }
  // A child of the same user must not read this process's memory or
  // environment (the shared secret).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // What a run writes is its user's alone unless it says otherwise (the
  // children inherit the mask).
  ::umask(077);

  svcsign::Receiver recv;
  recv.secret = SharedSecret;
  recv.max_body = kMaxBodyBytes;
  auto router = std::make_shared<httpd::Router>();
  router->Handle("", "/health", [](httpd::Request&, httpd::ResponseWriter& w) { handleHealth(w); });
  // Only this route goes through the signature check; /health answers without one. The handler
  // keeps a bare this, so the Server must outlive its serving.
  router->Handle("", "/execute",
                 svcsign::Require(recv, [this](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
                   handleExecute(*this, req, w, body);
                 }));
  // The failure catcher: a handler that fails is logged with its stack of
  // causes, answered 500 when nothing was written yet, and the service
  // goes on serving.
  httpd::Handler root = [router](httpd::Request& req, httpd::ResponseWriter& w) {
    try {
      router->ServeHTTP(req, w);
    } catch (const std::exception& e) {
      Log(fmt::format("[pyexec-service] PANIC in {} {}: {}\n{}", req.Method(), req.Path(), e.what(), ErrorText(e)));
      if (!w.WroteHeader()) svcsign::WriteErr(w, 500, "internal error");
    }
  };
  httpd::ServerOptions so;
  so.header_timeout = std::chrono::seconds(15);
  auto srv = std::make_unique<httpd::Server>(root, so);
  try {
    srv->Listen(":" + std::to_string(port));
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), fmt::format("listen on :{}", port));
  }
  // Serve runs without the lock, since Close and Port need it while requests are served; the raw
  // pointer stays valid because state_ keeps the server.
  httpd::Server* raw = srv.get();
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Checked again because a Close during Listen found no httpSrv to shut down. Without this,
    // that stop would be lost and the service would go on serving.
    if (state_->closed) return;
    state_->httpSrv = std::move(srv);
  }
  Log(fmt::format("[pyexec-service] listening on :{} (python={})", raw->Port(), PythonBin));
  raw->Serve();
}

// The flag stays set, so a later ListenAndServe returns at once. Runs in progress are not waited
// for here; that is the part of WaitForRuns.
void Server::Close() {
  if (!state_) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->closed = true;
  if (state_->httpSrv) state_->httpSrv->Shutdown();
}

// Gives 0 until the listening server has been stored, so a caller can poll it to learn when the
// socket is open.
int Server::Port() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->httpSrv ? state_->httpSrv->Port() : 0;
}

}  // namespace vux::pyexecsvc
