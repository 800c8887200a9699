// The model's edit operations repaired into an edit document: every repair
// with its note, the caps and their victims, titles, the transition, grade,
// normalize and fades, the two refusals, and that the result prints, parses
// and prints again unchanged.
#include <gtest/gtest.h>

#include "vuro/docs/ops.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using Notes = std::vector<std::string>;

// n back-to-back segments of 2 s: segment i runs from 2i to 2i + 2, so the
// range a..b lasts 2 (b - a + 1) seconds.
Transcript segments(int n) {
  Transcript t;
  for (int i = 0; i < n; i++) t.Segments.push_back({2.0 * i, 2.0 * i + 2, "", "s" + std::to_string(i), {}});
  return t;
}

JSONOp cut(std::optional<int64_t> a, std::optional<int64_t> b, std::string why = "") {
  JSONOp op;
  op.Op = "cut";
  op.StartSegment = a;
  op.EndSegment = b;
  op.Why = std::move(why);
  return op;
}

JSONOp title(std::string content, std::optional<int64_t> anchor) {
  JSONOp op;
  op.Op = "text";
  op.Content = std::move(content);
  op.AnchorSegment = anchor;
  return op;
}

JSONOp kind(std::string name) {
  JSONOp op;
  op.Op = std::move(name);
  return op;
}

// The cut ranges of a document as segment times, with their comments.
struct Kept {
  double start, end;
  std::string why;
  bool operator==(const Kept&) const = default;
};
std::vector<Kept> kept(const Doc& d) {
  std::vector<Kept> out;
  for (const Op& op : d.Ops)
    if (const auto* c = std::get_if<CutOp>(&op)) out.push_back({c->Start, c->End, c->Comment});
  return out;
}

template <typename T>
std::vector<T> opsOf(const Doc& d) {
  std::vector<T> out;
  for (const Op& op : d.Ops)
    if (const auto* o = std::get_if<T>(&op)) out.push_back(*o);
  return out;
}

OpsDoc run(std::vector<JSONOp> ops, int n = 60, int maxCuts = 0, double target = 0, int maxTitles = 0) {
  return OpsToDoc(JSONOps{std::move(ops)}, segments(n), "/media/talk.mp4", maxCuts, maxTitles, target);
}

TEST(OpsToDoc, CutRepairs) {
  struct Case {
    const char* name;
    std::vector<JSONOp> ops;
    std::vector<Kept> want;
    Notes notes;
  } cases[] = {
      {"only the end: a one-segment cut, no note", {cut(std::nullopt, 4)}, {{8, 10, ""}}, {}},
      {"only the start", {cut(7, std::nullopt)}, {{14, 16, ""}}, {}},
      {"neither index", {cut(std::nullopt, std::nullopt), cut(1, 2)}, {{2, 6, ""}},
       {"dropped a cut op with no segment indexes"}},
      {"out of range both ways", {cut(-3, 99)}, {{0, 120, ""}},
       {"clamped out-of-range cut segment indexes [-3..99]"}},
      {"inverted", {cut(9, 5)}, {{10, 20, ""}}, {"swapped an inverted cut range"}},
      {"clamped, then swapped", {cut(70, 58)}, {{116, 120, ""}},
       {"clamped out-of-range cut segment indexes [70..58]", "swapped an inverted cut range"}},
      {"overlap merges with one note", {cut(5, 9, "first"), cut(9, 12, "second")}, {{10, 26, "first"}},
       {"merged overlapping cut ranges"}},
      {"adjoining ranges stay apart", {cut(5, 8), cut(9, 12)}, {{10, 18, ""}, {18, 26, ""}}, {}},
      {"a range inside another keeps the outer end", {cut(2, 10, "outer"), cut(3, 4, "inner")}, {{4, 22, "outer"}},
       {"merged overlapping cut ranges"}},
      {"sorted by first segment", {cut(20, 21, "late"), cut(1, 2, "early")}, {{2, 6, "early"}, {40, 44, "late"}},
       {}},
      // Equal starts keep answer order, so the first reason given survives.
      {"equal starts merge in answer order", {cut(7, 8, "b"), cut(1, 1, "a"), cut(7, 9, "c")},
       {{2, 4, "a"}, {14, 20, "b"}}, {"merged overlapping cut ranges"}},
      {"each fold is one note", {cut(1, 5), cut(2, 3), cut(4, 8)}, {{2, 18, ""}},
       {"merged overlapping cut ranges", "merged overlapping cut ranges"}},
      {"other op kinds and casings are ignored", {kind("Cut"), kind("zoom"), cut(0, 0), kind("")}, {{0, 2, ""}}, {}},
  };
  for (const Case& c : cases) {
    OpsDoc d = run(c.ops);
    EXPECT_EQ(kept(d.Document), c.want) << c.name;
    EXPECT_EQ(d.Notes, c.notes) << c.name;
  }
}

