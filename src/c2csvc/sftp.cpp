// The SFTP listener: host keys made once and kept, password logins checked
// with the backend under the shared limiter and connection cap, and one
// SFTP request server per session channel over the session's spool folder.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define WITH_SERVER
#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/gotime.h"
#include "base/files.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "c2csvc/internal.h"
#include "c2csvc/netconn.h"

namespace vux::c2csvc {

namespace {

constexpr int kMaxAuthTries = 3;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The key exchanges and ciphers offered unless overridden: what the SSH
// library implements, with the older methods some cameras still need.
std::vector<std::string> defaultSFTPKex() {
  return {"curve25519-sha256",           "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
          "ecdh-sha2-nistp384",          "ecdh-sha2-nistp521",            "diffie-hellman-group14-sha256",
          "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha1"};
}
std::vector<std::string> defaultSFTPCiphers() {
  return {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr",
          "aes192-ctr",             "aes256-ctr",             "aes128-cbc",                    "3des-cbc"};
}

std::string hostKeyFileFor(const std::string& typeName) {
  return typeName == "ssh-rsa" ? "ssh_host_rsa_key" : "ssh_host_ed25519_key";
}

struct hostKey {
  std::string path;
  std::string type;
  std::string fingerprint;
};

hostKey describeKey(ssh_key key, const std::string& path) {
  hostKey h;
  h.path = path;
  h.type = ssh_key_type_to_char(ssh_key_type(key));
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &n) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, n);
    if (fp) {
      h.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return h;
}

hostKey generateHostKey(const std::string& path, const std::string& algorithm) {
  enum ssh_keytypes_e type;
  int bits = 0;
  if (algorithm == "rsa") {
    type = SSH_KEYTYPE_RSA;
    bits = 3072;
  } else if (algorithm == "ed25519") {
    type = SSH_KEYTYPE_ED25519;
  } else {
    throw Errorf("unsupported host key algorithm {}", base::Quote(algorithm));
  }
  ssh_key raw = nullptr;
  if (ssh_pki_generate(type, bits, &raw) != SSH_OK) throw Errorf("generate {} key: failed", algorithm);
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> key(raw, ssh_key_free);
  std::string pem;
  char* exported = nullptr;
  try {
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK) {
      throw Error("export failed");
    }
    std::string text = exported;
    ssh_string_free_char(exported);
    exported = nullptr;
    pem = openSSHPrivateKey(text, "vux-c2c host key");
  } catch (const std::exception& e) {
    if (exported) ssh_string_free_char(exported);
    throw Errorf("marshal {} key: {}", algorithm, e.what());
  }
  // Through a temporary file in the (private) key folder, renamed into
  // place: a half-written key is never read back.
  base::WriteFileAtomic(path, pem, 0600);
  return describeKey(key.get(), path);
}

