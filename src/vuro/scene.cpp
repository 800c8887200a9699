// Photo scenes: the scene and join statements, their JSON, validators, the
// Beat Sheet schedule and path rewriting.
#include "vuro/scene.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vuro/layouts.h"
#include "vuro/scene_json.h"
#include "vuro/script_detail.h"
#include "vuro/statements.h"

namespace vux::vuro {

using detail::lowerCase;
using detail::goQuote;

namespace {

// Turns scene and join statements into checked operations and writes them back as text. parseScene
// collects the options, reads the JSON ones through readStrict and hands the whole composition to
// ValidateComposition, which runs the subject, event and prop checks. Validators return an error
// text, empty when all is well, and the parsers pass it on in Parsed. ValidatePhotoJoin,
// ValidatePropAtlas and validateSubjectProbe need facts that one statement does not hold, such as
// the neighbouring scene or the size of the media, so the parsers here do not call them.
constexpr std::string_view kOneValue = "scene JSON must contain exactly one value";

// Reads one JSON value of type T with the strict reader (unknown keys
// refused), then requires that only white space follows.
template <typename T>
Parsed<T> readStrict(std::string_view text) {
  T out{};
  json::Value v;
  std::size_t consumed = 0;
  try {
    // ParsePrefix stops after the first value and reports where, so the loop below can tell
    // trailing spaces from a second value: "[] " passes and "[] 1" fails.
    v = json::ParsePrefix(text, &consumed);
    json::FromValue(v, out, json::DecodeOptions::Strict());
  } catch (const std::exception& e) {
    // Syntax errors and refused keys both arrive as exceptions; they end here, so callers only
    // test ok().
    return Parsed<T>::fail(e.what());
  }
  // sceneJSONEnd: nothing but white space after the value.
  for (std::size_t i = consumed; i < text.size(); i++) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Parsed<T>::fail(std::string(kOneValue));
  }
  return {std::move(out), ""};
}

template <typename T>
std::string writeCompact(const T& v) {
  try {
    return json::Marshal(v);
  } catch (const std::exception&) {
    // Only NaN or infinite numbers fail; a composition holding them cannot
    // come from a script, and its line will not parse back.
    return "null";
  }
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------

Parsed<std::vector<ScenePhoto>> parsePhotosJSON(std::string_view t) { return readStrict<std::vector<ScenePhoto>>(t); }
Parsed<std::vector<SheetEvent>> parseEventsJSON(std::string_view t) { return readStrict<std::vector<SheetEvent>>(t); }
Parsed<std::vector<SceneProp>> parsePropsJSON(std::string_view t) { return readStrict<std::vector<SceneProp>>(t); }
Parsed<SubjectPlate> parseSubject(std::string_view t) { return readStrict<SubjectPlate>(t); }
Parsed<SceneComposition> parseCompositionJSON(std::string_view t) { return readStrict<SceneComposition>(t); }
Parsed<Presentation> parsePresentationJSON(std::string_view t) { return readStrict<Presentation>(t); }
Parsed<JoinOp> parseJoinJSON(std::string_view t) { return readStrict<JoinOp>(t); }

std::string photosJSON(const std::vector<ScenePhoto>& v) { return writeCompact(v); }
std::string eventsJSON(const std::vector<SheetEvent>& v) { return writeCompact(v); }
std::string propsJSON(const std::vector<SceneProp>& v) { return writeCompact(v); }
std::string subjectJSON(const SubjectPlate& v) { return writeCompact(v); }
std::string compositionJSON(const SceneComposition& v) { return writeCompact(v); }
std::string presentationJSON(const Presentation& v) { return writeCompact(v); }
std::string joinJSON(const JoinOp& v) { return writeCompact(v); }

// ---- validators -----------------------------------------------------------------

std::string validateSubject(const std::optional<SubjectPlate>& plate, std::string_view layout,
                            int64_t frames, int64_t fps) {
  if (!plate) return "";
  // The plate must be exactly as long as the scene, and 60 to 240 frames at 30 fps are the 2 to 8
  // seconds named in the message.
  if (layout != "billboard" || detail::isBlank(plate->Path) || plate->FPS != 30 || fps != 30 ||
      plate->Frames != frames || plate->Frames < 60 || plate->Frames > 240)
    return "subject foreground needs a matching 2–8 second Billboard scene at 30 fps";
  return "";
}

std::string validateSubjectProbe(const SubjectPlate& plate, int64_t width, int64_t height,
                                 double duration, double fps) {
  // The picture must be 9:32, such as 1080 by 3840, the shape of two 9:16 frames on top of each
  // other. Its length may differ from Frames / 30 by 6 milliseconds, less than a fifth of a frame.
  bool ok = width > 0 && height > 0 && width * 32 == height * 9 &&
            std::abs(duration - static_cast<double>(plate.Frames) / 30.0) <= 0.006 &&
            std::abs(fps - 30) <= 0.01;
  if (!ok) return "subject foreground must contain matching RGB/alpha frames at 30 fps";
  return "";
}

std::string validateSheetEvents(const SceneComposition& c) {
  // Events are optional; once there are some, the full schedule is required.
  if (c.Events.empty()) return "";
  const int64_t n = static_cast<int64_t>(c.Photos.size());
  if (c.Layout != "beat-sheet" || static_cast<int64_t>(c.Events.size()) != n + 3)
    return "events require a Beat Sheet reveal and three full-screen shots";
  for (int64_t i = 0; i < n + 3; i++) {
    const SheetEvent& e = c.Events[static_cast<std::size_t>(i)];
    // First each photo is revealed in order, then the last three return full screen. With 4
    // photos, events 0 to 3 show photos 0 to 3 and events 4 to 6 show photos 1, 2 and 3.
    bool ok = i < n ? (e.Photo == i && !e.Full) : (e.Photo == i - 3 && e.Full);
    if (ok) ok = e.StartFrame >= 0 && e.StartFrame < c.Frames;
    // Strictly later than the one before, so two events cannot share a frame.
    if (ok && i > 0) ok = e.StartFrame > c.Events[static_cast<std::size_t>(i - 1)].StartFrame;
    if (!ok) return "invalid Beat Sheet event order or frame";
  }
  return "";
}

std::vector<SheetEvent> SheetEvents(int64_t frames, int64_t photos, int64_t leadIn, int64_t tail) {
  std::vector<SheetEvent> out;
  // Lead is kept inside the scene and end at least one frame after it, so the window is never
  // empty, even when the lead-in and tail together outlast the scene.
  int64_t lead = std::min(leadIn, frames - 1);
  int64_t end = std::max(lead + 1, frames - tail);
  int64_t window = end - lead;
  // Reveals share the first 65% of the window and the three full shots the rest. For 120 frames, 4
  // photos, lead-in 10 and tail 10, the window is 100 and r is 65: reveals start at 10, 26, 42 and
  // 58, full shots at 75, 86 and 98.
  int64_t r = static_cast<int64_t>(std::floor(0.65 * static_cast<double>(window)));
  for (int64_t i = 0; i < photos; i++) out.push_back(SheetEvent{i, lead + r * i / photos, false});
  for (int64_t k = 0; k < 3; k++)
    out.push_back(SheetEvent{photos - 3 + k, lead + r + (window - r) * k / 3, true});
  return out;
}

std::string ValidateSceneProps(const std::vector<SceneProp>& props, int64_t frames, int64_t fps) {
  if (props.size() > 3) return "a scene supports at most 3 props";
  static constexpr std::string_view actions[] = {"fly",  "peek", "wave",       "hop",         "hold",
                                                 "fade", "slide-left", "slide-right", "slide-up", "slide-down"};
  std::set<std::string> ids;
  for (const auto& p : props) {
    if (!detail::isIdentifier(p.ID) || ids.count(p.ID) || detail::isBlank(p.Path) ||
        detail::runeCount(p.Name) > 80)
      return "invalid or duplicate prop id, name or source";
    ids.insert(p.ID);
    bool known = false;
    for (auto a : actions) known = known || a == p.Action;
    if (!known) return "unknown prop action";
    if (p.Layer != "front" && p.Layer != "behind") return "prop layer must be front or behind";
    // An overlay that holds may last the whole scene and be a single frame long; moving props need
    // 2 frames or more and stop at 4 seconds.
    bool hold = p.Action == "hold";
    // Compare in a wide type so that huge values cannot overflow.
    bool fits = p.StartFrame >= 0 && p.Frames >= 1 &&
                (hold || (p.Frames >= 2 && static_cast<__int128>(p.Frames) <= static_cast<__int128>(fps) * 4)) &&
                static_cast<__int128>(p.StartFrame) + p.Frames <= frames;
    if (!fits) return "prop frames must fit inside the scene (up to 4 seconds)";
    // Columns and Rows are bounded before they are multiplied, so the product is at most 64.
    if (p.Columns < 1 || p.Columns > 8 || p.Rows < 1 || p.Rows > 8 || p.Count < 1 ||
        p.Count > p.Columns * p.Rows)
      return "invalid prop atlas (up to 8 by 8 frames)";
    if (hold && p.Beat) return "in-place overlays do not use beat sync";
    // Zero skips the range check and so stands for no ratio given.
    if (p.AspectRatio != 0 && !(std::isfinite(p.AspectRatio) && p.AspectRatio >= 0.05 && p.AspectRatio <= 20))
      return "invalid overlay aspect ratio";
    // This has to come before the range test: comparisons with NaN are false, so NaN would slip
    // past checks such as X < 0.
    if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Size))
      return "prop coordinates must be finite";
    if (p.X < 0 || p.X > 1 || p.Y < 0 || p.Y > 1 || p.Size < 0.05 || p.Size > 0.6)
      return "prop position must be 0..1 and size .05.. .6";
  }
  return "";
}