TEST(OpsToDoc, ReasonsAreCleanedToOneLine) {
  // 200 characters whose last space within the first 140 lies before
  // their middle: cut at 140.
  const std::string early = std::string(50, 'a') + " " + std::string(149, 'b');
  // The last space at or after the middle: cut there.
  const std::string late = std::string(100, 'a') + " " + std::string(99, 'b');
  // Counted in characters, not bytes: 150 two-byte letters.
  std::string wide;
  for (int i = 0; i < 150; i++) wide += "\u00e9";
  OpsDoc d = run({cut(0, 0, "  two\n lines\t here "), cut(2, 2, early), cut(4, 4, " \n\t "), cut(6, 6, late),
                  cut(8, 8, wide)});
  std::vector<Kept> k = kept(d.Document);
  ASSERT_EQ(k.size(), 5u);
  EXPECT_EQ(k[0].why, "two lines here");
  EXPECT_EQ(k[1].why, early.substr(0, 140) + "\u2026");
  EXPECT_EQ(k[2].why, "");
  EXPECT_EQ(k[3].why, std::string(100, 'a') + "\u2026");
  EXPECT_EQ(k[4].why, wide.substr(0, 280) + "\u2026");
  // Nothing of a reason can start a statement of its own.
  EXPECT_EQ(PrintDoc(d.Document).find("\nhere"), std::string::npos);
}

TEST(OpsToDoc, SegmentCapDropsRangesWithoutReasonFirst) {
  // Only the longest range lacks a reason: it goes although it is longest.
  OpsDoc d = run({cut(0, 1, "a"), cut(10, 19), cut(30, 32, "c")}, 60, 2);
  EXPECT_EQ(kept(d.Document), (std::vector<Kept>{{0, 4, "a"}, {60, 66, "c"}}));
  EXPECT_EQ(d.Notes, (Notes{"dropped cut [10..19] (over the segment cap)"}));

  // All with reasons: the shortest, the earliest on ties; the others keep
  // their order.
  d = run({cut(0, 2, "a"), cut(10, 10, "b"), cut(20, 25, "c"), cut(30, 30, "d")}, 60, 2);
  EXPECT_EQ(kept(d.Document), (std::vector<Kept>{{0, 6, "a"}, {40, 52, "c"}}));
  EXPECT_EQ(d.Notes, (Notes{"dropped cut [10..10] (over the segment cap)", "dropped cut [30..30] (over the segment cap)"}));

  // A cap of 0 or below means none.
  EXPECT_EQ(kept(run({cut(0, 0), cut(2, 2), cut(4, 4)}, 60, 0).Document).size(), 3u);
  EXPECT_EQ(kept(run({cut(0, 0), cut(2, 2), cut(4, 4)}, 60, -1).Document).size(), 3u);
}

