// scene, join, presentation and clip statements; scene validators, the Beat
// Sheet schedule, the instant print and the scene JSON.
#include <gtest/gtest.h>

#include "vuro/helpers.h"
#include "vuro/scene.h"
#include "vuro/script.h"
#include "vuro/statements.h"

namespace vux::vuro {
namespace {

using testing::Case;
using testing::statement;

// photos="[...]" with n photos named p0.jpg, p1.jpg, ...
std::string photos(int n) {
  // The JSON sits inside a quoted option value, so its own quotes carry a backslash. One photo
  // gives photos="[{\"path\":\"p0.jpg\"}]", and a count of 0 gives an empty array.
  std::string s = "photos=\"[";
  for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + "{\\\"path\\\":\\\"p" + std::to_string(i) + ".jpg\\\"}";
  return s + "]\"";
}

// Always uses the id s1 and puts the photos last. The default of one photo suits layout=full;
// callers that try other layouts pass a count, since that is checked as well.
std::string scene(const std::string& opts, int nPhotos = 1) {
  return "scene \"s1\" " + opts + " " + photos(nPhotos);
}

TEST(SceneStatement, Table) {
  const Case cases[] = {
      {"scene \"s1\"", "ERR usage: scene \"id\" frames=N fps=N layout=LAYOUT photos=\"JSON\""},
      {"scene s1 frames=90 frames=90", "ERR duplicate scene option frames"},
      {"scene s1 frames=ninety", "ERR strconv.Atoi: parsing \"ninety\": invalid syntax"},
      {"scene s1 duration=3", "ERR unknown scene option \"duration\""},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[] []\"", "ERR scene JSON must contain exactly one value"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a.jpg\\\",\\\"zoom\\\":1}]\"",
       "ERR json: unknown field \"zoom\""},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a.jpg\\\"}]\"  # hero",
       "scene \"s1\" frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a.jpg\\\"}]\"  # hero"},
      {"scene s1 frames=90 fps=30 layout=Full photos=\"[{\\\"path\\\":\\\"a.jpg\\\"}]\"", "ERR unknown photo layout \"Full\""},
      {"scene \"bad id\" frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a.jpg\\\"}]\"",
       "ERR scene id must be 1..64 letters, digits, underscores or hyphens"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\" \\\"}]\"", "ERR photo path is required"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a\\\",\\\"frame\\\":\\\"Fit\\\"}]\"",
       "ERR photo frame must be fill or fit"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a\\\",\\\"motion\\\":\\\"spin\\\"}]\"",
       "ERR unknown photo motion"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a\\\",\\\"focus\\\":{\\\"x\\\":2,\\\"y\\\":0}}]\"",
       "ERR photo focus must be within 0..1"},
      {"scene s1 frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a<b>&c\\\",\\\"focus\\\":{\\\"x\\\":0.25,\\\"y\\\":1}}]\"",
       "scene \"s1\" frames=90 fps=30 layout=full photos=\"[{\\\"path\\\":\\\"a\\\\u003cb\\\\u003e\\\\u0026c\\\",\\\"focus\\\":{\\\"x\\\":0.25,\\\"y\\\":1}}]\""},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;

