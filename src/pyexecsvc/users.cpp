// The sandbox users: finding the folders a sandbox user can write, measuring
// and removing what a user owns there, killing a user's processes, and the
// rotation of user ids that hands out only users with nothing left behind.
//
// The walks below run as root through folders that sandbox users write, so
// they never follow a symbolic link: every step is an openat or fstatat
// relative to an open folder with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, and a
// folder opened is checked to be the one that was looked at.
#include "pyexecsvc/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/uuid.h"

namespace vux::pyexecsvc {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

using Key = std::pair<dev_t, ino_t>;
Key KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct Name {
  std::string name;
  unsigned char type;
};

// The names in a folder, read from its start ("." and ".." left out).
bool ReadNames(int fd, std::vector<Name>& out) {
  out.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  std::vector<char> buf(32768);
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), d->d_type});
    }
  }
}

// Opens the folder name in parent, when it is still the one st describes.
Fd OpenDir(int parent, const std::string& name, const struct stat& st) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fd;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || KeyOf(now) != KeyOf(st)) return Fd();
  return fd;
}

// The kernel's own file systems: nothing is stored there, and walking them
// would only cost time.
bool IsPseudoFileSystem(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool OthersMaySearch(const struct stat& st) { return (st.st_mode & S_IXOTH) != 0; }
bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH); }

constexpr int kFindDepth = 128;

struct Finder {
  std::set<Key> seen;
  std::vector<std::string> found;

  void Dir(int fd, const struct stat& self, const std::string& path, int depth) {
    if (OthersMayWrite(self)) found.push_back(path);
    if (depth >= kFindDepth) return;
    std::vector<Name> names;
    if (!ReadNames(fd, names)) return;
    for (const auto& e : names) {
      if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
      if (depth == 0 && (e.name == "proc" || e.name == "sys")) continue;
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A folder that others cannot pass through hides everything below it.
      if (!OthersMaySearch(st)) continue;
      Fd child = OpenDir(fd, e.name, st);
      if (!child) continue;
      if (st.st_dev != self.st_dev && IsPseudoFileSystem(child.get())) continue;
      if (!seen.insert(KeyOf(st)).second) continue;
      Dir(child.get(), st, (path == "/" ? "" : path) + "/" + e.name, depth + 1);
    }
  }
};

// A bound on the work of removing one tree, against a tree that other
// sandbox users keep filling while it is removed.
constexpr uint64_t kRemoveBudget = 4000000;

}  // namespace

