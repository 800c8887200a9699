// Real renders of photo scenes: edit scripts over small generated photos,
// planned, compiled and run through ffmpeg. Each render is checked for its
// frame count, size and sound, a few of its frames against the reference
// images in golden/, and the preview frame at a few times against the
// render's own frame at that time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "scenes/scenes.h"
#include "support/media.h"
#include "vuro/compile/preview.h"
#include "vuro/scene.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
namespace media = vux::testsupport::media;

ScenePhoto photo(int k, std::string frame = "", std::string motion = "") {
  return ScenePhoto{.Path = fx().photo(k), .Frame = std::move(frame), .Motion = std::move(motion)};
}

std::string scene(const std::string& id, const std::string& layout, int frames, const std::vector<ScenePhoto>& photos,
                  const std::string& extra = "", int fps = 25) {
  return fmt::format("scene \"{}\" frames={} fps={} layout={} photos={}{}\n", id, frames, fps, layout,
                     quoted(photosJSON(photos)), extra);
}

std::string join(const std::string& after, const std::string& effect, int frames, const std::string& extra = "",
                 int fps = 25) {
  return fmt::format("join after=\"{}\" effect={} frames={} impact={} fps={}{}\n", after, effect, frames, frames / 2, fps,
                     extra);
}

SceneProp prop(const std::string& id, const std::string& action, const std::string& layer, int start, int frames) {
  return SceneProp{.ID = id, .Path = fx().atlas(), .Action = action, .StartFrame = start, .Frames = frames, .X = 0.5,
                   .Y = 0.55, .Size = 0.25, .Layer = layer, .Columns = 2, .Rows = 2, .Count = 4};
}

std::string props(const std::vector<SceneProp>& list) { return " props=" + quoted(propsJSON(list)); }

// Every file a script may name, for the planner's probes.
std::vector<std::string> allMedia() {
  std::vector<std::string> m;
  for (int k = 1; k <= 6; k++) m.push_back(fx().photo(k));
  return m;
}

enum class Strategy { Simple, Window, Whole };

class SceneRenderTest : public ::testing::Test {
 protected:
  // Renders the plan and checks length, size, rate and sound.
  std::string render(const Plan& plan, const std::string& name) {
    const std::string out = fx().dir() + "/" + name + ".mp4";
    runFFmpeg(CompileArgs(plan, {.OutPath = out}));
    StreamInfo info = probeOutput(out);
    EXPECT_EQ(info.frames, std::llround(plan.OutputDuration() * plan.FPS)) << name;
    EXPECT_EQ(info.width, plan.W) << name;
    EXPECT_EQ(info.height, plan.H) << name;
    EXPECT_EQ(info.rate, fmt::format("{}/1", std::llround(plan.FPS))) << name;
    EXPECT_TRUE(info.audio) << name;
    return out;
  }

  struct Preview {
    int64_t frame;
    Strategy strategy;
  };

  // Compares frames of the render with their reference images, and the
  // preview at the time of a frame (on the frame grid) with the render's
  // own frame there. All frames are decoded in one pass.
  void checkFrames(const Plan& plan, const std::string& video, const std::map<int64_t, std::string>& golden,
                   const std::vector<Preview>& previews) {
    std::set<int64_t> wanted;
    for (const auto& [n, name] : golden) wanted.insert(n);
    for (const auto& pv : previews)
      for (int64_t k = pv.frame - 1; k <= pv.frame + 1; k++)
        if (k >= 0) wanted.insert(k);
    const auto frames = framesOf(video, plan.W, plan.H, wanted);
    for (const auto& [n, name] : golden) expectGolden(frames.at(n), name);
    for (const auto& pv : previews) expectPreview(plan, frames, pv.frame, pv.strategy);
  }

