/*
 * Reads, writes, copies and removes files and directories, reporting failed system calls as a
 * PathError with the operation, the path and the errno. Content that must not be seen half written
 * goes through AtomicWriteWith, which fills a temp file beside the target and renames it over the
 * target. TempFile and TempDir own a temporary path and delete it on destruction unless Release
 * hands it over. Code that creates a temp entry reports it through Track while a TempMaking is in
 * scope, and calls UntrackTemp once the entry is renamed, released or removed; new code has to
 * keep the two paired.
 */
#include "base/files.h"
#include "base/atomic_write.h"
#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "base/filepath.h"
#include "base/temps.h"

namespace vux::base {

namespace {

[[noreturn]] void ThrowPath(const std::string& op, const std::string& path, int err) {
  throw PathError(op, path, err);
}

// Splits a temp pattern at its last '*' as Go's prefixAndSuffix does.
std::pair<std::string, std::string> PrefixAndSuffix(std::string_view pattern) {
  // A slash would let the pattern place the entry outside the directory the caller chose.
  if (pattern.find('/') != std::string_view::npos) {
    throw Errorf("pattern contains path separator");
  }
  auto pos = pattern.rfind('*');
  // Without a star the digits go at the end. With several, only the last is replaced: "a*b*c"
  // gives "a*b" and "c".
  if (pos == std::string_view::npos) return {std::string(pattern), ""};
  return {std::string(pattern.substr(0, pos)), std::string(pattern.substr(pos + 1))};
}

// Gives the decimal form of a 32-bit value, one to ten digits without padding. Two calls may
// return the same text, so the creators below use calls that fail on an existing name, and try
// again.
std::string RandomDigits() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Fall back on time and address entropy; uniqueness is enforced by O_EXCL.
    static std::atomic<uint32_t> counter{0};
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 2654435761u) ^ static_cast<uint32_t>(getpid());
  }
  return std::to_string(v);
}

std::string DirOrTemp(const std::string& dir) { return dir.empty() ? TempDirPath() : dir; }

// The longest name of one file the file systems take (NAME_MAX).
constexpr size_t kMaxNameBytes = 255;

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string_view cutName(std::string_view s, size_t n) {
  // Past this test s[n] exists and is the first byte to be dropped. While it is a continuation
  // byte the cut moves left: "aé" is three bytes, and n = 2 would split the "é", so n falls to 1
  // and "a" remains.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// "." + name + middle + digits + suffix within kMaxNameBytes: the name
// gives way first, the suffix only when it alone is too long.
std::string hiddenTempName(std::string_view name, std::string_view middle, std::string_view suffix) {
  const std::string digits = RandomDigits();
  // The part that is never shortened. With ".vux-", ten digits and ".tmp" it is 1 + 5 + 10 = 16
  // bytes, which leaves 255 - 16 - 4 = 235 for the name. The check below also keeps the unsigned
  // subtractions from wrapping.
  const size_t fixed = 1 + middle.size() + digits.size();
  if (fixed >= kMaxNameBytes) throw Errorf("temporary name marker too long");
  suffix = cutName(suffix, kMaxNameBytes - fixed);
  return "." + std::string(cutName(name, kMaxNameBytes - fixed - suffix.size())) + std::string(middle) + digits +
         std::string(suffix);
}

// Writes a file through a temp file beside it; fill writes the content.
void AtomicWriteWith(const std::string& path, mode_t mode, const std::function<void(int, const std::string&)>& fill) {
  auto [dir, file] = filepath::Split(path);
  std::string d = dir.empty() ? "." : dir;
  // A path that is empty or ends in a slash names no file to replace.
  if (file.empty()) {
    throw Wrapf(std::make_exception_ptr(PathError("open", path, EISDIR)), "write {}", path);
  }
  // Declared outside the try so that the handler can see it. It is non-empty exactly while a temp
  // file exists that has to be deleted on failure.
  std::string tmp;
  try {
    Fd fd;
    {
      TempMaking making;
      for (int i = 0; i < 10000; i++) {
        // The temp file shares the target's directory because rename cannot cross file systems.
        std::string name = dir + hiddenTempName(file, ".vux-", ".tmp");
        // O_EXCL refuses an existing name, links included, so the file is new. It stays readable
        // by the owner alone until the content is complete and the final mode is set.
        int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f >= 0) {
          tmp = name;
          fd.Reset(f);
          making.Track(name, f);
          break;
        }
        if (errno != EEXIST) ThrowPath("open", name, errno);
      }
    }
    if (tmp.empty()) ThrowPath("open", path, EEXIST);
    // fill borrows the descriptor and must leave it open, as the mode change and the sync still
    // need it. If it throws, the target has not been touched.
    fill(fd.get(), tmp);
    // fchmod sets the mode exactly, whereas a mode given to open would be reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0) ThrowPath("chmod", tmp, errno);
    // The content has to reach the disk before the rename, or a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(fd.get()) != 0) ThrowPath("sync", tmp, errno);
    // Closed explicitly because some file systems report a write error only here, and Fd's
    // destructor would drop it.
    if (fd.Close() != 0) ThrowPath("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Saved at once, as building the message may change errno. The PathError goes in as the
      // cause, so errors::As still finds the number behind this text.
      int e = errno;
      throw Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(e)),
                  std::make_exception_ptr(PathError("rename", path, e)));
    }
    UntrackTemp(tmp);
    // The temp name no longer exists; with tmp empty, the handler will not try to unlink it.
    tmp.clear();
    // Make the rename itself durable; a failure here does not undo the write.
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  } catch (...) {
    if (!tmp.empty()) {
      ::unlink(tmp.c_str());
      UntrackTemp(tmp);
    }
    throw Wrapf(std::current_exception(), "write {}", path);
  }
}

}  // namespace

