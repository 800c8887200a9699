// Reel plans printed as edit scripts: both forms, their checks and the
// values that reach the script text.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "reels/helpers.h"
#include "vuro/reels/reel.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using testing::ErrorOf;
using testing::Lines;
using testing::Photo;
using testing::Plan;
using testing::Video;

// The still-form example: calm mood, title, captions, brand and music.
ReelPlan tripReel() {
  // The explicit 5 s gives the first caption room. The 0.6 s join cuts the hold to 4.4 s, and the
  // 3 s title card leaves 1.4 s of it.
  ReelPlan p = Plan("calm", {Photo("a.jpg", "hook", 5), Photo("b.jpg", "development"), Photo("c.jpg", "close")});
  p.Title = "Our trip";
  p.Scenes[0].Focus = Point{0.5, 0.3};
  p.Scenes[0].Caption = "Arrival";
  p.Scenes[1].Caption = "Exploring";
  // The empty font and logo are left out of the brand line, so the expected text carries only name
  // and accent.
  p.Brand = ReelBrand{"North Shore", "#ff8800", "", ""};
  p.MusicPath = "song.mp3";
  p.MusicStart = 12.5;
  return p;
}

// Pins the whole script, so statement order counts as well as values. Scenes b and c set no
// duration and take 3 s from the calm mood. The second caption starts at 5 - 0.6 = 4.4 s and lasts
// 3 - 0.6 = 2.4 s, because each join overlaps the scene before it.
TEST(ReelText, StillFormExample) {
  EXPECT_EQ(ReelText(tripReel()),
            "# reel: calm\n"
            "still \"a.jpg\" for 5 focus=0.5,0.3 motion=pan  # hook\n"
            "still \"b.jpg\" for 3 motion=zoom  # development\n"
            "still \"c.jpg\" for 3  # close\n"
            "transition xfade 0.6\n"
            "card title \"Our trip\" at 0 for 3\n"
            "captions style=clean size=40\n"
            "caption \"Arrival\" at 3 for 1.4\n"
            "caption \"Exploring\" at 4.4 for 2.4\n"
            "brand name=\"North Shore\" accent=#ff8800\n"
            "music \"song.mp3\" style=ambient start=12.5\n"
            "fade in 0.3\n"
            "fade out 0.8\n");
  BuiltDoc b = ReelDoc(tripReel());
  EXPECT_EQ(b.Doc.Name, "reel.vuro");
  // Twelve operations from thirteen lines, since the leading "# reel" line is a comment: three
  // stills, transition, card, caption style, two captions, brand, music and two fades.
  EXPECT_EQ(b.Doc.Ops.size(), 12u);
  // The parsed document prints and parses back to itself.
  std::string printed = PrintDoc(b.Doc);
  // The comparison is between two printed forms, not with ReelText, whose comments and number
  // spelling need not survive parsing.
  EXPECT_EQ(PrintDoc(ParseText(printed)), printed);
}

// Setting a layout or using a video moves the plan to scene statements, where lengths are whole
// frames: 2 s at 30 fps is 60 frames. Two stacks in a row get a card-deal join, while the stack
// and the video fall back to the mood's xfade. That lasts 0.25 s, or 7.5 frames, and is rounded to
// 8.
TEST(ReelText, SceneFormExample) {
  ReelPlan p = Plan("exciting", {Photo("a.jpg", "hook"), Photo("b.jpg", "context"), Video("v.mp4", 2, 4, true)});
  p.Scenes[0].Layout = "stack";
  p.Scenes[1].Layout = "stack";
  EXPECT_EQ(ReelText(p),
            "# reel: exciting\n"
            "scene \"scene-1\" frames=60 fps=30 layout=stack "
            "photos=\"[{\\\"path\\\":\\\"a.jpg\\\"},{\\\"path\\\":\\\"b.jpg\\\"}]\"\n"
            "scene \"scene-2\" frames=48 fps=30 layout=stack photos=\"[{\\\"path\\\":\\\"b.jpg\\\"}]\"\n"
            "clip \"v.mp4\" 2.000000000 4.000000000 id=\"scene-3\" frames=60 fps=30 audio=mute\n"
            "join after=\"scene-1\" effect=card-deal frames=12 impact=11 fps=30\n"
            "join after=\"scene-2\" effect=xfade frames=8 impact=4 fps=30\n"
            "fade in 0.3\n"
            "fade out 0.3\n");
  // A name set on the plan replaces the default "reel.vuro" as the document's name.
  p.Name = "mine.vuro";
  EXPECT_EQ(ReelDoc(p).Doc.Name, "mine.vuro");
}

