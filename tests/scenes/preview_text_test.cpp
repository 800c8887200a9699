// Preview frame vectors: the strategy a plan takes, the simple strategy's
// inputs and graph, the window choice and the errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.h"
#include "scenes/scenes.h"
#include "vuro/compile/preview.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> tail(int64_t q, bool noAudio) {
  std::vector<std::string> t = {"-frames:v", "1"};
  if (noAudio) t.push_back("-an");
  t.insert(t.end(), {"-f", "image2pipe", "-c:v", "mjpeg", "-q:v", std::to_string(q), "-"});
  return t;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Two 4 s pieces of one video, apart in the source.
Plan twoCuts() {
  Plan p = canvas(1080, 1920, 30);
  int64_t v = addSource(p, "/m/v.mp4");
  addCut(p, v, 0, 4);
  addCut(p, v, 6, 10);
  return p;
}

TEST(FrameArgsTest, SimpleStrategySeeksIntoTheSegmentUnderT) {
  const Plan p = twoCuts();
  const std::string fit = "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2";
  std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-nostats", "-ss", "6", "-i", "/m/v.mp4",
                                   "-filter_complex", "[0:v]" + fit + ",setsar=1,format=yuv420p,setpts=PTS+4/TB[vp]",
                                   "-map", "[vp]"};
  auto t = tail(4, false);
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(FrameArgs(p, "", "", 0, 0, 4), want);
  // Just before 4 s the first piece shows, its seek held 10 ms inside it.
  auto a = FrameArgs(p, "", "", 0, 0, 3.999);
  EXPECT_EQ(a[5], "3.99");
  // Outside the output: 0, or 50 ms before the end.
  EXPECT_EQ(FrameArgs(p, "", "", 0, 0, -1)[5], "0");
  auto b = FrameArgs(p, "", "", 0, 0, 100);
  EXPECT_EQ(b[5], "9.95");
  EXPECT_THAT(b[9], HasSubstr("setpts=PTS+7.95/TB[vp]"));
  // Quality and width cap.
  auto c = FrameArgs(p, "", "", 320, 7, 1);
  EXPECT_THAT(c[9], ::testing::EndsWith("[vp]scale='min(iw\\,320)':-2[vfin]"));
  EXPECT_EQ(c[11], "[vfin]");
  EXPECT_EQ(c[c.size() - 2], "7");
}

TEST(FrameArgsTest, SimpleStrategyFramesLikeTheRender) {
  Plan p = twoCuts();
  p.Segments[0].Frame = "fill";
  p.Segments[0].Focus = Point{0.2, 0.5};
  p.Segments[0].FocusEnd = Point{0.6, 0.5};
  // Half way through the pan the crop centre is at 0.4.
  EXPECT_THAT(FrameArgs(p, "", "", 0, 0, 2)[9], HasSubstr("crop=1080:1920:'clip(0.4*iw-ow/2,0,iw-ow)'"));
  p.Segments[0].Frame = "split";
  p.Segments[0].Focus2 = Point{0.7, 0.5};
  EXPECT_THAT(FrameArgs(p, "", "", 0, 0, 2)[9],
              ::testing::StartsWith("[0:v]split=2[pa][pb];[pa]scale=1080:960:force_original_aspect_ratio=increase,"
                                    "crop=1080:960:'clip(0.2*iw-ow/2,0,iw-ow)'"));

  // A still is looped for a tenth of a second and framed by the still chain.
  Plan s = canvas(320, 180, 25);
  addCut(s, addSource(s, "/m/a.png", RoleStill), 0, 2);
  auto a = FrameArgs(s, "", "", 0, 0, 0.5);
  EXPECT_THAT(std::vector<std::string>(a.begin() + 4, a.begin() + 10), ElementsAre("-loop", "1", "-t", "0.1", "-i", "/m/a.png"));
  EXPECT_THAT(a[11], ::testing::StartsWith("[0:v]fps=25,scale=320:180:"));

  // A presented still runs the instant print for its whole length, on its
  // background image (input 1), then cuts at the time.
  s.Segments[0].Presentation = DefaultPresentation();
  s.Segments[0].Presentation->BackgroundPath = "/m/bg.png";
  s.Segments[0].BackgroundSourceIdx = addSource(s, "/m/bg.png", RoleBackground);
  auto b = FrameArgs(s, "", "", 0, 0, 0.5);
  EXPECT_THAT(std::vector<std::string>(b.begin() + 4, b.begin() + 18),
              ElementsAre("-loop", "1", "-framerate", "25", "-t", "2.1", "-i", "/m/a.png", "-loop", "1", "-framerate",
                          "25", "-t", "2.1"));
  EXPECT_THAT(b[21], HasSubstr("[1:v]trim=duration=2.1,"));
  EXPECT_THAT(b[21], ::testing::EndsWith("[v0]trim=start=0.5,setpts=PTS-STARTPTS,setpts=PTS+0.5/TB[vp]"));
}