// write may accept only part of the data, so the loop goes on with the remainder, and a call
// interrupted by a signal is repeated. path serves only the error text.
void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowPath("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ErrnoText(int err) {
  // Null for an unknown number, which then reads "errno N". The first letter is lowered because
  // the text follows a colon: "open x: no such file or directory".
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : fmt::format("errno {}", err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The base class is built before the members, so the message is formatted from op and path before
// they are moved away.
PathError::PathError(std::string op, std::string path, int err)
    : Error(fmt::format("{} {}: {}", op, path, ErrnoText(err))),
      op_(std::move(op)),
      path_(std::move(path)),
      errno_(err) {}

// Looks at the first PathError in the chain of causes, so wrapped errors count too. Only ENOENT
// qualifies; a path that runs through a regular file gives ENOTDIR and yields false.
bool IsNotExist(const std::exception_ptr& e) {
  const PathError* p = errors::As<PathError>(e);
  return p && p->err() == ENOENT;
}

void WriteFileAtomicWith(const std::string& path, mode_t mode,
                         const std::function<void(int fd, const std::string& tmp)>& fill) {
  AtomicWriteWith(path, mode, fill);
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicWriteWith(path, mode, [&](int fd, const std::string& tmp) { WriteAll(fd, data, tmp); });
}

// Truncates and writes in place: readers can see a partial file, and a failure leaves one behind.
// mode applies, less the umask, only when the file is created.
void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (f < 0) ThrowPath("open", path, errno);
  Fd fd(f);
  WriteAll(fd.get(), data, path);
  if (fd.Close() != 0) ThrowPath("close", path, errno);
}

std::string ReadFile(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) ThrowPath("open", path, errno);
  Fd fd(f);
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations. Reading goes on to end of file, since the file
  // may grow and some special files report a size of 0.
  if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowPath("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ThrowPath("mkdir", path, ENOTDIR);
  }
  // No system call takes a name this long: refused before any parent is
  // made for it.
  if (path.size() >= PATH_MAX) ThrowPath("mkdir", path, ENAMETOOLONG);
  // The missing folders, deepest first, found by walking up to the nearest
  // one that exists (a loop, however many levels the path has); then made
  // from the top down.
  std::vector<size_t> missing = {path.size()};
  // For "/a/b/c" with only "/a" present, missing starts as {6}; "/a/b" is absent and adds 4, then
  // "/a" ends the search. Going backwards through the list creates "/a/b" and then "/a/b/c".
  for (size_t end = path.size();;) {
    // The parent: trailing slashes and the last element dropped.
    size_t i = end;
    while (i > 0 && path[i - 1] == '/') i--;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') j--;
    // No parent remains except the root or the current directory.
    if (j <= 1) break;
    end = j - 1;
    std::string parent = path.substr(0, end);
    if (::stat(parent.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      ThrowPath("mkdir", parent, ENOTDIR);
    }
    missing.push_back(end);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string dir = path.substr(0, *it);
    if (::mkdir(dir.c_str(), mode) != 0) {
      int e = errno;
      struct stat st2;
      // Another process may have made the folder in the meantime, which is as good as making it
      // here. lstat means that a link in its place is still an error.
      if (::lstat(dir.c_str(), &st2) == 0 && S_ISDIR(st2.st_mode)) continue;
      ThrowPath("mkdir", dir, e);
    }
  }
}

// mkdir is subject to the umask and leaves an existing folder's mode alone, so chmod sets it
// afterwards. This covers the last folder only, not parents created on the way.
void MkdirPrivate(const std::string& path, mode_t mode) {
  MkdirAll(path, mode);
  if (::chmod(path.c_str(), mode) != 0) ThrowPath("chmod", path, errno);
}

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  // lstat looks at the path itself, so a link to a directory is unlinked and its target left
  // alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    ThrowPath("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowPath("unlinkat", path, errno);
    return;
  }
  // nftw passes no user data to its callback, so the outcome goes through these per-thread
  // variables. Each call resets them first, because first_path still points at the previous call's
  // local string.
  static thread_local int first_err;
  static thread_local std::string* first_path;
  std::string err_path;
  first_err = 0;
  first_path = &err_path;
  auto cb = [](const char* p, const struct stat*, int type, struct FTW*) -> int {
    // FTW_DEPTH visits a directory after its contents, when rmdir can succeed. FTW_PHYS keeps the
    // walk from following links out of the tree.
    int rc = (type == FTW_DP) ? ::rmdir(p) : ::unlink(p);
    if (rc != 0 && errno != ENOENT && first_err == 0) {
      first_err = errno;
      *first_path = p;
    }
    // Zero continues the walk after a failure, so as much as possible is deleted and the first
    // error is thrown at the end.
    return 0;
  };
  if (::nftw(path.c_str(), cb, 32, FTW_DEPTH | FTW_PHYS) != 0 && first_err == 0) {
    if (errno != ENOENT) ThrowPath("unlinkat", path, errno);
  }
  if (first_err != 0) ThrowPath("unlinkat", err_path, first_err);
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return;
  // For a directory with contents, unlink fails because it is a directory and rmdir with
  // ENOTEMPTY; the second is the useful reason and the one reported.
  int e2 = errno;
  // Report the error that fits the kind of file (as Go's os.Remove).
  ThrowPath("remove", path, e2 == ENOTDIR ? e : e2 == ENOENT ? e : e2);
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    throw Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(e)),
                std::make_exception_ptr(PathError("rename", from, e)));
  }
}

