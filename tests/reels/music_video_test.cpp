// Music-video plans built into edit scripts: the example, the checks, the
// shortened transitions and their warnings, clip ids, and the JSON form.
#include <gtest/gtest.h>

#include "base/json.h"
#include "reels/helpers.h"
#include "vuro/reels/music_video.h"
#include "vuro/reels/reel_json.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using testing::ErrorOf;

// A baked count above the nominal one is the clip's tail, the spare frames that the next shot's
// transition plays over. A baked count of 0 means no tail, and the clip then runs for its nominal
// frames.
MusicVideoSegment shot(std::string source, int64_t nominal, int64_t baked = 0,
                       std::optional<MusicVideoTransition> in = std::nullopt, std::string id = "") {
  return MusicVideoSegment{std::move(id), std::move(source), nominal, baked, std::move(in)};
}

// The intro has 75 - 60 = 15 spare frames, exactly what the 15-frame crossfade into the second
// shot needs. Changing either number without the other shortens nothing but fails the tail check.
MusicVideoPlan summerVideo() {
  MusicVideoPlan p;
  p.FPS = 30;
  p.Sources = {{"a", "a.mp4"}, {"b", "b.mp4"}};
  p.Segments = {shot("a", 60, 75, std::nullopt, "intro"), shot("b", 90, 90, MusicVideoTransition{"xfade", 15, ""})};
  p.Song = MusicVideoSong{"song.mp3", 30, "", 2.0};
  p.Captions = MusicVideoCaptions{"pop", 48, "", "", "top"};
  MusicVideoGrade g;
  g.Contrast = 1.1;
  g.HSL = {MusicVideoHSL{"Reds", 0, 0.1, 0}};
  p.Grade = g;
  p.Title = MusicVideoTitle{"Summer", 2, "Inter"};
  p.FadeInSec = 0.5;
  p.FadeOutSec = 1;
  return p;
}

// n shots of the given frames from sources s0, s1, ... (one per shot).
MusicVideoPlan shots(size_t n, int64_t frames = 30) {
  // With one source per shot, n is the number of shots and of distinct clips at once, so shots(31)
  // runs into the clip limit well before the limit of 64 shots. No shot has a tail or a
  // transition, which keeps the plan valid until a test changes it.
  MusicVideoPlan p;
  p.FPS = 30;
  for (size_t i = 0; i < n; i++) {
    std::string id = "s" + std::to_string(i);
    p.Sources[id] = id + ".mp4";
    p.Segments.push_back(shot(id, frames));
  }
  p.Song = MusicVideoSong{"song.mp3", 0, "", std::nullopt};
  return p;
}

// Compares the whole script, so the order of its lines and the defaults count too. The intro plays
// 60 + 15 = 75 frames, or 2.5 s; the second shot has no id and is named s02 after its position;
// the crossfade's impact is 15 / 2 = 7, rounded down. The empty song style comes out as promo, and
// the zero hue and lightness of the reds are left out.
TEST(MusicVideo, Example) {
  MusicVideoDocBuilt b = MusicVideoDoc(summerVideo());
  EXPECT_EQ(b.Text,
            "clip \"a.mp4\" 0.000000000 2.500000000 id=\"intro\" frames=75 fps=30 audio=mute\n"
            "clip \"b.mp4\" 0.000000000 3.000000000 id=\"s02\" frames=90 fps=30 audio=mute\n"
            "join after=\"intro\" effect=xfade frames=15 impact=7 fps=30\n"
            "card title \"Summer\" at 00:00 for 2\n"
            "brand font=\"Inter\"\n"
            "captions style=pop pos=top size=48 case=upper\n"
            "grade contrast=1.1\n"
            "grade hsl reds sat=0.1\n"
            "music \"song.mp3\" style=promo start=30 fade=2\n"
            "fade in 0.5\n"
            "fade out 1\n");
  EXPECT_TRUE(b.Warnings.empty());
  EXPECT_EQ(b.Doc.Name, "music-video.vuro");
  EXPECT_EQ(b.Doc.Ops.size(), 11u);
  // The length counts nominal frames only: 60 + 90 = 150. The clips add up to 165, but the join
  // plays 15 of them twice over, which brings the video back to 150 frames, or 5 s, and keeps it
  // in step with the song.
  EXPECT_EQ(summerVideo().TotalFrames(), 150);
  EXPECT_DOUBLE_EQ(MusicVideoOutputSeconds(summerVideo()), 5);
  MusicVideoPlan one = summerVideo();
  // The length is a plain division by the plan's own rate and does not check it: MusicVideoDoc
  // would refuse 1 fps, while here it gives 150 / 1 seconds.
  one.FPS = 1;
  EXPECT_DOUBLE_EQ(MusicVideoOutputSeconds(one), 150);

  // The plan's JSON form reads back into the same plan.
  MusicVideoPlan viaJSON;
  // Equality covers the optional parts as well, so a field that is added to the plan but not to
  // its JSON form fails here once summerVideo sets it.
  json::Unmarshal(json::Marshal(summerVideo()), viaJSON);
  EXPECT_EQ(viaJSON, summerVideo());
  std::string wire = json::Marshal(summerVideo());
  // The closing brace right after baked_frames is part of the check: a shot without a transition
  // writes no key for it, not even a null.
  EXPECT_NE(wire.find("\"segments\":[{\"shot_id\":\"intro\",\"source\":\"a\",\"nominal_frames\":60,\"baked_frames\":75}"),
            std::string::npos)
      << wire;
}

