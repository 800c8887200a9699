// Managed workflows: the runner behind `workflow run` and the artifact
// upload behind `workflow artifact put`.
//
// A managed run is an AI-generated Python program authored in the web app.
// The cloud runner starts `vux workflow run` with the run's settings in the
// environment; the runner fetches the program through a signed call, runs it
// with python3 in a fresh private folder with an environment built from
// nothing under a wall-clock limit, ships every output line to the platform
// in signed batches while it runs, and reports the final status through a
// signed callback.
//
// Every address the runner calls is built from TOR_VAN_API_URL, which must be
// https (plain http only for a loopback host): the program to run and the
// run's token never travel in the clear. Redirects are not followed for the
// same reason. The run id enters every path as one escaped segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "net/net.h"

namespace vux::workflowrunner {

// Timings of a run. The defaults are the runner's; tests shorten them.
struct Timings {
  // Wait before the second attempt of a callback; it doubles before each
  // later attempt (1, 2, 4, 8, 16 s).
  std::chrono::milliseconds RetryUnit{1000};
  // Time-out of one callback request.
  std::chrono::milliseconds CallbackTimeout{30000};
  // Regular log flush.
  std::chrono::milliseconds FlushEvery{1000};
  // How long the final drain of the log queue may take at stop.
  std::chrono::milliseconds DrainDeadline{15000};
  // How long the program's output streams may stay open after it has ended
  // or been killed (a descendant holding them); then they are closed.
  std::chrono::milliseconds StreamWait{10000};
};

// The settings of one run, read from the environment only.
struct Config {
  std::string RunID;           // WORKFLOW_RUN_ID
  std::string APIURL;          // TOR_VAN_API_URL, trailing "/" removed
  std::string Token;           // VUX_TOKEN: the run's scoped access token
  std::string CallbackSecret;  // RUN_CALLBACK_SECRET: never given to the program
  std::string GeminiKey;       // GEMINI_API_KEY
  std::string GeminiBaseURL;   // GOOGLE_GEMINI_BASE_URL
  std::chrono::seconds Timeout{1800};  // WORKFLOW_TIMEOUT_S, at most 10800
  std::string PythonBin = "python3";   // PYTHON_BIN
  std::vector<std::string> Args;       // WORKFLOW_ARGS (JSON array of strings)
  Timings T;
  // Set by ProtectRunner: the runner is the subreaper of the program's
  // processes and ends those left at the end of the run; the program starts
  // in a PID namespace of its own.
  bool EndDescendants = false;
  bool OwnPIDNamespace = false;
};

// Keeps the run's secrets and the runner out of the program's reach, for
// the `workflow run` command (once, after LoadConfig and before Run, while
// no program runs): RUN_CALLBACK_SECRET and VUX_TOKEN are wiped from this
// process's environment block; it becomes non-dumpable, so a program of the
// same user can neither read its environment or memory nor attach to it; no
// program it starts keeps CAP_SYS_PTRACE; it becomes a child subreaper, so
// that the processes the program leaves behind are ended before the status
// is sent; as root the program runs in a PID namespace of its own with its
// own /proc.
void ProtectRunner(Config& cfg);
// Kills every process below this one and reaps those left to it, until none
// is left or patience runs out.
void endDescendants(std::chrono::milliseconds patience);

inline constexpr std::chrono::seconds kDefaultTimeout{1800};
inline constexpr std::chrono::seconds kMaxTimeout{10800};

// Reads the settings; throws "%s is required", "WORKFLOW_ARGS must be a JSON
// array of strings: %w", "WORKFLOW_TIMEOUT_S must be a positive integer, got
// %q", or the refusal of an API address that is neither https nor loopback.
Config LoadConfig();

// Refuses an address the token or the program would travel in the clear to:
// anything but https, or http to a loopback host. name is the variable.
void requireSecureURL(const std::string& name, const std::string& url);

// The outcome of one run.
struct Result {
  std::string Status;     // "succeeded", "failed" or "timed_out"
  int64_t ExitCode = -1;  // the program's exit code; -1 when it did not end by itself
  std::string Error;      // empty on success, else a short text for the user
};
VUX_JSON_RECORD(Result, json::Field("error", &Result::Error), json::Field("exit_code", &Result::ExitCode),
                json::Field("status", &Result::Status));

// The run finished but its status could not be reported; result() is what
// the run came to.
class ReportError : public Error {
 public:
  ReportError(Result r, std::exception_ptr cause);
  const Result& result() const noexcept { return result_; }

