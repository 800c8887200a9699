// Renders of reels whose scripts use photo-scene compositions and presented
// stills: they must render to the lengths their plans ask for.
#include <gtest/gtest.h>

#include "beatdetect/beatdetect.h"
#include "reels/helpers.h"
#include "reels/render_helpers.h"
#include "vuro/reels/reel.h"

namespace vux::vuro {
namespace {

using testing::ExpectRendered;
using testing::Photo;
using testing::Plan;
using testing::Rendered;
using testing::RenderScript;
using testing::Video;

// One picture for a scene's Photos list, whereas Photo() builds a whole scene.
ScenePhoto still(const char* path) { return ScenePhoto{path, std::nullopt, "fill", "none"}; }

// The plan names no transitions, so the joins are those the builder picks. The expected length
// comes from PhotoSceneTiming on the same plan, which makes the test hold the timing, the script
// and the render to one another.
TEST(ReelSceneRender, LayoutsAndJoins) {
  ReelPlan p = Plan("exciting", {Photo("a.png", "hook", 1.5), Photo("b.jpg", "", 1.2), Photo("c.png", "", 1.2),
                                 Photo("a.png", "", 1.2), Photo("b.jpg", "", 1.2), Video("v1.mp4", 0, 1)});
  p.Scenes[0].Motion = "zoom";
  p.Scenes[1].Layout = "stack";
  p.Scenes[2].Layout = "stack";
  p.Scenes[3].Layout = "gallery";
  p.Scenes[4].Layout = "gallery";
  p.MusicPath = "bed.wav";
  BuiltDoc b = ReelDoc(p);
  ReelBeatTiming t = PhotoSceneTiming(p);
  Rendered r = RenderScript(b.Text);
  ExpectRendered(r, static_cast<double>(t.TotalFrames) / 30, b.Text);
}

TEST(ReelSceneRender, BeatSheetSplitAndReveal) {
  ReelPlan p = Plan("calm", {Photo("a.png", "", 2.5), Photo("a.png", "", 1.5), Photo("a.png", "", 1.5)});
  p.Scenes[0].Layout = "beat-sheet";
  // 2.5 s is the least that a Beat Sheet of four photos takes, so this scene has no time to spare.
  p.Scenes[0].Photos = {still("a.png"), still("b.jpg"), still("c.png"), still("b.jpg")};
  p.Scenes[1].Layout = "split";
  p.Scenes[1].Photos = {still("a.png"), still("b.jpg")};
  p.Scenes[2].Photos = {still("a.png")};
  // Both scenes at this join last 45 frames. A join may take 45% of a scene, 20 frames here, so 12
  // fit.
  p.Scenes[1].TransitionAfter = ReelTransition{0, "hero-expand", 12, ""};
  BuiltDoc b = ReelDoc(p);
  ReelBeatTiming t = PhotoSceneTiming(p);
  Rendered r = RenderScript(b.Text);
  ExpectRendered(r, static_cast<double>(t.TotalFrames) / 30, b.Text);
}

TEST(ReelSceneRender, ComposedReelSyncedToDetectedBeats) {
  std::string music = testing::reelMedia().dir.path() + "/bed.wav";
  ReelPlan p = Plan("calm", {Photo("a.png", "", 2), Photo("b.jpg", "", 1.8), Photo("c.png", "", 2)});
  // Setting a default transition gives the reel timed joins, whose impacts the loop below checks.
  p.DefaultTransition = ReelTransition{std::nullopt, "xfade", 10, ""};
  p.MusicPath = "bed.wav";
  // The beats are looked for over the length before the sync: 60 + 54 + 60 frames less two joins
  // of 10, 154 in all.
  ReelBeatTiming before = PhotoSceneTiming(p);
  beatdetect::Result beats = beatdetect::AnalyzeFrom(Context::Background(), testsupport::media::FFmpeg(), music,
                                                     static_cast<double>(before.TotalFrames) / 30, 0);
  ReelSync s = SyncReelBeats(beats.Beats, 30, p);
  ASSERT_EQ(s.Timing.Status, "synced") << s.Timing.Reason;
  for (const ResolvedJoin& j : s.Timing.Joins) {
    double nearest = 1e9;
    // Impacts fall on whole frames, so a beat at frame 87.4 is met at 87. Half a frame is the most
    // that rounding can cost.
    for (double b : beats.Beats) nearest = std::min(nearest, std::abs(b * 30 - static_cast<double>(j.ImpactFrame)));
    EXPECT_LE(nearest, 0.5) << j.ImpactFrame;
  }
  // The moved lengths are in s.Plan; building from p would render the old pacing.
  std::string text = ReelDoc(s.Plan).Text;
  Rendered r = RenderScript(text);
  ExpectRendered(r, static_cast<double>(s.Timing.TotalFrames) / 30, text);
}

TEST(ReelSceneRender, PresentedStills) {
  ReelPlan p = Plan("calm", {Photo("a.png", "hook", 1.5), Photo("b.jpg", "", 1.5)});
  p.Presentation = DefaultPresentation();
  p.Presentation->Tilt = -4;
  p.Presentation->Animation = "slide";
  std::string text = ReelDoc(p).Text;
  // Without this line in the script the render could reach the right length with plain stills.
  ASSERT_NE(text.find("presentation instant"), std::string::npos);
  Rendered r = RenderScript(text);
  // Two stills of 1.5 s less calm's 0.6 s crossfade, which stays whole because 45% of 1.5 s is
  // 0.675 s.
  ExpectRendered(r, 3 - 0.6, text);
}

}  // namespace
}  // namespace vux::vuro
