// Photo montages rendered by the real ffmpeg: stills with cross-fades and
// Ken Burns motion, stills with videos, a music bed, and sources whose names
// look like protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include <unistd.h>

#include "base/unicode.h"

#include "base/osenv.h"
#include "base/process.h"
#include "montage/montage.h"
#include "scenes/scenes.h"
#include "support/media.h"

namespace vux::montage {
namespace {

using vux::vuro::testing::framesOf;
using vux::vuro::testing::fx;
using vux::vuro::testing::probeOutput;
using vux::vuro::testing::StreamInfo;

// Runs the montage with the real ffmpeg.
StreamInfo renderMontage(const std::vector<std::string>& args) {
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-nostdin"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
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
  // 3 x 1 s less two 0.4 s fades: 2.2 s at 30 fps.
  EXPECT_EQ(info.frames, 66);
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
  EXPECT_EQ(info.frames, 51);  // 1.7 s
  EXPECT_TRUE(info.audio);
  EXPECT_NEAR(info.videoDuration, 1.7, 1e-6);
  EXPECT_NEAR(info.audioDuration, 1.7, 1.0 / 30);
  const std::string channels = base::Output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                             "stream=channels,codec_name", "-of", "csv=p=0", out});
  EXPECT_EQ(channels, "aac,2\n");
  // The overlay graph drew on the picture.
  auto frames = framesOf(out, 160, 90, {5});
  const auto& px = frames.at(5).rgb;
  EXPECT_GT(px[(5 * 160 + 5) * 3], 200);
  EXPECT_LT(px[(5 * 160 + 5) * 3 + 1], 60);
}

// The montage's own frames, straight from the graph (no encoder): one hash
// per frame, in order, with the frame's time stamp in 1/30 s.
struct GraphFrame {
  int64_t pts = 0;
  std::string hash;
};
std::vector<GraphFrame> graphFrames(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::media::FFmpeg(), "-nostdin", "-v", "error"};
  size_t map = 0;
  while (args[map] != "-map") map++;
  argv.insert(argv.end(), args.begin() + 5, args.begin() + static_cast<std::ptrdiff_t>(map) + 2);
  argv.insert(argv.end(), {"-fps_mode", "passthrough", "-f", "framemd5", "-"});
  base::RunOptions o;
  o.argv = argv;
  o.timeout = std::chrono::seconds(120);
  base::RunResult r = base::RunUnchecked(o);
  EXPECT_TRUE(r.success()) << r.err;
  std::vector<GraphFrame> frames;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, ',');) cols.push_back(std::string(base::TrimSpace(c)));
    frames.push_back({std::stoll(cols.at(2)), cols.at(5)});
  }
  return frames;
}

// Montages of stills across source counts, hold times and fade lengths,
// on and off the frame grid: exactly round(n x S - (n-1) x T) x 30 frames,
// stamped one after the other, and no frame shown twice while a fade runs
// (the blend moves on every frame, up to the first frame of the next still).
TEST(CollageRenderTest, StillMontagesAreFrameExact) {
  struct Case {
    int n;
    double S, T;
    bool kenBurns;
  } cases[] = {
      {2, 1, 0.5, false}, {3, 1, 0.4, false},  {5, 0.8, 0.3, false}, {3, 1.55, 0.25, false},
      {4, 1.55, 0, false}, {3, 0.7, 0.7, false}, {4, 0.6, 0.2, true}, {1, 1.25, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("n={} S={} T={} kenBurns={}", c.n, c.S, c.T, c.kenBurns));
    std::vector<CollageSource> src;
    for (int i = 0; i < c.n; i++) src.push_back({fx().photo(i % 6 + 1)});
    auto args = BuildCollageArgs(src, "", fx().dir() + "/exact.mp4", 64, 36, c.S, c.T, c.kenBurns, false, nullptr,
                                 "");
    const double fade = c.n >= 2 ? c.T : 0;
    const int64_t want = std::llround((c.n * c.S - (c.n - 1) * fade) * 30);
    std::vector<GraphFrame> frames = graphFrames(args);
    ASSERT_EQ(static_cast<int64_t>(frames.size()), want);
    for (size_t k = 0; k < frames.size(); k++) ASSERT_EQ(frames[k].pts, static_cast<int64_t>(k));
    if (fade <= 0) continue;
    for (int j = 1; j < c.n; j++) {
      // The fade into still j: from its first frame to the next still's.
      const int64_t from = std::llround(j * (c.S - c.T) * 30);
      const int64_t to = std::min<int64_t>(want - 1, std::llround((j * (c.S - c.T) + c.T) * 30));
      for (int64_t k = from + 1; k <= to; k++)
        EXPECT_NE(frames[k].hash, frames[k - 1].hash) << "fade " << j << " shows frame " << k << " twice";
    }
  }
}

// The encoded montage with a music bed: the picture has its frames and the
// sound ends with it, within a frame.
TEST(CollageRenderTest, MusicEndsWithTheFrames) {
  struct Case {
    int n;
    double S, T;
  } cases[] = {{2, 1, 0.5}, {3, 0.9, 0.25}, {4, 0.5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("n={} S={} T={}", c.n, c.S, c.T));
    std::vector<CollageSource> src;
    for (int i = 0; i < c.n; i++) src.push_back({fx().photo(i % 6 + 1)});
    const std::string out = fx().dir() + "/exact-music.mp4";
    StreamInfo info =
        renderMontage(BuildCollageArgs(src, fx().music(), out, 64, 36, c.S, c.T, false, false, nullptr, ""));
    const double seconds = c.n * c.S - (c.n - 1) * c.T;
    EXPECT_EQ(info.frames, std::llround(seconds * 30));
    EXPECT_NEAR(info.videoDuration, seconds, 1.0 / 60);
    EXPECT_NEAR(info.audioDuration, info.videoDuration, 1.0 / 30);
  }
}

TEST(CollageRenderTest, NamesThatLookLikeProtocolsAreFiles) {
  // A relative still named like the concat protocol, and a relative one
  // named like a URL: both are read as the files they are.
  fx().copy(fx().photo(1), "concat:photo.png");
  base::MkdirAll(fx().dir() + "/http:", 0755);
  fx().copy(fx().photo(2), "http:/photo.png");
  const std::string out = fx().dir() + "/montage-names.mp4";
  // Relative names resolve against the directory the arguments are built in.
  const std::string cwd = base::Getwd();
  ASSERT_EQ(::chdir(fx().dir().c_str()), 0);
  auto args = BuildCollageArgs({{"concat:photo.png"}, {"http:/photo.png"}}, "", out, 160, 90, 1, 0, false, false,
                               nullptr, "");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  StreamInfo info = renderMontage(args);
  EXPECT_EQ(info.frames, 60);
}

}  // namespace
}  // namespace vux::montage
