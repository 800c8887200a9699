// Faces in one grayscale frame, as boxes in fractions of the frame.
//
// Everything downstream (face sampling, tracks, framing) sees only Box, Face
// and the Detector interface; the engine behind CascadeFaceDetector is a
// cascade of pixel-intensity comparisons (local binary patterns) with a
// frontal-face cascade compiled into the executable. The engine itself lives
// in a module of its own (libvux_facedet_cv.so beside the executable) that is
// opened on the first detector built, so a command that never looks for faces
// never loads it, and a machine without it loses only face detection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace vux::facedet {

// A rectangle in fractions of the frame, origin at the top-left corner: X and
// W are fractions of the width, Y and H of the height.
struct Box {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;

  double CenterX() const { return X + W / 2; }
  double CenterY() const { return Y + H / 2; }
  // Intersection over union; 0 when they do not overlap or the union is empty.
  double IoU(const Box& o) const;
  bool operator==(const Box&) const = default;
};

// One detected face: its box and the engine's score (higher is surer).
struct Face : Box {
  double Conf = 0;
  bool operator==(const Face&) const = default;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // pixels: one luminance byte per pixel, height rows of width bytes each,
  // back to back. An empty list is not an error.
  virtual std::vector<Face> DetectGray(std::span<const uint8_t> pixels, int width, int height) = 0;
};

// The identifier of this detector and its cascade, stored with cached
// detections so that a change of engine, cascade or threshold starts afresh.
inline constexpr std::string_view kDetectorID = "opencv-lbp-frontalface/5";

// One merged detection of the engine, in pixels: centre row and column, the
// side of its square window, and its score (on the detector's scale, where
// kMinScore is a sure face).
struct Detection {
  double Row = 0;
  double Col = 0;
  double Size = 0;
  double Score = 0;
};

// The detector's score of a detection the engine merged from this many
// cascade windows.
double scoreOfWindows(double windows);

// Keeps the detections with a score of at least minScore and a size of at
// least minFaceFrac of the width, in their order, as faces clipped to the
// unit square.
std::vector<Face> facesFromDetections(const std::vector<Detection>& dets, int width, int height, float minScore,
                                      double minFaceFrac);

namespace detail {
struct Engine;
}

class CascadeFaceDetector : public Detector {
 public:
  // The lowest score kept and the smallest face kept (fraction of the width).
  float MinScore = 0;
  double MinFaceFrac = 0;

  explicit CascadeFaceDetector(std::shared_ptr<detail::Engine> classifier);
  ~CascadeFaceDetector() override;

  // Throws "face detector: WxH frame with N bytes" for a frame of the wrong
  // size. Safe to call from several threads (calls take turns).
  std::vector<Face> DetectGray(std::span<const uint8_t> pixels, int width, int height) override;

 private:
  std::shared_ptr<detail::Engine> classifier_;
  std::mutex mu_;
};

// The lowest score kept: a sure face. The engine counts the cascade windows
// merged into a detection; kWindowsForSureFace of them make a score of
// kMinScore, and each window adds the same (see facedet.cpp for how the
// count was chosen).
inline constexpr float kMinScore = 5;
inline constexpr double kWindowsForSureFace = 4;
inline constexpr double kMinFaceFrac = 0.04;

// Opens the engine module (once per process) and unpacks the compiled-in
// cascade. Throws "face detector: ..." when the module cannot be opened or
// refuses the cascade.
std::unique_ptr<CascadeFaceDetector> NewCascadeFaceDetector();

}  // namespace vux::facedet
