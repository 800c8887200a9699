// The scene writers' graph texts: layout geometry, composed scenes with card
// deals and reveals, props, subject plates, Billboard, Beat Sheet and the
// instant print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenes/scenes.h"
#include "vuro/scene.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- geometry ----

TEST(PhotoGeometryTest, Layouts) {
  // Positions and sizes are fractions of the canvas and get a tolerance; the rotation is a whole
  // number of degrees and must match exactly.
  auto near = [](const PhotoRect& r, PhotoRect want) {
    EXPECT_NEAR(r.X, want.X, 1e-9);
    EXPECT_NEAR(r.Y, want.Y, 1e-9);
    EXPECT_NEAR(r.W, want.W, 1e-9);
    EXPECT_NEAR(r.H, want.H, 1e-9);
    EXPECT_EQ(r.Rotation, want.Rotation);
  };
  auto split = PhotoGeometry("split", 2, 1080, 1920);
  near(split[1], {0.04, 0.445, 0.92, 0.385, 0});

  // A stack of square cards of 0.72 W, each further right and lower; the
  // later ones turned -5 and +5 degrees.
  auto stack = PhotoGeometry("stack", 3, 1080, 1920);
  // The height is 0.72 W in pixels, 777.6, divided by the canvas height, so the card is square in
  // pixels though W and H differ as fractions. Each step adds 0.035 to X and 0.022 to Y.
  near(stack[0], {0.14, 0.2575, 0.72, 777.6 / 1920, 0});
  near(stack[1], {0.175, 0.2795, 0.72, 777.6 / 1920, -5});
  near(stack[2], {0.21, 0.3015, 0.72, 777.6 / 1920, 5});

  // Photos fill row by row: index 3 is row 1, column 1 and index 5 is row 2, column 1. Rows step
  // by 0.26, a height of 0.24 plus a gap of 0.02. Four photos need only two rows, so theirs are
  // taller.
  auto contact6 = PhotoGeometry("contact", 6, 1080, 1920);
  near(contact6[0], {0.04, 0.05, 0.45, 0.24, 0});
  near(contact6[3], {0.51, 0.31, 0.45, 0.24, 0});
  near(contact6[5], {0.51, 0.57, 0.45, 0.24, 0});
  EXPECT_NEAR(PhotoGeometry("contact", 4, 1080, 1920)[2].H, 0.37, 1e-9);

  // A 2:1 photo in the gallery box: the width limits it (756 x 378 px).
  auto gallery = PhotoGeometry("gallery", 1, 1080, 1920, {2.0});
  // 756 is 0.7 of the canvas width and 378 is half of that for the 2:1 photo. X is then (1 - 0.7)
  // / 2 = 0.15, which centres it.
  EXPECT_NEAR(gallery[0].W * 1080, 756, 1e-9);
  EXPECT_NEAR(gallery[0].H * 1920, 378, 1e-9);
  EXPECT_NEAR(gallery[0].X, 0.15, 1e-9);
  // A tall photo on a landscape canvas: the height limits it; a bad aspect
  // counts as square.
  auto tall = PhotoGeometry("gallery", 1, 1920, 1080, {0.5});
  // The height stops at 0.62 of the canvas, 669.6 px, and the 1:2 photo is half as wide, 334.8 px.
  EXPECT_NEAR(tall[0].H * 1080, 0.62 * 1080, 1e-9);
  EXPECT_NEAR(tall[0].W * 1920, 0.31 * 1080, 1e-9);
  EXPECT_EQ(PhotoGeometry("gallery", 1, 1080, 1920, {-1.0}), PhotoGeometry("gallery", 1, 1080, 1920));

  near(PhotoGeometry("billboard", 1, 1080, 1920)[0], {0.07, 0.12, 0.86, 0.53, 0});
  // Beat Sheet: 6 photos in two columns and three rows, 16 in four by four.
  auto sheet = PhotoGeometry("beat-sheet", 6, 1080, 1920);
  // Each cell is inset by 0.003 at the sides and 0.002 at top and bottom. Index 5 is column 1, row
  // 2, so X is 0.5 + 0.003 and W is 0.5 - 0.006.
  near(sheet[5], {0.503, 2.0 / 3 + 0.002, 0.494, 1.0 / 3 - 0.004, 0});
  near(PhotoGeometry("beat-sheet", 16, 1080, 1920)[15], {0.753, 0.752, 0.244, 0.246, 0});
  near(PhotoGeometry("beat-sheet", 9, 1080, 1920)[4], {1.0 / 3 + 0.003, 1.0 / 3 + 0.002, 1.0 / 3 - 0.006, 1.0 / 3 - 0.004, 0});
  for (std::string layout : {"full", "instant", "push-drift"}) near(PhotoGeometry(layout, 1, 1080, 1920)[0], {0, 0, 1, 1, 0});
}

// ---- composed scenes ----

