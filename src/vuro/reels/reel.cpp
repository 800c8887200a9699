// ReelText and ReelDoc: a reel plan checked and printed as an edit script,
// either as still lines with one global transition or, as soon as the plan
// asks for anything frame-exact, as scene and clip lines joined pairwise.
#include "vuro/reels/reel.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vuro/layouts.h"
#include "vuro/reels/reel_detail.h"
#include "vuro/scene.h"
#include "vuro/script.h"
#include "vuro/script_detail.h"
#include "vuro/statements.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using detail::goQuote;

namespace {

// One checkedReel carries the decisions from checking to writing. ReelText runs the checks in a
// fixed order: scene durations and roles come first, because the transition limits, the joins and
// the total length are derived from them. The writers then append to a single string, in scene
// form with a join per neighbouring pair or in still form with one shared transition, followed by
// title, captions, brand, music and fades. Some values are still checked while writing, and any
// failure throws before text is returned. ReelDoc parses the result through parseBuiltText.
constexpr size_t kMaxReelScenes = 20;
constexpr std::string_view kStoryRoles[] = {"hook", "context", "development", "reveal", "close"};

// Consulted twice: checkJoins refuses these effects next to a video scene, and EffectImpact puts
// their impact on the last frame.
bool photoOnlyEffect(std::string_view e) { return e == "card-deal" || e == "hero-expand" || e == "panel-reveal"; }

std::string joinedIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); i++) out += (i ? ", " : "") + ids[i];
  return out;
}

// What the checking pass fixes for the writing pass.
struct checkedReel {
  // Borrowed from MoodByID and set before any check runs; ReelText throws when it is null, so the
  // passes dereference it freely.
  const Mood* mood = nullptr;
  int64_t fps = 30;
  bool scenes = false;            // the scene form
  // Milliseconds for photos at first; in the scene form checkLength replaces the values with
  // whole-frame lengths before anything is written.
  std::vector<double> dur;        // per scene, seconds
  std::vector<std::string> role;  // per scene, its role key
  std::string captionStyle;
  std::string transitionType;  // the global transition (still form)
  double transitionSec = 0;
  // One entry fewer than scenes, entry j standing between scenes j and j + 1. They are filled in
  // both forms, but the still form writes the shared transition instead.
  std::vector<ReelTransition> joins;  // per neighbouring pair
};

void checkScenes(const ReelPlan& plan, checkedReel& r) {
  const double fps = static_cast<double>(r.fps);
  for (size_t i = 0; i < plan.Scenes.size(); i++) {
    const ReelScene& s = plan.Scenes[i];
    const size_t N = i + 1;
    if (s.Path.empty()) throw Errorf("scene {} has no media", N);
    std::string role = reelRoleKey(s.Role);
    double d = s.Dur;
    // Written as a negation so that NaN counts as unset along with zero and negative values. The
    // mood's seconds for the role step in, or 3 when it has no positive value.
    if (!(d > 0)) {
      auto it = r.mood->SceneSeconds.find(role);
      d = it != r.mood->SceneSeconds.end() && it->second > 0 ? it->second : 3;
    }
    if (!s.Kind.empty() && s.Kind != "image" && s.Kind != "video") throw Error("unknown scene kind");
    if (s.Kind == "video") {
      if (!s.Photos.empty() || (!s.Layout.empty() && s.Layout != "full" && s.Layout != "billboard") ||
          (!s.Motion.empty() && s.Motion != "none"))
        throw Error("video scenes support full-frame or billboard, without photo slots or motion");
      if (!std::isfinite(s.SourceInS) || s.SourceInS < 0 || !std::isfinite(s.SourceOutS) ||
          s.SourceInS >= s.SourceOutS)
        throw Error("video needs finite source in/out points");
      // For video the source interval decides the length and replaces any default taken from the
      // mood.
      d = s.SourceOutS - s.SourceInS;
      // The interval must hold at least one frame and a whole number of them. At 30 fps, 2.0 to
      // 4.5 is 75 frames and passes; 2.0 to 4.51 is 75.3 and throws. The tolerances absorb
      // floating-point error.
      if (1 / fps - 0.000000001 > d || std::abs(fps * d - std::round(fps * d)) > 0.00001)
        throw Error("video duration must be an integer number of output frames");
      if (s.Dur > 0 && std::abs(s.Dur - d) > 0.000001) throw Error("video duration must match source interval");
    } else {
      // Both ends matter: exactly 0.5 seconds is allowed, exactly 180 is not. An infinite duration
      // gets past the default above and is stopped here.
      if (!std::isfinite(d) || d < 0.5 || d >= 180) throw Error("invalid photo duration");
      d = txt::roundMs(d);
    }
    // The subject is checked against the layout the scene will really use and its length in
    // frames, so d must be final by now: 1.25 seconds at 30 fps counts as 38. An empty string
    // means no error.
    if (auto e = validateSubject(s.Subject, reelSceneLayout(plan, i),
                                 static_cast<int64_t>(std::round(fps * d)), r.fps);
        !e.empty())
      throw Error(e);
    r.dur.push_back(d);
    r.role.push_back(std::move(role));
  }
}

