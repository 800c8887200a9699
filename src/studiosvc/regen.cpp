// Work on a project after its first run: regenerate from the stored
// transcript, re-render one clip from its script into a new kept version,
// render a new clip, restore a kept version, and the confinement check of
// clip scripts.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/highlight.h"
#include "studiosvc/runs.h"
#include "vuro/script.h"

namespace vux::studiosvc {

namespace fp = base::filepath;

namespace {

// Counts the entries in a clip's version list, the current render included. capClipVersions
// enforces it after a re-render adds one.
constexpr size_t kKeptVersions = 6;

std::string jobDir(Job& job) {
  std::lock_guard<std::mutex> lk(job.mu);
  return job.Dir;
}

// Sets ok to false when the file does not exist or cannot be examined, so that callers can tell an
// unknown size from a real size of 0. It does not throw for either case.
int64_t fileSize(const std::string& path, bool& ok) {
  try {
    std::optional<base::FileInfo> fi = base::StatIfExists(path);
    ok = fi.has_value();
    return fi ? fi->size : 0;
  } catch (const std::exception&) {
    ok = false;
    return 0;
  }
}

// ---- confinement ---------------------------------------------------------------

struct confiner {
  State& s;
  const std::string& name;
  std::vector<std::string> extra;

  std::optional<std::string> resolve(const std::string& path) const { return underRoots(path, s.roots, extra); }

  // Replaces path by its resolved form, or throws NAME:LINE: "PATH" is outside ...
  void check(std::string& path, int64_t line) const {
    std::optional<std::string> real = resolve(path);
    if (!real) throw Errorf("{}:{}: {} is outside the allowed folders", name, line, base::Quote(path));
    // The path is replaced by the one that was tested, so later steps open exactly what passed the
    // check and do not resolve the script's spelling again.
    path = *real;
  }
  void checkSubject(std::optional<vuro::SubjectPlate>& subject) const {
    if (!subject) return;
    std::optional<std::string> real = resolve(subject->Path);
    if (!real) throw Error("subject foreground is outside the allowed folders");
    subject->Path = *real;
  }
  void checkProps(std::vector<vuro::SceneProp>& props, int64_t line) const {
    for (vuro::SceneProp& p : props) check(p.Path, line);
  }
};

}  // namespace

// Works in two passes. The first finds the leading source line and pins it to the project's own
// video; the second holds the file paths of the remaining operations to the allowed folders. The
// document is changed in place, and a throw can leave it partly rewritten, so callers must drop it
// on failure.
void validateClipDoc(State& s, Job& job, vuro::Doc& doc) {
  const std::string& name = doc.Name;
  std::string own;
  {
    std::lock_guard<std::mutex> lk(job.mu);
    own = job.Req.SourcePath;
  }
  // Besides the configured roots, scripts may use files under the projects' base folder and the
  // folder of downloaded library media.
  confiner c{s, name, {s.jobs->baseDir(), s.sourcesDir}};
  vuro::SourceOp* first = nullptr;
  for (vuro::Op& op : doc.Ops) {
    if (auto* src = std::get_if<vuro::SourceOp>(&op)) {
      first = src;
      break;
    }
  }
  if (first == nullptr || first->Path.empty()) throw Errorf("{}:1: the script needs a `source` line", name);
  std::optional<std::string> real = c.resolve(first->Path);
  // The resolved path is compared as an exact string with the stored source path. An empty stored
  // path is refused as well, so a project whose source is not yet known cannot pass with some
  // other video.
  if (!real || own.empty() || *real != own)
    throw Errorf("{}:1: source must remain the job's own video ({})", name, fp::Base(own));
  first->Path = *real;

  for (vuro::Op& op : doc.Ops) {
    const int64_t line = vuro::opLine(op);
    // An operation type without a branch here passes through unchecked and without a compile
    // error. A new operation that names a file therefore needs its own branch, as does a new path
    // field in an existing one.
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, vuro::SourceOp>) {
            // Every later source is held to the allowed folders too.
            if (&o != first) c.check(o.Path, line);
          } else if constexpr (std::is_same_v<T, vuro::ClipOp>) {
            c.checkSubject(o.Subject);
            c.checkProps(o.Props, line);
            c.check(o.Path, line);
          } else if constexpr (std::is_same_v<T, vuro::PrependOp> || std::is_same_v<T, vuro::AppendOp> ||
                               std::is_same_v<T, vuro::MusicOp> || std::is_same_v<T, vuro::InsertOp> ||
                               std::is_same_v<T, vuro::OverlayOp>) {
            c.check(o.Path, line);
          } else if constexpr (std::is_same_v<T, vuro::BrandOp>) {
            // The logo is optional, and an empty one is left alone rather than resolved as a path.
            if (!o.Logo.empty()) c.check(o.Logo, line);
          } else if constexpr (std::is_same_v<T, vuro::StillOp>) {
            // A still made of a composition takes its pictures from the photos, props and subject,
            // so its own path may be empty. Without a composition the path is the picture and is
            // checked unconditionally.
            if (o.Composition) {
              for (vuro::ScenePhoto& ph : o.Composition->Photos) c.check(ph.Path, line);
              c.checkProps(o.Composition->Props, line);
              c.checkSubject(o.Composition->Subject);
              if (!o.Path.empty()) c.check(o.Path, line);
            } else {
              c.check(o.Path, line);
            }
          } else if constexpr (std::is_same_v<T, vuro::PresentationOp>) {
            if (!o.P.BackgroundPath.empty()) c.check(o.P.BackgroundPath, line);
          }
        },
        op);
  }
}

