/*
 * Drives a real camera server process against a fake platform and lets FTP, SFTP and SSH clients
 * talk to it. Building an Env registers the platform's answers; Start then passes the server its
 * settings, launches it as a Service and reads the port the kernel chose from its log, so the
 * client calls need Start first. The log file of standard error is the channel for ports and
 * readiness, and the waits poll it together with the state of the child. What the cameras achieved
 * is read back from the fake platform's uploads and from the spool directory.
 */
#include "c2c/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "base/filepath.h"
#include "base/text.h"
#include "net/net.h"
#include "support/fake_server.h"
#include "support/process_watch.h"
#include "support/tempdir.h"

namespace c2ctest {

using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;

namespace {

void makePair(const std::string& dir, const std::string& name, std::string* cert, std::string* key) {
  *cert = dir + "/" + name + ".crt";
  *key = dir + "/" + name + ".key";
  vux::base::RunOptions o;
  // -nodes leaves the key without a passphrase, so it can be loaded with nobody there to type one.
  o.argv = {"openssl", "req",  "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", *key,   "-out",  *cert,     "-days", "2", "-subj", "/CN=" + name};
  vux::base::Run(o);
}

std::string hmacHex(const std::string& key, const std::string& body) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), out, &n);
  return vux::testsupport::HexOf(out, n);
}

}  // namespace

// The standard fixes the output of mt19937, so the same n and seed give the same bytes everywhere;
// a shorter request is a prefix of a longer one.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The pair is made on the first call and the struct is never deleted, so the reference stays valid
// to the end of the process.
const Certs& TestCerts() {
  static Certs* c = [] {
    auto* out = new Certs;
    // Removed when the test process exits.
    out->dir = vux::testsupport::ProcessTempDir("vux-c2c-certs-*").path();
    makePair(out->dir, "first", &out->cert1, &out->key1);
    makePair(out->dir, "second", &out->cert2, &out->key2);
    return out;
  }();
  return *c;
}

// The handlers capture this, so an Env must stay at its address. They read albumID and albumName
// at each request, so a test can change both after the server has started.
Env::Env() {
  p.AddAlbum(vux::json::Parse(R"({"id":"alb-cam","name":"Camera Roll"})"));
  p.Server().OnDynamic("POST", "/api/c2c/auth", [this](const RecordedRequest& r) {
    // The signature covers the raw body bytes, so it is checked before parsing; JSON written out
    // again could differ from what was signed.
    if (r.Header("vux-Signature") != hmacHex(kSecret, r.body)) return Reply::JSON(401, R"({"error":"bad signature"})");
    auto body = vux::json::Parse(r.body);
    if (body.value("username", "") != kUser || body.value("password", "") != kPassword) {
      return Reply::JSON(401, R"({"error":"invalid camera credentials"})");
    }
    // The album values go in verbatim between quotes, so they must need no JSON escaping.
    return Reply::JSON(200, "{\"user_id\":\"user-1\",\"access_token\":" + vux::base::Quote(p.AccessToken()) +
                                ",\"expires_in\":3600,\"credential_id\":\"cred-1\",\"album_id\":\"" + albumID +
                                "\",\"album_name\":\"" + albumName + "\"}");
  });
  p.Route("POST", "/api/images/check-backed-up", [this](const RecordedRequest& r, const vux::testsupport::FakeParams&) {
    auto body = vux::json::Parse(r.body);
    std::string found = "[";
    std::string missing = "[";
    for (const auto& h : body["content_hashes"]) {
      std::string media;
      for (const auto& u : Completed()) {
        // The scan does not stop at a match: if several completed uploads share a hash, the last
        // one's media id is reported.
        if (u.completion.is_object() && u.completion.value("contentHash", "") == h.get<std::string>()) media = u.mediaId;
      }
      std::string& list = media.empty() ? missing : found;
      // Each list starts as "[", so a size above 1 means it already holds an entry: hashes a and
      // b, both missing, give ["a" and then ["a","b".
      if (list.size() > 1) list += ",";
      list += media.empty() ? vux::base::Quote(h.get<std::string>())
                            : "{\"content_hash\":" + vux::base::Quote(h.get<std::string>()) +
                                  ",\"media_id\":" + vux::base::Quote(media) + "}";
    }
    return Reply::JSON(200, "{\"backed_up\":" + found + "],\"not_found\":" + missing + "]}");
  });
}

