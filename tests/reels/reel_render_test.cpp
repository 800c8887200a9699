// The scripts of reels and music videos render with `vux media edit render`
// to the lengths their plans ask for: still-form reels, reels of video
// scenes, music videos at both frame rates, and a reel synced to the beats
// detected in its music.
#include <gtest/gtest.h>

#include "beatdetect/beatdetect.h"
#include "reels/helpers.h"
#include "reels/render_helpers.h"
#include "vuro/reels/music_video.h"
#include "vuro/reels/reel.h"

namespace vux::vuro {
namespace {

using testing::ExpectRendered;
using testing::Photo;
using testing::Plan;
using testing::RenderScript;
using testing::Video;

TEST(ReelRender, StillForm) {
  struct row {
    const char* mood;
    std::optional<MoodTransition> override;
    double seconds;  // the reel's length
  } rows[] = {
      // 0.6 s crossfades cut to 45 % of the 1.2 s scenes: 0.54 s.
      {"calm", std::nullopt, 1.5 + 1.2 + 1.2 - 2 * 0.54},
      {"dramatic", std::nullopt, 1.5 + 1.2 + 1.2 - 2 * 0.4},
      {"exciting", MoodTransition{"wipe", 0.3}, 1.5 + 1.2 + 1.2 - 2 * 0.3},
      {"exciting", MoodTransition{"cut", 0}, 1.5 + 1.2 + 1.2},
  };
  for (const auto& r : rows) {
    ReelPlan p = Plan(r.mood, {Photo("a.png", "hook", 1.5), Photo("b.jpg", "", 1.2), Photo("c.png", "close", 1.2)});
    p.TransitionOverride = r.override;
    p.Title = "Our trip";
    p.Scenes[0].Caption = "Arrival";
    p.Scenes[1].Caption = "Exploring the coast";
    p.Brand = ReelBrand{"North Shore", "#ff8800", "", ""};
    if (r.override == std::nullopt) {
      p.MusicPath = "bed.wav";
      p.MusicStart = 0.5;
    }
    std::string text = ReelDoc(p).Text;
    // Transitions of a still-form reel need not last whole frames.
    ExpectRendered(RenderScript(text), r.seconds, std::string(r.mood) + "\n" + text, 2);
  }
}

TEST(ReelRender, VideoScenes) {
  // Four video windows joined by four kinds of join, then a reel of one
  // video scene (no fades, no joins).
  ReelPlan p = Plan("exciting", {Video("v1.mp4", 0, 1), Video("v2.mp4", 0.5, 1.5, true), Video("v1.mp4", 1, 1.8),
                                 Video("v2.mp4", 0, 0.6)});
  p.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "push", 8, "up"};
  p.Scenes[1].TransitionAfter = ReelTransition{std::nullopt, "wipe", 6, "right"};
  p.Scenes[2].TransitionAfter = ReelTransition{std::nullopt, "snap-zoom", 6, ""};
  p.Scenes[1].Frame = "fill";
  p.Scenes[1].Focus = Point{0.5, 0.2};
  p.MusicPath = "bed.wav";
  std::string text = ReelDoc(p).Text;
  ExpectRendered(RenderScript(text), (30 + 30 + 24 + 18 - 8 - 6 - 6) / 30.0, text);

  ReelPlan single = Plan("calm", {Video("v2.mp4", 0.2, 1.4)});
  text = ReelDoc(single).Text;
  ExpectRendered(RenderScript(text), 1.2, text);
}

TEST(MusicVideoRender, BothFrameRates) {
  for (int64_t fps : {24, 30}) {
    MusicVideoPlan p;
    p.FPS = fps;
    p.Sources = {{"a", "v1.mp4"}, {"b", "v2.mp4"}};
    p.Segments = {{"intro", "a", fps, fps + 12, std::nullopt},
                  {"", "b", fps / 2, 40, MusicVideoTransition{"xfade", 12, ""}},
                  {"", "a", fps / 2, 0, MusicVideoTransition{"cut", 0, ""}}};
    p.Song = MusicVideoSong{"bed.wav", 1, "ambient", 0.5};
    p.Captions = MusicVideoCaptions{"pop", 48, "", "", "top"};
    p.Grade = MusicVideoGrade{};
    p.Grade->Contrast = 1.1;
    p.Grade->HSL = {{"Reds", 0, 10, 0}};
    p.Title = MusicVideoTitle{"Summer", 1, ""};
    p.FadeInSec = 0.3;
    p.FadeOutSec = 0.4;
    MusicVideoDocBuilt b = MusicVideoDoc(p);
    EXPECT_EQ(b.Warnings, (std::vector<std::string>{fmt::format(
                              "the transition into shot 2 was shortened to {} frames (45% of the shorter shot)",
                              fps / 2 * 9 / 20)}));
    ExpectRendered(RenderScript(b.Text), MusicVideoOutputSeconds(p), b.Text);
  }
}

TEST(ReelRender, SyncedToDetectedBeats) {
  // The music bed pulses at 120 BPM; its beats move the cuts of a plain
  // reel, and the render keeps the synced length.
  std::string music = testing::reelMedia().dir.path() + "/bed.wav";
  ReelPlan p = Plan("calm", {Photo("a.png", "", 2), Photo("b.jpg", "", 2.2), Photo("c.png", "", 1.6)});
  p.TransitionOverride = MoodTransition{"xfade", 0.5};
  p.MusicPath = "bed.wav";
  const double length = 2 + 2.2 + 1.6 - 2 * 0.5;
  beatdetect::Result beats =
      beatdetect::AnalyzeFrom(Context::Background(), testsupport::media::FFmpeg(), music, length, p.MusicStart);
  ASSERT_FALSE(beats.Beats.empty());
  ReelSync s = SyncReelBeats(beats.Beats, 30, p);
  ASSERT_EQ(s.Timing.Status, "synced") << s.Timing.Reason;
  EXPECT_EQ(s.Timing.TotalFrames, 144);
  // Every cut (the middle of its crossfade) sits on a detected beat.
  int64_t at = 0;
  for (size_t i = 0; i + 1 < s.Timing.SceneFrames.size(); i++) {
    at += s.Timing.SceneFrames[i] - s.Timing.TransitionFrames;
    double cut = static_cast<double>(at + s.Timing.TransitionFrames / 2) / 30;
    double nearest = 1e9;
    for (double b : beats.Beats) nearest = std::min(nearest, std::abs(b - cut));
    EXPECT_LT(nearest, 0.5 / 30) << "cut " << i;
  }
  std::string text = ReelDoc(s.Plan).Text;
  ExpectRendered(RenderScript(text), s.Timing.TotalFrames / 30.0, text);
}

}  // namespace
}  // namespace vux::vuro
