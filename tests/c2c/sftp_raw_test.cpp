// SFTP requests that OpenSSH's client never sends (reads of several MiB,
// names with a NUL byte inside), written packet by packet over a session
// channel of libssh's client against the real server process.
#include <set>
#include <thread>

#include "c2c/helpers.h"
#include "c2c/sftp_raw.h"

namespace c2ctest {
namespace {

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

namespace c2ctest {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Paths far longer or deeper than a camera uses are refused before any
// folder is made for them, however the request names them; a folder is not
// moved where its contents would pass the limits either. The connection and
// the server serve on.
TEST(SFTPRaw, DeepAndLongPathsAreRefusedAndTheServerServesOn) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  const std::string deep = repeat("/a", 30000);  // 60 KB, 30,000 levels
  const std::string tooDeep = repeat("/d", 65);
  const std::string tooLong = "/" + std::string(1100, 'x') + ".JPG";
  const char* longMsg = "invalid path: longer than 1024 bytes: permission denied";
  const char* deepMsg = "invalid path: deeper than 64 levels: permission denied";
  struct Case {
    std::string what;
    uint8_t type;
    std::string payload;
    std::string msg;
  } cases[] = {
      {"mkdir of 30,000 levels", kMkdir, Writer().str(deep).u32(0).bytes(), longMsg},
      {"upload under 30,000 levels", kOpen, Writer().str(deep + "/X.JPG").u32(kFxfWrite | kFxfCreat).u32(0).bytes(),
       longMsg},
      {"lookup that would make the folders", kStat, Writer().str(deep).bytes(), longMsg},
      {"lstat", kLstat, Writer().str(deep).bytes(), longMsg},
      {"listing", kOpendir, Writer().str(deep).bytes(), longMsg},
      {"realpath", kRealpath, Writer().str(deep).bytes(), longMsg},
      {"mkdir of 65 levels", kMkdir, Writer().str(tooDeep).u32(0).bytes(), deepMsg},
      {"upload at level 65", kOpen, Writer().str(repeat("/d", 64) + "/X.JPG").u32(kFxfWrite | kFxfCreat).u32(0).bytes(),
       deepMsg},
      {"lookup of 65 levels", kStat, Writer().str(tooDeep).bytes(), deepMsg},
      {"name of 1,100 bytes", kOpen, Writer().str(tooLong).u32(kFxfWrite | kFxfCreat).u32(0).bytes(), longMsg},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Packet p = c.call(k.type, k.payload);
    ASSERT_EQ(p.type, kStatus) << "reply type " << int(p.type) << "\n" << e.Log().substr(0, 4000);
    std::string msg;
    EXPECT_EQ(p.status(&msg), kFxPermissionDenied) << msg;
    EXPECT_EQ(msg, k.msg);
  }
  EXPECT_FALSE(e.SpoolHas("a"));
  EXPECT_FALSE(e.SpoolHas("d"));

  // At the limits: 64 levels with the file, 1,024 bytes.
  std::string w = c.openFile(repeat("/b", 63) + "/X.JPG", kFxfWrite | kFxfCreat);
  EXPECT_FALSE(w.empty()) << e.Log();
  EXPECT_EQ(c.close(w), 0u);
  std::string longest;
  for (int i = 0; i < 4; i++) longest += "/" + std::string(200, 'y');
  longest += "/" + std::string(215, 'z') + ".JPG";
  ASSERT_EQ(longest.size(), 1024u);
  w = c.openFile(longest, kFxfWrite | kFxfCreat);
  EXPECT_FALSE(w.empty()) << e.Log();
  EXPECT_EQ(c.close(w), 0u);

  // A folder holding one more moved to level 64 would hold level 65; at
  // level 63 it fits. So renames cannot stack trees past the limits.
  ASSERT_EQ(c.call(kMkdir, Writer().str("/s/t").u32(0).bytes()).status(), 0u);
  for (auto type : {kRename, kExtended}) {
    SCOPED_TRACE(int(type));
    Writer req;
    if (type == kExtended) req.str("posix-rename@openssh.com");
    Packet p = c.call(type, req.str("/s").str(repeat("/b", 63) + "/s").bytes());
    std::string msg;
    EXPECT_EQ(p.status(&msg), kFxPermissionDenied) << msg;
    EXPECT_EQ(msg, deepMsg);
  }
  Packet moved = c.call(kRename, Writer().str("/s").str(repeat("/b", 62) + "/s").bytes());
  EXPECT_EQ(moved.status(), 0u) << e.Log();
  EXPECT_TRUE(c.open());

