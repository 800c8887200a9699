#include "base/process.h"
#include "base/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/filepath.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "base/text.h"

extern char** environ;

namespace vux::base {

const errors::Sentinel kErrNotFound("executable file not found in $PATH");

using Clock = std::chrono::steady_clock;

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An executable regular file, else the errno Go's findExecutable gives.
int CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EACCES;
  if (::access(file.c_str(), X_OK) != 0) return errno == ENOENT ? ENOENT : EACCES;
  return 0;
}

std::string ExecErrorText(const std::string& name, const std::string& what) {
  return "exec: " + Quote(name) + ": " + what;
}

std::vector<std::string> BuildEnv(const std::vector<std::string>& env, bool clear_env,
                                  const std::vector<std::string>& env_set) {
  std::vector<std::string> out;
  if (!env.empty()) {
    out = env;
  } else if (!clear_env) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& kv : env_set) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq == std::string::npos ? kv.size() : eq + 1);
    if (eq == std::string::npos) key += '=';
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
              out.end());
    if (eq != std::string::npos) out.push_back(kv);
  }
  return out;
}

struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  // Descriptor for the child's 0, 1, 2: >= 0 dup2'd, -1 /dev/null, -2 inherit.
  int fds[3] = {-1, -2, -2};
  bool new_group = true;
  std::optional<RunOptions::Credential> credential;
  // The child gets SIGKILL when the thread that started it ends, so that
  // it never outlives this process (a kill -9 included).
  bool die_with_parent = false;
  // The first process of a PID namespace of its own, with its own /proc.
  bool pid_namespace = false;
};

// Closes every descriptor from 3 up, but keep (the pipe that reports a
// failed exec, itself closed by the exec), so that the program starts with
// only 0, 1 and 2. Async-signal-safe.
void CloseDescriptorsFrom3(int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // A kernel without close_range: one at a time, up to the limit.
    struct rlimit rl {};
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20))
                       : 65536u;
    for (unsigned fd = first; fd <= last && fd < top; fd++) ::close(static_cast<int>(fd));
  };
  if (keep >= 3) {
    closeRange(3, static_cast<unsigned>(keep) - 1);
    closeRange(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    closeRange(3, ~0U);
  }
}

