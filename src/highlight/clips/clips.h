// A clips run: one long source becomes a folder of short captioned clips.
// The treatment is the look of every clip of a run (captions, framing,
// cards, branding, intro, outro, music); the chosen clip specs become
// subtitles, an edit script and a rendered video each; RunClips is the whole
// road from the source file to the rendered clips.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "facedet/facedet.h"
#include "highlight/framing/framing.h"
#include "highlight/highlight.h"
#include "highlight/render/render.h"
#include "highlight/select/select.h"
#include "vuro/docs/clip_doc.h"
#include "vuro/plan.h"
#include "vuro/probe.h"
#include "vuro/proposals.h"
#include "vuro/transcript.h"

namespace vux::geminiaccess {
class Source;
}

namespace vux::highlight {

// ---- treatment ---------------------------------------------------------------

// A library item or a local file; zero (neither) means none.
struct MediaRef {
  std::string MediaID;
  std::string Path;
  std::string Name;
  bool IsZero() const { return MediaID.empty() && Path.empty(); }
};
VUX_JSON_RECORD(MediaRef, json::Field("mediaId", &MediaRef::MediaID, json::kOmitEmpty),
                json::Field("path", &MediaRef::Path, json::kOmitEmpty),
                json::Field("name", &MediaRef::Name, json::kOmitEmpty));
bool isZeroRef(const std::optional<MediaRef>& ref);

// Which words the captions emphasise: mode "auto" ("" counts as auto),
// "none" or "list" (the words of List).
struct Keywords {
  std::string Mode;
  std::optional<std::vector<std::string>> List;
};

struct CaptionTreatment {
  std::string Style;
  highlight::Keywords Keywords;
  std::string Accent;
  std::string Pos;
  std::optional<bool> Uppercase;
};

struct SpeakerName {
  std::string Label;
  std::string Name;
};
VUX_JSON_RECORD(SpeakerName, json::Field("label", &SpeakerName::Label), json::Field("name", &SpeakerName::Name));

struct BrandTreatment {
  std::string Name;
  std::string Accent;
  std::string Font;
  std::string FontID;
  std::string FontPath;
  std::optional<MediaRef> Logo;
  std::vector<SpeakerName> Speakers;
  std::string SpeakerChips;
};
VUX_JSON_RECORD(BrandTreatment, json::Field("name", &BrandTreatment::Name, json::kOmitEmpty),
                json::Field("accent", &BrandTreatment::Accent, json::kOmitEmpty),
                json::Field("font", &BrandTreatment::Font, json::kOmitEmpty),
                json::Field("fontId", &BrandTreatment::FontID, json::kOmitEmpty),
                json::Field("fontPath", &BrandTreatment::FontPath, json::kOmitEmpty),
                json::Field("logo", &BrandTreatment::Logo, json::kOmitEmpty),
                json::Field("speakers", &BrandTreatment::Speakers, json::kOmitEmpty),
                json::Field("speakerChips", &BrandTreatment::SpeakerChips, json::kOmitEmpty));

struct MusicTreatment {
  std::string MediaID;
  std::string Path;
  std::string Name;
  std::string Style;
  std::optional<double> Level;  // bed level, dB
  std::optional<double> Duck;   // duck depth, dB
};
VUX_JSON_RECORD(MusicTreatment, json::Field("mediaId", &MusicTreatment::MediaID, json::kOmitEmpty),
                json::Field("path", &MusicTreatment::Path, json::kOmitEmpty),
                json::Field("name", &MusicTreatment::Name, json::kOmitEmpty),
                json::Field("style", &MusicTreatment::Style, json::kOmitEmpty),
                json::Field("level", &MusicTreatment::Level, json::kOmitEmpty),
                json::Field("duck", &MusicTreatment::Duck, json::kOmitEmpty));

struct Treatment {
  std::string Catalog;
  std::string Framing;
  std::string Cards;
  std::string Recentre;
  std::optional<CaptionTreatment> Captions;
  std::optional<BrandTreatment> Brand;
  std::optional<MediaRef> Intro;
  std::optional<MediaRef> Outro;
  std::optional<MusicTreatment> Music;
};

// The per-clip facts DocOpts combines with the treatment.
struct DocInput {
  std::string Style;  // the clip's caption style; "none" without a transcript
  bool WithTitle = false;
  std::string ClipText;
  std::vector<vuro::CutFrame> Frames;
  std::optional<SideMap> Sides;
  std::vector<std::string> Labels;
  std::vector<vuro::CardOp> Cards;
};

// Every operation takes the treatment by pointer; null is no treatment.
bool IsZero(const Treatment* t);
// Checks the treatment and normalises its colours and brand font in place;
// throws the first complaint.
void Validate(Treatment* t);
bool WantsFaces(const Treatment* t);
bool SmoothRecentre(const Treatment* t);
bool WantsCards(const Treatment* t);
std::string SpeakerDisplayName(const Treatment* t, const std::string& label);
vuro::ClipDocOpts DocOpts(const Treatment* t, const vuro::ClipSpec& spec, const DocInput& in);

// "white", "#ff8800": a colour name of the table or six hex digits behind an
// optional "0x" or "#". Throws "bad color %q (want ...)".
std::string NormalizeColor(std::string_view text);
// "" for "", the normalised colour, or the text unchanged when it is none.
std::string canonicalColorOrRaw(std::string_view text);

// ---- clip specs to rendered clips ----------------------------------------------

// How one stretch of the main source is framed on the output timeline.
struct LayoutSpan {
  double StartSec = 0;
  double EndSec = 0;
  std::string Frame;  // fit, fill or split
  bool operator==(const LayoutSpan&) const = default;
};
VUX_JSON_RECORD(LayoutSpan, json::Field("startSec", &LayoutSpan::StartSec),
                json::Field("endSec", &LayoutSpan::EndSec), json::Field("frame", &LayoutSpan::Frame));

struct ClipCanvas {
  int64_t W = 0;
  int64_t H = 0;
  std::string Fit;
};
// "9:16" 1080x1920, "1:1" 1080x1080, "16:9" 1920x1080 with fit (cover when
// empty); "source" or "" 0x0 contain. Throws "unknown aspect %q (...)".
ClipCanvas ResolveClipCanvas(std::string_view aspect, std::string_view fit);
// The framing of each main-source segment of the plan on the output timeline.
std::vector<LayoutSpan> PlanLayouts(const vuro::Plan& plan);

// What a clips run makes.
struct ClipsRequest {
  std::string SourcePath;
  std::string Brief;
  std::string Language;
  std::string Model;
  std::shared_ptr<geminiaccess::Source> Gemini;
  int64_t ClipCount = 0;
  double MaxClipLenSec = 0;
  std::string Aspect;
  std::string Fit;
  std::string SubtitleStyle;
  bool WithTitles = false;
  bool ForceTranscribe = false;
  std::string SelectBy;
  std::optional<vuro::Transcript> Transcript;
  std::optional<highlight::Treatment> Treatment;
  std::shared_ptr<facedet::Detector> Detector;
};

// One rendered clip.
struct ClipResult {
  int Index = 0;
  vuro::ClipSpec Spec;
  std::string OutPath;
  std::string SRTPath;
  std::string VuroPath;
  int64_t W = 0;
  int64_t H = 0;
  double DurationS = 0;
  int64_t SizeBytes = 0;
  std::optional<std::vector<std::string>> Keywords;
  std::vector<LayoutSpan> Layouts;
  std::vector<SpeakerSide> Speakers;
  bool HasMusic = false;
  int CardCount = 0;
};

struct ClipsOutcome {
  std::vector<ClipResult> Clips;
  std::optional<vuro::Transcript> Transcript;
  bool TranscriptCached = false;
  std::vector<std::string> RepairNotes;
  std::vector<std::string> Warnings;
  vuro::MediaProbe SourceProbe;
  std::string Model;
};

// Stage name, index, count: "transcribing" 0 0, "generating" 0 0,
// "rendering" n (from 1) of count.
using StageFunc = std::function<void(const std::string&, int, int)>;
using ClipFunc = std::function<void(const ClipResult&)>;

// "clip-%02d" of the clip number n (from 1).
std::string clipName(int n);

// Renders every spec in order into outDir (clip-NN.srt, .vuro, .mp4). stage
// must be set; onClip may be empty. Clips finished before a failure stay on
// disk and have been passed to onClip.
struct RenderedSpecs {
  std::vector<ClipResult> Clips;
  std::vector<std::string> Warnings;
};
RenderedSpecs renderSpecs(const Context& ctx, const std::vector<vuro::ClipSpec>& specs,
                          const vuro::Transcript* transcript, const std::string& captionStyle, const StageFunc& stage,
                          const ClipsRequest& req, const vuro::MediaProbe& sourceProbe, const std::string& outDir,
                          RenderClipOpts opts, const std::string& headerSuffix, const ClipFunc& onClip);
// Probes the intro, outro and music into probes and checks the brand logo.
void probeTreatmentMedia(const Context& ctx, const std::string& ffmpeg, const Treatment& t, vuro::ProbeMap& probes);
// The texts of all segments joined with one space.
std::string transcriptText(const vuro::Transcript& t);

// ---- the clips run ------------------------------------------------------------------

inline constexpr const char* kDefaultClipsModel = "gemini-3-flash-preview";

// The whole run. Refusals (style, folder, probe, video stream, length,
// libass, a quote in the folder) come before any transcription or model call.
ClipsOutcome RunClips(const Context& ctx, const std::string& outDir, const Progressf& progress,
                      const StageFunc& stage, const ClipFunc& onClip, const ClipsRequest& req,
                      const RenderClipOpts& opts);
// Choosing and rendering clips for an existing transcript (used unchanged).
ClipsOutcome GenerateAndRender(const Context& ctx, const vuro::Transcript& transcript, const std::string& outDir,
                               const Progressf& progress, const StageFunc& stage, const ClipFunc& onClip,
                               const ClipsRequest& req, const vuro::MediaProbe& sourceProbe,
                               const RenderClipOpts& opts);
// transcript.json in outDir, two-space indented, mode 0600.
void writeTranscriptFile(const std::string& outDir, const vuro::Transcript& t);

}  // namespace vux::highlight

