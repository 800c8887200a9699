// Small builders of reel plans and scenes for the reel tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/errors.h"
#include "vuro/reels/reel.h"

namespace vux::vuro::testing {

// A dur of 0 leaves the length to the reel builder; the sync tests see such a scene come out at 90
// frames at 30 fps.
inline ReelScene Photo(std::string path, std::string role = "", double dur = 0) {
  ReelScene s;
  s.Path = std::move(path);
  s.Role = std::move(role);
  s.Dur = dur;
  return s;
}

// Dur stays unset because the window gives the length: in 0.5 and out 1.5 seconds play as 30
// frames at 30 fps.
inline ReelScene Video(std::string path, double in, double out, bool muted = false) {
  ReelScene s;
  s.Kind = "video";
  s.Path = std::move(path);
  s.SourceInS = in;
  s.SourceOutS = out;
  s.Muted = muted;
  return s;
}

inline ReelPlan Plan(std::string mood, std::vector<ReelScene> scenes, int64_t fps = 30) {
  ReelPlan p;
  p.FPS = fps;
  p.Mood = std::move(mood);
  p.Scenes = std::move(scenes);
  return p;
}

using testsupport::ErrorOf;

// The lines of a text (no trailing empty line).
inline std::vector<std::string> Lines(const std::string& text) {
  // "a\n\nb" gives "a", "" and "b". Without a final newline nl becomes the text's size, so at
  // moves past the end and the loop stops.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace vux::vuro::testing