TEST(MusicVideo, Checks) {
  // Each change starts from a fresh valid plan of two 30-frame shots, 2 s in all, so a row shows
  // the effect of its own change. The title of 2.01 s is too long only because of that length.
  auto with = [](auto change) {
    MusicVideoPlan p = shots(2);
    change(p);
    return p;
  };
  struct row {
    const char* name;
    MusicVideoPlan plan;
    std::string want;
  } rows[] = {
      {"fps 25", with([](MusicVideoPlan& p) { p.FPS = 25; }), "a music video renders at 24 or 30 fps"},
      {"no shots", with([](MusicVideoPlan& p) { p.Segments.clear(); }), "a music video needs at least one shot"},
      {"65 shots", [] { auto p = shots(1); p.Segments.assign(65, p.Segments[0]); return p; }(),
       "a music video has at most 64 clip lines"},
      {"unknown clip", with([](MusicVideoPlan& p) { p.Segments[1].Source = "zz"; }),
       "shot 2 names an unknown clip \"zz\""},
      {"empty source", with([](MusicVideoPlan& p) { p.Segments[0].Source = ""; }), "shot 1 names an unknown clip \"\""},
      {"31 clips", shots(31), "a music video uses at most 30 distinct clips (got 31)"},
      {"unused clip", with([](MusicVideoPlan& p) { p.Sources["spare"] = "spare.mp4"; }),
       "clip \"spare\" is not used by any shot"},
      {"blank clip", with([](MusicVideoPlan& p) { p.Sources["s1"] = " "; }), "clip \"s1\" has no media"},
      {"no frames", with([](MusicVideoPlan& p) { p.Segments[1].NominalFrames = 0; }), "shot 2 needs at least one frame"},
      {"short bake", with([](MusicVideoPlan& p) { p.Segments[0].BakedFrames = 29; }),
       "shot 1's clip is shorter than its stretch of the song"},
      {"5400 frames", with([](MusicVideoPlan& p) { p.Segments[0].NominalFrames = 5370; }),
       "the finished video must be under three minutes (5399 frames at 30 fps is the most)"},
      {"no song", with([](MusicVideoPlan& p) { p.Song.reset(); }), "a music video needs its song"},
      {"blank song", with([](MusicVideoPlan& p) { p.Song->Path = "  "; }), "a music video needs its song"},
      {"song start", with([](MusicVideoPlan& p) { p.Song->StartSec = 86400.5; }),
       "song start must be within 0..86400 seconds"},
      {"song style", with([](MusicVideoPlan& p) { p.Song->Style = "jazz"; }),
       "unknown song style \"jazz\" (want podcast, documentary, promo, or ambient)"},
      {"song fade", with([](MusicVideoPlan& p) { p.Song->FadeOutSec = 31; }), "song fade must be within 0..30 seconds"},
      {"three fonts", with([](MusicVideoPlan& p) { p.Fonts.assign(3, MusicVideoFont{"A", "a.ttf", std::string(64, 'a')}); }),
       "a music video downloads at most 2 fonts"},
      {"font family", with([](MusicVideoPlan& p) { p.Fonts = {MusicVideoFont{"A;B", "a.ttf", std::string(64, 'a')}}; }),
       "font 1: the family must be 1..64 characters without , ; { } or \\"},
      {"font quote", with([](MusicVideoPlan& p) { p.Fonts = {MusicVideoFont{"A\"B", "a.ttf", std::string(64, 'a')}}; }),
       "font 1: the family must be 1..64 characters without , ; { } or \\"},
      {"font file", with([](MusicVideoPlan& p) { p.Fonts = {MusicVideoFont{"A", "", std::string(64, 'a')}}; }),
       "font 1 has no file"},
      {"font hash", with([](MusicVideoPlan& p) { p.Fonts = {MusicVideoFont{"A", "a.ttf", std::string(63, 'a') + "g"}}; }),
       "font 1: sha256 must be 64 hex characters"},
      {"caption font", with([](MusicVideoPlan& p) { p.Captions = MusicVideoCaptions{"", 0, " Inter", "", ""}; }),
       "the caption font must be 1..64 characters without , ; { } or \\"},
      {"title font", with([](MusicVideoPlan& p) { p.Title = MusicVideoTitle{"T", 1, "In{ter"}; }),
       "the title font must be 1..64 characters without , ; { } or \\"},
      {"title text", with([](MusicVideoPlan& p) { p.Title = MusicVideoTitle{" \n ", 1, ""}; }),
       "the title needs 1..160 characters"},
      {"title long", with([](MusicVideoPlan& p) { p.Title = MusicVideoTitle{std::string(161, 'x'), 1, ""}; }),
       "the title needs 1..160 characters"},
      {"title seconds", with([](MusicVideoPlan& p) { p.Title = MusicVideoTitle{"T", 0.5, ""}; }),
       "the title lasts 1..15 seconds and fits inside the video"},
      {"title past the end", with([](MusicVideoPlan& p) { p.Title = MusicVideoTitle{"T", 2.01, ""}; }),
       "the title lasts 1..15 seconds and fits inside the video"},
      {"caption style", with([](MusicVideoPlan& p) { p.Captions = MusicVideoCaptions{"fancy", 0, "", "", ""}; }),
       "unknown caption style \"fancy\" (want one of clean, bold, minimal, karaoke, pop, none)"},
      {"caption size", with([](MusicVideoPlan& p) { p.Captions = MusicVideoCaptions{"", 121, "", "", ""}; }),
       "caption size must be within 16..120"},
      {"caption position", with([](MusicVideoPlan& p) { p.Captions = MusicVideoCaptions{"", 0, "", "", "left"}; }),
       "caption position must be bottom, center or top"},
      {"fade in", with([](MusicVideoPlan& p) { p.FadeInSec = 10.5; }), "fades last 0..10 seconds"},
      {"fade out", with([](MusicVideoPlan& p) { p.FadeOutSec = -1; }), "fades last 0..10 seconds"},
      {"shot id", with([](MusicVideoPlan& p) { p.Segments[1].ShotID = "a b"; }),
       "shot 2: id must be 1..64 letters, digits, underscores or hyphens"},
      {"effect", with([](MusicVideoPlan& p) { p.Segments[1].TransitionIn = MusicVideoTransition{"card-deal", 5, ""}; }),
       "shot 2: unknown transition \"card-deal\""},
      {"negative frames", with([](MusicVideoPlan& p) { p.Segments[1].TransitionIn = MusicVideoTransition{"xfade", -1, ""}; }),
       "shot 2: transition frames must not be negative"},
      {"direction", with([](MusicVideoPlan& p) { p.Segments[1].TransitionIn = MusicVideoTransition{"push", 0, "left source=1"}; }),
       "shot 2: unknown transition direction \"left source=1\""},
      {"no tail", with([](MusicVideoPlan& p) { p.Segments[1].TransitionIn = MusicVideoTransition{"xfade", 6, ""}; }),
       "shot 1's clip has a 0-frame tail; the transition after it needs 6"},
      // Values the builder copies unchecked meet the parser.
      {"grade range", with([](MusicVideoPlan& p) { p.Grade = MusicVideoGrade{}; p.Grade->Contrast = 5; }),
       "internal: the music video document does not parse: music-video.vuro:4: grade contrast must be within 0..3"},
      {"caption colour", with([](MusicVideoPlan& p) { p.Captions = MusicVideoCaptions{"clean", 0, "", "teal", ""}; }),
       "internal: the music video document does not parse: music-video.vuro:3: bad color \"teal\" (want a name like "
       "white or hex like #rrggbb)"},
      // The band is printed bare: only the six names pass.
      {"hsl band", with([](MusicVideoPlan& p) { p.Grade = MusicVideoGrade{}; p.Grade->HSL = {{"reds hue=90", 0, 10, 0}}; }),
       "unknown hsl band \"reds hue=90\" (want reds, yellows, greens, cyans, blues, or magentas)"},
  };
  // Messages must match in full, so the rows also fix the order of the checks. Clearing the shots
  // leaves both clips unused, and renaming a shot's source leaves s1 unused, yet the missing shots
  // and the unknown clip must be reported first.
  for (const auto& r : rows) EXPECT_EQ(ErrorOf([&] { MusicVideoDoc(r.plan); }), r.want) << r.name;

  // The accepted side of the limits: 5369 + 30 = 5399 frames, 64 shots, 30 clips, and a hash in
  // capital hex digits. The 24 fps plan lasts 60 / 24 = 2.5 s and still takes a fade of 10 s, as
  // fades are not measured against the video's length. Since a script that does not parse throws
  // too, these plans also pass the parser.
  for (auto ok : {with([](MusicVideoPlan& p) { p.Segments[0].NominalFrames = 5369; }),
                  with([](MusicVideoPlan& p) { p.Segments[1].NominalFrames = 60; p.Title = MusicVideoTitle{"T", 2, ""}; }),
                  with([](MusicVideoPlan& p) { p.FadeInSec = 10; p.Song->StartSec = 86400; p.FPS = 24; }),
                  with([](MusicVideoPlan& p) { p.Fonts = {MusicVideoFont{"Noto Sans", "n.ttf", std::string(64, 'F')}}; }),
                  [] { auto p = shots(1); p.Segments.assign(64, p.Segments[0]); return p; }(), shots(30)})
    EXPECT_NO_THROW(MusicVideoDoc(ok));
}

