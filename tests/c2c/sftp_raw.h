// A client of the camera server's SFTP side that speaks raw SFTP version 3
// packets over a session channel of libssh's client: for requests that
// OpenSSH's client never sends (reads of several MiB, names with a NUL
// byte, paths thousands of levels deep).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstring>
#include <string>

#include "base/dynlib.h"

namespace c2ctest {

// libssh's client, looked up in the installed library.
inline vux::base::DynLib& sshLib() {
  static auto* lib = new vux::base::DynLib("libssh.so.4", "SSH library");
  return *lib;
}
#define SSH_FN(name) (*sshLib().Function<decltype(::name)>(#name))

enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kOpendir = 11,
  kRemove = 13,
  kSetstat = 9,
  kFsetstat = 10,
  kMkdir = 14,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kExtended = 200,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};
constexpr uint32_t kFxfRead = 1, kFxfWrite = 2, kFxfCreat = 8, kFxfTrunc = 0x10;
constexpr uint32_t kFxEOF = 1, kFxPermissionDenied = 3;

struct Packet {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after the id
  size_t at = 0;

  uint32_t u32() {
    uint32_t v = 0;
    if (at + 4 > body.size()) return 0;
    std::memcpy(&v, body.data() + at, 4);
    at += 4;
    return ntohl(v);
  }
  std::string str() {
    uint32_t n = u32();
    if (at + n > body.size()) return "";
    std::string s = body.substr(at, n);
    at += n;
    return s;
  }
  // The status code of a STATUS reply (with its message in *msg).
  uint32_t status(std::string* msg = nullptr) {
    at = 0;
    uint32_t code = u32();
    std::string m = str();
    if (msg) *msg = m;
    return code;
  }
};