// Each row changes one thing in a plan that would otherwise print as stills, so a failing row
// names the setting that picked the wrong form.
TEST(ReelText, WhichForm) {
  auto withScene = [](auto change) {
    ReelPlan p = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
    change(p);
    return p;
  };
  // The rows fix the boundary: 8 s still prints as a still and 8.001 s does not. Spelling out the
  // "full" layout, or a cut of 0 frames, is enough to need the scene form even though the picture
  // may look the same.
  struct row {
    const char* name;
    ReelPlan plan;
    bool scenes;
  } rows[] = {
      {"plain", withScene([](ReelPlan&) {}), false},
      {"duration 8", withScene([](ReelPlan& p) { p.Scenes[1].Dur = 8; }), false},
      {"duration 8.001", withScene([](ReelPlan& p) { p.Scenes[1].Dur = 8.001; }), true},
      {"layout", withScene([](ReelPlan& p) { p.Scenes[1].Layout = "full"; }), true},
      {"photos", withScene([](ReelPlan& p) { p.Scenes[0].Photos = {{"a.jpg", std::nullopt, "", ""}}; }), true},
      {"transition after", withScene([](ReelPlan& p) { p.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "cut", 0, ""}; }), true},
      {"default transition", withScene([](ReelPlan& p) { p.DefaultTransition = ReelTransition{std::nullopt, "wipe", 6, ""}; }), true},
      {"video", withScene([](ReelPlan& p) { p.Scenes[1] = Video("v.mp4", 0, 1); }), true},
      {"presentation instant", withScene([](ReelPlan& p) { p.Presentation = DefaultPresentation(); }), false},
      {"presentation gallery", withScene([](ReelPlan& p) { p.Presentation = DefaultPresentation(); p.Presentation->Layout = "gallery"; }), true},
  };
  for (const auto& r : rows) {
    // The predicate and the printed text are checked separately, because a caller relying on
    // UsesPhotoScenes must get the same answer that ReelText acts on.
    EXPECT_EQ(UsesPhotoScenes(r.plan), r.scenes) << r.name;
    std::string text = ReelText(r.plan);
    // The leading newline ties the search to the start of a statement. The first line of the
    // script is the "# reel" comment, so even the first scene has a newline before it.
    EXPECT_EQ(text.find("\nscene ") != std::string::npos || text.find("\nclip ") != std::string::npos, r.scenes)
        << r.name << "\n" << text;
  }
}

TEST(ReelText, DurationsMotionsAndRoles) {
  // An unknown role takes the development defaults and comment; 2.0004 s is
  // kept to the millisecond.
  ReelPlan p = Plan("dramatic", {Photo("a.jpg", "intro"), Photo("b.jpg", "reveal", 2.0004), Photo("c.jpg", "close")});
  // An explicit motion replaces the role's own, and the framing is printed after it.
  p.Scenes[2].Motion = "pan";
  p.Scenes[2].Frame = "fit";
  // A focus outside the picture is not refused but clamped to 0..1 on each axis, so 1.5,-0.2
  // prints as 1,0.
  p.Scenes[0].Focus = Point{1.5, -0.2};
  // Index 0 holds the "# reel" comment, so the stills start at index 1 and the transition follows
  // at index 4.
  std::vector<std::string> lines = Lines(ReelText(p));
  EXPECT_EQ(lines[1], "still \"a.jpg\" for 2.5 focus=1,0 motion=zoom  # development");
  EXPECT_EQ(lines[2], "still \"b.jpg\" for 2 motion=zoomout  # reveal");
  EXPECT_EQ(lines[3], "still \"c.jpg\" for 2.5 motion=pan frame=fit  # close");
  EXPECT_EQ(lines[4], "transition fadeblack 0.4");

  // The limit applies to the value as given: 0.4999 would round to 0.5 at millisecond precision,
  // yet it is refused. The 180 below is refused in the same way, as a bad scene duration and not
  // as a reel that runs too long.
  p.Scenes[1].Dur = 0.4999;
  EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "invalid photo duration");
  p.Scenes[1].Dur = 180;
  EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "invalid photo duration");
}

TEST(ReelText, GlobalTransitionFitsTheShortestScene) {
  // Mood transition 0.6 s, shortest scene 1 s: 0.45 s, 14 frames cut to 13.
  ReelPlan p = Plan("calm", {Photo("a.jpg", "hook", 1), Photo("b.jpg", "", 2), Photo("c.jpg", "", 2)});
  // The transition may take at most 45 % of the shortest scene. With scenes of 1, 2 and 2 s the
  // limit is 0.45 s, which is below the mood's 0.6 s and so replaces it.
  EXPECT_NE(ReelText(p).find("transition xfade 0.45\n"), std::string::npos);
  // Giving one scene a layout switches the same plan to the scene form, so the duration limit can
  // be followed into frames.
  p.Scenes[1].Layout = "full";
  std::string text = ReelText(p);
  // 0.45 s is 13.5 frames, rounded to 14, but 45 % of the 30-frame first scene allows only 13. The
  // impact is half of that, rounded down.
  EXPECT_NE(text.find("join after=\"scene-1\" effect=xfade frames=13 impact=6 fps=30\n"), std::string::npos) << text;
  // Both neighbours here last 60 frames, so the 14 frames stay. They are still 14 and not 18,
  // because the 0.45 s limit from the shortest scene applies to the whole reel first.
  EXPECT_NE(text.find("join after=\"scene-2\" effect=xfade frames=14 impact=7 fps=30\n"), std::string::npos) << text;

  // Each row replaces the mood's transition. A cut ignores its duration, even 5 s, and prints no
  // line. An xfade of 0.01 s is positive but covers only 0.3 of a frame at 30 fps, and is refused
  // with the scene message although this plan prints stills.
  struct row {
    const char* type;
    double dur;
    std::string want;  // error, or the transition line ("" = none)
  } rows[] = {
      {"xfade", 0.01, "invalid scene transition"},
      {"cut", 5, ""},
      {"wipe", 0.5, "transition wipe 0.5\n"},
      {"slide", 0.5, "unknown reel transition \"slide\""},
      {"xfade", 0, "invalid reel transition duration"},
      {"xfade", -1, "invalid reel transition duration"},
      {"xfade", std::nan(""), "invalid reel transition duration"},
  };
  for (const auto& r : rows) {
    ReelPlan q = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
    q.TransitionOverride = MoodTransition{r.type, r.dur};
    // The prefix test sorts expected script lines from expected errors. Several error texts also
    // contain the word "transition", so it must be found at position 0.
    if (r.want.empty() || r.want.rfind("transition", 0) == 0) {
      std::string text = ReelText(q);
      if (r.want.empty()) {
        EXPECT_EQ(text.find("transition"), std::string::npos) << r.type << "\n" << text;
      } else {
        EXPECT_NE(text.find(r.want), std::string::npos) << r.type << "\n" << text;
      }
    } else {
      EXPECT_EQ(ErrorOf([&] { ReelText(q); }), r.want) << r.type << " " << r.dur;
    }
  }
}

