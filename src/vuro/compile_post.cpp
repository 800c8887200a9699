// The video stages after the joins, over the whole output timeline: grade,
// inserted clips, the blur under quote cards, image overlays, titles, the
// caller's subtitle and post graphs, and the fades.
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "vuro/compile.h"
#include "vuro/layouts.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

std::string bandLetter(std::string_view band) {
  if (band == "reds") return "r";
  if (band == "yellows") return "y";
  if (band == "greens") return "g";
  if (band == "cyans") return "c";
  if (band == "blues") return "b";
  return "m";  // magentas; the parser admits no other band
}

// The single quotes keep the commas inside between() from being read as the end of the filter.
// Both ends are inclusive, in seconds of output time.
std::string enableBetween(double start, double end) {
  return fmt::format("enable='between(t,{},{})'", trimFloat(start), trimFloat(end));
}

// Serves picture and sound alike, since fade and afade share the options t, st and d. The fade-out
// starts FadeOut seconds before the end: duration 10 with FadeOut 1.5 gives st 8.5. With neither
// fade set the result is empty, so a caller must not put it between two labels unchecked.
std::string fadeChain(const Plan& plan, double duration, std::string_view filter) {
  std::string out;
  if (plan.FadeIn > 0) out = fmt::format("{}=t=in:st=0:d={}", filter, trimFloat(plan.FadeIn));
  if (plan.FadeOut > 0) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}=t=out:st={}:d={}", filter, formatMix(3, roundMillis(duration - plan.FadeOut)),
                       trimFloat(plan.FadeOut));
  }
  return out;
}

}  // namespace

// In overlay expressions W and H are the canvas and w and h the picture laid on it. Corners and
// edges keep a 16 pixel margin; "center" and unknown names fall through to the middle.
std::string overlayPosExpr(std::string_view pos) {
  if (pos == "top") return "(W-w)/2:16";
  if (pos == "bottom") return "(W-w)/2:H-h-16";
  if (pos == "top-left") return "16:16";
  if (pos == "top-right") return "W-w-16:16";
  if (pos == "bottom-left") return "16:H-h-16";
  if (pos == "bottom-right") return "W-w-16:H-h-16";
  return "(W-w)/2:(H-h)/2";
}