std::string ValidatePropAtlas(const SceneProp& p, int64_t W, int64_t H) {
  // A single picture may have any positive size. The square cell and 4096 pixel rules are for real
  // atlases: 4096 by 2048 with 8 columns and 4 rows passes with cells of 512.
  if (p.Columns == 1 && p.Rows == 1 && p.Count == 1) {
    if (W > 0 && H > 0) return "";
  } else if (p.Columns > 0 && p.Rows > 0 && W >= 1 && W <= 4096 && H >= 1 && H <= 4096 &&
             W % p.Columns == 0 && H % p.Rows == 0 && W / p.Columns == H / p.Rows) {
    return "";
  }
  return "prop atlas must have square cells, matching rows/columns, up to 4096px";
}

std::string ValidateComposition(const SceneComposition& c) {
  if (auto e = validateSubject(c.Subject, c.Layout, c.Frames, c.FPS); !e.empty()) return e;
  if (!detail::isIdentifier(c.ID)) return "scene id must be 1..64 letters, digits, underscores or hyphens";
  const PhotoRange* range = photoLayout(c.Layout);
  if (!range) return "unknown photo layout " + goQuote(c.Layout);
  const int64_t n = static_cast<int64_t>(c.Photos.size());
  // The table gives only a minimum and a maximum, so the gap at 5 photos for contact needs its own
  // test.
  if (n < range->Min || n > range->Max || (c.Layout == "contact" && n == 5))
    return fmt::format("layout {} has an invalid photo count ({})", c.Layout, n);
  if (c.Layout == "beat-sheet" && n != 4 && n != 6 && n != 9 && n != 16)
    return "Beat Sheet needs 4, 6, 9 or 16 photos";
  if (auto e = validateSheetEvents(c); !e.empty()) return e;
  // At 30 fps this allows 15 to 5399 frames. Doubling Frames avoids rounding at odd rates: 25 fps
  // needs 13 frames, since 2 * 12 is below 25.
  if (c.FPS < 1 || c.FPS > 120 || c.Frames < 1 || c.Frames >= 180 * c.FPS || 2 * c.Frames < c.FPS)
    return "scene needs 0.5..<180 seconds in frames at 1..120 fps";
  if (auto e = ValidateSceneProps(c.Props, c.Frames, c.FPS); !e.empty()) return e;
  for (const auto& p : c.Photos) {
    if (detail::isBlank(p.Path)) return "photo path is required";
    if (!p.Frame.empty() && p.Frame != "fill" && p.Frame != "fit") return "photo frame must be fill or fit";
    if (!p.Motion.empty() && !inTable(motions, p.Motion)) return "unknown photo motion";
    // Written as "not inside" rather than "outside", so a NaN focus is refused too.
    if (p.Focus && !(p.Focus->X >= 0 && p.Focus->X <= 1 && p.Focus->Y >= 0 && p.Focus->Y <= 1))
      return "photo focus must be within 0..1";
  }
  return "";
}

