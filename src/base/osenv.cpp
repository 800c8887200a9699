/*
 * Wraps the C library's environment, directory, host name and terminal calls, handing results back
 * as owned strings or optionals. The directory lookups go through Getenv, which treats unset and
 * empty alike; LookupEnv keeps the two apart. ReadPassword is the stateful part: it saves the
 * terminal mode in globals, turns echo off, reads byte by byte and puts the mode back. Those
 * globals describe one terminal, so calls to it must not overlap.
 */
#include "base/osenv.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/signals.h"

extern char** environ;

namespace vux::base {

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}
std::string Getenv(const std::string& name) { return Getenv(name.c_str()); }

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool EnvIsOne(const std::string& name) { return Getenv(name) == "1"; }

void Setenv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) throw Errorf("setenv: invalid argument");
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string UserHomeDir() {
  std::string h = Getenv("HOME");
  if (h.empty()) throw Errorf("$HOME is not defined");
  return h;
}

namespace {
// An empty variable counts as unset: with HOME=/home/u and no XDG_CONFIG_HOME, the result is
// /home/u/.config.
std::string XdgDir(const char* var, const char* sub) {
  std::string dir = Getenv(var);
  if (dir.empty()) {
    dir = Getenv("HOME");
    if (dir.empty()) throw Errorf("neither ${} nor $HOME are defined", var);
    return dir + "/" + sub;
  }
  if (dir[0] != '/') throw Errorf("path in ${} is relative", var);
  return dir;
}
}  // namespace

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // The zeroed last byte is kept out of the call's reach, so buf stays terminated even if the name
  // is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) throw Error("hostname: " + ErrnoText(errno));
  return buf;
}

std::string Getwd() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) throw Error("getwd: " + ErrnoText(errno));
    // ERANGE means the path did not fit, so the buffer grows from 4096 to 8192 and so on until it
    // does.
    buf.resize(buf.size() * 2);
  }
}

std::string Executable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) throw PathError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating NUL; its return value is the only length.
  buf.resize(static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

bool IsTerminal(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

std::optional<std::pair<int, int>> TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

namespace {

// The terminal mode to put back if a signal ends the process mid-read.
std::atomic<int> g_restore_fd{-1};
struct termios g_restore_mode;
struct sigaction g_old_int, g_old_term;

// The signal stays blocked while its handler runs, so the raise takes effect on return, under the
// old disposition put back just before.
void RestoreAndReraise(int sig) {
  // The exchange lets one party claim the restore: whoever reads a descriptor other than -1 resets
  // the terminal, the others skip it.
  int fd = g_restore_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_restore_mode);
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  ::raise(sig);
}

}  // namespace

std::string ReadPassword(int fd) {
  struct termios old;
  if (::tcgetattr(fd, &old) != 0) throw Error(ErrnoText(errno));
  struct termios noecho = old;
  noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line editing stays with the terminal, and Ctrl-C still raises SIGINT.
  noecho.c_lflag |= ICANON | ISIG;
  // Enter's carriage return arrives as '\n', which ends the read loop.
  noecho.c_iflag |= ICRNL;

  // Put the mode back on a signal: through the signal thread when signals
  // are routed there, else through a handler that then re-raises.
  g_restore_mode = old;
  // Stored after the mode, since a valid descriptor here tells the handler that g_restore_mode is
  // filled in.
  g_restore_fd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = RestoreAndReraise;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  uint64_t cb = OnSignal([](int) {
    int f = g_restore_fd.exchange(-1);
    if (f >= 0) ::tcsetattr(f, TCSANOW, &g_restore_mode);
  });
  auto restore = [&] {
    RemoveSignalCallback(cb);
    int f = g_restore_fd.exchange(-1);
    if (f >= 0) ::tcsetattr(f, TCSANOW, &old);
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGTERM, &g_old_term, nullptr);
  };

  if (::tcsetattr(fd, TCSANOW, &noecho) != 0) {
    // Saved first because the calls in restore() can overwrite errno.
    int e = errno;
    restore();
    throw Error(ErrnoText(e));
  }
  std::string line;
  vux::Context root = RootContext();
  try {
    for (;;) {
      if (root.Done()) throw vux::CanceledError();
      struct pollfd p = {fd, POLLIN, 0};
      // The 100 ms limit brings the loop back to check for cancellation even when nobody types.
      int n = ::poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) throw Error("read password: " + ErrnoText(errno));
      if (n <= 0) continue;
      char c;
      ssize_t r = ::read(fd, &c, 1);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw Error("read password: " + ErrnoText(errno));
      }
      // At end of input c was never written, so r is tested first.
      if (r == 0 || c == '\n') break;
      line.push_back(c);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vux::base
