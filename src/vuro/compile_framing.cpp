// One segment's picture on the canvas: trim, framing (fit, fill around a
// focus or panning between two, split into two stacked crops) and the still
// motion of stills.
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "kenburns/kenburns.h"
#include "vuro/compile.h"
#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

// In a composed plan the scaler also converts video to TV range.
std::string tvRange(std::string text, bool composedPlan) {
  // The option goes in front of the aspect-ratio key, which both fitPad and the crops write in
  // their scale; a text without that key comes back unchanged.
  if (!composedPlan) return text;
  constexpr std::string_view key = "force_original_aspect_ratio=";
  auto at = text.find(key);
  if (at != std::string::npos) text.insert(at, "out_range=tv:");
  return text;
}

std::string fitPad(int64_t W, int64_t H) {
  return fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2", W,
                     H, W, H);
}

// x and y are expressions for the focus as fractions of the scaled picture. The crop is centred
// there and clipped to stay inside: a 1920x1080 source on a 1080x1920 canvas scales to about 3413
// wide, so x = 0.9 asks for a left edge near 2532 and gets 2333. The quotes keep the commas inside
// the option.
std::string cropAround(int64_t W, int64_t H, std::string_view x, std::string_view y) {
  return fmt::format(
      "scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}:'clip({}*iw-ow/2,0,iw-ow)':'clip({}*ih-"
      "oh/2,0,ih-oh)'",
      W, H, W, H, x, y);
}

}  // namespace

std::string focusCrop(int64_t W, int64_t H, const std::optional<Point>& focus) {
  if (!focus) return fmt::format("scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}", W, H, W, H);
  return cropAround(W, H, trimFloat(focus->X), trimFloat(focus->Y));
}

std::string focusCropPan(int64_t W, int64_t H, const std::optional<Point>& focus,
                         const std::optional<Point>& focusEnd, double d) {
  // With no second focus, no duration or no movement, the plain crop gives the same framing
  // without a per-frame expression.
  if (!focus || !focusEnd || d <= 0 || (focus->X == focusEnd->X && focus->Y == focusEnd->Y))
    return focusCrop(W, H, focus);
  // Time must start at zero here, which the setpts in writeSegmentVideo ensures. Moving X from 0.2
  // to 0.6 over 4 s gives 0.3 at 1 s, and min holds the end focus afterwards.
  std::string p = fmt::format("min(1,t/{})", trimFloat(d));
  std::string x = fmt::format("({}+({})*{})", trimFloat(focus->X), trimFloat(focusEnd->X - focus->X), p);
  std::string y = fmt::format("({}+({})*{})", trimFloat(focus->Y), trimFloat(focusEnd->Y - focus->Y), p);
  return cropAround(W, H, x, y);
}

std::string stillChain(const Plan& plan, int64_t frames, int64_t fps, const Segment& seg) {
  // This layout bypasses kenburns and ignores both the segment's frame mode and its Motion: the
  // photo always fills the canvas.
  if (seg.Composition && seg.Composition->Layout == "push-drift") {
    // Output frames count from 0, so dividing by frames - 1 brings s to 1 on the last one; a
    // single frame divides by 1.
    int64_t n = std::max<int64_t>(frames - 1, 1);
    std::string s = fmt::format("on/{}", n);
    // The zoom opens at 1.22, loses the extra 0.18 over nine frames on a cubic curve, and drifts
    // from about 1.04 to 1.08 over the whole piece. At frame 3 the extra is 0.18 * (2/3)^3, about
    // 0.053.
    std::string z = "1.04+0.04*(" + s + ")+0.18*pow(max(0,1-on/9),3)";
    // At twice the canvas size even the 1.22 zoom reads a window 1.64 canvases wide, so the
    // picture is reduced and not enlarged.
    std::string base = focusCrop(2 * plan.W, 2 * plan.H, seg.Focus);
    std::string sigma = trimFloat(std::max(1.0, static_cast<double>(plan.W) * 0.004));
    return fmt::format(
        "{},zoompan=z='{}':x='(iw-iw/zoom)/2+({}-0.5)*iw*0.012':y='(ih-ih/zoom)/2':d=1:s={}x{}:fps={},"
        "gblur=sigma={}:enable='lt(n,3)'",
        base, z, s, plan.W, plan.H, fps, sigma);
  }
  std::optional<kenburns::Focus> focus;
  if (seg.Focus) focus = kenburns::Focus{seg.Focus->X, seg.Focus->Y};
  return kenburns::Chain(static_cast<int>(plan.W), static_cast<int>(plan.H),
                         SegmentFrame(plan, seg) == "fit", focus, static_cast<int>(frames),
                         static_cast<int>(fps), seg.Motion);
}

