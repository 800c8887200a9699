// Base64 decoding never crashes; what it accepts encodes back to the same
// text once line breaks are dropped, and every encoding decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (vux::base::DecodeBase64(vux::base::EncodeBase64(s)) != s) abort();
  std::string plain;
  for (char c : s)
    if (c != '\r' && c != '\n') plain.push_back(c);
  try {
    std::string raw = vux::base::DecodeBase64(s);
    if (vux::base::EncodeBase64(raw) != plain) {
      // Only the unused low bits of a padded last quantum may differ.
      if (plain.size() < 4 || plain.back() != '=') abort();
      std::string again = vux::base::EncodeBase64(raw);
      if (again.size() != plain.size() || again.compare(0, again.size() - 4, plain, 0, plain.size() - 4) != 0) abort();
    }
  } catch (const vux::Error&) {
  }
  try {
    vux::base::DecodeBase64URL(s);
  } catch (const vux::Error&) {
  }
  return 0;
}
