// SHA-256 digests as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vux::base {

// Bytes as lower-case hexadecimal text, two digits a byte (Go's
// hex.EncodeToString).
std::string HexEncode(const unsigned char* data, size_t n);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// SHA-256 of bytes: 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);
// SHA-256 of a whole file, read in blocks. Open and read failures are thrown
// as the file system reports them ("open X: no such file or directory").
std::string SHA256File(const std::string& path);
// SHA-256 of length bytes of a file from offset. A file that ends before
// offset+length fails with "read X: file ends before byte N".
std::string SHA256FileRange(const std::string& path, int64_t offset, int64_t length);

// SHA-256 fed piece by piece, for data that streams past (a download
// hashed while it is written).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hex digits; the stream is finished.
  std::string HexDigest();

 private:
  void* md_;
};

}  // namespace vux::base