// False means that stat failed for whatever reason, including a dangling link or a parent that may
// not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // cleared before each call because storing a name may change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) throw PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }
// Can be true only for an Lstat result, as stat reports on what the link points to.
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }

FileInfo FileInfo::FromStat(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = filepath::Base(path);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

FileInfo Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) ThrowPath("stat", path, errno);
  return FileInfo::FromStat(path, st);
}

FileInfo Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) ThrowPath("lstat", path, errno);
  return FileInfo::FromStat(path, st);
}

// Only ENOENT counts as absence; other failures, such as a denied search permission, still throw.
std::optional<FileInfo> StatIfExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowPath("stat", path, errno);
  }
  return FileInfo::FromStat(path, st);
}

// The source is opened before the destination is touched, so a missing source leaves the
// destination as it was. Without atomic, a failure midway leaves a partial copy.
void CopyFile(const std::string& src, const std::string& dst, mode_t mode, bool atomic) {
  int f = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) ThrowPath("open", src, errno);
  Fd in(f);
  auto copy = [&](int out, const std::string& outpath) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowPath("read", src, errno);
      }
      if (n == 0) break;
      WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), outpath);
    }
  };
  if (atomic) {
    AtomicWriteWith(dst, mode, copy);
    return;
  }
  int o = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (o < 0) ThrowPath("open", dst, errno);
  Fd out(o);
  copy(out.get(), dst);
  if (out.Close() != 0) ThrowPath("close", dst, errno);
}

std::string TempDirPath() {
  const char* t = ::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

// Only makes up a name; nothing is created or checked, so the caller has to deal with a name
// already in use.
std::string RandomName(std::string_view pattern) {
  auto [prefix, suffix] = PrefixAndSuffix(pattern);
  return prefix + RandomDigits() + suffix;
}

std::string HiddenTempName(std::string_view name, std::string_view middle, std::string_view suffix) {
  return hiddenTempName(name, middle, suffix);
}

// ---- TempFile ----

TempFile::TempFile(const std::string& dir, std::string_view pattern) {
  std::string d = DirOrTemp(dir);
  auto [prefix, suffix] = PrefixAndSuffix(pattern);
  if (!d.empty() && d.back() != '/') d += '/';
  TempMaking making;
  for (int i = 0; i < 10000; i++) {
    std::string name = d + prefix + RandomDigits() + suffix;
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      path_ = name;
      fd_ = f;
      making.Track(name, f);
      return;
    }
    // Only a taken name is worth another try. The error shows the pattern with "*" instead of the
    // random name tried last.
    if (errno != EEXIST) ThrowPath("open", d + prefix + "*" + suffix, errno);
  }
  ThrowPath("createtemp", d + prefix + "*" + suffix, EEXIST);
}

