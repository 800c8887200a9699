// The clip editor's flat op records to and from edit documents.
#include "vuro/docs/doc_json.h"

#include <fmt/format.h>

#include "base/errors.h"
#include "vuro/catalog.h"
#include "vuro/script.h"
#include "vuro/script_detail.h"

namespace vux::vuro {

using detail::lowerCase;

namespace {

// The inverse of point() below. A point that is not set stays unset and is not turned into [0, 0].
std::optional<std::vector<double>> pointJSON(const std::optional<Point>& p) {
  if (!p) return std::nullopt;
  return std::vector<double>{p->X, p->Y};
}

// srcTimeAnchor reads these words back. Overlays use "from" and "fromsrc" instead.
std::string atWord(bool srcTime) { return srcTime ? "atsrc" : "at"; }

// Fills the JSON record of one op.
struct ToJSON {
  // Refers to the caller's record, which each overload fills in place. An overload touches only
  // the fields its op uses, and buildOp must read the same fields back for an op to survive the
  // round trip.
  OpJSON& o;

  void operator()(const SourceOp& s) { o.Op = "source", o.Path = s.Path; }
  void operator()(const PrependOp& s) { o.Op = "prepend", o.Path = s.Path; }
  void operator()(const AppendOp& s) { o.Op = "append", o.Path = s.Path; }
  void operator()(const CutOp& c) {
    o.Op = "cut";
    o.Start = c.Start;
    o.End = c.End;
    o.Frame = c.Frame;
    o.Focus = pointJSON(c.Focus);
    o.Focus2 = pointJSON(c.Focus2);
    o.FocusEnd = pointJSON(c.FocusEnd);
    o.Comment = c.Comment;
  }
  void operator()(const DeleteOp& d) {
    o.Op = "delete";
    o.Start = d.Start;
    o.End = d.End;
    o.Comment = d.Comment;
  }
  void operator()(const ClipOp& c) {
    o.Op = "clip";
    o.Subject = c.Subject;
    o.Layout = c.Layout;
    o.Path = c.Path;
    o.Start = c.Start;
    o.End = c.End;
    o.ID = c.ID;
    o.Frames = c.Frames;
    o.FPS = c.FPS;
    o.Frame = c.Frame;
    o.Focus = pointJSON(c.Focus);
    o.Muted = c.Muted;
    o.Props = c.Props;
  }
  void operator()(const StillOp& s) {
    o.Comment = s.Comment;
    // One record type stands for two op names. With a composition it is written as "scene" and the
    // picture fields are left out; buildOp turns both names back into a StillOp.
    if (s.Composition) {
      o.Op = "scene";
      o.Composition = s.Composition;
      return;
    }
    o.Op = "still";
    o.Path = s.Path;
    o.For = s.Dur;
    o.Focus = pointJSON(s.Focus);
    o.Motion = s.Motion;
    o.Frame = s.Frame;
  }
  void operator()(const JoinOp& j) {
    o.Op = "join";
    o.Join = j;
    // The join record is copied whole, with its line number. That is cleared here because buildOp
    // sets it again from the op's place in the list.
    o.Join->Line = 0;
  }
  void operator()(const PresentationOp& p) {
    o.Op = "presentation";
    o.Pres = p.P;
  }
  void operator()(const TransitionOp& t) {
    o.Op = "transition";
    o.Type = t.Type;
    // The duration of a "cut" transition is left out, and buildOp reads a missing one as 0.
    if (t.Type != "cut") o.Dur = t.Dur;
  }
  void operator()(const TextOp& t) {
    o.Op = "text";
    o.Text = t.Text;
    o.Anchor = atWord(t.SrcTime);
    o.At = t.At;
    o.For = t.For;
    o.Pos = t.Pos;
    o.Size = t.Size;
    o.Color = t.Color;
    o.Comment = t.Comment;
  }
  void operator()(const CaptionLineOp& c) {
    o.Op = "caption";
    o.Text = c.Text;
    o.Anchor = atWord(c.SrcTime);
    o.At = c.At;
    o.For = c.For;
    o.Comment = c.Comment;
  }
  void operator()(const ChapterOp& c) {
    o.Op = "chapter";
    o.Text = c.Title;
    o.Anchor = atWord(c.SrcTime);
    o.At = c.At;
    o.Comment = c.Comment;
  }
  void operator()(const CardOp& c) {
    o.Op = "card";
    o.Kind = c.Type;
    o.Text = c.Primary;
    o.Anchor = atWord(c.SrcTime);
    o.At = c.At;
    o.For = c.For;
    o.Sub = c.Sub;
    o.Items = c.Items;
    o.Accent = c.Accent;
    o.Pos = c.Pos;
    o.Speaker = c.Speaker;
    o.Comment = c.Comment;
  }
  void operator()(const OverlayOp& v) {
    o.Op = "overlay";
    o.Path = v.Path;
    o.Anchor = v.SrcTime ? "fromsrc" : "from";
    // The overlay's From travels in the JSON field At, and buildOp takes it from there. The JSON
    // field From is used by insert.
    o.At = v.From;
    if (v.For > 0) o.For = v.For;
    o.Pos = v.Pos;
    o.Scale = v.Scale;
    o.Opacity = v.Opacity;
  }
  void operator()(const InsertOp& v) {
    o.Op = "insert";
    o.Path = v.Path;
    o.Anchor = atWord(v.SrcTime);
    o.At = v.At;
    o.For = v.For;
    if (v.From > 0) o.From = v.From;
    o.Mode = v.Mode;
    // Position, scale and shape are written only for these two modes. For another mode buildOp
    // fills in its defaults, so values set on such an op do not come back.
    if (v.Mode == "pip" || v.Mode == "swap") {
      o.Pos = v.Pos;
      o.Scale = v.Scale;
      o.Shape = v.Shape;
    }
  }
  void operator()(const CaptionsOp& c) {
    o.Op = "captions";
    o.Style = c.Style;
    o.Keywords = c.Keywords;
    o.Accent = c.Accent;
    o.Pos = c.Pos;
    // A size below 1 is left out and comes back as 0.
    if (c.Size >= 1) o.Size = c.Size;
    o.Font = c.Font;
    o.Case = c.Case;
    o.Color = c.Color;
  }
  void operator()(const SpeakerOp& s) {
    o.Op = "speaker";
    o.Label = s.Label;
    o.Name = s.Name;
    o.Side = s.Side;
    o.Color = s.Color;
    o.Chip = s.Chip;
  }
  void operator()(const BrandOp& b) {
    o.Op = "brand";
    o.Name = b.Name;
    o.Logo = b.Logo;
    o.Accent = b.Accent;
    o.Font = b.Font;
    // Without a logo its position and scale are left out; buildOp then fills them from the
    // catalog.
    if (!b.Logo.empty()) {
      o.LogoPos = b.LogoPos;
      o.LogoScale = b.LogoScale;
    }
  }
  void operator()(const GradeOp& g) {
    o.Op = "grade";
    o.Params = g.Params;
  }
  void operator()(const GradeHSLOp& g) {
    o.Op = "grade_hsl";
    o.Band = g.Band;
    o.Hue = g.Hue;
    o.Sat = g.Sat;
    o.Lum = g.Lum;
  }
  void operator()(const MusicOp& m) {
    o.Op = "music";
    o.Path = m.Path;
    if (m.Start != 0) o.Start = m.Start;
    o.Style = m.Style;
    // The Set flags tell a value given as 0 from one not given: a level explicitly set to 0 is
    // written, an unset one is not.
    if (m.LevelSet) o.Level = m.Level;
    if (m.DuckSet) o.Duck = m.Duck;
    if (m.FadeOutSet) o.Fade = m.FadeOut;
  }
  void operator()(const NormalizeOp& n) {
    o.Op = "normalize";
    if (n.TargetSet) o.Target = n.Target;
    if (n.PeakSet) o.Peak = n.Peak;
  }
  void operator()(const FadeOp& f) {
    o.Op = f.In ? "fade_in" : "fade_out";
    o.Dur = f.Dur;
  }
};

// A refusal of one op's shape; the caller adds the name and position.
struct ShapeError {
  std::string msg;
  bool bare = false;  // the message stands alone, without NAME:N
};

// Being noreturn, it can end a function that returns a value, as at the end of srcTimeAnchor and
// buildOp. DocFromJSON catches what it throws and adds the position.
[[noreturn]] void refuse(std::string msg) { throw ShapeError{std::move(msg)}; }

// A missing list is fine and gives no point. One that is present needs exactly two numbers, so []
// and [0.5] are both refused, with the key named in the message.
std::optional<Point> point(const std::optional<std::vector<double>>& v, std::string_view key) {
  if (!v) return std::nullopt;
  if (v->size() != 2) refuse(fmt::format("{} must be [x, y]", key));
  return Point{(*v)[0], (*v)[1]};
}

// The anchor word of the at-family: empty or "at" is an output time,
// "atsrc" a source time.
bool srcTimeAnchor(const std::string& anchor, std::string_view op) {
  std::string a = lowerCase(anchor);
  if (a.empty() || a == "at") return false;
  if (a == "atsrc") return true;
  refuse(fmt::format("{} anchor must be at or atsrc", op));
}

std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

// Builds the record of one op, or throws ShapeError.
Op buildOp(const OpJSON& j, int64_t line) {
  // Op names match in any letter case. The record built here is not the final one: DocFromJSON
  // prints it and returns what the parser reads from that text.
  const std::string kind = lowerCase(j.Op);
  if (kind == "source") return SourceOp{line, j.Path};
  if (kind == "prepend") return PrependOp{line, j.Path};
  if (kind == "append") return AppendOp{line, j.Path};
  if (kind == "cut") {
    // Tests whether the fields are present, not their values, so a cut starting at 0 is accepted.
    if (!j.Start || !j.End) refuse("cut needs start and end");
    CutOp c;
    c.Line = line;
    c.Start = *j.Start;
    c.End = *j.End;
    c.Focus = point(j.Focus, "focus");
    c.Focus2 = point(j.Focus2, "focus2");
    c.FocusEnd = point(j.FocusEnd, "focus_end");
    c.Frame = lowerCase(j.Frame);
    c.Comment = j.Comment;
    return c;
  }
  if (kind == "delete") {
    if (!j.Start || !j.End) refuse("delete needs start and end");
    return DeleteOp{line, *j.Start, *j.End, j.Comment};
  }
  if (kind == "clip") {
    if (!j.Start || !j.End) refuse("clip needs start and end");
    ClipOp c;
    c.Line = line;
    c.Focus = point(j.Focus, "focus");
    c.Subject = j.Subject;
    c.Layout = j.Layout;
    c.Path = j.Path;
    c.Start = *j.Start;
    c.End = *j.End;
    c.ID = j.ID;
    c.Frames = j.Frames;
    c.FPS = j.FPS;
    c.Frame = j.Frame;
    c.Muted = j.Muted;
    c.Props = j.Props;
    return c;
  }
  if (kind == "still") {
    if (!j.For) refuse("still needs for (seconds)");
    StillOp s;
    s.Line = line;
    s.Focus = point(j.Focus, "focus");
    s.Path = j.Path;
    s.Dur = *j.For;
    s.Motion = lowerCase(j.Motion);
    s.Frame = lowerCase(j.Frame);
    s.Comment = j.Comment;
    return s;
  }
  if (kind == "scene") {
    // Only the composition and the comment are taken over; the picture fields stay at their
    // defaults, matching what ToJSON writes for a scene.
    if (!j.Composition) refuse("scene needs composition");
    StillOp s;
    s.Line = line;
    s.Composition = j.Composition;
    s.Comment = j.Comment;
    return s;
  }
  if (kind == "join") {
    if (!j.Join) refuse("join settings required");
    JoinOp o = *j.Join;
    o.Line = line;
    return o;
  }
  if (kind == "presentation") {
    // The flag marks the message as bare, so DocFromJSON throws it without the name and position
    // in front.
    if (!j.Pres) throw ShapeError{"presentation settings are required", true};
    return PresentationOp{line, *j.Pres};
  }
  if (kind == "transition") return TransitionOp{line, lowerCase(j.Type), j.Dur.value_or(0)};
  if (kind == "text") {
    TextOp t;
    t.Line = line;
    t.SrcTime = srcTimeAnchor(j.Anchor, "text");
    t.Text = j.Text;
    // A text without at or for gets 0, unlike a caption below, which is refused when either is
    // missing.
    t.At = j.At.value_or(0);
    t.For = j.For.value_or(0);
    t.Pos = orDefault(j.Pos, "bottom");
    t.Size = j.Size.value_or(48);
    t.Color = orDefault(j.Color, "white");
    t.Comment = j.Comment;
    return t;
  }
  if (kind == "caption") {
    // An at of 0 counts as given.
    if (!j.At || !j.For || detail::isBlank(j.Text)) refuse("caption needs text, at and for");
    CaptionLineOp c;
    c.Line = line;
    c.SrcTime = srcTimeAnchor(j.Anchor, "caption");
    c.Text = j.Text;
    c.At = *j.At;
    c.For = *j.For;
    c.Comment = j.Comment;
    return c;
  }
  if (kind == "chapter") {
    if (!j.At || detail::isBlank(j.Text)) refuse("chapter needs text and at");
    ChapterOp c;
    c.Line = line;
    c.SrcTime = srcTimeAnchor(j.Anchor, "chapter");
    c.Title = j.Text;
    c.At = *j.At;
    c.Comment = j.Comment;
    return c;
  }
  if (kind == "card") {
    CardOp c;
    c.Line = line;
    c.SrcTime = srcTimeAnchor(j.Anchor, "card");
    c.Type = lowerCase(j.Kind);
    c.Primary = j.Text;
    c.At = j.At.value_or(0);
    c.For = j.For.value_or(0);
    c.Sub = j.Sub;
    c.Items = j.Items;
    c.Accent = j.Accent;
    c.Pos = orDefault(lowerCase(j.Pos), "center");
    c.Speaker = j.Speaker;
    c.Comment = j.Comment;
    return c;
  }
  if (kind == "overlay") {
    OverlayOp o;
    o.Line = line;
    std::string a = lowerCase(j.Anchor);
    // Overlays have their own anchor words, so "at" and "atsrc" are refused here. An empty anchor
    // means output time, as it does for the other ops.
    if (a.empty() || a == "from") {
      o.SrcTime = false;
    } else if (a == "fromsrc") {
      o.SrcTime = true;
    } else {
      refuse("overlay anchor must be from or fromsrc");
    }
    o.Path = j.Path;
    o.From = j.At.value_or(0);
    o.For = j.For.value_or(0);
    o.Pos = orDefault(j.Pos, "top-right");
    o.Scale = j.Scale.value_or(0.2);
    // Only a missing opacity becomes 1; an explicit 0 is kept.
    o.Opacity = j.Opacity.value_or(1);
    return o;
  }
  if (kind == "insert") {
    InsertOp o;
    o.Line = line;
    o.SrcTime = srcTimeAnchor(j.Anchor, "insert");
    o.Path = j.Path;
    o.At = j.At.value_or(0);
    o.For = j.For.value_or(0);
    o.From = j.From.value_or(0);
    o.Mode = orDefault(lowerCase(j.Mode), "cutaway");
    o.Pos = orDefault(j.Pos, "top-right");
    // The insert fallbacks here are the ones ClipDocV2 uses, with one difference: ClipDocV2 also
    // replaces a scale of 0 or less, while here only a missing scale gets 0.35.
    o.Scale = j.Scale.value_or(0.35);
    o.Shape = orDefault(lowerCase(j.Shape), "circle");
    return o;
  }
  if (kind == "captions") {
    CaptionsOp c;
    c.Line = line;
    c.Style = orDefault(lowerCase(j.Style), "clean");
    c.Keywords = j.Keywords;
    c.Accent = j.Accent;
    c.Pos = orDefault(lowerCase(j.Pos), "bottom");
    c.Size = j.Size.value_or(0);
    c.Font = j.Font;
    c.Case = orDefault(lowerCase(j.Case), "keep");
    c.Color = j.Color;
    return c;
  }
  if (kind == "speaker") return SpeakerOp{line, j.Label, j.Name, lowerCase(j.Side), j.Color, lowerCase(j.Chip)};
  if (kind == "brand") {
    const BrandDefaults& defaults = mustCatalog().Brand;
    BrandOp b;
    b.Line = line;
    b.Name = j.Name;
    b.Logo = j.Logo;
    b.Accent = j.Accent;
    b.Font = j.Font;
    // Filled even when there is no logo. Writing the op back to JSON leaves both values out again
    // in that case.
    b.LogoPos = orDefault(j.LogoPos, defaults.LogoPos);
    b.LogoScale = j.LogoScale.value_or(defaults.LogoScale);
    return b;
  }
  if (kind == "grade") {
    if (j.Params.empty()) refuse("grade needs at least one parameter");
    return GradeOp{line, j.Params};
  }
  if (kind == "grade_hsl") {
    GradeHSLOp g{line, lowerCase(j.Band), j.Hue.value_or(0), j.Sat.value_or(0), j.Lum.value_or(0)};
    // Missing values count as 0, so an op that gives none of the three is refused just like one
    // that gives three zeros. One with only sat set to -10 passes.
    if (g.Hue == 0 && g.Sat == 0 && g.Lum == 0) refuse("grade_hsl needs at least one non-zero of hue, sat, lum");
    return g;
  }
  if (kind == "music") {
    MusicOp m;
    m.Line = line;
    m.Path = j.Path;
    m.Start = j.Start.value_or(0);
    m.Style = orDefault(lowerCase(j.Style), "podcast");
    // Whether a value was given is kept apart from the value itself, so that ToJSON can leave out
    // again what was never set.
    m.LevelSet = j.Level.has_value();
    m.Level = j.Level.value_or(0);
    m.DuckSet = j.Duck.has_value();
    m.Duck = j.Duck.value_or(0);
    m.FadeOutSet = j.Fade.has_value();
    m.FadeOut = j.Fade.value_or(0);
    return m;
  }
  if (kind == "normalize") {
    NormalizeOp n;
    n.Line = line;
    n.TargetSet = j.Target.has_value();
    // The record carries -16 when no target is given, but TargetSet stays false, so the default is
    // not written back as if it had been chosen. The peak works the same way.
    n.Target = j.Target.value_or(-16);
    n.PeakSet = j.Peak.has_value();
    n.Peak = j.Peak.value_or(-1.5);
    return n;
  }
  // Both names build the same record; the comparison sets its In flag, from which ToJSON picks the
  // name again.
  if (kind == "fade_in" || kind == "fade_out") return FadeOp{line, kind == "fade_in", j.Dur.value_or(0)};
  refuse("unknown op " + detail::goQuote(j.Op));
}

}  // namespace

// Keeps the ops in order, which matters because line numbers are not written: DocFromJSON numbers
// the ops again by their place in the list.
DocJSON DocToJSON(const Doc& doc) {
  DocJSON out;
  out.Name = doc.Name;
  out.Ops.reserve(doc.Ops.size());
  for (const Op& op : doc.Ops) {
    OpJSON o;
    // The visitor is a temporary that holds a reference to o, so o is complete before it is moved
    // into the list.
    std::visit(ToJSON{o}, op);
    out.Ops.push_back(std::move(o));
  }
  return out;
}

// Works in three steps: build a record per op, print each as one line, and parse the whole text.
// The parsed document is returned, not the built one, so the caller gets what a reader of the
// printed text would get. Malformed ops end in an Error.
Doc DocFromJSON(std::string_view jsonName, const std::vector<OpJSON>& ops, std::string_view fileName) {
  Doc built;
  // The file name wins over the name in the JSON, and "vuro" stands in when both are empty. The
  // chosen name also starts the error messages and goes to the parser.
  built.Name = std::string(!fileName.empty() ? fileName : !jsonName.empty() ? jsonName : "vuro");
  auto fail = [&](std::size_t n, std::string_view msg) {
    throw Error(fmt::format("{}:{}: {}", built.Name, n, msg));
  };
  built.Ops.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); i++) {
    try {
      built.Ops.push_back(buildOp(ops[i], static_cast<int64_t>(i + 1)));
    } catch (const ShapeError& e) {
      if (e.bare) throw Error(e.msg);
      fail(i + 1, e.msg);
    }
  }
  // The parser reads the printed text back; op N must be line N of it. The
  // printer quotes texts and paths (turning line breaks into blanks) but
  // writes option words bare, so a line break inside one would split its op
  // over several lines and shift every later line.
  std::string text;
  for (std::size_t i = 0; i < built.Ops.size(); i++) {
    std::string line = printOp(built.Ops[i]);
    // The one line break must be the last character. A value containing one puts the first break
    // earlier, and a line with none gives npos; both are refused. The test for an empty line must
    // come first: size() - 1 would wrap around to npos there, equal what find returns, and let the
    // line pass.
    if (line.empty() || line.find('\n') != line.size() - 1) fail(i + 1, "values must not contain line breaks");
    text += line;
  }
  return ParseText(text, built.Name);
}

}  // namespace vux::vuro
