// Framing decisions of one window from its tracks, segments and sides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framing/fixtures.h"

namespace vux::highlight {
namespace {

using namespace testing;
using Segs = std::vector<vuro::TranscriptSegment>;

// Returns an optional so that the result compares directly with the optional focus fields of a
// decision.
std::optional<vuro::Point> pt(double x, double y) { return vuro::Point{x, y}; }

// Builds the plain one-crop decision, with neither a second focus nor an end focus. Splits and
// pans are written out in full where they are expected.
FrameDecision fill(double s, double e, std::optional<vuro::Point> focus, std::string note) {
  return {s, e, "fill", focus, std::nullopt, std::nullopt, std::move(note)};
}

// Text for failure messages. A focus that is not set is left out, so a missing one can be told
// from one at zero.
std::string show(const std::vector<FrameDecision>& ds) {
  std::string out;
  for (const FrameDecision& d : ds) {
    out += fmt::format("[{}-{} {} {}", d.Start, d.End, d.Frame, d.Note);
    if (d.Focus) out += fmt::format(" f=({},{})", d.Focus->X, d.Focus->Y);
    if (d.Focus2) out += fmt::format(" f2=({},{})", d.Focus2->X, d.Focus2->Y);
    if (d.FocusEnd) out += fmt::format(" fe=({},{})", d.FocusEnd->X, d.FocusEnd->Y);
    out += "] ";
  }
  return out;
}

// Two people well apart (centres 0.2 and 0.8), the right one larger.
const FaceTrack kLeft = steadyTrack({0.15, 0.3, 0.1, 0.2}, 20);
// Its area is 0.12 x 0.24 = 0.0288 against 0.02 for the left face, which decides the cases that
// fall back to the larger face.
const FaceTrack kRight = steadyTrack({0.74, 0.28, 0.12, 0.24}, 20);
// A focus is the middle of the box across and 60% of the way down it: 0.15 + 0.05 = 0.2 and 0.3 +
// 0.6 x 0.2 = 0.42. For the right face this gives 0.8 and 0.28 + 0.6 x 0.24 = 0.424.
const vuro::Point kLeftFocus{0.2, 0.42};
const vuro::Point kRightFocus{0.8, 0.424};
// Two people close together (span 0.25).
const FaceTrack kNearL = steadyTrack({0.4, 0.3, 0.1, 0.2}, 20);
const FaceTrack kNearR = steadyTrack({0.55, 0.25, 0.1, 0.25}, 20);
// Two labels that take turns count as alternation; the monologue below has two segments but one
// label, so it does not.
const Segs kTalk = {seg(0, 5, "A"), seg(5, 12, "B"), seg(12, 20, "A")};
const Segs kMonologue = {seg(0, 10, "A"), seg(10, 20, "A")};
// A full-height crop is 1080 x 1080 / 1920 = 607.5 pixels wide, and 607.5 / 1920 = 0.31640625 of
// the source width.
constexpr double kPortraitCrop = 0.31640625;  // 1080 x 1920 from 1920 x 1080

// Walks through the choices in turn: no framing, no stable face, one face, a split, a pair that
// fits one crop, speaker turns and finally the larger face. A case changes as little as possible,
// so the note in the result tells which branch was taken.
TEST(Decisions, Table) {
  const FrameDecision split{0, 20, "split", kLeftFocus, kRightFocus, std::nullopt,
                            "two faces, alternating speakers — split"};
  const std::vector<FrameDecision> turnsAB = {fill(0, 5, kLeftFocus, "turn: A"), fill(5, 12, kRightFocus, "turn: B"),
                                              fill(12, 20, kLeftFocus, "turn: A")};
  // A face seen in 5 of 10 frames is too rare to count and one seen in 14 of 20 is enough, so the
  // limit lies above 0.5 and no higher than 0.7. For a pair that fits, the focus is that of the
  // box around both: the near pair spans 0.4 to 0.65 and 0.25 to 0.5, which gives 0.525 and 0.25 +
  // 0.6 x 0.25 = 0.4. With a crop of 1 even the far pair fits, since it spans only 0.15 to 0.86.
  struct Case {
    std::string name;
    std::vector<FaceTrack> tracks;
    std::string framing;
    bool portrait;
    double crop;
    Segs segs;
    SideMap sides;
    std::vector<FrameDecision> want;
  } cases[] = {
      {"center in capitals", {kLeft}, "CENTER", true, kPortraitCrop, kTalk, {}, {}},
      {"no framing", {kLeft}, "", true, kPortraitCrop, kTalk, {}, {}},
      {"no face at all", {}, "face", true, kPortraitCrop, kTalk, {}, {fill(0, 20, std::nullopt, "no stable face — centred")}},
      {"one face seen in 5 of 10 frames", {steadyTrack({0.6, 0.2, 0.1, 0.2}, 10, 5)}, "face", true, kPortraitCrop, {}, {},
       {fill(0, 20, std::nullopt, "no stable face — centred")}},
      {"a zero-width median is not a face", {steadyTrack({0.6, 0.2, 0, 0.2}, 10)}, "face", true, kPortraitCrop, {}, {},
       {fill(0, 20, std::nullopt, "no stable face — centred")}},
      {"one steady face", {steadyTrack({0.6, 0.2, 0.1, 0.2}, 20)}, "FaCe", true, kPortraitCrop, kTalk, {},
       {fill(0, 20, pt(0.65, 0.32), "one face")}},
      {"one face lost after 14 of 20 frames", {steadyTrack({0.6, 0.2, 0.1, 0.2}, 20, 14)}, "face", true, kPortraitCrop,
       {}, {}, {fill(0, 20, pt(0.65, 0.32), "one face")}},
      {"one stable face beside a passing one", {steadyTrack({0.1, 0.2, 0.1, 0.2}, 10, 3), steadyTrack({0.6, 0.2, 0.1, 0.2}, 10)},
       "auto", true, kPortraitCrop, kTalk, {}, {fill(0, 20, pt(0.65, 0.32), "one face")}},
      {"two faces, auto, alternating: split", {kLeft, kRight}, "auto", true, kPortraitCrop, kTalk, {}, {split}},
      {"any other framing behaves as auto", {kLeft, kRight}, "zoom", true, kPortraitCrop, kTalk, {}, {split}},
      {"split even when both fit one crop", {kNearL, kNearR}, "auto", true, 1, kTalk, {},
       {{0, 20, "split", pt(0.45, 0.42), pt(0.6, 0.4), std::nullopt, "two faces, alternating speakers — split"}}},
      {"split framing, one speaker", {kLeft, kRight}, "split", true, kPortraitCrop, kMonologue, {}, {split}},
      {"face never splits: turns", {kLeft, kRight}, "face", true, kPortraitCrop, kTalk, {}, turnsAB},
      {"face: a pair that fits", {kNearL, kNearR}, "face", true, 0.3, kTalk, {},
       {fill(0, 20, pt(0.525, 0.4), "both faces fit — centred on the pair")}},
      {"face: a pair that fits a zero crop (taken as 1)", {kLeft, kRight}, "face", true, 0, kTalk, {},
       {fill(0, 20, pt(0.505, 0.424), "both faces fit — centred on the pair")}},
      {"landscape output never splits", {kLeft, kRight}, "split", false, 0.5, kTalk, {}, turnsAB},
      {"square output never splits", {kLeft, kRight}, "auto", false, 0.5625, kTalk, {}, turnsAB},
      {"known sides: A sits right", {kLeft, kRight}, "face", true, kPortraitCrop, kTalk, {{"A", "right"}, {"B", "left"}},
       {fill(0, 5, kRightFocus, "turn: A"), fill(5, 12, kLeftFocus, "turn: B"), fill(12, 20, kRightFocus, "turn: A")}},
      {"one speaker only: the larger face", {kLeft, kRight}, "face", true, kPortraitCrop, kMonologue, {},
       {fill(0, 20, kRightFocus, "largest face")}},
      {"equal faces, no alternation: the left one", {kLeft, steadyTrack({0.75, 0.3, 0.1, 0.2}, 20)}, "face", true,
       kPortraitCrop, {}, {}, {fill(0, 20, kLeftFocus, "largest face")}},
      {"labelled speech all outside the window: the larger face", {kLeft, kRight}, "face", true, kPortraitCrop,
       {seg(-10, -5, "A"), seg(-5, -1, "B"), seg(25, 30, "A")}, {}, {fill(0, 20, kRightFocus, "largest face")}},
      {"three faces: the outer two", {kLeft, steadyTrack({0.45, 0.3, 0.1, 0.2}, 20), kRight}, "auto", true, kPortraitCrop,
       kTalk, {}, {split}},
  };
  for (const Case& c : cases) {
    // Smoothing is off so that the bare decisions are compared, without pans put between them. The
    // foci can be compared exactly because they are rounded to three decimals.
    std::vector<FrameDecision> got =
        DecideFrames(c.tracks, 0, 20, c.framing, c.portrait, c.crop, c.segs, c.sides, /*smooth=*/false);
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << show(got) << "\nwant: " << show(c.want);
  }
}

TEST(Decisions, PairFitsTheCropOfAPortraitFromLandscape) {
  // 0.96 x 0.31640625 = 0.30375 of the source width.
  for (auto [span, fits] : {std::pair{0.303, true}, std::pair{0.305, false}}) {
    FaceTrack l = steadyTrack({0.3, 0.3, 0.1, 0.2}, 10);
    // Places the right face so that the outer edges lie exactly span apart: for 0.303 its box runs
    // from 0.503 to 0.603, and the left one starts at 0.3.
    FaceTrack r = steadyTrack({0.3 + span - 0.1, 0.3, 0.1, 0.2}, 10);
    auto got = DecideFrames({l, r}, 0, 10, "face", true, CropFracFor(1080, 1920, probeOf(1920, 1080, 10)), kTalk, {},
                            false);
    // The next line reads the first decision, so an empty result has to stop the test here.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].Note == "both faces fit — centred on the pair", fits) << span << ": " << show(got);
  }
}

TEST(Decisions, TurnsWithoutSidesPutTheFirstSpeakerLeft) {
  const Segs bFirst = {seg(0, 6, "B"), seg(6, 14, "A"), seg(14, 20, "B")};
  // With no sides given, B speaks first and so gets the left face, although A comes first by name.
  auto got = DecideFrames({kLeft, kRight}, 0, 20, "face", true, kPortraitCrop, bFirst, {}, false);
  EXPECT_EQ(got, (std::vector<FrameDecision>{fill(0, 6, kLeftFocus, "turn: B"), fill(6, 14, kRightFocus, "turn: A"),
                                             fill(14, 20, kLeftFocus, "turn: B")}))
      << show(got);
  // Turns are never smoothed into pans.
  EXPECT_EQ(DecideFrames({kLeft, kRight}, 0, 20, "face", true, kPortraitCrop, bFirst, {}, true), got);
}

TEST(Turns, ShortTurnsFoldIntoTheOneBefore) {
  // A turn that is too short gives its time to the turn before it: B's 5 to 6.5 s lengthens A's
  // first turn to 6.5. A's next turn is not joined to that one, so two ranges with the same focus
  // follow each other. A first turn has nothing before it and stays, however short. In the case
  // with pauses, B starts at 6, where A stopped, and not at 9, where B begins to speak. A segment
  // that only touches the edge of the window, such as -5 to 0, does not count.
  struct Case {
    std::string name;
    Segs segs;
    std::vector<FrameDecision> want;
  } cases[] = {
      {"a 1.5 s reply is absorbed", {seg(0, 5, "A"), seg(5, 6.5, "B"), seg(6.5, 20, "A")},
       {fill(0, 6.5, kLeftFocus, "turn: A"), fill(6.5, 20, kLeftFocus, "turn: A")}},
      {"a first turn of 1 s stays", {seg(0, 1, "A"), seg(1, 20, "B")},
       {fill(0, 1, kLeftFocus, "turn: A"), fill(1, 20, kRightFocus, "turn: B")}},
      {"a last turn of 1 s is absorbed", {seg(0, 19, "A"), seg(19, 20, "B")}, {fill(0, 20, kLeftFocus, "turn: A")}},
      {"pauses go to the next speaker; the ends reach the window's",
       {seg(2, 6, "A"), seg(9, 14, "B"), seg(15, 18, "A")},
       {fill(0, 6, kLeftFocus, "turn: A"), fill(6, 14, kRightFocus, "turn: B"), fill(14, 20, kLeftFocus, "turn: A")}},
      {"one speaker's segments join; unlabelled ones are skipped",
       {seg(0, 4, "A"), seg(4, 8, ""), seg(8, 12, "A"), seg(12, 20, "B")},
       {fill(0, 12, kLeftFocus, "turn: A"), fill(12, 20, kRightFocus, "turn: B")}},
      {"segments clipped to the window; outside ones ignored",
       {seg(-30, -25, "B"), seg(-4, 7, "A"), seg(7, 26, "B"), seg(30, 40, "A")},
       {fill(0, 7, kLeftFocus, "turn: A"), fill(7, 20, kRightFocus, "turn: B")}},
      {"nothing labelled in the window", {seg(-5, 0, "A"), seg(20, 25, "B"), seg(3, 9, "")}, {}},
  };
  for (const Case& c : cases) {
    // Only A is placed; B has to get the right face by being the other speaker.
    auto got = turnRanges(kLeft, kRight, c.segs, 0, 20, {{"A", "left"}});
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << show(got);
  }
}

TEST(Turns, SpeakersWithoutASide) {
  const Segs talk = {seg(0, 10, "A"), seg(10, 20, "C")};
  // C never has a usable side here: it is either missing from the map or marked as offscreen. Only
  // the second range, C's, is checked, because A's place differs from case to case.
  struct Case {
    SideMap sides;
    vuro::Point cFocus;
  } cases[] = {
      {{{"A", "left"}}, kRightFocus},        // the other side of the placed speaker
      {{{"A", "right"}}, kLeftFocus},
      {{{"A", "center"}}, kLeftFocus},       // another entry, not "left": L
      {{{"C", "offscreen"}}, kRightFocus},   // no other entry: the larger face
  };
  for (const Case& c : cases) {
    auto got = turnRanges(kLeft, kRight, talk, 0, 20, c.sides);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Focus, c.cFocus) << show(got);
  }
}

TEST(Recentre, AFaceThatSettlesElsewhereMovesTheCrop) {
  // Centre 0.40 until 10 s, then 0.55 to the end of a 0-30 s window.
  FaceTrack t = movingTrack([](int s) { return s < 10 ? 0.40 : 0.55; }, 30);
  // Called directly, this gives a hard cut at the first sample in the new place. The smoothed call
  // below starts from the same two ranges.
  auto cut = recentreRanges(t, "one face", 0, 30);
  EXPECT_EQ(cut, (std::vector<FrameDecision>{fill(0, 10, pt(0.4, 0.42), "one face"),
                                             fill(10, 30, pt(0.55, 0.42), "one face")}))
      << show(cut);
  // The pan takes its time from the start of the later decision, so the cut stays at 10 s and the
  // settled crop begins at 10.8. Half of the 20 s decision would be 10 s, but a pan lasts no
  // longer than 0.8 s.
  auto smooth = DecideFrames({t}, 0, 30, "face", true, kPortraitCrop, {}, {}, true);
  EXPECT_EQ(smooth, (std::vector<FrameDecision>{fill(0, 10, pt(0.4, 0.42), "one face"),
                                                {10, 10.8, "fill", pt(0.4, 0.42), std::nullopt, pt(0.55, 0.42),
                                                 "recentre pan"},
                                                fill(10.8, 30, pt(0.55, 0.42), "one face")}))
      << show(smooth);
  // The pan becomes a cut frame with a start and an end focus and no comment.
  std::vector<vuro::CutFrame> frames = ToCutFrames(smooth);
  // The checks below index the second frame, so the count has to hold first.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].Focus, pt(0.4, 0.42));
  EXPECT_EQ(frames[1].FocusEnd, pt(0.55, 0.42));
  EXPECT_FALSE(frames[1].Focus2.has_value());
  EXPECT_EQ(frames[1].Comment, "");
  EXPECT_EQ(frames[1].Start, 10);
  EXPECT_EQ(frames[1].End, 10.8);
  EXPECT_EQ(frames[1].Frame, "fill");
}

TEST(Recentre, StraySamplesAndShortLastRuns) {
  // One sample off its median does not move the crop.
  auto one = recentreRanges(movingTrack([](int s) { return s == 6 ? 0.7 : 0.4; }, 20), "one face", 0, 20);
  // The sample at 6 s is far off, but the face is back at 7 s, so the move is never confirmed and
  // one range covers the window.
  EXPECT_EQ(one, (std::vector<FrameDecision>{fill(0, 20, pt(0.4, 0.42), "one face")})) << show(one);
  // A move confirmed at 12 s in a window ending at 12.5: the last run (11 to
  // 12.5, 1.5 s) folds into the one before it.
  auto late = recentreRanges(movingTrack([](int s) { return s < 11 ? 0.3 : 0.6; }, 13), "one face", 0, 12.5);
  EXPECT_EQ(late, (std::vector<FrameDecision>{fill(0, 12.5, pt(0.3, 0.42), "one face")})) << show(late);
  // A move right after the first sample is no move: the run's median
  // (the upper middle) follows the face at once.
  auto early = recentreRanges(movingTrack([](int s) { return s < 1 ? 0.3 : 0.6; }, 10), "n", 0, 10);
  EXPECT_EQ(early, (std::vector<FrameDecision>{fill(0, 10, pt(0.6, 0.42), "n")})) << show(early);
  // No frames: one decision on the track's median.
  FaceTrack bare;
  // The focus comes from this box alone: 0.2 + 0.1 = 0.3 across and 0.2 + 0.6 x 0.2 = 0.32 down.
  bare.Median = {0.2, 0.2, 0.2, 0.2};
  EXPECT_EQ(recentreRanges(bare, "n", 3, 9), (std::vector<FrameDecision>{fill(3, 9, pt(0.3, 0.32), "n")}));
}

TEST(Pans, OnlyBetweenTwoFocusedFills) {
  const auto a = fill(0, 10, pt(0.3, 0.4), "one face");
  const auto b = fill(10, 20, pt(0.6, 0.4), "one face");
  // Its first focus equals that of the fill before it and it touches that fill in time, so the
  // kind of frame is what rules out a pan.
  const FrameDecision splitD{10, 20, "split", pt(0.3, 0.4), pt(0.7, 0.4), std::nullopt, "s"};
  // A pan adds one decision, so a size of 3 means that one was put in and 2 that the cut stayed.
  // It lasts at most half of the decision it leads into, and is dropped when that is too short:
  // half of 0.3 s is too little, half of 0.4 s is just enough.
  struct Case {
    std::string name;
    std::vector<FrameDecision> in;
    size_t wantSize;
  } cases[] = {
      {"a single decision", {a}, 1},
      {"fill to fill", {a, b}, 3},
      {"fill to split", {a, splitD}, 2},
      {"no focus", {fill(0, 10, std::nullopt, "x"), b}, 2},
      {"a gap between them", {a, fill(11, 20, pt(0.6, 0.4), "x")}, 2},
      {"a 0.3 s decision pans 0.15 s: a plain cut", {a, fill(10, 10.3, pt(0.6, 0.4), "x")}, 2},
      {"a 0.4 s decision pans 0.2 s", {a, fill(10, 10.4, pt(0.6, 0.4), "x")}, 3},
  };
  for (const Case& c : cases) {
    auto got = smoothRecentres(c.in);
    EXPECT_EQ(got.size(), c.wantSize) << c.name << ": " << show(got);
  }
  auto half = smoothRecentres({a, fill(10, 11, pt(0.6, 0.4), "x")});
  ASSERT_EQ(half.size(), 3u);
  EXPECT_EQ(half[1].End, 10.5);  // half of a 1 s decision
  // The decision starts where the pan stops, so the two leave no gap and do not overlap.
  EXPECT_EQ(half[2].Start, 10.5);
  // Only the pan moves; the decision after it holds still on its own focus.
  EXPECT_FALSE(half[2].FocusEnd.has_value());
}

TEST(Framing, FocusCropAndClock) {
  EXPECT_EQ(focusFor({0.6, 0.2, 0.1, 0.2}), (vuro::Point{0.65, 0.32}));
  // 0.9 + 0.6 x 0.2 = 1.02 would lie below the picture.
  EXPECT_EQ(focusFor({0.2, 0.9, 0.1, 0.2}), (vuro::Point{0.25, 1}));  // capped
  // 0.1234 + 0.00025 = 0.12365 is rounded to three decimals, 0.124.
  EXPECT_EQ(focusFor({0.1234, 0.1, 0.0005, 0.1}), (vuro::Point{0.124, 0.16}));

  EXPECT_EQ(CropFracFor(1080, 1920, probeOf(1920, 1080, 1)), 0.31640625);
  // A square crop is as wide as the source is high: 1080 / 1920 = 0.5625.
  EXPECT_EQ(CropFracFor(1080, 1080, probeOf(1920, 1080, 1)), 0.5625);
  // A landscape crop at full height would be wider than a portrait source, so the fraction stops
  // at 1.
  EXPECT_EQ(CropFracFor(1920, 1080, probeOf(1080, 1920, 1)), 1);
  // An unknown source width gives the whole width instead of a division by zero.
  EXPECT_EQ(CropFracFor(1080, 1920, probeOf(0, 1080, 1)), 1);

  // The time is rounded to milliseconds first and then cut to whole seconds: 59.9996 becomes
  // 60.000 and shows as 01:00, 59.9994 becomes 59.999 and stays at 00:59. Full hours are dropped,
  // so 3725 s, which is 1 h 2 min 5 s, shows as 02:05.
  struct Clock {
    double s;
    std::string want;
  } clocks[] = {{0, "00:00"}, {59.9996, "01:00"}, {59.9994, "00:59"}, {3725, "02:05"}, {754.5, "12:34"}};
  for (const Clock& c : clocks) EXPECT_EQ(vuroTime(c.s), c.want) << c.s;
}

TEST(Framing, SpeakerAlternation) {
  EXPECT_TRUE(alternatingSpeakers(kTalk).Alternate);
  // The segment without a label is passed over, so the first speaker is B.
  EXPECT_EQ(alternatingSpeakers({seg(0, 1, ""), seg(1, 2, "B"), seg(2, 3, "A")}).First, "B");
  EXPECT_FALSE(alternatingSpeakers(kMonologue).Alternate);
  EXPECT_FALSE(alternatingSpeakers({}).Alternate);
  // A stretch without a label is not a second speaker, so A returning after it is no alternation.
  EXPECT_FALSE(alternatingSpeakers({seg(0, 1, "A"), seg(1, 2, ""), seg(2, 3, "A")}).Alternate);
  // With an even count the upper of the two middle values is taken, not their mean: sorted, the
  // list is 0.1, 0.2, 0.3, 0.4.
  EXPECT_EQ(medianOf({0.4, 0.1, 0.3, 0.2}), 0.3);
}

TEST(Resolve, QuietWithoutADetectorOrFaceFraming) {
  // Gives the same face for any frame, so a call would be sure to show in the decisions as well as
  // in the count.
  ScriptedDetector det([](double, int) { return std::vector<facedet::Face>{face(0.4, 0.3, 0.1, 0.2)}; });
  std::vector<std::string> progress;
  FrameRequest req;
  req.Probe = probeOf(640, 360, 12);
  req.Start = 0;
  req.End = 3;
  req.Portrait = true;
  req.CropFrac = kPortraitCrop;
  // Collects messages over the whole test and is not cleared in between, so the final count covers
  // the earlier calls too.
  req.Progress = [&](const std::string& m) { progress.push_back(m); };
  std::string src = videos().bands();
  // Both an unset framing and center, in either spelling, have to return before any frame is
  // sampled.
  for (const char* framing : {"", "center", "Center"}) {
    req.Framing = framing;
    auto r = ResolveFrames(Context::Background(), ffmpeg(), src, &det, nullptr, req);
    EXPECT_TRUE(r.Decisions.empty() && r.Tracks.empty()) << framing;
  }
  req.Framing = "face";
  // The framing now asks for faces but there is no detector, which also gives an empty result and
  // no message.
  EXPECT_TRUE(ResolveFrames(Context::Background(), ffmpeg(), src, nullptr, nullptr, req).Decisions.empty());
  EXPECT_EQ(det.calls, 0);
  EXPECT_TRUE(progress.empty());

  auto r = ResolveFrames(Context::Background(), ffmpeg(), src, &det, nullptr, req);
  ASSERT_EQ(r.Tracks.size(), 1u);
  // The box gives 0.4 + 0.05 = 0.45 and 0.3 + 0.6 x 0.2 = 0.42; one steady face needs no
  // transcript.
  EXPECT_EQ(r.Decisions, (std::vector<FrameDecision>{fill(0, 3, pt(0.45, 0.42), "one face")}));

  // A failed detection is reported and gives no framing.
  req.Start = 3725;
  req.End = 3730;
  // The error stops inside this call, so the caller goes on without framing and learns of it only
  // through the progress message.
  r = ResolveFrames(Context::Background(), "/nonexistent/ffmpeg", src, &det, nullptr, req);
  EXPECT_TRUE(r.Decisions.empty() && r.Tracks.empty());
  // One message in all, so the successful run above reported nothing.
  ASSERT_EQ(progress.size(), 1u);
  // The window from 3725 to 3730 s is named by its clock times, followed by the error text from
  // the sampling step.
  EXPECT_THAT(progress[0], ::testing::StartsWith("[vux] face framing skipped for 02:05–02:10: reframe: sampling frames: "));
}

}  // namespace
}  // namespace vux::highlight
