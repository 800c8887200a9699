// Normalize: documents through the real parser, probes made up to the case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "planner/helpers.h"

namespace vux::vuro {
namespace {

using namespace plantest;
using ::testing::ElementsAre;

// Reduces a plan to the In and Out seconds of its segments, in timeline order, so one matcher
// checks both the trimming and the order. The source index is left out: a still and a cut with
// equal times look the same here, so cases that care about the source check SourceIdx as well.
std::vector<std::pair<double, double>> spans(const Plan& p) {
  std::vector<std::pair<double, double>> out;
  for (const auto& s : p.Segments) out.push_back({s.In, s.Out});
  return out;
}

// One minute of 1920x1080 footage at 30 fps, the helper's defaults. The landscape shape matters to
// the framing cases, which rely on it when they pass no canvas size.
const ProbeMap kMain60 = {{"a.mp4", video(60)}};

TEST(Planner, Cuts) {
  Plan p = plan("source \"a.mp4\"\ncut 10 70\n", kMain60);
  EXPECT_THAT(spans(p), ElementsAre(std::pair{10.0, 60.0}));
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:2: cut end 01:10 clamped to source duration 01:00"));

  // 0.04 s is more than one frame at 30 fps, yet the cut goes. It costs only a warning because a
  // second cut still leaves footage to plan.
  p = plan("source \"a.mp4\"\ncut 20 20.04\ncut 21 30\n", kMain60);
  EXPECT_THAT(spans(p), ElementsAre(std::pair{21.0, 30.0}));
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:2: cut is only 0.04s long — dropped"));

  // The dropped cut's end still counts for the order check.
  EXPECT_EQ(planError("source \"a.mp4\"\ncut 20 20.04\ncut 20.02 30\n", kMain60),
            "t.vuro:3: cuts must be chronological and non-overlapping (starts at 00:20.02, "
            "previous cut ends at 00:20.04)");
  // A start equal to the duration already fails, since nothing is left after it. Only the end of a
  // cut is clamped.
  EXPECT_EQ(planError("source \"a.mp4\"\ncut 60 61\n", kMain60),
            "t.vuro:2: cut starts at 01:00 but the source is only 01:00 long");
  // A source of unknown length fails on its first cut.
  EXPECT_EQ(planError("source \"a.mp4\"\ncut 0 1\n", {{"a.mp4", video(0)}}),
            "t.vuro:2: cut starts at 00:00 but the source is only 00:00 long");
}

// Deletes are turned into the footage that remains, so the expected spans are the gaps around the
// merged ranges. Here 5-10 and 8-12 become 5-12, which leaves 0-5 and 12-60.
TEST(Planner, Deletes) {
  Plan p = plan("source \"a.mp4\"\ndelete 5 10\ndelete 8 12\n", kMain60);
  EXPECT_THAT(spans(p), ElementsAre(std::pair{0.0, 5.0}, std::pair{12.0, 60.0}));
  // The warning carries the line of the later of the two overlapping ranges.
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:3: overlapping delete ranges merged"));

  // Sorted by start whatever the order of the lines; touching ranges merge.
  p = plan("source \"a.mp4\"\ndelete 20 30\ndelete 10 20\n", kMain60);
  // 10-20 and 20-30 count as one range, 10-30. Without the merge an empty span at 20 would lie
  // between them.
  EXPECT_THAT(spans(p), ElementsAre(std::pair{0.0, 10.0}, std::pair{30.0, 60.0}));

  // The 0.03 s sliver between the two ranges vanishes without a word.
  EXPECT_EQ(planError("source \"a.mp4\"\ndelete 0 30\ndelete 30.03 60\n", kMain60),
            "t.vuro: the delete ranges remove the whole source");

  // A range before 0 counts from 0; one past the end is ignored.
  Doc d;
  d.Name = "t.vuro";
  // The first value of each op is its script line, which is where the 3 in the expected warning
  // comes from. The range from -5 to 2 removes only seconds 0 to 2 and does so without a warning.
  d.Ops = {SourceOp{1, "a.mp4"}, DeleteOp{2, -5, 2, ""}, DeleteOp{3, 70, 80, ""}};
  p = Normalize(d, kMain60, 0, 0, "", 0);
  EXPECT_THAT(spans(p), ElementsAre(std::pair{2.0, 60.0}));
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:3: delete range is outside the source — ignored"));
}

TEST(Planner, TimelineOrder) {
  // A still sits in the timeline where its line stands among the cuts. Its span runs from 0 to its
  // own length, so the 0-2 in the middle is not a position in the output.
  ProbeMap probes = {{"a.mp4", video(60)}, {"s.png", image()}};
  Plan p = plan("source \"a.mp4\"\ncut 0 5\nstill \"s.png\" for 2\ncut 10 15\n", probes);
  EXPECT_THAT(spans(p), ElementsAre(std::pair{0.0, 5.0}, std::pair{0.0, 2.0}, std::pair{10.0, 15.0}));
  EXPECT_EQ(p.Segments[1].SourceIdx, 1);
  EXPECT_EQ(p.Sources[1].Role, RoleStill);

  // Without cuts the whole source comes first, the still after it.
  p = plan("still \"s.png\" for 2\nsource \"a.mp4\"\n", probes);
  // Line order does not decide here: the still is written first but plays second, because the
  // source has no cut lines to place it among.
  EXPECT_THAT(spans(p), ElementsAre(std::pair{0.0, 60.0}, std::pair{0.0, 2.0}));
}

TEST(Planner, DocumentShapeAndProbeErrors) {
  // The names x.mp4 and nope.mp3 used below are left out of this map on purpose, to reach the
  // messages about a file without a probe. The c.mp4 clip ends 2 ms past its 10 s and is refused,
  // while the Clips test lets half a millisecond pass.
  ProbeMap probes = {{"a.mp4", video(60)}, {"s.png", image()}, {"c.mp4", video(10)},
                     {"m.mp3", audio(30)}};
  // Each want is the whole message, so the line number is checked too. Errors about the document
  // as a whole carry the name alone, as in "t.vuro:", and errors about one op add its line.
  struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"fade in 1\n", "t.vuro: missing `source \"...\"` line"},
      {"still \"s.png\" for 2\ncut 1 2\n",
       "t.vuro: cut/delete lines need a `source \"...\"` line (a stills-only document has none)"},
      {"source \"a.mp4\"\ndelete 1 2\nstill \"s.png\" for 2\n",
       "t.vuro:3: still lines cannot be combined with delete lines — use cut lines"},
      {"source \"x.mp4\"\n", "t.vuro:1: internal: no probe for source \"x.mp4\""},
      {"source \"m.mp3\"\n", "t.vuro:1: \"m.mp3\" has no video stream — the source must be a video"},
      {"source \"a.mp4\"\nstill \"m.mp3\" for 2\n",
       "t.vuro:2: \"m.mp3\" is not an image ffmpeg can decode"},
      {"source \"a.mp4\"\nclip \"m.mp3\" 0 2\n",
       "t.vuro:2: \"m.mp3\" has no video stream — clip must be a video"},
      {"source \"a.mp4\"\nappend \"m.mp3\"\n",
       "t.vuro:2: \"m.mp3\" has no video stream — append must be a video"},
      {"source \"a.mp4\"\ninsert \"m.mp3\" at 1 for 2\n",
       "t.vuro:2: \"m.mp3\" has no video stream — an insert must be a video or image"},
      {"source \"a.mp4\"\nmusic \"s.png\"\n", "t.vuro:2: \"s.png\" has no audio stream"},
      {"source \"a.mp4\"\nmusic \"nope.mp3\"\n", "t.vuro:2: internal: no probe for music \"nope.mp3\""},
      {"source \"a.mp4\"\nclip \"c.mp4\" 5 10.002\n", "t.vuro:2: clip interval is outside source duration"},
      {"source \"a.mp4\"\ncut 0 0.04\n", "t.vuro: the edit keeps almost nothing (0.00s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(planError(c.script, probes), c.want) << c.script;
  // The parser refuses this one too; a built document meets the planner's own check.
  Doc d;
  d.Name = "t.vuro";
  d.Ops = {SourceOp{1, "a.mp4"}, ClipOp{.Line = 2, .Path = "c.mp4", .Start = 0, .End = 2},
           DeleteOp{3, 1, 2, ""}};
  // Normalize is called directly because planError would send the script through the parser first.
  // ADD_FAILURE is needed since a call that throws nothing would otherwise pass unnoticed. This
  // message has no document name in front, unlike those in the table.
  try {
    Normalize(d, probes, 0, 0, "", 0);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "clip and delete cannot be combined");
  }
  // The fit comes from the options and not from a script line, so the message names the document
  // without a line number.
  EXPECT_EQ(planError("source \"a.mp4\"\n", probes, {.fit = "fill"}),
            "t.vuro: unknown fit \"fill\" (use \"contain\" or \"cover\")");
}

TEST(Planner, Clips) {
  // Size and rate differ from the helper's defaults, so the checks on W and FPS can only pass if
  // the values were taken from this clip.
  ProbeMap probes = {{"c.mp4", video(20, 1280, 720, 25)}};
  // A clip half a millisecond past its file passes.
  Plan p = plan("clip \"c.mp4\" 19 20.0005\n", probes);
  ASSERT_EQ(p.Segments.size(), 1u);
  // The end inside the tolerance is kept as written and not pulled back to 20.
  EXPECT_DOUBLE_EQ(p.Segments[0].Out, 20.0005);
  // The first clip is the reference probe when there is no source.
  EXPECT_EQ(p.W, 1280);
  EXPECT_EQ(p.FPS, 25);
  // The limit is counted in output frames, not source frames: 0.02 s at 30 fps is 0.6 of a frame
  // and fails, while the 0.04 s below is 1.2 frames and passes.
  EXPECT_EQ(planError("clip \"c.mp4\" 10 10.02\n", probes, {.fps = 30}),
            "t.vuro:1: clip must contain at least one output frame");
  EXPECT_EQ(planError("clip \"c.mp4\" 10 10.04\n", probes, {.fps = 30}), "");
  // A named clip fixes the scene rate; its length is frames / fps.
  p = plan("clip \"c.mp4\" 0 3 id=c1 frames=90 fps=30 audio=mute\n", probes);
  EXPECT_EQ(p.Segments[0].SceneID, "c1");
  EXPECT_TRUE(p.Segments[0].Muted);
  // The output takes the 30 of the named clip even though the file itself runs at 25.
  EXPECT_EQ(p.FPS, 30);
  // A requested rate never overrides a scene's own. Asking for 25 fails although it matches the
  // file, because the clip was declared at 30.
  EXPECT_EQ(planError("clip \"c.mp4\" 0 3 id=c1 frames=90 fps=30\n", probes, {.fps = 25}),
            "t.vuro:1: scene fps differs from output fps");
}

TEST(Planner, ScenesAndRates) {
  ProbeMap probes = {{"p1.png", image()}, {"p2.png", image()}, {"p3.png", image()}};
  // The scene helper ends its text with a newline, so scenes can be joined with + and the line
  // numbers in the errors count them in order.
  const std::string s30 = scene("a", 45, 30, "full", {"p1.png"});
  const std::string s24 = scene("b", 48, 24, "full", {"p2.png"});
  EXPECT_EQ(planError(s30, probes, {.w = 1080, .h = 1920, .fps = 25}),
            "t.vuro:1: scene fps differs from output fps");
  EXPECT_EQ(planError(s30 + s24, probes, {.w = 1080, .h = 1920}),
            "t.vuro:2: scene frame rates must match");

  Plan p = plan(s30 + scene("b", 60, 30, "split", {"p2.png", "p3.png"}), probes,
                {.w = 1080, .h = 1920});
  ASSERT_EQ(p.Segments.size(), 2u);
  EXPECT_DOUBLE_EQ(p.Segments[0].Out, 1.5);  // 45 frames at 30 fps
  EXPECT_EQ(p.Segments[0].SceneID, "a");
  EXPECT_EQ(p.FPS, 30);
  EXPECT_TRUE(p.Warnings.empty());
  // The second scene's photos: its own still, then the further photo.
  EXPECT_EQ(p.Segments[1].PhotoSources[0], 1);
  // These are indexes into the plan's Sources: p1.png is 0, p2.png is 1 and p3.png is 2.
  EXPECT_EQ(p.Segments[1].PhotoSources[1], 2);
  // A split scene has two photos, so this third slot is unused and holds 0. Since 0 is also a
  // valid source index, the photo count must decide how many slots may be read.
  EXPECT_EQ(p.Segments[1].PhotoSources[2], 0);
  EXPECT_EQ(p.Sources[2].Path, "p3.png");

  // The further photos of a scene need probes as well as the first one, and a missing one is
  // reported at the scene's line.
  EXPECT_EQ(planError(scene("a", 60, 30, "split", {"p1.png", "nope.png"}), probes),
            "t.vuro:1: internal: no probe for photo \"nope.png\"");
}

// Planning fills in an event schedule when a beat-sheet scene brings none. The document is kept in
// a variable and passed to Normalize directly, so that the last check can look at it after
// planning.
TEST(Planner, BeatSheetGetsDefaultEventsOnItsOwnCopy) {
  ProbeMap probes;
  for (auto n : {"1", "2", "3", "4"}) probes[std::string("p") + n + ".png"] = image();
  Doc d = ParseText(scene("bs", 90, 30, "beat-sheet", {"p1.png", "p2.png", "p3.png", "p4.png"}),
                    "t.vuro");
  Plan p = Normalize(d, probes, 1080, 1920, "", 0);
  ASSERT_TRUE(p.Segments[0].Composition);
  std::vector<int64_t> starts;
  for (const auto& e : p.Segments[0].Composition->Events) starts.push_back(e.StartFrame);
  // Seven events spread over the scene's 90 frames. The starts are whole frames, so the gaps vary
  // by one: 14, 15, 14, 15, then 10 and 11.
  EXPECT_THAT(starts, ElementsAre(0, 14, 29, 43, 58, 68, 79));
  // The schedule must go into the plan's own composition. Written through the document's pointer,
  // it would change the input, and a second planning run would no longer see an empty list.
  EXPECT_TRUE(std::get<StillOp>(d.Ops[0]).Composition->Events.empty());
}

// Near-integer rates are rounded without a word, while a rate of 0 or 150 falls back to 30 with a
// warning. A null warning in the table means the plan must have none at all.
TEST(Planner, FrameRateAndCanvas) {
  struct {
    double probed;
    double want;
    const char* warning;
  } cases[] = {
      {29.97, 30, nullptr},
      {23.976, 24, nullptr},
      {0, 30, "source frame rate unknown or implausible (0) — rendering at 30 fps"},
      {150, 30, "source frame rate unknown or implausible (150) — rendering at 30 fps"},
  };
  for (const auto& c : cases) {
    Plan p = plan("source \"a.mp4\"\n", {{"a.mp4", video(10, 1920, 1080, c.probed)}});
    EXPECT_EQ(p.FPS, c.want) << c.probed;
    if (c.warning)
      EXPECT_THAT(p.Warnings, ElementsAre(c.warning));
    else
      EXPECT_TRUE(p.Warnings.empty());
  }
  // One side missing: both come from the probe, rounded down to even.
  Plan p = plan("source \"a.mp4\"\n", {{"a.mp4", video(10, 1921, 1081)}}, {.w = 1080});
  // The requested width of 1080 is ignored because no height came with it. From 1921x1081 both
  // sides lose one pixel.
  EXPECT_EQ(p.W, 1920);
  EXPECT_EQ(p.H, 1080);
  // An empty fit in the options means "contain".
  EXPECT_EQ(p.Fit, "contain");
  p = plan("source \"a.mp4\"\n", {{"a.mp4", video(10)}}, {.w = 1080, .h = 1920, .fit = "cover"});
  EXPECT_EQ(p.W, 1080);
  EXPECT_EQ(p.H, 1920);
  EXPECT_EQ(p.Fit, "cover");
}

TEST(Planner, FramingRepairs) {
  // Split needs a portrait canvas.
  const char* split = "source \"a.mp4\"\ncut 1 5 frame=split\n";
  // No canvas is given, so it follows the landscape source. The repair keeps the first focus and
  // clears the second, since a fill has no use for two; a Focus2 left behind would contradict the
  // new frame.
  Plan p = plan(split, kMain60);
  EXPECT_EQ(p.Segments[0].Frame, "fill");
  EXPECT_FALSE(p.Segments[0].Focus2);
  EXPECT_TRUE(p.Segments[0].Focus);
  EXPECT_THAT(p.Warnings,
              ElementsAre("cut at 00:01: frame=split needs a portrait canvas — rendered as fill on "
                          "its first focus"));
  // The same script on a portrait canvas keeps both focus points, which shows that the canvas
  // alone triggers the repair.
  p = plan(split, kMain60, {.w = 1080, .h = 1920});
  EXPECT_EQ(p.Segments[0].Frame, "split");
  EXPECT_TRUE(p.Segments[0].Focus2);

  // A face frame has to be resolved before planning. If it arrives unresolved it becomes a fill,
  // and the warning names the cut by its source time, not by its script line.
  p = plan("source \"a.mp4\"\ncut 2.5 5 frame=face\n", kMain60);
  EXPECT_EQ(p.Segments[0].Frame, "fill");
  EXPECT_THAT(p.Warnings, ElementsAre("cut at 00:02.5: frame=face was not resolved (no face data) — "
                                      "rendered as a centred fill"));

  // Built documents can carry what the parser would refuse.
  Doc d;
  d.Name = "t.vuro";
  // Focus coordinates are fractions of the picture and are limited to 0..1 one by one: (1.4, -0.2)
  // becomes (1, 0), and (0.5, 2) becomes (0.5, 1).
  CutOp c1{.Line = 2, .Start = 0, .End = 5, .Frame = "fill", .Focus = Point{1.4, -0.2},
           .FocusEnd = Point{0.5, 2}};
  CutOp c2{.Line = 3, .Start = 6, .End = 9, .Frame = "fit", .Focus = Point{0.5, 0.5},
           .FocusEnd = Point{0.2, 0.2}};
  // The length is slightly uneven so that rounding shows: 2.0004 comes out as 2.
  StillOp st{.Path = "s.png", .Dur = 2.0004, .Frame = "split", .Line = 4};
  d.Ops = {SourceOp{1, "a.mp4"}, c1, c2, st};
  p = Normalize(d, {{"a.mp4", video(60)}, {"s.png", image()}}, 1080, 1920, "", 0);
  EXPECT_EQ(p.Segments[0].Focus, (Point{1, 0}));
  EXPECT_EQ(p.Segments[0].FocusEnd, (Point{0.5, 1}));
  EXPECT_FALSE(p.Segments[1].FocusEnd);  // only a fill keeps a focus move
  EXPECT_DOUBLE_EQ(p.Segments[2].Out, 2);
  EXPECT_EQ(p.Segments[2].Frame, "fill");
  // The only warning is about the still. Limiting the focus points, dropping the focus move of the
  // fit cut and rounding the length all happen silently.
  EXPECT_THAT(p.Warnings, ElementsAre("a still cannot split — rendered as fill"));
}

// The default transition is shortened to 45% of the shortest shot: 4 s gives 1.8. The limit is
// rounded down to a millisecond, as 3.333 shows: 45% of it is 1.49985, and 1.499 stays under the
// limit where 1.5 would not. A length of 0 turns the xfade into a plain cut.
TEST(Planner, DefaultTransitionLimit) {
  struct {
    const char* script;
    const char* type;
    double dur;
    const char* warning;
  } cases[] = {
      {"cut 0 4\ncut 10 20\ntransition xfade 3\n", "xfade", 1.8,
       "transition 3 clamped to 1.8 (must stay under 45% of the shortest shot, 4)"},
      {"cut 0 3.333\ncut 10 20\ntransition xfade 3\n", "xfade", 1.499,
       "transition 3 clamped to 1.499 (must stay under 45% of the shortest shot, 3.333)"},
      {"cut 0 4\ncut 10 20\ntransition xfade 1\n", "xfade", 1, nullptr},
      {"cut 0 4\ncut 10 20\ntransition xfade 0\n", "cut", 0, nullptr},
      // One shot (two contiguous cuts): no clamp.
      {"cut 0 4\ncut 4 8\ntransition xfade 3\n", "xfade", 3, nullptr},
  };
  // In the contiguous case the two 4 s pieces would allow only 1.8 if measured apart. The 3
  // survives because they count as a single 8 s shot.
  for (const auto& c : cases) {
    Plan p = plan(std::string("source \"a.mp4\"\n") + c.script, kMain60);
    EXPECT_EQ(p.Transition.Type, c.type) << c.script;
    EXPECT_DOUBLE_EQ(p.Transition.Dur, c.dur) << c.script;
    if (c.warning)
      EXPECT_THAT(p.Warnings, ElementsAre(c.warning)) << c.script;
    else
      EXPECT_TRUE(p.Warnings.empty()) << c.script;
  }
}

TEST(Planner, SceneJoins) {
  ProbeMap probes = {{"p1.png", image()}, {"p2.png", image()}};
  const std::string scenes = scene("a", 21, 30, "full", {"p1.png"}) + scene("b", 21, 30, "full", {"p2.png"});
  const Options portrait{.w = 1080, .h = 1920};
  // Each scene has 21 frames, and 45% of that is 9.45, so 9 frames fit and 10 do not. A join that
  // is too long is an error, whereas the default transition is only clamped.
  EXPECT_EQ(planError(scenes + "join after=a effect=xfade frames=10 impact=5 fps=30\n", probes, portrait),
            "t.vuro:3: join exceeds 45% of an adjacent scene");
  // The join names b, the last scene, so there is nothing after it to join to.
  EXPECT_EQ(planError(scenes + "join after=b effect=xfade frames=9 impact=4 fps=30\n", probes, portrait),
            "t.vuro:3: join after must name a non-final scene");
  EXPECT_EQ(planError(scenes + "join after=a effect=xfade frames=6 impact=4 fps=24\n", probes, portrait),
            "t.vuro:3: join fps differs from scenes");
  Plan p = plan(scenes + "join after=a effect=xfade frames=9 impact=4 fps=30\n", probes, portrait);
  ASSERT_EQ(p.Joins.size(), 1u);
  // Joins are keyed by the index of the incoming segment: the join after scene a, segment 0, is
  // found at 1.
  const Transition& j = p.Joins.at(1);
  EXPECT_EQ(j.Type, "xfade");
  EXPECT_DOUBLE_EQ(j.Dur, 0.3);
  EXPECT_EQ(j.Impact, 4);
  // The overlap counts once: 0.7 + 0.7 - 0.3 = 1.1 s.
  EXPECT_NEAR(p.OutputDuration(), 1.1, 1e-9);
}

TEST(Planner, LooksAndAudio) {
  ProbeMap probes = {{"a.mp4", video(4)}, {"m.mp3", audio(0)}, {"m2.mp3", audio(30)}};
  // The two fades ask for 6 s of a 4 s output, so each is cut to half the output, 2 s.
  Plan p = plan("source \"a.mp4\"\nfade in 3\nfade out 3\n", probes);
  EXPECT_DOUBLE_EQ(p.FadeIn, 2);
  EXPECT_DOUBLE_EQ(p.FadeOut, 2);
  EXPECT_THAT(p.Warnings, ElementsAre("fade in + fade out exceed the output duration; both clamped"));
  // No grade line: the identity grade, not a zero one.
  EXPECT_EQ(p.Grade, IdentityGrade);
  EXPECT_FALSE(p.Music);
  EXPECT_FALSE(p.Normalize);

  // Music of unknown length: a start of 0 passes, any later start fails.
  p = plan("source \"a.mp4\"\nmusic \"m.mp3\"\nnormalize\n", probes);
  // The track's probe has a duration of 0, which stands for an unknown length. The default start
  // of 0 has to pass, or such a file could not be used at all.
  ASSERT_TRUE(p.Music);
  EXPECT_EQ(p.Sources[size_t(p.Music->SourceIdx)].Role, RoleMusic);
  ASSERT_TRUE(p.Normalize);
  // A bare normalize line gets this default target. Without the line the field stays empty, as
  // checked above.
  EXPECT_EQ(*p.Normalize, (LoudnessTarget{-16, -1.5}));
  EXPECT_EQ(planError("source \"a.mp4\"\nmusic \"m.mp3\" start=5\n", probes),
            "t.vuro:2: music start must be before the end of the track");
  // The start must lie strictly before the end: 30 fails on a 30 s track and 29 passes.
  EXPECT_EQ(planError("source \"a.mp4\"\nmusic \"m2.mp3\" start=30\n", probes),
            "t.vuro:2: music start must be before the end of the track");
  p = plan("source \"a.mp4\"\nmusic \"m2.mp3\" start=29 level=-12\n", probes);
  EXPECT_DOUBLE_EQ(p.Music->Start, 29);
  EXPECT_TRUE(p.Music->LevelSet);
}

TEST(Planner, TimedItemsPastTheEnd) {
  ProbeMap probes = {{"a.mp4", video(10)}, {"o.png", image(200, 100)}};
  // The output lasts 10 s. A starts after it and moves back to 10 - 5 = 5 with its full length. B
  // starts inside, so it stays at 8 and is shortened to 2 without a warning. The caption follows
  // A's rule and lands at 10 - 2 = 8.
  Plan p = plan("source \"a.mp4\"\ntext \"A\" at 12 for 5\ntext \"B\" at 8 for 5\n"
                "caption \"C\" at 11 for 2\n",
                probes);
  ASSERT_EQ(p.Texts.size(), 2u);
  EXPECT_DOUBLE_EQ(p.Texts[0].Start, 5);
  EXPECT_DOUBLE_EQ(p.Texts[0].Dur, 5);
  EXPECT_DOUBLE_EQ(p.Texts[1].Start, 8);
  EXPECT_DOUBLE_EQ(p.Texts[1].Dur, 2);
  EXPECT_EQ(p.CaptionLines[0], (PlacedCaption{"C", 8, 2}));
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:2: text starts after the video ends — pulled back",
                                      "t.vuro:4: caption starts after the video ends — pulled back"));

  // An overlay to the end keeps the last 3 seconds, or the whole of a short
  // output; it keeps its source either way.
  p = plan("source \"a.mp4\"\noverlay \"o.png\" from 12\n", probes);
  ASSERT_EQ(p.Overlays.size(), 1u);
  EXPECT_DOUBLE_EQ(p.Overlays[0].Start, 7);
  // A Dur of 0 means the overlay runs to the end, so it has no length to subtract when it is
  // pulled back. The fixed 3 s stand in for it: 10 - 3 = 7, and 0 for the 2 s output below.
  EXPECT_DOUBLE_EQ(p.Overlays[0].Dur, 0);
  EXPECT_EQ(p.Sources[size_t(p.Overlays[0].SourceIdx)].Path, "o.png");
  p = plan("source \"a.mp4\"\ncut 0 2\noverlay \"o.png\" from 12\n", probes);
  EXPECT_DOUBLE_EQ(p.Overlays[0].Start, 0);

  // Cards and chapters past the end are dropped, not moved. The chapter at exactly 10 counts as
  // past the end. Its warning precedes the card's although its line comes later, because chapters
  // are handled first.
  p = plan("source \"a.mp4\"\ncard title \"T\" at 12 for 2\nchapter \"Late\" at 10\n", probes);
  EXPECT_TRUE(p.Cards.empty());
  EXPECT_TRUE(p.Chapters.empty());
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:3: chapter starts after the video ends — dropped",
                                      "t.vuro:2: card starts after the video ends — dropped"));
}

