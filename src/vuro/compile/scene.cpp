// Photo scene compositions: the layout geometry, the dispatch of a scene to
// its layout's writer, the composed layouts (gallery, stack, split, contact)
// with their card deal and shadows, and the hero reveal into a full-frame
// scene.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include <fmt/format.h>

#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"
#include "vuro/script.h"

namespace vux::vuro {

using detail::num;

namespace detail {

// Makes a plan that carries only a size, the frame rate and the fit, so that stillChain frames a
// photo for a tile instead of the output. It has no sources or segments and must not be used where
// those are read.
Plan stillCanvas(const Plan& plan, int64_t w, int64_t h) {
  Plan c;
  c.W = w;
  c.H = h;
  c.FPS = plan.FPS;
  c.Fit = plan.Fit;
  return c;
}

// SourceIdx still points at the segment's own media, so a caller drawing another photo has to set
// it afterwards.
Segment photoSegment(const Segment& seg, const ScenePhoto& photo) {
  Segment s = seg;
  s.Frame = photo.Frame;
  s.Focus = photo.Focus;
  s.Motion = photo.Motion;
  return s;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop forever. The pattern must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  // A missing pattern leaves the text unchanged without an error, so callers that rename a label
  // depend on its exact spelling.
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

std::string presentationColor(const Segment& seg) {
  if (seg.Presentation && !seg.Presentation->BackgroundColor.empty())
    return sceneColor(seg.Presentation->BackgroundColor);
  return std::string(kCanvasColor);
}

}  // namespace detail

std::string sceneColor(std::string_view color) {
  if (color.empty()) return std::string(kCanvasColor);
  for (char c : color) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                       c == '@' || c == '.' || c == '_';
    if (!plain) return FilterValue(color);
  }
  return std::string(color);
}

// Rectangles are fractions of the canvas and rotations are degrees. An unknown layout gives the
// full frame for each photo, and a count of zero or less gives an empty list.
std::vector<PhotoRect> PhotoGeometry(std::string_view layout, int64_t count, int64_t W, int64_t H,
                                     const std::vector<double>& aspects) {
  const double w = static_cast<double>(W), h = static_cast<double>(H);
  std::vector<PhotoRect> rects;
  rects.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t k = 0; k < count; k++) {
    const double kd = static_cast<double>(k);
    PhotoRect r{0, 0, 1, 1, 0};
    if (layout == "split") {
      // The first panel ends at 0.425 and the second begins at 0.445, a gap of 2% of the height.
      r = {0.04, 0.04 + 0.405 * kd, 0.92, 0.385, 0};
    } else if (layout == "stack") {
      // The cards are square in pixels, so width and height become different fractions: 1080 by
      // 1920 gives a side of 777.6, or 0.72 by 0.405. Each deeper card sits slightly further right
      // and down, tilted in turn by -5 and 5 degrees.
      const double s = std::min(0.72 * w, 0.58 * h);
      r = {0.5 - 0.5 * s / w + 0.035 * kd, 0.46 - 0.5 * s / h + 0.022 * kd, s / w, s / h, 0};
      if (k > 0) r.Rotation = k % 2 == 1 ? -5 : 5;
    } else if (layout == "contact") {
      // Two columns share 78% of the height: six photos make three rows of 0.26, each cell 0.24
      // high after the gap.
      const double rowH = 0.78 / static_cast<double>(std::max<int64_t>(count / 2, 1));
      r = {0.04 + 0.47 * static_cast<double>(k % 2), 0.05 + static_cast<double>(k / 2) * rowH, 0.45, rowH - 0.02, 0};
    } else if (layout == "gallery") {
      double a = static_cast<size_t>(k) < aspects.size() ? aspects[static_cast<size_t>(k)] : 1;
      // Written as a negated test so that NaN is caught as well; an unusable aspect is treated as
      // square.
      if (!(a > 0) || !std::isfinite(a)) a = 1;
      double pw, ph;
      // The photo is 70% of the width unless that makes it taller than 62% of the height. On 1080
      // by 1920 an aspect of 1.5 gives 756 by 504, while 0.5 would need 1512 in height and becomes
      // 595.2 by 1190.4.
      if (0.7 * w / a > 0.62 * h) {
        ph = 0.62 * h;
        pw = a * ph;
      } else {
        pw = 0.7 * w;
        ph = pw / a;
      }
      r = {0.5 - 0.5 * pw / w, 0.46 - 0.5 * ph / h, pw / w, ph / h, 0};
    } else if (layout == "billboard") {
      r = {0.07, 0.12, 0.86, 0.53, 0};
    } else if (layout == "beat-sheet") {
      // Sixteen photos use four columns, nine use three and other counts two. Each cell is inset a
      // little, so neighbours do not touch.
      const int64_t c = count == 16 ? 4 : count == 9 ? 3 : 2;
      const int64_t rows = std::max<int64_t>(count / c, 1);
      r = {static_cast<double>(k % c) / static_cast<double>(c) + 0.003,
           static_cast<double>(k / c) / static_cast<double>(rows) + 0.002, 1.0 / static_cast<double>(c) - 0.006,
           1.0 / static_cast<double>(rows) - 0.004, 0};
    }
    rects.push_back(r);
  }
  return rects;
}

