// A silent SFTP connection is dropped, in the handshake and after the login,
// and its session spool goes with it. The server runs in-process with a
// short limit (the service's own is fifteen minutes, too long for a test);
// the client is OpenSSH's sftp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "c2c/helpers.h"
#include "c2csvc/internal.h"

namespace c2ctest {
namespace {

namespace c2c = vux::c2csvc;
using Clock = std::chrono::steady_clock;

bool hasSessionDir(const std::string& spool) {
  vux::base::RunOptions o;
  o.argv = {"find", spool, "-maxdepth", "1", "-name", "session-sftp-*"};
  return !vux::base::RunUnchecked(o).out.empty();
}

// An SFTP server in this process with a limit of two seconds, against the
// test's fake platform.
struct ShortLimitServer {
  std::unique_ptr<c2c::sftpServer> srv;
  std::thread serving;
  std::string port;

  explicit ShortLimitServer(Env& e, std::shared_ptr<c2c::connCap> caps = std::make_shared<c2c::connCap>(8)) {
    c2c::Config cfg;
    cfg.APIBaseURL = e.p.URL();
    cfg.SharedSecret = kSecret;
    cfg.SpoolDir = e.Spool();
    cfg.SFTPListenAddr = "127.0.0.1:0";
    cfg.SFTPHostKeyDir = e.Spool() + "/hostkeys";
    vux::base::MkdirAll(cfg.SpoolDir, 0700);
    auto auth = std::make_shared<c2c::backendAuth>();
    auth->apiBase = cfg.APIBaseURL;
    auth->secret = cfg.SharedSecret;
    srv = c2c::newSFTPServer(auth, std::make_shared<c2c::loginLimiter>(), std::move(caps), cfg,
                             std::chrono::seconds(2));
    serving = std::thread([this] { srv->listenAndServe(); });
    std::string addr;
    for (int i = 0; i < 200 && addr.empty(); i++) {
      addr = srv->addr();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!addr.empty()) port = addr.substr(addr.rfind(':') + 1);
  }
  ~ShortLimitServer() {
    srv->close();
    serving.join();
  }
};

TEST(SFTPIdle, SilentConnectionsAreDropped) {
  Env e;
  ShortLimitServer s(e);
  ASSERT_FALSE(s.port.empty());
  const std::string& port = s.port;

  // In the handshake: a client that connects and sends nothing.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto start = Clock::now();
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    auto took = Clock::now() - start;
    ::close(fd);
    EXPECT_EQ(n, 0) << "the server did not close the connection";
    EXPECT_EQ(got.rfind("SSH-2.0-vuxC2C", 0), 0u) << got;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(20));
  }

  // After the login: a client that waits for commands that never come.
  std::string askpass = e.work.Join("askpass.sh");
  vux::base::WriteFile(askpass, std::string("#!/bin/sh\necho '") + kPassword + "'\n", 0700);
  ::chmod(askpass.c_str(), 0700);
  vux::base::RunOptions o;
  // Its commands come through a pipe that this test holds open.
  std::string fifo = e.work.Join("commands");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  o.argv = {"sh", "-c",
            "exec setsid -w sftp -P " + port +
                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                " -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 " +
                std::string(kUser) + "@127.0.0.1 <" + fifo};
  o.env_set = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  o.timeout = std::chrono::seconds(60);
  auto run = std::async(std::launch::async, [&] { return vux::base::RunUnchecked(o); });
  auto waitFor = [&](bool present) {
    for (int i = 0; i < 400 && hasSessionDir(e.Spool()) != present; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return hasSessionDir(e.Spool()) == present;
  };
  EXPECT_TRUE(waitFor(true)) << "no login";
  auto loggedIn = Clock::now();
  // The server drops the silent connection and removes its session spool.
  EXPECT_TRUE(waitFor(false)) << "the silent connection was not dropped";
  EXPECT_GE(Clock::now() - loggedIn, std::chrono::milliseconds(1500));
  // The client notices at its next command.
  std::string cmds = "ls\n";
  EXPECT_EQ(::write(holder, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
  ::close(holder);
  auto r = run.get();
  EXPECT_EQ(e.AuthCalls(), 1u) << r.err;
  EXPECT_NE(r.err.find("Connection closed"), std::string::npos) << r.err;
}

// A request that keeps the server busy for longer than the limit (here the
// platform answers the ingest's library check after three and a half
// seconds) is no silence of the client's: the connection serves on.
TEST(SFTPIdle, AnIngestLongerThanTheLimitIsNoSilence) {
  SFTPEnv e;
  ShortLimitServer s(e);
  ASSERT_FALSE(s.port.empty());
  e.sftpPort = s.port;
  e.p.FailNext("POST", "/api/images/check-backed-up",
               vux::testsupport::Reply::Stall(3500, vux::testsupport::Reply::JSON(200, R"({"backed_up":[]})")));
  std::string bytes = RandomBytes(5000, 61);
  std::string file = e.File("SLOW.JPG", bytes);
  auto r = e.SFTP("put " + file + " /SLOW.JPG\nmkdir /AFTER\nls -l /\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(e.Completed().size(), 1u) << r.err;
  EXPECT_TRUE(e.p.Storage().Object(e.Completed()[0].filePath)->bytes == bytes);
  EXPECT_NE(r.out.find("AFTER"), std::string::npos) << r.out << r.err;
}

// The server is closed and dropped while a connection's task still waits
// on the platform for an ingest: the task ends the connection on its own
// afterwards (the upload lands, the session spool goes, the connection
// leaves the cap) without touching anything the server freed.
TEST(SFTPIdle, AConnectionEndingAfterItsServerWasDroppedFindsItsStateIntact) {
  SFTPEnv e;
  auto caps = std::make_shared<c2c::connCap>(8);
  auto s = std::make_unique<ShortLimitServer>(e, caps);
  ASSERT_FALSE(s->port.empty());
  e.sftpPort = s->port;
  e.p.FailNext("POST", "/api/images/check-backed-up",
               vux::testsupport::Reply::Stall(1500, vux::testsupport::Reply::JSON(200, R"({"backed_up":[]})")));
  std::string file = e.File("LATE.JPG", RandomBytes(4000, 81));
  auto run = std::async(std::launch::async, [&] { return e.SFTP("put " + file + " /LATE.JPG\n"); });
  for (int i = 0; i < 400 && e.p.RequestsTo("POST", "/api/images/check-backed-up").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(e.p.RequestsTo("POST", "/api/images/check-backed-up").size(), 1u);
  s.reset();
  run.get();
  // Eight more connections from the address fit once the task has let its
  // own go.
  auto roomForEight = [&] {
    int taken = 0;
    while (taken < 8 && caps->admit(100 + taken, "127.0.0.1")) taken++;
    for (int k = 0; k < taken; k++) caps->release(100 + k);
    return taken == 8;
  };
  bool released = false;
  for (int i = 0; i < 400 && !(released = roomForEight()); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(released);
  EXPECT_FALSE(hasSessionDir(e.Spool()));
  EXPECT_EQ(e.Completed().size(), 1u);
}

}  // namespace
}  // namespace c2ctest
