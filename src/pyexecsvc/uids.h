// The sandbox users: a range of user ids from which every isolated run takes
// one of its own for as long as it runs.
//
// A run lives in namespaces of its own (processes, files, network, IPC), so
// its user id is not what keeps runs apart: it makes the run an unprivileged
// user towards the system, and no other run of this service holds the same
// id at the same time. Nothing is ever killed or removed by user id, so two
// services given the same range cannot harm each other's runs; what such
// runs share is only the kernel's per-user accounting (the process count,
// message-queue bytes, inotify instances and watches, pending signals).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vux::pyexecsvc {

// The default range of sandbox users, and its setting ("FIRST-LAST").
inline constexpr uid_t kSandboxUidFirst = 200000;
inline constexpr uint32_t kSandboxUidCount = 4096;
inline constexpr const char* kSandboxUidsSetting = "PYEXEC_SANDBOX_UIDS";

// "" gives the default range. Throws on anything but "FIRST" or
// "FIRST-LAST" with 65536 <= FIRST <= LAST <= 4294967294: the ids of
// ordinary accounts (and nobody) are never used.
std::pair<uid_t, uint32_t> ParseSandboxUids(const std::string& text);

// The ids of one service: each handed to one run at a time, in turn.
class UidPool {
 public:
  // Throws when the range holds root or the id -1 (which means "unchanged"
  // to setresuid).
  UidPool(uid_t first, uint32_t count);

  // A free id; throws, naming the setting, when every id is held by a run.
  uid_t Acquire();
  void Release(uid_t uid);

  uid_t First() const { return first_; }
  uint32_t Count() const { return count_; }
  uid_t Last() const { return first_ + (count_ - 1); }

 private:
  const uid_t first_;
  const uint32_t count_;
  std::mutex mu_;
  std::vector<bool> busy_;
  uint32_t next_ = 0;
};

// Holds one id of a pool for the life of a run.
class UidLease {
 public:
  explicit UidLease(UidPool& pool) : pool_(pool), uid_(pool.Acquire()) {}
  ~UidLease() { pool_.Release(uid_); }
  UidLease(const UidLease&) = delete;
  UidLease& operator=(const UidLease&) = delete;
  uid_t uid() const { return uid_; }

 private:
  UidPool& pool_;
  uid_t uid_;
};

}  // namespace vux::pyexecsvc