// ---- rendering one clip from its script ------------------------------------------

scriptCutRanges scriptCuts(const vuro::Doc& doc) {
  scriptCutRanges out;
  bool sawTransition = false;
  for (const vuro::Op& op : doc.Ops) {
    if (const auto* cut = std::get_if<vuro::CutOp>(&op)) out.ranges.push_back({cut->Start, cut->End});
    if (const auto* tr = std::get_if<vuro::TransitionOp>(&op); tr && !sawTransition && tr->Type != "cut") {
      out.overlap = tr->Dur;
      sawTransition = true;
    }
  }
  return out;
}

// Renders from the script on disk to a separate new file and returns its path; putting that file
// in place of the current render is left to runRerender and runRenderNewClip. The path is filled
// in only on success, so a throw leaves the caller's result without one.
renderedClip renderClipFromVuro(State& s, const Context& ctx, Job& job, int p, const highlight::LogWriter& log,
                                const highlight::Progressf& progress) {
  const std::string dir = jobDir(job);
  const std::string stem = clipStem(p);
  const std::string text = base::ReadFile(fp::Join(dir, stem + ".vuro"));
  vuro::Doc doc = vuro::ParseText(text, stem + ".vuro");
  validateClipDoc(s, job, doc);

  const auto [ranges, overlap] = scriptCuts(doc);
  if (ranges.empty()) throw Error("the .vuro has no cut line");
  renderedClip out;
  // The span runs from the start of the first cut line to the end of the last. Cuts 10-20 and
  // 40-50 give 10 to 50, although the stretch between them is not in the clip; the playing time
  // comes from the plan instead.
  out.start = ranges.front().Start;
  out.end = ranges.back().End;

  JobRequest req = job.reqSnapshot();
  std::string style = "none";
  std::string srtPath;
  std::optional<vuro::Transcript> cut;
  try {
    vuro::Transcript t = loadJobTranscript(job);
    // Slicing takes the same ranges and overlap as the cut itself, so that the captions follow the
    // clip's joined timeline. If the transcript cannot be loaded or sliced, the clip is rendered
    // with style "none" and no subtitle file.
    cut = t.SliceForRanges(ranges, overlap);
  } catch (const std::exception&) {
  }
  if (cut) {
    srtPath = fp::Join(dir, stem + ".srt");
    // This write stands outside the try above, so a failure to store the subtitles ends the render
    // instead of silently dropping the captions.
    base::WriteFileAtomic(srtPath, cut->ToCaptionSRT(), 0600);
    style = req.SubtitleStyle.empty() ? "clean" : req.SubtitleStyle;
  }

  vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, s.opts.FFmpeg, doc);
  highlight::ClipCanvas canvas = highlight::ResolveClipCanvas(req.Aspect, req.Fit);

  highlight::RenderClipOpts opts = renderOptsFor(s, job, log, progress);
  opts.W = canvas.W;
  opts.H = canvas.H;
  opts.Fit = canvas.Fit;
  opts.CaptionStyle = style;
  opts.SRTPath = srtPath;
  opts.Transcript = cut;
  // Writing beside the current file keeps the existing render playable while this one is made, and
  // in place if it fails.
  opts.OutPath = fp::Join(dir, stem + ".new.mp4");
  highlight::LoudnessCache loudness(fp::Join(dir, "loudness.json"));
  // The options hold a pointer to a local object, so the cache has to stay in scope until the
  // render call has returned.
  opts.LoudnessCache = &loudness;
  try {
    out.plan = highlight::RenderClipDoc(ctx, doc, probes, opts).Plan;
  } catch (...) {
    try {
      base::Remove(opts.OutPath);
    } catch (const std::exception&) {
    }
    // The inner try has ended by now, so this rethrows the render's own exception and not one from
    // the removal.
    throw;
  }
  out.path = opts.OutPath;
  return out;
}

