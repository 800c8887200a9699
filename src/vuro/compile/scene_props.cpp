// Scene props (sprites stepped through an image atlas, sized to the canvas,
// faded and moved by their action) and subject plates (a cut-out foreground
// video over a Billboard scene).
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"

namespace vux::vuro {

using detail::num;

namespace {

// The motion of an action, appended to the anchor's x and y.
void propMotion(const SceneProp& prop, double W, double H, const std::string& E, std::string& x, std::string& y) {
  // A zero AspectRatio counts as 1, as it does in writeSceneProps, so the height used here matches
  // the sprite's and no division by zero occurs.
  const double A = prop.AspectRatio == 0 ? 1 : prop.AspectRatio;
  const std::string& act = prop.Action;
  // E runs from 0 to 1, so 2*E-1 carries the offset from -a to +a. With Size 0.2 a fly uses a =
  // 1.2: for an anchor between 0 and 1 the sprite starts and ends wholly outside the canvas, and
  // crosses its anchor at half time.
  auto across = [&](double a) { return fmt::format("*{}*(2*({})-1)", num(a), E); };
  if (act == "fly") {
    const double a = prop.Size + 1;
    x += "+W" + across(prop.Flip ? -a : a);
    y += fmt::format("-H*0.08*sin(2*PI*({}))", E);
  } else if (act == "hop") {
    // The arc is over at E = 0.65, with its peak of 0.14 H at 0.325; min holds the sine at zero
    // afterwards, so the sprite rests on its anchor.
    y += fmt::format("-H*0.14*sin(PI*min(1,({})/0.65))", E);
  } else if (act == "peek") {
    // The sprite starts one height below its anchor, rises during the first fifth, stays, and
    // sinks during the last fifth; at E = 0.1 it is half a height down.
    y += fmt::format("+h*(1-min(1,min(5*({0}),5*(1-({0})))))", E);
  } else if (act == "slide-up") {
    y += "+H" + across(-(W * prop.Size / (A * H) + 1));
  } else if (act == "slide-down") {
    y += "+H" + across(W * prop.Size / (A * H) + 1);
  } else if (act == "slide-left") {
    x += "+W" + across(-(prop.Size + 1));
  } else if (act == "slide-right") {
    x += "+W" + across(prop.Size + 1);
  }
  // wave, hold and fade stay in place.
}

}  // namespace

std::string writeSceneProps(std::string& buf, const Plan& plan, int64_t i, std::string_view layer,
                            const std::string& base, const inputPlan& ip, const Segment& seg) {
  const auto& props = segmentProps(seg);
  auto inputs = ip.propInputs.find(i);
  if (props.empty() || inputs == ip.propInputs.end()) return base;
  auto out = std::back_inserter(buf);
  const double F = plan.FPS;
  const double W = static_cast<double>(plan.W), H = static_cast<double>(plan.H);
  std::string label = base;
  // Props and inputs pair up by position, so a prop skipped for its layer still uses up its k.
  // That also keeps labels distinct between the two layers.
  for (size_t k = 0; k < props.size() && k < inputs->second.size(); k++) {
    const SceneProp& prop = props[k];
    if (prop.Layer != layer) continue;
    const int64_t S = prop.StartFrame, L = prop.Frames, C = prop.Columns, R = prop.Rows, K = prop.Count;
    // The atlas steps once through its K cells over the prop's life.
    const std::string P = fmt::format("clip((n-{})/{},0,1)", S, std::max<int64_t>(1, L - 1));
    // Cells run row by row. With K = 4 and L = 9, the third frame has P = 0.25 and shows cell 1;
    // the small addend keeps such a product from flooring to the cell before. On the last frame P
    // * K is 4, which min holds to cell 3.
    const std::string cell = fmt::format("min({},floor({}*{}+0.000001))", K - 1, P, K);
    const double A = prop.AspectRatio == 0 ? 1 : prop.AspectRatio;
    const int64_t w = evenInt(W * prop.Size), h = evenInt(W * prop.Size / A);
    fmt::format_to(out,
                   "[{}:v]format=rgba,crop=iw/{}:ih/{}:x='mod({},{})*out_w':y='floor({}/{})*out_h',scale={}:{}",
                   inputs->second[k], C, R, cell, C, cell, C, w, h);
    if (prop.Card) fmt::format_to(out, ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t={}", std::max<int64_t>(1, plan.W / 180));
    if (prop.Flip) buf += ",hflip";
    const double startS = static_cast<double>(S) / F, lifeS = static_cast<double>(L - 1) / F;
    if (L > 2 && prop.Action != "hold") {
      // Each fade takes a fifth of the life but at least one frame: 31 frames at 30 fps last 1 s,
      // fade in for 0.2 s and out from 0.8 s.
      const double d = std::max(1 / F, 0.2 * lifeS);
      fmt::format_to(out, ",fade=t=in:st={}:d={}:alpha=1,fade=t=out:st={}:d={}:alpha=1", num(startS), num(d),
                     num(startS + lifeS - d), num(d));
    }
    const std::string sprite = fmt::format("[prop{}_{}]", i, k);
    fmt::format_to(out, "{};", sprite);

    // The same progress as P, but in seconds for the overlay's clock; the lower bound of one frame
    // avoids a zero divisor for a single-frame prop.
    const std::string E = fmt::format("clip((t-{})/{},0,1)", num(startS), num(std::max(1 / F, lifeS)));
    std::string x = fmt::format("W*{}-w/2", num(prop.X));
    std::string y = fmt::format("H*{}-h/2", num(prop.Y));
    propMotion(prop, W, H, E, x, y);
    const std::string next = fmt::format("[propbase{}_{}]", i, k);
    fmt::format_to(out, "{}{}overlay=x='{}':y='{}':enable='between(n,{},{})':shortest=1:format=auto{};", label, sprite,
                   x, y, S, S + L - 1, next);
    // Chaining the labels puts later props on top of earlier ones.
    label = next;
  }
  return label;
}

// The plate video holds its colour in the upper half and its matte in the lower. The segment must
// have a Subject and an entry in subjectInput, since at() throws without one.
void writeSubject(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg) {
  std::string base = writeReferenceBackground(buf, plan, i, ip, seg);
  base = writeSceneProps(buf, plan, i, "behind", base, ip, seg);
  auto out = std::back_inserter(buf);
  fmt::format_to(out, "[{}:v]trim=end_frame={},setpts=PTS-STARTPTS,split=2[srgb{}][sa{}];", ip.subjectInput.at(i),
                 seg.Subject->Frames, i, i);
  fmt::format_to(out, "[srgb{0}]crop=iw:ih/2:0:0,scale={1}:{2},setsar=1,format=rgb24[scolor{0}];", i, plan.W, plan.H);
  // Both halves are scaled to the same size because alphamerge needs equal frames; the matte is
  // read from the red plane.
  fmt::format_to(out, "[sa{0}]crop=iw:ih/2:0:ih/2,scale={1}:{2},setsar=1,format=rgb24,extractplanes=r[salpha{0}];",
                 i, plan.W, plan.H);
  fmt::format_to(out, "[scolor{0}][salpha{0}]alphamerge[subject{0}];{1}[subject{0}]overlay=0:0:shortest=1,format=yuv420p[v{0}];",
                 i, base);
}

}  // namespace vux::vuro