// The walk holds at most kMaxFolderDepth folders open: a deeper folder is
// moved up into top under a name of its own and removed from there. Others
// may rename in top meanwhile, so every name is checked to hold the folder
// it held before anything under it is removed.
uint64_t RemoveTree(int top, const std::string& name, Key key) {
  std::set<Key> failed;  // names that could not be removed: never tried twice
  uint64_t lost = 0;     // folders that left their name in top
  std::vector<std::pair<std::string, Key>> work{{name, key}};
  uint64_t budget = kRemoveBudget;
  // A folder being emptied: its names are read once per pass and dealt
  // with in turn; another pass follows a pass that removed something, for
  // names that came in meanwhile.
  struct Level {
    Fd fd;
    std::string name;
    Key key;
    std::vector<Name> names;
    size_t next = 0;
    int passes = 0;
    bool progress = false;
  };
  constexpr int kMaxPasses = 8;
  while (!work.empty()) {
    auto [tree, expected] = std::move(work.back());
    work.pop_back();
    struct stat st;
    if (::fstatat(top, tree.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || KeyOf(st) != expected) {
      lost++;
      continue;
    }
    Fd fd = OpenDir(top, tree, st);
    if (!fd) {
      failed.insert(KeyOf(st));
      continue;
    }
    std::vector<Level> stack;
    stack.push_back(Level{std::move(fd), tree, KeyOf(st)});
    while (!stack.empty()) {
      if (budget == 0) return failed.size() + lost + 1;
      budget--;
      Level& lv = stack.back();
      if (lv.next >= lv.names.size()) {
        if (lv.passes == 0 || (lv.progress && lv.passes < kMaxPasses)) {
          lv.passes++;
          lv.progress = false;
          lv.next = 0;
          if (!ReadNames(lv.fd.get(), lv.names)) lv.names.clear();
          if (!lv.names.empty()) continue;
        }
        // Nothing more can be removed in the folder: remove it.
        Level done = std::move(lv);
        stack.pop_back();
        done.fd = Fd();
        const int parent = stack.empty() ? top : stack.back().fd.get();
        if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
          if (!stack.empty()) stack.back().progress = true;
        } else {
          failed.insert(done.key);
        }
        continue;
      }
      const int cur = lv.fd.get();
      const std::string entry = lv.names[lv.next++].name;
      struct stat cst;
      if (::fstatat(cur, entry.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (failed.count(KeyOf(cst))) continue;
      if (!S_ISDIR(cst.st_mode)) {
        if (::unlinkat(cur, entry.c_str(), 0) == 0 || errno == ENOENT) {
          lv.progress = true;
        } else {
          failed.insert(KeyOf(cst));
        }
        continue;
      }
      if (::unlinkat(cur, entry.c_str(), AT_REMOVEDIR) == 0) {  // it was empty
        lv.progress = true;
        continue;
      }
      if (stack.size() < static_cast<size_t>(kMaxFolderDepth)) {
        Fd child = OpenDir(cur, entry, cst);
        if (!child) {
          failed.insert(KeyOf(cst));
          continue;
        }
        stack.push_back(Level{std::move(child), entry, KeyOf(cst)});  // lv is not used after this
        continue;
      }
      std::string moved = "vux-sweep-" + base::RandomHex(16);
      if (::renameat(cur, entry.c_str(), top, moved.c_str()) == 0) {
        lv.progress = true;
        work.emplace_back(std::move(moved), KeyOf(cst));
      } else {
        failed.insert(KeyOf(cst));
      }
    }
  }
  return failed.size() + lost;
}

namespace {

// One walk over the roots for one user: measures what it owns, or removes
// it.
class Walker {
 public:
  Walker(const SandboxUsers& users, uid_t uid, bool remove) : users_(users), uid_(uid), remove_(remove) {}

  void Root(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    if (!dirs_.insert(KeyOf(st)).second) return;
    Dir(fd.get(), st, 0);
  }

  // The regular files that the user's processes hold open (deleted ones and
  // memory files included) and that the user owns.
  void OpenFiles() {
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<Name> pids, fds;
    if (!proc || !ReadNames(proc.get(), pids)) return;
    for (const auto& p : pids) {
      if (p.name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st;
      if (::fstatat(proc.get(), p.name.c_str(), &st, 0) != 0 || st.st_uid != uid_) continue;
      Fd fdDir(::openat(proc.get(), (p.name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fdDir || !ReadNames(fdDir.get(), fds)) continue;
      for (const auto& f : fds) {
        struct stat fst;
        if (::fstatat(fdDir.get(), f.name.c_str(), &fst, 0) != 0) continue;
        if (!S_ISREG(fst.st_mode) || fst.st_uid != uid_) continue;
        if (files_.insert(KeyOf(fst)).second) held_.bytes += static_cast<uint64_t>(fst.st_blocks) * 512;
      }
    }
  }

  const Holdings& Held() const { return held_; }
  uint64_t Left() const { return left_; }

 private:
  // Whether the user may have made names in a folder that is not its own:
  // one that others may write, or one of another sandbox user, whose
  // permissions that user may change at any time.
  bool MayHold(const struct stat& st) const { return OthersMayWrite(st) || users_.IsSandboxUser(st.st_uid); }

  void Dir(int fd, const struct stat& self, int depth) {
    std::vector<Name> names;
    if (!ReadNames(fd, names)) {
      if (remove_ && MayHold(self)) left_++;
      return;
    }
    // Only where it may make names can the user own anything (names are
    // made, moved and linked only in a folder one may write). Elsewhere
    // only the folders matter, for what may be below them.
    const bool mine_here = MayHold(self) || self.st_uid == uid_;
    for (const auto& e : names) {
      if (!mine_here && e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool owned = st.st_uid == uid_;
      if (owned && remove_) {
        if (S_ISDIR(st.st_mode)) {
          left_ += RemoveTree(fd, e.name, KeyOf(st));
        } else if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
          left_++;
        }
        continue;
      }
      if (owned) {
        held_.entries++;
        if (files_.insert(KeyOf(st)).second) held_.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (!owned && !OthersMaySearch(st) && !users_.IsSandboxUser(st.st_uid)) continue;
      if (depth + 1 > kMaxFolderDepth) {
        // Too deep to walk. The user's own folders count against it; a
        // folder of someone else only keeps a sweep from vouching for the
        // user (a run measured must not be stopped for another's folders).
        if (owned) held_.too_deep = true;
        if (remove_ && MayHold(st)) left_++;
        continue;
      }
      Fd child = OpenDir(fd, e.name, st);
      if (!child) {
        if (remove_ && MayHold(st)) left_++;
        continue;
      }
      if (st.st_dev != self.st_dev && IsPseudoFileSystem(child.get())) continue;
      if (!dirs_.insert(KeyOf(st)).second) continue;
      Dir(child.get(), st, depth + 1);
    }
  }

  const SandboxUsers& users_;
  const uid_t uid_;
  const bool remove_;
  std::set<Key> dirs_, files_;
  Holdings held_;
  uint64_t left_ = 0;
};

// Whether a process of uid other than a zombie is still there.
bool UserHasProcesses(uid_t uid) {
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<Name> pids;
  if (!proc || !ReadNames(proc.get(), pids)) return false;
  for (const auto& p : pids) {
    if (p.name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (::fstatat(proc.get(), p.name.c_str(), &st, 0) != 0 || st.st_uid != uid) continue;
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + p.name + "/stat");
    } catch (const std::exception&) {
      continue;  // gone
    }
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    return true;
  }
  return false;
}

// The folders without repeats (the same folder under two names included).
std::vector<std::string> Distinct(std::vector<std::string> folders) {
  std::set<Key> seen;
  std::vector<std::string> out;
  for (auto& f : folders) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0 || seen.insert(KeyOf(st)).second) out.push_back(std::move(f));
  }
  return out;
}

bool ParseUid(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  for (char c : s) out = out * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

}  // namespace

std::pair<uid_t, uint32_t> ParseSandboxUids(const std::string& text) {
  if (text.empty()) return {kSandboxUidFirst, kSandboxUidCount};
  std::string_view t = text;
  size_t dash = t.find('-');
  uint64_t first = 0, last = 0;
  bool ok = ParseUid(t.substr(0, dash), first);
  if (ok) ok = dash == std::string_view::npos ? (last = first, true) : ParseUid(t.substr(dash + 1), last);
  if (!ok || first < 65536 || last < first || last > 4294967294ull) {
    throw Errorf("{} {} is not a range FIRST-LAST of user ids from 65536 to 4294967294", kSandboxUidsSetting,
                 base::Quote(text));
  }
  return {static_cast<uid_t>(first), static_cast<uint32_t>(last - first + 1)};
}

std::vector<std::string> FindWritableFolders() {
  Finder f;
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!root || ::fstat(root.get(), &st) != 0) return {};
  f.seen.insert(KeyOf(st));
  f.Dir(root.get(), st, "/", 0);
  return f.found;
}

void KillUser(uid_t uid) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork: the child only makes raw system calls until it exits. With the
  // user's identity, kill(-1) reaches every process of that user and no
  // other (nor the child itself).
  pid_t pid = ::vfork();
  if (pid == 0) {
    // kill(-1) is sent only once the identity is the user's: with any other
    // (root's, were the change a no-op) it would reach every process.
    uid_t r = 0, e = 0, s = 0;
    if (uid != 0 && uid != static_cast<uid_t>(-1) && ::syscall(SYS_setresuid, uid, uid, uid) == 0 &&
        ::syscall(SYS_getresuid, &r, &e, &s) == 0 && r == uid && e == uid && s == uid) {
      ::syscall(SYS_kill, -1, SIGKILL);
    }
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A killed process may still be finishing a system call: wait until the
  // user has none left, so that nothing is written after a sweep.
  for (int i = 0; i < 400 && UserHasProcesses(uid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SandboxUsers::SandboxUsers(uid_t first, uint32_t count, std::vector<std::string> roots,
                           std::function<void(const std::string&)> log)
    : first_(first), count_(count), roots_(Distinct(std::move(roots))), log_(std::move(log)) {
  // A sandbox user's processes are killed and its files removed: never root's,
  // and never those of the id that means "no change".
  if (count == 0 || first == 0 || static_cast<uint64_t>(first) + count - 1 >= static_cast<uid_t>(-1)) {
    throw Errorf("sandbox users {}+{} include root or the id -1", first, count);
  }
}

Holdings SandboxUsers::Measure(uid_t uid) const {
  Walker w(*this, uid, false);
  for (const auto& r : roots_) w.Root(r);
  w.OpenFiles();
  return w.Held();
}

uint64_t SandboxUsers::Sweep(uid_t uid) const {
  Walker w(*this, uid, true);
  for (const auto& r : roots_) w.Root(r);
  return w.Left();
}

void SandboxUsers::Settle(uid_t uid, uint64_t left) {
  bool newly_dirty = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = state_.find(uid);
    newly_dirty = left > 0 && (it == state_.end() || it->second != State::kDirty);
    state_[uid] = left > 0 ? State::kDirty : State::kClean;
  }
  if (newly_dirty && log_) {
    log_(fmt::format("[pyexec-service] sandbox user {} keeps {} name(s) that could not be removed; it is not handed "
                     "out until they are gone",
                     uid, left));
  }
}

uid_t SandboxUsers::Acquire() {
  // Users that need a sweep first are tried a few at a time, so that many
  // users with leftovers cannot make every run slow.
  constexpr int kMaxSweeps = 8;
  int sweeps = 0;
  uint32_t tried = 0;
  while (tried < count_ && sweeps < kMaxSweeps) {
    uid_t uid = 0;
    State before = State::kUnknown;
    {
      std::lock_guard<std::mutex> lk(mu_);
      bool found = false;
      for (; tried < count_; tried++) {
        uid = first_ + next_;
        next_ = (next_ + 1) % count_;
        auto it = state_.find(uid);
        before = it == state_.end() ? State::kUnknown : it->second;
        if (before == State::kBusy) continue;
        state_[uid] = State::kBusy;
        tried++;
        found = true;
        break;
      }
      if (!found) break;
    }
    if (before == State::kClean) return uid;
    sweeps++;
    KillUser(uid);
    uint64_t left = Sweep(uid);
    if (left == 0) return uid;
    Settle(uid, left);
  }
  throw Error("no free sandbox user");
}

void SandboxUsers::Release(uid_t uid) {
  uint64_t left = 1;
  try {
    KillUser(uid);
    left = Sweep(uid);
  } catch (const std::exception&) {
  }
  Settle(uid, left);
}

}  // namespace vux::pyexecsvc
