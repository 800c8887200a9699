// Sampling a window through ffmpeg, detection per frame, and tracks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framing/fixtures.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using testsupport::ErrorOf;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Sampling, HeightFollowsTheDisplayAspect) {
  struct Case {
    int64_t w, h;
    int want;
  } cases[] = {{1920, 1080, 180}, {1080, 1920, 568}, {720, 576, 256}, {4000, 10, 2}, {640, 360, 180},
               {1000, 999, 320}, {321, 1, 2}, {100, 100, 320}};
  for (const Case& c : cases) EXPECT_EQ(sampleHeight(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Sampling, ArgumentsOfAWindow) {
  EXPECT_EQ(sampleArgs("/m/talk.mp4", 12, 15.5, 180),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-ss", "12.000", "-t", "3.500",
                                      "-i", "/m/talk.mp4", "-an", "-sn", "-vf",
                                      "fps=1,scale=320:180,format=gray", "-f", "rawvideo", "-"}));
}

TEST(Sampling, OutputCutIntoWholeFrames) {
  // Two and a half frames of 4 x 2: two frames, timed from the start by the
  // second, sharing the buffer.
  auto buf = std::make_shared<const std::string>("ABCDEFGHabcdefgh1234");
  SampledFrames s = splitFrames(buf, 4, 2, 12);
  ASSERT_EQ(s.Frames.size(), 2u);
  EXPECT_EQ(s.Frames[0].T, 12);
  EXPECT_EQ(s.Frames[1].T, 13);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Frames[1].Pixels.data()), s.Frames[1].Pixels.size()),
            "abcdefgh");
  EXPECT_EQ(s.Frames[0].Pixels.data(), reinterpret_cast<const uint8_t*>(buf->data()));
  EXPECT_TRUE(splitFrames(std::make_shared<const std::string>("ABC"), 4, 2, 0).Frames.empty());
}

TEST(Sampling, RealFramesFromFFmpeg) {
  std::string src = videos().bands();
  // 2.5 s from 3.0: frames at 3, 4, 5 of 320 x 180; the first is gray, the
  // second (at 4 s) white.
  SampledFrames s = SampleFrames(Context::Background(), testsupport::media::FFmpeg(), src, 3, 5.5,
                                 probeOf(640, 360, 12));
  EXPECT_EQ(s.Width, 320);
  EXPECT_EQ(s.Height, 180);
  ASSERT_EQ(s.Frames.size(), 3u);
  for (size_t i = 0; i < s.Frames.size(); i++) {
    EXPECT_EQ(s.Frames[i].T, 3.0 + static_cast<double>(i));
    EXPECT_EQ(s.Frames[i].Pixels.size(), 320u * 180u);
  }
  EXPECT_NEAR(s.Frames[0].Pixels[1000], 128, 8);
  EXPECT_GT(s.Frames[1].Pixels[1000], 230);
  // A portrait probe of the same file asks for 320 x 568 frames.
  SampledFrames tall = SampleFrames(Context::Background(), testsupport::media::FFmpeg(), src, 0, 1,
                                    probeOf(1080, 1920, 12));
  EXPECT_EQ(tall.Height, 568);
  ASSERT_EQ(tall.Frames.size(), 1u);
  EXPECT_EQ(tall.Frames[0].Pixels.size(), 320u * 568u);
}

TEST(Sampling, Refusals) {
  const std::string ff = testsupport::media::FFmpeg();
  struct Case {
    vuro::MediaProbe probe;
    double start, end;
  } nothing[] = {{probeOf(0, 360, 5), 0, 2}, {probeOf(640, 0, 5), 0, 2}, {probeOf(640, 360, 5), 2, 2},
                 {probeOf(640, 360, 5), 3, 2}};
  for (const Case& c : nothing) {
    EXPECT_EQ(ErrorOf([&] { SampleFrames(Context::Background(), ff, "/nope.mp4", c.start, c.end, c.probe); }),
              "reframe: nothing to sample");
  }
  std::string err =
      ErrorOf([&] { SampleFrames(Context::Background(), ff, "/nonexistent/talk.mp4", 0, 2, probeOf(640, 360, 5)); });
  EXPECT_THAT(err, StartsWith("reframe: sampling frames: exit status 1\n"));
  EXPECT_THAT(err, HasSubstr("/nonexistent/talk.mp4: No such file or directory"));
  // A cancelled context ends sampling with the context's error.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_THAT(ErrorOf([&] { SampleFrames(ctx, ff, videos().bands(), 0, 2, probeOf(640, 360, 12)); }),
              StartsWith("reframe: sampling frames: "));
}

TEST(Detection, EveryFrameInOrderAndTheFirstErrorEndsTheWindow) {
  std::string px(320 * 180, '\x80');
  std::vector<GrayFrame> frames;
  for (int i = 0; i < 3; i++) frames.push_back({10.0 + i, {reinterpret_cast<const uint8_t*>(px.data()), px.size()}});
  ScriptedDetector det([](double, int call) {
    if (call == 1) return std::vector<facedet::Face>{};
    return std::vector<facedet::Face>{testing::face(0.1 * call, 0.2, 0.1, 0.2)};
  });
  std::vector<FrameFaces> got = DetectWindow(det, frames, 320, 180);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].T, 10);
  EXPECT_EQ(got[1].Faces.size(), 0u);
  EXPECT_EQ(got[2].T, 12);
  EXPECT_DOUBLE_EQ(got[2].Faces.at(0).X, 0.2);

  // A frame whose size does not match what the sampler announced reaches
  // the real detector's size check, and nothing after it runs.
  facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH);
  auto real = facedet::NewCascadeFaceDetector();
  facedet::testing::SetEngineModule("");
  frames[1].Pixels = frames[1].Pixels.first(57599);
  EXPECT_EQ(ErrorOf([&] { DetectWindow(*real, frames, 320, 180); }), "face detector: 320x180 frame with 57599 bytes");
}

