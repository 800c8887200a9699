// The SFTP listener: host keys made once and kept, password logins checked
// with the backend under the shared limiter and connection cap, and one
// SFTP request server per session channel over the session's spool folder.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define WITH_SERVER
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/gotime.h"
#include "base/files.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "c2csvc/internal.h"
#include "c2csvc/netconn.h"

namespace vux::c2csvc {

namespace {

constexpr int kMaxAuthTries = 3;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The key exchanges and ciphers offered unless overridden: what the SSH
// library implements, with the older methods some cameras still need.
std::vector<std::string> defaultSFTPKex() {
  return {"curve25519-sha256",           "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
          "ecdh-sha2-nistp384",          "ecdh-sha2-nistp521",            "diffie-hellman-group14-sha256",
          "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha1"};
}
std::vector<std::string> defaultSFTPCiphers() {
  return {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr",
          "aes192-ctr",             "aes256-ctr",             "aes128-cbc",                    "3des-cbc"};
}

std::string hostKeyFileFor(const std::string& typeName) {
  return typeName == "ssh-rsa" ? "ssh_host_rsa_key" : "ssh_host_ed25519_key";
}

struct hostKey {
  std::string path;
  std::string type;
  std::string fingerprint;
};

hostKey describeKey(ssh_key key, const std::string& path) {
  hostKey h;
  h.path = path;
  h.type = ssh_key_type_to_char(ssh_key_type(key));
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &n) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, n);
    if (fp) {
      h.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return h;
}

hostKey generateHostKey(const std::string& path, const std::string& algorithm) {
  enum ssh_keytypes_e type;
  int bits = 0;
  if (algorithm == "rsa") {
    type = SSH_KEYTYPE_RSA;
    bits = 3072;
  } else if (algorithm == "ed25519") {
    type = SSH_KEYTYPE_ED25519;
  } else {
    throw Errorf("unsupported host key algorithm {}", base::Quote(algorithm));
  }
  ssh_key raw = nullptr;
  if (ssh_pki_generate(type, bits, &raw) != SSH_OK) throw Errorf("generate {} key: failed", algorithm);
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> key(raw, ssh_key_free);
  std::string pem;
  char* exported = nullptr;
  try {
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK) {
      throw Error("export failed");
    }
    std::string text = exported;
    ssh_string_free_char(exported);
    exported = nullptr;
    pem = openSSHPrivateKey(text, "vux-c2c host key");
  } catch (const std::exception& e) {
    if (exported) ssh_string_free_char(exported);
    throw Errorf("marshal {} key: {}", algorithm, e.what());
  }
  // Through a temporary file in the (private) key folder, renamed into
  // place: a half-written key is never read back.
  base::WriteFileAtomic(path, pem, 0600);
  return describeKey(key.get(), path);
}

