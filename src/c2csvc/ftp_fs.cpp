// The file system a camera sees over FTP: its session's spool folder, with
// folders made on demand, listings that never fail, uploaded files that
// still answer lookups after their spool copy was freed, RAW and non-media
// uploads refused at open, a per-file byte cap, and the ingest of every
// cleanly finished upload. The RAW and type rules are shared with SFTP.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "c2csvc/internal.h"
#include "upload/upload.h"

namespace vux::c2csvc {

namespace {

// Entries are lower case and keep the leading dot, the form lowerExt returns; an entry in any
// other form would never match.
const std::set<std::string>& rawExtensions() {
  static const std::set<std::string> s = {".arw", ".raf", ".nef", ".cr2", ".cr3", ".dng", ".orf",
                                          ".rw2", ".raw", ".srw", ".pef", ".3fr", ".nrw"};
  return s;
}

}  // namespace

// GetHandle refuses a download with this text when the spool file is missing but the session still
// has an ingest record for the path. The escaped bytes are the UTF-8 form of a dash.
const char* const kAlreadyUploaded =
    "file already uploaded \xe2\x80\x94 its local copy has been freed and is not re-downloadable";

std::string capExceeded(int64_t max) { return fmt::format("file exceeds the {}-byte limit", max); }

bool isRawExtension(const std::string& ext) { return rawExtensions().count(ext) > 0; }

// The path is cut to its last component first, so a dot in a folder name does not count:
// "/DCIM/A.JPG" gives ".jpg", "/a.b/IMG" gives "". A name whose only dot comes first, such as
// ".raw", is all extension.
std::string lowerExt(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holds for bytes above 127 where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Returns quietly for an accepted path and throws for a refused one. The RAW test comes first, so
// a RAW file stays refused even where its content type would count as an image.
void checkUploadAllowed(const std::string& prefix, const std::string& virtualPath) {
  std::string ext = lowerExt(virtualPath);
  if (isRawExtension(ext)) {
    base::Logf("{}: REJECT {} \xe2\x80\x94 RAW format {} is not supported (set camera to JPEG/HEIF)", prefix,
               base::Quote(virtualPath), base::Quote(ext));
    throw Errorf(
        "RAW transfer is not supported \xe2\x80\x94 set the camera's FTP transfer target to JPEG/HEIF (got {})", ext);
  }
  std::string ct = upload::ContentTypeFor(virtualPath);
  // rfind with position 0 can match only at the start, which makes each test a prefix test.
  if (ct.rfind("image/", 0) != 0 && ct.rfind("video/", 0) != 0 && ct.rfind("audio/", 0) != 0) {
    base::Logf("{}: REJECT {} \xe2\x80\x94 unsupported content type {}", prefix, base::Quote(virtualPath),
               base::Quote(ct));
    throw Errorf("unsupported file type {} \xe2\x80\x94 only photos, videos, and audio are accepted",
                 base::Quote(ext));
  }
}

ftp::FileInfo infoOf(const std::string& name, const struct stat& st) {
  ftp::FileInfo fi;
  fi.name = name;
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  // Seconds and nanoseconds are added before the cast, so the time loses only what the system
  // clock's own tick cannot hold.
  fi.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

// Touches no disk: size and mode are fixed, and ReadDir uses the result to keep a listing from
// being empty.
ftp::FileInfo syntheticDirInfo(const std::string& name, std::chrono::system_clock::time_point t) {
  ftp::FileInfo fi;
  fi.name = name;
  fi.size = 4096;
  fi.mode = S_IFDIR | 0755;
  fi.modTime = t;
  return fi;
}

ftp::FileInfo ingestedFileInfo(const std::string& name, const ingestedFileMeta& m) {
  ftp::FileInfo fi;
  fi.name = name;
  fi.size = m.size;
  fi.mode = S_IFREG | 0600;
  fi.modTime = m.modTime;
  return fi;
}

std::string logPrefix(const char* kind, const session& s) {
  return fmt::format("[c2c] {} {} ({})", kind, s.connID, base::Quote(s.username));
}

// Tests each folder between root and real, but not the last component, which callers cover with
// lstat or O_NOFOLLOW. With root "/s" and real "/s/a/b.jpg", only "/s/a" is tested. Only lengths
// are compared, so real must already begin with root.
void checkNoLinks(const std::string& root, const std::string& real) {
  if (real.size() <= root.size()) return;
  std::string rest = real.substr(root.size());
  size_t pos = 0;
  // Searching from pos + 1 steps over the slash just handled, and at first over the one that
  // begins rest.
  while ((pos = rest.find('/', pos + 1)) != std::string::npos) {
    std::string part = root + rest.substr(0, pos);
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) return;  // missing: nothing to follow
    if (S_ISLNK(st.st_mode)) throw base::PathError("open", real, ELOOP);
  }
}

namespace {

std::string restartPastEnd(int64_t offset, int64_t size) {
  return fmt::format("restart offset {} is beyond the end of the file ({} bytes)", offset, size);
}

// The spool file of one FTP upload.
class spoolFile : public ftp::Handle {
 public:
  // Takes ownership of fd. max_ reads the session through sess_, since s is empty once moved from;
  // this relies on sess_ being declared before max_.
  spoolFile(int fd, std::shared_ptr<session> s, std::string virt, std::string real, int64_t pos)
      : fd_(fd), sess_(std::move(s)), virtual_(std::move(virt)), real_(std::move(real)), pos_(pos),
        max_(sess_->cfg.MaxFileBytes) {}
  // Closes the descriptor only if Close was never reached; an upload dropped this way is not
  // ingested.
  ~spoolFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  size_t Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) throw base::PathError("read", real_, errno);
    return static_cast<size_t>(r);
  }

  // The cap applies to the position in the file, not to the bytes of this transfer. With a cap of
  // 1000 and a resume at 900, a buffer of 100 bytes passes and one of 101 is refused whole.
  // Testing pos_ > max_ first keeps the subtraction from going negative and turning into a huge
  // unsigned value. A cap of zero or less means no limit.
  size_t Write(const char* buf, size_t n) override {
    // pos and n are never negative; the comparison cannot overflow.
    if (max_ > 0 && (pos_ > max_ || static_cast<uint64_t>(n) > static_cast<uint64_t>(max_ - pos_))) {
      throw ftp::StorageExceeded(capExceeded(max_));
    }
    // pwrite may take fewer bytes than asked, so pos_ moves by what was written and the caller
    // gets that count.
    ssize_t w = ::pwrite(fd_, buf, n, pos_);
    if (w < 0) throw base::PathError("write", real_, errno);
    pos_ += w;
    if (w > 0) wrote_ = true;
    return static_cast<size_t>(w);
  }

  // Sets both positions: the descriptor's own, which Read uses, and pos_, which Write uses.
  void Seek(int64_t offset) override {
    if (offset < 0) throw Error("seek: invalid offset");
    if (::lseek(fd_, offset, SEEK_SET) < 0) throw base::PathError("seek", real_, errno);
    pos_ = offset;
  }

  // Only stores the error; Close acts on it, so this must be called before Close.
  void TransferError(std::exception_ptr err) override { transferErr_ = std::move(err); }

  // Closes the descriptor before finishUpload gets the file. A second call throws EINVAL, so the
  // ingest cannot run twice from one handle.
  void Close() override {
    if (fd_ < 0) throw base::PathError("close", real_, EINVAL);
    int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor does not close the same number again
    // after a failure, when another thread may already have been given it.
    fd_ = -1;
    if (rc != 0) throw base::PathError("close", real_, errno);
    // Nothing written in this transfer means no ingest, even when a resumed file already holds
    // bytes.
    if (!wrote_) return;
    std::string prefix = logPrefix("conn", *sess_);
    if (transferErr_) {
      base::Logf("{}: {}: transfer interrupted ({}) \xe2\x80\x94 keeping partial spool for resume", prefix,
                 base::Quote(virtual_), ErrorText(transferErr_));
      return;
    }
    try {
      sess_->finishUpload(real_, virtual_);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      base::Logf("{}: {} ingest failed: {}", prefix, base::Quote(virtual_), ErrorText(e));
      // A full quota is turned into the error kind that is answered 552, with the original kept as
      // its cause; other failures pass on unchanged.
      if (errors::Is(e, errQuotaExceeded())) throw ftp::StorageExceeded(ErrorText(e), e);
      throw;
    }
  }

 private:
  int fd_;
  std::shared_ptr<session> sess_;
  std::string virtual_, real_;
  int64_t pos_;
  int64_t max_;
  bool wrote_ = false;
  std::exception_ptr transferErr_;
};

// A download: the open spool file.
class readFile : public ftp::Handle {
 public:
  readFile(int fd, std::string real) : fd_(fd), real_(std::move(real)) {}
  ~readFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  size_t Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) throw base::PathError("read", real_, errno);
    return static_cast<size_t>(r);
  }
  size_t Write(const char*, size_t) override { throw base::PathError("write", real_, EBADF); }
  // An offset past the end is accepted here, since lseek allows it; the next Read then returns 0.
  void Seek(int64_t offset) override {
    if (offset < 0 || ::lseek(fd_, offset, SEEK_SET) < 0) throw base::PathError("seek", real_, EINVAL);
  }
  void TransferError(std::exception_ptr) override {}
  // Unlike an upload's Close, a repeated call does nothing.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string real_;
};