  void expectPreview(const Plan& plan, const std::map<int64_t, Picture>& frames, int64_t n, Strategy strategy) {
    const double t = static_cast<double>(n) / plan.FPS;
    const std::vector<std::string> argv = FrameArgs(plan, "", "", 0, 0, t);
    const std::string graph = graphOf(argv);
    switch (strategy) {
      case Strategy::Simple:
        EXPECT_EQ(std::count(argv.begin(), argv.end(), "-an"), 0) << "frame " << n;
        break;
      case Strategy::Window:
        EXPECT_THAT(graph, ::testing::EndsWith("[preview]")) << "frame " << n;
        EXPECT_THAT(graph, ::testing::Not(::testing::HasSubstr("anullsink"))) << "frame " << n;
        break;
      case Strategy::Whole:
        EXPECT_THAT(graph, ::testing::HasSubstr("anullsink")) << "frame " << n;
        break;
    }
    auto ext = ExternalizeFilterGraph(argv);
    base::RunOptions o;
    o.argv = {media::FFmpeg(), "-nostdin"};
    o.argv.insert(o.argv.end(), ext.Args.begin(), ext.Args.end());
    o.timeout = std::chrono::seconds(120);
    base::RunResult r = base::RunUnchecked(o);
    ext.Cleanup();
    ASSERT_TRUE(r.success()) << r.err;
    ASSERT_GT(r.out.size(), 100u) << "no JPEG for frame " << n;
    EXPECT_EQ(static_cast<unsigned char>(r.out[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(r.out[1]), 0xD8);
    // JPEG and H.264 both lose detail, so the pictures are close, not equal;
    // where the picture moves, no neighbouring frame may be closer.
    const Picture preview = imageBytes(r.out, plan.W, plan.H);
    const PictureDiff d = compare(preview, frames.at(n));
    EXPECT_LE(d.mean, 8.0) << "preview of frame " << n;
    EXPECT_LE(d.worstBlock, 40.0) << "preview of frame " << n;
    for (int64_t k : {n - 1, n + 1}) {
      if (!frames.count(k)) continue;
      EXPECT_LE(d.mean, compare(preview, frames.at(k)).mean + 0.05) << "preview of frame " << n << " is frame " << k;
    }
  }
};

TEST_F(SceneRenderTest, GalleryStackAndSplitWithTheirJoins) {
  ScenePhoto focused = photo(1, "fill");
  focused.Focus = Point{0.3, 0.4};
  const std::string script = scene("g1", "gallery", 25, {photo(1)}) + join("g1", "push", 6, " direction=left") +
                             scene("g2", "gallery", 25, {photo(2)}) + join("g2", "card-deal", 6, " direction=up") +
                             scene("s1", "stack", 25, {photo(1), photo(3), photo(4)}) +
                             join("s1", "card-deal", 6, " direction=right") +
                             scene("s2", "stack", 25, {photo(5), photo(6, "fill")}) + join("s2", "xfade", 5) +
                             scene("sp", "split", 25, {focused, photo(4, "fill", "zoom")});
  Plan p = planScript(script, allMedia(), 160, 90, 25);
  ASSERT_EQ(p.Joins.size(), 4u);
  const std::string out = render(p, "gallery-stack-split");
  // Scenes start at frames 0, 19, 38, 57, 77; 102 frames in all.
  checkFrames(p, out, {{10, "gallery"}, {22, "gallery-walk"}, {41, "card-deal-in"}, {60, "card-deal-stacks"}, {90, "split"}},
              {{22, Strategy::Window}, {60, Strategy::Window}, {90, Strategy::Window}});
}

TEST_F(SceneRenderTest, ContactSheetsAndReveals) {
  std::vector<ScenePhoto> four = {photo(1, "fill"), photo(2, "fill"), photo(3, "fill"), photo(4, "fill")};
  std::vector<ScenePhoto> six = {photo(1), photo(2), photo(3), photo(4), photo(5), photo(6)};
  const std::string script = scene("c1", "contact", 30, four) + join("c1", "hero-expand", 6) +
                             scene("f1", "full", 25, {photo(2, "fill")}) + join("f1", "fadeblack", 6) +
                             scene("c2", "contact", 30, six) + join("c2", "snap-zoom", 6) +
                             scene("sp", "split", 25, {photo(3, "fill"), photo(4, "fill")}) +
                             join("sp", "panel-reveal", 6, " source=1") + scene("f2", "full", 25, {photo(4, "fill")});
  Plan p = planScript(script, allMedia(), 160, 90, 25);
  ASSERT_EQ(p.RevealPhoto(0), 1);
  ASSERT_EQ(p.RevealPhoto(3), 1);
  const std::string out = render(p, "contact-reveal");
  // Scenes start at 0, 24, 43, 67, 86; 111 frames. The reveals run over
  // frames 24..29 and 86..91.
  checkFrames(p, out, {{6, "contact-flip"}, {27, "hero-expand"}, {40, "fade-black"}, {55, "contact-six"}, {89, "panel-reveal"}},
              {{27, Strategy::Window}, {55, Strategy::Window}});
}

TEST_F(SceneRenderTest, BeatSheetBillboardPushDriftAndInstant) {
  const std::string script = "presentation instant background=\"#203040\" tilt=4 animation=fade\n" +
                             scene("b1", "beat-sheet", 50, {photo(1), photo(2), photo(3), photo(4)}) +
                             join("b1", "wipe", 5, " direction=up") + scene("bb", "billboard", 25, {photo(2, "fill")}) +
                             join("bb", "snap-zoom", 5) + scene("pd", "push-drift", 25, {photo(3)}) +
                             join("pd", "cut", 0) + scene("in", "instant", 25, {photo(4, "fill")});
  Plan p = planScript(script, allMedia(), 160, 90, 25);
  ASSERT_EQ(p.Segments[0].Composition->Events.size(), 7u);
  const std::string out = render(p, "sheet-billboard-instant");
  // Beat Sheet reveals at 0, 8, 16, 24, full shots at 32, 38, 44; then the
  // Billboard from 45, push-drift from 65, the instant print from 90.
  checkFrames(p, out, {{20, "beat-sheet-grid"}, {40, "beat-sheet-full"}, {47, "wipe-up"}, {58, "billboard"}, {75, "push-drift"}, {100, "instant-fade"}},
              {{58, Strategy::Window}, {100, Strategy::Window}});
}

TEST_F(SceneRenderTest, PropsOnClipsAndScenes) {
  SceneProp fly = prop("fly", "fly", "front", 0, 30);
  fly.Flip = true;
  fly.Card = true;
  SceneProp slideUp = prop("up", "slide-up", "front", 5, 25);
  slideUp.AspectRatio = 2;
  const std::string script =
      fmt::format("clip \"{}\" 0 1.2 id=c1 frames=30 fps=25", fx().video(25)) +
      props({fly, prop("hop", "hop", "front", 5, 20)}) + "\n" +
      scene("f1", "full", 30, {photo(1, "fill")}, props({prop("peek", "peek", "front", 0, 25), prop("hold", "hold", "behind", 0, 30)})) +
      scene("i1", "instant", 30, {photo(2)}, props({prop("right", "slide-right", "behind", 0, 30), slideUp})) +
      scene("g1", "gallery", 25, {photo(3)},
            props({prop("wave", "wave", "behind", 0, 25), prop("down", "slide-down", "front", 0, 25),
                   prop("left", "slide-left", "front", 3, 20)})) +
      scene("pd", "push-drift", 25, {photo(4)}, props({prop("fade", "fade", "front", 0, 25), prop("hb", "hold", "behind", 0, 10)}));
  std::vector<std::string> m = allMedia();
  m.push_back(fx().atlas());
  m.push_back(fx().video(25));
  Plan p = planScript(script, m, 160, 90, 25);
  ASSERT_EQ(p.Segments.size(), 5u);
  ASSERT_TRUE(p.Joins.empty());
  const std::string out = render(p, "props");
  // Pieces start at frames 0, 30, 60, 90, 115; 140 frames.
  // Composed without transitions: the whole render graph.
  checkFrames(p, out, {{12, "props-clip"}, {42, "props-full"}, {78, "props-instant"}, {100, "props-gallery"}, {125, "props-push-drift"}},
              {{78, Strategy::Whole}});
}

TEST_F(SceneRenderTest, SubjectPlateAndBillboardClip) {
  // Clips 0 and 1 are one shot, the subject scene is segment 2, and clips 3
  // and 4 make shot 2: the plate's mask and the shot's sound are both
  // "[sa2]", which the graph links in turn.
  const std::string v = fx().video(30);
  const std::string script =
      fmt::format("presentation instant image=\"{}\"\n", fx().background()) +
      fmt::format("clip \"{0}\" 0 0.5\nclip \"{0}\" 0.5 1\n", v) +
      scene("s1", "billboard", 60, {photo(1, "fill")},
            " subject=" + quoted(subjectJSON(SubjectPlate{.Path = fx().plate(), .Frames = 60, .FPS = 30})) +
                props({prop("hold", "hold", "behind", 0, 60)}),
            30) +
      join("s1", "xfade", 6, "", 30) + fmt::format("clip \"{0}\" 1 1.5\nclip \"{0}\" 1.5 2\n", v) +
      fmt::format("clip \"{}\" 0 1.2 id=c1 frames=36 fps=30 layout=billboard", v) +
      props({prop("fly", "fly", "front", 0, 36)}) + "\n";
  std::vector<std::string> m = allMedia();
  for (const auto& f : {fx().atlas(), v, fx().plate(), fx().background()}) m.push_back(f);
  Plan p = planScript(script, m, 90, 160, 30);
  ASSERT_EQ(p.Segments.size(), 6u);
  // Every clip line has a source of its own; pieces of one source meeting
  // in time are one shot, as cut lines give them.
  p.Segments[1].SourceIdx = p.Segments[0].SourceIdx;
  p.Segments[4].SourceIdx = p.Segments[3].SourceIdx;
  ASSERT_EQ(p.Shots().size(), 4u);
  ASSERT_TRUE(p.Segments[2].Subject);
  const std::string out = render(p, "subject-billboard");
  // 5.2 s of pieces less one 0.2 s join: 150 frames; the subject scene runs
  // from frame 30 to 90, the Billboard clip from 114.
  checkFrames(p, out, {{45, "subject"}, {87, "subject-xfade"}, {130, "billboard-clip"}},
              {{45, Strategy::Window}, {130, Strategy::Window}});
}

TEST_F(SceneRenderTest, PresentedStillsOnAnImage) {
  const std::string script = fmt::format("presentation instant image=\"{}\" tilt=-6 animation=slide\n", fx().background()) +
                             fmt::format("still \"{}\" for 1.2\nstill \"{}\" for 1 motion=zoom\n", fx().photo(1), fx().photo(2));
  std::vector<std::string> m = allMedia();
  m.push_back(fx().background());
  Plan p = planScript(script, m, 160, 90, 25);
  ASSERT_FALSE(composed(p));
  const std::string out = render(p, "presented-image");
  checkFrames(p, out, {{4, "instant-slide-in"}, {15, "instant-tilt"}, {45, "instant-zoom"}},
              {{15, Strategy::Simple}, {45, Strategy::Simple}});
}

TEST_F(SceneRenderTest, PresentedStillsOnAVideoWithATransition) {
  const std::string script =
      fmt::format("presentation instant video=\"{}\" tilt=12 animation=fade\n", fx().backgroundVideo()) +
      fmt::format("still \"{}\" for 1\nstill \"{}\" for 1 frame=fill\ntransition fadeblack 0.2\n", fx().photo(1),
                  fx().photo(3));
  std::vector<std::string> m = allMedia();
  m.push_back(fx().backgroundVideo());
  Plan p = planScript(script, m, 160, 90, 25);
  ASSERT_TRUE(composed(p));
  const std::string out = render(p, "presented-video");
  checkFrames(p, out, {{12, "instant-on-video"}, {35, "instant-on-video-second"}}, {{12, Strategy::Window}});
}

}  // namespace
}  // namespace vux::vuro
