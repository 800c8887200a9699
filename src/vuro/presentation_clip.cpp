// The presentation and clip statements and the instant-print geometry.
#include <cmath>

#include <fmt/format.h>

#include "vuro/layouts.h"
#include "vuro/scene.h"
#include "vuro/script_detail.h"
#include "vuro/statements.h"

namespace vux::vuro {

using detail::goQuote;

// The first argument names the layout and the rest are key=value options, applied from left to
// right onto DefaultPresentation(). An option that is not given keeps its default, and a repeated
// one overwrites the earlier value, where parseClip refuses duplicates.
Parsed<PresentationOp> parsePresentation(std::span<const token> args) {
  using P = Parsed<PresentationOp>;
  if (args.empty())
    return P::fail(
        "usage: presentation instant [background=COLOR] [image=\"path\"] [tilt=-12..12] "
        "[animation=none|slide|fade]");
  if (!photoLayout(args[0].s)) return P::fail("unknown presentation layout " + goQuote(args[0].s));
  PresentationOp op;
  op.P = DefaultPresentation();
  op.P.Layout = args[0].s;
  for (const auto& t : args.subspan(1)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "background") {
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      op.P.BackgroundColor = c.value;
    } else if (key == "image") {
      if (detail::isBlank(val)) return P::fail("presentation image cannot be empty");
      // The later background replaces the earlier one, kind included: an
      // image after a video is an image background.
      op.P.BackgroundPath = val;
      op.P.BackgroundKind.clear();
    } else if (key == "video") {
      if (detail::isBlank(val)) return P::fail("background video cannot be empty");
      op.P.BackgroundPath = val;
      op.P.BackgroundKind = "video";
    } else if (key == "tilt") {
      auto f = parseFinite(val);
      // Both ends are allowed: 12 passes and 12.5 is refused.
      if (!f.ok() || f.value < -12 || f.value > 12) return P::fail("tilt must be within -12..12 degrees");
      op.P.Tilt = f.value;
    } else if (key == "animation") {
      if (val != "none" && val != "slide" && val != "fade")
        return P::fail("animation must be none, slide or fade");
      op.P.Animation = val;
    } else {
      return P::fail("unknown presentation option " + goQuote(key));
    }
  }
  return {std::move(op), ""};
}

// Writes the statement in the syntax parsePresentation reads. Empty fields are left out because
// the parser refuses an empty image, video or animation value; on the next parse they take the
// defaults. The tilt is written even when it is zero.
std::string presentationText(const Presentation& p) {
  std::string s = p.Layout == "instant" ? "presentation instant" : "presentation " + quote(p.Layout);
  if (!p.BackgroundColor.empty()) s += " background=" + quote(p.BackgroundColor);
  if (!p.BackgroundPath.empty())
    s += (p.BackgroundKind == "video" ? " video=" : " image=") + quote(p.BackgroundPath);
  s += " tilt=" + trimFloat(p.Tilt);
  if (!p.Animation.empty()) s += " animation=" + quote(p.Animation);
  return s + "\n";
}

// For a 1080x1920 frame the width limit wins: 0.78 * 1080 = 842.4 against 0.66 * 1920 = 1267.2, so
// PrintWidth is 842. Border is 26, Strip 108, PhotoSide 842 - 52 = 790, PrintHeight 790 + 26 + 108
// = 924 and CenterY 883.2.
InstantPrint InstantPrintGeometry(int64_t W, int64_t H) {
  // Rounds down to an even number, so 27 gives 26. The floor of 2 is applied first, so a tiny
  // value gives 2 and not 0.
  auto even = [](double v) {
    int64_t i = static_cast<int64_t>(std::max(v, 2.0));
    return i - i % 2;
  };
  auto round = [](double v) { return std::round(v); };  // halves away from zero
  InstantPrint g;
  g.PrintWidth = even(round(std::min(0.78 * static_cast<double>(W), 0.66 * static_cast<double>(H))));
  g.Border = even(round(0.032 * static_cast<double>(g.PrintWidth)));
  g.Strip = even(round(0.13 * static_cast<double>(g.PrintWidth)));
  // Sums and differences of even numbers stay even, so the photo side and the print height need no
  // rounding of their own.
  g.PhotoSide = g.PrintWidth - 2 * g.Border;
  g.PrintHeight = g.PhotoSide + g.Border + g.Strip;
  g.CenterY = 0.46 * static_cast<double>(H);
  return g;
}

