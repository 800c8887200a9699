// Music videos: a plan of baked clips and shots cut to a song, checked and
// built into an edit document (one named clip per shot, joins, title card,
// captions, grade, music, fades), printed and parsed back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vuro/doc.h"
#include "vuro/reels/reel.h"

namespace vux::vuro {

struct MusicVideoTransition {
  std::string Effect;  // "effect": cut, xfade, fadeblack, wipe, push, snap-zoom
  int64_t Frames = 0;  // "frames"
  std::string Direction;  // "direction": left, right, up, down or empty
  bool operator==(const MusicVideoTransition&) const = default;
};

// One shot: a stretch of the song covered by one baked clip.
struct MusicVideoSegment {
  std::string ShotID;         // "shot_id": the clip id in the document
  std::string Source;         // "source": a key of Sources
  int64_t NominalFrames = 0;  // "nominal_frames": output frames of the song it covers
  int64_t BakedFrames = 0;    // "baked_frames": frames in the clip file, 0 = unknown
  std::optional<MusicVideoTransition> TransitionIn;  // "transition_in": ignored on the first shot
  bool operator==(const MusicVideoSegment&) const = default;
};

struct MusicVideoSong {
  std::string Path;                   // "path"
  double StartSec = 0;                // "start_sec": 0..86400
  std::string Style;                  // "style": podcast, documentary, promo, ambient; "" = promo
  std::optional<double> FadeOutSec;   // "fade_out_sec": 0..30
  bool operator==(const MusicVideoSong&) const = default;
};

struct MusicVideoCaptions {
  std::string Style;     // "style": caption style id; "" = none
  int64_t Size = 0;      // "size": 16..120 when set
  std::string Font;      // "font"
  std::string Color;     // "color"
  std::string Position;  // "position": bottom, center or top
  bool operator==(const MusicVideoCaptions&) const = default;
};

struct MusicVideoHSL {
  std::string Band;  // "band": reds .. magentas, any letter case
  double Hue = 0;    // "hue"
  double Sat = 0;    // "sat"
  double Lum = 0;    // "lum"
  bool operator==(const MusicVideoHSL&) const = default;
};

struct MusicVideoGrade {
  std::optional<double> Exposure;    // "exposure"
  std::optional<double> Brightness;  // "brightness"
  std::optional<double> Contrast;    // "contrast"
  std::optional<double> Saturation;  // "saturation"
  std::optional<double> Gamma;       // "gamma"
  std::vector<MusicVideoHSL> HSL;    // "hsl"
  bool operator==(const MusicVideoGrade&) const = default;
};

struct MusicVideoTitle {
  std::string Text;    // "text": 1..160 characters after flattening
  double Seconds = 0;  // "seconds": 1..15
  std::string Font;    // "font"
  bool operator==(const MusicVideoTitle&) const = default;
};

struct MusicVideoFont {
  std::string Family;  // "family"
  std::string Path;    // "path"
  std::string Sha256;  // "sha256"
  bool operator==(const MusicVideoFont&) const = default;
};

struct MusicVideoPlan {
  std::string Name;  // document name (not serialised); "" = "music-video.vuro"
  int64_t FPS = 0;   // "fps": 24 or 30
  std::map<std::string, std::string> Sources;   // "sources": clip id -> local path
  std::vector<MusicVideoSegment> Segments;      // "segments": 1..64 shots
  std::optional<MusicVideoSong> Song;           // "song"
  std::optional<MusicVideoCaptions> Captions;   // "captions"
  std::optional<MusicVideoGrade> Grade;         // "grade"
  std::optional<MusicVideoTitle> Title;         // "title"
  std::vector<MusicVideoFont> Fonts;            // "fonts": at most 2
  double FadeInSec = 0;                         // "fade_in_sec": 0..10
  double FadeOutSec = 0;                        // "fade_out_sec": 0..10
  bool operator==(const MusicVideoPlan&) const = default;

  // The finished video's length in frames: every shot's NominalFrames.
  int64_t TotalFrames() const;
};

struct MusicVideoBuilt {
  std::string Text;
  std::vector<std::string> Warnings;  // shortened transitions, in shot order
};

struct MusicVideoDocBuilt {
  vuro::Doc Doc;
  std::string Text;
  std::vector<std::string> Warnings;
};

// TotalFrames / FPS (FPS below 2 divides by 1).
double MusicVideoOutputSeconds(const MusicVideoPlan& plan);
// The checked plan printed as an edit script, with the warnings; throws the
// first failed check.
MusicVideoBuilt MusicVideoText(const MusicVideoPlan& plan);
// MusicVideoText parsed under Name; a refused text throws UnparsedDocError.
MusicVideoDocBuilt MusicVideoDoc(const MusicVideoPlan& plan);

// The font rules of a plan; throws the first failure.
void validMusicVideoFonts(const MusicVideoPlan& plan);
// 1..64 characters, no surrounding white space, no control character and
// none of , ; { } \ ".
bool validFontFamily(std::string_view text);
// The clip id of the shot at index (0-based), unique among used, which it
// joins; throws for an id that is no identifier.
std::string musicVideoClipID(std::string_view shotID, size_t index, std::set<std::string>& used);

}  // namespace vux::vuro
