// Beat sync of plain reels (cuts moved onto beats) and the timing and sync of
// composed reels (join impacts, props and Beat Sheet reveals).
#include <cmath>

#include <gtest/gtest.h>

#include "base/json.h"
#include "reels/helpers.h"
#include "vuro/reels/reel.h"
#include "vuro/reels/reel_json.h"

namespace vux::vuro {
namespace {

using testing::ErrorOf;
using testing::Photo;
using testing::Plan;
using testing::Video;

// Three 2-second stills joined by a 0.5 s crossfade, with music.
ReelPlan threeStills(const std::string& mood = "calm") {
  ReelPlan p = Plan(mood, {Photo("a.jpg", "", 2), Photo("b.jpg", "", 2), Photo("c.jpg", "", 2)});
  p.TransitionOverride = MoodTransition{"xfade", 0.5};
  p.MusicPath = "m.mp3";
  return p;
}

std::vector<double> everyHalfSecond(double until) {
  std::vector<double> b;
  for (double t = 0.5; t < until; t += 0.5) b.push_back(t);
  return b;
}

TEST(PlainReelSync, MovesCutsOntoBeats) {
  ReelSync s = SyncReelBeats({1.75, 3.25}, 30, threeStills());
  const ReelBeatTiming& t = s.Timing;
  EXPECT_EQ(t.Status, "synced");
  EXPECT_EQ(t.Reason, "");
  EXPECT_EQ(t.SceneFrames, (std::vector<int64_t>{61, 61, 60}));
  EXPECT_EQ(t.TransitionType, "xfade");
  EXPECT_EQ(t.TransitionFrames, 16);
  EXPECT_EQ(t.TotalFrames, 150);
  EXPECT_EQ(t.FPS, 30);
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[0].Dur, 61.0 / 30);
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[1].Dur, 61.0 / 30);
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[2].Dur, 60.0 / 30);
  ASSERT_TRUE(s.Plan.TransitionOverride);
  EXPECT_EQ(s.Plan.TransitionOverride->Type, "xfade");
  EXPECT_DOUBLE_EQ(s.Plan.TransitionOverride->Dur, 16.0 / 30);
  EXPECT_EQ(json::Marshal(t),
            "{\"status\":\"synced\",\"fps\":30,\"sceneFrames\":[61,61,60],\"transitionType\":\"xfade\","
            "\"transitionFrames\":16,\"totalFrames\":150}");
  // The synced plan still builds, now with the new lengths.
  EXPECT_NE(ReelText(s.Plan).find("still \"b.jpg\" for 2.033"), std::string::npos);

  // Ties between two beats go to the earlier one.
  ReelSync ties = SyncReelBeats(everyHalfSecond(5), 30, threeStills());
  EXPECT_EQ(ties.Timing.SceneFrames, (std::vector<int64_t>{53, 61, 68}));

  // Fractional frame rates are accepted on this path.
  EXPECT_EQ(SyncReelBeats({1.75, 3.25}, 29.97, threeStills()).Timing.Status, "synced");
}

TEST(PlainReelSync, MoodTransitions) {
  // Exciting reels cut hard and keep the length they had with crossfades.
  ReelSync hard = SyncReelBeats({1.75, 3.25}, 30, threeStills("exciting"));
  EXPECT_EQ(hard.Timing.TransitionType, "cut");
  EXPECT_EQ(hard.Timing.TransitionFrames, 0);
  EXPECT_EQ(hard.Timing.TotalFrames, 150);
  EXPECT_EQ(hard.Timing.SceneFrames, (std::vector<int64_t>{53, 45, 52}));
  EXPECT_EQ(hard.Plan.TransitionOverride->Type, "cut");
  EXPECT_EQ(ReelText(hard.Plan).find("transition"), std::string::npos);

  // A fade through black becomes a crossfade.
  ReelPlan dramatic = threeStills("dramatic");
  dramatic.TransitionOverride.reset();
  ReelSync soft = SyncReelBeats({1.8, 3.4}, 30, dramatic);
  EXPECT_EQ(soft.Timing.Status, "synced");
  EXPECT_EQ(soft.Timing.TransitionType, "xfade");
  EXPECT_EQ(soft.Timing.TransitionFrames, 12);
  EXPECT_EQ(soft.Timing.TotalFrames, 156);
}