// Paths are resolved by the session into a pair: virt, the client's view, serves the type rules,
// messages and ingest records; real, below the spool folder, serves the system calls.
class sessionFs : public ftp::ClientFs {
 public:
  explicit sessionFs(std::shared_ptr<session> s) : sess_(std::move(s)) {}

  // Looks on disk first, then in the session's ingest records, and last creates a folder if the
  // name looks like one. A file on disk therefore wins over the record of an earlier upload.
  ftp::FileInfo Stat(const std::string& name) override {
    auto [virt, real] = baseResolve(name);
    struct stat st {};
    if (baseLstat(real, &st) == 0) return infoOf(base::filepath::Base(virt), st);
    // Saved at once, because later calls may change errno.
    int err = errno;
    if (err != ENOENT) throw base::PathError("stat", name, err);
    if (auto meta = sess_->ingestedMetaFor(virt)) return ingestedFileInfo(base::filepath::Base(virt), *meta);
    // No extension is taken to mean a folder: a lookup of "/DCIM/100" creates it and succeeds,
    // while "/DCIM/A.JPG" is reported missing. A failure to create it is swallowed and ends in the
    // same ENOENT.
    if (lowerExt(virt).empty()) {
      try {
        sess_->making([&] { base::MkdirAll(real, 0700); });
        if (baseLstat(real, &st) == 0) return infoOf(base::filepath::Base(virt), st);
      } catch (...) {
      }
    }
    throw base::PathError("stat", name, ENOENT);
  }