// posix_spawn can neither change the child's user nor give it a
// parent-death signal: such a child is forked by hand. Between fork and exec
// only async-signal-safe calls are made; a failure there reaches us as its
// errno through a close-on-exec pipe.
pid_t ForkExec(const SpawnSpec& spec, const std::string& path, char* const* argv, char* const* envp) {
  const pid_t parent = ::getpid();
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    throw StartError("fork/exec " + path + ": " + ErrnoText(e), e);
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork: the child shares our memory until exec and only makes system
  // calls, so nothing of this (large, threaded) process is copied. A child
  // in namespaces of its own is forked (clone) instead: vfork cannot make
  // them.
  pid_t pid = spec.pid_namespace ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD,
                                                                nullptr, nullptr, nullptr, nullptr))
                                 : ::vfork();
  if (pid == 0) {
    auto fail = [&](int e) {
      ssize_t ignored = ::write(errp[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    if (spec.pid_namespace) {
      // A /proc of its own shows the processes of its namespace only; the
      // mounts stay in its own mount namespace. (Its parent lies outside
      // the namespace: getppid() reads 0 here.)
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(errno);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(errno);
    }
    if (spec.new_group && ::setpgid(0, 0) != 0) fail(errno);
    for (int i = 0; i < 3; i++) {
      int fd = spec.fds[i];
      if (fd == -1) {
        fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail(errno);
      }
      if (fd == i) {
        ::fcntl(fd, F_SETFD, 0);
      } else if (fd >= 0 && ::dup2(fd, i) < 0) {
        fail(errno);
      }
    }
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail(errno);
    CloseDescriptorsFrom3(errp[1]);
    if (spec.credential) {
      const auto& cred = *spec.credential;
      // Raw system calls: the C library's wrappers coordinate threads that
      // the forked child no longer has.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(errno);
      if (::syscall(SYS_setresgid, cred.gid, cred.gid, cred.gid) != 0) fail(errno);
      if (::syscall(SYS_setresuid, cred.uid, cred.uid, cred.uid) != 0) fail(errno);
    }
    // After the change of user, which clears it. A parent already gone
    // before it was set would never send it.
    if (spec.die_with_parent) {
      if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
      // (In a PID namespace of its own the parent lies outside: getppid()
      // reads 0 there, and the namespace's end is the parent's watch.)
      if (!spec.pid_namespace && ::getppid() != parent) ::_exit(127);
    }
    ResetForChild();
    ::execve(path.c_str(), argv, envp);
    fail(errno);
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errp[1]);
  if (pid < 0) {
    ::close(errp[0]);
    throw StartError("fork/exec " + path + ": " + ErrnoText(fork_err), fork_err);
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(errp[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(errp[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw StartError("fork/exec " + path + ": " + ErrnoText(child_err), child_err);
  }
  return pid;
}

// Starts the program; returns its pid. Throws StartError.
pid_t Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) throw StartError("exec: no command", 0);
  std::string path = spec.argv[0];
  if (path.find('/') == std::string::npos) path = LookPath(path);
  // A NUL would silently cut an argument, a variable or the directory short
  // (the child would run something other than what was asked): refuse, as
  // Go's exec does.
  auto hasNUL = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), hasNUL) ||
      std::any_of(spec.env.begin(), spec.env.end(), hasNUL) || hasNUL(spec.dir)) {
    throw StartError("fork/exec " + path + ": " + ErrnoText(EINVAL), EINVAL);
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) {
      int e = errno;
      throw StartError("chdir " + spec.dir + ": " + ErrnoText(e), e);
    }
    if (!S_ISDIR(st.st_mode)) throw StartError("chdir " + spec.dir + ": " + ErrnoText(ENOTDIR), ENOTDIR);
  }

  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (spec.credential || spec.die_with_parent || spec.pid_namespace) {
    return ForkExec(spec, path, argv.data(), envp.data());
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; i++) {
    if (spec.fds[i] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, spec.fds[i], i);
    } else if (spec.fds[i] == -1) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // Only 0, 1 and 2 reach the program, whatever this process holds open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The child starts with default dispositions and nothing blocked, whatever
  // this process ignores or routes to its signal thread.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw StartError("fork/exec " + path + ": " + ErrnoText(rc), rc);
  return pid;
}

void FillUsage(RunResult& r, int status, const struct rusage& ru) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
    r.core_dumped = WCOREDUMP(status);
  }
  r.user_cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  r.sys_cpu_seconds = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void MakePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    throw StartError("pipe: " + ErrnoText(e), e);
  }
}

void SetNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to a pipe whose reader may be gone without letting SIGPIPE end us.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

// Wakes the poll loop when the context is cancelled from another thread. The
// cancel callback shares ownership, so the pipe outlives a callback that is
// running while the run ends.
struct CancelPipe {
  int fds[2] = {-1, -1};
  CancelPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~CancelPipe() {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
  }
  void Wake() const {
    if (fds[1] < 0) return;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &c, 1);
  }
};

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

std::string RunResult::StatusText() const {
  if (signal != 0) return "signal: " + SignalText(signal) + (core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(exit_code);
}

std::string WaitStatusText(int wstatus) {
  RunResult r;
  struct rusage ru {};
  FillUsage(r, wstatus, ru);
  return r.StatusText();
}

ExitError::ExitError(RunResult r, std::exception_ptr cause)
    : Error(r.StatusText(), std::move(cause)), result_(std::move(r)) {}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int e = CheckExecutable(name);
    if (e == 0) return name;
    std::string what = e == EACCES ? ErrnoText(EACCES) : "stat " + name + ": " + ErrnoText(e);
    throw StartError(ExecErrorText(name, what), e);
  }
  if (name.empty()) {
    throw StartError(ExecErrorText(name, kErrNotFound.message()), ENOENT, kErrNotFound.Ptr());
  }
  for (std::string dir : filepath::SplitList(Getenv("PATH"))) {
    if (dir.empty()) dir = ".";
    std::string path = filepath::Join(dir, name);
    if (CheckExecutable(path) != 0) continue;
    if (!filepath::IsAbs(path)) {
      throw StartError(ExecErrorText(path, "cannot run executable found relative to current directory"), 0);
    }
    return path;
  }
  throw StartError(ExecErrorText(name, kErrNotFound.message()), ENOENT, kErrNotFound.Ptr());
}