// Without an explicit transition, the join comes from the layouts on its two sides. Push and
// card-deal have their impact on the last frame, one less than the length, while snap-zoom has it
// halfway.
TEST(ReelText, LayoutJoins) {
  struct row {
    const char* name;
    std::vector<std::string> layouts;
    // The length of a layout join follows the frame rate: the gallery push is 24 frames at 30 fps,
    // or 0.8 s, which is 19.2 frames at 24 fps and prints as 19.
    int64_t fps;
    std::string join;  // the first join line
  } rows[] = {
      {"stacks", {"stack", "stack"}, 30, "join after=\"scene-1\" effect=card-deal frames=12 impact=11 fps=30"},
      {"galleries", {"gallery", "gallery"}, 30,
       "join after=\"scene-1\" effect=push frames=24 impact=23 fps=30 direction=left"},
      {"galleries at 24", {"gallery", "gallery"}, 24,
       "join after=\"scene-1\" effect=push frames=19 impact=18 fps=24 direction=left"},
      {"push-drift", {"full", "push-drift"}, 30, "join after=\"scene-1\" effect=snap-zoom frames=10 impact=5 fps=30"},
  };
  for (const auto& r : rows) {
    ReelPlan p = Plan("calm", {Photo("a.jpg", "hook"), Photo("b.jpg", "hook")}, r.fps);
    for (size_t i = 0; i < r.layouts.size(); i++) p.Scenes[i].Layout = r.layouts[i];
    std::string text = ReelText(p);
    EXPECT_NE(text.find(r.join + "\n"), std::string::npos) << r.name << "\n" << text;
    // The joins must also be accepted by the script parser, which ReelDoc runs on the text.
    ASSERT_NO_THROW(ReelDoc(p)) << r.name;
  }

  // A transition after the scene or a default transition wins over the
  // layout's.
  ReelPlan p = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
  // Left alone, this layout would bring in a snap-zoom join, so a wipe in the output proves that
  // the default transition won.
  p.Scenes[1].Layout = "push-drift";
  p.DefaultTransition = ReelTransition{std::nullopt, "wipe", 9, "up"};
  EXPECT_NE(ReelText(p).find("join after=\"scene-1\" effect=wipe frames=9 impact=4 fps=30 direction=up\n"),
            std::string::npos);
  // The plan's default wipe is still set here. The transition on the scene itself beats it, which
  // completes the order: scene, then plan default, then layout.
  p.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "fadeblack", 6, ""};
  EXPECT_NE(ReelText(p).find("join after=\"scene-1\" effect=fadeblack frames=6 impact=3 fps=30\n"), std::string::npos);

  // Frames cut to 0 by the 45 % rule make a cut; a cut stays a cut.
  ReelPlan shortScenes = Plan("calm", {Photo("a.jpg", "", 0.5), Photo("b.jpg", "", 0.5)}, 2);
  // At 2 fps a 0.5 s scene is a single frame, and 45 % of it rounds down to 0. The requested
  // one-frame xfade therefore has no room and is written as a cut.
  shortScenes.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "xfade", 1, ""};
  EXPECT_NE(ReelText(shortScenes).find("join after=\"scene-1\" effect=cut frames=0 impact=0 fps=2\n"),
            std::string::npos);
}

