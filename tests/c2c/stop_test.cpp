// How the camera server ends: a stop signal with uploads in flight over
// both transports, a stop signal at any moment of the start, a kill -9 and
// the next start. The process exits 0 on a signal, nothing half-uploaded is
// ingested, and no spool file of an upload in flight stays behind.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/filepath.h"
#include "base/osenv.h"
#include "c2c/helpers.h"
#include "c2c/sftp_raw.h"
#include "support/process_watch.h"

namespace c2ctest {
namespace {

using namespace std::chrono_literals;

// The names in the spool folder (not below it), sorted.
std::vector<std::string> spoolTop(const std::string& dir) {
  vux::base::RunOptions o;
  o.argv = {"find", dir, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\n"};
  std::string text = vux::base::RunUnchecked(o).out;
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool anySessionFolder(const std::string& dir) {
  for (const auto& n : spoolTop(dir)) {
    if (n.rfind("session-", 0) == 0) return true;
  }
  return false;
}

// Real clients uploading slowly in background threads (OpenSSH sftp with a
// bandwidth limit, curl over FTPS with a rate limit), until the server
// goes away.
struct SlowClients {
  std::vector<std::thread> threads;
  ~SlowClients() { Join(); }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  void SFTP(SFTPEnv& e, const std::string& file, const std::string& target) {
    threads.emplace_back([&e, file, target] { e.SFTP("put " + file + " " + target + "\n", kPassword, {"-l", "400"}); });
  }
  void FTP(Env& e, const std::string& file) {
    threads.emplace_back([&e, file] {
      e.Curl({"--ssl-reqd", "--limit-rate", "50k", "--user", std::string(kUser) + ":" + kPassword, "-T", file,
              e.URL("/DCIM/")});
    });
  }
};

// Each round: two SFTP channels with uploads open and part written, an
// OpenSSH upload and a curl upload under way; then SIGTERM. Every round
// ends with exit 0, nothing ingested and no session folder in the spool.
TEST(Stop, ASignalWithUploadsInFlightExitsZeroAndLeavesNoSpool) {
  SFTPEnv e;
  std::string slow = e.File("SLOW.MP4", RandomBytes(2 << 20, 3));
  std::string curlFile = e.File("CURL.MP4", RandomBytes(2 << 20, 4));
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    e.StartSFTP();
    SlowClients clients;
    {
      RawSFTP a(e.sftpPort, kUser, kPassword);
      ASSERT_TRUE(a.ok()) << a.error() << e.Log();
      RawSFTP b(a);
      ASSERT_TRUE(b.ok()) << b.error() << e.Log();
      for (RawSFTP* c : {&a, &b}) {
        std::string name = c == &a ? "/DCIM/RAW1.MP4" : "/DCIM/RAW2.MP4";
        std::string h = c->openFile(name, kFxfWrite | kFxfCreat | kFxfTrunc);
        ASSERT_FALSE(h.empty()) << e.Log();
        ASSERT_EQ(c->write(h, 0, RandomBytes(64 * 1024, 5)), 0u);
      }
      clients.SFTP(e, slow, "/DCIM/SLOW.MP4");
      clients.FTP(e, curlFile);
      ASSERT_TRUE(vux::testsupport::Eventually(
          [&] { return e.SpoolHas("RAW2.MP4") && e.SpoolHas("SLOW.MP4") && e.SpoolHas("CURL.MP4"); }, 20s))
          << e.Log();
      auto r = e.server->Stop();
      EXPECT_EQ(r.signal, 0) << r.StatusText() << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    clients.Join();
    EXPECT_TRUE(e.Completed().empty()) << e.Log();
    EXPECT_FALSE(anySessionFolder(e.Spool())) << e.Log();
    if (HasFailure()) break;
  }
}

// A stop signal at any moment of the start (settings, host keys made or
// read, listeners opened) ends the server with exit 0 and no error. The
// moments count from when the process handles the signal itself.
TEST(Stop, ASignalRightAfterStartExitsZero) {
  SFTPEnv e;
  e.StartSFTP();  // host keys made once: later rounds read them
  e.server->Stop();
  int round = 0;
  for (int delayMs : {0, 10, 30, 60, 100, 150, 250, 400, 600}) {
    for (bool freshKeys : {false, true}) {
      // Each key generation takes a while: a few moments are enough.
      if (freshKeys && delayMs != 0 && delayMs != 30 && delayMs != 150 && delayMs != 600) continue;
      SCOPED_TRACE(std::to_string(delayMs) + " ms" + (freshKeys ? ", new host keys" : ""));
      e.box.SetEnv("C2C_SFTP_HOST_KEY_DIR", freshKeys ? e.work.Join("keys-" + std::to_string(round++)) : "");
      Service s(e.box, {"serve", "c2c-service", "--listen", "127.0.0.1:0"});
      ASSERT_TRUE(s.WaitSignalsHandled()) << s.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      auto r = s.Stop();
      EXPECT_EQ(r.signal, 0) << r.StatusText() << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    }
  }
}

// After a kill -9 the session folders of the uploads in flight stay; the
// next start, alone on the spool, removes them. A second server started on
// a spool that a live one uses leaves that one's session folders alone.
TEST(Stop, WhatAKilledServerLeftIsSweptAtTheNextStart) {
  SFTPEnv e;
  e.StartSFTP();
  {
    RawSFTP c(e.sftpPort, kUser, kPassword);
    ASSERT_TRUE(c.ok()) << c.error() << e.Log();
    std::string h = c.openFile("/DCIM/KILLED.MP4", kFxfWrite | kFxfCreat);
    ASSERT_FALSE(h.empty()) << e.Log();
    ASSERT_EQ(c.write(h, 0, RandomBytes(10000, 9)), 0u);
    auto r = e.server->Kill9();
    EXPECT_EQ(r.signal, SIGKILL);
  }
  ASSERT_TRUE(anySessionFolder(e.Spool()));
  ASSERT_TRUE(e.SpoolHas("KILLED.MP4"));

  e.StartSFTP();
  EXPECT_FALSE(anySessionFolder(e.Spool())) << e.Log();
  EXPECT_EQ(spoolTop(e.Spool()), std::vector<std::string>{"hostkeys"});

  // A live session of this server, and a second server on the same spool.
  RawSFTP c(e.sftpPort, kUser, kPassword);
  ASSERT_TRUE(c.ok()) << c.error() << e.Log();
  std::string h = c.openFile("/DCIM/LIVE.MP4", kFxfWrite | kFxfCreat);
  ASSERT_FALSE(h.empty()) << e.Log();
  ASSERT_EQ(c.write(h, 0, "first part, "), 0u);
  Service second(e.box, {"serve", "c2c-service", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(second.WaitErr(R"(sftp: listening on)")) << second.Err();
  EXPECT_TRUE(second.WaitErr(R"(is in use by another server: only session folders older than 24 hours are removed)"))
      << second.Err();
  EXPECT_TRUE(e.SpoolHas("LIVE.MP4"));
  ASSERT_EQ(c.write(h, 12, "second part"), 0u);
  EXPECT_EQ(c.close(h), 0u) << e.Log();
  ASSERT_EQ(e.Completed().size(), 1u) << e.Log();
  EXPECT_EQ(e.p.Storage().Object(e.Completed()[0].filePath)->bytes, "first part, second part");
  EXPECT_EQ(second.Stop().exit_code, 0);
}

// The state of a process: its letter in /proc (Z for a zombie), or "" once
// it is gone.
std::string procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

// A HEIF photo is converted by a child process while it is ingested; a
// stop signal then ends that child with the server.
TEST(Stop, AnIngestsChildEndsWithTheServer) {
  SFTPEnv e;
  std::string bin = e.work.Join("bin");
  vux::base::MkdirAll(bin, 0700);
  std::string pidFile = e.work.Join("decoder.pid");
  vux::base::WriteFile(bin + "/heif-dec", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n", 0700);
  ::chmod((bin + "/heif-dec").c_str(), 0700);
  std::string tmp = e.work.Join("tmp");
  vux::base::MkdirAll(tmp, 0700);
  e.StartSFTP({{"PATH", bin + ":" + vux::base::Getenv("PATH")}, {"TMPDIR", tmp}});
  std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + RandomBytes(4000, 11);
  std::string file = e.File("IMG_0001.HEIC", heic);
  SlowClients clients;
  clients.threads.emplace_back([&] { e.SFTP("put " + file + " /DCIM/IMG_0001.HEIC\n"); });
  ASSERT_TRUE(vux::testsupport::Eventually([&] { return vux::base::Exists(pidFile); }, 20s)) << e.Log();
  pid_t decoder = 0;
  ASSERT_TRUE(vux::testsupport::Eventually(
      [&] {
        decoder = static_cast<pid_t>(std::atoi(vux::base::ReadFile(pidFile).c_str()));
        return decoder > 0;
      },
      5s));
  auto r = e.server->Stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(vux::testsupport::Eventually(
      [&] {
        std::string st = procState(decoder);
        return st.empty() || st == "Z";
      },
      5s))
      << "the decoder outlived the server";
  ::kill(decoder, SIGKILL);
  clients.Join();
  EXPECT_TRUE(e.Completed().empty()) << e.Log();
  EXPECT_FALSE(anySessionFolder(e.Spool())) << e.Log();
}

}  // namespace
}  // namespace c2ctest
