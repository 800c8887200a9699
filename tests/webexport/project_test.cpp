// The project document of hand-built plans: timing in frames, framing,
// transitions, inserts, overlays, captions, the warnings, and the order in
// which ids and URLs are drawn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "webexport/helpers.h"

namespace vux::vuro {
namespace {

using json::Value;
using namespace webtest;

// The tests compare a project's warnings as whole lists, so these texts must match the exporter's
// to the last character, long dashes included, and a test that expects several also fixes their
// order. A wording change in the exporter has to be repeated here.
constexpr const char* kWarnGrade =
    "gamma / HSL grading is not representable in the web editor — carried as a vuroGrade field (web preview will "
    "differ)";
constexpr const char* kWarnFades =
    "fade in/out are not representable in the web editor timeline — re-render with the CLI to keep them";
constexpr const char* kWarnSpeakers =
    "speaker name chips are burned by the CLI render only — carried as vuroTreatment on the first clip";
constexpr const char* kWarnChapters =
    "chapter markers are MP4 metadata the web editor cannot show — carried as vuroChapters on the project";
constexpr const char* kWarnSplit = "transitions into or out of a split-screen segment are hard cuts in the web editor";
constexpr const char* kWarnSwap =
    "a swap insert crosses a cut — the web editor keeps the first shot in the window for the whole insert";
constexpr const char* kWarnCaptions =
    "captions need the transcript to become an editable caption item — this export burns nothing and shows none";
constexpr const char* kWarnMusic =
    "the web editor has no ducking — the music bed exports at a flat reduced volume (carried as vuroMix); render "
    "with the CLI for the ducked mix";
constexpr const char* kWarnComposition = "photo composition preserved as metadata; use rendered MP4 for faithful playback";

// Each call gets a fresh Recorder, so ids start again at "id1" and literal ids in the expected
// JSON hold however often a test builds. The recorder stays out of the caller's reach; tests that
// look at the URL calls make their own and call BuildProject directly.
WebProject build(const Plan& plan) { return BuildProject(plan, options(std::make_shared<Recorder>())); }

// Two video segments of different sources, 2 s each, with a default transition.
Plan twoShots(const std::string& type, double dur) {
  // The shots come from two different sources, so the join between them is a real cut and the
  // default transition applies. Two ranges of one source that meet would count as contiguous and
  // get none. The Transition values are, in order, source photo, direction, impact, type and
  // duration.
  Plan p = portraitPlan();
  int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
  int64_t b = addSource(p, "/m/b.mp4", RoleMain, videoProbe(10));
  addSegment(p, a, 0, 2);
  addSegment(p, b, 1, 3);
  p.Transition = Transition{std::nullopt, "", 0, type, dur};
  return p;
}

TEST(BuildProject, RefusesIncompleteOptionsBeforeCallingAnything) {
  Plan p = twoShots("cut", 0);
  // Each pass takes away one of the four required options: 0 empties the name, 1 to 3 null a
  // callback. The message is the same for all four, so the trace of the number is what tells a
  // failing pass from the others.
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    auto rec = std::make_shared<Recorder>();
    WebExportOpts o = options(rec);
    if (missing == 0) o.ProjectName.clear();
    if (missing == 1) o.URLFor = nullptr;
    if (missing == 2) o.Now = nullptr;
    if (missing == 3) o.NewID = nullptr;
    EXPECT_EQ(testsupport::ErrorOf([&] { BuildProject(p, o); }),
              "internal: WebExportOpts requires ProjectName, URLFor, Now, and NewID");
    // The options are checked before any work: even with only the last callback missing, no id has
    // been drawn and no URL asked for. A caller can therefore correct the options and retry
    // without having used up ids.
    EXPECT_EQ(rec->ids, 0);
    EXPECT_TRUE(rec->urlCalls.empty());
  }
}

TEST(BuildProject, AFailingURLLookupEndsTheExportWithItsError) {
  Plan p = twoShots("xfade", 0.5);
  WebExportOpts o = options(std::make_shared<Recorder>());
  // The first source gets its URL and only the second one throws, so the failure comes in the
  // middle of the export. The error must reach the caller with its text unchanged, not turn into a
  // warning or an item without a URL.
  o.URLFor = [](const std::string& path) -> std::string {
    if (path == "/m/b.mp4") throw Error("internal: no uploaded URL for \"/m/b.mp4\"");
    return "https://media.test/a";
  };
  EXPECT_EQ(testsupport::ErrorOf([&] { BuildProject(p, o); }), "internal: no uploaded URL for \"/m/b.mp4\"");
}

TEST(BuildProject, APlanWithoutSegmentsKeepsTheAlwaysPresentTracks) {
  Plan p = portraitPlan();
  p.FPS = 0.4;  // below 1 after rounding: 30
  // Seconds are written with three decimals: the length 12.3456 comes out as 12.346 and the start
  // 1.23456 as 1.235.
  int64_t bed = addSource(p, "/m/bed.mp3", RoleMusic, videoProbe(12.3456));
  p.Music = MusicBed{};
  p.Music->SourceIdx = bed;
  p.Music->Start = 1.23456;
  p.Music->Style = "podcast";
  WebProject r = build(p);
  // The keys come out in alphabetical order, which makes the text comparable. The ids show the
  // drawing order: the music item takes id1, the three tracks id2 to id4, the document id5. With
  // no main segments the music lasts 0 frames, but its track and the empty Overlays and video
  // tracks are still there, and vuroChapters is null, not absent.
  EXPECT_EQ(text(r.Document),
            R"({"createdAt":"2025-03-07T13:05:09Z","fps":30,"groups":[],"id":"id5","name":"My Edit",)"
            R"("project":{"durationInSeconds":0,"name":"My Edit","resolution":{"height":1920,"width":1080}},)"
            R"("tracks":[{"id":"id2","items":[],"name":"Overlays"},{"id":"id3","items":[],"name":"Video Track 1"},)"
            R"({"id":"id4","items":[{"audioDurationInSeconds":12.346,"audioStartFromInSeconds":1.235,)"
            R"("audioUrl":"https://media.test/bed.mp3","durationInFrames":0,"from":0,"id":"id1","type":"audio",)"
            R"("volume":0.4,"vuroMix":{"style":"podcast"}}],"name":"Audio Track 1"}],)"
            R"("updatedAt":"2025-03-07T13:05:09Z","vuroChapters":null})");
  EXPECT_EQ(r.Warnings, std::vector<std::string>{kWarnMusic});
}

TEST(BuildProject, CountsFramesAtTheRoundedRate) {
  struct Case {
    double fps;
    int64_t want;
  };
  // The rate is rounded to a whole number and a result below 1 becomes 30: 23.5 gives 24 and 59.94
  // gives 60, while 0.4 rounds to 0 and so gives 30, as a rate of 0 does.
  for (const Case& c : std::vector<Case>{{29.97, 30}, {0.4, 30}, {0, 30}, {25, 25}, {23.5, 24}, {59.94, 60}}) {
    SCOPED_TRACE(c.fps);
    Plan p = portraitPlan();
    p.FPS = c.fps;
    int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
    // At 30 fps 0.01 s is 0.3 of a frame, which would round to nothing; an item is kept at one
    // frame or more.
    addSegment(p, a, 0, 0.01);  // still one frame long
    addSegment(p, a, 5, 6);
    WebProject r = build(p);
    EXPECT_EQ(r.Document["fps"], double(c.want));
    const Value& v = items(r.Document, "Video Track 1");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["from"], 0);
    EXPECT_EQ(v[0]["durationInFrames"], 1);
    // The second item starts where the first one ends in frames, after its raised length of 1, and
    // not at the rounded time 0.01 s, which would be frame 0 at 30 fps and make the two overlap.
    EXPECT_EQ(v[1]["from"], 1);
    EXPECT_EQ(v[1]["durationInFrames"], c.want);
    EXPECT_EQ(r.Document["project"]["durationInSeconds"], 2.0);  // 1.01 s rounded up
  }
}

