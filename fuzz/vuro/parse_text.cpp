// ParseText never crashes; when it accepts a script, its canonical print
// parses again and printing is a fixed point.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "vuro/script.h"

// Puts a script through parse, print, parse and print, and aborts if the second parse is refused
// or the prints differ. The first print is the reference, not the input, so a script may be laid
// out differently from its canonical form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vux::vuro::Doc doc;
  try {
    // A refusal here is a valid answer, while the same error on printed text is a failure.
    doc = vux::vuro::ParseText(text, "fuzz.vuro");
  } catch (const vux::Error&) {
    return 0;
  }
  const std::string first = vux::vuro::PrintDoc(doc);
  vux::vuro::Doc again;
  try {
    again = vux::vuro::ParseText(first, "fuzz.vuro");
  } catch (const vux::Error& e) {
    std::fprintf(stderr, "canonical print does not parse: %s\n--- print ---\n%s", e.what(), first.c_str());
    std::abort();
  }
  const std::string second = vux::vuro::PrintDoc(again);
  if (second != first) {
    std::fprintf(stderr, "print is not a fixed point\n--- first ---\n%s--- second ---\n%s", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
