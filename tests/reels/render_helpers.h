// Rendering built scripts with `vux media edit render` (the real binary and
// the real ffmpeg) on a tiny portrait canvas, and probing what came out.
#pragma once

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux::vuro::testing {

// The media every reel render uses, made once per test binary: three photos,
// two 2-second videos with sound (25 fps) and a 6-second music bed.
struct ReelMedia {
  testsupport::ProcessTempDir dir{"vux-reel-media-*"};
  ReelMedia() {
    namespace m = testsupport::media;
    m::Image(dir.path(), "a.png");
    m::Image(dir.path(), "b.jpg", 240, 320);
    m::Image(dir.path(), "c.png", 320, 320);
    m::Video(dir.path(), {}, "v1.mp4");
    m::Video(dir.path(), {2, 240, 320, 30, true}, "v2.mp4");
    m::Music(dir.path(), 6, "bed.wav");
  }
  // Copies the media into dir, where the script refers to them by name.
  void CopyTo(const std::string& to) const {
    for (const char* f : {"a.png", "b.jpg", "c.png", "v1.mp4", "v2.mp4", "bed.wav"})
      base::CopyFile(dir.path() + "/" + f, to + "/" + f);
  }
};
inline ReelMedia& reelMedia() {
  static ReelMedia* m = new ReelMedia();
  return *m;
}

struct Rendered {
  int exit_code = -1;
  std::string error;  // the error envelope's text on failure
  double duration = 0;
  int64_t frames = 0;
  double fps = 0;
  int width = 0, height = 0;
  bool audio = false;
};

// Writes text as reel.vuro beside a copy of the media and renders it at
// 180x320.
inline Rendered RenderScript(const std::string& text) {
  testsupport::BlackBox box;
  std::string dir = box.Home() + "/reel";
  base::MkdirAll(dir, 0755);
  reelMedia().CopyTo(dir);
  base::WriteFile(dir + "/reel.vuro", text, 0644);
  std::string out = dir + "/out.mp4";
  testsupport::BlackBoxResult r =
      box.Run({"media", "edit", "render", dir + "/reel.vuro", "-o", out, "--width", "180", "--height", "320"});
  Rendered res;
  res.exit_code = r.exit_code;
  if (r.exit_code != 0) {
    try {
      res.error = json::Parse(r.err.substr(r.err.rfind('{'))).value("error", "");
    } catch (const std::exception&) {
      res.error = r.err;
    }
    return res;
  }
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries",
            "stream=codec_type,width,height,nb_frames,avg_frame_rate:format=duration", "-of", "json", out};
  json::Value v = json::Parse(base::Run(o).out);
  res.duration = std::stod(v["format"]["duration"].get<std::string>());
  for (const auto& s : v["streams"]) {
    if (s["codec_type"] == "video") {
      res.width = s["width"].get<int>();
      res.height = s["height"].get<int>();
      res.frames = std::stoll(s["nb_frames"].get<std::string>());
      std::string rate = s["avg_frame_rate"].get<std::string>();
      size_t slash = rate.find('/');
      res.fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
    }
    if (s["codec_type"] == "audio") res.audio = true;
  }
  return res;
}

// The render of text lasts seconds: frame count at the output rate (within
// frameSlack frames), and the container's duration.
inline void ExpectRendered(const Rendered& r, double seconds, const std::string& what, double frameSlack = 1) {
  ASSERT_EQ(r.exit_code, 0) << what << ": " << r.error;
  EXPECT_EQ(r.width, 180) << what;
  EXPECT_EQ(r.height, 320) << what;
  EXPECT_TRUE(r.audio) << what;
  EXPECT_NEAR(static_cast<double>(r.frames), seconds * r.fps, frameSlack) << what;
  EXPECT_NEAR(r.duration, seconds, 0.1) << what;
}

}  // namespace vux::vuro::testing