std::string ValidatePhotoJoin(const SceneComposition* out, const SceneComposition* in,
                              std::string_view effect, std::optional<int64_t> source) {
  // Either scene may be null, which counts as not being a photo composition. Effects other than
  // the three named here put no demands on their neighbours.
  if (effect == "card-deal" && !(in && in->Layout == "stack")) return "Card Deal needs an incoming Photo Stack";
  if (effect != "hero-expand" && effect != "panel-reveal") return "";
  if (!out || !in || in->Layout != "full" || (effect == "panel-reveal" && out->Layout != "split"))
    return std::string(effect) + " needs a photo composition followed by Full frame";
  const std::string& l = out->Layout;
  if (l != "gallery" && l != "stack" && l != "split" && l != "contact")
    return "reveal must start in Gallery, Stack, Split or Contact Sheet";
  if (in->Photos.empty()) return "reveal target must use a photo from the outgoing composition";
  const ScenePhoto& target = in->Photos[0];
  const ScenePhoto* from = nullptr;
  for (std::size_t i = 0; i < out->Photos.size(); i++) {
    // With a source index only that photo can match. Without one the first photo with the same
    // path is taken, and a later copy is not tried even if the first fails the rules below.
    if (source && static_cast<int64_t>(i) != *source) continue;
    if (out->Photos[i].Path == target.Path) {
      from = &out->Photos[i];
      break;
    }
  }
  if (!from) return "reveal target must use a photo from the outgoing composition";
  // The zoom from one scene into the other only lines up if both show the same picture the same
  // way, so motion, framing and focus must agree. An empty motion counts as hold, just like
  // "none".
  auto hold = [](const std::string& m) { return m.empty() || m == "none"; };
  if (!hold(from->Motion) || !hold(target.Motion)) return "reveal photos need Hold camera motion";
  if (from->Frame == "fit" || target.Frame == "fit") return "reveal photos need Fill framing";
  // A missing focus means the centre, so it matches an explicit 0.5, 0.5.
  Point a = from->Focus.value_or(Point{0.5, 0.5});
  Point b = target.Focus.value_or(Point{0.5, 0.5});
  if (!(a == b)) return "reveal photos need the same focus";
  return "";
}

