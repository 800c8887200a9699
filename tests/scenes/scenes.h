// Plans with photo scenes built by hand for the scene writers' text tests,
// and the picture checks of the real renders: frames compared with small
// reference images kept in tests/scenes/golden (VUX_UPDATE_GOLDEN=1 writes
// them anew).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "compile/plans.h"
#include "vuro/compile/scenes.h"

namespace vux::vuro::testing {

// A photo scene as the next segment: one still source per photo (size w x h
// for its aspect), frames at fps.
struct ScenePhotoSpec {
  std::string path;
  int64_t w = 0;
  int64_t h = 0;
};
Segment& addScene(Plan& p, const std::string& id, const std::string& layout, const std::vector<ScenePhotoSpec>& photos,
                  int64_t frames, int64_t fps);

// The graph text of segment i written by the join graph's scene dispatch.
std::string sceneText(const Plan& p, int64_t i);

// Media made on first use, once per test process, in one directory that
// lives as long as the process.
class Fixtures {
 public:
  const std::string& dir();
  // Photo k (1..6): testsrc2 in its own hue and aspect (PNG).
  std::string photo(int k);
  // A 2 x 2 atlas of 32 px cells.
  std::string atlas();
  // A subject plate: 2 s at 30 fps, 90 x 320, picture over mask.
  std::string plate();
  std::string background();       // 320 x 180 PNG
  std::string backgroundVideo();  // 3 s, 160 x 90, 25 fps, no sound
  std::string video(int fps);     // 2 s, 160 x 90, with sound
  std::string music();            // 4 s WAV
  // A copy of a fixture under another name in the directory.
  std::string copy(const std::string& path, const std::string& name);

 private:
  std::string make(const std::string& name, std::vector<std::string> args);
  std::unique_ptr<base::TempDir> tmp_;
  std::map<std::string, std::string> made_;
};
Fixtures& fx();

// ---- pictures ----

// An RGB picture (rgb24, row-major).
struct Picture {
  int64_t w = 0;
  int64_t h = 0;
  std::vector<unsigned char> rgb;
};

// Frames of a w x h video, decoded exactly (no seek) in one pass.
std::map<int64_t, Picture> framesOf(const std::string& video, int64_t w, int64_t h, const std::set<int64_t>& frames);
// An image file or image bytes of w x h decoded by ffmpeg.
Picture imageFile(const std::string& path, int64_t w, int64_t h);
Picture imageBytes(const std::string& bytes, int64_t w, int64_t h);

// How far apart two pictures of one size are: the mean absolute difference
// over all samples, and the largest mean over 8 x 8 blocks (which catches a
// small shape that moved or went missing).
struct PictureDiff {
  double mean = 0;
  double worstBlock = 0;
};
PictureDiff compare(const Picture& a, const Picture& b);

// Compares a frame with tests/scenes/golden/NAME.png (writes the reference
// instead under VUX_UPDATE_GOLDEN=1). A gtest failure names the frame when
// it differs by more than the tolerance.
void expectGolden(const Picture& frame, const std::string& name);

// The JSON text as one quoted option value of an edit script.
std::string quoted(const std::string& json);

}  // namespace vux::vuro::testing
