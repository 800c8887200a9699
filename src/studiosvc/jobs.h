// Studio projects and the job manager: the project record (`Job`), its
// folder and `project.json`, its wire and summary forms, the run claim and
// edit reservations, restore at start and the sweep, and the `Manager` that
// owns the registry, the queue of 4 and the one worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/gotime.h"
#include "base/json.h"
#include "highlight/clips/clips.h"

namespace vux::studiosvc {

// The generation settings and source of a project.
struct JobRequest {
  std::string SourcePath;
  std::string SourceMediaID;
  std::string SourceName;
  std::string Brief;
  int ClipCount = 0;
  double MaxClipLenSec = 0;
  std::string Aspect;
  std::string Fit;
  std::string SubtitleStyle;
  std::optional<bool> WithTitles;
  std::string Language;
  bool ForceTranscribe = false;
  std::string SelectBy;
  std::optional<highlight::Treatment> Treatment;
};
VUX_JSON_RECORD(JobRequest, json::Field("sourcePath", &JobRequest::SourcePath, json::kOmitEmpty),
                json::Field("sourceMediaId", &JobRequest::SourceMediaID, json::kOmitEmpty),
                json::Field("sourceName", &JobRequest::SourceName, json::kOmitEmpty),
                json::Field("brief", &JobRequest::Brief, json::kOmitEmpty),
                json::Field("clipCount", &JobRequest::ClipCount, json::kOmitEmpty),
                json::Field("maxClipLenSec", &JobRequest::MaxClipLenSec, json::kOmitEmpty),
                json::Field("aspect", &JobRequest::Aspect, json::kOmitEmpty),
                json::Field("fit", &JobRequest::Fit, json::kOmitEmpty),
                json::Field("subtitleStyle", &JobRequest::SubtitleStyle, json::kOmitEmpty),
                json::Field("withTitles", &JobRequest::WithTitles, json::kOmitEmpty),
                json::Field("language", &JobRequest::Language, json::kOmitEmpty),
                json::Field("forceTranscribe", &JobRequest::ForceTranscribe, json::kOmitEmpty),
                json::Field("selectBy", &JobRequest::SelectBy, json::kOmitEmpty),
                json::Field("treatment", &JobRequest::Treatment, json::kOmitEmpty));

// One kept render of a clip.
struct ClipVersion {
  int Version = 0;
  double StartSec = 0;
  double EndSec = 0;
  double DurationSec = 0;
  int Width = 0;
  int Height = 0;
  int64_t FileSizeBytes = 0;
  std::string MediaURL;
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds
};
VUX_JSON_RECORD(ClipVersion, json::Field("version", &ClipVersion::Version),
                json::Field("startSec", &ClipVersion::StartSec), json::Field("endSec", &ClipVersion::EndSec),
                json::Field("durationSec", &ClipVersion::DurationSec), json::Field("width", &ClipVersion::Width),
                json::Field("height", &ClipVersion::Height),
                json::Field("fileSizeBytes", &ClipVersion::FileSizeBytes),
                json::Field("mediaUrl", &ClipVersion::MediaURL), json::Field("createdAt", &ClipVersion::CreatedAt));

// One clip of a project.
struct ClipManifestEntry {
  int Index = 0;
  std::string Title;
  std::string Hook;
  double StartSec = 0;
  double EndSec = 0;
  double DurationSec = 0;
  int Width = 0;
  int Height = 0;
  int64_t FileSizeBytes = 0;
  std::string State;
  bool Stale = false;
  int Version = 0;
  std::optional<std::vector<ClipVersion>> Versions;  // null for a clip without history
  std::string MediaURL;
  std::string SRTURL;
  std::string VuroURL;
  std::string DocURL;
  std::vector<std::string> Keywords;
  std::vector<highlight::LayoutSpan> Layouts;
  std::vector<highlight::SpeakerSide> Speakers;
  bool HasMusic = false;
  int CardCount = 0;
};
VUX_JSON_RECORD(ClipManifestEntry, json::Field("index", &ClipManifestEntry::Index),
                json::Field("title", &ClipManifestEntry::Title), json::Field("hook", &ClipManifestEntry::Hook),
                json::Field("startSec", &ClipManifestEntry::StartSec),
                json::Field("endSec", &ClipManifestEntry::EndSec),
                json::Field("durationSec", &ClipManifestEntry::DurationSec),
                json::Field("width", &ClipManifestEntry::Width), json::Field("height", &ClipManifestEntry::Height),
                json::Field("fileSizeBytes", &ClipManifestEntry::FileSizeBytes),
                json::Field("state", &ClipManifestEntry::State), json::Field("stale", &ClipManifestEntry::Stale),
                json::Field("version", &ClipManifestEntry::Version),
                json::Field("versions", &ClipManifestEntry::Versions),
                json::Field("mediaUrl", &ClipManifestEntry::MediaURL),
                json::Field("srtUrl", &ClipManifestEntry::SRTURL),
                json::Field("vuroUrl", &ClipManifestEntry::VuroURL),
                json::Field("docUrl", &ClipManifestEntry::DocURL, json::kOmitEmpty),
                json::Field("keywords", &ClipManifestEntry::Keywords, json::kOmitEmpty),
                json::Field("layouts", &ClipManifestEntry::Layouts, json::kOmitEmpty),
                json::Field("speakers", &ClipManifestEntry::Speakers, json::kOmitEmpty),
                json::Field("hasMusic", &ClipManifestEntry::HasMusic, json::kOmitEmpty),
                json::Field("cardCount", &ClipManifestEntry::CardCount, json::kOmitEmpty));

// Project states.
inline constexpr const char* kDraft = "draft";
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kTranscribing = "transcribing";
inline constexpr const char* kGenerating = "generating";
inline constexpr const char* kRendering = "rendering";
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";

inline constexpr const char* kInterruptedText = "interrupted \xE2\x80\x94 the studio was stopped mid-run; start the job again";
inline constexpr const char* kInternalErrorText = "internal error while processing the job";

// "clip-%02d" + ext for the clip at position idx (from 0).
std::string clipFileName(int idx, const std::string& ext);

// A bounded queue of pre-built events for one open progress stream. Offers
// never wait: a full queue drops the event.
class EventQueue {
 public:
  explicit EventQueue(size_t cap = 16) : cap_(cap) {}
  bool Offer(std::shared_ptr<const std::string> ev);
  // Waits for an event until the context ends or the timeout passes;
  // nullptr when none came.
  std::shared_ptr<const std::string> Take(const Context& ctx, std::chrono::milliseconds timeout);
  // Wakes a waiting Take (used when the stream's context ends).
  void Wake();

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> q_;
};

// "event: <name>\ndata: <json>\n\n"; "{}" when json is empty.
std::string sseEvent(const std::string& name, const std::string& json);

class Job;
class Manager;

// A one-slot lane: Acquire waits for the slot as long as ctx lives (false
// when ctx ended first); Release gives it back.
class Lane {
 public:
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// One unit of work for the worker.
struct task {
  std::shared_ptr<Job> job;
  std::string kind;  // "run", "regenerate", "rerender", "newclip"
  int clipIdx = 0;
};

// One project. Every field below mu is guarded by it.
class Job : public std::enable_shared_from_this<Job> {
 public:
  mutable std::mutex mu;
  std::string ID;
  std::string Name;
  JobRequest Req;
  std::string State;
  double Progress = 0;
  std::string Message;
  std::string Err;
  std::vector<ClipManifestEntry> Clips;
  double SourceDur = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Dir;
  std::function<void()> cancel;
  std::set<std::shared_ptr<EventQueue>> subs;
  int edits = 0;
  // Set when the project was deleted: nothing writes its file or folder again.
  bool removed = false;
  // Set when the studio stops: project.json keeps what it held at that
  // moment, so a run cut short by the stop is found interrupted at the next
  // start instead of failed with the kill of its ffmpeg.
  bool frozen = false;

