// Certificate verification is always on: a server with a self-signed
// certificate is refused as a TLS failure, with no host in the text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/net.h"

namespace vux::net {
namespace {

// One-connection TLS listener on 127.0.0.1 with a fresh self-signed
// certificate for CN=127.0.0.1.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      SSL_accept(ssl);  // the client gives up during the handshake
      SSL_free(ssl);
      close(c);
    });
  }
  ~SelfSignedServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(net_tls, SelfSignedCertificateIsRefused) {
  SelfSignedServer srv;
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x?key=secretvalue";
  try {
    Do(r);
    FAIL() << "accepted a self-signed certificate";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTLS) << e.what();
    EXPECT_TRUE(e.IsNetwork());
    std::string text = e.what();
    // The origin and libcurl's own account of the cause, as written.
    std::string prefix = "Get https://127.0.0.1:" + std::to_string(srv.port()) + ": tls: SSL certificate problem: ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find("self-signed certificate"), std::string::npos) << text;
    EXPECT_EQ(text.find("/x"), std::string::npos) << text;
    EXPECT_EQ(text.find("secretvalue"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vux::net
