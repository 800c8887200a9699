/*
 * Streams a file's size and content, or just its two edges when it is large, through one SHA-256
 * digest. PreKey takes the size once from fstat, and that value decides both the prefix and which
 * parts feed reads.
 */
#include "contenthash/contenthash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/digest.h"
#include "base/fd.h"
#include "base/files.h"

namespace vux::contenthash {

namespace {

// The limit is exactly two edges, so nothing is hashed twice; a file of 524289 bytes is the first
// to leave a byte out, the one at offset 262144.
constexpr int64_t kWholeLimit = 512 * 1024;
constexpr int64_t kEdge = 256 * 1024;

struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Digest() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256: cannot start a digest");
  }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  // Finalises the context, so call it once, after the last Update.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return base::HexEncode(d, n);
  }
};

// Reads up to limit bytes (or to the end when limit < 0) into the digest;
// returns how many were read.
int64_t feed(int fd, const std::string& path, Digest& d, int64_t limit) {
  char buf[64 * 1024];
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    size_t want = sizeof buf;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit - total));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      throw base::PathError("read", path, errno);
    }
    if (n == 0) break;
    d.Update(buf, static_cast<size_t>(n));
    total += n;
  }
  return total;
}

}  // namespace

std::string PreKey(const std::string& path) {
  base::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) throw base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw base::PathError("stat", path, errno);
  const auto size = static_cast<int64_t>(st.st_size);

  Digest d;
  unsigned char le[8];
  auto u = static_cast<uint64_t>(size);
  // Shifting fixes the byte order on every machine: size 258 gives 02 01 and six zero bytes.
  for (unsigned char& b : le) {
    b = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
  d.Update(le, sizeof le);

  if (size > kWholeLimit) {
    // A short count means the file shrank after fstat.
    if (feed(f.get(), path, d, kEdge) != kEdge) throw Error("EOF");
    if (::lseek(f.get(), size - kEdge, SEEK_SET) < 0) throw base::PathError("seek", path, errno);
    feed(f.get(), path, d, -1);
  } else {
    feed(f.get(), path, d, -1);
  }
  return d.Hex();
}

}  // namespace vux::contenthash