  // Locks of their own, not guarded by mu (taken before it, never under it):
  // the preview lane (frame previews and the face framing of look saves run
  // one at a time) and the writers of transcript.json.
  Lane previewCh;
  std::mutex transcriptMu;

  // Applies change under the lock, stamps the time, writes project.json and
  // then offers the event (none for an empty name) to the subscribers.
  void mutate(const std::string& event, const std::function<void(Job&)>& change);
  void persistLocked();
  json::Value wire() const;
  json::Value wireLocked() const;
  std::string wireJSONLocked() const;
  json::Value summary() const;
  JobRequest reqSnapshot() const;
  // Claims a terminal or draft project for a run; the undo puts back what
  // the claim changed. nullopt when refused.
  std::optional<std::function<void()>> claimRun(const std::string& state, const std::string& message,
                                                const JobRequest& req);
  // (0, "") when reserved; else (409 or 404, message).
  std::pair<int, std::string> reserveEdit(int clipIdx);
  void releaseEdit();
  void broadcast(std::shared_ptr<const std::string> ev);
  void broadcastClip(const ClipManifestEntry& entry);
  bool terminal() const;
  bool terminalLocked() const;
  // Subscribes a new queue and returns it with the first "state" event,
  // both taken under the lock.
  std::pair<std::shared_ptr<EventQueue>, std::string> subscribe();
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  // Marks the project deleted; returns the folder to remove.
  std::string markRemoved();
  bool isRemoved() const;
};

namespace detail {
// The entry names of a folder, sorted; none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);
}  // namespace detail

// "<SourceName or last element of SourcePath>" without its extension, or
// "Untitled clips".
std::string defaultProjectName(const JobRequest& req);

// The error returned when the worker's queue is full.
class BusyError : public Error {
 public:
  BusyError() : Error("busy") {}
};

// The registry, the queue of 4, the worker and the sweeper.
class Manager {
 public:
  using RunFunc = std::function<void(const task&)>;
  using Clock = std::function<base::Time()>;
  using LogFunc = std::function<void(const std::string&)>;