  // Lists only what is on disk, so an upload whose spool copy is gone still answers Stat but does
  // not appear here.
  std::vector<ftp::FileInfo> ReadDir(const std::string& name) override {
    std::vector<ftp::FileInfo> out;
    try {
      auto [virt, real] = baseResolve(name);
      struct stat dst {};
      if (baseLstat(real, &dst) == 0 && S_ISDIR(dst.st_mode)) {
        if (DIR* d = ::opendir(real.c_str())) {
          while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st {};
            // Looks the entry up relative to the open folder without following links; one deleted
            // since readdir is skipped.
            if (::fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            out.push_back(infoOf(n, st));
          }
          ::closedir(d);
        }
      }
    } catch (...) {
      // Drops a partly built list, so a failure gives the same single "." entry as an empty
      // folder.
      out.clear();
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (out.empty()) out.push_back(syntheticDirInfo(".", std::chrono::system_clock::now()));
    return out;
  }

  // Calls the session's resolve directly, so a refused path becomes a FileNameNotAllowed error
  // rather than the ENOENT that baseResolve would give.
  std::unique_ptr<ftp::Handle> GetHandle(const std::string& name, int flags, int64_t offset) override {
    std::string virt, real;
    try {
      std::tie(virt, real) = sess_->resolve(name);
    } catch (const std::exception& e) {
      throw ftp::FileNameNotAllowed(e.what());
    }
    std::string prefix = logPrefix("conn", *sess_);
    // O_RDONLY is zero and cannot be tested as a bit, hence the mask.
    bool upload = (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
    if (upload) {
      try {
        // Runs before any folder or file is made, so a refused upload leaves nothing behind.
        checkUploadAllowed(prefix, virt);
      } catch (const std::exception& e) {
        throw ftp::FileNameNotAllowed(e.what());
      }
      base::Logf("{}: STOR {} (offset {})", prefix, base::Quote(virt), offset);
      // A restart continues the file that is there: an offset past its end
      // would put a run of zeros that no one sent into what is ingested.
      const bool restart = offset > 0 && !(flags & O_APPEND);
      int fd = -1, err = 0;
      sess_->making([&] {
        base::MkdirAll(base::filepath::Dir(real), 0700);
        checkNoLinks(real);
        // O_CREAT is dropped for a restart so that a missing file fails with ENOENT instead of
        // appearing empty. O_APPEND is dropped because on Linux pwrite would then ignore its
        // offset and write at the end. O_NOFOLLOW covers the last component, which checkNoLinks
        // leaves out.
        fd = ::open(real.c_str(), (flags & ~O_APPEND & ~(restart ? O_CREAT : 0)) | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Captured inside the callback, before whatever making does afterwards can change errno.
        err = errno;
      });
      if (fd < 0 && restart && err == ENOENT) throw ftp::InvalidRestart(restartPastEnd(offset, 0));
      if (fd < 0) throw base::PathError("open", name, err);
      if (restart) {
        struct stat st {};
        // An offset equal to the size is a valid resume: a 500-byte file accepts 500 and refuses
        // 501.
        if (::fstat(fd, &st) != 0 || st.st_size < offset) {
          ::close(fd);
          throw ftp::InvalidRestart(restartPastEnd(offset, st.st_size));
        }
      }
      int64_t pos = offset;
      // An append starts at the file's current end, whatever offset was passed, so the byte cap
      // also counts what is already there.
      if (flags & O_APPEND) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) pos = st.st_size;
      }
      return std::make_unique<spoolFile>(fd, sess_, virt, real, pos);
    }
    base::Logf("{}: RETR {}", prefix, base::Quote(virt));
    checkNoLinks(real);
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      // Tells a file that was ingested and then freed from one that never existed, which gets the
      // plain ENOENT below.
      if (err == ENOENT && sess_->ingestedMetaFor(virt)) throw ftp::FileNameNotAllowed(kAlreadyUploaded);
      throw base::PathError("open", name, err);
    }
    struct stat st {};
    // Opening a folder read-only succeeds, so it has to be recognised after the open.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw base::PathError("open", name, EISDIR);
    }
    return std::make_unique<readFile>(fd, real);
  }

  void Remove(const std::string& name) override {
    auto [virt, real] = baseResolve(name);
    checkNoLinks(real);
    struct stat st {};
    // Folders are refused here because the error unlink gives for them differs between systems.
    if (::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw base::PathError("remove", name, EISDIR);
    if (::unlink(real.c_str()) != 0) throw base::PathError("remove", name, errno);
  }

  void Rename(const std::string& from, const std::string& to) override {
    auto [fv, fr] = baseResolve(from);
    auto [tv, tr] = baseResolve(to);
    // The spool folder itself can be neither moved nor replaced.
    if (fv == "/" || tv == "/") throw base::PathError("rename", from, EINVAL);
    checkNoLinks(fr);
    checkNoLinks(tr);
    try {
      checkMoveFits(fr, tv);
    } catch (const pathLimitExceeded& e) {
      throw ftp::FileNameNotAllowed(e.what());
    }
    // rename replaces an existing target file without asking, and fails if the target's parent
    // folder is missing.
    if (::rename(fr.c_str(), tr.c_str()) != 0) {
      throw Errorf("rename {} {}: {}", from, to, base::ErrnoText(errno));
    }
  }

  // Makes a single level: an existing name or a missing parent is an error, unlike the on-demand
  // folders of Stat and GetHandle.
  void Mkdir(const std::string& name) override {
    auto [virt, real] = baseResolve(name);
    checkNoLinks(real);
    sess_->making([&] {
      if (::mkdir(real.c_str(), 0700) != 0) throw base::PathError("mkdir", name, errno);
    });
  }

  void Rmdir(const std::string& name) override {
    auto [virt, real] = baseResolve(name);
    if (virt == "/") throw base::PathError("remove", name, EBUSY);
    checkNoLinks(real);
    // rmdir fails on a folder that still has entries, so nothing is deleted recursively.
    if (::rmdir(real.c_str()) != 0) throw base::PathError("remove", name, errno);
  }

 private:
  std::shared_ptr<session> sess_;

  // The base file system's view: a path that would leave the spool folder
  // is missing; one past the length or depth limits is refused as such.
  std::pair<std::string, std::string> baseResolve(const std::string& name) {
    try {
      return sess_->resolve(name);
    } catch (const pathLimitExceeded& e) {
      // This handler must come before the catch-all, or a limit refusal would lose its text and
      // look like a missing path.
      throw ftp::FileNameNotAllowed(e.what());
    } catch (...) {
      throw base::PathError("stat", name, ENOENT);
    }
  }

  // lstat that refuses links anywhere below the spool folder (reported as
  // missing), so no path leads out of it.
  int baseLstat(const std::string& real, struct stat* st) {
    try {
      checkNoLinks(real);
    } catch (...) {
      // Callers read errno as they would after lstat, so the exception is turned into that form.
      errno = ENOENT;
      return -1;
    }
    if (::lstat(real.c_str(), st) != 0) return -1;
    if (S_ISLNK(st->st_mode)) {
      errno = ENOENT;
      return -1;
    }
    return 0;
  }

  // This member hides the free function of the same name, so the call has to be qualified.
  void checkNoLinks(const std::string& real) { c2csvc::checkNoLinks(sess_->spoolDir, real); }
};

}  // namespace

// The session is shared: upload handles keep their own reference, so one can still finish after
// this object is gone.
std::unique_ptr<ftp::ClientFs> newSessionFs(std::shared_ptr<session> sess) {
  return std::make_unique<sessionFs>(std::move(sess));
}

}  // namespace vux::c2csvc
