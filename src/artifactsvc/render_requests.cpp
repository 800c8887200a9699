// Render requests for reels and edit scripts: every check in order before
// anything is queued, the admission answer shared by the three render
// routes, and the plan-side helpers of the render job (the reel plan from
// the wire, the media lists of plans and documents, the beat window).
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/render.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/highlight.h"
#include "vuro/catalog.h"
#include "vuro/script.h"

namespace vux::artifactsvc {

namespace {

// Caps on one request. kMaxScenePhotos counts the photos of a single scene, while kMaxSceneURLs
// counts the distinct URLs gathered over the scenes together.
constexpr size_t kMaxReelScenes = 20;
constexpr size_t kMaxScenePhotos = 16;
constexpr size_t kMaxSceneURLs = 32;
constexpr size_t kMaxVuroSources = 32;

}  // namespace

bool isHTTPURL(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// The shared first step of checkReel and checkVuro. It throws on the first failed rule, and the
// handler sends that text as the 400 answer, so the order here decides which message a caller with
// several mistakes sees.
void validateRenderCommon(const std::string& userID, const std::string& sessionID, const std::string& requestID,
                          const std::string& mediaID) {
  validateIDs(userID, sessionID);
  // The limit is in bytes, not characters: 101 two-byte letters make 202 bytes and are refused.
  if (requestID.empty() || requestID.size() > 200) {
    throw Error("request_id is required and must be at most 200 bytes");
  }
  // An empty media_id is allowed; the character rule applies only once one is given.
  if (!mediaID.empty() && !validID(mediaID)) throw Error("media_id may only contain letters, digits, '_' and '-'");
}

// Accepts a single file name with no directory part. checkVuro applies it to each path a document
// names, before looking that name up in the sources map.
bool validSourceName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  if (name == "." || name == ".." || name.front() == '/') return false;
  // Two dots are refused anywhere in the name, not just as a path step, so "a..b.mp4" fails while
  // "a.b.mp4" passes.
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // Walks the name rune by rune and stops at the first ASCII control character: a tab (9) or DEL
  // (127) fails, a space (32) passes. The name is a view, so shortening it leaves the caller's
  // string alone.
  while (!name.empty()) {
    base::DecodedRune r = base::DecodeRune(name);
    if (r.rune < 32 || r.rune == 127) return false;
    name.remove_prefix(r.size);
  }
  return true;
}

// True means the caller must go on and start the render. False means the HTTP answer has already
// been written, so the caller has to return without writing another.
bool admitRenderRequest(httpd::ResponseWriter& w, const std::string& kind, const std::string& requestID) {
  switch (admitRender(kind, requestID)) {
    case admission::admitted:
      return true;
    case admission::duplicate:
      logLine(fmt::format("[render-{}] request {} already accepted; not starting a second render", kind,
                          logSafe(requestID)));
      // A repeated request gets the same 202 body as a first one, so a client that retries after a
      // lost answer sees success and no second render starts.
      WriteJSON(w, 202, acceptedResponse{true, requestID});
      return false;
    case admission::busy:
      logLine(fmt::format("[render-{}] request {} refused: {} renders already queued", kind, logSafe(requestID),
                          renderQueue().cap()));
      writeErr(w, 503, kRenderBusy);
      return false;
  }
  return false;
}

// A plan with more scenes than soloAfterScenes asks for as many slots as mediaSlots() holds, so it
// leaves none for other work; a plan at or below the limit asks for one. handleRenderReel stores
// the result in job.slots.
int reelRenderSlots(const reelPlanWire& plan) {
  return plan.Scenes.size() > static_cast<size_t>(soloAfterScenes) ? mediaSlots().cap() : 1;
}

// Copies the wire plan field by field and passes each media URL through mapPath. The mapper
// decides what a path is: checkReel passes the identity to validate a plan with its URLs still in
// place, and another caller can map to local files. A field added to the wire plan has to be
// copied here too, or it is silently dropped.
vuro::ReelPlan reelPlanFromWire(const reelPlanWire& w, const pathMapper& mapPath) {
  vuro::ReelPlan p;
  p.DefaultTransition = w.DefaultTransition;
  if (w.Presentation) {
    p.Presentation = *w.Presentation;
    // The path is set from BackgroundURL even when that is empty, so whatever BackgroundPath came
    // in with the presentation never survives.
    p.Presentation->BackgroundPath = w.BackgroundURL.empty() ? "" : mapPath(w.BackgroundURL);
  }
  p.Captions = w.Captions;
  p.Title = w.Title;
  p.Mood = w.Mood;
  for (const renderScene& s : w.Scenes) {
    vuro::ReelScene r;
    if (s.Subject) r.Subject = vuro::SubjectPlate{mapPath(s.Subject->AssetURL), s.Subject->Frames, s.Subject->FPS};
    r.Kind = s.Kind;
    r.SourceInS = s.SourceInS;
    r.SourceOutS = s.SourceOutS;
    r.Muted = s.Muted;
    for (const renderProp& pr : s.Props) {
      // The prop's shared fields are copied first and Path is overwritten afterwards; in the other
      // order the copy would undo the mapping.
      vuro::SceneProp sp = pr;
      sp.Path = mapPath(pr.AssetURL);
      r.Props.push_back(std::move(sp));
    }
    r.ID = s.ID;
    r.Layout = s.Layout;
    for (const renderPhoto& ph : s.Photos) r.Photos.push_back({mapPath(ph.AssetURL), ph.Focus, ph.Frame, ph.Motion});
    r.TransitionAfter = s.TransitionAfter;
    r.Role = s.Role;
    r.Path = mapPath(s.AssetURL);
    r.Focus = s.Focus;
    r.Motion = s.Motion;
    r.Frame = s.Frame;
    r.Dur = s.DurationS;
    r.Caption = s.Caption;
    p.Scenes.push_back(std::move(r));
  }
  // The start offset is taken only along with a track; without a music URL both fields keep their
  // defaults.
  if (!w.MusicURL.empty()) {
    p.MusicPath = mapPath(w.MusicURL);
    p.MusicStart = w.MusicStartS;
  }
  if (w.Brand) {
    p.Brand = vuro::ReelBrand{w.Brand->Name, w.Brand->Accent, w.Brand->Font,
                              w.Brand->LogoURL.empty() ? "" : mapPath(w.Brand->LogoURL)};
  }
  p.CaptionStyle = w.CaptionStyle;
  return p;
}

// Lists the media a reel plan refers to, with the kind expected of each, in scene order and then
// background, music and logo. Repeats are kept: a photo used in two scenes gives two entries.
std::vector<docSource> reelSources(const reelPlanWire& plan) {
  std::vector<docSource> out;
  for (const renderScene& s : plan.Scenes) {
    if (s.Subject) out.push_back({s.Subject->AssetURL, mediaKind::mediaVideo});
    // Only the exact kind "video" makes the main asset a video; any other scene kind is listed as
    // an image.
    out.push_back({s.AssetURL, s.Kind == "video" ? mediaKind::mediaVideo : mediaKind::mediaImage});
    for (const renderProp& pr : s.Props) out.push_back({pr.AssetURL, mediaKind::mediaImage});
    for (const renderPhoto& ph : s.Photos) out.push_back({ph.AssetURL, mediaKind::mediaImage});
  }
  if (!plan.BackgroundURL.empty()) {
    // Without a presentation there is no BackgroundKind to read, so the background counts as an
    // image.
    bool video = plan.Presentation && plan.Presentation->BackgroundKind == "video";
    out.push_back({plan.BackgroundURL, video ? mediaKind::mediaVideo : mediaKind::mediaImage});
  }
  if (!plan.MusicURL.empty()) out.push_back({plan.MusicURL, mediaKind::mediaAudio});
  if (plan.Brand && !plan.Brand->LogoURL.empty()) out.push_back({plan.Brand->LogoURL, mediaKind::mediaImage});
  return out;
}

// The counterpart of reelSources for a parsed document. The visitor picks a branch by op type at
// compile time, and an op type without a branch adds nothing, so a new op that names a file needs
// its own branch or docPaths and checkVuro will not see that file.
std::vector<docSource> docSources(const vuro::Doc& doc) {
  std::vector<docSource> out;
  for (const vuro::Op& op : doc.Ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, vuro::SourceOp> || std::is_same_v<T, vuro::PrependOp> ||
                        std::is_same_v<T, vuro::AppendOp> || std::is_same_v<T, vuro::InsertOp>) {
            out.push_back({o.Path, mediaKind::mediaVideo});
          } else if constexpr (std::is_same_v<T, vuro::OverlayOp>) {
            out.push_back({o.Path, mediaKind::mediaImageOrVideo});
          } else if constexpr (std::is_same_v<T, vuro::MusicOp>) {
            out.push_back({o.Path, mediaKind::mediaAudio});
          } else if constexpr (std::is_same_v<T, vuro::BrandOp>) {
            if (!o.Logo.empty()) out.push_back({o.Logo, mediaKind::mediaImage});
          } else if constexpr (std::is_same_v<T, vuro::PresentationOp>) {
            if (!o.P.BackgroundPath.empty()) {
              out.push_back({o.P.BackgroundPath,
                             o.P.BackgroundKind == "video" ? mediaKind::mediaVideo : mediaKind::mediaImage});
            }
          } else if constexpr (std::is_same_v<T, vuro::StillOp>) {
            // A plain still has one image in Path. A composed still takes its files from the
            // composition instead, and Path is not listed.
            if (!o.Composition) {
              out.push_back({o.Path, mediaKind::mediaImage});
            } else {
              const vuro::SceneComposition& c = *o.Composition;
              const std::string plate = c.Subject ? c.Subject->Path : "";
              // A photo or prop that points at the subject's own file is listed as video, so one
              // file never appears under two kinds. With photos a.jpg and p.mov and subject p.mov,
              // the list is a.jpg as image, then p.mov as video twice.
              auto kindOf = [&](const std::string& p) {
                return c.Subject && p == plate ? mediaKind::mediaVideo : mediaKind::mediaImage;
              };
              for (const auto& ph : c.Photos) out.push_back({ph.Path, kindOf(ph.Path)});
              for (const auto& pr : c.Props) out.push_back({pr.Path, kindOf(pr.Path)});
              if (c.Subject) out.push_back({plate, mediaKind::mediaVideo});
            }
          } else if constexpr (std::is_same_v<T, vuro::ClipOp>) {
            if (o.Subject) out.push_back({o.Subject->Path, mediaKind::mediaVideo});
            out.push_back({o.Path, mediaKind::mediaVideo});
            for (const auto& pr : o.Props) out.push_back({pr.Path, mediaKind::mediaImage});
          }
        },
        op);
  }
  return out;
}