TEST(ComposedSceneTest, StackDrawsBottomCardFirstOnTheCanvas) {
  // 60 frames at 30 fps last 2 s, and the sources run 0.1 s longer, hence 2.1 in the texts below.
  // The closing trim=end_frame=60 cuts that spare tail, so the scene has its exact frame count.
  Plan p = canvas(1080, 1920, 30);
  addScene(p, "s", "stack", {{"/m/a.png"}, {"/m/b.png"}, {"/m/c.png"}}, 60, 30);
  const std::string g = sceneText(p, 0);
  EXPECT_THAT(g, ::testing::StartsWith("color=c=#e8e5dc:s=1080x1920:r=30:d=2.1,format=rgba[scene0b0];"));
  // 777.6 px becomes 778, the white border adds 12 px on each side, and 5 degrees are 0.087
  // radians. The border is added before the rotation so that it turns with the photo.
  EXPECT_THAT(g, HasSubstr(
                     "[still2]trim=duration=2.1,setpts=PTS-STARTPTS,fps=30,scale=778:778:force_original_aspect_ratio="
                     "decrease:in_range=full:out_range=tv,format=yuv420p,pad=778:778:(ow-iw)/2:(oh-ih)/2,format=rgba,"
                     "pad=iw+24:ih+24:12:12:color=white,rotate='0.087':ow=rotw(0.087):oh=roth(0.087):c=none[scene0p2];"));
  // The shadow is a blackened, blurred copy of the finished card, drawn just before it and shifted
  // right and down. The centre is (0.21 + 0.36) x 1080 = 615.6 and (0.3015 + 0.2025) x 1920 =
  // 967.68.
  EXPECT_THAT(g, HasSubstr("[scene0p2]split=2[scene0paper2][scene0shade2];[scene0shade2]colorchannelmixer=rr=0:gg=0:"
                           "bb=0:aa=0.2,pad=iw+12:ih+12:6:6:color=black@0,gblur=sigma=6.48[scene0shadow2];"
                           "[scene0b0][scene0shadow2]overlay=x='615.6-w/2+6.48':y='967.68-h/2+9.6':shortest=1[scene0s2];"
                           "[scene0s2][scene0paper2]overlay=x='615.6-w/2':y='967.68-h/2':shortest=1[scene0b1];"));
  EXPECT_THAT(g, HasSubstr("rotate='-0.087'"));
  // Photo 0 lies on top, unturned; no prop base without behind props.
  EXPECT_LT(g.find("[scene0p2]"), g.find("[scene0p1]"));
  // The order of the chains follows the drawing order: the last photo comes first.
  EXPECT_LT(g.find("[scene0p1]"), g.find("[scene0p0]"));
  // The base label counts cards drawn: b0 is the canvas and b3 the picture after the third card.
  EXPECT_THAT(g, HasSubstr("[scene0s0][scene0paper0]overlay=x='540-w/2':y='883.2-h/2':shortest=1[scene0b3];"));
  EXPECT_THAT(g, Not(HasSubstr("propsbase")));
  EXPECT_THAT(g, ::testing::EndsWith(
                     "[scene0b3]setsar=1,fps=30,tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame=60,"
                     "format=yuv420p[v0];"));
}

TEST(ComposedSceneTest, GalleryMatAndBackgrounds) {
  Plan p = canvas(1080, 1920, 30);
  // The 200 x 100 size gives the layout its 2:1 aspect.
  addScene(p, "g", "gallery", {{"/m/a.png", 200, 100}}, 60, 30);
  std::string g = sceneText(p, 0);
  // A cream mat inside a dark frame, the 2:1 photo 756 x 378, a wide soft drop.
  EXPECT_THAT(g, HasSubstr("scale=756:378:"));
  // The borders are nested: 756 x 378 grows by 64 px a side to 884 x 506 for the mat, then by 10
  // px a side to 904 x 526 for the frame.
  EXPECT_THAT(g, HasSubstr("pad=iw+128:ih+128:64:64:color=0xf5f0e6,pad=iw+20:ih+20:10:10:color=0x303830,rotate='0'"));
  // The transparent margin gives the blur room to spread; without it the shadow would end in a
  // hard edge at the card's border.
  EXPECT_THAT(g, HasSubstr("aa=0.32,pad=iw+118:ih+118:59:59:color=black@0,gblur=sigma=19.44[scene0shadow0];"));
  EXPECT_THAT(g, HasSubstr("overlay=x='540-w/2+9.72':y='883.2-h/2+19.44'"));

  // The presentation colour, and a background file cropped to the canvas.
  p.Segments[0].Presentation = Presentation{.Layout = "gallery", .BackgroundColor = "#102030"};
  EXPECT_THAT(sceneText(p, 0), ::testing::StartsWith("color=c=#102030:s=1080x1920"));
  // The background is the second source, so it reads input 1 while the photo keeps input 0.
  // Scaling with "increase" covers the canvas before the crop, leaving no bars.
  p.Sources.push_back(Source{.Path = "/m/bg.png", .Role = RoleBackground});
  p.Segments[0].Presentation->BackgroundPath = "/m/bg.png";
  p.Segments[0].BackgroundSourceIdx = 1;
  EXPECT_THAT(sceneText(p, 0),
              ::testing::StartsWith("[1:v]trim=duration=2.1,setpts=PTS-STARTPTS,scale=1080:1920:force_original_aspect_"
                                    "ratio=increase,crop=1080:1920,setsar=1,fps=30,format=rgba[scene0b0];"));
}

