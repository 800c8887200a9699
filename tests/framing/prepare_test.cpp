// The framing preparation of a batch of clips, on a real video (gray, white
// from 4 to 8 s, gray again) with a detector that answers by brightness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framing/fixtures.h"

namespace vux::highlight {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both indices are set to -1, so a clip in these tests is described by its times in seconds alone.
vuro::ClipSpec spec(int rank, double s, double e) {
  vuro::ClipSpec c;
  c.Rank = rank;
  c.StartIdx = -1;
  c.EndIdx = -1;
  c.StartS = s;
  c.EndS = e;
  return c;
}

// A framing list as text, to compare and to show.
std::string show(const std::vector<vuro::CutFrame>& frames) {
  std::string out;
  // An absent point renders as nothing, so a frame that lacks a focus and one that has it never
  // give the same text. With kLFocus and no other point the middle part reads "fill f=(0.2,0.42)".
  auto point = [](const char* name, const std::optional<vuro::Point>& p) {
    return p ? fmt::format(" {}=({},{})", name, p->X, p->Y) : std::string();
  };
  for (const vuro::CutFrame& f : frames) {
    out += fmt::format("[{}-{} {}{}{}{} {}]", f.Start, f.End, f.Frame, point("f", f.Focus), point("f2", f.Focus2),
                       point("fe", f.FocusEnd), f.Comment);
  }
  return out;
}

// Expected decisions go through the same ToCutFrames conversion and the same formatter as the real
// frames, so a mismatch comes from the values and not from how they are printed.
std::string showDecisions(const std::vector<FrameDecision>& d) { return show(ToCutFrames(d)); }

const facedet::Face kL = face(0.15, 0.3, 0.1, 0.2);
const facedet::Face kR = face(0.74, 0.28, 0.12, 0.24);
// The expected focus is the horizontal centre of the box and a point 0.6 of the way down it. For
// kL that is 0.15 + 0.1 / 2 = 0.2 and 0.3 + 0.6 * 0.2 = 0.42; for kR it is 0.74 + 0.06 = 0.8 and
// 0.28 + 0.6 * 0.24 = 0.424.
const vuro::Point kLFocus{0.2, 0.42};
const vuro::Point kRFocus{0.8, 0.424};

// Holds the inputs and the recorded effects of one batch. The default clips fall one into each
// band: 0-3 gray, 4.5-7.5 white, 9-12 gray. Warnings start with one entry, so a test can tell
// appending from overwriting. The callbacks capture this, so a Batch must stay where it was built:
// those of a copy would write into the original.
struct Batch {
  base::TempDir out{"vux-prep-*"};
  std::vector<vuro::ClipSpec> specs{spec(0, 0, 3), spec(1, 4.5, 7.5), spec(2, 9, 12)};
  vuro::Transcript transcript;
  std::shared_ptr<ScriptedDetector> detector;
  FramingBatch batch;
  std::vector<std::string> warnings{"earlier warning"};
  std::vector<std::string> progress;
  std::vector<std::vector<SideRequest>> asked;
  vuro::MediaProbe probe = probeOf(640, 360, 12);