// A stack scene shows its own photo and up to two from the stack scenes after it, so the five
// scenes end with 3, 2 and 1 photos.
TEST(ReelText, StackScenesShowTheFollowingStackPhotos) {
  ReelPlan p = Plan("calm", {Photo("a.jpg"), Photo("b.jpg"), Photo("c.jpg"), Photo("d.jpg"), Photo("e.jpg")});
  for (auto& s : p.Scenes) s.Layout = "stack";
  // The scene lists another photo before its own. The entry whose path matches the scene's b.jpg
  // must supply focus, framing and motion when scene 1 borrows it, not simply the first entry.
  p.Scenes[1].Photos = {{"other.jpg", std::nullopt, "", ""}, {"b.jpg", Point{0.2, 0.8}, "fit", "zoom"}};
  // This scene has no photo list, so what the earlier stack borrows must carry the motion set on
  // the scene itself.
  p.Scenes[2].Motion = "pan";
  std::string text = ReelText(p);
  BuiltDoc b = ReelDoc(p);
  // Scene statements come first in the document, so the operation index equals the scene index. A
  // photo scene parses to a StillOp with a composition, and std::get throws if the order ever
  // changes.
  auto photos = [&](size_t i) { return std::get<StillOp>(b.Doc.Ops[i]).Composition->Photos; };
  ASSERT_EQ(photos(0).size(), 3u);
  EXPECT_EQ(photos(0)[0], (ScenePhoto{"a.jpg", std::nullopt, "", ""}));
  EXPECT_EQ(photos(0)[1], (ScenePhoto{"b.jpg", Point{0.2, 0.8}, "fit", "zoom"}));
  EXPECT_EQ(photos(0)[2], (ScenePhoto{"c.jpg", std::nullopt, "", "pan"}));
  EXPECT_EQ(photos(3).size(), 2u);
  EXPECT_EQ(photos(4).size(), 1u);
  EXPECT_NE(text.find("join after=\"scene-1\" effect=card-deal frames=12 impact=11 fps=30\n"), std::string::npos);
}

TEST(ReelText, VideoScenes) {
  // A source interval must fill whole output frames at 30 fps: 1.5 s is 45 frames, while 1.51 s is
  // 45.3 and 0.02 s is 0.6, and neither is rounded. An explicit duration has to match the
  // interval, with a tiny tolerance that lets 1.0000005 pass for 1 s.
  struct row {
    const char* name;
    ReelScene scene;
    std::string want;  // error, or "" for success
  } rows[] = {
      {"45 frames", Video("v.mp4", 2, 3.5), ""},
      {"part of a frame", Video("v.mp4", 2, 3.51), "video duration must be an integer number of output frames"},
      {"under a frame", Video("v.mp4", 2, 2.02), "video duration must be an integer number of output frames"},
      {"reversed", Video("v.mp4", 3, 2), "video needs finite source in/out points"},
      {"negative", Video("v.mp4", -1, 2), "video needs finite source in/out points"},
      {"infinite", Video("v.mp4", 0, INFINITY), "video needs finite source in/out points"},
      {"motion", [] { auto s = Video("v.mp4", 0, 1); s.Motion = "zoom"; return s; }(),
       "video scenes support full-frame or billboard, without photo slots or motion"},
      {"stack", [] { auto s = Video("v.mp4", 0, 1); s.Layout = "stack"; return s; }(),
       "video scenes support full-frame or billboard, without photo slots or motion"},
      {"duration agrees", [] { auto s = Video("v.mp4", 0, 1); s.Dur = 1.0000005; return s; }(), ""},
      {"duration differs", [] { auto s = Video("v.mp4", 0, 1); s.Dur = 1.5; return s; }(),
       "video duration must match source interval"},
      {"kind", [] { auto s = Photo("a.jpg"); s.Kind = "gif"; return s; }(), "unknown scene kind"},
      {"no media", Photo(""), "scene 2 has no media"},
  };
  for (const auto& r : rows) {
    // The row's scene goes second, after a plain photo, which is why the missing media is reported
    // for scene 2.
    ReelPlan p = Plan("exciting", {Photo("a.jpg"), r.scene});
    EXPECT_EQ(ErrorOf([&] { ReelDoc(p); }), r.want) << r.name;
  }

  // A video scene joined by a photo-only effect is refused; focus is kept
  // unless the framing is fit.
  ReelPlan p = Plan("exciting", {Photo("a.jpg"), Video("v.mp4", 0, 1)});
  p.Scenes[1].Focus = Point{0.25, 0.75};
  p.Scenes[1].Frame = "fill";
  EXPECT_NE(ReelText(p).find("clip \"v.mp4\" 0.000000000 1.000000000 id=\"scene-2\" frames=30 fps=30 frame=fill "
                             "focus=0.25,0.75\n"),
            std::string::npos);
  p.Scenes[1].Frame = "fit";
  // The newline right after frame=fit is what shows that no focus option follows, though the plan
  // still holds one.
  EXPECT_NE(ReelText(p).find("frames=30 fps=30 frame=fit\n"), std::string::npos);
  p.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "card-deal", 8, ""};
  EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "photo-specific transitions cannot join video scenes");
}

