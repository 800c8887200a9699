// Edits of a finished project: the transcript (whole or by find and
// replace, with the clips whose captions it changes marked stale), a new
// clip selection on the stored transcript, a clip's script as text, trims of
// a clip or of the whole source, re-renders and restores of kept versions.
// Each route checks its input, writes the project's files and hands the slow
// work to the worker.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/highlight.h"
#include "studiosvc/edits.h"
#include "vuro/script.h"
#include "vuro/transcript.h"

namespace vux::studiosvc {

// Takes the job's lock itself, so it must not be called with that lock held: the mutex is not
// recursive. The path is returned as a copy, usable after the lock is released.
std::string projectDir(Job& j) {
  std::lock_guard<std::mutex> lk(j.mu);
  return j.Dir;
}

void docErrorResponse(httpd::ResponseWriter& w, const std::string& text) {
  int line = 0;
  std::string message = text;
  std::string lineText, rest;
  if (RE2::PartialMatch(text, lineErrorPattern(), &lineText, &rest)) {
    try {
      // stoi throws on a number too large for an int. The message is shortened after that call, so
      // in that case the full text, number included, is still what the user sees.
      line = std::stoi(lineText);
      message = rest;
    } catch (const std::exception&) {
      line = 0;
    }
  }
  json::Writer jw;
  jw.BeginObject();
  jw.Key("errors");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("line");
  jw.Int(line);
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  jw.EndArray();
  jw.EndObject();
  writeJSONText(w, 422, jw.Take());
}

// Marks the clip as rendering, announces it and then queues the work, undoing the mark if the
// queue refuses. On nullopt the error reply has already been written; on success the caller writes
// the reply.
std::optional<ClipManifestEntry> queueRerender(State& s, httpd::ResponseWriter& w, const std::shared_ptr<Job>& j,
                                               int n) {
  ClipManifestEntry entry;
  std::string former;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    if (!j->terminalLocked()) {
      writeJSONError(w, 409, "the job is still running");
      return std::nullopt;
    }
    if (n < 0 || n >= static_cast<int>(j->Clips.size())) {
      writeJSONError(w, 404, "clip not found");
      return std::nullopt;
    }
    ClipManifestEntry& c = j->Clips[static_cast<size_t>(n)];
    // Kept so that a refused task puts back whatever state the clip had, not an assumed one.
    former = c.State;
    c.State = kRendering;
    j->UpdatedAt = base::Now();
    j->persistLocked();
    // A copy made under the lock, so that the broadcast and the reply do not read the live clip
    // after the lock is released.
    entry = c;
  }
  j->broadcastClip(entry);
  if (!s.jobs->offer(task{j, "rerender", n})) {
    j->mutate("state", [&](Job& job) {
      // The lock was released in between and the clip list may have shrunk, so the index is tested
      // again before use.
      if (n < static_cast<int>(job.Clips.size())) job.Clips[static_cast<size_t>(n)].State = former;
    });
    writeJSONError(w, 409, "busy \xE2\x80\x94 try again shortly");
    return std::nullopt;
  }
  return entry;
}

// Runs the caller's parser, validates the script and then reserves the clip for editing, so an
// invalid script takes no reservation. False means the refusal has been written. Parse and
// validation errors share one reply form, with the line number where there is one.
bool checkAndReserve(State& s, httpd::ResponseWriter& w, const std::shared_ptr<Job>& j, int n,
                     const std::function<vuro::Doc()>& build, vuro::Doc& doc, editReservation& held) {
  try {
    doc = build();
    validateClipDoc(s, *j, doc);
  } catch (const std::exception& e) {
    docErrorResponse(w, e.what());
    return false;
  }
  // Status 0 means the reservation was granted; any other value is the HTTP status of the refusal.
  auto [status, refusal] = j->reserveEdit(n);
  if (status != 0) {
    writeJSONError(w, status, refusal);
    return false;
  }
  // held belongs to the caller, which lets the reservation last beyond this call, over the write
  // and the queueing that follow.
  held.job = j;
  return true;
}