hostKey loadOrCreateHostKey(const std::string& path, const std::string& algorithm) {
  std::string data;
  try {
    data = base::ReadFile(path);
  } catch (...) {
    if (base::IsNotExist(std::current_exception())) return generateHostKey(path, algorithm);
    throw;
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(data.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    throw Error("parse: not a private key the SSH transport can read");
  }
  hostKey h = describeKey(key, path);
  ssh_key_free(key);
  return h;
}

std::vector<hostKey> loadOrCreateHostKeys(const std::string& dir) {
  try {
    base::MkdirAll(base::filepath::Dir(base::filepath::Clean(dir)), 0700);
    base::EnsurePrivateDir(dir);
  } catch (...) {
    throw Wrapf(std::current_exception(), "create host key dir {}", dir);
  }
  std::vector<hostKey> out;
  for (auto [file, alg] : {std::pair<const char*, const char*>{"ssh_host_ed25519_key", "ed25519"},
                           std::pair<const char*, const char*>{"ssh_host_rsa_key", "rsa"}}) {
    std::string path = base::filepath::Join(dir, file);
    try {
      out.push_back(loadOrCreateHostKey(path, alg));
    } catch (...) {
      throw Wrapf(std::current_exception(), "host key {}", path);
    }
  }
  return out;
}

// ---------------------------------------------------------------- channels

// The byte stream of one session channel: every read waits at most the idle
// limit.
class channelStream : public sftpStream {
 public:
  channelStream(ssh_channel chan, std::chrono::milliseconds wait) : chan_(chan), wait_(wait) {}

  size_t read(char* buf, size_t n) override {
    int r = ssh_channel_read_timeout(chan_, buf, static_cast<uint32_t>(n), 0, static_cast<int>(wait_.count()));
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

  bool write(const char* buf, size_t n) override {
    size_t off = 0;
    while (off < n) {
      int w = ssh_channel_write(chan_, buf + off, static_cast<uint32_t>(n - off));
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

 private:
  ssh_channel chan_;
  std::chrono::milliseconds wait_;
};

// One session channel and the SFTP request server over it.
class sftpChannel {
 public:
  sftpChannel(ssh_channel chan, std::shared_ptr<session> sess, std::chrono::milliseconds wait,
              std::shared_ptr<sftpHandleBudget> handles)
      : chan_(chan),
        io_(chan, wait),
        requests_(std::make_unique<sftpRequestServer>(io_, std::move(sess), std::move(handles))) {}
  sftpChannel(const sftpChannel&) = delete;
  sftpChannel& operator=(const sftpChannel&) = delete;

  ~sftpChannel() {
    requests_.reset();  // uploads still open first: kept, not ingested
    ssh_channel_close(chan_);
    ssh_channel_free(chan_);
  }

  ssh_channel channel() const { return chan_; }
  bool serveOne() { return requests_->serveOne(); }

 private:
  ssh_channel chan_;
  channelStream io_;
  std::unique_ptr<sftpRequestServer> requests_;
};

// ---------------------------------------------------------------- server

// The listener and what its connections share: each connection's task
// holds it too, so that a task still ending a connection when the server
// is closed and dropped never reaches freed state.
class sftpServerImpl : public sftpServer, public std::enable_shared_from_this<sftpServerImpl> {
 public:
  sftpServerImpl(std::shared_ptr<const backendAuth> auth, std::shared_ptr<loginLimiter> limiter,
                 std::shared_ptr<connCap> caps, Config cfg, std::chrono::seconds idle,
                 std::shared_ptr<spoolRegistry> spools)
      : cfg_(std::move(cfg)),
        auth_(std::move(auth)),
        limiter_(std::move(limiter)),
        caps_(std::move(caps)),
        spools_(std::move(spools)),
        idleTimeout_(idle) {
    keys_ = loadOrCreateHostKeys(cfg_.SFTPHostKeyDir);
    for (const auto& k : keys_) {
      base::Logf("[c2c] sftp: host key {} {} ({})", k.type, k.fingerprint,
                 base::filepath::Join(cfg_.SFTPHostKeyDir, hostKeyFileFor(k.type)));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw Error("pipe: " + base::ErrnoText(errno));
  }

  ~sftpServerImpl() override {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void listenAndServe() override {
    int fd;
    try {
      fd = listenTCP(cfg_.SFTPListenAddr);
    } catch (...) {
      throw Wrapf(std::current_exception(), "sftp listen {}", cfg_.SFTPListenAddr);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        ::close(fd);
        return;
      }
      ln_ = fd;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      addr_ = sockaddrText(&ss, nullptr);
    }
    base::Logf("[c2c] sftp: listening on {}", addr_);
    acceptConnections(
        fd, wake_[0], [&] { return isClosed(); },
        [&](int c) { std::thread([self = shared_from_this(), c] { self->serveConn(c); }).detach(); },
        [](const std::string& what) { base::Logf("[c2c] sftp: {}", what); });
  }

  void close() override {
    int ln;
    std::set<int> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      ln = ln_;
      ln_ = -1;
      conns = conns_;
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    if (ln >= 0) ::close(ln);
    for (int c : conns) ::shutdown(c, SHUT_RDWR);
  }

  std::string addr() override {
    std::lock_guard<std::mutex> lk(mu_);
    return addr_;
  }

 private:
  Config cfg_;
  std::shared_ptr<const backendAuth> auth_;
  std::shared_ptr<loginLimiter> limiter_;
  std::shared_ptr<connCap> caps_;
  std::shared_ptr<spoolRegistry> spools_;
  std::chrono::seconds idleTimeout_;
  std::vector<hostKey> keys_;
  std::atomic<uint32_t> connSeq_{0};
  std::mutex mu_;
  int ln_ = -1;
  std::set<int> conns_;
  bool closed_ = false;
  std::string addr_;
  int wake_[2] = {-1, -1};

  bool isClosed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  bool track(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    conns_.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.erase(fd);
  }

  std::shared_ptr<session> authPassword(uint32_t id, const std::string& address, const std::string& user,
                                        const std::string& pass) {
    if (!limiter_->allow(address, user)) {
      base::Logf("[c2c] sftp conn {}: rate-limited login for {} from {}", id, base::Quote(user), address);
      return nullptr;
    }
    authResult res;
    try {
      res = auth_->Authenticate(user, pass);
    } catch (const std::exception& e) {
      limiter_->recordFailure(address, user);
      base::Logf("[c2c] sftp conn {}: auth failed for {} from {}: {}", id, base::Quote(user), address, e.what());
      return nullptr;
    }
    limiter_->reset(address, user);
    std::string dir = base::filepath::Join(cfg_.SpoolDir, fmt::format("session-sftp-{}-{}", id, nowNanos()));
    try {
      spools_->add(dir);
    } catch (const std::exception& e) {
      base::Logf("[c2c] sftp conn {}: spool: {}", id, e.what());
      return nullptr;
    }
    std::shared_ptr<session> sess;
    try {
      sess = std::make_shared<session>(cfg_, auth_, user, pass, res, dir, id, spools_);
    } catch (const std::exception& e) {
      // Inside the transport's callback: a failed login, nothing thrown.
      spools_->remove(dir);
      base::Logf("[c2c] sftp conn {}: session: {}", id, e.what());
      return nullptr;
    }
    base::Logf("[c2c] sftp conn {}: auth ok for {} from {} (user {}) \xe2\x86\x92 bound album {} ({})", id,
               base::Quote(user), address, res.UserID, base::Quote(res.AlbumName), res.AlbumID);
    return sess;
  }

  ssh_bind newBind() {
    ssh_bind b = ssh_bind_new();
    if (!b) throw Error("ssh bind: out of memory");
    for (const auto& k : keys_) ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, k.path.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, "vuxC2C");
    std::string kex = join(cfg_.SFTPKex.empty() ? defaultSFTPKex() : cfg_.SFTPKex);
    std::string ciphers = join(cfg_.SFTPCiphers.empty() ? defaultSFTPCiphers() : cfg_.SFTPCiphers);
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_KEY_EXCHANGE, kex.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    if (!cfg_.SFTPMACs.empty()) {
      std::string macs = join(cfg_.SFTPMACs);
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_C_S, macs.c_str());
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_S_C, macs.c_str());
    }
    return b;
  }

  // One connection's state for the SSH transport's message callback: the
  // login, the failed attempts, and session channels accepted but not yet
  // served.
  struct connState {
    sftpServerImpl* srv;
    ssh_session ssh;
    uint32_t id;
    std::string address;
    std::shared_ptr<session> sess;
    int failures = 0;
    bool done = false;
    std::vector<ssh_channel> opened;
    const std::vector<std::unique_ptr<sftpChannel>>* serving = nullptr;

    // Session channels open now: accepted and not yet served, or served and
    // not closed by the client.
    size_t openChannels() const {
      size_t n = opened.size();
      if (serving) {
        for (const auto& c : *serving) {
          if (!ssh_channel_is_closed(c->channel())) n++;
        }
      }
      return n;
    }
  };

  // Every request of the client after the key exchange: logins, channel
  // openings and channel requests. Each is answered here (0: handled).
  static int onMessage(ssh_session, ssh_message m, void* data) {
    auto* st = static_cast<connState*>(data);
    int t = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (t == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD && !st->sess && !st->done) {
      const char* u = ssh_message_auth_user(m);
      const char* p = ssh_message_auth_password(m);
      st->sess = st->srv->authPassword(st->id, st->address, u ? u : "", p ? p : "");
      if (st->sess) {
        ssh_message_auth_reply_success(m, 0);
        return 0;
      }
      // The transport ends the connection after the last failed attempt.
      if (++st->failures >= kMaxAuthTries) st->done = true;
    } else if (t == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION &&
               st->openChannels() >= kMaxSFTPChannels) {
      // Each channel holds handles and buffers: one connection gets a
      // bounded number at once.
      base::Logf("[c2c] sftp conn {}: session channel refused ({} are open, the most one connection may have)", st->id,
                 kMaxSFTPChannels);
    } else if (t == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
      ssh_channel c = ssh_message_channel_request_open_reply_accept(m);
      if (c) {
        st->opened.push_back(c);
      } else {
        base::Logf("[c2c] sftp conn {}: channel accept: {}", st->id, ssh_get_error(st->ssh));
      }
      return 0;
    } else if (t == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      const char* name = ssh_message_channel_request_subsystem(m);
      if (name && std::string(name) == "sftp") {
        ssh_message_channel_request_reply_success(m);
        return 0;
      }
    }
    // Everything else is refused: other login methods and failed logins
    // (password offered again), other channel types, shells, commands,
    // terminals, other subsystems and connection-level requests.
    if (t == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(m);
    return 0;
  }

  // Time since the client last sent anything, from the kernel's record of
  // the connection.
  static std::chrono::milliseconds sinceLastReceived(int fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(ti.tcpi_last_data_recv);
  }

  // One connection's task: whatever it meets ends that connection only.
  void serveConn(int fd) {
    try {
      handleConn(fd);
    } catch (const std::exception& e) {
      base::Logf("[c2c] sftp: connection ended: {}", e.what());
    } catch (...) {
    }
  }

  void handleConn(int fd) {
    if (!track(fd)) {
      ::close(fd);
      return;
    }
    uint32_t id = ++connSeq_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string address = remoteIP(peerAddrOf(fd));
    if (!caps_->admit(sftpConnKey(id), address)) {
      base::Logf("[c2c] sftp conn {}: rejected connection from {} (exceeded per-IP cap of {})", id, address,
                 caps_->max());
      untrack(fd);
      ::close(fd);
      return;
    }
    base::Logf("[c2c] sftp conn {}: connect from {}", id, address);
    ssh_bind bind = nullptr;
    ssh_session ssh = ssh_new();
    connState st{this, ssh, id, address};
    ssh_event ev = nullptr;
    std::vector<std::unique_ptr<sftpChannel>> channels;
    // The handles of all the connection's channels.
    auto handles = std::make_shared<sftpHandleBudget>();
    try {
      bind = newBind();
      // The handshake's limit; afterwards the loop below drops a
      // connection that has been silent for as long.
      long timeout = static_cast<long>(idleTimeout_.count());
      ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout);
      if (ssh_bind_accept_fd(bind, ssh, fd) != SSH_OK) throw Error(ssh_get_error(bind));
      // Before the key exchange: a request that arrives with its last
      // packets (the client's service request) must not be queued where
      // nothing looks.
      ssh_set_message_callback(ssh, &sftpServerImpl::onMessage, &st);
      ssh_set_auth_methods(ssh, SSH_AUTH_METHOD_PASSWORD);
      if (ssh_handle_key_exchange(ssh) != SSH_OK) {
        std::string why = ssh_get_error(ssh);
        if (why.empty()) why = sinceLastReceived(fd) >= idleTimeout_ ? "i/o timeout" : "connection closed";
        throw Error(why);
      }
      ev = ssh_event_new();
      if (!ev || ssh_event_add_session(ev, ssh) != SSH_OK) throw Error("ssh event: out of memory");
      // When the last request was answered: a request that keeps the
      // server busy for longer than the limit (an ingest of a large file)
      // is no silence of the client's.
      auto lastAnswered = std::chrono::steady_clock::now();
      // After a pass that answered a request the channels are looked at
      // again at once: a request that arrived on one channel while another
      // was served waits in its buffer, and no new bytes would end the poll.
      bool answered = false;
      st.serving = &channels;
      while (!st.done && ssh_is_connected(ssh)) {
        if (ssh_event_dopoll(ev, answered ? 0 : 1000) == SSH_ERROR) break;
        answered = false;
        for (ssh_channel c : st.opened) {
          if (!st.sess) {
            base::Logf("[c2c] sftp conn {}: session channel without auth session", id);
            ssh_channel_close(c);
            ssh_channel_free(c);
            continue;
          }
          channels.push_back(std::make_unique<sftpChannel>(c, st.sess, idleTimeout_, handles));
        }
        st.opened.clear();
        // Whatever each channel has received, request by request.
        for (size_t i = 0; i < channels.size();) {
          bool ended = false;
          while (true) {
            int n = ssh_channel_poll(channels[i]->channel(), 0);
            if (n == SSH_EOF || n == SSH_ERROR || ssh_channel_is_closed(channels[i]->channel())) {
              ended = true;
              break;
            }
            if (n == 0) break;
            if (!channels[i]->serveOne()) {
              ended = true;
              break;
            }
            answered = true;
            lastAnswered = std::chrono::steady_clock::now();
          }
          if (ended) {
            channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            i++;
          }
        }
        auto sinceAnswered = std::chrono::steady_clock::now() - lastAnswered;
        if (sinceLastReceived(fd) >= idleTimeout_ && sinceAnswered >= idleTimeout_) {
          base::Logf("[c2c] sftp conn {}: idle for {} \xe2\x80\x94 closing", id, base::FormatDuration(idleTimeout_));
          break;
        }
      }
    } catch (const std::exception& e) {
      base::Logf("[c2c] sftp conn {}: handshake from {} failed: {}", id, address, e.what());
    }
    channels.clear();
    for (ssh_channel c : st.opened) ssh_channel_free(c);
    if (ev) {
      ssh_event_remove_session(ev, ssh);
      ssh_event_free(ev);
    }
    ssh_disconnect(ssh);
    ssh_free(ssh);
    if (bind) ssh_bind_free(bind);
    if (st.sess) {
      st.sess->cleanup();
      base::Logf("[c2c] sftp conn {}: disconnect {} (user {}): {} file(s) ingested", id,
                 base::Quote(st.sess->username), st.sess->userID(), st.sess->ingestedCount());
    } else {
      base::Logf("[c2c] sftp conn {}: disconnect (unauthenticated)", id);
    }
    caps_->release(sftpConnKey(id));
    untrack(fd);
  }
};

}  // namespace

std::unique_ptr<sftpServer> newSFTPServer(std::shared_ptr<const backendAuth> auth,
                                          std::shared_ptr<loginLimiter> limiter, std::shared_ptr<connCap> caps,
                                          Config cfg, std::chrono::seconds idle,
                                          std::shared_ptr<spoolRegistry> spools) {
  if (!spools) spools = std::make_shared<spoolRegistry>();
  // The caller's handle shares the server with the connection tasks.
  class handle : public sftpServer {
   public:
    explicit handle(std::shared_ptr<sftpServerImpl> s) : s_(std::move(s)) {}
    void listenAndServe() override { s_->listenAndServe(); }
    void close() override { s_->close(); }
    std::string addr() override { return s_->addr(); }

   private:
    std::shared_ptr<sftpServerImpl> s_;
  };
  return std::make_unique<handle>(std::make_shared<sftpServerImpl>(
      std::move(auth), std::move(limiter), std::move(caps), std::move(cfg), idle, std::move(spools)));
}

}  // namespace vux::c2csvc
