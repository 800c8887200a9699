// The worker's dispatcher and the full run: one task at a time, each kind
// handed to its runner under a cancellable context of its own; the run
// plumbing (render log, progress, stage and clip callbacks), the studio's
// render options, library downloads, the stored transcript and the end of a
// run.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/text.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "client/client.h"
#include "geminiaccess/geminiaccess.h"
#include "studiosvc/runs.h"

namespace vux::studiosvc {

namespace fp = base::filepath;

// ---- clip file names ------------------------------------------------------------

std::string clipStem(int idx) { return clipFileName(idx, ""); }

// Archived renders sit beside the current one: stem "a" and version 2 give "a.v2.mp4".
// runRerender, restoreClipVersion and capClipVersions must agree on this name, so they take it
// from here.
std::string clipVersionFile(const std::string& stem, int version) { return fmt::format("{}.v{}.mp4", stem, version); }

std::string clipURLBase(const std::string& jobID, int idx) { return fmt::format("/jobs/{}/clips/{}", jobID, idx); }

// For clip 2 of job "abc" and version 3 this gives "/jobs/abc/clips/2/media?version=3". The
// current version uses the same address without the query.
std::string archivedMediaURL(const std::string& base, int version) {
  return fmt::format("{}/media?version={}", base, version);
}

// ---- run plumbing -----------------------------------------------------------------

renderLog::renderLog(const std::string& path) {
  // Opened for appending, so later runs add to the same log. If opening fails the descriptor is
  // negative, and write then drops its data, so a log that cannot be kept does not stop a render.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

renderLog::~renderLog() { close(); }

void renderLog::write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return;
  try {
    base::WriteAll(fd_, data, "render.log");
  } catch (const std::exception&) {
  }
}

void renderLog::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close harmless, as when the destructor follows an
  // explicit call, and turns later writes into no-ops.
  fd_ = -1;
}

highlight::LogWriter renderLog::writer() {
  // The returned function holds a plain pointer to this log, so the plumbing that owns the log
  // must stay alive as long as the writer is in use.
  return [this](std::string_view chunk) { write(chunk); };
}

// Takes the figures from the entry as it stands, so set those fields before calling. The timestamp
// is the time of the call, not that of the render.
ClipVersion currentVersion(const ClipManifestEntry& c, int number, const std::string& mediaURL) {
  return ClipVersion{number,   c.StartSec,      c.EndSec, c.DurationSec,
                     c.Width,  c.Height,        c.FileSizeBytes, mediaURL,
                     base::FormatRFC3339(base::Now().UTC())};
}

// The counterpart of currentVersion: copies a version's figures back to the entry and marks it
// ready and not stale. The version list and the media address are left to the caller.
void showVersion(ClipManifestEntry& c, const ClipVersion& v) {
  c.Version = v.Version;
  c.StartSec = v.StartSec;
  c.EndSec = v.EndSec;
  c.DurationSec = v.DurationSec;
  c.Width = v.Width;
  c.Height = v.Height;
  c.FileSizeBytes = v.FileSizeBytes;
  c.State = "ready";
  c.Stale = false;
}

ClipManifestEntry manifestEntry(const std::string& jobID, const highlight::ClipResult& r) {
  const std::string base = clipURLBase(jobID, r.Index);
  ClipManifestEntry e;
  e.Index = r.Index;
  e.Title = r.Spec.Title;
  e.Hook = r.Spec.Hook;
  e.StartSec = r.Spec.StartS;
  e.EndSec = r.Spec.EndS;
  e.DurationSec = r.DurationS;
  e.Width = static_cast<int>(r.W);
  e.Height = static_cast<int>(r.H);
  e.FileSizeBytes = r.SizeBytes;
  e.State = "ready";
  e.Stale = false;
  e.Version = 1;
  // Comes after the times, dimensions and size are set, because currentVersion copies them into
  // version 1.
  e.Versions = std::vector<ClipVersion>{currentVersion(e, 1, base + "/media")};
  e.MediaURL = base + "/media";
  e.SRTURL = base + "/srt";
  e.VuroURL = base + "/vuro";
  e.DocURL = base + "/doc";
  if (r.Keywords) e.Keywords = *r.Keywords;
  e.Layouts = r.Layouts;
  e.Speakers = r.Speakers;
  e.HasMusic = r.HasMusic;
  e.CardCount = r.CardCount;
  return e;
}

