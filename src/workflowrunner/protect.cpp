// What keeps a run's program from the runner: its secrets, its memory and
// its signals, and what keeps the program's processes within the run.
//
// Without privilege: the callback secret and the token are wiped from the
// runner's environment block, so /proc/<runner>/environ does not show them;
// the runner is not dumpable, so a program of the same user can neither
// read that file nor the runner's memory nor attach to it; and as a child
// subreaper the runner inherits whatever the program leaves behind (a
// process that left the program's group with setsid included) and ends
// every one of them before the final status is sent.
//
// As root, more is needed: root may trace any process (CAP_SYS_PTRACE), so
// that capability is taken from every program the runner starts; and the
// program runs as the first process of a PID namespace of its own with its
// own /proc, where the runner is neither visible nor reachable by a signal,
// and whose end ends every process the program started.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "base/testhooks.h"
#include "workflowrunner/workflowrunner.h"

extern char** environ;

namespace vux::workflowrunner {

namespace {

// Overwrites NAME=value in the environment block itself (what
// /proc/<pid>/environ reads), then takes the entry out of the list.
void wipeVariable(const char* name) {
  const size_t n = std::strlen(name);
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') entries.push_back(*e);
  }
  ::unsetenv(name);
  for (char* entry : entries) std::memset(entry, 0, std::strlen(entry));
}

// CAP_SYS_PTRACE out of the bounding, inheritable and ambient sets, so that
// no program started from here has it. Needs CAP_SETPCAP: without it (not
// root) there is nothing to take.
void dropTraceCapability() {
  ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_PTRACE, 0, 0);
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return;
  constexpr int bit = CAP_SYS_PTRACE;
  if ((data[bit / 32].inheritable & (1u << (bit % 32))) == 0) return;
  data[bit / 32].inheritable &= ~(1u << (bit % 32));
  ::syscall(SYS_capset, &hdr, data);
}

// Every process below this one: the parent of each process, read from
// /proc/<pid>/stat, walked down from ours.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      children.emplace(static_cast<pid_t>(ppid), pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {::getpid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

void ProtectRunner(Config& cfg) {
  // Read by LoadConfig already; the program gets the token through its own
  // environment, never through ours.
  wipeVariable("RUN_CALLBACK_SECRET");
  wipeVariable("VUX_TOKEN");
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  dropTraceCapability();
  cfg.EndDescendants = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  cfg.OwnPIDNamespace = ::geteuid() == 0 && base::TestSetting("VUX_TEST_WORKFLOW_PID_NAMESPACE") != "0";
}

void endDescendants(std::chrono::milliseconds patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The ended ones that were left to us are reaped as they go.
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = descendants();
    if (left.empty() || std::chrono::steady_clock::now() >= until) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vux::workflowrunner
