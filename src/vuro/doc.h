// The edit document: one .vuro script held in memory as an ordered list of
// operations, each a plain record of its own kind that remembers its line.
//
// Everything here is plain data. Optional parts (points, compositions,
// subject plates) are held by value, so a copied document can be changed
// without touching the one it was copied from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vux::vuro {

// A point in fractions of a frame's width and height, (0.5, 0.5) the centre.
// JSON keys "x" and "y"; script text "X,Y".
struct Point {
  double X = 0;
  double Y = 0;
  bool operator==(const Point&) const = default;
};

struct GradeParam {
  std::string Key;
  double Val = 0;
  bool operator==(const GradeParam&) const = default;
};

// ---- photo scenes and their parts ------------------------------------------

struct ScenePhoto {
  std::string Path;              // "path"
  std::optional<Point> Focus;    // "focus", left out when absent
  std::string Frame;             // "frame": fill or fit, left out when empty
  std::string Motion;            // "motion": none, zoom, zoomout, pan; left out when empty
  bool operator==(const ScenePhoto&) const = default;
};

// One step of a Beat Sheet reveal.
struct SheetEvent {
  int64_t Photo = 0;       // "photo"
  int64_t StartFrame = 0;  // "startFrame"
  bool Full = false;       // "full"
  bool operator==(const SheetEvent&) const = default;
};

// A cut-out foreground video: picture in the top half, alpha mask in the
// bottom half, each half 9:16.
struct SubjectPlate {
  std::string Path;   // "path"
  int64_t Frames = 0; // "frames"
  int64_t FPS = 0;    // "fps"
  bool operator==(const SubjectPlate&) const = default;
};

// A sprite animated over a scene or a named clip, cut from an image atlas.
struct SceneProp {
  std::string ID;           // "id"
  std::string Path;         // "path"
  std::string Name;         // "name", left out when empty
  std::string Action;       // "action"
  int64_t StartFrame = 0;   // "startFrame"
  int64_t Frames = 0;       // "frames"
  bool Beat = false;        // "beat", left out when false
  double X = 0;             // "x"
  double Y = 0;             // "y"
  double Size = 0;          // "size"
  std::string Layer;        // "layer": front or behind
  bool Flip = false;        // "flip", left out when false
  int64_t Columns = 0;      // "columns"
  int64_t Rows = 0;         // "rows"
  int64_t Count = 0;        // "count"
  double AspectRatio = 0;   // "aspectRatio", left out when 0
  bool Card = false;        // "card", left out when false
  bool operator==(const SceneProp&) const = default;
};

// A frame-exact photo composition carried by a scene line.
struct SceneComposition {
  std::optional<SubjectPlate> Subject;  // "subject", left out when absent
  std::vector<SheetEvent> Events;       // "events", left out when empty
  std::string ID;                       // "id"
  std::string Layout;                   // "layout"
  int64_t Frames = 0;                   // "frames"
  int64_t FPS = 0;                      // "fps"
  std::vector<ScenePhoto> Photos;       // "photos", always written
  std::vector<SceneProp> Props;         // "props", left out when empty
  bool operator==(const SceneComposition&) const = default;
};

// How still photos are staged. A zero record is all-empty; the statement's
// defaults come from DefaultPresentation().
struct Presentation {
  std::string BackgroundKind;   // "backgroundKind", left out when empty ("video" or empty)
  std::string Layout;           // "layout"
  std::string BackgroundColor;  // "backgroundColor", left out when empty
  std::string BackgroundPath;   // "backgroundPath", left out when empty
  double Tilt = 0;              // "tilt", always written
  std::string Animation;        // "animation", left out when empty
  bool operator==(const Presentation&) const = default;
};

// The defaults of a presentation statement: instant, #e8e5dc, tilt 0, none.
Presentation DefaultPresentation();

// ---- operations -------------------------------------------------------------

struct SourceOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  bool operator==(const SourceOp&) const = default;
};

struct PrependOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  bool operator==(const PrependOp&) const = default;
};

struct AppendOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  bool operator==(const AppendOp&) const = default;
};

struct CutOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  double Start = 0;
  double End = 0;
  std::string Frame;  // "", fill, fit, split, face
  std::optional<Point> Focus;
  std::optional<Point> Focus2;
  std::optional<Point> FocusEnd;
  std::string Comment;
  bool operator==(const CutOp&) const = default;
};

