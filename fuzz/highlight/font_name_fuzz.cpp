// The family-name reader of font files on arbitrary bytes: a font sent with
// a request is read through the name table's own offsets and lengths, which
// must never lead outside the data; the answer, when there is one, is text
// that the family cleaner accepts or refuses without failing otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "highlight/highlight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto name = vux::highlight::windowsFamilyName(bytes)) {
    (void)vux::highlight::cleanFontFamily(*name);
    try {
      (void)vux::highlight::SanitizeFontFamily(*name);
    } catch (const vux::Error&) {
    }
  }
  return 0;
}