TEST(BuildProject, GradeBecomesEffectsAndTheRestTravelsAsVuroGrade) {
  // One grade and what becomes of it: the part the editor can show goes to effects, the rest to
  // vuroGrade. The five grade numbers are exposure, brightness, contrast, saturation and gamma; 0
  // is neutral for the first two and 1 for the others.
  struct Case {
    const char* name;
    Grade grade;
    std::vector<HSLAdjust> hsl;
    std::string effects;  // "" = no effects key
    std::string vuroGrade;
    bool warned;
  };
  // The brightness rows fit 2^exposure x (1 + brightness): 2 x 1.5 = 3 is clamped to 2, 0.5 x 2 =
  // 1 is neutral and leaves no key, and 1 x -1 is clamped to 0. Effects stay between 0 and 2 in
  // these rows. vuroGrade carries gamma and hsl together even when only one of them is set, with a
  // null hsl for an empty list.
  const std::vector<Case> cases = {
      {"gamma only", {0, 0, 1, 1, 1.2}, {}, "", R"({"gamma":1.2,"hsl":null})", true},
      {"exposure doubles brightness, clamped", {1, 0.5, 1, 1, 1}, {}, R"({"brightness":2})", "", false},
      {"contrast rounded, saturation clamped", {0, 0, 1.23456, 3, 1}, {}, R"({"contrast":1.235,"saturation":2})",
       "", false},
      {"exposure and brightness cancel out", {-1, 1, 1, 1, 1}, {}, "", "", false},
      {"negative values clamp to 0", {0, -2, -1, 1, 1}, {}, R"({"brightness":0,"contrast":0})", "", false},
      {"hsl alone", IdentityGrade, {{"red", 10, 0, -5}}, "",
       R"({"gamma":1,"hsl":[{"Band":"red","Hue":10,"Lum":-5,"Sat":0}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = portraitPlan();
    int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
    // The plan has a video and a still because they differ here: the grade's effects go on both,
    // but vuroGrade only on the video item.
    int64_t s = addSource(p, "/m/s.jpg", RoleStill, stillProbe(1080, 1920));
    addSegment(p, a, 0, 2);
    addSegment(p, s, 0, 2);
    p.Grade = c.grade;
    p.HSL = c.hsl;
    WebProject r = build(p);
    const Value& v = items(r.Document, "Video Track 1");
    for (const Value& it : v) {
      // Testing for the key first lets "" stand for an absent one, so a neutral grade that wrote
      // an empty effects object would fail.
      EXPECT_EQ(it.contains("effects") ? text(it["effects"]) : "", c.effects) << it["type"];
    }
    EXPECT_EQ(v[0].contains("vuroGrade") ? text(v[0]["vuroGrade"]) : "", c.vuroGrade);
    EXPECT_FALSE(v[1].contains("vuroGrade"));  // image items never carry it
    // The warning is about the plan, not about an item, and comes once.
    EXPECT_EQ(r.Warnings, c.warned ? std::vector<std::string>{kWarnGrade} : std::vector<std::string>{});
  }
}

TEST(BuildProject, TransitionsBetweenVideoItems) {
  // What a default transition of the given type leaves on the first of two video items: either a
  // transition the editor can play or, for a type it lacks, a vuroJoin with the plan's own values.
  struct Case {
    std::string type;
    double dur;
    std::string after;  // transitionAfter of the first item, "" = none
    std::string join;   // vuroJoin of the first item, "" = none
    std::vector<std::string> warnings;
  };
  // The first three types have a counterpart in the editor, two of them under another name. Push
  // has none, so it travels as metadata and warns. Durations stay in seconds and are not rounded
  // to frames: 0.25 s would be 7.5 frames at 30 fps and 1.125 s would be 33.75. A plain cut leaves
  // no trace on a video item.
  const std::vector<Case> cases = {
      {"xfade", 0.5, R"({"durationInSeconds":0.5,"type":"crossfade"})", "", {}},
      {"fadeblack", 0.25, R"({"durationInSeconds":0.25,"type":"fade-to-black"})", "", {}},
      {"wipe", 1.125, R"({"durationInSeconds":1.125,"type":"wipe"})", "", {}},
      {"push", 0.5, "", R"({"Direction":"","Dur":0.5,"Impact":0,"SourcePhoto":null,"Type":"push"})",
       {"push transition is preserved as metadata; editor preview uses a cut"}},
      {"cut", 0, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    WebProject r = build(twoShots(c.type, c.dur));
    const Value& v = items(r.Document, "Video Track 1");
    EXPECT_EQ(v[0].contains("transitionAfter") ? text(v[0]["transitionAfter"]) : "", c.after);
    EXPECT_EQ(v[0].contains("vuroJoin") ? text(v[0]["vuroJoin"]) : "", c.join);
    // A join is written on the item before it, so the last item has neither key.
    EXPECT_FALSE(v[1].contains("transitionAfter"));
    EXPECT_FALSE(v[1].contains("vuroJoin"));
    EXPECT_EQ(r.Warnings, c.warnings);
  }
}

TEST(BuildProject, ContiguousCutsOfOneSourceHaveNoTransition) {
  Plan p = portraitPlan();
  int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
  addSegment(p, a, 0, 2);
  // The gap from 2 to 2.001 s is a millisecond, far less than a frame of 33 ms, so the two ranges
  // count as one continuous take. The default push is then dropped altogether: no metadata and no
  // warning, unlike the push between two sources.
  addSegment(p, a, 2.001, 4);
  p.Transition = Transition{std::nullopt, "", 0, "push", 0.5};
  WebProject r = build(p);
  const Value& v = items(r.Document, "Video Track 1");
  EXPECT_FALSE(v[0].contains("transitionAfter"));
  EXPECT_FALSE(v[0].contains("vuroJoin"));
  EXPECT_TRUE(r.Warnings.empty());
}

TEST(BuildProject, SplitScreenSegmentsGetALowerHalfAndHardCuts) {
  Plan p = portraitPlan();
  // A grade that is not neutral is needed to show that the lower half gets the same effects as the
  // upper one.
  p.Grade.Contrast = 1.5;
  int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
  int64_t b = addSource(p, "/m/b.mp4", RoleMain, videoProbe(10));
  int64_t c = addSource(p, "/m/c.mp4", RoleMain, videoProbe(10));
  addSegment(p, a, 0, 2);
  Segment& split = addSegment(p, b, 1, 3);
  split.Frame = "split";
  // The segment is explicitly audible, so the test can tell that the upper half keeps the sound
  // and the lower half is muted. With both halves audible the same sound would play twice.
  split.Muted = false;
  addSegment(p, c, 0, 2);
  // The split stands in the middle, so the default transition would apply on both of its sides;
  // both joins become hard cuts.
  p.Transition = Transition{std::nullopt, "", 0, "xfade", 0.5};
  WebProject r = build(p);

  const Value& v1 = items(r.Document, "Video Track 1");
  for (const Value& it : v1) {
    EXPECT_FALSE(it.contains("transitionAfter")) << it["id"];
    EXPECT_FALSE(it.contains("vuroJoin")) << it["id"];
  }
  EXPECT_EQ(r.Warnings, std::vector<std::string>{kWarnSplit});  // once for two dropped transitions
  // Each half of the canvas is 1080 x 960, a ratio of 1.125, and the source is 16:9, so a crop of
  // full height is 1.125 / 1.7778 = 0.6328 of the width. The upper half shows the left edge of the
  // picture, from x = 0.
  EXPECT_EQ(text(v1[1]["frame"]),
            R"({"dst":{"h":0.5,"w":1,"x":0,"y":0},"fit":"cover","src":{"h":1,"w":0.6328,"x":0,"y":0}})");
  EXPECT_EQ(v1[1]["muted"], false);

  const Value& v2 = items(r.Document, "Video Track 2");
  ASSERT_EQ(v2.size(), 1u);
  Value lower = v2[0];
  EXPECT_EQ(lower["id"], "id3");  // drawn right after its upper half
  EXPECT_EQ(lower["muted"], true);
  // The lower half shows the right edge with the same crop width: x = 1 - 0.6328 = 0.3672.
  EXPECT_EQ(text(lower["frame"]),
            R"({"dst":{"h":0.5,"w":1,"x":0,"y":0.5},"fit":"cover","src":{"h":1,"w":0.6328,"x":0.3672,"y":0}})");
  EXPECT_EQ(text(lower["effects"]), R"({"contrast":1.5})");
  // Everything else is its upper half's.
  Value upper = v1[1];
  // Only these three keys may differ between the halves. They are removed from copies, and
  // comparing all that is left also covers keys added to video items later.
  for (const char* k : {"id", "muted", "frame"}) {
    lower.erase(k);
    upper.erase(k);
  }
  EXPECT_EQ(text(lower), text(upper));
  // Video Track 2 exists only because of the split and lies directly above Video Track 1; the plan
  // without segments has no such track.
  EXPECT_EQ(trackNames(r.Document),
            (std::vector<std::string>{"Overlays", "Video Track 2", "Video Track 1", "Audio Track 1"}));
}

// The hard cut around a split concerns a video item before it. An image item there keeps its
// transition and also gets a vuroJoin, which a video item with a crossfade does not, and the split
// warning stays away.
TEST(BuildProject, AnImageBeforeASplitKeepsItsTransition) {
  Plan p = portraitPlan();
  int64_t s = addSource(p, "/m/s.jpg", RoleStill, stillProbe(1080, 1920));
  int64_t b = addSource(p, "/m/b.mp4", RoleMain, videoProbe(10));
  addSegment(p, s, 0, 2);
  addSegment(p, b, 1, 3).Frame = "split";
  p.Transition = Transition{std::nullopt, "", 0, "xfade", 0.5};
  WebProject r = build(p);
  const Value& v = items(r.Document, "Video Track 1");
  EXPECT_EQ(text(v[0]["transitionAfter"]), R"({"durationInSeconds":0.5,"type":"crossfade"})");
  EXPECT_EQ(text(v[0]["vuroJoin"]), R"({"Direction":"","Dur":0.5,"Impact":0,"SourcePhoto":null,"Type":"xfade"})");
  EXPECT_TRUE(r.Warnings.empty());
}

TEST(BuildProject, StillSegments) {
  Plan p = portraitPlan();
  // The plan's cover applies to the stills that do not set a frame of their own; the second one
  // overrides it with "fit".
  p.Fit = "cover";
  int64_t s1 = addSource(p, "/m/one.jpg", RoleStill, stillProbe(4000, 3000));
  int64_t s2 = addSource(p, "/m/two.jpg", RoleStill, stillProbe(4000, 3000));
  int64_t s3 = addSource(p, "/m/three.jpg", RoleStill, stillProbe(4000, 3000));
  addSegment(p, s1, 0, 2).Motion = "zoom";
  Segment& second = addSegment(p, s2, 0, 3);
  second.Frame = "fit";
  Presentation pres;
  pres.Layout = "polaroid";
  pres.BackgroundColor = "black";
  pres.Tilt = -3.5;
  pres.Animation = "drop";
  pres.BackgroundKind = "video";
  pres.BackgroundPath = "/m/bg.mp4";
  second.Presentation = pres;
  addSegment(p, s3, 0, 2);
  // A zero-length join after the first still, a push after the second.
  p.Joins[1] = Transition{std::nullopt, "", 0, "cut", 0};
  p.Joins[2] = Transition{int64_t{1}, "left", 6, "push", 0.4};
  auto rec = std::make_shared<Recorder>();
  WebProject r = BuildProject(p, options(rec));

  const Value& v = items(r.Document, "Video Track 1");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["type"], "image");
  EXPECT_EQ(v[0]["imgUrl"], "https://media.test/one.jpg");
  // The canvas ratio 0.5625 over the photo's 1.3333 gives a crop width of 0.4219, centred at (1 -
  // 0.4219) / 2 = 0.2891. The zoom ends on a crop 1.08 times smaller: 1 / 1.08 = 0.9259 high and
  // 0.4219 / 1.08 = 0.3906 wide, centred again.
  EXPECT_EQ(text(v[0]["frame"]), R"({"fit":"cover","src":{"h":1,"w":0.4219,"x":0.2891,"y":0},)"
                                 R"("srcEnd":{"h":0.9259,"w":0.3906,"x":0.3047,"y":0.037}})");
  // On an image item even a cut of zero length is written out as vuroJoin; it causes no warning
  // and no transitionAfter.
  EXPECT_EQ(text(v[0]["vuroJoin"]), R"({"Direction":"","Dur":0,"Impact":0,"SourcePhoto":null,"Type":"cut"})");
  EXPECT_FALSE(v[0].contains("transitionAfter"));

  // The segment's "fit" wins over the plan's cover, and a whole picture needs no crop, so
  // objectFit takes the place of frame.
  EXPECT_EQ(v[1]["objectFit"], "contain");
  EXPECT_FALSE(v[1].contains("frame"));
  EXPECT_EQ(text(v[1]["vuroPresentation"]),
            R"({"animation":"drop","backgroundColor":"#000000","backgroundKind":"video",)"
            R"("backgroundUrl":"https://media.test/bg.mp4","layout":"polaroid","tilt":-3.5})");
  EXPECT_EQ(text(v[1]["vuroJoin"]),
            R"({"Direction":"left","Dur":0.4,"Impact":6,"SourcePhoto":1,"Type":"push"})");
  EXPECT_FALSE(v[1].contains("transitionAfter"));
  // The stills before it last 2 s and 3 s, and 5 x 30 = 150: the push of 0.4 s does not pull the
  // third still forward, as an overlap would.
  EXPECT_EQ(v[2]["from"], 150);

  // Scenes are counted from 1 in the text. The push warning of an image item is worded without
  // "is", unlike that of a video item, so the two strings are not interchangeable.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "Photo presentation on scene 2 is preserved as metadata; render with VURO for its "
                            "frame, background and animation.",
                            "push transition preserved as metadata; editor preview uses a cut"}));
  // URLs are asked for item by item, the background right after the photo it belongs to.
  EXPECT_EQ(rec->urlCalls,
            (std::vector<std::string>{"/m/one.jpg", "/m/two.jpg", "/m/bg.mp4", "/m/three.jpg"}));
}