class Writer {
 public:
  Writer& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u32(uint32_t v) {
    v = htonl(v);
    s_.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Writer& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Writer& str(const std::string& v) {
    u32(static_cast<uint32_t>(v.size()));
    s_ += v;
    return *this;
  }
  const std::string& bytes() const { return s_; }

 private:
  std::string s_;
};

// One logged-in SSH connection with one SFTP session channel, spoken to in
// raw SFTP version 3 packets; another session channel on the same
// connection comes from the second constructor (the first object owns the
// connection and outlives it).
class RawSFTP {
 public:
  RawSFTP(const std::string& port, const std::string& user, const std::string& password) : owner_(true) {
    ssh_ = SSH_FN(ssh_new)();
    int no = 0;
    long timeout = 30;
    SSH_FN(ssh_options_set)(ssh_, SSH_OPTIONS_HOST, "127.0.0.1");
    SSH_FN(ssh_options_set)(ssh_, SSH_OPTIONS_PORT_STR, port.c_str());
    SSH_FN(ssh_options_set)(ssh_, SSH_OPTIONS_USER, user.c_str());
    SSH_FN(ssh_options_set)(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    SSH_FN(ssh_options_set)(ssh_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (SSH_FN(ssh_connect)(ssh_) != SSH_OK) {
      fail("connect");
      return;
    }
    if (SSH_FN(ssh_userauth_password)(ssh_, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
      fail("login");
      return;
    }
    openChannel();
  }
  explicit RawSFTP(RawSFTP& on) : ssh_(on.ssh_), owner_(false) { openChannel(); }
  ~RawSFTP() {
    if (chan_) {
      SSH_FN(ssh_channel_close)(chan_);
      SSH_FN(ssh_channel_free)(chan_);
    }
    if (!owner_) return;
    SSH_FN(ssh_disconnect)(ssh_);
    SSH_FN(ssh_free)(ssh_);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Whether the connection still stands (the server has not dropped it).
  bool open() const { return chan_ && !SSH_FN(ssh_channel_is_eof)(chan_) && !SSH_FN(ssh_channel_is_closed)(chan_); }

  // One request and its reply; the reply's type is 0 when the connection ended.
  Packet call(uint8_t type, const std::string& payload) {
    uint32_t id = send(type, payload, true);
    Packet p = recv();
    EXPECT_TRUE(p.type == 0 || p.id == id) << "reply to request " << id << " has id " << p.id;
    return p;
  }

  // A request sent without waiting for its reply (its id), and the next
  // reply.
  uint32_t post(uint8_t type, const std::string& payload) { return send(type, payload, true); }
  Packet reply() { return recv(); }

  // The bytes of a request with the next id (in *id), and bytes written to
  // the channel as they are.
  std::string packet(uint8_t type, const std::string& payload, uint32_t* id, bool withID = true) {
    *id = nextID_++;
    std::string body = withID ? Writer().u32(*id).bytes() + payload : payload;
    return Writer().u32(static_cast<uint32_t>(body.size() + 1)).u8(type).bytes() + body;
  }
  void raw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      int n = SSH_FN(ssh_channel_write)(chan_, bytes.data() + off, static_cast<uint32_t>(bytes.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  // A handle, or "" with the status in *status.
  std::string openFile(const std::string& path, uint32_t flags, uint32_t* status = nullptr) {
    Packet p = call(kOpen, Writer().str(path).u32(flags).u32(0).bytes());
    if (p.type == kHandle) return p.str();
    if (status) *status = p.type == kStatus ? p.status() : 0;
    return "";
  }
  Packet read(const std::string& handle, uint64_t offset, uint32_t len) {
    return call(kRead, Writer().str(handle).u64(offset).u32(len).bytes());
  }
  uint32_t write(const std::string& handle, uint64_t offset, const std::string& data) {
    Packet p = call(kWrite, Writer().str(handle).u64(offset).str(data).bytes());
    return p.type == kStatus ? p.status() : 0xffffffff;
  }
  uint32_t close(const std::string& handle) {
    Packet p = call(kClose, Writer().str(handle).bytes());
    return p.type == kStatus ? p.status() : 0xffffffff;
  }

 private:
  ssh_session ssh_ = nullptr;
  bool owner_;
  ssh_channel chan_ = nullptr;
  bool ok_ = false;
  std::string error_;
  uint32_t nextID_ = 1;

  void fail(const std::string& step) { error_ = step + ": " + SSH_FN(ssh_get_error)(ssh_); }

  // A session channel with the SFTP subsystem, and the version exchange.
  void openChannel() {
    chan_ = SSH_FN(ssh_channel_new)(ssh_);
    if (!chan_ || SSH_FN(ssh_channel_open_session)(chan_) != SSH_OK) {
      fail("channel");
      return;
    }
    if (SSH_FN(ssh_channel_request_subsystem)(chan_, "sftp") != SSH_OK) {
      fail("subsystem");
      return;
    }
    Writer w;
    w.u32(3);
    send(kInit, w.bytes(), /*withID=*/false);
    Packet v = recv();
    if (v.type != kVersion) {
      fail("version");
      return;
    }
    ok_ = true;
  }

  uint32_t send(uint8_t type, const std::string& payload, bool withID) {
    uint32_t id = 0;
    raw(packet(type, payload, &id, withID));
    return id;
  }

  bool readFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = SSH_FN(ssh_channel_read_timeout)(chan_, buf + got, static_cast<uint32_t>(n - got), 0, 30000);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  Packet recv() {
    Packet p;
    uint32_t len = 0;
    if (!readFull(reinterpret_cast<char*>(&len), 4)) return p;
    len = ntohl(len);
    std::string all(len, '\0');
    if (len == 0 || !readFull(all.data(), len)) return p;
    p.type = static_cast<uint8_t>(all[0]);
    if (p.type == kVersion) {
      p.body = all.substr(1);
      return p;
    }
    uint32_t id = 0;
    std::memcpy(&id, all.data() + 1, 4);
    p.id = ntohl(id);
    p.body = all.substr(5);
    return p;
  }
};

}  // namespace c2ctest
