// What the motion runner's `inspect` action says about a film.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vux::motionrt {

// One remark about a film. The level is plain text and decoding does not restrict it, so code that
// reads it must cope with values other than "fix".
struct motionIssue {
  std::string level;  // "fix" needs attention
  std::string path;
  std::string message;
};
// No member is marked kOmitEmpty, so an empty path or message is still written.
VUX_JSON_RECORD(motionIssue, json::Field("level", &motionIssue::level), json::Field("path", &motionIssue::path),
                json::Field("message", &motionIssue::message));

// Serves both font lists of an inspection, fonts and baseFonts.
struct motionFont {
  std::string id;
  std::string label;
  std::string family;
  std::string sha256;  // hex SHA-256 of the font file
  std::string url;
};
// An empty label or family is left out when written, while id, sha256 and url appear even when
// empty.
VUX_JSON_RECORD(motionFont, json::Field("id", &motionFont::id),
                json::Field("label", &motionFont::label, json::kOmitEmpty),
                json::Field("family", &motionFont::family, json::kOmitEmpty),
                json::Field("sha256", &motionFont::sha256), json::Field("url", &motionFont::url));

// The numbers and the flag have initialisers, so they hold defined values before anything is
// decoded.
struct motionInspection {
  // Kept as JSON text, so this struct need not follow changes in the film's own layout.
  json::RawMessage doc;  // the normalised film
  std::vector<std::string> warnings;
  std::vector<motionIssue> issues;
  std::string hash;
  std::string title;
  std::string format;
  double duration = 0;
  int64_t scenes = 0;
  int64_t fps = 0;
  int64_t frames = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<motionFont> fonts;
  std::vector<motionFont> baseFonts;
  int64_t bitrate = 0;
  bool audio = false;
  // Stays raw because only its duration is needed here; motionNarrationSeconds parses it on each
  // call and takes empty text as 0 seconds.
  json::RawMessage narration;  // the take in use
  // Elements stay raw one by one, so entries of different shapes fit in the same list.
  std::vector<json::RawMessage> photos;
  std::vector<json::RawMessage> clips;
};
// The quoted names are the keys in the JSON: a C++ member can be renamed freely, but its string
// must match what the runner sends. Every member is omitted when empty, so in written JSON a zero
// count looks the same as an absent one.
VUX_JSON_RECORD(motionInspection, json::Field("doc", &motionInspection::doc, json::kOmitEmpty),
                json::Field("warnings", &motionInspection::warnings, json::kOmitEmpty),
                json::Field("issues", &motionInspection::issues, json::kOmitEmpty),
                json::Field("hash", &motionInspection::hash, json::kOmitEmpty),
                json::Field("title", &motionInspection::title, json::kOmitEmpty),
                json::Field("format", &motionInspection::format, json::kOmitEmpty),
                json::Field("duration", &motionInspection::duration, json::kOmitEmpty),
                json::Field("scenes", &motionInspection::scenes, json::kOmitEmpty),
                json::Field("fps", &motionInspection::fps, json::kOmitEmpty),
                json::Field("frames", &motionInspection::frames, json::kOmitEmpty),
                json::Field("width", &motionInspection::width, json::kOmitEmpty),
                json::Field("height", &motionInspection::height, json::kOmitEmpty),
                json::Field("fonts", &motionInspection::fonts, json::kOmitEmpty),
                json::Field("baseFonts", &motionInspection::baseFonts, json::kOmitEmpty),
                json::Field("bitrate", &motionInspection::bitrate, json::kOmitEmpty),
                json::Field("audio", &motionInspection::audio, json::kOmitEmpty),
                json::Field("narration", &motionInspection::narration, json::kOmitEmpty),
                json::Field("photos", &motionInspection::photos, json::kOmitEmpty),
                json::Field("clips", &motionInspection::clips, json::kOmitEmpty));

// The inspection result decoded: "motion runtime returned an unexpected
// inspection: <cause>" when it does not decode.
motionInspection decodeMotionInspection(const json::RawMessage& result);
// Seconds of the take in use: the `duration` of the inspection's narration,
// 0 when absent or not a number.
double motionNarrationSeconds(const motionInspection& in);

}  // namespace vux::motionrt