// Keeps the order and the repeats of docSources. The list is a temporary that lives until the loop
// ends, so its strings can be moved out rather than copied.
std::vector<std::string> docPaths(const vuro::Doc& doc) {
  std::vector<std::string> out;
  for (docSource& s : docSources(doc)) out.push_back(std::move(s.Path));
  return out;
}

// Gives the length of the finished video in seconds, by probing the sources and normalizing the
// document. If either step throws, it falls back to an estimate instead of failing.
double beatWindowSeconds(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc, int64_t W, int64_t H,
                         const std::string& fit, double fps) {
  try {
    vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, ffmpeg, doc);
    return vuro::Normalize(doc, probes, W, H, fit, fps).OutputDuration();
  } catch (const std::exception&) {
  }
  // The estimate adds up still and clip lengths and ignores other ops. A 3 s still and a clip from
  // 2 to 6.5 give 3 + 4.5 = 7.5.
  double sum = 0;
  for (const vuro::Op& op : doc.Ops) {
    if (const auto* st = std::get_if<vuro::StillOp>(&op)) sum += st->Dur;
    else if (const auto* c = std::get_if<vuro::ClipOp>(&op)) sum += c->End - c->Start;
  }
  return sum;
}

// Resolves the job's raw size, rate and fit into usable values. renderOpts goes through it too, so
// defaults belong here and not at the call sites.
renderJob::canvasSize renderJob::canvas() const {
  canvasSize c;
  c.W = width;
  c.H = height;
  // One bad side replaces both, which keeps the default shape whole: 1920 by 0 becomes 1080 by
  // 1920, not 1920 by 1920.
  if (width < 1 || height < 1) {
    c.W = 1080;
    c.H = 1920;
  }
  c.FPS = fps > 0 ? fps : 30;
  // Any value but "contain", including an empty one, means "cover".
  c.Fit = fit == "contain" ? "contain" : "cover";
  return c;
}

