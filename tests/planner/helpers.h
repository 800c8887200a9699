// Shared helpers of the planner tests: probes of made-up media and plans
// built from script text through the real parser.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "vuro/plan.h"
#include "vuro/script.h"

namespace vux::vuro::plantest {

inline MediaProbe video(double seconds, int64_t w = 1920, int64_t h = 1080, double fps = 30,
                        bool audio = true) {
  MediaProbe p;
  p.Duration = seconds;
  p.W = w;
  p.H = h;
  p.FPS = fps;
  p.HasAudio = audio;
  p.VideoCodec = "h264";
  if (audio) p.AudioCodec = "aac";
  return p;
}

inline MediaProbe image(int64_t w = 1200, int64_t h = 800) {
  MediaProbe p;
  p.W = w;
  p.H = h;
  p.VideoCodec = "png";
  return p;
}

inline MediaProbe audio(double seconds) {
  MediaProbe p;
  p.Duration = seconds;
  p.HasAudio = true;
  p.AudioCodec = "mp3";
  return p;
}

struct Options {
  int64_t w = 0;
  int64_t h = 0;
  std::string fit;
  double fps = 0;
};

inline Plan plan(std::string_view script, const ProbeMap& probes, const Options& o = {}) {
  return Normalize(ParseText(script, "t.vuro"), probes, o.w, o.h, o.fit, o.fps);
}

// The planner's error text, or "" when the script plans.
inline std::string planError(std::string_view script, const ProbeMap& probes,
                             const Options& o = {}) {
  try {
    plan(script, probes, o);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A scene line: id, frames at fps, layout, photo paths.
inline std::string scene(std::string_view id, int frames, int fps, std::string_view layout,
                         std::initializer_list<std::string_view> photos) {
  std::string json = "[";
  for (auto p : photos) {
    if (json.size() > 1) json += ",";
    json += "{\\\"path\\\":\\\"" + std::string(p) + "\\\"}";
  }
  json += "]";
  return "scene \"" + std::string(id) + "\" frames=" + std::to_string(frames) +
         " fps=" + std::to_string(fps) + " layout=" + std::string(layout) + " photos=\"" + json +
         "\"\n";
}

}  // namespace vux::vuro::plantest
