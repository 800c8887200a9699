// DocFromJSON never crashes on any op list. What it accepts is a document
// whose canonical print parses to itself, and whose JSON form builds the same
// document again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first ---\n%s--- second ---\n%s", what, a.c_str(), b.c_str());
  std::abort();
}

// Printing keeps times to the millisecond and other numbers to three
// decimals, so a value just inside a bound can print onto it and be refused
// on a later read; only such refusals are expected.
bool boundaryRefusal(const vux::Error& e) {
  std::string_view msg = e.what();
  for (std::string_view known : {"must be within", "must be after start", "a still lasts"})
    if (msg.find(known) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vux::vuro;
  if (size == 0) return 0;
  // The first byte picks the names: file name, JSON name, both or none.
  const std::string_view fileName = (data[0] & 1) ? "clip-01.vuro" : "";
  const std::string_view jsonName = (data[0] & 2) ? "edited" : "";
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<OpJSON> ops;
  Doc doc;
  try {
    vux::json::Unmarshal(text, ops);
    doc = DocFromJSON(jsonName, ops, fileName);
  } catch (const vux::Error&) {
    return 0;
  }
  if (doc.Ops.size() != ops.size()) fail("op count changed", std::to_string(ops.size()), std::to_string(doc.Ops.size()) + "\n");
  const std::string printed = PrintDoc(doc);
  Doc again;
  try {
    again = ParseText(printed, doc.Name);
  } catch (const vux::Error& e) {
    if (boundaryRefusal(e)) return 0;
    fail(e.what(), printed, "");
  }
  if (PrintDoc(again) != printed) fail("print is not a fixed point", printed, PrintDoc(again));
  Doc rebuilt;
  try {
    DocJSON j = DocToJSON(doc);
    rebuilt = DocFromJSON(j.Name, j.Ops, "");
  } catch (const vux::Error& e) {
    if (boundaryRefusal(e)) return 0;
    fail(e.what(), printed, "");
  }
  if (PrintDoc(rebuilt) != printed || rebuilt.Name != doc.Name) fail("JSON form builds another document", printed, PrintDoc(rebuilt));
  return 0;
}
