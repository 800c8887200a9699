// Cameras upload over SFTP with OpenSSH's sftp client (password through
// SSH_ASKPASS) into the album their credentials are bound to.
#include <sys/stat.h>

#include <future>
#include <random>

#include "base/filepath.h"
#include "c2c/helpers.h"

namespace c2ctest {
namespace {

// s cut at every sep.
std::vector<std::string> cut(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0, at;
  while ((at = s.find(sep, from)) != std::string::npos) {
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  out.push_back(s.substr(from));
  return out;
}

TEST(SFTP, UploadArrivesByteExactAndHostKeysAreKept) {
  std::string fingerprint;
  {
    SFTPEnv e;
    e.StartSFTP();
    fingerprint = e.server->WaitErrCapture(R"(sftp: host key ssh-ed25519 (SHA256:\S+) )");
    ASSERT_FALSE(fingerprint.empty()) << e.Log();
    std::string bytes = RandomBytes(200 * 1024, 11);
    std::string file = e.File("C0001.MP4", bytes);
    auto r = e.SFTP("cd /DCIM/100MSDCF\nput " + file + "\nls -l\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
    auto ups = e.Completed();
    ASSERT_EQ(ups.size(), 1u) << e.Log();
    EXPECT_EQ(ups[0].albumId, "alb-cam");
    EXPECT_EQ(e.p.Storage().Object(ups[0].filePath)->bytes, bytes);
    EXPECT_EQ(r.out.find(" C0001.MP4\n"), std::string::npos) << r.out;  // freed files are not listed
    std::string rsaPrint = e.server->WaitErrCapture(R"(sftp: host key ssh-rsa (SHA256:\S+) )");
    // OpenSSH's own tool reads both files as OpenSSH private keys with their
    // comment and the fingerprints the server logged.
    for (auto [k, print, kind] : {std::tuple<const char*, std::string, const char*>{"ssh_host_ed25519_key",
                                                                                     fingerprint, "256 "},
                                  {"ssh_host_rsa_key", rsaPrint, "3072 "}}) {
      std::string path = e.Spool() + "/hostkeys/" + k;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << k;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << k;
      EXPECT_EQ(vux::base::ReadFile(path).rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u) << k;
      vux::base::RunOptions o;
      o.argv = {"ssh-keygen", "-l", "-f", path};
      auto r = vux::base::RunUnchecked(o);
      EXPECT_EQ(r.out.rfind(std::string(kind) + print + " vux-c2c host key (", 0), 0u) << k << ": " << r.out << r.err;
    }
    ASSERT_TRUE(e.server->WaitErr(R"(sftp conn 1: disconnect "cam1" \(user user-1\): 1 file\(s\) ingested)"))
        << e.Log();
    e.server->Stop();
    EXPECT_EQ(e.Log().find(kPassword), std::string::npos);
    // A second start on the same spool reads the same keys.
    e.server.reset();
    e.StartSFTP();
    EXPECT_EQ(e.server->WaitErrCapture(R"(sftp: host key ssh-ed25519 (SHA256:\S+) )"), fingerprint);
  }
}

TEST(SFTP, RefusalsAndCapMatchFTP) {
  SFTPEnv e;
  e.StartSFTP({{"C2C_MAX_FILE_BYTES", "1000"}});
  std::string raw = e.File("DSC01234.NEF", "raw");
  std::string txt = e.File("README.txt", "text");
  std::string big = e.File("BIG.MP4", RandomBytes(5000, 12));
  auto r = e.SFTP("-put " + raw + "\n-put " + txt + "\n-put " + big + "\nln -s /etc/passwd /x.jpg\n");
  // OpenSSH's client shows the status, the log the reason.
  EXPECT_NE(r.err.find("dest open \"/DSC01234.NEF\": Failure"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dest open \"/README.txt\": Failure"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("write remote \"/BIG.MP4\": Failure"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"/x.jpg\": Operation unsupported"), std::string::npos) << r.err;
  EXPECT_TRUE(e.server->WaitErr(R"(sftp conn \d+ \("cam1"\): REJECT "/DSC01234\.NEF" — RAW format "\.nef" is not supported)")) << e.Log();
  EXPECT_TRUE(e.server->WaitErr(R"(REJECT "/README\.txt" — unsupported content type "application/octet-stream")"));
  EXPECT_TRUE(e.Completed().empty());
}

TEST(SFTP, WrongPasswordIsRefused) {
  SFTPEnv e;
  e.StartSFTP();
  std::string file = e.File("W.MP4", "abc");
  auto r = e.SFTP("put " + file + "\n", "wrong");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(e.server->WaitErr(R"(sftp conn \d+: auth failed for "cam1" from 127\.0\.0\.1)")) << e.Log();
  EXPECT_TRUE(e.Completed().empty());
  EXPECT_EQ(e.Log().find("wrong"), std::string::npos);
}

TEST(SFTP, OldKeyExchangeAndCipherStillOffered) {
  SFTPEnv e;
  e.StartSFTP();
  std::string file = e.File("OLD.MP4", RandomBytes(3000, 13));
  auto r = e.SFTP("put " + file + "\n", kPassword,
                  {"-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "Ciphers=aes128-cbc"});
  EXPECT_EQ(r.exit_code, 0) << r.err << e.Log();
  EXPECT_EQ(e.Completed().size(), 1u);
}

TEST(SFTP, LoginEndsAfterThreeFailedAttempts) {
  SFTPEnv e;
  e.StartSFTP();
  std::string file = e.File("T.MP4", "abc");
  // The client would try five times; the server ends the connection after
  // the third failure.
  auto r = e.SFTP("put " + file + "\n", "wrong", {"-o", "NumberOfPasswordPrompts=5"});
  EXPECT_NE(r.exit_code, 0);
  ASSERT_TRUE(e.server->WaitErr(R"(sftp conn 1: disconnect \(unauthenticated\))")) << e.Log();
  EXPECT_EQ(e.AuthCalls(), 3u) << e.Log();
  EXPECT_TRUE(e.Completed().empty());
}

TEST(SFTP, UploadedFilesCanBeRenamedAndRemoved) {
  SFTPEnv e;
  e.StartSFTP();
  std::string file = e.File("A.JPG", RandomBytes(3000, 14));
  // A lookup of a name that is not there fails; the "---" lines separate
  // the steps in the output.
  auto r = e.SFTP("put " + file + " /DCIM/A.JPG\nrename /DCIM/A.JPG /DCIM/B.JPG\n!echo ---\nls -l /DCIM/A.JPG\n"
                  "!echo ---\nls -l /DCIM/B.JPG\n!echo ---\nrm /DCIM/B.JPG\nls -l /DCIM/B.JPG\n!echo ---\n");
  ASSERT_EQ(e.Completed().size(), 1u) << r.out << r.err << e.Log();
  std::vector<std::string> parts = cut(r.out, "!echo ---\n---\n");
  ASSERT_EQ(parts.size(), 5u) << r.out;
  // After the rename the upload answers under its new name only, with its
  // size and mode; after the removal not at all.
  EXPECT_EQ(parts[1].find("-rw-------"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("\"/DCIM/A.JPG\" not found"), std::string::npos) << r.err;
  EXPECT_NE(parts[2].find("-rw-------"), std::string::npos) << r.out;
  EXPECT_NE(parts[2].find(" 3000 "), std::string::npos) << r.out;
  EXPECT_NE(parts[3].find("Removing /DCIM/B.JPG"), std::string::npos) << r.out;
  EXPECT_EQ(parts[3].find("-rw-------"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("\"/DCIM/B.JPG\" not found"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Couldn't"), std::string::npos) << r.err;
}

TEST(SFTP, SessionChannelsShareOneConnectionOthersAreRefused) {
  SFTPEnv e;
  e.StartSFTP();
  std::string askpass = e.work.Join("askpass-master.sh");
  vux::base::WriteFile(askpass, std::string("#!/bin/sh\necho '") + kPassword + "'\n", 0700);
  ::chmod(askpass.c_str(), 0700);
  // A master connection that later clients multiplex their channels over.
  vux::base::RunOptions m;
  m.argv = {"setsid", "-w", "ssh", "-M", "-S", e.work.Join("mux"), "-f", "-N", "-p", e.sftpPort,
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
            std::string(kUser) + "@127.0.0.1"};
  m.env_set = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  m.timeout = std::chrono::seconds(60);
  auto mr = vux::base::RunUnchecked(m);
  ASSERT_EQ(mr.exit_code, 0) << mr.err << e.Log();
  struct Stop {
    SFTPEnv& e;
    ~Stop() { e.SSH({"-O", "exit", std::string(kUser) + "@127.0.0.1"}); }
  } stop{e};

  // Two SFTP channels at once on the one connection, one session.
  std::string one = RandomBytes(300 * 1024, 15), two = RandomBytes(200 * 1024, 16);
  std::string f1 = e.File("ONE.MP4", one), f2 = e.File("TWO.MP4", two);
  auto sftpOverMux = [&](const std::string& batch) {
    vux::base::RunOptions o;
    o.stdin_data = batch;
    o.argv = {"sftp", "-o", "ControlPath=" + e.work.Join("mux"), "-o", "ControlMaster=no", "-P", e.sftpPort,
              std::string(kUser) + "@127.0.0.1"};
    o.timeout = std::chrono::seconds(60);
    return vux::base::RunUnchecked(o);
  };
  auto r1 = std::async(std::launch::async, [&] { return sftpOverMux("put " + f1 + " /ONE.MP4\nls -l /TWO.MP4\n"); });
  auto r2 = sftpOverMux("put " + f2 + " /TWO.MP4\n");
  auto first = r1.get();
  ASSERT_EQ(first.exit_code, 0) << first.err << e.Log();
  ASSERT_EQ(r2.exit_code, 0) << r2.err << e.Log();
  ASSERT_EQ(e.Completed().size(), 2u) << e.Log();
  EXPECT_EQ(cut(e.Log(), "sftp conn 1: auth ok").size(), 2u) << e.Log();  // one login
  EXPECT_EQ(e.Log().find("sftp conn 2"), std::string::npos) << e.Log();

  // A command, a shell and a port forward over the same connection are
  // refused; the connection lives on.
  auto exec = e.SSH({std::string(kUser) + "@127.0.0.1", "id"});
  EXPECT_EQ(exec.exit_code, 255) << exec.out << exec.err;
  EXPECT_EQ(exec.out, "");
  auto shell = e.SSH({"-tt", std::string(kUser) + "@127.0.0.1"});
  EXPECT_NE(shell.exit_code, 0);
  EXPECT_EQ(shell.out.find("$"), std::string::npos) << shell.out;
  auto fwd = e.SSH({"-W", "127.0.0.1:" + e.port, std::string(kUser) + "@127.0.0.1"});
  EXPECT_NE(fwd.exit_code, 0);
  EXPECT_NE(fwd.err.find("refused"), std::string::npos) << fwd.err;
  auto again = sftpOverMux("ls /\n");
  EXPECT_EQ(again.exit_code, 0) << again.err << e.Log();
}

TEST(SFTP, HostKeyFileThatIsNotAKeyStopsTheStartAndIsKept) {
  BlackBox box;
  vux::base::TempDir dir("vux-c2c-badkey-*");
  vux::base::MkdirAll(dir.Join("spool/hostkeys"), 0700);
  std::string key = dir.Join("spool/hostkeys/ssh_host_ed25519_key");
  vux::base::WriteFile(key, "not a key\n", 0600);
  box.SetEnv("TOR_VAN_API_URL", "http://127.0.0.1:9");
  box.SetEnv("C2C_AUTH_SHARED_SECRET", "s");
  box.SetEnv("C2C_ALLOW_PLAIN_FTP", "1");
  box.SetEnv("C2C_SPOOL_DIR", dir.Join("spool"));
  auto r = box.Run({"serve", "c2c-service", "--listen", "127.0.0.1:0", "--sftp-listen", "127.0.0.1:0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(vux::testsupport::LastEnvelope(r).value("error", "").rfind(
                "c2c-service startup failed: sftp: host key " + key + ": parse: ", 0),
            0u)
      << r.err;
  EXPECT_EQ(vux::base::ReadFile(key), "not a key\n");
  EXPECT_FALSE(vux::base::Exists(dir.Join("spool/hostkeys/ssh_host_rsa_key")));
}

}  // namespace
}  // namespace c2ctest