namespace {

void writeClipReply(httpd::ResponseWriter& w, int status, const ClipManifestEntry& entry) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("clip");
  json::Encode(jw, entry);
  jw.EndObject();
  writeJSONText(w, status, jw.Take());
}

// ---- transcript ---------------------------------------------------------------

struct transcriptReplaceRequest {
  std::vector<vuro::ReplaceRule> Replace;
};
VUX_JSON_RECORD(transcriptReplaceRequest, json::Field("replace", &transcriptReplaceRequest::Replace));

// Sends the stored file byte for byte without parsing it. A failed read counts as a transcript
// that does not exist yet.
void handleGetTranscript(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::string bytes;
  try {
    bytes = base::ReadFile(base::filepath::Join(projectDir(*j), "transcript.json"));
  } catch (const std::exception&) {
    writeJSONError(w, 404, "no transcript yet");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(bytes);
}

// Accepts two kinds of body: a list of replace rules, applied to the stored transcript, or a
// complete transcript that takes its place. Both then go through the same cleaning, writing and
// comparison with the clips' captions.
void handlePutTranscript(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::optional<std::string> body;
  try {
    body = r.ReadBody(kBodyLimit);
  } catch (const std::exception&) {
    // A failed read is answered in the same way as a body over the limit.
    body.reset();
  }
  if (!body) {
    writeJSONError(w, 413, "body too large");
    return;
  }
  // One writer of transcript.json per project at a time: a find-and-replace
  // reads, edits and writes the file as one step.
  std::lock_guard<std::mutex> writer(j->transcriptMu);
  vuro::Transcript t;
  transcriptReplaceRequest rules;
  bool replacing = false;
  try {
    // The rules form is tried first. A complete transcript either fails to parse as rules or
    // leaves the list empty, and both lead to the second branch; so does an explicitly empty rule
    // list.
    json::Unmarshal(*body, rules);
    replacing = !rules.Replace.empty();
  } catch (const std::exception&) {
    replacing = false;
  }
  if (replacing) {
    try {
      t = loadJobTranscript(*j);
    } catch (const std::exception&) {
      writeJSONError(w, 404, "no transcript yet");
      return;
    }
    try {
      t.ReplaceEverywhere(rules.Replace);
    } catch (const std::exception& e) {
      writeJSONError(w, 400, e.what());
      return;
    }
  } else {
    try {
      t = vuro::TranscriptFromJSON(*body);
    } catch (const std::exception&) {
      writeJSONError(w, 400, "invalid JSON body");
      return;
    }
  }
  double dur = 0;
  std::string dir;
  {
    // The job's lock is held just for these two copies, not during the file work. transcriptMu
    // stays held to the end and is taken first, an order other code has to keep to avoid a
    // deadlock.
    std::lock_guard<std::mutex> lk(j->mu);
    dur = j->SourceDur;
    dir = j->Dir;
  }
  t.Sanitize(dur);
  // Checked after the cleaning, which may drop segments, and before the write, so a refused edit
  // leaves the stored transcript as it was.
  if (t.Segments.empty()) {
    writeJSONError(w, 422, "the edited transcript has no usable segments");
    return;
  }
  try {
    // Replaced by a rename: a reader, a render or a crash never sees half a
    // transcript.
    base::WriteFileAtomic(base::filepath::Join(dir, "transcript.json"), t.ToJSON(), 0600);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  std::vector<int> stale;
  std::vector<ClipManifestEntry> changed;
  // Builds each clip's captions from the new transcript and compares them with its .srt file. For
  // a clip from 10 to 20 seconds, a word corrected at 50 seconds leaves the captions equal and the
  // clip is passed over. A clip that matches keeps its flag: this loop sets Stale but does not
  // clear it.
  j->mutate("", [&](Job& job) {
    for (ClipManifestEntry& c : job.Clips) {
      vuro::Range one{c.StartSec, c.EndSec};
      std::string srt = t.SliceForRanges(std::span<const vuro::Range>(&one, 1), 0).ToCaptionSRT();
      std::string old;
      try {
        old = base::ReadFile(base::filepath::Join(job.Dir, clipFileName(c.Index, ".srt")));
      } catch (const std::exception&) {
        // A missing caption file reads as empty, so the clip turns stale unless its new captions
        // are empty too.
        old.clear();
      }
      if (srt == old) continue;
      c.Stale = true;
      stale.push_back(c.Index);
      // Stored as copies, since the broadcasts below run after the mutation has ended.
      changed.push_back(c);
    }
  });
  for (const ClipManifestEntry& c : changed) j->broadcastClip(c);
  json::Writer jw;
  jw.BeginObject();
  jw.Key("transcript");
  json::Encode(jw, t);
  jw.Key("staleClipIndexes");
  jw.BeginArray();
  for (int i : stale) jw.Int(i);
  jw.EndArray();
  jw.EndObject();
  writeJSONText(w, 200, jw.Take());
}

// ---- regenerate ---------------------------------------------------------------

struct regenerateRequest {
  std::optional<std::string> Brief;
  std::optional<int> ClipCount;
  std::optional<double> MaxClipLenSec;
};
VUX_JSON_RECORD(regenerateRequest, json::Field("brief", &regenerateRequest::Brief),
                json::Field("clipCount", &regenerateRequest::ClipCount),
                json::Field("maxClipLenSec", &regenerateRequest::MaxClipLenSec));

// Selects clips anew from the stored transcript. The run is claimed before the task is offered, so
// a second request meanwhile finds the job taken, and the claim is undone if the queue has no
// room.
void handleRegenerate(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  // Limited to five seconds so that a slow check cannot hold up the request for long.
  refreshGemini(s, r.Ctx().WithTimeout(std::chrono::seconds(5)));
  regenerateRequest body;
  // The body may be left out. Without a Content-Length header, as with chunked sending, the test
  // is whether the body is already at its end.
  const bool noBody = r.ContentLength() ? *r.ContentLength() == 0 : r.BodyDone();
  if (!noBody && !readJSONBody(r, w, 1 << 20, body)) return;
  if (!base::IsRegular(base::filepath::Join(projectDir(*j), "transcript.json"))) {
    writeJSONError(w, 409,
                   "no transcript yet \xE2\x80\x94 the first run must complete (or fail past transcription) before "
                   "regenerating");
    return;
  }
  // The changes are made to a copy, and claimRun receives it as part of the claim; a refusal
  // before that leaves the job's own request untouched.
  JobRequest req = j->reqSnapshot();
  if (body.Brief) req.Brief = *body.Brief;
  if (body.ClipCount) req.ClipCount = *body.ClipCount;
  if (body.MaxClipLenSec) req.MaxClipLenSec = *body.MaxClipLenSec;
  // An empty result means the job is busy. Otherwise it holds the function that takes the claim
  // back.
  std::optional<std::function<void()>> undo =
      j->claimRun(kGenerating, "Re-running clip selection\xE2\x80\xA6", req);
  if (!undo) {
    writeJSONError(w, 409, "the job is still running");
    return;
  }
  if (!s.jobs->offer(task{j, "regenerate", 0})) {
    (*undo)();
    writeJSONError(w, 409, "busy \xE2\x80\x94 try again shortly");
    return;
  }
  // Changes no field, since claimRun has already done so. It gives mutate the "state" change to
  // handle, and waits until the queue has accepted the task.
  j->mutate("state", [](Job&) {});
  writeJSON(w, 202, json::Value{{"state", kGenerating}});
}

// ---- the clip script ----------------------------------------------------------

void handleGetClipVuro(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  std::string text;
  try {
    text = base::ReadFile(base::filepath::Join(projectDir(*j), clipFileName(n, ".vuro")));
  } catch (const std::exception&) {
    writeJSONError(w, 404, "artifact not found");
    return;
  }
  w.WriteText(200, text);
}

// Stores a script edited as text and renders the clip from it. Parsing, validation and reservation
// all come before the write, so a refused script leaves the stored file unchanged.
void handlePutClipVuro(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  std::optional<std::string> body;
  try {
    body = r.ReadBody(1 << 20);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, e.what());
    return;
  }
  if (!body) {
    writeJSONError(w, 413, "body too large");
    return;
  }
  const std::string name = clipFileName(n, ".vuro");
  vuro::Doc doc;
  // Declared at handler level so that it lives until the handler returns, past both the write and
  // the queueing.
  editReservation held;
  if (!checkAndReserve(s, w, j, n, [&] { return vuro::ParseText(*body, name); }, doc, held)) return;
  try {
    // As sent: the user's comments and layout stay.
    base::WriteFileAtomic(base::filepath::Join(projectDir(*j), name), *body, 0600);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  // If the queue refuses, queueRerender restores the clip's state but not the file: the new script
  // stays stored for a later render.
  if (std::optional<ClipManifestEntry> entry = queueRerender(s, w, j, n)) writeClipReply(w, 202, *entry);
}

// Renders the clip again from what is stored, with no change to its script. This is also how a
// clip marked stale can be brought up to date.
void handleRerenderClip(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  if (std::optional<ClipManifestEntry> entry = queueRerender(s, w, j, n)) writeClipReply(w, 202, *entry);
}

struct restoreRequest {
  int Version = 0;
};
VUX_JSON_RECORD(restoreRequest, json::Field("version", &restoreRequest::Version));

// Brings a kept version back at once, without a task for the worker, hence status 200 where the
// rendering routes answer 202. A version missing from the body is passed on as 0.
void handleRestoreVersion(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  restoreRequest body;
  if (!readJSONBody(r, w, 64 << 10, body)) return;
  ClipManifestEntry entry;
  try {
    entry = restoreClipVersion(*j, n, body.Version);
  } catch (const std::exception& e) {
    writeJSONError(w, 409, e.what());
    return;
  }
  j->broadcastClip(entry);
  writeClipReply(w, 200, entry);
}

// ---- trims --------------------------------------------------------------------

struct rangeJSON {
  double Start = 0;
  double End = 0;
};
VUX_JSON_RECORD(rangeJSON, json::Field("start", &rangeJSON::Start), json::Field("end", &rangeJSON::End));

struct trimRequest {
  std::vector<rangeJSON> RemoveRanges;
};
VUX_JSON_RECORD(trimRequest, json::Field("removeRanges", &trimRequest::RemoveRanges));

// The removed ranges of the body; nullopt after writing the refusal.
std::optional<std::vector<vuro::Range>> readRemoveRanges(httpd::Request& r, httpd::ResponseWriter& w) {
  trimRequest body;
  if (!readJSONBody(r, w, 1 << 20, body)) return std::nullopt;
  // Also catches a body without the field. An empty list would otherwise rewrite the script and
  // start a render with nothing removed.
  if (body.RemoveRanges.empty()) {
    writeJSONError(w, 400, "removeRanges is required");
    return std::nullopt;
  }
  std::vector<vuro::Range> out;
  for (const rangeJSON& x : body.RemoveRanges) out.push_back(vuro::Range{x.Start, x.End});
  return out;
}

void writeTrimmedScript(const std::string& path, const std::string& header, const vuro::Doc& doc) {
  base::WriteFileAtomic(path, header + vuro::PrintDoc(doc), 0600);
}

}  // namespace

// Builds a fresh script in fixed order: source, one cut per kept range, a transition, the title,
// the fades. Of the old operations just the source path, the last text and the fades carry over;
// anything else in the old script is left out.
vuro::Doc rebuildTrimmedDoc(const vuro::Doc& doc, const std::vector<vuro::Range>& kept) {
  vuro::Doc out;
  out.Name = doc.Name;
  auto add = [&](vuro::Op op) {
    // Numbers the operations by position from 1, so the source is 1 and the first cut 2. The visit
    // is needed because each kind of operation is its own type with its own Line.
    std::visit([&](auto& o) { o.Line = static_cast<int64_t>(out.Ops.size()) + 1; }, op);
    out.Ops.push_back(std::move(op));
  };
  vuro::SourceOp src;
  src.Path = doc.SourcePath();
  add(src);
  for (const vuro::Range& k : kept) {
    vuro::CutOp cut;
    cut.Start = k.Start;
    cut.End = k.End;
    add(cut);
  }
  // A transition needs two pieces to join. Removing 12 to 14 from a clip of 10 to 20 leaves 10 to
  // 12 and 14 to 20, so one is added; trimming just an end leaves a single cut and none.
  if (kept.size() > 1) {
    vuro::TransitionOp tr;
    tr.Type = "xfade";
    tr.Dur = 0.3;
    add(tr);
  }
  const vuro::TextOp* title = nullptr;
  std::vector<vuro::FadeOp> fades;
  for (const vuro::Op& op : doc.Ops) {
    // Later texts overwrite earlier ones, so the last one is kept. The pointer refers into doc,
    // which outlives its use here.
    if (const auto* t = std::get_if<vuro::TextOp>(&op)) title = t;
    if (const auto* f = std::get_if<vuro::FadeOp>(&op)) fades.push_back(*f);
  }
  if (title && !kept.empty()) {
    vuro::TextOp t = *title;
    // The title moves to the first moment that is still shown. If 10 to 12 is removed from a clip
    // of 10 to 20, it starts at 12 in source time, where its old position might have been cut
    // away.
    t.At = kept.front().Start;
    t.SrcTime = true;
    add(t);
  }
  // A script without fades gets a default pair, one in and one out of 0.3 seconds; existing fades
  // are copied as they are.
  if (fades.empty()) {
    vuro::FadeOp in, outFade;
    in.In = true;
    in.Dur = 0.3;
    outFade.Dur = 0.3;
    fades = {in, outFade};
  }
  for (const vuro::FadeOp& f : fades) add(f);
  return out;
}

namespace {

// Removes ranges from an existing clip by rewriting its script. The new script is computed and
// validated in memory first, so each refusal before the write leaves the old one in place.
void handleTrimClip(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int n = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, n);
  if (!j) return;
  std::optional<std::vector<vuro::Range>> removed = readRemoveRanges(r, w);
  if (!removed) return;
  const std::string name = clipFileName(n, ".vuro");
  const std::string path = base::filepath::Join(projectDir(*j), name);
  std::string text;
  try {
    text = base::ReadFile(path);
  } catch (const std::exception&) {
    writeJSONError(w, 404, "clip script not found");
    return;
  }
  vuro::Doc doc;
  try {
    doc = vuro::ParseText(text, name);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, std::string("clip script is unreadable: ") + e.what());
    return;
  }
  // Starts from the cuts the script has now, not from the clip's first selection, so repeated
  // trims add up.
  std::vector<vuro::Range> kept = vuro::SubtractRanges(scriptCuts(doc).ranges, *removed);
  if (kept.empty()) {
    writeJSONError(w, 400, "that would remove the entire clip \xE2\x80\x94 keep at least one segment");
    return;
  }
  vuro::Doc trimmed = rebuildTrimmedDoc(doc, kept);
  try {
    validateClipDoc(s, *j, trimmed);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, e.what());
    return;
  }
  try {
    // The file is printed anew from the operations, so comments and layout of a hand-edited script
    // are replaced by this heading, unlike in handlePutClipVuro.
    writeTrimmedScript(path,
                       fmt::format("# {} \xE2\x80\x94 trimmed\n# generated by the VUX clips pipeline; edit and "
                                   "re-render freely\n\n",
                                   clipStem(n)),
                       trimmed);
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  if (std::optional<ClipManifestEntry> entry = queueRerender(s, w, j, n)) writeClipReply(w, 202, *entry);
}

