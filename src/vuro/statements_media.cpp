// still, insert, grade, grade hsl, music and normalize.
#include <fmt/format.h>

#include "vuro/script_detail.h"
#include "vuro/statements.h"

namespace vux::vuro {

using detail::lowerCase;
using detail::goQuote;

namespace {
// Serves twice in parseStillOp: as the whole message when the fixed head is malformed, and in
// brackets after the name of an unknown option.
constexpr std::string_view kStillUsage =
    "usage: still \"img.jpg\" for DUR [focus=CX,CY] [motion=none|zoom|zoomout|pan] [frame=fill|fit]";
constexpr std::string_view kInsertUsage =
    "usage: insert \"broll.mp4\" at|atsrc TIME for DUR [from=TIME] [mode=cutaway|pip|swap] "
    "[pos=POS] [scale=F] [shape=rect|circle]";
constexpr std::string_view kMusicUsage =
    "usage: music \"bed.mp3\" [start=TIME] [style=podcast|documentary|promo|ambient] "
    "[level=±dB] [duck=dB] [fade=S]";
constexpr std::string_view kHSLUsage =
    "usage: grade hsl reds|yellows|greens|cyans|blues|magentas [hue=±deg] [sat=±pct] [lum=±pct]";
}  // namespace

// Reads a fixed head (quoted path, bare for, duration) and then key=value options in any order.
// The first bad token ends the parse with its message, and an option given twice keeps the later
// value.
Parsed<StillOp> parseStillOp(std::span<const token> args) {
  using P = Parsed<StillOp>;
  // The size test must come first, since the other tests index args[0] and args[1]. A quoted "for"
  // is refused, while FOR passes because the word is lowered.
  if (args.size() < 3 || !args[0].quoted || args[0].s.empty() || args[1].quoted ||
      lowerCase(args[1].s) != "for")
    return P::fail(std::string(kStillUsage));
  // No defaults are set here, so an option left out keeps whatever StillOp starts with.
  StillOp op;
  op.Path = args[0].s;
  auto d = parseDur(args[2]);
  if (!d.ok()) return P::fail(d.err);
  // Both ends are allowed: 0.5 and 180 pass, 0.4 does not. The message quotes the duration as it
  // was typed, not the parsed number.
  if (d.value < 0.5 || d.value > 180)
    return P::fail(fmt::format("a still lasts {}..{} seconds, got {}", trimFloat(0.5), trimFloat(180),
                               args[2].s));
  op.Dur = d.value;
  for (const auto& t : args.subspan(3)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    // key and val refer into kv, which lives for one pass of the loop, so op has to take copies.
    const auto& [key, val] = kv.value;
    if (key == "focus") {
      auto p = parsePoint(val);
      if (!p.ok()) return P::fail("focus: " + p.err);
      op.Focus = p.value;
    } else if (key == "motion") {
      // The lowered word is what gets stored, so Zoom and zoom give the same op, while the error
      // quotes the value as typed.
      std::string m = lowerCase(val);
      if (!inTable(motions, m)) return P::fail("motion must be none, zoom, zoomout or pan, got " + goQuote(val));
      op.Motion = m;
    } else if (key == "frame") {
      std::string f = lowerCase(val);
      if (f != "fill" && f != "fit") return P::fail("a still's frame must be fill or fit, got " + goQuote(val));
      op.Frame = f;
    } else {
      return P::fail("unknown still option " + goQuote(key) + " (" + std::string(kStillUsage) + ")");
    }
  }
  return {std::move(op), ""};
}

// Takes the path itself, leaves the time and duration to parseTimedTail, and reads its options
// from the tokens that helper hands back in rest.
Parsed<InsertOp> parseInsertOp(std::span<const token> args) {
  using P = Parsed<InsertOp>;
  if (args.empty() || !args[0].quoted || args[0].s.empty()) return P::fail(std::string(kInsertUsage));
  InsertOp op;
  op.Path = args[0].s;
  auto tail = parseTimedTail(args.subspan(1), "insert", 0.5, 30);
  if (!tail.ok()) return P::fail(tail.err);
  op.At = tail.value.at;
  op.SrcTime = tail.value.srcTime;
  op.For = tail.value.dur;
  // Defaults go in before the loop so that each option overwrites only its own field. With no
  // options the insert is a cutaway with top-right, 0.35 and circle stored, starting at 0 in its
  // source.
  op.Mode = "cutaway";
  op.Pos = "top-right";
  op.Scale = 0.35;
  op.Shape = "circle";
  op.From = 0;
  for (const auto& t : tail.value.rest) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "from") {
      // parseTime takes a token, so the text after from= is wrapped as an unquoted one and read by
      // the same rules as a bare time.
      auto r = parseTime(token{val, false});
      if (!r.ok()) return P::fail("from: " + r.err);
      op.From = r.value;
    } else if (key == "mode") {
      std::string m = lowerCase(val);
      if (!inTable(insertModes, m)) return P::fail("mode must be cutaway, pip or swap, got " + goQuote(val));
      op.Mode = m;
    } else if (key == "pos") {
      if (!inTable(positions, val)) return P::fail("unknown pos " + goQuote(val));
      op.Pos = val;
    } else if (key == "scale") {
      auto f = parseFinite(val);
      // f.ok() is tested before f.value is read. A value that is not a number and one outside the
      // range share a message; 0.15 and 0.5 themselves pass.
      if (!f.ok() || f.value < 0.15 || f.value > 0.5)
        return P::fail("scale must be within 0.15..0.5 (fraction of canvas width), got " + goQuote(val));
      op.Scale = f.value;
    } else if (key == "shape") {
      std::string s = lowerCase(val);
      if (!inTable(insertShapes, s)) return P::fail("shape must be rect or circle, got " + goQuote(val));
      op.Shape = s;
    } else {
      return P::fail("unknown insert option " + goQuote(key) +
                     " (want from, mode, pos, scale, or shape)");
    }
  }
  return {std::move(op), ""};
}

