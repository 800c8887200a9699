// One preview frame of the finished edit at an output time: the segment
// under that time alone for a plain plan, the few shots around it for a
// composed plan with transitions, or the whole render graph otherwise, cut
// at the time and written as one JPEG to standard output.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/text.h"
#include "vuro/compile/preview.h"
#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"
#include "vuro/layouts.h"

namespace vux::vuro {

using detail::num;

namespace {

constexpr std::string_view kFontMissing = "text overlays need a font file — pass --font <path to a .ttf/.ttc>";

// The MJPEG encoder writing one frame to standard output.
void appendTail(std::vector<std::string>& argv, bool noAudio, int64_t quality) {
  // One frame is enough because the graph has already cut or seeked to the wanted time.
  argv.insert(argv.end(), {"-frames:v", "1"});
  if (noAudio) argv.push_back("-an");
  argv.insert(argv.end(), {"-f", "image2pipe", "-c:v", "mjpeg", "-q:v", std::to_string(quality > 0 ? quality : 4), "-"});
}

// The min keeps a smaller picture from being enlarged, and -2 derives an even height from the
// width. The comma is escaped so that it stays part of the expression instead of separating
// filters.
std::string widthCap(int64_t maxWidth) { return fmt::format("scale='min(iw\\,{})':-2", maxWidth); }

// The simple strategy: one segment, framed as the render frames it.
std::vector<std::string> simpleFrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                         int64_t maxWidth, int64_t quality, double t, double d) {
  const int64_t n = static_cast<int64_t>(plan.Segments.size());
  // The last segment is the fallback when rounding leaves t in no segment's half-open range.
  int64_t i = n - 1;
  for (int64_t k = 0; k < n; k++) {
    const double start = plan.SegmentOutputStart(k);
    if (start <= t && t < start + plan.Segments[static_cast<size_t>(k)].Dur()) {
      i = k;
      break;
    }
  }
  const Segment& seg = plan.Segments[static_cast<size_t>(i)];
  // Output time becomes source time: with In at 10 and the segment starting at output 4, t = 5.5
  // reads the source at 11.5.
  double s = std::max(seg.In, t - plan.SegmentOutputStart(i) + seg.In);
  // Seeking to Out itself could land past the last usable frame, so s stays 0.01 s before it, but
  // not before In for a very short segment.
  if (s > seg.Out - 0.01) s = std::max(seg.In, seg.Out - 0.01);
  const Source& src = plan.Sources[static_cast<size_t>(seg.SourceIdx)];
  const bool still = src.Role == RoleStill;
  const std::string F = num(plan.FPS);

  std::vector<std::string> argv = {"-hide_banner", "-loglevel", "error", "-nostats"};
  if (!still) {
    // With -ss ahead of -i, ffmpeg seeks in the input, so the first frame that comes out is the
    // wanted one.
    argv.insert(argv.end(), {"-ss", formatMix(3, s), "-i", base::FFmpegFile(src.Path)});
  } else {
    // An instant print animates over time, so its still is looped for the whole segment and cut
    // later; a plain still needs only a moment of video.
    const std::vector<std::string> demuxer = base::FFmpegStillInput(src.Path);
    argv.insert(argv.end(), demuxer.begin(), demuxer.end());
    argv.insert(argv.end(), {"-loop", "1"});
    if (seg.Presentation) argv.insert(argv.end(), {"-framerate", F});
    argv.insert(argv.end(), {"-t", seg.Presentation ? num(seg.Dur() + 0.1) : "0.1", "-i", base::FFmpegFile(src.Path)});
  }
  // Input 0 is the segment's own media. The number grows in the same order as the -i arguments are
  // added, which keeps the [n:v] labels right.
  int64_t inputs = 1;
  int64_t background = -1;
  if (seg.Presentation && !seg.Presentation->BackgroundPath.empty()) {
    const std::string& path = plan.Sources[static_cast<size_t>(seg.BackgroundSourceIdx)].Path;
    const std::vector<std::string> demuxer = base::FFmpegStillInput(path);
    argv.insert(argv.end(), demuxer.begin(), demuxer.end());
    argv.insert(argv.end(), {"-loop", "1", "-framerate", F, "-t", num(seg.Dur() + 0.1), "-i", base::FFmpegFile(path)});
    background = inputs++;
  }
  // Keyed by source, so an image placed several times is opened once and its input number reused.
  std::map<int64_t, int64_t> overlayInput;
  for (const auto& ol : plan.Overlays) {
    if (overlayInput.count(ol.SourceIdx)) continue;
    const std::string& path = plan.Sources[static_cast<size_t>(ol.SourceIdx)].Path;
    const std::vector<std::string> demuxer = base::FFmpegStillInput(path);
    argv.insert(argv.end(), demuxer.begin(), demuxer.end());
    argv.insert(argv.end(), {"-i", base::FFmpegFile(path)});
    overlayInput[ol.SourceIdx] = inputs++;
  }

  std::string g;
  auto out = std::back_inserter(g);
  // After a seek or trim the timestamps begin near zero. Adding t puts the frame back on the
  // output timeline, where the title start times are expressed.
  const std::string shift = fmt::format("setpts=PTS+{}/TB", formatMix(3, t));
  if (still && seg.Presentation) {
    // The print is drawn from its beginning so that its fade or slide is in the right state, then
    // cut at the segment-relative time and moved to the output time.
    writeInstantVideoWithProps(g, plan, "[0:v]", background, 0, nullptr, seg);
    fmt::format_to(out, "[v0]trim=start={},setpts=PTS-STARTPTS,{}[vp];", num(s - seg.In), shift);
  } else if (still) {
    fmt::format_to(out, "[0:v]{},setsar=1,format=yuv420p,{}[vp];",
                   stillChain(plan, 1, std::llround(plan.FPS), seg), shift);
  } else {
    const std::string mode = SegmentFrame(plan, seg);
    if (mode == "split") {
      // Each half is cropped from the same picture around its own focus point, the first on top; a
      // height of 1920 gives halves of 960.
      const int64_t h = evenInt(0.5 * static_cast<double>(plan.H));
      fmt::format_to(out, "[0:v]split=2[pa][pb];[pa]{}[pat];[pb]{}[pbt];[pat][pbt]vstack=inputs=2",
                     focusCrop(plan.W, h, seg.Focus), focusCrop(plan.W, h, seg.Focus2));
      if (2 * h != plan.H) fmt::format_to(out, ",pad={}:{}:0:(oh-ih)/2", plan.W, plan.H);
      fmt::format_to(out, ",setsar=1,format=yuv420p,{}[vp];", shift);
    } else {
      std::string chain;
      if (mode == "fill") {
        std::optional<Point> focus = seg.Focus;
        // A moving focus is evaluated at the share of the segment already played: 1 s into a 4 s
        // segment takes a quarter of the way from Focus to FocusEnd.
        if (seg.FocusEnd && seg.Dur() > 0) focus = lerpPoint(seg.Focus, seg.FocusEnd, (s - seg.In) / seg.Dur());
        chain = focusCrop(plan.W, plan.H, focus);
      } else {
        chain = fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2", plan.W,
                            plan.H);
      }
      fmt::format_to(out, "[0:v]{},setsar=1,format=yuv420p,{}[vp];", chain, shift);
    }
  }

