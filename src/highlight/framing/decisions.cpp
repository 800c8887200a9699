// Framing decisions of one clip window: crop around one face, around a pair,
// cut to whoever speaks, split two faces, or pan gently when a face moves.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/unicode.h"
#include "highlight/framing/framing.h"

namespace vux::highlight {

namespace {

// Turns the face tracks and transcript of one window into consecutive stretches, each with a fill
// or split frame and its focus points. DecideFrames tries the layouts in a fixed order and returns
// the first that applies: centred, following one face, split, both faces in one crop, cutting by
// speaker turn, and finally following the largest face. ResolveFrames puts detection and
// clustering in front of it. Times are source seconds, positions are fractions of the picture, and
// nothing is kept between calls. StableTrackCount repeats the 0.6 presence bound, so the two must
// change together.
constexpr double kStablePresence = 0.6;
constexpr double kMinStretch = 2;  // seconds: shorter turns and runs are folded into their neighbour

double round3(double v) { return std::round(v * 1000) / 1000; }

double area(const facedet::Box& b) { return b.W * b.H; }

// Only the results of recentreRanges pass through here; changes between speaker turns stay hard
// cuts.
std::vector<FrameDecision> maybeSmooth(std::vector<FrameDecision> decisions, bool smooth) {
  return smooth ? smoothRecentres(decisions) : decisions;
}

}  // namespace

// A box at X 0.4, Y 0.2 with W 0.2, H 0.3 gives x = 0.5 and y = 0.2 + 0.15 + 0.03 = 0.38.
vuro::Point focusFor(const facedet::Box& box) {
  return {round3(box.X + box.W / 2), round3(std::min(1.0, box.Y + 0.5 * box.H + 0.1 * box.H))};
}

// A 1080x1920 output from a 1920x1080 source gives 0.5625 * 0.5625, about 0.316. outH must not be
// zero.
double CropFracFor(int64_t outW, int64_t outH, const vuro::MediaProbe& probe) {
  if (probe.W < 1 || probe.H < 1) return 1;
  double c = (static_cast<double>(outW) / static_cast<double>(outH)) *
             (static_cast<double>(probe.H) / static_cast<double>(probe.W));
  return std::min(c, 1.0);
}

std::vector<vuro::CutFrame> ToCutFrames(const std::vector<FrameDecision>& decisions) {
  std::vector<vuro::CutFrame> out;
  out.reserve(decisions.size());
  for (const FrameDecision& d : decisions) {
    vuro::CutFrame f;
    f.Start = d.Start;
    f.End = d.End;
    f.Frame = d.Frame;
    f.Focus = d.Focus;
    f.Focus2 = d.Focus2;
    f.FocusEnd = d.FocusEnd;
    out.push_back(std::move(f));
  }
  return out;
}

// Rounds to milliseconds before cutting to whole seconds, so 59.9996 shows as 01:00 rather than
// 00:59.
std::string vuroTime(double seconds) {
  int64_t m = std::llround(seconds * 1000);
  return fmt::format("{:02d}:{:02d}", (m % 3600000) / 60000, (m % 60000) / 1000);
}

// Takes a copy because it sorts. The list must not be empty; an even count gives the upper middle,
// so {0.3, 0.5} yields 0.5.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Segments without a speaker are skipped and do not break a turn. First is the earliest label,
// which DecideFrames places on the left when no sides are known.
Alternation alternatingSpeakers(const std::vector<vuro::TranscriptSegment>& segments) {
  Alternation a;
  std::vector<std::string> labels;
  std::string prev;
  int turns = 0;
  for (const vuro::TranscriptSegment& s : segments) {
    if (s.Speaker.empty()) continue;
    if (a.First.empty()) a.First = s.Speaker;
    if (std::find(labels.begin(), labels.end(), s.Speaker) == labels.end()) labels.push_back(s.Speaker);
    if (!prev.empty() && s.Speaker != prev) turns++;
    prev = s.Speaker;
  }
  a.Alternate = labels.size() >= 2 && turns >= 1;
  return a;
}

std::vector<FrameDecision> turnRanges(const FaceTrack& left, const FaceTrack& right,
                                      const std::vector<vuro::TranscriptSegment>& segments, double start, double end,
                                      const SideMap& sides) {
  std::vector<FrameDecision> turns;
  std::vector<std::string> labels;  // the speaker of each turn
  for (const vuro::TranscriptSegment& seg : segments) {
    if (seg.Speaker.empty()) continue;
    double s = std::max(seg.StartS, start);
    double e = std::min(seg.EndS, end);
    if (s >= e) continue;
    if (!turns.empty() && labels.back() == seg.Speaker) {
      turns.back().End = e;
      continue;
    }
    const FaceTrack* face = nullptr;
    auto it = sides.find(seg.Speaker);
    std::string side = it != sides.end() ? it->second : "";
    if (side == "left") {
      face = &left;
    } else if (side == "right") {
      face = &right;
    } else {
      // Unplaced: the other side of a placed speaker, else the larger face.
      auto other = std::find_if(sides.begin(), sides.end(), [&](const auto& kv) { return kv.first != seg.Speaker; });
      // With sides {A: left}, an unplaced B gets the right face. The map is ordered by label, so
      // with several placed speakers the first other label decides.
      if (other != sides.end()) {
        face = other->second == "left" ? &right : &left;
      } else {
        face = area(right.Median) > area(left.Median) ? &right : &left;
      }
    }
    turns.push_back({s, e, "fill", focusFor(face->Median), std::nullopt, std::nullopt, "turn: " + seg.Speaker});
    labels.push_back(seg.Speaker);
  }
  if (turns.empty()) return {};
  // A pause before a new speaker belongs to the new speaker's turn.
  turns.front().Start = start;
  turns.back().End = end;
  // Runs after the outer ends are set: turns 0-4 and 6-9 become 0-4 and 4-9.
  for (size_t i = 1; i < turns.size(); i++) turns[i].Start = turns[i - 1].End;
  std::vector<FrameDecision> kept{turns.front()};
  for (size_t i = 1; i < turns.size(); i++) {
    // Length is measured after the gaps are closed, so a pause counts towards the turn that
    // follows it. A short turn extends the last kept stretch, which goes on showing the earlier
    // speaker.
    if (turns[i].End - turns[i].Start < kMinStretch) {
      kept.back().End = turns[i].End;
    } else {
      kept.push_back(turns[i]);
    }
  }
  return kept;
}

// Splits a track into runs wherever the face settles in a new place, and frames each run on the
// median of its own boxes. A single stray sample does not start a run.
std::vector<FrameDecision> recentreRanges(const FaceTrack& track, const std::string& note, double start, double end) {
  struct run {
    double start = 0;
    std::vector<double> cxs;
    std::vector<facedet::Box> boxes;
  };
  std::vector<run> runs{{start, {}, {}}};
  int off = 0;
  for (const FrameFaces& fr : track.Frames) {
    if (fr.Faces.empty()) continue;
    const facedet::Face& face = fr.Faces.front();
    double cx = face.CenterX();
    run& cur = runs.back();
    // A median of fewer than two samples is too weak to judge a move by.
    if (cur.cxs.size() >= 2) {
      if (std::abs(cx - medianOf(cur.cxs)) > 0.12) {
        off++;
      } else {
        off = 0;
      }
    }
    // Two samples in a row must be off. With centres 0.3 at 0, 1, 2 s and 0.6 at 3, 4 s, the
    // second one at 4 s opens a run dated back to 3 s, where the move was first seen.
    if (off >= 2 && fr.T - runs.back().start >= 2) {
      runs.push_back({fr.T - 1, {}, {}});
      off = 0;
    }
    runs.back().cxs.push_back(cx);
    runs.back().boxes.push_back(face);
  }
  std::vector<FrameDecision> out;
  for (size_t i = 0; i < runs.size(); i++) {
    double e = i + 1 < runs.size() ? runs[i + 1].start : end;
    // Only a track without any faces leaves a run empty; medianBox needs at least one box.
    facedet::Box box = runs[i].boxes.empty() ? track.Median : medianBox(runs[i].boxes);
    out.push_back({runs[i].start, e, "fill", focusFor(box), std::nullopt, std::nullopt, note});
  }
  // A short last run is absorbed by the one before it; stopping at one entry keeps the window
  // covered.
  while (out.size() > 1 && out.back().End - out.back().Start < kMinStretch) {
    out[out.size() - 2].End = out.back().End;
    out.pop_back();
  }
  return out;
}

// Puts a pan at the head of a stretch that directly follows another fill stretch. It compares the
// input decisions, not the output, so an inserted pan is never taken for a neighbour.
std::vector<FrameDecision> smoothRecentres(const std::vector<FrameDecision>& decisions) {
  if (decisions.size() < 2) return decisions;
  std::vector<FrameDecision> out{decisions.front()};
  for (size_t i = 1; i < decisions.size(); i++) {
    const FrameDecision& p = decisions[i - 1];
    const FrameDecision& d = decisions[i];
    if (p.Frame == "fill" && d.Frame == "fill" && p.Focus && d.Focus && d.Start == p.End) {
      // The pan takes at most half the stretch: 3 s gives 0.8 s and 1 s gives 0.5 s, while 0.3 s
      // gives only 0.15 s and stays a hard cut.
      double pan = std::min(0.8, (d.End - d.Start) / 2);
      if (pan >= 0.2) {
        // Both parts use the same rounded time, so they meet exactly.
        double m = round3(d.Start + pan);
        out.push_back({d.Start, m, "fill", p.Focus, std::nullopt, d.Focus, "recentre pan"});
        out.push_back({m, d.End, "fill", d.Focus, std::nullopt, std::nullopt, d.Note});
        continue;
      }
    }
    out.push_back(d);
  }
  return out;
}

std::vector<FrameDecision> DecideFrames(const std::vector<FaceTrack>& tracks, double start, double end,
                                        std::string_view framing, bool portrait, double cropFrac,
                                        const std::vector<vuro::TranscriptSegment>& segments, const SideMap& sides,
                                        bool smooth) {
  const std::string mode = base::ToLower(framing);
  if (mode.empty() || mode == "center") return {};
  // Keeps the left-to-right order of the tracks, so front and back are the outermost stable faces;
  // with three or more, those between are not considered.
  std::vector<const FaceTrack*> stable;
  for (const FaceTrack& t : tracks) {
    if (t.Presence >= kStablePresence && t.Median.W > 0) stable.push_back(&t);
  }
  if (stable.empty()) return {{start, end, "fill", std::nullopt, std::nullopt, std::nullopt, "no stable face — centred"}};
  if (stable.size() == 1) return maybeSmooth(recentreRanges(*stable.front(), "one face", start, end), smooth);

  const FaceTrack& L = *stable.front();
  const FaceTrack& R = *stable.back();
  Alternation alt = alternatingSpeakers(segments);
  // "split" forces this layout on a portrait canvas, "face" rules it out, and other modes need
  // alternating speakers.
  if (portrait && mode != "face" && (mode == "split" || alt.Alternate)) {
    return {{start, end, "split", focusFor(L.Median), focusFor(R.Median), std::nullopt,
             "two faces, alternating speakers — split"}};
  }
  double span = R.Median.X + R.Median.W - L.Median.X;
  double c = cropFrac > 0 ? cropFrac : 1;
  // Keeps a small margin inside the crop: at cropFrac 0.316 the faces may span about 0.303 of the
  // width, so a span of 0.25 fits.
  if (span <= 0.96 * c) {
    facedet::Box pair{L.Median.X, std::min(L.Median.Y, R.Median.Y), span, std::max(L.Median.H, R.Median.H)};
    return {{start, end, "fill", focusFor(pair), std::nullopt, std::nullopt, "both faces fit — centred on the pair"}};
  }
  if (alt.Alternate) {
    // Without known sides the first speaker to talk is taken to sit left.
    const SideMap firstLeft{{alt.First, "left"}};
    const SideMap& sideMap = sides.empty() ? firstLeft : sides;
    std::vector<FrameDecision> turns = turnRanges(L, R, segments, start, end, sideMap);
    // No turns means the labelled speech lies outside the window, and the largest face is used
    // instead.
    if (!turns.empty()) return turns;
  }
  const FaceTrack& largest = area(R.Median) > area(L.Median) ? R : L;
  return maybeSmooth(recentreRanges(largest, "largest face", start, end), smooth);
}

ResolvedFrames ResolveFrames(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                             facedet::Detector* detector, ReframeCache* cache, const FrameRequest& req) {
  const std::string mode = base::ToLower(req.Framing);
  if (detector == nullptr || mode.empty() || mode == "center") return {};
  std::vector<FrameFaces> faces;
  // Only detection is guarded; a failure costs the window its face framing but does not reach the
  // caller.
  try {
    faces = DetectFacesInWindow(ctx, ffmpeg, source, *detector, cache, req.Start, req.End, req.Probe);
  } catch (const std::exception& e) {
    if (req.Progress) {
      req.Progress(fmt::format("[vux] face framing skipped for {}–{}: {}", vuroTime(req.Start), vuroTime(req.End),
                               e.what()));
    }
    return {};
  }
  ResolvedFrames out;
  out.Tracks = ClusterFaces(faces);
  out.Decisions = DecideFrames(out.Tracks, req.Start, req.End, req.Framing, req.Portrait, req.CropFrac, req.Segments,
                               req.Sides, req.Smooth);
  return out;
}

}  // namespace vux::highlight
