// PreviewFrame: one JPEG of what the document renders to at a given time,
// with the same overlays as the full render, without rendering the clip.
#include <fmt/format.h>

#include "base/cleanups.h"
#include "highlight/render/render.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::highlight {

namespace {

// The argument vector of one JPEG frame at t, cut out of the render graph of
// the plan (its music bed and loudness stage left out, the audio ending in a
// null sink). Titles drawn by drawtext need the font; without one they are
// left out.
std::vector<std::string> previewFrameArgs(const vuro::Plan& planIn, const std::string& subtitles,
                                          const std::string& fontPath, int64_t maxWidth, double t) {
  if (planIn.Segments.empty()) throw Error("plan has no segments");
  const double d = planIn.OutputDuration();
  if (t < 0) t = 0;
  if (t >= d) t = std::max(0.0, d - 0.05);
  vuro::Plan plan = planIn;
  plan.Music.reset();
  plan.Normalize.reset();
  if (fontPath.empty()) plan.Texts.clear();
  vuro::CompileOpts co;
  co.OutPath = "-";
  co.FontPath = fontPath;
  co.SubtitlesGraph = subtitles;
  std::vector<std::string> v = vuro::CompileArgs(plan, co);
  size_t p = 0;
  while (p < v.size() && v[p] != "-filter_complex") p++;
  if (p + 5 >= v.size()) throw Error("missing preview graph");
  std::string graph = v[p + 1] + ";" + v[p + 5] + "anullsink;" + v[p + 3] + "trim=start=" + vuro::trimFloat(t) +
                      ",setpts=PTS-STARTPTS";
  if (maxWidth >= 1) graph += fmt::format(",scale='min(iw\\,{})':-2", maxWidth);
  graph += "[preview]";
  std::vector<std::string> args(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(p));
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[preview]", "-frames:v", "1", "-an", "-f",
                           "image2pipe", "-c:v", "mjpeg", "-q:v", "4", "-"});
  return args;
}

}  // namespace

std::string PreviewFrame(const Context& ctx, const vuro::Doc& doc, const vuro::ProbeMap& probes, double t,
                         int64_t maxWidth, const RenderClipOpts& opts) {
  if (opts.OutPath.empty())
    throw Error("internal: RenderClipOpts.OutPath (a directory for the temporary ASS files) is required");
  vuro::Plan plan = vuro::Normalize(doc, probes, opts.W, opts.H, opts.Fit, opts.FPS);
  base::Cleanups tmp;
  ASSSegments overlays = buildASSSegments(plan, opts);
  tmp.Add(overlays.Cleanup);
  const std::string subtitles = chainASS(overlays.Filters, opts.FontsDir);
  const std::string font = opts.TitlesViaASS ? "" : opts.FontPath;
  std::vector<std::string> args = previewFrameArgs(plan, subtitles, font, maxWidth, t);
  vuro::ExternalizedGraph ext = vuro::ExternalizeFilterGraph(args);
  tmp.Add(ext.Cleanup);
  base::RunResult r = runFFmpegCollecting(ctx, opts.FFmpeg, ext.Args, "preview frame", true, opts.Log);
  if (r.out.empty()) throw Error("preview frame: ffmpeg produced no image");
  return std::move(r.out);
}

}  // namespace vux::highlight
