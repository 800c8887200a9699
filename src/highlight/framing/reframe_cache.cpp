// reframe.json: the faces found in each clip window of one source, so that a
// rerender or a change of framing never samples or detects a window twice.
#include <cmath>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "highlight/framing/framing.h"

namespace vux::facedet {

VUX_JSON_RECORD(Face, json::Field("X", &Face::X), json::Field("Y", &Face::Y), json::Field("W", &Face::W),
                json::Field("H", &Face::H), json::Field("Conf", &Face::Conf));

}  // namespace vux::facedet

namespace vux::highlight {

VUX_JSON_RECORD(FrameFaces, json::Field("t", &FrameFaces::T),
                json::Field("faces", &FrameFaces::Faces, json::kNullWhenEmpty));
VUX_JSON_RECORD(reframeWindow, json::Field("start", &reframeWindow::Start), json::Field("end", &reframeWindow::End),
                json::Field("frames", &reframeWindow::Frames));

namespace {

struct reframeFile {
  std::string SourceKey;
  std::string Detector;
  int64_t SampleW = 0;
  std::vector<reframeWindow> Windows;
};
VUX_JSON_RECORD(reframeFile, json::Field("sourceKey", &reframeFile::SourceKey),
                json::Field("detector", &reframeFile::Detector), json::Field("sampleW", &reframeFile::SampleW),
                json::Field("windows", &reframeFile::Windows));

bool unitInterval(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

// A cached window is used in place of detection, so it must hold what the
// sampler and the detector could have produced: frame times from the
// window's start to at most a second past its end (one frame per second),
// and boxes inside the frame. Anything else means the file was damaged or
// written by something else, and the whole file is dropped.
bool plausible(const reframeWindow& w) {
  constexpr double slack = 1e-9;
  if (!std::isfinite(w.Start) || !std::isfinite(w.End) || w.Start < 0 || !(w.End > w.Start)) return false;
  for (const FrameFaces& fr : w.Frames) {
    if (!std::isfinite(fr.T) || fr.T < w.Start || fr.T > w.End + 1) return false;
    for (const facedet::Face& f : fr.Faces) {
      if (!unitInterval(f.X) || !unitInterval(f.Y) || !unitInterval(f.W) || !unitInterval(f.H)) return false;
      if (f.X + f.W > 1 + slack || f.Y + f.H > 1 + slack || !std::isfinite(f.Conf)) return false;
    }
  }
  return true;
}

}  // namespace

std::string windowKey(double start, double end) { return fmt::format("{:.3f}|{:.3f}", start, end); }

void writeCacheAtomic(const std::string& path, std::string_view bytes) {
  try {
    base::WriteFileAtomic(path, bytes, 0600);
  } catch (const std::exception&) {
    // The faces stay in memory; the next run detects this window again.
  }
}

ReframeCache::ReframeCache(std::string path, const std::string& source)
    : SourceKey(loudnessKey(source)), Detector(facedet::kDetectorID), path_(std::move(path)) {
  if (path_.empty()) return;
  reframeFile f;
  try {
    json::Unmarshal(base::ReadFile(path_), f);
  } catch (const std::exception&) {
    return;
  }
  if (f.SourceKey != SourceKey || f.Detector != Detector || f.SampleW != SampleW) return;
  for (const reframeWindow& w : f.Windows) {
    if (!plausible(w)) return;
  }
  Windows = std::move(f.Windows);
  for (size_t i = 0; i < Windows.size(); i++) index_[windowKey(Windows[i].Start, Windows[i].End)] = i;
}

std::optional<std::vector<FrameFaces>> ReframeCache::get(double start, double end) const {
  auto it = index_.find(windowKey(start, end));
  if (it == index_.end()) return std::nullopt;
  return Windows[it->second].Frames;
}

void ReframeCache::put(const std::vector<FrameFaces>& frames, double start, double end) {
  index_[windowKey(start, end)] = Windows.size();
  Windows.push_back({start, end, frames});
  if (path_.empty()) return;
  std::string text;
  try {
    text = json::MarshalIndent(reframeFile{SourceKey, Detector, SampleW, Windows}, "", "  ");
  } catch (const std::exception&) {
    return;
  }
  writeCacheAtomic(path_, text);
}

}  // namespace vux::highlight
