// The face engine module: OpenCV's cascade classifier behind the plain C
// table of engine_abi.h. Built as a shared object of its own and opened by
// package facedet on first use; nothing but that table is exported, and no
// exception leaves this file.
//
// How a frame is searched
//
// OpenCV runs its cascade over a copy of the image scaled so that the window
// size asked for becomes the cascade's own (24 x 24 pixels). It moves the
// window by 2 pixels of that copy while the copy is more than half the size of
// the image it was given (a step of 1/12 of the window), and by 1 pixel
// beyond (1/24). A face is passed by several windows of nearby positions and
// sizes; the windows that overlap are merged into one detection, and the
// number of windows merged is its score. How many windows a face gathers
// depends on how finely it is scanned (measured on 320-pixel-wide frames):
//   - at steps of 1/12 a face of 35 to 40 pixels gathers 2 to 6 windows, so
//     a change of a few grey levels (the same picture encoded by x264 with
//     another number of threads) decides whether it reaches a threshold;
//   - at steps of 1/24 it gathers 7 to 12, and larger faces 10 to 50; but
//     windows below twice the smallest size, scanned that finely, find about
//     as many windows on fine textures (cells, gravel, printed text) as on
//     the smallest faces, and the fine scan costs 4 times the coarse one.
// So every window size is scanned coarsely (1/12), and the sizes from twice
// the smallest window on are scanned again finely (1/24) around each place
// where the coarse scan found one of them (or one a size below). A
// detection's windows are the coarse ones below twice the smallest size and
// the fine ones from there on.
//
// The coarse scan gives OpenCV the frame itself for windows from the
// cascade's side to twice that, the frame halved (pixels averaged 2 by 2)
// for the next octave, and so on; the sizes below the cascade's side (20 and
// 22 pixels) come from the frame enlarged to bring the smallest to the
// cascade's side. Each copy is made once from the frame: a copy of a copy
// blurs the small faces enough to lose a third of those of 26 to 28 pixels.
// The windows of all scans are sorted before they are merged, so the answer
// is the same whatever order OpenCV's worker threads deliver them in.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "facedet/engine_abi.h"

struct vux_facedet_engine {
  cv::CascadeClassifier classifier;
  int side = 24;  // the cascade's window, in pixels
  std::vector<vux_facedet_hit> hits;
};