TEST(PlainReelSync, UnchangedOutcomes) {
  const std::string noBeats = "No clear beat sequence was found; original pacing kept.";
  const std::string noFit = "Beats would make the scenes too short or change the pacing too much; original pacing kept.";
  auto longScenes = [] {
    ReelPlan p = Plan("calm", {Photo("a.jpg", "", 7.9), Photo("b.jpg", "", 7.9)});
    p.TransitionOverride = MoodTransition{"xfade", 0.5};
    p.MusicPath = "m.mp3";
    return p;
  };
  auto captioned = [] {
    ReelPlan p = threeStills();
    p.Scenes[0].Caption = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                          "fifteen sixteen seventeen eighteen nineteen twenty";
    return p;
  };
  struct row {
    const char* name;
    ReelPlan plan;
    std::vector<double> beats;
    std::string reason;
  } rows[] = {
      {"no music", [] { auto p = threeStills(); p.MusicPath = ""; return p; }(), {1.75, 3.25},
       "Add music to sync the scene changes."},
      {"one scene", [] { auto p = threeStills(); p.Scenes.resize(1); return p; }(), {1.75, 3.25},
       "Beat sync needs at least two scenes."},
      // 0 and the reel's end are ignored, and two beats on one frame count once.
      {"too few beats", threeStills(), {0, 1.75, 1.7501, 5, NAN, INFINITY, -1}, noBeats},
      {"no beat near a cut", threeStills(), {0.5, 4.5}, noFit},
      // Either beat makes one of the two scenes longer than 8 s.
      {"over 8 s", longScenes(), {220.0 / 30, 8.0}, noFit},
      // 20 words ask for 4.65 s, capped at the scene's 1.5 s alone: 45 frames.
      {"readable hold", captioned(), {1.4, 3.25}, noFit},
  };
  for (const auto& r : rows) {
    ReelSync s = SyncReelBeats(r.beats, 30, r.plan);
    EXPECT_EQ(s.Timing.Status, "unchanged") << r.name;
    EXPECT_EQ(s.Timing.Reason, r.reason) << r.name;
    EXPECT_EQ(s.Timing.FPS, 30) << r.name;
    EXPECT_TRUE(s.Timing.SceneFrames.empty()) << r.name;
    EXPECT_FALSE(s.Plan.TransitionOverride && s.Plan.TransitionOverride->Dur != 0.5) << r.name;
    for (size_t i = 0; i < r.plan.Scenes.size(); i++) EXPECT_EQ(s.Plan.Scenes[i].Dur, r.plan.Scenes[i].Dur) << r.name;
  }
  // Without the long caption the same beats fit.
  EXPECT_EQ(SyncReelBeats({1.4, 3.25}, 30, threeStills()).Timing.SceneFrames, (std::vector<int64_t>{50, 72, 60}));
  EXPECT_EQ(SyncReelBeats({232.0 / 30}, 30, longScenes()).Timing.Status, "synced");

  for (double fps : {0.0, 121.0, std::nan("")})
    EXPECT_EQ(ErrorOf([&] { SyncReelBeats({}, fps, threeStills()); }), "beat sync requires 1..120 fps") << fps;
  ReelPlan bad = threeStills();
  bad.Mood = "x";
  EXPECT_EQ(ErrorOf([&] { SyncReelBeats({}, 30, bad); }), "unknown mood \"x\" (want one of dramatic, exciting, calm)");
}

// Three full-frame photo scenes of 90 frames joined by 12-frame crossfades.
ReelPlan threeScenes() {
  ReelPlan p = Plan("calm", {Photo("a.jpg", "", 3), Photo("b.jpg", "", 3), Photo("c.jpg", "", 3)});
  p.DefaultTransition = ReelTransition{std::nullopt, "xfade", 12, ""};
  p.MusicPath = "m.mp3";
  return p;
}

