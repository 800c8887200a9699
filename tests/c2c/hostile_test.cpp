// Clients that try to take the camera server down for everyone: connections
// reset before their refusal is sent, more idle connections than the server
// has descriptors, FTP paths far deeper than a camera's. After each, real
// clients still upload.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "c2c/helpers.h"
#include "support/process_watch.h"

namespace c2ctest {
namespace {

// A TCP connection from the loopback address `from` to 127.0.0.1:port,
// started without waiting (a connection the server does not take yet stays
// pending): its descriptor, or -1.
int dialFrom(const std::string& from, const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of a FIN.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The server's reply text on a blocking read of at most 2 s.
std::string readReply(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return "";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void expectCurlUploads(Env& e, const std::string& name, size_t before) {
  std::string bytes = RandomBytes(40 * 1024, 7);
  std::string file = e.File(name, bytes);
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/DCIM/")});
  EXPECT_EQ(r.exit_code, 0) << r.err << e.Log();
  EXPECT_EQ(e.Completed().size(), before + 1) << e.Log();
}

// A connection over the per-address cap is refused with a reply; a client
// that resets it before the reply is written ends that connection only.
TEST(Hostile, ConnectionsResetBeforeTheirRefusalEndNothingElse) {
  Env e;
  e.Start();
  std::vector<int> held;
  for (int i = 0; i < 8; i++) {
    int fd = dialFrom("127.0.0.1", e.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readReply(fd).substr(0, 4), "220 ");
    held.push_back(fd);
  }
  for (int i = 0; i < 300 && !e.server->Done(); i++) {
    int fd = dialFrom("127.0.0.1", e.port);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);  // connected
    resetClose(fd);
  }
  ASSERT_FALSE(e.server->Done()) << e.Log();
  for (int fd : held) ::close(fd);
  expectCurlUploads(e, "AFTER.JPG", 0);
}

// With 256 descriptors, 320 idle connections from 40 addresses (8 each,
// within the cap) over FTP and SFTP leave the listeners without descriptors
// for a while. The listeners wait that out instead of ending, and once the
// flood is gone, cameras upload over both.
TEST(Hostile, ADescriptorFloodIsWaitedOutAndCamerasUploadAfterIt) {
  SFTPEnv e;
  e.runUnder = {"prlimit", "--nofile=256:256", "--"};
  e.StartSFTP();
  std::vector<int> flood;
  auto floodStart = std::chrono::steady_clock::now();
  for (int a = 10; a < 50; a++) {
    std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 8; i++) {
      int fd = dialFrom(from, i % 2 ? e.sftpPort : e.port);
      ASSERT_GE(fd, 0) << from;
      flood.push_back(fd);
    }
  }
  EXPECT_TRUE(e.server->WaitErr(R"((ftp|sftp): accept: too many open files; retrying in \d+ms)")) << e.Log();
  // A while later the server still runs (every connection it ends frees a
  // descriptor, so its waits grow and shrink as the flood comes in).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(e.server->Done()) << e.Log();
  for (int fd : flood) ::close(fd);
  // The waits are logged at most once a second by each listener.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart);
  std::string log = e.Log();
  size_t lines = 0;
  for (size_t at = log.find("retrying in"); at != std::string::npos; at = log.find("retrying in", at + 1)) lines++;
  EXPECT_LE(lines, 2 * (static_cast<size_t>(seconds.count()) + 1)) << log;

  expectCurlUploads(e, "FTP.JPG", 0);
  std::string bytes = RandomBytes(30 * 1024, 8);
  std::string file = e.File("SFTP.JPG", bytes);
  vux::base::RunResult r;
  // The server takes the flood's pending connections first (each ends at
  // once): the first try may still meet the tail of them.
  vux::testsupport::Eventually(
      [&] {
        r = e.SFTP("put " + file + " /DCIM/SFTP.JPG\n");
        return r.exit_code == 0;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err << e.Log();
  EXPECT_EQ(e.Completed().size(), 2u) << e.Log();
  auto stop = e.server->Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
}

// An FTP client refused a path deeper or longer than a camera uses gets a
// 5xx reply and no folder is made for it; the session goes on.
constexpr const char* kDeepFTPClient = R"(
import ftplib, io, ssl, sys
port, user, password = sys.argv[1:4]
f = ftplib.FTP_TLS(context=ssl._create_unverified_context())
f.connect("127.0.0.1", int(port), timeout=30)
f.auth()
f.login(user, password)
f.prot_p()
deep = "/a" * 2000
def ask(what, fn):
    try:
        fn()
        print(what + ": ok")
    except ftplib.all_errors as e:
        print(what + ":", e)
ask("cwd", lambda: f.cwd(deep))
ask("mkd", lambda: f.mkd(deep))
ask("size", lambda: f.size(deep + "/X.JPG"))
ask("stor", lambda: f.storbinary("STOR " + deep + "/X.JPG", io.BytesIO(b"x")))
ask("stor65", lambda: f.storbinary("STOR " + "/d" * 64 + "/X.JPG", io.BytesIO(b"x")))
ask("cwd65", lambda: f.cwd("/d" * 65))
ask("cwd64", lambda: f.cwd("/e" * 64))
ask("cwd-more", lambda: f.cwd("f/" * 30))
ask("stor-ok", lambda: f.storbinary("STOR /DCIM/OK.JPG", io.BytesIO(b"fine")))
f.quit()
)";

TEST(Hostile, FTPPathsPastTheLimitsAreRefused) {
  Env e;
  e.Start();
  vux::base::RunOptions o;
  o.argv = {"python3", "-c", kDeepFTPClient, e.port, kUser, kPassword};
  o.timeout = std::chrono::seconds(60);
  auto r = vux::base::RunUnchecked(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
  const std::string longMsg = "filename not allowed: invalid path: longer than 1024 bytes";
  const std::string deepMsg = "filename not allowed: invalid path: deeper than 64 levels";
  EXPECT_EQ(r.out, "cwd: 550 " + longMsg + "\nmkd: 553 " + longMsg + "\nsize: 550 " + longMsg + "\nstor: 553 " +
                       longMsg + "\nstor65: 553 " + deepMsg + "\ncwd65: 550 " + deepMsg +
                       "\ncwd64: ok\ncwd-more: 550 " + deepMsg + "\nstor-ok: ok\n")
      << e.Log();
  ASSERT_EQ(e.Completed().size(), 1u) << e.Log();
}

}  // namespace
}  // namespace c2ctest