TEST(FrameArgsTest, SimpleStrategyDrawsWhatIsActiveAtT) {
  Plan p = twoCuts();
  int64_t logo = addSource(p, "/m/logo.png", RoleOverlay);
  p.Overlays = {PlacedOverlay{.SourceIdx = logo, .Start = 1, .Dur = 0, .Pos = "top-left", .Scale = 0.1, .Opacity = 1},
                PlacedOverlay{.SourceIdx = logo, .Start = 1, .Dur = 2, .Pos = "top", .Scale = 0.2, .Opacity = 0.5}};
  p.Texts = {PlacedText{.Text = "Hi", .Start = 0, .Dur = 2, .Pos = "top", .Size = 48, .Color = "white"}};
  auto a = FrameArgs(p, "", "", 0, 0, 1.5);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 2);  // one input per overlay source
  EXPECT_THAT(a[11], HasSubstr("[1:v]scale=108:-1[ol0];[vp][ol0]overlay=16:16[von0];"));
  EXPECT_THAT(a[11], HasSubstr("[1:v]scale=216:-1,format=rgba,colorchannelmixer=aa=0.5[ol1];[von0][ol1]overlay=(W-w)/2:16[von1]"));
  // Without a font the titles are left out; with one they are drawn.
  EXPECT_THAT(a[11], Not(HasSubstr("drawtext")));
  auto b = FrameArgs(p, "[vsin]null[vsub]", "/f/font.ttf", 0, 0, 1.5);
  EXPECT_THAT(b[11], HasSubstr("[von1]drawtext=fontfile="));
  EXPECT_THAT(b[11], ::testing::EndsWith("[vt];[vt]null[vsin];[vsin]null[vsub]"));
  EXPECT_EQ(b[13], "[vsub]");
  // At 3 s the second overlay has ended and the title is over; the first
  // overlay (to the end) stays.
  auto c = FrameArgs(p, "", "/f/font.ttf", 0, 0, 3);
  EXPECT_THAT(c[11], HasSubstr("[ol0]"));
  EXPECT_THAT(c[11], Not(HasSubstr("[ol1]")));
  EXPECT_THAT(c[11], Not(HasSubstr("drawtext")));
}