// Values that change nothing add no filter, so a neutral grade gives an empty string, which the
// caller has to test for.
std::string gradeChain(const Plan& plan, const CompileOpts& opts) {
  std::vector<std::string> parts;
  const Grade& g = plan.Grade;
  double b0 = 0;
  if (g.Exposure != 0) {
    if (opts.HasExposure) {
      parts.push_back("exposure=exposure=" + trimFloat(g.Exposure));
    } else {
      // Without the exposure filter a quarter of the stops becomes brightness.
      b0 = 0.25 * g.Exposure;
    }
  }
  std::vector<std::string> eq;
  // The sum is clamped to -1..1: without the exposure filter, Exposure 2 gives b0 0.5, and
  // Brightness 0.7 makes 1.2, written as 1.
  if (b0 + g.Brightness != 0) eq.push_back("brightness=" + trimFloat(clamp(b0 + g.Brightness, -1, 1)));
  if (g.Contrast != 1) eq.push_back("contrast=" + trimFloat(g.Contrast));
  if (g.Saturation != 1) eq.push_back("saturation=" + trimFloat(g.Saturation));
  if (g.Gamma != 1) eq.push_back("gamma=" + trimFloat(g.Gamma));
  if (!eq.empty()) parts.push_back("eq=" + fmt::format("{}", fmt::join(eq, ":")));
  if (opts.HasHueSaturation) {
    // huesaturation's `lightness` is an on/off switch (preserve lightness);
    // the lightness shift of a band is `intensity`, -1..1 like saturation.
    for (const auto& h : plan.HSL) {
      parts.push_back(fmt::format("huesaturation=colors={}:hue={}:saturation={}:intensity={}", bandLetter(h.Band),
                                  trimFloat(h.Hue), trimFloat(h.Sat / 100), trimFloat(h.Lum / 100)));
    }
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

std::string insertWindowChain(int64_t W, const PlacedInsert& ins) {
  const int64_t w = evenInt(static_cast<double>(W) * ins.Scale);
  if (ins.Shape == "circle") {
    // The picture is scaled to cover a square and cropped to it, then geq copies the colours and
    // sets alpha to 0 outside the circle. Here W and H are the square's own sides, so a 324 pixel
    // window has a radius of 161. format=rgba comes first because geq needs an alpha plane to
    // write.
    return fmt::format(
        "scale={0}:{0}:force_original_aspect_ratio=increase,crop={0}:{0},format=rgba,geq=r='r(X,Y)':g='g(X,Y)':"
        "b='b(X,Y)':a='if(lte(hypot(X-W/2,Y-H/2),W/2-1),255,0)'",
        w);
  }
  // Height -2 keeps the aspect ratio and rounds to an even number.
  return fmt::format("scale={}:-2", w);
}

// Each insert is laid over the result of the one before, so later inserts cover earlier ones.
// Returns the label the next stage must read, which is the given one when there are no inserts.
std::string writeInserts(std::string& buf, const Plan& plan, const std::string& label, double duration,
                         const inputPlan& ip) {
  auto out = std::back_inserter(buf);
  std::string L = label;
  for (size_t k = 0; k < plan.Inserts.size(); k++) {
    const PlacedInsert& ins = plan.Inserts[k];
    const int64_t N = ip.sourceInput.at(ins.SourceIdx);
    const std::string E = enableBetween(ins.Start, std::min(duration, ins.Start + ins.Dur));
    const std::string S =
        ins.Mode == "pip" ? insertWindowChain(plan.W, ins)
                          : fmt::format("scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}", plan.W,
                                        plan.H, plan.W, plan.H);
    // tpad puts Start seconds of transparent frames before the clip, so with Start 12 its first
    // picture meets output time 12. setpts must reset the clip to zero before that, and
    // format=rgba must precede tpad for the padding to be transparent.
    fmt::format_to(out,
                   "[{}:v]trim=start=0:end={},setpts=PTS-STARTPTS,fps={},{},format=rgba,tpad=start_duration={}:"
                   "color=black@0.0[ins{}];",
                   N, formatMix(3, ins.Dur), trimFloat(plan.FPS), S, formatMix(3, ins.Start), k);
    // Swap shows the insert full-canvas with the main picture in the small window. The main
    // picture is needed twice and a label can be read only once, hence the split.
    if (ins.Mode == "swap") {
      fmt::format_to(out, "{}split=2[swb{}][swp{}];", L, k, k);
      fmt::format_to(out, "[swp{}]{}[swm{}];", k, insertWindowChain(plan.W, ins), k);
      fmt::format_to(out, "[swb{}][ins{}]overlay=0:0:eof_action=pass:{}[vsw{}];", k, k, E, k);
      fmt::format_to(out, "[vsw{}][swm{}]overlay={}:eof_action=pass:{}[vin{}];", k, k, overlayPosExpr(ins.Pos), E,
                     k);
    } else {
      const std::string pos = ins.Mode == "pip" ? overlayPosExpr(ins.Pos) : std::string("0:0");
      fmt::format_to(out, "{}[ins{}]overlay={}:eof_action=pass:{}[vin{}];", L, k, pos, E, k);
    }
    L = fmt::format("[vin{}]", k);
  }
  return L;
}

std::string videoFadeChain(const Plan& plan, double duration) { return fadeChain(plan, duration, "fade"); }
std::string audioFadeChain(const Plan& plan, double duration) { return fadeChain(plan, duration, "afade"); }

// L names the newest picture: each stage that runs reads it, writes a new label and moves L on,
// and a skipped stage leaves it alone. Titles come after the blur so that they stay sharp, and the
// fades come last so that they dim everything.
std::string writeVideoPost(std::string& buf, const Plan& plan, const std::string& label, double duration,
                           const inputPlan& ip, const CompileOpts& opts) {
  auto out = std::back_inserter(buf);
  std::string L = label;
  if (std::string g = gradeChain(plan, opts); !g.empty()) {
    fmt::format_to(out, "{}{}[vg];", L, g);
    L = "[vg]";
  }
  L = writeInserts(buf, plan, L, duration, ip);
  for (size_t k = 0; k < plan.Cards.size(); k++) {
    const PlacedCard& c = plan.Cards[k];
    if (c.Type != "quote") continue;
    const std::string s = trimFloat(c.Start), e = trimFloat(std::min(duration, c.Start + c.Dur));
    fmt::format_to(out,
                   "{}gblur=sigma=24:steps=2:enable='between(t,{},{})',eq=brightness=-0.12:enable='between(t,{},{})'"
                   "[vq{}];",
                   L, s, e, s, e, k);
    L = fmt::format("[vq{}]", k);
  }
  for (size_t k = 0; k < plan.Overlays.size(); k++) {
    const PlacedOverlay& o = plan.Overlays[k];
    std::string chain = fmt::format("[{}:v]scale={}:-1", ip.sourceInput.at(o.SourceIdx),
                                    evenInt(static_cast<double>(plan.W) * o.Scale));
    // aa multiplies the alpha, so the image is first converted to a format that has one.
    if (o.Opacity < 1) chain += ",format=rgba,colorchannelmixer=aa=" + trimFloat(o.Opacity);
    fmt::format_to(out, "{}[ol{}];", chain, k);
    // A Dur of 0 keeps the image up to the end: Start 5 in a 30 second output runs from 5 to 30.
    const double end = o.Dur > 0 ? std::min(duration, o.Start + o.Dur) : duration;
    fmt::format_to(out, "{}[ol{}]overlay={}:{}[von{}];", L, k, overlayPosExpr(o.Pos), enableBetween(o.Start, end), k);
    L = fmt::format("[von{}]", k);
  }
  if (!plan.Texts.empty()) {
    std::vector<std::string> filters;
    for (const auto& t : plan.Texts)
      filters.push_back(drawtextFilter(t.Text, t.Pos, t.Size, t.Color, opts.FontPath, t.Start, t.Dur, plan.W));
    fmt::format_to(out, "{}{}[vt];", L, fmt::join(filters, ","));
    L = "[vt]";
  }
  // The caller's graph must read [vsin] and write [vsub]. null passes frames through unchanged and
  // serves only to give them the expected name.
  if (!opts.SubtitlesGraph.empty()) {
    if (L != "[vsin]") fmt::format_to(out, "{}null[vsin];", L);
    fmt::format_to(out, "{};", opts.SubtitlesGraph);
    L = "[vsub]";
  }
  // Same contract with other names: this graph reads [vout] and writes [vwm].
  if (!opts.PostGraph.empty()) {
    if (L != "[vout]") fmt::format_to(out, "{}null[vout];", L);
    fmt::format_to(out, "{};", opts.PostGraph);
    L = "[vwm]";
  }
  if (plan.FadeIn > 0 || plan.FadeOut > 0) {
    fmt::format_to(out, "{}{}[vfade];", L, videoFadeChain(plan, duration));
    L = "[vfade]";
  }
  return L;
}

}  // namespace vux::vuro
