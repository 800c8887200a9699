// The bytes an FTP client sends on its control connection, fed to the FTP
// engine of the camera server over a loopback TCP connection, logged in to
// the camera file system of a session over a spool folder in a temporary
// folder. Whatever the bytes: no crash, leak or undefined behaviour; every
// reply line in the clear is a whole line that begins with a reply code or
// continues a multi-line reply; once AUTH is answered with 234 nothing
// more goes out in the clear (the bytes sent after the AUTH line are never
// answered as commands); nothing is made outside the spool folder.
//
// Plain logins are allowed, any password but "wrong" is taken, and a
// transfer gets no data connection (the wait for it is zero).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "c2csvc/internal.h"

namespace c2c = vux::c2csvc;
namespace ftp = vux::c2csvc::ftp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A self-signed P-256 certificate and its key, written as PEM files.
void writeCertificate(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signature");
  FILE* f = fopen(certFile.c_str(), "w");
  check(f && PEM_write_X509(f, cert) == 1, "certificate file");
  fclose(f);
  f = fopen(keyFile.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key file");
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

class fuzzDriver : public ftp::Driver {
 public:
  fuzzDriver(std::string outer, std::shared_ptr<c2c::certReloader> tls) : outer_(std::move(outer)), tls_(tls) {
    cfg_.APIBaseURL = "http://127.0.0.1:1";  // an ingest fails at once
    cfg_.MaxFileBytes = 1 << 20;
    cfg_.SpoolDir = outer_;
    auth_->apiBase = cfg_.APIBaseURL;
  }

  ftp::Settings GetSettings() override {
    ftp::Settings s;
    s.banner = "fuzz";
    s.idleTimeout = std::chrono::seconds(5);
    s.tlsRequired = false;
    s.dataAcceptWait = std::chrono::milliseconds(0);
    return s;
  }
  std::string ClientConnected(ftp::ClientContext&) override { return "fuzz ready"; }
  std::unique_ptr<ftp::ClientFs> AuthUser(ftp::ClientContext& cc, const std::string& user,
                                          const std::string& pass) override {
    if (pass == "wrong") throw vux::Error("authentication failed");
    c2c::authResult res;
    res.UserID = "user-1";
    res.AccessToken = "token";
    res.AlbumID = "album-1";
    res.AlbumName = "Camera Roll";
    std::string dir = outer_ + "/session-1";
    vux::base::MkdirAll(dir, 0700);
    auto sess = std::make_shared<c2c::session>(cfg_, auth_, user, pass, res, dir, cc.id);
    cc.value = sess;
    return c2c::newSessionFs(sess);
  }
  void ClientDisconnected(ftp::ClientContext& cc) override {
    if (auto sess = std::static_pointer_cast<c2c::session>(cc.value)) sess->cleanup();
  }
  std::shared_ptr<ssl_ctx_st> GetTLSConfig() override { return tls_->get(); }

 private:
  std::string outer_;
  std::shared_ptr<c2c::certReloader> tls_;
  c2c::Config cfg_;
  std::shared_ptr<c2c::backendAuth> auth_ = std::make_shared<c2c::backendAuth>();
};

// The client's side: sends the input, then its end of the stream, and
// reads every reply until the server closes (cut=true when the server
// reset the connection, as a socket closed with unread input does). The
// client closes with a reset, which also ends the server's side at once:
// no connection waits in TIME_WAIT, so the loopback ports last for any
// number of runs.
std::string talk(int fd, std::string_view in, bool* cut) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool shut = false;
  auto sendMore = [&] {
    if (sent < in.size()) {
      ssize_t n = ::write(fd, in.data() + sent, in.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = in.size();
    }
    if (sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
  };
  sendMore();
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 10000) <= 0) {
      *cut = true;
      break;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN) {
        *cut = true;
        break;
      }
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (!shut && (p.revents & POLLOUT)) sendMore();
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return out;
}

// The client's side in a thread of its own that lasts for every run (a
// thread made for each run would cost more than the run).
class peer {
 public:
  peer() : t_([this] { loop(); }) {}
  ~peer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

  void start(int fd, std::string_view in) {
    std::lock_guard<std::mutex> lk(mu_);
    fd_ = fd;
    in_ = in;
    busy_ = true;
    cv_.notify_all();
  }

  std::string wait(bool* cut) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
    *cut = cut_;
    return std::move(out_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, busy_ = false, cut_ = false;
  int fd_ = -1;
  std::string_view in_;
  std::string out_;
  std::thread t_;

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || busy_; });
      if (stop_) return;
      int fd = fd_;
      std::string_view in = in_;
      lk.unlock();
      bool cut = false;
      std::string out = talk(fd, in, &cut);
      lk.lock();
      out_ = std::move(out);
      cut_ = cut;
      busy_ = false;
      cv_.notify_all();
    }
  }
};

// The replies in the clear, up to a 234 reply after which only TLS records
// (a handshake or an alert) may follow. A cut connection may end inside a
// line.
void checkReplies(std::string_view out, bool cut) {
  bool multi = false;
  std::string code;
  while (!out.empty()) {
    size_t end = out.find("\r\n");
    if (end == std::string_view::npos && cut) return;
    check(end != std::string_view::npos, "a reply line without its end");
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 2);
    check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos,
          "a line break inside a reply line");
    bool coded = line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && std::isdigit(line[1]) &&
                 std::isdigit(line[2]) && (line[3] == ' ' || line[3] == '-');
    if (multi) {
      if (coded && line.substr(0, 3) == code && line[3] == ' ') multi = false;
      continue;
    }
    check(coded, "a reply line without a code");
    code = std::string(line.substr(0, 3));
    multi = line[3] == '-';
    if (!multi && code == "234") {
      check(out.empty() || out[0] == 0x16 || out[0] == 0x15, "text in the clear after AUTH");
      return;
    }
  }
  check(!multi || cut, "a multi-line reply without its last line");
}

void checkOnly(const std::string& dir, const std::string& a, const std::string& b, const std::string& c) {
  DIR* d = ::opendir(dir.c_str());
  check(d != nullptr, "the temporary folder is gone");
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    check(n == "." || n == ".." || n == a || n == b || n == c, "a file outside the spool folder");
  }
  ::closedir(d);
}

struct fixture {
  // In memory where the machine has a memory file system: a disk makes each
  // run wait on folders made and removed.
  vux::base::TempDir root{vux::base::IsDir("/dev/shm") ? "/dev/shm" : "", "vux-fuzz-ftp-*"};
  std::string outer = root.Join("sessions");
  std::shared_ptr<fuzzDriver> driver;
  std::unique_ptr<ftp::Server> server;
  int listener = -1;
  sockaddr_in addr{};
  peer client;

  fixture() {
    writeCertificate(root.Join("cert.pem"), root.Join("key.pem"));
    driver = std::make_shared<fuzzDriver>(outer, c2c::tlsConfigFor(root.Join("cert.pem"), root.Join("key.pem")));
    server = std::make_unique<ftp::Server>(driver, [](const std::string&) {});
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 4) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "loopback listener");
  }
  ~fixture() { ::close(listener); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fixture f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vux::base::RemoveAll(f.outer);
  vux::base::MkdirAll(f.outer, 0700);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&f.addr), sizeof f.addr) == 0, "connect");
  int server = ::accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
  check(server >= 0, "accept");
  f.client.start(client, in);
  f.server->ServeConn(server);
  bool cut = false;
  std::string out = f.client.wait(&cut);
  checkReplies(out, cut);
  checkOnly(f.root.path(), "sessions", "cert.pem", "key.pem");
  return 0;
}
