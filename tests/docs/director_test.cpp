// Director cards: the model's overlay cards repaired into card statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "vuro/docs/director.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using Lines = std::vector<std::string>;

// n segments of 5 s from 0 s; segment i says "w<i>" unless a text is given.
Transcript Every5s(int n, std::vector<std::string> texts = {}) {
  Transcript t;
  for (int i = 0; i < n; i++) {
    TranscriptSegment s;
    s.StartS = 5.0 * i;
    s.EndS = 5.0 * (i + 1);
    // A given text is used even when it is empty; "w<i>" is for segments beyond the end of the
    // list.
    s.Text = i < static_cast<int>(texts.size()) ? texts[static_cast<std::size_t>(i)] : "w" + std::to_string(i);
    // Labels alternate from S1, so segment 1 belongs to S2, the name the quote test expects.
    s.Speaker = "S" + std::to_string(i % 2 + 1);
    t.Segments.push_back(s);
  }
  return t;
}

// Both indexes are inclusive: with segments of 5 s, 4 to 9 covers 20 s to 50 s.
ClipSpec Spec(int first, int last, double start, double end) {
  ClipSpec s;
  s.StartIdx = first;
  s.EndIdx = last;
  s.StartS = start;
  s.EndS = end;
  return s;
}

// No anchor is different from anchor 0, which names the first segment. A duration of 0 asks for
// the default length.
JSONDirectorCard Card(std::string type, std::string primary, std::optional<int64_t> anchor = std::nullopt,
                      double dur = 0) {
  JSONDirectorCard c;
  c.Type = std::move(type);
  c.Primary = std::move(primary);
  c.AnchorSegment = anchor;
  c.DurationS = dur;
  return c;
}

DirectorCards Direct(const std::vector<JSONDirectorCard>& cards, const std::vector<ClipSpec>& specs,
                  const Transcript& t, bool opensWithTitle = false, const SpeakerNameFunc& names = nullptr,
                  int64_t clip = 1) {
  // The clip number counts from one, while the resulting cards are looked up by the index of the
  // clip spec, counted from zero.
  std::vector<JSONDirectorClip> clips = {JSONDirectorClip{clip, cards}};
  // Zeros for the three limits select the defaults: at most 3 cards, lasting 2 to 8 seconds.
  return DirectorToCards(clips, specs, &t, 0, 0, 0, opensWithTitle, names);
}

