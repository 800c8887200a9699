// vux media edit render over a script that uses every photo-scene
// statement, with media named by paths relative to the script.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/files.h"
#include "scenes/scenes.h"
#include "support/blackbox.h"
#include "vuro/scene.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;

// Builds a project in a scratch home, writes one script that chains the statements, renders it
// through the command line and checks the JSON reply, the video's stream facts and the directory
// left behind.
TEST(SceneRenderCliTest, EditRenderDrawsScenesJoinsPropsPlatesAndPrints) {
  testsupport::BlackBox box;
  const std::string proj = box.Home() + "/proj";
  base::MkdirAll(proj + "/media", 0755);
  // Copies a fixture into the project's media directory and returns its name relative to
  // edit.vuro. The script holds only such names, so the render works only if they are resolved
  // against the script's directory.
  auto put = [&](const std::string& from, const std::string& name) {
    base::CopyFile(from, proj + "/media/" + name);
    return "media/" + name;
  };
  std::vector<ScenePhoto> contact;
  for (int k = 1; k <= 4; k++) contact.push_back({.Path = put(fx().photo(k), fmt::format("p{}.png", k)), .Frame = "fill"});
  const std::string atlas = put(fx().atlas(), "atlas.png");
  auto prop = [&](const std::string& action) {
    return SceneProp{.ID = action, .Path = atlas, .Action = action, .StartFrame = 0, .Frames = 30, .X = 0.3, .Y = 0.6,
                     .Size = 0.2, .Layer = "front", .Columns = 2, .Rows = 2, .Count = 4};
  };
  // A Beat Sheet with its own schedule: reveals every 3 frames, then the
  // last three photos full.
  std::vector<SheetEvent> events;
  // Reveals start at frames 0, 3, 6 and 9, then photos 1, 2 and 3 go full at 12, 18 and 24, all
  // within the scene's 30 frames.
  for (int64_t k = 0; k < 4; k++) events.push_back({.Photo = k, .StartFrame = 3 * k});
  for (int64_t k = 0; k < 3; k++) events.push_back({.Photo = 1 + k, .StartFrame = 12 + 6 * k, .Full = true});
  // The put calls inside this expression copy their files while the string is built, so the media
  // exists before the script is run. The last line names p4.png directly and relies on the loop
  // above having copied it. Scene "f" shows contact[1], a photo of scene "c", which gives
  // hero-expand a shared photo to grow.
  const std::string script =
      "presentation instant image=\"" + put(fx().background(), "bg.png") + "\" tilt=3 animation=fade\n" +
      fmt::format("scene \"c\" frames=30 fps=30 layout=contact photos={} props={}\n", quoted(photosJSON(contact)),
                  quoted(propsJSON({prop("fly")}))) +
      "join after=\"c\" effect=hero-expand frames=6 impact=3 fps=30\n" +
      fmt::format("scene \"f\" frames=30 fps=30 layout=full photos={}\n", quoted(photosJSON({contact[1]}))) +
      "join after=\"f\" effect=fadeblack frames=6 impact=3 fps=30\n" +
      fmt::format("scene \"b\" frames=60 fps=30 layout=billboard photos={} subject={}\n",
                  quoted(photosJSON({contact[2]})),
                  quoted(subjectJSON({.Path = put(fx().plate(), "plate.mp4"), .Frames = 60, .FPS = 30}))) +
      fmt::format("clip \"{}\" 0 1 id=k frames=30 fps=30 props={}\n", put(fx().video(30), "clip.mp4"),
                  quoted(propsJSON({prop("hop")}))) +
      fmt::format("scene \"s\" frames=30 fps=30 layout=beat-sheet photos={} events={}\n", quoted(photosJSON(contact)),
                  quoted(eventsJSON(events))) +
      "still \"media/p4.png\" for 1\n";
  base::WriteFile(proj + "/edit.vuro", script, 0644);

  auto r = box.Run({"media", "edit", "render", proj + "/edit.vuro", "-o", proj + "/out.mp4", "--width", "160", "--height",
                    "90"});
  // Stops here on failure, since the output could not be parsed as JSON.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto res = nlohmann::json::parse(r.out);
  // 210 frames of pieces less two joins of 6.
  EXPECT_NEAR(res["durationSec"].get<double>(), 6.6, 1e-9);
  // Four scenes, one clip and one still; joins are not counted as segments.
  EXPECT_EQ(res["segments"], 6);
  StreamInfo info = probeOutput(proj + "/out.mp4");
  // 30 + 30 + 60 + 30 + 30 + 30 = 210 frames, less 2 x 6 for the overlaps, and 198 / 30 is the 6.6
  // s above.
  EXPECT_EQ(info.frames, 198);
  EXPECT_EQ(info.width, 160);
  EXPECT_EQ(info.height, 90);
  EXPECT_EQ(info.rate, "30/1");
  EXPECT_TRUE(info.audio);
  // No graph script is left beside the output.
  EXPECT_TRUE(base::filepath::Glob(proj + "/vuro-graph-*").empty());
}

}  // namespace
}  // namespace vux::vuro