  // L holds the label of the latest picture. Each optional stage reads it and replaces it, so a
  // skipped stage leaves the chain connected.
  std::string L = "[vp]";
  for (size_t k = 0; k < plan.Overlays.size(); k++) {
    const PlacedOverlay& ol = plan.Overlays[k];
    // A duration of zero or less keeps the overlay until the end of the output. The start is
    // inclusive and the end exclusive.
    const double end = ol.Dur > 0 ? std::min(d, ol.Start + ol.Dur) : d;
    if (!(ol.Start <= t && t < end)) continue;
    fmt::format_to(out, "[{}:v]scale={}:-1", overlayInput[ol.SourceIdx], evenInt(static_cast<double>(plan.W) * ol.Scale));
    // The rgba conversion has to come first, since the mixer scales an alpha channel that the
    // image may not have.
    if (ol.Opacity < 1) fmt::format_to(out, ",format=rgba,colorchannelmixer=aa={}", num(ol.Opacity));
    fmt::format_to(out, "[ol{}];{}[ol{}]overlay={}[von{}];", k, L, k, overlayPosExpr(ol.Pos), k);
    L = fmt::format("[von{}]", k);
  }
  if (!fontPath.empty()) {
    std::vector<std::string> titles;
    // Titles not visible at t are left out; the rest become one comma-joined chain on the current
    // picture.
    for (const auto& tx : plan.Texts)
      if (tx.Start <= t && t < tx.Start + tx.Dur)
        titles.push_back(drawtextFilter(tx.Text, tx.Pos, tx.Size, tx.Color, fontPath, tx.Start, tx.Dur, plan.W));
    if (!titles.empty()) {
      fmt::format_to(out, "{}{}[vt];", L, fmt::join(titles, ","));
      L = "[vt]";
    }
  }
  if (!subtitles.empty()) {
    // The subtitle graph has fixed end labels, so the null filter merely renames the current
    // picture to the one it reads.
    if (L != "[vsin]") fmt::format_to(out, "{}null[vsin];", L);
    g += subtitles + ";";
    L = "[vsub]";
  }
  if (maxWidth > 0) {
    fmt::format_to(out, "{}{}[vfin];", L, widthCap(maxWidth));
    L = "[vfin]";
  }
  // Each stage ends with a semicolon; the last is removed because nothing follows it in the graph.
  if (!g.empty() && g.back() == ';') g.pop_back();
  argv.insert(argv.end(), {"-filter_complex", g, "-map", L});
  // No -an is needed here, since the explicit -map selects just the video label.
  appendTail(argv, false, quality);
  return argv;
}

}  // namespace

