// The conversations with Gemini that choose what a clips run makes: clips
// picked from the numbered transcript or from the video itself, the side of
// the picture each speaker sits on, and the editorial cards of each clip.
//
// Every model answer is untrusted: clip proposals go through the clip
// proposal checks and cards through the card checks of the edit documents,
// which clamp, repair or drop what does not fit; an answer that leaves
// nothing usable is asked for once more with the reason in the prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "geminiclient/geminiclient.h"
#include "highlight/framing/framing.h"
#include "highlight/highlight.h"
#include "vuro/docs/director.h"
#include "vuro/probe.h"
#include "vuro/proposals.h"
#include "vuro/transcript.h"

namespace vux::geminiaccess {
class Source;
}

namespace vux::highlight {

// A model answer without usable clips (or cards): "unusable clips result".
// Failures of that kind wrap it, and only they are asked for again.
extern const errors::Sentinel errUnusableClips;

// "%w: %s": the detail after the sentinel's text, wrapping the sentinel.
Error unusableClips(std::string_view detail);

// The text of a clips reply without its code fence, and its finish reason;
// an empty text fails as unusable.
std::string clipsReplyText(const geminiclient::GenerateContentResponse& resp, const std::string& model,
                           std::string& finish);
// The unusable-answer failure of a reply that did not decode, quoting its
// first 200 bytes ("…" after them when there is more).
Error clipsParseFailure(const std::string& finish, const std::exception& e, const std::string& text);
// A clips reply decoded by decode; an empty reply or one that does not
// decode fails as unusable.
template <typename T>
T decodeClipsReply(const geminiclient::GenerateContentResponse& resp, const std::string& model,
                   T (*decode)(std::string_view)) {
  std::string finish;
  const std::string text = clipsReplyText(resp, model, finish);
  try {
    return decode(text);
  } catch (const std::exception& e) {
    throw clipsParseFailure(finish, e, text);
  }
}
// The schema of a clips answer: a list of clips, each with its two edges
// (required, with the given definitions), a title, a hook and keywords.
json::Value proposalSchema(const std::string& startKey, json::Value start, const std::string& endKey, json::Value end,
                           const std::string& titleDescription);

// Clip checks that left nothing: each repair reported as "[vux] repair: %s",
// and the failure as an unusable answer.
std::exception_ptr unusableProposal(const vuro::ProposalError& e, const Progressf& progress);

// The shorter clip length shown to the model: the shortest + 3 s when that
// stays below the longest, else the shortest (both already defaulted).
double promptLowerLength(double longestS, double shortestS);

// ---- speech clip selection ----------------------------------------------------

struct ClipSelection {
  std::vector<vuro::ClipSpec> Specs;  // ranked as the clip checks made them
  std::vector<std::string> Notes;     // the repairs of the accepted answer
  vuro::JSONClips Answer;             // the accepted answer as decoded
};

// Clips chosen by a text model ("" = the default) from the numbered
// transcript, at most two attempts. count <= 0 means 5, longestS <= 0 45 s,
// shortestS <= 0 5 s.
ClipSelection GenerateClips(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                            const std::string& brief, const vuro::Transcript& t, int64_t count, double longestS,
                            double shortestS, const Progressf& progress);
// One attempt through the access source (renewed once when refused).
vuro::JSONClips generateClipsOnce(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                  const std::string& brief, const vuro::Transcript& t, int64_t count, double longestS,
                                  double shortestS, const std::string& repairNote, const Progressf& progress);
// The request itself with one client.
vuro::JSONClips generateClipsOnceClient(const Context& ctx, geminiclient::Client& client, const std::string& model,
                                        const std::string& brief, const vuro::Transcript& t, int64_t count,
                                        double longestS, double shortestS, const std::string& repairNote,
                                        const Progressf& progress);
// The prompt around the formatted transcript lines.
std::string genClipsPrompt(const std::string& brief, const std::string& lines, int64_t count, double longestS,
                           double shortestS, const std::string& repairNote);
// Segment indexes bounded by 0..maxIndex.
json::Value genClipsSchema(int64_t maxIndex);

// ---- visual clip selection ----------------------------------------------------

// "visual" for " Visual " and the like; "speech" for anything else.
std::string NormalizeSelectBy(std::string_view text);
// The models that watch video; the default is the second.
const std::vector<std::string>& VisualModels();
std::string ResolveVisualModel(const std::string& model);

using LogWriter = std::function<void(std::string_view)>;

struct VisualVideo {
  std::string Path;
  highlight::Cleanup Cleanup;  // removes the copy
};
// A small copy of the source for upload ("vux-visual-*.mp4" in the temporary
// directory): at most 720 lines, 10 frames a second, H.264, mono AAC. On
// failure nothing is left behind. ffmpeg's standard error goes to log, or to
// ours when log is empty.
VisualVideo PrepareVisualVideo(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                               const LogWriter& log, const Progressf& progress, const vuro::MediaProbe& probe);
std::vector<std::string> visualPrepArgs(const std::string& source, const std::string& out, bool hasAudio);

struct VisualSelection {
  std::vector<vuro::ClipSpec> Specs;
  std::vector<std::string> Notes;  // the accepted answer's repairs, then the snaps
};

// Clips chosen by a visual model from the uploaded copy at videoPath; the
// upload is deleted again on every way out. t may be null.
VisualSelection GenerateVisualClips(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                    const std::string& brief, const std::string& videoPath, double durationS,
                                    const vuro::Transcript* t, int64_t count, double longestS, double shortestS,
                                    const Progressf& progress);
VisualSelection generateVisualClipsClient(const Context& ctx, geminiclient::Client& client, const std::string& model,
                                          const std::string& brief, const std::string& videoPath, double durationS,
                                          const vuro::Transcript* t, int64_t count, double longestS, double shortestS,
                                          const Progressf& progress);
// One request about the uploaded file in the given analysis mode
// ("AGENTIC" or "STATIC").
vuro::JSONVisualClips generateVisualClipsOnce(const Context& ctx, geminiclient::Client& client,
                                              const std::string& model, const geminiclient::File& file,
                                              const std::string& mode, const std::string& brief, double durationS,
                                              const vuro::Transcript* t, int64_t count, double longestS,
                                              double shortestS, const std::string& previousFailure,
                                              const Progressf& progress);
std::string visualPrompt(const std::string& brief, int64_t count, const vuro::Transcript* t,
                         const std::string& previousFailure, double lowerS, double longestS, double durationS);
// "[%.1f-%.1f] speaker: text" per segment with text; "" without any.
std::string transcriptPromptLines(const vuro::Transcript* t);
json::Value visualClipsSchema(double durationS);
geminiclient::GenerateContentConfig visualGenConfig(double durationS);

// The word (or segment) start or end nearest to t within 0.75 s.
std::optional<double> nearestSpeechEdge(const vuro::Transcript& t, bool startEdge, double at);
// Whether start..end overlaps any spec but specs[self].
bool overlapsOtherSpec(const std::vector<vuro::ClipSpec>& specs, size_t self, double start, double end);
// Clip edges moved onto nearby speech edges where that keeps the clip inside
// the source and clear of the others. t may be null.
VisualSelection SnapSpecsToTranscript(std::vector<vuro::ClipSpec> specs, const vuro::Transcript* t,
                                      double durationS);

// ---- speaker sides ------------------------------------------------------------

// A speaker as shown on a rendered clip.
struct SpeakerSide {
  std::string Label;
  std::string Name;
  std::string Side;  // "left", "right" or ""
};
VUX_JSON_RECORD(SpeakerSide, json::Field("label", &SpeakerSide::Label), json::Field("name", &SpeakerSide::Name),
                json::Field("side", &SpeakerSide::Side, json::kOmitEmpty));

// Three frames of start..end (at 20, 50 and 80 %), 480 pixels wide, side by
// side in one JPEG.
std::string ContactSheet(const Context& ctx, const std::string& ffmpeg, const std::string& source, double start,
                         double end);
// The sides of the speakers of every request with two labels or more, in
// one request; nothing is asked without such requests or without src.
SpeakerSides MapSpeakerSides(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                             const std::string& ffmpeg, const std::string& source,
                             const std::vector<SideRequest>& requests, const Progressf& progress);
json::Value speakerSidesSchema();

// JPEG pictures as 8-bit RGB rows.
struct RGBImage {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;  // W * H * 3
};
// Throws vux::Error ("not a JPEG picture: ...") for anything libjpeg refuses.
RGBImage decodeJPEG(std::string_view data);
std::string encodeJPEG(const RGBImage& img, int quality);
// The pictures left to right on a black canvas as tall as the tallest.
RGBImage sideBySide(const std::vector<RGBImage>& frames);

// ---- cards director -----------------------------------------------------------

struct DirectorOpts {
  std::vector<vuro::ClipSpec> Clips;  // numbered from 1 in the prompt
  int MaxCards = 0;                   // 0: the card checks' default
  double MinDur = 0;
  double MaxDur = 0;
  bool HasTitle = false;  // the clips open with their own title
  vuro::SpeakerNameFunc DisplayName;
};

// The cards of every clip in one model call (one retry of an unusable
// answer). Without src, a transcript or clips: nothing.
vuro::DirectorCards DirectCards(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                const std::string& brief, const vuro::Transcript* t, const Progressf& progress,
                                const DirectorOpts& opts);
vuro::JSONDirector directCardsOnce(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                   const std::string& brief, const vuro::Transcript& t, const Progressf& progress,
                                   const DirectorOpts& opts, const std::string& previousFailure);
std::string directorPrompt(const std::string& brief, const std::vector<vuro::ClipSpec>& clips,
                           const vuro::Transcript& t, const DirectorOpts& opts, const std::string& previousFailure);
json::Value directorSchema(int64_t maxSegment);

}  // namespace vux::highlight