// Builds the log and the three callbacks a run reports through. The callbacks hold a plain pointer
// to the job, so they must not be used after the caller's shared pointer is gone. The log belongs
// to the returned plumbing.
plumbing pipelinePlumbing(State& s, const std::shared_ptr<Job>& job) {
  plumbing p;
  p.log = std::make_shared<renderLog>(fp::Join(job->Dir, "render.log"));
  // The progress callback holds the log weakly, so a copy of it does not prolong the log's life.
  // Once the log has gone, lines still reach the job's message.
  std::weak_ptr<renderLog> log = p.log;
  Job* j = job.get();
  std::shared_ptr<geminiaccess::Source> gemini = s.opts.Gemini;
  p.progress = [j, log, gemini](const std::string& text) {
    // Progress lines reach the page: a failure quoted in one carries no
    // credential either.
    const std::string line = gemini ? gemini->Redact(text) : text;
    if (auto l = log.lock()) l->write(line + "\n");
    j->mutate("progress", [&](Job& job) { job.Message = line; });
  };
  p.stage = [j](const std::string& name, int i, int n) {
    j->mutate("state", [&](Job& job) {
      if (name == "transcribing") {
        job.State = kTranscribing;
        job.Progress = 0.05;
        job.Message = "Transcribing audio\xE2\x80\xA6";
      } else if (name == "generating") {
        job.State = kGenerating;
        job.Progress = 0.4;
        job.Message = "Finding the strongest moments\xE2\x80\xA6";
      } else if (name == "rendering") {
        job.State = kRendering;
        if (n > 0) {
          // Rendering covers the share from 0.45 to 1, and i counts from 1, so only finished clips
          // are credited. For clip 3 of 4 this is 0.45 + 1.1 / 4 = 0.725; the value 1 is left to
          // finishJob. The test for n above avoids dividing by zero.
          job.Progress = 0.45 + (0.55 * (i - 1)) / n;
          job.Message = fmt::format("Rendering clip {} of {}\xE2\x80\xA6", i, n);
        }
      }
    });
  };
  p.clip = [j](const highlight::ClipResult& r) {
    ClipManifestEntry e = manifestEntry(j->ID, r);
    // The entry is appended in order of arrival, while other code finds a clip by its position.
    // Results must therefore arrive in index order for position and Index to agree.
    j->mutate("", [&](Job& job) { job.Clips.push_back(e); });
    j->broadcastClip(e);
  };
  return p;
}

std::string jobFontsDir(Job& job) {
  std::string dir;
  {
    // Only the folder name is read under the lock; preparing the font folder happens after it is
    // released.
    std::lock_guard<std::mutex> lk(job.mu);
    dir = job.Dir;
  }
  return brandfonts::EnsureDir(fp::Join(dir, "fonts"));
}

highlight::RenderClipOpts renderOptsFor(State& s, Job& job, const highlight::LogWriter& log,
                                        const highlight::Progressf& progress) {
  highlight::RenderClipOpts o;
  o.FFmpeg = s.opts.FFmpeg;
  o.FontPath = s.opts.FontFile;
  o.TitlesViaASS = s.libassOK;
  o.FontsDir = s.fontsDir;
  JobRequest req = job.reqSnapshot();
  // A brand font of its own switches the render to the job's font folder. If that folder cannot be
  // prepared, the studio's folder set above remains in use.
  if (req.Treatment && req.Treatment->Brand && !req.Treatment->Brand->FontPath.empty()) {
    try {
      o.FontsDir = jobFontsDir(job);
    } catch (const std::exception&) {
    }
  }
  o.Log = log;
  o.Progress = progress;
  return o;
}