  // Makes the projects folder, restores the stored projects and sweeps once.
  static std::unique_ptr<Manager> newManager(const std::string& dir, int keepDays, LogFunc log,
                                             Clock now = nullptr);
  ~Manager();

  void start();
  void stop();
  // Stops, and lets the worker and the sweeper end on their own: for an
  // owner that never frees the manager (the process ends under a task in
  // progress).
  void abandon();
  // A new project; with runNow its "run" task is queued (BusyError when full).
  std::shared_ptr<Job> create(const std::string& name, bool runNow, const JobRequest& req);
  std::shared_ptr<Job> submit(const JobRequest& req);
  std::vector<json::Value> list() const;
  std::shared_ptr<Job> get(const std::string& id) const;
  void remove(const std::string& id);
  // Offers a task without waiting; false when the queue is full.
  bool offer(task t);
  void runTask(const task& t);
  void sweep();

  void setRun(RunFunc f) { run_ = std::move(f); }
  void addSweepDir(const std::string& dir);
  const std::string& baseDir() const { return baseDir_; }
  std::chrono::nanoseconds keep() const { return keep_; }
  size_t queued() const;

 private:
  Manager() = default;
  void restore();
  void worker();
  void sweeper();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<task> queue_;
  static constexpr size_t kQueueCap = 4;
  std::string baseDir_;
  std::chrono::nanoseconds keep_{0};
  RunFunc run_;
  LogFunc log_;
  Clock now_;
  Context done_ = Context::Background().WithCancel();
  std::atomic<bool> stopped_{false};
  std::once_flag stopOnce_;
  std::vector<std::string> sweepDirs_;
  std::thread worker_, sweeper_;

 public:
  // The sweeper's period (tests shorten it).
  std::chrono::milliseconds sweepEvery{std::chrono::hours(1)};
};

}  // namespace vux::studiosvc
