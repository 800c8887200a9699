// The server frame: the spool folder and its orphan sweep, the shared
// pieces, the FTP engine and the optional SFTP listener, served together.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/stdlog.h"
#include "c2csvc/internal.h"

namespace vux::c2csvc {

struct Server::Impl {
  Config cfg;
  std::shared_ptr<spoolRegistry> spools = std::make_shared<spoolRegistry>();
  std::shared_ptr<mainDriver> driver;
  std::unique_ptr<ftp::Server> ftp;
  std::unique_ptr<sftpServer> sftp;
  int spoolLock = -1;  // the spool folder, locked shared while this server lives

  ~Impl() {
    if (spoolLock >= 0) ::close(spoolLock);
  }
};

namespace {

// Every server that uses a spool folder holds a shared lock on it while it
// lives. One that can lock it alone at start knows that no session folder
// in it belongs to a live server: they are all leftovers of a server that
// crashed or was killed.
struct lockedSpool {
  int fd = -1;
  bool sole = false;
  std::string why;  // when not sole
};

lockedSpool lockSpool(const std::string& dir) {
  lockedSpool l;
  l.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (l.fd < 0) {
    l.why = "cannot be locked (" + base::ErrnoText(errno) + ")";
    return l;
  }
  if (::flock(l.fd, LOCK_EX | LOCK_NB) == 0) {
    l.sole = true;
    return l;
  }
  l.why = errno == EWOULDBLOCK ? "is in use by another server" : "cannot be locked (" + base::ErrnoText(errno) + ")";
  ::flock(l.fd, LOCK_SH);
  return l;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New() { return NewWithConfig(ConfigFromEnv()); }

std::unique_ptr<Server> Server::NewWithConfig(Config cfg) {
  try {
    base::MkdirAll(base::filepath::Dir(base::filepath::Clean(cfg.SpoolDir)), 0700);
    base::EnsurePrivateDir(cfg.SpoolDir);
  } catch (...) {
    throw Wrapf(std::current_exception(), "create spool dir {}", cfg.SpoolDir);
  }
  auto impl = std::make_unique<Impl>();
  lockedSpool lock = lockSpool(cfg.SpoolDir);
  impl->spoolLock = lock.fd;
  if (!lock.sole) {
    base::Logf("[c2c] spool {} {}: only session folders older than 24 hours are removed", cfg.SpoolDir, lock.why);
  }
  cleanSpoolOrphans(cfg.SpoolDir, lock.sole);
  // Shared from now on: a server started later on this spool leaves this
  // one's session folders alone.
  if (lock.sole) ::flock(lock.fd, LOCK_SH);
  auto auth = std::make_shared<backendAuth>();
  auth->apiBase = cfg.APIBaseURL;
  auth->secret = cfg.SharedSecret;
  auto limiter = std::make_shared<loginLimiter>();
  auto caps = std::make_shared<connCap>(8);
  impl->driver = std::make_shared<mainDriver>(auth, limiter, caps, cfg, impl->spools);
  impl->ftp = std::make_unique<ftp::Server>(impl->driver, [](const std::string& l) { base::StandardLog(l); });
  if (!cfg.SFTPListenAddr.empty()) {
    if (cfg.SFTPHostKeyDir.empty()) cfg.SFTPHostKeyDir = base::filepath::Join(cfg.SpoolDir, "hostkeys");
    try {
      impl->sftp = newSFTPServer(auth, limiter, caps, cfg, kSFTPIdleTimeout, impl->spools);
    } catch (...) {
      throw Wrap(std::current_exception(), "sftp");
    }
  }
  impl->cfg = cfg;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::ListenAndServe() {
  if (!impl_->sftp) {
    impl_->ftp->ListenAndServe();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::exception_ptr> results;
  auto run = [&](const std::function<void()>& fn) {
    std::exception_ptr err;
    try {
      fn();
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(mu);
    results.push_back(err);
    cv.notify_all();
  };
  std::thread a([&] { run([&] { impl_->ftp->ListenAndServe(); }); });
  std::thread b([&] { run([&] { impl_->sftp->listenAndServe(); }); });
  std::exception_ptr first;
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return !results.empty(); });
    first = results.front();
  }
  try {
    Close();
  } catch (...) {
  }
  a.join();
  b.join();
  if (first) std::rethrow_exception(first);
}

void Server::Close() {
  std::exception_ptr ftpErr, sftpErr;
  try {
    impl_->ftp->Stop();
  } catch (...) {
    ftpErr = std::current_exception();
  }
  if (impl_->sftp) {
    try {
      impl_->sftp->close();
    } catch (...) {
      sftpErr = std::current_exception();
    }
  }
  impl_->spools->stop();
  if (ftpErr) std::rethrow_exception(ftpErr);
  if (sftpErr) std::rethrow_exception(sftpErr);
}

std::string Server::Addr() const { return impl_->ftp->Addr(); }
std::string Server::SFTPAddr() const { return impl_->sftp ? impl_->sftp->addr() : ""; }

}  // namespace vux::c2csvc
