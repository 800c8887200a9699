// The instant print: a still as a square print on a white card with a deeper
// bottom strip, tilted, with a soft shadow, over the presentation's colour,
// image or video; it may fade or slide in and out.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include <fmt/format.h>

#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"
#include "vuro/scene.h"

namespace vux::vuro {

using detail::num;

// The photo is scaled, carded and tilted once, then split: one copy becomes the blurred shadow,
// the other is laid over it with the same motion. propWriter, when set, draws between the
// background and the shadow and returns the label to continue from.
void writeInstantVideoWithProps(std::string& buf, const Plan& plan, std::string_view photoLabel,
                                int64_t backgroundInput, int64_t i, const PropWriter& propWriter,
                                const Segment& seg) {
  auto out = std::back_inserter(buf);
  const Presentation pres = seg.Presentation ? *seg.Presentation : DefaultPresentation();
  const InstantPrint g = InstantPrintGeometry(plan.W, plan.H);
  const double D = seg.Dur();
  const double W = static_cast<double>(plan.W);
  const std::string Fs = num(plan.FPS);
  const int64_t r = std::llround(plan.FPS);
  const int64_t frames = std::llround(static_cast<double>(r) * D);

  // The print: the photo framed on a square, the white card, the tilt.
  const std::string rad = num(pres.Tilt * std::numbers::pi / 180);
  // The stream runs 0.1 s past the segment so that rounding cannot leave it short; the last trim
  // cuts it back. rotw and roth enlarge the box to hold the tilted card, and c=none keeps the new
  // corners transparent, which needs the rgba format set before.
  fmt::format_to(out,
                 "{}trim=duration={},setpts=PTS-STARTPTS,{},format=rgba,pad={}:{}:{}:{}:color=white,rotate={}:ow=rotw({})"
                 ":oh=roth({}):c=none",
                 photoLabel, num(D + 0.1), stillChain(detail::stillCanvas(plan, g.PhotoSide, g.PhotoSide), frames, r, seg),
                 g.PrintWidth, g.PrintHeight, g.Border, g.Border, rad, rad, rad);
  // Entry and exit each take at most a quarter of the shot, so they cannot overlap: 1 s gives 0.25
  // s, 2 s gives 0.35 s.
  const double a = std::min(0.35, 0.25 * D);
  // The fade works on alpha and comes before the split, so the shadow fades together with the
  // print.
  if (pres.Animation == "fade")
    fmt::format_to(out, ",fade=t=in:st=0:d={0}:alpha=1,fade=t=out:st={1}:d={0}:alpha=1", num(a), num(D - a));
  fmt::format_to(out, ",split=2[print{0}][shadow{0}];", i);

  const double sigma = std::max(1.0, 0.008 * W);
  // A margin of three sigmas gives the blur room to run out instead of being cut at the card's
  // edge: a width of 1080 gives sigma 8.64 and q 26.
  const auto q = static_cast<int64_t>(std::ceil(3 * sigma));
  fmt::format_to(out,
                 "[shadow{0}]colorchannelmixer=rr=0:gg=0:bb=0:aa=0.22,pad=iw+{1}:ih+{1}:{2}:{2}:color=black@0,gblur="
                 "sigma={3}[shade{0}];",
                 i, 2 * q, q, num(sigma));

  if (backgroundInput < 0) {
    fmt::format_to(out, "color=c={}:s={}x{}:r={}:d={},format=rgba[paper{}];", sceneColor(pres.BackgroundColor), plan.W,
                   plan.H, Fs, num(D + 0.1), i);
  } else {
    fmt::format_to(out, "[{}:v]trim=duration={},setpts=PTS-STARTPTS,{},setsar=1,fps={},format=rgba[paper{}];",
                   backgroundInput, num(D + 0.1), focusCrop(plan.W, plan.H, std::nullopt), Fs, i);
  }
  std::string base = fmt::format("[paper{}]", i);
  if (propWriter) base = propWriter(base);

  // The slide offset starts one canvas width to the right, eases to 0 by time a, rests, and from D
  // - a speeds up to one width to the left at D.
  std::string motion = "0";
  if (pres.Animation == "slide")
    motion = fmt::format("{}*(pow(1-min(1,t/{}),3)-pow(max(0,(t-{})/{}),3))", plan.W, num(a), num(D - a), num(a));
  const std::string cy = num(g.CenterY);
  fmt::format_to(out, "{}[shade{}]overlay=x='(W-w)/2+{}+{}':y='{}-h/2+{}':shortest=1[back{}];", base, i, motion,
                 num(0.008 * W), cy, num(0.014 * W), i);
  fmt::format_to(out,
                 "[back{0}][print{0}]overlay=x='(W-w)/2+{1}':y='{2}-h/2':shortest=1,setsar=1,fps={3},tpad=stop_mode="
                 "clone:stop_duration=0.1,trim=duration={4},format=yuv420p[v{0}];",
                 i, motion, cy, Fs, num(D));
}

}  // namespace vux::vuro
