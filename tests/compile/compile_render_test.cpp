// Real renders: plans built from edit scripts over generated media, compiled
// and run through ffmpeg; the output is measured with ffprobe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "compile/plans.h"
#include "support/media.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
namespace media = vux::testsupport::media;

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("", "compile-render-*");
    video_ = media::Video(dir_->path(), {.seconds = 2, .width = 320, .height = 180, .fps = 25});
    silent_ = media::Video(dir_->path(), {.seconds = 2, .width = 240, .height = 320, .fps = 25, .audio = false},
                           "silent.mp4");
    still_ = media::Image(dir_->path(), "still.png", 200, 300);
    long_ = media::Video(dir_->path(), {.seconds = 5, .width = 160, .height = 90, .fps = 25}, "long.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }

  std::string out(const std::string& name) { return dir_->path() + "/" + name; }

  // Renders and checks the frame count against the plan's length, the
  // picture and the sound against each other, the size, the rate and the
  // sound.
  StreamInfo renderChecked(const Plan& plan, const std::string& name, CompileOpts opts = {}) {
    opts.OutPath = out(name);
    runFFmpeg(CompileArgs(plan, opts));
    StreamInfo info = probeOutput(opts.OutPath);
    EXPECT_EQ(info.frames, std::llround(plan.OutputDuration() * plan.FPS)) << name;
    EXPECT_NEAR(info.videoDuration, info.audioDuration, 1 / plan.FPS) << name;
    EXPECT_EQ(info.width, plan.W);
    EXPECT_EQ(info.height, plan.H);
    EXPECT_EQ(info.rate, "25/1");
    EXPECT_TRUE(info.audio);
    return info;
  }

  static base::TempDir* dir_;
  static std::string video_, silent_, still_, long_;
};
base::TempDir* RenderTest::dir_;
std::string RenderTest::video_, RenderTest::silent_, RenderTest::still_, RenderTest::long_;

TEST_F(RenderTest, CutsStillsAndDefaultTransitions) {
  // Transitions that start on frame boundaries (the default joins are not
  // trimmed to the frame).
  for (std::string transition : {"cut", "xfade 0.32", "push 0.2"}) {
    Plan p = planScript("source \"" + video_ + "\"\n"
                        "transition " + transition + "\n"
                        "cut 00:00 00:00.8 frame=fill focus=0.2,0.5 focus_end=0.8,0.5\n"
                        "cut 00:01.2 00:02 frame=split focus=0.3,0.5 focus2=0.7,0.5\n"
                        "still \"" + still_ + "\" for 1 motion=zoom\n"
                        "still \"" + still_ + "\" for 0.6 motion=pan frame=fill\n",
                        {video_, still_});
    renderChecked(p, "default-" + transition.substr(0, 4) + ".mp4");
  }
}

TEST_F(RenderTest, EveryTransitionKindIsFrameExact) {
  // Pieces and transitions off the frame grid (0.7 s, 0.66 s, 0.3 s at
  // 25 fps): the picture keeps the plan's length to the frame and stays with
  // the sound.
  for (std::string kind : {"xfade", "fadeblack", "wipe", "push", "snap-zoom"}) {
    Plan p = planScript("source \"" + video_ + "\"\ntransition " + kind + " 0.3\n"
                        "cut 00:00 00:00.7\ncut 00:01 00:01.9 frame=fill\n"
                        "still \"" + still_ + "\" for 0.66 motion=none\n",
                        {video_, still_});
    ASSERT_EQ(p.Transition.Type, kind);
    renderChecked(p, "kind-" + kind + ".mp4");
  }
}

TEST_F(RenderTest, LongChainsOfTransitionsStayFrameExact) {
  // 41 pieces and 40 joins: no frame gained or lost along the chain, with
  // pieces of a whole number of frames and pieces between frames.
  for (auto [piece, kind] : {std::pair{0.1, "xfade 0.04"}, std::pair{0.08, "wipe 0.04"}}) {
    std::string script = "source \"" + long_ + "\"\ntransition " + std::string(kind) + "\n";
    for (int i = 0; i < 41; i++) script += fmt::format("cut {:.3f} {:.3f}\n", 0.12 * i, 0.12 * i + piece);
    Plan p = planScript(script, {long_}, 160, 90);
    ASSERT_EQ(p.Segments.size(), 41u);
    ASSERT_EQ(p.Shots().size(), 41u);
    ASSERT_GT(p.Transition.Dur, 0);
    renderChecked(p, fmt::format("chain-{}.mp4", piece));
  }
}

