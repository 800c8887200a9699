// The SFTP request server of one session channel (protocol version 3): the
// client's packets are read from the channel's byte stream and answered in
// order, over the session's spool folder, with the refusals, the byte cap
// and the ingest that FTP has.
#include <dirent.h>
#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "c2csvc/internal.h"

namespace vux::c2csvc {

namespace {

// ---------------------------------------------------------------- handlers

// A status answer: the code and its message.
struct sftpStatus : Error {
  sftpStatus(uint32_t c, const std::string& m) : Error(m), code(c) {}
  // The status code the client gets as it stands; statusFor looks for this type before it
  // considers an errno.
  uint32_t code;
};

// The write handle of one upload.
struct sftpSpoolFile {
  // Becomes -1 again in Close. There is no destructor to close it, so whoever drops an upload has
  // to call Close first, as the CLOSE request and the server's destructor do.
  int fd = -1;
  std::shared_ptr<session> sess;
  std::string virt, real;
  // The byte cap on the file's end position; zero or less means no cap.
  int64_t max = 0;
  std::mutex mu;
  // In append mode the offsets the client sends are ignored and writes go to appendPos, which
  // Filewrite sets to the file's size at open.
  bool appendMode = false;
  int64_t appendPos = 0;
  // Set once at least one byte has landed; without it Close does not ingest.
  bool wrote = false;
  bool closed = false;
  // writeErr holds the last recorded write failure and is not cleared by later writes that
  // succeed. transferErr means the channel ended before the client closed the handle.
  std::exception_ptr writeErr, transferErr;

  void WriteAt(const char* buf, size_t n, uint64_t offset) {
    std::lock_guard<std::mutex> lk(mu);
    uint64_t pos = appendMode ? static_cast<uint64_t>(appendPos) : offset;
    // Compared without overflow: pos and n come from the wire.
    if (max > 0 && (pos > static_cast<uint64_t>(max) || n > static_cast<uint64_t>(max) - pos)) {
      // With a cap of 100, 20 bytes at position 90 are refused because only 10 remain. The error
      // is stored as well as thrown: the client sees this one write fail, and Close later finds
      // the error and withholds the ingest.
      writeErr = std::make_exception_ptr(Error(capExceeded(max)));
      std::rethrow_exception(writeErr);
    }
    // Also holds when there is no cap: the end position must fit a signed file offset. The
    // subtraction cannot wrap, since n is limited by the packet size.
    if (pos > static_cast<uint64_t>(INT64_MAX) - n) throw Error("offset out of range");
    ssize_t w = ::pwrite(fd, buf, n, static_cast<off_t>(pos));
    if (w < 0) {
      writeErr = std::make_exception_ptr(base::PathError("write", real, errno));
      std::rethrow_exception(writeErr);
    }
    // Advances by the bytes that landed, so the next append starts where the file really ends.
    if (appendMode) appendPos += w;
    if (w > 0) wrote = true;
  }

  // Has to come before Close, which reads the error to tell a broken transfer from a finished one.
  void TransferError(std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    transferErr = std::move(e);
  }

