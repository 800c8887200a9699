// RenderClipDoc: plan, overlays, grading capabilities, ducking or loudness,
// chapters, one compiled ffmpeg run, and a check that a file came out.
#include <optional>

#include <fmt/format.h>

#include "base/cleanups.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "highlight/render/render.h"
#include "vuro/compile.h"

namespace vux::highlight {

// Turns an edit document into a video file: the document becomes a plan, the plan is held against
// the length cap, overlay scripts and audio settings are derived from it, and all of it is
// compiled into one ffmpeg command. The steps share that plan and may change it: buildASSSegments
// empties title texts that libass will draw, so it has to run before CompileArgs. Temporary files
// belong to locals of RenderClipDoc, which keeps them in place until ffmpeg has finished.
std::string ClipMetadataComment = "Made with vux: https://app.vux.example/clips";

OutputTooLongError::OutputTooLongError(double seconds, double max)
    : Error(fmt::format("the document is {:.0f}s long; renders are capped at {:.0f}s", seconds, max)),
      Seconds(seconds),
      Max(max) {}

namespace {

void progress(const RenderClipOpts& opts, const std::string& msg) {
  if (opts.Progress) opts.Progress(msg);
}

}  // namespace

RenderResult RenderClipDoc(const Context& ctx, const vuro::Doc& doc, const vuro::ProbeMap& probes,
                           RenderClipOpts opts) {
  if (opts.OutPath.empty()) throw Error("internal: RenderClipOpts.OutPath is required");
  vuro::Plan plan = vuro::Normalize(doc, probes, opts.W, opts.H, opts.Fit, opts.FPS);

  const double duration = plan.OutputDuration();
  // The 1e-9 absorbs floating-point rounding, so a plan exactly as long as the cap passes: with a
  // cap of 60, 60.0 renders and 60.1 throws before any overlay file is made.
  if (opts.MaxSeconds > 0 && duration > opts.MaxSeconds + 1e-9) throw OutputTooLongError(duration, opts.MaxSeconds);

  base::Cleanups tmp;
  ASSSegments overlays = buildASSSegments(plan, opts);
  // Registered right after creation, so a throw from the grading, ducking or chapter steps still
  // removes the scripts.
  tmp.Add(overlays.Cleanup);
  const std::string subtitles = chainASS(overlays.Filters, opts.FontsDir);

  GradeCaps caps = GradeCapabilities(opts.FFmpeg, plan);
  DuckResolution duck = ResolveDuck(ctx, opts.FFmpeg, plan, opts.LoudnessCache, opts.Progress);

  const std::string dir = base::filepath::Dir(opts.OutPath);
  // Declared outside the block so that the file outlives the ffmpeg run; it stays empty for a plan
  // without chapters, and ChaptersPath is then left unset.
  std::optional<base::TempFile> chapters;
  if (!plan.Chapters.empty()) {
    try {
      chapters.emplace(dir, "chapters-*.txt");
      chapters->Write(vuro::FFMetadataChapters(plan));
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "writing chapters");
    }
    try {
      chapters->Close();
    } catch (const std::exception&) {
    }
  }

  vuro::CompileOpts co;
  // An absolute output path can never read as an option of ffmpeg.
  co.OutPath = base::filepath::Abs(opts.OutPath);
  co.FontPath = opts.FontPath;
  co.PostGraph = opts.PostGraph;
  co.SubtitlesGraph = subtitles;
  co.HasExposure = caps.HasExposure;
  co.HasHueSaturation = caps.HasHueSaturation;
  co.Duck = duck.Duck;
  co.Loudness = duck.Loudness;
  if (chapters) co.ChaptersPath = chapters->path();
  co.MetadataComment = ClipMetadataComment;
  std::vector<std::string> args = vuro::CompileArgs(plan, co);
  // A long graph moves into a file in dir, so the run must use ext.Args from here on, not args.
  vuro::ExternalizedGraph ext = vuro::ExternalizeFilterGraph(args, dir);
  tmp.Add(ext.Cleanup);

  progress(opts, fmt::format("[vux] rendering {} ({:.1f}s)...", opts.OutPath, duration));

  base::RunOptions run;
  run.argv = {opts.FFmpeg};
  run.argv.insert(run.argv.end(), ext.Args.begin(), ext.Args.end());
  run.discard_stdout = true;
  run.output_cap = 1;  // standard error goes to the log, not into memory
  if (opts.Log) run.on_stderr = opts.Log;
  run.ctx = ctx;
  const auto started = std::chrono::steady_clock::now();
  // Called after success and from both handlers, so Stats is filled either way. Kilobytes become
  // bytes (2048 gives 2097152); a failure that carries no process result records 0.
  auto record = [&](long maxRSSKB) {
    if (!opts.Stats) return;
    opts.Stats->FFmpegDuration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    opts.Stats->PeakRSSBytes = static_cast<int64_t>(maxRSSKB) * 1024;
  };
  try {
    base::RunResult r = base::Run(run);
    record(r.max_rss_kb);
  } catch (const base::ExitError& e) {
    record(e.result().max_rss_kb);
    throw Wrap(std::current_exception(), "ffmpeg failed");
  } catch (const std::exception&) {
    record(0);
    throw Wrap(std::current_exception(), "ffmpeg failed");
  }

  std::optional<base::FileInfo> out;
  try {
    out = base::StatIfExists(opts.OutPath);
  } catch (const std::exception&) {
  }
  // A clean exit alone is not taken as success. A stat that throws leaves out empty and so counts
  // as no output too.
  if (!out || out->size == 0) throw Errorf("render produced no output at {}", base::Quote(opts.OutPath));

  RenderResult res;
  res.Warnings = plan.Warnings;
  for (auto* list : {&overlays.Warnings, &caps.Warnings, &duck.Warnings})
    res.Warnings.insert(res.Warnings.end(), list->begin(), list->end());
  res.Plan = std::move(plan);
  return res;
}

}  // namespace vux::highlight
