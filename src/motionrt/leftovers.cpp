#include "motionrt/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vux::motionrt {

namespace {

struct procStat {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t start = 0;
  char state = '?';
};

// The parent, state and start time of /proc/<pid>/stat: the fields after
// the command name in parentheses (which may itself hold ") ").
std::optional<procStat> readStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  std::vector<std::string_view> fields;
  size_t i = close + 1;
  while (i < text.size() && fields.size() < 20) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20) return std::nullopt;
  procStat s;
  s.state = fields[0].empty() ? '?' : fields[0][0];
  s.ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  s.pgrp = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  s.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return s;
}

// Calls f with each numeric entry of dir (pids, descriptors).
template <typename F>
void eachNumber(const std::string& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    f(v);
  }
  ::closedir(d);
}

}  // namespace

std::vector<foundProcess> descendantsOf(pid_t root) {
  std::multimap<pid_t, foundProcess> children;
  eachNumber("/proc", [&](long pid) {
    if (auto s = readStat(static_cast<pid_t>(pid))) {
      children.emplace(s->ppid, foundProcess{static_cast<pid_t>(pid), s->start});
    }
  });
  std::vector<foundProcess> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      // A pid seen twice would be a cycle in a list that changed under us.
      if (std::any_of(out.begin(), out.end(), [&](const foundProcess& f) { return f.pid == it->second.pid; })) continue;
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

std::vector<foundProcess> pipeHolders(const std::vector<ino_t>& pipes) {
  std::vector<std::string> names;
  for (ino_t ino : pipes) names.push_back("pipe:[" + std::to_string(ino) + "]");
  std::vector<foundProcess> out;
  const pid_t self = ::getpid();
  eachNumber("/proc", [&](long pid) {
    if (pid == self) return;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool holds = false;
    eachNumber(fdDir, [&](long fd) {
      if (holds) return;
      char target[64];
      std::string link = fdDir + "/" + std::to_string(fd);
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return;
      std::string_view t(target, static_cast<size_t>(n));
      holds = std::find(names.begin(), names.end(), t) != names.end();
    });
    if (!holds) return;
    if (auto s = readStat(static_cast<pid_t>(pid))) out.push_back({static_cast<pid_t>(pid), s->start});
  });
  return out;
}

void signalFound(const std::set<foundProcess>& procs, int sig, pid_t exceptGroup) {
  // Still the process found, alive, and not one the group's signal reached.
  auto same = [&](const foundProcess& p) {
    auto s = readStat(p.pid);
    return s && s->start == p.start && s->state != 'Z' && s->pgrp != exceptGroup;
  };
  for (const foundProcess& p : procs) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // Pinned by a pidfd, the process checked is the one signalled.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (pidfd >= 0) {
      if (same(p)) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
      ::close(pidfd);
      continue;
    }
    if (errno == ESRCH) continue;
#endif
    if (same(p)) ::kill(p.pid, sig);
  }
}

}  // namespace vux::motionrt