std::optional<Point> lerpPoint(const std::optional<Point>& a, const std::optional<Point>& b, double t) {
  if (!a || !b) return a;
  const double f = clamp(t, 0, 1);
  return Point{a->X + (b->X - a->X) * f, a->Y + (b->Y - a->Y) * f};
}

std::optional<previewWindow> previewWindowAt(const Plan& plan, double t) {
  const auto shots = plan.Shots();
  const int64_t n = static_cast<int64_t>(shots.size());
  if (n < 2 || !plan.Inserts.empty() || (plan.Transition.Dur <= 0 && plan.Joins.empty())) return std::nullopt;
  const double F = plan.FPS;
  std::vector<double> start(n);
  std::vector<int64_t> startF(n), endF(n), trF(n, 0);
  for (int64_t k = 0; k < n; k++) {
    const auto& shot = shots[static_cast<size_t>(k)];
    // A shot is a run of segment indices. It starts where its first segment does in the output and
    // lasts as long as its segments together.
    start[k] = plan.SegmentOutputStart(shot.front());
    double len = 0;
    for (int64_t i : shot) len += plan.Segments[static_cast<size_t>(i)].Dur();
    startF[k] = std::llround(F * start[k]);
    endF[k] = std::llround((start[k] + len) * F);
    // trF[k] is the length in frames of the join into shot k. The first shot has none and keeps 0.
    if (k >= 1) trF[k] = std::llround(F * plan.TransitionBefore(shot.front()).Dur);
  }
  // The time is rounded to milliseconds before it becomes a frame number, then held between 0 and
  // the last frame of the last shot.
  int64_t f = std::llround(roundMillis(t) * F);
  f = std::max<int64_t>(std::min(f, endF[n - 1] - 1), 0);
  // Finds the last shot that has started by frame f. Frames before the first start also resolve to
  // shot 0.
  int64_t j = 0;
  while (j + 1 < n && startF[j + 1] <= f) j++;
  int64_t first = j;
  // The previous shot is needed while the join into this one runs, plus one frame: a start of 60
  // with a 15-frame join includes it for frames 60 to 75.
  if (j >= 1 && f < startF[j] + trF[j] + 1) first = j - 1;
  int64_t last = j;
  // The next shot is included one frame early, so with a start of 60 frame 59 already renders both
  // sides of the boundary.
  if (j + 1 < n && f >= startF[j + 1] - 1) last = j + 1;
  // A window may open on shot 1 after a hard cut only if shot 0 consists wholly of stills;
  // otherwise it is widened to begin at shot 0.
  if (first == 1 && trF[1] == 0) {
    bool stills = true;
    for (int64_t i : shots[0])
      stills = stills && plan.Sources[static_cast<size_t>(plan.Segments[static_cast<size_t>(i)].SourceIdx)].Role == RoleStill;
    if (!stills) first = 0;
  }
  previewWindow w;
  w.firstShot = first;
  w.lastShot = last;
  w.startFrame = startF[first];
  w.startTime = start[first];
  // The count runs from the first shot's start to the last shot's end: shots covering frames 60 to
  // 150 give 90. firstShotFrames stays 0 when the window begins at shot 0.
  w.frames = endF[last] - startF[first];
  w.firstShotFrames = first > 0 ? endF[first] - startF[first] : 0;
  return w;
}

