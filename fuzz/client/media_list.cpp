// Media listings from the platform: decoding never crashes, what it yields
// always encodes and parses back, and every item gets an output name that is
// one safe element inside the target directory, distinct within the batch.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/filepath.h"
#include "base/json.h"
#include "client/library.h"
#include "download/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vux::json::Value v;
  try {
    v = vux::json::Parse(text);
  } catch (...) {
    return 0;
  }
  vux::client::MediaList list;
  if (v.is_array()) {
    list = vux::client::decodeMediaList(v);
  } else if (v.is_object()) {
    for (const char* key : {"data", "images"}) {
      auto it = v.find(key);
      if (it != v.end() && it->is_array()) list = vux::client::decodeMediaList(*it);
    }
  }
  std::string encoded = vux::json::Marshal(list);
  if (!vux::json::Valid(encoded)) std::abort();

  std::set<std::string> taken;
  for (const auto& m : list) {
    std::string path = vux::download::chooseOutputPath("out", m.ID, m.FileName, taken);
    if (vux::base::filepath::Dir(path) != "out") std::abort();
    std::string base = vux::base::filepath::Base(path);
    if (base == "." || base == ".." || base.empty()) std::abort();
    for (unsigned char c : base) {
      if (c < 0x20 || c == 0x7f || c == '/') std::abort();
    }
  }
  if (taken.size() != list.size()) std::abort();
  return 0;
}
