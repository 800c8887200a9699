// ParseText: the statement dispatch, the document-wide checks and limits; and
// PrintDoc, the canonical printer.
#include <algorithm>

#include <fmt/format.h>

#include "base/errors.h"
#include "vuro/script.h"
#include "vuro/script_detail.h"
#include "vuro/statements.h"

namespace vux::vuro {

using detail::lowerCase;
using detail::goQuote;
using detail::nonZeroNumber;
using detail::nonZeroTime;

namespace {

// The state of one parse: the flags of the statements seen so far.
struct ParseState {
  // These flags are set once a line has parsed. cut and del keep the two editing styles apart, and
  // source, del, clip, stillOrScene and presentation are read again by the whole-document checks
  // at the end of ParseText.
  bool source = false, prepend = false, append = false, cut = false, del = false;
  bool transition = false, fadeIn = false, fadeOut = false, music = false, normalize = false;
  bool captions = false, brand = false, presentation = false, clip = false;
  bool stillOrScene = false;
  // Line numbers start at 1, so 0 means that no plain still was seen.
  int64_t firstPlainStill = 0;  // line of the first still without a composition
  int64_t presentationLine = 0;
  std::string presentationLayout;
  std::vector<std::string> speakers;
  // Counts cut, still, scene and clip lines together. Delete and insert lines do not count.
  int segments = 0;
};

constexpr std::string_view kUnknownOp =
    " (want source, cut, delete, prepend, append, transition, text, overlay, grade, music, "
    "normalize, fade, captions, caption, brand, speaker, card, insert, still, presentation, or "
    "chapter)";

// Reads one statement line into an op; returns the message on failure.
std::string parseStatement(ParseState& st, const std::string& kw, std::span<const token> args,
                           std::string_view cmt, int64_t line, Op& out, bool& segment) {
  // Set to true further down by the kinds of line that count against MaxDocSegments; the caller
  // does the counting.
  segment = false;
  if (kw == "source") {
    if (st.source) return "duplicate source line (exactly one allowed)";
    auto p = oneQuoted(args, kw);
    if (!p.ok()) return p.err;
    st.source = true;
    out = SourceOp{line, p.value};
    return "";
  }
  if (kw == "prepend" || kw == "append") {
    auto p = oneQuoted(args, kw);
    if (!p.ok()) return p.err;
    // The reference picks the flag of the keyword at hand, so one prepend and one append may stand
    // in the same document. The operand is parsed first, so a malformed second line reports its
    // own error and not the duplicate.
    bool& seen = kw == "prepend" ? st.prepend : st.append;
    if (seen) return "at most one " + kw + " in v1";
    seen = true;
    if (kw == "prepend") {
      out = PrependOp{line, p.value};
    } else {
      out = AppendOp{line, p.value};
    }
    return "";
  }
  if (kw == "cut" || kw == "delete") {
    bool isCut = kw == "cut";
    // Each keyword looks at the other's flag, so any number of cuts or any number of deletes pass,
    // but the first line of the second style is refused.
    if (isCut ? st.del : st.cut)
      return "cut and delete lines cannot be mixed in one document (pick one style)";
    if (args.size() < 2) return fmt::format("{} needs two times: {} START END", kw, kw);
    if (!isCut && args.size() > 2) return "delete takes no options (frame/focus apply to cut lines)";
    auto start = parseTime(args[0]);
    if (!start.ok()) return "start: " + start.err;
    auto end = parseTime(args[1]);
    if (!end.ok()) return "end: " + end.err;
    // Written as a negated less-than so that equal times fail too: `cut 5 5` is refused. timeRange
    // has to print times that still pass this test after rounding.
    if (!(start.value < end.value))
      return fmt::format("{} end ({}) must be after start ({})", kw, args[1].s, args[0].s);
    if (isCut) {
      // The size check above guarantees two arguments, so this subspan is valid and is empty when
      // the cut has no options.
      auto fo = parseFrameOpts(args.subspan(2));
      if (!fo.ok()) return fo.err;
      st.cut = true;
      segment = true;
      out = CutOp{line,           start.value,       end.value,          fo.value.frame,
                  fo.value.focus, fo.value.focus2,   fo.value.focusEnd, std::string(cmt)};
    } else {
      st.del = true;
      out = DeleteOp{line, start.value, end.value, std::string(cmt)};
    }
    return "";
  }
  if (kw == "transition") {
    if (st.transition) return "duplicate transition line (the transition is global)";
    if (args.empty() || args.size() > 2) return "usage: transition cut|xfade|fadeblack|wipe [seconds]";
    std::string type = lowerCase(args[0].s);
    // These names get a message of their own that points to a scene join, so they are tested
    // before the general table lookup.
    if (type == "hero-expand" || type == "panel-reveal" || type == "card-deal")
      return type + " requires an explicit scene join";
    if (!inTable(joinTypes, type))
      return "unknown transition " + goQuote(args[0].s) + " (want cut, xfade, fadeblack, or wipe)";
    double dur = 0;
    // A duration is optional for a cut and required for the other types. 0 and 10 are both
    // accepted here, unlike a fade, which refuses 0.
    if (args.size() == 2) {
      auto d = parseDur(args[1]);
      if (!d.ok()) return "duration: " + d.err;
      if (d.value < 0 || d.value > 10) return "transition duration must be within 0..10 seconds";
      dur = d.value;
    } else if (type != "cut") {
      return "transition " + type + " needs a duration in seconds";
    }
    // A cut takes no time, so a duration written after it is dropped, but only after it passed the
    // checks: `transition cut 3` gives 0 seconds, while `transition cut 11` is an error.
    if (type == "cut") dur = 0;
    st.transition = true;
    out = TransitionOp{line, type, dur};
    return "";
  }
  if (kw == "fade") {
    if (args.size() != 2) return "usage: fade in|out <seconds>";
    std::string dir = lowerCase(args[0].s);
    if (dir != "in" && dir != "out")
      return "fade direction must be `in` or `out`, got " + goQuote(args[0].s);
    auto d = parseDur(args[1]);
    if (!d.ok()) return "duration: " + d.err;
    // The lower bound is exclusive and the upper one inclusive: 0 is refused, 10 is accepted.
    if (!(d.value > 0) || d.value > 10) return "fade duration must be within 0..10 seconds";
    bool in = dir == "in";
    // Each direction has its own flag, so a document may hold one `fade in` and one `fade out`.
    bool& seen = in ? st.fadeIn : st.fadeOut;
    if (seen) return in ? "duplicate `fade in`" : "duplicate `fade out`";
    seen = true;
    out = FadeOp{line, in, d.value};
    return "";
  }
  if (kw == "grade") {
    // The word hsl selects the per-band form, and the rest of the line goes to its own parser. No
    // flag is kept for either form, so grade lines may repeat.
    if (!args.empty() && lowerCase(args[0].s) == "hsl") {
      auto p = parseGradeHSL(args.subspan(1));
      if (!p.ok()) return p.err;
      p.value.Line = line;
      out = std::move(p.value);
      return "";
    }
    auto p = parseGrade(args);
    if (!p.ok()) return p.err;
    out = GradeOp{line, std::move(p.value)};
    return "";
  }
  if (kw == "music") {
    if (st.music) return "duplicate music line (one bed in v1)";
    auto p = parseMusicOp(args);
    if (!p.ok()) return p.err;
    st.music = true;
    // The statement parsers receive just the arguments, so the line number is filled in here after
    // they succeed.
    p.value.Line = line;
    out = std::move(p.value);
    return "";
  }
  if (kw == "normalize") {
    if (st.normalize) return "duplicate normalize line";
    auto p = parseNormalizeOp(args);
    if (!p.ok()) return p.err;
    st.normalize = true;
    p.value.Line = line;
    out = std::move(p.value);
    return "";
  }
  if (kw == "still" || kw == "scene") {
    // Both keywords yield the same op type. What tells them apart later is Composition, which
    // stillLine also uses to choose the printed form.
    auto p = kw == "still" ? parseStillOp(args) : parseScene(args);
    if (!p.ok()) return p.err;
    p.value.Line = line;
    p.value.Comment = std::string(cmt);
    // Keeps the first such line and ignores later ones. ParseText needs it after the last line,
    // because a presentation line may come before or after the still.
    if (!p.value.Composition && st.firstPlainStill == 0) st.firstPlainStill = line;
    st.stillOrScene = true;
    segment = true;
    out = std::move(p.value);
    return "";
  }
  // The remaining statements share one shape: parse, then set the line (and
  // the comment for the kinds that keep it).
  auto finish = [&](auto p, bool keepComment) -> std::string {
    if (!p.ok()) return p.err;
    p.value.Line = line;
    // Op types without a Comment field skip this branch at compile time, which lets one lambda
    // serve them all. With keepComment false, a type that has the field keeps it as its parser
    // left it.
    if constexpr (requires { p.value.Comment; }) {
      if (keepComment) p.value.Comment = std::string(cmt);
    }
    out = std::move(p.value);
    return "";
  };
  if (kw == "insert") return finish(parseInsertOp(args), false);
  if (kw == "text") return finish(parseTextOp(args), true);
  if (kw == "overlay") return finish(parseOverlayOp(args), false);
  if (kw == "captions") {
    if (st.captions) return "duplicate captions line (one caption treatment per document)";
    std::string err = finish(parseCaptionsOp(args), false);
    // finish returns an empty string on success, so the flag is set only for a line that was
    // accepted.
    if (err.empty()) st.captions = true;
    return err;
  }
  if (kw == "caption") return finish(parseCaptionLineOp(args), true);
  if (kw == "brand") {
    if (st.brand) return "duplicate brand line (one brand kit per document)";
    std::string err = finish(parseBrandOp(args), false);
    if (err.empty()) st.brand = true;
    return err;
  }
  if (kw == "speaker") {
    auto p = parseSpeakerOp(args);
    if (!p.ok()) return p.err;
    // Labels are compared exactly, letter case included, so labels that differ in case count as
    // two speakers.
    for (const auto& s : st.speakers)
      if (s == p.value.Label) return "duplicate speaker line for " + goQuote(p.value.Label);
    // The label is copied before finish moves the parsed op away; after that call p must not be
    // read.
    st.speakers.push_back(p.value.Label);
    return finish(std::move(p), false);
  }
  if (kw == "card") return finish(parseCardOp(args), true);
  if (kw == "chapter") return finish(parseChapterOp(args), true);
  if (kw == "join") return finish(parseJoin(args), false);
  if (kw == "presentation") {
    if (st.presentation) return "duplicate presentation line";
    auto p = parsePresentation(args);
    if (!p.ok()) return p.err;
    st.presentation = true;
    // Line and layout are copied out before the op is moved, for the check at the end of ParseText
    // that compares the layout with the plain stills.
    st.presentationLine = line;
    st.presentationLayout = p.value.P.Layout;
    return finish(std::move(p), false);
  }
  if (kw == "clip") {
    auto p = parseClip(args);
    if (!p.ok()) return p.err;
    st.clip = true;
    segment = true;
    return finish(std::move(p), false);
  }
  return std::string();  // unreachable: unknown keywords are refused by the caller
}

// Expects a lower-case word. The list must agree with the branches of parseStatement: a word
// listed here without a branch there would fall through to its last return, which reads as
// success, and a default op would enter the document.
bool knownKeyword(std::string_view kw) {
  static constexpr std::string_view kws[] = {
      "source", "prepend", "append",   "cut",     "delete",  "transition", "fade",    "grade",
      "music",  "normalize", "still",  "insert",  "text",    "overlay",    "captions", "caption",
      "brand",  "speaker", "card",     "chapter", "scene",   "join",       "presentation", "clip"};
  for (auto k : kws)
    if (k == kw) return true;
  return false;
}

}  // namespace

// Walks the text once, line by line: the comment is split off, the rest is cut into tokens, and
// the first token picks the branch in parseStatement. The first problem throws. Rules that depend
// on more than one line, and so on lines still to come, are checked after the loop.
Doc ParseText(std::string_view text, std::string_view name) {
  Doc doc;
  // The name leads every error message, as in `vuro:3: ...` when the caller gives none.
  doc.Name = name.empty() ? "vuro" : std::string(name);
  auto fail = [&](int64_t line, std::string_view msg) {
    throw Error(fmt::format("{}:{}: {}", doc.Name, line, msg));
  };
  ParseState st;
  // One op per line at most, and never more than the limit plus the one
  // that trips it: reserving once keeps a document to a single allocation.
  std::size_t lines = 1;
  // Adds 1 for each line feed to the initial 1, so "a\nb" counts as 2 lines. Blank lines are
  // counted too, which makes this an upper bound on the ops.
  for (char c : text) lines += c == '\n';
  doc.Ops.reserve(std::min<std::size_t>(lines, MaxDocOps + 1));
  int64_t lineNo = 0;
  std::size_t pos = 0;
  // The test is <= so that an empty last line, or an empty text, still gets a pass. Taking substr
  // at pos == size is valid and yields an empty view.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a further line feed, pos goes one past the size, which ends the loop. For "a\n"
    // (size 2) pos runs 0, 2, 3: two passes, the second over an empty line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    lineNo++;

    auto split = splitComment(line);
    if (!split.ok()) fail(lineNo, split.err);
    auto toks = tokenize(split.value.stmt);
    if (!toks.ok()) fail(lineNo, toks.err);
    const auto& tv = toks.value;
    // Blank lines and lines holding just a comment add no op, but lineNo has already moved on, so
    // later messages keep the right number.
    if (tv.empty()) continue;
    if (tv[0].quoted) fail(lineNo, "line must start with a keyword, got a quoted string");
    // Keywords match in any letter case, while the message below quotes the word as it was
    // written.
    std::string kw = lowerCase(tv[0].s);
    if (!knownKeyword(kw)) fail(lineNo, "unknown op " + goQuote(tv[0].s) + std::string(kUnknownOp));

    Op op;
    bool segment = false;
    std::string err = parseStatement(st, kw, std::span<const token>(tv).subspan(1),
                                     split.value.comment, lineNo, op, segment);
    if (!err.empty()) fail(lineNo, err);
    doc.Ops.push_back(std::move(op));
    // Tested after the push: exactly MaxDocOps ops pass, and the next one throws. That is why the
    // reservation above allows for one more.
    if (doc.Ops.size() > static_cast<std::size_t>(MaxDocOps))
      fail(lineNo, fmt::format("too many ops: a document has at most {} (MaxDocOps)", MaxDocOps));
    // The counter moves only when segment is true, since && stops before the increment otherwise.
    if (segment && ++st.segments > MaxDocSegments)
      fail(lineNo, fmt::format("too many timeline segments: a document has at most {} still, scene, "
                               "cut and clip lines together (MaxDocSegments)",
                               MaxDocSegments));
  }