// inputLabel comes with its brackets, and start and end are in the input's own time. Whatever the
// framing, the text ends in "[v<i>];", which writeClipVideo relies on.
void writeSegmentVideo(std::string& buf, const Plan& plan, std::string_view inputLabel, int64_t i,
                       double start, double end, const Segment& seg) {
  std::string head = fmt::format("{}trim=start={}:end={},setpts=PTS-STARTPTS", inputLabel,
                                 formatMix(3, start), formatMix(3, end));
  std::string tail = fmt::format("setsar=1,fps={},format=yuv420p[v{}];", trimFloat(plan.FPS), i);
  auto out = std::back_inserter(buf);
  if (plan.Sources[seg.SourceIdx].Role == RoleStill) {
    // The still motion works in whole frames per second; a plan at 29.97 is animated at 30 and the
    // fps filter in the tail brings it to the plan's rate.
    int64_t fps = std::llround(plan.FPS);
    int64_t frames = std::llround(seg.Dur() * static_cast<double>(fps));
    fmt::format_to(out, "{},{},{}", head, stillChain(plan, frames, fps, seg), tail);
    return;
  }
  const bool comp = composed(plan);
  const std::string mode = SegmentFrame(plan, seg);
  if (mode == "split") {
    // Both crops share this height; an H of 1080 gives two of 540, which fill the canvas and skip
    // the pad. A split does not pan, so FocusEnd has no effect.
    int64_t h = evenInt(0.5 * static_cast<double>(plan.H));
    fmt::format_to(out, "{},split=2[s{}a][s{}b];", head, i, i);
    fmt::format_to(out, "[s{}a]{}[s{}at];", i, tvRange(focusCrop(plan.W, h, seg.Focus), comp), i);
    fmt::format_to(out, "[s{}b]{}[s{}bt];", i, tvRange(focusCrop(plan.W, h, seg.Focus2), comp), i);
    fmt::format_to(out, "[s{}at][s{}bt]vstack=inputs=2", i, i);
    if (2 * h != plan.H) fmt::format_to(out, ",pad={}:{}:0:(oh-ih)/2", plan.W, plan.H);
    fmt::format_to(out, ",{}", tail);
    return;
  }
  std::string body = mode == "fill" ? focusCropPan(plan.W, plan.H, seg.Focus, seg.FocusEnd, seg.Dur())
                                    : fitPad(plan.W, plan.H);
  fmt::format_to(out, "{},{},{}", head, tvRange(std::move(body), comp), tail);
}

void writeClipVideo(std::string& buf, const Plan& plan, int64_t input, int64_t i, double start,
                    double end, const inputPlan& ip, const Segment& seg) {
  if (seg.Props.empty()) {
    writeSegmentVideo(buf, plan, ip.vin(input), i, start, end, seg);
    return;
  }
  // A clip's own props are front props, drawn over the framed clip.
  std::string scratch;
  // Writing to scratch first limits the label replacement to this segment's text. Its final pad
  // becomes the base of the props, which frees "[v<i>]" for the end of the overlay chain.
  writeSegmentVideo(scratch, plan, ip.vin(input), i, start, end, seg);
  const std::string base = fmt::format("[propsbase{}]", i);
  detail::replaceAll(scratch, fmt::format("[v{}];", i), base + ";");
  buf += scratch;
  const std::string label = writeSceneProps(buf, plan, i, "front", base, ip, seg);
  // The overlays choose their own pixel format, so the result is set back to the yuv420p that a
  // clip without props ends in.
  fmt::format_to(std::back_inserter(buf), "{}format=yuv420p[v{}];", label, i);
}

}  // namespace vux::vuro