  // A camera uploads as ever.
  std::string bytes = RandomBytes(20000, 91);
  std::string file = e.File("AFTER.JPG", bytes);
  auto r = e.SFTP("put " + file + " /DCIM/AFTER.JPG\n");
  EXPECT_EQ(r.exit_code, 0) << r.err << e.Log();
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 1u) << e.Log();
  EXPECT_TRUE(e.p.Storage().Object(ups[0].filePath)->bytes == bytes);
}

// Names a client sends are quoted in the server's log lines: a line feed
// in a file name shows as \n and starts no line of its own.
TEST(SFTPRaw, ANameWithALineFeedForgesNoLogLine) {
  SFTPEnv e;
  e.StartSFTP();
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  const std::string forged = "2026/01/01 00:00:00 [c2c] sftp conn 99 (\"admin\"): auth ok";
  std::string w = c.openFile("/DCIM/A\n" + forged + ".JPG", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(w.empty()) << e.Log();
  ASSERT_EQ(c.write(w, 0, "photo"), 0u);
  EXPECT_EQ(c.close(w), 0u) << e.Log();
  uint32_t status = 0;
  EXPECT_TRUE(c.openFile("/DCIM/B\n" + forged + ".txt", kFxfWrite | kFxfCreat, &status).empty());
  EXPECT_TRUE(c.openFile("/DCIM/C\n" + forged + ".JPG", kFxfRead, &status).empty());
  ASSERT_TRUE(e.server->WaitErr(R"(GET "/DCIM/C\\n2026)")) << e.Log();
  EXPECT_TRUE(e.server->WaitErr(R"(PUT "/DCIM/A\\n2026/01/01 00:00:00 \[c2c\] sftp conn 99 \(\\"admin\\"\): auth ok\.JPG")"))
      << e.Log();
  EXPECT_TRUE(e.server->WaitErr(R"(REJECT "/DCIM/B\\n2026)")) << e.Log();
  // Each name shows as one quoted text; no line begins with the forged one.
  std::string log = e.Log();
  EXPECT_EQ(log.find("\n2026/01/01"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("2026/01/01", 0), std::string::npos) << log;
}

// One connection may hold at most 10 session channels and 256 handles over
// all of them: a client cannot multiply its descriptors by opening more
// channels. A channel or handle closed makes room again.
TEST(SFTPRaw, ChannelsAndHandlesAreLimitedPerConnection) {
  SFTPEnv e;
  e.StartSFTP();
  auto first = std::make_unique<RawSFTP>(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(first->ok()) << first->error() << e.Log();
  std::vector<std::unique_ptr<RawSFTP>> more;
  for (int i = 1; i < 10; i++) {
    more.push_back(std::make_unique<RawSFTP>(*first));
    ASSERT_TRUE(more.back()->ok()) << "channel " << i + 1 << ": " << more.back()->error() << e.Log();
  }
  {
    RawSFTP eleventh(*first);
    EXPECT_FALSE(eleventh.ok()) << e.Log();
  }
  EXPECT_TRUE(e.server->WaitErr(R"(sftp conn 1: session channel refused \(10 are open)")) << e.Log();

  // 256 handles over the ten channels; the next is refused on any of them.
  std::string w = first->openFile("/KEEP.JPG", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(w.empty()) << e.Log();
  ASSERT_EQ(first->write(w, 0, "partial"), 0u);
  std::vector<std::pair<RawSFTP*, std::string>> held;
  for (int i = 1; i < 256; i++) {
    RawSFTP* on = i % 10 == 0 ? first.get() : more[static_cast<size_t>(i % 10 - 1)].get();
    std::string h = on->openFile("/KEEP.JPG", kFxfRead);
    ASSERT_FALSE(h.empty()) << "handle " << i << "\n" << e.Log();
    held.emplace_back(on, h);
  }
  for (RawSFTP* on : {first.get(), more[0].get(), more[8].get()}) {
    uint32_t status = 0;
    EXPECT_TRUE(on->openFile("/KEEP.JPG", kFxfRead, &status).empty());
    EXPECT_EQ(status, 4u);
  }
  // A handle closed on one channel makes room on another.
  EXPECT_EQ(held.back().first->close(held.back().second), 0u);
  held.pop_back();
  EXPECT_FALSE(more[3]->openFile("/KEEP.JPG", kFxfRead).empty()) << e.Log();
  // A channel that ends gives back its handles and its place.
  more.pop_back();
  auto again = std::make_unique<RawSFTP>(*first);
  EXPECT_TRUE(again->ok()) << again->error() << e.Log();
  EXPECT_FALSE(again->openFile("/KEEP.JPG", kFxfRead).empty()) << e.Log();
  // The upload ends on its own channel.
  EXPECT_EQ(first->write(w, 7, " done"), 0u);
  EXPECT_EQ(first->close(w), 0u) << e.Log();
  ASSERT_EQ(e.Completed().size(), 1u) << e.Log();
}

}  // namespace
}  // namespace c2ctest