TEST(ComposedReelSync, MovesJoinImpactsOntoBeats) {
  ReelBeatTiming before = PhotoSceneTiming(threeScenes());
  EXPECT_EQ(before.SceneFrames, (std::vector<int64_t>{90, 90, 90}));
  ASSERT_EQ(before.Joins.size(), 2u);
  EXPECT_EQ(before.Joins[0].StartFrame, 78);
  EXPECT_EQ(before.Joins[0].ImpactFrame, 84);
  EXPECT_EQ(before.Joins[1].StartFrame, 156);
  EXPECT_EQ(before.Joins[1].ImpactFrame, 162);
  EXPECT_EQ(before.TotalFrames, 246);
  EXPECT_EQ(json::Marshal(before),
            "{\"sheets\":[null,null,null],\"props\":[[],[],[]],\"joins\":["
            "{\"type\":\"xfade\",\"frames\":12,\"impact\":6,\"startFrame\":78,\"impactFrame\":84},"
            "{\"type\":\"xfade\",\"frames\":12,\"impact\":6,\"startFrame\":156,\"impactFrame\":162}],"
            "\"status\":\"unchanged\",\"fps\":30,\"sceneFrames\":[90,90,90],\"transitionFrames\":0,\"totalFrames\":246}");

  ReelSync s = SyncReelBeats({2.9, 5.5}, 30, threeScenes());
  EXPECT_EQ(s.Timing.Status, "synced");
  EXPECT_EQ(s.Timing.Reason, "");
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[0].Dur, 93.0 / 30);
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[1].Dur, 90.0 / 30);
  EXPECT_DOUBLE_EQ(s.Plan.Scenes[2].Dur, 87.0 / 30);
  for (int i : {0, 1}) EXPECT_EQ(s.Plan.Scenes[i].TransitionAfter, (ReelTransition{std::nullopt, "xfade", 12, ""}));
  EXPECT_FALSE(s.Plan.Scenes[2].TransitionAfter);
  EXPECT_EQ(s.Timing.Joins[0].StartFrame, 81);
  EXPECT_EQ(s.Timing.Joins[0].ImpactFrame, 87);
  EXPECT_EQ(s.Timing.Joins[1].StartFrame, 159);
  EXPECT_EQ(s.Timing.Joins[1].ImpactFrame, 165);
  EXPECT_EQ(s.Timing.TotalFrames, 246);

  EXPECT_EQ(ErrorOf([&] { SyncReelBeats({2.9, 5.5}, 29.97, threeScenes()); }),
            "photo scenes require integer fps 1..120");
  // The frame rate given to the sync becomes the plan's.
  ReelSync at24 = SyncReelBeats({}, 24, threeScenes());
  EXPECT_EQ(at24.Plan.FPS, 24);
  EXPECT_EQ(at24.Timing.FPS, 24);
  EXPECT_EQ(at24.Timing.Reason, "No clear beat sequence was found; original pacing kept.");
}

