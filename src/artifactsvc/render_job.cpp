// The render job: one admitted render of a reel, an edit script or a music
// video carried from the backend's execution claim through media slots,
// downloads, one render through the clip renderer, a cover frame and the
// object store to exactly one signed result webhook.
#include <sys/stat.h>

#include <fmt/format.h>

#include "artifactsvc/render.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/process.h"
#include "base/text.h"
#include "beatdetect/beatdetect.h"
#include "brandfonts/brandfonts.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "vuro/script.h"

namespace vux::artifactsvc {

namespace {

using namespace std::chrono_literals;

// Each limit covers a whole phase, not one call. kDownloadWait is shared by all the files of a
// job, and kRenderWait by preparation, probing, the render and the cover frame together. The wait
// for slots has its own limit, kRenderSlotWait.
constexpr auto kClaimWait = 120s;
constexpr auto kDownloadWait = 360s;
constexpr auto kRenderWait = 720s;
constexpr std::string_view kUndecodedMusic =
    "The music could not be decoded for beat analysis, so the original pacing was kept.";

// A failure of the road: its text goes into the webhook.
struct jobFailed {
  std::string message;
};
// jobFailed does not derive from std::exception, so a handler for std::exception lets it pass and
// it reaches its own handler in runRenderJob. The message goes to the user's webhook unchanged, so
// log details belong in logLine instead.
[[noreturn]] void fail(std::string message) { throw jobFailed{std::move(message)}; }

// What the job holds, given back by cleanUp in order.
struct jobHold {
  // Both members stay empty until road fills them, so cleanUp copes with a job that failed at any
  // step.
  std::optional<releaseFunc> slots;
  std::optional<base::TempDir> work;
};

// The directory goes before the slots, so the next job cannot take the slots while this one's
// files still fill the disk. Resetting each member makes a second call do nothing.
void cleanUp(jobHold& h) {
  if (h.work) {
    try {
      // A failed removal is swallowed because the slots below must still be given back.
      h.work->Remove();
    } catch (const std::exception&) {
    }
    h.work.reset();
  }
  if (h.slots) {
    (*h.slots)();
    h.slots.reset();
  }
}

double secs(renderTimes::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The steps are differences of neighbouring instants, so they add up to the total. With start 0,
// slots 2, media 12, prepared 15, rendered 55 and now 60 it reads 60.0s in all: slots 2.0s, media
// 10.0s, prep 3.0s, render 40.0s, store 5.0s.
std::string renderTimes::summary(Clock::time_point now) const {
  return fmt::format("in {:.1f}s: slots {:.1f}s, media {:.1f}s, prep {:.1f}s, render {:.1f}s, store {:.1f}s",
                     secs(now - start), secs(slots - start), secs(media - slots), secs(prepared - media),
                     secs(rendered - prepared), secs(now - rendered));
}

storedArtifact storeRenderBody(const R2Client& c, const std::string& userID, const std::string& folder,
                               const std::string& mediaID, const std::string& name, const std::string& mimeType,
                               net::Body body, int64_t size) {
  // Media id "m1" and name "cover.jpg" give "m1_cover.jpg". Without a media id each call draws its
  // own random id, so the video and the cover of one job then have different prefixes.
  std::string base = (mediaID.empty() ? randomID() : mediaID) + "_" + name;
  std::string key = userID + "/" + folder + "/" + base;
  // The background context keeps the upload outside the render deadline, which may be nearly used
  // up by now.
  c.PutReader(Context::Background(), key, mimeType, std::move(body));
  return storedArtifact{key, "/api/images/original/" + userID + "/" + folder + "/" + base, name, mimeType, size};
}

namespace {

// What the download and prepare steps leave behind for the render. By the time of probing, doc
// must name local files; vuroText is only reported in the webhook and is not what gets rendered.
struct roadState {
  vuro::Doc doc;
  std::string vuroText;
  std::string fontsDir;
  // Set when a music video brought its own fonts; road then leaves fontsDir alone instead of
  // filling in the brand fonts.
  bool fontsSet = false;
  std::map<std::string, std::string> table;  // URL or file name -> local path
};

// Fetches the reel's sources one after another and records in st.table where each URL ended up,
// which prepareReel later uses to swap URLs for paths. The first failure ends the job.
void downloadReel(const renderJob& job, const std::string& ffmpeg, const std::string& in, const Context& ctx,
                  byteBudget* budget, roadState& st, const std::string& tag) {
  const std::string id = logSafe(job.requestID);
  int fetched = 0;
  for (const docSource& src : reelSources(job.plan)) {
    // A URL used by several scenes is fetched once and charged to the budget once; its first
    // appearance decides the kind.
    if (st.table.count(src.Path)) continue;
    // The number counts distinct downloads, so names cannot collide even when two URLs end alike.
    // If the second one ends in "photo.PNG?w=9", it becomes src_001.png.
    std::string local = base::filepath::Join(in, fmt::format("src_{:03d}{}", fetched, mediaExt(src.Path, ".bin")));
    fetched++;
    try {
      downloadMedia(ctx, src.Path, local, src.Kind, budget);
    } catch (const std::exception&) {
      std::exception_ptr e = std::current_exception();
      logLine(fmt::format("[{}] job {}: download failed: {}", tag, id, redactErr(e)));
      fail(userSafeDownloadError("source media", e));
    }
    st.table[src.Path] = local;
    if (src.Kind != mediaKind::mediaImage) continue;
    try {
      // Runs on the background context, so the download deadline does not cut a conversion short.
      // An empty format means the file was left as it is, and the table keeps the downloaded path.
      normalizedStill n = normalizeStill(Context::Background(), ffmpeg, local);
      if (!n.format.empty()) {
        logLine(fmt::format("[{}] job {}: {} arrived as {} (the backend should send a JPEG or WebP variant); "
                            "converted with {}",
                            tag, id, base::filepath::Base(local), n.format, n.converter));
        st.table[src.Path] = n.path;
      }
    } catch (const std::exception& e) {
      // The format is wanted for the log line only; if sniffing fails too, it stays empty and the
      // job still fails with the message below.
      std::string format;
      try {
        format = sniffStill(local);
      } catch (const std::exception&) {
      }
      logLine(fmt::format("[{}] job {}: {} arrived as {} and could not be converted: {}", tag, id,
                          base::filepath::Base(local), format, e.what()));
      fail("a photo in this reel is in a format the renderer cannot read; open it in your library and try again");
    }
  }
}

// Parses the script first, because the document itself says which files are needed. Each file is
// stored under its own bare name, so that the document's paths can be resolved against the input
// directory at the end.
void downloadVuro(const renderJob& job, const std::string& in, const Context& ctx, byteBudget* budget,
                  roadState& st, const std::string& tag) {
  const std::string id = logSafe(job.requestID);
  try {
    st.doc = vuro::ParseText(job.vuro, "render.vuro");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  for (const docSource& src : docSources(st.doc)) {
    if (st.table.count(src.Path)) continue;
    // The route admitted only bare names listed in sources; a job is never
    // trusted to have come through it.
    auto url = job.srcs.find(src.Path);
    std::exception_ptr e;
    // The name is joined onto the input directory below, so it has to pass this check first. The
    // lookup must also have succeeded, since the else branch dereferences url.
    if (!validSourceName(src.Path) || url == job.srcs.end()) {
      e = std::make_exception_ptr(mediaError("the file is not listed in sources"));
    } else {
      std::string local = base::filepath::Join(in, src.Path);
      try {
        downloadMedia(ctx, url->second, local, src.Kind, budget);
        st.table[src.Path] = local;
        continue;
      } catch (const std::exception&) {
        e = std::current_exception();
      }
    }
    // Reached by a refused name and a failed download alike; a success has already moved on with
    // continue.
    logLine(fmt::format("[{}] job {}: download {} failed: {}", tag, id, logSafe(src.Path), redactErr(e)));
    fail(userSafeDownloadError(src.Path, e));
  }
  // Has to follow the loop, which looks up the document's bare names in srcs.
  highlight::ResolveEditDocPaths(st.doc, in);
}

void downloadMusicVideo(const renderJob& job, const std::string& in, const Context& ctx, byteBudget* budget,
                        musicVideoFiles& files, const std::string& tag) {
  files = musicVideoDownloads(job.mv, in);
  // Up to 4 files load at once, yet the failure reported is the first in item order, so the
  // message does not depend on thread timing. idx is -1 when err is null and must not be used as
  // an index then.
  auto [idx, err] = downloadParallel(ctx, files.downloads, budget, 4);
  if (err) {
    const std::string& label = files.downloads[static_cast<size_t>(idx)].label;
    logLine(fmt::format("[{}] job {}: download {} failed: {}", tag, logSafe(job.requestID), logSafe(label),
                        redactErr(err)));
    fail(userSafeDownloadError(label, err));
  }
}

// Builds the document from the plan with local paths. With beat sync the plan is built twice: once
// to learn how much music to analyse, then again after the scenes have been retimed.
void prepareReel(const Server& s, const renderJob& job, const Context& ctx, roadState& st,
                 videoWebhookPayload& p, const std::string& tag) {
  const std::string id = logSafe(job.requestID);
  vuro::ReelPlan plan = reelPlanFromWire(job.plan, [&](const std::string& u) {
    auto it = st.table.find(u);
    // A URL that was not downloaded maps to an empty path, which is also how a reel without music
    // shows up in the MusicPath check below.
    return it == st.table.end() ? std::string() : it->second;
  });
  plan.Name = "reel.vuro";
  plan.FPS = job.fps > 0 ? static_cast<int64_t>(job.fps) : 30;
  bool timed = false;
  if (job.plan.BeatSync) {
    double fps = job.fps > 0 ? job.fps : 30;
    vuro::BuiltDoc built;
    try {
      built = vuro::ReelDoc(plan);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    renderJob::canvasSize c = job.canvas();
    // Analysis covers at most the first 180 seconds from the music's start offset: a window of 240
    // becomes 180, one of 45 stays 45.
    double window = std::min(180.0, beatWindowSeconds(ctx, s.FFmpeg, built.Doc, c.W, c.H, c.Fit, c.FPS));
    std::vector<double> beats;
    std::exception_ptr analysisErr;
    // Without music, or with a single scene and no photo scenes, the analysis is skipped.
    // SyncReelBeats still runs with no beats, so a plan and a timing report come out either way.
    if (!plan.MusicPath.empty() && (plan.Scenes.size() > 1 || vuro::UsesPhotoScenes(plan))) {
      try {
        beats = beatdetect::AnalyzeFrom(ctx, s.FFmpeg, plan.MusicPath, window, plan.MusicStart).Beats;
      } catch (const std::exception&) {
        // Undecodable music does not fail the render; the error is kept so that the reason can be
        // replaced once the sync result exists.
        analysisErr = std::current_exception();
      }
    }
    vuro::ReelSync sync;
    try {
      sync = vuro::SyncReelBeats(beats, fps, plan);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    plan = std::move(sync.Plan);
    if (analysisErr) {
      logLine(fmt::format("[{}] beat analysis: {}", tag, ErrorText(analysisErr)));
      sync.Timing.Reason = std::string(kUndecodedMusic);
    }
    // The reason must be copied into the warnings before the next line moves Timing away.
    if (!sync.Timing.Reason.empty()) p.Warnings.push_back(sync.Timing.Reason);
    p.BeatTiming = std::move(sync.Timing);
    p.TimingKey = job.plan.TimingKey;
    timed = true;
  }
  // Photo scenes report their timing even when beat sync is off; the timed flag keeps this from
  // overwriting the synced result.
  if (!timed && vuro::UsesPhotoScenes(plan)) {
    try {
      p.BeatTiming = vuro::PhotoSceneTiming(plan);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    p.TimingKey = job.plan.TimingKey;
  }
  try {
    vuro::BuiltDoc built = vuro::ReelDoc(plan);
    st.doc = std::move(built.Doc);
    st.vuroText = std::move(built.Text);
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: plan rejected: {}", tag, id, e.what()));
    fail(e.what());
  }
}

// Produces two versions of the same plan: a document with local paths for the renderer, and a text
// with source names for the webhook.
void prepareMusicVideo(const renderJob& job, const std::string& work, const musicVideoFiles& files, roadState& st,
                       videoWebhookPayload& p, const std::string& tag) {
  const std::string id = logSafe(job.requestID);
  vuro::MusicVideoPlan plan = job.mv;
  if (!plan.Fonts.empty()) {
    std::string dir = base::filepath::Join(work, "fonts");
    try {
      fontsDirResult r = musicVideoFontsDir(files.fontPaths, dir, plan);
      // The plan returned with the fonts replaces the original, so both the rendered document and
      // the shown text are built from it.
      plan = std::move(r.plan);
      p.Warnings.insert(p.Warnings.end(), r.warnings.begin(), r.warnings.end());
      st.fontsDir = dir;
      st.fontsSet = true;
    } catch (const std::exception& e) {
      logLine(fmt::format("[{}] job {}: fonts: {}", tag, id, e.what()));
      fail(e.what());
    }
  }
  vuro::MusicVideoPlan local = musicVideoPlanWithLocal(plan, files.clipPaths, files.songPath);
  local.Name = "music-video.vuro";
  try {
    vuro::MusicVideoDocBuilt built = vuro::MusicVideoDoc(local);
    st.doc = std::move(built.Doc);
    st.vuroText = built.Text;
    p.Warnings.insert(p.Warnings.end(), built.Warnings.begin(), built.Warnings.end());
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: plan rejected: {}", tag, id, e.what()));
    fail(e.what());
  }
  std::map<std::string, std::string> names;
  // Mapping each source name to itself makes the shown text name the sources, with "song" for the
  // music, where the rendered document has temporary paths.
  for (const auto& [name, url] : plan.Sources) names[name] = name;
  vuro::MusicVideoPlan shown = musicVideoPlanWithLocal(plan, names, "song");
  shown.Name = "music-video.vuro";
  try {
    // If this throws, vuroText keeps the text set above and the job goes on.
    st.vuroText = vuro::MusicVideoText(shown).Text;
  } catch (const std::exception&) {
  }
}

// The road from the slots on. Throws jobFailed with the webhook's message.
void road(const Server& s, renderJob& job, videoWebhookPayload& p, jobHold& hold, renderTimes& times,
          const std::string& tag) {
  const std::string id = logSafe(job.requestID);
  std::string ffmpeg;
  try {
    // Looked up before the slots, so a job without ffmpeg fails at once instead of queueing first.
    ffmpeg = s.ffmpegBin();
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: {}", tag, id, e.what()));
    fail(e.what());
  }
  // Stored in hold, which belongs to runRenderJob, so the slots are given back however this
  // function ends.
  hold.slots = acquireMediaSlots(job.slots, kRenderSlotWait);
  if (!hold.slots) {
    logLine(fmt::format("[{}] job {}: no render slot within {}", tag, id, base::FormatDuration(kRenderSlotWait)));
    fail(std::string(kRenderBusy));
  }
  times.slots = renderTimes::Clock::now();
  std::string in, out;
  try {
    hold.work.emplace("vux-render-*");
    in = hold.work->Join("in");
    // Downloads and results live in separate directories because edit script sources keep their
    // own names: a source called "out.mp4" would otherwise clash with the render.
    out = hold.work->Join("out");
    base::MkdirPrivate(in);
    base::MkdirPrivate(out);
  } catch (const std::exception&) {
    fail("internal temp error");
  }
  roadState st;
  musicVideoFiles mvFiles;
  {
    // One deadline and one byte budget for all of the job's files. The clock starts only now, so
    // time spent waiting for slots does not count.
    Context dctx = Context::Background().WithTimeout(kDownloadWait);
    std::shared_ptr<byteBudget> budget = renderJobByteBudget();
    if (job.kind == "reel") downloadReel(job, ffmpeg, in, dctx, budget.get(), st, tag);
    else if (job.kind == "music-video") downloadMusicVideo(job, in, dctx, budget.get(), mvFiles, tag);
    else downloadVuro(job, in, dctx, budget.get(), st, tag);
  }
  times.media = renderTimes::Clock::now();
  Context rctx = Context::Background().WithTimeout(kRenderWait);
  // An edit script was already parsed and resolved during its download, so only its text is left
  // to take over, exactly as it was sent.
  if (job.kind == "reel") prepareReel(s, job, rctx, st, p, tag);
  else if (job.kind == "music-video") prepareMusicVideo(job, hold.work->path(), mvFiles, st, p, tag);
  else st.vuroText = job.vuro;

  vuro::ProbeMap probes;
  try {
    probes = highlight::ProbeEditSources(rctx, ffmpeg, st.doc);
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: probe failed: {}", tag, id, e.what()));
    fail(std::string("a source could not be read: ") + e.what());
  }
  if (!st.fontsSet) {
    try {
      st.fontsDir = brandfonts::EnsureDir("");
    } catch (const std::exception& e) {
      logLine(fmt::format("[{}] job {}: brand fonts unavailable: {}", tag, id, e.what()));
      // Missing brand fonts are not fatal; the render continues with an empty fonts directory.
      st.fontsDir.clear();
    }
  }
  const std::string outPath = base::filepath::Join(out, "out.mp4");
  highlight::RenderClipOpts opts = job.renderOpts(ffmpeg, st.fontsDir, outPath, ffmpegcap::HasFilter(ffmpeg, "ass"));
  times.prepared = renderTimes::Clock::now();
  highlight::RenderResult rendered;
  try {
    rendered = highlight::RenderClipDoc(rctx, st.doc, probes, opts);
  } catch (const highlight::OutputTooLongError& e) {
    // Caught ahead of the general handler so that its text reaches the user without the "render
    // failed" prefix.
    fail(e.what());
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: render failed: {}", tag, id, e.what()));
    fail(std::string("the render failed: ") + e.what());
  }
  times.rendered = renderTimes::Clock::now();
  struct stat sb {};
  // A render that returned normally still has to leave a regular, non-empty file, because its size
  // is needed for the upload.
  if (::stat(outPath.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) {
    fail("could not read the rendered file");
  }
  const int64_t size = sb.st_size;
  const std::string coverPath = base::filepath::Join(out, "cover.jpg");
  {
    base::RunOptions o;
    // With -ss before -i, ffmpeg seeks in the input to half a second and writes one frame. A video
    // shorter than that yields no cover, which the steps below accept.
    o.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-ss", "0.5", "-i", base::FFmpegFile(outPath),
              "-frames:v", "1", "-q:v", "3", base::FFmpegFile(coverPath)};
    o.ctx = rctx;
    o.discard_stdout = true;
    o.discard_stderr = true;
    try {
      base::RunUnchecked(o);
    } catch (const std::exception&) {
    }
  }
  std::string cover;
  try {
    cover = base::ReadFile(coverPath);
  } catch (const std::exception&) {
    cover.clear();
  }
  storedArtifact video;
  try {
    // Failing to store the video fails the job, while a failing cover upload further down only
    // leaves CoverStoragePath unset.
    video = storeRenderBody(*s.R2, job.userID, job.storageFolder(), job.mediaID, job.kind + ".mp4", "video/mp4",
                            net::Body::FilePart(outPath, 0, size), size);
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] job {}: R2 upload failed: {}", tag, id, e.what()));
    fail("failed to store the render");
  }
  if (!cover.empty()) {
    try {
      // The size is taken before the call because the string is moved into the body, and the order
      // in which arguments are evaluated is not fixed.
      int64_t n = static_cast<int64_t>(cover.size());
      p.CoverStoragePath = storeRenderBody(*s.R2, job.userID, job.storageFolder(), job.mediaID, "cover.jpg",
                                           "image/jpeg", net::Body::String(std::move(cover)), n)
                               .StoragePath;
    } catch (const std::exception&) {
    }
  }
  // Set only once the video is stored, so a completed webhook always has an object behind it.
  p.Status = "completed";
  p.MediaURL = video.MediaURL;
  p.StoragePath = video.StoragePath;
  p.Filename = video.Filename;
  p.MIMEType = video.MIMEType;
  p.SizeBytes = video.SizeBytes;
  p.DurationSec = rendered.Plan.OutputDuration();
  p.Width = rendered.Plan.W;
  p.Height = rendered.Plan.H;
  p.Vuro = st.vuroText;
  // Appended, so warnings from the preparation come before those from the renderer.
  p.Warnings.insert(p.Warnings.end(), rendered.Warnings.begin(), rendered.Warnings.end());
  p.Timestamp = nowUnix();
  logLine(fmt::format("[{}] job {} stored {} ({} bytes, {:.1f}s, {} slot(s)) {}", tag, id, logSafe(video.StoragePath),
                      size, p.DurationSec, job.slots, times.summary(renderTimes::Clock::now())));
}

}  // namespace

// Claims the request, runs road, then reports through one webhook call. Without a claim it returns
// silently, since a duplicate may belong to another run that reports for itself.
void runRenderJob(const Server& s, renderJob job) {
  const std::string tag = "render-" + job.kind;
  const std::string id = logSafe(job.requestID);
  renderTimes times;
  times.start = times.slots = times.media = times.prepared = times.rendered = renderTimes::Clock::now();
  bool claimed = false;
  try {
    claimed = s.claimRender(Context::Background().WithTimeout(kClaimWait), job.kind, job.requestID, job.userID).claimed;
  } catch (const std::exception&) {
    // An error while claiming counts as not claimed: nothing is rendered or reported.
    claimed = false;
  }
  if (!claimed) {
    logLine(fmt::format("[{}] request {} not claimed (duplicate or unavailable)", tag, id));
    return;
  }
  // The identifying fields are filled in before road starts, so a failed job's webhook can still
  // be matched to its request.
  videoWebhookPayload p;
  p.RequestID = job.requestID;
  p.UserID = job.userID;
  p.SessionID = job.sessionID;
  p.MediaID = job.mediaID;
  p.Kind = job.kind;
  p.ReelProjectID = job.reelProjectID;
  p.Revision = job.revision;
  p.ProjectID = job.projectID;
  p.Timestamp = nowUnix();
  // Declared outside the try block so that it outlives an exception and cleanUp can still release
  // what the job held.
  jobHold hold;
  std::string crash;
  try {
    road(s, job, p, hold, times, tag);
  } catch (const jobFailed& f) {
    p.Status = "failed";
    p.Error = f.message;
    p.Timestamp = nowUnix();
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown failure";
  }
  // An unexpected exception is logged in full, while the webhook carries only a general message.
  // Here the slots and files are released before the webhook is sent.
  if (!crash.empty()) {
    cleanUp(hold);
    logLine(fmt::format("[{}] PANIC in job {}: {}\n{}", tag, id, crash, kNoStack));
    p.Status = "failed";
    p.Error = "internal error during the render";
    p.Timestamp = nowUnix();
    s.postVideoWebhook(p);
    return;
  }
  // For both completed and failed jobs the webhook goes out first, so the slots stay taken until
  // that call returns.
  s.postVideoWebhook(p);
  cleanUp(hold);
}

}  // namespace vux::artifactsvc