// The card lines as the document printer writes them.
Lines Printed(const std::vector<CardOp>& cards) {
  Lines out;
  for (const CardOp& c : cards) {
    std::string line = printOp(c);
    // The printed statement ends in a newline, which is dropped to keep the expected lines short.
    line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(directorJSON, KeysAndDecoding) {
  JSONDirector d;
  JSONDirectorClip clip;
  clip.Clip = 2;
  // The first card has neither anchor nor duration, and the second has anchor 0. An absent anchor
  // is left out of the JSON, but 0 must be written; primary is written even when empty.
  clip.Cards = {Card("quote", ""), Card("list", "Top", 0, 2.5)};
  clip.Cards[1].Secondary = "why";
  clip.Cards[1].Items = {"a", "b"};
  d.Clips = {clip};
  EXPECT_EQ(json::Marshal(d),
            R"({"clips":[{"clip":2,"cards":[{"type":"quote","primary":""},)"
            R"({"type":"list","anchor_segment":0,"duration_s":2.5,"primary":"Top","secondary":"why","items":["a","b"]}]}]})");
  // The second card has no primary and still decodes; judging the content is left to
  // DirectorToCards.
  JSONDirector back = JSONDirectorFromJSON(R"({"clips":[{"clip":1,"cards":[{"type":"title","anchor_segment":0,"primary":"Hi"},{"type":"quote"}]}]})");
  ASSERT_EQ(back.Clips.size(), 1u);
  ASSERT_EQ(back.Clips[0].Cards.size(), 2u);
  EXPECT_EQ(back.Clips[0].Cards[0].AnchorSegment, std::optional<int64_t>(0));
  EXPECT_FALSE(back.Clips[0].Cards[1].AnchorSegment.has_value());
  // A value of the wrong type is an error, not something to repair.
  EXPECT_THROW(JSONDirectorFromJSON(R"({"clips":[{"clip":"one"}]})"), Error);
}

TEST(directorCards, CountCapKeepsTheFirstListedInTimeOrder) {
  Transcript t = Every5s(12);
  std::vector<ClipSpec> specs = {Spec(4, 9, 20, 50)};
  // Callouts anchored 5 s apart, listed out of time order.
  auto r = Direct({Card("callout", "eight", 8), Card("callout", "four", 4), Card("callout", "six", 6),
                Card("callout", "five", 5), Card("callout", "seven", 7)},
               specs, t);
  // The cap goes by listing order, which stands for strength: eight, four and six stay. Sorting by
  // time comes after that, so the last segment listed first still ends up last.
  EXPECT_EQ(r.Notes, Lines{"clip 1: kept the 3 strongest of 5 cards"});
  ASSERT_EQ(r.Cards.size(), 1u);
  EXPECT_EQ(Printed(r.Cards[0]), (Lines{"card callout \"four\" atsrc 00:20 for 4",
                                         "card callout \"six\" atsrc 00:30 for 4",
                                         "card callout \"eight\" atsrc 00:40 for 4"}));
  // The limits are the caller's when given.
  std::vector<JSONDirectorClip> clips = {
      JSONDirectorClip{1, {Card("callout", "a", 4), Card("callout", "b", 6), Card("callout", "c", 8)}}};
  // The limits are a count of 2 and a length of 1 to 2 seconds, so the default length of 4 is cut
  // down to 2.
  auto two = DirectorToCards(clips, specs, &t, 2, 1, 2, false, nullptr);
  EXPECT_EQ(two.Notes, Lines{"clip 1: kept the 2 strongest of 3 cards"});
  EXPECT_EQ(Printed(two.Cards[0]), (Lines{"card callout \"a\" atsrc 00:20 for 2", "card callout \"b\" atsrc 00:30 for 2"}));
}

TEST(directorCards, QuotesMustBeSpokenInTheClip) {
  Transcript t = Every5s(6, {"intro", "Well, we REALLY did it?", "Yes! It's done.", "more", "talk", "end"});
  std::vector<ClipSpec> specs = {Spec(1, 3, 5, 20)};
  auto names = [](const std::string& label) { return "Name of " + label; };

  // Type names are trimmed and ignore case. The quote matches although the transcript has "REALLY"
  // in capitals, a question mark and single blanks.
  auto ok = Direct({Card(" Quote ", "we really  did it", 1)}, specs, t, false, names);
  EXPECT_TRUE(ok.Notes.empty());
  EXPECT_EQ(Printed(ok.Cards[0]), Lines{"card quote \"we really did it\" atsrc 00:05 for 4 speaker=\"Name of S2\""});

  // Across segments and with curled apostrophes the words still match.
  auto across = Direct({Card("quote", "did it? yes! it's", 2)}, specs, t);
  EXPECT_TRUE(across.Notes.empty());
  EXPECT_EQ(across.Cards[0][0].Primary, "did it? yes! it\u2019s");
  EXPECT_EQ(across.Cards[0][0].Speaker, "");  // no name function: no speaker

  // The words are spoken in this order but with "really" between them. A quote must be an unbroken
  // run.
  auto gap = Direct({Card("quote", "we did it")}, specs, t);
  EXPECT_EQ(gap.Notes, Lines{"clip 1: dropped quote \"we did it\" \u2014 not spoken in the clip"});
  EXPECT_TRUE(gap.Cards[0].empty());

  auto outside = Direct({Card("quote", "intro")}, specs, t);  // spoken, but before the clip
  EXPECT_EQ(outside.Notes, Lines{"clip 1: dropped quote \"intro\" \u2014 not spoken in the clip"});

  // A blank quote would match trivially, so it is refused with the same note.
  auto empty = Direct({Card("quote", "  ")}, specs, t);
  EXPECT_EQ(empty.Notes, Lines{"clip 1: dropped quote \"\" \u2014 not spoken in the clip"});
}

TEST(directorCards, LongQuotesAreCutBeforeTheCheck) {
  // 30 words of four letters: 149 characters; cut at 120 at a word.
  std::string spoken;
  // The third argument-free part of a word varies by letter, so the first 26 words differ from one
  // another.
  for (int i = 0; i < 30; i++) spoken += (i ? " " : "") + std::string("w") + char('a' + i % 26) + "xy";
  Transcript t = Every5s(3, {"start", spoken, "end"});
  std::vector<ClipSpec> specs = {Spec(0, 2, 0, 15)};
  auto r = Direct({Card("quote", spoken, 1)}, specs, t);
  // The message is evaluated just when the check fails, so Notes[0] is not touched while the list
  // is empty.
  ASSERT_TRUE(r.Notes.empty()) << r.Notes[0];
  const std::string& text = r.Cards[0][0].Primary;
  // With the blank after it a word takes 5 characters, so 24 words end at 119, and the ellipsis
  // takes the place of what follows. It must not spoil the match.
  EXPECT_EQ(text, spoken.substr(0, 119) + "\u2026");
  // A long quote whose cut part is not spoken is dropped with the cut text.
  std::string unspoken = "zzzz " + spoken;
  // The front part is what remains after the cut, and its first word was never said.
  auto bad = Direct({Card("quote", unspoken, 1)}, specs, t);
  EXPECT_EQ(bad.Notes, Lines{"clip 1: dropped quote \"" + unspoken.substr(0, 119) + "\u2026\" \u2014 not spoken in the clip"});
}

TEST(directorCards, OneQuoteAndOneTitlePerClip) {
  // A clip of 4.5 s has no room for a 4 s quote; the quote still counts.
  Transcript t = Every5s(12, {"", "", "", "", "we did it again"});
  // The last second of a clip stays free, so a card must end by 23.5; four seconds from the clip's
  // start at 20 would end at 24.
  std::vector<ClipSpec> specs = {Spec(4, 4, 20, 24.5)};
  // The first quote uses up the allowance before its placement fails, so the second one is
  // refused.
  auto r = Direct({Card("quote", "we did it", 4), Card("quote", "did it again", 4)}, specs, t);
  EXPECT_EQ(r.Notes, (Lines{"clip 1: dropped quote card \"we did it\" \u2014 no room before the clip ends",
                            "clip 1: dropped a second quote"}));

  // Titles: within the first 4 seconds of the clip; one per clip; an empty
  // title vanishes without a note and does not count.
  Transcript tt;
  // The starts lie 0, 4, 4.5 and 10 seconds into the clip, on both sides of the title limit. The
  // last segment runs on to 40, where the clip ends.
  for (double start : {20.0, 24.0, 24.5, 30.0}) {
    TranscriptSegment s;
    s.StartS = start;
    s.EndS = start + 0.5 < 30 ? start + 0.5 : 40;
    s.Text = "x";
    tt.Segments.push_back(s);
  }
  std::vector<ClipSpec> clip = {Spec(0, 3, 20, 40)};
  // "Late" is refused for its time and does not use up the one title, so "At four", exactly on the
  // limit, is taken and "Again" is the surplus one.
  auto titles = Direct({Card("title", "", 0), Card("title", "Late", 2), Card("title", "At four", 1),
                     Card("title", "Again", 0)},
                    clip, tt);
  EXPECT_EQ(titles.Notes, (Lines{"clip 1: dropped title card \"Late\" (a title belongs in the first seconds)",
                                 "clip 1: dropped a second title card"}));
  EXPECT_EQ(Printed(titles.Cards[0]), Lines{"card title \"At four\" atsrc 00:24 for 4"});

  // The clip already shows its title as a text, so even a well-placed title card goes, while the
  // callout at the same anchor stays.
  auto opens = Direct({Card("title", "Hi", 0), Card("callout", "10x", 0)}, clip, tt, true);
  EXPECT_EQ(opens.Notes, Lines{"clip 1: dropped a title card (the clip already opens with its title)"});
  EXPECT_EQ(Printed(opens.Cards[0]), Lines{"card callout \"10x\" atsrc 00:20 for 4"});
}

TEST(directorCards, CalloutsAndLists) {
  Transcript t = Every5s(12);
  std::vector<ClipSpec> specs = {Spec(0, 11, 0, 60)};
  // The texts are 14 and 15 characters long, one on each side of the limit. A blank one is refused
  // with the same note.
  auto callouts = Direct({Card("callout", "fourteen chars", 0), Card("callout", "fifteen chars!!", 2),
                       Card("callout", " ", 4)},
                      specs, t);
  EXPECT_EQ(callouts.Notes,
            (Lines{"clip 1: dropped callout \"fifteen chars!!\" (a callout is a number or a couple of words)",
                   "clip 1: dropped callout \"\" (a callout is a number or a couple of words)"}));
  EXPECT_EQ(Printed(callouts.Cards[0]), Lines{"card callout \"fourteen chars\" atsrc 00:00 for 4"});

  JSONDirectorCard two = Card("list", "Steps", 2, 2);
  // Blank items are removed before counting, so this list has two; "Lonely" below is left with
  // one, which is too few.
  two.Items = {"one", " ", "two"};
  two.Secondary = "in   order";
  JSONDirectorCard six = Card("list", "Many", 6);
  six.Items = {"a", "b", "c", "d", "e", "f"};
  JSONDirectorCard one = Card("list", "Lonely", 8);
  one.Items = {"a", ""};
  JSONDirectorCard untitled = Card("list", "", 9);
  untitled.Items = {"a", "b"};
  // Too many items are cut to five without a note, whereas too few, or no title, cost the whole
  // card.
  auto lists = Direct({two, six, one, untitled}, specs, t);
  EXPECT_EQ(lists.Notes, (Lines{"clip 1: dropped list \"Lonely\" (needs a title and 2-5 items)",
                                "clip 1: dropped list \"\" (needs a title and 2-5 items)"}));
  // (2 + 1) x 1.2 s = 3.6 s for two items asked to last 2 s; six items give
  // five, which need 7.2 s.
  EXPECT_EQ(Printed(lists.Cards[0]),
            (Lines{"card list \"Steps\" atsrc 00:10 for 3.6 sub=\"in order\" items=\"one|two\"",
                   "card list \"Many\" atsrc 00:30 for 7.2 items=\"a|b|c|d|e\""}));
}

TEST(directorCards, PlacementInsideTheClip) {
  Transcript t = Every5s(12);
  t.Segments[9].StartS = 49.5;  // a segment starting in the clip's last second
  std::vector<ClipSpec> specs = {Spec(4, 9, 20, 50)};
  // Starting at 49.5 would leave no room, so the card moves back to 45: four seconds from there
  // end at 49, a second before the clip does.
  auto late = Direct({Card("callout", "late", 9)}, specs, t);
  EXPECT_TRUE(late.Notes.empty());
  EXPECT_EQ(Printed(late.Cards[0]), Lines{"card callout \"late\" atsrc 00:45 for 4"});

  // Lengths are clamped into 2..8 s; an anchor outside the clip is clamped
  // to its segments.
  auto lengths = Direct({Card("callout", "short", 0, 0.5), Card("callout", "long", 6, 30), Card("callout", "x", 40)},
                     specs, t);
  EXPECT_EQ(Printed(lengths.Cards[0]), (Lines{"card callout \"short\" atsrc 00:20 for 2",
                                              "card callout \"long\" atsrc 00:30 for 8",
                                              "card callout \"x\" atsrc 00:45 for 4"}));

  // Two cards at one segment: the second waits for the first, or goes when
  // it would then reach the clip's last second.
  auto stacked = Direct({Card("callout", "first", 5, 3), Card("callout", "second", 5, 2.5)}, specs, t);
  EXPECT_EQ(Printed(stacked.Cards[0]), (Lines{"card callout \"first\" atsrc 00:25 for 3",
                                              "card callout \"second\" atsrc 00:28 for 2.5"}));
  // The first card fills 40 to 48. The second would run to 52, past the limit of 49, and is
  // dropped instead of being shortened.
  auto crowded = Direct({Card("callout", "first", 8, 8), Card("callout", "second", 8, 4)}, specs, t);
  EXPECT_EQ(crowded.Notes, Lines{"clip 1: dropped callout card \"second\" \u2014 it would overlap another card"});
  EXPECT_EQ(Printed(crowded.Cards[0]), Lines{"card callout \"first\" atsrc 00:40 for 8"});
}

TEST(directorCards, ClipsAndSegmentRanges) {
  Transcript t = Every5s(12);
  // The second spec has no indexes and must be resolved by its seconds. The third has an end index
  // beyond the 12 segments and a time span after the transcript's end at 60 s.
  std::vector<ClipSpec> specs = {Spec(4, 9, 20, 50), Spec(-1, -1, 31, 39), Spec(7, 40, 100, 110)};
  std::vector<JSONDirectorClip> clips = {
      JSONDirectorClip{0, {Card("callout", "a")}},
      JSONDirectorClip{4, {Card("callout", "a")}},
      // Given by seconds: the segments overlapping 31..39 are 6 and 7.
      JSONDirectorClip{2, {Card("callout", "b"), Card("callout", "c", 11, 2)}},
      // Indexes out of range and no segment inside its time span.
      JSONDirectorClip{3, {Card("callout", "d")}},
      // The same clip twice: checked and capped by entry, appended in order.
      JSONDirectorClip{1, {Card("callout", "e", 4)}},
      JSONDirectorClip{1, {Card("callout", "f", 5), Card("banner", "g"), Card("LIST", "h")}},
  };
  auto r = DirectorToCards(clips, specs, &t, 0, 0, 0, false, nullptr);
  // Clip numbers 0 and 4 fall outside the three specs, which count from 1. The card number in the
  // "banner" note counts from one within its own entry.
  EXPECT_EQ(r.Notes, (Lines{"dropped cards for unknown clip 0", "dropped cards for unknown clip 4",
                            "clip 3: no transcript inside the clip \u2014 no cards",
                            "clip 1: dropped card 2: unknown type \"banner\"",
                            "clip 1: dropped list \"h\" (needs a title and 2-5 items)"}));
  // Segment 6 starts at 30, before this clip, so "b" is moved up to 31. Anchor 11 is lowered to
  // segment 7, which puts "c" at 35, just as "b" ends.
  EXPECT_EQ(Printed(r.Cards[1]), (Lines{"card callout \"b\" atsrc 00:31 for 4", "card callout \"c\" atsrc 00:35 for 2"}));
  EXPECT_EQ(Printed(r.Cards[0]), (Lines{"card callout \"e\" atsrc 00:20 for 4", "card callout \"f\" atsrc 00:25 for 4"}));
  // A clip that was skipped gets no entry at all, not an empty list.
  EXPECT_EQ(r.Cards.count(2), 0u);
}

TEST(directorCards, TextsAreFlattenedAndCut) {
  Transcript t = Every5s(12);
  std::vector<ClipSpec> specs = {Spec(0, 11, 0, 60)};
  // Line breaks and tabs count as blanks and are merged, the apostrophe is curled, and the double
  // quotes stay and have to survive printing.
  JSONDirectorCard c = Card("title", "It's\n  our   \t\"day\"", 0);
  c.Secondary = std::string(50, 's');
  auto r = Direct({c}, specs, t);
  ASSERT_EQ(r.Cards[0].size(), 1u);
  const CardOp& card = r.Cards[0][0];
  EXPECT_EQ(card.Primary, "It\u2019s our \"day\"");
  // There is no blank to cut at, so the text is cut hard at 40 characters and the ellipsis is
  // added beyond them.
  EXPECT_EQ(card.Sub, std::string(40, 's') + "\u2026");
  EXPECT_EQ(card.Pos, "center");
  EXPECT_TRUE(card.SrcTime);
  EXPECT_TRUE(card.Accent.empty());
  EXPECT_TRUE(card.Comment.empty());
  // The card line the clip document will hold parses.
  EXPECT_NO_THROW(ParseText("source \"m.mp4\"\n" + printOp(card)));

  // A no-break space is treated as a blank as well.
  EXPECT_EQ(flattenCardText("  a \u00a0 b  ", 10), "a b");
  // The words up to "lazy" take 39 characters, so the cut falls between words and no blank is left
  // before the ellipsis.
  EXPECT_EQ(flattenCardText("The quick brown fox jumps over the lazy dog again", 40),
            "The quick brown fox jumps over the lazy\u2026");
  EXPECT_EQ(flattenCardText(std::string(41, 'x'), 40), std::string(40, 'x') + "\u2026");
}

TEST(directorCards, NoTranscriptNoCards) {
  std::vector<ClipSpec> specs = {Spec(0, 0, 0, 10)};
  std::vector<JSONDirectorClip> clips = {JSONDirectorClip{1, {Card("callout", "a")}}, JSONDirectorClip{9, {}}};
  // Nothing can be anchored without a transcript, so the call ends early: even the unknown clip 9
  // earns no note.
  auto none = DirectorToCards(clips, specs, nullptr, 0, 0, 0, false, nullptr);
  EXPECT_TRUE(none.Cards.empty());
  EXPECT_TRUE(none.Notes.empty());
  Transcript empty;
  // A transcript without segments is treated just like a missing one.
  auto noSegs = DirectorToCards(clips, specs, &empty, 0, 0, 0, false, nullptr);
  EXPECT_TRUE(noSegs.Cards.empty());
  EXPECT_TRUE(noSegs.Notes.empty());
}

}  // namespace
}  // namespace vux::vuro
