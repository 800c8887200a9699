// The edit plan: an edit document validated against its probed media and laid
// out on the output timeline. Normalize builds it, MergePlans joins several
// into one, and its queries answer shots, transitions, output times and the
// time maps. A plan is a plain value that owns its lists.
//
// Times of placed items are output seconds; In and Out of a segment are
// seconds of its source file.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vuro/doc.h"
#include "vuro/probe.h"

namespace vux::vuro {

// x rounded to the millisecond, halves away from zero.
inline double roundMillis(double x) { return std::round(x * 1000) / 1000; }

// What an input file is to the render.
enum SourceRole : int64_t {
  RoleMain = 0,        // the source video and every clip's video
  RolePrepend = 1,
  RoleAppend = 2,
  RoleOverlay = 3,     // overlay images and the brand logo
  RoleMusic = 4,
  RoleInsert = 5,
  RoleStill = 6,       // stills and the further photos of a scene
  RoleBackground = 7,  // the presentation background
};

struct Source {
  std::string Path;  // as written in the document; also its probe's key
  SourceRole Role = RoleMain;
  MediaProbe Probe;
  bool operator==(const Source&) const = default;
};

// A transition between shots, or a scene join (which carries all fields).
struct Transition {
  std::optional<int64_t> SourcePhoto;
  std::string Direction;
  int64_t Impact = 0;
  std::string Type;
  double Dur = 0;
  bool operator==(const Transition&) const = default;
};

// A cut of 0 seconds, the default when a document names no transition.
inline Transition defaultTransition() {
  Transition t;
  t.Type = "cut";
  return t;
}

inline constexpr int MaxScenePhotos = 16;

struct Segment {
  std::optional<SubjectPlate> Subject;
  std::vector<SceneProp> Props;  // a clip line's props
  std::string SceneID;           // scene still or named clip
  bool Muted = false;
  std::optional<SceneComposition> Composition;
  // Source index of each photo of Composition (entry 0 the scene's own still);
  // entries past the photo count are 0.
  std::array<int64_t, MaxScenePhotos> PhotoSources{};
  std::string Layout;  // a clip line's layout
  std::optional<vuro::Presentation> Presentation;
  int64_t BackgroundSourceIdx = 0;
  int64_t SourceIdx = 0;
  double In = 0;
  double Out = 0;
  std::string Frame;  // fill, fit, split or empty (never face after planning)
  std::optional<Point> Focus;
  std::optional<Point> Focus2;
  std::optional<Point> FocusEnd;
  std::string Motion;  // zoom, zoomout, pan or empty

  double Dur() const { return Out - In; }
  bool operator==(const Segment&) const = default;
};

struct PlacedText {
  std::string Text;
  double Start = 0;
  double Dur = 0;
  std::string Pos;
  int64_t Size = 0;
  std::string Color;
  bool operator==(const PlacedText&) const = default;
};

struct PlacedCaption {
  std::string Text;
  double Start = 0;
  double Dur = 0;
  bool operator==(const PlacedCaption&) const = default;
};

struct PlacedOverlay {
  int64_t SourceIdx = 0;
  double Start = 0;
  double Dur = 0;  // 0: to the end of the video
  std::string Pos;
  double Scale = 0;
  double Opacity = 0;
  bool operator==(const PlacedOverlay&) const = default;
};

struct PlacedCard {
  std::string Type;
  double Start = 0;
  double Dur = 0;
  std::string Primary;
  std::string Sub;
  std::vector<std::string> Items;
  std::string Accent;
  std::string Pos;
  std::string Speaker;
  bool operator==(const PlacedCard&) const = default;
};

struct PlacedInsert {
  int64_t SourceIdx = 0;
  double Start = 0;
  double Dur = 0;
  double From = 0;  // in-point in the insert's own file
  std::string Mode;
  std::string Pos;
  double Scale = 0;
  std::string Shape;
  bool operator==(const PlacedInsert&) const = default;
};

struct PlacedChapter {
  std::string Title;
  double Start = 0;
  bool operator==(const PlacedChapter&) const = default;
};

struct Grade {
  double Exposure = 0;
  double Brightness = 0;
  double Contrast = 1;
  double Saturation = 1;
  double Gamma = 1;
  bool operator==(const Grade&) const = default;
};
// Exposure 0, brightness 0, contrast 1, saturation 1, gamma 1.
inline constexpr Grade IdentityGrade{};

struct HSLAdjust {
  std::string Band;
  double Hue = 0;
  double Sat = 0;
  double Lum = 0;
  bool operator==(const HSLAdjust&) const = default;
};

struct MusicBed {
  int64_t SourceIdx = 0;
  double Start = 0;  // offset into the track
  std::string Style;
  double Level = 0;
  bool LevelSet = false;
  double Duck = 0;
  bool DuckSet = false;
  double FadeOut = 0;
  bool FadeOutSet = false;
  bool operator==(const MusicBed&) const = default;
};

struct LoudnessTarget {
  double TargetLufs = 0;
  double TruePeakDb = 0;
  bool operator==(const LoudnessTarget&) const = default;
};

struct CaptionSpec {
  std::string Color;
  std::string Style;
  std::vector<std::string> Keywords;
  std::string Accent;
  std::string Pos;
  int64_t Size = 0;
  std::string Font;
  std::string Case;
  bool operator==(const CaptionSpec&) const = default;
};

struct Brand {
  std::string Name;
  std::string Accent;
  std::string Font;
  bool operator==(const Brand&) const = default;
};

struct SpeakerMap {
  std::string Label;
  std::string Name;
  std::string Side;
  std::string Color;
  std::string Chip;  // never empty after planning ("intro" by default)
  bool operator==(const SpeakerMap&) const = default;
};

// The result of SourceToOutput.
struct SourceTime {
  bool Inside = false;  // the time lies in a kept segment
  double Output = 0;    // output seconds
  bool operator==(const SourceTime&) const = default;
};

// The result of snapSourceToOutput.
struct SnappedTime {
  std::string Warning;  // empty when the time was kept
  double Output = 0;
  bool operator==(const SnappedTime&) const = default;
};

struct Plan {
  // Key i: the scene join between segment i - 1 and segment i.
  std::map<int64_t, vuro::Transition> Joins;
  std::vector<Source> Sources;
  std::vector<Segment> Segments;
  vuro::Transition Transition = defaultTransition();  // between shots
  std::vector<PlacedText> Texts;
  std::vector<PlacedCaption> CaptionLines;
  std::vector<PlacedOverlay> Overlays;
  vuro::Grade Grade = IdentityGrade;
  std::vector<HSLAdjust> HSL;
  double FadeIn = 0;
  double FadeOut = 0;
  std::optional<MusicBed> Music;
  std::optional<LoudnessTarget> Normalize;
  std::optional<CaptionSpec> Captions;
  std::optional<vuro::Brand> Brand;
  std::vector<SpeakerMap> Speakers;
  std::vector<PlacedCard> Cards;
  std::vector<PlacedInsert> Inserts;
  std::vector<PlacedChapter> Chapters;
  int64_t W = 0;
  int64_t H = 0;
  double FPS = 0;
  std::string Fit;  // cover or contain
  std::vector<std::string> Warnings;

