// File-system helpers: atomic writes, Go-like error texts, temp files and
// directories by pattern, stat helpers.
//
// Errors carry Go's os package texts: "open X: no such file or directory",
// "mkdir X: permission denied", and so on (op, path, strerror in lower case).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace vux::base {

// A failed system call on a path: "<op> <path>: <reason>" (Go's *PathError).
class PathError : public Error {
 public:
  PathError(std::string op, std::string path, int err);
  const std::string& op() const noexcept { return op_; }
  const std::string& path() const noexcept { return path_; }
  int err() const noexcept { return errno_; }  // the errno value

 private:
  std::string op_, path_;
  int errno_;
};

// Go's text for an errno value: strerror in lower case ("no such file or
// directory", "permission denied", "file exists").
std::string ErrnoText(int err);

// True when the error chain holds a PathError (or ProcessError carrying an
// errno) with ENOENT: Go's errors.Is(err, fs.ErrNotExist).
bool IsNotExist(const std::exception_ptr& e);

// Writes data to path through a temp file in the same directory (unique
// ".<base>.vux-*" name), fsync, chmod to mode, rename over path, fsync of the
// directory. On any failure the temp file is removed and a wrapped error is
// thrown; the old content of path is left untouched.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes data in place (O_TRUNC|O_CREAT); a new file gets mode (subject to the
// umask, as Go's os.WriteFile), an existing one keeps its mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of data to the descriptor, repeating short writes; throws
// PathError("write", path, errno).
void WriteAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file. Throws PathError ("open X: no such file or directory").
std::string ReadFile(const std::string& path);

// Creates path and any missing parents with mode (Go's os.MkdirAll). An
// existing directory is fine; an existing non-directory is "mkdir X: not a
// directory". However many levels path has, no stack is used per level; a
// path of PATH_MAX bytes or more is refused ("file name too long") before
// any folder is made.
void MkdirAll(const std::string& path, mode_t mode);

// Creates a directory with exactly mode (chmod after mkdir, so the umask does
// not matter). An existing directory gets its mode set too.
void MkdirPrivate(const std::string& path, mode_t mode = 0700);

// A directory in a place other users may reach (the temporary directory, a
// shared spool): created 0700 when missing, and accepted only when lstat
// shows a real directory (not a link) owned by this user that no one else
// can write to; it is then made 0700. Throws PathError for a failed system
// call and "X is not a private directory of this user (...)" otherwise.
void EnsurePrivateDir(const std::string& path);
// A private folder some levels below parent (a user cache, the temporary
// directory): parent and its missing parents are made as MkdirAll does
// (0700), then each of names in turn, below the one before, is made or
// accepted as EnsurePrivateDir says. Returns the last folder's path.
std::string EnsurePrivateDirs(const std::string& parent, std::initializer_list<std::string> names);

// Removes path and everything under it; a missing path is not an error.
void RemoveAll(const std::string& path);
// Removes one file or empty directory; throws PathError ("remove X: ...").
void Remove(const std::string& path);
// rename(2) with a PathError-like message "rename A B: reason".
void Rename(const std::string& from, const std::string& to);

bool Exists(const std::string& path);     // follows symlinks
bool IsDir(const std::string& path);      // follows symlinks
bool IsRegular(const std::string& path);  // follows symlinks
// The names in a directory ("." and ".." left out), sorted, as Go's
// os.ReadDir gives them; throws PathError ("open X: ...", "readdirent X: ...").
std::vector<std::string> ReadDirNames(const std::string& dir);

struct FileInfo {
  std::string name;  // base name of the path given
  int64_t size = 0;
  mode_t mode = 0;   // full st_mode (type bits included)
  mode_t perm() const { return mode & 07777; }
  std::chrono::system_clock::time_point mtime;
  dev_t dev = 0;
  ino_t ino = 0;
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
  // Same device and inode (Go's os.SameFile).
  bool SameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
  // What a stat of path found.
  static FileInfo FromStat(const std::string& path, const struct stat& st);
};

// stat(2) / lstat(2); throw PathError ("stat X: no such file or directory").
FileInfo Stat(const std::string& path);
FileInfo Lstat(const std::string& path);
// Like Stat but returns nullopt for a missing path (other errors throw).
std::optional<FileInfo> StatIfExists(const std::string& path);

// Copies the bytes of src to dst (created or truncated, mode given) through an
// atomic write when atomic is true.
void CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0644,
              bool atomic = true);

// The directory for temporary files: $TMPDIR, else "/tmp" (Go's os.TempDir).
std::string TempDirPath();

// Replaces the last "*" in pattern by a random string (or appends one when no
// "*"), as Go's os.CreateTemp does. Exposed for callers that make names for
// other tools (e.g. an output an external program writes).
std::string RandomName(std::string_view pattern);
// A name for a hidden temporary sibling of the file `name`: "." + name +
// middle + random digits + suffix, with name cut short (at a character
// boundary) so that the whole fits the 255 bytes a file name may hold.
std::string HiddenTempName(std::string_view name, std::string_view middle, std::string_view suffix);

// A temporary file created (O_EXCL, mode 0600) from a pattern like Go's
// os.CreateTemp(dir, "vux-*.mp4"): dir "" means TempDirPath(). The file is
// closed and removed on destruction unless Release() was called.
class TempFile {
 public:
  TempFile(const std::string& dir, std::string_view pattern);
  ~TempFile();
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of data at the current offset; throws on failure.
  void Write(std::string_view data);
  // Closes the descriptor (the file stays until destruction). Idempotent.
  void Close();
  // Keeps the file: it is no longer removed on destruction. Returns the path.
  std::string Release();
  // Removes the file now (idempotent).
  void Remove();

 private:
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
};

// A temporary directory made (mode 0700) from a pattern like Go's
// os.MkdirTemp(dir, "vux-*"). Removed with all its content on destruction
// unless released.
class TempDir {
 public:
  TempDir(const std::string& dir, std::string_view pattern);
  explicit TempDir(std::string_view pattern = "vux-*") : TempDir("", pattern) {}
  ~TempDir();
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(std::string_view name) const;
  std::string Release();
  void Remove();

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace vux::base
