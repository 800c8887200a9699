// The processes a runtime child leaves about: its descendants, and whatever
// still holds the pipes of its standard streams, found through /proc. They
// are stopped together with the child, so that no helper that left the
// child's process group keeps a run waiting on a stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

namespace vux::motionrt {

// A process as found at one moment: its pid, and its start time (clock
// ticks since boot), which tells it apart from a later process given the
// same pid.
struct foundProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  bool operator<(const foundProcess& o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
};

// The processes descending from root (its children, their children...) now.
std::vector<foundProcess> descendantsOf(pid_t root);
// The processes other than this one that hold a descriptor of one of the
// pipes (by inode) now.
std::vector<foundProcess> pipeHolders(const std::vector<ino_t>& pipes);
// Sends sig to each process that is still the one found; a process that has
// ended, whose pid now names another, or that is in the process group
// exceptGroup (signalled as a group already) is left alone.
void signalFound(const std::set<foundProcess>& procs, int sig, pid_t exceptGroup);

}  // namespace vux::motionrt
