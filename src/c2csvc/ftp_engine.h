// A small FTP server engine (RFC 959) with explicit TLS (RFC 4217: AUTH
// TLS, PBSZ, PROT P, TLS on data connections), passive and extended passive
// mode only, a thread per connection. What a client may see and do is
// decided by a Driver (greeting, login, TLS settings) and the ClientFs that
// a login hands back (lookups, listings, transfer handles, file commands).
//
// Errors: a callback refuses by throwing. An open or a transfer that fails
// with a FileNameNotAllowed error is answered 553, with a StorageExceeded
// error 552, with an InvalidRestart error 554, with anything else 550; the
// reply carries the error's text.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"

struct ssl_ctx_st;

namespace vux::c2csvc::ftp {

// Refusals that pick the reply code; the text is the kind's, ": " and the
// program's.
class FileNameNotAllowed : public Error {
 public:
  explicit FileNameNotAllowed(const std::string& why) : Error("filename not allowed: " + why) {}
};
class StorageExceeded : public Error {
 public:
  explicit StorageExceeded(const std::string& why, std::exception_ptr cause = nullptr)
      : Error("storage exceeded: " + why, std::move(cause)) {}
};

// A restart offset that the file cannot take (past its end): reply 554.
class InvalidRestart : public Error {
 public:
  explicit InvalidRestart(const std::string& why) : Error(why) {}
};

struct FileInfo {
  std::string name;
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits
  std::chrono::system_clock::time_point modTime;
  bool isDir() const;
};

// The handle of one transfer. Downloads only Read; uploads Write, Seek (for
// a restart offset) and are told of a failed data transfer before Close.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual size_t Read(char* buf, size_t n) = 0;  // 0 at the end
  virtual size_t Write(const char* buf, size_t n) = 0;
  virtual void Seek(int64_t offset) = 0;
  virtual void TransferError(std::exception_ptr err) = 0;
  virtual void Close() = 0;
};

// The file system a logged-in client sees. Paths are absolute, cleaned
// virtual paths ("/DCIM/A.JPG").
class ClientFs {
 public:
  virtual ~ClientFs() = default;
  virtual FileInfo Stat(const std::string& path) = 0;
  virtual std::vector<FileInfo> ReadDir(const std::string& path) = 0;
  // flags: the open(2) flags of the command (O_RDONLY for a download;
  // O_WRONLY|O_CREAT plus O_TRUNC or O_APPEND for an upload).
  virtual std::unique_ptr<Handle> GetHandle(const std::string& path, int flags, int64_t offset) = 0;
  virtual void Remove(const std::string& path) = 0;
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  virtual void Mkdir(const std::string& path) = 0;
  virtual void Rmdir(const std::string& path) = 0;
};

struct Settings {
  std::string listenAddr;  // "host:port", ":port"
  std::string publicHost;  // IPv4 literal for passive replies; "" = the control connection's local address
  std::string banner;
  std::chrono::seconds idleTimeout{900};
  bool tlsRequired = true;
  int passivePortStart = 0;  // 0 = any free port
  int passivePortEnd = 0;
  // How long a transfer waits for the client's data connection.
  std::chrono::milliseconds dataAcceptWait = std::chrono::seconds(30);
};

// One connection as the callbacks see it.
struct ClientContext {
  uint32_t id = 0;
  std::string remoteAddr;  // "ip:port" ("[ipv6]:port")
  std::atomic<bool> tlsControl{false};
  std::atomic<bool> tlsData{false};
  std::string lastCommand;
  bool debug = false;          // log every command and reply
  std::shared_ptr<void> value;  // stored by the login, read at disconnect
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Settings GetSettings() = 0;
  // The greeting (sent with 220), or a throw: reply 500 and the end.
  virtual std::string ClientConnected(ClientContext& cc) = 0;
  // The client's file system, or a throw: reply 530 and the end.
  virtual std::unique_ptr<ClientFs> AuthUser(ClientContext& cc, const std::string& user,
                                             const std::string& pass) = 0;
  virtual void ClientDisconnected(ClientContext& cc) = 0;
  // The TLS settings for a handshake, or a throw.
  virtual std::shared_ptr<ssl_ctx_st> GetTLSConfig() = 0;
  // Verbose data-connection logging.
  virtual bool VerboseData() { return false; }
};

class Server {
 public:
  Server(std::shared_ptr<Driver> driver, std::function<void(const std::string&)> log);
  ~Server();
  // Listens and serves until Stop; returns without error after a stop,
  // throws when listening fails.
  void ListenAndServe();
  // Serves one accepted control connection (and closes it) in the calling
  // thread, with the driver's settings; the accept loop runs this in a
  // thread of its own for each connection.
  void ServeConn(int fd);
  // Closes the control listener (and wakes the accept loop); throws when not
  // listening.
  void Stop();
  std::string Addr() const;
  // Waits until the listener is open (or serving failed); for tests.
  bool WaitListening(std::chrono::milliseconds d);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vux::c2csvc::ftp
