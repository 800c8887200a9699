// BuildProject: the main track, inserts, texts, overlays, cards, captions
// and the music bed as editor items, with the warnings of what they lose.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/unicode.h"
#include "vuro/catalog.h"
#include "vuro/compile.h"
#include "vuro/scene_json.h"
#include "vuro/webexport/geometry.h"
#include "vuro/webexport/webexport.h"

namespace vux::vuro {

namespace {

using json::Value;

// Texts for the warning list. Build pushes the plan-wide ones once each, before the tracks are
// made; the ones raised per segment or insert are not deduplicated, so two subject shots give the
// same line twice.
constexpr std::string_view kWarnGrade =
    "gamma / HSL grading is not representable in the web editor — carried as a vuroGrade field (web preview "
    "will differ)";
constexpr std::string_view kWarnFades =
    "fade in/out are not representable in the web editor timeline — re-render with the CLI to keep them";
constexpr std::string_view kWarnSpeakers =
    "speaker name chips are burned by the CLI render only — carried as vuroTreatment on the first clip";
constexpr std::string_view kWarnChapters =
    "chapter markers are MP4 metadata the web editor cannot show — carried as vuroChapters on the project";
constexpr std::string_view kWarnSubject =
    "Subject pop-out is preserved in VURO and rendered MP4; this editable web export does not reproduce it";
constexpr std::string_view kWarnComposition =
    "photo composition preserved as metadata; use rendered MP4 for faithful playback";
constexpr std::string_view kWarnBillboard =
    "Billboard composition preserved as metadata; use rendered MP4 for faithful playback";
constexpr std::string_view kWarnProps = "video overlays preserved as metadata; use rendered MP4 for faithful playback";
constexpr std::string_view kWarnSplitCut =
    "transitions into or out of a split-screen segment are hard cuts in the web editor";
constexpr std::string_view kWarnSwapCrossesCut =
    "a swap insert crosses a cut — the web editor keeps the first shot in the window for the whole insert";
constexpr std::string_view kWarnNoCaptionItem =
    "captions need the transcript to become an editable caption item — this export burns nothing and shows none";
constexpr std::string_view kWarnMusic =
    "the web editor has no ducking — the music bed exports at a flat reduced volume (carried as vuroMix); render "
    "with the CLI for the ducked mix";

// The volume of the music bed in the editor (it cannot duck).
constexpr double kMusicVolume = 0.4;

// A colour name of the edit language as #rrggbb; any other text unchanged.
std::string mappedColor(const std::string& c) {
  std::string_view hex = colorHex(c);
  return hex.empty() ? c : std::string(hex);
}

// llround rounds halves away from zero: 2.5 frames become 3.
int64_t roundToFrames(double x) { return int64_t(std::llround(x)); }

// The keys are capitalised, unlike the editor's own. SourcePhoto is written as null when it is
// unset, so the key is present either way.
Value transitionJSON(const Transition& t) {
  Value v = Value::object();
  v["SourcePhoto"] = t.SourcePhoto ? Value(*t.SourcePhoto) : Value();
  v["Direction"] = t.Direction;
  v["Impact"] = t.Impact;
  v["Type"] = t.Type;
  v["Dur"] = t.Dur;
  return v;
}

// Exact comparison with the neutral values. A grade that differs in gamma alone passes this test
// as changed, yet effectsOf still returns an empty table for it, because gamma has no key there.
bool gradeIsIdentity(const Grade& g) {
  return g.Exposure == 0 && g.Brightness == 0 && g.Contrast == 1 && g.Saturation == 1 && g.Gamma == 1;
}

// The editable part of the grade, or an empty table.
Value effectsOf(const Grade& g) {
  Value fx = Value::object();
  if (gradeIsIdentity(g)) return fx;
  auto clamp2 = [](double v) { return std::max(0.0, std::min(2.0, v)); };
  // Exposure doubles the light per unit and brightness is an offset from 1, so both fold into one
  // factor. Exposure 1 with brightness -0.25 gives 2 * 0.75 = 1.5; with brightness 0.1 it gives
  // 2.2, which is cut to 2.
  const double b = clamp2(std::pow(2.0, g.Exposure) * (g.Brightness + 1));
  const double c = clamp2(g.Contrast);
  const double s = clamp2(g.Saturation);
  // A factor of exactly 1 leaves its key out. Exposure 1 with brightness -0.5 cancels to 1 and
  // writes no brightness, so the table can be empty even for a changed grade.
  if (b != 1) fx["brightness"] = roundMillis(b);
  if (c != 1) fx["contrast"] = roundMillis(c);
  if (s != 1) fx["saturation"] = roundMillis(s);
  return fx;
}

// Collects the items of one project. Build sets the shared effects, mainTrack lays the segments
// end to end and counts their frames in total_, and the other steps hang timed items above or
// beside them. The plan and options are held by reference and must outlive the builder. Build
// moves the collected parts into its result, so a builder serves for one call.
class Builder {
 public:
  Builder(const Plan& plan, const WebExportOpts& opts) : plan_(plan), opts_(opts) {
    // The editor timeline runs at a whole frame rate: 29.97 becomes 30 and 23.976 becomes 24. A
    // rate that rounds below 1 falls back to 30.
    const int64_t r = roundToFrames(plan.FPS);
    fps_ = r < 1 ? 30 : r;
  }