// Colours come from document text and are pasted into a filter graph, where commas, semicolons and
// brackets are syntax. Plain colour forms pass unchanged; other text must stay one option value.
TEST(ComposedSceneTest, ColoursFromDocumentsCannotChangeTheGraph) {
  EXPECT_EQ(sceneColor("#e8e5dc"), "#e8e5dc");
  EXPECT_EQ(sceneColor("white"), "white");
  EXPECT_EQ(sceneColor("0x303830"), "0x303830");
  EXPECT_EQ(sceneColor("black@0.5"), "black@0.5");
  EXPECT_EQ(sceneColor(""), "#e8e5dc");
  // Anything else is one quoted option value.
  EXPECT_EQ(sceneColor("red[x];movie=/etc/passwd"), FilterValue("red[x];movie=/etc/passwd"));
  // The text is parsed twice. The graph parser removes the backslashes, keeping the comma as text,
  // and leaves 'a:b,c' in quotes, so the option parser does not split it at the colon.
  EXPECT_EQ(sceneColor("a:b,c"), "\\'a:b\\,c\\'");

  // The same rule is checked on the way from a presentation to the scene's graph, with brackets
  // that would otherwise read as a link label.
  Plan p = canvas(320, 180, 25);
  addScene(p, "g", "gallery", {{"/m/a.png"}}, 25, 25);
  p.Segments[0].Presentation = Presentation{.Layout = "instant", .BackgroundColor = "red,split[x]"};
  EXPECT_THAT(sceneText(p, 0), ::testing::StartsWith("color=c=\\'red\\,split\\[x\\]\\':s=320x180"));
}

TEST(ComposedSceneTest, ContactFlipsEveryPhotoInItsSlot) {
  Plan p = canvas(1080, 1920, 30);
  addScene(p, "c", "contact", {{"/m/a.png"}, {"/m/b.png"}, {"/m/c.png"}, {"/m/d.png"}}, 60, 30);
  addScene(p, "f", "full", {{"/m/e.png"}}, 30, 30);
  // Joins are keyed by the segment they lead into, so Joins[1] ends segment 0 and starts segment
  // 1. At 30 fps its 0.5 s are the 15 frames taken off the flip window.
  p.Joins[1] = Transition{.Type = "xfade", .Dur = 0.5};
  p.Segments[0].Composition->Photos[1].Motion = "zoom";  // contact holds still
  const std::string g = sceneText(p, 0);
  // Photo 1 of 4 over 60 frames, 15 frames out: the window 0..45 in slots of 11.
  EXPECT_THAT(g, HasSubstr("c=none" + contactFlipFilter(11, 17) + "[scene0p1];"));
  // 45 / 4 rounds down to slots of 11 frames, so photo k starts to flip at 11k: photo 3 at 33,
  // done by 39, before the join begins at 45.
  EXPECT_THAT(g, HasSubstr("c=none" + contactFlipFilter(33, 39) + "[scene0p3];"));
  // The zoom set on photo 1 would add a perspective filter; its absence shows that contact ignores
  // a photo's motion.
  EXPECT_THAT(g, Not(HasSubstr("perspective")));
  // Two columns of 0.45 W, rows of 0.37 H.
  EXPECT_THAT(g, HasSubstr("scale=486:710:"));
}

TEST(ComposedSceneTest, CardDealBetweenStacksAdvancesAndThrowsTheTopCard) {
  Plan p = canvas(1080, 1920, 30);
  addScene(p, "a", "stack", {{"/m/a.png"}, {"/m/b.png"}}, 60, 30);
  addScene(p, "b", "stack", {{"/m/c.png"}, {"/m/d.png"}}, 60, 30);
  p.Joins[1] = Transition{.Direction = "up", .Type = "card-deal", .Dur = 0.2};
  const std::string out = sceneText(p, 0);
  // The scene ends at 2 s, so a 0.2 s join starts at 1.8. The divisor is 0.2 less one frame,
  // 0.167, so that progress reaches 1 on the last frame, at 1.967 s, instead of one frame past it.
  const std::string pr = "clip((t-1.8)/0.167,0,1)";
  // Smoothstep, 3p^2 - 2p^3: it starts and ends at rest, and is 0.5 at half time.
  const std::string v = "((" + pr + ")*(" + pr + ")*(3-2*(" + pr + ")))";
  // Photo 1 turns from -5 degrees to photo 0's angle and moves into its place.
  EXPECT_THAT(out, HasSubstr("rotate='-0.087+(0.087)*" + v + "':ow=rotw(0.087):oh=roth(0.087)"));
  // Photo 1's centre, (0.175 + 0.36) x 1080 = 577.8, moves left by 0.035 W = 37.8 px to photo 0's
  // 540. The Y term does the same from 925.44 to 883.2.
  EXPECT_THAT(out, HasSubstr("x='577.8-w/2+W*-0.035*" + v + "+"));
  EXPECT_THAT(out, HasSubstr("y='925.44-h/2+H*-0.022*" + v + "+"));
  // The top card leaves upwards by one and a half heights.
  EXPECT_THAT(out, HasSubstr("y='883.2-h/2-H*1.5*" + v + "'"));
  // The incoming stack does not glide in.
  EXPECT_THAT(sceneText(p, 1), Not(HasSubstr("pow(1-min(1,t/")));

  // Into a stack from another layout the top card glides in, from the right
  // for a join to the left.
  p.Segments[0].Composition->Layout = "gallery";
  // Segment 0 is no longer a stack from here on, so the two scenes cannot share a deal: the
  // incoming one must bring its own top card and the outgoing one throws none.
  p.Segments[0].Composition->Photos.resize(1);
  p.Joins[1].Direction = "";
  const std::string in = sceneText(p, 1);
  // The offset falls from a full width at t = 0 to an eighth of it at half time and to 0 at 0.167
  // s, so the card slows as it lands.
  EXPECT_THAT(in, HasSubstr("x='540-w/2+W*pow(1-min(1,t/0.167),3)'"));
  EXPECT_THAT(sceneText(p, 0), Not(HasSubstr("1.5*")));
  // The card enters from the side opposite to the direction: up starts below the canvas, down
  // above it, and right at its left.
  for (auto [dir, part] : std::vector<std::pair<std::string, std::string>>{
           {"up", "y='883.2-h/2+H*pow"}, {"down", "y='883.2-h/2-H*pow"}, {"right", "x='540-w/2-W*pow"}}) {
    p.Joins[1].Direction = dir;
    EXPECT_THAT(sceneText(p, 1), HasSubstr(part)) << dir;
  }
}

