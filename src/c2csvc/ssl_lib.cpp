// OpenSSL's libssl for FTPS, opened the first time the camera server loads
// its certificate (the rest of the program never needs it). The functions
// this package calls are defined here under their own names and forward to
// the library; a function not listed fails to link.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/dynlib.h"

namespace {

vux::base::DynLib& sslLib() {
  static vux::base::DynLib* lib = new vux::base::DynLib("libssl.so.3", "TLS library");
  return *lib;
}

}  // namespace

VUX_DYNLIB_FORWARD(sslLib(), const SSL_METHOD*, TLS_server_method, (void), ())
VUX_DYNLIB_FORWARD(sslLib(), SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))
VUX_DYNLIB_FORWARD(sslLib(), void, SSL_CTX_free, (SSL_CTX * c), (c))
VUX_DYNLIB_FORWARD(sslLib(), long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * c, const char* f), (c, f))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * c, const char* f, int t), (c, f, t))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_CTX_check_private_key, (const SSL_CTX* c), (c))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_CTX_set_session_id_context,
                   (SSL_CTX * c, const unsigned char* sid, unsigned int len), (c, sid, len))
VUX_DYNLIB_FORWARD(sslLib(), SSL*, SSL_new, (SSL_CTX * c), (c))
VUX_DYNLIB_FORWARD(sslLib(), void, SSL_free, (SSL * s), (s))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_set_num_tickets, (SSL * s, size_t n), (s, n))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_set_fd, (SSL * s, int fd), (s, fd))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_accept, (SSL * s), (s))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_read, (SSL * s, void* b, int n), (s, b, n))
VUX_DYNLIB_FORWARD(sslLib(), void, SSL_set_read_ahead, (SSL * s, int yes), (s, yes))
VUX_DYNLIB_FORWARD(sslLib(), void, SSL_set_default_read_buffer_len, (SSL * s, size_t len), (s, len))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_has_pending, (const SSL* s), (s))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_write, (SSL * s, const void* b, int n), (s, b, n))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_shutdown, (SSL * s), (s))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_get_error, (const SSL* s, int ret), (s, ret))
VUX_DYNLIB_FORWARD(sslLib(), int, SSL_get_shutdown, (const SSL* s), (s))
VUX_DYNLIB_FORWARD(sslLib(), unsigned long, ERR_get_error, (void), ())
VUX_DYNLIB_FORWARD(sslLib(), void, ERR_clear_error, (void), ())
VUX_DYNLIB_FORWARD(sslLib(), void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