TEST_F(RenderTest, SharedInputsBeyond32Pieces) {
  // 34 pieces of one source: the source is opened once and cut in the graph.
  std::string script = "source \"" + long_ + "\"\n";
  for (int i = 0; i < 34; i++)
    script += fmt::format("cut 00:{:02}.{:03} 00:{:02}.{:03}\n", (i * 120) / 1000, (i * 120) % 1000,
                          (i * 120 + 80) / 1000, (i * 120 + 80) % 1000);
  Plan p = planScript(script, {long_}, 160, 90);
  ASSERT_EQ(p.Segments.size(), 34u);
  p.Segments[3].Muted = true;
  auto ip = buildInputPlan(p);
  EXPECT_FALSE(ip.perSegment);
  EXPECT_EQ(ip.args.size(), 2u);
  renderChecked(p, "shared.mp4");
}

TEST_F(RenderTest, SharedInputsWithOverlappingAndBackwardPieces) {
  // 33 pieces of 0.12 s (three frames) from one source: forward, back over
  // footage already used, and overlapping the piece before. A shared input is
  // decoded once for all its trims, so the back pieces end long after the
  // decoder passed them; their length must still be their own.
  std::string script = "source \"" + long_ + "\"\n";
  for (int i = 0; i < 33; i++)
    script += fmt::format("cut 00:{:02}.{:03} 00:{:02}.{:03}\n", (i * 120) / 1000, (i * 120) % 1000,
                          (i * 120 + 120) / 1000, (i * 120 + 120) % 1000);
  for (std::string transition : {"cut", "xfade 0.04"}) {
    Plan p = planScript(script + "transition " + transition + "\n", {long_}, 160, 90);
    ASSERT_EQ(p.Segments.size(), 33u);
    for (int i = 0; i < 33; i++) {
      double in = 0.12 * i;                         // forward
      if (i % 3 == 1) in = 4.6 - 0.12 * i;          // far back (the first one far ahead)
      if (i % 3 == 2) in = p.Segments[i - 1].In + 0.04;  // overlaps the piece before
      p.Segments[i].In = in;
      p.Segments[i].Out = in + 0.12;
    }
    ASSERT_FALSE(buildInputPlan(p).perSegment);
    const std::string name = "shared-back-" + transition.substr(0, 4) + ".mp4";
    StreamInfo info = renderChecked(p, name);
    EXPECT_NEAR(info.duration, p.OutputDuration(), 0.1) << name;
    const double audio = std::stod(base::Output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                                 "stream=duration", "-of", "csv=p=0", out(name)}));
    EXPECT_NEAR(audio, p.OutputDuration(), 0.05) << name;
  }
}

TEST_F(RenderTest, SilentSourcesAndMutedPieces) {
  Plan p = planScript("source \"" + video_ + "\"\nappend \"" + silent_ + "\"\ntransition xfade 0.2\n"
                      "cut 00:00 00:00.6\ncut 00:01 00:01.8\n",
                      {video_, silent_});
  ASSERT_GE(p.Segments.size(), 3u);
  p.Segments[1].Muted = true;
  std::string g = graphOf(CompileArgs(p, {.OutPath = "x"}));
  EXPECT_NE(g.find("anullsrc"), std::string::npos);
  renderChecked(p, "silent-out.mp4");
}

TEST_F(RenderTest, SceneJoinsAreFrameExact) {
  Plan p = planScript("source \"" + video_ + "\"\n"
                      "cut 00:00 00:00.6\ncut 00:00.7 00:01.3\ncut 00:01.4 00:02\n"
                      "still \"" + still_ + "\" for 0.72\nstill \"" + still_ + "\" for 0.5\n"
                      "still \"" + still_ + "\" for 0.54\n",
                      {video_, still_});
  ASSERT_EQ(p.Segments.size(), 6u);
  p.Joins[1] = Transition{.Direction = "left", .Type = "push", .Dur = 0.2};
  p.Joins[2] = Transition{.Type = "snap-zoom", .Dur = 0.24};
  p.Joins[3] = Transition{.Direction = "up", .Type = "wipe", .Dur = 0.12};
  p.Joins[4] = Transition{.Type = "fadeblack", .Dur = 0.2};
  p.Joins[5] = Transition{.Direction = "up", .Type = "push", .Dur = 0.04};  // one frame: shown at once
  std::string g = graphOf(CompileArgs(p, {.OutPath = "x"}));
  ASSERT_THAT(g, ::testing::HasSubstr("joinraw5"));
  renderChecked(p, "scenejoins.mp4");
}