std::vector<std::string> windowFrameArgs(const Plan& plan, const previewWindow& window, double t,
                                         const std::string& subtitles, const std::string& fontPath, int64_t maxWidth,
                                         int64_t quality) {
  if (!plan.Texts.empty() && fontPath.empty()) throw Error(std::string(kFontMissing));
  if (fontPath.find('\'') != std::string::npos)
    throw Errorf(
        "font path {} contains a straight apostrophe, which drawtext cannot consume — copy the font elsewhere or pass "
        "a different --font",
        base::Quote(fontPath));
  const auto shots = plan.Shots();
  // Only the segments from the window's first shot to its last are given inputs, which is what
  // makes this cheaper than the whole graph.
  const inputPlan ip = buildInputPlanWindow(plan, shots[static_cast<size_t>(window.firstShot)].front(),
                                            shots[static_cast<size_t>(window.lastShot)].back());
  std::vector<std::string> argv = {"-hide_banner", "-loglevel", "error", "-nostats"};
  argv.insert(argv.end(), ip.args.begin(), ip.args.end());
  std::string g;
  writeJoinGraph(plan, g, true, false, window, ip);
  CompileOpts opts;
  opts.FontPath = fontPath;
  opts.SubtitlesGraph = subtitles;
  // The post stages get the duration of the whole edit, not of the window, and the trim below uses
  // t unchanged. The joined stream must therefore carry output timestamps.
  const std::string L = writeVideoPost(g, plan, "[vj]", plan.OutputDuration(), ip, opts);
  fmt::format_to(std::back_inserter(g), "{}trim=start={},setpts=PTS-STARTPTS", L, num(t));
  if (maxWidth > 0) g += "," + widthCap(maxWidth);
  g += "[preview]";
  argv.insert(argv.end(), {"-filter_complex", g, "-map", "[preview]"});
  appendTail(argv, true, quality);
  return argv;
}

std::vector<std::string> wholeFrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                        int64_t maxWidth, int64_t quality, double t) {
  // Music and loudness do not affect the picture, so they are dropped from a copy and the caller's
  // plan stays as it was.
  Plan copy = plan;
  copy.Music.reset();
  copy.Normalize.reset();
  CompileOpts opts;
  opts.OutPath = "-";
  opts.FontPath = fontPath;
  opts.SubtitlesGraph = subtitles;
  const std::vector<std::string> v = CompileArgs(copy, opts);
  auto at = std::find(v.begin(), v.end(), "-filter_complex");
  const auto p = static_cast<size_t>(at - v.begin());
  // The code below relies on a fixed order after -filter_complex: graph, -map, video label, -map,
  // audio label. A shorter vector is refused before it is indexed.
  if (at == v.end() || p + 5 >= v.size()) throw Error("missing preview graph");
  // The audio label goes to anullsink, because once its -map is gone ffmpeg would refuse the
  // unconnected output. The video label continues into the cut at t.
  std::string g = v[p + 1] + ";" + v[p + 5] + "anullsink;" + v[p + 3] + "trim=start=" + num(t) + ",setpts=PTS-STARTPTS";
  if (maxWidth >= 1) g += "," + widthCap(maxWidth);
  g += "[preview]";
  // Only the arguments ahead of the graph, the inputs among them, are kept; the render's own
  // encoder settings and output path are replaced by the tail.
  std::vector<std::string> argv(v.begin(), at);
  argv.insert(argv.end(), {"-filter_complex", g, "-map", "[preview]"});
  appendTail(argv, true, quality);
  return argv;
}

std::vector<std::string> photoFrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                        int64_t maxWidth, int64_t quality, double t) {
  if (auto w = previewWindowAt(plan, t)) return windowFrameArgs(plan, *w, t, subtitles, fontPath, maxWidth, quality);
  return wholeFrameArgs(plan, subtitles, fontPath, maxWidth, quality, t);
}

std::vector<std::string> FrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                   int64_t maxWidth, int64_t quality, double t) {
  if (plan.Segments.empty()) throw Error("plan has no segments");
  const double d = plan.OutputDuration();
  // A NaN fails ordinary comparisons, so it is tested by name. Times at or past the end step back
  // 0.05 s, so 10 s of output gives 9.95.
  if (t < 0 || std::isnan(t)) t = 0;
  if (t >= d) t = std::max(0.0, d - 0.05);
  if (composed(plan)) return photoFrameArgs(plan, subtitles, fontPath, maxWidth, quality, t);
  return simpleFrameArgs(plan, subtitles, fontPath, maxWidth, quality, t, d);
}

}  // namespace vux::vuro