namespace {

// The process groups of the children that Run is waiting for, so that a
// server closing down can end them all (KillRunningChildren).
std::mutex gRunningMu;
std::set<pid_t> gRunning;
bool gKillingAll = false;

struct RunningChild {
  pid_t pid;
  explicit RunningChild(pid_t p) : pid(p) {
    std::lock_guard<std::mutex> lk(gRunningMu);
    gRunning.insert(pid);
    if (gKillingAll) ::kill(-pid, SIGKILL);
  }
  ~RunningChild() {
    std::lock_guard<std::mutex> lk(gRunningMu);
    gRunning.erase(pid);
  }
};

}  // namespace

void KillRunningChildren() {
  std::lock_guard<std::mutex> lk(gRunningMu);
  gKillingAll = true;
  for (pid_t pid : gRunning) ::kill(-pid, SIGKILL);
}

RunResult RunUnchecked(const RunOptions& opts) {
  // Like Go's Start under a context: nothing is started once it is done.
  if (std::exception_ptr e = opts.ctx.Err()) std::rethrow_exception(e);
  RunResult res;
  SpawnSpec spec;
  spec.argv = opts.argv;
  spec.env = BuildEnv(opts.env, opts.clear_env, opts.env_set);
  spec.dir = opts.dir;
  spec.credential = opts.credential;
  // This thread waits for the child, so the child never needs to outlive it.
  spec.die_with_parent = true;
  spec.pid_namespace = opts.own_pid_namespace;

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  pid_t pid = -1;
  try {
    if (opts.stdin_data) {
      MakePipe(in_pipe);
      spec.fds[0] = in_pipe[0];
    } else {
      spec.fds[0] = opts.inherit_stdin ? -2 : -1;
    }
    if (opts.inherit_stdout) {
      spec.fds[1] = -2;
    } else if (opts.discard_stdout && !opts.on_stdout) {
      spec.fds[1] = -1;
    } else {
      MakePipe(out_pipe);
      spec.fds[1] = out_pipe[1];
    }
    if (opts.combined_output && out_pipe[1] >= 0) {
      spec.fds[2] = out_pipe[1];
    } else if (opts.inherit_stderr) {
      spec.fds[2] = -2;
    } else {
      MakePipe(err_pipe);
      spec.fds[2] = err_pipe[1];
    }
    pid = Spawn(spec);
  } catch (...) {
    close_all();
    throw;
  }
  const auto started = Clock::now();
  RunningChild running(pid);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) SetNonblock(fd);
  }
  std::string_view to_write = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  if (in_fd >= 0 && to_write.empty()) CloseFd(in_fd);

  int pidfd = PidfdOpen(pid);
  auto cancel_pipe = std::make_shared<CancelPipe>();
  const CancelPipe& cancel = *cancel_pipe;
  uint64_t cancel_id = opts.ctx.OnCancel([cancel_pipe] { cancel_pipe->Wake(); });

  std::optional<Clock::time_point> deadline = opts.ctx.Deadline();
  if (opts.timeout) {
    auto t = started + *opts.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  const bool own_timeout_first = opts.timeout && (!opts.ctx.Deadline() || started + *opts.timeout < *opts.ctx.Deadline());

  bool reaped = false;
  // The child has exited: reaped, or (with kill_group_at_end) seen as a
  // zombie that is reaped only after its group has been killed.
  bool ended = false;
  bool stopping = false;  // a signal has been sent because of timeout/cancel
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point kill_at = kNever;
  Clock::time_point give_up_at = kNever;  // stop reading after the group is killed

  // How long streams held by a descendant are read once the child is gone.
  const Clock::duration stream_grace = opts.wait_delay ? *opts.wait_delay : Clock::duration(std::chrono::seconds(2));
  auto kill_group = [&](int sig) { ::kill(-pid, sig); };
  auto begin_stop = [&](bool timed_out) {
    if (stopping) return;
    stopping = true;
    if (timed_out) res.timed_out = true; else res.canceled = true;
    if (opts.interrupt_signal != 0 && opts.interrupt_signal != SIGKILL) {
      kill_group(opts.interrupt_signal);
      kill_at = Clock::now() + opts.kill_grace;
    } else {
      kill_group(SIGKILL);
      give_up_at = std::min(give_up_at, Clock::now() + stream_grace);
    }
  };
  auto try_reap = [&](bool block) {
    if (reaped) return;
    int status = 0;
    struct rusage ru {};
    pid_t r;
    do {
      r = ::wait4(pid, &status, block ? 0 : WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      ended = true;
      FillUsage(res, status, ru);
    }
  };
  // Notices the child's exit without blocking. With kill_group_at_end the
  // child is left a zombie, which keeps its process group id taken until
  // the group has been killed.
  auto check_exit = [&] {
    if (ended) return;
    if (!opts.kill_group_at_end) {
      try_reap(false);
    } else {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      if (r == 0 && info.si_pid == pid) ended = true;
    }
    if (ended && opts.wait_delay) give_up_at = std::min(give_up_at, Clock::now() + *opts.wait_delay);
  };
  auto consume = [&](int& fd, std::string& store, bool& truncated,
                     const std::function<void(std::string_view)>& cb, bool keep) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (cb) cb(chunk);
        if (keep) {
          if (opts.output_cap == 0 || store.size() + chunk.size() <= opts.output_cap) {
            store.append(chunk);
          } else {
            if (store.size() < opts.output_cap) store.append(chunk.substr(0, opts.output_cap - store.size()));
            truncated = true;
          }
        }
        if (static_cast<size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(fd);  // EOF or error
      return;
    }
  };

  try {
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0 || !ended) {
      auto now = Clock::now();
      if (!stopping) {
        if (opts.ctx.Done()) {
          begin_stop(false);
        } else if (deadline && now >= *deadline) {
          // Our own timeout, or the context's deadline (seen by Done soon).
          begin_stop(own_timeout_first);
        }
      }
      if (kill_at != kNever && now >= kill_at) {
        kill_group(SIGKILL);
        kill_at = kNever;
        give_up_at = std::min(give_up_at, now + stream_grace);
      }
      if (ended && give_up_at != kNever && now >= give_up_at) {
        // A descendant still holds a stream (it left the group, or the
        // child exited by itself and wait_delay passed).
        if (opts.wait_delay) res.wait_delay_expired = true;
        break;
      }

      // Once the child itself is gone and nothing is killing, a descendant
      // that still holds a pipe keeps the run going, as with Go's Wait.
      std::vector<pollfd> pfds;
      if (out_fd >= 0) pfds.push_back({out_fd, POLLIN, 0});
      if (err_fd >= 0) pfds.push_back({err_fd, POLLIN, 0});
      if (in_fd >= 0) pfds.push_back({in_fd, POLLOUT, 0});
      if (!ended && pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
      if (cancel.fds[0] >= 0 && !stopping) pfds.push_back({cancel.fds[0], POLLIN, 0});

      int wait_ms = 1000;
      if (pidfd < 0 && !ended) wait_ms = 20;
      auto until = [&](Clock::time_point t) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
        wait_ms = std::min<long>(wait_ms, std::max<long>(ms, 0));
      };
      if (!stopping && deadline) until(*deadline);
      if (kill_at != kNever) until(kill_at);
      if (give_up_at != kNever) until(give_up_at);

      int n = ::poll(pfds.data(), pfds.size(), wait_ms);
      if (n < 0 && errno != EINTR) throw Error("poll: " + ErrnoText(errno));
      for (const auto& p : pfds) {
        if (p.revents == 0) continue;
        if (p.fd == out_fd) {
          consume(out_fd, res.out, res.out_truncated, opts.on_stdout, !opts.discard_stdout);
        } else if (p.fd == err_fd) {
          consume(err_fd, res.err, res.err_truncated, opts.on_stderr, !opts.discard_stderr);
        } else if (p.fd == in_fd) {
          if (p.revents & (POLLERR | POLLHUP)) {
            CloseFd(in_fd);
            continue;
          }
          ssize_t w = WriteNoSigpipe(in_fd, to_write.data(), std::min<size_t>(to_write.size(), 65536));
          if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) CloseFd(in_fd);
        } else if (p.fd == cancel.fds[0]) {
          char buf[16];
          while (::read(cancel.fds[0], buf, sizeof buf) > 0) {
          }
        }
      }
      check_exit();
    }
  } catch (...) {
    opts.ctx.RemoveOnCancel(cancel_id);
    kill_group(SIGKILL);
    try_reap(true);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(pidfd);
    throw;
  }
  opts.ctx.RemoveOnCancel(cancel_id);
  if (opts.kill_group_at_end) kill_group(SIGKILL);
  if (!reaped) try_reap(true);
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);
  CloseFd(pidfd);
  res.wall = Clock::now() - started;
  return res;
}

