// Reframing a landscape source to portrait (or square) around faces and
// speakers: sampling a clip window at one grayscale frame per second, faces
// per frame and their tracks, the reframe cache beside the outputs, the
// framing decisions of one window, and the framing preparation of a batch of
// clips.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "facedet/facedet.h"
#include "highlight/highlight.h"
#include "vuro/doc.h"
#include "vuro/docs/clip_doc.h"
#include "vuro/probe.h"
#include "vuro/proposals.h"
#include "vuro/transcript.h"

namespace vux::highlight {

// ---- face sampling and tracks ------------------------------------------------

// The width of the sampled frames, in pixels.
inline constexpr int kSampleW = 320;

// One sampled frame: its source time and width x height luminance bytes.
struct GrayFrame {
  double T = 0;
  std::span<const uint8_t> Pixels;
};

// The frames of one window. They share one buffer, held here.
struct SampledFrames {
  std::vector<GrayFrame> Frames;
  int Width = 0;
  int Height = 0;
  std::shared_ptr<const std::string> Buffer;
};

// The faces of one sampled frame (JSON "t", "faces"; no faces is null).
struct FrameFaces {
  double T = 0;
  std::vector<facedet::Face> Faces;
  bool operator==(const FrameFaces&) const = default;
};

// One person across a window: the median of its boxes, the share of the
// window's frames it appears in, and its frames (one face each).
struct FaceTrack {
  facedet::Box Median;
  double Presence = 0;
  std::vector<FrameFaces> Frames;
};

// The sample height for a picture of w x h: 320 x h / w rounded, even, at
// least 2.
int sampleHeight(int64_t w, int64_t h);
// ffmpeg's arguments for the frames of start..end at 320 x height.
std::vector<std::string> sampleArgs(const std::string& source, double start, double end, int height);
// Cuts raw output into whole frames of width x height timed start, start+1,
// ...; trailing bytes that fill no frame are dropped.
SampledFrames splitFrames(std::shared_ptr<const std::string> buffer, int width, int height, double start);

// One grayscale frame per second of start..end, 320 pixels wide. Throws
// "reframe: nothing to sample" without a picture size or an empty window, and
// "reframe: sampling frames: <run error>\n<stderr tail>" when ffmpeg fails.
SampledFrames SampleFrames(const Context& ctx, const std::string& ffmpeg, const std::string& source, double start,
                           double end, const vuro::MediaProbe& probe);

// The detector over each frame in order; its first error ends the window.
std::vector<FrameFaces> DetectWindow(facedet::Detector& detector, const std::vector<GrayFrame>& frames, int width,
                                     int height);

class ReframeCache;

// The window's faces from the cache (may be null), else sampled, detected and
// then cached. Sampling and detection errors are thrown unchanged.
std::vector<FrameFaces> DetectFacesInWindow(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                                            facedet::Detector& detector, ReframeCache* cache, double start, double end,
                                            const vuro::MediaProbe& probe);

// Groups the faces of the frames into tracks, left to right.
std::vector<FaceTrack> ClusterFaces(const std::vector<FrameFaces>& frames);
// The component-wise median (upper middle for an even count); never empty.
facedet::Box medianBox(const std::vector<facedet::Box>& boxes);
// Tracks present in at least 60 % of the frames.
int StableTrackCount(const std::vector<FaceTrack>& tracks);

// ---- the reframe cache (reframe.json) ----------------------------------------

struct reframeWindow {
  double Start = 0;
  double End = 0;
  std::vector<FrameFaces> Frames;
};

// The face samples of the windows of one source, mirrored to one JSON file.
// Not safe for concurrent use.
class ReframeCache {
 public:
  // Never fails: a file that cannot be read or parsed, holds impossible
  // values, or belongs to another source, detector or sample width starts
  // the cache empty (the file is replaced at the first put). path "" keeps
  // the cache in memory.
  ReframeCache(std::string path, const std::string& source);

  std::optional<std::vector<FrameFaces>> get(double start, double end) const;
  // Records the window and rewrites the file (atomically; failures ignored).
  void put(const std::vector<FrameFaces>& frames, double start, double end);

  std::string SourceKey;
  std::string Detector;
  int SampleW = kSampleW;
  std::vector<reframeWindow> Windows;