TEST(OpsToDoc, TargetCapAllowsAQuarterOverAndKeepsTheLastRange) {
  // 40 s + 30 s = 70 s is within 125 % of 60 s: nothing goes.
  OpsDoc d = run({cut(0, 19, "a"), cut(30, 44, "b")}, 60, 0, 60);
  EXPECT_EQ(kept(d.Document).size(), 2u);
  EXPECT_TRUE(d.Notes.empty());
  // 40 s + 40 s against 20 s: the earlier of two equal ranges goes, and the
  // last stays although 40 s is still over 25 s.
  d = run({cut(0, 19, "a"), cut(30, 49, "b")}, 60, 0, 20);
  EXPECT_EQ(kept(d.Document), (std::vector<Kept>{{60, 100, "b"}}));
  EXPECT_EQ(d.Notes, (Notes{"dropped cut [0..19] (over the target duration)"}));
  // Exactly 125 % is allowed: 4 + 6 + 40 s against 40 s keeps all three.
  d = run({cut(0, 1), cut(5, 7, "x"), cut(10, 29, "y")}, 60, 0, 40);
  EXPECT_EQ(kept(d.Document).size(), 3u);
  // It stops as soon as the length fits: 50 s against 37 s (46.25 s allowed)
  // drops only the 4 s range without a reason.
  d = run({cut(0, 1), cut(5, 7, "x"), cut(10, 29, "y")}, 60, 0, 37);
  EXPECT_EQ(kept(d.Document).size(), 2u);
  EXPECT_EQ(d.Notes, (Notes{"dropped cut [0..1] (over the target duration)"}));
  // Segment cap first, then the length, notes in that order.
  d = run({cut(0, 9, "a"), cut(10, 10, "b"), cut(20, 29, "c")}, 60, 2, 10);
  EXPECT_EQ(d.Notes, (Notes{"dropped cut [10..10] (over the segment cap)", "dropped cut [0..9] (over the target duration)"}));
}

TEST(OpsToDoc, Refusals) {
  try {
    OpsToDoc(JSONOps{{cut(0, 0)}}, Transcript{}, "x.mp4", 0, 0, 0);
    FAIL();
  } catch (const ProposalError& e) {
    EXPECT_STREQ(e.what(), "transcript has no segments");
    EXPECT_TRUE(e.Warnings.empty());
  }
  struct Case {
    std::vector<JSONOp> ops;
    Notes notes;
  } cases[] = {
      {{}, {}},
      {{title("Only a title", 0), kind("fade_in")}, {}},
      {{cut(std::nullopt, std::nullopt), cut(std::nullopt, std::nullopt)},
       {"dropped a cut op with no segment indexes", "dropped a cut op with no segment indexes"}},
  };
  for (const Case& c : cases) {
    try {
      run(c.ops);
      ADD_FAILURE() << c.ops.size();
    } catch (const ProposalError& e) {
      EXPECT_STREQ(e.what(), "the model produced no usable cut ranges");
      EXPECT_EQ(e.Warnings, c.notes);  // the notes gathered so far come with it
    }
  }
}

TEST(OpsToDoc, Transition) {
  auto transition = [](std::string type, double dur) {
    JSONOp op = kind("transition");
    op.Type = std::move(type);
    op.DurationS = dur;
    return op;
  };
  struct Case {
    JSONOp op;
    std::optional<TransitionOp> want;
    Notes notes;
  } cases[] = {
      {transition("XFADE", 0), TransitionOp{0, "xfade", 0.5}, {}},
      {transition("cut", 1), TransitionOp{0, "cut", 0}, {}},
      {transition("wipe", 9), TransitionOp{0, "wipe", 2}, {}},
      {transition("push", 0.01), TransitionOp{0, "push", 0.1}, {}},
      {transition("snap-zoom", 0.33333), TransitionOp{0, "snap-zoom", 0.333}, {}},
      {transition("fadeblack", -1), TransitionOp{0, "fadeblack", 0.5}, {}},
      {transition("card-deal", 0.5), std::nullopt, {"dropped unknown transition type \"card-deal\""}},
      {transition("Dissolve", 0.5), std::nullopt, {"dropped unknown transition type \"Dissolve\""}},
      {transition("", 0.5), std::nullopt, {"dropped unknown transition type \"\""}},
  };
  for (const Case& c : cases) {
    // Only the first transition counts; a later one is ignored silently.
    OpsDoc d = run({cut(0, 1), cut(4, 5), c.op, transition("fadeblack", 1), transition("bogus", 1)});
    std::vector<TransitionOp> got = opsOf<TransitionOp>(d.Document);
    EXPECT_EQ(got.size(), c.want ? 1u : 0u) << c.op.Type;
    if (c.want && !got.empty()) {
      EXPECT_EQ(got[0], *c.want) << c.op.Type;
    }
    EXPECT_EQ(d.Notes, c.notes) << c.op.Type;
  }
}

