// ParseFloat / ParseInt never crash; a parsed float formats (shortest) and
// reparses to the same value, and so does an integer.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  try {
    double v = vux::base::ParseFloat(s);
    for (char fmt : {'g', 'e', 'f'}) {
      double back = vux::base::ParseFloat(vux::base::FormatFloat(v, fmt, -1));
      if (!(back == v || (std::isnan(v) && std::isnan(back)))) abort();
      if (std::signbit(back) != std::signbit(v) && !std::isnan(v)) abort();
    }
    (void)vux::base::FormatFloat(v, 'g', 17);
    (void)vux::base::FormatFloat(v, 'e', 3, 32);
  } catch (const vux::Error&) {
  }
  try {
    int64_t i = vux::base::ParseInt(s, 0, 64);
    if (vux::base::ParseInt(vux::base::FormatInt(i), 10, 64) != i) abort();
  } catch (const vux::Error&) {
  }
  // Quoting always yields a string that unquotes to valid UTF-8 of the input.
  std::string q = vux::base::Quote(s);
  std::string back = vux::base::Unquote(q);
  if (vux::base::ValidUTF8(s) && back != s) abort();
  return 0;
}
