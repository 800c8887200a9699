#include "facedet/facedet.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "facedet/photos.h"
#include "facedet/testing.h"
#include "support/errors.h"

namespace vux::facedet {
namespace {

using testsupport::ErrorOf;
using testing::composedFrame;
using testing::grayFrame;
using testing::kAstronaut;
using testing::kAstronautFace;
using testing::kGrayPattern;
using testing::kMessi;
using testing::kMessiFace;
using testing::kOpenCVData;
using testing::kSkimageData;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { facedet::testing::SetEngineModule(VUX_FACEDET_MODULE_PATH); }
  void TearDown() override { facedet::testing::SetEngineModule(""); }
};

// ---- boxes -------------------------------------------------------------------

TEST(Box, IoUAndCentres) {
  struct Case {
    Box a, b;
    double want;
  } cases[] = {
      {{0.1, 0.1, 0.2, 0.2}, {0.1, 0.1, 0.2, 0.2}, 1},             // identical
      {{0, 0, 0.5, 0.5}, {0.5, 0, 0.5, 0.5}, 0},                   // touching along an edge
      {{0, 0, 0.2, 0.2}, {0.6, 0.6, 0.2, 0.2}, 0},                 // apart
      {{0, 0, 0.4, 0.4}, {0.2, 0, 0.4, 0.4}, 0.08 / (0.32 - 0.08)},  // half overlap: 1/3
      {{0.3, 0.3, 0, 0}, {0.3, 0.3, 0, 0}, 0},                     // empty union
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.a.IoU(c.b), c.want, 1e-12) << c.a.X << "," << c.b.X;
    EXPECT_NEAR(c.b.IoU(c.a), c.want, 1e-12);
  }
  Face f;
  f.X = 0.2;
  f.Y = 0.4;
  f.W = 0.2;
  f.H = 0.1;
  EXPECT_DOUBLE_EQ(f.CenterX(), 0.3);
  EXPECT_DOUBLE_EQ(f.CenterY(), 0.45);
}

// ---- detections to faces -------------------------------------------------------

TEST(Faces, ThresholdsOnScoreAndSize) {
  // 1,000 x 500 frame, detections centred well inside.
  std::vector<Detection> dets = {
      {250, 200, 100, kMinScore - 0.1},  // score just under: dropped
      {250, 400, 100, kMinScore},        // exactly the threshold: kept
      {250, 600, 30, 50},                // 3 % of the width: dropped
      {250, 800, 40, 50},                // 4 %: kept
  };
  std::vector<Face> faces = facesFromDetections(dets, 1000, 500, kMinScore, kMinFaceFrac);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_DOUBLE_EQ(faces[0].X, 0.35);
  EXPECT_DOUBLE_EQ(faces[0].Y, 0.4);
  EXPECT_DOUBLE_EQ(faces[0].W, 0.1);
  EXPECT_DOUBLE_EQ(faces[0].H, 0.2);  // a square window on a wide frame
  EXPECT_DOUBLE_EQ(faces[0].Conf, kMinScore);
  EXPECT_DOUBLE_EQ(faces[1].X, 0.78);
  EXPECT_DOUBLE_EQ(faces[1].W, 0.04);
}

TEST(Faces, FourAgreeingWindowsMakeASureFace) {
  EXPECT_EQ(kMinScore, 5);
  EXPECT_DOUBLE_EQ(scoreOfWindows(kWindowsForSureFace), kMinScore);
  EXPECT_LT(scoreOfWindows(kWindowsForSureFace - 1), kMinScore);
  EXPECT_DOUBLE_EQ(scoreOfWindows(2 * kWindowsForSureFace), 2 * kMinScore);
}

TEST(Faces, BoxesClippedToTheFrame) {
  // 100 x 100 frame: windows reaching past each edge.
  std::vector<Detection> dets = {
      {50, 10, 40, 9},   // left: X -0.1
      {90, 50, 40, 9},   // bottom: Y+H 1.1
      {10, 95, 40, 9},   // top and right
  };
  std::vector<Face> f = facesFromDetections(dets, 100, 100, kMinScore, kMinFaceFrac);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_DOUBLE_EQ(f[0].X, 0);
  EXPECT_NEAR(f[0].W, 0.3, 1e-12);
  EXPECT_DOUBLE_EQ(f[0].H, 0.4);
  EXPECT_DOUBLE_EQ(f[1].Y, 0.7);
  EXPECT_NEAR(f[1].H, 1 - f[1].Y, 1e-12);
  EXPECT_DOUBLE_EQ(f[2].Y, 0);
  EXPECT_NEAR(f[2].H, 0.3, 1e-12);
  EXPECT_NEAR(f[2].X + f[2].W, 1, 1e-12);
  for (const Face& face : f) {
    EXPECT_GE(face.X, 0);
    EXPECT_GE(face.Y, 0);
    EXPECT_LE(face.X + face.W, 1 + 1e-12);
    EXPECT_LE(face.Y + face.H, 1 + 1e-12);
  }
}

