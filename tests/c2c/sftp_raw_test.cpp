// SFTP requests that OpenSSH's client never sends (reads of several MiB,
// names with a NUL byte inside), written packet by packet over a session
// channel of libssh's client against the real server process.
#include <arpa/inet.h>
#include <libssh/libssh.h>

#include <cstring>
#include <set>
#include <thread>

#include "base/dynlib.h"
#include "c2c/helpers.h"

namespace c2ctest {
namespace {

// libssh's client, looked up in the installed library.
vux::base::DynLib& sshLib() {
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

TEST(SFTPRaw, LargeReadsGetShortReadsAndTheConnectionLives) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  // An upload left open, whose spool file a read handle then reads.
  std::string bytes = RandomBytes(700 * 1024, 51);
  std::string w = c.openFile("/DCIM/LIVE.MP4", kFxfWrite | kFxfCreat | kFxfTrunc);
  ASSERT_FALSE(w.empty()) << e.Log();
  const size_t firstPart = 600 * 1024;
  for (size_t off = 0; off < firstPart; off += 32 * 1024) {
    ASSERT_EQ(c.write(w, off, bytes.substr(off, std::min<size_t>(32 * 1024, firstPart - off))), 0u);
  }
  std::string r = c.openFile("/DCIM/LIVE.MP4", kFxfRead);
  ASSERT_FALSE(r.empty()) << e.Log();

  for (uint32_t ask : {256u * 1024, 256u * 1024 + 1, 8u << 20, 0xffffffffu}) {
    SCOPED_TRACE(ask);
    // Read from offset 0 to the end with requests of this size: short
    // reads of what is there, the end of file only at the end.
    std::string got;
    Packet p;
    for (int i = 0; i < 1000; i++) {
      p = c.read(r, got.size(), ask);
      if (p.type != kData) break;
      std::string chunk = p.str();
      ASSERT_FALSE(chunk.empty());
      ASSERT_LE(chunk.size(), ask);
      got += chunk;
    }
    ASSERT_EQ(p.type, kStatus) << "connection dropped after " << got.size() << " bytes\n" << e.Log();
    EXPECT_EQ(p.status(), kFxEOF);
    EXPECT_EQ(got.size(), firstPart);
    EXPECT_TRUE(got == bytes.substr(0, firstPart));
    ASSERT_TRUE(c.open());
  }
  // The write handle on the same connection goes on and ends the upload.
  EXPECT_EQ(c.close(r), 0u);
  ASSERT_EQ(c.write(w, firstPart, bytes.substr(firstPart)), 0u);
  EXPECT_EQ(c.close(w), 0u) << e.Log();
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 1u) << e.Log();
  EXPECT_TRUE(e.p.Storage().Object(ups[0].filePath)->bytes == bytes);
  EXPECT_EQ(e.Log().find("transfer interrupted"), std::string::npos) << e.Log();
}

TEST(SFTPRaw, NamesWithANulByteAreRefused) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  // A spool file to rename.
  std::string w = c.openFile("/KEEP.JPG", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(w.empty());
  ASSERT_EQ(c.write(w, 0, "partial"), 0u);

  const std::string nul("\0", 1);
  struct Case {
    std::string what;
    uint8_t type;
    std::string payload;
    std::string mustNotExist;  // what the request would make if the name were cut at the NUL
  } cases[] = {
      {"open for writing", kOpen, Writer().str("/A.JPG" + nul + ".txt").u32(kFxfWrite | kFxfCreat).u32(0).bytes(),
       "A.JPG"},
      {"mkdir", kMkdir, Writer().str("/MADE" + nul + "X").u32(0).bytes(), "MADE"},
      {"stat of a folder name", kStat, Writer().str("/DCIM" + nul + "x.jpg").bytes(), "DCIM"},
      {"lstat of a folder name", kLstat, Writer().str("/LDIR" + nul + "x.jpg").bytes(), "LDIR"},
      {"rename target", kRename, Writer().str("/KEEP.JPG").str("/MOVED.JPG" + nul + "x").bytes(), "MOVED.JPG"},
      {"posix-rename target", kExtended,
       Writer().str("posix-rename@openssh.com").str("/KEEP.JPG").str("/PMOVED.JPG" + nul + "x").bytes(),
       "PMOVED.JPG"},
      {"remove", kRemove, Writer().str("/KEEP.JPG" + nul + "x").bytes(), ""},
      {"opendir", kOpendir, Writer().str("/" + nul + "x").bytes(), ""},
      {"realpath", kRealpath, Writer().str("/a" + nul + "b").bytes(), ""},
      {"setstat", kSetstat, Writer().str("/KEEP.JPG" + nul + "x").u32(0).bytes(), ""},
      {"setstat of a name with two dots", kSetstat, Writer().str("/DCIM/..x").u32(0).bytes(), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Packet p = c.call(k.type, k.payload);
    ASSERT_EQ(p.type, kStatus) << "reply type " << int(p.type);
    std::string msg;
    EXPECT_EQ(p.status(&msg), kFxPermissionDenied) << msg;
    EXPECT_EQ(msg, "invalid path: permission denied");
    if (!k.mustNotExist.empty()) {
      EXPECT_FALSE(e.SpoolHas(k.mustNotExist));
    }
  }
  EXPECT_TRUE(e.SpoolHas("KEEP.JPG"));
  // Attributes set on a handle that is open are taken (and change
  // nothing); on one that is not, refused.
  EXPECT_EQ(c.call(kFsetstat, Writer().str(w).u32(0).bytes()).status(), 0u);
  EXPECT_EQ(c.call(kFsetstat, Writer().str("999").u32(0).bytes()).status(), 4u);
  // The connection serves on.
  EXPECT_EQ(c.write(w, 7, " and more"), 0u);
}

// A channel holds at most 256 handles. A request for one more is refused
// before any file is opened: a name to create is not made in the spool and
// an upload opened again with truncation keeps its bytes. Once a handle is
// closed there is room again.
TEST(SFTPRaw, AnOpenPastTheHandleLimitTouchesNoFile) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  const std::string part = "partial upload";
  std::string w = c.openFile("/KEEP.JPG", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(w.empty()) << e.Log();
  ASSERT_EQ(c.write(w, 0, part), 0u);
  std::vector<std::string> held = {w};
  while (held.size() < 256) {
    std::string r = c.openFile("/KEEP.JPG", kFxfRead);
    ASSERT_FALSE(r.empty()) << "handle " << held.size() << "\n" << e.Log();
    held.push_back(r);
  }

  constexpr uint32_t kFxFailure = 4;
  struct Case {
    std::string what;
    uint8_t type;
    std::string payload;
  } cases[] = {
      {"create", kOpen, Writer().str("/NEW.JPG").u32(kFxfWrite | kFxfCreat).u32(0).bytes()},
      {"create in a new folder", kOpen, Writer().str("/SUB/NEW2.JPG").u32(kFxfWrite | kFxfCreat).u32(0).bytes()},
      {"truncate the open upload", kOpen, Writer().str("/KEEP.JPG").u32(kFxfWrite | kFxfTrunc).u32(0).bytes()},
      {"read", kOpen, Writer().str("/KEEP.JPG").u32(kFxfRead).u32(0).bytes()},
      {"opendir", kOpendir, Writer().str("/").bytes()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Packet p = c.call(k.type, k.payload);
    ASSERT_EQ(p.type, kStatus) << "reply type " << int(p.type);
    std::string msg;
    EXPECT_EQ(p.status(&msg), kFxFailure);
    EXPECT_EQ(msg, "too many open handles");
  }
  EXPECT_FALSE(e.SpoolHas("NEW.JPG"));
  EXPECT_FALSE(e.SpoolHas("SUB"));
  EXPECT_FALSE(e.SpoolHas("NEW2.JPG"));
  Packet back = c.read(held.back(), 0, 1024);
  ASSERT_EQ(back.type, kData) << "the upload was truncated";
  EXPECT_EQ(back.str(), part);

  // One handle closed, one more opens; both uploads complete as written.
  EXPECT_EQ(c.close(held.back()), 0u);
  held.pop_back();
  std::string n = c.openFile("/NEW.JPG", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(n.empty()) << e.Log();
  EXPECT_EQ(c.write(n, 0, "new"), 0u);
  EXPECT_EQ(c.close(n), 0u) << e.Log();
  EXPECT_EQ(c.write(w, part.size(), " done"), 0u);
  EXPECT_EQ(c.close(w), 0u) << e.Log();
  std::set<std::string> uploaded;
  for (const auto& u : e.Completed()) uploaded.insert(e.p.Storage().Object(u.filePath)->bytes);
  EXPECT_EQ(uploaded, (std::set<std::string>{part + " done", "new"})) << e.Log();
}

// Two session channels on one connection: a request that arrives on one
// while the server waits inside a request of the other (for the rest of
// its packet) is answered as soon as that one is, not when the connection
// next wakes the server. Each round a stall shows as a second's wait.
TEST(SFTPRaw, ARequestArrivingWhileAnotherChannelIsServedIsAnsweredAtOnce) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP a(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(a.ok()) << a.error() << e.Log();
  RawSFTP b(a);
  ASSERT_TRUE(b.ok()) << b.error() << e.Log();
  std::string w = b.openFile("/B.MP4", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(w.empty()) << e.Log();
  std::string data = RandomBytes(64 * 1024, 71);
  int stalled = 0;
  for (int round = 0; round < 5; round++) {
    uint32_t id = 0;
    std::string write = b.packet(kWrite, Writer().str(w).u64(round * data.size()).str(data).bytes(), &id);
    b.raw(write.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.post(kRealpath, Writer().str(".").bytes());
    b.raw(write.substr(100));
    auto start = std::chrono::steady_clock::now();
    Packet pb = b.reply();
    ASSERT_EQ(pb.type, kStatus);
    EXPECT_EQ(pb.id, id);
    EXPECT_EQ(pb.status(), 0u);
    ASSERT_EQ(a.reply().type, kName);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900)) stalled++;
  }
  EXPECT_LE(stalled, 1) << e.Log();
  // Both channels go on: the upload ends on its own channel, and a handle
  // of one channel means nothing on the other.
  EXPECT_NE(a.close(w), 0u);
  EXPECT_EQ(b.close(w), 0u) << e.Log();
  ASSERT_EQ(e.Completed().size(), 1u) << e.Log();
  EXPECT_EQ(e.p.Storage().Object(e.Completed()[0].filePath)->bytes.size(), 5 * data.size());
}

}  // namespace
}  // namespace c2ctest
