// The route table and the project handlers: create, list, show, generate,
// cancel and delete projects, stream their progress and serve clip files.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/clips/clips.h"
#include "studiosvc/runs.h"
#include "vuro/catalog.h"

namespace vux::studiosvc {

// ---- shared helpers -------------------------------------------------------------

void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json) { w.WriteJSON(status, json); }

void writeJSON(httpd::ResponseWriter& w, int status, const json::Value& v) {
  json::Writer jw;
  jw.Write(v);
  writeJSONText(w, status, jw.Take());
}

// The text goes through the JSON writer, so quotes or line breaks in an exception message are
// escaped and the reply stays valid JSON, such as {"error":"job not found"}.
void writeJSONError(httpd::ResponseWriter& w, int status, const std::string& text) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("error");
  jw.String(text);
  jw.EndObject();
  writeJSONText(w, status, jw.Take());
}

// The handler keeps a plain pointer to the state, so the state must outlive every handler made
// here.
httpd::Handler route(State& s, void (*f)(State&, httpd::Request&, httpd::ResponseWriter&)) {
  State* sp = &s;
  return [sp, f](httpd::Request& r, httpd::ResponseWriter& w) { f(*sp, r, w); };
}

const RE2& libraryIDPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}

// The pattern has no start anchor and begins at a colon, so it suits a partial match, not a full
// one. In "script:12: unknown word" the first group is "12" and the second "unknown word"; with
// several candidates the leftmost wins and the rest stays in the message.
const RE2& lineErrorPattern() {
  static const RE2 re(":(\\d+): (.+)$");
  return re;
}

// The result keeps its dot: "Talk.MP4" gives ".mp4". A slash after the last dot means that the dot
// belongs to a folder, so "a.b/clip" gives an empty string.
std::string lowerExt(const std::string& name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  return base::ToLower(name.substr(dot));
}

bool isVideoExt(const std::string& name) {
  static const std::set<std::string> exts = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
  return exts.count(lowerExt(name)) > 0;
}

// Only a listed video extension comes back; "notes.exe" and a name without an extension both
// become ".mp4".
std::string safeSourceExt(const std::string& name) { return isVideoExt(name) ? lowerExt(name) : ".mp4"; }

// The shared pointer keeps the project object alive for the rest of the request, even if another
// request removes it from the manager meanwhile. On nullptr the 404 is already written, so the
// caller must return without writing again.
std::shared_ptr<Job> jobFromPath(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = s.jobs->get(r.PathValue("id"));
  if (!j) writeJSONError(w, 404, "job not found");
  return j;
}

std::shared_ptr<Job> clipFromPath(State& s, httpd::Request& r, httpd::ResponseWriter& w, int& idx) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return nullptr;
  std::string n = r.PathValue("n");
  // Nine digits at most keep the value at 999999999, which fits an int, so std::stoi cannot throw.
  // The digit test also refuses signs and spaces, which std::stoi would accept.
  bool digits = !n.empty() && n.size() <= 9 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    writeJSONError(w, 400, "bad clip index");
    return nullptr;
  }
  // The index counts from zero: "0" in the URL is the first clip, whose file is named clip-01.
  idx = std::stoi(n);
  {
    // The clip list is shared with other threads, so its size is read under the project's mutex.
    // The check holds only for this moment; a caller that later indexes Clips must lock and check
    // again.
    std::lock_guard<std::mutex> lk(j->mu);
    if (idx >= static_cast<int>(j->Clips.size())) {
      writeJSONError(w, 404, "clip not found");
      return nullptr;
    }
  }
  return j;
}