// Every kind except "music-video" shares the "reels" folder, edit-script jobs of kind "vuro"
// included.
std::string renderJob::storageFolder() const { return kind == "music-video" ? "music-videos" : "reels"; }

highlight::RenderClipOpts renderJob::renderOpts(const std::string& ffmpeg, const std::string& fontsDir,
                                                const std::string& outPath, bool titlesViaASS) const {
  canvasSize c = canvas();
  highlight::RenderClipOpts o;
  o.FFmpeg = ffmpeg;
  o.W = c.W;
  o.H = c.H;
  o.Fit = c.Fit;
  o.FPS = c.FPS;
  // Stops one frame short of 180 seconds: at 30 fps the limit is 180 - 1/30, about 179.97.
  o.MaxSeconds = 180 - 1 / c.FPS;
  o.Transcript = transcript;
  o.TitlesViaASS = titlesViaASS;
  o.FontsDir = fontsDir;
  o.OutPath = outPath;
  // The log callback receives raw chunks that need not end in a zero byte, so they are written by
  // length.
  o.Log = [](std::string_view b) { std::fwrite(b.data(), 1, b.size(), stderr); };
  return o;
}

// ---------------------------------------------------------------- the routes

namespace {

// The zero defaults of the size and rate fields line up with renderJob::canvas(), which turns them
// into 1080 by 1920 at 30 fps.
struct renderReelRequest {
  int64_t Timestamp = 0;
  std::string UserID, SessionID, RequestID, MediaID, ReelProjectID;
  int64_t Revision = 0;
  reelPlanWire Plan;
  int64_t Width = 0, Height = 0;
  double FPS = 0;
};
VUX_JSON_RECORD(renderReelRequest, json::Field("timestamp", &renderReelRequest::Timestamp),
                json::Field("user_id", &renderReelRequest::UserID),
                json::Field("session_id", &renderReelRequest::SessionID),
                json::Field("request_id", &renderReelRequest::RequestID),
                json::Field("media_id", &renderReelRequest::MediaID),
                json::Field("reel_project_id", &renderReelRequest::ReelProjectID),
                json::Field("revision", &renderReelRequest::Revision, json::kOmitEmpty),
                json::Field("plan", &renderReelRequest::Plan),
                json::Field("width", &renderReelRequest::Width, json::kOmitEmpty),
                json::Field("height", &renderReelRequest::Height, json::kOmitEmpty),
                json::Field("fps", &renderReelRequest::FPS, json::kOmitEmpty));

struct renderVuroRequest {
  int64_t Timestamp = 0;
  std::string UserID, SessionID, RequestID, MediaID;
  std::string Vuro;
  // Maps the bare file name used in the script to its download URL.
  std::map<std::string, std::string> Sources;
  int64_t Width = 0, Height = 0;
  double FPS = 0;
  std::string Fit;
};
VUX_JSON_RECORD(renderVuroRequest, json::Field("timestamp", &renderVuroRequest::Timestamp),
                json::Field("user_id", &renderVuroRequest::UserID),
                json::Field("session_id", &renderVuroRequest::SessionID),
                json::Field("request_id", &renderVuroRequest::RequestID),
                json::Field("media_id", &renderVuroRequest::MediaID), json::Field("vuro", &renderVuroRequest::Vuro),
                json::Field("sources", &renderVuroRequest::Sources),
                json::Field("width", &renderVuroRequest::Width, json::kOmitEmpty),
                json::Field("height", &renderVuroRequest::Height, json::kOmitEmpty),
                json::Field("fps", &renderVuroRequest::FPS, json::kOmitEmpty),
                json::Field("fit", &renderVuroRequest::Fit, json::kOmitEmpty));

// The reel checks, in order; throws the 400 message.
void checkReel(const renderReelRequest& in) {
  validateRenderCommon(in.UserID, in.SessionID, in.RequestID, in.MediaID);
  if (in.ReelProjectID.empty()) throw Error("reel_project_id is required");
  validateRenderCanvas(canvasSide(in.Width), canvasSide(in.Height), true, in.FPS);
  const reelPlanWire& p = in.Plan;
  if (!vuro::MoodByID(p.Mood)) throw Errorf("mood must be one of {}", fmt::join(vuro::MoodIDs(), ", "));
  if (!p.CaptionStyle.empty() && !vuro::CaptionStyleByID(p.CaptionStyle)) {
    throw Errorf("caption_style must be one of {}", fmt::join(vuro::CaptionStyleIDs(), ", "));
  }
  if (p.Scenes.empty() || p.Scenes.size() > kMaxReelScenes) {
    throw Errorf("plan.scenes must have 1..{} scenes", kMaxReelScenes);
  }
  // Collects URLs across the whole loop, so the cap is for the reel and not per scene. A set
  // counts a shared file once: 20 scenes with distinct main assets leave room for 12 further URLs.
  std::set<std::string> urls;
  for (size_t i = 0; i < p.Scenes.size(); i++) {
    const renderScene& s = p.Scenes[i];
    for (const renderProp& pr : s.Props) {
      if (!isHTTPURL(pr.AssetURL)) throw Error("prop asset_url must be an http(s) URL");
      urls.insert(pr.AssetURL);
    }
    for (const renderPhoto& ph : s.Photos) {
      if (!isHTTPURL(ph.AssetURL)) throw Error("photo asset_url must be an http(s) URL");
      urls.insert(ph.AssetURL);
    }
    // Inserted before its own scheme check below; that is harmless, because the set is only
    // counted and a bad URL still throws in the same pass.
    urls.insert(s.AssetURL);
    if (s.Subject) {
      if (!isHTTPURL(s.Subject->AssetURL)) throw Error("subject asset_url must be an http(s) URL");
      urls.insert(s.Subject->AssetURL);
    }
    if (s.Photos.size() > kMaxScenePhotos || urls.size() > kMaxSceneURLs) throw Error("too many composition photos");
    // The index is zero-based, so the message adds one to name the first scene "scene 1".
    if (!isHTTPURL(s.AssetURL)) throw Errorf("scene {}: asset_url must be an http(s) URL", i + 1);
  }
  if (!p.BackgroundURL.empty() && !isHTTPURL(p.BackgroundURL)) throw Error("background_url must be an http(s) URL");
  // Builds the document and discards it. The call is made for its exceptions, so that a plan
  // ReelDoc rejects is answered with a 400 before anything is queued.
  vuro::ReelDoc(reelPlanFromWire(p, [](const std::string& u) { return u; }));
}

// The edit-script checks, in order; throws the 400 message.
void checkVuro(const renderVuroRequest& in) {
  validateRenderCommon(in.UserID, in.SessionID, in.RequestID, in.MediaID);
  if (base::TrimSpace(in.Vuro).empty()) throw Error("vuro is required");
  validateRenderCanvas(canvasSide(in.Width), canvasSide(in.Height), false, in.FPS);
  // Counts the map's entries, whether or not the script uses them. Entries the script never names
  // are not checked further.
  if (in.Sources.size() > kMaxVuroSources) throw Errorf("at most {} sources", kMaxVuroSources);
  vuro::Doc doc = vuro::ParseText(in.Vuro, "render.vuro");
  // Runs over each file the parsed script refers to. An empty path fails validSourceName, so an op
  // that needs a file cannot leave it out.
  for (const std::string& path : docPaths(doc)) {
    if (!validSourceName(path)) {
      throw Errorf("document path {} must be a bare file name listed in sources", base::Quote(path));
    }
    auto it = in.Sources.find(path);
    if (it == in.Sources.end() || !isHTTPURL(it->second)) {
      throw Errorf("sources is missing a download URL for {}", base::Quote(path));
    }
  }
}

}  // namespace