// ---- tracks ------------------------------------------------------------------------

std::vector<FrameFaces> framesOf(const std::vector<std::vector<facedet::Face>>& perFrame) {
  std::vector<FrameFaces> out;
  for (size_t i = 0; i < perFrame.size(); i++) out.push_back({static_cast<double>(i), perFrame[i]});
  return out;
}

TEST(Tracks, PresenceAndStability) {
  struct Case {
    int seen, of;
    double presence;
    int stable;
  } cases[] = {{6, 10, 0.6, 1}, {5, 10, 0.5, 0}, {10, 10, 1, 1}, {1, 3, 1.0 / 3, 0}};
  for (const Case& c : cases) {
    std::vector<std::vector<facedet::Face>> perFrame(static_cast<size_t>(c.of));
    for (int i = 0; i < c.seen; i++) perFrame[static_cast<size_t>(i * 7 % c.of)].push_back(face(0.4, 0.3, 0.1, 0.2));
    std::vector<FaceTrack> tracks = ClusterFaces(framesOf(perFrame));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_DOUBLE_EQ(tracks[0].Presence, c.presence);
    EXPECT_EQ(StableTrackCount(tracks), c.stable);
    EXPECT_EQ(tracks[0].Frames.size(), static_cast<size_t>(c.seen));
  }
  EXPECT_TRUE(ClusterFaces({}).empty());
  EXPECT_TRUE(ClusterFaces(framesOf({{}, {}})).empty());
}

TEST(Tracks, TwoPeopleSortedLeftToRight) {
  // The right-hand person is seen first and is the wider face.
  auto left = face(0.25, 0.3, 0.1, 0.2, 7);
  auto right = face(0.64, 0.3, 0.12, 0.2, 9);
  std::vector<FaceTrack> tracks = ClusterFaces(framesOf({{right}, {right, left}, {left, right}, {right}}));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_DOUBLE_EQ(tracks[0].Median.CenterX(), 0.3);
  EXPECT_DOUBLE_EQ(tracks[0].Presence, 0.5);
  EXPECT_DOUBLE_EQ(tracks[1].Median.CenterX(), 0.7);
  EXPECT_DOUBLE_EQ(tracks[1].Presence, 1);
  // Each frame entry of a track holds exactly its one face, score kept.
  ASSERT_EQ(tracks[0].Frames.size(), 2u);
  EXPECT_EQ(tracks[0].Frames[0].T, 1);
  EXPECT_EQ(tracks[0].Frames[0].Faces, std::vector<facedet::Face>{left});
}

TEST(Tracks, JumpsOpenNewTracksAndSmallMovesStay) {
  // Centre 0.2 -> 0.5 is a jump (0.3 >= 0.25); 0.2 -> 0.4 is not.
  auto at = [](double cx) { return face(cx - 0.05, 0.3, 0.1, 0.2); };
  EXPECT_EQ(ClusterFaces(framesOf({{at(0.2)}, {at(0.5)}})).size(), 2u);
  EXPECT_EQ(ClusterFaces(framesOf({{at(0.2)}, {at(0.4)}})).size(), 1u);
  // Vertical jumps count too.
  EXPECT_EQ(ClusterFaces(framesOf({{face(0.4, 0.1, 0.1, 0.1)}, {face(0.4, 0.4, 0.1, 0.1)}})).size(), 2u);
  // The running centre is a mean: after 0.2, 0.4 it stands at 0.3, so 0.52
  // (0.22 away) still joins while it is 0.32 from the first face.
  EXPECT_EQ(ClusterFaces(framesOf({{at(0.2)}, {at(0.4)}, {at(0.52)}})).size(), 1u);
}

TEST(Tracks, TheWiderFaceTakesTheNearTrack) {
  // Frame 0 opens a track at 0.5. In frame 1 two faces are near it; the
  // wider one (listed second) takes it, the narrower opens a new track.
  auto first = face(0.45, 0.3, 0.1, 0.2);
  auto narrow = face(0.5, 0.3, 0.06, 0.12);
  auto wide = face(0.43, 0.3, 0.14, 0.2);
  std::vector<FaceTrack> tracks = ClusterFaces(framesOf({{first}, {narrow, wide}}));
  ASSERT_EQ(tracks.size(), 2u);
  const FaceTrack& joined = tracks[0].Frames.size() == 2 ? tracks[0] : tracks[1];
  const FaceTrack& opened = tracks[0].Frames.size() == 2 ? tracks[1] : tracks[0];
  EXPECT_EQ(joined.Frames[1].Faces[0], wide);
  EXPECT_EQ(opened.Frames[0].Faces[0], narrow);
}

TEST(Tracks, MedianTakesTheUpperMiddle) {
  facedet::Box m = medianBox({{0.1, 0.5, 0.2, 0.1}, {0.4, 0.2, 0.1, 0.3}, {0.2, 0.4, 0.3, 0.2}, {0.3, 0.3, 0.4, 0.4}});
  EXPECT_EQ(m, (facedet::Box{0.3, 0.4, 0.3, 0.3}));
  EXPECT_EQ(medianBox({{0.1, 0.2, 0.3, 0.4}}), (facedet::Box{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(medianBox({{0.9, 0.1, 0.1, 0.1}, {0.1, 0.3, 0.2, 0.1}, {0.5, 0.2, 0.3, 0.1}}),
            (facedet::Box{0.5, 0.2, 0.2, 0.1}));
}

}  // namespace
}  // namespace vux::highlight