// Reads the quoted path and the time window by position, then the options in any order. Rules that
// join several options (name, frames, rate, overlays, subject) wait until the loop is over,
// because their parts may come in any order.
Parsed<ClipOp> parseClip(std::span<const token> args) {
  using P = Parsed<ClipOp>;
  if (args.size() < 3 || !args[0].quoted || detail::isBlank(args[0].s))
    return P::fail(
        "usage: clip \"path\" START END [id=ID frames=N fps=N] [frame=fill|fit] [focus=X,Y] "
        "[audio=keep|mute]");
  ClipOp c;
  c.Path = args[0].s;
  auto start = parseTime(args[1]);
  if (!start.ok()) return P::fail(start.err);
  auto end = parseTime(args[2]);
  if (!end.ok()) return P::fail(end.err);
  // An infinite end would pass the ordering test, so finiteness is checked separately.
  if (!std::isfinite(start.value) || !std::isfinite(end.value) || !(end.value > start.value))
    return P::fail("clip needs finite start < end");
  c.Start = start.value;
  c.End = end.value;
  std::vector<std::string> seen;
  // frame and focus are gathered here and parsed together by parseFrameOpts after the loop; its
  // frame value is then narrowed to fill or fit.
  std::vector<token> frameToks;
  // Set by any one of id, frames or fps. Giving one of them commits the statement to all three.
  bool named = false;
  for (const auto& t : args.subspan(3)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    for (const auto& s : seen)
      if (s == key) return P::fail("duplicate clip option " + key);
    seen.push_back(key);
    if (key == "id") {
      c.ID = val;
      named = true;
    } else if (key == "frames" || key == "fps") {
      auto n = parseInt(val);
      if (!n.ok()) return P::fail(n.err);
      (key == "frames" ? c.Frames : c.FPS) = n.value;
      named = true;
    } else if (key == "audio") {
      if (val != "keep" && val != "mute") return P::fail("clip audio must be keep or mute");
      c.Muted = val == "mute";
    } else if (key == "layout") {
      if (val != "full" && val != "billboard") return P::fail("clip layout must be full or billboard");
      c.Layout = val;
    } else if (key == "frame" || key == "focus") {
      frameToks.push_back(t);
    } else if (key == "props") {
      auto r = parsePropsJSON(val);
      if (!r.ok()) return P::fail(r.err);
      c.Props = std::move(r.value);
    } else if (key == "subject") {
      auto r = parseSubject(val);
      if (!r.ok()) return P::fail(r.err);
      c.Subject = std::move(r.value);
    } else {
      return P::fail("unknown clip option " + key);
    }
  }
  auto fo = parseFrameOpts(frameToks);
  if (!fo.ok()) return P::fail(fo.err);
  if (!fo.value.frame.empty() && fo.value.frame != "fill" && fo.value.frame != "fit")
    return P::fail("clip frame must be fill or fit");
  c.Frame = fo.value.frame;
  c.Focus = fo.value.focus;
  if (named) {
    // The rate is bounded before the product is formed, so 180 * FPS stays small. At 30 fps, 5399
    // frames pass and 5400 are refused.
    if (!detail::isIdentifier(c.ID) || c.FPS < 1 || c.FPS > 120 || c.Frames < 1 || c.Frames >= 180 * c.FPS)
      return P::fail("named clip needs id, positive frames under 180 seconds, and fps 1..120");
    double len = static_cast<double>(c.Frames) / static_cast<double>(c.FPS);
    // Window ends that are each rounded to the millisecond can shift the length by 1 ms, which
    // still passes. With 75 frames at 30 fps (2.5 s), a window of 2.501 s fits and one of 2.502 s
    // does not.
    if (!(std::abs(len - (c.End - c.Start)) <= 0.0011)) return P::fail("clip frames must match its source interval");
  }
  if (!c.Props.empty()) {
    // A non-empty ID means the named checks above have passed, so Frames and FPS are in range when
    // the overlays are validated against them.
    if (c.ID.empty()) return P::fail("clip overlays require named frames and fps");
    if (auto e = ValidateSceneProps(c.Props, c.Frames, c.FPS); !e.empty()) return P::fail(e);
    for (const auto& p : c.Props)
      if (p.Layer != "front") return P::fail("clip overlays must be front");
  }
  if (auto e = validateSubject(c.Subject, c.Layout, c.Frames, c.FPS); !e.empty()) return P::fail(e);
  return {std::move(c), ""};
}

namespace {

// What parseClip asks of a clip's window: start before end, and a named
// clip's frames matching the window.
bool clipWindowOK(double start, double end, bool named, const ClipOp& c) {
  if (!(end > start)) return false;
  // Without a positive rate there is no length to compare, and the division below would be by
  // zero, so the order of the ends decides alone.
  if (!named || c.FPS < 1) return true;
  const double len = static_cast<double>(c.Frames) / static_cast<double>(c.FPS);
  return std::abs(len - (end - start)) <= 0.0011;
}

}  // namespace

std::string videoClipText(const ClipOp& c) {
  // ClipOp does not keep the parser's named flag, so it is inferred here from any of the three
  // fields. All three are then written, since parseClip accepts them only together.
  const bool named = !c.ID.empty() || c.Frames != 0 || c.FPS != 0;
  // Nine decimals, unless they would break what the window must satisfy
  // (values finer than that): then the values in full.
  std::string start = fmt::format("{:.9f}", c.Start), end = fmt::format("{:.9f}", c.End);
  // The rounded text is read back through parseTime to test what a later parse would see. A window
  // of 1 to 1.0000000001 prints as 1.000000000 twice, which fails the order test, so the exact
  // numbers are written. A window that already breaks the rules keeps the nine decimals.
  if (clipWindowOK(c.Start, c.End, named, c) &&
      !clipWindowOK(parseTime(token{start}).value, parseTime(token{end}).value, named, c)) {
    start = detail::exactNumber(c.Start);
    end = detail::exactNumber(c.End);
  }
  std::string s = "clip " + quote(c.Path) + " " + start + " " + end;
  if (named)
    s += " id=" + quote(c.ID) + " frames=" + std::to_string(c.Frames) + " fps=" + std::to_string(c.FPS);
  if (!c.Layout.empty()) s += " layout=" + c.Layout;
  if (!c.Frame.empty()) s += " frame=" + c.Frame;
  if (c.Focus) s += " focus=" + formatPoint(*c.Focus);
  if (c.Muted) s += " audio=mute";
  if (!c.Props.empty()) s += " props=" + quote(propsJSON(c.Props));
  s += subjectText(c.Subject);
  return s + "\n";
}

}  // namespace vux::vuro
