// The Python execution service: a signed HTTP server that runs one generated
// Python program per request in a sandboxed child process (a static check, a
// scrubbed environment, resource limits, and egress only through a per-run
// HTTPS proxy with an allow-list; where the service runs as root, also
// namespaces of the run's own and an unprivileged user) and answers with
// what the program printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::httpd {
class Server;
}

namespace vux::pyexecsvc {

class Isolation;
class UidPool;

// The body of POST /execute.
struct executeRequest {
  int64_t timestamp = 0;
  std::string request_id;
  std::string code;
  std::vector<std::string> egress_allowlist;
  int64_t wall_clock_seconds = 0;
  int64_t memory_mb = 0;
};
VUX_JSON_RECORD(executeRequest, json::Field("timestamp", &executeRequest::timestamp),
                json::Field("request_id", &executeRequest::request_id), json::Field("code", &executeRequest::code),
                json::Field("egress_allowlist", &executeRequest::egress_allowlist, json::kNullWhenEmpty),
                json::Field("wall_clock_seconds", &executeRequest::wall_clock_seconds),
                json::Field("memory_mb", &executeRequest::memory_mb))

// The body of a 200 answer: the sandbox ran; the outcome is in the fields.
struct executeResponse {
  bool success = false;
  bool blocked = false;
  std::string blocked_reason;
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
  bool timed_out = false;
};
VUX_JSON_RECORD(executeResponse, json::Field("success", &executeResponse::success),
                json::Field("blocked", &executeResponse::blocked),
                json::Field("blocked_reason", &executeResponse::blocked_reason),
                json::Field("stdout", &executeResponse::stdout_text),
                json::Field("stderr", &executeResponse::stderr_text),
                json::Field("exit_code", &executeResponse::exit_code),
                json::Field("timed_out", &executeResponse::timed_out))

// The body of every refusal.
struct errorResponse {
  bool success = false;
  std::string error;
};
VUX_JSON_RECORD(errorResponse, json::Field("success", &errorResponse::success),
                json::Field("error", &errorResponse::error))

inline constexpr size_t kMaxCodeBytes = 262144;
inline constexpr size_t kMaxAllowlist = 32;
inline constexpr size_t kMaxBodyBytes = 4194304;
inline constexpr size_t kOutputCap = 1048576;

class Server {
 public:
  // Reads PYEXEC_SHARED_SECRET (required, taken unchanged) and PYTHON_BIN
  // (default python3). Throws "PYEXEC_SHARED_SECRET is not set". Running
  // as root, it also reads the range of sandbox users (PYEXEC_SANDBOX_UIDS)
  // and finds out whether the kernel isolates runs; where it cannot, it logs
  // one line saying what is missing and what that leaves out. Then it runs
  // the runner on a trivial program the way every run will, and throws when
  // that does not print what the program prints (an interpreter the sandbox
  // cannot run would fail every run).
  static std::unique_ptr<Server> NewServer();
  ~Server();

  std::string SharedSecret;
  std::string PythonBin;

  // Listens on every interface at port (0: a free one) and serves until
  // Close. Throws "listen on :%d: ..." when listening fails.
  void ListenAndServe(int port);
  // Closes the listener and every connection at once; nothing when not
  // started. Safe from another thread, also before ListenAndServe.
  void Close();
  // The bound port once listening (0 before).
  int Port() const;
  // Waits until no run is in progress, at most limit; whether none is. After
  // Close every run's context is cancelled: its child is killed and its
  // sandbox taken down, which this lets finish before the process ends.
  bool WaitForRuns(std::chrono::milliseconds limit);

  // Runs one program in the sandbox. Throws only when the sandbox cannot be
  // set up (folder, files, proxy, namespaces, a free sandbox user); every
  // outcome of the child is a response.
  executeResponse runSandboxed(const Context& ctx, const std::string& code, const std::vector<std::string>& allow,
                               int wall_clock_seconds, int memory_mb, size_t output_cap);

 private:
  Server() = default;
  struct Outcome {
    executeResponse response;
    std::string start_error;     // why the interpreter could not be started
    int signal = 0;              // the signal that ended it
    std::optional<uid_t> uid;    // the sandbox user it ran as
  };
  Outcome runOnce(const Context& ctx, const std::string& code, const std::vector<std::string>& allow,
                  int wall_clock_seconds, int memory_mb, size_t output_cap);
  // Runs the runner on a trivial program as a run would; throws what keeps
  // it from printing what the program prints.
  void checkInterpreter();
  struct State;
  std::shared_ptr<State> state_;
  // Set when runs are isolated (root, and the kernel's namespaces): each
  // run then lives in namespaces of its own, as a user of its own.
  std::shared_ptr<Isolation> isolation_;
  std::shared_ptr<UidPool> uids_;
};

// PORT, then SERVER_PORT, then 8090.
int ResolvePort();
// parsePort: "" → fallback; a decimal 1..65535 → itself; else fallback.
int parsePort(const std::string& text, int fallback);
// Lower-cases and trims the entries, drops blank ones, refuses more than 32
// entries and anything that is not a bare host name (with an optional port).
std::vector<std::string> validateAllowlist(const std::vector<std::string>& list);
// Whether an allow-list entry is a bare host name: dot-separated labels of
// letters, digits and inner hyphens, optionally ":" and 1 to 5 digits.
bool IsBareHostname(const std::string& entry);
// The lower-cased host of "host:port", or the whole target lower-cased.
std::string hostOnly(const std::string& target);
// The reason after the first "BLOCKED:" line of a standard-error text.
std::string extractBlockedReason(const std::string& stderr_text);
// The service's debug switch (PYEXEC_DEBUG), read once at start.
bool DebugEnabled();

}  // namespace vux::pyexecsvc