TEST(OpsToDoc, Titles) {
  JSONOp styled = title("Styled", 12);
  styled.Pos = "TOP-Left";
  styled.Size = 1000;
  styled.DurationS = 40;
  JSONOp tiny = title("Tiny", 11);
  tiny.Pos = "middle";
  tiny.Size = -4;
  tiny.DurationS = 0.1;
  // Only range 10..20; titles in answer order, not time order.
  OpsDoc d = run({cut(10, 20, "r"), title("Late", 18), styled, tiny, title("Fourth", 15)});
  std::vector<TextOp> texts = opsOf<TextOp>(d.Document);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], (TextOp{0, "Late", 36, true, 3, "bottom", 48, "white", ""}));
  EXPECT_EQ(texts[1], (TextOp{0, "Styled", 24, true, 15, "top-left", 300, "white", ""}));
  EXPECT_EQ(texts[2], (TextOp{0, "Tiny", 22, true, 0.5, "bottom", 8, "white", ""}));
  EXPECT_EQ(d.Notes, (Notes{"dropped extra text \"Fourth\" (over the 3-title cap)"}));

  // Anchors: outside every range moves to the nearest boundary (the note
  // names the anchor as given); clamped into the transcript silently.
  d = run({cut(10, 20), title("Far", 40), title("Below", -5), title("Between", 25)}, 60);
  texts = opsOf<TextOp>(d.Document);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].At, 40);  // segment 20
  EXPECT_EQ(texts[1].At, 20);  // segment 10
  EXPECT_EQ(texts[2].At, 40);
  EXPECT_EQ(d.Notes, (Notes{"moved title \"Far\" into the nearest kept range (anchor segment 40 \u2192 20)",
                            "moved title \"Below\" into the nearest kept range (anchor segment -5 \u2192 10)",
                            "moved title \"Between\" into the nearest kept range (anchor segment 25 \u2192 20)"}));
  d = run({cut(0, 3), title("Start", -5)});
  EXPECT_EQ(opsOf<TextOp>(d.Document)[0].At, 0);
  EXPECT_TRUE(d.Notes.empty());
  // Between two ranges at equal distance the earlier candidate wins: the
  // first range's end comes before the second range's start.
  d = run({cut(0, 4), cut(8, 9), title("Mid", 6)});
  EXPECT_EQ(opsOf<TextOp>(d.Document)[0].At, 8);  // segment 4

  // Text repairs: flattened, apostrophes curled, missing parts dropped.
  d = run({cut(0, 5), title("It's\r\nthe  'best'\npart", 1), title(" \n ", 1), title("No anchor", std::nullopt),
           title("Plain", 2)},
          60, 0, 0, 2);
  texts = opsOf<TextOp>(d.Document);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "It\u2019s the \u2019best\u2019 part");
  EXPECT_EQ(d.Notes, (Notes{"flattened a multi-line title to one line",
                            "replaced straight apostrophes in a title with \u2019 (drawtext limitation)",
                            "dropped a text op with no content or anchor", "dropped a text op with no content or anchor"}));
  // Over a cap of 1, a dropped multi-line title is reported flattened and
  // then dropped under its collapsed text, apostrophe still straight.
  d = run({cut(0, 5), title("One", 1), title("Two's\nlines", 2)}, 60, 0, 0, 1);
  EXPECT_EQ(d.Notes, (Notes{"flattened a multi-line title to one line",
                            "dropped extra text \"Two's lines\" (over the 1-title cap)"}));
}

