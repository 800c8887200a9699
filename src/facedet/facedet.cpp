// The cascade face detector: the frame check, the search settings passed to
// the engine, and the conversion of its detections into faces.
//
// How the score is set. The engine is OpenCV's cascade classifier with the
// LBP frontal-face cascade (24 x 24 windows), run as cv/engine_cv.cpp
// describes; a face is passed by many overlapping windows of nearby
// positions and sizes, the engine merges them and counts how many it merged.
// Measured on 320-pixel-wide grayscale frames, the sampler's size
// (bench/faces):
//   - about 125 pictures without a frontal face (the other sample pictures of
//     Debian's opencv-doc and python3-skimage: textures, text, buildings,
//     chessboards, cells, landscapes, logos) give merged detections of 3
//     windows at most, but for two or three of them;
//   - a frontal face of 22 to 30 pixels gathers 4 to 10 windows in most
//     places (2 or 3 in a few), one of 35 to 40 pixels 7 to 15 whatever x264
//     did to it, and larger faces 10 to 50.
// So four agreeing windows make a sure face: a score of kMinScore, each
// window adding a quarter of it.
#include "facedet/facedet.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/errors.h"
#include "facedet/engine.h"

namespace vux::facedet {

double Box::IoU(const Box& o) const {
  double ix = std::min(X + W, o.X + o.W) - std::max(X, o.X);
  double iy = std::min(Y + H, o.Y + o.H) - std::max(Y, o.Y);
  if (ix <= 0 || iy <= 0) return 0;
  double inter = ix * iy;
  double uni = W * H + o.W * o.H - inter;
  if (uni <= 0) return 0;
  return inter / uni;
}

std::vector<Face> facesFromDetections(const std::vector<Detection>& dets, int width, int height, float minScore,
                                      double minFaceFrac) {
  std::vector<Face> faces;
  const double w = width;
  const double h = height;
  for (const Detection& d : dets) {
    if (d.Score < static_cast<double>(minScore)) continue;
    if (d.Size / w < minFaceFrac) continue;
    Face f;
    f.X = (d.Col - d.Size / 2) / w;
    f.Y = (d.Row - d.Size / 2) / h;
    f.W = d.Size / w;
    f.H = d.Size / h;
    f.Conf = d.Score;
    if (f.X < 0) {
      f.W += f.X;
      f.X = 0;
    }
    if (f.Y < 0) {
      f.H += f.Y;
      f.Y = 0;
    }
    if (f.X + f.W > 1) f.W = 1 - f.X;
    if (f.Y + f.H > 1) f.H = 1 - f.Y;
    f.W = std::max(f.W, 0.0);
    f.H = std::max(f.H, 0.0);
    faces.push_back(f);
  }
  return faces;
}

double scoreOfWindows(double windows) { return windows * kMinScore / kWindowsForSureFace; }

CascadeFaceDetector::CascadeFaceDetector(std::shared_ptr<detail::Engine> classifier)
    : MinScore(kMinScore), MinFaceFrac(kMinFaceFrac), classifier_(std::move(classifier)) {}

CascadeFaceDetector::~CascadeFaceDetector() = default;

std::vector<Face> CascadeFaceDetector::DetectGray(std::span<const uint8_t> pixels, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<int64_t>(pixels.size()) != static_cast<int64_t>(width) * static_cast<int64_t>(height)) {
    throw Errorf("face detector: {}x{} frame with {} bytes", width, height, pixels.size());
  }
  // Windows from 20 pixels to the frame's shorter side, each 1.1 times the
  // last; rows are width apart.
  vux_facedet_search search{20, std::min(width, height), 1.1};
  std::vector<Detection> dets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dets = detail::Detect(*classifier_, pixels.data(), width, height, width, search);
  }
  for (Detection& d : dets) d.Score = scoreOfWindows(d.Score);
  return facesFromDetections(dets, width, height, MinScore, MinFaceFrac);
}

std::unique_ptr<CascadeFaceDetector> NewCascadeFaceDetector() {
  std::shared_ptr<detail::Engine> engine;
  try {
    engine = detail::OpenEngine(detail::EmbeddedCascade());
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "face detector");
  }
  return std::make_unique<CascadeFaceDetector>(std::move(engine));
}

}  // namespace vux::facedet