TEST(Planner, ChapterSpacing) {
  // The chapters are sorted by start before their spacing is checked. b lies 0.3 after a and is
  // dropped; c is then measured from a, 0.6 away, and stays. Measured from the dropped b it would
  // be only 0.3 away and be lost.
  Plan p = plan("source \"a.mp4\"\nchapter \"d\" at 1.2\nchapter \"a\" at 0\nchapter \"b\" at 0.3\n"
                "chapter \"c\" at 0.6\nchapter \"e\" at 1.7\n",
                kMain60);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& c : p.Chapters) got.push_back({c.Title, c.Start});
  // Each is compared with the last kept one; 1.7 is exactly half a second
  // after 1.2 and stays.
  EXPECT_THAT(got, ElementsAre(std::pair{std::string("a"), 0.0}, std::pair{std::string("c"), 0.6},
                               std::pair{std::string("d"), 1.2}, std::pair{std::string("e"), 1.7}));
  EXPECT_THAT(p.Warnings,
              ElementsAre("chapter \"b\" starts within half a second of the previous one — dropped"));
}

TEST(Planner, Inserts) {
  ProbeMap probes = {{"a.mp4", video(10)}, {"b.mp4", video(10)}, {"pic.png", image()}};
  // The output and b.mp4 are both 10 s long. Starting at 8, the first insert finds 2 s of footage
  // and shrinks from 5 to 2 silently. The second starts past the end of the file, so it plays from
  // 0 at full length. The third has 0.02 s of output left, less than a frame at 30 fps, and is
  // dropped.
  Plan p = plan("source \"a.mp4\"\ninsert \"b.mp4\" at 2 for 5 from=8\n"
                "insert \"b.mp4\" at 2 for 5 from=12\ninsert \"b.mp4\" at 9.98 for 1\n"
                "insert \"pic.png\" at 1 for 3 mode=pip\n",
                probes);
  ASSERT_EQ(p.Inserts.size(), 3u);
  EXPECT_EQ(p.Inserts[0].Start, 2);
  EXPECT_EQ(p.Inserts[0].Dur, 2);
  EXPECT_EQ(p.Inserts[0].From, 8);
  EXPECT_EQ(p.Inserts[1].From, 0);
  EXPECT_EQ(p.Inserts[1].Dur, 5);
  // A still insert has no length of its own to clamp against.
  EXPECT_EQ(p.Inserts[2].Dur, 3);
  EXPECT_EQ(p.Inserts[2].Mode, "pip");
  EXPECT_THAT(p.Warnings,
              ElementsAre("t.vuro:3: insert in-point 00:12 is past the end of \"b.mp4\" — using 0",
                          "t.vuro:4: insert would be shorter than a frame — dropped"));
  // The dropped insert's source is gone; every index still points right.
  std::vector<std::string> paths;
  // Inserts do not share sources, so b.mp4 is listed once for each insert that was kept. With the
  // dropped one still listed, pic.png would have index 4 instead of 3.
  for (const auto& s : p.Sources) paths.push_back(s.Path);
  EXPECT_THAT(paths, ElementsAre("a.mp4", "b.mp4", "b.mp4", "pic.png"));
  EXPECT_EQ(p.Inserts[2].SourceIdx, 3);
}