void Env::Start(std::map<std::string, std::string> env, bool tls) {
  box.SetEnv("TOR_VAN_API_URL", p.URL() + "//");
  box.SetEnv("C2C_AUTH_SHARED_SECRET", kSecret);
  box.SetEnv("C2C_SPOOL_DIR", Spool());
  if (tls) {
    std::string cert = work.Join("server.crt"), key = work.Join("server.key");
    // A second Start keeps the files already in work, including a pair the test has swapped in.
    // Only the certificate is looked for, so a test that places its own must place the key too.
    if (!vux::base::Exists(cert)) {
      vux::base::CopyFile(TestCerts().cert1, cert, 0600, false);
      vux::base::CopyFile(TestCerts().key1, key, 0600, false);
    }
    box.SetEnv("C2C_TLS_CERT_FILE", cert);
    box.SetEnv("C2C_TLS_KEY_FILE", key);
  }
  for (const auto& [k, v] : env) box.SetEnv(k, v);
  // On a restart the new process is launched before the assignment destroys the old Service, so
  // stop the old server first if the two must not overlap.
  server = std::make_unique<Service>(box, std::vector<std::string>{"serve", "c2c-service", "--listen", "127.0.0.1:0"},
                                     runUnder);
  port = server->WaitErrCapture(R"(\[c2c\] ftp: listening on 127\.0\.0\.1:(\d+))");
  // A fatal assertion only leaves this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_FALSE(port.empty()) << server->Err();
}

Service::Service(const BlackBox& box, const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  static std::atomic<int> serial{0};
  // The serial number gives each Service its own log, so a restarted server's waits cannot match
  // lines of an earlier run.
  errPath_ = box.Home() + "/.service-" + std::to_string(++serial) + ".err";
  vux::base::RunOptions ro = box.Options(args);
  vux::base::StartOptions so;
  // The prefix must replace itself with the server, as prlimit does, because pid() and the signals
  // address the process started here.
  so.argv = prefix;
  so.argv.insert(so.argv.end(), ro.argv.begin(), ro.argv.end());
  so.clear_env = ro.clear_env;
  so.env = ro.env;
  so.dir = ro.dir;
  so.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  so.stderr_fd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  child_ = vux::base::Start(so);
  ::close(so.stdout_fd);
  ::close(so.stderr_fd);
}

Service::~Service() {
  if (!result_) Stop(SIGKILL);
}

// Reaps the child at most once and keeps the result, which later calls answer from.
bool Service::Done() {
  if (!result_) {
    if (auto r = child_.TryWait()) result_ = std::move(*r);
  }
  return result_.has_value();
}