void checkCaptionStyle(const ReelPlan& plan, checkedReel& r) {
  if (plan.Captions && plan.Captions->Size != 0 && (plan.Captions->Size < 16 || plan.Captions->Size > 120))
    throw Error("caption size must be within 16..120");
  // Later sources win: the mood's style, then CaptionStyle, then Captions->Style. The lookup below
  // covers just a style the plan chose; the mood's own is taken as it is.
  r.captionStyle = r.mood->CaptionStyle;
  bool explicitStyle = false;
  if (!plan.CaptionStyle.empty()) {
    r.captionStyle = plan.CaptionStyle;
    explicitStyle = true;
  }
  if (plan.Captions && !plan.Captions->Style.empty()) {
    r.captionStyle = plan.Captions->Style;
    explicitStyle = true;
  }
  if (explicitStyle && !CaptionStyleByID(r.captionStyle))
    throw Errorf("unknown caption style {} (want one of {})", goQuote(r.captionStyle), joinedIDs(CaptionStyleIDs()));
}

// Picks the shared transition in rising priority: mood, the plan's default in frames, the override
// in seconds. checkScenes must have run, since the durations limit the result.
void checkGlobalTransition(const ReelPlan& plan, checkedReel& r) {
  r.transitionType = r.mood->Transition.Type;
  r.transitionSec = r.mood->Transition.Dur;
  if (plan.DefaultTransition) {
    r.transitionType = plan.DefaultTransition->Type;
    r.transitionSec = static_cast<double>(plan.DefaultTransition->Frames) / static_cast<double>(r.fps);
  }
  if (plan.TransitionOverride) {
    r.transitionType = plan.TransitionOverride->Type;
    r.transitionSec = plan.TransitionOverride->Dur;
    if (!inTable(joinTypes, r.transitionType)) throw Errorf("unknown reel transition {}", goQuote(r.transitionType));
    // Zero length is accepted for a cut alone, and a cut given a length has it reset to zero
    // below.
    if (!std::isfinite(r.transitionSec) || r.transitionSec < 0 || (r.transitionSec == 0 && r.transitionType != "cut"))
      throw Error("invalid reel transition duration");
    if (r.transitionType == "cut") r.transitionSec = 0;
  }
  // With no neighbour there is nothing to join; zero seconds also keeps the still form from
  // printing a transition line.
  if (plan.Scenes.size() == 1) {
    r.transitionType = "cut";
    r.transitionSec = 0;
    return;
  }
  double shortest = *std::min_element(r.dur.begin(), r.dur.end());
  // The same transition serves all pairs, so the shortest scene sets the limit: with 2.5 seconds
  // as the shortest, 2 seconds become 1.125. Rounding down to the millisecond keeps it from
  // passing the limit.
  if (r.transitionSec > 0.45 * shortest) r.transitionSec = std::floor(0.45 * shortest * 1000) / 1000;
}

