// Face sampling of a clip window through ffmpeg, detection per frame, and
// the grouping of per-frame faces into tracks.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "highlight/framing/framing.h"

namespace vux::highlight {

// Samples a window through ffmpeg, runs the face detector on each frame and links the faces into
// tracks. DetectFacesInWindow drives the first two steps behind the cache, and ClusterFaces takes
// its result. The height computed here goes both to ffmpeg's scale filter and to splitFrames,
// which must agree on it or the raw bytes are cut in the wrong places; a 1920x1080 source gives
// 180. Sampled pixels are views into the buffer held by SampledFrames and must not outlive it.
int sampleHeight(int64_t w, int64_t h) {
  double exact = static_cast<double>(kSampleW) * static_cast<double>(h) / static_cast<double>(w);
  int64_t rounded = std::llround(exact);  // halves away from zero
  rounded &= ~int64_t{1};
  return static_cast<int>(std::max<int64_t>(rounded, 2));
}

// Seek and duration stand before -i, so they apply to the input, and -t takes a length, not an end
// time. The gray format gives one byte per pixel, which splitFrames counts on.
std::vector<std::string> sampleArgs(const std::string& source, double start, double end, int height) {
  return {"-hide_banner", "-loglevel", "error", "-nostats",
          "-ss", fmt::format("{:.3f}", start), "-t", fmt::format("{:.3f}", end - start),
          "-i", base::FFmpegFile(source), "-an", "-sn",
          "-vf", fmt::format("fps=1,scale={}:{},format=gray", kSampleW, height),
          "-f", "rawvideo", "-"};
}

// At 320x180 a frame is 57600 bytes, so 172900 bytes give three frames and the last 100 are
// dropped. Times follow from the index and the rate of one frame per second.
SampledFrames splitFrames(std::shared_ptr<const std::string> buffer, int width, int height, double start) {
  SampledFrames out;
  out.Width = width;
  out.Height = height;
  const size_t frameSize = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (frameSize > 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer->data());
    size_t n = buffer->size() / frameSize;
    out.Frames.reserve(n);
    for (size_t i = 0; i < n; i++) {
      out.Frames.push_back({start + static_cast<double>(i), std::span<const uint8_t>(data + i * frameSize, frameSize)});
    }
  }
  // Moving the pointer leaves the bytes where they are, so the spans made above stay valid.
  out.Buffer = std::move(buffer);
  return out;
}

SampledFrames SampleFrames(const Context& ctx, const std::string& ffmpeg, const std::string& source, double start,
                           double end, const vuro::MediaProbe& probe) {
  // Written as a negated comparison so that a NaN length is refused too. The width check also
  // protects the division in sampleHeight.
  if (probe.W <= 0 || probe.H <= 0 || !(end - start > 0)) throw Error("reframe: nothing to sample");
  int h = sampleHeight(probe.W, probe.H);
  base::RunResult r = runFFmpegCollecting(ctx, ffmpeg, sampleArgs(source, start, end, h), "reframe: sampling frames",
                                          /*keepStdout=*/true);
  return splitFrames(std::make_shared<const std::string>(std::move(r.out)), kSampleW, h, start);
}

std::vector<FrameFaces> DetectWindow(facedet::Detector& detector, const std::vector<GrayFrame>& frames, int width,
                                     int height) {
  std::vector<FrameFaces> out;
  out.reserve(frames.size());
  for (const GrayFrame& f : frames) out.push_back({f.T, detector.DetectGray(f.Pixels, width, height)});
  return out;
}

std::vector<FrameFaces> DetectFacesInWindow(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                                            facedet::Detector& detector, ReframeCache* cache, double start, double end,
                                            const vuro::MediaProbe& probe) {
  if (cache != nullptr) {
    if (auto hit = cache->get(start, end)) return std::move(*hit);
  }
  SampledFrames sampled = SampleFrames(ctx, ffmpeg, source, start, end, probe);
  std::vector<FrameFaces> faces = DetectWindow(detector, sampled.Frames, sampled.Width, sampled.Height);
  // Reached only when sampling and detection both succeeded, so a failed window is tried again
  // next time.
  if (cache != nullptr) cache->put(faces, start, end);
  return faces;
}