// ---- library downloads ------------------------------------------------------------

namespace {

// Counts the bytes of a download and reports every `every` bytes.
struct countingWriter {
  int fd = -1;
  std::string path;
  int64_t n = 0;
  int64_t last = 0;
  int64_t every = 0;
  std::function<void(int64_t)> onCount;

  void Write(std::string_view b) {
    base::WriteAll(fd, b, path);
    n += static_cast<int64_t>(b.size());
    // Reports at most once per write and measures from the last report. With a step of 32 MiB and
    // chunks of 10 MiB, the first report comes at 40 and the next at 80, not at fixed multiples of
    // 32.
    if (onCount && n - last >= every) {
      last = n;
      onCount(n);
    }
  }
};

// 32 << 20 is 33554432 bytes, or 32 MiB between two progress messages.
constexpr int64_t kDownloadStep = 32LL << 20;

}  // namespace

// Returns the local file of a library item, downloading it only if it is not there yet. The file
// is named after the media id, so projects that use the same item with the same extension share
// one copy.
std::string downloadLibraryMedia(State& s, const Context& ctx, Job& job, const std::string& mediaID,
                                 const std::string& name, const std::string& label) {
  // The id becomes part of a file name, so its form is checked before the path is built, and the
  // finished path is then checked to lie in the sources folder.
  if (!RE2::FullMatch(mediaID, libraryIDPattern())) throw Error("invalid library media id");
  const std::string target = fp::Join(s.sourcesDir, mediaID + safeSourceExt(name));
  if (!withinDir(target, s.sourcesDir)) throw Error("invalid library media id");
  // Comes before the sign-in check, so an item already downloaded can be used without a client. An
  // empty file does not count and is fetched again.
  if (std::optional<base::FileInfo> fi = base::StatIfExists(target); fi && fi->size > 0) return target;
  if (!s.opts.Client) throw Error("not signed in");

  job.mutate("state", [&](Job& j) {
    j.State = kDownloading;
    j.Progress = 0.02;
    j.Message = label;
  });
  // Each download writes a partial file of its own, so two downloads of one
  // item at once never interleave their bytes; the last rename wins with a
  // complete file either way.
  base::TempFile part(s.sourcesDir, fp::Base(target) + ".*.partial");
  countingWriter cw;
  cw.fd = part.fd();
  cw.path = part.path();
  cw.every = kDownloadStep;
  cw.onCount = [&](int64_t n) {
    job.mutate("progress", [&](Job& j) { j.Message = fmt::format("{} {} MB", label, n >> 20); });
  };
  try {
    s.opts.Client->DownloadMedia(ctx, mediaID, [&](std::string_view chunk) { cw.Write(chunk); });
    part.Close();
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    part.Remove();
    throw Error("downloading the library video: " + ErrorText(cause), cause);
  }
  std::optional<base::FileInfo> fi;
  try {
    fi = base::StatIfExists(part.path());
  } catch (const std::exception&) {
  }
  // A download can end without an error and still deliver nothing. Such a file must not take the
  // target name.
  if (!fi || fi->size <= 0) {
    part.Remove();
    throw Error("the library download produced no data");
  }
  base::Rename(part.path(), target);
  // Ownership is given up only after the rename has succeeded; if the rename throws, the temporary
  // object still owns the partial file.
  part.Release();
  return target;
}

std::string downloadLibrarySource(State& s, const Context& ctx, Job& job) {
  JobRequest req = job.reqSnapshot();
  return downloadLibraryMedia(s, ctx, job, req.SourceMediaID, req.SourceName,
                              "Downloading from your library\xE2\x80\xA6");
}

// ---- the stored transcript ----------------------------------------------------------

