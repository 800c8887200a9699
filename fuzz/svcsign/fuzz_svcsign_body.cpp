// A signed body from outside, after its signature matched: the JSON and
// timestamp steps never crash, answer only with their fixed refusals, and
// pass a body only when it is a JSON object (or null) with a current
// integer timestamp.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "svcsign/svcsign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto r = vux::svcsign::CheckBody(body, now, vux::svcsign::kDefaultTolerance);
  if (r) {
    const bool known = (r->status == 400 && (r->message == "invalid JSON body" || r->message == "missing timestamp")) ||
                       (r->status == 401 && r->message == "request timestamp outside tolerance");
    if (!known) std::abort();
    return 0;
  }
  vux::json::Value v = vux::json::Parse(body);  // must parse when it passed
  if (!v.is_object()) std::abort();
  return 0;
}