TEST(ComposedSceneTest, HeroExpandRevealsTheSharedPhoto) {
  Plan p = canvas(1080, 1920, 30);
  // Photo 1 has the path of the next scene's photo, which is what selects it for the reveal. Its
  // 300 x 200 size supplies the 1.5 in the expressions below.
  addScene(p, "c", "contact", {{"/m/a.png"}, {"/m/b.png", 300, 200}, {"/m/c.png"}, {"/m/d.png"}}, 60, 30);
  addScene(p, "f", "full", {{"/m/b.png"}}, 60, 30);
  p.Joins[1] = Transition{.Type = "hero-expand", .Dur = 0.4};
  p.Segments[0].Composition->Photos[1].Focus = Point{0.3, 0.6};
  const std::string g = sceneText(p, 0);
  // The photo is needed twice, in its contact slot and as the growing picture, and a filter link
  // can be read only once, hence the split.
  EXPECT_THAT(g, HasSubstr("[still2]split=2[scene0raw][scene0normal];[scene0normal]trim=duration=2.1,"));
  // Photo 1's rect: x 0.51, y 0.05, 0.45 x 0.37, centre (0.735, 0.235).
  const std::string E =
      "st(0,clip((T-1.6)/0.367,0,1));st(1,ld(0)*ld(0)*(3-2*ld(0)));st(2,W*(0.45+(1-0.45)*ld(1)));st(3,H*(0.37+(1-0.37)*"
      "ld(1)));st(4,W*((0.735)*(1-ld(1))+ld(1)/2));st(5,H*((0.235)*(1-ld(1))+ld(1)/2));st(6,0*(1-ld(1)));st(7,(X-ld(4))*"
      "cos(ld(6))+(Y-ld(5))*sin(ld(6))+ld(2)/2);st(8,-(X-ld(4))*sin(ld(6))+(Y-ld(5))*cos(ld(6))+ld(3)/2);st(9,min(1,"
      "ld(2)/ld(3)/1.5));";
  // Maps a point of the growing rectangle to a column of the photo. ld(9) is the share of the
  // photo's width that is visible, at first 486 / 710.4 / 1.5 = 0.456. The clip keeps the window
  // around the focus inside the photo: 0.3 lies between 0.228 and 0.772, so it stands.
  const std::string G = "W*(clip(0.3,ld(9)/2,1-ld(9)/2)+(ld(7)/ld(2)-0.5)*ld(9))";
  // The visible share of the photo's height. At the start 1.5 x 710.4 / 486 is over 1, so the
  // whole height shows and the clip for the focus settles at 0.5.
  const std::string V = "min(1,1.5*ld(3)/ld(2))";
  const std::string K = "H*(clip(0.6,(" + V + ")/2,1-(" + V + ")/2)+(ld(8)/ld(3)-0.5)*(" + V + "))";
  // Opaque only inside the rectangle and from 1.6 s on, so the contact sheet shows through
  // everywhere else.
  const std::string M = "if(gte(T,1.6)*between(ld(7),0,ld(2))*between(ld(8),0,ld(3)),255,0)";
  // The per-pixel geq is costly, so frames before the reveal skip it: 1.6 x 30 = 48, less one for
  // rounding, is 47. The timestamps are reset only after geq, because T must still be scene time
  // there; tpad then puts 47 transparent frames back in front to keep the overlay aligned.
  EXPECT_THAT(g, HasSubstr("[scene0raw]trim=start_frame=47:end=2.1,scale=1080:1920,format=rgba,geq=r='" + E + "r(" + G +
                           "," + K + ")':g='" + E + "g(" + G + "," + K + ")':b='" + E + "b(" + G + "," + K + ")':a='" + E +
                           M + "',setpts=PTS-STARTPTS,tpad=start=47:color=black@0.0[reveal0];"
                           "[scene0b4][reveal0]overlay=0:0:shortest=1[revealed0];[revealed0]setsar=1,fps=30,"));

  // A next scene of a photo this one does not show: no reveal.
  p.Segments[1].Composition->Photos[0].Path = "/m/z.png";
  // Only the path changes, so it alone decides that there is no reveal; the split goes as well,
  // since its raw branch would have no reader.
  const std::string none = sceneText(p, 0);
  EXPECT_THAT(none, Not(HasSubstr("[scene0raw]")));
  EXPECT_THAT(none, Not(HasSubstr("revealed")));
}

TEST(ComposedSceneTest, ARevealFromTheFirstFramesRunsOverTheWholeWindow) {
  Plan p = canvas(320, 180, 30);
  addScene(p, "s", "split", {{"/m/a.png"}, {"/m/b.png"}}, 3, 30);
  std::string buf;
  const PhotoRect rect = PhotoGeometry("split", 2, 320, 180)[0];
  // T0 = 0.1 - 0.06: round(1.2) - 1 = 0 frames skipped.
  EXPECT_EQ(writeReveal(buf, p, 0, Transition{.Type = "panel-reveal", .Dur = 0.06}, rect, 1, p.Segments[0],
                        p.Segments[0].Composition->Photos[0], "[base]"),
            "[revealed0]");
  // With nothing to skip, the trim covers the 0.1 s scene plus the spare 0.1 s, and no frames need
  // putting back in front.
  EXPECT_THAT(buf, ::testing::StartsWith("[scene0raw]trim=duration=0.2,setpts=PTS-STARTPTS,scale=320:180,format=rgba,geq="));
  EXPECT_THAT(buf, Not(HasSubstr("tpad")));
  EXPECT_THAT(buf, ::testing::EndsWith("[reveal0];[base][reveal0]overlay=0:0:shortest=1[revealed0];"));
}