namespace vux::json {

// "auto", "none", or the list of words (null for an absent list).
template <>
struct Codec<highlight::Keywords> {
  static void Encode(Writer& w, const highlight::Keywords& k);
  // Throws "keywords must be \"auto\", \"none\" or a list".
  static void Decode(const Value& v, highlight::Keywords& out, Decoder& d);
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Any); }
  static bool IsEmpty(const highlight::Keywords&) { return false; }
  static std::string TypeName() { return "Keywords"; }
};

}  // namespace vux::json

namespace vux::highlight {

VUX_JSON_RECORD(CaptionTreatment, json::Field("style", &CaptionTreatment::Style, json::kOmitEmpty),
                json::Field("keywords", &CaptionTreatment::Keywords),
                json::Field("accent", &CaptionTreatment::Accent, json::kOmitEmpty),
                json::Field("pos", &CaptionTreatment::Pos, json::kOmitEmpty),
                json::Field("uppercase", &CaptionTreatment::Uppercase, json::kOmitEmpty));
VUX_JSON_RECORD(Treatment, json::Field("catalog", &Treatment::Catalog, json::kOmitEmpty),
                json::Field("framing", &Treatment::Framing, json::kOmitEmpty),
                json::Field("cards", &Treatment::Cards, json::kOmitEmpty),
                json::Field("recentre", &Treatment::Recentre, json::kOmitEmpty),
                json::Field("captions", &Treatment::Captions, json::kOmitEmpty),
                json::Field("brand", &Treatment::Brand, json::kOmitEmpty),
                json::Field("intro", &Treatment::Intro, json::kOmitEmpty),
                json::Field("outro", &Treatment::Outro, json::kOmitEmpty),
                json::Field("music", &Treatment::Music, json::kOmitEmpty));

}  // namespace vux::highlight