 private:
  Result result_;
};

// The user's text for a non-zero exit code of the program.
std::string describeExit(int64_t code);

// The program's environment, built from nothing: PATH, HOME and TMPDIR (the
// working directory), the locale, Python's switches, the run's token and
// address for the vux it calls, the Gemini access when given, and a few
// tool locations copied from ours. Never the callback secret.
std::vector<std::string> childEnv(const Config& cfg, const std::string& workDir);

// One line of compact JSON {"error","exit_code","status"} (<, > and &
// escaped) and a line break. Throws when the write fails.
void PrintResult(std::ostream& w, const Result& r);

// ---------------------------------------------------------------- callbacks

// One shipped line.
struct LogEntry {
  int64_t Seq = 0;     // from 1, one sequence across the streams
  std::string Stream;  // "stdout", "stderr" or "system"
  std::string Chunk;   // the line without its line end; may be cut
};
VUX_JSON_RECORD(LogEntry, json::Field("seq", &LogEntry::Seq), json::Field("stream", &LogEntry::Stream),
                json::Field("chunk", &LogEntry::Chunk));

// Lower-case hex HMAC-SHA-256 of body under secret (64 characters).
std::string signHMAC(std::string_view body, std::string_view secret);

// The runner's signed calls to the platform for its run: the program fetch,
// the log batches and the status report. Each body carries `timestamp` and
// is signed in the header vux-Signature; no bearer token is sent.
class CallbackClient {
 public:
  explicit CallbackClient(Config cfg);

  // POST <API>/api/workflows/runs/<run>/code, one attempt: the program text.
  // Throws "malformed response: %w", "the run has no code", "status %d: %s".
  std::string FetchCode(const Context& ctx);
  // A log batch, at most 3 attempts.
  void ShipLogs(const Context& ctx, const std::vector<LogEntry>& entries);
  // The final status, at most 6 attempts.
  void ReportStatus(const Context& ctx, const Result& r);

  // Sends body to the webhook address with up to attempts tries: transport
  // failures and statuses of 500 and above are tried again after the waits;
  // another refusal ends at once ("callback rejected with status %d").
  void post(const Context& ctx, int attempts, const std::string& body);

  const Config& cfg() const { return cfg_; }

  // Waits d unless ctx ends first; true when the whole wait passed.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> Sleep;
  // The current time in Unix seconds.
  std::function<int64_t()> Now;

 private:
  net::Response send(const Context& ctx, const std::string& url, const std::string& body, net::Sink sink);
  Config cfg_;
  net::Client http_;
};

// ---------------------------------------------------------------- log shipping

inline constexpr size_t kEarlyFlushEntries = 64;
inline constexpr size_t kMaxBatchEntries = 500;
inline constexpr size_t kBatchByteBudget = 262144;
inline constexpr size_t kEntryOverhead = 64;
inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr int64_t kMaxRunLines = 50000;
inline constexpr size_t kMaxPartialLine = 16384;

// Queues the lines of one run and ships them in batches from one background
// task: every FlushEvery, and at once when 64 entries are waiting. Stop
// delivers what is left within its own deadline. A batch that cannot be
// delivered is dropped; later ones are still sent.
class LogShipper {
 public:
  explicit LogShipper(CallbackClient& client);
  ~LogShipper();
  LogShipper(const LogShipper&) = delete;
  LogShipper& operator=(const LogShipper&) = delete;

  // Starts the background task; it ends with ctx or at Stop.
  void Start(const Context& ctx);
  // Ends the background task (a flush in progress finishes first), then
  // flushes until nothing is pending or the drain deadline passes. Once.
  void Stop();
  // Queues a line of a stream. Lines past 8192 bytes are cut; past 50,000
  // lines one notice is queued and the rest dropped.
  void Line(std::string_view stream, std::string_view text);
  // A line of the runner itself.
  void System(std::string_view text) { Line("system", text); }
  size_t Pending() const;

  std::chrono::milliseconds FlushEvery{1000};
  std::chrono::milliseconds DrainDeadline{15000};
  // Told of dropped batches; discards by default.
  std::function<void(std::string_view)> Diag;