  // Timing bounds, photo counts per layout.
  EXPECT_EQ(statement(scene("frames=30 fps=60 layout=full")).rfind("scene", 0), 0u);
  // Length is frames divided by fps. At 60 fps, 30 frames make exactly 0.5 seconds and pass, while
  // 29 fall short; 10800 make 180 seconds and fail, while 10799 pass. So the lower bound is
  // included and the upper one is not.
  const std::string timing = "ERR scene needs 0.5..<180 seconds in frames at 1..120 fps";
  EXPECT_EQ(statement(scene("frames=29 fps=60 layout=full")), timing);
  EXPECT_EQ(statement(scene("frames=10800 fps=60 layout=full")), timing);
  EXPECT_EQ(statement(scene("frames=10799 fps=60 layout=full")).rfind("scene", 0), 0u);
  // This would last exactly one second, so only the limit of 120 fps can refuse it.
  EXPECT_EQ(statement(scene("frames=121 fps=121 layout=full")), timing);
  // The smallest 64-bit integer has no positive counterpart, so the bounds check must refuse it
  // without negating it or multiplying it first.
  EXPECT_EQ(statement(scene("frames=-9223372036854775808 fps=30 layout=full")), timing);
  EXPECT_EQ(statement(scene("frames=90 fps=30 layout=contact", 4)).rfind("scene", 0), 0u);
  EXPECT_EQ(statement(scene("frames=90 fps=30 layout=contact", 6)).rfind("scene", 0), 0u);
  // Photo counts for a layout form a set, not a range: contact takes 4 and 6 but not the 5 between
  // them.
  EXPECT_EQ(statement(scene("frames=90 fps=30 layout=contact", 5)), "ERR layout contact has an invalid photo count (5)");
  EXPECT_EQ(statement(scene("frames=90 fps=30 layout=split", 1)), "ERR layout split has an invalid photo count (1)");
  // Beat Sheet has a message of its own that lists the counts, so it does not share the general
  // text used for the other layouts.
  EXPECT_EQ(statement(scene("frames=90 fps=30 layout=beat-sheet", 5)), "ERR Beat Sheet needs 4, 6, 9 or 16 photos");
}

TEST(SceneStatement, OpFields) {
  // No source line comes first here, so the scene is Ops[0]. It is stored as a StillOp, and the
  // Composition inside is what sets it apart from a plain still.
  Doc d = ParseText(scene("frames=45 fps=30 layout=stack", 3) + "\n");
  const auto& s = std::get<StillOp>(d.Ops[0]);
  // ASSERT ends the test here, because the lines below dereference the optional and must not do so
  // when it is empty.
  ASSERT_TRUE(s.Composition.has_value());
  // The op's own path repeats the first photo, and its duration is worked out from the frames: 45
  // / 30 = 1.5 seconds.
  EXPECT_EQ(s.Path, "p0.jpg");
  EXPECT_DOUBLE_EQ(s.Dur, 1.5);
  EXPECT_EQ(s.Composition->Photos.size(), 3u);
  // A scene is no plain still: a gallery presentation may stand beside it.
  EXPECT_EQ(testing::parseError("presentation gallery\n" + scene("frames=45 fps=30 layout=stack", 3) + "\n"), "");
}

TEST(SceneValidators, SheetEvents) {
  // Four photos over 90 frames give four reveals, then photos 1, 2 and 3 full screen. The expected
  // starts fit 58 frames shared by four, 14.5 each and rounded down to 0, 14, 29 and 43, and the
  // remaining 32 shared by three, giving 58, 68 and 79.
  auto ev = SheetEvents(90, 4, 0, 0);
  const std::vector<SheetEvent> want = {{0, 0, false},  {1, 14, false}, {2, 29, false}, {3, 43, false},
                                        {1, 58, true},  {2, 68, true},  {3, 79, true}};
  EXPECT_EQ(ev, want);

  SceneComposition c;
  c.ID = "bs";
  c.Layout = "beat-sheet";
  c.Frames = 90;
  c.FPS = 30;
  for (int i = 0; i < 4; i++) c.Photos.push_back(ScenePhoto{"p" + std::to_string(i), {}, "", ""});
  c.Events = ev;
  // The validators return an empty string for valid input. This passing case comes first, so the
  // failures below can be put down to the single change made before each.
  EXPECT_EQ(ValidateComposition(c), "");
  // Moves the third event onto the same frame as the second, 14. Starts must strictly increase, so
  // a tie is refused too.
  c.Events[2].StartFrame = c.Events[1].StartFrame;
  EXPECT_EQ(validateSheetEvents(c), "invalid Beat Sheet event order or frame");
  // Restores the good schedule before the next change; without it the earlier damage would still
  // be there and could cause the error by itself.
  c.Events = ev;
  // With four photos, indexes 0..3 are reveals, so index 4 is the first event that must be full
  // screen.
  c.Events[4].Full = false;
  EXPECT_EQ(validateSheetEvents(c), "invalid Beat Sheet event order or frame");
  c.Events = ev;
  // Frames count from 0, so the last usable start in a 90-frame scene is 89.
  c.Events.back().StartFrame = 90;
  EXPECT_EQ(validateSheetEvents(c), "invalid Beat Sheet event order or frame");
  c.Events = ev;
  // Six events remain where four reveals and three full-screen shots are needed, and a wrong count
  // has a different message from a wrong order.
  c.Events.pop_back();
  EXPECT_EQ(validateSheetEvents(c), "events require a Beat Sheet reveal and three full-screen shots");
  c.Events = ev;
  // The events are intact again, so the refusal comes from the layout alone: no layout but
  // beat-sheet may carry them.
  c.Layout = "contact";
  EXPECT_EQ(validateSheetEvents(c), "events require a Beat Sheet reveal and three full-screen shots");
}

// Returns a prop that passes validation as it stands, so that a test can spoil one field and know
// which rule answered. It lasts 30 frames, one second at 30 fps, and uses an atlas of a single
// cell.
SceneProp prop(std::string id, std::string action = "fly") {
  SceneProp p;
  p.ID = std::move(id);
  p.Path = "atlas.png";
  p.Action = std::move(action);
  p.StartFrame = 0;
  p.Frames = 30;
  p.X = 0.5;
  p.Y = 0.5;
  p.Size = 0.2;
  p.Layer = "front";
  p.Columns = 1;
  p.Rows = 1;
  p.Count = 1;
  return p;
}

TEST(SceneValidators, Props) {
  // All four ids differ, so only the limit on the number of props can fail here; the next line
  // then repeats an id within the allowed number.
  EXPECT_EQ(ValidateSceneProps({prop("a"), prop("b"), prop("c"), prop("d")}, 90, 30), "a scene supports at most 3 props");
  EXPECT_EQ(ValidateSceneProps({prop("a"), prop("a")}, 90, 30), "invalid or duplicate prop id, name or source");
  // At 30 fps the four-second limit is 120 frames, so 121 fails, but a hold prop is exempt and may
  // fill all 300. Starting at 280, the default 30 frames would end at 310, past the scene. The
  // INT64_MAX row guards against overflow: adding the length to that start would exceed the
  // integer range, so the check has to refuse it without relying on the sum. Count may not exceed
  // the cells, hence 2 fails in a 1 by 1 atlas.
  struct {
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert to it.
    void (*mutate)(SceneProp&);
    const char* want;
  } cases[] = {
      {[](SceneProp& p) { p.Action = "hold"; p.Frames = 300; }, ""},
      {[](SceneProp& p) { p.Frames = 121; }, "prop frames must fit inside the scene (up to 4 seconds)"},
      {[](SceneProp& p) { p.Frames = 1; }, "prop frames must fit inside the scene (up to 4 seconds)"},
      {[](SceneProp& p) { p.StartFrame = 280; }, "prop frames must fit inside the scene (up to 4 seconds)"},
      {[](SceneProp& p) { p.Layer = ""; }, "prop layer must be front or behind"},
      {[](SceneProp& p) { p.Action = "spin"; }, "unknown prop action"},
      {[](SceneProp& p) { p.Name = std::string(81, 'n'); }, "invalid or duplicate prop id, name or source"},
      {[](SceneProp& p) { p.Path = " "; }, "invalid or duplicate prop id, name or source"},
      {[](SceneProp& p) { p.Columns = 8; p.Rows = 8; p.Count = 64; }, ""},
      {[](SceneProp& p) { p.Columns = 9; }, "invalid prop atlas (up to 8 by 8 frames)"},
      {[](SceneProp& p) { p.Count = 2; }, "invalid prop atlas (up to 8 by 8 frames)"},
      {[](SceneProp& p) { p.Action = "hold"; p.Beat = true; }, "in-place overlays do not use beat sync"},
      {[](SceneProp& p) { p.AspectRatio = 0.01; }, "invalid overlay aspect ratio"},
      {[](SceneProp& p) { p.X = std::numeric_limits<double>::infinity(); }, "prop coordinates must be finite"},
      {[](SceneProp& p) { p.Size = 0.7; }, "prop position must be 0..1 and size .05.. .6"},
      {[](SceneProp& p) { p.StartFrame = INT64_MAX; }, "prop frames must fit inside the scene (up to 4 seconds)"},
  };
  for (const auto& c : cases) {
    // A fresh prop for each row keeps one change from leaking into the next.
    SceneProp p = prop("p1");
    c.mutate(p);
    // The scene is 300 frames, ten seconds, so the row with 121 frames meets the four-second limit
    // and not the end of the scene.
    EXPECT_EQ(ValidateSceneProps({p}, 300, 30), c.want) << c.want;
  }
}

TEST(SceneValidators, AtlasAndSubject) {
  SceneProp p = prop("p");
  // 4096 / 4 and 2048 / 2 both give 1024, so the cells are square and the sheet is within the 4096
  // limit.
  p.Columns = 4, p.Rows = 2, p.Count = 8;
  EXPECT_EQ(ValidatePropAtlas(p, 4096, 2048), "");
  p.Columns = 2, p.Rows = 2, p.Count = 4;
  // Cells of 2050 by 2050 are square, so only the size fails here. The next line is the reverse:
  // small enough, but with cells of 100 by 50.
  EXPECT_EQ(ValidatePropAtlas(p, 4100, 4100), "prop atlas must have square cells, matching rows/columns, up to 4096px");
  EXPECT_EQ(ValidatePropAtlas(p, 200, 100), "prop atlas must have square cells, matching rows/columns, up to 4096px");
  // A prop with a single cell passes at 5000 pixels, so the atlas limit applies only when there is
  // a grid to cut up.
  EXPECT_EQ(ValidatePropAtlas(prop("one"), 5000, 5000), "");

  // 61 frames at 30 fps last about 2.03 seconds, just over the two-second minimum. The 59 frames
  // tried below last about 1.97 and fail, even though plate and scene agree.
  SubjectPlate plate{"fg.mp4", 61, 30};
  EXPECT_EQ(validateSubject(plate, "billboard", 61, 30), "");
  const std::string bad = "subject foreground needs a matching 2–8 second Billboard scene at 30 fps";
  EXPECT_EQ(validateSubject(plate, "full", 61, 30), bad);
  EXPECT_EQ(validateSubject(SubjectPlate{"fg.mp4", 59, 30}, "billboard", 59, 30), bad);
  // The plate is unchanged, but the scene runs at 25 fps, so the two no longer match.
  EXPECT_EQ(validateSubject(SubjectPlate{"fg.mp4", 61, 30}, "billboard", 61, 25), bad);
  // The expected picture is 1080 by 3840, twice the height of the 1920 refused below, in line with
  // a file that holds both colour and alpha. The length 2.0333 is 61 / 30 rounded, so a small
  // difference is tolerated, whereas 2.1 would be 63 frames. A rate of 29.97 does not pass for 30.
  EXPECT_EQ(validateSubjectProbe(plate, 1080, 3840, 2.0333, 30), "");
  const std::string badProbe = "subject foreground must contain matching RGB/alpha frames at 30 fps";
  EXPECT_EQ(validateSubjectProbe(plate, 1080, 1920, 2.0333, 30), badProbe);
  EXPECT_EQ(validateSubjectProbe(plate, 1080, 3840, 2.1, 30), badProbe);
  EXPECT_EQ(validateSubjectProbe(plate, 1080, 3840, 2.0333, 29.97), badProbe);

  EXPECT_EQ(statement("scene s1 frames=61 fps=30 layout=billboard photos=\"[{\\\"path\\\":\\\"a\\\"}]\" "
                      "subject=\"{\\\"path\\\":\\\"fg.mp4\\\",\\\"frames\\\":61,\\\"fps\\\":30}\""),
            "scene \"s1\" frames=61 fps=30 layout=billboard photos=\"[{\\\"path\\\":\\\"a\\\"}]\" "
            "subject=\"{\\\"path\\\":\\\"fg.mp4\\\",\\\"frames\\\":61,\\\"fps\\\":30}\"");
}

// Builds a two-second scene whose photos have no focus, framing or motion set. The join tests
// depend on that, since each of these can make a reveal invalid.
SceneComposition comp(const std::string& layout, std::vector<std::string> paths) {
  SceneComposition c;
  c.ID = layout + "1";
  c.Layout = layout;
  c.Frames = 60;
  c.FPS = 30;
  for (auto& p : paths) c.Photos.push_back(ScenePhoto{p, {}, "", ""});
  return c;
}

TEST(SceneValidators, PhotoJoin) {
  SceneComposition contact = comp("contact", {"a", "b", "c", "d"});
  SceneComposition full = comp("full", {"b"});
  // The incoming scene shows photo b, which is also in the contact sheet. With no source index
  // given, the match is found by path.
  EXPECT_EQ(ValidatePhotoJoin(&contact, &full, "hero-expand", std::nullopt), "");
  // Index 0 is photo a, while the target shows b. An explicit index is therefore checked and not
  // replaced by a search; index 1, which is b, passes below.
  EXPECT_EQ(ValidatePhotoJoin(&contact, &full, "hero-expand", 0),
            "reveal target must use a photo from the outgoing composition");
  EXPECT_EQ(ValidatePhotoJoin(&contact, &full, "hero-expand", 1), "");
  SceneComposition fromFull = comp("full", {"b"});
  EXPECT_EQ(ValidatePhotoJoin(&fromFull, &full, "hero-expand", std::nullopt),
            "reveal must start in Gallery, Stack, Split or Contact Sheet");
  EXPECT_EQ(ValidatePhotoJoin(&contact, &full, "panel-reveal", std::nullopt),
            "panel-reveal needs a photo composition followed by Full frame");
  EXPECT_EQ(ValidatePhotoJoin(nullptr, &full, "hero-expand", std::nullopt),
            "hero-expand needs a photo composition followed by Full frame");
  EXPECT_EQ(ValidatePhotoJoin(&contact, &full, "card-deal", std::nullopt), "Card Deal needs an incoming Photo Stack");
  // An ordinary effect places no demands on its neighbours, so it passes even when neither side is
  // a photo composition.
  EXPECT_EQ(ValidatePhotoJoin(nullptr, nullptr, "xfade", std::nullopt), "");

  // Works on a copy, and changes Photos[1] because that is the photo the reveal picks; the shared
  // contact scene stays valid for the checks that follow.
  SceneComposition moving = contact;
  moving.Photos[1].Motion = "zoom";
  EXPECT_EQ(ValidatePhotoJoin(&moving, &full, "hero-expand", std::nullopt), "reveal photos need Hold camera motion");
  SceneComposition fit = contact;
  fit.Photos[1].Frame = "fit";
  EXPECT_EQ(ValidatePhotoJoin(&fit, &full, "hero-expand", std::nullopt), "reveal photos need Fill framing");
  SceneComposition focused = contact;
  focused.Photos[1].Focus = Point{0.5, 0.5};  // equals the absent focus
  EXPECT_EQ(ValidatePhotoJoin(&focused, &full, "hero-expand", std::nullopt), "");
  // The incoming photo has no focus, which counts as the centre 0.5,0.5, so moving the outgoing
  // one to 0.4 breaks the match.
  focused.Photos[1].Focus = Point{0.4, 0.5};
  EXPECT_EQ(ValidatePhotoJoin(&focused, &full, "hero-expand", std::nullopt), "reveal photos need the same focus");
}

TEST(JoinStatement, Table) {
  // Zero frames and the cut effect imply each other. Impact is a frame index, so a join of 10
  // frames accepts 0..9 and refuses 10, and leaving impact out does not count as 0. Option names
  // ignore case, as AFTER shows, but effect and direction values do not. Duplicate and unknown
  // options are reported before missing ones.
  const Case cases[] = {
      {"join after=s1 effect=cut frames=0 impact=0 fps=30", "join after=\"s1\" effect=cut frames=0 impact=0 fps=30"},
      {"join AFTER=\"s1\" effect=push frames=12 impact=6 fps=30 source=2 direction=left",
       "join after=\"s1\" effect=push frames=12 impact=6 fps=30 source=2 direction=left"},
      {"join after=s1 effect=cut frames=2 impact=0 fps=30", "ERR only cut has zero join frames"},
      {"join after=s1 effect=xfade frames=0 impact=0 fps=30", "ERR only cut has zero join frames"},
      {"join after=s1 effect=xfade frames=10 fps=30", "ERR impact must address a frame inside the join"},
      {"join after=s1 effect=xfade frames=10 impact=10 fps=30", "ERR impact must address a frame inside the join"},
      {"join after=s1 effect=xfade frames=61 impact=0 fps=30", "ERR invalid join id, effect, fps or frames"},
      {"join after=s1 effect=XFADE frames=10 impact=0 fps=30", "ERR invalid join id, effect, fps or frames"},
      {"join after=s1 effect=xfade frames=10 impact=0 fps=30 direction=Left", "ERR unknown join direction"},
      {"join after=s1 effect=xfade frames=10 impact=0 fps=30 source=6", "ERR source must be a photo index 0..5"},
      {"join after=s1 after=s2", "ERR duplicate join option after"},
      {"join after=s1 speed=2", "ERR unknown join option \"speed\""},
      {"join after=s1 frames=x", "ERR strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(PresentationStatement, Table) {
  // Background, tilt and animation are printed even when defaulted. Colour names are folded to
  // lower case, but the layout and animation words must match exactly. A tilt that is not a number
  // gets the same message as one out of range, and a path of nothing but blanks counts as empty.
  const Case cases[] = {
      {"presentation",
       "ERR usage: presentation instant [background=COLOR] [image=\"path\"] [tilt=-12..12] [animation=none|slide|fade]"},
      {"presentation instant", "presentation instant background=\"#e8e5dc\" tilt=0 animation=\"none\""},
      {"presentation Gallery", "ERR unknown presentation layout \"Gallery\""},
      {"presentation \"gallery\"", "presentation \"gallery\" background=\"#e8e5dc\" tilt=0 animation=\"none\""},
      {"presentation instant tilt=12 background=Black animation=slide",
       "presentation instant background=\"black\" tilt=12 animation=\"slide\""},
      {"presentation instant tilt=12.5", "ERR tilt must be within -12..12 degrees"},
      {"presentation instant tilt=abc", "ERR tilt must be within -12..12 degrees"},
      {"presentation instant animation=Slide", "ERR animation must be none, slide or fade"},
      {"presentation instant video=\" \"", "ERR background video cannot be empty"},
      {"presentation instant image=\"\t\"", "ERR presentation image cannot be empty"},
      {"presentation instant image=\"bg.jpg\"", "presentation instant background=\"#e8e5dc\" image=\"bg.jpg\" tilt=0 animation=\"none\""},
      {"presentation instant video=\"bg.mp4\"", "presentation instant background=\"#e8e5dc\" video=\"bg.mp4\" tilt=0 animation=\"none\""},
      // The later background replaces the earlier one, kind included.
      {"presentation instant video=\"bg.mp4\" image=\"bg.jpg\"",
       "presentation instant background=\"#e8e5dc\" image=\"bg.jpg\" tilt=0 animation=\"none\""},
      {"presentation instant image=\"bg.jpg\" video=\"bg.mp4\"",
       "presentation instant background=\"#e8e5dc\" video=\"bg.mp4\" tilt=0 animation=\"none\""},
      {"presentation instant blur=2", "ERR unknown presentation option \"blur\""},
      {"presentation instant\npresentation instant", "ERR? vuro:3: duplicate presentation line"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

// Looks at the fields behind the printed line, since path and kind are stored separately and must
// change together.
TEST(PresentationStatement, ImageAfterVideoIsAnImageBackground) {
  Doc d = ParseText("source \"a.mp4\"\npresentation instant video=\"bg.mp4\" image=\"bg.jpg\"\n");
  const auto& p = std::get<PresentationOp>(d.Ops[1]).P;
  EXPECT_EQ(p.BackgroundPath, "bg.jpg");
  // An empty kind stands for an image. Had the earlier video option left its kind behind, bg.jpg
  // would be handled as a video.
  EXPECT_EQ(p.BackgroundKind, "");
}

TEST(ClipStatement, Table) {
  // A template for one valid prop, with LAYER marking the spot to fill. Its 2 by 2 atlas uses all
  // four cells, and 30 frames fit easily within the clip.
  const std::string propJSON =
      "[{\\\"id\\\":\\\"bird\\\",\\\"path\\\":\\\"bird.png\\\",\\\"action\\\":\\\"fly\\\",\\\"startFrame\\\":0,"
      "\\\"frames\\\":30,\\\"x\\\":0.5,\\\"y\\\":0.25,\\\"size\\\":0.2,\\\"layer\\\":\\\"LAYER\\\",\\\"columns\\\":2,"
      "\\\"rows\\\":2,\\\"count\\\":4}]";
  // Works on a copy so that the template can be used again. The search is case sensitive, so it
  // skips the key named layer and finds the marker, whose five characters are replaced.
  auto withLayer = [&](const std::string& layer) {
    std::string s = propJSON;
    s.replace(s.find("LAYER"), 5, layer);
    return s;
  };
  // Clip times are printed with nine decimals. For a named clip, frames / fps must agree with the
  // interval: 90 / 30 is 3 seconds, so an end of 3.001 passes and 3.002 does not. Id, frames and
  // fps are needed together, and giving only some of them fails. A focus brings in frame=fill,
  // while audio=keep is the default and is not printed.
  const Case cases[] = {
      {"clip \"a.mp4\" 1.5 4", "clip \"a.mp4\" 1.500000000 4.000000000"},
      {"clip \"a.mp4\" 3 3", "ERR clip needs finite start < end"},
      {"clip \"a.mp4\" 0 3 id=c1 frames=90 fps=30", "clip \"a.mp4\" 0.000000000 3.000000000 id=\"c1\" frames=90 fps=30"},
      {"clip \"a.mp4\" 0 3.002 id=c1 frames=90 fps=30", "ERR clip frames must match its source interval"},
      {"clip \"a.mp4\" 0 3.001 id=c1 frames=90 fps=30", "clip \"a.mp4\" 0.000000000 3.001000000 id=\"c1\" frames=90 fps=30"},
      {"clip \"a.mp4\" 0 3 frames=90", "ERR named clip needs id, positive frames under 180 seconds, and fps 1..120"},
      {"clip \"a.mp4\" 0 3 id=c1", "ERR named clip needs id, positive frames under 180 seconds, and fps 1..120"},
      {"clip \"a.mp4\" 0 3 frame=split", "ERR clip frame must be fill or fit"},
      {"clip \"a.mp4\" 0 3 focus=0.3,0.5", "clip \"a.mp4\" 0.000000000 3.000000000 frame=fill focus=0.3,0.5"},
      {"clip \"a.mp4\" 0 3 frame=fit focus=0.3,0.5", "ERR focus does not apply to frame=fit (nothing is cropped)"},
      {"clip \"a.mp4\" 0 3 audio=MUTE", "ERR clip audio must be keep or mute"},
      {"clip \"a.mp4\" 0 3 audio=mute layout=full", "clip \"a.mp4\" 0.000000000 3.000000000 layout=full audio=mute"},
      {"clip \"a.mp4\" 0 3 audio=keep", "clip \"a.mp4\" 0.000000000 3.000000000"},
      {"clip \"a.mp4\" 0 3 layout=split", "ERR clip layout must be full or billboard"},
      {"clip \"a.mp4\" 0 3 audio=keep audio=mute", "ERR duplicate clip option audio"},
      {"clip \"a.mp4\" 0 3 speed=2", "ERR unknown clip option speed"},
      {"clip \"a.mp4\" 0", "ERR usage: clip \"path\" START END [id=ID frames=N fps=N] [frame=fill|fit] [focus=X,Y] [audio=keep|mute]"},
      {"clip \" \" 0 3", "ERR usage: clip \"path\" START END [id=ID frames=N fps=N] [frame=fill|fit] [focus=X,Y] [audio=keep|mute]"},
      {"clip \"a.mp4\" x 3", "ERR bad time \"x\""},
      {"clip \"a.mp4\" 0 2 subject=\"{\\\"path\\\":\\\"fg.mp4\\\",\\\"frames\\\":60,\\\"fps\\\":30}\"",
       "ERR subject foreground needs a matching 2–8 second Billboard scene at 30 fps"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;

  // The prop itself is valid here. Its timing is in frames, so a clip without frames and fps has
  // nothing to measure it against.
  EXPECT_EQ(statement("clip \"a.mp4\" 0 3 props=\"" + withLayer("front") + "\""),
            "ERR clip overlays require named frames and fps");
  EXPECT_EQ(statement("clip \"a.mp4\" 0 3 id=c1 frames=90 fps=30 props=\"" + withLayer("behind") + "\""),
            "ERR clip overlays must be front");
  // The JSON has to come back unchanged, which also shows that fields absent from the input, such
  // as beat and aspectRatio, are not added.
  EXPECT_EQ(statement("clip \"a.mp4\" 0 3 id=c1 frames=90 fps=30 props=\"" + withLayer("front") + "\""),
            "clip \"a.mp4\" 0.000000000 3.000000000 id=\"c1\" frames=90 fps=30 props=\"" + withLayer("front") + "\"");
}

TEST(InstantPrint, Geometry) {
  // The extra parentheses stop the macro from taking the commas inside the braces as separators
  // between its arguments. The numbers hang together: 842 - 2 * 26 = 790, 26 + 790 + 108 = 924,
  // and 883.2 is 0.46 of the height 1920.
  EXPECT_EQ(InstantPrintGeometry(1080, 1920), (InstantPrint{842, 924, 790, 26, 108, 883.2}));
  EXPECT_EQ(InstantPrintGeometry(1920, 1080), (InstantPrint{712, 782, 668, 22, 92, 496.8}));
  // A tiny canvas keeps the same relations, 40 - 2 * 2 = 36 and 2 + 36 + 4 = 42, and the five
  // whole-number sizes stay even.
  EXPECT_EQ(InstantPrintGeometry(60, 60), (InstantPrint{40, 42, 36, 2, 4, 27.6}));
}

TEST(SceneJSON, StrictReadersAndCompactForm) {
  // Blanks and a line break after the value are allowed; the next line shows that a second value
  // is not.
  EXPECT_EQ(parseSubject("{\"path\":\"a\",\"frames\":61,\"fps\":30}  \n").value, (SubjectPlate{"a", 61, 30}));
  EXPECT_EQ(parseSubject("{\"path\":\"a\"} {}").err, "scene JSON must contain exactly one value");
  EXPECT_EQ(parseSubject("{\"path\":\"a\",\"alpha\":true}").err, "json: unknown field \"alpha\"");
  EXPECT_FALSE(parseSubject("{\"path\":1}").ok());
  EXPECT_FALSE(parseSubject("{\"path\":").ok());
  // A photo index has to be a whole number, so 1.5 is an error and is not rounded.
  EXPECT_FALSE(parseEventsJSON("[{\"photo\":1.5}]").ok());

  auto pres = parsePresentationJSON("{\"layout\":\"instant\",\"tilt\":-3.5,\"backgroundKind\":\"video\",\"backgroundPath\":\"v.mp4\"}");
  ASSERT_TRUE(pres.ok()) << pres.err;
  // Keys are written in a fixed order: the kind comes first although the input began with layout.
  EXPECT_EQ(presentationJSON(pres.value),
            "{\"backgroundKind\":\"video\",\"layout\":\"instant\",\"backgroundPath\":\"v.mp4\",\"tilt\":-3.5}");
  // Layout and tilt are written even when empty or zero, while an unset background is left out
  // altogether.
  EXPECT_EQ(presentationJSON(Presentation{}), "{\"layout\":\"\",\"tilt\":0}");
  EXPECT_FALSE(parsePresentationJSON("{\"layout\":\"instant\",\"blur\":1}").ok());

  JoinOp j;
  j.After = "s1";
  j.Effect = "cut";
  j.FPS = 30;
  // Set to show that the script line number stays out of the JSON, as neither expected text
  // contains it.
  j.Line = 9;
  EXPECT_EQ(joinJSON(j), "{\"after\":\"s1\",\"effect\":\"cut\",\"frames\":0,\"impact\":0,\"fps\":30}");
  // Optional fields appear only once set, and sourcePhoto goes to the front while direction goes
  // to the end. Frames and impact are written even at 0.
  j.SourcePhoto = 2;
  j.Direction = "up";
  EXPECT_EQ(joinJSON(j), "{\"sourcePhoto\":2,\"after\":\"s1\",\"effect\":\"cut\",\"frames\":0,\"impact\":0,\"fps\":30,\"direction\":\"up\"}");

  SceneProp p = prop("bird");
  // Chosen for its form in the output: 1e-7 is expected, where printf would pad the exponent to
  // 1e-07.
  p.AspectRatio = 1e-7;
  p.Beat = true;
  EXPECT_EQ(propsJSON({p}),
            "[{\"id\":\"bird\",\"path\":\"atlas.png\",\"action\":\"fly\",\"startFrame\":0,\"frames\":30,\"beat\":true,"
            "\"x\":0.5,\"y\":0.5,\"size\":0.2,\"layer\":\"front\",\"columns\":1,\"rows\":1,\"count\":1,\"aspectRatio\":1e-7}]");
}

TEST(ScenePaths, MapStillPathsCopies) {
  StillOp op;
  // The same path as the first photo, so that the order check below shows whether a repeated path
  // is mapped again.
  op.Path = "a.jpg";
  SceneComposition c = comp("stack", {"a.jpg", "b.jpg"});
  c.Subject = SubjectPlate{"fg.mp4", 60, 30};
  c.Props.push_back(prop("x"));
  // The scene is copied into the op, so the subject and prop have to be added to c before this
  // line.
  op.Composition = c;
  std::vector<std::string> order;
  StillOp mapped = MapStillPaths(
      [&](const std::string& p) {
        order.push_back(p);
        return "/base/" + p;
      },
      op);
  // The callback runs once per stored path, not once per distinct file, which is why a.jpg appears
  // twice. The order is the op's own path, the subject, the photos, then the props, and a callback
  // that keeps state would notice a change.
  EXPECT_EQ(order, (std::vector<std::string>{"a.jpg", "fg.mp4", "a.jpg", "b.jpg", "atlas.png"}));
  EXPECT_EQ(mapped.Path, "/base/a.jpg");
  EXPECT_EQ(mapped.Composition->Subject->Path, "/base/fg.mp4");
  EXPECT_EQ(mapped.Composition->Props[0].Path, "/base/atlas.png");
  EXPECT_EQ(op.Composition->Photos[1].Path, "b.jpg");  // the given op is unchanged
  // The subject sits inside nested optionals, so this checks that the copy goes that deep and the
  // original is not altered through it.
  EXPECT_EQ(op.Composition->Subject->Path, "fg.mp4");
}

}  // namespace
}  // namespace vux::vuro