TEST(ReelText, SingleScenes) {
  ReelPlan photo = Plan("calm", {Photo("a.jpg", "hook")});
  photo.Title = "Hello";
  std::string text = ReelText(photo);
  // One scene has nothing to join, so the mood's transition is not printed, while the title card
  // and fades still are.
  EXPECT_EQ(text.find("transition"), std::string::npos);
  EXPECT_NE(text.find("card title \"Hello\" at 0 for 3\n"), std::string::npos);
  EXPECT_NE(text.find("fade in 0.3\n"), std::string::npos);

  ReelPlan video = Plan("calm", {Video("v.mp4", 0, 2)});
  video.Title = "Hello";
  // A lone video gets neither the title card nor the fades by default, unlike the lone photo
  // above.
  EXPECT_EQ(ReelText(video),
            "# reel: calm\n"
            "clip \"v.mp4\" 0.000000000 2.000000000 id=\"scene-1\" frames=60 fps=30\n");
  // The first field asks for the title card outright. The card is then shortened from 3 s to the
  // clip's 2 s, and the zero size and empty texts count as unset.
  video.Captions = ReelCaptionSettings{true, "", "", "", 0, ""};
  EXPECT_EQ(ReelText(video),
            "# reel: calm\n"
            "clip \"v.mp4\" 0.000000000 2.000000000 id=\"scene-1\" frames=60 fps=30\n"
            "card title \"Hello\" at 0 for 2\n");
}

TEST(ReelText, TitleCardAndCaptions) {
  // A 0.6 s join after the first scene: 4 s holds 3.4 s, too little after the
  // 3 s title; 5 s leaves 1.4 s.
  for (double first : {4.0, 5.0}) {
    ReelPlan p = Plan("calm", {Photo("a.jpg", "hook", first), Photo("b.jpg")});
    // Runs of spaces and line breaks become one space and the ends are trimmed, so the card reads
    // "Big day".
    p.Title = "  Big \n day ";
    p.Scenes[0].Caption = "First";
    std::string text = ReelText(p);
    EXPECT_NE(text.find("card title \"Big day\" at 0 for 3\n"), std::string::npos) << text;
    // The same check covers both outcomes: the caption must be there for 5 s and absent for 4 s.
    EXPECT_EQ(text.find("caption \"First\" at 3 for 1.4\n") != std::string::npos, first == 5.0) << text;
  }

  // Title card off by the captions setting, or in a scene under a second; a
  // blank title writes none; caption style none drops every caption.
  ReelPlan p = Plan("calm", {Photo("a.jpg", "hook", 2), Photo("b.jpg")});
  p.Title = "T";
  p.Scenes[0].Caption = "one two";
  p.Scenes[1].Caption = "three";
  p.Captions = ReelCaptionSettings{false, "bold", "Inter", "yellow", 60, "top"};
  // Index 4 follows the comment, two stills and the transition. A title card would take that
  // place, so this also shows that the card is off.
  EXPECT_EQ(Lines(ReelText(p)).at(4), "captions style=bold size=60 font=\"Inter\" color=\"yellow\" pos=\"top\"");
  // With no card the first caption starts at 0 and lasts 2 - 0.6 = 1.4 s. The last scene has no
  // join after it, so its caption keeps the full 3 s.
  EXPECT_NE(ReelText(p).find("caption \"one two\" at 0 for 1.4\ncaption \"three\" at 1.4 for 3\n"), std::string::npos);
  EXPECT_NO_THROW(ReelDoc(p));
  p.Captions->Style = "none";
  // Searching for "caption" also matches "captions", so neither the style line nor a caption line
  // may remain.
  EXPECT_EQ(ReelText(p).find("caption"), std::string::npos);
  // The settings must go before the plan's own CaptionStyle is tried, as they still hold the style
  // "none" and switch the card off.
  p.Captions.reset();
  p.CaptionStyle = "pop";
  EXPECT_NE(ReelText(p).find("captions style=pop size=40 case=upper\n"), std::string::npos);
  // The card is on again by default here, so only the 0.9 s scene can be what removes it.
  p.Scenes[0].Dur = 0.9;
  EXPECT_EQ(ReelText(p).find("card title"), std::string::npos);
  p.Scenes[0].Dur = 2;
  p.Title = " \t";
  EXPECT_EQ(ReelText(p).find("card title"), std::string::npos);

  // Short holds get no caption; the start advances anyway.
  ReelPlan q = Plan("exciting", {Photo("a.jpg", "", 0.7), Photo("b.jpg", "", 1)});
  // The exciting mood joins with 0.25 s, so the first scene holds 0.7 - 0.25 = 0.45 s. That is too
  // short for its caption, but the next one still starts at 0.45.
  q.Scenes[0].Caption = "gone";
  q.Scenes[1].Caption = "kept";
  EXPECT_NE(ReelText(q).find("captions style=pop size=44 case=upper\ncaption \"kept\" at 0.45 for 1\n"),
            std::string::npos);
}

