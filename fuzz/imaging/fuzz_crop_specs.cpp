// The size and aspect grammars of smartcrop: any text is accepted or refused
// with the grammar's message; what is accepted has two positive terms and
// prints back to a text the grammar reads as the same target.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imagetools/imagetools.h"

using namespace vux;

namespace {

void check(const imagetools::smartcropTarget& t, bool sizeMode) {
  if (t.W <= 0 || t.H <= 0 || t.sizeMode != sizeMode || t.noScale) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    imagetools::smartcropTarget t = imagetools::parseSizeSpec(text);
    check(t, true);
    imagetools::smartcropTarget again =
        imagetools::parseSizeSpec(std::to_string(t.W) + "x" + std::to_string(t.H));
    if (again.W != t.W || again.H != t.H) abort();
  } catch (const Error& e) {
    if (std::string(e.what()).rfind("size must be WxH", 0) != 0) abort();
  }
  try {
    imagetools::smartcropTarget t = imagetools::parseAspectSpec(text);
    check(t, false);
    imagetools::smartcropTarget again =
        imagetools::parseAspectSpec(std::to_string(t.W) + ":" + std::to_string(t.H));
    if (again.W != t.W || again.H != t.H) abort();
    // Any accepted ratio places a window inside any photo.
    for (int64_t side : {1, 7, 4000}) {
      auto [w, h] = imagetools::computeAspectCropDims(side, 3000, t.W, t.H);
      if (w < 1 || h < 1 || w > side || h > 3000) abort();
    }
  } catch (const Error& e) {
    if (std::string(e.what()).rfind("aspect must be W:H", 0) != 0) abort();
  }
  try {
    imagetools::smartcropTarget t = imagetools::parseTargetSpec(text);
    if (t.W <= 0 || t.H <= 0) abort();
  } catch (const Error&) {
  }
  return 0;
}