namespace {

constexpr double kRad = std::numbers::pi / 180;

// width / height of a photo's probed picture; 1 when unknown.
double photoAspect(const Plan& plan, int64_t source) {
  const MediaProbe& p = plan.Sources[static_cast<size_t>(source)].Probe;
  if (p.W > 0 && p.H > 0) return static_cast<double>(p.W) / static_cast<double>(p.H);
  return 1;
}

// Gallery, stack, split and contact: photos with borders and shadows laid on
// the canvas, dealt in or out by card-deal joins, one of them optionally
// revealed into the next full-frame scene.
void writeComposedScene(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg) {
  auto out = std::back_inserter(buf);
  const SceneComposition& comp = *seg.Composition;
  const std::string& layout = comp.Layout;
  const double D = seg.Dur();
  const double F = plan.FPS;
  const std::string Fs = trimFloat(F);
  const double W = static_cast<double>(plan.W), H = static_cast<double>(plan.H);
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(comp.Photos.size()), MaxScenePhotos);
  const int64_t nseg = static_cast<int64_t>(plan.Segments.size());

  // 1. The canvas.
  if (auto bg = ip.backgroundInput.find(i); bg != ip.backgroundInput.end()) {
    fmt::format_to(out, "[{}:v]trim=duration={},setpts=PTS-STARTPTS,{},setsar=1,fps={},format=rgba[scene{}b0];",
                   bg->second, num(D + 0.1), focusCrop(plan.W, plan.H, std::nullopt), Fs, i);
  } else {
    fmt::format_to(out, "color=c={}:s={}x{}:r={}:d={},format=rgba[scene{}b0];", detail::presentationColor(seg),
                   plan.W, plan.H, Fs, num(D + 0.1), i);
  }
  // 2. Behind props.
  const std::string canvas = fmt::format("[scene{}b0]", i);
  std::string firstBase = canvas;
  // The same label comes back when nothing was drawn behind, so comparing it with the canvas tells
  // whether another base is needed.
  const std::string behind = writeSceneProps(buf, plan, i, "behind", canvas, ip, seg);
  if (behind != canvas) {
    fmt::format_to(out, "{}null[scene{}propsbase];", behind, i);
    firstBase = fmt::format("[scene{}propsbase]", i);
  }
  // 3. Geometry.
  std::vector<double> aspects;
  // Aspects are collected for every layout because the reveal needs the chosen photo's as well as
  // the gallery.
  for (int64_t k = 0; k < n; k++) aspects.push_back(photoAspect(plan, seg.PhotoSources[static_cast<size_t>(k)]));
  const std::vector<PhotoRect> rects = PhotoGeometry(layout, n, plan.W, plan.H, aspects);
  // 4. The joins around the scene.
  const Transition J = plan.TransitionBefore(i + 1);
  const Transition in = plan.TransitionBefore(i);
  const double dOut = J.Dur, dIn = in.Dur;
  // m is the photo that grows into the next scene, or -1 when the join is not a reveal.
  const int64_t m = J.Type == "hero-expand" || J.Type == "panel-reveal" ? plan.RevealPhoto(i) : -1;
  // Cards are dealt away only between two stacks. Here this scene moves its own cards out,
  // uncovering the next one.
  const bool dealOut = J.Type == "card-deal" && i + 1 < nseg && plan.Segments[i + 1].Composition &&
                       layout == "stack" && plan.Segments[i + 1].Composition->Layout == "stack";
  // Between a stack pair the incoming scene stays put, since the outgoing scene already performs
  // the movement.
  const bool dealIn = in.Type == "card-deal" && !StackPair(plan, i);
  // 5. Progress over the outgoing join, eased.
  const std::string p =
      fmt::format("clip((t-{})/{},0,1)", num(D - dOut), num(std::max(1 / F, dOut - 1 / F)));
  // The easing starts and ends gently: progress 0.25 becomes 0.156 and 0.5 stays 0.5. The progress
  // itself finishes one frame before the join does, so its last frame shows the final position.
  const std::string v = fmt::format("(({0})*({0})*(3-2*({0})))", p);