TEST(OpsToDoc, GradeNormalizeAndFades) {
  auto grade = [](std::optional<double> e, std::optional<double> b, std::optional<double> c,
                  std::optional<double> s) {
    JSONOp op = kind("grade");
    op.Exposure = e;
    op.Brightness = b;
    op.Contrast = c;
    op.Saturation = s;
    return op;
  };
  struct Case {
    const char* name;
    std::vector<JSONOp> ops;
    std::vector<GradeParam> want;  // empty: no grade op
  } cases[] = {
      {"identity never replaces an earlier value", {grade(0.5, {}, {}, {}), grade(0, {}, {}, {})}, {{"exposure", 0.5}}},
      {"a later value replaces in place", {grade(0.5, {}, 1.2, {}), grade(-1, {}, {}, 2)},
       {{"exposure", -1}, {"contrast", 1.2}, {"saturation", 2}}},
      {"clamped into range", {grade(-9, 4, 7, -1)}, {{"exposure", -3}, {"brightness", 1}, {"contrast", 3}, {"saturation", 0}}},
      {"saturation 1 sets nothing", {grade({}, {}, {}, 1)}, {}},
      {"all identity: no grade op", {grade(0, 0, 1, 1)}, {}},
      {"a grade op with nothing set", {grade({}, {}, {}, {})}, {}},
  };
  for (Case& c : cases) {
    std::vector<JSONOp> ops = {cut(0, 1)};
    ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    OpsDoc d = run(ops);
    std::vector<GradeOp> g = opsOf<GradeOp>(d.Document);
    if (c.want.empty()) {
      EXPECT_TRUE(g.empty()) << c.name;
    } else {
      ASSERT_EQ(g.size(), 1u) << c.name;
      EXPECT_EQ(g[0].Params, c.want) << c.name;
    }
    EXPECT_TRUE(d.Notes.empty()) << c.name;
  }

  JSONOp loud = kind("normalize");
  loud.Target = -50;
  OpsDoc d = run({cut(0, 1), kind("normalize"), loud});
  std::vector<NormalizeOp> n = opsOf<NormalizeOp>(d.Document);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0], (NormalizeOp{0, -16, false, -1.5, false}));
  d = run({cut(0, 1), loud});
  EXPECT_EQ(opsOf<NormalizeOp>(d.Document)[0], (NormalizeOp{0, -36, true, -1.5, false}));
  loud.Target = 0;  // present: set, and clamped
  d = run({cut(0, 1), loud});
  EXPECT_EQ(opsOf<NormalizeOp>(d.Document)[0], (NormalizeOp{0, -8, true, -1.5, false}));

  JSONOp longOut = kind("fade_out");
  longOut.DurationS = 30;
  JSONOp shortIn = kind("fade_in");
  shortIn.DurationS = 0.01;
  d = run({cut(0, 1), longOut, kind("fade_in"), kind("fade_out")});
  EXPECT_EQ(opsOf<FadeOp>(d.Document), (std::vector<FadeOp>{{0, false, 5}, {0, true, 0.5}}));
  d = run({cut(0, 1), shortIn, kind("fade_out")});
  EXPECT_EQ(opsOf<FadeOp>(d.Document), (std::vector<FadeOp>{{0, true, 0.1}, {0, false, 1}}));
}