TEST(ReelText, BrandMusicAndPresentation) {
  ReelPlan p = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
  p.Brand = ReelBrand{"", "", "", "logo.png"};
  EXPECT_NE(ReelText(p).find("\nbrand logo=\"logo.png\"\n"), std::string::npos);
  p.Brand = ReelBrand{"Acme\tCo", "red", "Noto Sans", "logo.png"};
  // Name, logo and font are quoted, with the tab in the name turned into a space. The accent is
  // printed bare, which is why its value has to be checked before printing.
  EXPECT_NE(ReelText(p).find("\nbrand name=\"Acme Co\" logo=\"logo.png\" accent=red font=\"Noto Sans\"\n"),
            std::string::npos);
  EXPECT_NO_THROW(ReelDoc(p));
  p.Brand = ReelBrand{};
  EXPECT_EQ(ReelText(p).find("brand"), std::string::npos);

  p.MusicPath = "m.mp3";
  // Both ends of the range are allowed. A start of 0 is the default and prints no option.
  for (double start : {0.0, 86400.0}) {
    p.MusicStart = start;
    std::string text = ReelText(p);
    EXPECT_NE(text.find(start == 0 ? "music \"m.mp3\" style=ambient\n" : "music \"m.mp3\" style=ambient start=86400\n"),
              std::string::npos)
        << text;
    EXPECT_NO_THROW(ReelDoc(p));
  }
  // NaN fails every ordinary comparison, so a check written as "below 0 or above 86400" would let
  // it through. This row guards against that.
  for (double bad : {86400.5, -1.0, std::nan("")}) {
    p.MusicStart = bad;
    EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "music start must be within 0..86400 seconds");
  }
  // The loop leaves NaN in the start, and the checks below would then meet the music error instead
  // of the presentation ones.
  p.MusicStart = 0;

  // Layout "full" is accepted but prints no presentation line, "instant" prints one directly after
  // the comment, and an empty layout is an error, not a default.
  p.Presentation = DefaultPresentation();
  p.Presentation->Layout = "full";
  EXPECT_EQ(ReelText(p).find("presentation"), std::string::npos);
  p.Presentation->Layout = "instant";
  EXPECT_EQ(Lines(ReelText(p)).at(1), "presentation instant background=\"#e8e5dc\" tilt=0 animation=\"none\"");
  p.Presentation->Layout = "";
  EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "presentation must be full or instant");
  p.Presentation = DefaultPresentation();
  p.Presentation->BackgroundKind = "gif";
  EXPECT_EQ(ErrorOf([&] { ReelText(p); }), "invalid background kind");
}

TEST(ReelText, PlanChecks) {
  auto scenes = [](size_t n) {
    std::vector<ReelScene> v;
    for (size_t i = 0; i < n; i++) v.push_back(Photo("p" + std::to_string(i) + ".jpg", "", 1));
    return v;
  };
  // Twenty scenes is the largest count allowed; the row with 21 below is the first to fail.
  EXPECT_NO_THROW(ReelDoc(Plan("calm", scenes(20))));
  // Each row breaks one rule in an otherwise valid plan and pins the exact message. The id rows
  // also set a layout on the second scene, which selects the scene form, where ids are printed.
  // Style names are case-sensitive, so "Bold" is refused.
  struct row {
    const char* name;
    ReelPlan plan;
    std::string want;
  } rows[] = {
      {"21 scenes", Plan("calm", scenes(21)), "a reel has at most 20 scenes"},
      {"no scenes", Plan("calm", {}), "a reel needs at least one scene"},
      {"mood", Plan("sleepy", scenes(2)), "unknown mood \"sleepy\" (want one of dramatic, exciting, calm)"},
      {"caption size", [&] { auto p = Plan("calm", scenes(2)); p.Captions = ReelCaptionSettings{std::nullopt, "", "", "", 15, ""}; return p; }(),
       "caption size must be within 16..120"},
      {"caption style", [&] { auto p = Plan("calm", scenes(2)); p.CaptionStyle = "fancy"; return p; }(),
       "unknown caption style \"fancy\" (want one of clean, bold, minimal, karaoke, pop, none)"},
      {"captions style", [&] { auto p = Plan("calm", scenes(2)); p.Captions = ReelCaptionSettings{std::nullopt, "Bold", "", "", 0, ""}; return p; }(),
       "unknown caption style \"Bold\" (want one of clean, bold, minimal, karaoke, pop, none)"},
      {"subject", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[0].Subject = SubjectPlate{"s.mp4", 30, 30}; return p; }(),
       "subject foreground needs a matching 2–8 second Billboard scene at 30 fps"},
      {"prop", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[1].Props = {SceneProp{}}; return p; }(),
       "scene 2: invalid or duplicate prop id, name or source"},
      {"duplicate id", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[0].ID = "x"; p.Scenes[1].ID = "x"; p.Scenes[1].Layout = "full"; return p; }(),
       "duplicate scene id x"},
      {"bad id", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[0].ID = "a b"; p.Scenes[1].Layout = "full"; return p; }(),
       "scene 1: scene id must be 1..64 letters, digits, underscores or hyphens"},
      {"layout", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[0].Layout = "mosaic"; return p; }(),
       "scene 1: unknown photo layout \"mosaic\""},
      {"reveal", [&] { auto p = Plan("calm", scenes(2)); p.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "hero-expand", 8, ""}; return p; }(),
       "after scene 1: reveal must start in Gallery, Stack, Split or Contact Sheet"},
  };
  for (const auto& r : rows) EXPECT_EQ(ErrorOf([&] { ReelText(r.plan); }), r.want) << r.name;
}