struct DeleteOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  double Start = 0;
  double End = 0;
  std::string Comment;
  bool operator==(const DeleteOp&) const = default;
};

struct TransitionOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Type;
  double Dur = 0;
  bool operator==(const TransitionOp&) const = default;
};

struct FadeOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  bool In = false;
  double Dur = 0;
  bool operator==(const FadeOp&) const = default;
};

struct GradeOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::vector<GradeParam> Params;
  bool operator==(const GradeOp&) const = default;
};

struct GradeHSLOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Band;
  double Hue = 0;
  double Sat = 0;
  double Lum = 0;
  bool operator==(const GradeHSLOp&) const = default;
};

struct MusicOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  double Start = 0;
  std::string Style;
  double Level = 0;
  bool LevelSet = false;
  double Duck = 0;
  bool DuckSet = false;
  double FadeOut = 0;
  bool FadeOutSet = false;
  bool operator==(const MusicOp&) const = default;
};

struct NormalizeOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  double Target = -16;
  bool TargetSet = false;
  double Peak = -1.5;
  bool PeakSet = false;
  bool operator==(const NormalizeOp&) const = default;
};

// A still image shown for a time, or (with a composition) a photo scene.
struct StillOp {
  std::optional<SceneComposition> Composition;
  std::string Path;
  double Dur = 0;
  std::optional<Point> Focus;
  std::string Motion;
  std::string Frame;
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Comment;
  bool operator==(const StillOp&) const = default;
};

struct InsertOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  double At = 0;
  bool SrcTime = false;
  double For = 0;
  double From = 0;
  std::string Mode;
  std::string Pos;
  double Scale = 0;
  std::string Shape;
  bool operator==(const InsertOp&) const = default;
};

struct TextOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Text;
  double At = 0;
  bool SrcTime = false;
  double For = 0;
  std::string Pos;
  int64_t Size = 0;
  std::string Color;
  std::string Comment;
  bool operator==(const TextOp&) const = default;
};

struct OverlayOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  double From = 0;
  bool SrcTime = false;
  double For = 0;
  std::string Pos;
  double Scale = 0;
  double Opacity = 0;
  bool operator==(const OverlayOp&) const = default;
};

struct CaptionsOp {
  std::string Color;
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Style;
  std::vector<std::string> Keywords;
  std::string Accent;
  std::string Pos;
  int64_t Size = 0;
  std::string Font;
  std::string Case;
  bool operator==(const CaptionsOp&) const = default;
};

struct CaptionLineOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Text;
  double At = 0;
  bool SrcTime = false;
  double For = 0;
  std::string Comment;
  bool operator==(const CaptionLineOp&) const = default;
};

struct BrandOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Name;
  std::string Logo;
  std::string Accent;
  std::string Font;
  std::string LogoPos;
  double LogoScale = 0;
  bool operator==(const BrandOp&) const = default;
};

struct SpeakerOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Label;
  std::string Name;
  std::string Side;
  std::string Color;
  std::string Chip;
  bool operator==(const SpeakerOp&) const = default;
};

struct CardOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Type;
  std::string Primary;
  double At = 0;
  bool SrcTime = false;
  double For = 0;
  std::string Sub;
  std::vector<std::string> Items;
  std::string Accent;
  std::string Pos;
  std::string Speaker;
  std::string Comment;
  bool operator==(const CardOp&) const = default;
};

struct ChapterOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Title;
  double At = 0;
  bool SrcTime = false;
  std::string Comment;
  bool operator==(const ChapterOp&) const = default;
};

// The transition after a photo scene.
struct JoinOp {
  std::optional<int64_t> SourcePhoto;  // "sourcePhoto", left out when absent
  int64_t Line = 0;                    // not in the JSON
  int64_t opLine() const { return Line; }
  std::string After;                   // "after"
  std::string Effect;                  // "effect"
  int64_t Frames = 0;                  // "frames"
  int64_t Impact = 0;                  // "impact"
  int64_t FPS = 0;                     // "fps"
  std::string Direction;               // "direction", left out when empty
  bool operator==(const JoinOp&) const = default;
};

struct PresentationOp {
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  Presentation P;
  bool operator==(const PresentationOp&) const = default;
};

// A window of a video file as one piece of the timeline.
struct ClipOp {
  std::optional<SubjectPlate> Subject;
  std::string Layout;
  int64_t Line = 0;
  int64_t opLine() const { return Line; }
  std::string Path;
  double Start = 0;
  double End = 0;
  std::string ID;
  int64_t Frames = 0;
  int64_t FPS = 0;
  std::string Frame;
  std::optional<Point> Focus;
  std::vector<SceneProp> Props;
  bool Muted = false;
  bool operator==(const ClipOp&) const = default;