 private:
  std::string path_;
  std::unordered_map<std::string, size_t> index_;
};

// "%.3f|%.3f" of a window's start and end.
std::string windowKey(double start, double end);
// Replaces path with bytes through a temporary file and a rename; reports
// nothing (a failure leaves the old file).
void writeCacheAtomic(const std::string& path, std::string_view bytes);

// ---- speaker sides -----------------------------------------------------------

// Speaker label -> "left" or "right".
using SideMap = std::map<std::string, std::string>;
// Clip index -> its side map; clips without a usable answer have no entry.
using SpeakerSides = std::map<int, SideMap>;

// One clip whose speakers' sides are asked for.
struct SideRequest {
  int Index = 0;
  vuro::Range Window;
  std::vector<std::string> Labels;
  std::string Lines;
};

struct SpeakerLinesResult {
  std::string Lines;
  std::vector<std::string> Labels;
};
// The labelled transcript lines overlapping start..end ("[%.1f-%.1f] %s: %s\n")
// and their distinct labels in order of first appearance. transcript may be
// null.
SpeakerLinesResult SpeakerLines(const vuro::Transcript* transcript, double start, double end);

// ---- framing decisions -------------------------------------------------------

// One stretch of a window and how it is framed.
struct FrameDecision {
  double Start = 0;
  double End = 0;
  std::string Frame;  // "fill" or "split"
  std::optional<vuro::Point> Focus;
  std::optional<vuro::Point> Focus2;
  std::optional<vuro::Point> FocusEnd;
  std::string Note;
  bool operator==(const FrameDecision&) const = default;
};

struct FrameRequest {
  vuro::MediaProbe Probe;
  double Start = 0;
  double End = 0;
  std::string Framing;  // center, face, auto or split, any case
  bool Portrait = false;
  double CropFrac = 0;
  std::vector<vuro::TranscriptSegment> Segments;
  SideMap Sides;  // empty: unknown
  bool Smooth = false;
  Progressf Progress;
};

// The framing of one window from its tracks (left to right, as ClusterFaces
// gives them). Empty: no face framing. Pure.
std::vector<FrameDecision> DecideFrames(const std::vector<FaceTrack>& tracks, double start, double end,
                                        std::string_view framing, bool portrait, double cropFrac,
                                        const std::vector<vuro::TranscriptSegment>& segments, const SideMap& sides,
                                        bool smooth);

struct ResolvedFrames {
  std::vector<FrameDecision> Decisions;
  std::vector<FaceTrack> Tracks;
};
// Detection, tracks and decisions of one window in one call. Never fails:
// a detection failure is reported through the request's Progress and gives
// empty lists, as do a null detector and a "center" framing.
ResolvedFrames ResolveFrames(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                             facedet::Detector* detector, ReframeCache* cache, const FrameRequest& req);

// The crop centre for a face box: its horizontal centre and a tenth of its
// height below its vertical centre (at most 1), to three decimals.
vuro::Point focusFor(const facedet::Box& box);
// The share of the source width that an output of outW x outH crops (at most
// 1; 1 without a probed size).
double CropFracFor(int64_t outW, int64_t outH, const vuro::MediaProbe& probe);
// The decisions as a clip's cut framings, comments left empty.
std::vector<vuro::CutFrame> ToCutFrames(const std::vector<FrameDecision>& decisions);
// "MM:SS" of a source time (hours dropped).
std::string vuroTime(double seconds);

// Steps of DecideFrames, exposed for their own tests.
struct Alternation {
  bool Alternate = false;
  std::string First;
};
Alternation alternatingSpeakers(const std::vector<vuro::TranscriptSegment>& segments);
std::vector<FrameDecision> turnRanges(const FaceTrack& left, const FaceTrack& right,
                                      const std::vector<vuro::TranscriptSegment>& segments, double start, double end,
                                      const SideMap& sides);
std::vector<FrameDecision> recentreRanges(const FaceTrack& track, const std::string& note, double start, double end);
double medianOf(std::vector<double> values);
std::vector<FrameDecision> smoothRecentres(const std::vector<FrameDecision>& decisions);

// ---- framing preparation of a batch of clips ----------------------------------

// What a batch's framing needs from the run: the treatment's framing, the
// request's source, detector and speaker-side access, and the render
// settings' ffmpeg and progress.
struct FramingBatch {
  std::string Framing;  // the treatment's framing as written; "" without a treatment
  bool Smooth = true;   // pan when a single face moves (the treatment's recentre is not "cut")
  std::string FFmpeg;
  std::string Source;
  // The caller's detector; null builds the cascade face detector.
  std::shared_ptr<facedet::Detector> Detector;
  // Asks for the sides of all queued clips in one call; null when the run has
  // no Gemini access source (then nothing is asked).
  std::function<SpeakerSides(const Context&, const std::vector<SideRequest>&)> MapSides;
  Progressf Progress;
};

// The facts of one clip's document besides its spec.
struct clipPrep {
  std::vector<vuro::CutFrame> frames;
  std::vector<std::string> labels;
  std::optional<SideMap> sides;
  std::vector<std::string> notes;
  std::vector<vuro::CardOp> cards;
};

// The framing is face-aware: "face", "auto" or "split" in any case.
bool wantsFaceFraming(std::string_view framing);

// One clipPrep per spec. Never fails: trouble becomes a warning appended to
// warnings or a note of the clip. outDir holds reframe.json.
std::vector<clipPrep> prepareFraming(const Context& ctx, const FramingBatch& batch,
                                     const std::vector<vuro::ClipSpec>& specs, const vuro::Transcript* transcript,
                                     int64_t canvasW, int64_t canvasH, const vuro::MediaProbe& probe,
                                     const std::string& outDir, std::vector<std::string>& warnings);

}  // namespace vux::highlight