  WebProject Build();

 private:
  // Frames of a span of output time (start, dur) on the editor's timeline.
  std::pair<int64_t, int64_t> span(double start, double dur) const {
    // Both ends are mapped, and the length is their difference, not dur, because the mapping may
    // stretch a span. Start and length are rounded apart, so their sum can miss the rounded end by
    // a frame: at 30 fps, 0.48 to 0.96 gives from 14 and length 14, while the end alone rounds to
    // 29. A very short span still gets one frame.
    const double a = plan_.OutputToWeb(start);
    const double b = plan_.OutputToWeb(start + dur);
    return {roundToFrames(a * double(fps_)), std::max<int64_t>(1, roundToFrames((b - a) * double(fps_)))};
  }
  int64_t segmentFrames(const Segment& seg) const {
    // Rounded per segment so that neighbours meet without gap or overlap. The sum may differ from
    // the rounded total: three segments of 1.01 s at 30 fps make 90 frames, though 3.03 s alone
    // would round to 91.
    return std::max<int64_t>(1, roundToFrames(seg.Dur() * double(fps_)));
  }
  // The index is used unchecked, so callers must pass a valid position in Sources.
  const Source& source(int64_t idx) const { return plan_.Sources[size_t(idx)]; }
  bool isStill(int64_t idx) const { return source(idx).Role == RoleStill; }

  // Draws a fresh id on each call, so the order in which items are made decides which id each one
  // gets.
  Value newItem(std::string_view type, int64_t from, int64_t frames) const {
    Value it = Value::object();
    it["id"] = opts_.NewID();
    it["type"] = std::string(type);
    it["from"] = from;
    it["durationInFrames"] = frames;
    return it;
  }
  // These times are seconds within the source file, while from and durationInFrames count frames
  // on the timeline.
  void setVideoKeys(Value& it, const std::string& url, const Source& s, double startFrom, bool muted) const {
    it["videoUrl"] = url;
    it["videoDurationInSeconds"] = roundMillis(s.Probe.Duration);
    it["videoStartFromInSeconds"] = roundMillis(startFrom);
    it["muted"] = muted;
  }
  void warn(std::string_view w) { warnings_.emplace_back(w); }

  Value presentationOnImage(const Presentation& p) const;
  Value presentationOnBillboard(const Segment& seg) const;
  Value compositionJSON(const Segment& seg) const;
  Value propsJSON(const std::vector<SceneProp>& props) const;

  void mainTrack();
  void imageItem(size_t i, const Segment& seg, const std::string& url, const std::string& frame);
  void videoItem(size_t i, const Segment& seg, const std::string& url, const std::string& frame);
  void inserts();
  void texts();
  void overlays();
  void cards();
  void music();

  const Plan& plan_;
  const WebExportOpts& opts_;
  int64_t fps_ = 30;
  // While mainTrack runs this is also the start of the next segment. Overlays, captions and music
  // read the finished sum.
  int64_t total_ = 0;  // frames of the main track
  // Set once by Build before mainTrack and copied onto main-track clips and the lower half of a
  // split. Inserts and swap windows do not get it.
  Value effects_ = Value::object();
  std::vector<std::string> warnings_;
  // Remembers that at least one transition was dropped beside a split, so the warning appears once
  // however many there were.
  bool splitCutDropped_ = false;