void Server::handleRenderReel(httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  renderReelRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    return writeErr(w, 400, "invalid JSON body");
  }
  try {
    checkReel(in);
  } catch (const std::exception& e) {
    return writeErr(w, 400, e.what());
  }
  // Checked before admission, so a server without a callback address turns the request away
  // without recording its id.
  if (APIBaseURL.empty()) return writeErr(w, 500, kNoAPIBase);
  // Admission comes after the checks, so a rejected body does not use up its request id and can be
  // corrected and sent again under the same one.
  if (!admitRenderRequest(w, "reel", in.RequestID)) return;
  renderJob job;
  job.kind = "reel";
  job.userID = in.UserID;
  job.sessionID = in.SessionID;
  job.requestID = in.RequestID;
  job.mediaID = in.MediaID;
  job.reelProjectID = in.ReelProjectID;
  job.revision = in.Revision;
  job.width = in.Width;
  job.height = in.Height;
  job.fps = in.FPS;
  job.plan = in.Plan;
  // Worked out from the request's plan, so the job carries its slot demand with it into the queue.
  job.slots = reelRenderSlots(in.Plan);
  // The lambda owns the job, and mutable lets it move the job onward. It also holds this, so the
  // server must outlive the queued renders.
  startRender([this, job = std::move(job)]() mutable { runRenderJob(*this, std::move(job)); });
  // Reads the id from in, since job has been moved away. The 202 confirms acceptance and says
  // nothing about the render's outcome.
  WriteJSON(w, 202, acceptedResponse{true, in.RequestID});
}

