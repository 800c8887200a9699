// PreviewFrame: one JPEG of what the document renders to at a given time,
// with the same overlays as the full render, without rendering the clip.
#include "base/cleanups.h"
#include "highlight/render/render.h"
#include "vuro/compile.h"
#include "vuro/compile/preview.h"
#include "vuro/script.h"

namespace vux::highlight {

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
  std::vector<std::string> args = vuro::FrameArgs(plan, subtitles, font, maxWidth, 0, t);
  vuro::ExternalizedGraph ext = vuro::ExternalizeFilterGraph(args);
  tmp.Add(ext.Cleanup);
  base::RunResult r = runFFmpegCollecting(ctx, opts.FFmpeg, ext.Args, "preview frame", true, opts.Log);
  if (r.out.empty()) throw Error("preview frame: ffmpeg produced no image");
  return std::move(r.out);
}

}  // namespace vux::highlight
