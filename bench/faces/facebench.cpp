// The face detector against OpenCV's Haar frontal-face cascade, on the same
// grayscale frames in the same run (run.sh makes the frames, once, and lists
// them), both with the same search: windows from 20 pixels to the frame's
// shorter side, each 1.1 times the last, overlapping windows merged (the Haar
// cascade at OpenCV's usual 3 neighbours).
//
//   facebench report HAAR_CASCADE_XML LIST
//     per set of frames: the real faces each detector finds and the faces it
//     finds where there is none; then frames per second of each on the
//     sampler's frames (set "sampler"), in alternating rounds.
//   facebench faces LIST
//     the faces of every frame, one line per frame, exactly (run.sh runs it
//     under taskset with one core, two cores and all of them and compares the
//     outputs); the engine first on the calling thread, then with OpenCV's
//     worker threads, one per core the process may use: both must agree.
//
// LIST: one frame a line, "SET FILE WIDTH HEIGHT INDEX X Y W H": frame INDEX
// (from 0) of the raw grayscale FILE, and where the real face is in pixels, or
// "- - - -" when there is none. A face counts as found when the centre of a
// detection lies in that box and its size is within half and twice the box's;
// every other detection is a false face.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "base/files.h"
#include "facedet/facedet.h"
#include "facedet/testing.h"

namespace {

using namespace vux;

struct Frame {
  std::string set, name;
  std::string bytes;
  int w = 0, h = 0;
  bool hasFace = false;
  double fx = 0, fy = 0, fw = 0, fh = 0;  // the real face, in pixels
  std::span<const uint8_t> pixels() const { return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}; }
};

