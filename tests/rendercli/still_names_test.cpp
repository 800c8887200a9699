// Stills whose names, or whose folders' names, spell an ffmpeg image
// sequence ("%03d"): every road reads the file named, never its numbered
// namesake. The namesakes are another colour, so a frame shows which file
// was read.
#include <array>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/media.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;

void solid(const std::string& path, const std::string& colour, int w = 320, int h = 180) {
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
            "color=c=" + colour + ":s=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1", "-update",
            "1", path};
  base::Run(o);
}

// The mean colour (R, G, B) of a w x h box at (x, y) of the frame at time t.
std::array<int, 3> pixelAt(const std::string& path, double t, int x = -1, int y = -1) {
  base::RunOptions o;
  std::string crop = x < 0 ? "scale=1:1:flags=area" : "crop=8:8:" + std::to_string(x) + ":" + std::to_string(y) +
                                                          ",scale=1:1:flags=area";
  o.argv = {testsupport::media::FFmpeg(), "-v", "error", "-ss", std::to_string(t), "-i", path, "-frames:v", "1",
            "-vf", crop, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"};
  std::string px = base::Run(o).out;
  if (px.size() < 3) return {-1, -1, -1};
  return {static_cast<unsigned char>(px[0]), static_cast<unsigned char>(px[1]), static_cast<unsigned char>(px[2])};
}

bool isRed(const std::array<int, 3>& c) { return c[0] > 180 && c[1] < 70 && c[2] < 70; }
bool isGreen(const std::array<int, 3>& c) { return c[1] > 90 && c[0] < 70 && c[2] < 70; }

// A working folder whose name holds "%03d" beside the folder that name
// spells for frame 1, each with a "plain.png": green in the folder named,
// blue in its namesake. In the folder, "p%03d.png" is red and "p001.png"
// blue.
struct Folder {
  std::string dir;
  explicit Folder(const std::string& home) {
    dir = home + "/wd 'x;[y]%03d:z";
    const std::string namesake = home + "/wd 'x;[y]001:z";
    base::MkdirAll(dir, 0755);
    base::MkdirAll(namesake, 0755);
    solid(dir + "/plain.png", "green");
    solid(namesake + "/plain.png", "blue");
    solid(dir + "/p%03d.png", "red");
    solid(dir + "/p001.png", "blue");
    base::CopyFile(testsupport::media::Video(dir, {.seconds = 2}, "clip.mp4"), dir + "/clip.mp4");
  }
};

TEST(StillNames, EditRenderReadsTheStillsNamed) {
  BlackBox box;
  Folder f(box.Home());
  BlackBoxOptions here;
  here.dir = f.dir;
  struct {
    std::string script;
    std::vector<std::pair<double, bool (*)(const std::array<int, 3>&)>> frames;
  } cases[] = {
      // Stills, their probe and the canvas they give.
      {"still \"p%03d.png\" for 0.6 motion=none\nstill \"plain.png\" for 0.6 motion=none\n",
       {{0.3, isRed}, {0.9, isGreen}}},
      // An image insert and an image overlay over a video.
      {"source \"clip.mp4\"\ncut 0 1.6\ninsert \"p%03d.png\" at 0.1 for 0.6\n"
       "overlay \"plain.png\" from 0.9 for 0.6 pos=center scale=1\n",
       {{0.4, isRed}, {1.2, isGreen}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string script = f.dir + "/edit" + std::to_string(n) + ".vuro";
    const std::string out = f.dir + "/out" + std::to_string(n++) + ".mp4";
    base::WriteFile(script, c.script, 0644);
    BlackBoxResult r = box.Run({"media", "edit", "render", script, "-o", out}, here);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::Parse(r.out)["width"], 320);
    for (const auto& [t, want] : c.frames) {
      auto colour = pixelAt(out, t);
      EXPECT_TRUE(want(colour)) << t << ": " << colour[0] << "," << colour[1] << "," << colour[2];
    }
  }
  // A presentation background behind an instant print: its corner.
  const std::string script = f.dir + "/print.vuro";
  base::WriteFile(script, "presentation instant image=\"p%03d.png\" tilt=0 animation=none\nstill \"plain.png\" for 1\n",
                  0644);
  BlackBoxResult r = box.Run({"media", "edit", "render", script, "-o", f.dir + "/print.mp4"}, here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto corner = pixelAt(f.dir + "/print.mp4", 0.5, 2, 2);
  EXPECT_TRUE(isRed(corner)) << corner[0] << "," << corner[1] << "," << corner[2];
}

TEST(StillNames, VisualizeCoverAndCollageReadTheStillsNamed) {
  BlackBox box;
  Folder f(box.Home());
  BlackBoxOptions here;
  here.dir = f.dir;
  const std::string tone = testsupport::media::Tone(f.dir, 1, 440, "tone.wav");
  BlackBoxResult r = box.Run({"media", "visualize", "tone.wav", "--cover", "p%03d.png", "--output", "viz.mp4",
                              "--width", "320", "--height", "180"},
                             here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto c = pixelAt(f.dir + "/viz.mp4", 0.5, 156, 60);
  EXPECT_TRUE(isRed(c)) << c[0] << "," << c[1] << "," << c[2];

  r = box.Run({"media", "collage", "p%03d.png", "plain.png", "--output", "collage.mp4", "--width", "320", "--height",
               "180", "--seconds-per-photo", "0.5", "--transition", "0", "--no-kenburns"},
              here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (auto [t, want] : {std::pair{0.25, &isRed}, std::pair{0.75, &isGreen}}) {
    auto colour = pixelAt(f.dir + "/collage.mp4", t);
    EXPECT_TRUE(want(colour)) << t << ": " << colour[0] << "," << colour[1] << "," << colour[2];
  }
}

}  // namespace
}  // namespace vux