// ---- statements -----------------------------------------------------------------

Parsed<StillOp> parseScene(std::span<const token> args) {
  using P = Parsed<StillOp>;
  if (args.size() < 2)
    return P::fail("usage: scene \"id\" frames=N fps=N layout=LAYOUT photos=\"JSON\"");
  SceneComposition c;
  c.ID = args[0].s;
  // Options may come in any order but only once each; a repeat is an error instead of the last one
  // winning.
  std::vector<std::string> seen;
  for (const auto& t : args.subspan(1)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    for (const auto& s : seen)
      if (s == key) return P::fail("duplicate scene option " + key);
    seen.push_back(key);
    if (key == "frames" || key == "fps") {
      auto n = parseInt(val);
      if (!n.ok()) return P::fail(n.err);
      (key == "frames" ? c.Frames : c.FPS) = n.value;
    } else if (key == "layout") {
      c.Layout = val;
    } else if (key == "photos") {
      auto r = parsePhotosJSON(val);
      if (!r.ok()) return P::fail(r.err);
      c.Photos = std::move(r.value);
    } else if (key == "events") {
      auto r = parseEventsJSON(val);
      if (!r.ok()) return P::fail(r.err);
      c.Events = std::move(r.value);
    } else if (key == "props") {
      auto r = parsePropsJSON(val);
      if (!r.ok()) return P::fail(r.err);
      c.Props = std::move(r.value);
    } else if (key == "subject") {
      auto r = parseSubject(val);
      if (!r.ok()) return P::fail(r.err);
      c.Subject = std::move(r.value);
    } else {
      return P::fail("unknown scene option " + goQuote(key));
    }
  }
  // Checks that span several options, such as events against the photo count, have to wait until
  // all of them are read.
  if (auto e = ValidateComposition(c); !e.empty()) return P::fail(e);
  StillOp op;
  op.Path = c.Photos[0].Path;
  op.Dur = static_cast<double>(c.Frames) / static_cast<double>(c.FPS);
  // Moved last, because the path and duration above are still read from c.
  op.Composition = std::move(c);
  return {std::move(op), ""};
}