// Expects the oldest version first and drops from the front. With 8 entries drop is 2, so the
// first two files and entries go and six remain. A file that cannot be deleted does not keep its
// entry in the list.
std::vector<ClipVersion> capClipVersions(const std::string& dir, const std::string& stem,
                                         std::vector<ClipVersion> versions) {
  if (versions.size() <= kKeptVersions) return versions;
  const size_t drop = versions.size() - kKeptVersions;
  for (size_t i = 0; i < drop; ++i) {
    try {
      base::Remove(fp::Join(dir, clipVersionFile(stem, versions[i].Version)));
    } catch (const std::exception&) {
    }
  }
  versions.erase(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(drop));
  return versions;
}

namespace {

// The clip's fields that describe its current render, from a plan.
void applyPlan(ClipManifestEntry& c, const vuro::Plan& plan) {
  c.Keywords = plan.Captions ? plan.Captions->Keywords : std::vector<std::string>{};
  c.Layouts = highlight::PlanLayouts(plan);
  c.Speakers.clear();
  for (const vuro::SpeakerMap& sp : plan.Speakers) c.Speakers.push_back({sp.Label, sp.Name, sp.Side});
  c.HasMusic = plan.Music.has_value();
  c.CardCount = static_cast<int>(plan.Cards.size());
}

// Changes clip p, when it is still there, through mutate with a "state"
// event (the project's message too, when one is given), then sends the
// clip's "clip" event.
void changeClip(Job& job, int p, const std::function<void(ClipManifestEntry&)>& change,
                const std::optional<std::string>& message = std::nullopt) {
  std::optional<ClipManifestEntry> entry;
  job.mutate("state", [&](Job& j) {
    if (message) j.Message = *message;
    if (p < 0 || p >= static_cast<int>(j.Clips.size())) return;
    change(j.Clips[p]);
    entry = j.Clips[p];
  });
  if (entry) job.broadcastClip(*entry);
}

// Marks a clip failed after a re-render and tells the page why.
void failRerender(State& s, Job& job, int p, const std::exception_ptr& err) {
  changeClip(
      job, p, [](ClipManifestEntry& c) { c.State = kFailed; },
      fmt::format("clip {} re-render failed: {}", p + 1, redactedText(s, err)));
}

}  // namespace

// Renders to the side first, then moves the current file to its versioned name and the new one
// into its place, and only then updates the manifest. A render that fails leaves the file and the
// version list as they were and marks the clip failed.
void runRerender(State& s, const Context& ctx, const std::shared_ptr<Job>& job, int p) {
  plumbing pl = pipelinePlumbing(s, job);
  const std::string dir = jobDir(*job);
  const std::string stem = clipStem(p);

  renderedClip r;
  try {
    r = renderClipFromVuro(s, ctx, *job, p, pl.log->writer(), pl.progress);
  } catch (...) {
    failRerender(s, *job, p, std::current_exception());
    return;
  }
  int v = 1;
  {
    std::lock_guard<std::mutex> lk(job->mu);
    // An entry with version 0 counts as version 1, so the archived file gets a number that the
    // version list can hold.
    if (p >= 0 && p < static_cast<int>(job->Clips.size())) v = std::max(1, job->Clips[p].Version);
  }
  const std::string current = fp::Join(dir, stem + ".mp4");
  try {
    // The old render has to move away first, because the next rename puts the new file under the
    // same name.
    base::Rename(current, fp::Join(dir, clipVersionFile(stem, v)));
  } catch (const std::exception&) {
  }
  try {
    base::Rename(r.path, current);
  } catch (...) {
    failRerender(s, *job, p, std::current_exception());
    return;
  }
  bool sized = false;
  const int64_t size = fileSize(current, sized);

  changeClip(*job, p, [&](ClipManifestEntry& c) {
    const std::string base = clipURLBase(job->ID, p);
    std::vector<ClipVersion> versions = c.Versions.value_or(std::vector<ClipVersion>{});
    // A clip without a version list gets its present state as the first entry. This must happen
    // before showVersion overwrites the fields that currentVersion reads.
    if (versions.empty()) versions.push_back(currentVersion(c, v, base + "/media"));
    int highest = 0;
    for (ClipVersion& kv : versions) {
      if (kv.Version == v) kv.MediaURL = archivedMediaURL(base, v);
      highest = std::max(highest, kv.Version);
    }
    // The number follows the highest kept version, not the current one. If version 2 of 1, 2 and 3
    // had been restored, the new render becomes 4, so it cannot collide with the archived file of
    // version 3.
    ClipVersion nv{highest + 1,
                   r.start,
                   r.end,
                   r.plan.OutputDuration(),
                   static_cast<int>(r.plan.W),
                   static_cast<int>(r.plan.H),
                   sized ? size : 0,
                   base + "/media",
                   base::FormatRFC3339(base::Now().UTC())};
    versions.push_back(nv);
    // The cap is applied after the new version is appended at the end, so the entry dropped is the
    // oldest and not the one just rendered.
    c.Versions = capClipVersions(dir, stem, std::move(versions));
    const int64_t before = c.FileSizeBytes;
    showVersion(c, nv);
    // showVersion has just copied a size of 0 when the file could not be examined; the previous
    // figure is put back in that case.
    if (!sized) c.FileSizeBytes = before;
    applyPlan(c, r.plan);
  });
}

