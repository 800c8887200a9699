// The Playground event reader over arbitrary stream text: it never crashes,
// every event it yields is named "playground-...", its raw data is made of
// the block's data lines, and its data object always encodes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/playground.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vux::client::PlaygroundEventParser parser;
  size_t dataBytes = 0;  // bytes of data-line payloads since the last block end
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) == "data: ") dataBytes += line.size() - 6 + 1;
    if (auto ev = parser.Line(line)) {
      if (ev->Event.compare(0, 11, "playground-") != 0) std::abort();
      if (ev->Raw.size() > dataBytes) std::abort();
      if (!vux::json::Valid(vux::json::Marshal(ev->Data))) std::abort();
      if (!ev->Data.empty() && ev->Raw.empty()) std::abort();
    }
    if (line.empty()) dataBytes = 0;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