vuro::Transcript loadJobTranscript(Job& job) {
  std::string dir;
  double dur = 0;
  {
    std::lock_guard<std::mutex> lk(job.mu);
    dir = job.Dir;
    dur = job.SourceDur;
  }
  std::string text;
  try {
    text = base::ReadFile(fp::Join(dir, "transcript.json"));
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    throw Error("no stored transcript for this job: " + ErrorText(cause), cause);
  }
  vuro::Transcript t;
  try {
    t = vuro::TranscriptFromJSON(text);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    throw Error("stored transcript is corrupt: " + ErrorText(cause), cause);
  }
  t.Sanitize(dur);
  if (t.Segments.empty()) throw Error("the stored transcript has no usable segments");
  return t;
}

// ---- the full run -------------------------------------------------------------------

void removeClipFiles(const std::string& dir) {
  for (const std::string& n : detail::listDir(dir)) {
    if (!n.starts_with("clip-")) continue;
    try {
      base::RemoveAll(fp::Join(dir, n));
    } catch (const std::exception&) {
    }
  }
}

highlight::ClipsRequest clipsRequest(State& s, Job& job, const JobRequest& req) {
  highlight::ClipsRequest cr;
  cr.SourcePath = req.SourcePath;
  cr.Brief = req.Brief;
  cr.Language = req.Language;
  cr.Model = s.opts.Model;
  cr.Gemini = s.opts.Gemini;
  cr.ClipCount = req.ClipCount;
  cr.MaxClipLenSec = req.MaxClipLenSec;
  cr.Aspect = req.Aspect;
  cr.Fit = req.Fit;
  cr.SubtitleStyle = req.SubtitleStyle;
  // Titles are on unless the request explicitly turns them off, which is why the field is optional
  // rather than a plain flag.
  cr.WithTitles = req.WithTitles.value_or(true);
  cr.ForceTranscribe = req.ForceTranscribe;
  cr.SelectBy = req.SelectBy;
  // A stored transcript is offered only for visual selection and only if a new transcription was
  // not demanded. If none can be loaded, the field stays unset and the run goes on.
  if (base::EqualFold(req.SelectBy, "visual") && !req.ForceTranscribe) {
    try {
      cr.Transcript = loadJobTranscript(job);
    } catch (const std::exception&) {
    }
  }
  cr.Treatment = req.Treatment;
  return cr;
}

// Clears the old clips, fetches the source if it is a library item, resolves the treatment's media
// and then runs the clip pipeline. A failure in one of the last three steps goes to finishJob,
// which sets the job's final state.
void runFull(State& s, const Context& ctx, const std::shared_ptr<Job>& job) {
  plumbing p = pipelinePlumbing(s, job);
  removeClipFiles(job->Dir);
  job->mutate("", [](Job& j) { j.Clips.clear(); });

  JobRequest req = job->reqSnapshot();
  // A path that is already set means the source is available locally, so the download is skipped.
  if (!req.SourceMediaID.empty() && req.SourcePath.empty()) {
    std::string path;
    try {
      path = downloadLibrarySource(s, ctx, *job);
    } catch (...) {
      finishJob(s, ctx, *job, std::current_exception());
      return;
    }
    job->mutate("", [&](Job& j) { j.Req.SourcePath = path; });
  }
  try {
    resolveTreatmentMedia(s, ctx, *job);
  } catch (...) {
    finishJob(s, ctx, *job, std::current_exception());
    return;
  }
  // The request is read again because the steps above may have changed it on the job; the earlier
  // copy still lacks a freshly downloaded source path.
  req = job->reqSnapshot();
  std::exception_ptr err;
  try {
    highlight::RenderClipOpts opts = renderOptsFor(s, *job, p.log->writer(), p.progress);
    highlight::ClipsRequest cr = clipsRequest(s, *job, req);
    highlight::ClipsOutcome out = highlight::RunClips(ctx, job->Dir, p.progress, p.stage, p.clip, cr, opts);
    job->mutate("", [&](Job& j) { j.SourceDur = out.SourceProbe.Duration; });
  } catch (...) {
    err = std::current_exception();
  }
  finishJob(s, ctx, *job, err);
}

