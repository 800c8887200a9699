// The clip renderer: one edit document becomes one finished video in a single
// ffmpeg run, with captions, editorial cards, speaker chips and titles drawn
// by libass, ducked music or normalised loudness, and chapters; and one
// frame of the same picture as a JPEG preview.
//
// Temporary files (the overlay scripts "sub-*.ass", "cards-*.ass",
// "chips-*.ass", "title-*.ass", the chapters file "chapters-*.txt" and a long
// filter graph "vuro-graph-*.txt") are created private beside the output with
// unique names and removed before a call returns, on success, on failure and
// when the context ends (ffmpeg is then killed). Several renders may run at
// once, also into one directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "highlight/highlight.h"
#include "vuro/doc.h"
#include "vuro/plan.h"
#include "vuro/transcript.h"

namespace vux::highlight {

// Receives chunks of ffmpeg's standard error as they come.
using LogWriter = std::function<void(std::string_view)>;

// Measurements of a render's ffmpeg run.
struct RenderStats {
  std::chrono::nanoseconds FFmpegDuration{0};  // wall time of the run
  int64_t PeakRSSBytes = 0;                    // 0 when not reported
};

struct RenderClipOpts {
  std::string FFmpeg;        // every run of the call (render, loudness, filter listing)
  int64_t W = 0;             // output size; 0 lets the planner choose
  int64_t H = 0;
  std::string Fit;           // "cover" or "contain"
  double FPS = 0;            // 0: the planner chooses
  double MaxSeconds = 0;     // cap on the planned length; <= 0: none
  std::string FontPath;      // font file for drawtext titles
  std::string PostGraph;     // extra video graph after the subtitles
  std::string CaptionStyle;  // when the document sets no captions; "" or "none": none
  std::string SRTPath;       // SRT/WebVTT cues when no transcript is given
  std::optional<vuro::Transcript> Transcript;  // on the output timeline
  bool TitlesViaASS = false;                   // titles through libass instead of drawtext
  std::string FontsDir;                        // fonts directory of every libass filter
  highlight::LoudnessCache* LoudnessCache = nullptr;
  std::string OutPath;  // required; its directory receives the temporary files
  LogWriter Log;        // ffmpeg's standard error; absent: discarded
  Progressf Progress;
  RenderStats* Stats = nullptr;  // filled after the run, also when it fails
};

// The planned output is longer than the cap.
class OutputTooLongError : public Error {
 public:
  OutputTooLongError(double seconds, double max);
  double Seconds;
  double Max;
};

struct RenderResult {
  vuro::Plan Plan;                    // the normalised plan that was rendered
  std::vector<std::string> Warnings;  // plan, overlays, grading, ducking
};

// Renders the document to opts.OutPath. probes must hold every file the
// document names (ProbeEditSources). Throws on every failure, with nothing
// left behind but what ffmpeg may have written to the output.
RenderResult RenderClipDoc(const Context& ctx, const vuro::Doc& doc, const vuro::ProbeMap& probes,
                           RenderClipOpts opts);

// One JPEG of the output at time t (seconds, clamped to the plan), scaled to
// at most maxWidth pixels wide when maxWidth > 0. Reads FFmpeg, W, H, Fit,
// FPS, FontPath, TitlesViaASS, CaptionStyle, SRTPath, Transcript, FontsDir,
// OutPath (a path inside the directory for the overlay files) and Log.
std::string PreviewFrame(const Context& ctx, const vuro::Doc& doc, const vuro::ProbeMap& probes, double t,
                         int64_t maxWidth, const RenderClipOpts& opts);

// The comment metadata of every rendered clip: it names the clip page of the
// platform.
extern std::string ClipMetadataComment;

// ---- overlay assembly ----------------------------------------------------------

struct ASSSegments {
  std::vector<std::string> Filters;   // "ass=filename=..." in the order made
  std::vector<std::string> Warnings;  // at most the missing-transcript one
  highlight::Cleanup Cleanup;         // removes the overlay files; never empty
};

// Writes the overlay scripts the render needs (captions, cards, speaker
// chips, titles) beside opts.OutPath. Empties the plan's title texts when
// the titles go through libass. On failure the files made so far are
// removed before the error is thrown.
ASSSegments buildASSSegments(vuro::Plan& plan, const RenderClipOpts& opts);
// "[vsin]A[vs1];[vs1]B[vsub]", each filter with ":fontsdir=..." when a
// fonts directory is given; "" without filters.
std::string chainASS(const std::vector<std::string>& filters, const std::string& fontsDir);
// The transcript with the document's caption lines added as segments, word
// timings spread over each line; sorted by start.
std::optional<vuro::Transcript> withCaptionLines(const std::optional<vuro::Transcript>& transcript,
                                                 const std::vector<vuro::PlacedCaption>& lines);
// The caption script from the transcript (speakers dropped) or, without one,
// from the subtitle file's text; "" when there is nothing to show.
std::string clipSubtitleScriptFor(const std::optional<vuro::Transcript>& transcript, std::string_view fileText,
                                  const vuro::CaptionSpec& settings, const std::optional<vuro::Brand>& brand,
                                  int64_t width, int64_t height);
// The caption style names joined with ", ".
std::string subtitleStyleList();

}  // namespace vux::highlight