// ---- props ----

SceneProp prop(std::string action, std::string layer = "front") {
  // 31 frames span 30 intervals, exactly 1 s at 30 fps, so progress in the expected texts is
  // simply t / 1. The single-cell atlas keeps the sprite arithmetic out of tests about other
  // things.
  return SceneProp{.ID = "p", .Path = "/m/atlas.png", .Action = std::move(action), .StartFrame = 0, .Frames = 31,
                   .X = 0.5, .Y = 0.5, .Size = 0.2, .Layer = std::move(layer), .Columns = 1, .Rows = 1, .Count = 1};
}

// Writes one layer's props for segment 0 over the given base and returns the text. The label check
// allows either an untouched base or prop 0 as the last one drawn, so it suits segments with a
// single prop.
std::string propsText(const Plan& p, std::string_view layer, const std::string& base = "[b]") {
  std::string buf;
  const inputPlan ip = buildInputPlan(p);
  const std::string label = writeSceneProps(buf, p, 0, layer, base, ip, p.Segments[0]);
  EXPECT_EQ(label, buf.empty() ? base : "[propbase0_0]");
  return buf;
}

TEST(ScenePropsTest, SpriteCellsSizeFadeAndOverlay) {
  Plan p = canvas(1080, 1920, 30);
  // seg refers to the segment inside the plan, while seg.Props holds copies of pr. Every change to
  // pr must therefore be assigned again before the next propsText call.
  auto& seg = addCut(p, addSource(p, "/m/v.mp4"), 0, 2);
  SceneProp pr = prop("wave");
  pr.StartFrame = 10;
  pr.Frames = 41;
  pr.Columns = 4;
  pr.Rows = 2;
  pr.Count = 6;
  seg.Props = {pr};
  // Progress runs over 40 intervals, frames 10 to 50. At n = 30 it is 0.5, giving cell 3: column
  // 3, row 0. At n = 50 the product is 6, which min caps at cell 5: column 1, row 1. The tiny
  // addend keeps a product just under a whole number from dropping a cell.
  const std::string cell = "min(5,floor(clip((n-10)/40,0,1)*6+0.000001))";
  // The fades last 8 frames, 0.267 s. The first starts at frame 10, 0.333 s, and the second at 1.4
  // s, so it ends at 1.667 s, which is frame 50, the last one enabled.
  EXPECT_EQ(propsText(p, "front"),
            "[1:v]format=rgba,crop=iw/4:ih/2:x='mod(" + cell + ",4)*out_w':y='floor(" + cell +
                "/4)*out_h',scale=216:216,fade=t=in:st=0.333:d=0.267:alpha=1,fade=t=out:st=1.4:d=0.267:alpha=1"
                "[prop0_0];[b][prop0_0]overlay=x='W*0.5-w/2':y='H*0.5-h/2':enable='between(n,10,50)':shortest=1:"
                "format=auto[propbase0_0];");
  // No prop on the asked layer: the base comes back and nothing is written.
  EXPECT_EQ(propsText(p, "behind"), "");

  // A 1 x 1 atlas always shows cell 0; two frames never fade; hold never
  // fades or moves.
  pr = prop("hold");
  // Two frames leave one interval, the smallest divisor that still gives progress from 0 to 1.
  pr.Frames = 2;
  seg.Props = {pr};
  std::string g = propsText(p, "front");
  EXPECT_THAT(g, HasSubstr("min(0,floor(clip((n-0)/1,0,1)*1+0.000001))"));
  EXPECT_THAT(g, Not(HasSubstr("fade=")));
  EXPECT_THAT(g, HasSubstr("overlay=x='W*0.5-w/2':y='H*0.5-h/2':"));
  pr.Frames = 31;
  seg.Props = {pr};
  EXPECT_THAT(propsText(p, "front"), Not(HasSubstr("fade=")));

  // Sizes come from the canvas width; the aspect ratio sets the height.
  pr = prop("fade");
  pr.Size = 0.05;
  seg.Props = {pr};
  EXPECT_THAT(propsText(p, "front"), HasSubstr("scale=54:54,fade=t=in"));
  pr.Size = 0.2;
  pr.AspectRatio = 2;
  seg.Props = {pr};
  EXPECT_THAT(propsText(p, "front"), HasSubstr("scale=216:108,"));
  // A card border: 6 px at 1080, 1 px under 360; then the mirror.
  pr.Card = true;
  pr.Flip = true;
  seg.Props = {pr};
  EXPECT_THAT(propsText(p, "front"), HasSubstr(",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=6,hflip,fade"));
  p.W = 320;
  EXPECT_THAT(propsText(p, "front"), HasSubstr("color=white:t=1,hflip"));
}