// ---- the end of a run and the dispatcher ---------------------------------------------

std::string redactedText(State& s, const std::exception_ptr& err) {
  std::string text = ErrorText(err);
  if (s.opts.Gemini) text = s.opts.Gemini->Redact(text);
  return text;
}

// Without an error the job is done, even if a cancel arrived at the last moment. With one, a
// cancelled context or a cancellation error leads to the cancelled state and other errors to the
// failed state.
void finishJob(State& s, const Context& ctx, Job& job, std::exception_ptr err) {
  if (!err) {
    job.mutate("done", [](Job& j) {
      j.State = kDone;
      j.Progress = 1;
      j.Message = fmt::format("{} clip(s) ready", j.Clips.size());
      j.Err.clear();
    });
    return;
  }
  // Both tests are needed: a cancelled run may surface as an ordinary error, for instance from an
  // interrupted step, and a cancellation error may arrive without this context being done.
  if (!ctx.Done() && !errors::As<CanceledError>(err)) {
    const std::string text = redactedText(s, err);
    job.mutate("failed", [&](Job& j) {
      j.State = kFailed;
      j.Err = text;
    });
    return;
  }
  job.mutate("state", [](Job& j) {
    j.State = kCancelled;
    j.Message = kCancelled;
  });
}

void registerRunners(State& s) {
  // The runners capture a pointer to the state that also stores them, so the state must stay at
  // its address after registration.
  State* sp = &s;
  s.runners["run"] = [sp](const Context& ctx, const task& t) { runFull(*sp, ctx, t.job); };
  s.runners["regenerate"] = [sp](const Context& ctx, const task& t) { runRegenerate(*sp, ctx, t.job); };
  s.runners["rerender"] = [sp](const Context& ctx, const task& t) { runRerender(*sp, ctx, t.job, t.clipIdx); };
  s.runners["newclip"] = [sp](const Context& ctx, const task& t) { runRenderNewClip(*sp, ctx, t.job, t.clipIdx); };
}

// Runs one task to its end. The job receives a cancel function for that time, and the local End
// object takes it away again however the runner leaves, by return or by exception.
void runJob(State& s, const task& t) {
  // The task may have waited while its project was deleted. Comparing pointers also catches an id
  // that now belongs to a different job object.
  if (s.jobs->get(t.job->ID) != t.job) return;
  Context ctx = Context::Background().WithCancel();
  {
    std::lock_guard<std::mutex> lk(t.job->mu);
    // A full run or regeneration whose job has already reached a final state is dropped.
    // Re-renders and new clips are exempt, because they work on finished jobs; addNewClip even
    // requires one.
    if ((t.kind == "run" || t.kind == "regenerate") && t.job->terminalLocked()) return;
    // Set under the same lock as the check above, so no change of state can slip between the two.
    t.job->cancel = [ctx] { ctx.Cancel(); };
  }
  struct End {
    const task& t;
    Context ctx;
    ~End() {
      ctx.Cancel();
      std::string dir;
      {
        std::lock_guard<std::mutex> lk(t.job->mu);
        t.job->cancel = nullptr;
        // The folder name is taken under the lock, but the deletion happens after it is released,
        // so a large folder does not hold up others.
        if (t.job->removed) dir = t.job->Dir;
      }
      // A project deleted while its task ran: whatever the task wrote after
      // the deletion goes too.
      if (!dir.empty()) {
        try {
          base::RemoveAll(dir);
        } catch (const std::exception&) {
        }
      }
    }
  } end{t, ctx};
  auto it = s.runners.find(t.kind);
  if (it != s.runners.end() && it->second) {
    it->second(ctx, t);
    return;
  }
  // Without a runner, only these two kinds are closed with an error, as their job would otherwise
  // stay unfinished. Other kinds return without changing the job.
  if (t.kind == "run" || t.kind == "regenerate")
    finishJob(s, ctx, *t.job, std::make_exception_ptr(Error("clip generation is not available in this build")));
}

}  // namespace vux::studiosvc
