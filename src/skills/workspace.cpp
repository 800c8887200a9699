// The one road by which the skills open a local path: judged as the kernel
// resolves it (IsWithinWorkspace), checked against what the user approved
// outside the workspace, and opened so that what was judged is what is
// opened. A path inside is opened beneath a descriptor of the working
// directory with no link followed (openat2 with RESOLVE_BENEATH, or one
// element at a time with O_NOFOLLOW where openat2 is missing), so a link
// swapped in after the check fails the open instead of leading out; a path
// outside is opened at the real path that was judged, again with no link
// followed.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/regular_file.h"
#include "base/umask.h"
#include "skills/internal.h"
#include "skills/skills.h"

namespace vux::skills {

namespace fp = base::filepath;

namespace {

thread_local const OutsideGrant* tCurrentGrant = nullptr;

// A path judged for opening: where it really lies and the directory it is
// opened beneath.
struct Judged {
  std::string given;     // as the call named it, for error texts
  std::string resolved;  // where it really lies
  bool within = false;
  std::string root;      // the workspace root, when within
};

Judged judge(const std::string& path) {
  if (path.empty()) throw base::PathError("open", path, ENOENT);
  Judged j;
  j.given = path;
  j.root = workspaceRoot();
  j.resolved = resolveAsKernel(j.root, path);
  j.within = insideRoot(j.root, j.resolved);
  if (!j.within) {
    const OutsideGrant* g = OutsideGrant::Current();
    if (g != nullptr && !g->Allows(j.resolved)) {
      throw Errorf("{} lies outside the workspace ({}) and that access was not approved", path, j.resolved);
    }
  }
  return j;
}

int openat2NoLinks(int dirfd, const std::string& path, int flags, bool beneath) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// Opens (O_PATH) the directory at rel below start, one element at a time
// with no link followed, creating missing ones with mode when asked.
// Returns -1 with errno set on failure; *failedOp tells which call failed.
int walkDirs(int start, const std::string& rel, std::optional<mode_t> create, const char** failedOp) {
  base::Fd cur(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  std::string rest = rel;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string e = rest.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    int fd = ::openat(cur.get(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), e.c_str(), *create) != 0 && errno != EEXIST) {
        *failedOp = "mkdir";
        return -1;
      }
      fd = ::openat(cur.get(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      *failedOp = "open";
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = ENOTDIR;
      *failedOp = "open";
      return -1;
    }
    cur = base::Fd(fd);
  }
  return cur.release();
}

// The directory holding a judged path's last element, and that element
// ("." when the path is the directory it is opened beneath).
struct Place {
  base::Fd dir;
  std::string leaf;
};

Place placeOf(const Judged& j, std::optional<mode_t> createParents) {
  // Inside: beneath the working directory itself, which the root names.
  std::string rel = fp::Rel(j.within ? j.root : "/", j.resolved);  // both clean and absolute
  base::Fd start(::open(j.within ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.get() < 0) throw base::PathError("open", j.given, errno);
  Place p;
  if (rel == ".") {
    p.dir = std::move(start);
    p.leaf = ".";
    return p;
  }
  std::string dirRel = fp::Dir(rel);
  p.leaf = fp::Base(rel);
  int fd = openat2NoLinks(start.get(), dirRel, O_PATH | O_DIRECTORY | O_CLOEXEC, j.within);
  const char* op = "open";
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG || (errno == ENOENT && createParents))) {
    // Without openat2 (an older kernel, a filter that refuses it), or to
    // make what is missing: the same walk, one element at a time. The
    // judged path holds neither links nor "..", so it cannot lead out.
    fd = walkDirs(start.get(), dirRel, createParents, &op);
  }
  if (fd < 0) {
    int e = errno;
    if (std::string_view(op) == "mkdir") throw base::PathError("mkdir", fp::Dir(j.given), e);
    throw base::PathError("open", j.given, e);
  }
  p.dir = base::Fd(fd);
  return p;
}

}  // namespace

OutsideGrant::OutsideGrant(bool allowAll, std::vector<std::string> approved)
    : allowAll_(allowAll), approved_(std::move(approved)), previous_(tCurrentGrant) {
  tCurrentGrant = this;
}

OutsideGrant::~OutsideGrant() { tCurrentGrant = previous_; }

bool OutsideGrant::Allows(const std::string& resolved) const {
  return allowAll_ || std::find(approved_.begin(), approved_.end(), resolved) != approved_.end();
}

const OutsideGrant* OutsideGrant::Current() { return tCurrentGrant; }

std::string readUserFile(const std::string& path) {
  Judged j = judge(path);
  Place p = placeOf(j, std::nullopt);
  int fd = ::openat(p.dir.get(), p.leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", path, errno);
  // Only a regular file: a FIFO would block for good.
  base::RegularFile f = base::RegularFile::Adopt(fd, path);
  bool over = false;
  return f.ReadUpTo(std::numeric_limits<size_t>::max() - 1, &over);
}

void writeUserFile(const std::string& path, std::string_view data, mode_t mode, std::optional<mode_t> parents) {
  Judged j = judge(path);
  Place p = placeOf(j, parents);
  if (p.leaf == ".") throw base::PathError("open", path, EISDIR);
  mode_t perm = mode & ~base::ProcessUmask();
  struct stat st {};
  if (::fstatat(p.dir.get(), p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) throw base::PathError("open", path, EISDIR);
    if (S_ISREG(st.st_mode)) perm = st.st_mode & 07777;
  }
  // A temporary file beside it and one rename: a reader never sees half a
  // file, and whatever is at the name (a link left dangling, say) is
  // replaced, never followed.
  std::string tmp;
  base::Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; attempt++) {
    tmp = base::RandomName("." + p.leaf + ".vux-*");
    out = base::Fd(::openat(p.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) throw base::PathError("open", path, errno);
  }
  if (out.get() < 0) throw base::PathError("open", path, EEXIST);
  auto fail = [&](const char* op, int e) {
    ::unlinkat(p.dir.get(), tmp.c_str(), 0);
    throw base::PathError(op, path, e);
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(out.get(), perm) != 0) fail("chmod", errno);
  if (::fsync(out.get()) != 0) fail("sync", errno);
  if (::close(out.release()) != 0) fail("close", errno);
  if (::renameat(p.dir.get(), tmp.c_str(), p.dir.get(), p.leaf.c_str()) != 0) fail("rename", errno);
  // The rename made durable, where the directory can be read.
  int d = ::openat(p.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace vux::skills
