// The plan's queries and time maps: shots, transitions, output times and the
// maps from source time and output time.
#include <algorithm>
#include <cmath>

#include "vuro/plan.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

// Answers timing and structure questions about a Plan from its Segments, Transition and Joins,
// changing none of them. The pieces rest on one another: contiguous decides which boundaries are
// seamless, TransitionBefore turns each boundary into a transition, and an output start is the sum
// of the earlier durations minus those transitions. The maps between source, output and web time
// walk the segments with these starts. Nothing is cached, so an answer holds only until the plan
// changes.
constexpr double kContiguousGap = 0.0015;  // 1.5 ms

// Walks the segments with their output starts, computed incrementally: the
// running sum of the durations before i minus the transitions into 1..i,
// clamped at 0 for the result only.
class StartWalker {
 public:
  explicit StartWalker(const Plan& p) : p_(p) {}
  // The output start of segment i; call with i = 0, 1, 2, ... in order.
  double next(int64_t i) {
    if (i > 0) {
      raw_ += p_.Segments[size_t(i - 1)].Dur();
      if (i < int64_t(p_.Segments.size())) raw_ -= p_.TransitionBefore(i).Dur;
    }
    return raw_ < 0 ? 0 : raw_;
  }

 private:
  const Plan& p_;
  double raw_ = 0;
};

// The segments of the main video: those of source 0, unless source 0 is a
// still (a document of stills and scenes alone has no main video).
bool mainSegment(const Plan& p, const Segment& seg) {
  return seg.SourceIdx == 0 && (p.Sources.empty() || p.Sources[0].Role != RoleStill);
}

}  // namespace

// The gap is absolute, so a tiny step back counts too: Out 4.000 meets In 4.001 but not In 4.002.
// A scene id on either side forces a shot boundary even when the times meet.
bool Plan::contiguous(int64_t i) const {
  const int64_t n = int64_t(Segments.size());
  if (i <= 0 || i >= n) return false;
  const Segment& a = Segments[size_t(i - 1)];
  const Segment& b = Segments[size_t(i)];
  return a.SceneID.empty() && b.SceneID.empty() && a.SourceIdx == b.SourceIdx &&
         std::fabs(b.In - a.Out) <= kContiguousGap;
}

// A contiguous boundary wins over a Joins entry, and a join, keyed by the index of the later
// segment, wins over the plan-wide Transition.
vuro::Transition Plan::TransitionBefore(int64_t i) const {
  const int64_t n = int64_t(Segments.size());
  if (i <= 0 || i >= n || contiguous(i)) return defaultTransition();
  if (auto it = Joins.find(i); it != Joins.end()) return it->second;
  return Transition;
}

int64_t Plan::RevealPhoto(int64_t i) const {
  const int64_t n = int64_t(Segments.size());
  if (i < 0 || i + 1 >= n) return -1;
  const Segment& out = Segments[size_t(i)];
  const Segment& in = Segments[size_t(i + 1)];
  if (!out.Composition || !in.Composition) return -1;
  if (in.Composition->Layout != "full" || in.Composition->Photos.size() != 1) return -1;
  const std::string& target = in.Composition->Photos[0].Path;
  const auto& photos = out.Composition->Photos;
  const auto t = TransitionBefore(i + 1);
  // An explicit index can pick a later copy of the same path, where the search below returns the
  // first. A mismatch gives -1 and does not fall back to that search.
  if (t.SourcePhoto) {
    int64_t k = *t.SourcePhoto;
    if (k >= 0 && k < int64_t(photos.size()) && photos[size_t(k)].Path == target) return k;
    return -1;
  }
  for (size_t k = 0; k < photos.size(); ++k)
    if (photos[k].Path == target) return int64_t(k);
  return -1;
}

std::vector<std::vector<int64_t>> Plan::Shots() const {
  std::vector<std::vector<int64_t>> shots;
  for (int64_t i = 0; i < int64_t(Segments.size()); ++i) {
    if (i == 0 || !contiguous(i))
      shots.push_back({i});
    else
      shots.back().push_back(i);
  }
  return shots;
}

