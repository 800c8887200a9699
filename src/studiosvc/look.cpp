// The clip look editor: a clip's script as a JSON document of operations,
// read and saved (face framing resolved on save, then a re-render), single
// frame previews of a saved or unsaved document, and library media fetched
// into the sources folder for the document to use.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "facedet/facedet.h"
#include "highlight/clips/clips.h"
#include "highlight/framing/framing.h"
#include "highlight/highlight.h"
#include "highlight/render/render.h"
#include "studiosvc/edits.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"
#include "vuro/transcript.h"

namespace vux::studiosvc {

// Runs the clip look editor's requests, each starting from a clip or project named in the path. A
// save turns the posted operations into a document, has its "face" cuts replaced by resolved
// framing, writes the script and then queues a re-render; a read parses the same script file back.
// A preview renders one frame from either the stored script or the posted operations and saves
// neither. Face framing and previews share the project's one-slot lane, so within a project they
// take turns. A library download borrows the project's visible state while it runs and puts it
// back afterwards.
bool Lane::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  while (busy_) {
    if (ctx.Done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (ctx.Done()) return false;
  busy_ = true;
  return true;
}

// Frees the slot before notifying, outside the lock, so the woken waiter can take it at once. It
// does not check who holds the slot: only a caller whose Acquire returned true may call it.
void Lane::Release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

namespace {

// Gives the lane back on every way out of a scope, early returns and exceptions included. Build it
// only after Acquire returned true, or it would free a slot that another request holds.
struct laneHold {
  Lane& lane;
  ~laneHold() { lane.Release(); }
};

// "MM:SS" of whole seconds, for warnings.
std::string cutTime(double start) {
  // Negative starts count as zero and fractions are cut off: 75.9 gives "01:15". Minutes are not
  // folded into hours, so 3725 gives "62:05".
  int64_t secs = start > 0 ? static_cast<int64_t>(start) : 0;
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

}  // namespace

// One warning per cut still framed "face".
std::vector<std::string> docWarnings(const vuro::Doc& doc) {
  // Reads the document as it stands, so after resolveFaceFrames it reports just the cuts that
  // could not be resolved.
  std::vector<std::string> out;
  for (const vuro::Op& op : doc.Ops) {
    const auto* c = std::get_if<vuro::CutOp>(&op);
    if (!c || c->Frame != "face") continue;
    out.push_back(fmt::format(
        "cut at {} asks for face framing that has not been resolved yet \xE2\x80\x94 it renders centred",
        cutTime(c->Start)));
  }
  return out;
}

// Replaces the cuts framed "face" by the framing the face detector finds
// for them; one warning per such cut.
std::vector<std::string> resolveFaceFrames(State& s, const Context& ctx, Job& job, vuro::Doc& doc) {
  bool any = false;
  for (const vuro::Op& op : doc.Ops)
    if (const auto* c = std::get_if<vuro::CutOp>(&op); c && c->Frame == "face") any = true;
  // Documents without a "face" cut leave here, before the cost of probing the source and loading
  // the detector.
  if (!any) return {};
  const std::string source = doc.SourcePath();
  // This return and the one after a failed probe leave doc untouched: its cuts keep the frame
  // "face", and handlePutClipDoc then adds a docWarnings line for each of them.
  if (s.opts.FFmpeg.empty()) return {"face framing needs ffmpeg \xE2\x80\x94 the cut renders centred"};
  vuro::MediaProbe probe;
  std::unique_ptr<facedet::CascadeFaceDetector> detector;
  try {
    probe = highlight::ProbeMedia(ctx, s.opts.FFmpeg, source);
    detector = facedet::NewCascadeFaceDetector();
  } catch (const std::exception& e) {
    return {std::string("face framing skipped: ") + e.what()};
  }
  JobRequest req = job.reqSnapshot();
  int64_t cw = 0, ch = 0;
  try {
    highlight::ClipCanvas canvas = highlight::ResolveClipCanvas(req.Aspect, req.Fit);
    cw = canvas.W;
    ch = canvas.H;
  } catch (const std::exception&) {
    cw = ch = 0;
  }
  // Without a usable canvas from the request, the source's own size decides the shape. If that is
  // missing too, cropFrac falls back to 1 below.
  if (cw < 1 || ch < 1) {
    cw = probe.W;
    ch = probe.H;
  }
  // A square canvas does not count as portrait: 1080 by 1920 does, 1080 by 1080 does not.
  const bool portrait = cw < ch;
  const double cropFrac = (cw < 1 || ch < 1) ? 1 : highlight::CropFracFor(cw, ch, probe);
  std::optional<vuro::Transcript> transcript;
  // The transcript only adds speech segments to the framing request, so failing to load it does
  // not stop the framing.
  try {
    transcript = loadJobTranscript(job);
  } catch (const std::exception&) {
    transcript.reset();
  }
  highlight::ReframeCache cache(base::filepath::Join(projectDir(job), "reframe.json"), source);

  std::vector<std::string> warnings;
  std::vector<vuro::Op> ops;
  // Operations are moved out of doc.Ops one by one and the new list is assigned after the loop. If
  // ResolveFrames throws in between, doc is left partly emptied and must not be used.
  for (vuro::Op& op : doc.Ops) {
    auto* c = std::get_if<vuro::CutOp>(&op);
    if (!c || c->Frame != "face") {
      ops.push_back(std::move(op));
      continue;
    }
    highlight::FrameRequest fr;
    fr.Probe = probe;
    fr.Start = c->Start;
    fr.End = c->End;
    fr.Framing = "auto";
    fr.Portrait = portrait;
    fr.CropFrac = cropFrac;
    // Takes whole segments that overlap the cut; touching ends do not count. For a cut from 10 to
    // 20, a segment from 19 to 25 is passed on, one from 8 to 10 is not.
    if (transcript)
      for (const vuro::TranscriptSegment& seg : transcript->Segments)
        if (seg.StartS < c->End && seg.EndS > c->Start) fr.Segments.push_back(seg);
    std::vector<highlight::FrameDecision> decisions =
        highlight::ResolveFrames(ctx, s.opts.FFmpeg, source, detector.get(), &cache, fr).Decisions;
    // The framing's own answer for a window without a stable face is one
    // centred fill: no face found, as far as the page is concerned.
    if (decisions.size() == 1 && decisions[0].Frame == "fill" && !decisions[0].Focus && !decisions[0].Focus2)
      decisions.clear();
    if (decisions.empty()) {
      // Copies the cut so its times and other fields survive, and clears every focus value so that
      // nothing pulls the fill off centre.
      vuro::CutOp centred = *c;
      centred.Frame = "fill";
      centred.Focus.reset();
      centred.Focus2.reset();
      centred.FocusEnd.reset();
      ops.push_back(centred);
      warnings.push_back(fmt::format("cut at {}: no stable face found \xE2\x80\x94 rendered as a centred fill",
                                     cutTime(c->Start)));
      continue;
    }
    // One cut can become several: a cut from 10 to 20 with decisions for 10 to 14 and 14 to 20 is
    // replaced by two cuts, in that order and in the same place. Fields not set here, FocusEnd
    // among them, keep their defaults.
    for (size_t i = 0; i < decisions.size(); ++i) {
      const highlight::FrameDecision& d = decisions[i];
      vuro::CutOp cut;
      cut.Line = c->Line;
      cut.Start = d.Start;
      cut.End = d.End;
      cut.Frame = d.Frame;
      cut.Focus = d.Focus;
      cut.Focus2 = d.Focus2;
      // The comment goes to the first piece alone, so that splitting a cut does not repeat it in
      // the script.
      if (i == 0) cut.Comment = c->Comment;
      ops.push_back(cut);
    }
    // A resolved cut is reported as well, with the note of its first decision, however many pieces
    // it became.
    warnings.push_back(fmt::format("cut at {}: {}", cutTime(c->Start), decisions.front().Note));
  }
  doc.Ops = std::move(ops);
  return warnings;
}

namespace {

// A null clip leaves the "clip" key out, which is how a read differs from a save. The operations
// come from doc itself, so after a save the client gets the resolved cuts, not the ones it sent.
void writeDocReply(httpd::ResponseWriter& w, int status, const ClipManifestEntry* clip, const vuro::Doc& doc,
                   const std::vector<std::string>& warnings) {
  json::Writer jw;
  jw.BeginObject();
  if (clip) {
    jw.Key("clip");
    json::Encode(jw, *clip);
  }
  jw.Key("ops");
  json::Encode(jw, vuro::DocToJSON(doc).Ops);
  jw.Key("warnings");
  jw.BeginArray();
  for (const std::string& t : warnings) jw.String(t);
  jw.EndArray();
  jw.EndObject();
  writeJSONText(w, status, jw.Take());
}

void handleGetClipDoc(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  const std::string name = clipFileName(n, ".vuro");
  std::string text;
  try {
    text = base::ReadFile(base::filepath::Join(projectDir(*j), name));
  } catch (const std::exception&) {
    // Any read failure is answered as a missing artifact, whatever its cause.
    writeJSONError(w, 404, "artifact not found");
    return;
  }
  vuro::Doc doc;
  try {
    doc = vuro::ParseText(text, name);
  } catch (const std::exception& e) {
    writeJSONError(w, 422, std::string("the stored script does not parse: ") + e.what());
    return;
  }
  writeDocReply(w, 200, nullptr, doc, docWarnings(doc));
}

void handlePutClipDoc(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  vuro::DocJSON body;
  if (!readJSONBody(r, w, 1 << 20, body)) return;
  const std::string name = clipFileName(n, ".vuro");
  vuro::Doc doc;
  // Declared at function level so that it outlives the framing, the write and the queueing below.
  editReservation held;
  if (!checkAndReserve(s, w, j, n, [&] { return vuro::DocFromJSON(body.Name, body.Ops, name); }, doc, held)) return;
  std::vector<std::string> warnings;
  {
    // The inner scope frees the lane as soon as framing is done, so previews need not wait for the
    // file write and the queueing.
    if (!j->previewCh.Acquire(r.Ctx())) {
      writeJSONError(w, 408, "the request was cancelled before face framing could run");
      return;
    }
    laneHold hold{j->previewCh};
    warnings = resolveFaceFrames(s, r.Ctx(), *j, doc);
  }
  try {
    // The script must be on disk before the re-render is queued; if the write fails, nothing is
    // queued.
    base::WriteFileAtomic(base::filepath::Join(projectDir(*j), name), vuro::PrintDoc(doc), 0600);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  std::optional<ClipManifestEntry> entry = queueRerender(s, w, j, n);
  if (!entry) return;
  for (std::string& t : docWarnings(doc)) warnings.push_back(std::move(t));
  // Status 202, because the render is only queued at this point; the new script is already stored.
  writeDocReply(w, 202, &*entry, doc, warnings);
}

// An empty operation list asks for the stored script, so a preview of an unsaved document must
// send at least one operation.
struct previewFrameRequest {
  double T = 0;
  std::vector<vuro::OpJSON> Ops;
  int64_t MaxWidth = 0;
};
VUX_JSON_RECORD(previewFrameRequest, json::Field("t", &previewFrameRequest::T),
                json::Field("ops", &previewFrameRequest::Ops), json::Field("maxWidth", &previewFrameRequest::MaxWidth));

void handlePreviewFrame(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  if (s.opts.FFmpeg.empty()) {
    writeJSONError(w, 503, "previews need ffmpeg");
    return;
  }
  previewFrameRequest body;
  if (!readJSONBody(r, w, 1 << 20, body)) return;
  const std::string name = clipFileName(n, ".vuro");
  const std::string dir = projectDir(*j);
  vuro::Doc doc;
  // Parsing and validation come before the lane, so a document that is refused never waits behind
  // a running render.
  try {
    doc = body.Ops.empty() ? vuro::ParseText(base::ReadFile(base::filepath::Join(dir, name)), name)
                           : vuro::DocFromJSON("", body.Ops, name);
    validateClipDoc(s, *j, doc);
  } catch (const std::exception& e) {
    docErrorResponse(w, e.what());
    return;
  }
  const Context& ctx = r.Ctx();
  if (!j->previewCh.Acquire(ctx)) {
    writeJSONError(w, 408, "the preview request was cancelled");
    return;
  }
  // Held until the function returns, because all previews of a project use the same preview.jpg as
  // their output path.
  laneHold hold{j->previewCh};
  vuro::ProbeMap probes;
  try {
    probes = highlight::ProbeEditSources(ctx, s.opts.FFmpeg, doc);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, redactedText(s, std::current_exception()));
    return;
  }
  JobRequest req = j->reqSnapshot();
  highlight::ClipCanvas canvas;
  try {
    canvas = highlight::ResolveClipCanvas(req.Aspect, req.Fit);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, e.what());
    return;
  }
  highlight::RenderClipOpts opts = renderOptsFor(s, *j, {}, {});
  opts.W = canvas.W;
  opts.H = canvas.H;
  opts.Fit = canvas.Fit;
  opts.CaptionStyle = req.SubtitleStyle.empty() ? "clean" : req.SubtitleStyle;
  // A missing transcript, or cuts that cannot be sliced, turn captions off instead of failing the
  // preview. This overrides the style chosen just above.
  try {
    const auto [ranges, overlap] = scriptCuts(doc);
    opts.Transcript = loadJobTranscript(*j).SliceForRanges(ranges, overlap);
  } catch (const std::exception&) {
    opts.CaptionStyle = "none";
  }
  opts.OutPath = base::filepath::Join(dir, "preview.jpg");
  // Values out of range fall back to 540 and are not clamped: 1080 stays 1080, while 0 and 4000
  // both give 540.
  int64_t width = body.MaxWidth >= 1 && body.MaxWidth <= 2160 ? body.MaxWidth : 540;
  std::string jpeg;
  try {
    jpeg = highlight::PreviewFrame(ctx, doc, probes, body.T, width, opts);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, std::string(base::TrimSpace(redactedText(s, std::current_exception()))));
    return;
  }
  w.Header().Set("Content-Type", "image/jpeg");
  // Each edit can change the picture, so no cache may keep it.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(jpeg);
}

struct resolveMediaRequest {
  std::string MediaID;
  std::string Name;
};
VUX_JSON_RECORD(resolveMediaRequest, json::Field("mediaId", &resolveMediaRequest::MediaID),
                json::Field("name", &resolveMediaRequest::Name, json::kOmitEmpty));

void handleResolveMedia(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  resolveMediaRequest body;
  if (!readJSONBody(r, w, 64 << 10, body)) return;
  // The whole id has to match the pattern before it reaches the download.
  if (!RE2::FullMatch(body.MediaID, libraryIDPattern())) {
    writeJSONError(w, 400, "mediaId is not a valid library id");
    return;
  }
  // The label is also the mark by which the restore step below recognises this download's own
  // progress messages.
  const std::string label = "Downloading from your library\xE2\x80\xA6";
  std::string state, message;
  double progress = 0;
  {
    // All three values are read under one lock, so they belong to the same moment.
    std::lock_guard<std::mutex> lk(j->mu);
    state = j->State;
    progress = j->Progress;
    message = j->Message;
  }
  std::string path;
  std::string failure;
  try {
    path = downloadLibraryMedia(s, r.Ctx(), *j, body.MediaID, body.Name, label);
  } catch (const std::exception& e) {
    // The error is kept as text rather than answered here, so the project's state is put back
    // after a failure as well as after a success.
    failure = redactedText(s, std::current_exception());
  }
  // Only what this download showed is put back: when the worker has moved
  // the project on meanwhile, its state stands.
  j->mutate("state", [&](Job& job) {
    // The message must be the label itself or the label, a space and more text. Another download
    // shows the same state but a different message, and is left alone.
    bool ours = job.State == kDownloading && (job.Message == label || job.Message.starts_with(label + " "));
    if (!ours) return;
    job.State = state;
    job.Progress = progress;
    job.Message = message;
  });
  if (!failure.empty()) {
    writeJSONError(w, 502, failure);
    return;
  }
  json::Value v = json::Value::object();
  v["path"] = path;
  v["name"] = base::filepath::Base(path);
  writeJSON(w, 200, v);
}

}  // namespace

void registerLookRoutes(State& s, httpd::Router& rt) {
  // Wraps every handler with the same State. It is captured by reference and handed on by
  // reference, so s has to outlive the requests served through these routes.
  auto h = [&s](void (*f)(State&, httpd::Request&, httpd::ResponseWriter&)) { return route(s, f); };
  rt.Get("/jobs/{id}/clips/{n}/doc", h(handleGetClipDoc));
  rt.Put("/jobs/{id}/clips/{n}/doc", h(handlePutClipDoc));
  rt.Post("/jobs/{id}/clips/{n}/preview-frame", h(handlePreviewFrame));
  rt.Post("/jobs/{id}/media/resolve", h(handleResolveMedia));
}

}  // namespace vux::studiosvc