TEST(ComposedReelSync, RulesOutBadBeats) {
  const std::string noFit = "Beats would shorten readable holds or change pacing too much; original pacing kept.";
  // A video between two photo scenes keeps its 90 frames: only beats that
  // allow that are taken.
  ReelPlan withVideo = threeScenes();
  withVideo.Scenes[1] = Video("v.mp4", 0, 3);
  ReelSync s = SyncReelBeats({2.9, 5.5}, 30, withVideo);
  EXPECT_EQ(s.Timing.Status, "synced");
  EXPECT_EQ(s.Timing.SceneFrames, (std::vector<int64_t>{93, 90, 87}));
  EXPECT_EQ(SyncReelBeats({2.9, 5.3}, 30, withVideo).Timing.Reason, noFit);

  // A 40-frame join may take at most 45 % of a scene: 88 frames are too few.
  ReelPlan longJoin = threeScenes();
  longJoin.Scenes.resize(2);
  longJoin.DefaultTransition->Frames = 40;
  EXPECT_EQ(SyncReelBeats({68.0 / 30}, 30, longJoin).Timing.Reason, noFit);
  EXPECT_EQ(SyncReelBeats({69.0 / 30}, 30, longJoin).Timing.SceneFrames, (std::vector<int64_t>{89, 91}));

  // A Beat Sheet of four photos needs 2.5 s.
  ReelPlan sheet = threeScenes();
  sheet.Scenes.resize(2);
  sheet.Scenes[0].Layout = "beat-sheet";
  for (const char* p : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) sheet.Scenes[0].Photos.push_back({p, std::nullopt, "", ""});
  EXPECT_EQ(SyncReelBeats({2.2}, 30, sheet).Timing.SceneFrames, (std::vector<int64_t>{90, 90}));
  ReelSync sheetSync = SyncReelBeats({2.4}, 30, sheet);
  EXPECT_EQ(sheetSync.Timing.Status, "synced");
  EXPECT_EQ(sheetSync.Timing.SceneFrames, (std::vector<int64_t>{78, 102}));
  EXPECT_EQ(sheetSync.Timing.Reason, "Not enough nearby beats for every Beat Sheet reveal; authored reveal spacing kept.");

  // Without music: the unsynced timing and the music reason, unless a Beat
  // Sheet scene replaces it with its own.
  ReelPlan quiet = threeScenes();
  quiet.MusicPath = "";
  ReelSync q = SyncReelBeats({2.9, 5.5}, 30, quiet);
  ReelBeatTiming unsynced = PhotoSceneTiming(quiet);
  unsynced.Reason = "Add music to sync the scene changes.";
  EXPECT_EQ(q.Timing, unsynced);
  sheet.MusicPath = "";
  EXPECT_EQ(SyncReelBeats({2.4}, 30, sheet).Timing.Reason,
            "Not enough nearby beats for every Beat Sheet reveal; authored reveal spacing kept.");
}

SceneProp beatProp(int64_t start) {
  SceneProp p;
  p.ID = "star";
  p.Path = "star.png";
  p.Action = "fly";
  p.StartFrame = start;
  p.Frames = 60;
  p.Beat = true;
  p.X = 0.5;
  p.Y = 0.5;
  p.Size = 0.2;
  p.Layer = "front";
  p.Columns = p.Rows = p.Count = 1;
  return p;
}

TEST(ComposedReelSync, PropsLandOnBeats) {
  // The prop of the middle scene (which starts at frame 78) hits 30 frames
  // after its start; the scene is alone on screen from its frame 12 to 77.
  ReelPlan p = threeScenes();
  p.Scenes[1].Props = {beatProp(10)};
  struct row {
    const char* name;
    double beatFrame;  // reel frame
    int64_t start;
    bool synced;
  } rows[] = {
      {"already on the beat", 78 + 40, 10, true},
      {"moved", 78 + 50, 20, true},
      {"inside the outgoing join", 78 + 80, 10, false},
      {"over half a second away", 78 + 60, 10, false},
  };
  for (const auto& r : rows) {
    ReelBeatTiming t = PhotoSceneTiming(p);
    t.Reason = "earlier";
    ReelPlan out = syncPropBeats(t, {r.beatFrame / 30}, p);
    ASSERT_EQ(t.Props.size(), 3u) << r.name;
    EXPECT_TRUE(t.Props[0].empty());
    ASSERT_EQ(t.Props[1].size(), 1u) << r.name;
    EXPECT_EQ(t.Props[1][0], (ResolvedProp{"star", r.start, 60, r.start + 30, r.synced})) << r.name;
    EXPECT_EQ(out.Scenes[1].Props[0].StartFrame, r.start) << r.name;
    EXPECT_EQ(t.Status, r.synced ? "synced" : "unchanged") << r.name;
    EXPECT_EQ(t.Reason, r.synced ? "Props follow measured beats; scene pacing is unchanged." : "earlier") << r.name;
  }
  // Hops hit later in their run; props longer than the scene are fitted.
  SceneProp hop = beatProp(0);
  hop.Action = "hop";
  hop.Beat = false;
  p.Scenes[1].Props = {hop};
  ReelBeatTiming t = PhotoSceneTiming(p);
  EXPECT_EQ(t.Props[1][0].ImpactFrame, 39);  // ceil(0.65 * 59)
  p.Scenes[1].Props[0].Frames = 120;
  p.Scenes[1].Props[0].StartFrame = 50;
  ReelPlan fitted = syncPropBeats(t, {}, p);
  EXPECT_EQ(fitted.Scenes[1].Props[0].Frames, 90);
  EXPECT_EQ(fitted.Scenes[1].Props[0].StartFrame, 0);
  // Without music nothing moves.
  p.Scenes[1].Props = {beatProp(10)};
  p.MusicPath = "";
  ReelBeatTiming quiet = PhotoSceneTiming(p);
  syncPropBeats(quiet, {128.0 / 30}, p);
  EXPECT_FALSE(quiet.Props[1][0].Synced);
}