TEST(Planner, SourceTimesSnapToKeptFootage) {
  // An atsrc time is a moment of the source and has to be mapped through the cuts. Second 12 is 2
  // s into the second cut, which begins at 5 in the output, so it lands at 7. Second 7 was
  // removed; the nearest kept moment is the end of the first cut, at 5.
  Plan p = plan("source \"a.mp4\"\ncut 0 5\ncut 10 20\ntext \"x\" atsrc 7 for 2\n"
                "text \"y\" atsrc 12 for 2\n",
                kMain60);
  EXPECT_DOUBLE_EQ(p.Texts[0].Start, 5);
  EXPECT_DOUBLE_EQ(p.Texts[1].Start, 7);
  EXPECT_THAT(p.Warnings, ElementsAre("t.vuro:4: source time 00:07 falls in a removed span — snapped "
                                      "to the nearest kept moment (00:05 in the output)"));
}

TEST(Planner, SourceTimesWithoutASourceVideo) {
  // Stills alone: an atsrc time has nothing to map from; it lands at the
  // start with a warning that says so, not at the first still's time.
  Plan p = plan("still \"s.png\" for 3\nstill \"s.png\" for 3\ntext \"x\" atsrc 1 for 1\n"
                "text \"y\" atsrc 5 for 1\ntext \"z\" at 4 for 1\n",
                {{"s.png", image()}}, {.w = 640, .h = 360, .fps = 30});
  // Only the atsrc texts are affected. The one written with a plain "at" is already in output time
  // and stays at 4.
  ASSERT_EQ(p.Texts.size(), 3u);
  EXPECT_DOUBLE_EQ(p.Texts[0].Start, 0);
  EXPECT_DOUBLE_EQ(p.Texts[1].Start, 0);
  EXPECT_DOUBLE_EQ(p.Texts[2].Start, 4);
  EXPECT_THAT(p.Warnings,
              ElementsAre("t.vuro:3: source time 00:01 has no source video to map from — placed at 00:00 in the output",
                          "t.vuro:4: source time 00:05 has no source video to map from — placed at 00:00 in the output"));
}