RunResult Run(const RunOptions& opts) {
  RunResult r = RunUnchecked(opts);
  if (r.timed_out || r.canceled) {
    std::exception_ptr cause;
    if (r.timed_out) {
      cause = std::make_exception_ptr(DeadlineExceededError());
    } else {
      cause = opts.ctx.Err();
      if (!cause) cause = std::make_exception_ptr(DeadlineExceededError());
    }
    if (r.success()) std::rethrow_exception(cause);
    throw ExitError(std::move(r), cause);
  }
  if (!r.success()) throw ExitError(std::move(r));
  return r;
}

std::string Output(const std::vector<std::string>& argv, const vux::Context& ctx) {
  RunOptions o;
  o.argv = argv;
  o.ctx = ctx;
  return Run(o).out;
}

// ---- Child ----

Child Start(const StartOptions& opts) {
  SpawnSpec spec;
  spec.argv = opts.argv;
  spec.env = BuildEnv(opts.env, opts.clear_env, opts.env_set);
  spec.dir = opts.dir;
  spec.new_group = opts.new_process_group;
  spec.die_with_parent = opts.die_with_thread;
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  const int given[3] = {-1, opts.stdout_fd, opts.stderr_fd};
  Child c;
  try {
    for (int i = 0; i < 3; i++) {
      if (given[i] >= 0) {
        spec.fds[i] = given[i];
      } else if (modes[i] == Stdio::kPipe) {
        MakePipe(pipes[i]);
        spec.fds[i] = i == 0 ? pipes[i][0] : pipes[i][1];
      } else {
        spec.fds[i] = modes[i] == Stdio::kInherit ? -2 : -1;
      }
    }
    c.pid_ = Spawn(spec);
  } catch (...) {
    for (auto& p : pipes) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    throw;
  }
  c.started_ = Clock::now();
  c.group_ = opts.new_process_group;
  CloseFd(pipes[0][0]);
  CloseFd(pipes[1][1]);
  CloseFd(pipes[2][1]);
  c.in_ = pipes[0][1];
  c.out_ = pipes[1][0];
  c.err_ = pipes[2][0];
  return c;
}

