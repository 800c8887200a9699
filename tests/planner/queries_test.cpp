// The plan's queries and time maps on plans built by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vuro/plan.h"

namespace vux::vuro {
namespace {

using ::testing::ElementsAre;

struct Span {
  int64_t src;
  double in, out;
};

Plan planOf(std::initializer_list<Span> spans, std::string type = "cut", double dur = 0) {
  Plan p;
  for (const auto& s : spans) {
    Segment seg;
    seg.SourceIdx = s.src;
    seg.In = s.in;
    seg.Out = s.out;
    p.Segments.push_back(seg);
  }
  p.Transition.Type = std::move(type);
  p.Transition.Dur = dur;
  return p;
}

TEST(PlanQueries, ShotsAndTransitions) {
  EXPECT_THAT(planOf({{0, 0, 10}, {0, 10.001, 20}}).Shots(), ElementsAre(ElementsAre(0, 1)));
  EXPECT_THAT(planOf({{0, 0, 10}, {0, 10.002, 20}}).Shots(), ElementsAre(ElementsAre(0), ElementsAre(1)));
  // A tiny overlap also continues; another source does not.
  EXPECT_THAT(planOf({{0, 0, 10}, {0, 9.999, 20}, {1, 20, 30}}).Shots(),
              ElementsAre(ElementsAre(0, 1), ElementsAre(2)));
  EXPECT_TRUE(Plan{}.Shots().empty());

  Plan p = planOf({{0, 0, 10}, {0, 10.001, 20}, {0, 30, 40}}, "xfade", 1);
  const Transition cut0 = defaultTransition();
  EXPECT_EQ(p.TransitionBefore(0), cut0);
  EXPECT_EQ(p.TransitionBefore(1), cut0);  // same shot, even under an xfade default
  EXPECT_EQ(p.TransitionBefore(2).Type, "xfade");
  EXPECT_EQ(p.TransitionBefore(3), cut0);
  EXPECT_EQ(p.TransitionBefore(-1), cut0);

  // Scene segments never continue each other; a join overrides the default.
  p.Segments[0].SceneID = "a";
  p.Segments[1].SceneID = "b";
  Transition join;
  join.Type = "push";
  join.Dur = 0.3;
  join.Direction = "left";
  p.Joins[1] = join;
  EXPECT_FALSE(p.contiguous(1));
  EXPECT_EQ(p.TransitionBefore(1), join);
  EXPECT_DOUBLE_EQ(p.OutputDuration(), 10 + 9.999 + 10 - 0.3 - 1);
}

TEST(PlanQueries, OutputTimes) {
  Plan p = planOf({{0, 0, 10}, {1, 0, 10}}, "xfade", 1);
  EXPECT_DOUBLE_EQ(p.OutputDuration(), 19);
  EXPECT_DOUBLE_EQ(p.SegmentOutputStart(0), 0);
  EXPECT_DOUBLE_EQ(p.SegmentOutputStart(1), 9);
  EXPECT_DOUBLE_EQ(p.SegmentOutputStart(7), 19);
  EXPECT_EQ(p.segmentAtOutput(9.5), 0);  // the outgoing segment wins the overlap
  EXPECT_EQ(p.segmentAtOutput(10), 1);
  EXPECT_EQ(p.segmentAtOutput(19), -1);
  EXPECT_EQ(p.segmentAtOutput(NAN), -1);
  EXPECT_DOUBLE_EQ(p.OutputToWeb(9.5), 9.5);
  EXPECT_DOUBLE_EQ(p.OutputToWeb(12), 13);
  EXPECT_DOUBLE_EQ(p.OutputToWeb(25), 26);  // past the end by the same excess

  Plan cut = planOf({{0, 0, 10}, {1, 0, 10}});
  EXPECT_DOUBLE_EQ(cut.OutputDuration(), 20);
  EXPECT_DOUBLE_EQ(cut.OutputToWeb(12.3456), 12.3456);
  EXPECT_DOUBLE_EQ(Plan{}.OutputDuration(), 0);
}

TEST(PlanQueries, SourceToOutput) {
  Plan p = planOf({{0, 0, 5}, {0, 10, 20}});
  EXPECT_EQ(p.SourceToOutput(3), (SourceTime{true, 3}));
  EXPECT_EQ(p.SourceToOutput(7), (SourceTime{false, 5}));
  EXPECT_EQ(p.SourceToOutput(12.25), (SourceTime{true, 7.25}));
  EXPECT_EQ(p.SourceToOutput(25), (SourceTime{false, 15}));
  EXPECT_EQ(p.snapSourceToOutput(3), (SnappedTime{"", 3}));
  EXPECT_EQ(p.snapSourceToOutput(7),
            (SnappedTime{"source time 00:07 falls in a removed span — snapped to the nearest kept "
                         "moment (00:05 in the output)",
                         5}));
  // Other sources (stills) are skipped.
  EXPECT_EQ(planOf({{1, 0, 3}, {2, 0, 3}}).SourceToOutput(1), (SourceTime{false, 0}));
  EXPECT_EQ(planOf({{1, 0, 3}, {0, 10, 20}}).SourceToOutput(12), (SourceTime{true, 5}));

  // A plan of stills alone: its first still is source 0, yet no main-source
  // segment exists, so nothing maps and the warning says why.
  Plan stills = planOf({{0, 0, 3}, {1, 0, 3}});
  for (int i = 0; i < 2; i++) stills.Sources.push_back(Source{.Path = "s.png", .Role = RoleStill});
  EXPECT_EQ(stills.SourceToOutput(1), (SourceTime{false, 0}));
  EXPECT_EQ(stills.SourceToOutput(5), (SourceTime{false, 0}));
  EXPECT_EQ(stills.snapSourceToOutput(5),
            (SnappedTime{"source time 00:05 has no source video to map from — placed at 00:00 in the output", 0}));
  // A clip's video as source 0 is the main video.
  stills.Sources[0].Role = RoleMain;
  EXPECT_EQ(stills.SourceToOutput(1), (SourceTime{true, 1}));
}

TEST(PlanQueries, RevealPhoto) {
  auto composition = [](std::string layout, std::vector<std::string> paths) {
    SceneComposition c;
    c.Layout = std::move(layout);
    for (auto& path : paths) c.Photos.push_back(ScenePhoto{.Path = path});
    return c;
  };
  Plan p = planOf({{0, 0, 2}, {1, 0, 2}});
  p.Segments[0].SceneID = "grid";
  p.Segments[0].Composition = composition("contact", {"a.png", "b.png", "c.png", "d.png"});
  p.Segments[1].SceneID = "hero";
  p.Segments[1].Composition = composition("full", {"b.png"});
  EXPECT_EQ(p.RevealPhoto(0), 1);
  EXPECT_EQ(p.RevealPhoto(1), -1);  // nothing after it
  Transition join;
  join.Type = "hero-expand";
  join.SourcePhoto = 0;
  p.Joins[1] = join;
  EXPECT_EQ(p.RevealPhoto(0), -1);
  p.Joins[1].SourcePhoto = 1;
  EXPECT_EQ(p.RevealPhoto(0), 1);
  p.Segments[1].Composition = composition("stack", {"b.png"});
  EXPECT_EQ(p.RevealPhoto(0), -1);
}

// Random plans of main-source cuts, as the planner makes them (in source
// order, some touching), with other footage between them.
Plan randomPlan(std::mt19937& rng, double transition) {
  std::uniform_real_distribution<double> len(0.06, 8), gap(0, 4);
  std::bernoulli_distribution touch(0.3), other(0.2);
  Plan p;
  double t = 0;
  for (int i = 0; i < 12; ++i) {
    if (other(rng)) {
      Segment s;
      s.SourceIdx = 1;
      s.Out = roundMillis(len(rng));
      p.Segments.push_back(s);
    }
    Segment s;
    s.SourceIdx = 0;
    s.In = touch(rng) ? t : roundMillis(t + gap(rng));
    s.Out = roundMillis(s.In + len(rng));
    t = s.Out;
    p.Segments.push_back(s);
  }
  if (transition > 0) {
    p.Transition.Type = "xfade";
    p.Transition.Dur = transition;
  }
  return p;
}

TEST(PlanQueries, TimeMapsAreMonotone) {
  std::mt19937 rng(20240517);
  for (int round = 0; round < 200; ++round) {
    // Without overlaps, later source moments never land earlier in the
    // output (a half millisecond allows for the rounding of kept times).
    Plan p = randomPlan(rng, 0);
    const double end = p.Segments.back().Out + 2;
    double prev = -1;
    for (double x = -1; x <= end; x += 0.0137) {
      SourceTime r = p.SourceToOutput(x);
      ASSERT_GE(r.Output, prev - 0.0005) << "round " << round << " x " << x;
      bool inside = false;
      for (const auto& s : p.Segments)
        if (s.SourceIdx == 0 && s.In <= x && x < s.Out) inside = true;
      ASSERT_EQ(r.Inside, inside) << "round " << round << " x " << x;
      prev = r.Output;
    }
    // The web editor's timeline is monotone with overlapping transitions too.
    Plan q = randomPlan(rng, 0.025);
    const double qend = q.OutputDuration() + 1;
    prev = -1;
    for (double t = 0; t <= qend; t += 0.0113) {
      double w = q.OutputToWeb(t);
      ASSERT_GE(w, prev - 0.0005) << "round " << round << " t " << t;
      prev = w;
    }
  }
}

}  // namespace
}  // namespace vux::vuro
