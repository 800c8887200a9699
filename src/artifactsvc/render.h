// Renders of the artifact service: the requests for reels, edit scripts and
// music videos, the render job that carries one admitted render to its
// webhook, and the render canary. Private to the package; includes the JSON
// kit and the reel records.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifactsvc/service.h"
#include "highlight/render/render.h"
#include "vuro/reels/reel_json.h"
#include "vuro/scene_json.h"
#include "vuro/transcript.h"

namespace vux::artifactsvc {

// ---------------------------------------------------------------- wire records

struct renderPhoto {
  std::string AssetURL;
  std::optional<vuro::Point> Focus;
  std::string Frame;
  std::string Motion;
};
VUX_JSON_RECORD(renderPhoto, json::Field("asset_url", &renderPhoto::AssetURL),
                json::Field("focus", &renderPhoto::Focus, json::kOmitEmpty),
                json::Field("frame", &renderPhoto::Frame, json::kOmitEmpty),
                json::Field("motion", &renderPhoto::Motion, json::kOmitEmpty));

// Every key of a scene prop at the same level, plus its download URL (a
// "path" sent with it is replaced by the downloaded file).
struct renderProp : vuro::SceneProp {
  std::string AssetURL;
};
#define VUX_PROP_FIELD(key, member, ...) json::Field<renderProp, decltype(vuro::SceneProp::member)>(key, &renderProp::member __VA_OPT__(,) __VA_ARGS__)
VUX_JSON_RECORD(renderProp, VUX_PROP_FIELD("id", ID), VUX_PROP_FIELD("path", Path),
                VUX_PROP_FIELD("name", Name, json::kOmitEmpty), VUX_PROP_FIELD("action", Action),
                VUX_PROP_FIELD("startFrame", StartFrame), VUX_PROP_FIELD("frames", Frames),
                VUX_PROP_FIELD("beat", Beat, json::kOmitEmpty), VUX_PROP_FIELD("x", X), VUX_PROP_FIELD("y", Y),
                VUX_PROP_FIELD("size", Size), VUX_PROP_FIELD("layer", Layer),
                VUX_PROP_FIELD("flip", Flip, json::kOmitEmpty), VUX_PROP_FIELD("columns", Columns),
                VUX_PROP_FIELD("rows", Rows), VUX_PROP_FIELD("count", Count),
                VUX_PROP_FIELD("aspectRatio", AspectRatio, json::kOmitEmpty),
                VUX_PROP_FIELD("card", Card, json::kOmitEmpty), json::Field("asset_url", &renderProp::AssetURL));
#undef VUX_PROP_FIELD

struct renderSubject {
  std::string AssetURL;
  int64_t Frames = 0;
  int64_t FPS = 0;
};
VUX_JSON_RECORD(renderSubject, json::Field("asset_url", &renderSubject::AssetURL),
                json::Field("frames", &renderSubject::Frames), json::Field("fps", &renderSubject::FPS));

struct renderBrand {
  std::string Name;
  std::string Accent;
  std::string Font;
  std::string LogoURL;
};
VUX_JSON_RECORD(renderBrand, json::Field("name", &renderBrand::Name, json::kOmitEmpty),
                json::Field("accent", &renderBrand::Accent, json::kOmitEmpty),
                json::Field("font", &renderBrand::Font, json::kOmitEmpty),
                json::Field("logo_url", &renderBrand::LogoURL, json::kOmitEmpty));

struct renderScene {
  std::optional<renderSubject> Subject;
  std::string Kind;
  double SourceInS = 0;
  double SourceOutS = 0;
  bool Muted = false;
  std::vector<renderProp> Props;
  std::string ID;
  std::string Layout;
  std::vector<renderPhoto> Photos;
  std::optional<vuro::ReelTransition> TransitionAfter;
  std::string Role;
  std::string AssetURL;
  std::optional<vuro::Point> Focus;
  std::string Motion;
  std::string Frame;
  double DurationS = 0;
  std::string Caption;
};
VUX_JSON_RECORD(renderScene, json::Field("subject", &renderScene::Subject, json::kOmitEmpty),
                json::Field("kind", &renderScene::Kind, json::kOmitEmpty),
                json::Field("source_in_s", &renderScene::SourceInS, json::kOmitEmpty),
                json::Field("source_out_s", &renderScene::SourceOutS, json::kOmitEmpty),
                json::Field("muted", &renderScene::Muted, json::kOmitEmpty),
                json::Field("props", &renderScene::Props, json::kOmitEmpty),
                json::Field("id", &renderScene::ID, json::kOmitEmpty),
                json::Field("layout", &renderScene::Layout, json::kOmitEmpty),
                json::Field("photos", &renderScene::Photos, json::kOmitEmpty),
                json::Field("transitionAfter", &renderScene::TransitionAfter, json::kOmitEmpty),
                json::Field("role", &renderScene::Role), json::Field("asset_url", &renderScene::AssetURL),
                json::Field("focus", &renderScene::Focus, json::kOmitEmpty),
                json::Field("motion", &renderScene::Motion, json::kOmitEmpty),
                json::Field("frame", &renderScene::Frame, json::kOmitEmpty),
                json::Field("duration_s", &renderScene::DurationS, json::kOmitEmpty),
                json::Field("caption", &renderScene::Caption, json::kOmitEmpty));

struct reelPlanWire {
  std::optional<vuro::ReelTransition> DefaultTransition;
  std::optional<vuro::Presentation> Presentation;
  std::optional<vuro::ReelCaptionSettings> Captions;
  std::string BackgroundURL;
  std::string Title;
  std::string Mood;
  std::string CaptionStyle;
  std::vector<renderScene> Scenes;
  std::string MusicURL;
  double MusicStartS = 0;
  std::optional<renderBrand> Brand;
  bool BeatSync = false;
  std::string TimingKey;
};
VUX_JSON_RECORD(reelPlanWire, json::Field("defaultTransition", &reelPlanWire::DefaultTransition, json::kOmitEmpty),
                json::Field("presentation", &reelPlanWire::Presentation, json::kOmitEmpty),
                json::Field("captions", &reelPlanWire::Captions, json::kOmitEmpty),
                json::Field("background_url", &reelPlanWire::BackgroundURL, json::kOmitEmpty),
                json::Field("title", &reelPlanWire::Title, json::kOmitEmpty),
                json::Field("mood", &reelPlanWire::Mood),
                json::Field("caption_style", &reelPlanWire::CaptionStyle, json::kOmitEmpty),
                json::Field("scenes", &reelPlanWire::Scenes),
                json::Field("music_url", &reelPlanWire::MusicURL, json::kOmitEmpty),
                json::Field("music_start_s", &reelPlanWire::MusicStartS, json::kOmitEmpty),
                json::Field("brand", &reelPlanWire::Brand, json::kOmitEmpty),
                json::Field("beat_sync", &reelPlanWire::BeatSync, json::kOmitEmpty),
                json::Field("timing_key", &reelPlanWire::TimingKey, json::kOmitEmpty));

// ---------------------------------------------------------------- the job

inline constexpr std::string_view kNoAPIBase =
    "TOR_VAN_API_URL not configured \xE2\x80\x94 cannot deliver async result";
// A canvas side as sent, narrowed for the canvas check (anything beyond an
// int is out of range anyway).
inline int canvasSide(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, int64_t(1) << 20)); }