TEST_F(RenderTest, FadeThroughBlackIsBlackInTheMiddle) {
  // Two 1 s shots, 0.4 s through black centred at 0.8 s; both the built-in
  // transition and the scene-join expression.
  for (bool scene : {false, true}) {
    Plan p = planScript("source \"" + video_ + "\"\ntransition fadeblack 0.4\n"
                        "cut 00:00 00:01\ncut 00:01.2 00:02 frame=fill\n",
                        {video_});
    if (scene) p.Joins[1] = p.Transition;
    std::string name = scene ? "fb-scene.mp4" : "fb.mp4";
    renderChecked(p, name);
    EXPECT_LT(lumaAt(out(name), 0.8), 20) << name;
    EXPECT_GT(lumaAt(out(name), 0.3), 60) << name;
    EXPECT_GT(lumaAt(out(name), 1.4), 60) << name;
  }
}

TEST_F(RenderTest, ChaptersReadBack) {
  Plan p = planScript("source \"" + video_ + "\"\ncut 00:00 00:02\n"
                      "chapter \"Intro\" at 00:00\nchapter \"Part; two = #2\" at 00:01.25\n",
                      {video_});
  ASSERT_EQ(p.Chapters.size(), 2u);
  const std::string chapters = out("chapters-1.txt");
  base::WriteFile(chapters, FFMetadataChapters(p), 0600);
  renderChecked(p, "chapters.mp4", {.ChaptersPath = chapters});
  auto j = nlohmann::json::parse(
      base::Output({"ffprobe", "-v", "error", "-show_chapters", "-of", "json", out("chapters.mp4")}));
  ASSERT_EQ(j["chapters"].size(), 2u);
  EXPECT_EQ(j["chapters"][0]["tags"]["title"], "Intro");
  EXPECT_EQ(j["chapters"][1]["tags"]["title"], "Part; two = #2");
  EXPECT_EQ(j["chapters"][1]["start_time"], "1.250000");
}

TEST_F(RenderTest, MeasuringRunPrintsLoudnessJson) {
  Plan p = planScript("source \"" + video_ + "\"\ntransition xfade 0.2\ncut 00:00 00:01\ncut 00:01.2 00:02\n"
                      "still \"" + still_ + "\" for 0.5\n",
                      {video_, still_});
  std::string err = runFFmpeg(MeasureAudioArgs(p));
  auto open = err.rfind('{');
  ASSERT_NE(open, std::string::npos) << err;
  auto j = nlohmann::json::parse(err.substr(open, err.rfind('}') - open + 1));
  EXPECT_TRUE(j.contains("input_i"));
  EXPECT_TRUE(j.contains("input_tp"));
}

TEST_F(RenderTest, LongGraphsRunFromTheScriptFile) {
  // Enough pieces and scene joins to pass 64 KiB of graph text.
  const std::string longVideo = long_;
  std::string script = "source \"" + longVideo + "\"\n";
  for (int i = 0; i < 64; i++)
    script += fmt::format("cut 00:{:02}.{:03} 00:{:02}.{:03} frame=split\n", (i * 70) / 1000, (i * 70) % 1000,
                          (i * 70 + 60) / 1000, (i * 70 + 60) % 1000);
  Plan p = planScript(script, {longVideo}, 160, 90);
  ASSERT_EQ(p.Segments.size(), 64u);
  for (int i = 1; i < 64; i++) p.Joins[i] = Transition{.Direction = "up", .Type = "snap-zoom", .Dur = 0.04};
  auto argv = CompileArgs(p, {.OutPath = out("long-out.mp4")});
  ASSERT_GT(graphOf(argv).size(), MaxInlineGraphBytes);
  runFFmpeg(argv);
  EXPECT_EQ(probeOutput(out("long-out.mp4")).frames, std::llround(p.OutputDuration() * p.FPS));
}

}  // namespace
}  // namespace vux::vuro