  bool operator==(const Plan&) const = default;

  // ---- queries and time maps (pure reads) ----

  // Segment i continues segment i - 1: both plain footage of one source
  // meeting within 1.5 ms.
  bool contiguous(int64_t i) const;
  // The transition into segment i: a 0 s cut at the edges and inside a shot,
  // else the join recorded for i or the default.
  vuro::Transition TransitionBefore(int64_t i) const;
  // The photo of segment i's composition that a single-photo full scene after
  // it reveals, or -1.
  int64_t RevealPhoto(int64_t i) const;
  // Runs of contiguous segments; every index once, in order.
  std::vector<std::vector<int64_t>> Shots() const;
  // Output length in seconds, transitions overlapping.
  double OutputDuration() const;
  // Output time at which segment i starts (the whole length for i >= n).
  double SegmentOutputStart(int64_t i) const;
  // The segment showing at output time t (the outgoing one during an
  // overlap), or -1.
  int64_t segmentAtOutput(double t) const;
  // Where time x of source 0 lands in the output.
  SourceTime SourceToOutput(double x) const;
  // SourceToOutput with the warning text for a time in a removed span.
  SnappedTime snapSourceToOutput(double x) const;
  // Output time t on the web editor's timeline, which has no overlaps.
  double OutputToWeb(double t) const;

  // Formats one message and appends it to Warnings.
  template <typename... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) {
    Warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
};

// Probes by file path, exactly as the document writes it.
using ProbeMap = std::map<std::string, MediaProbe>;

// The planner. w/h below 1 let the canvas come from the reference probe; fit
// is "", "cover" or "contain"; fps 0 or less lets the rate come from the
// scenes or the reference probe. Throws vux::Error ("NAME:LINE: message")
// on the first problem it cannot repair; every repair is one warning in the
// plan, in the order of the planner's steps. Keeps no state between calls.
Plan Normalize(const Doc& doc, const ProbeMap& probes, int64_t w, int64_t h, std::string_view fit,
               double fps);

// The class of a role for source de-duplication when merging: "video",
// "overlay", "music", "insert", "still", "background", or the number.
std::string sourceRoleClass(SourceRole role);

struct MergeResult {
  std::shared_ptr<const vuro::Plan> Plan;
  std::vector<std::string> Warnings;  // where a clip's own settings were overruled
};

// Joins planned clips, in play order, into one project plan. Absent plans and
// plans without segments are skipped; a single remaining plan is returned
// as it is. Throws vux::Error "nothing to merge" when none remains. The
// inputs are left unchanged.
MergeResult MergePlans(const std::vector<std::shared_ptr<const Plan>>& plans);

}  // namespace vux::vuro
