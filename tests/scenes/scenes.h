// Plans with photo scenes built by hand for the scene writers' text tests,
// and the picture checks of the real renders: frames compared with small
// reference images kept in tests/scenes/golden (VUX_UPDATE_GOLDEN=1 writes
// them anew).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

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