  // Ends the upload and decides what becomes of the file. The descriptor is closed first, so the
  // ingest sees a file this handle no longer writes to. Then an upload without data, an
  // interrupted one and a failed one each leave before finishUpload. What is thrown here becomes
  // the answer to the client's CLOSE.
  void Close() {
    std::lock_guard<std::mutex> lk(mu);
    // A second call does nothing, so the file cannot be ingested twice through one handle.
    if (closed) return;
    closed = true;
    if (fd < 0) throw base::PathError("close", real, EINVAL);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw base::PathError("close", real, errno);
    if (!wrote) return;
    std::string prefix = logPrefix("sftp conn", *sess);
    // Checked before writeErr and returns normally: the partial file stays in the spool, where a
    // later open without truncation can continue it.
    if (transferErr) {
      base::Logf("{}: {}: transfer interrupted ({}) \xe2\x80\x94 keeping partial spool for resume", prefix,
                 base::Quote(virt), ErrorText(transferErr));
      return;
    }
    if (writeErr) {
      base::Logf("{}: {}: transfer failed ({}) \xe2\x80\x94 not ingesting", prefix, base::Quote(virt),
                 ErrorText(writeErr));
      std::rethrow_exception(writeErr);
    }
    try {
      sess->finishUpload(real, virt);
    } catch (const std::exception& e) {
      base::Logf("{}: {} ingest failed: {}", prefix, base::Quote(virt), e.what());
      // Passed on so that the client's CLOSE is answered with a failure and not with OK.
      throw;
    }
  }
};

// One open handle of any kind; kind says which of the other fields are in use. The destructor
// closes a read descriptor only, since a write descriptor belongs to spool.
struct openHandle {
  enum Kind { kRead, kWrite, kDir } kind;
  int fd = -1;        // kRead
  std::string path;  // kRead: the virtual path
  std::unique_ptr<sftpSpoolFile> spool;
  std::vector<ftp::FileInfo> entries;  // kDir
  // Index of the first entry not yet sent. It only moves forward, so a listing is read once per
  // handle.
  size_t next = 0;
  ~openHandle() {
    if (fd >= 0) ::close(fd);
  }
};

class sftpHandlers {
 public:
  explicit sftpHandlers(std::shared_ptr<session> s) : sess_(std::move(s)) {}

  // Turns a client path into its virtual and real forms, in that order. The file operations below
  // start here, so that the path and link checks run before the disk is touched. Any failure,
  // whatever its cause, reaches the client as permission denied.
  std::pair<std::string, std::string> resolve(const std::string& path) {
    try {
      auto r = sess_->resolve(path);
      checkNoLinks(sess_->spoolDir, r.second);
      return r;
    } catch (const std::exception& e) {
      throw sftpStatus(SSH_FX_PERMISSION_DENIED, std::string(e.what()) + ": permission denied");
    }
  }

  std::string prefix() const { return logPrefix("sftp conn", *sess_); }

  std::unique_ptr<openHandle> Filewrite(const std::string& path, uint32_t flags) {
    auto [virt, real] = resolve(path);
    checkUploadAllowed(prefix(), virt);
    bool append = flags & SSH_FXF_APPEND, trunc = flags & SSH_FXF_TRUNC;
    base::Logf("{}: PUT {} (append={} trunc={})", prefix(), base::Quote(virt), append, trunc);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, even one
    // that appeared after resolve had looked. SSH_FXF_APPEND gets no O_APPEND here; the spool file
    // keeps the append position itself.
    int of = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (flags & SSH_FXF_CREAT) of |= O_CREAT;
    if (trunc) of |= O_TRUNC;
    if (flags & SSH_FXF_EXCL) of |= O_EXCL;
    int fd = -1, err = 0;
    sess_->making([&] {
      base::MkdirAll(base::filepath::Dir(real), 0700);
      fd = ::open(real.c_str(), of, 0600);
      // Saved inside the callback, because whatever making does afterwards may change errno. It is
      // meaningful only when fd is negative.
      err = errno;
    });
    if (fd < 0) throw base::PathError("open", path, err);
    auto h = std::make_unique<openHandle>();
    h->kind = openHandle::kWrite;
    h->spool = std::make_unique<sftpSpoolFile>();
    h->spool->fd = fd;
    h->spool->sess = sess_;
    h->spool->virt = virt;
    h->spool->real = real;
    h->spool->max = sess_->cfg.MaxFileBytes;
    h->spool->appendMode = append;
    // Resuming a 500-byte partial file puts the first write at 500, whatever offset the client
    // names. With truncation asked for as well, the size is already 0 here.
    if (append) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) h->spool->appendPos = st.st_size;
    }
    return h;
  }