// The first render of an entry made by addNewClip. There is no earlier version to archive, so the
// file simply moves into place and becomes version 1; on failure the entry is withdrawn through
// dropNewClipLocked.
void runRenderNewClip(State& s, const Context& ctx, const std::shared_ptr<Job>& job, int p) {
  plumbing pl = pipelinePlumbing(s, job);
  const std::string dir = jobDir(*job);
  const std::string current = fp::Join(dir, clipStem(p) + ".mp4");

  renderedClip r;
  try {
    r = renderClipFromVuro(s, ctx, *job, p, pl.log->writer(), pl.progress);
    base::Rename(r.path, current);
  } catch (...) {
    const std::string text = redactedText(s, std::current_exception());
    // A path is present only if the render succeeded and the rename then failed. A failed render
    // has already tried to remove its own partial file.
    if (!r.path.empty()) {
      try {
        base::Remove(r.path);
      } catch (const std::exception&) {
      }
    }
    job->mutate("state", [&](Job& j) {
      dropNewClipLocked(j, p);
      j.Message = fmt::format("could not build the trimmed clip: {}", text);
    });
    return;
  }
  bool sized = false;
  const int64_t size = fileSize(current, sized);
  changeClip(*job, p, [&](ClipManifestEntry& c) {
    c.StartSec = r.start;
    c.EndSec = r.end;
    c.DurationSec = r.plan.OutputDuration();
    c.Width = static_cast<int>(r.plan.W);
    c.Height = static_cast<int>(r.plan.H);
    if (sized) c.FileSizeBytes = size;
    // The measured values are stored above first, because currentVersion builds version 1 from the
    // entry's fields.
    const ClipVersion first = currentVersion(c, 1, clipURLBase(job->ID, p) + "/media");
    showVersion(c, first);
    c.Versions = std::vector<ClipVersion>{first};
  });
}

// The caller must hold the project's lock. With clips 0 to 2, a failed clip 2 is removed; if clip
// 3 has been added meanwhile, clip 2 stays and is marked failed.
void dropNewClipLocked(Job& j, int p) {
  const int n = static_cast<int>(j.Clips.size());
  if (p < 0 || p >= n) return;
  // Clips are addressed by position and own the files of their index, so only
  // the last entry can leave without moving a later clip onto the wrong files.
  if (p == n - 1) {
    j.Clips.pop_back();
  } else {
    j.Clips[p].State = kFailed;
  }
}

ClipManifestEntry addNewClip(Job& job, ClipManifestEntry entry, const std::function<void(int)>& writeScript) {
  // The index is taken, the script written and the entry appended under one
  // hold of the project's lock, so two new clips never share an index.
  job.mutate("state", [&](Job& j) {
    if (!j.terminalLocked()) throw refusal(409, "the job is still running");
    const int c = static_cast<int>(j.Clips.size());
    writeScript(c);
    const std::string base = clipURLBase(j.ID, c);
    entry.Index = c;
    entry.State = kRendering;
    entry.MediaURL = base + "/media";
    entry.SRTURL = base + "/srt";
    entry.VuroURL = base + "/vuro";
    j.Clips.push_back(entry);
  });
  return entry;
}

