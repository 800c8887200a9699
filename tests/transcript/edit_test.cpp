// Find-and-replace rules and word realignment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuro/transcript.h"

namespace vux::vuro {
namespace {

Transcript Texts(std::vector<std::string> texts) {
  Transcript t;
  double s = 0;
  for (auto& text : texts) {
    TranscriptSegment seg;
    seg.StartS = s;
    seg.EndS = s + 1;
    seg.Text = std::move(text);
    seg.Speaker = "S1";
    seg.Words = {{s, s + 1, "old"}};
    t.Segments.push_back(std::move(seg));
    s += 1;
  }
  return t;
}

TEST(transcriptReplaceRunes, Cases) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    bool whole, match;
    const char* want;
    int n;
  } cases[] = {
      {"cat concatenate cat.", "cat", "dog", true, false, "dog concatenate dog.", 2},
      {"3D and 3DX", "3D", "4K", true, true, "4K and 3DX", 1},
      {"Paris and PARIS", "paris", "Lyon", false, false, "Lyon and Lyon", 2},
      {"Paris and PARIS", "paris", "Lyon", false, true, "Paris and PARIS", 0},
      {"aaaa", "aa", "a", false, true, "aa", 2},        // a replacement is never scanned again
      {"x", "xy", "z", false, false, "x", 0},           // from longer than the text
      {"Ça va ÇA", "ça", "oui", false, false, "oui va oui", 2},  // non-ASCII simple lower-casing
      {"naïve naïveté", "naïve", "naive", true, false, "naive naïveté", 1},  // ï and é are letters
      {"um, um... ok", "um", "", true, false, ", ... ok", 2},  // empty To deletes
      {"über2über", "über", "x", true, false, "über2über", 0},  // digits are word characters
  };
  for (const auto& c : cases) {
    auto [text, n] = replaceRunes(c.text, c.from, c.to, c.whole, c.match);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.from;
    EXPECT_EQ(n, c.n) << c.text << " / " << c.from;
  }
}

TEST(transcriptReplaceRunes, InvalidUTF8) {
  // Untouched byte for byte without a match; rebuilt with U+FFFD with one.
  auto [same, n0] = replaceRunes("a\xff b", "zz", "y", false, false);
  EXPECT_EQ(same, "a\xff b");
  EXPECT_EQ(n0, 0);
  auto [rebuilt, n1] = replaceRunes("a\xff b", "b", "c", false, false);
  EXPECT_EQ(rebuilt, "a\xEF\xBF\xBD c");
  EXPECT_EQ(n1, 1);
}

TEST(transcriptReplaceEverywhere, RulesApplyInOrder) {
  Transcript t = Texts({"teh cat", "nothing here"});
  std::vector<ReplaceRule> rules = {{"teh", "the"}, {"the", "a"}};
  EXPECT_EQ(t.CountReplacements(rules), 1);  // counted on the unchanged texts
  EXPECT_EQ(t.ReplaceEverywhere(rules), 2);
  EXPECT_EQ(t.Segments[0].Text, "a cat");
  EXPECT_EQ(t.Segments[1].Text, "nothing here");
  // Only the text changes; speaker, times and words wait for Sanitize.
  EXPECT_EQ(t.Segments[0].Speaker, "S1");
  ASSERT_EQ(t.Segments[0].Words.size(), 1u);
  EXPECT_EQ(t.Segments[0].Words[0].Text, "old");
}

TEST(transcriptReplaceEverywhere, RefusedRuleKeepsEarlierChanges) {
  struct Case {
    std::vector<ReplaceRule> rules;
    const char* msg;
    int count;
  } cases[] = {
      {{{"cat", "dog"}, {" \t", "x"}}, "replace: `from` must not be empty", 2},
      {{{"cat", "dog"}, {std::string(201, 'a'), "x"}}, "replace: terms are limited to 200 characters", 2},
      {{{"cat", std::string(201, 'b')}}, "replace: terms are limited to 200 characters", 0},
      {{{"", "x"}, {"cat", "dog"}}, "replace: `from` must not be empty", 0},
  };
  for (auto& c : cases) {
    Transcript t = Texts({"cat", "the cat"});
    try {
      t.ReplaceEverywhere(c.rules);
      ADD_FAILURE() << "no error for " << c.msg;
    } catch (const ReplaceError& e) {
      EXPECT_EQ(e.message(), c.msg);
      EXPECT_EQ(e.Count, c.count);
      EXPECT_EQ(t.Segments[1].Text, c.count ? "the dog" : "the cat");
    }
  }
  // 200 characters (code points, not bytes) are accepted.
  Transcript t = Texts({"x"});
  std::string from;
  for (int i = 0; i < 200; ++i) from += "é";
  std::vector<ReplaceRule> ok = {{from, from}};
  EXPECT_EQ(t.ReplaceEverywhere(ok), 0);
  EXPECT_EQ(t.CountReplacements(std::vector<ReplaceRule>{{"", "x"}}), 0);
}

struct W {
  double s, e;
  std::string text;
};

std::vector<WordTiming> Words(std::vector<W> ws) {
  std::vector<WordTiming> out;
  for (auto& w : ws) out.push_back({w.s, w.e, w.text});
  return out;
}

void ExpectWords(const std::optional<std::vector<WordTiming>>& got, std::vector<W> want, const char* what) {
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(got->size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].Text, want[i].text) << what << " word " << i;
    EXPECT_DOUBLE_EQ((*got)[i].StartS, want[i].s) << what << " word " << i;
    EXPECT_DOUBLE_EQ((*got)[i].EndS, want[i].e) << what << " word " << i;
  }
}

