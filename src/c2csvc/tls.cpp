// The FTPS certificate source: the PEM pair is loaded into a TLS context;
// every handshake asks for the current one, and a certificate file whose
// time or size changed is loaded again (checked at most every 30 seconds),
// so a renewed certificate is served without a restart.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "c2csvc/internal.h"
#include "c2csvc/netconn.h"

namespace vux::c2csvc {

namespace {

std::shared_ptr<ssl_ctx_st> loadPair(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw Error(tlsErrorText());
  std::shared_ptr<ssl_ctx_st> out(ctx, [](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Data connections resume the control connection's session.
  static const unsigned char sid[] = "vux-c2c";
  SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    throw Errorf("load certificate {}: {}", certFile, tlsErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw Errorf("load key {}: {}", keyFile, tlsErrorText());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) throw Errorf("certificate and key do not match: {}", tlsErrorText());
  return out;
}

}  // namespace

certReloader::certReloader(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

std::shared_ptr<ssl_ctx_st> certReloader::get() {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (cert_ && now - loadedAt_ < reuse) return cert_;
  struct stat st {};
  if (::stat(certFile_.c_str(), &st) != 0) {
    if (cert_) return cert_;
    throw base::PathError("stat", certFile_, errno);
  }
  int64_t mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  std::string stamp = fmt::format("{}-{}", mtimeNs, static_cast<int64_t>(st.st_size));
  if (cert_ && stamp == statKey_) {
    loadedAt_ = now;
    return cert_;
  }
  std::shared_ptr<ssl_ctx_st> fresh;
  try {
    fresh = loadPair(certFile_, keyFile_);
  } catch (...) {
    if (cert_) return cert_;
    throw;
  }
  cert_ = std::move(fresh);
  statKey_ = stamp;
  loadedAt_ = now;
  return cert_;
}

std::shared_ptr<certReloader> tlsConfigFor(const std::string& certFile, const std::string& keyFile) {
  auto r = std::make_shared<certReloader>(certFile, keyFile);
  r->get();
  return r;
}

}  // namespace vux::c2csvc
