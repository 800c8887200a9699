// Numbered transcript lines for model prompts: one per segment, condensed in
// pairs under a budget without losing text or the real segment indexes.
#include <gtest/gtest.h>

#include "vuro/docs/prompt_lines.h"

namespace vux::vuro {
namespace {

Transcript transcript(const std::vector<std::pair<std::string, std::string>>& segs, double step = 5) {
  Transcript t;
  double at = 0;
  for (const auto& [speaker, text] : segs) {
    t.Segments.push_back({at, at + step - 0.5, speaker, text, {}});
    at += step;
  }
  return t;
}

TEST(PromptLines, OneLinePerSegmentWithinTheBudget) {
  Transcript t = transcript({{"S1", "Hello"}, {"", "there"}, {"S2", "friend"}});
  for (int64_t budget : {int64_t{0}, int64_t{-1}, int64_t{1000}}) {
    std::vector<PromptLine> lines = BuildPromptLines(t, budget);
    ASSERT_EQ(lines.size(), 3u) << budget;
    EXPECT_EQ(lines[1], (PromptLine{1, 5, 9.5, "", "there"}));
    EXPECT_EQ(lines[2], (PromptLine{2, 10, 14.5, "S2", "friend"}));
  }
  // The size estimate: texts, speakers and 32 bytes a line. At exactly the
  // size nothing is merged; one byte less halves the lines.
  const int64_t size = (5 + 2 + 32) + (5 + 32) + (6 + 2 + 32);
  EXPECT_EQ(BuildPromptLines(t, size).size(), 3u);
  EXPECT_EQ(BuildPromptLines(t, size - 1).size(), 2u);
}

TEST(PromptLines, OverBudgetMergesPairsAndKeepsEveryWord) {
  Transcript t = transcript({{"S1", "one"}, {"S2", "two"}, {"S1", "three"}});
  std::vector<PromptLine> lines = BuildPromptLines(t, 100);
  ASSERT_EQ(lines.size(), 2u);
  // Segments 0+1 take the first's index, start and speaker, the second's end.
  EXPECT_EQ(lines[0], (PromptLine{0, 0, 9.5, "S1", "one two"}));
  EXPECT_EQ(lines[1], (PromptLine{2, 10, 14.5, "S1", "three"}));

  // Halving repeats until it fits: eight segments under a tiny budget end
  // as one line holding all of them.
  Transcript eight = transcript({{"", "a"}, {"", "b"}, {"", "c"}, {"", "d"}, {"", "e"}, {"", "f"}, {"", "g"}, {"", "h"}});
  std::vector<PromptLine> one = BuildPromptLines(eight, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (PromptLine{0, 0, 39.5, "", "a b c d e f g h"}));
  // Two rounds: 8 -> 4 -> 2 lines, indexes 0 and 4.
  std::vector<PromptLine> two = BuildPromptLines(eight, 2 * (7 + 32));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Idx, 0);
  EXPECT_EQ(two[1].Idx, 4);
  EXPECT_EQ(two[1].Text, "e f g h");

  // One very long segment is returned alone, over budget or not.
  Transcript longOne = transcript({{"", std::string(5000, 'x')}});
  EXPECT_EQ(BuildPromptLines(longOne, 10).size(), 1u);
  EXPECT_TRUE(BuildPromptLines(Transcript{}, 10).empty());
}

TEST(PromptLines, Format) {
  std::vector<PromptLine> lines = {{3, 12.5, 17, "S1", "Hello"},
                                   {4, 3725.25, 3730, "", "no speaker: \"quoted\"\tas is"}};
  EXPECT_EQ(FormatPromptLines(lines),
            "[3] 00:12.5\u201300:17 (S1): Hello\n"
            "[4] 1:02:05.25\u20131:02:10: no speaker: \"quoted\"\tas is\n");
  EXPECT_EQ(FormatPromptLines({}), "");
}

}  // namespace
}  // namespace vux::vuro