  // Gray frames show the faces given; white frames make the detector fail.
  explicit Batch(std::vector<facedet::Face> faces = {kL, kR}) {
    detector = std::make_shared<ScriptedDetector>([faces](double mean, int) {
      // The threshold lies between the gray band, about 128, and the white one, above 230, so
      // small shifts from video encoding do not change the answer.
      if (mean > 200) throw Error("engine choked on white");
      return faces;
    });
    batch.Framing = "face";
    batch.FFmpeg = ffmpeg();
    batch.Source = videos().bands();
    batch.Detector = detector;
    batch.Progress = [this](const std::string& m) { progress.push_back(m); };
    // B's text has spaces around it to show that prompt lines are trimmed, and the segment at 9 s
    // has no speaker, which must not create an empty label.
    transcript.Segments = {seg(0, 1.5, "A"), seg(1.5, 3, "B", "  over to you  "), seg(5, 7, "A"), seg(9, 10, ""),
                           seg(10, 12, "A")};
  }
  // Without this call MapSides stays unset, which is how a test plays a run that has nobody to ask
  // about the sides.
  void askWith(std::function<SpeakerSides(const std::vector<SideRequest>&)> answer) {
    batch.MapSides = [this, answer](const Context&, const std::vector<SideRequest>& reqs) {
      // The request is recorded before the answer runs, so a call whose answer throws is still
      // counted in asked.
      asked.push_back(reqs);
      return answer(reqs);
    };
  }
  // Each call on the same Batch uses the same output folder and warnings list, so a second call
  // finds the cache that the first one left.
  std::vector<clipPrep> prepare(int64_t w = 1080, int64_t h = 1920, bool withTranscript = true) {
    return prepareFraming(Context::Background(), batch, specs, withTranscript ? &transcript : nullptr, w, h, probe,
                          out.path(), warnings);
  }
  std::string cacheFile() const { return out.Join("reframe.json"); }
};

TEST(Prepare, NoFaceFramingSamplesNothing) {
  // The empty string and the upper-case spelling must behave exactly like "center": the name is
  // matched without regard to case.
  for (std::string framing : {"center", "", "CENTER"}) {
    Batch r;
    r.batch.Framing = framing;
    auto preps = r.prepare();
    ASSERT_EQ(preps.size(), 3u);
    EXPECT_THAT(preps[0].labels, ElementsAre("A", "B"));
    EXPECT_THAT(preps[1].labels, ElementsAre("A"));
    EXPECT_THAT(preps[2].labels, ElementsAre("A"));  // the unlabelled segment adds nothing
    for (const clipPrep& p : preps) EXPECT_TRUE(p.frames.empty() && p.notes.empty() && !p.sides);
    EXPECT_EQ(r.detector->calls, 0);
    EXPECT_FALSE(base::Exists(r.cacheFile()));
    EXPECT_EQ(r.warnings, std::vector<std::string>{"earlier warning"});
  }
  // Face framing with the source's own aspect: no sampling either.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 0}, {1080, 0}, {0, 1920}}) {
    Batch r;
    // Framing is still "face" here, so only the missing dimension keeps the detector idle; one
    // zero of the two is enough.
    auto preps = r.prepare(w, h);
    EXPECT_THAT(preps[0].labels, ElementsAre("A", "B"));
    EXPECT_TRUE(preps[0].frames.empty());
    EXPECT_EQ(r.detector->calls, 0);
    EXPECT_FALSE(base::Exists(r.cacheFile()));
  }
  // Without a transcript the labels are empty.
  Batch r;
  r.batch.Framing = "center";
  EXPECT_TRUE(r.prepare(1080, 1920, false)[0].labels.empty());
}

TEST(Prepare, AClipThatCannotBeSampledKeepsPlainFraming) {
  Batch r({kL});
  auto preps = r.prepare();
  ASSERT_EQ(preps.size(), 3u);
  // The batch has a single face, so clip 0 is framed on it for its whole length although A and B
  // both speak.
  EXPECT_EQ(show(preps[0].frames), showDecisions({{0, 3, "fill", kLFocus, std::nullopt, std::nullopt, "one face"}}));
  EXPECT_THAT(preps[0].notes, ElementsAre("one face"));
  EXPECT_TRUE(preps[1].frames.empty());
  // A detection failure belongs to its clip: it goes into that clip's notes and leaves the shared
  // warnings and the other clips alone.
  EXPECT_THAT(preps[1].notes, ElementsAre("face detection failed: engine choked on white"));
  EXPECT_EQ(preps[2].frames.size(), 1u);
  // Frame times count from the start of the source, not of the clip, so the third clip's frame
  // begins at 9 and not at 0.
  EXPECT_EQ(preps[2].frames[0].Start, 9);
  EXPECT_EQ(preps[2].frames[0].Comment, "");
  EXPECT_THAT(r.warnings, ElementsAre("earlier warning"));
  // The two sampled windows are cached; the failed one is not.
  ReframeCache cache(r.cacheFile(), r.batch.Source);
  EXPECT_TRUE(cache.get(0, 3).has_value());
  EXPECT_FALSE(cache.get(4.5, 7.5).has_value());
  EXPECT_TRUE(cache.get(9, 12).has_value());

  // A second run into the same folder detects only the window it lacks.
  const int before = r.detector->calls;
  auto again = r.prepare();
  EXPECT_EQ(show(again[0].frames), show(preps[0].frames));
  EXPECT_EQ(show(again[2].frames), show(preps[2].frames));
  EXPECT_EQ(r.detector->calls, before + 1);  // the first white frame fails again
}

