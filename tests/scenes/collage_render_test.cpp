// Photo montages rendered by the real ffmpeg: stills with cross-fades and
// Ken Burns motion, stills with videos, a music bed, and sources whose names
// look like protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/process.h"
#include "artifactsvc/collage.h"
#include "scenes/scenes.h"
#include "support/media.h"

namespace vux::artifactsvc {
namespace {

using vux::vuro::testing::framesOf;
using vux::vuro::testing::fx;
using vux::vuro::testing::probeOutput;
using vux::vuro::testing::StreamInfo;

// Runs the montage in dir (relative sources resolve there).
StreamInfo renderMontage(const std::vector<std::string>& args, const std::string& dir = "") {
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-nostdin"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.timeout = std::chrono::seconds(120);
  base::RunResult r = base::RunUnchecked(o);
  EXPECT_TRUE(r.success()) << r.err;
  return probeOutput(args.back());
}

TEST(CollageRenderTest, StillsCrossFadeWithKenBurns) {
  const std::string out = fx().dir() + "/montage-stills.mp4";
  auto args = BuildCollageArgs({{fx().photo(1)}, {fx().photo(2)}, {fx().photo(4)}}, "", out, 160, 90, 1, 0.4, true,
                               false, nullptr, "");
  StreamInfo info = renderMontage(args);
  // 3 x 1 s less two 0.4 s fades: 2.2 s at 30 fps. ffmpeg's xfade drops
  // the last blended frame when its first input (a looped still of exactly
  // S seconds) ends with the fade, and the muxer repeats a frame over the
  // gap: one frame more than the montage's length.
  EXPECT_NEAR(info.frames, 66, 1);
  EXPECT_EQ(info.width, 160);
  EXPECT_EQ(info.height, 90);
  EXPECT_EQ(info.rate, "30/1");
  EXPECT_FALSE(info.audio);
  auto frames = framesOf(out, 160, 90, {10, 24, 50});
  vux::vuro::testing::expectGolden(frames.at(10), "montage-zoom");
  vux::vuro::testing::expectGolden(frames.at(24), "montage-fade");
  vux::vuro::testing::expectGolden(frames.at(50), "montage-last");
}

TEST(CollageRenderTest, StillsAndVideosAreConcatenatedWithoutTheirSound) {
  const std::string out = fx().dir() + "/montage-mixed.mp4";
  auto args = BuildCollageArgs({{fx().photo(3)}, {fx().video(25), true}, {fx().photo(2)}}, "", out, 160, 90, 1, 0.5,
                               false, true, nullptr, "");
  StreamInfo info = renderMontage(args);
  // 1 s + the whole 2 s video + 1 s, no cross-fades.
  EXPECT_EQ(info.frames, 120);
  EXPECT_EQ(info.rate, "30/1");
  EXPECT_FALSE(info.audio);
}

TEST(CollageRenderTest, MusicBedEndsWithThePicture) {
  const std::string out = fx().dir() + "/montage-music.mp4";
  auto args = BuildCollageArgs({{fx().photo(1)}, {fx().photo(5)}}, fx().music(), out, 160, 90, 1, 0.3, true, false,
                               nullptr, "[vout]drawbox=x=0:y=0:w=20:h=20:color=red:t=fill[vwm]");
  StreamInfo info = renderMontage(args);
  EXPECT_NEAR(info.frames, 51, 1);  // 1.7 s, as above
  EXPECT_TRUE(info.audio);
  EXPECT_NEAR(info.duration, 1.7, 0.1);
  const std::string channels = base::Output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                             "stream=channels,codec_name", "-of", "csv=p=0", out});
  EXPECT_EQ(channels, "aac,2\n");
  // The overlay graph drew on the picture.
  auto frames = framesOf(out, 160, 90, {5});
  const auto& px = frames.at(5).rgb;
  EXPECT_GT(px[(5 * 160 + 5) * 3], 200);
  EXPECT_LT(px[(5 * 160 + 5) * 3 + 1], 60);
}

TEST(CollageRenderTest, NamesThatLookLikeProtocolsAreFiles) {
  // A relative still named like the concat protocol, and a relative one
  // named like a URL: both are read as the files they are.
  fx().copy(fx().photo(1), "concat:photo.png");
  base::MkdirAll(fx().dir() + "/http:", 0755);
  fx().copy(fx().photo(2), "http:/photo.png");
  const std::string out = fx().dir() + "/montage-names.mp4";
  auto args = BuildCollageArgs({{"concat:photo.png"}, {"http:/photo.png"}}, "", out, 160, 90, 1, 0, false, false,
                               nullptr, "");
  StreamInfo info = renderMontage(args, fx().dir());
  EXPECT_EQ(info.frames, 60);
}

}  // namespace
}  // namespace vux::artifactsvc