  // Texts, image overlays, cards and the caption item share this track, in that order.
  Value overlaysTrack_ = Value::array();
  Value pipTrack_ = Value::array();
  Value brollTrack_ = Value::array();
  Value video2Track_ = Value::array();
  Value video1Track_ = Value::array();
  Value audioTrack_ = Value::array();
};

Value Builder::presentationOnImage(const Presentation& p) const {
  Value v = Value::object();
  v["layout"] = p.Layout;
  v["backgroundColor"] = mappedColor(p.BackgroundColor);
  v["tilt"] = p.Tilt;
  v["animation"] = p.Animation;
  // Written for video backgrounds only, so a missing key means another kind. The billboard form
  // writes the kind whenever it has a presentation.
  if (p.BackgroundKind == "video") v["backgroundKind"] = "video";
  if (!p.BackgroundPath.empty()) v["backgroundUrl"] = opts_.URLFor(p.BackgroundPath);
  return v;
}

Value Builder::presentationOnBillboard(const Segment& seg) const {
  Value v = Value::object();
  v["layout"] = "billboard";
  // A billboard segment may have no presentation; then the layout name is all that is written.
  if (seg.Presentation) {
    const Presentation& p = *seg.Presentation;
    v["backgroundColor"] = mappedColor(p.BackgroundColor);
    v["backgroundKind"] = p.BackgroundKind;
    if (!p.BackgroundPath.empty()) v["backgroundUrl"] = opts_.URLFor(p.BackgroundPath);
  }
  return v;
}

Value Builder::propsJSON(const std::vector<SceneProp>& props) const {
  Value list = Value::array();
  for (const SceneProp& p : props) {
    // The whole record is kept and only its path is replaced, so the document names a URL instead
    // of a local file.
    Value v = json::ToValue(p);
    v["path"] = opts_.URLFor(p.Path);
    list.push_back(std::move(v));
  }
  return list;
}

// The composition with its photos and props pointing at their URLs: photo k
// is the source the segment assigns to it. The subject plate is not part of
// the editable export (a warning says so) and keeps its record as it is.
Value Builder::compositionJSON(const Segment& seg) const {
  // Dereferenced without a test: callers check seg.Composition first.
  const SceneComposition& c = *seg.Composition;
  Value v = json::ToValue(c);
  Value& photos = v["photos"];
  // Bounded by the photo list and by MaxScenePhotos, so PhotoSources needs an entry for each k
  // below both.
  for (size_t k = 0; k < c.Photos.size() && k < size_t(MaxScenePhotos); ++k)
    photos[k]["path"] = opts_.URLFor(source(seg.PhotoSources[k]).Path);
  if (!c.Props.empty()) v["props"] = propsJSON(c.Props);
  return v;
}

void Builder::imageItem(size_t i, const Segment& seg, const std::string& url, const std::string& frame) {
  const Source& s = source(seg.SourceIdx);
  // The item starts where the main track ends so far. mainTrack adds the same segmentFrames value
  // after this method returns.
  Value it = newItem("image", total_, segmentFrames(seg));
  it["imgUrl"] = url;
  if (frame == "fit") it["objectFit"] = "contain";
  else it["frame"] = stillFrameJSON(plan_.W, plan_.H, seg, s.Probe.W, s.Probe.H);
  if (!effects_.empty()) it["effects"] = effects_;
  if (seg.Presentation) {
    it["vuroPresentation"] = presentationOnImage(*seg.Presentation);
    // The index counts from 0 and the message from 1, so the first segment is reported as scene 1.
    warnings_.push_back(fmt::format(
        "Photo presentation on scene {} is preserved as metadata; render with VURO for its frame, background and "
        "animation.",
        i + 1));
  }
  if (seg.Composition) {
    it["vuroComposition"] = compositionJSON(seg);
    warn(kWarnComposition);
  }
  // The transition after this item is the one before the next segment. For the last segment the
  // index passed equals the number of segments.
  const Transition t = plan_.TransitionBefore(int64_t(i) + 1);
  // A join recorded in the plan is kept even with zero duration. A still carries vuroJoin next to
  // transitionAfter, while a video gets it only when the editor has no name for the type.
  if (plan_.Joins.count(int64_t(i) + 1) || t.Dur > 0) it["vuroJoin"] = transitionJSON(t);
  if (t.Dur > 0) {
    if (std::string_view name = webTransitionName(t.Type); !name.empty()) {
      it["transitionAfter"] = Value{{"type", std::string(name)}, {"durationInSeconds", t.Dur}};
    } else {
      warnings_.push_back(fmt::format("{} transition preserved as metadata; editor preview uses a cut", t.Type));
    }
  }
  video1Track_.push_back(std::move(it));
}

void Builder::videoItem(size_t i, const Segment& seg, const std::string& url, const std::string& frame) {
  const Source& s = source(seg.SourceIdx);
  Value it = newItem("video", total_, segmentFrames(seg));
  setVideoKeys(it, url, s, seg.In, seg.Muted);
  if (seg.Layout == "billboard") {
    it["vuroPresentation"] = presentationOnBillboard(seg);
    warn(kWarnBillboard);
  }
  if (frame == "split") {
    // Without focus points the top half looks at the left quarter of the picture and the bottom
    // half at the right quarter, both at mid height.
    const Point top = seg.Focus.value_or(Point{0.25, 0.5});
    const Point bottom = seg.Focus2.value_or(Point{0.75, 0.5});
    // Each crop is computed for a window of full width and half height, so 1080 x 1920 gives two
    // windows of 1080 x 960 and neither half is stretched.
    const int64_t halfH = plan_.H / 2;
    it["frame"] = Value{{"src", rectJSON(focusSrcRect(s.Probe.W, s.Probe.H, plan_.W, halfH, top.X, top.Y))},
                        {"dst", rectJSON({0, 0, 1, 0.5})},
                        {"fit", "cover"}};
    // The copy takes the URL, start and length set so far, which keeps both halves in step. It
    // needs its own id, and it is muted so that the sound is not heard twice. Effects are added to
    // it here because the upper item receives them only further down.
    Value lower = it;
    lower["id"] = opts_.NewID();
    lower["muted"] = true;
    lower["frame"] =
        Value{{"src", rectJSON(focusSrcRect(s.Probe.W, s.Probe.H, plan_.W, halfH, bottom.X, bottom.Y))},
              {"dst", rectJSON({0, 0.5, 1, 0.5})},
              {"fit", "cover"}};
    if (!effects_.empty()) lower["effects"] = effects_;
    video2Track_.push_back(std::move(lower));
  } else if (frame == "fit") {
    it["objectFit"] = "contain";
  } else if (seg.Focus) {
    Value f = Value::object();
    f["src"] = rectJSON(focusSrcRect(s.Probe.W, s.Probe.H, plan_.W, plan_.H, seg.Focus->X, seg.Focus->Y));
    f["fit"] = "cover";
    // With an end point the crop moves from src to srcEnd. FocusEnd is read only in this branch,
    // so it has no effect without Focus or in a split or fitted frame.
    if (seg.FocusEnd)
      f["srcEnd"] =
          rectJSON(focusSrcRect(s.Probe.W, s.Probe.H, plan_.W, plan_.H, seg.FocusEnd->X, seg.FocusEnd->Y));
    it["frame"] = std::move(f);
  } else {
    it["objectFit"] = "cover";
  }

  // The speakers belong to the whole plan, so they ride on segment 0 and later clips do not repeat
  // them.
  if (i == 0 && !plan_.Speakers.empty()) {
    Value speakers = Value::array();
    for (const SpeakerMap& sp : plan_.Speakers)
      speakers.push_back(
          Value{{"Label", sp.Label}, {"Name", sp.Name}, {"Side", sp.Side}, {"Color", sp.Color}, {"Chip", sp.Chip}});
    it["vuroTreatment"] = Value{{"speakers", std::move(speakers)}};
  }
  if (!effects_.empty()) it["effects"] = effects_;
  // The same condition decides kWarnGrade in Build. Keep the two in step, or the field and its
  // warning will disagree.
  if (plan_.Grade.Gamma != 1 || !plan_.HSL.empty()) {
    Value hsl;  // null without adjustments
    for (const HSLAdjust& a : plan_.HSL)
      hsl.push_back(Value{{"Band", a.Band}, {"Hue", a.Hue}, {"Sat", a.Sat}, {"Lum", a.Lum}});
    it["vuroGrade"] = Value{{"gamma", plan_.Grade.Gamma}, {"hsl", std::move(hsl)}};
  }
  const Transition t = plan_.TransitionBefore(int64_t(i) + 1);
  if (t.Dur > 0) {
    // The next segment matters too, because the transition would lead into two items on separate
    // tracks. The bounds test covers the last segment, which has no successor.
    const bool nextSplit =
        i + 1 < plan_.Segments.size() && SegmentFrame(plan_, plan_.Segments[i + 1]) == "split";
    if (frame == "split" || nextSplit) {
      // Neither transitionAfter nor vuroJoin is written in this case; the cut is reported once at
      // the end of mainTrack.
      splitCutDropped_ = true;
    } else if (std::string_view name = webTransitionName(t.Type); !name.empty()) {
      it["transitionAfter"] = Value{{"type", std::string(name)}, {"durationInSeconds", t.Dur}};
    } else {
      it["vuroJoin"] = transitionJSON(t);
      warnings_.push_back(fmt::format("{} transition is preserved as metadata; editor preview uses a cut", t.Type));
    }
  }
  if (!seg.Props.empty()) {
    it["vuroProps"] = propsJSON(seg.Props);
    warn(kWarnProps);
  }
  if (seg.Composition) {
    it["vuroComposition"] = compositionJSON(seg);
    warn(kWarnComposition);
  }
  video1Track_.push_back(std::move(it));
}

void Builder::mainTrack() {
  for (size_t i = 0; i < plan_.Segments.size(); ++i) {
    const Segment& seg = plan_.Segments[i];
    const std::string url = opts_.URLFor(source(seg.SourceIdx).Path);
    if (seg.Subject) warn(kWarnSubject);
    const std::string frame = SegmentFrame(plan_, seg);
    if (isStill(seg.SourceIdx)) imageItem(i, seg, url, frame);
    else videoItem(i, seg, url, frame);
    // Must follow the item, which reads total_ as its start. At 30 fps, segments of 2 s and 1.5 s
    // start at frames 0 and 60 and leave total_ at 105.
    total_ += segmentFrames(seg);
  }
  if (splitCutDropped_) warn(kWarnSplitCut);
}

void Builder::inserts() {
  for (const PlacedInsert& ins : plan_.Inserts) {
    const Source& s = source(ins.SourceIdx);
    const std::string url = opts_.URLFor(s.Path);
    auto [from, frames] = span(ins.Start, ins.Dur);
    // Inserts are sorted by file extension, unlike main-track segments, which go by the role of
    // their source.
    const bool image = isImagePath(s.Path);
    Value it = newItem(image ? "image" : "video", from, frames);
    if (image) it["imgUrl"] = url;
    else setVideoKeys(it, url, s, ins.From, true);
    // Only a pip insert is placed in a window. In other modes, swap included, the insert fills the
    // picture.
    if (ins.Mode == "pip") {
      it["frame"] = Value{{"dst", rectJSON(pipDstRect(ins, plan_.W, plan_.H, s.Probe.W, s.Probe.H))},
                          {"fit", "cover"},
                          {"shape", ins.Shape}};
    } else {
      it["objectFit"] = "cover";
    }
    brollTrack_.push_back(std::move(it));
    if (ins.Mode != "swap") continue;

    // The window keeps showing the shot the insert starts in.
    const int64_t g = plan_.segmentAtOutput(ins.Start);
    // No segment plays at that time, so there is no shot to show. The insert itself is already on
    // its track.
    if (g < 0) continue;
    const Segment& shot = plan_.Segments[size_t(g)];
    const Source& m = source(shot.SourceIdx);
    const std::string url2 = opts_.URLFor(m.Path);
    const bool still = m.Role == RoleStill;
    Value win = newItem(still ? "image" : "video", from, frames);
    const double shotStart = plan_.SegmentOutputStart(g);
    // Turns output time into source time: an insert at 12 s over a shot that starts at 10 s with
    // In 30 begins at 12 - 10 + 30 = 32 s. The window is muted because the main track already
    // plays this sound.
    if (still) win["imgUrl"] = url2;
    else setVideoKeys(win, url2, m, ins.Start - shotStart + shot.In, true);
    win["frame"] = Value{{"dst", rectJSON(pipDstRect(ins, plan_.W, plan_.H, m.Probe.W, m.Probe.H))},
                         {"fit", "cover"},
                         {"shape", ins.Shape}};
    pipTrack_.push_back(std::move(win));
    // Allows 0.05 s of overrun. For a shot from 10 s to 14 s, an insert ending at 14.04 s passes
    // and one ending at 14.1 s warns.
    if (ins.Start + ins.Dur > shotStart + shot.Dur() + 0.05) warn(kWarnSwapCrossesCut);
  }
}

void Builder::texts() {
  for (const PlacedText& t : plan_.Texts) {
    auto [from, frames] = span(t.Start, t.Dur);
    Value it = newItem("text", from, frames);
    it["text"] = t.Text;
    it["color"] = mappedColor(t.Color);
    WebPercent at;
    // An unknown position name is not an error: the text keeps the default coordinates of
    // WebPercent.
    if (auto p = webPositions().find(t.Pos); p != webPositions().end()) at = p->second;
    it["x"] = at.x;
    it["y"] = at.y;
    it["fontSize"] = t.Size;
    it["textAlign"] = "center";
    overlaysTrack_.push_back(std::move(it));
  }
}

void Builder::overlays() {
  for (const PlacedOverlay& ov : plan_.Overlays) {
    const Source& s = source(ov.SourceIdx);
    const std::string url = opts_.URLFor(s.Path);
    const int64_t from = roundToFrames(plan_.OutputToWeb(ov.Start) * double(fps_));
    // A duration of zero or less means until the end of the main track, so mainTrack must have
    // run. With total_ 300 and a start at frame 90 the overlay lasts 210 frames. A start at or
    // past the end gives no positive length, and the item below is raised to one frame.
    const int64_t length = ov.Dur > 0 ? span(ov.Start, ov.Dur).second : total_ - from;
    Value it = newItem("image", from, std::max<int64_t>(1, length));
    const OverlaySpot spot = overlayPlacement(ov, plan_.W, plan_.H, s.Probe.W, s.Probe.H);
    it["imgUrl"] = url;
    it["overlayMode"] = true;
    it["opacity"] = ov.Opacity;
    // The centre becomes a percentage of the output size: 540 of a width of 1080 gives 50.
    it["x"] = round4(spot.cx / double(plan_.W) * 100);
    it["y"] = round4(spot.cy / double(plan_.H) * 100);
    it["scale"] = round4(spot.rel);
    // The position and scale as the plan states them, kept because x, y and scale above hold only
    // the computed result.
    it["vuroOverlay"] = Value{{"pos", ov.Pos}, {"scale", ov.Scale}};
    overlaysTrack_.push_back(std::move(it));
  }
}

void Builder::cards() {
  const std::string brandAccent = plan_.Brand ? plan_.Brand->Accent : "";
  const std::string brandFont = plan_.Brand ? plan_.Brand->Font : "";
  for (const PlacedCard& c : plan_.Cards) {
    auto [from, frames] = span(c.Start, c.Dur);
    Value it = newItem("card", from, frames);
    it["kind"] = c.Type;
    it["primary"] = c.Primary;
    it["pos"] = c.Pos;
    if (!c.Sub.empty()) it["secondary"] = c.Sub;
    if (!c.Items.empty()) it["items"] = c.Items;
    if (!c.Speaker.empty()) it["speaker"] = c.Speaker;
    // The card's own accent wins over the brand's. With neither, the key is left out.
    if (std::string accent = mappedColor(c.Accent.empty() ? brandAccent : c.Accent); !accent.empty())
      it["accent"] = accent;
    if (!brandFont.empty()) it["fontFamily"] = brandFont;
    overlaysTrack_.push_back(std::move(it));
  }
}

void Builder::music() {
  if (!plan_.Music) return;
  const Source& s = source(plan_.Music->SourceIdx);
  const std::string url = opts_.URLFor(s.Path);
  // Spans the whole main track from frame 0, so total_ must be final by now.
  Value it = newItem("audio", 0, total_);
  it["audioUrl"] = url;
  it["audioDurationInSeconds"] = roundMillis(s.Probe.Duration);
  it["audioStartFromInSeconds"] = roundMillis(plan_.Music->Start);
  it["volume"] = kMusicVolume;
  it["vuroMix"] = Value{{"style", plan_.Music->Style}};
  warn(kWarnMusic);
  audioTrack_.push_back(std::move(it));
}

// The order matters: effects_ must be set before mainTrack copies it, and total_ must be complete
// before overlays, captionItem and music use it. Ids are drawn in the same sequence, items first,
// then tracks, then the project.
WebProject Builder::Build() {
  effects_ = effectsOf(plan_.Grade);
  if (plan_.Grade.Gamma != 1 || !plan_.HSL.empty()) warn(kWarnGrade);
  if (plan_.FadeIn > 0 || plan_.FadeOut > 0) warn(kWarnFades);
  if (!plan_.Speakers.empty()) warn(kWarnSpeakers);
  if (!plan_.Chapters.empty()) warn(kWarnChapters);

  mainTrack();
  inserts();
  texts();
  overlays();
  cards();

  const std::string brandAccent = plan_.Brand ? plan_.Brand->Accent : "";
  const std::string brandFont = plan_.Brand ? plan_.Brand->Font : "";
  // The warning is for one case only: captions are wanted, but neither a transcript nor caption
  // lines exist. An item that is missing for another reason, such as no words in the kept ranges,
  // stays silent.
  if (auto cap = captionItem(plan_, opts_, total_, brandAccent, brandFont)) {
    overlaysTrack_.push_back(std::move(*cap));
  } else if (plan_.Captions && plan_.Captions->Style != "none" && !opts_.Transcript &&
             plan_.CaptionLines.empty()) {
    warn(kWarnNoCaptionItem);
  }
  music();

  Value tracks = Value::array();
  // Empties the member it is given. Tracks passed with true appear even without items; the others
  // are dropped when empty.
  auto addTrack = [&](std::string_view name, Value& items, bool always) {
    if (!always && items.empty()) return;
    Value t = Value::object();
    t["id"] = opts_.NewID();
    t["name"] = std::string(name);
    t["items"] = std::move(items);
    tracks.push_back(std::move(t));
  };
  addTrack("Overlays", overlaysTrack_, true);
  addTrack("Picture in picture", pipTrack_, false);
  addTrack("B-roll", brollTrack_, false);
  addTrack("Video Track 2", video2Track_, false);
  addTrack("Video Track 1", video1Track_, true);
  addTrack("Audio Track 1", audioTrack_, true);

  const std::string now = opts_.Now();
  // Summed from the exact segment lengths, not from total_, and rounded up to whole seconds below:
  // 12.2 s is written as 13.
  double seconds = 0;
  for (const Segment& seg : plan_.Segments) seconds += seg.Dur();

  Value root = Value::object();
  root["id"] = opts_.NewID();
  root["name"] = opts_.ProjectName;
  root["createdAt"] = now;
  root["updatedAt"] = now;
  root["project"] = Value{{"name", opts_.ProjectName},
                          {"resolution", Value{{"width", plan_.W}, {"height", plan_.H}}},
                          {"durationInSeconds", std::ceil(seconds)}};
  root["fps"] = double(fps_);
  root["tracks"] = std::move(tracks);
  root["groups"] = Value::array();
  Value chapters;  // null without chapters
  // Chapter starts stay in seconds, moved to the editor's timeline. The first push_back turns the
  // null value into an array.
  for (const PlacedChapter& c : plan_.Chapters)
    chapters.push_back(Value{{"title", c.Title}, {"startSec", plan_.OutputToWeb(c.Start)}});
  root["vuroChapters"] = std::move(chapters);
  return {std::move(root), std::move(warnings_)};
}

}  // namespace

// Matches the exact lower-case names. An empty result makes the caller keep the transition as
// metadata and add a warning.
std::string_view webTransitionName(std::string_view type) {
  if (type == "xfade") return "crossfade";
  if (type == "fadeblack") return "fade-to-black";
  if (type == "wipe") return "wipe";
  return {};
}

bool isImagePath(std::string_view path) {
  static constexpr std::string_view exts[] = {".jpg", ".jpeg", ".png", ".webp", ".gif",
                                              ".heic", ".heif", ".bmp", ".tif", ".tiff"};
  // Lower-casing lets "photo.JPG" match ".jpg"; the dot is part of the compared text.
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  return std::find(std::begin(exts), std::end(exts), ext) != std::end(exts);
}

std::optional<json::Value> captionItem(const Plan& plan, const WebExportOpts& opts, int64_t totalFrames,
                                       const std::string& brandAccent, const std::string& brandFont) {
  std::string style;
  // Caption settings in the plan decide alone, even when their style is empty, which then means no
  // item. Without them CaptionStyle applies, and "clean" stands in when that is empty but the plan
  // has caption lines.
  if (plan.Captions) style = plan.Captions->Style;
  else style = opts.CaptionStyle.empty() && !plan.CaptionLines.empty() ? "clean" : opts.CaptionStyle;
  if (!opts.Transcript && plan.CaptionLines.empty()) return std::nullopt;
  if (style.empty() || style == "none" || totalFrames < 1) return std::nullopt;

  Value segments = Value::array();
  // The transcript is matched to source 0 only. Segments cut from other sources add no range, and
  // a still in first place rules the transcript out.
  if (opts.Transcript && !plan.Sources.empty() && plan.Sources[0].Role != RoleStill) {
    std::vector<Range> ranges;
    for (const Segment& seg : plan.Segments)
      if (seg.SourceIdx == 0) ranges.push_back({seg.In, seg.Out});
    if (!ranges.empty()) {
      // The slice is cut to the kept ranges in segment order. Its times are then mapped to the
      // editor's timeline like other output times.
      const Transcript sliced = opts.Transcript->SliceForRanges(ranges, plan.Transition.Dur);
      for (const TranscriptSegment& ts : sliced.Segments) {
        Value e = Value::object();
        e["start"] = plan.OutputToWeb(ts.StartS);
        e["end"] = plan.OutputToWeb(ts.EndS);
        e["text"] = ts.Text;
        if (!ts.Speaker.empty()) e["speaker"] = ts.Speaker;
        if (!ts.Words.empty()) {
          Value words = Value::array();
          for (const WordTiming& w : ts.Words)
            words.push_back(
                Value{{"start", plan.OutputToWeb(w.StartS)}, {"end", plan.OutputToWeb(w.EndS)}, {"text", w.Text}});
          e["words"] = std::move(words);
        }
        segments.push_back(std::move(e));
      }
    }
  }
  // The plan's own lines follow the transcript's segments as they come; the two are neither sorted
  // nor merged.
  for (const PlacedCaption& c : plan.CaptionLines)
    segments.push_back(
        Value{{"start", plan.OutputToWeb(c.Start)}, {"end", plan.OutputToWeb(c.Start + c.Dur)}, {"text", c.Text}});
  // Nothing has been drawn from NewID yet, so returning here uses up no id.
  if (segments.empty()) return std::nullopt;

  Value it = Value::object();
  it["id"] = opts.NewID();
  it["type"] = "caption";
  it["from"] = 0;
  it["durationInFrames"] = totalFrames;
  it["style"] = style;
  it["segments"] = std::move(segments);
  std::string accent = brandAccent, font = brandFont;
  if (plan.Captions) {
    const CaptionSpec& cs = *plan.Captions;
    if (!cs.Keywords.empty()) it["keywords"] = cs.Keywords;
    if (!cs.Color.empty()) it["color"] = mappedColor(cs.Color);
    if (!cs.Pos.empty()) it["pos"] = cs.Pos;
    if (cs.Size > 0 && plan.W > 0 && plan.H > 0) {
      try {
        const double scriptH = double(TreatmentCatalog().ScriptHeight);
        // Scales the size by width against 1080 and by the catalog's script height against the
        // output height. If H equals that script height, size 60 stays 60 at width 1080 and
        // becomes 30 at width 540. The result is at least 6, and the guard above keeps H from
        // dividing by zero.
        const double size = double(cs.Size) * double(plan.W) * scriptH / (1080.0 * double(plan.H));
        it["fontSize"] = std::max<int64_t>(6, roundToFrames(size));
      } catch (const Error&) {
        // Without the catalog the editor uses the style's own size.
      }
    }
    // Other values leave the key out, so the style decides the letter case.
    if (cs.Case == "keep") it["uppercase"] = false;
    else if (cs.Case == "upper") it["uppercase"] = true;
    // Accent and font from the caption settings replace the brand's, which remain the fallback.
    if (!cs.Accent.empty()) accent = cs.Accent;
    if (!cs.Font.empty()) font = cs.Font;
  }
  if (!accent.empty()) it["accent"] = mappedColor(accent);
  if (!font.empty()) it["fontFamily"] = font;
  return it;
}

WebProject BuildProject(const Plan& plan, const WebExportOpts& opts) {
  // Checked before any work, because calling an empty std::function would throw
  // std::bad_function_call midway. Transcript and CaptionStyle may stay unset.
  if (opts.ProjectName.empty() || !opts.URLFor || !opts.Now || !opts.NewID)
    throw Error("internal: WebExportOpts requires ProjectName, URLFor, Now, and NewID");
  return Builder(plan, opts).Build();
}

}  // namespace vux::vuro
