// The card flip of contact-sheet photos: when each photo turns over, and the
// per-pixel filter that draws the turn.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vuro/compile.h"

namespace vux::vuro {

// Splits the frames between the in and out transitions evenly among the photos, or all frames if
// that leaves under two per photo; photos must not be 0. With 120 frames, 6 photos, 10 in, 10 out
// and 30 fps, index 2 starts at 10 + 200/6 = 43, turns for 9 of its 16 frames and returns {43,
// 52}.
std::pair<int64_t, int64_t> ContactFlipWindow(int64_t frames, int64_t photos, int64_t index,
                                              int64_t inFrames, int64_t outFrames, int64_t fps) {
  int64_t start = std::min(inFrames, frames - 1);
  int64_t end = std::max(frames - outFrames, start + 1);
  if (end - start < 2 * photos) {
    start = 0;
    end = frames;
  }
  const int64_t slot = (end - start) / photos;
  const int64_t from = start + (index * (end - start)) / photos;
  const auto share = static_cast<int64_t>(std::floor(0.6 * static_cast<double>(std::max<int64_t>(1, slot))));
  const int64_t len = std::min<int64_t>(std::max<int64_t>(1, share), std::llround(0.35 * static_cast<double>(fps)));
  return {from, std::min(end - 1, from + len)};
}

// Register 0 holds the progress, 1 the card's width as |cos|, kept above zero for the division,
// and 2 the source column. The flat back shows until halfway, then the photo.
std::string contactFlipFilter(int64_t a, int64_t b) {
  const std::string p = a < b ? fmt::format("clip((N-{})/{},0,1)", a, std::max<int64_t>(1, b - a))
                              : fmt::format("gte(N,{})", b);
  const std::string setup =
      fmt::format("st(0,{});st(1,max(0.001,abs(cos(PI*ld(0)))));st(2,(X-W/2)/ld(1)+W/2);", p);
  auto channel = [&](int level, std::string_view sample) {
    return fmt::format("{}if(lt(ld(0),0.5),{},{}(ld(2),Y))", setup, level, sample);
  };
  return fmt::format(
      ",drawbox=color=0xd9d4c7:t=fill:enable='lt(n,{0})',geq=r='{1}':g='{2}':b='{3}':a='{4}if(between(ld(2),"
      "0,W-1),alpha(ld(2),Y),0)':enable='between(n,{0},{5})'",
      a, channel(217, "r"), channel(212, "g"), channel(199, "b"), setup, b);
}

}  // namespace vux::vuro