  const bool gallery = layout == "gallery";
  std::string border;
  if (gallery) {
    // Two nested pads: a wide light mat around the photo, then a thin dark frame around the mat.
    const int64_t m1 = evenInt(0.06 * W), m2 = evenInt(0.009 * W);
    border = fmt::format("pad=iw+{}:ih+{}:{}:{}:color=0xf5f0e6,pad=iw+{}:ih+{}:{}:{}:color=0x303830", 2 * m1, 2 * m1,
                         m1, m1, 2 * m2, 2 * m2, m2, m2);
  } else {
    const int64_t b = evenInt(0.012 * W);
    border = fmt::format("pad=iw+{}:ih+{}:{}:{}:color=white", 2 * b, 2 * b, b, b);
  }
  double sigma = std::max(1.0, 0.006 * W), alpha = 0.2, dx = 0.006 * W, dy = 0.005 * H;
  // Room around the shadow for the blur. The gallery's wider blur replaces it with three sigmas,
  // 59 pixels at a width of 1080.
  int64_t q = 6;
  if (gallery) {
    sigma = std::max(1.0, 0.018 * W);
    q = static_cast<int64_t>(std::ceil(3 * sigma));
    alpha = 0.32;
    dx = 0.009 * W;
    dy = 0.018 * W;
  }