void checkJoins(const ReelPlan& plan, checkedReel& r) {
  const double fps = static_cast<double>(r.fps);
  for (size_t j = 0; j + 1 < plan.Scenes.size(); j++) {
    const std::string a = reelSceneLayout(plan, j), b = reelSceneLayout(plan, j + 1);
    // Each following assignment outranks the one before: shared transition, layout pair, the
    // plan's default, the scene's own choice. The gallery push is 0.8 seconds, 24 frames at 30
    // fps, while the other two layout joins have fixed frame counts.
    ReelTransition t{std::nullopt, r.transitionType, static_cast<int64_t>(std::round(r.transitionSec * fps)), ""};
    if (a == "stack" && b == "stack") t = {std::nullopt, "card-deal", 12, ""};
    if (a == "gallery" && b == "gallery") t = {std::nullopt, "push", static_cast<int64_t>(std::round(0.8 * fps)), "left"};
    if (b == "push-drift") t = {std::nullopt, "snap-zoom", 10, ""};
    if (plan.DefaultTransition) t = *plan.DefaultTransition;
    if (plan.Scenes[j].TransitionAfter) t = *plan.Scenes[j].TransitionAfter;
    // The direction is printed bare into the join line: only the four words.
    if (!inTable(joinTypes, t.Type) || t.Frames < 0 || t.Frames > 2 * r.fps || (t.Frames == 0) != (t.Type == "cut") ||
        !isJoinDirection(t.Direction))
      throw Error("invalid scene transition");
    // For scenes of 2 and 3 seconds at 30 fps the limit is 2 * 0.45 * 30 = 27 frames, so 40 become
    // 27. The tiny addition stops a product just under a whole number from losing a frame.
    // Shortening gives no warning here.
    auto limit = static_cast<int64_t>(std::floor(std::min(r.dur[j], r.dur[j + 1]) * 0.45 * fps + 0.000000001));
    t.Frames = std::min(t.Frames, limit);
    // Very short video scenes can bring the limit to 0, and a join without frames has to be a cut.
    // The video test follows, so a photo effect reduced to a cut is accepted.
    if (t.Frames == 0) t.Type = "cut";
    if ((plan.Scenes[j].Kind == "video" || plan.Scenes[j + 1].Kind == "video") && photoOnlyEffect(t.Type))
      throw Error("photo-specific transitions cannot join video scenes");
    r.joins.push_back(std::move(t));
  }
}

void checkLength(const ReelPlan& plan, checkedReel& r) {
  const double fps = static_cast<double>(r.fps);
  double length = 0;
  if (r.scenes) {
    // Durations are snapped to whole frames in place, and later passes depend on it: 2.49 seconds
    // at 30 fps is 74.7 frames and becomes 75, or 2.5 seconds. Joins overlap their scenes, so
    // their lengths are taken off the total.
    for (double& d : r.dur) d = std::round(d * fps) / fps;
    for (double d : r.dur) length += d;
    for (const auto& j : r.joins) length -= static_cast<double>(j.Frames) / fps;
  } else {
    for (double d : r.dur) length += d;
    // Three scenes of 4 seconds with a half-second transition last 12 - 2 * 0.5 = 11 seconds.
    length -= static_cast<double>(plan.Scenes.size() - 1) * r.transitionSec;
  }
  // Compared in rounded frames, so 179.99 seconds at 30 fps rounds to 5400 and is refused.
  if (std::round(length * fps) >= 180 * fps) throw Error("the finished reel must be under three minutes");
}

// The camera motion of a scene: its own, else the mood's for its role; an
// empty or unknown motion is "none".
std::string resolvedMotion(const ReelScene& s, const Mood& mood, const std::string& role) {
  std::string m = s.Motion;
  if (m.empty()) {
    auto it = mood.Motion.find(role);
    if (it != mood.Motion.end()) m = it->second;
  }
  return inTable(motions, m) ? m : "none";
}

