// Reels: a reel plan (photo and video scenes paced by a catalog mood) turned
// into edit-script text and parsed back into a document; the beat sync that
// moves a reel's scene changes onto the beats of its music; and the timing
// of composed reels (frame-exact scenes, joins, props, Beat Sheet reveals).
//
// Everything here is pure computation on values: no files, no processes, no
// shared state beyond the read-only catalog. Failures throw vux::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "vuro/catalog.h"
#include "vuro/doc.h"

namespace vux::vuro {

// A join between two reel scenes.
struct ReelTransition {
  std::optional<int64_t> SourcePhoto;  // "sourcePhoto": outgoing photo a reveal grows from
  std::string Type;                    // "type": join effect
  int64_t Frames = 0;                  // "frames": output frames
  std::string Direction;               // "direction", left out when empty
  bool operator==(const ReelTransition&) const = default;
};

struct ReelBrand {
  std::string Name;      // "name"
  std::string Accent;    // "accent": a colour
  std::string Font;      // "font"
  std::string LogoPath;  // "logo_path"
  bool operator==(const ReelBrand&) const = default;
};

struct ReelCaptionSettings {
  std::optional<bool> TitleCard;  // "titleCard"
  std::string Style;              // "style"
  std::string Font;               // "font"
  std::string Color;              // "color"
  int64_t Size = 0;               // "size": 16..120 when set
  std::string Position;           // "position"
  bool operator==(const ReelCaptionSettings&) const = default;
};

struct ReelScene {
  std::optional<SubjectPlate> Subject;          // "subject"
  std::vector<SheetEvent> Events;               // "events": explicit Beat Sheet schedule
  std::string Kind;                             // "kind": "" or "image" (photo), "video"
  double SourceInS = 0;                         // "source_in_s": video window start
  double SourceOutS = 0;                        // "source_out_s": video window end
  bool Muted = false;                           // "muted"
  std::vector<SceneProp> Props;                 // "props"
  std::string ID;                               // "id": "" = "scene-N"
  std::string Layout;                           // "layout": a photo layout
  std::vector<ScenePhoto> Photos;               // "photos"
  std::optional<ReelTransition> TransitionAfter;  // "transitionAfter"
  std::string Role;                             // "role": hook, context, development, reveal, close
  std::string Path;                             // "path": the scene's main media file
  std::optional<Point> Focus;                   // "focus"
  std::string Motion;                           // "motion": none, zoom, zoomout, pan
  std::string Frame;                            // "frame": fill or fit
  double Dur = 0;                               // "duration_s": 0 = the mood's time for the role
  std::string Caption;                          // "caption"
  bool operator==(const ReelScene&) const = default;
};

struct ReelPlan {
  int64_t FPS = 0;  // 0 or negative = 30
  std::optional<ReelTransition> DefaultTransition;
  std::optional<vuro::Presentation> Presentation;
  std::optional<ReelCaptionSettings> Captions;
  std::string Name;   // document name; "" = "reel.vuro"
  std::string Title;  // title-card text; blank = none
  std::string Mood;   // catalog mood id
  std::vector<ReelScene> Scenes;
  std::string MusicPath;  // "" = no music
  double MusicStart = 0;  // seconds into the music, 0..86400
  std::optional<ReelBrand> Brand;
  std::string CaptionStyle;  // "" = the mood's
  std::optional<vuro::MoodTransition> TransitionOverride;
};

// A builder's printed text that the edit-script parser refused: what() is
// "internal: the ... document does not parse: <parser message>"; the parser's
// error is the cause; text() is the printed script.
class UnparsedDocError : public Error {
 public:
  UnparsedDocError(std::string message, std::exception_ptr cause, std::string text)
      : Error(std::move(message), std::move(cause)), text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct BuiltDoc {
  vuro::Doc Doc;
  std::string Text;
};

// The whole edit script of a reel; throws the first failed check.
std::string ReelText(const ReelPlan& plan);
// ReelText parsed under the plan's Name ("reel.vuro" when empty). A text the
// parser refuses throws UnparsedDocError.
BuiltDoc ReelDoc(const ReelPlan& plan);
// Whether the plan needs frame-exact scene and join lines instead of still
// lines and one global transition.
bool UsesPhotoScenes(const ReelPlan& plan);

int64_t reelFPS(const ReelPlan& plan);
// The layout a scene is drawn with (see the rules in reel.cpp).
std::string reelSceneLayout(const ReelPlan& plan, size_t index);
// The scene's ID, or "scene-N" with its 1-based position.
std::string reelSceneID(const ReelScene& scene, size_t position);
// The photos of a Photo Stack scene: one per stack scene from index on, at
// most 3.
std::vector<ScenePhoto> orderedReelStack(size_t index, const ReelPlan& plan);
// A copy of props fitted into a scene of frames frames.
std::vector<SceneProp> ResolveSceneProps(const std::vector<SceneProp>& props, int64_t frames);
// The frame inside a join where its effect hits.
int64_t EffectImpact(std::string_view effect, int64_t frames);
// Words joined by single blanks (runs of Unicode white space collapsed).
std::string flatten(std::string_view text);

// ---- beat sync and timing ----------------------------------------------------

struct ResolvedProp {
  std::string ID;           // "id"
  int64_t StartFrame = 0;   // "startFrame"
  int64_t Frames = 0;       // "frames"
  int64_t ImpactFrame = 0;  // "impactFrame"
  bool Synced = false;      // "synced", left out when false
  bool operator==(const ResolvedProp&) const = default;
};

struct ResolvedJoin {
  std::optional<int64_t> SourcePhoto;  // "sourcePhoto", left out when absent
  std::string Type;                    // "type"
  int64_t Frames = 0;                  // "frames"
  int64_t Impact = 0;                  // "impact"
  int64_t StartFrame = 0;              // "startFrame": reel frame where the join starts
  int64_t ImpactFrame = 0;             // "impactFrame"
  std::string Direction;               // "direction", left out when empty
  bool operator==(const ResolvedJoin&) const = default;
};

// Where a reel's pieces land, and what beat sync did.
struct ReelBeatTiming {
  // Per scene: its Beat Sheet schedule, or nullopt (JSON null) for none.
  std::vector<std::optional<std::vector<SheetEvent>>> Sheets;
  std::vector<std::vector<ResolvedProp>> Props;  // per scene, [] for none
  std::vector<ResolvedJoin> Joins;
  std::string Status = "unchanged";  // "synced" or "unchanged"
  std::string Reason;
  double FPS = 0;
  std::vector<int64_t> SceneFrames;
  std::string TransitionType;
  int64_t TransitionFrames = 0;
  int64_t TotalFrames = 0;
  bool operator==(const ReelBeatTiming&) const = default;
};

struct ReelSync {
  ReelBeatTiming Timing;
  ReelPlan Plan;  // the plan to render
};

// Moves the scene changes of a reel onto beats (seconds from the reel's
// start). Throws for a frame rate outside 1..120 (composed reels: whole
// numbers only) and for a plan ReelDoc refuses; every other outcome is a
// status and a reason in the timing.
ReelSync SyncReelBeats(const std::vector<double>& beats, double fps, const ReelPlan& plan);
// The unsynced timing of a composed reel's document.
ReelBeatTiming PhotoSceneTiming(const ReelPlan& plan);

// The three steps of composed-reel sync, run in this order by SyncReelBeats.
ReelSync syncPhotoScenes(const std::vector<double>& beats, double fps, const ReelPlan& plan);
ReelPlan syncPropBeats(ReelBeatTiming& timing, const std::vector<double>& beats, const ReelPlan& plan);
ReelPlan syncSheetBeats(ReelBeatTiming& timing, const std::vector<double>& beats, const ReelPlan& plan);

}  // namespace vux::vuro