struct renderJob {
  std::string kind;  // "reel", "vuro" or "music-video"
  std::string userID, sessionID, requestID, mediaID;
  std::string reelProjectID;
  int64_t revision = 0;
  int64_t width = 0, height = 0;
  double fps = 0;
  std::string fit;
  std::string projectID;
  reelPlanWire plan;
  std::string vuro;
  std::map<std::string, std::string> srcs;
  vuro::MusicVideoPlan mv;
  std::optional<vuro::Transcript> transcript;
  int slots = 0;

  struct canvasSize {
    int64_t W = 0, H = 0;
    double FPS = 0;
    std::string Fit;
  };
  canvasSize canvas() const;
  std::string storageFolder() const;
  highlight::RenderClipOpts renderOpts(const std::string& ffmpeg, const std::string& fontsDir,
                                       const std::string& outPath, bool titlesViaASS) const;
};

// One media file named by a plan or a document: a URL (reels) or a bare
// file name (edit scripts), and the kind it is fetched as.
struct docSource {
  std::string Path;
  mediaKind Kind = mediaKind::mediaImage;
};

// Throws the answer's message.
void validateRenderCommon(const std::string& userID, const std::string& sessionID, const std::string& requestID,
                          const std::string& mediaID);
bool validSourceName(std::string_view name);
// "https://..." or "http://...", byte for byte.
bool isHTTPURL(std::string_view s);
// True when admitted with nothing written; false when the answer (202 for
// a duplicate, 503 when busy) has been written.
bool admitRenderRequest(httpd::ResponseWriter& w, const std::string& kind, const std::string& requestID);
int reelRenderSlots(const reelPlanWire& plan);

using pathMapper = std::function<std::string(const std::string&)>;
vuro::ReelPlan reelPlanFromWire(const reelPlanWire& plan, const pathMapper& mapPath);
std::vector<docSource> reelSources(const reelPlanWire& plan);
std::vector<docSource> docSources(const vuro::Doc& doc);
std::vector<std::string> docPaths(const vuro::Doc& doc);
double beatWindowSeconds(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc, int64_t W, int64_t H,
                         const std::string& fit, double fps);

// Stores one rendered object under <user>/<folder>/<base>_<name>; the base
// is the media id or a fresh random id. The body is sent from its start.
storedArtifact storeRenderBody(const R2Client& c, const std::string& userID, const std::string& folder,
                               const std::string& mediaID, const std::string& name, const std::string& mimeType,
                               net::Body body, int64_t size);

// The instants of one job, for its log line.
struct renderTimes {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start, slots, media, prepared, rendered;
  std::string summary(Clock::time_point now) const;
};

// Carries one admitted render from its claim to its webhook. Never throws.
void runRenderJob(const Server& s, renderJob job);

// ---------------------------------------------------------------- music videos