// The writing pass of the scene form: the scene and clip lines, then the
// joins.
void writeSceneForm(const ReelPlan& plan, const checkedReel& r, std::string& out) {
  const double fps = static_cast<double>(r.fps);
  const size_t n = plan.Scenes.size();
  // An entry stays empty for a video scene; the join loop turns that into a null pointer for
  // ValidatePhotoJoin.
  std::vector<std::optional<SceneComposition>> comps(n);
  std::vector<std::string> ids(n);
  std::set<std::string> used;
  for (size_t i = 0; i < n; i++) {
    const ReelScene& s = plan.Scenes[i];
    const size_t N = i + 1;
    ids[i] = reelSceneID(s, N);
    // The duration was already snapped by checkLength, so rounding just recovers its exact frame
    // count.
    const auto frames = static_cast<int64_t>(std::round(r.dur[i] * fps));
    if (s.Kind == "video") {
      // Props are checked against the longest possible reel, not this scene, because
      // ResolveSceneProps then fits them to the scene's frames.
      if (auto e = ValidateSceneProps(s.Props, 180 * r.fps, r.fps); !e.empty()) throw Errorf("scene {}: {}", N, e);
      // Duplicates throw instead of being renamed. A generated id can clash too: a first scene
      // named "scene-2" collides with an unnamed second scene.
      if (!used.insert(ids[i]).second) throw Errorf("duplicate scene id {}", ids[i]);
      // The framing word is printed bare into the clip line.
      if (!s.Frame.empty() && s.Frame != "fill" && s.Frame != "fit") throw Errorf("scene {}: clip frame must be fill or fit", N);
      ClipOp c;
      c.Subject = s.Subject;
      if (reelSceneLayout(plan, i) == "billboard") c.Layout = "billboard";
      c.Path = s.Path;
      c.Start = s.SourceInS;
      c.End = s.SourceOutS;
      c.ID = ids[i];
      c.Frames = frames;
      c.FPS = r.fps;
      c.Frame = s.Frame;
      // Focus is passed on unless the whole picture is fitted.
      if (s.Frame != "fit") c.Focus = s.Focus;
      c.Props = ResolveSceneProps(s.Props, frames);
      c.Muted = s.Muted;
      out += videoClipText(c);
      continue;
    }
    if (auto e = ValidateSceneProps(s.Props, 180 * r.fps, r.fps); !e.empty()) throw Errorf("scene {}: {}", N, e);
    SceneComposition c;
    c.Subject = s.Subject;
    c.Layout = !s.Layout.empty() ? s.Layout : plan.Presentation ? plan.Presentation->Layout : "full";
    // A stack gathers photos from the stack scenes that follow as well. In other layouts a scene
    // without a photo list falls back to its own path, with the motion resolved from the mood if
    // it names none.
    c.Photos = c.Layout == "stack" ? orderedReelStack(i, plan) : s.Photos;
    if (c.Photos.empty()) c.Photos.push_back({s.Path, s.Focus, s.Frame, resolvedMotion(s, *r.mood, r.role[i])});
    c.ID = ids[i];
    c.Frames = frames;
    c.FPS = r.fps;
    c.Props = ResolveSceneProps(s.Props, frames);
    if (c.Layout == "beat-sheet") {
      // Automatic events need to know how many frames the joins take at either end, which is why
      // checkJoins runs before writing. Events given by the scene are used instead when present.
      int64_t in = i > 0 ? r.joins[i - 1].Frames : 0;
      int64_t outgoing = i + 1 < n ? r.joins[i].Frames : 0;
      c.Events = !s.Events.empty() ? s.Events
                                   : SheetEvents(frames, static_cast<int64_t>(c.Photos.size()), in, outgoing);
    }
    // Validation waits until photos, props and events are filled in, and sceneText must run before
    // c is moved into comps.
    if (auto e = ValidateComposition(c); !e.empty()) throw Errorf("scene {}: {}", N, e);
    if (!used.insert(ids[i]).second) throw Errorf("duplicate scene id {}", ids[i]);
    out += sceneText(c);
    comps[i] = std::move(c);
  }
  // Joins form a second loop because checking one needs the compositions on both sides. Cuts are
  // passed to joinText too.
  for (size_t j = 0; j + 1 < n; j++) {
    const ReelTransition& t = r.joins[j];
    if (auto e = ValidatePhotoJoin(comps[j] ? &*comps[j] : nullptr, comps[j + 1] ? &*comps[j + 1] : nullptr, t.Type,
                                   t.SourcePhoto);
        !e.empty())
      throw Errorf("after scene {}: {}", j + 1, e);
    JoinOp op;
    op.SourcePhoto = t.SourcePhoto;
    op.After = ids[j];
    op.Effect = t.Type;
    op.Frames = t.Frames;
    op.Impact = EffectImpact(t.Type, t.Frames);
    op.FPS = r.fps;
    op.Direction = t.Direction;
    out += joinText(op);
  }
}