  // 6. The photos: a stack from the bottom card up, the others in order.
  const bool stack = layout == "stack";
  for (int64_t j = 0; j < n; j++) {
    // Later overlays cover earlier ones, so a stack of three draws 2, 1, 0 and photo 0 ends on
    // top.
    const int64_t k = stack ? n - 1 - j : j;
    const PhotoRect& rect = rects[static_cast<size_t>(k)];
    const ScenePhoto& photo = comp.Photos[static_cast<size_t>(k)];
    const int64_t cw = evenInt(W * rect.W), ch = evenInt(H * rect.H);
    Segment ps = detail::photoSegment(seg, photo);
    ps.SourceIdx = seg.PhotoSources[static_cast<size_t>(k)];
    if (layout == "contact") ps.Motion = "none";

    const double a = rect.Rotation * kRad;
    std::string angle = num(a);
    // The rotate filter fixes its output size once, so the box must fit the largest angle of the
    // movement, not the starting one; otherwise a turning card would lose its corners.
    double bound = a;
    if (dealOut && k > 0) {
      const double a2 = rects[static_cast<size_t>(k - 1)].Rotation * kRad;
      angle = fmt::format("{}+({})*{}", num(a), num(a2 - a), v);
      bound = std::max(std::fabs(a), std::fabs(a2));
    }
    std::string label = ip.vin(ip.photoInputs.at(i)[static_cast<size_t>(k)]);
    // The photo is read twice: writeReveal takes the raw copy by its label, and the normal copy is
    // drawn here like the others.
    if (k == m) {
      fmt::format_to(out, "{}split=2[scene{}raw][scene{}normal];", label, i, i);
      label = fmt::format("[scene{}normal]", i);
    }
    std::string flip;
    if (layout == "contact") {
      // The flip window is worked out in frames and is given both joins' lengths, so the seconds
      // are rounded first.
      auto [first, last] = ContactFlipWindow(comp.Frames, n, k, std::llround(F * dIn), std::llround(F * dOut), comp.FPS);
      flip = contactFlipFilter(first, last);
    }
    const std::string chain = stillChain(detail::stillCanvas(plan, cw, ch), comp.Frames, comp.FPS, ps);
    fmt::format_to(out,
                   "{}trim=duration={},setpts=PTS-STARTPTS,{},format=rgba,{},rotate='{}':ow=rotw({}):oh=roth({}):c=none{}"
                   "[scene{}p{}];",
                   label, num(D + 0.1), chain, border, angle, num(bound), num(bound), flip, i, k);

    // Positions are stated for the centre. Border and tilt enlarge the picture, and subtracting
    // half its final size keeps it centred on its rectangle.
    std::string x = num((rect.X + rect.W / 2) * W) + "-w/2";
    std::string y = num((rect.Y + rect.H / 2) * H) + "-h/2";
    if (dealIn && k == 0) {
      // The offset begins at a full canvas and slows to zero one frame before the join ends. Only
      // photo 0 is moved; with "up" it starts below its place and rises.
      const std::string e = fmt::format("pow(1-min(1,t/{}),3)", num(std::max(1 / F, dIn - 1 / F)));
      if (in.Direction == "up") y += "+H*" + e;
      else if (in.Direction == "down") y += "-H*" + e;
      else if (in.Direction == "right") x += "-W*" + e;
      else x += "+W*" + e;
    }
    if (dealOut) {
      // A lower card moves to the place of the card above it while the angle changes to match, so
      // the stack closes up. At a width of 1080 the step is 37.8 pixels to the left.
      if (k > 0) {
        const PhotoRect& above = rects[static_cast<size_t>(k - 1)];
        x += fmt::format("+W*{}*{}", num(above.X - rect.X), v);
        y += fmt::format("+H*{}*{}", num(above.Y - rect.Y), v);
      } else if (J.Direction == "up") {
        // The top card travels one and a half canvases, enough for its tilted box and shadow to
        // leave the picture.
        y += "-H*1.5*" + v;
      } else if (J.Direction == "down") {
        y += "+H*1.5*" + v;
      } else if (J.Direction == "right") {
        x += "+W*1.5*" + v;
      } else {
        x += "-W*1.5*" + v;
      }
    }
    // The finished card is split so that its darkened copy has exactly the card's shape and tilt.
    // The padding is even on all sides, so both copies keep the same centre.
    fmt::format_to(out,
                   "[scene{0}p{1}]split=2[scene{0}paper{1}][scene{0}shade{1}];[scene{0}shade{1}]colorchannelmixer="
                   "rr=0:gg=0:bb=0:aa={2},pad=iw+{3}:ih+{3}:{4}:{4}:color=black@0,gblur=sigma={5}[scene{0}shadow{1}];",
                   i, k, num(alpha), 2 * q, q, num(sigma));
    // The bases are numbered by drawing order j, not by photo k, which keeps the chain unbroken
    // when a stack is drawn backwards.
    const std::string base = j == 0 ? firstBase : fmt::format("[scene{}b{}]", i, j);
    // The shadow is laid just before its own card, so it falls on the cards already drawn.
    fmt::format_to(out, "{}[scene{}shadow{}]overlay=x='{}+{}':y='{}+{}':shortest=1[scene{}s{}];", base, i, k, x,
                   num(dx), y, num(dy), i, k);
    fmt::format_to(out, "[scene{0}s{1}][scene{0}paper{1}]overlay=x='{2}':y='{3}':shortest=1[scene{0}b{4}];", i, k, x,
                   y, j + 1);
  }
  // 7. The reveal, 8. exactly N frames.
  std::string last = fmt::format("[scene{}b{}]", i, n);
  if (m >= 0 && m < n)
    last = writeReveal(buf, plan, i, J, rects[static_cast<size_t>(m)], aspects[static_cast<size_t>(m)], seg,
                       comp.Photos[static_cast<size_t>(m)], last);
  // The last frame is repeated for 0.1 s before the cut, so a stream that came out a little short
  // still reaches comp.Frames.
  fmt::format_to(out, "{}setsar=1,fps={},tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame={},format=yuv420p[v{}];",
                 last, Fs, comp.Frames, i);
}

}  // namespace

