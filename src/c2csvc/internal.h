// Pieces of the camera ingest server shared between its files (and its
// tests): the camera credential check and sessions, the ingest, the
// connection cap and login limiter, the FTP session file system and the TLS
// certificate source.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "c2csvc/c2csvc.h"
#include "c2csvc/ftp_engine.h"

struct ssl_ctx_st;

namespace vux::client {
class Client;
}

namespace vux::c2csvc {

// Nanoseconds since the Unix epoch: the unique part of a session folder's name.
inline int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- TLS

// The FTPS certificate: reloaded from disk when the certificate file's time
// or size changes (checked at most every 30 seconds); a pair that does not
// load never replaces a good one.
class certReloader {
 public:
  certReloader(std::string certFile, std::string keyFile);
  std::shared_ptr<ssl_ctx_st> get();
  // The reuse window (tests shorten it).
  std::chrono::milliseconds reuse{std::chrono::seconds(30)};

 private:
  std::string certFile_, keyFile_;
  std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> cert_;
  std::chrono::steady_clock::time_point loadedAt_{};
  std::string statKey_;
};

// TLS settings of the FTPS listener: one reloader, TLS 1.2 at least.
std::shared_ptr<certReloader> tlsConfigFor(const std::string& certFile, const std::string& keyFile);

// ---------------------------------------------------------------- auth and sessions

struct authResult {
  std::string UserID;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string CredentialID;
  std::string AlbumID;
  std::string AlbumName;
};

struct backendAuth {
  std::string apiBase;
  std::string secret;
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  authResult Authenticate(const std::string& username, const std::string& password) const;
};

bool is401(const std::exception_ptr& e);

// The spool folders of the sessions alive now, for the stop: uploads in
// flight die with the process, and their spool files go with them. Once
// stopped, nothing new is made in the spool.
class spoolRegistry {
 public:
  // Makes a session's folder (mode 0700, missing parents too) and records
  // it; throws once stopped.
  void add(const std::string& dir);
  // Removes a session's folder with everything in it and forgets it.
  void remove(const std::string& dir);
  // Runs fn, which makes a file or folder inside a session's spool, unless
  // the stop has begun (then throws "the server is stopping").
  void making(const std::function<void()>& fn);
  // Marks the stop and removes every recorded folder.
  void stop();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::string> dirs_;
};

struct ingestedFileMeta {
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

// The session's memory of files already uploaded, for lookups after the
// spool copy was freed.
class session {
 public:
  // spools: the registry spoolDir is recorded in (none in tests of the
  // session alone).
  session(Config cfg, std::shared_ptr<const backendAuth> auth, std::string username, std::string password,
          authResult result, std::string spoolDir, uint32_t connID,
          std::shared_ptr<spoolRegistry> spools = nullptr);
  ~session();

  const Config cfg;
  const std::shared_ptr<const backendAuth> auth;
  const std::string username;
  const uint32_t connID;
  const std::string spoolDir;

  std::string userID() const;
  std::pair<std::string, std::string> boundAlbum() const;
  // (clean virtual path, real path); throws "invalid path".
  std::pair<std::string, std::string> resolve(const std::string& virtualPath) const;
  // Runs fn with the platform client; one re-authentication on 401.
  void withClient(const std::function<void(client::Client&)>& fn);
  authResult reauth();
  client::Client& api() { return *api_; }

  void rememberIngested(const std::string& virtualPath, int64_t size, std::chrono::system_clock::time_point modTime);
  std::optional<ingestedFileMeta> ingestedMetaFor(const std::string& virtualPath) const;
  void forgetIngested(const std::string& virtualPath);
  int64_t ingestedCount() const { return ingested_.load(); }
  void markIngested() { ingested_++; }
  void cleanup();
  // Runs fn, which makes a file or folder in the spool, unless the server
  // is stopping.
  void making(const std::function<void()>& fn);

