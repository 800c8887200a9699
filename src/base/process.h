// Running external programs: argument vectors only (never a shell), each
// child in its own process group with only descriptors 0, 1 and 2 open, standard output and error drained together
// through poll, time-outs and cancellation that kill the whole group, wait4
// resource usage, and Go's os/exec error texts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace vux::base {

// How a child ended, with the resources it used.
struct RunResult {
  int exit_code = -1;      // exit status, -1 when killed by a signal
  int signal = 0;          // terminating signal, 0 when it exited
  bool core_dumped = false;
  std::string out;         // captured stdout (or both streams when combined)
  std::string err;         // captured stderr
  bool out_truncated = false;  // more than output_cap bytes arrived
  bool err_truncated = false;
  double user_cpu_seconds = 0;
  double sys_cpu_seconds = 0;
  long max_rss_kb = 0;         // ru_maxrss
  bool timed_out = false;      // the run's own timeout expired
  bool canceled = false;       // the context was cancelled or its deadline passed
  // RunOptions::wait_delay passed with a stream still open: a descendant
  // held it, and it was closed on our side (Go's exec.ErrWaitDelay).
  bool wait_delay_expired = false;
  std::chrono::steady_clock::duration wall{};

  bool success() const { return signal == 0 && exit_code == 0; }
  // Go's ProcessState.String(): "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string StatusText() const;
};

// A child that ran but did not succeed: what() is StatusText() ("exit status
// 3", "signal: killed"); the result holds the captured output. When the run
// was ended by a timeout or the context, the cause is the
// DeadlineExceededError / CanceledError, so errors::As finds it.
class ExitError : public Error {
 public:
  explicit ExitError(RunResult r, std::exception_ptr cause = nullptr);
  const RunResult& result() const noexcept { return result_; }
  int exit_code() const noexcept { return result_.exit_code; }
  int signal() const noexcept { return result_.signal; }
  // The captured standard error (Go's ExitError.Stderr).
  const std::string& stderr_text() const noexcept { return result_.err; }

 private:
  RunResult result_;
};

// The program could not be found or started: Go's exec.Error texts
// (`exec: "nope": executable file not found in $PATH`) or
// "fork/exec /x: no such file or directory". err() is the errno, or 0.
class StartError : public Error {
 public:
  StartError(std::string message, int err, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), errno_(err) {}
  int err() const noexcept { return errno_; }

 private:
  int errno_;
};

// Go's exec.ErrNotFound ("executable file not found in $PATH"), found by
// errors::Is through a StartError's cause.
extern const errors::Sentinel kErrNotFound;

// Go's exec.LookPath on Unix: a name with a "/" is checked as given; a bare
// name is searched in $PATH (empty element = "."); a match must be a regular
// executable file. A match found through a relative PATH entry is refused
// (`exec: "x": cannot run executable found relative to current directory`).
// Throws StartError.
std::string LookPath(const std::string& name);

