// Clip proposals repaired into clip specs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuro/proposals.h"

namespace vux::vuro {
namespace {

// n segments of `len` seconds each, texts "s0", "s1", ...
Transcript Even(int n, double len) {
  // Neighbouring segments share a boundary, so a run a..b lasts (b - a + 1) * len seconds with no
  // gaps. The expected times below rest on this: with Even(10, 6), segments 8..9 run from 48 to 60
  // s.
  Transcript t;
  for (int i = 0; i < n; ++i) {
    TranscriptSegment seg;
    seg.StartS = i * len;
    seg.EndS = (i + 1) * len;
    seg.Text = "s" + std::to_string(i);
    t.Segments.push_back(seg);
  }
  return t;
}

// Passing std::nullopt stands for an answer that left the field out, which the repair code must
// tell apart from index 0.
JSONClip Clip(std::optional<int64_t> s, std::optional<int64_t> e) {
  JSONClip c;
  c.StartSegment = s;
  c.EndSegment = e;
  return c;
}

JSONVisualClip VClip(std::optional<double> s, std::optional<double> e) {
  JSONVisualClip c;
  c.StartS = s;
  c.EndS = e;
  return c;
}

using Lines = std::vector<std::string>;

TEST(transcriptClipsToSpecs, RepairsAndDrops) {
  Transcript t = Even(10, 6);  // 60 s
  std::vector<JSONClip> clips = {
      Clip(8, 14),               // clamped to 8..9
      Clip(std::nullopt, 3),     // one-segment clip 3..3
      Clip(std::nullopt, std::nullopt),
      Clip(6, 5),                // swapped to 5..6
      Clip(0, 0),                // 6 s; fine, but...
      Clip(3, 4),                // shares 3 with clip 2
      Clip(-4, 0),               // clamped, then shares 0 with clip 5
  };
  // The three numbers are the requested count, the length cap and the minimum length. A count of 0
  // sets no limit that these clips reach, and a minimum of 0 falls back to 5 s, so the 6 s
  // one-segment clips survive.
  ClipSpecs got = ClipsToSpecs(clips, t, 0, 0, 0);
  ASSERT_EQ(got.Specs.size(), 4u);
  // Rank is the zero-based position in the input, while the warnings number clips from one. The
  // clip called "clip 4" in the warnings therefore has rank 3, and dropped clips leave gaps in the
  // ranks.
  EXPECT_EQ(got.Specs[0].Rank, 0);
  EXPECT_EQ(got.Specs[0].StartIdx, 8);
  EXPECT_EQ(got.Specs[0].EndIdx, 9);
  EXPECT_EQ(got.Specs[0].StartS, 48);
  EXPECT_EQ(got.Specs[0].EndS, 60);
  EXPECT_EQ(got.Specs[1].StartIdx, 3);
  EXPECT_EQ(got.Specs[1].EndIdx, 3);
  EXPECT_EQ(got.Specs[2].Rank, 3);
  EXPECT_EQ(got.Specs[2].StartIdx, 5);
  EXPECT_EQ(got.Specs[2].EndIdx, 6);
  EXPECT_EQ(got.Specs[3].Rank, 4);
  EXPECT_EQ(got.Warnings, (Lines{
                              "clip 1: clamped out-of-range segment indexes [8..14]",
                              "dropped clip 3: no segment indexes",
                              "clip 4: swapped an inverted range",
                              "dropped clip 6: overlaps a stronger clip",
                              "clip 7: clamped out-of-range segment indexes [-4..0]",
                              "dropped clip 7: overlaps a stronger clip",
                          }));
}

TEST(transcriptClipsToSpecs, TrimsAtSegmentBoundaries) {
  Transcript t = Even(6, 12);
  // The cap has a tolerance of a tenth: 45 * 1.1 = 49.5 s. Whole segments come off the end until
  // the clip fits, so the result may still exceed the nominal cap, as 48 s does here.
  ClipSpecs got = ClipsToSpecs(std::vector<JSONClip>{Clip(0, 5)}, t, 5, 45, 5);
  ASSERT_EQ(got.Specs.size(), 1u);
  EXPECT_EQ(got.Specs[0].EndIdx, 3);  // 72 s -> 60 s -> 48 s (under 49.5)
  EXPECT_EQ(got.Specs[0].Dur(), 48);
  EXPECT_EQ(got.Warnings, Lines{"clip 1: trimmed to 48s at a segment boundary (over the 45s cap)"});

  // A single segment longer than the cap is kept whole.
  Transcript one = Even(1, 100);
  // Trimming only cuts between segments and leaves at least one, so 100 s passes a 45 s cap
  // without a warning.
  got = ClipsToSpecs(std::vector<JSONClip>{Clip(0, 0)}, one, 5, 45, 5);
  EXPECT_EQ(got.Specs[0].Dur(), 100);
  EXPECT_TRUE(got.Warnings.empty());
}

// A clip dropped for its length does not use up the requested count. Clip 1 lasts 6 s and goes,
// clips 2 and 3 fill the two places, and the remaining two are reported as surplus even though
// they are long enough.
TEST(transcriptClipsToSpecs, CountAndShortClipsLeaveRankGaps) {
  Transcript t = Even(10, 6);
  std::vector<JSONClip> clips = {Clip(0, 0), Clip(2, 3), Clip(4, 5), Clip(6, 7), Clip(8, 9)};
  ClipSpecs got = ClipsToSpecs(clips, t, 2, 45, 10);
  ASSERT_EQ(got.Specs.size(), 2u);
  EXPECT_EQ(got.Specs[0].Rank, 1);
  EXPECT_EQ(got.Specs[1].Rank, 2);
  EXPECT_EQ(got.Warnings, (Lines{
                              "dropped clip 1: only 6.0s long (under the 10s minimum)",
                              "dropped clip 4: over the requested count of 2",
                              "dropped clip 5: over the requested count of 2",
                          }));
}

TEST(transcriptClipsToSpecs, CleansTitleHookAndKeywords) {
  Transcript t = Even(3, 10);
  t.Segments[0].Text = "We made a big deal today,";
  t.Segments[1].Text = "a really Big Deal!";
  JSONClip c = Clip(0, 1);
  c.Title = "  it's   the   title ";
  c.Hook = "line one\nline two";
  // Matching ignores case and punctuation but the proposed spelling is kept: "Really big" is found
  // in "really Big Deal!" and returned as written.
  c.Keywords = {"big deal", "today", "tomorrow", "Really big", "today really"};
  ClipSpecs got = ClipsToSpecs(std::vector<JSONClip>{c}, t, 0, 0, 0);
  ASSERT_EQ(got.Specs.size(), 1u);
  EXPECT_EQ(got.Specs[0].Title, "it\u2019s the title");
  EXPECT_EQ(got.Specs[0].Hook, "line one line two");
  // Checked against the clip's own text (both segments): "today really" is
  // not a run of consecutive words there, "tomorrow" is absent.
  EXPECT_EQ(got.Specs[0].Keywords, (Lines{"big deal", "today", "Really big"}));
}

TEST(transcriptClipsToSpecs, Failures) {
  Transcript empty;
  try {
    ClipsToSpecs(std::vector<JSONClip>{Clip(0, 0)}, empty, 0, 0, 0);
    FAIL();
  } catch (const ProposalError& e) {
    EXPECT_EQ(e.message(), "transcript has no segments");
    EXPECT_TRUE(e.Warnings.empty());
  }
  try {
    // When nothing survives, the exception carries the warnings gathered so far, so the caller can
    // still tell why each clip was dropped. The 5 s in the message is the default, as the minimum
    // passed is 0.
    ClipsToSpecs(std::vector<JSONClip>{Clip(0, 0), Clip(std::nullopt, std::nullopt)}, Even(3, 1), 0, 0, 0);
    FAIL();
  } catch (const ProposalError& e) {
    EXPECT_EQ(e.message(), "the model produced no usable clips");
    EXPECT_EQ(e.Warnings, (Lines{"dropped clip 1: only 1.0s long (under the 5s minimum)",
                                 "dropped clip 2: no segment indexes"}));
  }
  // An empty list of clips fails too, even with a usable transcript.
  EXPECT_THROW(ClipsToSpecs({}, Even(3, 10), 0, 0, 0), ProposalError);
}

TEST(transcriptVisualClipsToSpecs, RepairsAndDrops) {
  std::vector<JSONVisualClip> clips = {
      VClip(10, 20),
      VClip(20, 30),             // touching is fine
      VClip(std::nullopt, std::nullopt),
      VClip(100, 40),            // clamped to 60, swapped to 40..60
      VClip(35, 45),             // overlaps 40..60
      VClip(0, 9.25),            // 9.25 s: trimmed cap is 10 * 1.1; fine
      VClip(std::nullopt, 3),    // 3 - 10 -> clamped 0..3, too short
  };
  // Here 60 is the source length, 10 the cap and the last 0 the minimum, which again becomes 5 s.
  // Clip 7 also overlaps the kept 0..9.25 but is reported as too short, so length is checked
  // before overlap.
  ClipSpecs got = VisualClipsToSpecs(clips, 0, 60, 10, 0);
  ASSERT_EQ(got.Specs.size(), 4u);
  // Without segments to respect, the trim lands exactly on the cap: 40..60 becomes 40..50. Both
  // indexes are -1 because a visual clip refers to no transcript segment.
  EXPECT_EQ(got.Specs[2].StartS, 40);
  EXPECT_EQ(got.Specs[2].EndS, 50);
  EXPECT_EQ(got.Specs[2].StartIdx, -1);
  EXPECT_EQ(got.Specs[2].EndIdx, -1);
  EXPECT_EQ(got.Specs[3].Rank, 5);
  // Unlike segment indexes, times clamped to the source produce no warning: clip 4 reports its
  // swap and trim, but not the move from 100 to 60.
  EXPECT_EQ(got.Warnings, (Lines{
                              "dropped clip 3: no time range",
                              "clip 4: swapped an inverted range",
                              "clip 4: trimmed to 10s (over the 10s cap)",
                              "dropped clip 5: overlaps a stronger clip",
                              "dropped clip 7: only 3.0s long (under the 5s minimum)",
                          }));
}

TEST(transcriptVisualClipsToSpecs, ShortSources) {
  // Only a start: start + max, clamped to the source.
  ClipSpecs got = VisualClipsToSpecs(std::vector<JSONVisualClip>{VClip(20, std::nullopt)}, 0, 30, 0, 0);
  EXPECT_EQ(got.Specs[0].StartS, 20);
  EXPECT_EQ(got.Specs[0].EndS, 30);
  // min 5 over a 3 s source becomes 3: the whole source survives.
  got = VisualClipsToSpecs(std::vector<JSONVisualClip>{VClip(0, 3)}, 0, 3, 0, 5);
  EXPECT_EQ(got.Specs[0].Dur(), 3);
  // Between max and 1.1 x max stays as it is; times round to the millisecond.
  got = VisualClipsToSpecs(std::vector<JSONVisualClip>{VClip(0.00049, 10.5)}, 0, 30, 10, 0);
  EXPECT_EQ(got.Specs[0].StartS, 0);
  EXPECT_EQ(got.Specs[0].EndS, 10.5);
  EXPECT_TRUE(got.Warnings.empty());

  try {
    VisualClipsToSpecs(std::vector<JSONVisualClip>{VClip(0, 3)}, 0, 0, 0, 0);
    FAIL();
  } catch (const ProposalError& e) {
    EXPECT_EQ(e.message(), "source has no measurable duration");
  }
}

TEST(transcriptProposals, DecodesAnswersAndKeepsAbsenceApartFromZero) {
  // Keys match regardless of case, as END_SEGMENT shows. Comparing an optional with 0 fails when
  // it is empty, so the check on the first clip proves presence as well as value.
  JSONClips a = JSONClipsFromJSON(
      R"({"clips":[{"start_segment":0,"title":"T","keywords":["a"]},{"END_SEGMENT":4,"hook":"h"},{}]})");
  ASSERT_EQ(a.Clips.size(), 3u);
  EXPECT_EQ(a.Clips[0].StartSegment, 0);
  EXPECT_FALSE(a.Clips[0].EndSegment.has_value());
  EXPECT_EQ(a.Clips[1].EndSegment, 4);
  EXPECT_FALSE(a.Clips[2].StartSegment.has_value());
  // A fractional segment index is an error rather than being rounded, whereas the visual form
  // accepts fractional seconds.
  EXPECT_THROW(JSONClipsFromJSON(R"({"clips":[{"start_segment":1.5}]})"), Error);

  JSONVisualClips v = JSONVisualClipsFromJSON(R"({"clips":[{"start_s":0,"end_s":12.5}]})");
  ASSERT_EQ(v.Clips.size(), 1u);
  EXPECT_EQ(v.Clips[0].StartS, 0);
  EXPECT_EQ(v.Clips[0].EndS, 12.5);
}

// The limit is 40 characters before the ellipsis, so a cut title can reach 41. In the first case
// the 40th character is the space after "lazy"; the cut falls back to it and leaves 39 characters
// plus the ellipsis.
TEST(transcriptSanitizeTitle, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"The quick brown fox jumps over the lazy dog again", "The quick brown fox jumps over the lazy\u2026"},
      {std::string(41, 'x'), std::string(40, 'x') + "\u2026"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {"it's", "it\u2019s"},
      {" a\t\nb  ", "a b"},
      // The last space sits before the middle of the kept bytes: no cut back.
      {"ab " + std::string(45, 'c'), "ab " + std::string(37, 'c') + "\u2026"},
      // Characters, not bytes: 41 two-byte letters keep 40.
      {[] { std::string s; for (int i = 0; i < 41; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s + "\u2026"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTitle(c.in), c.want) << c.in;
}

TEST(transcriptSanitizeWhy, CutsAt140) {
  // The loop stops at 200 bytes, 40 copies of five. The first 140 hold 28 whole copies, which puts
  // the last space at byte 139.
  std::string words;
  while (words.size() < 200) words += "word ";
  std::string got = sanitizeWhy(words);
  EXPECT_EQ(got, words.substr(0, 139) + "\u2026");  // cut at the space at byte 139
  EXPECT_EQ(sanitizeWhy("  two\n lines "), "two lines");
}

TEST(transcriptFilterKeywords, Cases) {
  using L = std::vector<std::string>;
  EXPECT_EQ(FilterKeywords(L{"cat"}, "concatenate", true), L{});
  // Duplicates are found after case and punctuation are ignored, and the first spelling wins. With
  // the last argument false the text is not consulted, so an empty one does no harm.
  EXPECT_EQ(FilterKeywords(L{"Big Deal", "big deal!"}, "", false), L{"Big Deal"});
  // Four words, 41 characters, or nothing but punctuation each rule a keyword out; the survivor
  // has its white space collapsed.
  EXPECT_EQ(FilterKeywords(L{"one two three four", std::string(41, 'k'), "  spaced \t out ", "!!!"}, "", false),
            L{"spaced out"});
  L nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("k" + std::to_string(i));
  L got = FilterKeywords(nine, "", false);
  // At most eight keywords are kept, in input order, so k9 is the one lost.
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), "k8");
  // Checked keywords must appear as whole consecutive words.
  EXPECT_EQ(FilterKeywords(L{"New York", "york city", "new", "City!"}, "I love New-York city, truly", true),
            L{"City!"});
  EXPECT_EQ(FilterKeywords(L{"love new"}, "I love new york", true), L{"love new"});
  // When checking is on, an empty text contains no words and the keyword is dropped.
  EXPECT_EQ(FilterKeywords(L{"x"}, "", true), L{});
}

}  // namespace
}  // namespace vux::vuro
