// Small plans built by hand for the compiler's text tests, and the helpers
// that run real ffmpeg over compiled vectors.
#pragma once

#include <string>
#include <vector>

#include "vuro/compile.h"
#include "vuro/plan.h"

namespace vux::vuro::testing {

inline Plan canvas(int64_t W = 1080, int64_t H = 1920, double fps = 30, std::string fit = "contain") {
  Plan p;
  p.W = W;
  p.H = H;
  p.FPS = fps;
  p.Fit = std::move(fit);
  return p;
}

// Adds a source and returns its index.
inline int64_t addSource(Plan& p, std::string path, SourceRole role = RoleMain, double duration = 60,
                         bool audio = true) {
  Source s;
  s.Path = std::move(path);
  s.Role = role;
  s.Probe.Duration = role == RoleStill ? 0 : duration;
  s.Probe.HasAudio = audio && role != RoleStill;
  p.Sources.push_back(s);
  return static_cast<int64_t>(p.Sources.size()) - 1;
}

inline Segment& addCut(Plan& p, int64_t source, double in, double out) {
  Segment s;
  s.SourceIdx = source;
  s.In = in;
  s.Out = out;
  p.Segments.push_back(s);
  return p.Segments.back();
}

inline std::string graphOf(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); i++)
    if (argv[i] == "-filter_complex") return argv[i + 1];
  return "";
}

// ---- real ffmpeg ----

struct StreamInfo {
  int64_t frames = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string rate;  // r_frame_rate, e.g. "30/1"
  bool audio = false;
  double duration = 0;       // of the container
  double videoDuration = 0;  // of the first video stream
  double audioDuration = 0;  // of the first audio stream
};

// Runs ffmpeg with the vector (long graphs through a script file); throws
// with ffmpeg's output on failure. Returns standard error.
std::string runFFmpeg(const std::vector<std::string>& argv);
// Counted frames, size and rate of the first video stream, audio presence.
StreamInfo probeOutput(const std::string& path);
// The probes of media files for the planner (stills by extension).
ProbeMap probeFiles(const std::vector<std::string>& paths);
// ParseText + Normalize.
Plan planScript(const std::string& script, const std::vector<std::string>& media, int64_t W = 320,
                int64_t H = 180, double fps = 25);
// Mean luma (0..255) of the frame at output time t.
double lumaAt(const std::string& path, double t);

}  // namespace vux::vuro::testing