// Swaps files and manifest under one hold of the lock, so others who take it see the two agree.
// Refuses while the clip is rendering, since runRerender renames the same files without holding
// the lock.
ClipManifestEntry restoreClipVersion(Job& job, int p, int k) {
  std::lock_guard<std::mutex> lk(job.mu);
  if (!job.terminalLocked()) throw Error("the job is still running");
  if (p < 0 || p >= static_cast<int>(job.Clips.size())) throw Error("clip not found");
  ClipManifestEntry& c = job.Clips[p];
  if (c.State == kRendering) throw Error("the clip is re-rendering \xE2\x80\x94 try again in a moment");
  const int v = std::max(1, c.Version);
  if (k == v) return c;
  std::vector<ClipVersion> versions = c.Versions.value_or(std::vector<ClipVersion>{});
  auto kept = std::find_if(versions.begin(), versions.end(), [&](const ClipVersion& x) { return x.Version == k; });
  if (kept == versions.end()) throw Error("no such version");
  const std::string stem = clipStem(p);
  const std::string current = fp::Join(job.Dir, stem + ".mp4");
  const std::string archivedK = fp::Join(job.Dir, clipVersionFile(stem, k));
  const std::string archivedV = fp::Join(job.Dir, clipVersionFile(stem, v));
  // Checked before the first rename, so a version whose file has gone does not disturb the current
  // one.
  if (!base::IsRegular(archivedK)) throw Errorf("version {} is no longer available", k);
  try {
    // Restoring version 1 while 3 is current moves the current file to the name of version 3, then
    // the file of version 1 to the current name. If the second move fails, the first is undone, so
    // that version 3 can still play.
    base::Rename(current, archivedV);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    throw Error("archiving the current version: " + ErrorText(cause), cause);
  }
  try {
    base::Rename(archivedK, current);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    try {
      base::Rename(archivedV, current);
    } catch (const std::exception&) {
    }
    throw Error(fmt::format("restoring version {}: {}", k, ErrorText(cause)), cause);
  }
  const std::string base = clipURLBase(job.ID, p);
  // The plain media address belongs to whichever version is current, so the two versions exchange
  // address forms along with their files.
  for (ClipVersion& x : versions) {
    if (x.Version == v) x.MediaURL = archivedMediaURL(base, v);
    if (x.Version == k) x.MediaURL = base + "/media";
  }
  c.Versions = versions;
  // The search cannot come up empty here: version k was found in this same list above, and only
  // addresses have changed since.
  showVersion(c, *std::find_if(versions.begin(), versions.end(), [&](const ClipVersion& x) { return x.Version == k; }));
  job.UpdatedAt = base::Now();
  // The entry was changed directly under the lock and not through mutate, so the timestamp and the
  // saving are done by hand.
  job.persistLocked();
  return c;
}

// ---- regenerate -------------------------------------------------------------------

void runRegenerate(State& s, const Context& ctx, const std::shared_ptr<Job>& job) {
  plumbing pl = pipelinePlumbing(s, job);
  std::exception_ptr err;
  try {
    vuro::Transcript transcript = loadJobTranscript(*job);
    JobRequest req = job->reqSnapshot();
    vuro::MediaProbe probe = highlight::ProbeMedia(ctx, s.opts.FFmpeg, req.SourcePath);
    const std::string dir = jobDir(*job);
    // The old clips are deleted only after the transcript has loaded and the source has been
    // probed. If either fails, the existing clips survive and finishJob records the error.
    removeClipFiles(dir);
    job->mutate("state", [](Job& j) { j.Clips.clear(); });
    highlight::RenderClipOpts opts = renderOptsFor(s, *job, pl.log->writer(), pl.progress);
    highlight::ClipsRequest cr = clipsRequest(s, *job, req);
    highlight::ClipsOutcome out =
        highlight::GenerateAndRender(ctx, transcript, dir, pl.progress, pl.stage, pl.clip, cr, probe, opts);
    job->mutate("", [&](Job& j) { j.SourceDur = out.SourceProbe.Duration; });
  } catch (...) {
    err = std::current_exception();
  }
  finishJob(s, ctx, *job, err);
}

}  // namespace vux::studiosvc
