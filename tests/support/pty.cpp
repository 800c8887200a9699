/*
 * Forks a program with pseudo-terminals or pipes as its standard streams and collects what it
 * writes until its outputs close or the time runs out. Both runners follow the same path: open the
 * descriptors, build the argument arrays, fork, close the child's ends in the parent, poll and
 * read, then reap the child and close the rest. The parent must drop its copies of the child's
 * ends, or it would never see the end of the output. The first runner also types answers to
 * prompts; the second can run a callback on a thread beside the program.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/errors.h"

namespace vux::testsupport {

PtyResult RunWithTerminalInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& dir, const std::vector<PtyStep>& steps,
                               std::chrono::milliseconds timeout) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw Error("openpty failed");
  int outp[2], errp[2];
  // Close-on-exec drops the pipes' original descriptors at execve. The copies dup2 makes do not
  // carry the flag, so the program keeps them as 1 and 2.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw Error("pipe failed");
  // Built before the fork, so that the child allocates nothing between fork and execve. The
  // pointers lead into argv and env, which the caller keeps alive; the const_cast only fits
  // execve's signature.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw Error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    ::close(master);
    // Exit code 126 means that the directory could not be entered, 127 that execve failed. execve
    // does not search PATH, so argv[0] has to be a path.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(outp[1]);
  ::close(errp[1]);
  PtyResult r;
  size_t step = 0, seen = 0;
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto feed = [&] {
    // The search starts behind the previous match, so two steps awaiting "Name: " need it twice: a
    // match at 0 sets seen to 6, and the second search begins there. One read may bring several
    // prompts, hence the loop.
    while (step < steps.size() && r.err.find(steps[step].await, seen) != std::string::npos) {
      seen = r.err.find(steps[step].await, seen) + steps[step].await.size();
      const std::string& a = steps[step].answer;
      if (::write(master, a.data(), a.size()) < 0) break;
      step++;
    }
  };
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {master, POLLIN, 0}};
    // When a signal interrupts poll, revents keep their initial zeros and the round reads nothing.
    if (::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 && errno != EINTR) break;
    char buf[4096];
    // A hang-up can arrive with output still buffered, so the pipe is read on until read returns
    // 0.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(outp[0], buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n)); else outOpen = false;
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(errp[0], buf, sizeof buf);
      if (n > 0) r.err.append(buf, static_cast<size_t>(n)); else errOpen = false;
    }
    // The terminal's echo of what was typed: read and dropped.
    if (fds[2].revents & POLLIN) (void)!::read(master, buf, sizeof buf);
    feed();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(outp[0]);
  ::close(errp[0]);
  ::close(master);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

PtyResult RunWithTerminalOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& dir, const TerminalRun& how) {
  termios raw{};
  ::cfmakeraw(&raw);
  int outMaster = -1, outSlave = -1, errMaster = -1, errSlave = -1;
  if (::openpty(&outMaster, &outSlave, nullptr, &raw, nullptr) != 0) throw Error("openpty failed");
  // Stays -1 when standard error is a terminal, so the checks before the closes below skip it.
  int errp[2] = {-1, -1};
  if (how.stderrOnTerminal) {
    if (::openpty(&errMaster, &errSlave, nullptr, &raw, nullptr) != 0) throw Error("openpty failed");
  } else if (::pipe2(errp, O_CLOEXEC) != 0) {
    throw Error("pipe failed");
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw Error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::ioctl(outSlave, TIOCSCTTY, 0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(outSlave, 1);
    ::dup2(how.stderrOnTerminal ? errSlave : errp[1], 2);
    ::close(outMaster);
    if (errMaster >= 0) ::close(errMaster);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outSlave);
  if (errSlave >= 0) ::close(errSlave);
  if (errp[1] >= 0) ::close(errp[1]);
  const int errFD = how.stderrOnTerminal ? errMaster : errp[0];
  std::thread during;
  // Started after the fork, since the callback needs the process id.
  if (how.during) during = std::thread(how.during, pid);
  PtyResult r;
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + how.timeout;
  // A terminal's master reads EIO once the program and its children have
  // closed the terminal; a pipe reads 0.
  auto drain = [](int fd, std::string& into, bool& open) {
    // An interrupted or not yet ready read leaves the stream open for the next round; any other
    // error, EIO included, ends it.
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      open = false;
    }
  };
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors. Without this a stream that has ended would report its
    // hang-up at once in each round, and the loop would spin until the other one closes.
    pollfd fds[2] = {{outOpen ? outMaster : -1, POLLIN, 0}, {errOpen ? errFD : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(outMaster, r.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(errFD, r.err, errOpen);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A joinable thread must not be destroyed, so the run returns only once the callback has.
  if (during.joinable()) during.join();
  ::close(outMaster);
  ::close(errFD);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace vux::testsupport