// A full answer: the document in its fixed order, and its script text a
// fixed point of print -> parse -> print.
TEST(OpsToDoc, DocumentOrderAndRoundTrip) {
  JSONOp tr = kind("transition");
  tr.Type = "xfade";
  tr.DurationS = 0.4;
  JSONOp g = kind("grade");
  g.Contrast = 1.1;
  JSONOp fi = kind("fade_in");
  JSONOp t = title("Don't \"quote\" me \\ here\x01\u2028#", 3);  // U+2028 is white space: collapsed
  t.Pos = "top";
  Transcript tr60 = segments(60);
  tr60.Segments[3].StartS = 6.0004;  // rounded to the millisecond
  OpsDoc d = OpsToDoc(JSONOps{{fi, g, t, cut(3, 4, "A # hash, \"quotes\"\nand a break"), tr, cut(8, 8, "b"),
                               kind("normalize")}},
                      tr60, "/tmp/a \"b\"/talk's.mp4", 12, 0, 120);
  const Doc& doc = d.Document;
  EXPECT_EQ(doc.Name, "generated");
  ASSERT_EQ(doc.Ops.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<SourceOp>(doc.Ops[0]));
  EXPECT_EQ(std::get<SourceOp>(doc.Ops[0]).Path, "/tmp/a \"b\"/talk's.mp4");
  EXPECT_TRUE(std::holds_alternative<CutOp>(doc.Ops[1]));
  EXPECT_EQ(std::get<CutOp>(doc.Ops[1]).Start, 6);
  EXPECT_TRUE(std::holds_alternative<CutOp>(doc.Ops[2]));
  EXPECT_TRUE(std::holds_alternative<TransitionOp>(doc.Ops[3]));
  EXPECT_TRUE(std::holds_alternative<TextOp>(doc.Ops[4]));
  EXPECT_TRUE(std::holds_alternative<GradeOp>(doc.Ops[5]));
  EXPECT_TRUE(std::holds_alternative<NormalizeOp>(doc.Ops[6]));
  EXPECT_TRUE(std::holds_alternative<FadeOp>(doc.Ops[7]));
  for (const Op& op : doc.Ops) EXPECT_EQ(opLine(op), 0);

  const std::string text = PrintDoc(doc);
  Doc parsed = ParseText(text, "generated");
  EXPECT_EQ(PrintDoc(parsed), text);
  EXPECT_EQ(std::get<TextOp>(parsed.Ops[4]).Text, "Don\u2019t \"quote\" me \\ here\x01 #");
  EXPECT_EQ(std::get<CutOp>(parsed.Ops[1]).Comment, "A # hash, \"quotes\" and a break");
  EXPECT_EQ(std::get<SourceOp>(parsed.Ops[0]).Path, "/tmp/a \"b\"/talk's.mp4");
}

TEST(JSONOps, DecodeAndWriteBack) {
  JSONOps ops = JSONOpsFromJSON(
      R"({"ops":[{"op":"cut","start_segment":0,"end_segment":3,"why":"w","extra":1},)"
      R"({"op":"grade","exposure":0,"contrast":1.5},{"op":"text","content":"T","anchor_segment":2,"size":0,"duration_s":0}]})");
  ASSERT_EQ(ops.Ops.size(), 3u);
  EXPECT_EQ(ops.Ops[0].StartSegment, 0);
  EXPECT_FALSE(ops.Ops[1].Brightness);
  EXPECT_EQ(ops.Ops[1].Exposure, 0.0);
  // A set 0 is written; empty text, plain zeros and absent values are not.
  EXPECT_EQ(json::Marshal(ops),
            R"({"ops":[{"op":"cut","start_segment":0,"end_segment":3,"why":"w"},)"
            R"({"op":"grade","exposure":0,"contrast":1.5},{"op":"text","content":"T","anchor_segment":2}]})");
  EXPECT_EQ(json::Marshal(JSONOps{{JSONOp{}}}), R"({"ops":[{"op":""}]})");
  EXPECT_THROW(JSONOpsFromJSON(R"({"ops":[{"op":"cut","start_segment":1.5}]})"), Error);
  EXPECT_THROW(JSONOpsFromJSON("not json"), Error);
}

}  // namespace
}  // namespace vux::vuro