namespace {

// ---- request checks -------------------------------------------------------------

bool validateSource(State& s, httpd::ResponseWriter& w, JobRequest& req) {
  // Both sides are equal when both fields are empty or both are set, so this one test refuses
  // either mistake.
  if (req.SourcePath.empty() == req.SourceMediaID.empty()) {
    writeJSONError(w, 400,
                   "pass exactly one of sourcePath (a local file) or sourceMediaId (a library video)");
    return false;
  }
  if (!req.SourcePath.empty()) {
    std::optional<std::string> real = underRoots(req.SourcePath, s.roots, {s.sourcesDir});
    if (!real) {
      writeJSONError(w, 403,
                     "sourcePath is outside the allowed folders (add it with `vux studio --dir <folder>`)");
      return false;
    }
    // From here on the request carries the resolved path, so what is checked below and stored
    // later is the path that passed the folder check, not the text the client sent.
    req.SourcePath = *real;
    // A clip's edit script names its source in a quoted text, which has no
    // way to write a line break: the script would name another file.
    for (auto [c, what] : {std::pair{'\n', "a line feed"}, std::pair{'\r', "a carriage return"}}) {
      if (real->find(c) != std::string::npos) {
        writeJSONError(w, 400,
                       fmt::format("sourcePath contains {}, which a clip's edit script cannot hold \xE2\x80\x94 "
                                   "rename the file or its folder",
                                   what));
        return false;
      }
    }
    // Only a regular file can be read to its end: a pipe or a device would
    // hold the worker for good.
    if (!base::IsRegular(*real)) {
      writeJSONError(w, 400, "sourcePath is not a regular file");
      return false;
    }
  }
  if (!req.SourceMediaID.empty() && !RE2::FullMatch(req.SourceMediaID, libraryIDPattern())) {
    writeJSONError(w, 400, "sourceMediaId is not a valid library id");
    return false;
  }
  return true;
}

// Besides checking, this changes the request: it drops an empty treatment and puts resolved paths
// into its media references. A caller that has already stored the request must store it again
// afterwards. On false the error reply is already written.
bool validateGenParams(State& s, httpd::ResponseWriter& w, JobRequest& req) {
  // Zero passes along with 1 to 10; -1 and 11 are refused.
  if (req.ClipCount > 10 || req.ClipCount < 0) {
    writeJSONError(w, 400, "clipCount must be 1-10");
    return false;
  }
  if (!req.SubtitleStyle.empty() && !vuro::CaptionStyleByID(req.SubtitleStyle)) {
    writeJSONError(w, 400, "unknown subtitleStyle");
    return false;
  }
  if (!req.Aspect.empty()) {
    try {
      // Called only for its exception: the canvas is thrown away, and a bad aspect or fit becomes
      // a 400 now instead of an error later in the run.
      highlight::ResolveClipCanvas(req.Aspect, req.Fit);
    } catch (const std::exception& e) {
      writeJSONError(w, 400, e.what());
      return false;
    }
  }
  if (!req.SelectBy.empty() && !base::EqualFold(req.SelectBy, "speech") && !base::EqualFold(req.SelectBy, "visual")) {
    writeJSONError(w, 400, "selectBy must be \"speech\" or \"visual\"");
    return false;
  }
  // A treatment that is present but holds nothing is treated like an absent one, so it skips the
  // validation and media checks below.
  if (req.Treatment && highlight::IsZero(&*req.Treatment)) req.Treatment.reset();
  if (req.Treatment) {
    try {
      highlight::Validate(&*req.Treatment);
    } catch (const std::exception& e) {
      writeJSONError(w, 400, std::string("treatment: ") + e.what());
      return false;
    }
    if (!validateTreatmentMedia(s, w, *req.Treatment)) return false;
  }
  // An empty style also needs the subtitles filter; only the literal "none" does without it.
  if (req.SubtitleStyle != "none" && !s.libassOK) {
    writeJSONError(w, 400,
                   "this ffmpeg lacks the subtitles filter (libass) \xE2\x80\x94 install a full ffmpeg build or pass "
                   "subtitleStyle \"none\"");
    return false;
  }
  // This reads the state that the calling handlers bring up to date through refreshGemini, so that
  // call must come before this function.
  GeminiState g = geminiState(s);
  if (!g.available) {
    writeJSONError(w, 400, "no Gemini access: " + g.reason);
    return false;
  }
  return true;
}

// One media reference of a treatment: a path is confined and replaced by its
// resolved form, an id must be a library id.
bool checkMediaRef(State& s, httpd::ResponseWriter& w, const std::string& label, std::string& mediaID,
                   std::string& path) {
  // The path and the id are checked independently: a reference with both must pass both checks,
  // and one with neither passes here.
  if (!path.empty()) {
    std::optional<std::string> real = underRoots(path, s.roots, {s.sourcesDir});
    if (!real) {
      writeJSONError(w, 403, label + " is outside the allowed folders (add it with `vux studio --dir <folder>`)");
      return false;
    }
    path = *real;
  }
  if (!mediaID.empty() && !RE2::FullMatch(mediaID, libraryIDPattern())) {
    writeJSONError(w, 400, label + " is not a valid library id");
    return false;
  }
  return true;
}

bool checkRef(State& s, httpd::ResponseWriter& w, const std::string& label, std::optional<highlight::MediaRef>& ref) {
  if (!ref) return true;
  return checkMediaRef(s, w, label, ref->MediaID, ref->Path);
}

}  // namespace