  // These two checks concern the document as a whole, so their messages carry its name without a
  // line number.
  if (st.clip && st.del) throw Error(doc.Name + ": clip and delete cannot be combined");
  // A still, scene or clip line supplies pictures of its own; a document with none of them needs a
  // source line.
  if (!st.source && !st.stillOrScene && !st.clip)
    throw Error(doc.Name + ": missing `source \"...\"` line");
  // A layout other than instant is refused as soon as one plain still exists, wherever it stands.
  // The error is reported at the presentation line, and the message names the line of the still.
  if (st.presentation && st.presentationLayout != "instant" && st.firstPlainStill > 0) {
    const std::string& l = st.presentationLayout;
    fail(st.presentationLine,
         fmt::format("presentation {} applies to scene lines only: a plain still (line {}) renders as "
                     "an instant print, so write `presentation instant` here and put layout={} on a "
                     "scene line (scene.layout) instead",
                     l, st.firstPlainStill, l));
  }
  return doc;
}

// ---- printing -----------------------------------------------------------------

namespace {

std::string stillLine(const StillOp& o) {
  // An op with a composition came from a scene line and is printed through sceneText, whose
  // closing line feed is removed so that the comment can follow on the same line.
  if (o.Composition) {
    std::string s = sceneText(*o.Composition);
    s.pop_back();  // the line feed
    return s + comment(o.Comment) + "\n";
  }
  std::string s = "still " + quote(o.Path) + " for " + trimFloat(o.Dur);
  // Options left unset are not printed, so the line holds what the op carries and no more.
  if (o.Focus) s += " focus=" + formatPoint(*o.Focus);
  if (!o.Motion.empty()) s += " motion=" + o.Motion;
  if (!o.Frame.empty()) s += " frame=" + o.Frame;
  return s + comment(o.Comment) + "\n";
}

// START END of a cut or delete: each to the millisecond, unless that puts
// the end on or before the start, then both in full.
std::string timeRange(double start, double end) {
  std::string a = formatTime(start), b = formatTime(end);
  // Parses the rounded texts again and compares them as parseStatement would. From 1.0001 to
  // 1.0004 both ends round to 1, a range the parser refuses, so both are printed in full. A range
  // that is already empty skips this and stays rounded.
  if (start < end && !(parseTime(token{a}).value < parseTime(token{b}).value))
    return detail::exactNumber(start) + " " + detail::exactNumber(end);
  return a + " " + b;
}

// Turns each op type into its line of text. std::visit needs an overload for every alternative of
// Op, so adding an op type without one here fails to compile.
struct Printer {
  std::string operator()(const SourceOp& o) const { return "source " + quote(o.Path) + "\n"; }
  std::string operator()(const PrependOp& o) const { return "prepend " + quote(o.Path) + "\n"; }
  std::string operator()(const AppendOp& o) const { return "append " + quote(o.Path) + "\n"; }
  std::string operator()(const CutOp& o) const {
    return "cut " + timeRange(o.Start, o.End) +
           frameOpts(o.Frame, o.Focus, o.Focus2, o.FocusEnd) + comment(o.Comment) + "\n";
  }
  std::string operator()(const DeleteOp& o) const {
    return "delete " + timeRange(o.Start, o.End) + comment(o.Comment) + "\n";
  }
  std::string operator()(const TransitionOp& o) const {
    // The parser stores 0 for a cut whatever was written, so no duration is printed.
    if (o.Type == "cut") return "transition cut\n";
    return "transition " + o.Type + " " + trimFloat(o.Dur) + "\n";
  }
  std::string operator()(const FadeOp& o) const {
    // The parser refuses a fade of 0 seconds, so the printed number must not come out as 0.
    return std::string("fade ") + (o.In ? "in" : "out") + " " + nonZeroNumber(o.Dur) + "\n";
  }
  std::string operator()(const GradeOp& o) const {
    std::string s = "grade";
    for (const auto& p : o.Params) s += " " + p.Key + "=" + trimFloat(p.Val);
    return s + "\n";
  }
  std::string operator()(const GradeHSLOp& o) const {
    // An adjustment that changes nothing yields no text at all, and its line vanishes from the
    // printed document.
    if (o.Hue == 0 && o.Sat == 0 && o.Lum == 0) return "";
    std::string s = "grade hsl " + o.Band;
    if (o.Hue != 0) s += " hue=" + nonZeroNumber(o.Hue);
    if (o.Sat != 0) s += " sat=" + nonZeroNumber(o.Sat);
    if (o.Lum != 0) s += " lum=" + nonZeroNumber(o.Lum);
    return s + "\n";
  }
  std::string operator()(const MusicOp& o) const {
    std::string s = "music " + quote(o.Path) + " style=" + o.Style;
    if (o.Start != 0) s += " start=" + nonZeroNumber(o.Start);
    // The Set flags, not the values, decide: a level of 0 that was written is printed as level=0,
    // and one that was never given stays out.
    if (o.LevelSet) s += " level=" + trimFloat(o.Level);
    if (o.DuckSet) s += " duck=" + trimFloat(o.Duck);
    if (o.FadeOutSet) s += " fade=" + trimFloat(o.FadeOut);
    return s + "\n";
  }
  std::string operator()(const NormalizeOp& o) const {
    std::string s = "normalize";
    if (o.TargetSet) s += " target=" + trimFloat(o.Target);
    if (o.PeakSet) s += " peak=" + trimFloat(o.Peak);
    return s + "\n";
  }
  std::string operator()(const StillOp& o) const { return stillLine(o); }
  std::string operator()(const InsertOp& o) const {
    std::string s = "insert " + quote(o.Path) + " " + (o.SrcTime ? "atsrc" : "at") + " " +
                    formatTime(o.At) + " for " + trimFloat(o.For);
    if (o.From > 0) s += " from=" + nonZeroTime(o.From);
    s += " mode=" + o.Mode;
    // Position, scale and shape are printed for pip and swap only; for other modes they are left
    // out even if the op holds values.
    if (o.Mode == "pip" || o.Mode == "swap")
      s += " pos=" + o.Pos + " scale=" + trimFloat(o.Scale) + " shape=" + o.Shape;
    return s + "\n";
  }
  std::string operator()(const TextOp& o) const {
    return "text " + quote(o.Text) + " " + (o.SrcTime ? "atsrc" : "at") + " " + formatTime(o.At) +
           " for " + nonZeroNumber(o.For) + " pos=" + o.Pos + " size=" + std::to_string(o.Size) +
           " color=" + o.Color + comment(o.Comment) + "\n";
  }
  std::string operator()(const OverlayOp& o) const {
    std::string s = "overlay " + quote(o.Path);
    // A source time is always printed, even 0, because the word fromsrc itself carries meaning. A
    // plain from of 0 is left out.
    if (o.SrcTime) s += " fromsrc " + formatTime(o.From);
    else if (o.From > 0) s += " from " + nonZeroTime(o.From);
    if (o.For > 0) s += " for " + nonZeroNumber(o.For);
    s += " pos=" + o.Pos + " scale=" + nonZeroNumber(o.Scale) + " opacity=" + nonZeroNumber(o.Opacity);
    return s + "\n";
  }
  std::string operator()(const CaptionsOp& o) const {
    std::string s = "captions style=" + o.Style;
    if (!o.Color.empty()) s += " color=" + quote(o.Color);
    // The keywords become one quoted, comma-separated value: a and b give "a,b".
    if (!o.Keywords.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < o.Keywords.size(); i++) joined += (i ? "," : "") + o.Keywords[i];
      s += " keywords=" + quote(joined);
    }
    if (!o.Accent.empty()) s += " accent=" + o.Accent;
    // bottom is left out here, and so is case=keep below, so a document that spells them out
    // prints without them.
    if (!o.Pos.empty() && o.Pos != "bottom") s += " pos=" + o.Pos;
    if (o.Size > 0) s += " size=" + std::to_string(o.Size);
    if (!o.Font.empty()) s += " font=" + quote(o.Font);
    if (!o.Case.empty() && o.Case != "keep") s += " case=" + o.Case;
    return s + "\n";
  }
  std::string operator()(const CaptionLineOp& o) const {
    return "caption " + quote(o.Text) + " " + (o.SrcTime ? "atsrc" : "at") + " " + formatTime(o.At) +
           " for " + trimFloat(o.For) + comment(o.Comment) + "\n";
  }
  std::string operator()(const BrandOp& o) const {
    std::string s = "brand";
    if (!o.Name.empty()) s += " name=" + quote(o.Name);
    // Position and scale of the logo are printed only together with a logo.
    if (!o.Logo.empty())
      s += " logo=" + quote(o.Logo) + " logo_pos=" + o.LogoPos + " logo_scale=" + nonZeroNumber(o.LogoScale);
    if (!o.Accent.empty()) s += " accent=" + o.Accent;
    if (!o.Font.empty()) s += " font=" + quote(o.Font);
    return s + "\n";
  }
  std::string operator()(const SpeakerOp& o) const {
    std::string s = "speaker " + quote(o.Label);
    if (!o.Name.empty()) s += " name=" + quote(o.Name);
    if (!o.Side.empty()) s += " side=" + o.Side;
    if (!o.Color.empty()) s += " color=" + quote(o.Color);
    // An intro chip is the default and goes unsaid, unless it is the line's
    // only option: a speaker line needs one to parse.
    const bool only = o.Name.empty() && o.Side.empty() && o.Color.empty();
    if (!o.Chip.empty() && (o.Chip != "intro" || only)) s += " chip=" + o.Chip;
    return s + "\n";
  }
  std::string operator()(const CardOp& o) const {
    std::string s = "card " + o.Type + " " + quote(o.Primary) + " " + (o.SrcTime ? "atsrc" : "at") +
                    " " + formatTime(o.At) + " for " + trimFloat(o.For);
    if (!o.Sub.empty()) s += " sub=" + quote(o.Sub);
    // Items are joined with a bar inside one quoted value: A and B give "A|B". Commas in an item
    // therefore need no special treatment here.
    if (!o.Items.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < o.Items.size(); i++) joined += (i ? "|" : "") + o.Items[i];
      s += " items=" + quote(joined);
    }
    if (!o.Accent.empty()) s += " accent=" + o.Accent;
    if (!o.Pos.empty() && o.Pos != "center") s += " pos=" + o.Pos;
    if (!o.Speaker.empty()) s += " speaker=" + quote(o.Speaker);
    return s + comment(o.Comment) + "\n";
  }
  std::string operator()(const ChapterOp& o) const {
    return "chapter " + quote(o.Title) + " " + (o.SrcTime ? "atsrc" : "at") + " " + formatTime(o.At) +
           comment(o.Comment) + "\n";
  }
  std::string operator()(const JoinOp& o) const { return joinText(o); }
  std::string operator()(const PresentationOp& o) const { return presentationText(o.P); }
  std::string operator()(const ClipOp& o) const { return videoClipText(o); }
};

}  // namespace

std::string printOp(const Op& op) { return std::visit(Printer{}, op); }

// Prints the ops in document order and adds no separators, so each overload of Printer must end
// its own text with a line feed.
std::string PrintDoc(const Doc& doc) {
  std::string out;
  for (const auto& op : doc.Ops) out += printOp(op);
  return out;
}

}  // namespace vux::vuro