// The lower-cased extension of a name or a URL's path (query cut off): the
// part from the last "." after the last "/" when it is a dot and 1 to 5
// letters or digits, else fallback. A local file name takes nothing else
// from a request.
std::string mediaExt(std::string_view text, std::string_view fallback);

struct renderDownload {
  std::string label;
  std::string url;
  std::string path;
  mediaKind kind = mediaKind::mediaVideo;
};
struct musicVideoFiles {
  std::vector<renderDownload> downloads;
  std::map<std::string, std::string> clipPaths;
  std::string songPath;
  std::vector<std::string> fontPaths;
};
std::optional<vuro::Transcript> musicVideoTranscript(const std::optional<vuro::Transcript>& t, double seconds);
std::string transcriptScriptFamily(const std::optional<vuro::Transcript>& t);
vuro::MusicVideoPlan withScriptFont(const std::optional<vuro::Transcript>& t, const vuro::MusicVideoPlan& plan);
musicVideoFiles musicVideoDownloads(const vuro::MusicVideoPlan& plan, const std::string& dir);
// Downloads the items on up to `workers` threads, handed out in order; a
// failure stops the hand-out and cancels the later items in flight, while
// earlier ones run to their end. Returns the first item in order that did not
// complete (its own failure, or the caller's context ending first), with its
// error, whatever the timing of the workers. -1 and null when all succeeded.
std::pair<int, std::exception_ptr> downloadParallel(const Context& ctx, const std::vector<renderDownload>& items,
                                                   byteBudget* budget, int workers);
struct fontsDirResult {
  std::vector<std::string> warnings;
  vuro::MusicVideoPlan plan;
};
fontsDirResult musicVideoFontsDir(const std::vector<std::string>& fontPaths, const std::string& dir,
                                  const vuro::MusicVideoPlan& plan);
vuro::MusicVideoPlan musicVideoPlanWithLocal(const vuro::MusicVideoPlan& plan,
                                             const std::map<std::string, std::string>& clips,
                                             const std::string& songPath);

// ---------------------------------------------------------------- canary

struct renderCanaryReport {
  bool OK = true;
  std::string Layout;
  std::string Photo;
  int64_t Scenes = 0;
  double Seconds = 0;
  int64_t Frames = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FFmpegMS = 0;
  int64_t TotalMS = 0;
  int64_t PeakRSSBytes = 0;
  int64_t MemoryLimitBytes = 0;
  int64_t MediaJobSlots = 0;
  int64_t SoloAfterScenes = 0;
  int64_t JobSourceBudgetBytes = 0;
  int64_t OutputBytes = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> LibassMessages;
};
VUX_JSON_RECORD(renderCanaryReport, json::Field("ok", &renderCanaryReport::OK),
                json::Field("layout", &renderCanaryReport::Layout), json::Field("photo", &renderCanaryReport::Photo),
                json::Field("scenes", &renderCanaryReport::Scenes),
                json::Field("seconds", &renderCanaryReport::Seconds),
                json::Field("frames", &renderCanaryReport::Frames), json::Field("width", &renderCanaryReport::Width),
                json::Field("height", &renderCanaryReport::Height),
                json::Field("ffmpeg_ms", &renderCanaryReport::FFmpegMS),
                json::Field("total_ms", &renderCanaryReport::TotalMS),
                json::Field("peak_rss_bytes", &renderCanaryReport::PeakRSSBytes),
                json::Field("memory_limit_bytes", &renderCanaryReport::MemoryLimitBytes),
                json::Field("media_job_slots", &renderCanaryReport::MediaJobSlots),
                json::Field("solo_after_scenes", &renderCanaryReport::SoloAfterScenes),
                json::Field("job_source_budget_bytes", &renderCanaryReport::JobSourceBudgetBytes),
                json::Field("output_bytes", &renderCanaryReport::OutputBytes),
                json::Field("warnings", &renderCanaryReport::Warnings, json::kOmitEmpty),
                json::Field("libass_messages", &renderCanaryReport::LibassMessages));

renderCanaryReport renderCanary(const Context& ctx, const std::string& ffmpeg, int scenes, double sceneSeconds,
                                double megapixels);
// The canary's photo of the given size, drawn once and kept in
// <user cache>/vux/render-canary (a private folder of this user) for later
// canaries and later processes.
struct canaryPhotoFile {
  std::string path;
  int W = 0, H = 0;
};
canaryPhotoFile canaryPhoto(double megapixels);
// The procedural photo's pixel (red, green, blue) at x, y of a w x h image.
std::array<uint8_t, 3> canaryPixel(int x, int y, int w, int h);
// The container's memory limit read from the given cgroup files in order
// (the first readable decides); 0 for none or unknown.
int64_t cgroupMemoryLimitFrom(const std::vector<std::string>& files);
int64_t cgroupMemoryLimit();

// Collects the distinct messages of ffmpeg's libass filters from its
// standard error.
class libassLog {
 public:
  void Write(std::string_view b);
  std::vector<std::string> Lines();

 private:
  void take(std::string_view line);
  std::mutex mu_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::set<std::string> seen_;
};

}  // namespace vux::artifactsvc