void writeStillForm(const ReelPlan& plan, const checkedReel& r, std::string& out) {
  for (size_t i = 0; i < plan.Scenes.size(); i++) {
    const ReelScene& s = plan.Scenes[i];
    out += "still " + quote(s.Path) + " for " + trimFloat(r.dur[i]);
    // Coordinates outside 0..1 are pulled to the nearest edge instead of being refused.
    if (s.Focus) out += " focus=" + formatPoint({clamp(s.Focus->X, 0, 1), clamp(s.Focus->Y, 0, 1)});
    if (std::string m = resolvedMotion(s, *r.mood, r.role[i]); m != "none") out += " motion=" + m;
    if (s.Frame == "fit") out += " frame=fit";
    out += "  # " + r.role[i] + "\n";
  }
  // One line covers all the joins, and a zero length leaves it out.
  if (r.transitionSec > 0) out += "transition " + r.transitionType + " " + trimFloat(r.transitionSec) + "\n";
}

bool singleVideo(const ReelPlan& plan) { return plan.Scenes.size() == 1 && plan.Scenes[0].Kind == "video"; }

// Whether the title card line is written.
bool titleCardWritten(const ReelPlan& plan, const checkedReel& r) {
  std::string first = reelSceneLayout(plan, 0);
  bool on = r.mood->TitleCard && !singleVideo(plan) && first != "beat-sheet" && first != "push-drift";
  // The plan's setting replaces the mood's choice in both directions, but neither can force a card
  // onto a first scene under one second or with a blank title.
  if (plan.Captions && plan.Captions->TitleCard) on = *plan.Captions->TitleCard;
  if (r.dur[0] < 1) on = false;
  return on && !detail::isBlank(plan.Title);
}

void writeCaptions(const ReelPlan& plan, const checkedReel& r, bool title, std::string& out) {
  const size_t n = plan.Scenes.size();
  std::string lines;
  double start = 0;
  for (size_t j = 0; j < n; j++) {
    double hold = r.dur[j];
    // Hold is the time until the next scene begins, so captions do not overlap. Scenes of 4 and 3
    // seconds with a half-second overlap give captions at 0 for 3.5 and at 3.5 for 3.
    if (j + 1 < n) hold -= r.scenes ? static_cast<double>(r.joins[j].Frames) / static_cast<double>(r.fps) : r.transitionSec;
    std::string text = flatten(plan.Scenes[j].Caption);
    if (!text.empty() && r.captionStyle != "none") {
      auto line = [&](double at, double len) {
        lines += "caption " + quote(text) + " at " + trimFloat(txt::roundMs(at)) + " for " + trimFloat(txt::roundMs(len)) + "\n";
      };
      if (j == 0 && title) {
        // The first caption waits for the title card, using the same length ReelText prints for
        // it. A 5-second scene with a half-second overlap leaves 1.5 seconds from second 3; a
        // 4-second one leaves 0.5, under the 0.8 needed, and its caption is dropped.
        double t = std::min(3.0, r.dur[0]);
        if (hold - t >= 0.8) line(start + t, hold - t);
      } else if (hold >= 0.5) {
        line(start, hold);
      }
    }
    // Time moves on even when a scene has no caption or it was dropped, or later captions would
    // come too early.
    start += hold;
  }
  // Lines are gathered first so the style header can be skipped entirely when no caption survived,
  // along with its size, font and colour.
  if (lines.empty()) return;
  out += "captions style=" + r.captionStyle;
  // Size 0 in the plan falls back to the mood; if that is not positive either, no size is printed.
  int64_t size = plan.Captions && plan.Captions->Size != 0 ? plan.Captions->Size : r.mood->CaptionSize;
  if (size > 0) out += fmt::format(" size={}", size);
  if (plan.Captions) {
    if (!plan.Captions->Font.empty()) out += " font=" + quote(plan.Captions->Font);
    if (!plan.Captions->Color.empty()) out += " color=" + quote(plan.Captions->Color);
    if (!plan.Captions->Position.empty()) out += " pos=" + quote(plan.Captions->Position);
  }
  if (auto style = CaptionStyleByID(r.captionStyle); style && style->Uppercase) out += " case=upper";
  out += "\n" + lines;
}

