// Parse, decode into a record and encode never crash; what the writer
// produces parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace fz {
// Feeds arbitrary bytes to the JSON parser, then checks the result twice: as an untyped value and
// as a record. The two record types mix scalars, optionals, bytes, nested lists and maps, a raw
// message and a time, to reach many field conversions. Input the parser rejects ends the run
// early; a broken round trip aborts, which the fuzzer reports.
struct Item {
  std::string name;
  int64_t n = 0;
  std::optional<double> x;
  std::vector<uint8_t> bytes;
};
VUX_JSON_RECORD(Item, vux::json::Field("name", &Item::name), vux::json::Field("n", &Item::n),
                vux::json::Field("x", &Item::x, vux::json::kOmitEmpty), vux::json::Field("bytes", &Item::bytes));
struct Doc {
  std::string id;
  bool ok = false;
  float f = 0;
  std::vector<Item> items;
  std::map<std::string, std::optional<Item>> byName;
  vux::json::Value any;
  vux::json::RawMessage raw;
  vux::base::Time at;
};
VUX_JSON_RECORD(Doc, vux::json::Field("id", &Doc::id), vux::json::Field("ok", &Doc::ok), vux::json::Field("f", &Doc::f),
                vux::json::Field("items", &Doc::items), vux::json::Field("by_name", &Doc::byName),
                vux::json::Field("any", &Doc::any), vux::json::Field("raw", &Doc::raw), vux::json::Field("at", &Doc::at));
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vux::json::Value v;
  try {
    v = vux::json::Parse(text);
  } catch (const vux::Error&) {
    return 0;
  }
  // Untyped round trip: encode, parse, encode again gives the same text.
  std::string once;
  try {
    once = vux::json::Marshal(v);
  } catch (const vux::Error&) {
    abort();  // parsed values are always encodable
  }
  // Compared with the first encoding rather than the input, whose spacing may differ. This parse
  // has no handler, so rejecting the writer's own output also counts as a crash.
  std::string twice = vux::json::Marshal(vux::json::Parse(once));
  if (once != twice) abort();
  if (vux::json::Pretty(v).empty()) abort();

  fz::Doc doc;
  try {
    vux::json::FromValue(v, doc);
  } catch (const vux::Error&) {
  }
  try {
    std::string enc = vux::json::Marshal(doc);
    fz::Doc back;
    vux::json::Unmarshal(enc, back);
    // The records define no equality, so their encodings are compared instead.
    if (vux::json::Marshal(back) != enc) abort();
  } catch (const vux::json::UnsupportedValueError&) {
  }
  return 0;
}
