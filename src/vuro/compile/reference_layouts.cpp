// The layouts drawn over the shared reference background: Billboard (one
// photo or clip large in a dark frame, or a subject plate) and the Beat
// Sheet (a grid filled photo by photo, then three full-screen shots).
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vuro/compile/scene_detail.h"
#include "vuro/compile/scenes.h"

namespace vux::vuro {

using detail::num;

// Both branches run 0.1 s longer than the segment, so the background does not end before the
// pictures laid on it with shortest=1. The returned label is for the caller to draw on.
std::string writeReferenceBackground(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip,
                                     const Segment& seg) {
  auto out = std::back_inserter(buf);
  const std::string label = fmt::format("[referencebg{}]", i);
  const double D = seg.Dur();
  if (auto bg = ip.backgroundInput.find(i); bg != ip.backgroundInput.end()) {
    fmt::format_to(out, "[{}:v]trim=duration={},setpts=PTS-STARTPTS,{},setsar=1,fps={},format=yuv420p{};", bg->second,
                   num(D + 0.1), focusCrop(plan.W, plan.H, std::nullopt), num(plan.FPS), label);
  } else {
    fmt::format_to(out, "color=c={}:s={}x{}:r={}:d={}{};", detail::presentationColor(seg), plan.W, plan.H,
                   num(plan.FPS), num(D + 0.1), label);
  }
  return label;
}

void writeBillboard(std::string& buf, const Plan& plan, int64_t i, double start, double end, const inputPlan& ip,
                    const Segment& seg) {
  if (seg.Subject) {
    writeSubject(buf, plan, i, ip, seg);
    // The plate replaces the photo: a looped still left unread would leave
    // its loop filter unconnected, which ffmpeg refuses.
    const int64_t own = ip.segInput[static_cast<size_t>(i)];
    if (ip.stillFrames.count(own)) fmt::format_to(std::back_inserter(buf), "{}nullsink;", ip.vin(own));
    return;
  }
  const double W = static_cast<double>(plan.W), H = static_cast<double>(plan.H);
  // The photo is rendered as if the output were only as large as the panel. For 1080 by 1920 that
  // is 928.8 by 1017.6 before evenInt, and the ordinary framing code then fits the picture to it.
  Plan photoPlan = plan;
  photoPlan.W = evenInt(0.86 * W);
  photoPlan.H = evenInt(0.53 * H);
  // A composed billboard takes frame, focus and motion from its first photo; without photos the
  // segment's own settings apply.
  const Segment photoSeg =
      seg.Composition && !seg.Composition->Photos.empty() ? detail::photoSegment(seg, seg.Composition->Photos.front()) : seg;
  std::string scratch;
  writeSegmentVideo(scratch, photoPlan, ip.vin(ip.segInput[static_cast<size_t>(i)]), i, start, end, photoSeg);
  // The frame's thickness on each side, about 9.72 pixels at a width of 1080 before evenInt.
  const int64_t m = evenInt(0.009 * W);
  // The segment writer ends its chain in [v{i}], a name this function needs for its own result.
  // Replacing that label continues the chain into the dark frame under another name and frees
  // [v{i}] for the overlay below.
  detail::replaceFirst(scratch, fmt::format("[v{}];", i),
                       fmt::format(",pad=iw+{}:ih+{}:{}:{}:color=0x303830[billboard{}];", 2 * m, 2 * m, m, m, i));
  buf += scratch;
  std::string base = writeReferenceBackground(buf, plan, i, ip, seg);
  base = writeSceneProps(buf, plan, i, "behind", base, ip, seg);
  // Moving back by the frame's thickness puts the photo itself, not its frame, at 7% of the width
  // and 12% of the height, the same place PhotoGeometry gives for this layout.
  fmt::format_to(std::back_inserter(buf), "{}[billboard{}]overlay=x={}:y={}:shortest=1,format=yuv420p[v{}];", base, i,
                 num(0.07 * W - static_cast<double>(m)), num(0.12 * H - static_cast<double>(m)), i);
}

void writeBeatSheet(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg) {
  auto out = std::back_inserter(buf);
  const SceneComposition& comp = *seg.Composition;
  const double D = seg.Dur();
  const double W = static_cast<double>(plan.W), H = static_cast<double>(plan.H);
  // Events are indexed by this n: the first n drop the tiles and the next three start the
  // full-screen shots. PhotoSources and the photo inputs must hold at least n entries.
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(comp.Photos.size()), MaxScenePhotos);
  const auto& events = comp.Events;

  std::string base = writeReferenceBackground(buf, plan, i, ip, seg);
  base = writeSceneProps(buf, plan, i, "behind", base, ip, seg);
  const std::vector<PhotoRect> rects = PhotoGeometry("beat-sheet", n, plan.W, plan.H);