struct RunOptions {
  // argv[0] is the program: a bare name is looked up in our PATH (as Go's
  // exec.Command does), a path is used as given.
  std::vector<std::string> argv;
  // Full environment "K=V" for the child; empty = inherit ours (unless
  // clear_env).
  std::vector<std::string> env;
  bool clear_env = false;
  // Added on top of env / the inherited one, replacing same-named entries.
  std::vector<std::string> env_set;
  // Working directory; "" = ours.
  std::string dir;
  // Fed to stdin then closed; nullopt = /dev/null (or ours when inherit_stdin).
  std::optional<std::string> stdin_data;
  bool inherit_stdin = false;
  // stdout and stderr into one pipe, captured into RunResult::out.
  bool combined_output = false;
  // Most bytes kept per stream (0 = no limit). Past it the pipe is still
  // drained so the child never blocks; the rest is dropped.
  size_t output_cap = 0;
  // Pass the streams straight to ours instead of capturing.
  bool inherit_stdout = false;
  bool inherit_stderr = false;
  // Do not keep stdout (read to /dev/null); still ends the run normally.
  bool discard_stdout = false;
  // Do not keep stderr in RunResult::err (on_stderr still sees it).
  bool discard_stderr = false;
  // Called with each chunk as it arrives (also while capturing).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Run's own limit on top of ctx's deadline.
  std::optional<std::chrono::steady_clock::duration> timeout;
  vux::Context ctx = vux::Context::Background();
  // On timeout/cancel: when interrupt_signal != 0 it is sent to the group
  // first and SIGKILL follows after kill_grace; else SIGKILL at once.
  int interrupt_signal = 0;
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(5);
  // Once the child has ended (by itself or killed), at most this long is
  // spent reading streams that a descendant still holds open; then they are
  // closed on our side and RunResult::wait_delay_expired is set. Unset: a
  // descendant holding a stream keeps the run going (2 s after a kill).
  std::optional<std::chrono::steady_clock::duration> wait_delay;
  // When the run is over (child ended, streams closed or given up), the
  // child's whole process group is killed before the child is reaped, so no
  // descendant left in the group outlives the run. The child stays a zombie
  // until then, so its group id cannot be reused in between.
  bool kill_group_at_end = false;
  // Runs the child as this user and group, with no supplementary groups
  // (needs the privilege to change them). Unset: as ourselves.
  struct Credential {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<Credential> credential;
  // Starts the child as the first process of a PID namespace of its own,
  // in a mount namespace of its own with a fresh /proc: it sees its own
  // descendants only (nothing of this process), and when it ends the kernel
  // ends every process left in the namespace. Needs the privilege to make
  // namespaces (CAP_SYS_ADMIN); without it the start fails (StartError).
  bool own_pid_namespace = false;
};

// Runs to completion. The child is killed (SIGKILL) should this process
// end first, even by a kill -9. Throws StartError when it cannot start, ExitError when
// it exits non-zero, is killed, times out or is cancelled, and the context's
// own error (nothing started) when ctx is already done.
RunResult Run(const RunOptions& opts);
// Like Run but returns the result whatever the exit status or signal; still
// throws StartError and a done context's error.
RunResult RunUnchecked(const RunOptions& opts);
// Kills (SIGKILL) the process group of every child that Run or RunUnchecked
// is waiting for now, and of every one they start from now on: for a
// server that closes while its work is running, so that no child (an
// ffmpeg render) outlives it.
void KillRunningChildren();

// Convenience: runs argv and returns its stdout (Go's cmd.Output()).
std::string Output(const std::vector<std::string>& argv,
                   const vux::Context& ctx = vux::Context::Background());

// Go's exit status text for a raw wait status.
std::string WaitStatusText(int wstatus);
// Go's name of a signal: "killed", "terminated", "interrupt", ...
std::string SignalText(int sig);

// A long-running child started in the background (servers, daemons).
// Where each standard stream goes:
enum class Stdio { kNull, kInherit, kPipe };

struct StartOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // as in RunOptions
  bool clear_env = false;
  std::vector<std::string> env_set;
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // When >= 0, the stream goes to this descriptor (e.g. a log file),
  // overriding the mode.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Own process group (so Kill reaches grandchildren). True by default.
  bool new_process_group = true;
  // The child is killed (SIGKILL) when the thread that called Start ends,
  // or this process: for a caller whose thread waits for the child. (A
  // child started through Run always dies with its caller that way.)
  bool die_with_thread = false;
};

class Child {
 public:
  Child() = default;
  // A child not yet waited for is killed (group, SIGKILL) and reaped.
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !waited_; }
  // Parent ends of the pipes (-1 when not piped). The Child owns them;
  // CloseStdin() signals EOF.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void CloseStdin();

  // Sends sig to the child's process group (or the child alone when it has
  // none). No-op once reaped.
  void Signal(int sig);
  void Kill() { Signal(9); }
  // Blocks until the child ends; returns its status and resource use. Does
  // not read pipes: drain them first or they may fill.
  RunResult Wait();
  // Non-blocking: the result when the child has ended.
  std::optional<RunResult> TryWait();

 private:
  friend Child Start(const StartOptions& opts);
  pid_t pid_ = -1;
  bool group_ = false;
  bool waited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::chrono::steady_clock::time_point started_{};
  void CloseAll();
};

// Starts a child and returns at once. Throws StartError.
Child Start(const StartOptions& opts);

}  // namespace vux::base
