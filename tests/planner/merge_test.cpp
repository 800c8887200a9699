// MergePlans on plans made by the planner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "planner/helpers.h"

namespace vux::vuro {
namespace {

using namespace plantest;
using ::testing::ElementsAre;

const ProbeMap kProbes = {
    {"a.mp4", video(10)},        {"b.mp4", video(10, 1080, 1920)}, {"logo.png", image(100, 100)},
    {"m1.mp3", audio(60)},       {"m2.mp3", audio(60)},            {"p1.png", image()},
    {"p2.png", image()},         {"p3.png", image()},
};

std::shared_ptr<const Plan> clip(std::string_view script, const Options& o = {}) {
  return std::make_shared<const Plan>(plan(script, kProbes, o));
}

TEST(MergePlans, NothingOrOne) {
  for (const auto& plans : std::vector<std::vector<std::shared_ptr<const Plan>>>{
           {}, {nullptr, std::make_shared<const Plan>()}}) {
    try {
      MergePlans(plans);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "nothing to merge");
    }
  }
  auto one = clip("source \"a.mp4\"\ncut 0 9\ncut 9.5 20\n");
  ASSERT_EQ(one->Warnings.size(), 1u);
  MergeResult r = MergePlans({nullptr, one, std::make_shared<const Plan>()});
  EXPECT_EQ(r.Plan, one);  // the very same plan
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(r.Plan->Warnings.size(), 1u);
}

TEST(MergePlans, TimedItemsMoveToTheirClip) {
  auto plain = clip("source \"a.mp4\"\ntext \"t\" at 2 for 1\ncaption \"c\" at 3 for 1\n"
                    "chapter \"ch\" at 1\ncard title \"T\" at 4 for 1\n");
  MergeResult r = MergePlans({plain, plain});
  ASSERT_EQ(r.Plan->Texts.size(), 2u);
  EXPECT_DOUBLE_EQ(r.Plan->Texts[1].Start, 12);
  EXPECT_DOUBLE_EQ(r.Plan->CaptionLines[1].Start, 13);
  EXPECT_DOUBLE_EQ(r.Plan->Chapters[1].Start, 11);
  EXPECT_DOUBLE_EQ(r.Plan->Cards[1].Start, 14);
  EXPECT_EQ(r.Plan->Sources.size(), 1u);  // one file, one source
  EXPECT_TRUE(r.Warnings.empty());

  // A 1 s crossfade kept from the first clip pulls the second clip in by 1 s.
  auto xfade = clip("source \"a.mp4\"\ntransition xfade 1\ntext \"t\" at 2 for 1\n");
  r = MergePlans({xfade, plain});
  EXPECT_DOUBLE_EQ(r.Plan->Texts[1].Start, 11);
  EXPECT_DOUBLE_EQ(r.Plan->OutputDuration(), 19);
  EXPECT_THAT(r.Warnings,
              ElementsAre("clip 2 uses a cut transition, the project keeps the first clip's"));
}

TEST(MergePlans, SourcesAndOverlaysAreShared) {
  auto branded = clip("source \"a.mp4\"\nbrand logo=\"logo.png\"\noverlay \"logo.png\" from 1 for 2\n");
  MergeResult r = MergePlans({branded, branded});
  std::vector<std::pair<std::string, SourceRole>> got;
  for (const auto& s : r.Plan->Sources) got.push_back({s.Path, s.Role});
  using P = std::pair<std::string, SourceRole>;
  EXPECT_THAT(got, ElementsAre(P{"a.mp4", RoleMain}, P{"logo.png", RoleOverlay}));
  // The timed overlay comes twice, the logo that runs to the end once.
  ASSERT_EQ(r.Plan->Overlays.size(), 3u);
  EXPECT_EQ(r.Plan->Overlays[0].Start, 1);
  EXPECT_EQ(r.Plan->Overlays[1].Dur, 0);
  EXPECT_EQ(r.Plan->Overlays[2].Start, 11);

  // A main video of one clip is the prepend of another: one "video" source.
  auto prepended = clip("prepend \"a.mp4\"\nsource \"b.mp4\"\n");
  r = MergePlans({branded, prepended});
  got.clear();
  for (const auto& s : r.Plan->Sources) got.push_back({s.Path, s.Role});
  EXPECT_THAT(got, ElementsAre(P{"a.mp4", RoleMain}, P{"logo.png", RoleOverlay},
                               P{"b.mp4", RoleMain}));
  std::vector<int64_t> segSources;
  for (const auto& s : r.Plan->Segments) segSources.push_back(s.SourceIdx);
  EXPECT_THAT(segSources, ElementsAre(0, 0, 2));
  // The merged plan's warnings are the clips' own.
  EXPECT_TRUE(r.Plan->Warnings.empty());
  EXPECT_EQ(sourceRoleClass(RolePrepend), "video");
  EXPECT_EQ(sourceRoleClass(RoleBackground), "background");
  EXPECT_EQ(sourceRoleClass(SourceRole(42)), "42");
}

TEST(MergePlans, ScenesJoinsAndSettings) {
  const Options portrait{.w = 1080, .h = 1920};
  auto scenes = clip(scene("intro", 30, 30, "full", {"p1.png"}) +
                         scene("grid", 30, 30, "split", {"p2.png", "p3.png"}) +
                         "join after=intro effect=xfade frames=9 impact=4 fps=30\n",
                     portrait);
  auto wide = clip("source \"a.mp4\"\nmusic \"m1.mp3\"\ncaptions\n");
  auto again = clip(scene("intro", 30, 30, "full", {"p3.png"}) + "music \"m2.mp3\"\n", portrait);
  const Plan before = *scenes;
  MergeResult r = MergePlans({scenes, std::make_shared<const Plan>(), wide, again});
  const Plan& m = *r.Plan;
  EXPECT_THAT(r.Warnings,
              ElementsAre("clip 2 renders at 1920x1080, the project keeps 1080x1920",
                          "clip 3 has its own music bed; the project keeps the first clip's"));
  EXPECT_EQ(m.W, 1080);
  EXPECT_EQ(m.H, 1920);
  ASSERT_EQ(m.Segments.size(), 4u);
  EXPECT_EQ(m.Segments[0].SceneID, "m0_intro");
  EXPECT_EQ(m.Segments[1].SceneID, "m0_grid");
  EXPECT_EQ(m.Segments[1].Composition->ID, "m0_grid");
  EXPECT_EQ(m.Segments[3].SceneID, "m2_intro");
  ASSERT_EQ(m.Joins.size(), 1u);
  EXPECT_EQ(m.Joins.at(1).Type, "xfade");
  // Photo sources follow the de-duplicated list: p3 of the last clip is the
  // p3 of the first.
  EXPECT_EQ(m.Sources[size_t(m.Segments[3].PhotoSources[0])].Path, "p3.png");
  EXPECT_EQ(m.Segments[3].PhotoSources[0], m.Segments[1].PhotoSources[1]);
  // The bed of the first clip that has one, captions likewise.
  ASSERT_TRUE(m.Music);
  EXPECT_EQ(m.Sources[size_t(m.Music->SourceIdx)].Path, "m1.mp3");
  EXPECT_TRUE(m.Captions);
  EXPECT_EQ(*scenes, before);  // inputs are left as they were
}

}  // namespace
}  // namespace vux::vuro