  // Uploads a finished spool file into the bound album and frees it.
  void finishUpload(const std::string& realPath, const std::string& virtualPath);
  void ingest(const std::string& realPath, const std::string& virtualPath);

 private:
  const std::string password_;  // for re-authentication only; never logged
  const std::shared_ptr<spoolRegistry> spools_;
  std::unique_ptr<client::Client> api_;
  mutable std::mutex mu_;
  authResult result_;
  std::atomic<int64_t> ingested_{0};
  mutable std::shared_mutex metaMu_;
  std::map<std::string, ingestedFileMeta> ingestedMeta_;
};

// The longest camera path taken, in bytes, and the most elements it may
// have (folders and the file): a path beyond either is refused, so that no
// folder tree in a spool is deeper or longer than this.
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxPathDepth = 64;

// A camera path past the limits above: "invalid path: longer than 1024
// bytes" or "invalid path: deeper than 64 levels".
class pathLimitExceeded : public Error {
 public:
  using Error::Error;
};

// The lexical part of resolve: "/" + path cleaned, never above the root;
// throws "invalid path" when ".." remains inside a name, or the path is
// longer or deeper than the limits above.
std::string cleanVirtual(const std::string& path);
// A rename of real (a session's spool entry) to the clean virtual path
// target: throws "invalid path" when a folder moved there would hold a path
// past the limits above.
void checkMoveFits(const std::string& real, const std::string& target);

// The refusal of an ingest when the platform's storage quota is used up.
const errors::Sentinel& errQuotaExceeded();

// ---------------------------------------------------------------- guards

class connCap {
 public:
  explicit connCap(int max = 8) : max_(max) {}
  bool admit(uint64_t key, const std::string& address);
  void release(uint64_t key);
  int max() const { return max_; }

 private:
  std::mutex mu_;
  int max_;
  std::map<std::string, int> perIP_;
  std::map<uint64_t, std::string> admitted_;
};

inline uint64_t ftpConnKey(uint32_t id) { return id; }
inline uint64_t sftpConnKey(uint32_t id) { return (uint64_t{1} << 32) + id; }

class loginLimiter {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr int kLimit = 10;
  static constexpr std::chrono::minutes kWindow{10};

  bool allow(const std::string& address, const std::string& user);
  void recordFailure(const std::string& address, const std::string& user);
  void reset(const std::string& address, const std::string& user);
  void sweepStale(Clock::time_point now);
  size_t size();
  // The clock (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  static std::string key(const std::string& address, const std::string& user);
  std::vector<Clock::time_point> recent(const std::string& key, Clock::time_point now);
  std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>> failures_;
  Clock::time_point lastSweep_{};
};

// ---------------------------------------------------------------- file rules

// The extensions refused as RAW camera images (lower case, with the dot).
bool isRawExtension(const std::string& lowerExt);
// The extension of the path's last element from its last "." on, lower-cased.
std::string lowerExt(const std::string& path);
// Refuses RAW files and files that are not photos, videos or audio; logs
// the refusal with the given prefix ("[c2c] conn 3 (cam1)").
void checkUploadAllowed(const std::string& logPrefix, const std::string& virtualPath);

extern const char* const kAlreadyUploaded;

// File information of an entry on disk, of a directory reported without
// the disk ("." with the current time), of an uploaded file whose spool
// copy was freed.
ftp::FileInfo infoOf(const std::string& name, const struct stat& st);
ftp::FileInfo syntheticDirInfo(const std::string& name, std::chrono::system_clock::time_point t);
ftp::FileInfo ingestedFileInfo(const std::string& name, const ingestedFileMeta& m);
// The start of a session's log lines: "[c2c] conn 3 ("cam1")" for kind
// "conn", "[c2c] sftp conn 3 ("cam1")" for "sftp conn".
std::string logPrefix(const char* kind, const session& s);
// Throws when a folder between the spool folder root and real is a link.
void checkNoLinks(const std::string& root, const std::string& real);
std::string capExceeded(int64_t max);

// ---------------------------------------------------------------- FTP

std::unique_ptr<ftp::ClientFs> newSessionFs(std::shared_ptr<session> sess);

std::string remoteIP(const std::string& hostPort);

class mainDriver : public ftp::Driver {
 public:
  mainDriver(std::shared_ptr<const backendAuth> auth, std::shared_ptr<loginLimiter> limiter,
             std::shared_ptr<connCap> caps, Config cfg, std::shared_ptr<spoolRegistry> spools);
  ftp::Settings GetSettings() override;
  std::string ClientConnected(ftp::ClientContext& cc) override;
  std::unique_ptr<ftp::ClientFs> AuthUser(ftp::ClientContext& cc, const std::string& user,
                                          const std::string& pass) override;
  void ClientDisconnected(ftp::ClientContext& cc) override;
  std::shared_ptr<ssl_ctx_st> GetTLSConfig() override;
  bool VerboseData() override { return cfg_.Verbose; }

