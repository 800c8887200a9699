/*
 * Runs real programs such as sh, cat, head and sleep, and checks what comes back: captured
 * streams, status texts, error types and timing. Most tests fill an option struct and run it to
 * completion; a few hold a started child and work its pipes by hand. What a run leaves behind,
 * zombies or surviving descendants, is read from /proc. Signal handlers are process-wide, so their
 * tests work in a forked copy that reports through its exit status. Tests that change PATH, the
 * working directory or the signal mask put them back themselves.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/signals.h"

namespace vux::base {
namespace {

using namespace std::chrono_literals;

// Children of this process that are zombies (exited, not reaped).
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (struct dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    // atoi gives 0 for entries that are not processes, such as self or meminfo.
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can end between the directory read and this open, so an unreadable stat is skipped
    // and not treated as a failure.
    if (!std::getline(f, line)) continue;
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // fields are read from the last closing one. For 12 (a) b) Z 7 the scan starts after b) and
    // finds state Z and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && state == 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

// True once pid is gone or a zombie (killed, waiting for its new parent).
bool Dead(pid_t pid) {
  // SIGKILL takes effect some time after it is sent, so this polls for up to 100 × 20 ms, about
  // two seconds.
  for (int i = 0; i < 100; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    auto close = line.rfind(')');
    // The state letter is two places on, after the parenthesis and one space.
    if (close != std::string::npos && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker instead of an empty string, so that a missing error shows up plainly in the failed
  // comparison.
  return "<no error>";
}

RunOptions Args(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(Process, CapturesStreamsSeparatelyAndExitStatus) {
  RunResult r = base::Run(Args({"sh", "-c", "echo out; echo err >&2"}));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GT(r.max_rss_kb, 0);

  try {
    base::Run(Args({"sh", "-c", "echo partial; echo why >&2; exit 3"}));
    FAIL();
  } catch (const ExitError& e) {
    EXPECT_STREQ(e.what(), "exit status 3");
    EXPECT_EQ(e.exit_code(), 3);
    EXPECT_EQ(e.stderr_text(), "why\n");
    // ExitError carries the whole result, so output written before the failure is still there to
    // read.
    EXPECT_EQ(e.result().out, "partial\n");
  }
  // RunUnchecked reports a non-zero exit in its result, where Run throws.
  RunResult u = RunUnchecked(Args({"sh", "-c", "exit 7"}));
  EXPECT_EQ(u.exit_code, 7);
  EXPECT_EQ(u.StatusText(), "exit status 7");
}

TEST(Process, SignalTexts) {
  struct Case {
    const char* sig;
    const char* want;
  } cases[] = {{"TERM", "signal: terminated"}, {"KILL", "signal: killed"}, {"INT", "signal: interrupt"},
               {"HUP", "signal: hangup"}};
  for (const auto& c : cases) {
    // The shell signals itself through $$, so the direct child dies of the signal. Had a program
    // under the shell died instead, the shell would turn that into an ordinary exit status.
    EXPECT_EQ(ErrorOf([&] { base::Run(Args({"sh", "-c", std::string("kill -") + c.sig + " $$"})); }), c.want);
  }
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(SIGABRT), "aborted");
}

TEST(Process, StartErrorsUseGoTexts) {
  EXPECT_EQ(ErrorOf([] { base::Run(Args({"nope-no-such-program"})); }),
            "exec: \"nope-no-such-program\": executable file not found in $PATH");
  try {
    base::Run(Args({"nope-no-such-program"}));
  } catch (const StartError&) {
    // The text names the program, while the not-found kind is matched separately through the
    // exception.
    EXPECT_TRUE(errors::Is(std::current_exception(), kErrNotFound));
  }
  EXPECT_EQ(ErrorOf([] { base::Run(Args({"/nope/x"})); }), "fork/exec /nope/x: no such file or directory");
  // The file exists but has no execute bit, which makes exec fail with permission denied even for
  // root.
  EXPECT_EQ(ErrorOf([] { base::Run(Args({"/etc/passwd"})); }), "fork/exec /etc/passwd: permission denied");
  // The program is fine here; the bad directory must be named as the cause, not the program.
  EXPECT_EQ(ErrorOf([] {
              auto o = Args({"true"});
              o.dir = "/nope";
              base::Run(o);
            }),
            "chdir /nope: no such file or directory");
  EXPECT_EQ(ErrorOf([] { base::Run(Args({})); }), "exec: no command");
  // A NUL would cut an argument, a variable or the directory short.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(ErrorOf([&] { base::Run(Args({"/bin/echo", nul})); }), "fork/exec /bin/echo: invalid argument");
  EXPECT_EQ(ErrorOf([&] {
              auto o = Args({"/bin/true"});
              o.env = {"X=" + nul};
              base::Run(o);
            }),
            "fork/exec /bin/true: invalid argument");

  // A name with a slash is checked as it stands and not searched for in PATH.
  EXPECT_EQ(ErrorOf([] { LookPath("/nope/x"); }), "exec: \"/nope/x\": stat /nope/x: no such file or directory");
  EXPECT_EQ(ErrorOf([] { LookPath("/tmp"); }), "exec: \"/tmp\": permission denied");
  EXPECT_EQ(LookPath("sh").front(), '/');
}

TEST(Process, LookPathRefusesRelativePathEntries) {
  TempDir td;
  WriteFileAtomic(td.Join("tool"), "#!/bin/sh\necho tool\n", 0755);
  std::string old_path = getenv("PATH");
  char* old_wd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(td.path().c_str()), 0);
  // The empty entry between the two colons means the current directory, which is now td and holds
  // tool. The lookup must refuse that match with its own error instead of running it; the absolute
  // entry set next finds the same file and is accepted.
  setenv("PATH", ("/nonexistent::" + old_path).c_str(), 1);
  std::string err = ErrorOf([] { LookPath("tool"); });
  setenv("PATH", (td.path() + ":" + old_path).c_str(), 1);
  std::string found = LookPath("tool");
  std::string out = base::Run(Args({"tool"})).out;
  // PATH and the working directory go back before the results are compared, so a failed comparison
  // cannot leave them changed for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(chdir(old_wd), 0);
  // getcwd allocates the string itself when given a null buffer, so it is released with free.
  free(old_wd);
  EXPECT_EQ(err, "exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_EQ(found, td.Join("tool"));
  EXPECT_EQ(out, "tool\n");
}

TEST(Process, FeedsStdinWhileDrainingOutput) {
  // Larger than any pipe buffer in both directions: writing and reading must
  // interleave or the child blocks.
  std::string big(3 << 20, 'x');
  // Scattered letters make a lost, repeated or swapped block show up in the comparison, which a
  // run of equal bytes would hide. Index 0 gets a, and index 997 gets j, since 997 % 26 is 9.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto o = Args({"cat"});
  o.stdin_data = big;
  EXPECT_EQ(base::Run(o).out, big);

  // Without stdin_data the child reads /dev/null, not our stdin.
  EXPECT_EQ(base::Run(Args({"cat"})).out, "");

  // A child that stops reading early does not make us fail or hang.
  auto early = Args({"head", "-c", "5"});
  early.stdin_data = big;
  // head exits after five bytes with most of the 3 MiB unwritten, so the failed write to its stdin
  // must count as a normal end. The output is axxxx.
  EXPECT_EQ(base::Run(early).out, big.substr(0, 5));
}

TEST(Process, OutputFloodPastCapKeepsDrainingAndStoresOnlyTheCap) {
  auto o = Args({"head", "-c", "50000000", "/dev/zero"});
  o.output_cap = 4096;
  size_t streamed = 0;
  o.on_stdout = [&](std::string_view chunk) { streamed += chunk.size(); };
  RunResult r = base::Run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 4096u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
  // The cap limits only what is stored: the callback sees all 50,000,000 bytes. If reading stopped
  // at 4096, head would block on a full pipe and never exit.
  EXPECT_EQ(streamed, 50000000u);

  auto e = Args({"sh", "-c", "head -c 100000 /dev/zero >&2"});
  e.output_cap = 10;
  RunResult re = base::Run(e);
  EXPECT_EQ(re.err.size(), 10u);
  EXPECT_TRUE(re.err_truncated);
}

TEST(Process, TimeoutKillsTheWholeGroupAndLeavesNoZombie) {
  // The shell prints the pid of its background sleep, then stays alive in a second one. That pid
  // lets the test check that the kill reached the grandchild and not just the shell.
  auto o = Args({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  try {
    base::Run(o);
    FAIL() << "no time-out";
  } catch (const ExitError& e) {
    EXPECT_STREQ(e.what(), "signal: killed");
    EXPECT_TRUE(e.result().timed_out);
    // current_exception is only set inside a handler, so this check has to stay in the catch
    // block. The message still tells how the child ended; the reason for the kill is found by
    // type.
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr);
    pid_t grandchild = std::stoi(e.result().out);
    EXPECT_TRUE(Dead(grandchild)) << "grandchild " << grandchild << " survived";
  }
  // The bound lies far above the 300 ms time-out and far below the 100 s sleep, so it tells a kill
  // from a natural end even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(ZombieChildren().empty());
}

TEST(Process, ContextDeadlineEndsTheRun) {
  auto o = Args({"sleep", "100"});
  o.ctx = Context::Background().WithTimeout(200ms);
  try {
    base::Run(o);
    FAIL();
  } catch (const ExitError& e) {
    // A deadline on the context counts as canceled and not as timed_out, which belongs to the
    // timeout option. The error type is DeadlineExceededError in both cases.
    EXPECT_TRUE(e.result().canceled);
    EXPECT_FALSE(e.result().timed_out);
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr);
  }
}

TEST(Process, CancellationFromAnotherThreadEndsTheRun) {
  Context ctx = Context::Background().WithCancel();
  auto o = Args({"sh", "-c", "sleep 100 & sleep 100"});
  o.ctx = ctx;
  // The thread cancels its own copy of ctx and the run holds another, so this also relies on
  // copies sharing one state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  try {
    base::Run(o);
    // FAIL would return from the test with canceller still joinable, and destroying such a thread
    // terminates the process. ADD_FAILURE records the failure and goes on to the join.
    ADD_FAILURE() << "not cancelled";
  } catch (const ExitError& e) {
    EXPECT_STREQ(e.what(), "signal: killed");
    EXPECT_TRUE(e.result().canceled);
    EXPECT_NE(errors::As<CanceledError>(std::current_exception()), nullptr);
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // A done context starts nothing.
  auto o2 = Args({"sleep", "100"});
  o2.ctx = ctx;
  // No child was started, so there is no exit status to report and the CanceledError itself comes
  // out instead of an ExitError.
  EXPECT_THROW(base::Run(o2), CanceledError);
  EXPECT_TRUE(ZombieChildren().empty());
}

TEST(Process, InterruptThenKillAfterGrace) {
  // A child that ends on the interrupt.
  auto polite = Args({"sleep", "100"});
  polite.timeout = 100ms;
  polite.interrupt_signal = SIGTERM;
  // The grace is long on purpose: ending with the terminated text shows that the first signal did
  // the work, not the later kill.
  polite.kill_grace = 20s;
  EXPECT_EQ(ErrorOf([&] { base::Run(polite); }), "signal: terminated");

  // One that ignores it is killed once the grace period is over.
  auto stubborn = Args({"sh", "-c", "trap '' TERM; sleep 100"});
  stubborn.timeout = 100ms;
  stubborn.interrupt_signal = SIGTERM;
  stubborn.kill_grace = 300ms;
  // An ignored signal stays ignored across exec, so the sleep shrugs off SIGTERM too. The
  // interrupt goes out at about 100 ms and the kill follows at about 400 ms.
  EXPECT_EQ(ErrorOf([&] { base::Run(stubborn); }), "signal: killed");
}

TEST(Process, CombinedOutputEnvAndDir) {
  auto c = Args({"sh", "-c", "echo a; echo b >&2; echo c"});
  c.combined_output = true;
  EXPECT_EQ(base::Run(c).out, "a\nb\nc\n");

  setenv("VUX_PROC_TEST_INHERITED", "yes", 1);
  auto e = Args({"sh", "-c", "echo \"$VUX_PROC_TEST_INHERITED|$VUX_X|$HOME\""});
  e.env_set = {"VUX_X=1", "HOME=/h"};
  EXPECT_EQ(base::Run(e).out, "yes|1|/h\n");
  e.env = {"PATH=/usr/bin:/bin", "VUX_X=0"};
  // env replaces the inherited environment, so the first field is now empty. env_set is still
  // filled from above and is applied on top, so VUX_X=1 wins over VUX_X=0.
  EXPECT_EQ(base::Run(e).out, "|1|/h\n");
  auto empty = Args({"/usr/bin/env"});
  empty.clear_env = true;
  // The program is given by its full path, and with no variables at all env prints nothing.
  EXPECT_EQ(base::Run(empty).out, "");
  unsetenv("VUX_PROC_TEST_INHERITED");

  auto d = Args({"pwd"});
  d.dir = "/usr";
  EXPECT_EQ(base::Run(d).out, "/usr\n");

  std::string streamed;
  auto s = Args({"sh", "-c", "echo one >&2; echo two >&2"});
  s.on_stderr = [&](std::string_view chunk) { streamed += chunk; };
  EXPECT_EQ(base::Run(s).err, "one\ntwo\n");
  EXPECT_EQ(streamed, "one\ntwo\n");

  EXPECT_EQ(Output({"echo", "hi"}), "hi\n");
}

TEST(Process, ChildrenGetDefaultSignalsAndAnEmptyMask) {
  // Whatever this process ignores or blocks, the child starts clean.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto prev = signal(SIGPIPE, SIG_IGN);
  // A blocked mask and ignored signals normally pass through exec, so grep would list both in its
  // own status if they were not reset for the child.
  std::string out = Output({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  signal(SIGPIPE, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  // Signal n is bit n-1 in these hex masks: a leaked SIGTERM (15) would show as 4000 in SigBlk, a
  // leaked SIGPIPE (13) as 1000 in SigIgn.
  ASSERT_EQ(sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  // The C library keeps its own real-time signals (32, 33) ignored across
  // posix_spawn; the classic signals must all be at their defaults.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << out;
}

TEST(Process, StartWaitAndKill) {
  StartOptions so;
  so.argv = {"sh", "-c", "sleep 100 & echo $!; sleep 100"};
  so.stdout_mode = Stdio::kPipe;
  Child c = Start(so);
  EXPECT_TRUE(c.running());
  char buf[64] = {0};
  // This read blocks until the shell has printed the pid, so the grandchild surely exists before
  // Kill is called.
  ASSERT_GT(read(c.stdout_fd(), buf, sizeof buf - 1), 0);
  pid_t grandchild = atoi(buf);
  EXPECT_FALSE(c.TryWait().has_value());
  c.Kill();
  RunResult r = c.Wait();
  EXPECT_EQ(r.StatusText(), "signal: killed");
  EXPECT_TRUE(Dead(grandchild));

  StartOptions echo;
  echo.argv = {"cat"};
  echo.stdin_mode = Stdio::kPipe;
  echo.stdout_mode = Stdio::kPipe;
  Child cat = Start(echo);
  ASSERT_EQ(write(cat.stdin_fd(), "ping", 4), 4);
  // cat ends only at end of input. Without this close the read loop below would wait for cat while
  // cat waits for more input.
  cat.CloseStdin();
  std::string got;
  ssize_t n;
  while ((n = read(cat.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(cat.Wait().success());

  {
    StartOptions sleeper;
    sleeper.argv = {"sleep", "100"};
    Child dropped = Start(sleeper);
  }  // destroyed while running: killed and reaped
  EXPECT_TRUE(ZombieChildren().empty());
  EXPECT_THROW(Start(StartOptions{.argv = {"/nope/x"}}), StartError);
}

// Signal handling runs in a forked child so the test process keeps its own
// dispositions and mask.
int InForkedChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be flushed a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status, so callers must take it apart with the WIFEXITED and WIFSIGNALED
  // families of macros.
  return status;
}

TEST(Signals, FirstSignalCancelsRootContextSecondEndsTheProcess) {
  int status = InForkedChild([] {
    InstallSignalHandlers();
    std::atomic<int> seen{0};
    OnSignal([&](int sig) { seen = sig; });
    // Each step that goes wrong returns its own number, so the exit status in the failure message
    // tells which one it was.
    if (RootContext().Done()) return 10;
    kill(getpid(), SIGTERM);
    // The signal is handled on another thread, so the test waits for the context here. It then
    // reads seen without a further wait, which needs the callback to have run before the context
    // is done.
    if (!RootContext().WaitFor(std::chrono::seconds(10))) return 11;
    if (ReceivedSignal() != SIGTERM) return 12;
    if (seen != SIGTERM) return 13;
    if (!errors::As<CanceledError>(RootContext().Err())) return 14;
    // SIGPIPE is ignored: writing to a closed pipe gives EPIPE.
    int p[2];
    if (pipe(p) != 0) return 15;
    close(p[0]);
    if (write(p[1], "x", 1) != -1 || errno != EPIPE) return 16;
    // A callback added after the signal runs at once.
    std::atomic<int> late{0};
    OnSignal([&](int sig) { late = sig; });
    if (late != SIGTERM) return 17;
    kill(getpid(), SIGINT);
    // The second signal should end the process during this sleep; reaching 18 means that it was
    // only recorded.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 18;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// A server's owner frees the server right after ServeUntilSignal returns, so
// it returns only once the shutdown callback (still running on the signal
// thread when the serve loop ends) has returned.
TEST(Signals, ServeUntilSignalWaitsForItsRunningCallback) {
  int status = InForkedChild([] {
    InstallSignalHandlers();
    std::atomic<bool> stop{false}, finished{false};
    ServeUntilSignal(
        [&](int) {
          stop = true;
          // stop is already true, so the serve loop ends during these 300 ms. finished is still
          // false then, and a ServeUntilSignal that did not wait would give exit status 20.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          finished = true;
        },
        [&] {
          kill(getpid(), SIGTERM);
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    return finished ? 0 : 20;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, RunsAsAnotherUserWithItsStreamsAndDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to change users";
  TempDir dir("vux-cred-*");
  ::chown(dir.path().c_str(), 65534, 65534);
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "id -u; id -g; id -G; pwd; echo err >&2; cat"};
  o.dir = dir.path();
  o.stdin_data = "fed";
  o.credential = RunOptions::Credential{65534, 65534};
  RunResult r = base::Run(o);
  // The third 65534 is the full list from id -G, so no supplementary group of root is left. The
  // bytes fed to stdin come last because cat is the last command.
  EXPECT_EQ(r.out, "65534\n65534\n65534\n" + dir.path() + "\nfed");
  EXPECT_EQ(r.err, "err\n");

  // A failure between fork and exec comes back as a start error.
  o.dir = dir.Join("missing");
  o.argv = {"/bin/true"};
  EXPECT_THROW(base::Run(o), StartError);
  // The bad directory is cleared so that the next failure can only come from the missing program.
  o.dir.clear();
  o.argv = {dir.Join("nope")};
  EXPECT_THROW(base::Run(o), StartError);
}

}  // namespace
}  // namespace vux::base

namespace vux::base {
namespace {

// A program that prints its open descriptors: 3 is the one it lists them
// with.
constexpr const char* kListDescriptors =
    "import os; print(' '.join(sorted(os.listdir('/proc/self/fd'), key=int)))";

// The options are taken by value, so the caller can go on filling the same struct for the next
// check.
std::string OpenDescriptorsOf(RunOptions o) {
  o.argv = {"python3", "-c", kListDescriptors};
  return base::Run(o).out;
}

// Whatever this process holds open without close-on-exec (an inherited
// descriptor, a socket a library made) does not reach a program, however
// it is started.
TEST(Process, ChildrenStartWithOnlyTheirStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // A second copy at a high number makes sure that closing just the first few descriptors would
  // not be enough.
  int high = ::dup2(leaked, 251);
  ASSERT_EQ(high, 251);
  RunOptions o;
  EXPECT_EQ(OpenDescriptorsOf(o), "0 1 2 3\n");
  o.stdin_data = "x";
  o.combined_output = true;
  EXPECT_EQ(OpenDescriptorsOf(o), "0 1 2 3\n");
  if (::geteuid() == 0) {
    RunOptions forked;
    // Root stays root with 0 and 0, so the credential changes how the child is started but not
    // what it may do.
    forked.credential = RunOptions::Credential{0, 0};
    EXPECT_EQ(OpenDescriptorsOf(forked), "0 1 2 3\n");
    RunOptions ns;
    ns.own_pid_namespace = true;
    EXPECT_EQ(OpenDescriptorsOf(ns), "0 1 2 3\n");
  }
  StartOptions so;
  so.argv = {"python3", "-c", kListDescriptors};
  so.stdout_mode = Stdio::kPipe;
  Child c = Start(so);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(c.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  c.Wait();
  EXPECT_EQ(out, "0 1 2 3\n");
  ::close(leaked);
  ::close(high);
}

// In a PID namespace of its own a program is process 1, sees only its own
// processes in /proc, and takes every descendant with it when it ends,
// even one that left its process group.
TEST(Process, AChildInItsOwnPIDNamespaceTakesItsDescendantsAlong) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to make namespaces";
  TempDir dir("vux-pidns-*");
  RunOptions o;
  o.own_pid_namespace = true;
  // The setsid shell writes its pid to a file, and the main shell loops until that file has
  // content. So the descendant has left the process group before process 1 ends.
  o.argv = {"/bin/sh", "-c",
            "echo $$; ls /proc | grep -c '^[0-9]'; setsid sh -c 'echo $$ > " + dir.Join("left") +
                "; exec sleep 30' & while [ ! -s " + dir.Join("left") + " ]; do sleep 0.01; done"};
  // The descendant still holds stdout. If it survived, the run would stop reading after two
  // seconds and not hang for the full 30.
  o.wait_delay = 2s;
  RunResult r = base::Run(o);
  std::istringstream lines(r.out);
  std::string self, count;
  std::getline(lines, self);
  std::getline(lines, count);
  EXPECT_EQ(self, "1");
  // At most sh, ls and grep are alive while the listing is made, hence 3.
  EXPECT_LE(std::stoi(count), 3) << "/proc shows processes of other namespaces";
  // Nothing of the namespace is left: no process of ours runs sleep 30.
  bool found = false;
  for (int i = 0; i < 200; i++) {
    // Cleared on each round so that the last scan alone decides; the scans go on for up to 200 ×
    // 10 ms.
    found = false;
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
      std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
      std::string cmd;
      // Arguments in cmdline are separated by NUL bytes, so two reads give the program name and
      // its first argument.
      std::getline(f, cmd, '\0');
      std::string arg;
      std::getline(f, arg, '\0');
      if (cmd == "sleep" && arg == "30") {
        std::ifstream env(std::string("/proc/") + e->d_name + "/cwd");
        found = true;
      }
    }
    closedir(d);
    if (!found) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(found) << "the descendant outlived its namespace";
}

}  // namespace
}  // namespace vux::base