std::vector<Frame> readList(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Frame> frames;
  std::map<std::string, std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    Frame f;
    std::string file, x, y, w, h;
    size_t index = 0;
    if (!(ls >> f.set >> file >> f.w >> f.h >> index >> x >> y >> w >> h)) {
      throw std::runtime_error("bad line in " + path + ": " + line);
    }
    auto [it, fresh] = files.try_emplace(file);
    if (fresh) it->second = base::ReadFile(file);
    size_t size = static_cast<size_t>(f.w) * static_cast<size_t>(f.h);
    if ((index + 1) * size > it->second.size()) throw std::runtime_error(fmt::format("{} has no frame {}", file, index));
    f.bytes = it->second.substr(index * size, size);
    f.name = fmt::format("{}#{}", file.substr(file.rfind('/') + 1), index);
    if (x != "-") {
      f.hasFace = true;
      f.fx = std::stod(x);
      f.fy = std::stod(y);
      f.fw = std::stod(w);
      f.fh = std::stod(h);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// A detection in pixels: its box.
struct Box {
  double x, y, w, h;
};

std::vector<Box> ours(facedet::Detector& det, const Frame& f) {
  std::vector<Box> out;
  for (const facedet::Face& face : det.DetectGray(f.pixels(), f.w, f.h))
    out.push_back({face.X * f.w, face.Y * f.h, face.W * f.w, face.H * f.h});
  return out;
}

std::vector<Box> haar(cv::CascadeClassifier& c, const Frame& f, int minNeighbors) {
  cv::Mat m(f.h, f.w, CV_8UC1, const_cast<char*>(f.bytes.data()), static_cast<size_t>(f.w));
  std::vector<cv::Rect> rects;
  std::vector<int> counts;
  int side = std::min(f.w, f.h);
  c.detectMultiScale(m, rects, counts, 1.1, minNeighbors, 0, cv::Size(20, 20), cv::Size(side, side));
  std::vector<Box> out;
  for (const cv::Rect& r : rects) out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  return out;
}

// Whether b is the frame's real face.
bool isTheFace(const Frame& f, const Box& b) {
  if (!f.hasFace) return false;
  double cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  return cx >= f.fx && cx <= f.fx + f.fw && cy >= f.fy && cy <= f.fy + f.fh && b.w >= f.fw / 2 && b.w <= f.fw * 2;
}

struct Tally {
  int frames = 0, withFace = 0, found = 0, falseFaces = 0;
  void add(const Frame& f, const std::vector<Box>& boxes) {
    frames++;
    withFace += f.hasFace;
    bool hit = false;
    for (const Box& b : boxes) {
      if (!hit && isTheFace(f, b)) {
        hit = true;
      } else {
        falseFaces++;
      }
    }
    found += hit;
  }
  std::string text() const {
    return withFace > 0 ? fmt::format("found {:3d}/{:<3d} false faces {:2d}", found, withFace, falseFaces)
                        : fmt::format("{:>16} false faces {:2d}", fmt::format("({} frames)", frames), falseFaces);
  }
};

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double wallSeconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU and wall seconds per frame of fn over the frames, for at least half a
// second of CPU time.
template <typename Fn>
std::pair<double, double> secondsPerFrame(const std::vector<const Frame*>& frames, Fn fn) {
  size_t done = 0;
  double cpu0 = cpuSeconds(), wall0 = wallSeconds(), cpu = 0;
  while (cpu < 0.5) {
    for (const Frame* f : frames) fn(*f);
    done += frames.size();
    cpu = cpuSeconds() - cpu0;
  }
  return {cpu / double(done), (wallSeconds() - wall0) / double(done)};
}

int report(const std::string& haarXML, const std::string& list) {
  std::vector<Frame> frames = readList(list);
  auto det = facedet::NewCascadeFaceDetector();
  cv::CascadeClassifier anchor;
  if (!anchor.load(haarXML)) {
    std::fprintf(stderr, "cannot load %s\n", haarXML.c_str());
    return 1;
  }

  std::vector<std::string> sets;
  std::map<std::string, std::pair<Tally, Tally>> tallies;
  for (const Frame& f : frames) {
    if (!tallies.count(f.set)) sets.push_back(f.set);
    auto& [v, h] = tallies[f.set];
    v.add(f, ours(*det, f));
    h.add(f, haar(anchor, f, 3));
  }
  std::printf("%-10s %-34s %s\n", "frames", "vux (LBP cascade)", "Haar cascade (3 neighbours)");
  Tally allV, allH;
  for (const std::string& s : sets) {
    const auto& [v, h] = tallies[s];
    std::printf("%-10s %-34s %s\n", s.c_str(), v.text().c_str(), h.text().c_str());
    allV.found += v.found, allV.withFace += v.withFace, allV.falseFaces += v.falseFaces;
    allH.found += h.found, allH.withFace += h.withFace, allH.falseFaces += h.falseFaces;
  }
  std::printf("%-10s %-34s %s\n", "all", allV.text().c_str(), allH.text().c_str());

  // Speed on the sampler's frames, in alternating rounds so that both see the
  // same load, in CPU time of this thread (both run on it: the engine's
  // module keeps OpenCV's worker threads off, for the whole process). Other
  // work on the machine only adds time, so each detector's best round is its
  // speed; the ratio of every round shows the spread.
  std::vector<const Frame*> sampler;
  for (const Frame& f : frames) {
    if (f.set == "sampler") sampler.push_back(&f);
  }
  if (sampler.empty()) return 0;
  for (const Frame* f : sampler) ours(*det, *f), haar(anchor, *f, 1);  // warm up
  constexpr int kRounds = 7;
  double bestV = 1e9, bestH = 1e9, bestWallV = 1e9, bestWallH = 1e9;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; round++) {
    auto v = secondsPerFrame(sampler, [&](const Frame& f) { ours(*det, f); });
    auto h = secondsPerFrame(sampler, [&](const Frame& f) { haar(anchor, f, 1); });
    bestV = std::min(bestV, v.first), bestH = std::min(bestH, h.first);
    bestWallV = std::min(bestWallV, v.second), bestWallH = std::min(bestWallH, h.second);
    ratios.push_back(h.first / v.first);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("speed on the %zu sampler frames, best of %d rounds: vux %.0f, Haar %.0f frames per CPU second\n",
              sampler.size(), kRounds, 1 / bestV, 1 / bestH);
  std::printf("vux / Haar: %.2fx (goal >= 2); rounds %.2f to %.2f, median %.2f; wall time %.2fx\n", bestH / bestV,
              ratios.front(), ratios.back(), ratios[ratios.size() / 2], bestWallH / bestWallV);
  return 0;
}

// The faces of every frame, exactly.
std::string facesText(facedet::Detector& det, const std::vector<Frame>& frames, Tally& tally) {
  std::string out;
  for (const Frame& f : frames) {
    std::vector<facedet::Face> faces = det.DetectGray(f.pixels(), f.w, f.h);
    out += f.set + " " + f.name + ":";
    std::vector<Box> boxes;
    for (const facedet::Face& face : faces) {
      out += fmt::format(" {} {} {} {} {}", face.X, face.Y, face.W, face.H, face.Conf);
      boxes.push_back({face.X * f.w, face.Y * f.h, face.W * f.w, face.H * f.h});
    }
    out += "\n";
    if (f.set == "sampler") tally.add(f, boxes);
  }
  return out;
}

int faces(const std::string& list) {
  std::vector<Frame> frames = readList(list);
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  auto det = facedet::NewCascadeFaceDetector();
  Tally one, many;
  std::string text = facesText(*det, frames, one);
  facedet::testing::SetEngineThreads(cores);
  bool same = facesText(*det, frames, many) == text;
  facedet::testing::SetEngineThreads(0);
  std::fputs(text.c_str(), stdout);
  std::fprintf(stderr, "%d core(s): the sampler frames: face %s; engine on 1 thread and on %d: %s\n", cores,
               one.text().c_str(), cores, same ? "same faces" : "DIFFERENT FACES");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report" && argc == 4) return report(argv[2], argv[3]);
    if (mode == "faces" && argc == 3) return faces(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "facebench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: facebench report HAAR_CASCADE_XML LIST | facebench faces LIST\n");
  return 2;
}
