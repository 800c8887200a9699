// Shared pieces of the framing tests: faces and tracks by hand, a detector
// that answers from a script, and videos made with the real ffmpeg.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "facedet/facedet.h"
#include "facedet/testing.h"
#include "highlight/framing/framing.h"
#include "support/media.h"
#include "vuro/probe.h"

namespace vux::highlight::testing {

inline facedet::Face face(double x, double y, double w, double h, double conf = 10) {
  facedet::Face f;
  f.X = x;
  f.Y = y;
  f.W = w;
  f.H = h;
  f.Conf = conf;
  return f;
}

// A track seen in every frame t = 0, 1, ... n-1 of n (presence 1) at box b,
// or in the first `seen` of n frames.
inline FaceTrack steadyTrack(facedet::Box b, int n, int seen = -1) {
  if (seen < 0) seen = n;
  FaceTrack t;
  t.Median = b;
  t.Presence = static_cast<double>(seen) / n;
  for (int i = 0; i < seen; i++) t.Frames.push_back({static_cast<double>(i), {face(b.X, b.Y, b.W, b.H)}});
  return t;
}

// A track whose face centre is cxAt(t) for t = 0 .. n-1 (width w).
inline FaceTrack movingTrack(const std::function<double(int)>& cxAt, int n, double w = 0.1) {
  FaceTrack t;
  std::vector<facedet::Box> boxes;
  for (int i = 0; i < n; i++) {
    facedet::Face f = face(cxAt(i) - w / 2, 0.3, w, 0.2);
    t.Frames.push_back({static_cast<double>(i), {f}});
    boxes.push_back(f);
  }
  t.Median = medianBox(boxes);
  t.Presence = 1;
  return t;
}

inline vuro::TranscriptSegment seg(double s, double e, std::string speaker, std::string text = "words") {
  vuro::TranscriptSegment g;
  g.StartS = s;
  g.EndS = e;
  g.Speaker = std::move(speaker);
  g.Text = std::move(text);
  return g;
}

// A detector that answers each frame from a script (given the frame's mean
// luminance and the call's number from 0), counting its calls.
class ScriptedDetector : public facedet::Detector {
 public:
  using Script = std::function<std::vector<facedet::Face>(double mean, int call)>;
  explicit ScriptedDetector(Script s) : script_(std::move(s)) {}
  std::vector<facedet::Face> DetectGray(std::span<const uint8_t> pixels, int width, int height) override {
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * static_cast<size_t>(height));
    double sum = 0;
    for (uint8_t p : pixels) sum += p;
    return script_(pixels.empty() ? 0 : sum / static_cast<double>(pixels.size()), calls++);
  }
  std::atomic<int> calls{0};

 private:
  Script script_;
};

inline void ffmpegRun(std::vector<std::string> args) {
  args.insert(args.begin(), {testsupport::media::FFmpeg(), "-y", "-hide_banner", "-loglevel", "error", "-nostdin"});
  base::RunOptions o;
  o.argv = args;
  base::Run(o);
}

inline std::string ffmpeg() { return testsupport::media::FFmpeg(); }

inline vuro::MediaProbe probeOf(int64_t w, int64_t h, double duration) {
  vuro::MediaProbe p;
  p.W = w;
  p.H = h;
  p.Duration = duration;
  p.FPS = 5;
  return p;
}

// Videos of this test program, made on first use in one folder.
struct Videos {
  base::TempDir dir{"vux-framing-*"};

  // 640 x 360, 5 fps, 12 s: mid-gray, white from 4 to 8 s, then gray again
  // (a scripted detector tells the stretches apart by brightness).
  std::string bands() {
    std::string path = dir.Join("bands.mp4");
    if (!base::Exists(path)) {
      ffmpegRun({"-f", "lavfi", "-i",
                 "color=c=0x808080:s=640x360:r=5:d=12,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                 "enable='between(t,4,8)'",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5", path});
    }
    return path;
  }

  // 640 x 360, 5 fps, 10 s: a crop of the astronaut portrait around her face
  // (180 x 180, her face about 95 pixels) over a plain blue-gray background,
  // at x = 40 until 4.5 s, then sliding right to x = 168 by 5 s and staying
  // there.
  std::string movingFace() {
    std::string path = dir.Join("moving-face.mp4");
    if (!base::Exists(path)) {
      ffmpegRun({"-f", "lavfi", "-i", "color=c=0x405060:s=640x360:r=5:d=10", "-loop", "1", "-i",
                 "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", "-filter_complex",
                 "[1]crop=200:200:130:30,scale=180:180[f];"
                 "[0][f]overlay=x='if(lt(t,4.5),40,min(168,40+(t-4.5)*256))':y=60:shortest=1,format=yuv420p",
                 "-c:v", "libx264", "-g", "5", "-t", "10", path});
    }
    return path;
  }
};

inline Videos& videos() {
  static Videos v;
  return v;
}

}  // namespace vux::highlight::testing