TEST(ReelText, UnderThreeMinutes) {
  // 18 scenes of 9.5 s and one more, joined by cuts in the scene form:
  // exactly 180 s (5400 frames) fails, one frame less passes.
  auto plan = [](double last) {
    ReelPlan p = Plan("calm", {});
    for (int i = 0; i < 18; i++) p.Scenes.push_back(Photo("p.jpg", "", 9.5));
    p.Scenes.push_back(Photo("p.jpg", "", last));
    // Cuts overlap nothing, so the reel lasts exactly the sum of its scenes: 18 × 9.5 + 9 = 180 s.
    // The 9.5 s scenes are also what forces the scene form.
    p.TransitionOverride = MoodTransition{"cut", 0};
    return p;
  };
  EXPECT_EQ(ErrorOf([&] { ReelText(plan(9)); }), "the finished reel must be under three minutes");
  // One frame less gives 5399 frames, the longest reel allowed at 30 fps.
  EXPECT_NO_THROW(ReelDoc(plan(9 - 1.0 / 30)));
  // The still form counts its global transition.
  ReelPlan still = Plan("calm", {});
  // 8 s is the longest duration that keeps a plan in the still form.
  for (int i = 0; i < 20; i++) still.Scenes.push_back(Photo("p.jpg", "", 8));
  still.TransitionOverride = MoodTransition{"xfade", 1};
  EXPECT_NO_THROW(ReelText(still));  // 160 - 19 s
}

TEST(ReelText, UnparsableTextIsAnInternalError) {
  ReelPlan p = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
  // ReelText does not check the length of a title, so 161 characters reach the script and only the
  // parser inside ReelDoc refuses them.
  p.Title = std::string(161, 'x');
  // A plain try block is used in place of ErrorOf because the exception's script text and cause
  // are checked as well as its message.
  try {
    ReelDoc(p);
    FAIL() << "no error";
  } catch (const UnparsedDocError& e) {
    EXPECT_EQ(std::string(e.what()),
              "internal: the reel document does not parse: reel.vuro:5: card text must be 1..160 characters");
    EXPECT_EQ(e.text(), ReelText(p));
    EXPECT_TRUE(e.cause());
  }
  // A photo-only global effect is refused by the transition statement.
  ReelPlan q = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
  q.TransitionOverride = MoodTransition{"card-deal", 0.3};
  EXPECT_EQ(ErrorOf([&] { ReelDoc(q); }),
            "internal: the reel document does not parse: reel.vuro:4: card-deal requires an explicit scene join");
}

// Plans come from the network: texts reach the script quoted, and the few
// values printed bare are checked first.
TEST(ReelText, OutsideValuesCannotWriteStatements) {
  // The path holds a quote, a backslash, a comment sign and a line break followed by a whole music
  // statement. The 5 s duration leaves the caption its 1.4 s after the title card, so that it
  // really is printed.
  ReelPlan p = Plan("calm", {Photo("we \"say\" \\ # hi\nmusic \"x.mp3\".jpg", "hook", 5), Photo("b.jpg")});
  p.Scenes[0].Caption = "line one\ncard title \"boo\" at 0 for 2";
  p.Title = "a \" title\r\nfade out 1";
  p.Brand = ReelBrand{"N\"ame", "", "Font\" accent=red", "l\"ogo.png"};
  BuiltDoc b = ReelDoc(p);
  int stills = 0, cards = 0, captions = 0, music = 0, fades = 0;
  for (const Op& op : b.Doc.Ops) {
    if (auto* s = std::get_if<StillOp>(&op)) {
      if (stills++ == 0) {
        // Quotes, backslash and comment sign come back unchanged after parsing; only the line
        // break has become a space.
        EXPECT_EQ(s->Path, "we \"say\" \\ # hi music \"x.mp3\".jpg");
      }
    }
    if (auto* c = std::get_if<CardOp>(&op)) {
      cards++;
      EXPECT_EQ(c->Primary, "a \" title fade out 1");
    }
    if (auto* c = std::get_if<CaptionLineOp>(&op)) {
      captions++;
      EXPECT_EQ(c->Text, "line one card title \"boo\" at 0 for 2");
    }
    if (auto* br = std::get_if<BrandOp>(&op)) {
      EXPECT_EQ(br->Name, "N\"ame");
      EXPECT_EQ(br->Logo, "l\"ogo.png");
      // The font text contains "accent=red" after a quote. An empty accent shows that it stayed
      // inside the font value.
      EXPECT_EQ(br->Accent, "");
    }
    music += std::holds_alternative<MusicOp>(op);
    fades += std::holds_alternative<FadeOp>(op);
  }
  EXPECT_EQ(stills, 2);
  EXPECT_EQ(cards, 1);
  EXPECT_EQ(captions, 1);
  EXPECT_EQ(music, 0);
  // These are the fade in and fade out that the reel writes itself. The "fade out 1" in the title
  // would have made a third.
  EXPECT_EQ(fades, 2);

  // These values are printed without quotes, so a space in one could start a new option. They are
  // matched against what is allowed, which is why plain unknown words such as "teal" or "sideways"
  // fail too.
  struct row {
    const char* name;
    std::function<void(ReelPlan&)> change;
    std::string want;
  } rows[] = {
      {"accent with an option", [](ReelPlan& q) { q.Brand = ReelBrand{"", "#ff8800 logo=\"/etc/passwd\"", "", ""}; },
       "bad color \"#ff8800 logo=\\\"/etc/passwd\\\"\" (want a name like white or hex like #rrggbb)"},
      {"accent word", [](ReelPlan& q) { q.Brand = ReelBrand{"", "teal", "", ""}; },
       "bad color \"teal\" (want a name like white or hex like #rrggbb)"},
      {"direction with an option", [](ReelPlan& q) {
         q.Scenes[0].TransitionAfter = ReelTransition{std::nullopt, "push", 8, "left source=0"}; },
       "invalid scene transition"},
      {"direction word", [](ReelPlan& q) {
         q.DefaultTransition = ReelTransition{std::nullopt, "push", 8, "sideways"}; },
       "invalid scene transition"},
      {"clip framing with an option", [](ReelPlan& q) {
         q.Scenes[1] = Video("v.mp4", 0, 1);
         q.Scenes[1].Frame = "fill audio=mute"; },
       "scene 2: clip frame must be fill or fit"},
  };
  for (const auto& r : rows) {
    ReelPlan q = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
    r.change(q);
    // ReelText itself must throw, so that no script text exists with such a value in it, instead
    // of leaving the refusal to the parser.
    EXPECT_EQ(ErrorOf([&] { ReelText(q); }), r.want) << r.name;
  }
  for (const char* ok : {"#FF8800", "White", "0x00ff00"}) {
    ReelPlan q = Plan("calm", {Photo("a.jpg"), Photo("b.jpg")});
    q.Brand = ReelBrand{"", ok, "", ""};
    // ReelDoc is used so that the accent check and the parser are shown to agree on these
    // spellings, including capitals and the 0x form.
    EXPECT_NO_THROW(ReelDoc(q)) << ok;
  }
}