TEST(Planner, WarningsFollowTheStepOrder) {
  Plan p = plan("source \"a.mp4\"\ntext \"late\" at 100 for 2\nfade in 8\nfade out 8\n"
                "cut 0 4 frame=face\ncut 10 25\ntransition xfade 3\n",
                {{"a.mp4", video(20, 1920, 1080, 0)}});
  EXPECT_THAT(p.Warnings,
              ElementsAre("t.vuro:6: cut end 00:25 clamped to source duration 00:20",
                          "transition 3 clamped to 1.8 (must stay under 45% of the shortest shot, 4)",
                          "fade in + fade out exceed the output duration; both clamped",
                          "source frame rate unknown or implausible (0) — rendering at 30 fps",
                          "cut at 00:00: frame=face was not resolved (no face data) — rendered as a "
                          "centred fill",
                          "t.vuro:2: text starts after the video ends — pulled back"));
  // The kept footage is 4 + 10 s after the clamp to 20, and the shortened transition overlaps 1.8
  // s of it: 14 - 1.8 = 12.2.
  EXPECT_DOUBLE_EQ(p.OutputDuration(), 12.2);
}

TEST(Planner, SourcesInPlanningOrder) {
  ProbeMap probes = {{"a.mp4", video(60)},      {"s.png", image()},   {"p1.png", image()},
                     {"p2.png", image()},       {"c.mp4", video(10)}, {"pre.mp4", video(3)},
                     {"post.mp4", video(3)},    {"m.mp3", audio(30)}, {"o.png", image(100, 100)},
                     {"b.mp4", video(10)},      {"logo.png", image(100, 100)}};
  // The lines are shuffled on purpose, with the brand first and the source in the middle, so the
  // expected source order can only come from the planner's own sequence of steps.
  Plan p = plan("brand logo=\"logo.png\" name=\"Show\"\ninsert \"b.mp4\" at 1 for 2\n"
                "overlay \"o.png\" for 3\nmusic \"m.mp3\"\nappend \"post.mp4\"\n"
                "prepend \"pre.mp4\"\nsource \"a.mp4\"\ncut 0 5\nstill \"s.png\" for 2\n" +
                    scene("sc", 60, 30, "split", {"p1.png", "p2.png"}) + "clip \"c.mp4\" 0 2\n" +
                    "speaker \"S1\" name=\"Ana\"\n",
                probes, {.w = 1080, .h = 1920});
  std::vector<std::pair<std::string, SourceRole>> got;
  for (const auto& s : p.Sources) got.push_back({s.Path, s.Role});
  using P = std::pair<std::string, SourceRole>;
  EXPECT_THAT(got, ElementsAre(P{"a.mp4", RoleMain}, P{"s.png", RoleStill}, P{"p1.png", RoleStill},
                               P{"p2.png", RoleStill}, P{"c.mp4", RoleMain},
                               P{"pre.mp4", RolePrepend}, P{"post.mp4", RoleAppend},
                               P{"m.mp3", RoleMusic}, P{"o.png", RoleOverlay},
                               P{"b.mp4", RoleInsert}, P{"logo.png", RoleOverlay}));
  std::vector<int64_t> segSources;
  for (const auto& s : p.Segments) segSources.push_back(s.SourceIdx);
  // Source order and playing order differ: prepend is source 5 but plays first. Index 3 is missing
  // because p2.png is the second photo of the split scene and has no segment of its own.
  EXPECT_THAT(segSources, ElementsAre(5, 0, 1, 2, 4, 6));
  // The brand logo is the last overlay, at full opacity, for the whole video.
  ASSERT_EQ(p.Overlays.size(), 2u);
  // The first value is the source index: 10 is logo.png, the last of the eleven sources. A Start
  // and Dur of 0 cover the whole video.
  EXPECT_EQ(p.Overlays[1], (PlacedOverlay{10, 0, 0, "top-right", 0.14, 1}));
  ASSERT_TRUE(p.Brand);
  EXPECT_EQ(p.Brand->Name, "Show");
  ASSERT_EQ(p.Speakers.size(), 1u);
  // The script gives no chip for the speaker, so this is the default.
  EXPECT_EQ(p.Speakers[0].Chip, "intro");
}