// ---- the engine ------------------------------------------------------------------

TEST_F(Engine, FrameOfTheWrongSizeIsRefused) {
  auto det = NewCascadeFaceDetector();
  EXPECT_EQ(det->MinScore, 5);
  EXPECT_EQ(det->MinFaceFrac, 0.04);
  std::vector<uint8_t> px(57599, 128);
  struct Case {
    size_t bytes;
    int w, h;
    std::string want;
  } cases[] = {
      {57599, 320, 180, "face detector: 320x180 frame with 57599 bytes"},
      {57600, 180, 321, "face detector: 180x321 frame with 57600 bytes"},
      {0, 0, 0, "face detector: 0x0 frame with 0 bytes"},
      {4, -2, -2, "face detector: -2x-2 frame with 4 bytes"},
  };
  px.resize(57600, 128);
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { det->DetectGray(std::span<const uint8_t>(px.data(), c.bytes), c.w, c.h); }), c.want);
  }
  // The right size, nothing in it: no face and no error.
  EXPECT_TRUE(det->DetectGray(std::span<const uint8_t>(px.data(), 57600), 320, 180).empty());
}

TEST_F(Engine, NoFacesInTestPatterns) {
  auto det = NewCascadeFaceDetector();
  for (const char* src : {"testsrc2=s=320x180", "smptebars=s=320x180", "mandelbrot=s=320x180", "cellauto=s=320x180",
                          "color=c=gray:s=320x180,noise=alls=80:allf=t", "sierpinski=s=320x180", "gradients=s=320x180"}) {
    auto g = grayFrame(src, 320, 180, /*isLavfi=*/true);
    ASSERT_EQ(g.height, 180) << src;
    EXPECT_THAT(det->DetectGray(g.pixels(), g.width, g.height), ::testing::IsEmpty()) << src;
  }
}

TEST_F(Engine, FindsTheAstronautsFace) {
  auto det = NewCascadeFaceDetector();
  // The sampler's width: her face (with some hair) is about 65 pixels wide,
  // left of centre, in the upper third.
  auto g = grayFrame(kAstronaut, 320, -2);
  ASSERT_EQ(g.height, 320);
  std::vector<Face> faces = det->DetectGray(g.pixels(), g.width, g.height);
  ASSERT_EQ(faces.size(), 1u);
  const Face& f = faces[0];
  EXPECT_NEAR(f.CenterX(), 0.44, 0.04);
  EXPECT_NEAR(f.CenterY(), 0.24, 0.04);
  EXPECT_NEAR(f.W, 0.2, 0.04);
  EXPECT_DOUBLE_EQ(f.W, f.H);  // square frame, square window
  EXPECT_GE(f.Conf, kMinScore);
  // The full-size photograph gives the same face.
  auto big = grayFrame(kAstronaut, 512, 512);
  std::vector<Face> again = det->DetectGray(big.pixels(), big.width, big.height);
  bool same = false;
  for (const Face& g : again) same = same || g.IoU(f) > 0.6;
  EXPECT_TRUE(same) << again.size() << " faces";
}

// The face at sizes from just above the smallest window to most of the
// frame's height, in several places, darker and brighter, on textures made
// from the packages' pictures: found as a sure face where it is.
TEST_F(Engine, FindsFacesOfEverySizeOnTexturedBackgrounds) {
  auto det = NewCascadeFaceDetector();
  const std::string brick = kSkimageData + "brick.png", grass = kSkimageData + "grass.png",
                    gravel = kSkimageData + "gravel.png", building = kOpenCVData + "building.jpg",
                    board = kOpenCVData + "board.jpg";
  struct Case {
    const testing::FaceSource& face;
    std::string background;
    int size, x, y;  // the face's side and top-left corner, in pixels of 320 x 180
    double brightness;
  } cases[] = {
      {kAstronautFace, brick, 22, 40, 30, 0},        // just above the smallest window (20)
      {kAstronautFace, building, 30, 250, 120, -0.2},
      {kAstronautFace, kGrayPattern, 38, 150, 70, 0},  // the bench's talk-like picture
      {kAstronautFace, grass, 48, 4, 100, 0.2},        // at the left edge
      {kAstronautFace, board, 64, 230, 20, 0},
      {kAstronautFace, gravel, 90, 100, 40, -0.25},
      {kAstronautFace, brick, 120, 196, 56, 0.15},     // at the right and bottom edges
      {kAstronautFace, building, 160, 80, 10, 0},
      {kMessiFace, grass, 40, 60, 60, 0},              // turned a little, looking down
      {kMessiFace, brick, 56, 220, 90, 0},
      {kMessiFace, kGrayPattern, 90, 120, 40, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.face.path << " " << c.size << "px at " << c.x << "," << c.y << " on "
                                      << c.background);
    Box truth;
    auto g = composedFrame(c.face, c.background, c.size, c.x, c.y, c.brightness, &truth);
    ASSERT_EQ(g.height, 180);
    std::vector<Face> faces = det->DetectGray(g.pixels(), g.width, g.height);
    const Face* found = nullptr;
    for (const Face& f : faces) {
      if (f.IoU(truth) >= 0.5 && (found == nullptr || f.Conf > found->Conf)) found = &f;
    }
    if (found == nullptr) {
      ADD_FAILURE() << "not found; " << faces.size() << " faces elsewhere";
      continue;
    }
    EXPECT_GE(found->Conf, kMinScore);
  }
}