vux::base::RunResult Service::Stop(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (!Done()) {
    ::kill(child_.pid(), sig);
    if (!vux::testsupport::Eventually([&] { return Done(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the server did not end within 30 s of signal " << sig;
      child_.Kill();
      result_ = child_.Wait();
    }
  }
  vux::base::RunResult r = *result_;
  // Standard error went to the file and not to the child's result, so it is filled in here.
  r.err = Err();
  return r;
}

bool Service::WaitSignalsHandled() {
  return vux::testsupport::Eventually(
      [&] {
        std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
          if (line.rfind("SigBlk:", 0) == 0) {
            // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so bit 14, or
            // 0x4000, is tested. The 7 skips "SigBlk:".
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask & (1ull << (SIGTERM - 1))) != 0;
          }
        }
        // Reached when no SigBlk line could be read, as after the process was reaped; true then
        // means it has ended.
        return Done();
      },
      std::chrono::seconds(20));
}

std::string Service::Err() const {
  try {
    return vux::base::ReadFile(errPath_);
  } catch (const std::exception&) {
    return "";
  }
}

bool Service::WaitErr(const std::string& pattern) {
  return vux::testsupport::Eventually([&] { return Done() || RE2::PartialMatch(Err(), pattern); },
                                      std::chrono::seconds(20)) &&
         RE2::PartialMatch(Err(), pattern);
}

std::string Service::WaitErrCapture(const std::string& pattern) {
  std::string got;
  // The capture is written only on a match. Once the process has ended no match is tried, so the
  // result is then empty even if the line was logged.
  vux::testsupport::Eventually([&] { return Done() || RE2::PartialMatch(Err(), pattern, &got); },
                               std::chrono::seconds(20));
  return got;
}

bool Env::SpoolHas(const std::string& name) const {
  vux::base::RunOptions o;
  // find reads the name as a glob pattern, so wildcards work. A spool that does not exist yet
  // gives no output and counts as not having it.
  o.argv = {"find", Spool(), "-name", name};
  return !vux::base::RunUnchecked(o).out.empty();
}

std::string Env::File(const std::string& name, const std::string& bytes) const {
  std::string path = work.Join(name);
  vux::base::WriteFile(path, bytes, 0644);
  return path;
}

vux::base::RunResult Env::Curl(const std::vector<std::string>& args) const {
  vux::base::RunOptions o;
  // The certificate is self-signed, hence --insecure. Curl's own limit of 60 s comes before the 90
  // s one below, so a stalled transfer ends with curl's exit code and messages.
  o.argv = {"curl", "-sS", "-v", "--max-time", "60", "--insecure"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(90);
  return vux::base::RunUnchecked(o);
}

std::vector<vux::testsupport::FakeUpload> Env::Completed() const {
  std::vector<vux::testsupport::FakeUpload> out;
  for (auto& u : const_cast<FakePlatform&>(p).Storage().Uploads()) {
    if (u.completed) out.push_back(u);
  }
  return out;
}

void SFTPEnv::StartSFTP(std::map<std::string, std::string> env) {
  // Set after the caller's values, so an address given in env is replaced.
  env["C2C_SFTP_LISTEN_ADDR"] = "127.0.0.1:0";
  Start(env);
  sftpPort = server->WaitErrCapture(R"(sftp: listening on 127\.0\.0\.1:(\d+))");
  ASSERT_FALSE(sftpPort.empty()) << Log();
}

vux::base::RunResult SFTPEnv::SFTP(const std::string& batch, const std::string& password,
                                   std::vector<std::string> opts) {
  std::string askpass = work.Join("askpass.sh");
  // The password stands inside single quotes in the script, so it must not contain one.
  vux::base::WriteFile(askpass, "#!/bin/sh\necho '" + password + "'\n", 0700);
  ::chmod(askpass.c_str(), 0700);
  // Commands come on standard input: batch mode (-b) would forbid the
  // password.
  vux::base::RunOptions o;
  o.stdin_data = batch;
  // The first value of an option counts: the extra ones come first.
  o.argv = {"setsid", "-w", "sftp", "-P", sftpPort};
  o.argv.insert(o.argv.end(), opts.begin(), opts.end());
  for (const char* d : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                        "PreferredAuthentications=password", "NumberOfPasswordPrompts=1"}) {
    o.argv.insert(o.argv.end(), {"-o", d});
  }
  o.argv.push_back(std::string(kUser) + "@127.0.0.1");
  o.env_set = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  o.timeout = std::chrono::seconds(60);
  return vux::base::RunUnchecked(o);
}

// The arguments must include the destination, and an earlier client must have opened the master on
// the same socket path.
vux::base::RunResult SFTPEnv::SSH(std::vector<std::string> args) {
  vux::base::RunOptions o;
  o.argv = {"ssh", "-S", work.Join("mux"), "-p", sftpPort, "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  return vux::base::RunUnchecked(o);
}

size_t Env::AuthCalls() const { return p.RequestsTo("POST", "/api/c2c/auth").size(); }

}  // namespace c2ctest