// A join is first cut to 60 frames, then to 45% of the shorter shot, rounded down, and each cut
// that bites adds its own warning. A request of 90 frames between shots of 100 goes to 60 and then
// to 45, with two warnings in that order. The tail is measured against the shortened join: 70
// frames pass with a tail of 60.
TEST(MusicVideo, Transitions) {
  struct row {
    const char* name;
    int64_t before, after, baked;  // nominal frames of the two shots, baked frames of the first
    MusicVideoTransition in;
    std::string join;  // the join line, "" for none
    std::vector<std::string> warnings;
  } rows[] = {
      {"longest join", 300, 300, 360, {"xfade", 70, ""}, "join after=\"s01\" effect=xfade frames=60 impact=30 fps=30\n",
       {"the transition into shot 2 was shortened to 60 frames (the longest a join may be)"}},
      {"45 percent", 40, 100, 58, {"wipe", 30, "up"}, "join after=\"s01\" effect=wipe frames=18 impact=9 fps=30 direction=up\n",
       {"the transition into shot 2 was shortened to 18 frames (45% of the shorter shot)"}},
      {"both", 100, 100, 200, {"xfade", 90, ""}, "join after=\"s01\" effect=xfade frames=45 impact=22 fps=30\n",
       {"the transition into shot 2 was shortened to 60 frames (the longest a join may be)",
        "the transition into shot 2 was shortened to 45 frames (45% of the shorter shot)"}},
      {"limit 0", 2, 100, 0, {"push", 30, "left"}, "",
       {"the transition into shot 2 was shortened to 0 frames (45% of the shorter shot)"}},
      {"cut", 30, 30, 0, {"cut", 12, ""}, "", {}},
      {"exact tail", 60, 60, 72, {"push", 12, "right"}, "join after=\"s01\" effect=push frames=12 impact=11 fps=30 direction=right\n", {}},
  };
  for (const auto& r : rows) {
    MusicVideoPlan p;
    p.FPS = 30;
    p.Sources = {{"a", "a.mp4"}, {"b", "b.mp4"}};
    // The transition belongs to the incoming shot, but its frames come from the outgoing one, so
    // only the first shot needs a tail. The last shot has nothing after it and can leave its baked
    // count at 0.
    p.Segments = {shot("a", r.before, r.baked), shot("b", r.after, 0, r.in)};
    // The capital P checks that the style is matched without regard to case and written in lower
    // case.
    p.Song = MusicVideoSong{"song.mp3", 0, "Promo", std::nullopt};
    MusicVideoDocBuilt b = MusicVideoDoc(p);
    EXPECT_EQ(b.Warnings, r.warnings) << r.name;
    // A cut and a join shortened to nothing write no join line at all, rather than one of 0
    // frames. The cut row asks for 12 frames without any tail and still builds, so a cut's frame
    // count is ignored.
    if (r.join.empty()) {
      EXPECT_EQ(b.Text.find("join"), std::string::npos) << r.name;
    } else {
      EXPECT_NE(b.Text.find(r.join), std::string::npos) << r.name << "\n" << b.Text;
    }
    // The outgoing clip carries the overlap; the finished video keeps its
    // length.
    const auto& first = std::get<ClipOp>(b.Doc.Ops[0]);
    // Operations follow the lines of the script: two clips, then the join, which is why it is read
    // at index 2. Taking the frames from the built join gives the shortened count, not the one the
    // plan asked for.
    int64_t overlap = r.join.empty() ? 0 : std::get<JoinOp>(b.Doc.Ops[2]).Frames;
    // A clip takes only as much of its tail as the join uses. With 100 nominal and 200 baked
    // frames and a join of 45, it plays 145 frames; taking all 200 would push the later shots off
    // the song.
    EXPECT_EQ(first.Frames, r.before + overlap) << r.name;
    EXPECT_NE(b.Text.find("music \"song.mp3\" style=promo\n"), std::string::npos);
  }
}