hostKey loadOrCreateHostKey(const std::string& path, const std::string& algorithm) {
  std::string data;
  try {
    data = base::ReadFile(path);
  } catch (...) {
    if (base::IsNotExist(std::current_exception())) return generateHostKey(path, algorithm);
    throw;
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(data.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    throw Error("parse: not a private key the SSH transport can read");
  }
  hostKey h = describeKey(key, path);
  ssh_key_free(key);
  return h;
}

std::vector<hostKey> loadOrCreateHostKeys(const std::string& dir) {
  try {
    base::MkdirAll(base::filepath::Dir(base::filepath::Clean(dir)), 0700);
    base::EnsurePrivateDir(dir);
  } catch (...) {
    throw Wrapf(std::current_exception(), "create host key dir {}", dir);
  }
  std::vector<hostKey> out;
  for (auto [file, alg] : {std::pair<const char*, const char*>{"ssh_host_ed25519_key", "ed25519"},
                           std::pair<const char*, const char*>{"ssh_host_rsa_key", "rsa"}}) {
    std::string path = base::filepath::Join(dir, file);
    try {
      out.push_back(loadOrCreateHostKey(path, alg));
    } catch (...) {
      throw Wrapf(std::current_exception(), "host key {}", path);
    }
  }
  return out;
}

// ---------------------------------------------------------------- handlers

// A status answer: the code and its message.
struct sftpStatus : Error {
  sftpStatus(uint32_t c, const std::string& m) : Error(m), code(c) {}
  uint32_t code;
};

// The write handle of one upload.
struct sftpSpoolFile {
  int fd = -1;
  std::shared_ptr<session> sess;
  std::string virt, real;
  int64_t max = 0;
  std::mutex mu;
  bool appendMode = false;
  int64_t appendPos = 0;
  bool wrote = false;
  bool closed = false;
  std::exception_ptr writeErr, transferErr;

  void WriteAt(const char* buf, size_t n, uint64_t offset) {
    std::lock_guard<std::mutex> lk(mu);
    uint64_t pos = appendMode ? static_cast<uint64_t>(appendPos) : offset;
    // Compared without overflow: pos and n come from the wire.
    if (max > 0 && (pos > static_cast<uint64_t>(max) || n > static_cast<uint64_t>(max) - pos)) {
      writeErr = std::make_exception_ptr(Error(capExceeded(max)));
      std::rethrow_exception(writeErr);
    }
    if (pos > static_cast<uint64_t>(INT64_MAX) - n) throw Error("offset out of range");
    ssize_t w = ::pwrite(fd, buf, n, static_cast<off_t>(pos));
    if (w < 0) {
      writeErr = std::make_exception_ptr(base::PathError("write", real, errno));
      std::rethrow_exception(writeErr);
    }
    if (appendMode) appendPos += w;
    if (w > 0) wrote = true;
  }

  void TransferError(std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    transferErr = std::move(e);
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    closed = true;
    if (fd < 0) throw base::PathError("close", real, EINVAL);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw base::PathError("close", real, errno);
    if (!wrote) return;
    std::string prefix = fmt::format("[c2c] sftp conn {} ({})", sess->connID, sess->username);
    if (transferErr) {
      base::Logf("{}: {}: transfer interrupted ({}) \xe2\x80\x94 keeping partial spool for resume", prefix, virt,
                 ErrorText(transferErr));
      return;
    }
    if (writeErr) {
      base::Logf("{}: {}: transfer failed ({}) \xe2\x80\x94 not ingesting", prefix, virt, ErrorText(writeErr));
      std::rethrow_exception(writeErr);
    }
    try {
      sess->finishUpload(real, virt);
    } catch (const std::exception& e) {
      base::Logf("{} {} ingest failed: {}", prefix, virt, e.what());
      throw;
    }
  }
};

struct openHandle {
  enum Kind { kRead, kWrite, kDir } kind;
  int fd = -1;        // kRead
  std::string path;  // kRead: the virtual path
  std::unique_ptr<sftpSpoolFile> spool;
  std::vector<ftp::FileInfo> entries;  // kDir
  size_t next = 0;
  ~openHandle() {
    if (fd >= 0) ::close(fd);
  }
};

class sftpHandlers {
 public:
  explicit sftpHandlers(std::shared_ptr<session> s) : sess_(std::move(s)) {}

  std::pair<std::string, std::string> resolve(const std::string& path) {
    try {
      auto r = sess_->resolve(path);
      checkNoLinks(sess_->spoolDir, r.second);
      return r;
    } catch (const std::exception& e) {
      throw sftpStatus(SSH_FX_PERMISSION_DENIED, std::string(e.what()) + ": permission denied");
    }
  }

  std::string prefix() const { return fmt::format("[c2c] sftp conn {} ({})", sess_->connID, sess_->username); }

  std::unique_ptr<openHandle> Filewrite(const std::string& path, uint32_t flags) {
    auto [virt, real] = resolve(path);
    checkUploadAllowed(prefix(), virt);
    bool append = flags & SSH_FXF_APPEND, trunc = flags & SSH_FXF_TRUNC;
    base::Logf("{}: PUT {} (append={} trunc={})", prefix(), virt, append, trunc);
    base::MkdirAll(base::filepath::Dir(real), 0700);
    int of = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (flags & SSH_FXF_CREAT) of |= O_CREAT;
    if (trunc) of |= O_TRUNC;
    if (flags & SSH_FXF_EXCL) of |= O_EXCL;
    int fd = ::open(real.c_str(), of, 0600);
    if (fd < 0) throw base::PathError("open", path, errno);
    auto h = std::make_unique<openHandle>();
    h->kind = openHandle::kWrite;
    h->spool = std::make_unique<sftpSpoolFile>();
    h->spool->fd = fd;
    h->spool->sess = sess_;
    h->spool->virt = virt;
    h->spool->real = real;
    h->spool->max = sess_->cfg.MaxFileBytes;
    h->spool->appendMode = append;
    if (append) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) h->spool->appendPos = st.st_size;
    }
    return h;
  }

  std::unique_ptr<openHandle> Fileread(const std::string& path) {
    auto [virt, real] = resolve(path);
    base::Logf("{}: GET {}", prefix(), virt);
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT && sess_->ingestedMetaFor(virt)) throw Error(kAlreadyUploaded);
      throw base::PathError("open", path, err);
    }
    auto h = std::make_unique<openHandle>();
    h->kind = openHandle::kRead;
    h->fd = fd;
    h->path = virt;
    return h;
  }

  std::vector<ftp::FileInfo> List(const std::string& path) {
    auto [virt, real] = resolve(path);
    std::vector<ftp::FileInfo> out;
    if (DIR* d = ::opendir(real.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        out.push_back(infoOf(n, st));
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (out.empty()) out.push_back(syntheticDirInfo(".", std::chrono::system_clock::now()));
    return out;
  }

  ftp::FileInfo Stat(const std::string& path) {
    auto [virt, real] = resolve(path);
    struct stat st {};
    std::string name = virt == "/" ? "/" : base::filepath::Base(virt);
    if (::lstat(real.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return infoOf(name, st);
    int err = errno;
    if (err != ENOENT) throw base::PathError("stat", path, err);
    if (auto meta = sess_->ingestedMetaFor(virt)) return ingestedFileInfo(name, *meta);
    if (lowerExt(virt).empty()) {
      base::MkdirAll(real, 0700);
      if (::lstat(real.c_str(), &st) == 0) return infoOf(name, st);
    }
    throw base::PathError("stat", path, ENOENT);
  }

  void Mkdir(const std::string& path) { base::MkdirAll(resolve(path).second, 0700); }

  void Rmdir(const std::string& path) {
    auto [virt, real] = resolve(path);
    if (virt == "/" || ::remove(real.c_str()) != 0) throw base::PathError("remove", path, virt == "/" ? EBUSY : errno);
  }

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
    if (err == ENOENT && sess_->ingestedMetaFor(fv)) {
      moveMemory();
      return;
    }
    throw Errorf("rename {} {}: {}", from, to, base::ErrnoText(err));
  }

 private:
  std::shared_ptr<session> sess_;
};

uint32_t statusFor(const std::exception_ptr& e) {
  if (const auto* s = errors::As<sftpStatus>(e)) return s->code;
  if (const auto* p = errors::As<base::PathError>(e)) {
    if (p->err() == ENOENT) return SSH_FX_NO_SUCH_FILE;
    if (p->err() == EACCES) return SSH_FX_PERMISSION_DENIED;
  }
  return SSH_FX_FAILURE;
}

// The largest request packet taken (a write of 1 MiB with its header), the
// most a read answers at once (clients take a shorter read and ask again),
// and the most handles open on one channel.
constexpr uint32_t kMaxPacket = (1u << 20) + 1024;
constexpr uint32_t kMaxReadChunk = 64 * 1024;
constexpr size_t kMaxHandles = 256;

// The fields of one request, read in order. A field that runs past the end
// of the packet fails the request as malformed.
class sftpFields {
 public:
  explicit sftpFields(const std::string& b) : b_(b) {}
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(b_[at_++]);
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // A string with every byte the client sent, NUL bytes included.
  std::string str() {
    uint32_t n = u32();
    need(n);
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  const std::string& b_;
  size_t at_ = 0;
  void need(size_t n) {
    if (b_.size() - at_ < n) throw sftpStatus(SSH_FX_BAD_MESSAGE, "malformed request");
  }
};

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

// Serves the SFTP requests (protocol version 3) of one session channel, one
// request per call of serveOne, so that one task serves every channel of a
// connection. The packets are read and written here, so that every name
// reaches the handlers with all its bytes and a read of any length gets
// what is there. The request server starts at once, without waiting for the
// subsystem request.
class sftpChannel {
 public:
  sftpChannel(ssh_channel chan, std::shared_ptr<session> sess, std::chrono::milliseconds wait)
      : chan_(chan), h_(std::move(sess)), wait_(wait) {}
  sftpChannel(const sftpChannel&) = delete;
  sftpChannel& operator=(const sftpChannel&) = delete;

  ~sftpChannel() {
    // The channel ended with handles open: partial uploads stay, not
    // ingested.
    for (auto& [id, oh] : handles_) {
      if (oh->kind == openHandle::kWrite) {
        oh->spool->TransferError(std::make_exception_ptr(Error("unexpected EOF")));
        try {
          oh->spool->Close();
        } catch (...) {
        }
      }
    }
    ssh_channel_close(chan_);
    ssh_channel_free(chan_);
  }

  ssh_channel channel() const { return chan_; }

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
    if (body.size() < 4) return false;
    sftpFields in(body);
    uint32_t id = in.u32();
    try {
      handle(type, id, in);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      status(id, statusFor(e), ErrorText(e));
    }
    return !broken_;
  }

 private:
  ssh_channel chan_;
  sftpHandlers h_;
  std::chrono::milliseconds wait_;
  bool inited_ = false;
  bool broken_ = false;
  std::map<std::string, std::unique_ptr<openHandle>> handles_;
  uint64_t handleSeq_ = 0;

  bool readFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = ssh_channel_read_timeout(chan_, buf + got, static_cast<uint32_t>(n - got), 0,
                                       static_cast<int>(wait_.count()));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  bool readPacket(uint8_t* type, std::string* body) {
    unsigned char len[4];
    if (!readFull(reinterpret_cast<char*>(len), 4)) return false;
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
    head.u32(static_cast<uint32_t>(body.bytes().size() + 1)).u8(type);
    std::string all = head.bytes() + body.bytes();
    size_t off = 0;
    while (off < all.size()) {
      int w = ssh_channel_write(chan_, all.data() + off, static_cast<uint32_t>(all.size() - off));
      if (w <= 0) {
        broken_ = true;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }

  void status(uint32_t id, uint32_t code, const std::string& msg) {
    sftpOut o;
    o.u32(id).u32(code).str(msg).str("");
    send(SSH_FXP_STATUS, o);
  }
  void ok(uint32_t id) { status(id, SSH_FX_OK, ""); }

  // Called before a file is opened for a new handle.
  void roomForHandle() const {
    if (handles_.size() >= kMaxHandles) throw sftpStatus(SSH_FX_FAILURE, "too many open handles");
  }

  void giveHandle(uint32_t id, std::unique_ptr<openHandle> oh) {
    std::string key = std::to_string(++handleSeq_);
    handles_[key] = std::move(oh);
    sftpOut o;
    o.u32(id).str(key);
    send(SSH_FXP_HANDLE, o);
  }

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

void sftpChannel::handle(uint8_t type, uint32_t id, sftpFields& in) {
  sftpHandlers& h = h_;
  switch (type) {
    case SSH_FXP_REALPATH: {
      std::string file = in.str();
      std::string clean;
      try {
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
      if (offset > static_cast<uint64_t>(INT64_MAX)) throw sftpStatus(SSH_FX_FAILURE, "offset out of range");
      // What is there, up to one chunk: a shorter answer than asked for is
      // no end of file.
      std::string buf(std::min(len, kMaxReadChunk), '\0');
      ssize_t r = ::pread(oh->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (r < 0) throw base::PathError("read", oh->path, errno);
      if (r == 0 && len > 0) return status(id, SSH_FX_EOF, "EOF");
      sftpOut o;
      o.u32(id).str(std::string_view(buf.data(), static_cast<size_t>(r)));
      send(SSH_FXP_DATA, o);
      return;
    }
    case SSH_FXP_CLOSE: {
      std::string key = in.str();
      handleOf(key);
      std::unique_ptr<openHandle> owned = std::move(handles_[key]);
      handles_.erase(key);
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
      for (int i = 0; i < 100 && oh->next < oh->entries.size(); i++, oh->next++) {
        const auto& e = oh->entries[oh->next];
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
      int fd = oh->kind == openHandle::kWrite ? oh->spool->fd : oh->fd;
      if (fd < 0 || ::fstat(fd, &st) != 0) throw sftpStatus(SSH_FX_FAILURE, "fstat failed");
      sftpOut o;
      o.u32(id).attrs(infoOf("", st));
      send(SSH_FXP_ATTRS, o);
      return;
    }
    case SSH_FXP_SETSTAT:
    case SSH_FXP_FSETSTAT:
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
      std::string from = in.str();
      h.Rename(from, in.str());
      return ok(id);
    }
    case SSH_FXP_EXTENDED:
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

// ---------------------------------------------------------------- server

class sftpServerImpl : public sftpServer {
 public:
  sftpServerImpl(std::shared_ptr<const backendAuth> auth, std::shared_ptr<loginLimiter> limiter,
                 std::shared_ptr<connCap> caps, Config cfg, std::chrono::seconds idle)
      : cfg_(std::move(cfg)),
        auth_(std::move(auth)),
        limiter_(std::move(limiter)),
        caps_(std::move(caps)),
        idleTimeout_(idle) {
    keys_ = loadOrCreateHostKeys(cfg_.SFTPHostKeyDir);
    for (const auto& k : keys_) {
      base::Logf("[c2c] sftp: host key {} {} ({})", k.type, k.fingerprint,
                 base::filepath::Join(cfg_.SFTPHostKeyDir, hostKeyFileFor(k.type)));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw Error("pipe: " + base::ErrnoText(errno));
  }

  ~sftpServerImpl() override {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void listenAndServe() override {
    int fd;
    try {
      fd = listenTCP(cfg_.SFTPListenAddr);
    } catch (...) {
      throw Wrapf(std::current_exception(), "sftp listen {}", cfg_.SFTPListenAddr);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        ::close(fd);
        return;
      }
      ln_ = fd;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      addr_ = sockaddrText(&ss, nullptr);
    }
    base::Logf("[c2c] sftp: listening on {}", addr_);
    while (true) {
      pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int rc = ::poll(pfds, 2, -1);
      if (isClosed()) return;
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw Error("accept: " + base::ErrnoText(errno));
      }
      if (!(pfds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (isClosed()) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        throw Error("accept: " + base::ErrnoText(errno));
      }
      std::thread([this, c] { handleConn(c); }).detach();
    }
  }

  void close() override {
    int ln;
    std::set<int> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      ln = ln_;
      ln_ = -1;
      conns = conns_;
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    if (ln >= 0) ::close(ln);
    for (int c : conns) ::shutdown(c, SHUT_RDWR);
  }

  std::string addr() override {
    std::lock_guard<std::mutex> lk(mu_);
    return addr_;
  }

 private:
  Config cfg_;
  std::shared_ptr<const backendAuth> auth_;
  std::shared_ptr<loginLimiter> limiter_;
  std::shared_ptr<connCap> caps_;
  std::chrono::seconds idleTimeout_;
  std::vector<hostKey> keys_;
  std::atomic<uint32_t> connSeq_{0};
  std::mutex mu_;
  int ln_ = -1;
  std::set<int> conns_;
  bool closed_ = false;
  std::string addr_;
  int wake_[2] = {-1, -1};

  bool isClosed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  bool track(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    conns_.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.erase(fd);
  }

  std::shared_ptr<session> authPassword(uint32_t id, const std::string& address, const std::string& user,
                                        const std::string& pass) {
    if (!limiter_->allow(address, user)) {
      base::Logf("[c2c] sftp conn {}: rate-limited login for {} from {}", id, base::Quote(user), address);
      return nullptr;
    }
    authResult res;
    try {
      res = auth_->Authenticate(user, pass);
    } catch (const std::exception& e) {
      limiter_->recordFailure(address, user);
      base::Logf("[c2c] sftp conn {}: auth failed for {} from {}: {}", id, base::Quote(user), address, e.what());
      return nullptr;
    }
    limiter_->reset(address, user);
    std::string dir = base::filepath::Join(cfg_.SpoolDir, fmt::format("session-sftp-{}-{}", id, nowNanos()));
    try {
      base::MkdirAll(dir, 0700);
    } catch (const std::exception& e) {
      base::Logf("[c2c] sftp conn {}: spool: {}", id, e.what());
      return nullptr;
    }
    auto sess = std::make_shared<session>(cfg_, auth_, user, pass, res, dir, id);
    base::Logf("[c2c] sftp conn {}: auth ok for {} from {} (user {}) \xe2\x86\x92 bound album {} ({})", id,
               base::Quote(user), address, res.UserID, base::Quote(res.AlbumName), res.AlbumID);
    return sess;
  }

  ssh_bind newBind() {
    ssh_bind b = ssh_bind_new();
    if (!b) throw Error("ssh bind: out of memory");
    for (const auto& k : keys_) ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, k.path.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, "vuxC2C");
    std::string kex = join(cfg_.SFTPKex.empty() ? defaultSFTPKex() : cfg_.SFTPKex);
    std::string ciphers = join(cfg_.SFTPCiphers.empty() ? defaultSFTPCiphers() : cfg_.SFTPCiphers);
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_KEY_EXCHANGE, kex.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    if (!cfg_.SFTPMACs.empty()) {
      std::string macs = join(cfg_.SFTPMACs);
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_C_S, macs.c_str());
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_S_C, macs.c_str());
    }
    return b;
  }

  // One connection's state for the SSH transport's message callback: the
  // login, the failed attempts, and session channels accepted but not yet
  // served.
  struct connState {
    sftpServerImpl* srv;
    ssh_session ssh;
    uint32_t id;
    std::string address;
    std::shared_ptr<session> sess;
    int failures = 0;
    bool done = false;
    std::vector<ssh_channel> opened;
  };

  // Every request of the client after the key exchange: logins, channel
  // openings and channel requests. Each is answered here (0: handled).
  static int onMessage(ssh_session, ssh_message m, void* data) {
    auto* st = static_cast<connState*>(data);
    int t = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (t == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD && !st->sess && !st->done) {
      const char* u = ssh_message_auth_user(m);
      const char* p = ssh_message_auth_password(m);
      st->sess = st->srv->authPassword(st->id, st->address, u ? u : "", p ? p : "");
      if (st->sess) {
        ssh_message_auth_reply_success(m, 0);
        return 0;
      }
      // The transport ends the connection after the last failed attempt.
      if (++st->failures >= kMaxAuthTries) st->done = true;
    } else if (t == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
      ssh_channel c = ssh_message_channel_request_open_reply_accept(m);
      if (c) {
        st->opened.push_back(c);
      } else {
        base::Logf("[c2c] sftp conn {}: channel accept: {}", st->id, ssh_get_error(st->ssh));
      }
      return 0;
    } else if (t == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      const char* name = ssh_message_channel_request_subsystem(m);
      if (name && std::string(name) == "sftp") {
        ssh_message_channel_request_reply_success(m);
        return 0;
      }
    }
    // Everything else is refused: other login methods and failed logins
    // (password offered again), other channel types, shells, commands,
    // terminals, other subsystems and connection-level requests.
    if (t == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(m);
    return 0;
  }

  // Time since the client last sent anything, from the kernel's record of
  // the connection.
  static std::chrono::milliseconds sinceLastReceived(int fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(ti.tcpi_last_data_recv);
  }

  void handleConn(int fd) {
    if (!track(fd)) {
      ::close(fd);
      return;
    }
    uint32_t id = ++connSeq_;
    Conn probe(::dup(fd));
    std::string address = remoteIP(probe.peerAddr());
    if (!caps_->admit(sftpConnKey(id), address)) {
      base::Logf("[c2c] sftp conn {}: rejected connection from {} (exceeded per-IP cap of {})", id, address,
                 caps_->max());
      untrack(fd);
      ::close(fd);
      return;
    }
    base::Logf("[c2c] sftp conn {}: connect from {}", id, address);
    ssh_bind bind = nullptr;
    ssh_session ssh = ssh_new();
    connState st{this, ssh, id, address};
    ssh_event ev = nullptr;
    std::vector<std::unique_ptr<sftpChannel>> channels;
    try {
      bind = newBind();
      // The handshake's limit; afterwards the loop below drops a
      // connection that has been silent for as long.
      long timeout = static_cast<long>(idleTimeout_.count());
      ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout);
      if (ssh_bind_accept_fd(bind, ssh, fd) != SSH_OK) throw Error(ssh_get_error(bind));
      // Before the key exchange: a request that arrives with its last
      // packets (the client's service request) must not be queued where
      // nothing looks.
      ssh_set_message_callback(ssh, &sftpServerImpl::onMessage, &st);
      ssh_set_auth_methods(ssh, SSH_AUTH_METHOD_PASSWORD);
      if (ssh_handle_key_exchange(ssh) != SSH_OK) {
        std::string why = ssh_get_error(ssh);
        if (why.empty()) why = sinceLastReceived(fd) >= idleTimeout_ ? "i/o timeout" : "connection closed";
        throw Error(why);
      }
      ev = ssh_event_new();
      if (!ev || ssh_event_add_session(ev, ssh) != SSH_OK) throw Error("ssh event: out of memory");
      while (!st.done && ssh_is_connected(ssh)) {
        if (ssh_event_dopoll(ev, 1000) == SSH_ERROR) break;
        for (ssh_channel c : st.opened) {
          if (!st.sess) {
            base::Logf("[c2c] sftp conn {}: session channel without auth session", id);
            ssh_channel_close(c);
            ssh_channel_free(c);
            continue;
          }
          channels.push_back(std::make_unique<sftpChannel>(c, st.sess, idleTimeout_));
        }
        st.opened.clear();
        // Whatever each channel has received, request by request.
        for (size_t i = 0; i < channels.size();) {
          bool ended = false;
          while (true) {
            int n = ssh_channel_poll(channels[i]->channel(), 0);
            if (n == SSH_EOF || n == SSH_ERROR || ssh_channel_is_closed(channels[i]->channel())) {
              ended = true;
              break;
            }
            if (n == 0) break;
            if (!channels[i]->serveOne()) {
              ended = true;
              break;
            }
          }
          if (ended) {
            channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            i++;
          }
        }
        if (sinceLastReceived(fd) >= idleTimeout_) {
          base::Logf("[c2c] sftp conn {}: idle for {} \xe2\x80\x94 closing", id, base::FormatDuration(idleTimeout_));
          break;
        }
      }
    } catch (const std::exception& e) {
      base::Logf("[c2c] sftp conn {}: handshake from {} failed: {}", id, address, e.what());
    }
    channels.clear();
    for (ssh_channel c : st.opened) ssh_channel_free(c);
    if (ev) {
      ssh_event_remove_session(ev, ssh);
      ssh_event_free(ev);
    }
    ssh_disconnect(ssh);
    ssh_free(ssh);
    if (bind) ssh_bind_free(bind);
    if (st.sess) {
      st.sess->cleanup();
      base::Logf("[c2c] sftp conn {}: disconnect {} (user {}): {} file(s) ingested", id, st.sess->username,
                 st.sess->userID(), st.sess->ingestedCount());
    } else {
      base::Logf("[c2c] sftp conn {}: disconnect (unauthenticated)", id);
    }
    caps_->release(sftpConnKey(id));
    untrack(fd);
  }
};

}  // namespace

std::unique_ptr<sftpServer> newSFTPServer(std::shared_ptr<const backendAuth> auth,
                                          std::shared_ptr<loginLimiter> limiter, std::shared_ptr<connCap> caps,
                                          Config cfg, std::chrono::seconds idle) {
  return std::make_unique<sftpServerImpl>(std::move(auth), std::move(limiter), std::move(caps), std::move(cfg),
                                          idle);
}

}  // namespace vux::c2csvc