double Plan::OutputDuration() const {
  const int64_t n = int64_t(Segments.size());
  double s = 0;
  for (const auto& seg : Segments) s += seg.Dur();
  if (!Joins.empty()) {
    for (int64_t i = 1; i < n; ++i) s -= TransitionBefore(i).Dur;
    return s;
  }
  // Without joins every shot boundary costs the same: three 10 s shots with a 0.5 s transition
  // last 29 s.
  const auto shots = int64_t(Shots().size());
  return s - double(shots > 1 ? shots - 1 : 0) * Transition.Dur;
}

// Recomputes from scratch what StartWalker yields step by step, so prefer the walker in loops. An
// i past the end gives the end of the output.
double Plan::SegmentOutputStart(int64_t i) const {
  const int64_t n = int64_t(Segments.size());
  double s = 0;
  for (int64_t k = 0; k < i && k < n; ++k) s += Segments[size_t(k)].Dur();
  for (int64_t j = 1; j <= i && j < n; ++j) s -= TransitionBefore(j).Dur;
  return s < 0 ? 0 : s;
}

int64_t Plan::segmentAtOutput(double t) const {
  if (std::isnan(t)) return -1;
  StartWalker w(*this);
  for (int64_t i = 0; i < int64_t(Segments.size()); ++i) {
    double s = w.next(i);
    // Neighbours overlap during a transition, and the earlier one wins: with 0-5 and a next start
    // of 4.5, t = 4.7 gives segment 0.
    if (s <= t && t < s + Segments[size_t(i)].Dur()) return i;
  }
  return -1;
}

SourceTime Plan::SourceToOutput(double x) const {
  StartWalker w(*this);
  int64_t last = -1;
  double lastStart = 0;
  for (int64_t i = 0; i < int64_t(Segments.size()); ++i) {
    double s = w.next(i);
    const Segment& seg = Segments[size_t(i)];
    if (!mainSegment(*this, seg)) continue;
    if (seg.In <= x && x < seg.Out) return {true, roundMillis(x - seg.In + s)};
    // Relies on main segments being in ascending source order. With 0-10 and 20-30 kept and no
    // transition, x = 15 snaps to 10, x = 25 maps to 15 and x = 40 ends at 20.
    if (x < seg.In) return {false, s};
    last = i;
    lastStart = s;
  }
  if (last < 0) return {false, 0};
  const Segment& seg = Segments[size_t(last)];
  return {false, roundMillis(seg.Out - seg.In + lastStart)};
}

SnappedTime Plan::snapSourceToOutput(double x) const {
  auto r = SourceToOutput(x);
  if (r.Inside) return {"", r.Output};
  if (std::none_of(Segments.begin(), Segments.end(), [&](const Segment& s) { return mainSegment(*this, s); }))
    return {fmt::format("source time {} has no source video to map from — placed at {} in the output",
                        formatTime(x), formatTime(r.Output)),
            r.Output};
  return {fmt::format("source time {} falls in a removed span — snapped to the nearest kept moment "
                      "({} in the output)",
                      formatTime(x), formatTime(r.Output)),
          r.Output};
}

// Web time lays the segments end to end without overlap. Two 10 s segments with a 1 s transition
// start at 0 and 9, so t = 12 becomes 10 + 3 = 13.
double Plan::OutputToWeb(double t) const {
  if (Transition.Dur <= 0 && Joins.empty()) return t;
  const int64_t n = int64_t(Segments.size());
  StartWalker w(*this);
  double web = 0;
  for (int64_t i = 0; i < n; ++i) {
    double s = w.next(i);
    double d = Segments[size_t(i)].Dur();
    // The last segment takes any later t, so times past the end keep growing instead of falling to
    // 0.
    if (t < s + d || i == n - 1) return roundMillis(web + std::max(0.0, t - s));
    web += d;
  }
  return 0;
}

}  // namespace vux::vuro