// Works backwards with geq: for each pixel of the full frame it computes which photo pixel lands
// there while the panel grows, straightens and centres. It reads [scene{i}raw], so the caller must
// have split that copy off first.
std::string writeReveal(std::string& buf, const Plan& plan, int64_t i, const Transition& outJoin,
                        const PhotoRect& rect, double aspect, const Segment& seg, const ScenePhoto& photo,
                        std::string_view base) {
  auto out = std::back_inserter(buf);
  const double D = seg.Dur(), F = plan.FPS, dOut = outJoin.Dur;
  const double T0 = D - dOut;
  // The growth ends one frame before the join: at 30 fps a 3 s scene with a 0.5 s join starts at
  // 2.5 s and is full-frame at about 2.967 s.
  const double R = std::max(1 / F, dOut - 1 / F);
  const double fx = photo.Focus ? photo.Focus->X : 0.5, fy = photo.Focus ? photo.Focus->Y : 0.5;
  const double cx = rect.X + rect.W / 2, cy = rect.Y + rect.H / 2;
  const double rot = rect.Rotation * kRad;
  const std::string A = num(aspect);
  // Registers, each built on earlier ones, so their order matters: 0 progress, 1 eased progress, 2
  // and 3 panel size, 4 and 5 its centre, 6 its angle, 7 and 8 the pixel in the panel's own axes,
  // 9 the visible share of the photo's width.
  const std::string E = fmt::format(
      "st(0,clip((T-{0})/{1},0,1));st(1,ld(0)*ld(0)*(3-2*ld(0)));st(2,W*({2}+(1-{2})*ld(1)));st(3,H*({3}+(1-{3})*"
      "ld(1)));st(4,W*(({4})*(1-ld(1))+ld(1)/2));st(5,H*(({5})*(1-ld(1))+ld(1)/2));st(6,{6}*(1-ld(1)));st(7,(X-ld(4))"
      "*cos(ld(6))+(Y-ld(5))*sin(ld(6))+ld(2)/2);st(8,-(X-ld(4))*sin(ld(6))+(Y-ld(5))*cos(ld(6))+ld(3)/2);st(9,min(1,"
      "ld(2)/ld(3)/{7}));",
      num(T0), num(R), num(rect.W), num(rect.H), num(cx), num(cy), num(rot), A);
  // The clip keeps the crop inside the photo when the focus is near an edge: with a visible share
  // of 0.4 the crop's centre stays between 0.2 and 0.8.
  const std::string G = fmt::format("W*(clip({},ld(9)/2,1-ld(9)/2)+(ld(7)/ld(2)-0.5)*ld(9))", num(fx));
  // The visible share of the height. At least one of the two shares is 1, so the photo covers the
  // panel without stretching: an aspect of 1.5 in a square panel shows two thirds of the width and
  // all of the height.
  const std::string V = fmt::format("min(1,{}*ld(3)/ld(2))", A);
  const std::string K = fmt::format("H*(clip({0},({1})/2,1-({1})/2)+(ld(8)/ld(3)-0.5)*({1}))", num(fy), V);
  // Alpha is full inside the turned panel from T0 onwards and zero elsewhere, so the scene beneath
  // shows through.
  const std::string M =
      fmt::format("if(gte(T,{})*between(ld(7),0,ld(2))*between(ld(8),0,ld(3)),255,0)", num(T0));
  // The register setup is repeated in front of each channel's expression, so each one fills the
  // values it reads.
  const std::string Q =
      fmt::format("geq=r='{0}r({1},{2})':g='{0}g({1},{2})':b='{0}b({1},{2})':a='{0}{3}'", E, G, K, M);
  // geq computes every pixel, so the frames before the reveal skip it, with one frame kept as
  // margin: 2.5 s at 30 fps skips 74.
  const int64_t S = std::max<int64_t>(0, std::llround(F * T0) - 1);
  if (S > 0) {
    // setpts follows geq because the expressions use the original time in T. tpad then puts the
    // skipped frames back as transparent ones, which restores the timing.
    fmt::format_to(out,
                   "[scene{0}raw]trim=start_frame={1}:end={2},scale={3}:{4},format=rgba,{5},setpts=PTS-STARTPTS,"
                   "tpad=start={1}:color=black@0.0[reveal{0}];",
                   i, S, num(D + 0.1), plan.W, plan.H, Q);
  } else {
    fmt::format_to(out, "[scene{0}raw]trim=duration={1},setpts=PTS-STARTPTS,scale={2}:{3},format=rgba,{4}[reveal{0}];",
                   i, num(D + 0.1), plan.W, plan.H, Q);
  }
  fmt::format_to(out, "{}[reveal{}]overlay=0:0:shortest=1[revealed{}];", base, i, i);
  return fmt::format("[revealed{}]", i);
}

