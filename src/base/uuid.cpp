/*
 * Turns kernel random bytes into hex text or UUIDs; both go through one loop that fills the whole
 * buffer or throws.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/errors.h"

namespace vux::base {

namespace {

void fillRandom(uint8_t* b, size_t size, const char* what) {
  size_t got = 0;
  while (got < size) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // at got.
    ssize_t n = getrandom(b + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Errorf("{}: reading random bytes: {}", what, std::strerror(errno));
    }
    got += size_t(n);
  }
}

}  // namespace

std::string RandomHex(size_t n) {
  std::string b(n, '\0');
  fillRandom(reinterpret_cast<uint8_t*>(b.data()), n, "secret");
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string NewUUID() {
  uint8_t b[16];
  fillRandom(b, sizeof b, "uuid");
  // Only the fixed bits change: 0xff becomes 0x4f here and 0xbf in byte 8, leaving 122 random
  // bits.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

}  // namespace vux::base