TEST(FrameArgsTest, WindowChoice) {
  // Three 4 s shots joined by 1 s transitions: starts 0, 3, 6 s.
  Plan p = canvas(320, 180, 30);
  for (auto path : {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"}) addCut(p, addSource(p, path), 0, 4);
  p.Transition = Transition{.Type = "xfade", .Dur = 1};
  struct {
    double t;
    int64_t first, last, startFrame, frames, firstShotFrames;
    double startTime;
  } cases[] = {
      {3.5, 0, 1, 0, 210, 0, 0},      // inside the transition into shot 1
      {5, 1, 1, 90, 120, 120, 3},     // shot 1 alone
      {5.97, 1, 2, 90, 210, 120, 3},  // the last frame before shot 2
      {-4, 0, 0, 0, 120, 0, 0},
      {50, 2, 2, 180, 120, 120, 6},
  };
  for (const auto& c : cases) {
    auto w = previewWindowAt(p, c.t);
    ASSERT_TRUE(w) << c.t;
    EXPECT_EQ(w->firstShot, c.first) << c.t;
    EXPECT_EQ(w->lastShot, c.last) << c.t;
    EXPECT_EQ(w->startFrame, c.startFrame) << c.t;
    EXPECT_EQ(w->frames, c.frames) << c.t;
    EXPECT_EQ(w->firstShotFrames, c.firstShotFrames) << c.t;
    EXPECT_DOUBLE_EQ(w->startTime, c.startTime) << c.t;
  }
  // A cut into shot 1 starts the window at shot 0 unless shot 0 is stills.
  p.Joins[1] = Transition{.Type = "cut"};
  p.Joins[2] = Transition{.Type = "xfade", .Dur = 1};
  EXPECT_EQ(previewWindowAt(p, 4.5)->firstShot, 0);
  p.Sources[0].Role = RoleStill;
  EXPECT_EQ(previewWindowAt(p, 4.5)->firstShot, 1);

  // No window: one shot, inserts, or no transition at all.
  Plan none = p;
  none.Inserts = {PlacedInsert{.SourceIdx = 0, .Start = 1, .Dur = 1, .Mode = "pip"}};
  EXPECT_FALSE(previewWindowAt(none, 1));
  none = p;
  none.Joins.clear();
  none.Transition = defaultTransition();
  EXPECT_FALSE(previewWindowAt(none, 1));
  none.Segments.resize(1);
  none.Transition = Transition{.Type = "xfade", .Dur = 1};
  EXPECT_FALSE(previewWindowAt(none, 1));
}

TEST(FrameArgsTest, ComposedPlansTakeTheWindowOrTheWholeRender) {
  Plan p = canvas(320, 180, 25);
  addScene(p, "a", "gallery", {{"/m/a.png"}}, 50, 25);
  addScene(p, "b", "gallery", {{"/m/b.png"}}, 50, 25);
  addScene(p, "c", "gallery", {{"/m/c.png"}}, 50, 25);
  p.Joins[1] = Transition{.Type = "push", .Dur = 0.4};
  p.Joins[2] = Transition{.Type = "xfade", .Dur = 0.4};
  // Window: only shots 0 and 1 are opened; the frame is cut at t.
  auto w = FrameArgs(p, "", "", 160, 0, 1.7);
  EXPECT_EQ(std::count(w.begin(), w.end(), "-i"), 2);
  EXPECT_TRUE(contains(w, "/m/a.png") && contains(w, "/m/b.png") && !contains(w, "/m/c.png"));
  auto g = std::find(w.begin(), w.end(), "-filter_complex");
  ASSERT_NE(g, w.end());
  EXPECT_THAT(g[1], ::testing::EndsWith("[vj]trim=start=1.7,setpts=PTS-STARTPTS,scale='min(iw\\,160)':-2[preview]"));
  EXPECT_EQ(g[3], "[preview]");
  auto t = tail(4, true);
  EXPECT_TRUE(std::equal(t.rbegin(), t.rend(), w.rbegin()));

  // Whole: the render graph with its sound sunk and the frame cut out.
  auto whole = [&](const Plan& q, double at) {
    auto v = FrameArgs(q, "", "", 0, 0, at);
    auto f = std::find(v.begin(), v.end(), "-filter_complex");
    EXPECT_NE(f, v.end());
    return f == v.end() ? std::string() : f[1];
  };
  Plan still = p;
  still.Joins.clear();
  EXPECT_THAT(whole(still, 1), ::testing::EndsWith(";[aj]anullsink;[vj]trim=start=1,setpts=PTS-STARTPTS[preview]"));
  Plan inserts = p;
  inserts.Inserts = {PlacedInsert{.SourceIdx = 0, .Start = 0.5, .Dur = 0.5, .Mode = "pip", .Pos = "top", .Scale = 0.3}};
  EXPECT_THAT(whole(inserts, 1), HasSubstr("anullsink"));
  Plan one = p;
  one.Segments.resize(1);
  one.Joins.clear();
  EXPECT_THAT(whole(one, 1), HasSubstr("anullsink"));
  // Music and loudness never reach a preview.
  Plan music = still;
  music.Music = MusicBed{.SourceIdx = addSource(music, "/m/music.wav", RoleMusic)};
  EXPECT_THAT(whole(music, 1), Not(HasSubstr("sidechaincompress")));
}

TEST(FrameArgsTest, Errors) {
  EXPECT_EQ(errorOf([] { FrameArgs(canvas(), "", "", 0, 0, 0); }), "plan has no segments");
  Plan p = canvas(320, 180, 25);
  addScene(p, "a", "gallery", {{"/m/a.png"}}, 50, 25);
  addScene(p, "b", "gallery", {{"/m/b.png"}}, 50, 25);
  p.Joins[1] = Transition{.Type = "xfade", .Dur = 0.4};
  p.Texts = {PlacedText{.Text = "Hi", .Start = 0, .Dur = 1, .Size = 40, .Color = "white"}};
  const std::string font = "text overlays need a font file — pass --font <path to a .ttf/.ttc>";
  EXPECT_EQ(errorOf([&] { FrameArgs(p, "", "", 0, 0, 1); }), font);
  EXPECT_EQ(errorOf([&] { FrameArgs(p, "", "/f/it's.ttf", 0, 0, 1); }),
            "font path \"/f/it's.ttf\" contains a straight apostrophe, which drawtext cannot consume — copy the font "
            "elsewhere or pass a different --font");
  // The whole strategy hands on CompileArgs' refusal.
  p.Joins.clear();
  EXPECT_EQ(errorOf([&] { FrameArgs(p, "", "", 0, 0, 1); }), font);
  EXPECT_EQ(errorOf([&] { FrameArgs(p, "", "/f/font.ttf", 0, 0, 1); }), "");
}

TEST(FrameArgsTest, LerpPoint) {
  const Point a{0.2, 0.4}, b{0.6, 0.8};
  EXPECT_DOUBLE_EQ(lerpPoint(a, b, 0.5)->X, 0.4);
  EXPECT_DOUBLE_EQ(lerpPoint(a, b, 1.5)->Y, 0.8);
  EXPECT_DOUBLE_EQ(lerpPoint(a, b, -1)->X, 0.2);
  EXPECT_DOUBLE_EQ(lerpPoint(a, std::nullopt, 0.5)->X, 0.2);
  EXPECT_FALSE(lerpPoint(std::nullopt, b, 0.5));
}

}  // namespace
}  // namespace vux::vuro