TEST(BuildProject, VideoFramingByFrameAndFocus) {
  // A source of 16:9 on a 9:16 canvas, with the plan's fit against the segment's own frame and
  // focus. The result is one of two forms: a plain objectFit, or a frame with a crop.
  struct Case {
    const char* name;
    std::string fit, frame;
    std::optional<Point> focus, focusEnd;
    std::string want;  // text of objectFit or frame
  };
  // The crop is 0.5625 / 1.7778 = 0.3164 wide and is centred on the focus as far as the picture
  // allows. Focus 0.5 gives x = 0.5 - 0.1582 = 0.3418; 0.1 would give a negative x and stops at 0;
  // 0.9 would give 0.7418 and stops at 1 - 0.3164 = 0.6836. A second focus adds srcEnd, the crop
  // at the end of the move.
  const std::vector<Case> cases = {
      {"plan contain", "contain", "", {}, {}, R"("contain")"},
      {"plan cover", "cover", "", {}, {}, R"("cover")"},
      {"fit wins over cover", "cover", "fit", {}, {}, R"("contain")"},
      {"fill with focus", "", "fill", Point{0.1, 0.5}, {},
       R"({"fit":"cover","src":{"h":1,"w":0.3164,"x":0,"y":0}})"},
      {"moving focus", "", "fill", Point{0.5, 0.5}, Point{0.9, 0.5},
       R"({"fit":"cover","src":{"h":1,"w":0.3164,"x":0.3418,"y":0},"srcEnd":{"h":1,"w":0.3164,"x":0.6836,"y":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = portraitPlan();
    p.Fit = c.fit;
    int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
    Segment& seg = addSegment(p, a, 1.23456, 3);
    seg.Frame = c.frame;
    seg.Focus = c.focus;
    seg.FocusEnd = c.focusEnd;
    seg.Muted = true;
    const WebProject r = build(p);
    const Value& it = items(r.Document, "Video Track 1")[0];
    EXPECT_EQ(text(it.contains("frame") ? it["frame"] : it["objectFit"]), c.want);
    // The line before reads whichever key is present, so it would not notice both; an item must
    // have only one way of framing.
    EXPECT_FALSE(it.contains("frame") && it.contains("objectFit"));
    // The length is that of the whole source file, not of the cut; the cut is given by the start
    // and by durationInFrames.
    EXPECT_EQ(it["videoDurationInSeconds"], 10.0);
    EXPECT_EQ(it["videoStartFromInSeconds"], 1.235);
    EXPECT_EQ(it["muted"], true);
  }
}

TEST(BuildProject, BillboardPropsAndCompositionTravelAsMetadata) {
  Plan p = portraitPlan();
  int64_t a = addSource(p, "/m/talk.mp4", RoleMain, videoProbe(10));
  int64_t bg = addSource(p, "/m/bg.mp4", RoleBackground, videoProbe(5));
  int64_t wall = addSource(p, "/m/wall.jpg", RoleStill, stillProbe(1080, 1920));
  int64_t extra = addSource(p, "/m/extra.jpg", RoleStill, stillProbe(1080, 1920));
  Segment& clip = addSegment(p, a, 0, 2);
  clip.Layout = "billboard";
  Presentation pres;
  pres.Layout = "billboard";
  pres.BackgroundColor = "#112233";
  pres.BackgroundPath = "/m/bg.mp4";
  clip.Presentation = pres;
  clip.BackgroundSourceIdx = bg;
  // The prop's picture is named by its path alone and is not among the plan's sources, yet its URL
  // is asked for like theirs.
  SceneProp star;
  star.ID = "star";
  star.Path = "/m/star.png";
  star.Action = "hold";
  star.Frames = 60;
  star.Layer = "front";
  clip.Props = {star};

  Segment& scene = addSegment(p, wall, 0, 2);
  SceneComposition comp;
  comp.ID = "s1";
  comp.Layout = "duo";
  comp.Frames = 60;
  comp.FPS = 30;
  comp.Photos = {ScenePhoto{"wall.jpg", {}, "", ""}, ScenePhoto{"extra.jpg", {}, "", "zoom"}};
  comp.Subject = SubjectPlate{"/m/fg.mp4", 60, 30};
  scene.Composition = comp;
  // PhotoSources maps the photo's place in the composition to a source of the plan. The URL is
  // made from that source's full path, not from the bare name "wall.jpg" in the composition.
  scene.PhotoSources[0] = wall;
  scene.PhotoSources[1] = extra;
  scene.Subject = comp.Subject;

  auto rec = std::make_shared<Recorder>();
  WebProject r = BuildProject(p, options(rec));
  const Value& v = items(r.Document, "Video Track 1");
  // The colour, kind and URL of the background are written even where the kind is empty, while the
  // unset tilt and animation leave no key.
  EXPECT_EQ(text(v[0]["vuroPresentation"]),
            R"({"backgroundColor":"#112233","backgroundKind":"","backgroundUrl":"https://media.test/bg.mp4",)"
            R"("layout":"billboard"})");
  EXPECT_EQ(v[0]["vuroProps"][0]["path"], "https://media.test/star.png");
  EXPECT_EQ(v[0]["vuroProps"][0]["id"], "star");
  const Value& c = v[1]["vuroComposition"];
  EXPECT_EQ(c["photos"][0]["path"], "https://media.test/wall.jpg");
  EXPECT_EQ(c["photos"][1]["path"], "https://media.test/extra.jpg");
  EXPECT_EQ(c["photos"][1]["motion"], "zoom");
  EXPECT_EQ(c["subject"]["path"], "/m/fg.mp4");  // not exported; kept as it is
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "Billboard composition preserved as metadata; use rendered MP4 for faithful playback",
                            "video overlays preserved as metadata; use rendered MP4 for faithful playback",
                            "Subject pop-out is preserved in VURO and rendered MP4; this editable web export does "
                            "not reproduce it",
                            kWarnComposition}));
  // The wall photo is asked for twice, once as the item's image and once as the composition's
  // first photo: results are not remembered between calls. The subject's file is not in the list,
  // which is why its path stays as it was.
  EXPECT_EQ(rec->urlCalls, (std::vector<std::string>{"/m/talk.mp4", "/m/bg.mp4", "/m/star.png", "/m/wall.jpg",
                                                     "/m/wall.jpg", "/m/extra.jpg"}));
}