TEST(ScenePropsTest, ActionsMoveTheAnchor) {
  Plan p = canvas(1080, 1920, 30);
  auto& seg = addCut(p, addSource(p, "/m/v.mp4"), 0, 2);
  // Progress of the prop, 0 at its first frame and 1 at its last.
  const std::string E = "clip((t-0)/1,0,1)";
  // fly and the slides cross the canvas and pass the anchor at half time. Their reach is the
  // canvas plus the sprite's own size, so they start and end out of sight: 1 + 0.2 = 1.2 across, 1
  // + 216 / 1920 = 1.113 down. hop peaks at 0.325 and has landed by 0.65. peek rises by its own
  // height in the first fifth and sinks in the last. Flip also reverses fly.
  struct {
    std::string action;
    bool flip;
    std::string x, y;
  } cases[] = {
      {"fly", false, "W*0.5-w/2+W*1.2*(2*(" + E + ")-1)", "H*0.5-h/2-H*0.08*sin(2*PI*(" + E + "))"},
      {"fly", true, "W*0.5-w/2+W*-1.2*(2*(" + E + ")-1)", "H*0.5-h/2-H*0.08*sin(2*PI*(" + E + "))"},
      {"hop", false, "W*0.5-w/2", "H*0.5-h/2-H*0.14*sin(PI*min(1,(" + E + ")/0.65))"},
      {"peek", false, "W*0.5-w/2", "H*0.5-h/2+h*(1-min(1,min(5*(" + E + "),5*(1-(" + E + ")))))"},
      {"slide-up", false, "W*0.5-w/2", "H*0.5-h/2+H*-1.113*(2*(" + E + ")-1)"},
      {"slide-down", false, "W*0.5-w/2", "H*0.5-h/2+H*1.113*(2*(" + E + ")-1)"},
      {"slide-left", false, "W*0.5-w/2+W*-1.2*(2*(" + E + ")-1)", "H*0.5-h/2"},
      {"slide-right", false, "W*0.5-w/2+W*1.2*(2*(" + E + ")-1)", "H*0.5-h/2"},
      {"wave", false, "W*0.5-w/2", "H*0.5-h/2"},
  };
  for (const auto& c : cases) {
    SceneProp pr = prop(c.action);
    pr.Flip = c.flip;
    seg.Props = {pr};
    EXPECT_THAT(propsText(p, "front"), HasSubstr("overlay=x='" + c.x + "':y='" + c.y + "':enable="))
        << c.action << (c.flip ? " flipped" : "");
  }
}

TEST(ScenePropsTest, ClipPropsAndFullSceneLayers) {
  // A clip's props are drawn over the framed clip.
  Plan p = canvas(320, 180, 25);
  auto& seg = addCut(p, addSource(p, "/m/v.mp4"), 0, 2);
  seg.Props = {prop("hop")};
  std::string buf;
  const inputPlan ip = buildInputPlan(p);
  // Called directly for the clip's whole range, 0 to 2 s, to see the base and the prop chain in
  // one text.
  writeClipVideo(buf, p, 0, 0, 0, 2, ip, p.Segments[0]);
  EXPECT_THAT(buf, HasSubstr("format=yuv420p[propsbase0];[1:v]format=rgba,crop="));
  EXPECT_THAT(buf, ::testing::EndsWith("[propbase0_0]format=yuv420p[v0];"));

  // A full scene draws no behind layer: its atlas goes to a sink.
  Plan q = canvas(320, 180, 25);
  addScene(q, "f", "full", {{"/m/a.png"}}, 50, 25);
  // The behind prop is listed first, so the drawn one has index 1. Its labels keep that list
  // index, prop0_1, even when prop 0 is not drawn.
  q.Segments[0].Composition->Props = {prop("hold", "behind"), prop("fly")};
  q.Segments[0].Composition->Props[1].ID = "q";
  const std::string g = sceneText(q, 0);
  EXPECT_THAT(g, HasSubstr("[1:v]nullsink;"));
  // Equal first and last positions mean exactly one match: one atlas is dropped and one prop is
  // drawn.
  EXPECT_EQ(g.find("nullsink"), g.rfind("nullsink"));
  EXPECT_EQ(g.find("overlay="), g.rfind("overlay="));
  EXPECT_THAT(g, HasSubstr("[propsbase0][prop0_1]overlay="));
  EXPECT_THAT(g, ::testing::EndsWith("[propbase0_1]format=yuv420p[v0];"));

  // A composed scene draws its behind props on the canvas, under the photos.
  q.Segments[0].Composition->Layout = "gallery";
  const std::string gal = sceneText(q, 0);
  EXPECT_THAT(gal, HasSubstr("[scene0b0][prop0_0]overlay="));
  // The null filter passes the picture on unchanged and only gives it the label the photos are
  // drawn on, whatever the number of props before it.
  EXPECT_THAT(gal, HasSubstr("[propbase0_0]null[scene0propsbase];"));
  EXPECT_THAT(gal, HasSubstr("[scene0propsbase][scene0shadow0]overlay="));
  EXPECT_THAT(gal, Not(HasSubstr("nullsink")));
}

// ---- Billboard, subject plates, Beat Sheet ----

