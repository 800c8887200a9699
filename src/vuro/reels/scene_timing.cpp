// Composed reels: where scenes, joins, props and Beat Sheet reveals land on
// the timeline, and the three sync steps that move them onto beats (join
// impacts by changing scene lengths, beat props inside their scene, Beat
// Sheet reveals to nearby beats).
#include <algorithm>
#include <cmath>

#include "vuro/reels/reel.h"
#include "vuro/reels/reel_detail.h"

namespace vux::vuro {

namespace {

// Places every scene, join, prop and reveal on one axis of whole frames, on which a join overlaps
// the two scenes beside it. PhotoSceneTiming builds the plan's operations with ReelDoc and reads
// lengths and impacts back from them. syncPhotoScenes starts from that timing and rebuilds it
// after changing scene lengths. syncPropBeats and syncSheetBeats instead edit the timing passed in
// and return a changed copy of the plan. Both measure beats from scene starts, so they must run
// once the scene lengths are settled. Beats arrive in seconds.
int64_t roundFrames(double v) { return static_cast<int64_t>(std::round(v)); }

// The frame inside a prop's run where its action hits.
int64_t propImpact(const SceneProp& p) {
  // A hop hits late in its run, other actions at the middle: of 30 frames, a hop hits at ceil(0.65
  // * 29) = 19, the rest at 15.
  if (p.Action == "hop") return static_cast<int64_t>(std::ceil(0.65 * static_cast<double>(p.Frames - 1)));
  return p.Frames / 2;
}

ResolvedProp resolvedProp(const SceneProp& p, bool synced = false) {
  return {p.ID, p.StartFrame, p.Frames, p.StartFrame + propImpact(p), synced};
}

std::vector<ResolvedProp> resolvedProps(const std::vector<SceneProp>& props) {
  std::vector<ResolvedProp> out;
  for (const auto& p : props) out.push_back(resolvedProp(p));
  return out;
}

// Frames of join i, 0 when it does not exist.
int64_t joinFrames(const ReelBeatTiming& t, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(t.Joins.size()) ? t.Joins[static_cast<size_t>(i)].Frames : 0;
}
int64_t joinImpact(const ReelBeatTiming& t, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(t.Joins.size()) ? t.Joins[static_cast<size_t>(i)].Impact : 0;
}

// The reel frame where each scene starts.
std::vector<int64_t> sceneStarts(const ReelBeatTiming& t) {
  std::vector<int64_t> start(t.SceneFrames.size(), 0);
  // A join's frames belong to both scenes, so the next scene starts before this one ends: after 90
  // frames with a 12-frame join it starts at 78.
  for (size_t i = 0; i + 1 < start.size(); i++)
    start[i + 1] = start[i] + t.SceneFrames[i] - joinFrames(t, static_cast<int64_t>(i));
  return start;
}

size_t captionWords(std::string_view caption) {
  std::string flat = flatten(caption);
  return flat.empty() ? 0 : static_cast<size_t>(std::count(flat.begin(), flat.end(), ' ')) + 1;
}

const char* const kSceneNoFit = "Beats would shorten readable holds or change pacing too much; original pacing kept.";

}  // namespace

ReelBeatTiming PhotoSceneTiming(const ReelPlan& plan) {
  BuiltDoc built = ReelDoc(plan);
  ReelBeatTiming t;
  t.FPS = static_cast<double>(plan.FPS > 0 ? plan.FPS : 30);
  for (const Op& op : built.Doc.Ops) {
    if (const auto* s = std::get_if<StillOp>(&op)) {
      if (s->Composition) {
        const SceneComposition& c = *s->Composition;
        // Sheets gets one entry for each still or clip, empty when there are no events, so its
        // indexes match SceneFrames.
        t.Sheets.push_back(c.Events.empty() ? std::nullopt : std::optional(c.Events));
        t.Props.push_back(resolvedProps(c.Props));
      } else {
        t.Sheets.push_back(std::nullopt);
      }
      t.SceneFrames.push_back(roundFrames(s->Dur * t.FPS));
    } else if (const auto* c = std::get_if<ClipOp>(&op)) {
      t.Sheets.push_back(std::nullopt);
      t.Props.push_back(resolvedProps(c->Props));
      t.SceneFrames.push_back(c->Frames);
    } else if (const auto* j = std::get_if<JoinOp>(&op)) {
      t.Joins.push_back({j->SourcePhoto, j->Effect, j->Frames, j->Impact, 0, 0, j->Direction});
    }
  }
  // Here s runs as the end of the reel so far. Two 90-frame scenes with a 12-frame join and impact
  // 6 give join start 78, impact frame 84 and total 168.
  int64_t s = 0;
  for (size_t i = 0; i < t.SceneFrames.size(); i++) {
    s += t.SceneFrames[i];
    if (i < t.Joins.size()) {
      s -= t.Joins[i].Frames;
      t.Joins[i].StartFrame = s;
      t.Joins[i].ImpactFrame = s + t.Joins[i].Impact;
    }
  }
  t.TotalFrames = s;
  return t;
}

ReelSync syncPhotoScenes(const std::vector<double>& beats, double fps, const ReelPlan& plan) {
  if (!std::isfinite(fps) || fps < 1 || fps > 120 || fps != std::floor(fps))
    throw Error("photo scenes require integer fps 1..120");
  ReelSync out{ReelBeatTiming{}, plan};
  // The rate must be in the plan before timing is measured, because beats are turned into frames
  // with the same fps.
  out.Plan.FPS = static_cast<int64_t>(fps);
  out.Timing = PhotoSceneTiming(out.Plan);
  const ReelBeatTiming& t = out.Timing;
  if (plan.MusicPath.empty()) {
    out.Timing.Reason = "Add music to sync the scene changes.";
    return out;
  }
  const size_t n = plan.Scenes.size();
  if (n < 2) {
    out.Timing.Reason = "Beat sync needs at least two scenes.";
    return out;
  }
  std::vector<int64_t> P;
  for (double b : beats)
    if (std::isfinite(b) && b > 0 && b * fps < static_cast<double>(t.TotalFrames)) P.push_back(roundFrames(b * fps));
  // Beats close together can round to one frame, so duplicates go before the count: each of the n
  // - 1 joins needs a beat frame of its own.
  std::sort(P.begin(), P.end());
  P.erase(std::unique(P.begin(), P.end()), P.end());
  if (P.size() < n - 1) {
    out.Timing.Reason = "No clear beat sequence was found; original pacing kept.";
    return out;
  }

  const Mood* mood = MoodByID(plan.Mood);
  // Length of scene i when the join before it hits at A and the one after it at B. With 12-frame
  // joins of impact 6, A = 60 and B = 120 give (120 + 6) - (60 - 6) = 72. Missing joins count as
  // 0, which covers the first and last scene.
  auto length = [&](size_t i, int64_t A, int64_t B) {
    auto si = static_cast<int64_t>(i);
    return (B + joinFrames(t, si) - joinImpact(t, si)) - (A - joinImpact(t, si - 1));
  };
  const auto maxLen = static_cast<int64_t>(180 * fps);
  auto ok = [&](size_t i, int64_t A, int64_t B) {
    const ReelScene& s = plan.Scenes[i];
    const int64_t f = length(i, A, B);
    const int64_t in = joinFrames(t, static_cast<int64_t>(i) - 1), outgoing = joinFrames(t, static_cast<int64_t>(i));
    const int64_t unsynced = t.SceneFrames[i];
    const bool video = s.Kind == "video";
    // Videos and scenes with a subject plate keep their exact length; a beat pair fits them only
    // if it leaves that length unchanged.
    if ((video || s.Subject) && f != unsynced) return false;
    if (f < 1 || f >= maxLen) return false;
    const double fd = static_cast<double>(f);
    if (reelSceneLayout(plan, i) == "beat-sheet" && fd / fps < 1.5 + 0.25 * static_cast<double>(s.Photos.size()))
      return false;
    // Neither join may cover more than 45% of the scene: a 12-frame join needs at least 27 frames.
    const bool overlapOK = 0.45 * fd >= static_cast<double>(std::max(in, outgoing));
    if (video) return overlapOK;
    // Reading time grows with the caption: 10 words need 2.45 seconds, and one second is the
    // least.
    double R = std::max(1.0, 0.25 + 0.22 * static_cast<double>(captionWords(s.Caption)));
    if (i == 0 && mood->TitleCard && !plan.Title.empty())
      R = std::max(R, std::min(3.0, static_cast<double>(unsynced) / fps));
    // The hold asked for is capped by the original one, so a scene that was already brisk is not
    // refused for that. At 30 fps, 84 frames between two 12-frame joins hold 60, so 60 is required
    // even if the caption asks for 74.
    auto hold = static_cast<int64_t>(
        std::ceil(fps * std::min(R, std::max(1.0, static_cast<double>(unsynced - in - outgoing) / fps))));
    return overlapOK && f - in - outgoing >= hold;
  };

  std::vector<double> impacts;
  for (size_t j = 0; j + 1 < n; j++) impacts.push_back(static_cast<double>(t.Joins[j].ImpactFrame));
  // The first and last callbacks pin the reel's ends at frame 0 and TotalFrames, so only the joins
  // between them move.
  std::optional<std::vector<int64_t>> chosen = assignBeats(
      impacts, P, 0.75 * fps, [&](int64_t b) { return ok(0, 0, b); },
      [&](size_t j, int64_t a, int64_t b) { return ok(j, a, b); },
      [&](int64_t b) { return ok(n - 1, b, t.TotalFrames); });
  if (!chosen) {
    out.Timing.Reason = kSceneNoFit;
    return out;
  }
  std::vector<int64_t> Q = {0};
  Q.insert(Q.end(), chosen->begin(), chosen->end());
  Q.push_back(t.TotalFrames);

  ReelPlan synced = out.Plan;
  for (size_t i = 0; i < n; i++) {
    synced.Scenes[i].Dur = static_cast<double>(length(i, Q[i], Q[i + 1])) / fps;
    if (i + 1 < n) {
      const ResolvedJoin& j = t.Joins[i];
      // The resolved join goes into the plan because the new lengths were worked out from its
      // frames and impact.
      synced.Scenes[i].TransitionAfter = ReelTransition{j.SourcePhoto, j.Type, j.Frames, j.Direction};
    }
  }
  // This replaces the whole timing, which t also refers to, so the status can only be set
  // afterwards.
  out.Timing = PhotoSceneTiming(synced);
  out.Timing.Status = "synced";
  out.Plan = std::move(synced);
  return out;
}

ReelPlan syncPropBeats(ReelBeatTiming& t, const std::vector<double>& beats, const ReelPlan& plan) {
  ReelPlan out = plan;
  const size_t n = plan.Scenes.size();
  const std::vector<int64_t> start = sceneStarts(t);
  // The test below is strict, so the extra 1 lets a move of exactly half a second through: 15
  // frames at 30 fps.
  const auto window = static_cast<int64_t>(std::floor(0.5 * t.FPS)) + 1;
  bool moved = false;
  t.Props.assign(n, {});
  for (size_t i = 0; i < n && i < t.SceneFrames.size(); i++) {
    const int64_t total = t.SceneFrames[i];
    std::vector<SceneProp> props = plan.Scenes[i].Props;
    std::vector<ResolvedProp> resolved;
    for (SceneProp& p : props) {
      // Scene lengths may have changed since the prop was placed, so its run is cut to the scene
      // first and then its start is pulled back to fit.
      p.Frames = std::min(p.Frames, total);
      p.StartFrame = std::max<int64_t>(0, std::min(p.StartFrame, total - p.Frames));
      ResolvedProp r = resolvedProp(p);
      if (!plan.MusicPath.empty() && p.Beat) {
        const int64_t in = joinFrames(t, static_cast<int64_t>(i) - 1);
        const int64_t limit = total - joinFrames(t, static_cast<int64_t>(i));
        const int64_t offset = propImpact(p);
        std::optional<int64_t> best;
        int64_t bestDist = 0;
        for (double b : beats) {
          if (!std::isfinite(b) || b < 0) continue;
          int64_t v = roundFrames(b * t.FPS) - start[i];
          // The hit must fall where this scene is alone on screen, outside both joins.
          if (v < in || v >= limit) continue;
          // The impact lands on the beat, not the start: a beat at scene frame 50 with offset 15
          // starts the prop at 35.
          int64_t s = v - offset;
          if (s < 0 || s + p.Frames > total) continue;
          int64_t dist = std::abs(s - p.StartFrame);
          if (dist < window && (!best || dist < bestDist)) {
            best = s;
            bestDist = dist;
          }
        }
        if (best) {
          p.StartFrame = *best;
          r = resolvedProp(p, true);
          moved = true;
        }
      }
      resolved.push_back(std::move(r));
    }
    out.Scenes[i].Props = std::move(props);
    t.Props[i] = std::move(resolved);
  }
  // A status already set by the scene sync keeps its own reason.
  if (moved && t.Status != "synced") {
    t.Status = "synced";
    t.Reason = "Props follow measured beats; scene pacing is unchanged.";
  }
  return out;
}

ReelPlan syncSheetBeats(ReelBeatTiming& t, const std::vector<double>& beats, const ReelPlan& plan) {
  ReelPlan out = plan;
  const std::vector<int64_t> start = sceneStarts(t);
  const int64_t gap = std::max<int64_t>(3, static_cast<int64_t>(std::floor(0.1 * t.FPS)));
  const auto window = static_cast<int64_t>(std::floor(0.5 * t.FPS)) + 1;
  bool synced = false, kept = false;
  for (size_t i = 0; i < plan.Scenes.size() && i < t.SceneFrames.size() && i < t.Sheets.size(); i++) {
    if (reelSceneLayout(plan, i) != "beat-sheet") continue;
    const std::vector<SheetEvent> authored = t.Sheets[i].value_or(std::vector<SheetEvent>{});
    std::vector<SheetEvent> events = authored;
    const int64_t in = joinFrames(t, static_cast<int64_t>(i) - 1);
    const int64_t outgoing = joinFrames(t, static_cast<int64_t>(i));
    const int64_t total = t.SceneFrames[i];
    const auto count = static_cast<int64_t>(events.size());
    bool placed = true;
    for (int64_t j = 0; j < count; j++) {
      const int64_t lower = j == 0 ? in : events[static_cast<size_t>(j - 1)].StartFrame + gap;
      // Leaves room for the reveals still to come: with 180 frames, a 12-frame join out, 7 events
      // and gap 3, the first may land no later than 149.
      const int64_t upper = total - outgoing - (count - j - 1) * gap - 1;
      // Distance is taken from the authored frame, so earlier moves do not add up along the sheet.
      const int64_t want = authored[static_cast<size_t>(j)].StartFrame;
      std::optional<int64_t> best;
      int64_t bestDist = 0;
      for (double b : beats) {
        if (!std::isfinite(b) || b < 0) continue;
        int64_t v = roundFrames(b * t.FPS) - start[i];
        if (v < lower || v > upper) continue;
        int64_t dist = std::abs(v - want);
        if (dist < window && (!best || dist < bestDist)) {
          best = v;
          bestDist = dist;
        }
      }
      // One reveal without a beat gives up the whole sheet; t.Sheets still holds the authored
      // events because only the copy was changed.
      if (!best) {
        placed = false;
        break;
      }
      events[static_cast<size_t>(j)].StartFrame = *best;
    }
    if (placed && !plan.MusicPath.empty()) {
      t.Sheets[i] = events;
      synced = true;
    } else {
      kept = true;
    }
    // Written in both cases, so plan and timing carry the same events.
    out.Scenes[i].Events = t.Sheets[i].value_or(std::vector<SheetEvent>{});
  }
  if (synced) {
    t.Status = "synced";
    t.Reason = "Beat Sheet reveals follow measured beats.";
  }
  // One kept sheet decides the reason, even when another was synced and the status says so.
  if (kept) t.Reason = "Not enough nearby beats for every Beat Sheet reveal; authored reveal spacing kept.";
  return out;
}

}  // namespace vux::vuro