bool validateTreatmentMedia(State& s, httpd::ResponseWriter& w, highlight::Treatment& t) {
  if (t.Brand) {
    if (!checkRef(s, w, "brand logo", t.Brand->Logo)) return false;
    if (!t.Brand->FontID.empty() && !RE2::FullMatch(t.Brand->FontID, libraryIDPattern())) {
      writeJSONError(w, 400, "brand fontId is not a valid font id");
      return false;
    }
    // Clears any font path the client sent, since it has not gone through the folder check that
    // the logo, intro, outro and music paths get. The font is named by its id alone.
    t.Brand->FontPath.clear();
  }
  if (!checkRef(s, w, "intro", t.Intro)) return false;
  if (!checkRef(s, w, "outro", t.Outro)) return false;
  if (t.Music && !checkMediaRef(s, w, "music", t.Music->MediaID, t.Music->Path)) return false;
  return true;
}

namespace {

// ---- project handlers -------------------------------------------------------------

struct createProjectRequest : JobRequest {
  std::string Name;
};
VUX_JSON_RECORD(createProjectRequest, json::Field("sourcePath", &createProjectRequest::SourcePath, json::kOmitEmpty),
                json::Field("sourceMediaId", &createProjectRequest::SourceMediaID, json::kOmitEmpty),
                json::Field("sourceName", &createProjectRequest::SourceName, json::kOmitEmpty),
                json::Field("brief", &createProjectRequest::Brief, json::kOmitEmpty),
                json::Field("clipCount", &createProjectRequest::ClipCount, json::kOmitEmpty),
                json::Field("maxClipLenSec", &createProjectRequest::MaxClipLenSec, json::kOmitEmpty),
                json::Field("aspect", &createProjectRequest::Aspect, json::kOmitEmpty),
                json::Field("fit", &createProjectRequest::Fit, json::kOmitEmpty),
                json::Field("subtitleStyle", &createProjectRequest::SubtitleStyle, json::kOmitEmpty),
                json::Field("withTitles", &createProjectRequest::WithTitles, json::kOmitEmpty),
                json::Field("language", &createProjectRequest::Language, json::kOmitEmpty),
                json::Field("forceTranscribe", &createProjectRequest::ForceTranscribe, json::kOmitEmpty),
                json::Field("selectBy", &createProjectRequest::SelectBy, json::kOmitEmpty),
                json::Field("treatment", &createProjectRequest::Treatment, json::kOmitEmpty),
                json::Field("name", &createProjectRequest::Name, json::kOmitEmpty));

void handleCreateProject(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  createProjectRequest body;
  if (!readJSONBody(r, w, kBodyLimit, body)) return;
  // Copies only the JobRequest part of the body and leaves the name behind.
  JobRequest req = body;
  // Only the source is checked at this point. The generation settings are checked when generate is
  // called, so a project can be created while Gemini or the subtitles filter is unavailable.
  if (!validateSource(s, w, req)) return;
  std::string name(base::TrimSpace(body.Name));
  if (name.empty()) name = defaultProjectName(req);
  std::shared_ptr<Job> j;
  try {
    j = s.jobs->create(name, false, req);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  std::string wire;
  {
    // The JSON is built under the mutex and sent after it is released, so a slow client does not
    // hold up threads that update the project.
    std::lock_guard<std::mutex> lk(j->mu);
    wire = j->wireJSONLocked();
  }
  writeJSONText(w, 201, wire);
}

// The same id is sent under both keys, so a client may read either one.
json::Value idReply(const std::string& id) {
  json::Value v = json::Value::object();
  v["jobId"] = id;
  v["projectId"] = id;
  return v;
}

void handleCreateJob(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  // Runs before validateGenParams, which refuses the request according to this state. The
  // five-second limit bounds how long the request can wait for it.
  refreshGemini(s, r.Ctx().WithTimeout(std::chrono::seconds(5)));
  JobRequest req;
  if (!readJSONBody(r, w, kBodyLimit, req)) return;
  if (!validateSource(s, w, req)) return;
  if (!validateGenParams(s, w, req)) return;
  std::shared_ptr<Job> j;
  try {
    j = s.jobs->submit(req);
  } catch (const BusyError&) {
    writeJSONError(w, 409, "busy \xE2\x80\x94 another job is queued; try again when it finishes");
    return;
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  writeJSON(w, 202, idReply(j->ID));
}

void handleGenerate(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  refreshGemini(s, r.Ctx().WithTimeout(std::chrono::seconds(5)));
  JobRequest body;
  // With a declared length, zero means no body; without one, the reader is asked whether the body
  // has already ended. An absent body is allowed and leaves the settings at their defaults,
  // whereas parsing empty text as JSON would fail.
  const bool noBody = r.ContentLength() ? *r.ContentLength() == 0 : r.BodyDone();
  if (!noBody) {
    if (!readJSONBody(r, w, kBodyLimit, body)) return;
  }
  JobRequest stored = j->reqSnapshot();
  JobRequest req = body;
  // The source and the selection mode always come from the stored project. Values for them in the
  // body are overwritten, so this call cannot point an existing project at another file, and the
  // path checked at creation is kept.
  req.SourcePath = stored.SourcePath;
  req.SourceMediaID = stored.SourceMediaID;
  req.SourceName = stored.SourceName;
  req.SelectBy = stored.SelectBy;

  bool hasTranscript = base::IsRegular(base::filepath::Join(j->Dir, "transcript.json"));
  std::string kind = "run";
  {
    std::lock_guard<std::mutex> lk(j->mu);
    // The shorter "regenerate" kind needs a finished project with its transcript on disk, no
    // request to transcribe again and a selection that is not visual. A failed project with a
    // transcript therefore gets a full "run".
    if (!base::EqualFold(stored.SelectBy, "visual") && !body.ForceTranscribe && j->State == kDone && hasTranscript)
      kind = "regenerate";
  }
  // claimRun tests and changes the state in one locked step, so of two simultaneous requests only
  // one gets past this point. Each later failure must call undo, or the project would stay queued
  // with no task behind it.
  std::optional<std::function<void()>> undo = j->claimRun(kQueued, "Queued\xE2\x80\xA6", req);
  if (!undo) {
    writeJSONError(w, 409, "the project is already running");
    return;
  }
  if (!validateGenParams(s, w, req)) {
    (*undo)();
    return;
  }
  // The checks may have resolved media paths or dropped an empty treatment.
  j->mutate("", [&](Job& job) { job.Req = req; });
  if (!s.jobs->offer(task{j, kind, 0})) {
    (*undo)();
    writeJSONError(w, 409, "busy \xE2\x80\x94 try again shortly");
    return;
  }
  // The change is empty on purpose: claimRun tells subscribers nothing, so this sends them the
  // current state once the task is accepted.
  j->mutate("state", [](Job&) {});
  writeJSON(w, 202, idReply(j->ID));
}

void handleListProjects(State& s, httpd::Request&, httpd::ResponseWriter& w) {
  json::Value v = json::Value::object();
  json::Value list = json::Value::array();
  // With no projects the list stays an empty array, so the reply still has its "projects" key.
  for (json::Value& p : s.jobs->list()) list.push_back(std::move(p));
  v["projects"] = std::move(list);
  writeJSON(w, 200, v);
}

void handleGetJob(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::string wire;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    wire = j->wireJSONLocked();
  }
  writeJSONText(w, 200, wire);
}

void handleJobEvents(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  // Tells a reverse proxy such as nginx not to buffer the response, which would delay the events.
  w.Header().Set("X-Accel-Buffering", "no");
  httpd::SSEOptions so;
  so.ping_interval = std::chrono::seconds(15);
  so.ping_text = "ping";
  // Subscribing comes before the stream starts, so changes made while the headers go out wait in
  // the queue. The first text is a full snapshot and must be sent before anything taken from the
  // queue.
  auto [q, first] = j->subscribe();
  const Context& ctx = r.Ctx();
  // Wakes the Take below when the request is cancelled. The callback holds its own reference to
  // the queue.
  uint64_t wake = ctx.OnCancel([q = q] { q->Wake(); });
  if (w.StartSSE(so) && w.SendRaw(first)) {
    while (!ctx.Done()) {
      // Take returns null after a second without events, so the loop looks at the context again
      // even if no wake-up arrives. A failed send means that the client is gone and ends the loop.
      std::shared_ptr<const std::string> ev = q->Take(ctx, std::chrono::seconds(1));
      if (ev && !w.SendRaw(*ev)) break;
    }
  }
  // Both steps also run when the stream could not start or the first send failed; otherwise the
  // project would keep a queue that nobody reads.
  ctx.RemoveOnCancel(wake);
  j->unsubscribe(q);
}

void handleCancelJob(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::string state;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    state = j->State;
    // The function is copied under the mutex but called after its release: mutate locks the same
    // non-recursive mutex, so a cancel that led there while it was held would deadlock.
    cancel = j->cancel;
    if (j->terminalLocked()) cancel = nullptr;
  }
  json::Value v = json::Value::object();
  // Cancelling a finished project changes nothing and reports the state it ended in, so repeating
  // the call does no harm.
  if (state == kDone || state == kFailed || state == kCancelled) {
    v["state"] = state;
    writeJSON(w, 200, v);
    return;
  }
  if (cancel) {
    cancel();
  } else {
    j->mutate("state", [](Job& job) {
      job.State = kCancelled;
      job.Message = kCancelled;
    });
  }
  v["state"] = kCancelled;
  writeJSON(w, 200, v);
}

void handleDeleteJob(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    if (!j->terminalLocked()) cancel = j->cancel;
  }
  // The run is told to stop before its project is removed from the manager.
  if (cancel) cancel();
  s.jobs->remove(j->ID);
  w.WriteHeader(204);
}

