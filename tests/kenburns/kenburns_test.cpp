/*
 * Pins the ffmpeg filter strings that Fit, Chain and TrimFloat build, whole or by telling
 * fragments. Fit gives the still framing; Chain puts fps in front of it and, for a moving clip,
 * frames on a larger canvas, moves a perspective window over that and scales down. No ffmpeg runs
 * here, so a reworded filter fails even if the picture would be the same.
 */
#include "kenburns/kenburns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vux::kenburns {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(KenBurnsTest, StaticFraming) {
  // Padding shows the whole picture, so the focus leaves no trace in the string.
  EXPECT_EQ(Fit(1080, 1920, true, Focus{0.1, 0.9}),
            "scale=1080:1920:force_original_aspect_ratio=decrease:in_range=full:out_range=tv,format=yuv420p,"
            "pad=1080:1920:(ow-iw)/2:(oh-ih)/2");
  EXPECT_EQ(Fit(1080, 1920, false, std::nullopt),
            "scale=1080:1920:force_original_aspect_ratio=increase:in_range=full:out_range=tv,format=yuv420p,"
            "crop=1080:1920:'(iw-ow)/2':'(ih-oh)*0.15'");
  // A focus centres the crop on that point, and clip() stops the window at the picture's edges.
  EXPECT_EQ(Fit(320, 180, false, Focus{0, 1}),
            "scale=320:180:force_original_aspect_ratio=increase:in_range=full:out_range=tv,format=yuv420p,"
            "crop=320:180:'clip(0*iw-ow/2,0,iw-ow)':'clip(1*ih-oh/2,0,ih-oh)'");
}

TEST(KenBurnsTest, NoMoveWithoutMotionOrFrames) {
  const std::string still = "fps=30," + Fit(1080, 1920, false, std::nullopt);
  // A move divides by frames - 1, which one frame would make zero.
  EXPECT_EQ(Chain(1080, 1920, false, std::nullopt, 1, 30, "zoom"), still);
  EXPECT_EQ(Chain(1080, 1920, false, std::nullopt, 0, 30, "zoom"), still);
  EXPECT_EQ(Chain(1080, 1920, false, std::nullopt, 300, 30, ""), still);
  EXPECT_EQ(Chain(1080, 1920, false, std::nullopt, 300, 30, "none"), still);
}

TEST(KenBurnsTest, ZoomOverWorkingCanvas) {
  // The canvas is 1.5 times the output. Frames count from 0 to 89, so on/89 reaches 1 and the zoom
  // ends at exactly 1.08.
  EXPECT_EQ(Chain(1080, 1920, false, std::nullopt, 90, 30, "zoom"),
            "fps=30,scale=1620:2880:force_original_aspect_ratio=increase:in_range=full:out_range=tv,format=yuv420p,"
            "crop=1620:2880:'(iw-ow)/2':'(ih-oh)*0.15',perspective="
            "x0='(W-W/(1+0.08*on/89))/2':y0='(H-H/(1+0.08*on/89))/2':"
            "x1='(W+W/(1+0.08*on/89))/2':y1='(H-H/(1+0.08*on/89))/2':"
            "x2='(W-W/(1+0.08*on/89))/2':y2='(H+H/(1+0.08*on/89))/2':"
            "x3='(W+W/(1+0.08*on/89))/2':y3='(H+H/(1+0.08*on/89))/2':"
            "sense=source:eval=frame:interpolation=cubic,scale=1080:1920:flags=lanczos+accurate_rnd");
  EXPECT_THAT(Chain(1080, 1920, false, std::nullopt, 90, 30, "zoomout"), HasSubstr("x0='(W-W/(1+0.08*(89-on)/89))/2'"));
  // Any other word zooms in.
  EXPECT_THAT(Chain(1080, 1920, false, std::nullopt, 90, 30, "dolly"), HasSubstr("(1+0.08*on/89)"));
}

TEST(KenBurnsTest, PanSlidesAcrossAtFixedSize) {
  std::string pan = Chain(720, 720, true, std::nullopt, 2, 25, "pan");
  EXPECT_THAT(pan, HasSubstr("scale=1080:1080:force_original_aspect_ratio=decrease"));
  EXPECT_THAT(pan, HasSubstr("x0='(W-W/(1+0.08))*on/1':y0='(H-H/(1+0.08))/2':x1='(W-W/(1+0.08))*on/1+W/(1+0.08)'"));
  EXPECT_THAT(pan, HasSubstr("scale=720:720:flags"));
}

TEST(KenBurnsTest, WorkingSidesAreEven) {
  // 721 * 1.5 = 1081.5 comes down to the even 1080.
  EXPECT_THAT(Chain(721, 1081, false, std::nullopt, 10, 30, "zoom"), HasSubstr("scale=1080:1620:"));
  EXPECT_THAT(Chain(1920, 1080, false, std::nullopt, 10, 30, "zoom"), HasSubstr("scale=2880:1620:"));
}

TEST(KenBurnsTest, TrimFloat) {
  EXPECT_EQ(TrimFloat(0.15), "0.15");
  EXPECT_EQ(TrimFloat(1), "1");
  // Rounding to zero must not leave "-0".
  EXPECT_EQ(TrimFloat(-0.0001), "0");
}

}  // namespace
}  // namespace vux::kenburns