  std::unique_ptr<openHandle> Fileread(const std::string& path) {
    auto [virt, real] = resolve(path);
    base::Logf("{}: GET {}", prefix(), base::Quote(virt));
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      // A file that was ingested may no longer be in the spool. If the session remembers it, the
      // client is told so, with a general failure instead of "no such file".
      if (err == ENOENT && sess_->ingestedMetaFor(virt)) throw Error(kAlreadyUploaded);
      throw base::PathError("open", path, err);
    }
    auto h = std::make_unique<openHandle>();
    h->kind = openHandle::kRead;
    h->fd = fd;
    h->path = virt;
    return h;
  }

  // Takes the whole listing at once, sorted by name; READDIR then pages through this snapshot. A
  // directory that cannot be opened lists like an empty one, without an error.
  std::vector<ftp::FileInfo> List(const std::string& path) {
    auto [virt, real] = resolve(path);
    std::vector<ftp::FileInfo> out;
    if (DIR* d = ::opendir(real.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // Leaves out symbolic links, and entries that vanished between readdir and this call.
        if (::fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        out.push_back(infoOf(n, st));
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // An empty listing still carries one "." entry, so the first READDIR answers with a name and
    // only the next with end of file.
    if (out.empty()) out.push_back(syntheticDirInfo(".", std::chrono::system_clock::now()));
    return out;
  }

  // Answers from the disk first, then from the session's memory of ingested files, so an uploaded
  // file still has a size and time after it left the spool. A missing path without an extension is
  // taken for a directory and created: "/day1" comes into being, while a missing "/clip.mp4" is
  // reported as not found.
  ftp::FileInfo Stat(const std::string& path) {
    auto [virt, real] = resolve(path);
    struct stat st {};
    std::string name = virt == "/" ? "/" : base::filepath::Base(virt);
    if (::lstat(real.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return infoOf(name, st);
    int err = errno;
    if (err != ENOENT) throw base::PathError("stat", path, err);
    if (auto meta = sess_->ingestedMetaFor(virt)) return ingestedFileInfo(name, *meta);
    if (lowerExt(virt).empty()) {
      sess_->making([&] { base::MkdirAll(real, 0700); });
      if (::lstat(real.c_str(), &st) == 0) return infoOf(name, st);
    }
    throw base::PathError("stat", path, ENOENT);
  }

  void Mkdir(const std::string& path) {
    std::string real = resolve(path).second;
    sess_->making([&] { base::MkdirAll(real, 0700); });
  }

  void Rmdir(const std::string& path) {
    auto [virt, real] = resolve(path);
    // The root is refused before anything is removed. EBUSY has no status of its own in statusFor,
    // so the client sees a general failure.
    if (virt == "/" || ::remove(real.c_str()) != 0) throw base::PathError("remove", path, virt == "/" ? EBUSY : errno);
  }

  // Also succeeds for a file that exists only in the ingest memory: forgetting it is then the
  // whole removal. When the file is on disk, both the file and the memory of it go.
  void Remove(const std::string& path) {
    auto [virt, real] = resolve(path);
    if (::unlink(real.c_str()) == 0) {
      sess_->forgetIngested(virt);
      return;
    }
    int err = errno;
    if (err == ENOENT && sess_->ingestedMetaFor(virt)) {
      sess_->forgetIngested(virt);
      return;
    }
    throw base::PathError("remove", path, err);
  }

  void Rename(const std::string& from, const std::string& to) {
    const auto [fv, fr] = resolve(from);
    const auto [tv, tr] = resolve(to);
    try {
      checkMoveFits(fr, tv);
    } catch (const std::exception& e) {
      throw sftpStatus(SSH_FX_PERMISSION_DENIED, std::string(e.what()) + ": permission denied");
    }
    // Carries the ingest record over to the new name. The names are captured as copies with
    // initializers because C++17 lambdas cannot capture structured bindings directly.
    auto moveMemory = [&, fv = fv, tv = tv] {
      if (auto meta = sess_->ingestedMetaFor(fv)) {
        sess_->rememberIngested(tv, meta->size, meta->modTime);
        sess_->forgetIngested(fv);
      }
    };
    if (::rename(fr.c_str(), tr.c_str()) == 0) {
      moveMemory();
      return;
    }
    int err = errno;
    // The file has left the spool but is remembered, so moving the record is all there is to
    // rename, and it counts as success.
    if (err == ENOENT && sess_->ingestedMetaFor(fv)) {
      moveMemory();
      return;
    }
    throw Errorf("rename {} {}: {}", from, to, base::ErrnoText(err));
  }

 private:
  std::shared_ptr<session> sess_;
};

// Maps an exception to a status code: an explicit sftpStatus wins, then the two errno values that
// have a matching code. Anything else is a general failure, for example EEXIST from an exclusive
// open.
uint32_t statusFor(const std::exception_ptr& e) {
  if (const auto* s = errors::As<sftpStatus>(e)) return s->code;
  if (const auto* p = errors::As<base::PathError>(e)) {
    if (p->err() == ENOENT) return SSH_FX_NO_SUCH_FILE;
    if (p->err() == EACCES) return SSH_FX_PERMISSION_DENIED;
  }
  return SSH_FX_FAILURE;
}

// The largest request packet taken (a write of 1 MiB with its header) and
// the most a read answers at once (clients take a shorter read and ask
// again).
constexpr uint32_t kMaxPacket = (1u << 20) + 1024;
constexpr uint32_t kMaxReadChunk = 64 * 1024;

// The fields of one request, read in order. A field that runs past the end
// of the packet fails the request as malformed.
class sftpFields {
 public:
  // Keeps a reference, not a copy, so the packet body must outlive this object.
  explicit sftpFields(const std::string& b) : b_(b) {}
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    // The most significant byte comes first: 00 00 01 02 gives 258.
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(b_[at_++]);
    return v;
  }
  uint64_t u64() {
    // The high half is read in its own statement, because the order in which the two operands of
    // one expression are evaluated is not fixed.
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // A string with every byte the client sent, NUL bytes included.
  std::string str() {
    uint32_t n = u32();
    // Checks the client's length against what is left before any bytes are copied.
    need(n);
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  const std::string& b_;
  size_t at_ = 0;
  void need(size_t n) {
    // at_ never passes the end of the packet, so the subtraction cannot wrap, whereas a sum of at_
    // and n might.
    if (b_.size() - at_ < n) throw sftpStatus(SSH_FX_BAD_MESSAGE, "malformed request");
  }
};

// Builds the body of an answer in wire order; each call appends and returns the object, so fields
// can be chained.
class sftpOut {
 public:
  sftpOut& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  sftpOut& u32(uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s_.push_back(static_cast<char>((v >> sh) & 0xff));
    return *this;
  }
  sftpOut& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  sftpOut& str(std::string_view v) {
    u32(static_cast<uint32_t>(v.size()));
    s_.append(v);
    return *this;
  }
  sftpOut& attrs(const ftp::FileInfo& fi) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(fi.modTime.time_since_epoch()).count();
    // The fields after the flags must match them in number and order: size, permissions, then
    // access and modification time. Only one time is known, so it is sent for both.
    return u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME)
        .u64(static_cast<uint64_t>(fi.size))
        .u32(fi.mode)
        .u32(static_cast<uint32_t>(secs))
        .u32(static_cast<uint32_t>(secs));
  }
  std::string& bytes() { return s_; }

 private:
  std::string s_;
};

}  // namespace

// Serves the SFTP requests (protocol version 3) of one session channel, one
// request per call of serveOne, so that one task serves every channel of a
// connection. The packets are read and written here, so that every name
// reaches the handlers with all its bytes and a read of any length gets
// what is there. The request server starts at once, without waiting for the
// subsystem request.
class sftpRequestServer::impl {
 public:
  // The stream is held by reference and must outlive the server.
  impl(sftpStream& io, std::shared_ptr<session> sess, std::shared_ptr<sftpHandleBudget> handles)
      : io_(io), h_(std::move(sess)), budget_(std::move(handles)) {}

  ~impl() {
    // The channel ended with handles open: partial uploads stay, not
    // ingested.
    budget_->open -= handles_.size();
    // Read and directory handles need nothing here; the map frees them afterwards. Errors from
    // Close are swallowed because a destructor must not throw and there is no client left to tell.
    for (auto& [id, oh] : handles_) {
      if (oh->kind == openHandle::kWrite) {
        oh->spool->TransferError(std::make_exception_ptr(Error("unexpected EOF")));
        try {
          oh->spool->Close();
        } catch (...) {
        }
      }
    }
  }

  // Reads and answers one request (the first is the client's version);
  // false once the channel has ended or the client broke the protocol.
  bool serveOne() {
    uint8_t type = 0;
    std::string body;
    if (!readPacket(&type, &body)) return false;
    if (!inited_) {
      // The client's version first; the answer is version 3 with the one
      // extension served.
      if (type != SSH_FXP_INIT) return false;
      inited_ = true;
      sftpOut v;
      v.u32(3).str("posix-rename@openssh.com").str("1");
      return send(SSH_FXP_VERSION, v);
    }
    // Without a full request id no answer could be matched to the request, so the channel ends.
    if (body.size() < 4) return false;
    sftpFields in(body);
    uint32_t id = in.u32();
    // A failed request is answered with a status under its own id and the channel goes on; only a
    // failed write ends it here.
    try {
      handle(type, id, in);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      status(id, statusFor(e), ErrorText(e));
    }
    return !broken_;
  }

 private:
  sftpStream& io_;
  sftpHandlers h_;
  bool inited_ = false;
  // Set by send when a write fails and never cleared; serveOne then reports the end.
  bool broken_ = false;
  // Keyed by the string the client was given and sends back with each request.
  std::map<std::string, std::unique_ptr<openHandle>> handles_;
  // The handles of every channel of the connection.
  std::shared_ptr<sftpHandleBudget> budget_;
  // Only counts up, so a handle string the client kept after closing cannot reach a file opened
  // later.
  uint64_t handleSeq_ = 0;

  // Exactly n bytes, in as many reads as the channel takes.
  bool readFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      size_t r = io_.read(buf + got, n - got);
      if (r == 0) return false;
      got += r;
    }
    return true;
  }

  bool readPacket(uint8_t* type, std::string* body) {
    unsigned char len[4];
    if (!readFull(reinterpret_cast<char*>(len), 4)) return false;
    // The length counts the type byte but not itself: a length of 5 means the type and 4 bytes of
    // body. It is checked before the body is allocated, as the number comes from the client.
    uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    if (n == 0 || n > kMaxPacket) return false;
    char t = 0;
    if (!readFull(&t, 1)) return false;
    *type = static_cast<uint8_t>(t);
    body->assign(n - 1, '\0');
    return readFull(body->data(), n - 1);
  }

  bool send(uint8_t type, sftpOut& body) {
    sftpOut head;
    // One more than the body, for the type byte. Header and body go out in a single write.
    head.u32(static_cast<uint32_t>(body.bytes().size() + 1)).u8(type);
    std::string all = head.bytes() + body.bytes();
    if (!io_.write(all.data(), all.size())) broken_ = true;
    return !broken_;
  }

  void status(uint32_t id, uint32_t code, const std::string& msg) {
    sftpOut o;
    // The last, empty string is the language tag that a status answer carries in version 3.
    o.u32(id).u32(code).str(msg).str("");
    send(SSH_FXP_STATUS, o);
  }
  void ok(uint32_t id) { status(id, SSH_FX_OK, ""); }

  // Called before a file is opened for a new handle.
  void roomForHandle() const {
    // The limit is shared by the connection's channels. Checking ahead of the open means a refused
    // request neither creates nor truncates a file.
    if (budget_->open >= budget_->max) throw sftpStatus(SSH_FX_FAILURE, "too many open handles");
  }

  // Registers the handle and counts it in the shared budget; CLOSE or the destructor takes it off
  // again. The first key is "1".
  void giveHandle(uint32_t id, std::unique_ptr<openHandle> oh) {
    std::string key = std::to_string(++handleSeq_);
    handles_[key] = std::move(oh);
    budget_->open++;
    sftpOut o;
    o.u32(id).str(key);
    send(SSH_FXP_HANDLE, o);
  }

  // The pointer stays good until CLOSE erases the entry.
  openHandle* handleOf(const std::string& key) {
    auto it = handles_.find(key);
    if (it == handles_.end()) throw sftpStatus(SSH_FX_FAILURE, "invalid handle");
    return it->second.get();
  }

  void names(uint32_t id, const std::vector<std::pair<std::string, ftp::FileInfo>>& entries) {
    sftpOut o;
    o.u32(id).u32(static_cast<uint32_t>(entries.size()));
    for (const auto& [longname, fi] : entries) o.str(fi.name).str(longname).attrs(fi);
    send(SSH_FXP_NAME, o);
  }

  void handle(uint8_t type, uint32_t id, sftpFields& in);
};

