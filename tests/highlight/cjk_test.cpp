// Line breaking of Chinese and Japanese captions: kinsoku rules, the greedy
// line count and the balanced layout, and the text written at the breaks.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {
namespace {

// The words joined the way the caption writer joins them: "\N" in place of
// the separator before a word that starts a line, breaks inside words by
// brokenText.
std::string wrapped(const std::vector<std::string>& words, const std::vector<std::string>& seps, double maxEm) {
  auto breaks = cjkBreaks(words, seps, maxEm);
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    const std::vector<int64_t> none;
    const auto& b = breaks ? (*breaks)[i] : none;
    if (i > 0) out += !b.empty() && b.front() == 0 ? "\\N" : seps[i];
    out += brokenText(words[i], b);
  }
  return out;
}

std::string wrapped1(const std::string& sentence, double maxEm) { return wrapped({sentence}, {""}, maxEm); }

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find("\\N", from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 2;
  }
}

TEST(CJKBreaks, BalancedAndGreedyLayouts) {
  const std::string ja = "今日はとても良い天気ですね。散歩に行きましょう。";
  ASSERT_EQ(base::RuneCount(ja), 24u);
  // Greedy would fill 20 runes; two even lines of 12 instead.
  EXPECT_EQ(layoutBreaks({ja}, {""}, 20.84).lines, 2);
  EXPECT_EQ(wrapped1(ja, 20.84), "今日はとても良い天気です\\Nね。散歩に行きましょう。");
  // Greedy gives 9, 9 and 6 runes; balanced three lines of 8.
  GreedyBreaks g = layoutBreaks({ja}, {""}, 9);
  EXPECT_EQ(g.lines, 3);
  EXPECT_EQ(g.breaks[0], (std::vector<int64_t>{9, 18}));
  EXPECT_EQ(wrapped1(ja, 9), "今日はとても良い\\N天気ですね。散歩\\Nに行きましょう。");

  // No three-line layout stays within 3 em: the greedy breaks, the first line
  // 4 em wide because nothing may break after 「 or before 」.
  const std::string tokyo = "「東京」へ行きます。";
  EXPECT_FALSE(balancedBreaks({tokyo}, {""}, 3, 3).has_value());
  EXPECT_EQ(wrapped1(tokyo, 3), "「東京」\\Nへ行き\\Nます。");

  // Chinese: the comma may not begin a line, so the first line runs over
  // the width and no two-line layout fits.
  const std::string zh = "我们今天去公园散步，然后一起吃晚饭。";
  EXPECT_EQ(wrapped1(zh, 9), "我们今天去公园散步，\\N然后一起吃晚饭。");
  EXPECT_EQ(wrapped1(zh, 6), "我们今天去公\\N园散步，然后\\N一起吃晚饭。");
}

TEST(CJKBreaks, KinsokuHoldsAtEveryWidth) {
  const std::string s = "「ちょっと待って」と彼は言った。ソッと、カップを置いた。";
  for (double w = 2; w <= 12; w += 0.5) {
    for (const std::string& line : linesOf(wrapped1(s, w))) {
      SCOPED_TRACE(line);
      std::u32string r = base::Runes(line);
      ASSERT_FALSE(r.empty());
      EXPECT_NE(r.front(), U'。');
      EXPECT_NE(r.front(), U'ッ');
      EXPECT_NE(r.front(), U'、');
      EXPECT_NE(r.front(), U'」');
      EXPECT_NE(r.back(), U'「');
    }
  }
}

TEST(CJKBreaks, NothingToWrap) {
  EXPECT_FALSE(cjkBreaks({"今日は"}, {""}, 9));             // fits
  EXPECT_FALSE(cjkBreaks({"hello", "world", "again"}, {"", " ", " "}, 2));  // no CJK rune
  EXPECT_FALSE(cjkBreaks({"안녕하세요", "반갑습니다"}, {"", " "}, 3));     // Hangul alone
  EXPECT_FALSE(cjkBreaks({"今日はとても良い天気ですね"}, {""}, 0));        // wrapping off
  EXPECT_FALSE(cjkBreaks({"今日はとても良い天気ですね"}, {""}, -1));
}

TEST(CJKBreaks, WordsSeparatorsAndWidths) {
  EXPECT_EQ(wordSep("Hello", "世界"), " ");
  EXPECT_EQ(wordSep("世界", "です"), "");
  EXPECT_EQ(wordSep("です。", "「次」"), "");
  EXPECT_EQ(wordSep("", "です"), " ");
  EXPECT_EQ(emWidth(U'今'), 1);
  EXPECT_EQ(emWidth(U'한'), 1);
  EXPECT_EQ(emWidth(U'，'), 1);
  EXPECT_EQ(emWidth(U' '), 0.3);
  EXPECT_EQ(emWidth(U'a'), 0.55);
  EXPECT_FALSE(canBreakBetween(U'a', U'ー'));
  EXPECT_FALSE(canBreakBetween(U'（', U'a'));
  EXPECT_TRUE(canBreakBetween(U'）', U'（'));

  // A break before a later word comes as offset 0 in that word's list;
  // brokenText ignores it and the writer puts "\N" in place of the space.
  std::vector<std::string> words = {"東京タワー", "スカイツリー", "浅草寺"};
  std::vector<std::string> seps = {"", " ", " "};
  auto b = cjkBreaks(words, seps, 6.5);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[1], (std::vector<int64_t>{0}));
  EXPECT_EQ(brokenText(words[1], (*b)[1]), "スカイツリー");
  EXPECT_EQ(wrapped(words, seps, 6.5), "東京タワー\\Nスカイツリー\\N浅草寺");
}

TEST(CJKBreaks, BrokenTextEscapesEveryPiece) {
  EXPECT_EQ(brokenText("{今日} は\\晴れ", {4, 7}), "(今日)\\Nは/\\N晴れ");
  EXPECT_EQ(brokenText(" 今日は ", {}), "今日は");
  EXPECT_EQ(brokenText("今日", {0}), "今日");
  // An offset past the end stops the cutting.
  EXPECT_EQ(brokenText("今日は", {1, 9}), "今\\N日は");
}

}  // namespace
}  // namespace vux::highlight