void Server::handleRenderVuro(httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  renderVuroRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    return writeErr(w, 400, "invalid JSON body");
  }
  try {
    // Parsing happens inside this check, so a syntax error in the script is returned as a 400 with
    // the parser's message.
    checkVuro(in);
  } catch (const std::exception& e) {
    return writeErr(w, 400, e.what());
  }
  if (APIBaseURL.empty()) return writeErr(w, 500, kNoAPIBase);
  if (!admitRenderRequest(w, "vuro", in.RequestID)) return;
  // Leaves plan, revision and slots at the defaults of renderJob; the script and its sources take
  // the plan's place.
  renderJob job;
  job.kind = "vuro";
  job.userID = in.UserID;
  job.sessionID = in.SessionID;
  job.requestID = in.RequestID;
  job.mediaID = in.MediaID;
  job.width = in.Width;
  job.height = in.Height;
  job.fps = in.FPS;
  // Passed on as received; canvas() later reduces it to "contain" or "cover".
  job.fit = in.Fit;
  job.vuro = in.Vuro;
  job.srcs = in.Sources;
  startRender([this, job = std::move(job)]() mutable { runRenderJob(*this, std::move(job)); });
  WriteJSON(w, 202, acceptedResponse{true, in.RequestID});
}

}  // namespace vux::artifactsvc