// Makes a new clip out of the whole source minus the removed ranges. It needs a finished job, a
// local source and a known duration; the existing clips are not touched.
void handleTrimNew(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  std::optional<std::vector<vuro::Range>> removed = readRemoveRanges(r, w);
  if (!removed) return;
  double dur = 0;
  std::string source, dir;
  int next = 0;
  {
    std::lock_guard<std::mutex> lk(j->mu);
    if (!j->terminalLocked()) {
      writeJSONError(w, 409, "the job is still running");
      return;
    }
    dur = j->SourceDur;
    source = j->Req.SourcePath;
    dir = j->Dir;
    // A provisional index, used to name the script for validation. Another request may add a clip
    // once the lock is released, so the final index comes from addNewClip.
    next = static_cast<int>(j->Clips.size());
  }
  if (source.empty()) {
    writeJSONError(w, 400, "this project has no local source to trim");
    return;
  }
  // Projects without a stored duration have the file itself probed. A failed probe gives 0, which
  // the next test refuses.
  if (dur <= 0) {
    try {
      dur = highlight::ProbeMedia(r.Ctx(), s.opts.FFmpeg, source).Duration;
    } catch (const std::exception&) {
      dur = 0;
    }
  }
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(dur > 0)) {
    writeJSONError(w, 400, "could not determine the source duration");
    return;
  }
  vuro::Range whole{0, dur};
  std::vector<vuro::Range> kept = vuro::SubtractRanges(std::span<const vuro::Range>(&whole, 1), *removed);
  if (kept.empty()) {
    writeJSONError(w, 400, "that would remove the whole video \xE2\x80\x94 keep at least one segment");
    return;
  }
  // Checked under the index the clip is likely to get; the index itself is
  // taken (and the script written) as one step under the project's lock.
  vuro::Doc base;
  // A script with nothing but the source, enough for rebuildTrimmedDoc to work from: with no text
  // and no fades in it, the result has no title and gets the default fades.
  base.Name = clipFileName(next, ".vuro");
  vuro::SourceOp src;
  src.Path = source;
  base.Ops.push_back(src);
  vuro::Doc script = rebuildTrimmedDoc(base, kept);
  try {
    validateClipDoc(s, *j, script);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, e.what());
    return;
  }
  ClipManifestEntry entry;
  entry.Title = "Trimmed video";
  try {
    // The callback receives the index really assigned, so the file name and the heading agree with
    // the clip even when that differs from the provisional one.
    entry = addNewClip(*j, entry, [&](int c) {
      writeTrimmedScript(base::filepath::Join(dir, clipFileName(c, ".vuro")),
                         fmt::format("# {} \xE2\x80\x94 trimmed from the full transcript\n# generated by the VUX "
                                     "clips pipeline; edit and re-render freely\n\n",
                                     clipStem(c)),
                         script);
    });
  } catch (const refusal& e) {
    writeJSONError(w, e.status, e.what());
    return;
  } catch (const std::exception& e) {
    writeJSONError(w, 500, e.what());
    return;
  }
  const int c = entry.Index;
  if (!s.jobs->offer(task{j, "newclip", c})) {
    // The clip was already added to the project, so a refused task has to take it out again;
    // otherwise it would wait for a render that is not queued.
    j->mutate("state", [&](Job& job) { dropNewClipLocked(job, c); });
    writeJSONError(w, 409, "busy \xE2\x80\x94 try again shortly");
    return;
  }
  // Announced after the queue has accepted the task, so no clip broadcast goes out from here for
  // an entry that was dropped again.
  j->broadcastClip(entry);
  writeClipReply(w, 202, entry);
}

}  // namespace

// Binds each handler to the shared state through route. The handlers work on s by reference, so it
// has to outlive the router.
void registerEditRoutes(State& s, httpd::Router& rt) {
  auto h = [&s](void (*f)(State&, httpd::Request&, httpd::ResponseWriter&)) { return route(s, f); };
  rt.Get("/jobs/{id}/transcript", h(handleGetTranscript));
  rt.Put("/jobs/{id}/transcript", h(handlePutTranscript));
  rt.Post("/jobs/{id}/regenerate", h(handleRegenerate));
  rt.Get("/jobs/{id}/clips/{n}/vuro", h(handleGetClipVuro));
  rt.Put("/jobs/{id}/clips/{n}/vuro", h(handlePutClipVuro));
  rt.Post("/jobs/{id}/clips/{n}/rerender", h(handleRerenderClip));
  rt.Post("/jobs/{id}/clips/{n}/restore", h(handleRestoreVersion));
  rt.Post("/jobs/{id}/clips/{n}/trim", h(handleTrimClip));
  rt.Post("/jobs/{id}/trim-new", h(handleTrimNew));
}

}  // namespace vux::studiosvc
