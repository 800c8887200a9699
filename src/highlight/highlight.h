// Rendering helpers around the compiler: media probing and edit-document
// paths, ASS colours, times and text, the title overlay script, font family
// names, libass overlay files, grading capabilities, and loudness
// measurement with duck resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "vuro/compile.h"
#include "vuro/doc.h"
#include "vuro/plan.h"
#include "vuro/probe.h"

namespace vux::highlight {

// Removes what a step created; a no-op when there is nothing to remove.
using Cleanup = std::function<void()>;
// A progress message (already formatted, "[vux] " included); may be empty.
using Progressf = std::function<void(const std::string&)>;

// ---- media probing and edit-document paths ----------------------------------

// `ffmpeg -hide_banner -i PATH` read as a media file (a duration is
// required) or as a still (duration 0, a picture size required).
vuro::MediaProbe ProbeMedia(const Context& ctx, const std::string& ffmpeg, const std::string& path);
vuro::MediaProbe ProbeStill(const Context& ctx, const std::string& ffmpeg, const std::string& path);
// The real length in seconds of the first sound stream of PATH, read to
// its end (its packets copied, nothing decoded): for a file whose probed
// length ffmpeg only estimated from the bitrate.
double MeasureSoundLength(const Context& ctx, const std::string& ffmpeg, const std::string& path);
// The length a transcript of the probed file is bounded by: its probed
// length, or 0 (no bound) when that is only an estimate.
double TranscriptBound(const vuro::MediaProbe& probe);
// Every relative path of the document becomes dir joined with it (cleaned).
void ResolveEditDocPaths(vuro::Doc& doc, const std::string& dir);
// Probes every file the document names, each path once.
vuro::ProbeMap ProbeEditSources(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc);
// Overlay images and logos: they must exist and not be HEIC/HEIF.
void checkOverlayImage(const std::string& path, std::string_view role);

// ---- ASS colours, times and text ---------------------------------------------

std::string assColorAlpha(std::string_view color, double opacity);
std::string assColor(std::string_view color);
std::string assTime(double seconds);
std::string assEscapeText(std::string_view text);
// "", U+200E or U+200F.
std::string bidiMark(std::string_view text);

// ---- titles and overlay files ------------------------------------------------

std::string BuildTitleASS(int64_t width, int64_t height, const std::vector<vuro::PlacedText>& titles);

struct LibassOverlay {
  std::string Filter;  // "ass=filename=<escaped full path>"
  vux::highlight::Cleanup Cleanup;
};
// Writes the script to a new file named from pattern ("title-*.ass") in the
// output's directory. Throws "writing the subtitle overlay: ..." and leaves
// nothing behind on failure.
LibassOverlay LibassSegment(const std::string& outPath, std::string_view pattern, std::string_view script);

// ---- font family names -------------------------------------------------------

std::string FontFamilyName(const std::string& path);
std::string SanitizeFontFamily(std::string_view name);
// SanitizeFontFamily without the error: "" when nothing is left.
std::string cleanFontFamily(std::string_view name);
// The family as it may stand in an ASS style line: sanitised, or fallback
// when nothing is left of it (fallback "" names no family).
std::string styleFontFamily(std::string_view name, std::string_view fallback);
std::optional<std::string> windowsFamilyName(std::string_view data);

// ---- grading capabilities ----------------------------------------------------

struct GradeCaps {
  bool HasExposure = false;
  bool HasHueSaturation = false;
  std::vector<std::string> Warnings;
};
GradeCaps GradeCapabilities(const std::string& ffmpeg, const vuro::Plan& plan);

// ---- loudness ----------------------------------------------------------------

struct Loudness {
  double InputI = 0;
  double InputTP = 0;
  double DurationSec = 0;
  bool operator==(const Loudness&) const = default;
};

Loudness ProbeLoudness(const Context& ctx, const std::string& ffmpeg, const std::string& path);
// Integrated loudness of the edit's own audio as the plan cuts it.
double MeasureVoice(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan);
// "path|size|mtime-ns", or the bare path when it cannot be stat'ed.
std::string loudnessKey(const std::string& path);
// "..." and the last 800 bytes of the trimmed text when it is longer.
std::string errTail(std::string_view text);
// Runs ffmpeg with args, its standard error collected (and copied to log as
// it comes, when given), standard output kept only when asked. A failed run
// (start failure, non-zero exit, context ended) throws "<what>: <run
// error>\n<errTail of standard error>".
base::RunResult runFFmpegCollecting(const Context& ctx, const std::string& ffmpeg,
                                    const std::vector<std::string>& args, std::string_view what,
                                    bool keepStdout = false, const std::function<void(std::string_view)>& log = {});

// Music measurements kept in a JSON file ("loudness.json"), keyed by path,
// size and modification time. Safe for concurrent use.
class LoudnessCache {
 public:
  // Never fails: an unreadable or damaged file starts empty. "" = memory only.
  explicit LoudnessCache(std::string path);
  Loudness Probe(const Context& ctx, const std::string& ffmpeg, const std::string& mediaPath);
  std::map<std::string, Loudness> Entries() const;

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, Loudness> entries_;
};

struct DuckResolution {
  std::optional<vuro::DuckParams> Duck;
  std::optional<vuro::LoudnessStage> Loudness;
  std::vector<std::string> Warnings;
};
// Ducking parameters for a plan with a music bed, a loudness stage for one
// with only a normalize target, nothing for neither. cache may be null.
DuckResolution ResolveDuck(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan,
                           LoudnessCache* cache, const Progressf& progress);

}  // namespace vux::highlight