void writeBrand(const ReelPlan& plan, std::string& out) {
  if (!plan.Brand) return;
  const ReelBrand& b = *plan.Brand;
  // Without this a brand whose fields are all empty would print a bare "brand" line.
  if (b.Name.empty() && b.LogoPath.empty() && b.Accent.empty() && b.Font.empty()) return;
  out += "brand";
  if (!b.Name.empty()) out += " name=" + quote(flatten(b.Name));
  if (!b.LogoPath.empty()) out += " logo=" + quote(b.LogoPath);
  if (!b.Accent.empty()) {
    // The accent is printed bare: it must read as one colour.
    auto c = normalizeColor(b.Accent);
    // The normalised form is used just for its error; the line carries the accent as the plan
    // wrote it.
    if (!c.ok()) throw Error(c.err);
    out += " accent=" + b.Accent;
  }
  if (!b.Font.empty()) out += " font=" + quote(b.Font);
  out += "\n";
}

}  // namespace

// Matching is exact, so "Hook" or an empty role becomes "development". The result is both the key
// into the mood's tables and the remark on a still line, which keeps free text out of the script.
std::string reelRoleKey(std::string_view role) {
  for (auto r : kStoryRoles)
    if (r == role) return std::string(role);
  return "development";
}

bool isJoinDirection(std::string_view d) {
  return d.empty() || d == "left" || d == "right" || d == "up" || d == "down";
}

int64_t reelFPS(const ReelPlan& plan) { return plan.FPS > 0 ? plan.FPS : 30; }

std::string reelSceneLayout(const ReelPlan& plan, size_t index) {
  const ReelScene& s = plan.Scenes[index];
  const std::string presented = plan.Presentation ? plan.Presentation->Layout : "";
  // Video knows two layouts: billboard, chosen by the scene or inherited when it names none, and
  // full for everything else. The index must be within Scenes.
  if (s.Kind == "video")
    return s.Layout == "billboard" || (s.Layout.empty() && presented == "billboard") ? "billboard" : "full";
  if (!s.Layout.empty()) return s.Layout;
  if (plan.Presentation) return presented;
  return "full";
}

std::string reelSceneID(const ReelScene& scene, size_t position) {
  return scene.ID.empty() ? fmt::format("scene-{}", position) : scene.ID;
}

std::vector<ScenePhoto> orderedReelStack(size_t index, const ReelPlan& plan) {
  std::vector<ScenePhoto> out;
  // Collection stops at three photos or at the first scene that is not a stack. For stack, stack,
  // full, index 0 yields two photos and index 1 yields one.
  for (size_t k = index; k < plan.Scenes.size() && out.size() < 3 && reelSceneLayout(plan, k) == "stack"; k++) {
    const ReelScene& s = plan.Scenes[k];
    // A matching entry in the scene's own photo list is preferred, since it has its own focus,
    // framing and motion; otherwise one is built from the scene's fields.
    auto it = std::find_if(s.Photos.begin(), s.Photos.end(), [&](const ScenePhoto& p) { return p.Path == s.Path; });
    out.push_back(it != s.Photos.end() ? *it : ScenePhoto{s.Path, s.Focus, s.Frame, s.Motion});
  }
  return out;
}

std::vector<SceneProp> ResolveSceneProps(const std::vector<SceneProp>& props, int64_t frames) {
  std::vector<SceneProp> out = props;
  for (SceneProp& p : out) {
    // Length is cut before the start is moved, because the start depends on it. In a 60-frame
    // scene, a 30-frame prop starting at 50 moves to 30, and a 90-frame one becomes 60 starting at
    // 0.
    p.Frames = std::min(p.Frames, frames);
    p.StartFrame = std::max<int64_t>(0, std::min(p.StartFrame, frames - p.Frames));
  }
  return out;
}

// A push or photo effect lands on its last frame, others at the midpoint: 12 frames give 11 for
// "push" and 6 for "xfade". A cut has no frames and gives 0.
int64_t EffectImpact(std::string_view effect, int64_t frames) {
  if (frames <= 0) return 0;
  if (effect == "push" || photoOnlyEffect(effect)) return frames - 1;
  return frames / 2;
}

std::string flatten(std::string_view text) { return detail::collapseSpace(text); }

