// ParseDuration never crashes; what it accepts formats and parses back to
// the same duration.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/gotime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::chrono::nanoseconds d;
  try {
    d = vux::base::ParseDuration(s);
  } catch (const vux::Error&) {
    return 0;
  }
  std::string text = vux::base::FormatDuration(d);
  if (vux::base::ParseDuration(text) != d) abort();
  // RFC 3339 parsing of the same bytes must not crash either.
  try {
    vux::base::Time t = vux::base::ParseRFC3339(s);
    if (!vux::base::ParseRFC3339(vux::base::FormatRFC3339Nano(t)).Equal(t)) abort();
  } catch (const vux::Error&) {
  }
  return 0;
}