TEST(ReferenceLayoutsTest, BillboardFramesThePhotoOverTheBackground) {
  // The slot of 0.86 x 0.53 is 928.8 x 1017.6 px, taken to the nearest even sizes, 928 x 1018.
  Plan p = canvas(1080, 1920, 30);
  addScene(p, "b", "billboard", {{"/m/a.png"}}, 60, 30);
  const std::string g = sceneText(p, 0);
  EXPECT_THAT(g, HasSubstr("scale=928:1018:"));
  // The 10 px frame lies outside the slot, so the overlay starts that much earlier: 75.6 - 10 =
  // 65.6 and 230.4 - 10 = 220.4.
  EXPECT_THAT(g, HasSubstr(",pad=iw+20:ih+20:10:10:color=0x303830[billboard0];"
                           "color=c=#e8e5dc:s=1080x1920:r=30:d=2.1[referencebg0];"
                           "[referencebg0][billboard0]overlay=x=65.6:y=220.4:shortest=1,format=yuv420p[v0];"));

  // With a subject plate the plate is the picture: no photo chain at all.
  p.Segments[0].Subject = SubjectPlate{.Path = "/m/plate.mp4", .Frames = 60, .FPS = 30};
  // The plate stacks two pictures: the upper half is the colour and the lower half the mask, whose
  // red plane becomes the alpha. Comparing the whole text also shows that the photo's input, still
  // present in the plan, ends in a sink.
  EXPECT_EQ(sceneText(p, 0),
            "color=c=#e8e5dc:s=1080x1920:r=30:d=2.1[referencebg0];"
            "[1:v]trim=end_frame=60,setpts=PTS-STARTPTS,split=2[srgb0][sa0];"
            "[srgb0]crop=iw:ih/2:0:0,scale=1080:1920,setsar=1,format=rgb24[scolor0];"
            "[sa0]crop=iw:ih/2:0:ih/2,scale=1080:1920,setsar=1,format=rgb24,extractplanes=r[salpha0];"
            "[scolor0][salpha0]alphamerge[subject0];[referencebg0][subject0]overlay=0:0:shortest=1,format=yuv420p[v0];"
            "[still0]nullsink;");
}

TEST(ReferenceLayoutsTest, BillboardClipGetsItsFrontPropsAfterTheLayout) {
  Plan p = canvas(320, 180, 25);
  auto& seg = addCut(p, addSource(p, "/m/v.mp4"), 0, 2);
  seg.Layout = "billboard";
  seg.SceneID = "c";
  seg.Props = {prop("fly")};
  const std::string g = sceneText(p, 0);
  EXPECT_THAT(g, HasSubstr("out_range=tv:force_original_aspect_ratio="));
  // At this width the frame is 2 px: 0.07 x 320 - 2 = 20.4 and 0.12 x 180 - 2 = 19.6. The label is
  // billboardbase0 instead of v0 because a prop is still to be drawn over it.
  EXPECT_THAT(g, HasSubstr("overlay=x=20.4:y=19.6:shortest=1,format=yuv420p[billboardbase0];"));
  EXPECT_THAT(g, HasSubstr("[billboardbase0][prop0_0]overlay="));
  EXPECT_THAT(g, ::testing::EndsWith("[propbase0_0]null[v0];"));
}

TEST(ReferenceLayoutsTest, BeatSheetRevealsThenShowsTheLastThreeFull) {
  // The grid is two by two, so a cell is 160 x 90 px with insets of 0.96 and 0.36, which leaves
  // 158.08 x 89.28.
  Plan p = canvas(320, 180, 25);
  addScene(p, "b", "beat-sheet", {{"/m/a.png"}, {"/m/b.png"}, {"/m/c.png"}, {"/m/d.png"}}, 90, 25);
  p.Segments[0].Composition->Events = SheetEvents(90, 4, 0, 0);  // 0 14 29 43, full 58 68 79
  const std::string g = sceneText(p, 0);
  EXPECT_THAT(g, ::testing::StartsWith(
                     "color=c=#e8e5dc:s=320x180:r=25:d=3.7[referencebg0];[referencebg0]drawbox=x=0.96:y=0.36:w=158.08:"
                     "h=89.28:color=0x111111:t=fill,drawbox=x=0.96:y=0.36:w=158.08:h=89.28:color=white:t=1"
                     "[sheet0empty0];"));
  // Photo 0 appears only in the grid. Photos 1 to 3 appear there and again in full, so only they
  // are split.
  EXPECT_THAT(g, Not(HasSubstr("[sheet0hero0]")));
  for (int j = 1; j <= 3; j++) EXPECT_THAT(g, HasSubstr(fmt::format("split=2[sheet0grid{0}][sheet0hero{0}];", j)));
  // All four empty cells are drawn before the first tile, so a slot shows its placeholder until
  // its photo's frame arrives.
  EXPECT_THAT(g, HasSubstr("[sheet0empty3][sheet0tile0]overlay=x=0.96:y=0.36:enable='gte(n,0)':shortest=1[sheet0b0];"));
  EXPECT_THAT(g, HasSubstr("[sheet0b2][sheet0tile3]overlay=x=160.96:y=90.36:enable='gte(n,43)':shortest=1[sheet0b3];"));
  EXPECT_THAT(g, HasSubstr("[sheet0hero1]trim=duration=3.7,setpts=PTS-STARTPTS,fps=25,scale=320:180:"));
  // A full photo is blurred for its first three frames, 58 to 60, and then sharp. It stays enabled
  // to the end and is simply covered by the next one at 68.
  EXPECT_THAT(g, HasSubstr("gblur=sigma=1.92:enable='between(n,58,60)'[sheet0full0];"
                           "[sheet0b3][sheet0full0]overlay=0:0:enable='gte(n,58)':shortest=1[sheet0h0];"));
  EXPECT_THAT(g, HasSubstr("[sheet0hero3]trim"));
  EXPECT_THAT(g, HasSubstr("enable='between(n,79,81)'[sheet0full2];"));
  EXPECT_THAT(g, ::testing::EndsWith("[sheet0h2]trim=end_frame=90,setsar=1,format=yuv420p[v0];"));
}

// ---- instant print ----

