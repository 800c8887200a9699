// The face detector against OpenCV's Haar frontal-face cascade, on the same
// 320-pixel-wide grayscale frames in the same run, with the same search
// (windows from 20 pixels to the frame's shorter side, scale step 1.1,
// overlapping windows merged): frames per second of each, then the faces
// each finds on the test photographs.
//
// usage: facebench HAAR_CASCADE_XML VIDEO
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "base/process.h"
#include "facedet/facedet.h"
#include "facedet/testing.h"

namespace {

using namespace vux;
using Clock = std::chrono::steady_clock;

struct Frame {
  std::string bytes;
  int w = 0, h = 0;
  std::span<const uint8_t> pixels() const { return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}; }
};

std::string ffmpegGray(const std::string& input, const std::string& filter) {
  base::RunOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-vf", filter, "-f", "rawvideo", "-"};
  return base::Run(o).out;
}

std::vector<Frame> split(const std::string& raw, int w, int h) {
  std::vector<Frame> out;
  size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t at = 0; at + size <= raw.size(); at += size) out.push_back({raw.substr(at, size), w, h});
  return out;
}

Frame photo(const std::string& path, int w, int h) {
  return split(ffmpegGray(path, fmt::format("scale={}:{},format=gray", w, h)), w, h).at(0);
}

std::vector<cv::Rect> haarDetect(cv::CascadeClassifier& haar, const Frame& f, int minNeighbors) {
  cv::Mat m(f.h, f.w, CV_8UC1, const_cast<char*>(f.bytes.data()), static_cast<size_t>(f.w));
  std::vector<cv::Rect> rects;
  std::vector<int> counts;
  int side = std::min(f.w, f.h);
  haar.detectMultiScale(m, rects, counts, 1.1, minNeighbors, 0, cv::Size(20, 20), cv::Size(side, side));
  return rects;
}

// Frames per second of fn over the frames, for at least two seconds.
template <typename Fn>
double framesPerSecond(const std::vector<Frame>& frames, Fn fn) {
  for (const Frame& f : frames) fn(f);  // warm up
  size_t done = 0;
  auto start = Clock::now();
  double secs = 0;
  while (secs < 2) {
    for (const Frame& f : frames) fn(f);
    done += frames.size();
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(done) / secs;
}

struct Photo {
  std::string name, path;
  int w, h;
  facedet::Box face;  // where the real face is
};

bool inside(double x, double y, const facedet::Box& b) {
  return x >= b.X && x <= b.X + b.W && y >= b.Y && y <= b.Y + b.H;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: facebench HAAR_CASCADE_XML VIDEO\n");
    return 2;
  }
  facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH);
  auto ours = facedet::NewCascadeFaceDetector();
  cv::CascadeClassifier haar;
  if (!haar.load(argv[1])) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }

  const std::string astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  const std::string messi = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
  // The sampler's frames: one a second of the video at 320 x 180, and the
  // two photographs at 320 wide.
  std::vector<Frame> frames = split(ffmpegGray(argv[2], "fps=1,scale=320:180,format=gray"), 320, 180);
  frames.push_back(photo(astronaut, 320, 320));
  frames.push_back(photo(messi, 320, 200));

  size_t oursFaces = 0, haarFaces = 0;
  for (const Frame& f : frames) {
    oursFaces += ours->DetectGray(f.pixels(), f.w, f.h).size();
    haarFaces += haarDetect(haar, f, 3).size();
  }
  std::printf("frames: %zu, 320 pixels wide; faces found: vux %zu, Haar %zu (at 3 neighbours)\n", frames.size(),
              oursFaces, haarFaces);
  // Both run on this thread: the module turns OpenCV's worker threads off
  // when it opens, for the whole process (it shares this program's OpenCV).
  double oursFps = framesPerSecond(frames, [&](const Frame& f) { ours->DetectGray(f.pixels(), f.w, f.h); });
  double haarFps = framesPerSecond(frames, [&](const Frame& f) { haarDetect(haar, f, 1); });
  std::printf("vux (LBP cascade) %7.1f frames/s, Haar cascade %7.1f frames/s: %.2fx the anchor (goal >= 2)\n",
              oursFps, haarFps, oursFps / haarFps);

  // The real faces of the photographs, at their own size and at 320 wide.
  const facedet::Box astronautFace{0.33, 0.1, 0.22, 0.25};
  const facedet::Box messiFace{0.4, 0.25, 0.1, 0.15};
  const Photo photos[] = {
      {"astronaut.png", astronaut, 512, 512, astronautFace},
      {"astronaut.png", astronaut, 320, 320, astronautFace},
      {"messi5.jpg", messi, 548, 342, messiFace},
      {"messi5.jpg", messi, 320, 200, messiFace},
  };
  bool same = true, sameOwnSize = true;
  for (const Photo& p : photos) {
    Frame f = photo(p.path, p.w, p.h);
    int oursHit = 0, oursOther = 0, haarHit = 0, haarOther = 0;
    for (const facedet::Face& face : ours->DetectGray(f.pixels(), f.w, f.h)) {
      (inside(face.CenterX(), face.CenterY(), p.face) ? oursHit : oursOther)++;
    }
    for (const cv::Rect& r : haarDetect(haar, f, 3)) {
      double cx = (r.x + r.width / 2.0) / f.w, cy = (r.y + r.height / 2.0) / f.h;
      (inside(cx, cy, p.face) ? haarHit : haarOther)++;
    }
    std::printf("%-14s %3dx%-3d  vux: face %-5s (%d other)   Haar: face %-5s (%d other)\n", p.name.c_str(), p.w,
                p.h, oursHit ? "found" : "-", oursOther, haarHit ? "found" : "-", haarOther);
    bool agree = (oursHit > 0) == (haarHit > 0);
    same = same && agree;
    if (p.w != 320) sameOwnSize = sameOwnSize && agree;
  }
  std::printf("same real faces found: at the photographs' own size %s; at 320 wide too: %s\n",
              sameOwnSize ? "yes" : "no", same ? "yes" : "no");
  return 0;
}
