// Isolation of one run by the kernel. Each run gets namespaces of its own:
//
// - PID: its first process (the run's init, made here) sets the run up and
//   then starts the program as its child; when init ends, the kernel ends
//   every process of the run. init dies with the service (a death signal).
// - mount: the host's tree, read-only and without set-user-id or device
//   files, as the root of the run; a fresh /proc, an empty /run (the
//   machine's service sockets live there), a small /dev of its own
//   (null, zero, full, random, urandom, tty) and one tmpfs of
//   kRunStorageBytes for every place the run may write: its folder (in the
//   service's temporary folder), /tmp, /var/tmp and /dev/shm. A write past
//   the bound fails with ENOSPC at once. The mounts vanish with the
//   namespace: nothing is written to, or removed from, the host.
// - network: loopback only. The run's egress proxy listens there; its
//   connections out leave from the service's own namespace.
// - IPC: System V objects and POSIX message queues of the run's own, with
//   bounds of their own, gone with the run.
// - UTS: the host name "localhost".
//
// The program runs as a sandbox user with no supplementary groups, no
// capabilities and no_new_privs, under a system-call filter that refuses the
// kernel's keyrings (which no namespace separates) and new user namespaces
// (in which a run could mount file systems past its bounds).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace vux::pyexecsvc {

// The private storage of one run: bytes and names (files, folders, links)
// of its one tmpfs.
inline constexpr uint64_t kRunStorageBytes = 64ull << 20;
inline constexpr uint64_t kRunStorageNames = 4096;
// The System V shared memory a run may hold, besides its tmpfs.
inline constexpr uint64_t kRunSysVShmBytes = 16ull << 20;
// What a run holds in memory adds up as: its address space (the request's
// memory limit, which the runner sets and which covers the interpreter and
// whatever it maps), plus the pages of its tmpfs and of its System V shared
// memory that are not mapped (at most kRunStorageBytes + kRunSysVShmBytes),
// plus small kernel buffers (16 message queues of 16 KiB, POSIX message
// queues within the user's RLIMIT_MSGQUEUE, pipes and sockets): at most
// memory_mb + 80 MiB and a little.

// The network namespace of one run: loopback only, up.
class RunNetwork {
 public:
  // Throws when the namespace cannot be made.
  static std::unique_ptr<RunNetwork> Make();
  ~RunNetwork();
  RunNetwork(const RunNetwork&) = delete;
  RunNetwork& operator=(const RunNetwork&) = delete;
  // The namespace, for a process to join.
  int fd() const { return fd_; }
  // Runs f on a thread of its own that has joined the namespace, so that
  // the sockets f makes live there; rethrows what f throws.
  void RunInside(const std::function<void()>& f) const;

 private:
  RunNetwork() = default;
  int fd_ = -1;
};

// One program to run isolated.
struct IsolatedRun {
  std::string program;            // the interpreter, an absolute path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment
  std::string dir;                // the run folder: working directory
  // Written into dir before the start, mode 0600, owned by the run's user.
  std::vector<std::pair<std::string, std::string_view>> files;
  uid_t uid = 0;                  // the sandbox user (its group has the same id)
  const RunNetwork* net = nullptr;
  size_t output_cap = 0;          // per stream
  std::chrono::steady_clock::duration timeout{};
  Context ctx = Context::Background();
};

struct IsolatedResult {
  int start_errno = 0;   // the program could not be started: why
  int exit_code = -1;    // -1 when it did not exit by itself
  int signal = 0;        // the signal that ended it
  bool timed_out = false;
  std::string out, err;
};

class Isolation {
 public:
  // Whether this process can isolate runs: it must be root, and the kernel
  // must give it new mount, PID, IPC, UTS and network namespaces. When it
  // cannot, missing says what is missing and the result is null.
  // temp_root: the service's temporary folder (run folders go there).
  static std::unique_ptr<Isolation> Probe(const std::string& temp_root, std::string& missing);

  // Runs one program. Throws when the sandbox cannot be set up; every
  // outcome of the program is a result.
  IsolatedResult Run(const IsolatedRun& run) const;

  // The temporary folder, symbolic links resolved.
  const std::string& TempRoot() const { return temp_root_; }

 private:
  Isolation() = default;
  std::string temp_root_;
  std::vector<sock_filter> filter_;
  bool var_tmp_ = false;  // the host has a folder /var/tmp
  bool mask_run_ = false;  // the host has a folder /run, which the run sees empty
};

}  // namespace vux::pyexecsvc
