// The project record: its operations, its file, its JSON forms and its
// event subscribers.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "studiosvc/jobs.h"

namespace vux::studiosvc {

namespace {

// The record stored in project.json.
struct jobJSON {
  // persistLocked fills this record by position, so the fields and the list there must stay in the
  // same order. The JSON keys below are the on-disk format: renaming one loses that value from
  // projects already saved.
  std::string id;
  std::string name;
  JobRequest req;
  std::string state;
  double progress = 0;
  std::string message;
  std::string error;
  std::vector<ClipManifestEntry> clips;
  double sourceDurationSec = 0;
  base::Time createdAt;
  base::Time updatedAt;
};
VUX_JSON_RECORD(jobJSON, json::Field("id", &jobJSON::id), json::Field("name", &jobJSON::name, json::kOmitEmpty),
                json::Field("req", &jobJSON::req), json::Field("state", &jobJSON::state),
                json::Field("progress", &jobJSON::progress),
                json::Field("message", &jobJSON::message, json::kOmitEmpty),
                json::Field("error", &jobJSON::error, json::kOmitEmpty),
                json::Field("clips", &jobJSON::clips, json::kOmitEmpty),
                json::Field("sourceDurationSec", &jobJSON::sourceDurationSec, json::kOmitEmpty),
                json::Field("createdAt", &jobJSON::createdAt), json::Field("updatedAt", &jobJSON::updatedAt));

json::Value toValue(const std::string& jsonText) { return json::Parse(jsonText); }

}  // namespace

// Turns the zero-based index into a one-based name padded to two digits: 0 gives "clip-01.mp4",
// and 99 gives "clip-100.mp4".
std::string clipFileName(int idx, const std::string& ext) { return fmt::format("clip-{:02}{}", idx + 1, ext); }

bool EventQueue::Offer(std::shared_ptr<const std::string> ev) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A full queue refuses the event instead of waiting, so one slow subscriber cannot hold up the
    // thread that changes the project.
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

std::shared_ptr<const std::string> EventQueue::Take(const Context& ctx, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate guards against spurious wake-ups. Events already queued are still handed out
  // after cancellation; null means that the queue was empty at the timeout or on cancellation.
  cv_.wait_for(lk, timeout, [&] { return !q_.empty() || ctx.Done(); });
  if (q_.empty()) return nullptr;
  auto ev = q_.front();
  q_.pop_front();
  return ev;
}

void EventQueue::Wake() {
  // Taking the mutex keeps the notification from falling between the predicate check in Take and
  // its sleep, where it would be lost.
  std::lock_guard<std::mutex> lk(mu_);
  cv_.notify_all();
}

// The blank line ends the event. Only one "data:" prefix is written, so the JSON must be a single
// line; the indented form used for project.json would not do. Empty text becomes "{}".
std::string sseEvent(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + (json.empty() ? std::string("{}") : json) + "\n\n";
}

std::string defaultProjectName(const JobRequest& req) {
  std::string name = req.SourceName;
  if (name.empty() && !req.SourcePath.empty()) {
    size_t slash = req.SourcePath.find_last_of('/');
    name = slash == std::string::npos ? req.SourcePath : req.SourcePath.substr(slash + 1);
  }
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of('/');
  // Removes only the last extension, and only if the dot follows the last slash: "talk.final.mp4"
  // becomes "talk.final". A bare ".mp4" leaves nothing and gets the fallback name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  if (name.empty()) return "Untitled clips";
  return name;
}

bool Job::terminalLocked() const { return State == kDone || State == kFailed || State == kCancelled; }

bool Job::terminal() const {
  std::lock_guard<std::mutex> lk(mu);
  return terminalLocked();
}

// The caller must hold mu. Once a project is marked removed, late changes by a worker no longer
// write its file.
void Job::persistLocked() {
  if (removed || frozen) return;
  jobJSON rec{ID, Name, Req, State, Progress, Message, Err, Clips, SourceDur, CreatedAt.Local(), UpdatedAt.Local()};
  std::string text;
  try {
    text = json::MarshalIndent(rec, "", "  ");
  } catch (const std::exception&) {
    return;
  }
  // The file is replaced by a rename, so a reader (or a crash) never sees a
  // half-written record; failures leave the previous file and are not
  // reported: the record in memory stays authoritative.
  try {
    base::WriteFileAtomic(base::filepath::Join(Dir, "project.json"), text, 0600);
  } catch (const std::exception&) {
  }
}

namespace {

void writeTime(json::Writer& w, const base::Time& t) { w.String(base::FormatRFC3339(t.UTC())); }

}  // namespace

// The caller must hold mu. Unlike the stored record, this form always has the clips and error
// keys, even when they are empty, and gives its times in UTC.
std::string Job::wireJSONLocked() const {
  json::Writer w;
  w.BeginObject();
  w.Key("clips");
  w.BeginArray();
  for (const ClipManifestEntry& c : Clips) json::Encode(w, c);
  w.EndArray();
  w.Key("createdAt");
  writeTime(w, CreatedAt);
  w.Key("error");
  w.String(Err);
  w.Key("jobId");
  w.String(ID);
  w.Key("message");
  w.String(Message);
  w.Key("name");
  w.String(Name);
  w.Key("progress");
  w.Double(Progress);
  w.Key("projectId");
  w.String(ID);
  w.Key("request");
  json::Encode(w, Req);
  w.Key("state");
  w.String(State);
  w.Key("updatedAt");
  writeTime(w, UpdatedAt);
  w.EndObject();
  return w.Take();
}

// Parses the text form back instead of building the value separately, so the two cannot drift
// apart.
json::Value Job::wireLocked() const { return toValue(wireJSONLocked()); }

json::Value Job::wire() const {
  std::lock_guard<std::mutex> lk(mu);
  return wireLocked();
}

json::Value Job::summary() const {
  std::lock_guard<std::mutex> lk(mu);
  std::string source = Req.SourceName;
  // A project from the library without a source name has no path either, so its sourceName is
  // empty.
  if (source.empty() && !Req.SourcePath.empty()) source = base::filepath::Base(Req.SourcePath);
  json::Value v = json::Value::object();
  v["clipCount"] = Clips.size();
  v["createdAt"] = base::FormatRFC3339(CreatedAt.UTC());
  v["name"] = Name;
  v["projectId"] = ID;
  v["sourceName"] = source;
  v["state"] = State;
  v["updatedAt"] = base::FormatRFC3339(UpdatedAt.UTC());
  return v;
}

JobRequest Job::reqSnapshot() const {
  std::lock_guard<std::mutex> lk(mu);
  return Req;
}

// The change runs with mu held, so it must work on the fields directly: calling terminal,
// reqSnapshot or mutate from inside it would deadlock. An empty event name only saves, "progress"
// sends three fields, and any other name sends the whole project.
void Job::mutate(const std::string& event, const std::function<void(Job&)>& change) {
  std::shared_ptr<const std::string> ev;
  {
    std::lock_guard<std::mutex> lk(mu);
    change(*this);
    UpdatedAt = base::Now();
    persistLocked();
    if (event == "progress") {
      json::Writer w;
      w.BeginObject();
      w.Key("message");
      w.String(Message);
      w.Key("progress");
      w.Double(Progress);
      w.Key("state");
      w.String(State);
      w.EndObject();
      ev = std::make_shared<const std::string>(sseEvent(event, w.Take()));
    } else if (!event.empty()) {
      std::string data;
      try {
        data = wireJSONLocked();
      } catch (const std::exception&) {
      }
      ev = std::make_shared<const std::string>(sseEvent(event, data));
    }
  }
  // Sent after the lock is released, because broadcast takes mu itself.
  if (ev) broadcast(ev);
}

// Claims a project that is a draft or finished and has no edit under way. Testing and setting
// under one lock lets only one caller win. The new state is saved but not broadcast; that is left
// to the caller.
std::optional<std::function<void()>> Job::claimRun(const std::string& state, const std::string& message,
                                                   const JobRequest& req) {
  std::lock_guard<std::mutex> lk(mu);
  if (!(State == kDraft || terminalLocked()) || edits > 0) return std::nullopt;
  JobRequest oldReq = Req;
  std::string oldState = State, oldMessage = Message, oldErr = Err;
  double oldProgress = Progress;
  Req = req;
  State = state;
  Message = message;
  Progress = 0;
  Err.clear();
  UpdatedAt = base::Now();
  persistLocked();
  // The undo holds only a weak reference, so keeping it does not keep a deleted project alive. It
  // restores the old values through mutate, which also saves them, tells subscribers and sets a
  // new update time.
  std::weak_ptr<Job> weak = weak_from_this();
  return std::function<void()>([weak, oldReq, oldState, oldMessage, oldErr, oldProgress] {
    if (auto j = weak.lock()) {
      j->mutate("state", [&](Job& job) {
        job.Req = oldReq;
        job.State = oldState;
        job.Progress = oldProgress;
        job.Message = oldMessage;
        job.Err = oldErr;
      });
    }
  });
}

// Code 0 means reserved; otherwise the pair is an HTTP status and its message. While the count is
// above zero claimRun refuses to start a run, so each success needs one releaseEdit. Several edits
// may be reserved at once.
std::pair<int, std::string> Job::reserveEdit(int clipIdx) {
  std::lock_guard<std::mutex> lk(mu);
  if (!terminalLocked()) return {409, "the job is still running"};
  if (clipIdx < 0 || clipIdx >= static_cast<int>(Clips.size())) return {404, "clip not found"};
  ++edits;
  return {0, ""};
}

void Job::releaseEdit() {
  std::lock_guard<std::mutex> lk(mu);
  if (edits > 0) --edits;
}

// The subscriber list is copied under the lock and served outside it. The result of Offer is
// ignored, so a subscriber whose queue is full misses this event.
void Job::broadcast(std::shared_ptr<const std::string> ev) {
  std::vector<std::shared_ptr<EventQueue>> queues;
  {
    std::lock_guard<std::mutex> lk(mu);
    queues.assign(subs.begin(), subs.end());
  }
  for (auto& q : queues) q->Offer(ev);
}

void Job::broadcastClip(const ClipManifestEntry& entry) {
  std::string data;
  try {
    data = json::Marshal(entry);
  } catch (const std::exception&) {
  }
  broadcast(std::make_shared<const std::string>(sseEvent("clip", data)));
}

std::pair<std::shared_ptr<EventQueue>, std::string> Job::subscribe() {
  auto q = std::make_shared<EventQueue>(16);
  // Registration and snapshot share one lock, so no change falls between them: each is in the
  // snapshot or is offered to the queue. One made just before may appear in both.
  std::lock_guard<std::mutex> lk(mu);
  subs.insert(q);
  std::string data;
  try {
    data = wireJSONLocked();
  } catch (const std::exception&) {
  }
  return {q, sseEvent("state", data)};
}

void Job::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard<std::mutex> lk(mu);
  subs.erase(q);
}

