// Reading a file that someone names (a manifest, a schema, an instruction
// file, an artifact, a script) when only a regular file makes sense: a FIFO
// would block the read for good, a device such as /dev/zero never ends, and
// a file larger than its purpose allows is not read past its limit.
//
// The path is looked at first and anything but a regular file is refused
// without being opened (opening some devices does something); the file is
// then opened without blocking, close-on-exec and never as the controlling
// terminal, and what was opened is checked again with fstat, so a name
// swapped for a FIFO or a device in between is refused as well. Symbolic
// links are followed to what they lead to, and judged by that.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/errors.h"
#include "base/files.h"

namespace vux::base {

// The path names something other than a regular file or a directory (a
// FIFO, a device, a socket): "read X: not a regular file". A directory is a
// PathError("read", X, EISDIR), "read X: is a directory", as a read of it
// would say.
class NotRegularFileError : public Error {
 public:
  NotRegularFileError(std::string path, mode_t mode);
  const std::string& path() const noexcept { return path_; }
  mode_t mode() const noexcept { return mode_; }  // the st_mode seen

 private:
  std::string path_;
  mode_t mode_;
};

// The file holds more than the reader's limit: "read X: larger than N bytes".
class FileTooLargeError : public Error {
 public:
  FileTooLargeError(std::string path, size_t limit);
  size_t limit() const noexcept { return limit_; }

 private:
  size_t limit_;
};

// An open regular file; the descriptor closes with it.
class RegularFile {
 public:
  // Throws PathError ("open X: no such file or directory", "read X: is a
  // directory") or NotRegularFileError.
  static RegularFile Open(const std::string& path);
  // Takes a descriptor opened by the caller (opened without blocking; by
  // openat, say) and keeps it only when fstat shows a regular file; path
  // names it in errors. The descriptor is closed when it is refused.
  static RegularFile Adopt(int fd, const std::string& path);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // fstat of what was opened.
  const FileInfo& info() const { return info_; }

  // Reads from the current offset up to the end, at most limit + 1 bytes;
  // over is set when there was more than limit. Throws PathError ("read X:
  // ...").
  std::string ReadUpTo(size_t limit, bool* over);

 private:
  RegularFile(int fd, std::string path, FileInfo info);
  int fd_ = -1;
  std::string path_;
  FileInfo info_;
};

// The whole of a regular file of at most limit bytes; a longer one throws
// FileTooLargeError after reading limit + 1 bytes, no more.
std::string ReadRegularFile(const std::string& path, size_t limit);

}  // namespace vux::base