TEST(MusicVideo, ClipIDsCaptionsAndGrade) {
  MusicVideoPlan p = shots(1);
  p.Segments.assign(4, p.Segments[0]);
  // Joins refer to clips by id, so ids must differ within a script. The repeats of intro get r1
  // and r2 appended, and the fourth shot, which has no id, is named s04 after its position.
  p.Segments[0].ShotID = "intro";
  p.Segments[1].ShotID = "intro";
  p.Segments[2].ShotID = "intro";
  std::string text = MusicVideoText(p).Text;
  for (const char* id : {"id=\"intro\"", "id=\"intror1\"", "id=\"intror2\"", "id=\"s04\""})
    EXPECT_NE(text.find(id), std::string::npos) << id << "\n" << text;
  // A plan without captions still writes a captions line, with the style none.
  EXPECT_NE(text.find("captions style=none\n"), std::string::npos);

  // An id may have at most 64 characters, so a full-length one has to give up its last two to make
  // room for r1.
  std::set<std::string> used = {std::string(64, 'x')};
  EXPECT_EQ(musicVideoClipID(std::string(64, 'x'), 0, used), std::string(62, 'x') + "r1");
  // The function adds the id it hands out to the set, which is what lets the next call avoid it.
  // Callers must pass the same set for all the shots of a video.
  EXPECT_EQ(used.size(), 2u);
  // The index counts from 0 and the name from 1, padded to two digits: 8 gives s09. From the
  // hundredth shot on, the number simply grows wider.
  EXPECT_EQ(musicVideoClipID("", 8, used), "s09");
  EXPECT_EQ(musicVideoClipID("", 99, used), "s100");

  MusicVideoPlan g = shots(2);
  g.Grade = MusicVideoGrade{};
  // Band names are matched without regard to case. A band whose three values are all 0 writes no
  // line, and in the other one the zero saturation is left out.
  g.Grade->HSL = {{"BLUES", 0, 0, 0}, {"Greens", -20, 0, 5}};
  g.Captions = MusicVideoCaptions{"karaoke", 0, "Noto Sans", "#ffcc00", "bottom"};
  text = MusicVideoDoc(g).Text;
  // A grade that leaves the contrast at its default writes no contrast line, so only the greens
  // show up.
  EXPECT_EQ(text.find("grade contrast"), std::string::npos);
  EXPECT_EQ(text.find("blues"), std::string::npos);
  EXPECT_NE(text.find("grade hsl greens hue=-20 lum=5\n"), std::string::npos) << text;
  // Size 0 and the position bottom are defaults and are left out of the line. The colour and the
  // font are quoted; the style is printed bare.
  EXPECT_NE(text.find("captions style=karaoke color=\"#ffcc00\" font=\"Noto Sans\"\n"), std::string::npos) << text;

  EXPECT_TRUE(validFontFamily("Inter"));
  EXPECT_TRUE(validFontFamily(std::string(64, 'a')));
  // Spaces are refused at the ends only, as "Noto Sans" is accepted elsewhere in these tests. The
  // bytes c2 85 are the UTF-8 form of U+0085, a control character beyond ASCII, so a check for
  // bytes below 0x20 would miss it.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("Inter "), std::string("\tInter"),
                          std::string("In\x01ter"), std::string("In\xc2\x85ter"), std::string("A,B"), std::string("A}")})
    EXPECT_FALSE(validFontFamily(bad)) << bad;
}

}  // namespace
}  // namespace vux::vuro