// Each component has its own median, so the result need not equal any one sampled box.
facedet::Box medianBox(const std::vector<facedet::Box>& boxes) {
  auto med = [&](double facedet::Box::*field) {
    std::vector<double> v;
    v.reserve(boxes.size());
    for (const facedet::Box& b : boxes) v.push_back(b.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {med(&facedet::Box::X), med(&facedet::Box::Y), med(&facedet::Box::W), med(&facedet::Box::H)};
}

// Matches greedily, frame by frame: each face joins the nearest free track or opens a new one, and
// a track takes at most one face per frame.
std::vector<FaceTrack> ClusterFaces(const std::vector<FrameFaces>& frames) {
  if (frames.empty()) return {};
  struct open {
    std::vector<facedet::Box> boxes;
    std::vector<FrameFaces> frames;
    double cx = 0, cy = 0;
  };
  std::vector<open> tracks;
  for (const FrameFaces& fr : frames) {
    std::vector<facedet::Face> faces = fr.Faces;
    // Wider faces choose first; the stable sort keeps the detector's order among equal widths.
    std::stable_sort(faces.begin(), faces.end(),
                     [](const facedet::Face& a, const facedet::Face& b) { return a.W > b.W; });
    std::vector<bool> used(tracks.size(), false);
    for (const facedet::Face& f : faces) {
      double fx = f.CenterX(), fy = f.CenterY();
      int best = -1;
      double bestSum = 0;
      for (size_t i = 0; i < tracks.size(); i++) {
        if (used[i]) continue;
        double dx = std::abs(tracks[i].cx - fx), dy = std::abs(tracks[i].cy - fy);
        // Both offsets must stay under a quarter of the picture; the smallest sum wins, and on a
        // tie the older track.
        if (dx < 0.25 && dy < 0.25 && (best < 0 || dx + dy < bestSum)) {
          best = static_cast<int>(i);
          bestSum = dx + dy;
        }
      }
      if (best < 0) {
        tracks.emplace_back();
        // Grows along with tracks, so a track opened in this frame cannot take a second face from
        // it.
        used.push_back(false);
        best = static_cast<int>(tracks.size() - 1);
      }
      // Taken after emplace_back, which may move the elements.
      open& t = tracks[static_cast<size_t>(best)];
      used[static_cast<size_t>(best)] = true;
      t.boxes.push_back(f);
      t.frames.push_back({fr.T, {f}});
      double n = static_cast<double>(t.boxes.size());
      // A running mean: centres 0.4 then 0.5 give 0.4 + 0.1 / 2 = 0.45.
      t.cx += (fx - t.cx) / n;
      t.cy += (fy - t.cy) / n;
    }
  }
  std::vector<FaceTrack> out;
  out.reserve(tracks.size());
  for (open& t : tracks) {
    // Divides by all sampled frames, including those without faces: 6 of 10 gives 0.6.
    out.push_back({medianBox(t.boxes), static_cast<double>(t.boxes.size()) / static_cast<double>(frames.size()),
                   std::move(t.frames)});
  }
  // DecideFrames relies on this order to tell the left face from the right.
  std::sort(out.begin(), out.end(),
            [](const FaceTrack& a, const FaceTrack& b) { return a.Median.CenterX() < b.Median.CenterX(); });
  return out;
}

int StableTrackCount(const std::vector<FaceTrack>& tracks) {
  return static_cast<int>(
      std::count_if(tracks.begin(), tracks.end(), [](const FaceTrack& t) { return t.Presence >= 0.6; }));
}

}  // namespace vux::highlight
