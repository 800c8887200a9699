// The filter-graph compiler: a normalised edit Plan becomes the argument
// vector of one ffmpeg run that renders the whole edit through a single
// filter graph. Only text is built here: callers probe, write the temporary
// files whose paths they pass in CompileOpts, run ffmpeg and delete what they
// wrote (ExternalizeFilterGraph's clean-up included).
//
// Every function is a pure builder and may run on several threads at once.
// Failures are thrown as vux::Error; a plan without segments is refused with
// "plan has no segments".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vuro/plan.h"

namespace vux::vuro {

// ---- options ---------------------------------------------------------------

// Music ducking: the bed compressed under the program audio (one band, with
// an optional 1 kHz pocket, or three bands), faded and limited.
struct DuckParams {
  double VoiceGainDb = 0;
  double MusicGainDb = 0;
  double ThresholdLin = 0;
  double ThresholdMidLin = 0;
  double Ratio = 0;
  double AttackMs = 0;
  double ReleaseMs = 0;
  double LimitLin = 0;
  double FadeOutSec = 0;
  double PocketDepthDb = 0;
  bool Multiband = false;
  bool NoVoice = false;  // the bed is the soundtrack: no compression
};

// Gain and limiter of a plan without music.
struct LoudnessStage {
  double GainDb = 0;
  double LimitLin = 0;
};

struct CompileOpts {
  std::string OutPath;         // required; the vector's last argument
  std::string FontPath;        // required when the plan has titles; no apostrophe
  std::string PostGraph;       // reads "[vout]", writes "[vwm]"
  std::string SubtitlesGraph;  // reads "[vsin]", writes "[vsub]"
  bool HasExposure = false;
  bool HasHueSaturation = false;
  std::optional<DuckParams> Duck;  // present exactly when the plan has music
  std::optional<LoudnessStage> Loudness;
  std::string ChaptersPath;  // an ffmetadata file of FFMetadataChapters; "" = none
  std::string MetadataComment;
};

// ---- entry points ----------------------------------------------------------

// The full render vector (without the program name). Throws vux::Error on
// the option checks. Photo scenes, Billboard clips, presented stills and
// scene props are drawn by the writers of vuro/compile/scenes.h; one-frame
// previews are built by vuro/compile/preview.h.
std::vector<std::string> CompileArgs(const Plan& plan, const CompileOpts& opts);

// The loudness measuring run: the joined audio into loudnorm's JSON report
// (printed on standard error), output to the null muxer.
std::vector<std::string> MeasureAudioArgs(const Plan& plan);

// The ffmetadata text of the plan's chapters; "" without chapters.
std::string FFMetadataChapters(const Plan& plan);

// A vector whose graph is longer than 65,536 bytes, with the graph moved into
// a private temporary file "vuro-graph-*.txt" in dir ("" = the system's
// temporary directory) and read through -filter_complex_script. Cleanup
// removes that file (a no-op when nothing moved); the file also goes when the
// last copy of Cleanup is destroyed, so keep the record until ffmpeg ran. Throws "writing the filter
// graph: ..." and leaves no file behind when the file cannot be written.
struct ExternalizedGraph {
  std::vector<std::string> Args;
  std::function<void()> Cleanup;
};
ExternalizedGraph ExternalizeFilterGraph(const std::vector<std::string>& argv,
                                         const std::string& dir = "");
inline constexpr size_t MaxInlineGraphBytes = 65536;

// A path or a text as one option value inside a filter graph: single-quoted
// for the option parser, then escaped for the graph parser, so that it
// reaches the filter byte for byte (":", ",", ";", "[", "]", "'", "\",
// spaces and line breaks included). Every path or text placed into a graph
// goes through here.
std::string FilterValue(std::string_view text);
// A file named inside a filter graph (ass, subtitles, movie, fontfile,
// fontsdir): made absolute (filters that open it through ffmpeg would read
// "concat:x" as a protocol), then escaped as FilterValue does.
std::string FilterPath(std::string_view path);

// ---- number formats --------------------------------------------------------

// x with `decimals` decimals, trailing zeros and then a trailing point
// removed (-0.0001 with 3 decimals prints "-0").
std::string formatMix(int decimals, double x);
// Nearest even size: round half away from zero, 2 below 2, odd results drop
// by one.
int64_t evenInt(double x);

// ---- plan predicates the compiler needs ------------------------------------

// Joins, compositions, Billboard clips or moving presentation backgrounds.
bool composed(const Plan& plan);
// The segment's Frame when fit, fill or split; else fill for a cover plan,
// fit otherwise.
std::string SegmentFrame(const Plan& plan, const Segment& seg);
// Segments i-1 and i both hold a composition of layout stack (gallery).
bool StackPair(const Plan& plan, int64_t i);
bool GalleryPair(const Plan& plan, int64_t i);
// The composition's props, else the segment's own.
const std::vector<SceneProp>& segmentProps(const Segment& seg);
// Some join between consecutive shots has a positive duration.
bool hasXfade(const Plan& plan);

// ---- input side ------------------------------------------------------------

// The inputs of one run; input indexes are ffmpeg's (the n-th -i is n).
struct inputPlan {
  std::map<int64_t, std::vector<int64_t>> propInputs;   // segment -> prop inputs
  std::map<int64_t, std::vector<int64_t>> photoInputs;  // segment -> photo inputs
  std::map<int64_t, int64_t> stillFrames;               // input -> looped frames
  std::map<int64_t, int64_t> subjectInput;              // segment -> input
  std::map<int64_t, int64_t> backgroundInput;           // segment -> input
  std::vector<std::string> args;                        // the input options
  std::vector<int64_t> segInput;                        // per segment; -1 outside the window
  std::map<int64_t, int64_t> sourceInput;               // source -> its own input
  std::vector<bool> isStill;                            // per segment
  bool perSegment = false;                              // window of at most 32 segments