std::string Job::markRemoved() {
  std::lock_guard<std::mutex> lk(mu);
  // Uses the same mutex as saving, so once this returns no later persistLocked call writes into
  // the folder.
  removed = true;
  return Dir;
}

bool Job::isRemoved() const {
  std::lock_guard<std::mutex> lk(mu);
  return removed;
}

// ---- restore and sweep (run by the manager) -------------------------------------

namespace detail {

// Reads one stored project; nullptr when the file is missing, not JSON or
// has no id.
std::shared_ptr<Job> loadJob(const std::string& dir) {
  std::string text;
  try {
    text = base::ReadFile(base::filepath::Join(dir, "project.json"));
  } catch (const std::exception&) {
    return nullptr;
  }
  jobJSON rec;
  try {
    json::Unmarshal(text, rec);
  } catch (const std::exception&) {
    return nullptr;
  }
  // Without an id the project could not be addressed, so such a record counts as unreadable.
  if (rec.id.empty()) return nullptr;
  auto j = std::make_shared<Job>();
  j->ID = rec.id;
  j->Name = rec.name.empty() ? defaultProjectName(rec.req) : rec.name;
  j->Req = rec.req;
  // The state is taken as stored, so a project saved in the middle of a run comes back marked as
  // such, with no run behind it yet.
  j->State = rec.state;
  j->Progress = rec.progress;
  j->Message = rec.message;
  j->Err = rec.error;
  j->Clips = rec.clips;
  j->SourceDur = rec.sourceDurationSec;
  j->CreatedAt = rec.createdAt;
  j->UpdatedAt = rec.updatedAt;
  // The folder is not part of the record but comes from where it was found, so a moved projects
  // folder still loads.
  j->Dir = dir;
  return j;
}

}  // namespace detail

}  // namespace vux::studiosvc