TEST(ComposedReelSync, BeatSheetRevealsFollowBeats) {
  ReelPlan p = threeScenes();
  p.Scenes.resize(2);
  p.Scenes[0].Dur = 4;
  p.Scenes[0].Layout = "beat-sheet";
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) p.Scenes[0].Photos.push_back({f, std::nullopt, "", ""});
  const ReelBeatTiming authoredTiming = PhotoSceneTiming(p);
  ASSERT_TRUE(authoredTiming.Sheets[0]);
  const std::vector<SheetEvent> authored = *authoredTiming.Sheets[0];
  ASSERT_EQ(authored.size(), 7u);
  EXPECT_FALSE(authoredTiming.Sheets[1]);
  auto beatsAt = [&](std::vector<int64_t> frames) {
    std::vector<double> out;
    for (int64_t f : frames) out.push_back(static_cast<double>(f) / 30);
    return out;
  };

  // Every reveal two frames later.
  std::vector<int64_t> frames;
  for (const auto& e : authored) frames.push_back(e.StartFrame + 2);
  ReelBeatTiming t = authoredTiming;
  ReelPlan out = syncSheetBeats(t, beatsAt(frames), p);
  EXPECT_EQ(t.Status, "synced");
  EXPECT_EQ(t.Reason, "Beat Sheet reveals follow measured beats.");
  for (size_t j = 0; j < authored.size(); j++) EXPECT_EQ((*t.Sheets[0])[j].StartFrame, authored[j].StartFrame + 2);
  EXPECT_EQ(out.Scenes[0].Events, *t.Sheets[0]);
  EXPECT_NO_THROW(ReelDoc(out));

  // The second reveal may not come within 3 frames of the first: a beat 2
  // frames after it is no candidate, 3 frames after it is.
  for (int64_t after : {2, 3}) {
    std::vector<int64_t> f = frames;
    f[1] = f[0] + after;
    ReelBeatTiming g = authoredTiming;
    ReelPlan o = syncSheetBeats(g, beatsAt(f), p);
    if (after == 2) {
      EXPECT_EQ(g.Reason, "Not enough nearby beats for every Beat Sheet reveal; authored reveal spacing kept.");
      EXPECT_EQ(*g.Sheets[0], authored);
      EXPECT_EQ(o.Scenes[0].Events, authored);
    } else {
      EXPECT_EQ(g.Reason, "Beat Sheet reveals follow measured beats.");
      EXPECT_EQ((*g.Sheets[0])[1].StartFrame, f[1]);
    }
  }

  // A reveal with no beat within 15 frames keeps the whole schedule.
  std::vector<int64_t> far = frames;
  far[3] = authored[3].StartFrame + 16;
  ReelBeatTiming k = authoredTiming;
  syncSheetBeats(k, beatsAt(far), p);
  EXPECT_EQ(*k.Sheets[0], authored);
  EXPECT_EQ(k.Status, "unchanged");
}

TEST(ComposedReelSync, TimingOfStillReels) {
  ReelPlan p = Plan("calm", {Photo("a.jpg", "hook", 5), Photo("b.jpg"), Photo("c.jpg")});
  ReelBeatTiming t = PhotoSceneTiming(p);
  EXPECT_TRUE(t.Props.empty());
  EXPECT_EQ(t.Sheets.size(), 3u);
  for (const auto& s : t.Sheets) EXPECT_FALSE(s);
  EXPECT_EQ(t.SceneFrames, (std::vector<int64_t>{150, 90, 90}));
  EXPECT_TRUE(t.Joins.empty());
  EXPECT_EQ(t.TotalFrames, 330);
}

}  // namespace
}  // namespace vux::vuro