// The talk-like picture of bench/faces (a 38-pixel face at the sampler's
// size) through x264, whose output depends on its thread count (so on the
// machine's cores when it is not given one): the face in every sampled
// frame, whichever count encoded it.
TEST_F(Engine, FindsTheFaceThroughTheEncoder) {
  auto det = NewCascadeFaceDetector();
  base::TempDir dir("vux-facedet-*");
  const Box truth{(120 + 66) / 4.0 / 320, (150 + 63) / 4.0 / 180, 153 / 4.0 / 320, 153 / 4.0 / 180};
  for (const char* threads : {"1", "8"}) {
    std::string video = dir.Join(std::string("talk-") + threads + ".mp4");
    base::RunOptions o;
    o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc2=size=1280x720:rate=10:duration=5", "-loop", "1", "-i", kAstronaut, "-filter_complex",
              "[0]drawbox=x=0:y=0:w=iw:h=ih:color=gray@0.7:t=fill[bg];[1]crop=200:200:130:30,scale=300:300[f];"
              "[bg][f]overlay=x=120:y=150:shortest=1,format=yuv420p",
              "-c:v", "libx264", "-threads", threads, "-t", "5", video};
    base::Run(o);
    std::vector<testing::Gray> frames = testing::sampledFrames(video);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); i++) {
      std::vector<Face> faces = det->DetectGray(frames[i].pixels(), 320, 180);
      ASSERT_EQ(faces.size(), 1u) << threads << " encoder threads, frame " << i;
      EXPECT_GE(faces[0].IoU(truth), 0.5) << threads << " encoder threads, frame " << i;
      // Well above the bar, not at it: a few grey levels must not decide.
      EXPECT_GE(faces[0].Conf, 1.5 * kMinScore) << threads << " encoder threads, frame " << i;
    }
  }
}

// Several faces in one frame (the order of the answer matters: the reframe
// cache stores it) give the same answer, in the same order, whether the
// engine's library runs on the calling thread or on several workers, which
// deliver their windows in any order.
TEST_F(Engine, SameFacesOnOneThreadAndOnSeveral) {
  auto det = NewCascadeFaceDetector();
  base::RunOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", kSkimageData + "grass.png", "-i", kAstronaut,
            "-i", kMessi, "-filter_complex",
            "[0]scale=320:180,setsar=1[bg];[1]split=3[a][b][c];[a]crop=204:204:123:21,scale=80:80[a1];"
            "[b]crop=204:204:123:21,scale=110:110[b1];[c]crop=204:204:123:21,scale=56:56[c1];"
            "[2]crop=72:72:209:76,scale=100:100[m];"
            "[bg][a1]overlay=10:20[o1];[o1][b1]overlay=90:40[o2];[o2][c1]overlay=200:10[o3];[o3][m]overlay=215:75,"
            "format=gray",
            "-frames:v", "1", "-f", "rawvideo", "-"};
  std::string bytes = base::Run(o).out;
  ASSERT_EQ(bytes.size(), 320u * 180u);
  std::span<const uint8_t> px(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<Face> alone = det->DetectGray(px, 320, 180);
  ASSERT_GE(alone.size(), 3u);
  for (int threads : {2, 4, 8}) {
    facedet::testing::SetEngineThreads(threads);
    for (int run = 0; run < 4; run++) {
      EXPECT_EQ(det->DetectGray(px, 320, 180), alone) << threads << " threads, run " << run;
    }
  }
  facedet::testing::SetEngineThreads(0);
  EXPECT_EQ(det->DetectGray(px, 320, 180), alone);
}

