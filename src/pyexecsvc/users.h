// The sandbox users: a range of user ids, each run as one of them (a
// service running as root; the process limit then binds, and runs cannot
// signal, trace or read each other or the service), and what keeps one
// run's files from reaching another. A sandbox user can write in
// its run folder and in every folder that anyone may write (the temporary
// folders, the shared-memory folder, ...). After a run every process of its
// user is killed and everything the user owns in those places is removed;
// a user is handed out again only once nothing of it is left. While a run
// is going, what its user owns there is measured, so that a run can be
// stopped when it writes too much.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vux::pyexecsvc {

// The default range of sandbox users, and its setting ("FIRST-LAST").
inline constexpr uid_t kSandboxUidFirst = 200000;
inline constexpr uint32_t kSandboxUidCount = 4096;
inline constexpr const char* kSandboxUidsSetting = "PYEXEC_SANDBOX_UIDS";

// What one run may hold at a time in the places its user can write (its
// folder included) and in the files its processes keep open: bytes of
// storage, names (files, folders, links, ...) and the depth of the folders
// it makes.
inline constexpr uint64_t kMaxRunBytes = 64ull << 20;
inline constexpr uint64_t kMaxRunEntries = 4096;
inline constexpr int kMaxFolderDepth = 32;

// "" gives the default range. Throws on anything but "FIRST" or
// "FIRST-LAST" with 65536 <= FIRST <= LAST <= 4294967294: the ids of
// ordinary accounts (and nobody) are never used, since everything of a
// sandbox user is killed and removed.
std::pair<uid_t, uint32_t> ParseSandboxUids(const std::string& text);

// The folders that a user who shares no group with anyone can create names
// in: writable and searchable by others, and reachable from "/" through
// folders that others may search. Every file system is walked except the
// kernel's pseudo ones (proc, sysfs, cgroup, devpts, ...).
std::vector<std::string> FindWritableFolders();

// What a user owns: bytes counts each file's allocated storage once.
struct Holdings {
  uint64_t bytes = 0;
  uint64_t entries = 0;
  bool too_deep = false;  // folders nested deeper than kMaxFolderDepth
};

// Removes the folder name in top, when it still is the folder key (device,
// inode) that the caller looked at, and everything in it; a name that holds
// anything else by then is left alone. The number of names that could not be
// removed or no longer held what they held.
uint64_t RemoveTree(int top, const std::string& name, std::pair<dev_t, ino_t> key);

// Sends SIGKILL to every process of uid (from a short-lived child that takes
// the user's identity, so the kill reaches exactly that user's processes).
void KillUser(uid_t uid);

class SandboxUsers {
 public:
  // roots: the folders that are swept and measured.
  SandboxUsers(uid_t first, uint32_t count, std::vector<std::string> roots,
               std::function<void(const std::string&)> log);

  // A user for one run. One that this process has not swept clean since it
  // last ran (never used here, or left with something) first has its
  // processes killed and its things removed; when something of it remains
  // it is passed over. Throws "no free sandbox user".
  uid_t Acquire();
  // The run is over: its processes are killed and its things removed. A
  // user that keeps something is not handed out until a later sweep finds
  // nothing.
  void Release(uid_t uid);

  // What uid owns in the roots and in the files its processes hold open.
  Holdings Measure(uid_t uid) const;
  // Removes everything uid owns in the roots (its processes must be gone);
  // the number of names that could not be removed or checked.
  uint64_t Sweep(uid_t uid) const;

  bool IsSandboxUser(uid_t uid) const { return uid >= first_ && uid - first_ < count_; }
  uid_t First() const { return first_; }
  uint32_t Count() const { return count_; }
  const std::vector<std::string>& Roots() const { return roots_; }

 private:
  enum class State : uint8_t { kUnknown, kClean, kBusy, kDirty };
  void Settle(uid_t uid, uint64_t left);

  const uid_t first_;
  const uint32_t count_;
  const std::vector<std::string> roots_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::unordered_map<uid_t, State> state_;  // absent: kUnknown
  uint32_t next_ = 0;
};

}  // namespace vux::pyexecsvc
