// Keyed hashes for signed requests and deliveries.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "net/net.h"
#include "base/digest.h"

namespace vux::net {

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  // Sized for the largest digest; HMAC sets len to SHA-256's 32 bytes, giving 64 hex digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return base::HexEncode(mac, len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // OR-ing keeps each differing bit, so later matches cannot clear a mismatch: 0x41 against 0x43
  // leaves 0x02 set. The volatile accesses keep the loop from being cut short there.
  for (size_t i = 0; i < a.size(); i++) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace vux::net
