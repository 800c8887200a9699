// The graph texts: segment framing, joins and transitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile/plans.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the input plan first, since the graph takes its input labels from it, then writes the
// joins with video and sound both on and no preview window.
std::string joinGraph(const Plan& p) {
  std::string buf;
  auto ip = buildInputPlan(p);
  writeJoinGraph(p, buf, true, true, std::nullopt, ip);
  return buf;
}

// Writes one segment's video chain as if it had its own seeked input: it always reads [0:v] from 0
// to the segment's length, whatever its In time is. The output label is v plus the segment number.
std::string segmentText(const Plan& p, int64_t i) {
  std::string buf;
  writeSegmentVideo(buf, p, "[0:v]", i, 0, p.Segments[i].Dur(), p.Segments[i]);
  return buf;
}

// ---- framing ----

TEST(FramingTest, PanningCropInterpolatesBetweenFocusPoints) {
  // The focus moves in a straight line over 4 s: x is 0.2 at t=0, 0.5 at t=2 and 0.8 from t=4 on,
  // where min() holds it. The outer clip keeps the crop window inside the picture when the focus
  // is near an edge.
  EXPECT_EQ(focusCropPan(1080, 1920, Point{0.2, 0.5}, Point{0.8, 0.5}, 4),
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920:"
            "'clip((0.2+(0.6)*min(1,t/4))*iw-ow/2,0,iw-ow)':'clip((0.5+(0)*min(1,t/4))*ih-oh/2,0,ih-oh)'");
  const std::string staticFocus =
      "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920:'clip(0.2*iw-ow/2,0,iw-ow)':"
      "'clip(0.5*ih-oh/2,0,ih-oh)'";
  // No second point, a second point equal to the first, or a length of zero all give the fixed
  // crop. In the last case the moving form would divide by zero.
  EXPECT_EQ(focusCropPan(1080, 1920, Point{0.2, 0.5}, std::nullopt, 4), staticFocus);
  EXPECT_EQ(focusCropPan(1080, 1920, Point{0.2, 0.5}, Point{0.2, 0.5}, 4), staticFocus);
  EXPECT_EQ(focusCropPan(1080, 1920, Point{0.2, 0.5}, Point{0.8, 0.5}, 0), staticFocus);
  // Without a first point the second is ignored, and crop falls back to its default, the centre.
  EXPECT_EQ(focusCropPan(1080, 1920, std::nullopt, Point{0.8, 0.5}, 4),
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920");
}

// Each half is 1920 / 2 = 960 high and is cropped around its own focus point. The source is read
// once and split, so both halves show the same moment.
TEST(FramingTest, SplitStacksTwoCropsAndPadsOddHalves) {
  Plan p = canvas(1080, 1920);
  auto& s = addCut(p, addSource(p, "a.mp4"), 0, 4);
  s.Frame = "split";
  s.Focus = Point{0.25, 0.5};
  s.Focus2 = Point{0.75, 0.5};
  EXPECT_EQ(segmentText(p, 0),
            "[0:v]trim=start=0:end=4,setpts=PTS-STARTPTS,split=2[s0a][s0b];"
            "[s0a]scale=1080:960:force_original_aspect_ratio=increase,crop=1080:960:'clip(0.25*iw-ow/2,0,iw-ow)':"
            "'clip(0.5*ih-oh/2,0,ih-oh)'[s0at];"
            "[s0b]scale=1080:960:force_original_aspect_ratio=increase,crop=1080:960:'clip(0.75*iw-ow/2,0,iw-ow)':"
            "'clip(0.5*ih-oh/2,0,ih-oh)'[s0bt];"
            "[s0at][s0bt]vstack=inputs=2,setsar=1,fps=30,format=yuv420p[v0];");
  // Half of 1082 is 541, which is odd, so each crop is taken as 540. The stack is then 1080 high
  // and a pad centres it in the missing 2 rows.
  p.H = 1082;
  EXPECT_THAT(segmentText(p, 0), HasSubstr("crop=1080:540:"));
  EXPECT_THAT(segmentText(p, 0), HasSubstr("vstack=inputs=2,pad=1080:1082:0:(oh-ih)/2,setsar=1"));
}

// Cover enlarges the picture and crops what sticks out; contain shrinks it and pads the rest.
TEST(FramingTest, DefaultFramingFollowsThePlanFit) {
  Plan p = canvas(640, 360, 25, "cover");
  addCut(p, addSource(p, "a.mp4"), 0, 2);
  EXPECT_THAT(segmentText(p, 0), HasSubstr("force_original_aspect_ratio=increase,crop=640:360,"));
  p.Fit = "contain";
  EXPECT_THAT(segmentText(p, 0), HasSubstr("force_original_aspect_ratio=decrease,pad=640:360:"));
  // A frame set on the segment wins over the plan's fit, which is still contain here.
  p.Segments[0].Frame = "fill";
  EXPECT_THAT(segmentText(p, 0), HasSubstr("crop=640:360,"));
}

TEST(FramingTest, ComposedPlansScaleToTvRange) {
  Plan p = canvas(640, 360);
  int64_t v = addSource(p, "a.mp4");
  addCut(p, v, 0, 2);
  auto& split = addCut(p, v, 5, 7);
  split.Frame = "split";
  EXPECT_THAT(segmentText(p, 0), Not(HasSubstr("out_range=tv")));
  // The join is listed under segment 1, yet segment 0 changes as well: one real transition
  // switches the range setting on for the segments of the whole plan.
  p.Joins[1] = Transition{.Type = "xfade", .Dur = 0.5};
  EXPECT_THAT(segmentText(p, 0), HasSubstr("scale=640:360:out_range=tv:force_original_aspect_ratio=decrease"));
  std::string s = segmentText(p, 1);
  // The text "out_range=tv:" is 13 characters long, so this says that it stands directly before
  // the first force_original_aspect_ratio, in the scale of the first half.
  EXPECT_EQ(s.find("out_range=tv:force_original_aspect_ratio=increase,crop=640:180"),
            s.find("force_original_aspect_ratio") - 13);
  EXPECT_EQ(std::count(s.begin(), s.end(), 'v') > 0, true);
  EXPECT_NE(s.find("out_range=tv", s.find("[s1b]")), std::string::npos);
}

// The motion is worked out at a whole frame rate, 30 for 29.97, and the last fps step brings the
// result back to the plan's own rate.
TEST(FramingTest, StillsGetWholeFrameRateAndMotion) {
  Plan p = canvas(1080, 1920, 29.97);
  auto& s = addCut(p, addSource(p, "p.jpg", RoleStill), 0, 3);
  s.Motion = "zoom";
  auto ip = buildInputPlan(p);
  EXPECT_EQ(ip.stillFrames.at(0), 105);  // (3 + 0.5) x 29.97
  std::string text = segmentText(p, 0);
  // The still is scaled to 1.5 times the canvas before the motion, 1620 for 1080 and 2880 for
  // 1920.
  EXPECT_THAT(text, HasSubstr("setpts=PTS-STARTPTS,fps=30,scale=1620:2880"));
  // Three seconds at 30 fps are 90 output frames numbered 0 to 89, so the zoom goes from 1 on the
  // first to exactly 1.08 on the last.
  EXPECT_THAT(text, HasSubstr("(1+0.08*on/89)"));
  EXPECT_THAT(text, ::testing::EndsWith("setsar=1,fps=29.97,format=yuv420p[v0];"));
}

TEST(FramingTest, PushDriftStill) {
  Plan p = canvas(1080, 1920);
  Segment s;
  s.Composition = SceneComposition{.Layout = "push-drift"};
  // One frame is the edge case: the divisor is the frame count less one, but held at 1 so that it
  // is never zero. The zoom is 1.04 + 0.18 = 1.22 on frame 0; the cubic term has died out by frame
  // 9. The blur covers the first three frames only, with a sigma of 0.004 of the width, 4.32 for
  // 1080.
  EXPECT_EQ(stillChain(p, 1, 30, s),
            "scale=2160:3840:force_original_aspect_ratio=increase,crop=2160:3840,"
            "zoompan=z='1.04+0.04*(on/1)+0.18*pow(max(0,1-on/9),3)':x='(iw-iw/zoom)/2+(on/1-0.5)*iw*0.012':"
            "y='(ih-ih/zoom)/2':d=1:s=1080x1920:fps=30,gblur=sigma=4.32:enable='lt(n,3)'");
  // A width of 100 would give a sigma of 0.4, which is raised to the least value of 1.
  p.W = 100;
  EXPECT_THAT(stillChain(p, 90, 30, s), HasSubstr("on/89"));
  EXPECT_THAT(stillChain(p, 90, 30, s), HasSubstr("gblur=sigma=1:"));
}

// ---- joins ----

TEST(JoinGraphTest, FastPaths) {
  // With a single segment there is nothing to join, and the null filters only rename its pads to
  // the labels the later stages read.
  Plan one = canvas();
  addCut(one, addSource(one, "a.mp4"), 0, 4);
  EXPECT_THAT(joinGraph(one), ::testing::EndsWith("[a0];[v0]null[vj];[a0]anull[aj];"));

  Plan three = canvas();
  int64_t a = addSource(three, "a.mp4");
  // The three pieces are apart in the source, but the plan sets no transition, so one concat of
  // picture and sound together is enough.
  for (int i = 0; i < 3; i++) addCut(three, a, i * 10.0, i * 10.0 + 2);
  EXPECT_THAT(joinGraph(three), ::testing::EndsWith("[a2];[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[vj][aj];"));

  // One shot of contiguous pieces, even with a transition: one concat.
  Plan shot = canvas();
  int64_t b = addSource(shot, "b.mp4");
  addCut(shot, b, 0, 2);
  // The second piece starts 1 ms after the first ends. Such a small gap still counts as
  // contiguous, so both belong to one shot and the transition is not applied between them.
  addCut(shot, b, 2.001, 4);
  shot.Transition = Transition{.Type = "xfade", .Dur = 0.5};
  EXPECT_THAT(joinGraph(shot), ::testing::EndsWith("concat=n=2:v=1:a=1[vj][aj];"));
}

TEST(JoinGraphTest, DefaultTransitionBetweenTwoShots) {
  Plan p = canvas();
  int64_t a = addSource(p, "a.mp4");
  addCut(p, a, 0, 4);
  addCut(p, a, 10, 14);
  // The overlap starts at 4 - 0.5 = 3.5 s, the offset given to xfade.
  p.Transition = Transition{.Type = "xfade", .Dur = 0.5};
  // Both as the default transition and as a scene join: the raw pad is held
  // to its frame count (225 = (4 + 4 - 0.5) x 30) and re-stamped.
  const std::string want =
      "[v0][v1]xfade=transition=fade:duration=0.5:offset=3.5[joinraw1];"
      "[a0][a1]acrossfade=d=0.5:c1=tri:c2=tri[aj];"
      "[joinraw1]tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=225,setpts=N/(30*TB)[vj];";
  EXPECT_THAT(joinGraph(p), ::testing::EndsWith(want));
  // Joins is keyed by the segment after the join. Naming the default there must not change a byte
  // of the graph in this case.
  p.Joins[1] = p.Transition;
  EXPECT_THAT(joinGraph(p), ::testing::EndsWith(want));
}

TEST(JoinGraphTest, ChainOfShotsWithCutsAndShotConcats) {
  Plan p = canvas();
  int64_t a = addSource(p, "a.mp4");
  addCut(p, a, 0, 2);
  addCut(p, a, 2, 3);  // same shot as 0
  addCut(p, a, 10, 12);
  addCut(p, a, 20, 22);
  p.Transition = Transition{.Type = "wipe", .Dur = 0.5};
  // The key is the segment number 3, although this is only the second join between shots, because
  // segments 0 and 1 form one shot.
  p.Joins[3] = Transition{.Type = "cut"};
  std::string g = joinGraph(p);
  // xfade needs inputs of constant frame rate, so the picture of a shot built by concat passes
  // through fps before it is used. The sound needs no such step.
  EXPECT_THAT(g, HasSubstr("[v0][a0][v1][a1]concat=n=2:v=1:a=1[svc0][sa0];[svc0]fps=30[sv0];"));
  // Scene-join mode: join 1 is the default (absent from Joins) wipe, join 2 a cut.
  EXPECT_THAT(g, HasSubstr("[sv0][v2]xfade=transition=wipeleft:duration=0.5:offset=2.5[joinraw1];"
                           "[sa0][a2]acrossfade=d=0.5:c1=tri:c2=tri[ax1];"
                           "[joinraw1]tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=135,setpts=N/(30*TB)[vx1];"));
  // Each join works on the result of the one before. The wipe starts at 3 - 0.5 = 2.5 s and leaves
  // 3 + 2 - 0.5 = 4.5 s, or 135 frames; the cut adds 2 s without overlap, which makes 195. A cut
  // is a concat here, with picture and sound joined separately.
  EXPECT_THAT(g, HasSubstr("[vx1][v3]concat=n=2:v=1:a=0,fps=30[joinraw2];[ax1][a3]concat=n=2:v=0:a=1[aj];"
                           "[joinraw2]tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=195,setpts=N/(30*TB)[vj];"));
}

TEST(JoinGraphTest, TransitionChoice) {
  struct Case {
    // Whether the transition is also listed in Joins, which changes how some types are written.
    bool scene;
    Transition t;
    std::string want;  // the xfade step
  } cases[] = {
      {false, {.Type = "fadeblack", .Dur = 0.5}, "xfade=transition=fadeblack:duration=0.5:offset=3.5"},
      {true, {.Type = "fadeblack", .Dur = 0.5}, "xfade=transition=custom:expr='if(gt(P,0.5),if(eq(PLANE,0),A*(2*P-1)"},
      {true, {.Type = "push", .Dur = 1.0 / 30}, "xfade=transition=custom:expr='B':duration=0.033:offset=3.967"},
      {true, {.Direction = "right", .Type = "push", .Dur = 0.5}, "[v0][v1]xfade=transition=slideright:duration=0.467:"},
      {false, {.Direction = "right", .Type = "push", .Dur = 0.5}, "[v0][v1]xfade=transition=slideright:duration=0.5:"},
      {false, {.Type = "snap-zoom", .Dur = 0.5}, "xfade=transition=custom:expr='if(gt(P,0.5),if(eq(PLANE,0),a0("},
  };
  // A plain push keeps its 0.5 s, while a scene push runs one frame less, 14/30 = 0.467. At a
  // length of one frame the scene push has no room to move and just shows the second picture, from
  // 4 - 1/30 = 3.967 s on.
  for (const auto& c : cases) {
    Plan p = canvas();
    int64_t a = addSource(p, "a.mp4");
    addCut(p, a, 0, 4);
    addCut(p, a, 10, 14);
    p.Transition = c.t;
    // The default transition stays set as well; the entry in Joins alone switches to scene mode.
    if (c.scene) p.Joins[1] = c.t;
    EXPECT_THAT(joinGraph(p), HasSubstr(c.want)) << c.t.Type;
  }
}

// A slide to the left is made by mirroring both inputs, sliding right and mirroring the result
// back. Upward slides do the same with vflip and slidedown. Both inputs need the flip, or one of
// them would come out reversed.
TEST(JoinGraphTest, LeftAndUpSlidesAreMirrored) {
  Plan p = canvas();
  int64_t a = addSource(p, "a.mp4");
  addCut(p, a, 0, 4);
  addCut(p, a, 10, 14);
  p.Transition = Transition{.Direction = "left", .Type = "push", .Dur = 0.5};
  EXPECT_THAT(joinGraph(p), HasSubstr("[v0]format=yuv444p,hflip[jfa1];[v1]format=yuv444p,hflip[jfb1];"
                                      "[jfa1][jfb1]xfade=transition=slideright:duration=0.5:offset=3.5,hflip[joinraw1];"));
  p.Transition.Direction = "up";
  EXPECT_THAT(joinGraph(p), HasSubstr("[jfa1][jfb1]xfade=transition=slidedown:duration=0.5:offset=3.5,vflip[joinraw1];"));
  // The first value is the flip to apply and the second the transition to use. A slide to the
  // right needs no flip, so the first is empty and the text is unchanged.
  EXPECT_EQ(slideFlip("transition=slideright"), std::make_pair(std::string(), std::string("transition=slideright")));
}

TEST(JoinGraphTest, SharedPiecesOverFootageAlreadyReadAreHeldToTheirLength) {
  // 33 pieces of two shared sources. Forward pieces keep the plain chain; a
  // piece that starts before the furthest point read so far from its own
  // source (back, or overlapping) ends with a trim to its length.
  Plan p = canvas(320, 180, 25);
  int64_t a = addSource(p, "/m/a.mp4");
  int64_t b = addSource(p, "/m/b.mp4");
  // With 33 segments the sources are shared, which is needed for this test: seeked inputs of their
  // own would all be trimmed from 0. Piece i covers 2i to 2i + 1 s.
  for (int i = 0; i < 33; i++) addCut(p, a, i * 2.0, i * 2.0 + 1);
  p.Segments[1].SourceIdx = b;  // b from 2 s to 3 s
  struct Case {
    int seg;
    double in, out;
    bool capped;
  };
  // The reach is kept per source. In the last case segment 2 starts at 2.5 s, inside b's piece of
  // 2 to 3 s, but a itself was read only up to 1 s, so no extra trim is due.
  for (const Case& c : {Case{5, 1, 2.5, true},      // back before segment 4's 8..9
                        Case{5, 8.5, 9.5, true},    // overlaps segment 4
                        Case{5, 9, 10, false},      // starts where segment 4 ends
                        Case{2, 0.5, 1, true},      // inside segment 0's footage
                        Case{2, 2.5, 3.5, false}}) {  // the times of b's piece, on a
    // A fresh copy for each case, so that one changed segment is the only difference from the
    // forward plan.
    Plan q = p;
    q.Segments[c.seg].In = c.in;
    q.Segments[c.seg].Out = c.out;
    std::string g = joinGraph(q);
    const std::string tail = fmt::format("format=yuv420p[v{}];", c.seg);
    // The extra trim counts from 0, as the timestamps were reset after the first one: a piece from
    // 1 to 2.5 s ends at 1.5. It stands last in the chain, after the frame rate and pixel format
    // are set.
    const std::string cap = fmt::format("format=yuv420p,trim=end={}[v{}];", formatMix(3, c.out - c.in), c.seg);
    EXPECT_THAT(g, HasSubstr(fmt::format("trim=start={}:end={},", formatMix(3, c.in), formatMix(3, c.out))));
    if (c.capped) {
      EXPECT_THAT(g, HasSubstr(cap)) << c.seg << " " << c.in;
    } else {
      EXPECT_THAT(g, HasSubstr(tail)) << c.seg << " " << c.in;
      // Looks at the whole graph, so none of the other 32 pieces may get the extra trim either.
      EXPECT_THAT(g, Not(HasSubstr(",trim=end="))) << c.seg << " " << c.in;
    }
  }
}

// Silence has three causes here: a source with no sound, a muted segment and a still. Each gets
// silence of its own length, so the sound stays in step with the picture; the muted cut from 1 to
// 3 s gets 2 s.
TEST(JoinGraphTest, SilentAndMutedSegmentsGetSilence) {
  Plan p = canvas();
  addCut(p, addSource(p, "quiet.mp4", RoleMain, 60, false), 0, 2.5);
  addCut(p, addSource(p, "loud.mp4"), 1, 3).Muted = true;
  addCut(p, addSource(p, "s.png", RoleStill), 0, 1);
  std::string g = joinGraph(p);
  EXPECT_THAT(g, HasSubstr("anullsrc=r=48000:cl=stereo,atrim=duration=2.5,asetpts=PTS-STARTPTS,aformat="));
  EXPECT_THAT(g, HasSubstr("anullsrc=r=48000:cl=stereo,atrim=duration=2,asetpts=PTS-STARTPTS,aformat=sample_fmts="
                           "fltp:sample_rates=48000:channel_layouts=stereo[a1];"));
  EXPECT_THAT(g, HasSubstr("atrim=duration=1,asetpts=PTS-STARTPTS,aformat=sample_fmts=fltp:sample_rates=48000:"
                           "channel_layouts=stereo[a2];"));
  // No input's sound pad may be named at all, not even that of the muted file, which does have
  // sound.
  EXPECT_THAT(g, Not(HasSubstr(":a]")));
}

TEST(JoinGraphTest, PreviewWindows) {
  // Three shots of 4 s joined by 1 s transitions at 30 fps.
  Plan p = canvas();
  int64_t a = addSource(p, "a.mp4");
  // Each shot is 120 frames and each transition overlaps 30, so shot 1 starts at frame 90 of the
  // film and shots 0 and 1 together last (4 + 4 - 1) x 30 = 210 frames.
  for (int i = 0; i < 3; i++) addCut(p, a, i * 10.0, i * 10.0 + 4);
  p.Transition = Transition{.Type = "xfade", .Dur = 1};
  std::string buf;
  // Shot 1 alone: first shot cut to its frames, tail rule, re-timing.
  auto ip = buildInputPlanWindow(p, 1, 1);
  // Picture only, for a window holding just shot 1. The shot is held to 120 frames, then joined
  // over its last frame with a short black clip; the formula A keeps the shot visible there. At
  // the end 90 is added to the frame numbers, so the window carries the times it has in the whole
  // film.
  writeJoinGraph(p, buf, true, false, previewWindow{1, 1, 90, 3, 120, 120}, ip);
  EXPECT_THAT(buf, HasSubstr("[v1]tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=120[vwf];[vwf]null[vjw];"
                             "color=c=black:s=1080x1920:r=30:d=0.067[vjtail];"
                             "[vjw][vjtail]xfade=transition=custom:expr='A':duration=0.033:offset=3.967[vjx];"
                             "[vjx]setpts=(N+90)/(30*TB)[vj];"));
  EXPECT_THAT(buf, Not(HasSubstr("[a1]")));
  // Shots 0..1: a real transition, no tail.
  buf.clear();
  // The buffer is emptied first, so that text from the previous window cannot reach the checks
  // below.
  ip = buildInputPlanWindow(p, 0, 1);
  writeJoinGraph(p, buf, true, false, previewWindow{0, 1, 0, 0, 0, 210}, ip);
  EXPECT_THAT(buf, HasSubstr("[v0][v1]xfade=transition=fade:duration=1:offset=3[joinraw1];"
                             "[joinraw1]tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=210,"
                             "setpts=N/(30*TB)[vjw];[vjw]setpts=(N+0)/(30*TB)[vj];"));
  // This window starts with the film's first shot, which needs no cut to its frames at the front.
  EXPECT_THAT(buf, Not(HasSubstr("vwf")));
}

// ---- transition texts ----

TEST(TransitionTextTest, Table) {
  // Without a direction, push and wipe go left. Types whose formula is just A or B hold one of the
  // two pictures for the whole length of the join.
  struct {
    Transition t;
    std::string want;
  } cases[] = {
      {{.Type = "push"}, "transition=slideleft"},
      {{.Direction = "down", .Type = "push"}, "transition=slidedown"},
      {{.Direction = "up", .Type = "wipe"}, "transition=wipeup"},
      {{.Type = "wipe"}, "transition=wipeleft"},
      {{.Type = "card-deal"}, "transition=custom:expr='B'"},
      {{.Type = "hero-expand"}, "transition=custom:expr='A'"},
      {{.Type = "panel-reveal"}, "transition=custom:expr='A'"},
      {{.Type = "xfade"}, "transition=fade"},
      {{.Type = "dissolve"}, "transition=fade"},
      {{.Type = "fadeblack"}, fadeBlackFilter()},
      {{.Type = "snap-zoom"}, snapZoomFilter()},
  };
  for (const auto& c : cases) EXPECT_EQ(transitionFilter(c.t), c.want) << c.t.Type << c.t.Direction;
  EXPECT_EQ(xfadeName("wipe"), "wipeleft");
  // In xfade P runs from 1 down to 0, so P above 0.5 is the first half and shows the first
  // picture. The zoom is 1 at both ends and 1.25 in the middle, where the pictures are exchanged.
  // Each colour plane has its own read function, which is why the same coordinates appear three
  // times per picture.
  EXPECT_EQ(snapZoomFilter(),
            "transition=custom:expr='if(gt(P,0.5),"
            "if(eq(PLANE,0),a0((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2),"
            "if(eq(PLANE,1),a1((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2),"
            "a2((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2))),"
            "if(eq(PLANE,0),b0((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2),"
            "if(eq(PLANE,1),b1((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2),"
            "b2((X-W/2)/(1+0.25*(1-abs(2*P-1)))+W/2,(Y-H/2)/(1+0.25*(1-abs(2*P-1)))+H/2))))'");
}

TEST(TransitionTextTest, GalleryWalk) {
  // The two pictures move side by side. The shift is eased by (1-P)^2 x (1+2P), which is 0 at the
  // start, 0.5 halfway and 1 at the end. Halfway with W = 1000, column 200 reads column 700 of the
  // first picture; column 700 would read 1200, which is outside, so it takes column 200 of the
  // second.
  EXPECT_EQ(galleryWalkFilter("left"),
            "transition=custom:expr='if(gte(X+(W*((1-P)*(1-P)*(1+2*P))),0)*lt(X+(W*((1-P)*(1-P)*(1+2*P))),W),"
            "if(eq(PLANE,0),a0(X+(W*((1-P)*(1-P)*(1+2*P))),Y),if(eq(PLANE,1),a1(X+(W*((1-P)*(1-P)*(1+2*P))),Y),"
            "a2(X+(W*((1-P)*(1-P)*(1+2*P))),Y))),"
            "if(eq(PLANE,0),b0(X-(W*(1-((1-P)*(1-P)*(1+2*P)))),Y),if(eq(PLANE,1),b1(X-(W*(1-((1-P)*(1-P)*(1+2*P)))),"
            "Y),b2(X-(W*(1-((1-P)*(1-P)*(1+2*P)))),Y))))'");
  // Right and down use a negative size, which reverses the shift; up and down move Y by the height
  // and leave X alone.
  EXPECT_THAT(galleryWalkFilter("right"), HasSubstr("X+(-W*"));
  EXPECT_THAT(galleryWalkFilter("down"), HasSubstr("a0(X,Y+(-H*"));
  EXPECT_THAT(galleryWalkFilter("up"), HasSubstr("lt(Y+(H*((1-P)*(1-P)*(1+2*P))),H)"));
}

TEST(ContactFlipTest, Windows) {
  struct {
    int64_t N, n, k, in, out, fps;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {60, 4, 1, 15, 15, 30, {22, 26}},
      {20, 6, 0, 5, 5, 30, {0, 1}},   // too short between the joins: the whole scene
      {300, 4, 3, 0, 0, 30, {225, 236}},  // len capped at 0.35 s
      {10, 1, 0, 20, 0, 30, {0, 6}},  // lead-in past the end: the whole scene
  };
  // The first case leaves 60 - 15 - 15 = 30 frames between the joins, or 7.5 for each of 4 photos,
  // so photo 1 starts at 15 + 7.5, cut to 22. In the third each photo has 75 frames and photo 3
  // starts at 225; 0.35 s is 10.5 frames, and the window ends 11 later.
  for (const auto& c : cases)
    EXPECT_EQ(ContactFlipWindow(c.N, c.n, c.k, c.in, c.out, c.fps), c.want) << c.N << "/" << c.k;
}

TEST(ContactFlipTest, Filter) {
  // When the window starts and ends on the same frame, progress is a plain step from 0 to 1, since
  // a ramp would divide by zero.
  EXPECT_THAT(contactFlipFilter(10, 10), HasSubstr("st(0,gte(N,10));"));
  // Register 0 is the progress, register 1 the visible width as a share of the full one, and
  // register 2 the column to read. At frame 15 the cosine is 0, and the floor of 0.001 keeps the
  // division valid.
  const std::string setup = "st(0,clip((N-10)/10,0,1));st(1,max(0.001,abs(cos(PI*ld(0)))));st(2,(X-W/2)/ld(1)+W/2);";
  // Before frame 10 the photo is covered by a plain colour. In the first half of the turn geq
  // paints that same colour, 217, 212 and 199 being d9, d4 and c7 in decimal, and in the second
  // half the photo. Columns outside the narrowed card get alpha 0, so what lies behind shows.
  // After frame 20 neither filter is active.
  EXPECT_EQ(contactFlipFilter(10, 20),
            ",drawbox=color=0xd9d4c7:t=fill:enable='lt(n,10)',geq=r='" + setup + "if(lt(ld(0),0.5),217,r(ld(2),Y))':g='" +
                setup + "if(lt(ld(0),0.5),212,g(ld(2),Y))':b='" + setup + "if(lt(ld(0),0.5),199,b(ld(2),Y))':a='" + setup +
                "if(between(ld(2),0,W-1),alpha(ld(2),Y),0)':enable='between(n,10,20)'");
}

}  // namespace
}  // namespace vux::vuro