TEST(Planner, Presentation) {
  ProbeMap probes = {{"p1.png", image()}, {"bg.png", image()}, {"a.mp4", video(10)}};
  Plan p = plan("presentation instant image=\"bg.png\"\n" + scene("a", 60, 30, "instant", {"p1.png"}),
                probes, {.w = 1080, .h = 1920});
  ASSERT_TRUE(p.Segments[0].Presentation);
  EXPECT_EQ(p.Segments[0].Presentation->Layout, "instant");
  // The background gets its own entry in Sources, and the staged segment points to it by index.
  EXPECT_EQ(p.Sources[size_t(p.Segments[0].BackgroundSourceIdx)].Role, RoleBackground);
  // The image probe has a Duration of 0, so it cannot serve as a background video.
  EXPECT_EQ(planError("presentation instant video=\"bg.png\"\n" +
                          scene("a", 60, 30, "instant", {"p1.png"}),
                      probes, {.w = 1080, .h = 1920}),
            "t.vuro:1: background video needs a finite duration");
  EXPECT_EQ(planError("presentation instant image=\"a.mp4\"\nsource \"a.mp4\"\n", probes), "");
}

}  // namespace
}  // namespace vux::vuro

namespace vux::vuro {
namespace {

// A whole photo-scene script: a contact sheet revealing its second photo, a
// Beat Sheet, a Billboard scene with its subject plate, a named clip with a
// prop and a plate, and a plain clip, staged by a video presentation.
TEST(Planner, PhotoScriptEndToEnd) {
  // In a raw string the backslashes reach the parser as written, giving the same escaped JSON that
  // the scene helper builds with doubled ones. The text must not contain a closing parenthesis
  // followed by a quote, which would end the literal.
  const std::string script = R"(presentation "gallery" background="black" video="bg.mp4" tilt=-3.5
scene "opening" frames=90 fps=30 layout=contact photos="[{\"path\":\"a.jpg\"},{\"path\":\"b.jpg\"},{\"path\":\"c.jpg\"},{\"path\":\"d.jpg\"}]" props="[{\"id\":\"bird\",\"path\":\"bird.png\",\"action\":\"fly\",\"startFrame\":10,\"frames\":60,\"x\":0.5,\"y\":0.25,\"size\":0.2,\"layer\":\"behind\",\"columns\":4,\"rows\":2,\"count\":8}]"
join after="opening" effect=hero-expand frames=12 impact=6 fps=30 source=1 direction=up
scene "hero" frames=45 fps=30 layout=full photos="[{\"path\":\"b.jpg\"}]"
scene "sheet" frames=90 fps=30 layout=beat-sheet photos="[{\"path\":\"a.jpg\"},{\"path\":\"b.jpg\"},{\"path\":\"c.jpg\"},{\"path\":\"d.jpg\"}]"
scene "bb" frames=61 fps=30 layout=billboard photos="[{\"path\":\"wall.jpg\"}]" subject="{\"path\":\"fg.mp4\",\"frames\":61,\"fps\":30}"
clip "talk.mp4" 12.5 14.5 id="c1" frames=60 fps=30 layout=billboard props="[{\"id\":\"star\",\"path\":\"star.png\",\"action\":\"hold\",\"startFrame\":0,\"frames\":60,\"x\":0.1,\"y\":0.9,\"size\":0.05,\"layer\":\"front\",\"columns\":1,\"rows\":1,\"count\":1}]" subject="{\"path\":\"fg2.mp4\",\"frames\":60,\"fps\":30}"
clip "talk.mp4" 20 21 frame=fit
)";
  ProbeMap probes;
  for (auto n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "wall.jpg"}) probes[n] = image();
  probes["bird.png"] = image(400, 200);  // 4 x 2 square cells
  probes["star.png"] = image(64, 64);
  // The duration is exactly the 61 frames at 30 fps that scene bb declares for its subject. The
  // copy below changes only the length: 2 s make the 60 frames of clip c1.
  MediaProbe plate = video(61.0 / 30, 540, 1920, 30, false);  // picture over mask, 9:16 each
  probes["fg.mp4"] = plate;
  plate.Duration = 2;
  probes["fg2.mp4"] = plate;
  probes["talk.mp4"] = video(30);
  probes["bg.mp4"] = video(10);

