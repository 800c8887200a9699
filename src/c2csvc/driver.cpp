// The FTP engine's callbacks (greeting, login, disconnect, TLS settings),
// and the two guards shared with SFTP: the per-address connection cap and
// the failed-login limiter.
#include <chrono>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/stdlog.h"
#include "base/testhooks.h"
#include "base/text.h"
#include "c2csvc/internal.h"

namespace vux::c2csvc {

namespace {

constexpr const char* kDisplayName = "vux camera ingest";

}  // namespace

// Reduces a peer address to its host, so that connections from different ports share one count in
// connCap and loginLimiter. "host:4000" gives "host" and "[x]:4000" gives "x". A text with several
// colons and no bracket is taken as a bare IPv6 address and returned whole.
std::string remoteIP(const std::string& addr) {
  if (addr.empty()) return "unknown";
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

// ---------------------------------------------------------------- connCap

bool connCap::admit(uint64_t key, const std::string& address) {
  // The key must not be in use already: a second admit under it would raise the count again, while
  // release lowers it once per key.
  std::lock_guard<std::mutex> lk(mu_);
  int& n = perIP_[address];
  if (n >= max_) {
    // The lookup above created an entry of 0 for a new address. With a cap of 0 it would stay
    // behind, so it is taken out again.
    if (n == 0) perIP_.erase(address);
    return false;
  }
  n++;
  admitted_[key] = address;
  return true;
}

void connCap::release(uint64_t key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = admitted_.find(key);
  // A refused connection was not recorded in admitted_, yet its disconnect also ends up here.
  // Ignoring unknown keys keeps that, or a repeated release, from lowering the count of other
  // connections.
  if (it == admitted_.end()) return;
  auto p = perIP_.find(it->second);
  if (p != perIP_.end() && --p->second <= 0) perIP_.erase(p);
  admitted_.erase(it);
}

// ---------------------------------------------------------------- loginLimiter

std::string loginLimiter::key(const std::string& address, const std::string& user) {
  // The NUL byte keeps the two parts apart: address "a" with user "bc" and address "ab" with user
  // "c" would otherwise share one key.
  return address + std::string(1, '\0') + user;
}

// Drops the failures that are kWindow old or older, stores what is left and returns a copy of it.
// The caller holds mu_. A key without recent failures is erased, so a mere query leaves no entry
// behind.
std::vector<loginLimiter::Clock::time_point> loginLimiter::recent(const std::string& k, Clock::time_point t) {
  auto it = failures_.find(k);
  if (it == failures_.end()) return {};
  std::vector<Clock::time_point> kept;
  for (auto f : it->second) {
    if (f > t - kWindow) kept.push_back(f);
  }
  if (kept.empty()) {
    failures_.erase(it);
  } else {
    it->second = kept;
  }
  return kept;
}

bool loginLimiter::allow(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  // The attempt is let through while fewer than kLimit failures lie inside the window, so access
  // comes back by itself as the oldest ones age out.
  return recent(key(address, user), now()).size() < static_cast<size_t>(kLimit);
}

void loginLimiter::recordFailure(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  auto t = now();
  std::string k = key(address, user);
  auto list = recent(k, t);
  list.push_back(t);
  failures_[k] = std::move(list);
  // recent() prunes only the key it is asked about, so pairs that do not come back would pile up.
  // A full sweep costs a walk over the whole map, hence it waits for more than 1024 keys and runs
  // at most once per window.
  if (failures_.size() > 1024 && t - lastSweep_ >= kWindow) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      bool live = false;
      for (auto f : it->second) live = live || f > t - kWindow;
      it = live ? std::next(it) : failures_.erase(it);
    }
    lastSweep_ = t;
  }
}

void loginLimiter::reset(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  failures_.erase(key(address, user));
}

// The same sweep without the size and interval conditions, measured against the caller's time t;
// lastSweep_ is left alone.
void loginLimiter::sweepStale(Clock::time_point t) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = failures_.begin(); it != failures_.end();) {
    bool live = false;
    for (auto f : it->second) live = live || f > t - kWindow;
    it = live ? std::next(it) : failures_.erase(it);
  }
}

size_t loginLimiter::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return failures_.size();
}

// ---------------------------------------------------------------- mainDriver

mainDriver::mainDriver(std::shared_ptr<const backendAuth> auth, std::shared_ptr<loginLimiter> limiter,
                       std::shared_ptr<connCap> caps, Config cfg, std::shared_ptr<spoolRegistry> spools)
    : cfg_(std::move(cfg)),
      auth_(std::move(auth)),
      limiter_(std::move(limiter)),
      caps_(std::move(caps)),
      spools_(std::move(spools)) {
  // Loading the certificate here makes a bad one fail at construction instead of at the first
  // AUTH. Without a certificate tls_ stays null and GetTLSConfig throws.
  if (!cfg_.TLSCertFile.empty()) {
    try {
      tls_ = tlsConfigFor(cfg_.TLSCertFile, cfg_.TLSKeyFile);
      // Tests shorten the 30-second reuse of a loaded certificate.
      if (std::string ms = base::TestSetting("VUX_TEST_C2C_CERT_REUSE_MS"); !ms.empty()) {
        tls_->reuse = std::chrono::milliseconds(std::stoll(ms));
      }
    } catch (...) {
      throw Wrap(std::current_exception(), "TLS config");
    }
  }
}

