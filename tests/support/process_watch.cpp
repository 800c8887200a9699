/*
 * Reads a process's state from Linux's /proc and polls conditions against the steady clock, so
 * that tests can wait for other processes.
 */
#include "support/process_watch.h"

#include <thread>

#include "base/files.h"

namespace vux::testsupport {

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat;
  try {
    stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  // The command name before the state letter may itself contain ") ", so the last one is taken.
  size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vux::testsupport