// Keeps the parameters in the order they were written. A key given twice produces two entries,
// unlike the op parsers, where the later value replaces the earlier one.
Parsed<std::vector<GradeParam>> parseGrade(std::span<const token> args) {
  using P = Parsed<std::vector<GradeParam>>;
  if (args.empty())
    return P::fail("grade needs at least one key=value (exposure, brightness, contrast, saturation, gamma)");
  std::vector<GradeParam> params;
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    // The lookup both checks the key and supplies its limits. A null result means an unknown key
    // and must be handled before r is read below.
    const GradeRange* r = gradeRange(key);
    if (!r)
      return P::fail("unknown grade key " + goQuote(key) +
                     " (want exposure, brightness, contrast, saturation, or gamma)");
    auto f = parseFinite(val);
    if (!f.ok()) return P::fail("grade " + key + ": not a number: " + goQuote(val));
    if (f.value < r->Lowest || f.value > r->Highest)
      return P::fail(fmt::format("grade {} must be within {}..{}", key, trimFloat(r->Lowest),
                                 trimFloat(r->Highest)));
    params.push_back(GradeParam{key, f.value});
  }
  return {std::move(params), ""};
}

// Expects the band first and then one or more of hue, sat and lum; the words "grade hsl" are
// already gone from args.
Parsed<GradeHSLOp> parseGradeHSL(std::span<const token> args) {
  using P = Parsed<GradeHSLOp>;
  if (args.size() < 2) return P::fail(std::string(kHSLUsage));
  GradeHSLOp op;
  std::string band = lowerCase(args[0].s);
  // The code is used only to see whether the band exists; op keeps the lowered band name, not the
  // code.
  if (hslBandCode(band).empty())
    return P::fail("unknown hsl band " + goQuote(args[0].s) +
                   " (want reds, yellows, greens, cyans, blues, or magentas)");
  op.Band = band;
  for (const auto& t : args.subspan(1)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    // The number is parsed before the key is looked at, so tint=x is reported as not a number, and
    // tint=5 as an unknown option.
    auto f = parseFinite(val);
    if (!f.ok()) return P::fail("hsl " + key + ": not a number: " + goQuote(val));
    double v = f.value;
    if (key == "hue") {
      if (v < -180 || v > 180) return P::fail("hsl hue must be within -180..180 degrees");
      op.Hue = v;
    } else if (key == "sat") {
      if (v < -100 || v > 100) return P::fail("hsl sat must be within -100..100");
      op.Sat = v;
    } else if (key == "lum") {
      if (v < -100 || v > 100) return P::fail("hsl lum must be within -100..100");
      op.Lum = v;
    } else {
      return P::fail("unknown hsl option " + goQuote(key) + " (want hue, sat, or lum)");
    }
  }
  // A shift of zero on all three axes would change nothing. hue=0 sat=0 lum=0 passes each range
  // test and is refused here, after the loop, once the final values are known.
  if (op.Hue == 0 && op.Sat == 0 && op.Lum == 0)
    return P::fail("grade hsl needs at least one non-zero of hue=, sat=, lum=");
  return {std::move(op), ""};
}