ftp::Settings mainDriver::GetSettings() {
  ftp::Settings s;
  s.listenAddr = cfg_.ListenAddr;
  s.publicHost = cfg_.PublicHost;
  s.banner = kDisplayName;
  s.idleTimeout = std::chrono::seconds(900);
  // With plain FTP not allowed, the engine refuses USER before TLS, and refuses transfers without
  // PROT P.
  s.tlsRequired = !cfg_.AllowPlainFTP;
  if (cfg_.PassivePortStart != 0) {
    s.passivePortStart = cfg_.PassivePortStart;
    s.passivePortEnd = cfg_.PassivePortEnd;
  }
  return s;
}

std::string mainDriver::ClientConnected(ftp::ClientContext& cc) {
  std::string addr = remoteIP(cc.remoteAddr);
  if (cfg_.Verbose) cc.debug = true;
  // A throw from here becomes the client's 500 reply. The engine calls ClientDisconnected after
  // that too, which connCap::release tolerates for a connection it did not admit.
  if (!caps_->admit(ftpConnKey(cc.id), addr)) {
    base::Logf("[c2c] conn {}: rejected connection from {} (exceeded per-IP cap of {})", cc.id, addr, caps_->max());
    throw Errorf("too many connections from {}", addr);
  }
  base::Logf("[c2c] conn {}: connect from {} (TLS control: {})", cc.id, addr, cc.tlsControl.load());
  return std::string(kDisplayName) + " \xe2\x80\x94 authenticate to start uploading";
}

std::unique_ptr<ftp::ClientFs> mainDriver::AuthUser(ftp::ClientContext& cc, const std::string& user,
                                                    const std::string& pass) {
  std::string addr = remoteIP(cc.remoteAddr);
  // Asked before the backend is, so a pair over its limit costs no signed call.
  if (!limiter_->allow(addr, user)) {
    base::Logf("[c2c] conn {}: rate-limited login for {} from {}", cc.id, base::Quote(user), addr);
    throw Error("too many failed login attempts \xe2\x80\x94 try again later");
  }
  authResult res;
  try {
    res = auth_->Authenticate(user, pass);
  } catch (const std::exception& e) {
    // Each std::exception from Authenticate counts against the limit, whatever its cause. The
    // cause goes to the log only; the client gets one fixed text.
    limiter_->recordFailure(addr, user);
    base::Logf("[c2c] conn {}: auth failed for {} from {} (TLS: {}): {}", cc.id, base::Quote(user), addr,
               cc.tlsControl.load(), e.what());
    throw Error("authentication failed");
  }
  limiter_->reset(addr, user);
  // Connection number plus nanoseconds keeps the folder name distinct across restarts, when the
  // numbers start again at 1. The "session-N-N" form is the one cleanSpoolOrphans recognises, so
  // the two must change together.
  std::string dir = base::filepath::Join(cfg_.SpoolDir, fmt::format("session-{}-{}", cc.id, nowNanos()));
  try {
    spools_->add(dir);
  } catch (const std::exception& e) {
    throw Errorf("spool: {}", e.what());
  }
  std::shared_ptr<session> sess;
  try {
    sess = std::make_shared<session>(cfg_, auth_, user, pass, res, dir, cc.id, spools_);
  } catch (...) {
    // Until the session object exists nobody else would remove the folder, so a failed
    // construction undoes the registration here.
    spools_->remove(dir);
    throw;
  }
  // ClientDisconnected finds the session through this pointer; the file system returned below
  // holds the same session.
  cc.value = sess;
  base::Logf("[c2c] conn {}: auth ok for {} from {} (user {}) \xe2\x86\x92 bound album {} ({})", cc.id,
             base::Quote(user), addr, res.UserID, base::Quote(res.AlbumName), res.AlbumID);
  return newSessionFs(sess);
}

void mainDriver::ClientDisconnected(ftp::ClientContext& cc) {
  // Released before the session's cleanup, so the address gets its place back without waiting for
  // the spool to be emptied.
  caps_->release(ftpConnKey(cc.id));
  auto sess = std::static_pointer_cast<session>(cc.value);
  // cc.value is set only by a completed login, so it is null for refused connections and failed
  // logins.
  if (sess) {
    sess->cleanup();
    base::Logf("[c2c] conn {}: disconnect {} (user {}): {} file(s) ingested (last cmd: {}, TLS ctrl/data: {}/{})",
               cc.id, base::Quote(sess->username), sess->userID(), sess->ingestedCount(), base::Quote(cc.lastCommand),
               cc.tlsControl.load(), cc.tlsData.load());
  } else {
    base::Logf("[c2c] conn {}: disconnect (unauthenticated, last cmd: {}, TLS ctrl: {})", cc.id,
               base::Quote(cc.lastCommand), cc.tlsControl.load());
  }
}

std::shared_ptr<ssl_ctx_st> mainDriver::GetTLSConfig() {
  // During AUTH the engine turns this into a 431 reply, and on a data connection into a 425.
  if (!tls_) throw Error("TLS is not configured on this server");
  return tls_->get();
}

}  // namespace vux::c2csvc
