// The real detector on a real video: a face photograph slid across a
// background by ffmpeg is tracked where it is, its window is cached once,
// and the framing follows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framing/fixtures.h"

namespace vux::highlight {
namespace {

using namespace testing;

class MovingFace : public ::testing::Test {
 protected:
  void SetUp() override {
    facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH);
    detector_ = facedet::NewCascadeFaceDetector();
    facedet::testing::SetEngineModule("");
  }
  // Where the face is centred while the photograph stands still: her face
  // lies about 84 pixels right of and 76 below the photograph's corner,
  // which is at x = 40 before 4.5 s and x = 168 from 5 s.
  static constexpr double kBeforeCX = (40 + 84) / 640.0;
  static constexpr double kAfterCX = (168 + 84) / 640.0;
  static constexpr double kCY = (60 + 76) / 360.0;

  std::unique_ptr<facedet::CascadeFaceDetector> detector_;
  base::TempDir out_{"vux-framing-out-*"};
};

TEST_F(MovingFace, TheTrackFollowsTheFace) {
  std::string src = videos().movingFace();
  std::vector<FrameFaces> frames = DetectFacesInWindow(Context::Background(), ffmpeg(), src, *detector_, nullptr, 0, 10,
                                                       probeOf(640, 360, 10));
  ASSERT_EQ(frames.size(), 10u);
  for (const FrameFaces& f : frames) {
    ASSERT_EQ(f.Faces.size(), 1u) << "t=" << f.T;
    EXPECT_GE(f.Faces[0].Conf, facedet::kMinScore);
    EXPECT_NEAR(f.Faces[0].CenterY(), kCY, 0.04) << "t=" << f.T;
    if (f.T < 4.5) {
      EXPECT_NEAR(f.Faces[0].CenterX(), kBeforeCX, 0.03) << "t=" << f.T;
    } else if (f.T >= 5) {
      EXPECT_NEAR(f.Faces[0].CenterX(), kAfterCX, 0.03) << "t=" << f.T;
    }
  }
  // One person, followed from one place to the other.
  std::vector<FaceTrack> tracks = ClusterFaces(frames);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].Presence, 1);
  EXPECT_EQ(StableTrackCount(tracks), 1);
  EXPECT_EQ(tracks[0].Frames.size(), 10u);
  EXPECT_NEAR(tracks[0].Median.CenterX(), kAfterCX, 0.03);  // six of ten samples sit there
}

TEST_F(MovingFace, TheCacheIsWrittenOnceAndReused) {
  std::string src = videos().movingFace();
  std::string file = out_.Join("reframe.json");
  std::vector<FrameFaces> first;
  {
    ReframeCache cache(file, src);
    first = DetectFacesInWindow(Context::Background(), ffmpeg(), src, *detector_, &cache, 1, 6, probeOf(640, 360, 10));
  }
  ASSERT_EQ(first.size(), 5u);
  ASSERT_TRUE(base::Exists(file));
  base::FileInfo written = base::Stat(file);
  std::string bytes = base::ReadFile(file);

  // A later run on the same folder: no ffmpeg, no detection, same faces.
  ScriptedDetector never([](double, int) -> std::vector<facedet::Face> { throw Error("detected again"); });
  ReframeCache cache(file, src);
  std::vector<FrameFaces> again = DetectFacesInWindow(Context::Background(), "/nonexistent/ffmpeg", src, never,
                                                      &cache, 1, 6, probeOf(640, 360, 10));
  EXPECT_EQ(again, first);  // the shortest decimal form reads back exactly
  EXPECT_EQ(never.calls, 0);
  EXPECT_EQ(base::ReadFile(file), bytes);
  EXPECT_EQ(base::Stat(file).mtime, written.mtime);
}

TEST_F(MovingFace, TheCropFollowsTheFace) {
  std::string src = videos().movingFace();
  FrameRequest req;
  req.Probe = probeOf(640, 360, 10);
  req.Start = 0;
  req.End = 10;
  req.Framing = "Face";
  req.Portrait = true;
  req.CropFrac = CropFracFor(1080, 1920, req.Probe);
  for (bool smooth : {false, true}) {
    req.Smooth = smooth;
    ResolvedFrames r = ResolveFrames(Context::Background(), ffmpeg(), src, detector_.get(), nullptr, req);
    ASSERT_EQ(r.Tracks.size(), 1u);
    // The move is confirmed by the second sample after it; the new crop
    // starts a second before that sample, at 5 s.
    std::vector<double> bounds;
    for (const FrameDecision& d : r.Decisions) bounds.push_back(d.Start);
    bounds.push_back(r.Decisions.back().End);
    EXPECT_EQ(bounds, smooth ? (std::vector<double>{0, 5, 5.8, 10}) : (std::vector<double>{0, 5, 10}));
    const FrameDecision& first = r.Decisions.front();
    const FrameDecision& last = r.Decisions.back();
    ASSERT_TRUE(first.Focus && last.Focus);
    EXPECT_EQ(first.Frame, "fill");
    EXPECT_EQ(first.Note, "one face");
    EXPECT_EQ(last.Note, "one face");
    EXPECT_NEAR(first.Focus->X, kBeforeCX, 0.03);
    EXPECT_NEAR(last.Focus->X, kAfterCX, 0.03);
    if (smooth) {
      const FrameDecision& pan = r.Decisions[1];
      EXPECT_EQ(pan.Note, "recentre pan");
      EXPECT_EQ(pan.Focus, first.Focus);
      EXPECT_EQ(pan.FocusEnd, last.Focus);
    }
  }
}

}  // namespace
}  // namespace vux::highlight