Parsed<JoinOp> parseJoin(std::span<const token> args) {
  using P = Parsed<JoinOp>;
  JoinOp j;
  // Zero is a valid impact, so -1 marks one that was not given; the range test below then refuses
  // the join.
  j.Impact = -1;
  std::vector<std::string> seen;
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    for (const auto& s : seen)
      if (s == key) return P::fail("duplicate join option " + key);
    seen.push_back(key);
    if (key == "after") {
      j.After = val;
    } else if (key == "effect") {
      j.Effect = val;
    } else if (key == "direction") {
      j.Direction = val;
    } else if (key == "frames" || key == "fps" || key == "impact") {
      auto n = parseInt(val);
      if (!n.ok()) return P::fail(n.err);
      (key == "frames" ? j.Frames : key == "fps" ? j.FPS : j.Impact) = n.value;
    } else if (key == "source") {
      auto n = parseInt(val);
      if (!n.ok() || n.value < 0 || n.value > 5) return P::fail("source must be a photo index 0..5");
      j.SourcePhoto = n.value;
    } else {
      return P::fail("unknown join option " + goQuote(key));
    }
  }
  // The id and rate are checked first, and a join may last at most two seconds, 60 frames at 30
  // fps.
  if (!detail::isIdentifier(j.After) || !inTable(joinTypes, j.Effect) || j.FPS < 1 || j.FPS > 120 ||
      j.Frames < 0 || j.Frames > 2 * j.FPS)
    return P::fail("invalid join id, effect, fps or frames");
  // Works both ways: a cut with frames is refused, and so is any other effect without them.
  if ((j.Frames == 0) != (j.Effect == "cut")) return P::fail("only cut has zero join frames");
  // A 12-frame join takes impacts 0 to 11. A cut has no frames, and the max then leaves 0 as its
  // only impact.
  if (j.Impact < 0 || j.Impact > std::max<int64_t>(j.Frames, 1) - 1)
    return P::fail("impact must address a frame inside the join");
  if (!j.Direction.empty() && j.Direction != "left" && j.Direction != "right" && j.Direction != "up" &&
      j.Direction != "down")
    return P::fail("unknown join direction");
  return {std::move(j), ""};
}

std::string subjectText(const std::optional<SubjectPlate>& plate) {
  if (!plate) return "";
  // Starts with a space, because sceneText appends it straight after the previous option.
  return " subject=" + quote(subjectJSON(*plate));
}

std::string sceneText(const SceneComposition& c) {
  std::string s = "scene " + quote(c.ID) + " frames=" + std::to_string(c.Frames) +
                  " fps=" + std::to_string(c.FPS) + " layout=" + c.Layout +
                  " photos=" + quote(photosJSON(c.Photos));
  // Empty lists are left out, so a plain scene stays short and reads back with no events or props.
  if (!c.Events.empty()) s += " events=" + quote(eventsJSON(c.Events));
  if (!c.Props.empty()) s += " props=" + quote(propsJSON(c.Props));
  s += subjectText(c.Subject);
  return s + "\n";
}

std::string joinText(const JoinOp& j) {
  // Impact is written even when it is 0, since parseJoin refuses a join without it.
  std::string s = "join after=" + quote(j.After) + " effect=" + j.Effect +
                  " frames=" + std::to_string(j.Frames) + " impact=" + std::to_string(j.Impact) +
                  " fps=" + std::to_string(j.FPS);
  // Source and direction are optional in parseJoin, so they appear only when set; a source of 0
  // still counts as set.
  if (j.SourcePhoto) s += " source=" + std::to_string(*j.SourcePhoto);
  if (!j.Direction.empty()) s += " direction=" + j.Direction;
  return s + "\n";
}

// ---- paths ----------------------------------------------------------------------

StillOp MapStillPaths(const std::function<std::string(const std::string&)>& mapper, const StillOp& op) {
  // Works on a copy, so the caller's operation keeps its old paths.
  StillOp out = op;
  // For a parsed scene this path equals that of the first photo, and the two are mapped by
  // separate calls. The mapper must give the same answer for the same path, or they drift apart.
  out.Path = mapper(op.Path);
  if (out.Composition) {
    SceneComposition& c = *out.Composition;
    if (c.Subject) c.Subject->Path = mapper(c.Subject->Path);
    for (auto& p : c.Photos) p.Path = mapper(p.Path);
    for (auto& p : c.Props) p.Path = mapper(p.Path);
  }
  return out;
}

}  // namespace vux::vuro