TEST(Prepare, SpeakerSidesAskedOnceForTheClipsThatNeedThem) {
  Batch r;
  // Clip 0 has two speakers and two faces; clip 2 two faces but one speaker.
  r.specs = {r.specs[0], r.specs[2]};
  // The answer is keyed by the clip index and puts A on the right, the reverse of the fallback, so
  // a focus on the right face can only come from this answer.
  r.askWith([](const std::vector<SideRequest>&) { return SpeakerSides{{0, {{"A", "right"}, {"B", "left"}}}}; });
  auto preps = r.prepare();
  ASSERT_EQ(r.asked.size(), 1u);
  ASSERT_EQ(r.asked[0].size(), 1u);
  const SideRequest& q = r.asked[0][0];
  EXPECT_EQ(q.Index, 0);
  EXPECT_EQ(q.Window.Start, 0);
  EXPECT_EQ(q.Window.End, 3);
  EXPECT_THAT(q.Labels, ElementsAre("A", "B"));
  EXPECT_EQ(q.Lines, "[0.0-1.5] A: words\n[1.5-3.0] B: over to you\n");

  ASSERT_TRUE(preps[0].sides.has_value());
  EXPECT_EQ(*preps[0].sides, (SideMap{{"A", "right"}, {"B", "left"}}));
  // A sits right: A's turn is on the right face (B's 1.5 s reply is too
  // short for a cut of its own).
  EXPECT_EQ(show(preps[0].frames), showDecisions({{0, 3, "fill", kRFocus, std::nullopt, std::nullopt, ""}}));
  EXPECT_THAT(preps[0].notes, ElementsAre("turn: A"));
  EXPECT_FALSE(preps[1].sides.has_value());
  // With one speaker there is no turn to follow, so the larger of the two faces, kR, decides the
  // framing.
  EXPECT_THAT(preps[1].notes, ElementsAre("largest face"));
  EXPECT_TRUE(r.progress.empty());
}

TEST(Prepare, WithoutAnAnswerTheFirstSpeakerSitsLeft) {
  struct Case {
    std::string name;
    bool access;
    bool fails;
    std::vector<std::string> progress;
  } cases[] = {
      {"no access source: nothing asked", false, false, {}},
      {"a failed call", true, true,
       {"[vux] speaker sides unavailable (model refused) — using the first speaker as left"}},
      {"an answer without this clip", true, false, {}},
  };
  for (const Case& c : cases) {
    Batch r;
    r.specs = {spec(0, 0, 4)};
    // Turns of 2 s are long enough to get a cut each, unlike the 1.5 s reply in the test above, so
    // both sides of the fallback can be seen.
    r.transcript.Segments = {seg(0, 2, "A"), seg(2, 4, "B")};
    if (c.access) {
      bool fails = c.fails;
      r.askWith([fails](const std::vector<SideRequest>&) -> SpeakerSides {
        if (fails) throw Error("model refused");
        // Key 7 matches no clip in the batch; such an answer counts as no answer for clip 0 and is
        // not reported as a failure.
        return {{7, {{"A", "left"}}}};
      });
    }
    auto preps = r.prepare();
    EXPECT_EQ(r.progress, c.progress) << c.name;
    // The left and right fallback shows in the frames only; sides stays empty, so callers can tell
    // an assumed layout from an answered one.
    EXPECT_FALSE(preps[0].sides.has_value()) << c.name;
    EXPECT_EQ(show(preps[0].frames), showDecisions({{0, 2, "fill", kLFocus, std::nullopt, std::nullopt, ""},
                                            {2, 4, "fill", kRFocus, std::nullopt, std::nullopt, ""}}))
        << c.name;
    EXPECT_THAT(preps[0].notes, ElementsAre("turn: A", "turn: B")) << c.name;
    EXPECT_EQ(r.asked.size(), c.access ? 1u : 0u) << c.name;
  }
}

TEST(Prepare, CanvasShapeDecidesSplitsAndPairs) {
  // Faces spanning half the width (0.25 .. 0.75), speakers taking turns.
  const facedet::Face l = face(0.25, 0.3, 0.1, 0.2), r0 = face(0.65, 0.3, 0.1, 0.2);
  struct Case {
    std::string framing;
    int64_t w, h;
    std::string note;
  } cases[] = {
      {"auto", 1080, 1920, "two faces, alternating speakers — split"},
      {"split", 1080, 1080, "both faces fit — centred on the pair"},  // square: crop 0.5625 holds 0.5
      {"face", 1080, 1920, "turn: A"},                                 // portrait: crop 0.316 does not
  };
  // The crop share is the canvas aspect over the source aspect of 16:9. For 1080x1920 it is 0.5625
  // / 1.778 = 0.316, less than the 0.5 the faces span; for a square it is 1 / 1.778 = 0.5625, so
  // both fit and even "split" does not split.
  for (const Case& c : cases) {
    Batch r({l, r0});
    r.specs = {spec(0, 0, 4)};
    r.transcript.Segments = {seg(0, 2, "A"), seg(2, 4, "B")};
    r.batch.Framing = c.framing;
    auto preps = r.prepare(c.w, c.h);
    ASSERT_FALSE(preps[0].notes.empty()) << c.framing;
    // Only the first note is compared, because a clip framed by turns can go on to list more of
    // them.
    EXPECT_EQ(preps[0].notes[0], c.note) << c.framing;
  }
}