bool UsesPhotoScenes(const ReelPlan& plan) {
  // A default transition is counted in frames, so it alone selects the scene form. A scene does so
  // with video, over 8 seconds, or with props, photos, a layout or its own transition; the "full"
  // and "instant" presentations do not.
  if (plan.DefaultTransition) return true;
  if (plan.Presentation && plan.Presentation->Layout != "full" && plan.Presentation->Layout != "instant") return true;
  for (const ReelScene& s : plan.Scenes)
    if (s.Kind == "video" || s.Dur > 8 || !s.Props.empty() || !s.Photos.empty() || !s.Layout.empty() ||
        s.TransitionAfter)
      return true;
  return false;
}

std::string ReelText(const ReelPlan& plan) {
  checkedReel r;
  r.fps = reelFPS(plan);
  if (plan.Presentation && !plan.Presentation->BackgroundKind.empty() && plan.Presentation->BackgroundKind != "image" &&
      plan.Presentation->BackgroundKind != "video")
    throw Error("invalid background kind");
  r.mood = MoodByID(plan.Mood);
  if (!r.mood) throw Errorf("unknown mood {} (want one of {})", goQuote(plan.Mood), joinedIDs(MoodIDs()));
  if (plan.Scenes.empty()) throw Error("a reel needs at least one scene");
  if (plan.Scenes.size() > kMaxReelScenes) throw Errorf("a reel has at most {} scenes", kMaxReelScenes);
  // The form must be known before checkLength, which measures and snaps durations differently for
  // each.
  r.scenes = UsesPhotoScenes(plan);
  checkScenes(plan, r);
  checkCaptionStyle(plan, r);
  checkGlobalTransition(plan, r);
  checkJoins(plan, r);
  checkLength(plan, r);

  std::string out = "# reel: " + r.mood->ID + "\n";
  // In the still form a "full" presentation is left out, while the scene form prints whichever
  // layout was given.
  if (plan.Presentation && (r.scenes || plan.Presentation->Layout != "full")) {
    if (!photoLayout(plan.Presentation->Layout)) throw Error("presentation must be full or instant");
    out += presentationText(*plan.Presentation);
  }
  if (r.scenes) {
    writeSceneForm(plan, r, out);
  } else {
    writeStillForm(plan, r, out);
  }
  bool title = titleCardWritten(plan, r);
  if (title) out += "card title " + quote(flatten(plan.Title)) + " at 0 for " + trimFloat(std::min(3.0, r.dur[0])) + "\n";
  writeCaptions(plan, r, title, out);
  writeBrand(plan, out);
  if (!plan.MusicPath.empty()) {
    // The start is checked only when there is music to play, and a start of 0 is not printed.
    if (!std::isfinite(plan.MusicStart) || plan.MusicStart < 0 || plan.MusicStart > 86400)
      throw Error("music start must be within 0..86400 seconds");
    out += "music " + quote(plan.MusicPath) + " style=" + r.mood->MusicStyle;
    if (plan.MusicStart > 0) out += " start=" + trimFloat(plan.MusicStart);
    out += "\n";
  }
  // A reel made of a single video gets no fades at either end.
  if (!singleVideo(plan)) {
    out += "fade in " + trimFloat(0.3) + "\n";
    if (r.mood->FadeOut > 0) out += "fade out " + trimFloat(r.mood->FadeOut) + "\n";
  }
  return out;
}

BuiltDoc ReelDoc(const ReelPlan& plan) {
  BuiltDoc b;
  // Text is filled before parsing, since the document is read back from it.
  b.Text = ReelText(plan);
  b.Doc = parseBuiltText(b.Text, plan.Name.empty() ? "reel.vuro" : plan.Name, "reel");
  return b;
}

// Shared with the music video builder. The parser's exception is wrapped while still being
// handled, so the new error keeps the cause and the full text that was refused.
Doc parseBuiltText(const std::string& text, const std::string& name, std::string_view what) {
  try {
    return ParseText(text, name);
  } catch (const std::exception& e) {
    throw UnparsedDocError(fmt::format("internal: the {} document does not parse: {}", what, e.what()),
                           std::current_exception(), text);
  }
}

}  // namespace vux::vuro
