// JSON record declarations of the reel and music-video plans and of the reel
// timing, for the services that exchange them with the platform. Includes
// the JSON kit; keep it out of widely included headers.
#pragma once

#include "base/json.h"
#include "vuro/reels/music_video.h"
#include "vuro/reels/reel.h"
#include "vuro/scene_json.h"

namespace vux::vuro {

// Binds the reel and music-video structs to the JSON keys used on the wire, pairing each key with
// a member pointer. Fields marked kOmitEmpty are left out of the output when they hold their empty
// value; the others are written whatever they hold. Records nest: a reel scene carries a
// ReelTransition, and the music-video plan gathers the smaller music-video records. Keys mix
// camelCase and snake_case and sometimes differ from the member name, so a key has to be kept
// exactly as spelled even when its member is renamed.
VUX_JSON_RECORD(MoodTransition,
    vux::json::Field("type", &MoodTransition::Type),
    vux::json::Field("dur", &MoodTransition::Dur));

// Type and frames are written even when empty or 0. SourcePhoto is an optional, which keeps photo
// index 0 distinct from no photo at all.
VUX_JSON_RECORD(ReelTransition,
    vux::json::Field("sourcePhoto", &ReelTransition::SourcePhoto, vux::json::kOmitEmpty),
    vux::json::Field("type", &ReelTransition::Type),
    vux::json::Field("frames", &ReelTransition::Frames),
    vux::json::Field("direction", &ReelTransition::Direction, vux::json::kOmitEmpty));

// With no field set, the brand is written as an object without keys.
VUX_JSON_RECORD(ReelBrand,
    vux::json::Field("name", &ReelBrand::Name, vux::json::kOmitEmpty),
    vux::json::Field("accent", &ReelBrand::Accent, vux::json::kOmitEmpty),
    vux::json::Field("font", &ReelBrand::Font, vux::json::kOmitEmpty),
    vux::json::Field("logo_path", &ReelBrand::LogoPath, vux::json::kOmitEmpty));

// TitleCard is an optional, so an explicit false differs from a setting that was not made. A size
// of 0 means unset and is left out.
VUX_JSON_RECORD(ReelCaptionSettings,
    vux::json::Field("titleCard", &ReelCaptionSettings::TitleCard, vux::json::kOmitEmpty),
    vux::json::Field("style", &ReelCaptionSettings::Style, vux::json::kOmitEmpty),
    vux::json::Field("font", &ReelCaptionSettings::Font, vux::json::kOmitEmpty),
    vux::json::Field("color", &ReelCaptionSettings::Color, vux::json::kOmitEmpty),
    vux::json::Field("size", &ReelCaptionSettings::Size, vux::json::kOmitEmpty),
    vux::json::Field("position", &ReelCaptionSettings::Position, vux::json::kOmitEmpty));

// Role and path are written even when empty. Leaving out the others loses nothing where empty
// already has a meaning: no duration_s stands for the mood's time for the role, and no id for
// "scene-N". The member Dur travels as duration_s, in seconds, unlike the frame counts in
// transitionAfter.
VUX_JSON_RECORD(ReelScene,
    vux::json::Field("subject", &ReelScene::Subject, vux::json::kOmitEmpty),
    vux::json::Field("events", &ReelScene::Events, vux::json::kOmitEmpty),
    vux::json::Field("kind", &ReelScene::Kind, vux::json::kOmitEmpty),
    vux::json::Field("source_in_s", &ReelScene::SourceInS, vux::json::kOmitEmpty),
    vux::json::Field("source_out_s", &ReelScene::SourceOutS, vux::json::kOmitEmpty),
    vux::json::Field("muted", &ReelScene::Muted, vux::json::kOmitEmpty),
    vux::json::Field("props", &ReelScene::Props, vux::json::kOmitEmpty),
    vux::json::Field("id", &ReelScene::ID, vux::json::kOmitEmpty),
    vux::json::Field("layout", &ReelScene::Layout, vux::json::kOmitEmpty),
    vux::json::Field("photos", &ReelScene::Photos, vux::json::kOmitEmpty),
    vux::json::Field("transitionAfter", &ReelScene::TransitionAfter, vux::json::kOmitEmpty),
    vux::json::Field("role", &ReelScene::Role),
    vux::json::Field("path", &ReelScene::Path),
    vux::json::Field("focus", &ReelScene::Focus, vux::json::kOmitEmpty),
    vux::json::Field("motion", &ReelScene::Motion, vux::json::kOmitEmpty),
    vux::json::Field("frame", &ReelScene::Frame, vux::json::kOmitEmpty),
    vux::json::Field("duration_s", &ReelScene::Dur, vux::json::kOmitEmpty),
    vux::json::Field("caption", &ReelScene::Caption, vux::json::kOmitEmpty));

// Frame 0 is a real position, so startFrame and impactFrame are written even when 0; only the
// synced flag disappears, when false.
VUX_JSON_RECORD(ResolvedProp,
    vux::json::Field("id", &ResolvedProp::ID),
    vux::json::Field("startFrame", &ResolvedProp::StartFrame),
    vux::json::Field("frames", &ResolvedProp::Frames),
    vux::json::Field("impactFrame", &ResolvedProp::ImpactFrame),
    vux::json::Field("synced", &ResolvedProp::Synced, vux::json::kOmitEmpty));

// The numbers are written even when 0, since a join or its impact may fall on frame 0. Unlike
// ReelTransition, which only describes a join, this record also carries its place in the reel.
VUX_JSON_RECORD(ResolvedJoin,
    vux::json::Field("sourcePhoto", &ResolvedJoin::SourcePhoto, vux::json::kOmitEmpty),
    vux::json::Field("type", &ResolvedJoin::Type),
    vux::json::Field("frames", &ResolvedJoin::Frames),
    vux::json::Field("impact", &ResolvedJoin::Impact),
    vux::json::Field("startFrame", &ResolvedJoin::StartFrame),
    vux::json::Field("impactFrame", &ResolvedJoin::ImpactFrame),
    vux::json::Field("direction", &ResolvedJoin::Direction, vux::json::kOmitEmpty));

// A plain reel that could not be synced fills in little: its output has status, reason, fps and a
// transitionFrames of 0, while the empty lists, the transition type and the zero total are left
// out. A reader therefore has to accept a timing without sceneFrames or totalFrames. In sheets the
// entries go by scene, so a scene without a schedule holds its place as null.
VUX_JSON_RECORD(ReelBeatTiming,
    vux::json::Field("sheets", &ReelBeatTiming::Sheets, vux::json::kOmitEmpty),
    vux::json::Field("props", &ReelBeatTiming::Props, vux::json::kOmitEmpty),
    vux::json::Field("joins", &ReelBeatTiming::Joins, vux::json::kOmitEmpty),
    vux::json::Field("status", &ReelBeatTiming::Status),
    vux::json::Field("reason", &ReelBeatTiming::Reason, vux::json::kOmitEmpty),
    vux::json::Field("fps", &ReelBeatTiming::FPS),
    vux::json::Field("sceneFrames", &ReelBeatTiming::SceneFrames, vux::json::kOmitEmpty),
    vux::json::Field("transitionType", &ReelBeatTiming::TransitionType, vux::json::kOmitEmpty),
    vux::json::Field("transitionFrames", &ReelBeatTiming::TransitionFrames),
    vux::json::Field("totalFrames", &ReelBeatTiming::TotalFrames, vux::json::kOmitEmpty));

// The kind of join goes under "effect" here but under "type" in ReelTransition, so the two objects
// are not interchangeable.
VUX_JSON_RECORD(MusicVideoTransition,
    vux::json::Field("effect", &MusicVideoTransition::Effect),
    vux::json::Field("frames", &MusicVideoTransition::Frames),
    vux::json::Field("direction", &MusicVideoTransition::Direction, vux::json::kOmitEmpty));

// The join sits in the segment under transition_in, whereas a reel scene uses transitionAfter.
// Source and nominal_frames are written for each segment, baked_frames only when it is not empty.
VUX_JSON_RECORD(MusicVideoSegment,
    vux::json::Field("shot_id", &MusicVideoSegment::ShotID, vux::json::kOmitEmpty),
    vux::json::Field("source", &MusicVideoSegment::Source),
    vux::json::Field("nominal_frames", &MusicVideoSegment::NominalFrames),
    vux::json::Field("baked_frames", &MusicVideoSegment::BakedFrames, vux::json::kOmitEmpty),
    vux::json::Field("transition_in", &MusicVideoSegment::TransitionIn, vux::json::kOmitEmpty));

// A start_sec of 0 is still written, so a song played from its beginning says so. The plan has a
// fade_out_sec key of its own, separate from this one.
VUX_JSON_RECORD(MusicVideoSong,
    vux::json::Field("path", &MusicVideoSong::Path),
    vux::json::Field("start_sec", &MusicVideoSong::StartSec),
    vux::json::Field("style", &MusicVideoSong::Style, vux::json::kOmitEmpty),
    vux::json::Field("fade_out_sec", &MusicVideoSong::FadeOutSec, vux::json::kOmitEmpty));

// Style is written even when empty, unlike in ReelCaptionSettings, and there is no titleCard key.
VUX_JSON_RECORD(MusicVideoCaptions,
    vux::json::Field("style", &MusicVideoCaptions::Style),
    vux::json::Field("size", &MusicVideoCaptions::Size, vux::json::kOmitEmpty),
    vux::json::Field("font", &MusicVideoCaptions::Font, vux::json::kOmitEmpty),
    vux::json::Field("color", &MusicVideoCaptions::Color, vux::json::kOmitEmpty),
    vux::json::Field("position", &MusicVideoCaptions::Position, vux::json::kOmitEmpty));

// Band names the entry and is kept even if hue, sat and lum are all empty and left out.
VUX_JSON_RECORD(MusicVideoHSL,
    vux::json::Field("band", &MusicVideoHSL::Band),
    vux::json::Field("hue", &MusicVideoHSL::Hue, vux::json::kOmitEmpty),
    vux::json::Field("sat", &MusicVideoHSL::Sat, vux::json::kOmitEmpty),
    vux::json::Field("lum", &MusicVideoHSL::Lum, vux::json::kOmitEmpty));

// Each adjustment is optional in the output, so a grade with nothing set becomes an object without
// keys.
VUX_JSON_RECORD(MusicVideoGrade,
    vux::json::Field("exposure", &MusicVideoGrade::Exposure, vux::json::kOmitEmpty),
    vux::json::Field("brightness", &MusicVideoGrade::Brightness, vux::json::kOmitEmpty),
    vux::json::Field("contrast", &MusicVideoGrade::Contrast, vux::json::kOmitEmpty),
    vux::json::Field("saturation", &MusicVideoGrade::Saturation, vux::json::kOmitEmpty),
    vux::json::Field("gamma", &MusicVideoGrade::Gamma, vux::json::kOmitEmpty),
    vux::json::Field("hsl", &MusicVideoGrade::HSL, vux::json::kOmitEmpty));

// Text and seconds are written together even when empty; only the font may be left out.
VUX_JSON_RECORD(MusicVideoTitle,
    vux::json::Field("text", &MusicVideoTitle::Text),
    vux::json::Field("seconds", &MusicVideoTitle::Seconds),
    vux::json::Field("font", &MusicVideoTitle::Font, vux::json::kOmitEmpty));

// No field is optional in the output: family, path and sha256 appear in each font entry, even when
// empty.
VUX_JSON_RECORD(MusicVideoFont,
    vux::json::Field("family", &MusicVideoFont::Family),
    vux::json::Field("path", &MusicVideoFont::Path),
    vux::json::Field("sha256", &MusicVideoFont::Sha256));

// The first four keys are written even when empty, so a plan without segments still shows the key.
// Captions, grade, title, fonts and the two fades appear only when set.
VUX_JSON_RECORD(MusicVideoPlan,
    vux::json::Field("fps", &MusicVideoPlan::FPS),
    vux::json::Field("sources", &MusicVideoPlan::Sources),
    vux::json::Field("segments", &MusicVideoPlan::Segments),
    vux::json::Field("song", &MusicVideoPlan::Song),
    vux::json::Field("captions", &MusicVideoPlan::Captions, vux::json::kOmitEmpty),
    vux::json::Field("grade", &MusicVideoPlan::Grade, vux::json::kOmitEmpty),
    vux::json::Field("title", &MusicVideoPlan::Title, vux::json::kOmitEmpty),
    vux::json::Field("fonts", &MusicVideoPlan::Fonts, vux::json::kOmitEmpty),
    vux::json::Field("fade_in_sec", &MusicVideoPlan::FadeInSec, vux::json::kOmitEmpty),
    vux::json::Field("fade_out_sec", &MusicVideoPlan::FadeOutSec, vux::json::kOmitEmpty));

}  // namespace vux::vuro
