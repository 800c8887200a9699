// SyncReelBeats: a plain reel's cuts (the middle of each transition) moved
// onto beats by dynamic programming under readable-hold and length rules;
// composed reels go through scene, prop and Beat Sheet sync.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vuro/reels/reel.h"
#include "vuro/reels/reel_detail.h"
#include "vuro/script_detail.h"

namespace vux::vuro {

namespace {

// Turns beat times into frame numbers and picks one for each scene change. For plain reels the
// current timing is read back from the document that ReelDoc builds, so cuts are measured on what
// the script really says. assignBeats does the choosing and knows nothing of scenes; the caller's
// three rules decide which beats and gaps are allowed. Success rewrites scene lengths and the
// transition in a copy of the plan, while the early returns hand that copy back unaltered with a
// reason.
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kNoMusic = "Add music to sync the scene changes.";
const char* const kOneScene = "Beat sync needs at least two scenes.";
const char* const kNoBeats = "No clear beat sequence was found; original pacing kept.";
const char* const kNoFit = "Beats would make the scenes too short or change the pacing too much; original pacing kept.";

// The reading time of a caption in seconds: a second at least.
double readingTime(std::string_view caption) {
  // flatten leaves single blanks, so blanks plus one is the word count. Ten words need 0.25 + 2.2
  // = 2.45 s; three words give 0.91 and are raised to 1.
  std::string flat = flatten(caption);
  double words = 0;
  if (!flat.empty()) words = static_cast<double>(std::count(flat.begin(), flat.end(), ' ') + 1);
  return std::max(1.0, 0.25 + 0.22 * words);
}

ReelSync syncPlainReel(const std::vector<double>& beats, double fps, const ReelPlan& plan) {
  ReelSync out{ReelBeatTiming{}, plan};
  ReelBeatTiming& rec = out.Timing;
  rec.FPS = fps;
  if (!std::isfinite(fps) || fps < 1 || fps > 120) throw Error("beat sync requires 1..120 fps");
  // Built before the music and scene checks, so a plan ReelDoc refuses throws even when there
  // would be nothing to sync.
  BuiltDoc built = ReelDoc(plan);
  if (plan.MusicPath.empty()) {
    rec.Reason = kNoMusic;
    return out;
  }
  if (plan.Scenes.size() < 2) {
    rec.Reason = kOneScene;
    return out;
  }

  std::vector<double> d;
  std::string kind = "cut";
  double D = 0;
  for (const Op& op : built.Doc.Ops) {
    if (const auto* s = std::get_if<StillOp>(&op)) d.push_back(s->Dur);
    if (const auto* t = std::get_if<TransitionOp>(&op)) {
      kind = t->Type;
      D = t->Dur;
    }
  }
  // Later loops index d and plan.Scenes alike, which relies on one still line per scene in the
  // same order.
  const size_t n = d.size(), c = n - 1;
  std::vector<double> cut(c);
  double sum = 0;
  // Neighbouring scenes overlap by D, so each one advances the reel by d - D. With 3 s scenes, D =
  // 0.5 and 30 fps, the first cut is (2.5 + 0.25) * 30 = 82.5.
  for (size_t j = 0; j < c; j++) {
    sum += d[j] - D;
    cut[j] = (sum + D / 2) * fps;
  }
  double T = -static_cast<double>(c) * D;
  for (double x : d) T += x;
  const auto E = static_cast<int64_t>(std::round(T * fps));

  // The transition of the synced reel.
  double dur = D;
  const Mood* mood = MoodByID(plan.Mood);
  if (mood->ID == "exciting") {
    kind = "cut";
    dur = 0;
  } else if (kind == "fadeblack") {
    kind = "xfade";
  }
  // Rounding half the transition first keeps v even, so its middle falls on a whole frame: 0.5 s
  // at 30 fps gives half = 8 and v = 16. A transition that rounds to nothing becomes a cut.
  const auto half = static_cast<int64_t>(std::round(dur * fps / 2));
  const int64_t v = 2 * half;
  if (v == 0) {
    kind = "cut";
    dur = 0;
  }

  std::vector<int64_t> B;
  for (double b : beats)
    if (std::isfinite(b) && b > 0 && b < T) B.push_back(static_cast<int64_t>(std::round(b * fps)));
  // assignBeats needs strictly ascending frames; two beats rounded to the same frame count as one.
  std::sort(B.begin(), B.end());
  B.erase(std::unique(B.begin(), B.end()), B.end());
  if (B.size() < c) {
    rec.Reason = kNoBeats;
    return out;
  }

  std::vector<int64_t> hold(n);
  for (size_t w = 0; w < n; w++) {
    double R = readingTime(plan.Scenes[w].Caption);
    if (w == 0 && mood->TitleCard && !detail::trimSpace(plan.Title).empty()) R = std::max(R, std::min(3.0, d[0]));
    // The reading time is capped at the scene's present length without its transition, so a short
    // scene isn't forced to grow, but one second remains the floor.
    hold[w] = static_cast<int64_t>(std::ceil(fps * std::max(1.0, std::min(R, d[w] - dur))));
  }
  const auto maxLen = static_cast<int64_t>(8 * fps);
  // The overlap may take at most 45% of a scene: with v = 16 a scene needs 36 frames or more.
  auto overlapOK = [&](int64_t len) { return v == 0 || static_cast<double>(v) <= 0.45 * static_cast<double>(len); };
  auto firstOK = [&](int64_t b) { return b >= hold[0] && b + half <= maxLen && overlapOK(b + half); };
  auto middleOK = [&](size_t scene, int64_t a, int64_t b) {
    return b - a >= hold[scene] && (b - a) + v <= maxLen && overlapOK((b - a) + v);
  };
  auto lastOK = [&](int64_t a) {
    int64_t L = E - a;
    return L >= hold[n - 1] && L + half <= maxLen && overlapOK(L + half);
  };

  std::optional<std::vector<int64_t>> chosen = assignBeats(cut, B, 0.75 * fps, firstOK, middleOK, lastOK);
  if (!chosen) {
    rec.Reason = kNoFit;
    return out;
  }
  // With 0 and E as outer bounds, the reel keeps its total length. For E = 150, a cut at 80 and v
  // = 16, the scenes get 88 and 78 frames, and 88 + 78 - 16 = 150.
  std::vector<int64_t> F = {0};
  F.insert(F.end(), chosen->begin(), chosen->end());
  F.push_back(E);

  for (size_t i = 0; i < n; i++) {
    int64_t S = F[i + 1] - F[i] + v;
    if (i == 0) S -= half;
    if (i == n - 1) S -= half;
    rec.SceneFrames.push_back(S);
    out.Plan.Scenes[i].Dur = static_cast<double>(S) / fps;
  }
  out.Plan.TransitionOverride = MoodTransition{kind, static_cast<double>(v) / fps};
  rec.Status = "synced";
  rec.TransitionType = kind;
  rec.TransitionFrames = v;
  rec.TotalFrames = E;
  return out;
}

}  // namespace

std::optional<std::vector<int64_t>> assignBeats(const std::vector<double>& targets, const std::vector<int64_t>& beats,
                                                double window, const std::function<bool(int64_t)>& first,
                                                const std::function<bool(size_t, int64_t, int64_t)>& between,
                                                const std::function<bool(int64_t)>& last) {
  const size_t c = targets.size(), m = beats.size();
  if (c == 0) return std::vector<int64_t>{};
  // cost[j][b]: the least summed cost with target j at beat b; from[j][b]:
  // the beat of target j-1 on that path.
  std::vector<std::vector<double>> cost(c, std::vector<double>(m, kInf));
  std::vector<std::vector<size_t>> from(c, std::vector<size_t>(m, 0));
  for (size_t j = 0; j < c; j++) {
    for (size_t b = 0; b < m; b++) {
      const double off = static_cast<double>(beats[b]) - targets[j];
      if (std::abs(off) > window) continue;
      if (j == 0) {
        if (first(beats[b])) cost[j][b] = off * off;
        continue;
      }
      double best = kInf;
      // Only earlier beats are tried, so the chosen frames strictly ascend. The strict comparison
      // keeps the earlier beat on a tie and skips unreachable ones, whose cost is infinite.
      for (size_t a = 0; a < b; a++) {
        if (cost[j - 1][a] < best && between(j, beats[a], beats[b])) {
          best = cost[j - 1][a];
          from[j][b] = a;
        }
      }
      if (best < kInf) cost[j][b] = off * off + best;
    }
  }
  std::optional<size_t> end;
  for (size_t b = 0; b < m; b++)
    if (cost[c - 1][b] < kInf && last(beats[b]) && (!end || cost[c - 1][b] < cost[c - 1][*end])) end = b;
  if (!end) return std::nullopt;
  std::vector<int64_t> chosen(c);
  // The test sees j before the decrement, so the body runs from c - 1 down to 0, following from
  // back to the first target.
  for (size_t j = c, b = *end; j-- > 0;) {
    chosen[j] = beats[b];
    if (j > 0) b = from[j][b];
  }
  return chosen;
}

ReelSync SyncReelBeats(const std::vector<double>& beats, double fps, const ReelPlan& plan) {
  if (!UsesPhotoScenes(plan)) return syncPlainReel(beats, fps, plan);
  ReelSync s = syncPhotoScenes(beats, fps, plan);
  // Each step takes the plan left by the one before and updates the same Timing.
  s.Plan = syncPropBeats(s.Timing, beats, s.Plan);
  s.Plan = syncSheetBeats(s.Timing, beats, s.Plan);
  return s;
}

}  // namespace vux::vuro