// A positive decimal integer, or 0 for anything else.
int positiveInt(const std::string& v) {
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(v);
}

void serveClipFile(State& s, httpd::Request& r, httpd::ResponseWriter& w, const std::string& ext) {
  int idx = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, idx);
  if (!j) return;
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    dir = j->Dir;
  }
  std::string path = base::filepath::Join(dir, clipFileName(idx, ext));
  if (ext == ".mp4") {
    // Only the video has kept versions. An unusable number or a version that is no longer on disk
    // falls back to the current clip instead of failing.
    if (int k = positiveInt(r.Query("version")); k > 0) {
      std::string kept = base::filepath::Join(dir, clipVersionFile(clipStem(idx), k));
      if (base::IsRegular(kept)) path = kept;
    }
  }
  if (!base::IsRegular(path)) {
    writeJSONError(w, 404, "artifact not found");
    return;
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The browser may store the clip but must check back before using it again, because the same URL
  // can later stand for different content.
  w.Header().Set("Cache-Control", "no-cache");
  w.ServeFile(r, path);
}

}  // namespace

void registerRoutes(State& s, httpd::Router& rt) {
  State* sp = &s;
  // Wraps handlers of the common signature. The two clip routes need an extra extension argument,
  // so they have their own lambdas. The names in braces must match those that jobFromPath and
  // clipFromPath look up.
  auto h = [&s](void (*f)(State&, httpd::Request&, httpd::ResponseWriter&)) { return route(s, f); };
  rt.Get("/health", h(handleHealth));
  rt.Post("/pair", h(handlePair));
  rt.Get("/projects", h(handleListProjects));
  rt.Post("/projects", h(handleCreateProject));
  rt.Post("/jobs", h(handleCreateJob));
  rt.Post("/jobs/{id}/generate", h(handleGenerate));
  rt.Get("/jobs/{id}", h(handleGetJob));
  rt.Get("/jobs/{id}/events", h(handleJobEvents));
  rt.Get("/jobs/{id}/clips/{n}/media",
         [sp](httpd::Request& r, httpd::ResponseWriter& w) { serveClipFile(*sp, r, w, ".mp4"); });
  rt.Get("/jobs/{id}/clips/{n}/srt",
         [sp](httpd::Request& r, httpd::ResponseWriter& w) { serveClipFile(*sp, r, w, ".srt"); });
  rt.Post("/jobs/{id}/cancel", h(handleCancelJob));
  rt.Delete("/jobs/{id}", h(handleDeleteJob));
}

}  // namespace vux::studiosvc