TEST(Prepare, TheCascadeDetectorIsBuiltWhenNoneIsGiven) {
  // Its module missing: one warning, labels kept, no framing.
  {
    Batch r;
    r.batch.Detector = nullptr;
    facedet::testing::SetEngineModule("/nonexistent/libvux_facedet_cv.so");
    auto preps = r.prepare();
    // This call comes before the assertions because a failing ASSERT_EQ returns from the test at
    // once and would skip it.
    facedet::testing::SetEngineModule("");
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0], "earlier warning");
    EXPECT_THAT(r.warnings[1], ::testing::StartsWith("face framing unavailable: face detector: face engine "
                                                     "unavailable: /nonexistent/libvux_facedet_cv.so"));
    EXPECT_THAT(preps[0].labels, ElementsAre("A", "B"));
    for (const clipPrep& p : preps) EXPECT_TRUE(p.frames.empty() && p.notes.empty());
    EXPECT_FALSE(base::Exists(r.cacheFile()));
  }
  // The real one finds the face of the moving-photograph video.
  Batch r;
  r.batch.Detector = nullptr;
  r.batch.Source = videos().movingFace();
  r.probe = probeOf(640, 360, 10);
  // The clips avoid the slide between 4.5 and 5 s, so the face stands still within each and gives
  // one frame per clip.
  r.specs = {spec(0, 0, 4), spec(1, 5, 10)};
  facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH);
  auto preps = r.prepare();
  facedet::testing::SetEngineModule("");
  EXPECT_THAT(r.warnings, ElementsAre("earlier warning"));
  ASSERT_EQ(preps[0].frames.size(), 1u);
  ASSERT_EQ(preps[1].frames.size(), 1u);
  EXPECT_THAT(preps[0].notes, ElementsAre("one face"));
  // The face centre is 40 + 84 = 124 pixels in the first clip and 168 + 84 = 252 in the second;
  // the tolerance of 0.03 is about 19 pixels of 640.
  EXPECT_NEAR(preps[0].frames[0].Focus->X, 124.0 / 640, 0.03);
  EXPECT_NEAR(preps[1].frames[0].Focus->X, 252.0 / 640, 0.03);
  EXPECT_TRUE(base::Exists(r.cacheFile()));
}

TEST(Prepare, NotesAreListedOnce) {
  // One face that moves twice: three "one face" runs give one note.
  Batch r;
  r.specs = {spec(0, 0, 12)};
  auto moving = std::make_shared<ScriptedDetector>([](double, int call) {
    // Calls count from 0 and there is one sample per second, so the call number serves as the
    // time: the face moves at 4 s and at 8 s.
    double cx = call < 4 ? 0.3 : (call < 8 ? 0.45 : 0.6);
    return std::vector<facedet::Face>{face(cx - 0.05, 0.3, 0.1, 0.2)};
  });
  r.batch.Detector = moving;
  // Smoothing would put pan frames between the positions, and the count of three would no longer
  // hold.
  r.batch.Smooth = false;
  auto preps = r.prepare();
  EXPECT_EQ(preps[0].frames.size(), 3u) << show(preps[0].frames);
  EXPECT_THAT(preps[0].notes, ElementsAre("one face"));
  // Turns A, B, A, B: each distinct note once, in order.
  Batch t;
  t.specs = {spec(0, 0, 12)};
  t.probe = probeOf(640, 360, 12);
  t.transcript.Segments = {seg(0, 3, "A"), seg(3, 6, "B"), seg(6, 9, "A"), seg(9, 12, "B")};
  // The clip runs through the white band, where the default detector throws, so this one ignores
  // brightness. The batch holds its own pointer to the detector and has to be given the new one as
  // well.
  t.detector = std::make_shared<ScriptedDetector>([](double, int) { return std::vector<facedet::Face>{kL, kR}; });
  t.batch.Detector = t.detector;
  auto turns = t.prepare();
  EXPECT_EQ(turns[0].frames.size(), 4u);
  EXPECT_THAT(turns[0].notes, ElementsAre("turn: A", "turn: B"));
}

}  // namespace
}  // namespace vux::highlight
