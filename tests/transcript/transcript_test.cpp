// The transcript record: cleaning, JSON, slicing and range arithmetic.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuro/transcript.h"

namespace vux::vuro {
namespace {

// Words are optional here, so tests that do not look at word timings leave the list empty.
TranscriptSegment Seg(double s, double e, std::string text, std::vector<WordTiming> words = {}) {
  TranscriptSegment seg;
  seg.StartS = s;
  seg.EndS = e;
  seg.Text = std::move(text);
  seg.Words = std::move(words);
  return seg;
}

// The count returned is the number of segments dropped. Of the seven, three go at a duration of
// 10: the one that starts at 10, the one with blank text and the one from 5 to 5. The others are
// clamped into 0..10, so -1 becomes 0 and 12 becomes 10, and are then sorted by start.
TEST(transcriptSanitize, ClampsDropsAndSorts) {
  Transcript t;
  t.Segments = {
      Seg(9.5, 12, "late"),   Seg(10, 11, "past the end"), Seg(-1, 2, "early"), Seg(3, 4, "   "),
      Seg(5, 5, "empty span"), Seg(1, 2, "same start A"), Seg(1, 3, "same start B"),
  };
  EXPECT_EQ(t.Sanitize(10), 3);
  ASSERT_EQ(t.Segments.size(), 4u);
  EXPECT_EQ(t.Segments[0].Text, "early");
  EXPECT_EQ(t.Segments[0].StartS, 0);
  EXPECT_EQ(t.Segments[1].Text, "same start A");  // stable for equal starts
  EXPECT_EQ(t.Segments[2].Text, "same start B");
  EXPECT_EQ(t.Segments[3].Text, "late");
  EXPECT_EQ(t.Segments[3].EndS, 10);

  // Without a duration nothing is clamped at the end.
  Transcript u;
  u.Segments = {Seg(100, 200, "x")};
  // A duration of 0 means that the length is not known, so it must not be taken as an end limit,
  // which would drop this segment.
  EXPECT_EQ(u.Sanitize(0), 0);
  EXPECT_EQ(u.Segments[0].EndS, 200);
}

// Words that do not spell the segment text, compared without case or punctuation, are first
// realigned to it; then their times are checked and clamped. For "Hello big world" with only hello
// 0..0.5 and world 1.0..1.5, the missing token "big" takes the gap 0.5..1.0 between its
// neighbours.
TEST(transcriptSanitize, Words) {
  struct Case {
    const char* what;
    TranscriptSegment seg;
    // An empty list means that the segment stays but loses all its word timings, not just the bad
    // one.
    std::vector<WordTiming> want;
  } cases[] = {
      {"blank word loses all", Seg(0, 3, "a", {{0, 1, "a"}, {1, 2, ""}}), {}},
      // Here the words do not spell the text, so they are realigned first and
      // the blank word is replaced by the token "b".
      {"blank word realigned", Seg(0, 3, "a b", {{0, 1, "a"}, {1, 2, ""}}), {{0, 1, "a"}, {1, 2, "b"}}},
      {"inverted word loses all", Seg(0, 3, "a b", {{0, 1, "a"}, {2, 1.5, "b"}}), {}},
      {"start raised to the previous start and end cut to the segment",
       Seg(1, 3, "a b c", {{0.5, 1.5, "a"}, {1.2, 2, "b"}, {2.5, 4, "c"}}),
       {{1, 1.5, "a"}, {1.2, 2, "b"}, {2.5, 3, "c"}}},
      {"word before the previous clamped start",
       Seg(0, 5, "x y", {{2, 3, "x"}, {1, 2.5, "y"}}),
       {{2, 3, "x"}, {2, 2.5, "y"}}},
      {"matching ignores case and punctuation", Seg(0, 2, "Don't stop!", {{0, 1, "dont"}, {1, 2, "STOP"}}),
       {{0, 1, "dont"}, {1, 2, "STOP"}}},
      {"edited text realigns", Seg(0, 1.5, "Hello big world", {{0, 0.5, "hello"}, {1.0, 1.5, "world"}}),
       {{0, 0.5, "Hello"}, {0.5, 1.0, "big"}, {1.0, 1.5, "world"}}},
      {"unalignable text drops the words", Seg(0, 3, "p q r", {{0, 1, "x"}, {1, 2, "y"}}), {}},
  };
  for (auto& c : cases) {
    Transcript t;
    t.Segments = {c.seg};
    // With duration 0 the limits come from the segment alone: in a segment of 1..3, a word of
    // 2.5..4 ends at 3.
    t.Sanitize(0);
    ASSERT_EQ(t.Segments.size(), 1u) << c.what;
    const auto& got = t.Segments[0].Words;
    // Has to stop the test on a mismatch, because the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Text, c.want[i].Text) << c.what;
      EXPECT_DOUBLE_EQ(got[i].StartS, c.want[i].StartS) << c.what << " word " << i;
      EXPECT_DOUBLE_EQ(got[i].EndS, c.want[i].EndS) << c.what << " word " << i;
    }
  }
}

// Compared byte for byte, so key order, indentation and escapes are all fixed. An empty speaker or
// word list is left out of its segment. Writing does not clean: the word that ends at 1e-7, before
// its start at 0.1, goes out as given.
TEST(transcriptJSON, Form) {
  Transcript t;
  t.Language = "en";
  t.Segments = {Seg(0.1, 2, "a <b> & c", {{0.1, 1e-7, "a"}}), Seg(3, 4.5, "d")};
  t.Segments[1].Speaker = "S2";
  EXPECT_EQ(t.ToJSON(),
            "{\n"
            "  \"language\": \"en\",\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"start_s\": 0.1,\n"
            "      \"end_s\": 2,\n"
            "      \"text\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "      \"words\": [\n"
            "        {\n"
            "          \"start_s\": 0.1,\n"
            "          \"end_s\": 1e-7,\n"
            "          \"text\": \"a\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"start_s\": 3,\n"
            "      \"end_s\": 4.5,\n"
            "      \"speaker\": \"S2\",\n"
            "      \"text\": \"d\"\n"
            "    }\n"
            "  ]\n"
            "}");
  Transcript back = TranscriptFromJSON(t.ToJSON());
  EXPECT_EQ(back.Language, "en");
  ASSERT_EQ(back.Segments.size(), 2u);
  EXPECT_EQ(back.Segments[0].Text, "a <b> & c");
  EXPECT_EQ(back.Segments[0].Words[0].EndS, 1e-7);
  EXPECT_EQ(back.Segments[1].Speaker, "S2");
}

TEST(transcriptJSON, NullSegmentsAndBadTimes) {
  Transcript t;
  t.Segments = {Seg(0, 1, "x")};
  // The clip 5..6 misses the only segment at 0..1. A list without segments is written as null, not
  // as [], and the empty language is left out; reading takes null and a missing key alike as no
  // segments.
  Transcript none = t.SliceForClip(5, 6);
  EXPECT_EQ(none.ToJSON(), "{\n  \"segments\": null\n}");
  EXPECT_TRUE(TranscriptFromJSON(R"({"segments":null})").Segments.empty());
  EXPECT_TRUE(TranscriptFromJSON(R"({"language":"de"})").Segments.empty());

  // JSON has no form for NaN, so writing has to fail rather than produce text that no reader
  // accepts.
  t.Segments[0].EndS = std::nan("");
  EXPECT_THROW(t.ToJSON(), Error);
  EXPECT_THROW(TranscriptFromJSON(R"({"segments":[{"start_s":"1"}]})"), Error);
}

TEST(transcriptSliceForRanges, RetimesOntoTheOutput) {
  Transcript t;
  t.Language = "fr";
  t.Segments = {Seg(5, 9, "before"), Seg(18, 32, "across", {{18, 19, "a"}, {19.5, 31, "b"}, {31, 32, "c"}}),
                Seg(35, 36, "inside"), Seg(40, 41, "touching end")};
  t.Segments[1].Speaker = "Ann";
  std::vector<Range> ranges = {{30, 40}, {10, 20}};  // merged and sorted first
  // Sorted, the ranges are 10..20 and 30..40. The first maps to output 0..10; the second starts
  // 0.5 early, at 9.5. "across" (18..32) meets both and is split into 18..20, giving 8..10, and
  // 30..32, giving 9.5..11.5. "before" lies outside, and "touching end" only meets 40, which is no
  // overlap.
  Transcript s = t.SliceForRanges(ranges, 0.5);
  EXPECT_EQ(s.Language, "fr");
  ASSERT_EQ(s.Segments.size(), 3u);
  EXPECT_EQ(s.Segments[0].Text, "across");
  EXPECT_EQ(s.Segments[0].Speaker, "Ann");
  EXPECT_EQ(s.Segments[0].StartS, 8);
  EXPECT_EQ(s.Segments[0].EndS, 10);
  // Words are cut by the same range as their segment: c (31..32) has no part in 10..20, so only a
  // and b remain.
  ASSERT_EQ(s.Segments[0].Words.size(), 2u);
  EXPECT_EQ(s.Segments[0].Words[0].StartS, 8);  // a: 18..19 -> 8..9
  EXPECT_EQ(s.Segments[0].Words[1].StartS, 9.5);
  EXPECT_EQ(s.Segments[0].Words[1].EndS, 10);  // b cut at the range end
  EXPECT_EQ(s.Segments[1].Text, "across");
  EXPECT_EQ(s.Segments[1].StartS, 9.5);
  EXPECT_EQ(s.Segments[1].EndS, 11.5);
  // b appears in both pieces, since 19.5..31 spans the gap; here its part 30..31 becomes
  // 9.5..10.5.
  ASSERT_EQ(s.Segments[1].Words.size(), 2u);  // b and c
  EXPECT_EQ(s.Segments[1].Words[0].StartS, 9.5);
  EXPECT_EQ(s.Segments[1].Words[1].EndS, 11.5);
  EXPECT_EQ(s.Segments[2].Text, "inside");
  EXPECT_EQ(s.Segments[2].StartS, 14.5);
  EXPECT_EQ(s.Segments[2].EndS, 15.5);
  // The input is unchanged.
  EXPECT_EQ(t.Segments[1].StartS, 18);
  EXPECT_EQ(t.Segments[1].Words.size(), 3u);
}

TEST(transcriptSliceForRanges, ClipAndRounding) {
  Transcript t;
  t.Segments = {Seg(1.00049, 2.0004, "x"), Seg(2.5, 3, "y")};
  // Times are rounded to milliseconds after the shift, so 1.00049 - 1 gives 0 and 2.0004 - 1 gives
  // 1. The exact comparison with 1.7 below depends on this too, as 2.7 - 1 in doubles is not quite
  // 1.7.
  Transcript c = t.SliceForClip(1, 2.7);
  ASSERT_EQ(c.Segments.size(), 2u);
  EXPECT_EQ(c.Segments[0].StartS, 0);
  EXPECT_EQ(c.Segments[0].EndS, 1);
  EXPECT_EQ(c.Segments[1].StartS, 1.5);
  EXPECT_EQ(c.Segments[1].EndS, 1.7);
  // Overlap larger than a range pushes the start below 0; it is raised.
  Transcript o;
  o.Segments = {Seg(0, 1, "a"), Seg(10, 11, "b")};
  std::vector<Range> ranges = {{0, 1}, {10, 11}};
  // The second range would start at 1 - 2 = -1, putting "b" at -1..0. Raising the start leaves
  // 0..0, and the segment is kept even with no length.
  Transcript s = o.SliceForRanges(ranges, 2);
  ASSERT_EQ(s.Segments.size(), 2u);
  EXPECT_EQ(s.Segments[1].StartS, 0);
  EXPECT_EQ(s.Segments[1].EndS, 0);
}

TEST(transcriptRanges, MergeAndSubtract) {
  auto eq = [](const std::vector<Range>& got, std::vector<Range> want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Start, want[i].Start) << i;
      EXPECT_EQ(got[i].End, want[i].End) << i;
    }
  };
  // Ranges that only touch are joined: 1..5 and 5..8 share the point 5.
  eq(MergeRanges(std::vector<Range>{{5, 8}, {1, 5}, {7, 9}}), {{1, 9}});
  // A range inside another must not pull the end back: 0..1 followed by 0.5..0.7 still ends at 1.
  eq(MergeRanges(std::vector<Range>{{3, 4}, {0, 1}, {0.5, 0.7}}), {{0, 1}, {3, 4}});
  eq(MergeRanges({}), {});
  // The 0.05 s limit applies to the pieces kept, not to the cuts: the last cut takes only 0.03 s
  // from the range and still counts.
  eq(SubtractRanges(std::vector<Range>{{0, 10}}, std::vector<Range>{{2, 3}, {9.97, 12}}), {{0, 2}, {3, 9.97}});
  // Keep ranges keep their order and are not merged; a piece of exactly
  // 0.05 s is dropped.
  eq(SubtractRanges(std::vector<Range>{{20, 30}, {0, 0.05}, {0, 10}}, std::vector<Range>{{4, 6}, {5, 25}}),
     {{25, 30}, {0, 4}});
  eq(SubtractRanges(std::vector<Range>{{1, 2}}, {}), {{1, 2}});
  EXPECT_EQ((Range{2, 5}).Dur(), 3);
}

TEST(transcriptWithoutSpeakers, CopyWithoutLabels) {
  Transcript t;
  t.Language = "en";
  t.Segments = {Seg(0, 1, "x")};
  t.Segments[0].Speaker = "Ann";
  // The labels are cleared on a copy, so the source transcript still has them afterwards.
  Transcript n = t.WithoutSpeakers();
  EXPECT_EQ(n.Language, "en");
  EXPECT_EQ(n.Segments[0].Speaker, "");
  EXPECT_EQ(t.Segments[0].Speaker, "Ann");
}

}  // namespace
}  // namespace vux::vuro
