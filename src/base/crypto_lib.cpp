// OpenSSL's libcrypto is opened on first use, not linked: mapping and
// relocating it costs a third of a bare start, and the commands that need a
// hash or random bytes mostly talk HTTP too, where libcurl brings the same
// library anyway (one copy then serves both). The functions the packages
// call are defined here under their own names and forward to the library; a
// function not listed fails to link: add its forwarder here.
//
// Without libcrypto, the first call fails with
// "crypto library unavailable: <loader's reason>".
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/dynlib.h"

namespace {

vux::base::DynLib& cryptoLib() {
  static vux::base::DynLib* lib = new vux::base::DynLib("libcrypto.so.3", "crypto library");
  return *lib;
}

}  // namespace

VUX_DYNLIB_FORWARD(cryptoLib(), int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

VUX_DYNLIB_FORWARD(cryptoLib(), unsigned char*, SHA256,
                   (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
VUX_DYNLIB_FORWARD(cryptoLib(), const EVP_MD*, EVP_sha256, (void), ())
VUX_DYNLIB_FORWARD(cryptoLib(), EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VUX_DYNLIB_FORWARD(cryptoLib(), void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VUX_DYNLIB_FORWARD(cryptoLib(), int, EVP_DigestInit_ex,
                   (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
VUX_DYNLIB_FORWARD(cryptoLib(), int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n),
                   (ctx, d, n))
VUX_DYNLIB_FORWARD(cryptoLib(), int, EVP_DigestFinal_ex,
                   (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* n), (ctx, md, n))
VUX_DYNLIB_FORWARD(cryptoLib(), unsigned char*, HMAC,
                   (const EVP_MD* md, const void* key, int key_len, const unsigned char* d, size_t n,
                    unsigned char* out, unsigned int* out_len),
                   (md, key, key_len, d, n, out, out_len))