TEST_F(Engine, FindsTheFootballersFace) {
  auto det = NewCascadeFaceDetector();
  // The photograph at its own size (548 x 342): his face, turned a little,
  // is about 35 pixels wide at (0.45, 0.33) of the frame; at the sampler's
  // 320 wide it is about 21, just above the smallest window.
  Box face{0.415, 0.275, 0.065, 0.105};
  for (auto [w, h] : {std::pair{548, 342}, std::pair{320, 200}}) {
    auto g = grayFrame(kMessi, w, h);
    std::vector<Face> faces = det->DetectGray(g.pixels(), g.width, g.height);
    bool found = false;
    for (const Face& f : faces) found = found || f.IoU(face) > 0.4;
    EXPECT_TRUE(found) << w << "x" << h << ": " << faces.size() << " faces";
  }
}

TEST_F(Engine, DetectorsAreIndependentAndRepeatable) {
  auto a = NewCascadeFaceDetector();
  auto b = NewCascadeFaceDetector();
  auto g = grayFrame(kAstronaut, 320, 320);
  std::vector<Face> first = a->DetectGray(g.pixels(), g.width, g.height);
  b.reset();
  EXPECT_EQ(a->DetectGray(g.pixels(), g.width, g.height), first);
  // A lower bar lets more (or the same) through, never fewer.
  a->MinScore = 1;
  EXPECT_GE(a->DetectGray(g.pixels(), g.width, g.height).size(), first.size());
}

TEST(EngineModule, MissingModuleFailsOnlyTheDetector) {
  facedet::testing::SetEngineModule("/nonexistent/libvux_facedet_cv.so");
  std::string err = ErrorOf([] { NewCascadeFaceDetector(); });
  facedet::testing::SetEngineModule("");
  EXPECT_THAT(err, ::testing::StartsWith("face detector: face engine unavailable: /nonexistent/libvux_facedet_cv.so"));
  EXPECT_THAT(err, ::testing::HasSubstr("No such file"));
  // Asking again gives the same answer (the failure is remembered).
  facedet::testing::SetEngineModule("/nonexistent/libvux_facedet_cv.so");
  EXPECT_EQ(ErrorOf([] { NewCascadeFaceDetector(); }), err);
  facedet::testing::SetEngineModule("");
}

TEST(EngineModule, NotAModule) {
  base::TempDir dir;
  std::string fake = dir.Join("libvux_facedet_cv.so");
  base::WriteFile(fake, "not a shared object", 0644);
  facedet::testing::SetEngineModule(fake);
  std::string err = ErrorOf([] { NewCascadeFaceDetector(); });
  facedet::testing::SetEngineModule("");
  EXPECT_THAT(err, ::testing::StartsWith("face detector: face engine unavailable: " + fake));
}

// The executable finds the module in its own directory (as build/vux finds
// build/libvux_facedet_cv.so). This program is linked into a fresh directory
// beside a copy of the module and run there; the child only builds a
// detector and looks for the astronaut.
TEST(EngineModule, FoundBesideTheExecutable) {
  if (std::getenv("VUX_FACEDET_CHILD") != nullptr) {
    auto det = NewCascadeFaceDetector();
    auto g = grayFrame(kAstronaut, 320, 320);
    ASSERT_EQ(det->DetectGray(g.pixels(), g.width, g.height).size(), 1u);
    return;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe(self, static_cast<size_t>(n));
  // Beside this program, so a hard link works (same file system).
  base::TempDir dir(exe.substr(0, exe.rfind('/')), "engine-*");
  std::string linked = dir.Join("facedet_test");
  if (::link(exe.c_str(), linked.c_str()) != 0) base::CopyFile(exe, linked, 0755, false);
  base::CopyFile(VUX_FACEDET_MODULE_PATH, dir.Join("libvux_facedet_cv.so"), 0755, false);

  base::RunOptions o;
  o.argv = {linked, "--gtest_filter=EngineModule.FoundBesideTheExecutable"};
  o.env_set = {"VUX_FACEDET_CHILD=1"};
  base::RunResult r = base::RunUnchecked(o);
  EXPECT_TRUE(r.success()) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));

  // Without the module beside it the child fails with the loader's reason.
  base::Remove(dir.Join("libvux_facedet_cv.so"));
  r = base::RunUnchecked(o);
  EXPECT_FALSE(r.success());
  EXPECT_THAT(r.out, ::testing::HasSubstr("face detector: face engine unavailable: " + dir.Join("libvux_facedet_cv.so")));
}

}  // namespace
}  // namespace vux::facedet
