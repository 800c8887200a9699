// The server frame: the spool folder and its orphan sweep, the shared
// pieces, the FTP engine and the optional SFTP listener, served together.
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
  std::shared_ptr<mainDriver> driver;
  std::unique_ptr<ftp::Server> ftp;
  std::unique_ptr<sftpServer> sftp;
};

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
  cleanSpoolOrphans(cfg.SpoolDir);
  auto auth = std::make_shared<backendAuth>();
  auth->apiBase = cfg.APIBaseURL;
  auth->secret = cfg.SharedSecret;
  auto limiter = std::make_shared<loginLimiter>();
  auto caps = std::make_shared<connCap>(8);
  auto impl = std::make_unique<Impl>();
  impl->driver = std::make_shared<mainDriver>(auth, limiter, caps, cfg);
  impl->ftp = std::make_unique<ftp::Server>(impl->driver, [](const std::string& l) { base::StandardLog(l); });
  if (!cfg.SFTPListenAddr.empty()) {
    if (cfg.SFTPHostKeyDir.empty()) cfg.SFTPHostKeyDir = base::filepath::Join(cfg.SpoolDir, "hostkeys");
    try {
      impl->sftp = newSFTPServer(auth, limiter, caps, cfg);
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
  if (ftpErr) std::rethrow_exception(ftpErr);
  if (sftpErr) std::rethrow_exception(sftpErr);
}

std::string Server::Addr() const { return impl_->ftp->Addr(); }
std::string Server::SFTPAddr() const { return impl_->sftp ? impl_->sftp->addr() : ""; }

}  // namespace vux::c2csvc