// Each branch ends in the label [v{i}], which writePhotoScene relies on to add the front props.
// Layouts without a branch of their own go to the composed writer.
void writePhotoSceneBase(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg) {
  const SceneComposition& comp = *seg.Composition;
  const std::string& layout = comp.Layout;
  if (layout == "billboard") {
    writeBillboard(buf, plan, i, 0, seg.Dur(), ip, seg);
    return;
  }
  if (layout == "beat-sheet") {
    writeBeatSheet(buf, plan, i, ip, seg);
    return;
  }
  const std::string input = ip.vin(ip.segInput[static_cast<size_t>(i)]);
  if (layout == "instant") {
    Segment ps = detail::photoSegment(seg, comp.Photos.front());
    // The print writer would fall back to its default presentation, so a scene without one is
    // given the canvas colour here.
    if (!ps.Presentation) ps.Presentation = Presentation{.Layout = "instant", .BackgroundColor = std::string(kCanvasColor)};
    auto bg = ip.backgroundInput.find(i);
    // The callback captures by reference and is used only during the call below, where it draws
    // the props between background and shadow.
    PropWriter behind = [&](const std::string& label) {
      return writeSceneProps(buf, plan, i, "behind", label, ip, seg);
    };
    writeInstantVideoWithProps(buf, plan, input, bg == ip.backgroundInput.end() ? -1 : bg->second, i, behind, ps);
    return;
  }
  if (layout == "full" || layout == "push-drift") {
    writeSegmentVideo(buf, plan, input, i, 0, seg.Dur(), detail::photoSegment(seg, comp.Photos.front()));
    return;
  }
  writeComposedScene(buf, plan, i, ip, seg);
}

// The base goes into a scratch buffer because its final label may have to change: with props,
// [v{i}] must name the picture after the front layer. An empty list keeps the base as it is.
void writePhotoScene(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg) {
  std::string scratch;
  writePhotoSceneBase(scratch, plan, i, ip, seg);
  const auto& props = seg.Composition->Props;
  if (props.empty()) {
    buf += scratch;
    return;
  }
  detail::replaceAll(scratch, fmt::format("[v{}];", i), fmt::format("[propsbase{}];", i));
  buf += scratch;
  std::string label = writeSceneProps(buf, plan, i, "front", fmt::format("[propsbase{}]", i), ip, seg);
  auto out = std::back_inserter(buf);
  const std::string& layout = seg.Composition->Layout;
  if (layout == "full" || layout == "push-drift") {
    // These layouts draw no behind layer: its atlas inputs still need a sink.
    const auto& inputs = ip.propInputs.at(i);
    // An input opened but never read is given a sink. The bound on both lists guards against fewer
    // inputs than props.
    for (size_t k = 0; k < props.size() && k < inputs.size(); k++)
      if (props[k].Layer == "behind") fmt::format_to(out, "[{}:v]nullsink;", inputs[k]);
  }
  fmt::format_to(out, "{}format=yuv420p[v{}];", label, i);
}

// Returns false without writing anything for a plain segment, which is left to the caller. A
// composition takes precedence over the billboard layout, and that over a presentation; start and
// end matter only to the billboard.
bool writeSceneSegment(std::string& buf, const Plan& plan, int64_t i, double start, double end, const inputPlan& ip) {
  const Segment& seg = plan.Segments[static_cast<size_t>(i)];
  if (seg.Composition) {
    writePhotoScene(buf, plan, i, ip, seg);
    return true;
  }
  if (seg.Layout == "billboard") {
    std::string scratch;
    writeBillboard(scratch, plan, i, start, end, ip, seg);
    const std::string base = fmt::format("[billboardbase{}]", i);
    // The result is renamed so that the front props can be drawn on it before the final label is
    // given.
    detail::replaceFirst(scratch, fmt::format("[v{}];", i), base + ";");
    buf += scratch;
    const std::string label = writeSceneProps(buf, plan, i, "front", base, ip, seg);
    // The null filter supplies the expected label whether or not any front prop was drawn.
    fmt::format_to(std::back_inserter(buf), "{}null[v{}];", label, i);
    return true;
  }
  if (seg.Presentation) {
    auto bg = ip.backgroundInput.find(i);
    // An index of -1 tells the print writer to generate a plain colour, as no background input is
    // registered for this segment.
    writeInstantVideoWithProps(buf, plan, ip.vin(ip.segInput[static_cast<size_t>(i)]),
                               bg == ip.backgroundInput.end() ? -1 : bg->second, i, nullptr, seg);
    return true;
  }
  return false;
}

}  // namespace vux::vuro