TEST(InstantPrintTest, PrintShadowBackgroundAndAnimations) {
  Plan p = canvas(1080, 1920, 30);
  auto& seg = addCut(p, addSource(p, "/m/a.png", RoleStill), 0, 1);
  seg.Presentation = DefaultPresentation();
  // The border is 26 px at the top and sides but 108 px at the bottom: 790 + 2 x 26 = 842 and 790
  // + 26 + 108 = 924.
  const std::string print =
      "[still0]trim=duration=1.1,setpts=PTS-STARTPTS,fps=30,scale=790:790:force_original_aspect_ratio=decrease:in_range"
      "=full:out_range=tv,format=yuv420p,pad=790:790:(ow-iw)/2:(oh-ih)/2,format=rgba,pad=842:924:26:26:color=white,"
      "rotate=0:ow=rotw(0):oh=roth(0):c=none";
  // The whole text is compared, which fixes the order: background, shadow, then print. The shadow
  // is split off after the rotation, so it has the print's outline.
  EXPECT_EQ(sceneText(p, 0),
            print +
                ",split=2[print0][shadow0];[shadow0]colorchannelmixer=rr=0:gg=0:bb=0:aa=0.22,pad=iw+52:ih+52:26:26:"
                "color=black@0,gblur=sigma=8.64[shade0];color=c=#e8e5dc:s=1080x1920:r=30:d=1.1,format=rgba[paper0];"
                "[paper0][shade0]overlay=x='(W-w)/2+0+8.64':y='883.2-h/2+15.12':shortest=1[back0];"
                "[back0][print0]overlay=x='(W-w)/2+0':y='883.2-h/2':shortest=1,setsar=1,fps=30,tpad=stop_mode=clone:"
                "stop_duration=0.1,trim=duration=1,format=yuv420p[v0];");

  // Fade: print and shadow together over a = 0.25 s; slide: in from the
  // right and out to the left with a cubic ease.
  p.Segments[0].Presentation->Animation = "fade";
  // Both fades stand before the split, so the print and its shadow take the same alpha. The second
  // starts at 1 - 0.25 = 0.75 s.
  EXPECT_THAT(sceneText(p, 0), HasSubstr("c=none,fade=t=in:st=0:d=0.25:alpha=1,fade=t=out:st=0.75:d=0.25:alpha=1,split"));
  p.Segments[0].Presentation->Animation = "slide";
  // The first term falls from 1 to 0 over the opening 0.25 s and the second rises from 0 to 1 over
  // the closing one. The offset is +1080 at the start, 0 in between and -1080 at the end; at 0.125
  // s it is 1080 / 8 = 135.
  const std::string m = "1080*(pow(1-min(1,t/0.25),3)-pow(max(0,(t-0.75)/0.25),3))";
  EXPECT_THAT(sceneText(p, 0), HasSubstr("overlay=x='(W-w)/2+" + m + "+8.64'"));
  EXPECT_THAT(sceneText(p, 0), HasSubstr("overlay=x='(W-w)/2+" + m + "':y="));
  EXPECT_THAT(sceneText(p, 0), Not(HasSubstr("alpha=1")));
  p.Segments[0].Presentation->Animation = "none";
  EXPECT_THAT(sceneText(p, 0), HasSubstr("overlay=x='(W-w)/2+0+8.64'"));
  // From 1.4 s on the ease lasts 0.35 s.
  p.Segments[0].Out = 2;
  p.Segments[0].Presentation->Animation = "fade";
  // A quarter of the length up to a limit of 0.35 s, which 1.4 s reaches; at 2 s the fade out
  // starts at 2 - 0.35 = 1.65.
  EXPECT_THAT(sceneText(p, 0), HasSubstr("fade=t=out:st=1.65:d=0.35:alpha=1"));

  // A tilt turns the print; 29.97 fps frames the photo at 30 and ends at 29.97.
  p.FPS = 29.97;
  p.Segments[0].Presentation->Tilt = -6;
  const std::string g = sceneText(p, 0);
  // -6 degrees are -0.105 radians, used for the output box as well so that the turned corners are
  // not cut off.
  EXPECT_THAT(g, HasSubstr("rotate=-0.105:ow=rotw(-0.105):oh=roth(-0.105)"));
  EXPECT_THAT(g, HasSubstr("setpts=PTS-STARTPTS,fps=30,scale=790:790"));
  EXPECT_THAT(g, HasSubstr("shortest=1,setsar=1,fps=29.97,tpad"));
}

// An instant scene takes its photo from the composition, so the photo's frame and motion must
// reach the print's chain.
TEST(InstantPrintTest, InstantScenesUseThePhotoAndBehindProps) {
  Plan p = canvas(320, 180, 25);
  addScene(p, "i", "instant", {{"/m/a.png"}}, 25, 25);
  p.Segments[0].Composition->Photos[0].Frame = "fill";
  p.Segments[0].Composition->Photos[0].Motion = "zoom";
  p.Segments[0].Composition->Props = {prop("wave", "behind")};
  p.Segments[0].Composition->Props[0].Frames = 20;
  const std::string g = sceneText(p, 0);
  // No presentation: the default print; the photo's own framing and motion.
  EXPECT_THAT(g, HasSubstr("color=c=#e8e5dc:s=320x180"));
  EXPECT_THAT(g, HasSubstr("perspective="));
  EXPECT_THAT(g, HasSubstr("force_original_aspect_ratio=increase"));
  // The behind prop goes between the background and the shadow, so the print and its shadow both
  // fall over it.
  EXPECT_THAT(g, HasSubstr("[paper0][prop0_0]overlay="));
  EXPECT_THAT(g, HasSubstr("[propbase0_0][shade0]overlay="));
}

}  // namespace
}  // namespace vux::vuro