namespace {

// Windows are merged on coordinates in 1/16 pixel (OpenCV's grouping takes
// integer rectangles; its test of overlap is relative to the sizes).
constexpr double kSubpixel = 16;
// OpenCV's grouping: windows whose sides lie within 20 % of each other's size
// belong together.
constexpr double kGroupEps = 0.2;
// A fine scan covers the coarse window widened by this share of its size on
// each side, and the sizes up to this many steps either way.
constexpr double kFineMargin = 0.5;
constexpr int kFineLevels = 2;

void setError(char* err, size_t cap, const char* text) {
  if (err == nullptr || cap == 0) return;
  std::snprintf(err, cap, "%s", text);
}

// The first line of an OpenCV error: its what() repeats file and function.
void setError(char* err, size_t cap, const std::exception& e) {
  const cv::Exception* cve = dynamic_cast<const cv::Exception*>(&e);
  setError(err, cap, cve != nullptr && !cve->err.empty() ? cve->err.c_str() : e.what());
}

// One raw window of the cascade, in pixels of the frame.
struct Window {
  double x = 0, y = 0, side = 0;
};

bool before(const Window& a, const Window& b) { return std::tie(a.side, a.y, a.x) < std::tie(b.side, b.y, b.x); }

// Runs the cascade over img, a copy of a part of the frame whose top-left
// corner lies at (ox, oy), scaled by (rx, ry), for the windows of lo to hi
// pixels of the copy.
void scan(vux_facedet_engine& e, const cv::Mat& img, double ox, double oy, double rx, double ry, double factor, int lo,
          int hi, std::vector<Window>& out) {
  if (img.cols < e.side || img.rows < e.side || hi < lo) return;
  std::vector<cv::Rect> rects;
  // No grouping here (0 neighbours): every window that passes the cascade.
  e.classifier.detectMultiScale(img, rects, factor, 0, 0, cv::Size(lo, lo), cv::Size(hi, hi));
  for (const cv::Rect& r : rects) out.push_back({ox + r.x / rx, oy + r.y / ry, r.width / rx});
}

// Scales a part of the frame by about rho (each side rounded to whole
// pixels) and scans it; the scale actually used maps the windows back.
void scanScaled(vux_facedet_engine& e, const cv::Mat& part, int ox, int oy, double rho, double factor, int lo, int hi,
                std::vector<Window>& out) {
  const cv::Size size(static_cast<int>(std::lround(part.cols * rho)), static_cast<int>(std::lround(part.rows * rho)));
  if (size.width < e.side || size.height < e.side) return;
  cv::Mat scaled;
  if (size == part.size()) {
    scaled = part;
  } else {
    cv::resize(part, scaled, size, 0, 0, rho < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  scan(e, scaled, ox, oy, static_cast<double>(size.width) / part.cols, static_cast<double>(size.height) / part.rows,
       factor, lo, hi, out);
}

// A part of the frame and the fine sizes to scan there (indexes into the
// fine sizes).
struct Region {
  double x0, y0, x1, y1;
  int first, last;
  // Whether both would scan some window twice.
  bool overlaps(const Region& o) const {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1 && first <= o.last && o.first <= last;
  }
};

// The windows of a search: coarse below twice the smallest size, fine from
// there on.
std::vector<Window> searchWindows(vux_facedet_engine& e, const cv::Mat& frame, const vux_facedet_search& s) {
  const double f = s.scale_factor;
  const double side = e.side;
  const double largest = std::min<double>(s.max_size, std::min(frame.cols, frame.rows));
  // OpenCV's scales below 2 (coarse steps): window sizes side * f^j < 2 side.
  int octave = 1;
  while (std::pow(f, octave) < 2) octave++;
  // The largest of OpenCV's windows (side * f^j, rounded) that stays within
  // top pixels of its copy, as the last window of a call.
  auto lastWindow = [&](int j, double top) {
    return static_cast<int>(std::min(std::round(side * std::pow(f, j)), std::floor(top + 1e-6)));
  };

  std::vector<Window> coarse;
  // Below the cascade's side: the frame enlarged so the smallest is the side.
  int small = 0;
  while (s.min_size * std::pow(f, small) < side * (1 - 1e-9)) small++;
  if (small > 0) {
    const double rho = side / s.min_size;
    scanScaled(e, frame, 0, 0, rho, f, e.side, lastWindow(small - 1, largest * rho), coarse);
  }
  // Octaves from the cascade's side: the frame, then halved again and again.
  for (double rho = 1; side / rho <= largest * (1 + 1e-9); rho /= 2) {
    const int lo = static_cast<int>(std::ceil(std::max(side, s.min_size * rho) - 1e-6));
    scanScaled(e, frame, 0, 0, rho, f, lo, lastWindow(octave - 1, largest * rho), coarse);
  }
  std::sort(coarse.begin(), coarse.end(), before);

  // The fine sizes: twice the smallest, then each f times the last.
  const double fineFrom = 2 * s.min_size;
  std::vector<double> fine;
  for (double size = fineFrom; size <= largest * (1 + 1e-9); size *= f) fine.push_back(size);
  const int levels = static_cast<int>(fine.size());

  std::vector<Window> windows;
  std::vector<Region> regions;
  for (const Window& w : coarse) {
    if (w.side < fineFrom * (1 - 1e-9)) windows.push_back(w);
    if (levels == 0 || w.side < fineFrom / f * (1 - 0.02)) continue;
    const int level = static_cast<int>(std::lround(std::log(w.side / fineFrom) / std::log(f)));
    regions.push_back({w.x - kFineMargin * w.side, w.y - kFineMargin * w.side, w.x + (1 + kFineMargin) * w.side,
                       w.y + (1 + kFineMargin) * w.side, std::clamp(level - kFineLevels, 0, levels - 1),
                       std::clamp(level + kFineLevels, 0, levels - 1)});
  }
  // Overlapping regions become one, so no window is scanned twice (regions
  // of sizes apart may overlap).
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < regions.size() && !merged; a++) {
      for (size_t b = a + 1; b < regions.size() && !merged; b++) {
        if (!regions[a].overlaps(regions[b])) continue;
        Region& r = regions[a];
        const Region& o = regions[b];
        r = {std::min(r.x0, o.x0), std::min(r.y0, o.y0), std::max(r.x1, o.x1), std::max(r.y1, o.y1),
             std::min(r.first, o.first), std::max(r.last, o.last)};
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
      }
    }
  }
  // Each region scaled so that its first fine size becomes OpenCV's window
  // at its first scale of 2 or more (fine steps).
  const double fineWindow = side * std::pow(f, octave);
  for (const Region& r : regions) {
    const int x0 = std::max(0, static_cast<int>(std::floor(r.x0)));
    const int y0 = std::max(0, static_cast<int>(std::floor(r.y0)));
    const int x1 = std::min(frame.cols, static_cast<int>(std::ceil(r.x1)));
    const int y1 = std::min(frame.rows, static_cast<int>(std::ceil(r.y1)));
    const double first = fine[static_cast<size_t>(r.first)];
    if (x1 - x0 < first || y1 - y0 < first) continue;
    const int lo = static_cast<int>(std::lround(fineWindow));
    const int hi = static_cast<int>(std::lround(fineWindow * std::pow(f, r.last - r.first)));
    scanScaled(e, frame(cv::Rect(x0, y0, x1 - x0, y1 - y0)), x0, y0, fineWindow / first, f, lo, hi, windows);
  }
  std::sort(windows.begin(), windows.end(), before);
  return windows;
}

vux_facedet_engine* engineOpen(const char* data, size_t len, char* err, size_t errcap) {
  try {
    // Frames are small (320 pixels wide) and come one at a time: OpenCV's
    // worker threads make a detection little faster at this size and would
    // stay in the process for its whole life. They change no answer (the
    // windows are sorted before they are merged).
    cv::setNumThreads(0);
    auto engine = new vux_facedet_engine();
    try {
      cv::FileStorage fs(std::string(data, len), cv::FileStorage::READ | cv::FileStorage::MEMORY);
      if (!fs.isOpened()) {
        setError(err, errcap, "the cascade data cannot be read");
        delete engine;
        return nullptr;
      }
      if (!engine->classifier.read(fs.getFirstTopLevelNode()) || engine->classifier.empty()) {
        setError(err, errcap, "the cascade data holds no usable cascade");
        delete engine;
        return nullptr;
      }
      const cv::Size win = engine->classifier.getOriginalWindowSize();
      if (win.width <= 0 || win.width != win.height) {
        setError(err, errcap, "the cascade's window is not square");
        delete engine;
        return nullptr;
      }
      engine->side = win.width;
    } catch (...) {
      delete engine;
      throw;
    }
    return engine;
  } catch (const std::exception& e) {
    setError(err, errcap, e);
  } catch (...) {
    setError(err, errcap, "unknown failure");
  }
  return nullptr;
}

int engineDetect(vux_facedet_engine* engine, const uint8_t* pixels, int width, int height, int stride,
                 const vux_facedet_search* search, const vux_facedet_hit** hits, int* count, char* err,
                 size_t errcap) {
  try {
    if (engine == nullptr || pixels == nullptr || search == nullptr || hits == nullptr || count == nullptr ||
        width <= 0 || height <= 0 || stride < width || search->min_size <= 0 || !(search->scale_factor > 1)) {
      setError(err, errcap, "bad arguments");
      return -1;
    }
    // A header over the caller's bytes: nothing is copied or written.
    const cv::Mat image(height, width, CV_8UC1, const_cast<uint8_t*>(pixels), static_cast<size_t>(stride));
    std::vector<cv::Rect> rects;
    for (const Window& w : searchWindows(*engine, image, *search)) {
      const int side = static_cast<int>(std::lround(w.side * kSubpixel));
      rects.emplace_back(static_cast<int>(std::lround(w.x * kSubpixel)), static_cast<int>(std::lround(w.y * kSubpixel)),
                         side, side);
    }
    // The engine's merging: windows that agree become one detection, its
    // weight the number of windows; a window nothing else agrees with is
    // dropped (its score could not reach any useful threshold).
    std::vector<int> weights;
    cv::groupRectangles(rects, weights, 1, kGroupEps);
    engine->hits.clear();
    engine->hits.reserve(rects.size());
    for (size_t i = 0; i < rects.size(); i++) {
      const cv::Rect& r = rects[i];
      vux_facedet_hit h;
      h.size = (r.width + r.height) / 2.0 / kSubpixel;
      h.row = (r.y + r.height / 2.0) / kSubpixel;
      h.col = (r.x + r.width / 2.0) / kSubpixel;
      h.score = i < weights.size() ? weights[i] : 0;
      engine->hits.push_back(h);
    }
    *hits = engine->hits.data();
    *count = static_cast<int>(engine->hits.size());
    return 0;
  } catch (const std::exception& e) {
    setError(err, errcap, e);
  } catch (...) {
    setError(err, errcap, "unknown failure");
  }
  return -1;
}

void engineClose(vux_facedet_engine* engine) { delete engine; }

void engineSetThreads(int threads) {
  try {
    cv::setNumThreads(std::max(threads, 0));
  } catch (...) {
  }
}

const vux_facedet_api kAPI = {VUX_FACEDET_ABI_VERSION, engineOpen, engineDetect, engineClose, engineSetThreads};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vux_facedet_api* vux_facedet_entry() { return &kAPI; }