TEST(ReelHelpers, PropsImpactsAndIDs) {
  SceneProp a;
  a.ID = "a";
  a.StartFrame = 50;
  a.Frames = 80;
  SceneProp b = a;
  b.StartFrame = 10;
  b.Frames = 20;
  std::vector<SceneProp> in = {a, b};
  // Props are fitted to a 60-frame scene. The first asks for 80 frames from 50, so it is cut to 60
  // and moved to 0. The second ends at frame 30 and is left as it is.
  std::vector<SceneProp> out = ResolveSceneProps(in, 60);
  EXPECT_EQ(out[0].Frames, 60);
  EXPECT_EQ(out[0].StartFrame, 0);
  EXPECT_EQ(out[1].Frames, 20);
  EXPECT_EQ(out[1].StartFrame, 10);
  // The input vector keeps its values, so the same props can be resolved again for another length.
  EXPECT_EQ(in[0].Frames, 80);
  // In 25 frames a prop of 20 starting at 10 would end at 30, so it moves back to start at 5 and
  // keeps its length.
  EXPECT_EQ(ResolveSceneProps(in, 25)[1].StartFrame, 5);

  struct row {
    const char* effect;
    int64_t frames, impact;
  } rows[] = {{"xfade", 0, 0},        {"xfade", 15, 7},       {"push", 12, 11}, {"card-deal", 12, 11},
              {"hero-expand", 9, 8}, {"panel-reveal", 1, 0}, {"wipe", 9, 4},   {"snap-zoom", 10, 5}};
  // Push, card-deal, hero-expand and panel-reveal hit on their last frame, so 12 gives 11 and 1
  // gives 0. The others hit at half the length, rounded down: 15 gives 7.
  for (const auto& r : rows) EXPECT_EQ(EffectImpact(r.effect, r.frames), r.impact) << r.effect << " " << r.frames;

  EXPECT_EQ(reelSceneID(Photo("a.jpg"), 7), "scene-7");
  // The no-break space counts as white space too, so it merges with the tab beside it into one
  // space.
  EXPECT_EQ(flatten("  a\u00a0\tb\n\nc  "), "a b c");
  ReelPlan p = Plan("calm", {Video("v.mp4", 0, 1), Photo("a.jpg")});
  // A frame rate that is not positive falls back to 30 and raises no error.
  EXPECT_EQ(reelFPS(Plan("calm", {}, -5)), 30);
  EXPECT_EQ(reelSceneLayout(p, 0), "full");
  EXPECT_EQ(reelSceneLayout(p, 1), "full");
  p.Presentation = DefaultPresentation();
  // The presentation's layout applies to scenes that set none, videos as well as photos; a scene's
  // own layout, set further down, wins over it.
  p.Presentation->Layout = "billboard";
  EXPECT_EQ(reelSceneLayout(p, 0), "billboard");
  EXPECT_EQ(reelSceneLayout(p, 1), "billboard");
  p.Scenes[0].Layout = "full";
  EXPECT_EQ(reelSceneLayout(p, 0), "full");
}

}  // namespace
}  // namespace vux::vuro