  Plan p = plan(script, probes, {.w = 1080, .h = 1920});
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(p.Warnings.empty()) << p.Warnings.front();
  // Four scenes and two clips make six segments; the presentation and join lines add none.
  ASSERT_EQ(p.Segments.size(), 6u);
  EXPECT_EQ(p.FPS, 30);
  EXPECT_EQ(p.Transition, defaultTransition());
  // The reveal join lands on the hero scene and reveals the sheet's second photo.
  ASSERT_EQ(p.Joins.size(), 1u);
  EXPECT_EQ(p.Joins.at(1).Type, "hero-expand");
  EXPECT_DOUBLE_EQ(p.Joins.at(1).Dur, 0.4);
  // Photo numbers start at 0, so source=1 is b.jpg, the same photo the hero scene shows.
  EXPECT_EQ(p.Joins.at(1).SourcePhoto, 1);
  EXPECT_EQ(p.Joins.at(1).Direction, "up");
  // RevealPhoto takes the index of the outgoing segment, while Joins is keyed by the incoming one;
  // both refer to the same join.
  EXPECT_EQ(p.RevealPhoto(0), 1);
  // Frames divided by rate, segment by segment, less the 0.4 s overlap of the only join. The other
  // boundaries are plain cuts and take nothing away.
  EXPECT_NEAR(p.OutputDuration(), 3 + 1.5 + 3 + 61.0 / 30 + 2 + 1 - 0.4, 1e-9);
  // The Beat Sheet got its default schedule; the plates stay on their segments.
  EXPECT_EQ(p.Segments[2].Composition->Events.size(), 7u);
  EXPECT_EQ(p.Segments[3].Subject->Path, "fg.mp4");
  EXPECT_EQ(p.Segments[4].Subject->Path, "fg2.mp4");
  EXPECT_EQ(p.Segments[4].Props.size(), 1u);
  // Stills and the Billboard clip are staged; the plain clip is not.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.Segments[size_t(i)].Presentation) << i;
    EXPECT_EQ(p.Sources[size_t(p.Segments[size_t(i)].BackgroundSourceIdx)].Path, "bg.mp4");
  }
  EXPECT_FALSE(p.Segments[5].Presentation);
  // A plate that does not match its scene is refused with its own words.
  probes["fg.mp4"].Duration = 3;
  // Three seconds at 30 fps are 90 frames, but scene bb and its subject declare 61.
  EXPECT_EQ(planError(script, probes, {.w = 1080, .h = 1920}),
            "subject foreground must contain matching RGB/alpha frames at 30 fps");
}

}  // namespace
}  // namespace vux::vuro