  // Removes the next batch from the queue: at most 500 entries within the
  // byte budget (the first entry is always taken). *more: entries remain.
  std::vector<LogEntry> takeBatch(bool* more);
  // Ships one batch; a failed one is dropped and reported to Diag.
  void flush(const Context& ctx);

 private:
  void loop(Context ctx);
  void signalFlush();

  CallbackClient& client_;
  mutable std::mutex mu_;
  std::vector<LogEntry> pending_;
  int64_t seq_ = 0;
  int64_t total_ = 0;
  bool capNoted_ = false;

  // Shared with the context's cancel hook, which may run after the task
  // has ended.
  struct wakeState;
  std::shared_ptr<wakeState> wake_;
  bool stopped_ = false;
  std::thread task_;
};

// Cuts one output stream of the program into lines for the shipper.
class lineWriter {
 public:
  lineWriter(std::string stream, LogShipper& shipper) : stream_(std::move(stream)), shipper_(shipper) {}
  // Queues every complete line (without "\n" and one "\r" before it); a
  // partial line longer than 16384 bytes is queued as its first 8192 bytes
  // and the rest dropped. Returns the full length.
  size_t Write(std::string_view data);
  // Queues what is left without a line end.
  void Flush();

 private:
  std::string stream_;
  LogShipper& shipper_;
  std::mutex mu_;
  std::string buf_;
};

// ---------------------------------------------------------------- the run

// Fetches, runs and reports one run. Throws a plain error when the run could
// not be set up (nothing or a failure was reported), and a ReportError when
// it ran but the status report failed.
Result Run(const Context& ctx, const Config& cfg);

// Runs the program file in workDir under the time limit, its output going
// to the shipper; never throws.
Result execute(const Context& ctx, const Config& cfg, const std::string& workDir, const std::string& program,
               LogShipper& shipper);

// ---------------------------------------------------------------- artifacts

// The settings of `workflow artifact put`, from the environment the runner
// gives the program.
struct ArtifactConfig {
  std::string RunID;   // WORKFLOW_RUN_ID
  std::string APIURL;  // TOR_VAN_API_URL, trailing "/" removed
  std::string Token;   // VUX_TOKEN, sent as a bearer token
};

// Throws "%s is not set", or the refusal of an address that is neither
// https nor loopback.
ArtifactConfig LoadArtifactConfig();

struct ArtifactResult {
  std::string ArtifactID;
  std::string FileName;
  int64_t SizeBytes = 0;
  std::string Label;
};
VUX_JSON_RECORD(ArtifactResult, json::Field("artifact_id", &ArtifactResult::ArtifactID),
                json::Field("file_name", &ArtifactResult::FileName),
                json::Field("size_bytes", &ArtifactResult::SizeBytes),
                json::Field("label", &ArtifactResult::Label, json::kOmitEmpty));

inline constexpr int64_t kMaxArtifactBytes = 536870912;

// Stores the file in the run's artifact hub: asks for an upload address,
// streams the file there, and completes the upload.
ArtifactResult PutArtifact(const Context& ctx, const ArtifactConfig& cfg, const std::string& path,
                           const std::string& label);

// The content type of a file name by its extension, charset included;
// "application/octet-stream" when unknown.
std::string artifactContentType(std::string_view fileName);

struct uploadTarget {
  std::string URL;    // url
  std::string R2Key;  // r2_key
};
VUX_JSON_RECORD(uploadTarget, json::Field("url", &uploadTarget::URL), json::Field("r2_key", &uploadTarget::R2Key));
uploadTarget requestUploadURL(const Context& ctx, const net::Client& http, const ArtifactConfig& cfg,
                              const std::string& fileName, const std::string& contentType, int64_t size,
                              const std::string& label);
void uploadToStorage(const Context& ctx, const net::Client& http, const std::string& url, const std::string& path,
                     const std::string& contentType, int64_t size);
ArtifactResult completeUpload(const Context& ctx, const net::Client& http, const ArtifactConfig& cfg,
                              const std::string& r2Key, const std::string& label, const std::string& contentType);
// POSTs a JSON body with the bearer token; the reply (at most 65,536 bytes)
// of a 2xx status, else the refusal's `message`, "%s (status %d)" from its
// `error`, or "request failed with status %d".
std::string authedPost(const Context& ctx, const net::Client& http, const std::string& url, const std::string& body,
                       const std::string& token);

}  // namespace vux::workflowrunner
