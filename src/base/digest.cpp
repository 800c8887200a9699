/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, from memory, from a file or piece by
 * piece. Each route starts a context with startSHA256, feeds it with EVP_DigestUpdate and ends in
 * finishHex, after which the context takes no more data. The file readers go in blocks of up to 64
 * KiB, so memory use does not grow with the file, and they close their descriptor on exceptions
 * too.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/files.h"

namespace vux::base {

namespace {

using mdPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

mdPtr startSHA256() {
  mdPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256: cannot start a digest");
  return md;
}

std::string finishHex(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return HexEncode(digest, len);
}

}  // namespace

// The context is kept as void* so that the header needs no OpenSSL type; release hands ownership
// to this object, and the destructor frees it.
SHA256Stream::SHA256Stream() : md_(startSHA256().release()) {}
SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_)); }
void SHA256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_), data.data(), data.size());
}
std::string SHA256Stream::HexDigest() { return finishHex(static_cast<EVP_MD_CTX*>(md_)); }
std::string HexEncode(const unsigned char* data, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    // High digit first: 0x4D splits into 4 and 13, giving "4d".
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  mdPtr md = startSHA256();
  EVP_DigestUpdate(md.get(), data.data(), data.size());
  return finishHex(md.get());
}

std::string SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", path, errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  mdPtr md = startSHA256();
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path, errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(got));
  }
  return finishHex(md.get());
}

std::string SHA256FileRange(const std::string& path, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) throw Error("sha256: negative file range");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", path, errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  mdPtr md = startSHA256();
  std::vector<char> buf(1 << 16);
  int64_t done = 0;
  while (done < length) {
    // The last block is cut to what remains: 100000 bytes are read as 65536 and 34464 when no read
    // falls short. A length of 0 reads nothing and gives the digest of empty input.
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path, errno);
    }
    // For offset 10 and length 20 in a 25-byte file, 15 bytes come first, then 0, and the error
    // names byte 30.
    if (got == 0) throw Error("read " + path + ": file ends before byte " + std::to_string(offset + length));
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(got));
    done += got;
  }
  return finishHex(md.get());
}

}  // namespace vux::base