TempFile::~TempFile() {
  Close();
  if (!keep_) Remove();
}

// The source ends with no path, no descriptor and keep_ set, so its destructor neither closes nor
// deletes what now belongs here.
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), keep_(o.keep_) {
  o.path_.clear();
  o.fd_ = -1;
  o.keep_ = true;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed and deleted first; once path_ is overwritten nothing would
    // remember it.
    Close();
    if (!keep_) Remove();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    keep_ = o.keep_;
    o.path_.clear();
    o.fd_ = -1;
    o.keep_ = true;
  }
  return *this;
}

void TempFile::Write(std::string_view data) {
  if (fd_ < 0) ThrowPath("write", path_, EBADF);
  WriteAll(fd_, data, path_);
}

void TempFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends ownership of the path but leaves the descriptor open until Close or the destructor.
std::string TempFile::Release() {
  keep_ = true;
  UntrackTemp(path_);
  return path_;
}

// Does not look at keep_; the destructor and the assignment test it before calling. Clearing path_
// makes a second call do nothing.
void TempFile::Remove() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    UntrackTemp(path_);
  }
  path_.clear();
}

// ---- TempDir ----

TempDir::TempDir(const std::string& dir, std::string_view pattern) {
  std::string d = DirOrTemp(dir);
  auto [prefix, suffix] = PrefixAndSuffix(pattern);
  if (!d.empty() && d.back() != '/') d += '/';
  TempMaking making;
  for (int i = 0; i < 10000; i++) {
    std::string name = d + prefix + RandomDigits() + suffix;
    // mkdir fails on an existing name, as O_EXCL does for files, so the folder is new. There is no
    // descriptor to report, hence the -1 passed to Track.
    if (::mkdir(name.c_str(), 0700) == 0) {
      path_ = name;
      making.Track(name, -1);
      return;
    }
    if (errno != EEXIST) ThrowPath("mkdirtemp", d + prefix + "*" + suffix, errno);
  }
  ThrowPath("mkdirtemp", d + prefix + "*" + suffix, EEXIST);
}

TempDir::~TempDir() {
  if (!keep_) Remove();
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), keep_(o.keep_) {
  o.path_.clear();
  o.keep_ = true;
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!keep_) Remove();
    path_ = std::move(o.path_);
    keep_ = o.keep_;
    o.path_.clear();
    o.keep_ = true;
  }
  return *this;
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Release() {
  keep_ = true;
  UntrackTemp(path_);
  return path_;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  // Runs from the destructor and the noexcept assignment, where an escaping exception would end
  // the program; leftovers are accepted instead.
  try {
    RemoveAll(path_);
  } catch (...) {
  }
  UntrackTemp(path_);
  path_.clear();
}

}  // namespace vux::base

namespace vux::base {

// Accepts an existing folder only after checking it. Mode 0755 passes, as 0755 & 022 is 0, and is
// then narrowed to 0700; 0775 leaves 020 and is refused, because others could already have put
// files there.
void EnsurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw PathError("mkdir", path, errno);
  struct stat st;
  // lstat makes a link fail the directory test. The checks come before the chmod, which would
  // follow a link.
  if (::lstat(path.c_str(), &st) != 0) throw PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    throw Errorf("{} is not a private directory of this user (a link, another owner, or writable by others)",
                 path);
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) throw PathError("chmod", path, errno);
}

// parent is created if needed but not checked, so it may be a shared folder. The names nest below
// it, each verified before the next is made inside: {"a", "b"} gives parent/a, then parent/a/b,
// which is returned.
std::string EnsurePrivateDirs(const std::string& parent, std::initializer_list<std::string> names) {
  MkdirAll(parent, 0700);
  std::string dir = parent;
  for (const std::string& name : names) {
    dir = filepath::Join(dir, name);
    EnsurePrivateDir(dir);
  }
  return dir;
}

}  // namespace vux::base