// Each case reads its fields in wire order and then either sends one answer or throws, in which
// case serveOne sends the status. A case must therefore not throw after it has answered, or the
// client would get two answers to one id.
void sftpRequestServer::impl::handle(uint8_t type, uint32_t id, sftpFields& in) {
  sftpHandlers& h = h_;
  switch (type) {
    case SSH_FXP_REALPATH: {
      std::string file = in.str();
      std::string clean;
      try {
        // Works on the text of the path alone, so a path that does not exist is answered too. An
        // empty path and "." both mean the root.
        clean = cleanVirtual(file.empty() || file == "." ? "/" : file);
      } catch (const std::exception& e) {
        throw sftpStatus(SSH_FX_PERMISSION_DENIED, std::string(e.what()) + ": permission denied");
      }
      ftp::FileInfo fi = syntheticDirInfo(clean, std::chrono::system_clock::now());
      names(id, {{clean, fi}});
      return;
    }
    case SSH_FXP_OPEN: {
      std::string file = in.str();
      uint32_t fl = in.u32();
      roomForHandle();
      // Any of these flags makes it an upload. A handle opened for both reading and writing is
      // write-only here, and a READ on it is refused by its kind.
      if (fl & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC)) {
        giveHandle(id, h.Filewrite(file, fl));
      } else {
        giveHandle(id, h.Fileread(file));
      }
      return;
    }
    case SSH_FXP_WRITE: {
      openHandle* oh = handleOf(in.str());
      uint64_t offset = in.u64();
      std::string data = in.str();
      if (oh->kind != openHandle::kWrite) throw sftpStatus(SSH_FX_FAILURE, "handle not open for writing");
      oh->spool->WriteAt(data.data(), data.size(), offset);
      ok(id);
      return;
    }
    case SSH_FXP_READ: {
      openHandle* oh = handleOf(in.str());
      uint64_t offset = in.u64();
      uint32_t len = in.u32();
      if (oh->kind != openHandle::kRead) throw sftpStatus(SSH_FX_FAILURE, "handle not open for reading");
      // The offset is unsigned on the wire but signed in pread, so larger values would turn
      // negative.
      if (offset > static_cast<uint64_t>(INT64_MAX)) throw sftpStatus(SSH_FX_FAILURE, "offset out of range");
      // What is there, up to one chunk: a shorter answer than asked for is
      // no end of file.
      std::string buf(std::min(len, kMaxReadChunk), '\0');
      ssize_t r = ::pread(oh->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (r < 0) throw base::PathError("read", oh->path, errno);
      // Zero bytes mean the end of the file only if some were asked for; a request for none gets
      // an empty data answer.
      if (r == 0 && len > 0) return status(id, SSH_FX_EOF, "EOF");
      sftpOut o;
      o.u32(id).str(std::string_view(buf.data(), static_cast<size_t>(r)));
      send(SSH_FXP_DATA, o);
      return;
    }
    case SSH_FXP_CLOSE: {
      std::string key = in.str();
      // Refuses an unknown key first; the index operator below would otherwise insert an empty
      // entry for it.
      handleOf(key);
      // The handle leaves the map and the budget before Close runs, because Close may throw. After
      // a failed ingest the handle is gone all the same and is not counted off again by the
      // destructor.
      std::unique_ptr<openHandle> owned = std::move(handles_[key]);
      handles_.erase(key);
      budget_->open--;
      if (owned->kind == openHandle::kWrite) owned->spool->Close();
      ok(id);
      return;
    }
    case SSH_FXP_OPENDIR: {
      std::string file = in.str();
      roomForHandle();
      auto oh = std::make_unique<openHandle>();
      oh->kind = openHandle::kDir;
      oh->entries = h.List(file);
      giveHandle(id, std::move(oh));
      return;
    }
    case SSH_FXP_READDIR: {
      openHandle* oh = handleOf(in.str());
      if (oh->kind != openHandle::kDir) throw sftpStatus(SSH_FX_FAILURE, "not a directory handle");
      if (oh->next >= oh->entries.size()) return status(id, SSH_FX_EOF, "");
      std::vector<std::pair<std::string, ftp::FileInfo>> page;
      // At most 100 names per answer: 250 entries go out as 100, 100 and 50, and the fourth
      // request gets end of file.
      for (int i = 0; i < 100 && oh->next < oh->entries.size(); i++, oh->next++) {
        const auto& e = oh->entries[oh->next];
        // The line clients may show as it is. Only the type letter, size and name are real; mode,
        // link count and owner are fixed text, and the attributes sent beside it carry the actual
        // mode.
        page.emplace_back(fmt::format("{}rw-------    1 camera   camera   {:>8} {}", e.isDir() ? 'd' : '-', e.size,
                                      e.name),
                          e);
      }
      names(id, page);
      return;
    }
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT: {
      sftpOut o;
      o.u32(id).attrs(h.Stat(in.str()));
      send(SSH_FXP_ATTRS, o);
      return;
    }
    case SSH_FXP_FSTAT: {
      openHandle* oh = handleOf(in.str());
      struct stat st {};
      // An upload's descriptor lives in its spool file. A directory handle has none, so it fails
      // the check below.
      int fd = oh->kind == openHandle::kWrite ? oh->spool->fd : oh->fd;
      if (fd < 0 || ::fstat(fd, &st) != 0) throw sftpStatus(SSH_FX_FAILURE, "fstat failed");
      sftpOut o;
      o.u32(id).attrs(infoOf("", st));
      send(SSH_FXP_ATTRS, o);
      return;
    }
    // Attributes a client sets change nothing; the path or handle is
    // checked as in every other request.
    case SSH_FXP_SETSTAT:
      h.resolve(in.str());
      return ok(id);
    case SSH_FXP_FSETSTAT:
      handleOf(in.str());
      return ok(id);
    case SSH_FXP_MKDIR:
      h.Mkdir(in.str());
      return ok(id);
    case SSH_FXP_RMDIR:
      h.Rmdir(in.str());
      return ok(id);
    case SSH_FXP_REMOVE:
      h.Remove(in.str());
      return ok(id);
    case SSH_FXP_RENAME: {
      // Read into a variable first: the order in which arguments are evaluated is not fixed, and
      // the two names could be swapped.
      std::string from = in.str();
      h.Rename(from, in.str());
      return ok(id);
    }
    case SSH_FXP_EXTENDED:
      // The one extension announced in the version answer; it takes the same path as a plain
      // rename.
      if (in.str() == "posix-rename@openssh.com") {
        std::string from = in.str();
        h.Rename(from, in.str());
        return ok(id);
      }
      return status(id, SSH_FX_OP_UNSUPPORTED, "operation unsupported");
    default:  // links and anything else
      return status(id, SSH_FX_OP_UNSUPPORTED, "operation unsupported");
  }
}

sftpRequestServer::sftpRequestServer(sftpStream& io, std::shared_ptr<session> sess,
                                     std::shared_ptr<sftpHandleBudget> handles)
    : impl_(std::make_unique<impl>(io, std::move(sess), std::move(handles))) {}

// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
sftpRequestServer::~sftpRequestServer() = default;

bool sftpRequestServer::serveOne() { return impl_->serveOne(); }

}  // namespace vux::c2csvc