  // "[still%d]" for a looped still input, else "[%d:v]".
  std::string vin(int64_t input) const;
};

inline constexpr int64_t MaxSeekedSegments = 32;

inputPlan buildInputPlanWindow(const Plan& plan, int64_t first, int64_t last);
inputPlan buildInputPlan(const Plan& plan);
// The looped stills "[still%d]".
void writeStillSources(std::string& buf, const Plan& plan, const inputPlan& ip);

// ---- segment framing -------------------------------------------------------

void writeClipVideo(std::string& buf, const Plan& plan, int64_t input, int64_t i, double start,
                    double end, const inputPlan& ip, const Segment& seg);
void writeSegmentVideo(std::string& buf, const Plan& plan, std::string_view inputLabel, int64_t i,
                       double start, double end, const Segment& seg);
std::string focusCrop(int64_t W, int64_t H, const std::optional<Point>& focus);
std::string focusCropPan(int64_t W, int64_t H, const std::optional<Point>& focus,
                         const std::optional<Point>& focusEnd, double d);
std::string stillChain(const Plan& plan, int64_t frames, int64_t fps, const Segment& seg);

// ---- joins and transitions -------------------------------------------------

// A few shots of the output, for the preview of one frame.
struct previewWindow {
  int64_t firstShot = 0;
  int64_t lastShot = 0;
  int64_t startFrame = 0;
  double startTime = 0;
  int64_t firstShotFrames = 0;
  int64_t frames = 0;
};

// Writes every segment's pads and joins them; returns ("[vj]", "[aj]").
std::pair<std::string, std::string> writeJoinGraph(const Plan& plan, std::string& buf,
                                                   bool wantVideo, bool wantAudio,
                                                   const std::optional<previewWindow>& window,
                                                   const inputPlan& ip);
// Slides up and left are drawn mirrored: (flip filter or "", transition text).
std::pair<std::string, std::string> slideFlip(std::string_view transition);

std::string transitionFilter(const Transition& t);
std::string xfadeName(std::string_view type);
std::string galleryWalkFilter(std::string_view direction);
std::string snapZoomFilter();
std::string fadeBlackFilter();

// The frames (first, last) during which photo index of a contact sheet turns.
std::pair<int64_t, int64_t> ContactFlipWindow(int64_t frames, int64_t photos, int64_t index,
                                              int64_t inFrames, int64_t outFrames, int64_t fps);
std::string contactFlipFilter(int64_t first, int64_t last);

// ---- video post chain ------------------------------------------------------

// The overlay filter's x:y for a position name (16-pixel margins).
std::string overlayPosExpr(std::string_view pos);
std::string writeVideoPost(std::string& buf, const Plan& plan, const std::string& label,
                           double duration, const inputPlan& ip, const CompileOpts& opts);
std::string gradeChain(const Plan& plan, const CompileOpts& opts);
std::string writeInserts(std::string& buf, const Plan& plan, const std::string& label,
                         double duration, const inputPlan& ip);
std::string insertWindowChain(int64_t W, const PlacedInsert& ins);
std::string videoFadeChain(const Plan& plan, double duration);
std::string audioFadeChain(const Plan& plan, double duration);

// ---- titles ----------------------------------------------------------------

std::string drawtextFilter(std::string_view text, std::string_view pos, int64_t size,
                           std::string_view color, std::string_view fontPath, double start,
                           double dur, int64_t W);
std::pair<std::vector<std::string>, int64_t> fitText(std::string_view text, int64_t fontSize,
                                                     int64_t W);
std::vector<std::string> wrapWords(std::string_view text, int64_t fontSize, double limit);
double textWidthPx(std::string_view text, int64_t fontSize);
double widestLine(const std::vector<std::string>& lines, int64_t fontSize);
bool isWideRune(char32_t r);
std::string textPosExpr(std::string_view pos);

// ---- audio -----------------------------------------------------------------

// How the duck chain writes its numbers and names its output: the
// compiler's trimmed numbers into [afinal], or every number with its full
// count of decimals into a label of the caller's.
struct DuckChainText {
  std::string_view Out = "afinal";
  bool FixedDecimals = false;
};

// The voice (audioLabel, a label or an input label with a chain ending in
// ",") over the music input M: split for the side chain, the bed staged,
// ducked in one band or three, faded, mixed and limited.
void writeDuckChain(std::string& buf, const std::string& audioLabel, int64_t musicInput,
                    const DuckParams& p, double duration, double bedStart, const DuckChainText& text = {});

}  // namespace vux::vuro