TEST(transcriptRealignWords, Cases) {
  ExpectWords(RealignWords(Words({{0, 0.5, "hello"}, {1.0, 1.5, "world"}}), "Hello big world"),
              {{0, 0.5, "Hello"}, {0.5, 1.0, "big"}, {1.0, 1.5, "world"}}, "gap filled");
  ExpectWords(RealignWords(Words({{0, 1, "a"}, {1, 2, "c"}}), "a b c"),
              {{0, 0.7, "a"}, {0.7, 1.0, "b"}, {1, 2, "c"}}, "room taken from the previous word");
  ExpectWords(RealignWords(Words({{0, 1, "b"}}), "a b"), {{0, 0.3, "a"}, {0.3, 1, "b"}},
              "room taken from the next word");
  ExpectWords(RealignWords(Words({{0, 0.5, "the"}, {0.5, 1.0, "quick"}, {1.0, 1.5, "fox"}}), "the slow fox"),
              {{0, 0.5, "the"}, {0.5, 1.0, "slow"}, {1.0, 1.5, "fox"}}, "replacement takes the old time");
  ExpectWords(RealignWords(Words({{0, 0.5, "one"}, {0.5, 1.0, "two"}}), "one, two! three four"),
              {{0, 0.5, "one,"}, {0.5, 0.85, "two!"}, {0.85, 0.933, "three"}, {0.933, 1.0, "four"}},
              "tokens after the last pair share the room made at the end");
  ExpectWords(RealignWords(Words({{0, 1, "a"}, {1, 2, "b"}, {2, 3, "c"}, {3, 4, "d"}}), "a x c d"),
              {{0, 1, "a"}, {1, 2, "x"}, {2, 3, "c"}, {3, 4, "d"}}, "one for one");
  ExpectWords(RealignWords(Words({{0, 1, "a"}, {1, 2, "b"}, {2, 3, "c"}}), "a c"), {{0, 1, "a"}, {2, 3, "c"}},
              "a deleted word loses its time");

  // Not alignable.
  EXPECT_FALSE(RealignWords(Words({{0, 1, "x"}, {1, 2, "y"}, {2, 3, "z"}}), "x p q"));  // 1 pair of 3
  EXPECT_FALSE(RealignWords({}, "text"));
  EXPECT_FALSE(RealignWords(Words({{0, 1, "a"}}), " \t "));
}

TEST(transcriptRealignWords, PunctuationOnlyTokensNeverPair) {
  // "--" has an empty wordish form; it is spread like any new token.
  ExpectWords(RealignWords(Words({{0, 1, "yes"}, {2, 3, "no"}}), "yes -- no"),
              {{0, 1, "yes"}, {1, 2, "--"}, {2, 3, "no"}}, "dash");
}

TEST(transcriptRealignWords, StartsNeverDecrease) {
  // Old words out of order: the pairs keep their times, then the final pass
  // raises starts and ends.
  auto got = RealignWords(Words({{2, 3, "a"}, {1, 1.5, "b"}}), "a b");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].StartS, 2);
  EXPECT_EQ((*got)[1].EndS, 2);
}

// The pairing table is bounded: a huge segment is reported as not
// alignable instead of allocating (old + 1) x (tokens + 1) cells.
TEST(transcriptRealignWords, TableHasABudget) {
  std::vector<WordTiming> old;
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    old.push_back({i * 0.1, i * 0.1 + 0.1, "w" + std::to_string(i)});
    text += "w" + std::to_string(i) + " ";
  }
  EXPECT_FALSE(RealignWords(old, text));  // 5001 x 5001 cells is over the budget
  old.resize(1000);
  auto got = RealignWords(old, text);  // 1001 x 5001 is within it
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 5000u);
  EXPECT_EQ((*got)[999].StartS, old[999].StartS);
}

TEST(transcriptDistributeSpan, ProportionalToCharacters) {
  std::vector<WordTiming> words(2);
  std::vector<std::string> toks = {"a", "bcd"};
  distributeSpan(words, 0, 2, toks, 0, 1);
  EXPECT_EQ(words[0].StartS, 0);
  EXPECT_EQ(words[0].EndS, 0.25);
  EXPECT_EQ(words[1].StartS, 0.25);
  EXPECT_EQ(words[1].EndS, 1);
  EXPECT_EQ(words[1].Text, "bcd");

  // Characters are code points; the last word ends exactly at the span's end
  // and an inverted span collapses to its start.
  std::vector<WordTiming> three(3);
  std::vector<std::string> t3 = {"é", "ab", "c"};
  distributeSpan(three, 0, 3, t3, 1, 1.001);
  EXPECT_EQ(three[2].EndS, 1.001);
  std::vector<WordTiming> inv(1);
  distributeSpan(inv, 0, 1, std::vector<std::string>{"x"}, 5, 4);
  EXPECT_EQ(inv[0].StartS, 5);
  EXPECT_EQ(inv[0].EndS, 5);
}

TEST(transcriptLcsPairs, TiesSkipTheOldEntry) {
  std::vector<std::string> a = {"x", "", "y", "x"};
  std::vector<std::string> b = {"", "y", "x"};
  auto pairs = lcsPairs(a, b);
  ASSERT_TRUE(pairs);
  std::vector<std::pair<std::size_t, std::size_t>> want = {{2, 1}, {3, 2}};
  EXPECT_EQ(*pairs, want);
}

TEST(transcriptNormalizeWordish, Forms) {
  EXPECT_EQ(NormalizeWordish("Don't!"), "dont");
  EXPECT_EQ(NormalizeWordish("Ça va, 2x?"), "çava2x");
  EXPECT_EQ(NormalizeWordish("ΣΟΦΙΑ ٣"), "σοφια٣");  // simple one-to-one mapping; Arabic-Indic digit kept
  EXPECT_EQ(NormalizeWordish("\xff" "a"), "a");
}

}  // namespace
}  // namespace vux::vuro