Child::~Child() {
  if (running()) {
    Signal(SIGKILL);
    try {
      Wait();
    } catch (...) {
    }
  }
  CloseAll();
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), group_(o.group_), waited_(o.waited_), in_(o.in_), out_(o.out_), err_(o.err_), started_(o.started_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

void Child::CloseAll() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Child::CloseStdin() { CloseFd(in_); }

bool WritePipe(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = WriteNoSigpipe(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void Child::Signal(int sig) {
  if (!running()) return;
  if (group_) {
    ::kill(-pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

RunResult Child::Wait() {
  RunResult r;
  if (pid_ <= 0 || waited_) throw Error("wait: no child process");
  int status = 0;
  struct rusage ru {};
  pid_t w;
  do {
    w = ::wait4(pid_, &status, 0, &ru);
  } while (w < 0 && errno == EINTR);
  if (w < 0) throw Error("wait: " + ErrnoText(errno));
  waited_ = true;
  FillUsage(r, status, ru);
  r.wall = Clock::now() - started_;
  return r;
}

std::optional<RunResult> Child::TryWait() {
  if (pid_ <= 0 || waited_) return std::nullopt;
  int status = 0;
  struct rusage ru {};
  pid_t w = ::wait4(pid_, &status, WNOHANG, &ru);
  if (w != pid_) return std::nullopt;
  waited_ = true;
  RunResult r;
  FillUsage(r, status, ru);
  r.wall = Clock::now() - started_;
  return r;
}

}  // namespace vux::base
