/*
 * Turns a path or an already open descriptor into an owned descriptor on a regular file, then
 * reads it under a byte limit. Open judges the path with stat, opens it and hands the descriptor
 * to Adopt, whose fstat has the final say. ReadRegularFile chains Open and ReadUpTo and turns an
 * overrun into an exception.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/filepath.h"

namespace vux::base {

namespace {

// Always throws, so a caller that holds a descriptor must close it first, as Adopt does.
[[noreturn]] void refuse(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) throw PathError("read", path, EISDIR);
  throw NotRegularFileError(path, mode);
}

}  // namespace

NotRegularFileError::NotRegularFileError(std::string path, mode_t mode)
    : Error("read " + path + ": not a regular file"), path_(std::move(path)), mode_(mode) {}

FileTooLargeError::FileTooLargeError(std::string path, size_t limit)
    : Error("read " + path + ": larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}

RegularFile::RegularFile(int fd, std::string path, FileInfo info)
    : fd_(fd), path_(std::move(path)), info_(std::move(info)) {}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), info_(std::move(o.info_)) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    info_ = std::move(o.info_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile RegularFile::Adopt(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path, st.st_mode);
  }
  return RegularFile(fd, path, FileInfo::FromStat(path, st));
}

RegularFile RegularFile::Open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("open", path, errno);
  if (!S_ISREG(st.st_mode)) refuse(path, st.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", path, errno);
  return Adopt(fd, path);
}

std::string RegularFile::ReadUpTo(size_t limit, bool* over) {
  std::string out;
  // The extra byte tells a full file from an overlong one: with limit 10, a 10-byte file gives 10
  // and over stays false, while a longer one stops at 11, sets over and is cut back to 10.
  const size_t want = limit + 1;
  // The size is only a hint for the allocation; the loop relies on read returning 0, so a file
  // that grew or shrank since fstat is still read to its actual end or the limit.
  if (info_.size > 0) out.reserve(std::min(want, static_cast<size_t>(info_.size)));
  char buf[65536];
  while (out.size() < want) {
    size_t n = std::min(sizeof buf, want - out.size());
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path_, errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  *over = out.size() > limit;
  if (*over) out.resize(limit);
  return out;
}

std::string ReadRegularFile(const std::string& path, size_t limit) {
  RegularFile f = RegularFile::Open(path);
  bool over = false;
  std::string data = f.ReadUpTo(limit, &over);
  if (over) throw FileTooLargeError(path, limit);
  return data;
}

}  // namespace vux::base