TEST(BuildProject, PlanWideWarningsChaptersAndSpeakers) {
  Plan p = portraitPlan();
  int64_t a = addSource(p, "/m/a.mp4", RoleMain, videoProbe(10));
  addSegment(p, a, 0, 2);
  // The same source again, but from 4 s instead of 2 s on, so the cut is not contiguous and the
  // crossfade applies. It adds no warning of its own to the four below.
  addSegment(p, a, 4, 6);
  p.Transition = Transition{std::nullopt, "", 0, "xfade", 0.5};
  p.Grade.Gamma = 0.9;
  p.FadeOut = 1;
  p.Speakers = {SpeakerMap{"S1", "Ana", "left", "#ff0000", "intro"}};
  // The time 1.75 s is 52.5 frames at 30 fps, so rounding to frames would change it and show up in
  // the text below.
  p.Chapters = {PlacedChapter{"Intro", 0}, PlacedChapter{"Second", 1.75}};
  WebProject r = build(p);
  // The order is fixed: grade, fades, speakers, chapters.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{kWarnGrade, kWarnFades, kWarnSpeakers, kWarnChapters}));
  // Output 1.75 s is inside the overlap: on the editor's timeline it is 1.75
  // s into the first shot; nothing of the chapters is rounded to frames.
  EXPECT_EQ(text(r.Document["vuroChapters"]), R"([{"startSec":0,"title":"Intro"},{"startSec":1.75,"title":"Second"}])");
  const Value& v = items(r.Document, "Video Track 1");
  EXPECT_EQ(text(v[0]["vuroTreatment"]),
            R"({"speakers":[{"Chip":"intro","Color":"#ff0000","Label":"S1","Name":"Ana","Side":"left"}]})");
  // The speakers belong to the whole plan and are attached once, to the first clip.
  EXPECT_FALSE(v[1].contains("vuroTreatment"));
}

// The main shot 0..shotEnd, a cut, then 10..14; a swap insert at 4 s for 3 s.
Plan swapPlan(double shotEnd, bool stillMain = false) {
  // The insert covers 4 to 7 s of the output, so shotEnd decides whether the cut falls inside it:
  // 6.5 does, 8 does not. With stillMain both segments use the photo, and their in and out times
  // only set how long it shows.
  Plan p = portraitPlan();
  int64_t m = stillMain ? addSource(p, "/m/main.png", RoleStill, stillProbe(1080, 1920))
                        : addSource(p, "/m/main.mp4", RoleMain, videoProbe(20));
  int64_t b = addSource(p, "/m/broll.mp4", RoleInsert, videoProbe(8, 1280, 720));
  addSegment(p, m, 0, shotEnd);
  addSegment(p, m, 10, 14);
  PlacedInsert ins;
  ins.SourceIdx = b;
  ins.Start = 4;
  ins.Dur = 3;
  ins.From = 1.25;
  ins.Mode = "swap";
  ins.Pos = "top-right";
  ins.Scale = 0.3;
  ins.Shape = "rect";
  p.Inserts.push_back(ins);
  return p;
}

TEST(BuildProject, SwapInsertsShowTheMainShotInAWindow) {
  WebProject r = build(swapPlan(6.5));
  const Value& broll = items(r.Document, "B-roll");
  ASSERT_EQ(broll.size(), 1u);
  // A swap makes two items from one insert. This is the first: the insert's own clip over the full
  // frame, muted, from 4 x 30 = 120 for 3 x 30 = 90 frames. It takes id3, after the two main
  // shots.
  EXPECT_EQ(text(broll[0]),
            R"({"durationInFrames":90,"from":120,"id":"id3","muted":true,"objectFit":"cover","type":"video",)"
            R"("videoDurationInSeconds":8,"videoStartFromInSeconds":1.25,"videoUrl":"https://media.test/broll.mp4"})");
  const Value& pip = items(r.Document, "Picture in picture");
  ASSERT_EQ(pip.size(), 1u);
  // The window is 0.3 x 1080 = 324 px wide and, at 16:9, 182.25 px high, or 0.0949 of 1920. It
  // keeps 16 px from the edges: x = 1 - 0.3 - 16 / 1080 = 0.6852 and y = 16 / 1920 = 0.0083. The
  // main shot starts at source second 4, what would be on screen at that moment.
  EXPECT_EQ(text(pip[0]),
            R"({"durationInFrames":90,"frame":{"dst":{"h":0.0949,"w":0.3,"x":0.6852,"y":0.0083},"fit":"cover",)"
            R"("shape":"rect"},"from":120,"id":"id4","muted":true,"type":"video","videoDurationInSeconds":20,)"
            R"("videoStartFromInSeconds":4,"videoUrl":"https://media.test/main.mp4"})");
  EXPECT_EQ(trackNames(r.Document), (std::vector<std::string>{"Overlays", "Picture in picture", "B-roll",
                                                              "Video Track 1", "Audio Track 1"}));

  struct Case {
    double shotEnd;
    bool warned;
  };
  // The insert ends at 7 s, and a cut in its last 0.05 s is let pass: 6.95 gives no warning, 6.949
  // does.
  for (const Case& c : std::vector<Case>{{6.5, true}, {6.95, false}, {6.949, true}, {8, false}}) {
    SCOPED_TRACE(c.shotEnd);
    EXPECT_EQ(build(swapPlan(c.shotEnd)).Warnings,
              c.warned ? std::vector<std::string>{kWarnSwap} : std::vector<std::string>{});
  }

  // A still main shot shows as an image window.
  const WebProject still = build(swapPlan(8, true));
  const Value& win = items(still.Document, "Picture in picture")[0];
  EXPECT_EQ(win["type"], "image");
  EXPECT_EQ(win["imgUrl"], "https://media.test/main.png");
  EXPECT_FALSE(win.contains("videoUrl"));
  EXPECT_FALSE(win.contains("muted"));
}

// Neither mode touches the main shot, so both items go on the B-roll track and no window track is
// made; that one came only with a swap.
TEST(BuildProject, PictureInPictureAndFullFrameInserts) {
  Plan p = portraitPlan();
  int64_t m = addSource(p, "/m/main.mp4", RoleMain, videoProbe(20));
  // The upper-case extension still has to be taken for a picture, so that the item becomes an
  // image with an imgUrl.
  int64_t photo = addSource(p, "/m/photo.JPEG", RoleInsert, stillProbe(1920, 1080));
  int64_t clip = addSource(p, "/m/clip.mov", RoleInsert, videoProbe(3));
  addSegment(p, m, 0, 10);
  PlacedInsert pip;
  pip.SourceIdx = photo;
  pip.Start = 1;
  pip.Dur = 2;
  pip.Mode = "pip";
  pip.Pos = "bottom-left";
  pip.Scale = 0.25;
  pip.Shape = "circle";
  PlacedInsert full;
  full.SourceIdx = clip;
  full.Start = 5;
  full.Dur = 1;
  full.Mode = "full";
  p.Inserts = {pip, full};
  WebProject r = build(p);
  const Value& b = items(r.Document, "B-roll");
  ASSERT_EQ(b.size(), 2u);
  // A circle gets a square box: 0.25 x 1080 = 270 px on each side, which is 270 / 1920 = 0.1406 of
  // the height. With the margin of 16 px, y = 1 - 0.1406 - 0.0083 = 0.851.
  EXPECT_EQ(text(b[0]),
            R"({"durationInFrames":60,"frame":{"dst":{"h":0.1406,"w":0.25,"x":0.0148,"y":0.851},"fit":"cover",)"
            R"("shape":"circle"},"from":30,"id":"id2","imgUrl":"https://media.test/photo.JPEG","type":"image"})");
  EXPECT_EQ(b[1]["type"], "video");
  EXPECT_EQ(b[1]["objectFit"], "cover");
  EXPECT_EQ(b[1]["from"], 150);
  EXPECT_EQ(b[1]["durationInFrames"], 30);
  EXPECT_EQ(track(r.Document, "Picture in picture"), nullptr);
}

TEST(BuildProject, TextsOverlaysAndCards) {
  Plan p = portraitPlan();
  int64_t m = addSource(p, "/m/main.mp4", RoleMain, videoProbe(20));
  int64_t logo = addSource(p, "/m/logo.png", RoleOverlay, stillProbe(500, 200));
  // The prober may report no size; the overlay's scale is then written as 1 instead of being
  // divided by a width of 0.
  int64_t badge = addSource(p, "/m/badge.png", RoleOverlay, stillProbe(0, 0));
  addSegment(p, m, 0, 10);  // 300 frames
  p.Texts = {PlacedText{"Hello", 1, 2, "middle", 64, "white"}, PlacedText{"Top", 0.5, 1, "top", 48, "#abcdef"}};
  // The values are source, start, length, position, scale and opacity; a length of 0 means up to
  // the end of the main track.
  p.Overlays = {PlacedOverlay{logo, 1, 0, "top-right", 0.14, 0.8}, PlacedOverlay{badge, 2, 1.5, "center", 0.2, 1},
                PlacedOverlay{logo, 12, 0, "top", 0.1, 1}};
  p.Brand = vuro::Brand{"Acme", "red", "Inter"};
  p.Cards = {PlacedCard{"callout", 3, 2, "10", "swipes", {}, "", "", ""},
             PlacedCard{"list", 5, 3, "Steps", "", {"a", "b"}, "#00ff00", "top", "S1"}};
  WebProject r = build(p);
  const Value& o = items(r.Document, "Overlays");
  // Two texts, three overlays and two cards, in this order.
  ASSERT_EQ(o.size(), 7u);
  // A text in the middle sits at x 0 and y 0, while the one at the top below has x 50 and y 10.
  // Colour names become hex values.
  EXPECT_EQ(text(o[0]), R"({"color":"#ffffff","durationInFrames":60,"fontSize":64,"from":30,"id":"id2",)"
                        R"("text":"Hello","textAlign":"center","type":"text","x":0,"y":0})");
  EXPECT_EQ(o[1]["x"], 50.0);
  EXPECT_EQ(o[1]["y"], 10.0);
  EXPECT_EQ(o[1]["color"], "#abcdef");
  // No length: to the end of the main track.
  EXPECT_EQ(text(o[2]), R"({"durationInFrames":270,"from":30,"id":"id4","imgUrl":"https://media.test/logo.png",)"
                        R"("opacity":0.8,"overlayMode":true,"scale":0.3024,"type":"image",)"
                        R"("vuroOverlay":{"pos":"top-right","scale":0.14},"x":91.5185,"y":2.4083})");
  EXPECT_EQ(o[3]["durationInFrames"], 45);
  EXPECT_EQ(o[3]["x"], 50.0);
  EXPECT_EQ(o[3]["y"], 50.0);
  EXPECT_EQ(o[3]["scale"], 1.0);
  // Starting past the main track's end still lasts a frame.
  EXPECT_EQ(o[4]["from"], 360);
  EXPECT_EQ(o[4]["durationInFrames"], 1);
  // The brand supplies the accent and font where the card has none; the list card below keeps its
  // own accent. An empty pos is still written, while empty items and an empty speaker are left
  // out.
  EXPECT_EQ(text(o[5]), R"({"accent":"#ff0000","durationInFrames":60,"fontFamily":"Inter","from":90,"id":"id7",)"
                        R"("kind":"callout","pos":"","primary":"10","secondary":"swipes","type":"card"})");
  EXPECT_EQ(text(o[6]), R"({"accent":"#00ff00","durationInFrames":90,"fontFamily":"Inter","from":150,"id":"id8",)"
                        R"("items":["a","b"],"kind":"list","pos":"top","primary":"Steps","speaker":"S1","type":"card"})");
  EXPECT_TRUE(r.Warnings.empty());
}

// One plan with every kind of item fixes the order in which ids and URLs are drawn. Moving a step
// in the exporter renumbers all that follows, here and in each expected text that contains an id.
TEST(BuildProject, IdsAndURLsAreDrawnInDocumentOrder) {
  Plan p = swapPlan(8);
  // The split adds a lower half, which draws its id between the two main shots.
  p.Segments[0].Frame = "split";
  int64_t logo = addSource(p, "/m/logo.png", RoleOverlay, stillProbe(100, 100));
  int64_t bed = addSource(p, "/m/bed.mp3", RoleMusic, videoProbe(30));
  p.Texts = {PlacedText{"T", 0, 1, "top", 40, "white"}};
  p.Overlays = {PlacedOverlay{logo, 0, 0, "top", 0.1, 1}};
  p.Cards = {PlacedCard{"title", 0, 2, "Title", "", {}, "", "", ""}};
  p.CaptionLines = {PlacedCaption{"Hi", 0, 1}};
  p.Music = MusicBed{};
  p.Music->SourceIdx = bed;
  auto rec = std::make_shared<Recorder>();
  WebProject r = BuildProject(p, options(rec));
  const Value& d = r.Document;
  EXPECT_EQ(items(d, "Video Track 1")[0]["id"], "id1");
  EXPECT_EQ(items(d, "Video Track 2")[0]["id"], "id2");
  EXPECT_EQ(items(d, "Video Track 1")[1]["id"], "id3");
  EXPECT_EQ(items(d, "B-roll")[0]["id"], "id4");
  EXPECT_EQ(items(d, "Picture in picture")[0]["id"], "id5");
  const Value& o = items(d, "Overlays");
  std::vector<std::string> kinds, ids;
  for (const Value& it : o) {
    kinds.push_back(it["type"].get<std::string>());
    ids.push_back(it["id"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "image", "card", "caption"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"id6", "id7", "id8", "id9"}));
  EXPECT_EQ(items(d, "Audio Track 1")[0]["id"], "id10");
  std::vector<std::string> trackIds;
  for (const Value& t : d["tracks"]) trackIds.push_back(t["id"].get<std::string>());
  // Tracks draw their ids after the items, from the top layer down, and the document draws its own
  // last. The six tracks are the three standard ones plus the second video track, B-roll and the
  // window track.
  EXPECT_EQ(trackIds, (std::vector<std::string>{"id11", "id12", "id13", "id14", "id15", "id16"}));
  EXPECT_EQ(d["id"], "id17");
  // The main file appears once per segment and once more for the swap's window. The split's lower
  // half adds no call, since it takes over the URL of its upper half.
  EXPECT_EQ(rec->urlCalls, (std::vector<std::string>{"/m/main.mp4", "/m/main.mp4", "/m/broll.mp4", "/m/main.mp4",
                                                     "/m/logo.png", "/m/bed.mp3"}));
}

// ---- captions -------------------------------------------------------------

Transcript twoLineTranscript() {
  Transcript t;
  // Times are seconds of the source, not of the output. The second segment has no word timings, so
  // its caption must come out without a words key.
  t.Segments = {TranscriptSegment{0.5, 1.5, "", "one", {WordTiming{0.5, 1.0, "one"}}},
                TranscriptSegment{5.5, 6.0, "S1", "two", {}}};
  return t;
}

// Where the caption texts come from and when there is an item at all. The style comes from the
// plan's captions or else from the export option; lines placed by hand need neither.
TEST(CaptionItem, StyleAndSegments) {
  struct Case {
    const char* name;
    std::optional<CaptionSpec> captions;
    std::string fallbackStyle;
    bool transcript;
    bool stillFirst;
    std::vector<PlacedCaption> lines;
    std::string want;  // style and segments, "" = no item
    bool warned;
  };
  // The kept ranges are 0 to 3 and 5 to 8 s, so "two" at source second 5.5 lands at 3 + 0.5 = 3.5.
  // The placed line comes last although it starts at 0, since the list is not sorted by time. The
  // warning is for a wanted style with neither transcript nor lines; style "none", or a transcript
  // without a style, gives no item and no warning.
  const std::vector<Case> cases = {
      {"lines alone default to clean", std::nullopt, "", false, false, {{"Hello", 1, 2}},
       R"(clean [{"end":3,"start":1,"text":"Hello"}])", false},
      {"fallback style", std::nullopt, "bold", false, false, {{"Hello", 1, 2}},
       R"(bold [{"end":3,"start":1,"text":"Hello"}])", false},
      {"style none", CaptionSpec{.Style = "none"}, "", false, false, {{"Hello", 1, 2}}, "", false},
      {"nothing to caption", CaptionSpec{.Style = "bold"}, "", false, false, {}, "", true},
      {"transcript without any style", std::nullopt, "", true, false, {}, "", false},
      {"transcript sliced by the kept ranges, then the lines", std::nullopt, "clean", true, false,
       {{"Line", 0, 1}},
       R"(clean [{"end":1.5,"start":0.5,"text":"one","words":[{"end":1,"start":0.5,"text":"one"}]},)"
       R"({"end":4,"speaker":"S1","start":3.5,"text":"two"},{"end":1,"start":0,"text":"Line"}])",
       false},
      {"a still first source takes the lines only", CaptionSpec{.Style = "karaoke"}, "", true, true,
       {{"Hello", 1, 2}}, R"(karaoke [{"end":3,"start":1,"text":"Hello"}])", false},
      {"a still first source and no lines", CaptionSpec{.Style = "karaoke"}, "", true, true, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transcript is only used when the first source is a video; with a still there, its times
    // would not refer to the main source.
    Plan p = portraitPlan();
    int64_t m = c.stillFirst ? addSource(p, "/m/s.png", RoleStill, stillProbe(100, 100))
                             : addSource(p, "/m/main.mp4", RoleMain, videoProbe(20));
    addSegment(p, m, 0, 3);
    addSegment(p, m, 5, 8);
    p.Captions = c.captions;
    p.CaptionLines = c.lines;
    WebExportOpts o = options(std::make_shared<Recorder>());
    o.CaptionStyle = c.fallbackStyle;
    if (c.transcript) o.Transcript = twoLineTranscript();
    WebProject r = BuildProject(p, o);
    const Value& ov = items(r.Document, "Overlays");
    if (c.want.empty()) {
      EXPECT_TRUE(ov.empty());
    } else {
      ASSERT_EQ(ov.size(), 1u);
      EXPECT_EQ(ov[0]["style"].get<std::string>() + " " + text(ov[0]["segments"]), c.want);
      EXPECT_EQ(ov[0]["from"], 0);
      // The item spans the whole main track, 6 s x 30 = 180 frames, whatever the times of its
      // segments.
      EXPECT_EQ(ov[0]["durationInFrames"], 180);
    }
    EXPECT_EQ(r.Warnings, c.warned ? std::vector<std::string>{kWarnCaptions} : std::vector<std::string>{});
  }
}

TEST(CaptionItem, SettingsOfTheCaptions) {
  // How the caption settings translate, tested on captionItem itself so that the brand's accent
  // and font can be passed in directly.
  struct Case {
    const char* name;
    int64_t w, h;
    CaptionSpec spec;
    std::string want;  // the item without id, segments, from and length
  };
  // The same size 72 becomes 11 on the portrait canvas and 34 on the landscape one. At the
  // portrait ratio 20 would come to about 3, but is raised to 6. Upper case gives uppercase true
  // and "keep" gives false; with no case set the key is absent. Accent and font of the spec win
  // over the brand's.
  const std::vector<Case> cases = {
      {"size on portrait", 1080, 1920, CaptionSpec{.Style = "bold", .Size = 72},
       R"({"accent":"#00ff00","fontFamily":"Brand Sans","fontSize":11,"style":"bold","type":"caption"})"},
      {"size on landscape", 1920, 1080, CaptionSpec{.Style = "bold", .Size = 72},
       R"({"accent":"#00ff00","fontFamily":"Brand Sans","fontSize":34,"style":"bold","type":"caption"})"},
      {"small size raised", 1080, 1920, CaptionSpec{.Style = "bold", .Size = 20},
       R"({"accent":"#00ff00","fontFamily":"Brand Sans","fontSize":6,"style":"bold","type":"caption"})"},
      {"everything", 1080, 1920,
       CaptionSpec{.Color = "yellow", .Style = "pop", .Keywords = {"money"}, .Accent = "red", .Pos = "center",
                   .Font = "Inter", .Case = "upper"},
       R"({"accent":"#ff0000","color":"#ffff00","fontFamily":"Inter","keywords":["money"],"pos":"center",)"
       R"("style":"pop","type":"caption","uppercase":true})"},
      {"kept case, brand accent and font", 1080, 1920, CaptionSpec{.Style = "pop", .Case = "keep"},
       R"({"accent":"#00ff00","fontFamily":"Brand Sans","style":"pop","type":"caption","uppercase":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    p.W = c.w;
    p.H = c.h;
    p.FPS = 30;
    int64_t m = addSource(p, "/m/main.mp4", RoleMain, videoProbe(20));
    addSegment(p, m, 0, 3);
    p.Captions = c.spec;
    p.CaptionLines = {PlacedCaption{"x", 0, 1}};
    WebExportOpts o = options(std::make_shared<Recorder>());
    // The 90 is the main track's length in frames, 3 s at 30 fps; the last two arguments are the
    // accent and font to use where the spec has none.
    std::optional<Value> item = captionItem(p, o, 90, "#00ff00", "Brand Sans");
    ASSERT_TRUE(item);
    // These keys are covered by the other caption test; removing them leaves only the settings to
    // compare.
    for (const char* k : {"id", "segments", "from", "durationInFrames"}) item->erase(k);
    EXPECT_EQ(text(*item), c.want);
  }
  // A main track of no frames has nothing to caption.
  Plan p = portraitPlan();
  p.CaptionLines = {PlacedCaption{"x", 0, 1}};
  EXPECT_FALSE(captionItem(p, options(std::make_shared<Recorder>()), 0, "", ""));
}

// The name alone decides, without opening the file. Case does not matter, only the last extension
// counts, and a dot in a folder name does not make the file inside it a picture.
TEST(IsImagePath, ByTheLastElementsExtension) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/a/b/photo.JPEG", true},
                                         {"shot.Png", true},
                                         {"x.heic", true},
                                         {"scan.tiff", true},
                                         {"/a/clip.mov", false},
                                         {"/a/folder.png/file", false},
                                         {"noext", false},
                                         {"/a/.png/b", false},
                                         {"archive.png.zip", false},
                                         {"", false}}) {
    EXPECT_EQ(isImagePath(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace vux::vuro