  // Frames / FPS when FPS >= 1, else End - Start.
  double duration() const;
};

// One operation: a closed set of 24 kinds, told apart by their type.
using Op = std::variant<SourceOp, PrependOp, AppendOp, CutOp, DeleteOp, TransitionOp, FadeOp,
                        GradeOp, GradeHSLOp, MusicOp, NormalizeOp, StillOp, InsertOp, TextOp,
                        OverlayOp, CaptionsOp, CaptionLineOp, BrandOp, SpeakerOp, CardOp,
                        ChapterOp, JoinOp, PresentationOp, ClipOp>;

// The 1-based line the op came from (or whatever line its builder gave it).
int64_t opLine(const Op& op);

struct Doc {
  std::vector<Op> Ops;
  std::string Name;

  // The Path of the first SourceOp, or "" when there is none.
  std::string SourcePath() const;
  bool operator==(const Doc&) const = default;
};

// ---- fixed value tables -----------------------------------------------------

inline constexpr std::array<std::string_view, 7> positions = {
    "top", "bottom", "center", "top-left", "top-right", "bottom-left", "bottom-right"};
inline constexpr std::array<std::string_view, 4> motions = {"none", "zoom", "zoomout", "pan"};
inline constexpr std::array<std::string_view, 4> cutFrames = {"fill", "fit", "split", "face"};
inline constexpr std::array<std::string_view, 2> speakerSides = {"left", "right"};
inline constexpr std::array<std::string_view, 4> cardTypes = {"callout", "quote", "list", "title"};
inline constexpr std::array<std::string_view, 3> cardPositions = {"center", "top", "bottom"};
inline constexpr std::array<std::string_view, 3> insertModes = {"cutaway", "pip", "swap"};
inline constexpr std::array<std::string_view, 2> insertShapes = {"rect", "circle"};
inline constexpr std::array<std::string_view, 4> chipModes = {"intro", "turns", "always", "off"};
inline constexpr std::array<std::string_view, 2> captionCases = {"keep", "upper"};
inline constexpr std::array<std::string_view, 9> joinTypes = {
    "cut", "xfade", "fadeblack", "wipe", "push", "snap-zoom", "card-deal", "hero-expand", "panel-reveal"};
inline constexpr std::array<std::string_view, 6> transitionTypes = {"cut",  "xfade", "fadeblack",
                                                                    "wipe", "push",  "snap-zoom"};
inline constexpr std::array<std::string_view, 4> musicStyles = {"podcast", "documentary", "promo",
                                                                "ambient"};

// HSL band name -> one-letter code used when the grade is rendered.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> hslBands = {{
    {"reds", "r"}, {"yellows", "y"}, {"greens", "g"}, {"cyans", "c"}, {"blues", "b"}, {"magentas", "m"}}};

struct GradeRange {
  std::string_view Key;
  double Lowest;
  double Highest;
  double Identity;
};
inline constexpr std::array<GradeRange, 5> gradeRanges = {{
    {"exposure", -3, 3, 0},
    {"brightness", -1, 1, 0},
    {"contrast", 0, 3, 1},
    {"saturation", 0, 3, 1},
    {"gamma", 0.1, 3, 1},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> colorNames = {{
    {"white", "#ffffff"}, {"black", "#000000"}, {"red", "#ff0000"}, {"green", "#008000"},
    {"blue", "#0000ff"}, {"yellow", "#ffff00"}, {"orange", "#ffa500"}, {"cyan", "#00ffff"},
    {"magenta", "#ff00ff"}, {"gray", "#808080"}, {"grey", "#808080"}}};

// Whether v is one of the table's values (exact match).
template <std::size_t N>
constexpr bool inTable(const std::array<std::string_view, N>& table, std::string_view v) {
  for (auto t : table)
    if (t == v) return true;
  return false;
}

// The range of a grade key, or nullptr for an unknown key.
const GradeRange* gradeRange(std::string_view key);
// The one-letter code of an HSL band, or "" for an unknown band.
std::string_view hslBandCode(std::string_view band);
// The hex value of a colour name, or "" for an unknown name.
std::string_view colorHex(std::string_view name);

}  // namespace vux::vuro
