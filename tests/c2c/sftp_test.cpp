// Cameras upload over SFTP with OpenSSH's sftp client (password through
// SSH_ASKPASS) into the album their credentials are bound to.
#include <sys/stat.h>

#include <random>

#include "base/filepath.h"
#include "c2c/helpers.h"

namespace c2ctest {
namespace {

struct SFTPEnv : Env {
  std::string sftpPort;

  void StartSFTP(std::map<std::string, std::string> env = {}) {
    env["C2C_SFTP_LISTEN_ADDR"] = "127.0.0.1:0";
    Start(env);
    sftpPort = server->WaitErrCapture(R"(sftp: listening on 127\.0\.0\.1:(\d+))");
    ASSERT_FALSE(sftpPort.empty()) << Log();
  }

  // Runs OpenSSH sftp with the password given through
  // SSH_ASKPASS; extra -o options before the target.
  vux::base::RunResult SFTP(const std::string& batch, const std::string& password = kPassword,
                            std::vector<std::string> opts = {}) {
    std::string askpass = work.Join("askpass.sh");
    vux::base::WriteFile(askpass, "#!/bin/sh\necho '" + password + "'\n", 0700);
    ::chmod(askpass.c_str(), 0700);
    // Commands come on standard input: batch mode (-b) would forbid the
    // password.
    vux::base::RunOptions o;
    o.stdin_data = batch;
    o.argv = {"setsid", "-w", "sftp", "-P", sftpPort, "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password",
              "-o", "NumberOfPasswordPrompts=1"};
    o.argv.insert(o.argv.end(), opts.begin(), opts.end());
    o.argv.push_back(std::string(kUser) + "@127.0.0.1");
    o.env_set = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
    o.timeout = std::chrono::seconds(60);
    return vux::base::RunUnchecked(o);
  }
};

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
    for (const char* k : {"ssh_host_ed25519_key", "ssh_host_rsa_key"}) {
      struct stat st {};
      ASSERT_EQ(::stat((e.Spool() + "/hostkeys/" + k).c_str(), &st), 0) << k;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << k;
    }
    ASSERT_TRUE(e.server->WaitErr(R"(sftp conn 1: disconnect cam1 \(user user-1\): 1 file\(s\) ingested)"))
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
  EXPECT_TRUE(e.server->WaitErr(R"(REJECT /DSC01234\.NEF — RAW format \.nef is not supported)")) << e.Log();
  EXPECT_TRUE(e.server->WaitErr(R"(REJECT /README\.txt — unsupported content type "application/octet-stream")"));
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

}  // namespace
}  // namespace c2ctest