// Only the path is required. Style falls back to podcast, and the Set flags tell later code which
// of level, duck and fade were really written.
Parsed<MusicOp> parseMusicOp(std::span<const token> args) {
  using P = Parsed<MusicOp>;
  if (args.empty() || !args[0].quoted) return P::fail(std::string(kMusicUsage));
  // An empty quoted path gets its own message, because the shape of the statement is right and the
  // usage text would not point at the problem.
  if (args[0].s.empty()) return P::fail("music path must not be empty");
  MusicOp op;
  op.Path = args[0].s;
  op.Style = "podcast";
  for (const auto& t : args.subspan(1)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "start") {
      // The upper limit of 86400 seconds is 24 hours. A parse failure and a time out of range give
      // the same message.
      auto r = parseTime(token{val, false});
      if (!r.ok() || r.value < 0 || r.value > 86400)
        return P::fail("music start must be within 0..86400 seconds");
      op.Start = r.value;
    } else if (key == "style") {
      std::string s = lowerCase(val);
      if (!inTable(musicStyles, s))
        return P::fail("unknown music style " + goQuote(val) +
                       " (want podcast, documentary, promo, or ambient)");
      op.Style = s;
    } else if (key == "level") {
      auto f = parseFinite(val);
      if (!f.ok() || f.value < -40 || f.value > 0)
        return P::fail("music level must be within -40..0 dB (bed level relative to the voice), got " +
                       goQuote(val));
      op.Level = f.value;
      // Zero is a valid level, so the number alone could not tell level=0 from no level option.
      // The same holds for duck=0 and fade=0 below.
      op.LevelSet = true;
    } else if (key == "duck") {
      auto f = parseFinite(val);
      if (!f.ok() || f.value < 0 || f.value > 30)
        return P::fail("music duck must be within 0..30 dB, got " + goQuote(val));
      op.Duck = f.value;
      op.DuckSet = true;
    } else if (key == "fade") {
      auto f = parseFinite(val);
      if (!f.ok() || f.value < 0 || f.value > 30)
        return P::fail("music fade must be within 0..30 seconds, got " + goQuote(val));
      op.FadeOut = f.value;
      op.FadeOutSet = true;
    } else {
      return P::fail("unknown music option " + goQuote(key) +
                     " (want start, style, level, duck, or fade)");
    }
  }
  return {std::move(op), ""};
}

// Both options may be left out, so a bare normalize succeeds with neither Set flag raised by this
// parser.
Parsed<NormalizeOp> parseNormalizeOp(std::span<const token> args) {
  using P = Parsed<NormalizeOp>;
  NormalizeOp op;
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "target") {
      auto f = parseFinite(val);
      if (!f.ok() || f.value < -36 || f.value > -8)
        return P::fail("normalize target must be within -36..-8 LUFS, got " + goQuote(val));
      op.Target = f.value;
      op.TargetSet = true;
    } else if (key == "peak") {
      auto f = parseFinite(val);
      if (!f.ok() || f.value < -9 || f.value > 0)
        return P::fail("normalize peak must be within -9..0 dBTP, got " + goQuote(val));
      op.Peak = f.value;
      // A peak of 0 dBTP is within the range, so this flag is what separates peak=0 from a peak
      // that was not given.
      op.PeakSet = true;
    } else {
      return P::fail("unknown normalize option " + goQuote(key) + " (want target or peak)");
    }
  }
  return {std::move(op), ""};
}

}  // namespace vux::vuro
