#include "base/temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/testhooks.h"

namespace vux::base {

namespace {

constexpr auto kDefaultGrace = std::chrono::seconds(10);
constexpr int kMaxDepth = 64;

struct Registry {
  std::mutex mu;
  std::map<std::string, int> entries;  // path -> descriptor holding the lock (-1: none)
};

// Never destroyed: threads may still make or remove entries while the
// process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Removes everything inside the folder open at dfd (not the folder itself),
// relative to descriptors: a link inside is removed, never followed.
bool removeTreeAt(int dfd, int depth) {
  if (depth > kMaxDepth) return false;
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  // The duplicate shares the position of dfd, which an earlier pass may
  // have left at the end.
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  bool ok = true;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      ok = removeTreeAt(sub, depth + 1) && ok;
      ::close(sub);
      if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  return ok;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes one registered entry. A child process killed a moment ago may
// still be writing into a folder: it is emptied again a few times.
void removeEntry(const std::string& path, int fd) {
  struct stat held {};
  const bool haveHeld = fd >= 0 && ::fstat(fd, &held) == 0;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return;
  // Something else stands at the path now (ours was renamed or removed).
  if (haveHeld && !sameFile(held, now)) return;
  if (!S_ISDIR(now.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  for (int attempt = 0; attempt < 5; attempt++) {
    if (haveHeld) {
      removeTreeAt(fd, 0);
    } else {
      try {
        RemoveAll(path);
      } catch (const std::exception&) {
      }
    }
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int64_t nowNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

}  // namespace

TempMaking::TempMaking() { registry().mu.lock(); }

TempMaking::~TempMaking() { registry().mu.unlock(); }

void TempMaking::Track(const std::string& path, int fd) {
  int held = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0)
                     : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (held >= 0 && ::flock(held, LOCK_SH | LOCK_NB) != 0) {
    ::close(held);
    held = -1;
  }
  Registry& r = registry();  // already locked by the constructor
  auto [it, fresh] = r.entries.emplace(path, held);
  if (!fresh) {
    if (it->second >= 0) ::close(it->second);
    it->second = held;
  }
}

void UntrackTemp(const std::string& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.entries.find(path);
  if (it == r.entries.end()) return;
  if (it->second >= 0) ::close(it->second);
  r.entries.erase(it);
}

std::vector<std::string> TrackedTemps() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<std::string> out;
  for (const auto& [path, fd] : r.entries) out.push_back(path);
  return out;
}

void RemoveTempsAtExit() {
  Registry& r = registry();
  // Kept locked: the process ends right after this, and no thread may make
  // another entry meanwhile.
  r.mu.lock();
  // In path order a folder comes before the entries registered inside it,
  // which then go with it.
  for (const auto& [path, fd] : r.entries) removeEntry(path, fd);
}

std::chrono::milliseconds StaleTempGrace() {
  std::string v = TestSetting("VUX_TEST_TEMP_SWEEP_GRACE_MS");
  int64_t ms = 0;
  if (!v.empty()) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec == std::errc() && p == v.data() + v.size() && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return kDefaultGrace;
}

int SweepStaleTemps(const std::string& dir, const std::vector<std::string>& patterns,
                    std::chrono::milliseconds grace) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  std::vector<std::string> names;
  {
    int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (d == nullptr) {
      if (dup >= 0) ::close(dup);
      ::close(dfd);
      return 0;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      for (const std::string& p : patterns) {
        if (filepath::MatchNoThrow(p, n)) {
          names.emplace_back(n);
          break;
        }
      }
    }
    ::closedir(d);
  }
  const uid_t me = ::geteuid();
  const int64_t now = nowNanos();
  const int64_t graceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
  int removed = 0;
  for (const std::string& n : names) {
    int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;  // a link, or nothing we may open
    struct stat st {};
    bool take = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == me;
    if (take) {
      int64_t changed = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
      take = now - changed >= graceNs;
    }
    // A process that uses the entry holds a lock on it.
    if (take) take = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat again {};
    if (take) take = ::fstatat(dfd, n.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, again);
    if (take) {
      if (S_ISDIR(st.st_mode)) {
        removeTreeAt(fd, 0);
        if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) == 0) removed++;
      } else if (::unlinkat(dfd, n.c_str(), 0) == 0) {
        removed++;
      }
    }
    ::close(fd);
  }
  ::close(dfd);
  return removed;
}

}  // namespace vux::base
