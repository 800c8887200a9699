// The camera ingest server run as `vux serve c2c-service` against the fake
// platform, driven by real FTP clients (curl, lftp, openssl s_client).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_platform.h"

namespace c2ctest {

using vux::testsupport::BlackBox;
using vux::testsupport::FakePlatform;

constexpr const char* kSecret = "c2c-shared-secret";
constexpr const char* kUser = "cam1";
constexpr const char* kPassword = "s3cret-pw";
// The camera's credentials as curl and lftp take them.
inline std::string userpass() { return std::string(kUser) + ":" + kPassword; }

// n bytes of a fixed pseudo-random sequence.
std::string RandomBytes(size_t n, unsigned seed);

// Two self-signed certificate pairs made once per test binary.
struct Certs {
  std::string dir;
  std::string cert1, key1, cert2, key2;
};
const Certs& TestCerts();

// The server process in the background, its standard error collected in a
// file: stopped by a signal, or killed as kill -9 kills it.
class Service {
 public:
  // The server runs under prefix when one is given (a program and its
  // options, such as prlimit's).
  Service(const BlackBox& box, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Sends sig and waits for the end (at most 30 s, then SIGKILL); the
  // result once ended (a second call sends nothing).
  vux::base::RunResult Stop(int sig = SIGTERM);
  // SIGKILL to the server process alone (not its children), and the wait.
  vux::base::RunResult Kill9() { return Stop(SIGKILL); }
  bool Done();
  // Waits until the process holds SIGTERM for its own handling (blocked in
  // its main thread: before that a signal ends it the kernel's way).
  bool WaitSignalsHandled();
  std::string Err() const;
  // Waits (20 s at most) until standard error matches the RE2 pattern.
  bool WaitErr(const std::string& pattern);
  // The first capture group of pattern once it matches ("" on time-out).
  std::string WaitErrCapture(const std::string& pattern);

 private:
  vux::base::Child child_;
  std::string errPath_;
  std::optional<vux::base::RunResult> result_;
};

struct Env {
  FakePlatform p;
  BlackBox box;
  vux::base::TempDir work{"vux-c2c-*"};
  std::unique_ptr<Service> server;
  // What the server runs under (see Service).
  std::vector<std::string> runUnder;
  std::string port;
  std::string albumID = "alb-cam";
  std::string albumName = "Camera Roll";

  Env();
  // Starts the server with the TLS pair unless plain FTP only; extra env
  // on top.
  void Start(std::map<std::string, std::string> env = {}, bool tls = true);
  std::string Spool() const { return work.Join("spool"); }
  // Whether an entry of this name is anywhere in the spool.
  bool SpoolHas(const std::string& name) const;
  std::string File(const std::string& name, const std::string& bytes) const;
  // curl against the server; args after the common ones.
  vux::base::RunResult Curl(const std::vector<std::string>& args) const;
  std::string URL(const std::string& path = "/") const { return "ftp://127.0.0.1:" + port + path; }
  // Completed uploads of the fake platform.
  std::vector<vux::testsupport::FakeUpload> Completed() const;
  size_t AuthCalls() const;
  std::string Log() const { return server ? server->Err() : ""; }
};

// The same with the SFTP listener on as well.
struct SFTPEnv : Env {
  std::string sftpPort;

  void StartSFTP(std::map<std::string, std::string> env = {});
  // Runs OpenSSH sftp with the password given through SSH_ASKPASS; extra -o
  // options before the target.
  vux::base::RunResult SFTP(const std::string& batch, const std::string& password = kPassword,
                            std::vector<std::string> opts = {});
  // ssh through the connection of a master listening on work/mux.
  vux::base::RunResult SSH(std::vector<std::string> args);
};

}  // namespace c2ctest