 private:
  Config cfg_;
  std::shared_ptr<certReloader> tls_;
  std::shared_ptr<const backendAuth> auth_;
  std::shared_ptr<loginLimiter> limiter_;
  std::shared_ptr<connCap> caps_;
  std::shared_ptr<spoolRegistry> spools_;
};

// ---------------------------------------------------------------- SFTP

class sftpServer {
 public:
  virtual ~sftpServer() = default;
  // Returns when closed; throws when listening or accepting fails.
  virtual void listenAndServe() = 0;
  virtual void close() = 0;
  virtual std::string addr() = 0;
};

// The byte stream of one SFTP session channel.
class sftpStream {
 public:
  virtual ~sftpStream() = default;
  // Up to n bytes the client sent; 0 once the channel has ended or stayed
  // silent for the idle limit.
  virtual size_t read(char* buf, size_t n) = 0;
  // All n bytes; false when the channel failed.
  virtual bool write(const char* buf, size_t n) = 0;
};

// The handles open on all the SFTP channels of one connection, against the
// connection's limit.
struct sftpHandleBudget {
  size_t open = 0;
  size_t max = 256;
};

// The most session channels one SSH connection may have open at once.
inline constexpr size_t kMaxSFTPChannels = 10;

// The SFTP request server (protocol version 3) of one session channel over
// the session's spool folder: reads the client's packets from the stream
// and answers each in order. The channels of one connection share one
// handle budget (and one task: it is not locked).
class sftpRequestServer {
 public:
  sftpRequestServer(sftpStream& io, std::shared_ptr<session> sess, std::shared_ptr<sftpHandleBudget> handles);
  // Uploads still open stay in the spool as partial files, not ingested.
  ~sftpRequestServer();
  sftpRequestServer(const sftpRequestServer&) = delete;
  sftpRequestServer& operator=(const sftpRequestServer&) = delete;

  // Reads and answers one request (the first is the client's version);
  // false once the channel has ended or the client broke the protocol.
  bool serveOne();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

// A private key as the SSH library exports it (OpenSSH, PKCS#8 or PKCS#1
// PEM; Ed25519 or RSA, unencrypted), written again in OpenSSH's private-key
// format with the comment.
std::string openSSHPrivateKey(const std::string& exported, const std::string& comment);

// How long a connection may stay silent, in the handshake or after it.
inline constexpr std::chrono::seconds kSFTPIdleTimeout{900};

// idle is kSFTPIdleTimeout everywhere but in tests of the drop.
// spools: the server's registry of session folders (a new one when none).
std::unique_ptr<sftpServer> newSFTPServer(std::shared_ptr<const backendAuth> auth,
                                          std::shared_ptr<loginLimiter> limiter, std::shared_ptr<connCap> caps,
                                          Config cfg, std::chrono::seconds idle = kSFTPIdleTimeout,
                                          std::shared_ptr<spoolRegistry> spools = nullptr);

}  // namespace vux::c2csvc