  // Empty cells: near black with a one-pixel white outline.
  for (int64_t k = 0; k < n; k++) {
    const PhotoRect& r = rects[static_cast<size_t>(k)];
    // The geometry is in fractions of the canvas, so it is multiplied out to pixels here. The same
    // box is drawn twice, first filled and then outlined.
    const std::string box = fmt::format("x={}:y={}:w={}:h={}", num(W * r.X), num(H * r.Y), num(W * r.W), num(H * r.H));
    const std::string next = fmt::format("[sheet{}empty{}]", i, k);
    fmt::format_to(out, "{}drawbox={}:color=0x111111:t=fill,drawbox={}:color=white:t=1{};", base, box, box, next);
    base = next;
  }
  // Tiles drop into their cells at their events; the last three photos also
  // feed the full-screen shots.
  for (int64_t j = 0; j < n; j++) {
    const PhotoRect& r = rects[static_cast<size_t>(j)];
    const int64_t cw = evenInt(W * r.W), ch = evenInt(H * r.H);
    std::string label = ip.vin(ip.photoInputs.at(i)[static_cast<size_t>(j)]);
    // A filter output can be read only once, so these photos are split. With 9 photos they are
    // numbers 6, 7 and 8, and each hero copy needs an event below that reads it.
    if (j >= n - 3) {
      fmt::format_to(out, "{}split=2[sheet{}grid{}][sheet{}hero{}];", label, i, j, i, j);
      label = fmt::format("[sheet{}grid{}]", i, j);
    }
    Segment ps = detail::photoSegment(seg, comp.Photos[static_cast<size_t>(j)]);
    ps.SourceIdx = seg.PhotoSources[static_cast<size_t>(j)];
    // Tiles are held still, whatever motion the photo asks for.
    ps.Motion = "none";
    fmt::format_to(out, "{}trim=duration={},setpts=PTS-STARTPTS,{}[sheet{}tile{}];", label, num(D + 0.1),
                   stillChain(detail::stillCanvas(plan, cw, ch), comp.Frames, comp.FPS, ps), i, j);
    // A tile without an event is visible from frame 0.
    const int64_t at = static_cast<size_t>(j) < events.size() ? events[static_cast<size_t>(j)].StartFrame : 0;
    const std::string next = fmt::format("[sheet{}b{}]", i, j);
    // Each tile's stream runs from the start and is merely hidden until its frame, so no
    // timestamps have to be moved. Later tiles are stacked on the result of earlier ones.
    fmt::format_to(out, "{}[sheet{}tile{}]overlay=x={}:y={}:enable='gte(n,{})':shortest=1{};", base, i, j, num(W * r.X),
                   num(H * r.Y), at, next);
    base = next;
  }
  // Three full-screen shots, each arriving with a three-frame blur.
  const double sigma = std::max(1.0, 0.006 * W);
  for (int64_t k = 0; k < 3; k++) {
    // With 9 photos the full-screen events are numbers 9, 10 and 11. A list that ends sooner
    // simply gives fewer shots.
    const size_t e = static_cast<size_t>(n + k);
    if (e >= events.size()) break;
    // The event's photo must be one of the last three, since only those have a hero copy to read.
    const int64_t s = events[e].StartFrame, p = events[e].Photo;
    Segment ps = seg;
    ps.SourceIdx = seg.PhotoSources[static_cast<size_t>(p)];
    ps.Focus = comp.Photos[static_cast<size_t>(p)].Focus;
    ps.Frame = "fill";
    ps.Motion = "none";
    // Both ends of between are included: an event at frame 40 blurs frames 40, 41 and 42. The
    // count works because this stream also starts at the scene's first frame.
    fmt::format_to(out, "[sheet{}hero{}]trim=duration={},setpts=PTS-STARTPTS,{},gblur=sigma={}:enable='between(n,{},{})'"
                        "[sheet{}full{}];",
                   i, p, num(D + 0.1), stillChain(plan, comp.Frames, comp.FPS, ps), num(sigma), s, s + 2, i, k);
    const std::string next = fmt::format("[sheet{}h{}]", i, k);
    fmt::format_to(out, "{}[sheet{}full{}]overlay=0:0:enable='gte(n,{})':shortest=1{};", base, i, k, s, next);
    base = next;
  }
  // The spare 0.1 s is cut here by frame number, so the scene has no more than comp.Frames frames
  // whatever the seconds round to.
  fmt::format_to(out, "{}trim=end_frame={},setsar=1,format=yuv420p[v{}];", base, comp.Frames, i);
}

}  // namespace vux::vuro
