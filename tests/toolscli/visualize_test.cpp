// vux media visualize, run as a user runs it, with the real ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/media.h"
#include "toolscli/common.h"

namespace vux::toolstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One frame (rgb24) at time t.
std::string frameAt(const std::string& video, double t, int w, int h) {
  // Putting -ss before -i makes ffmpeg seek in the input before decoding. The frame comes back on
  // stdout as bare rgb24 bytes with no header and no rescaling, so w and h must be the video's
  // real size: 320x180 is 172800 bytes.
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-v", "error", "-ss", std::to_string(t), "-i", video, "-frames:v", "1",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  std::string px = base::Run(o).out;
  EXPECT_EQ(px.size(), static_cast<size_t>(w * h * 3));
  return px;
}

struct RGB {
  int r, g, b;
};
// Rows are stored top to bottom without padding, three bytes a pixel. In a frame 320 wide, the
// pixel at (20, 40) starts at byte (40 * 320 + 20) * 3 = 38460.
RGB pixel(const std::string& frame, int w, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * w + x) * 3;
  // The bytes are cast because plain char may be signed: a channel of 200 would otherwise read as
  // -56 and spoil the distance to the background.
  return {static_cast<unsigned char>(frame[at]), static_cast<unsigned char>(frame[at + 1]),
          static_cast<unsigned char>(frame[at + 2])};
}
// The slate background 0x020617, give or take the encoder.
bool isBackground(RGB c) { return std::abs(c.r - 2) < 8 && std::abs(c.g - 6) < 8 && std::abs(c.b - 23) < 10; }

// Pixels of a row range that differ from the background.
int drawnIn(const std::string& frame, int w, int y0, int y1) {
  // The range is half open: y0 is counted and y1 is not, so 135 to 180 covers the last 45 rows of
  // a 180-row frame.
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = 0; x < w; x++) n += isBackground(pixel(frame, w, x, y)) ? 0 : 1;
  return n;
}

// Renders the same three-second tone in each style and checks the result three ways: the JSON
// report, the probed streams, and the pixels of one decoded frame.
TEST(Visualize, EveryStyleRunsAlongTheAudio) {
  Box box;
  for (const char* style : {"showwaves", "showfreqs", "showcqt", "showspectrum"}) {
    SCOPED_TRACE(style);
    const std::string out = box.Home() + "/" + style + ".mp4";
    BlackBoxResult r = box.Run({"media", "visualize", media().tone3(), "--output", out, "--style", style, "--width",
                                "320", "--height", "180"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["style"], style);
    EXPECT_EQ(v["input"], media().tone3());
    EXPECT_EQ(v["output"], out);
    EXPECT_EQ(v["width"], 320);
    EXPECT_EQ(v["height"], 180);
    // Neither --aspect, --cover nor --subtitles was passed, and the report gives each as an empty
    // string instead of leaving the key out.
    EXPECT_EQ(v["aspect"], "");
    EXPECT_EQ(v["cover"], "");
    EXPECT_EQ(v["subtitles"], "");
    Probe p = probe(out);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_EQ(p.videoCodec, "h264");
    EXPECT_EQ(p.audioCodec, "aac");
    EXPECT_EQ(p.channels, 2);
    // The picture ends with the sound, within a frame.
    EXPECT_NEAR(p.audioDuration, 3, 0.05);
    EXPECT_NEAR(p.videoDuration, p.audioDuration, 1.0 / 30);
    // The picture runs at 30 frames a second, so a three-second file holds 90 frames; a dropped or
    // doubled frame breaks the equality.
    EXPECT_EQ(p.frames, std::llround(p.videoDuration * 30));
    // The strip is drawn in the bottom quarter only.
    const std::string f = frameAt(out, 1.5, 320, 180);
    // The bottom quarter of 180 rows starts at row 135. The rows from 130 to 134 are left out of
    // both checks, which leaves room for the encoder to smear the strip's upper edge.
    EXPECT_GT(drawnIn(f, 320, 135, 180), 50);
    EXPECT_EQ(drawnIn(f, 320, 0, 130), 0);
  }
  EXPECT_TRUE(box.TempFiles().empty());
}

// With only a width and an aspect given, the height is worked out: 320 * 9 / 16 = 180. The cover
// must keep its own shape inside that canvas.
TEST(Visualize, CoverIsLetterboxedIntoTheCanvas) {
  Box box;
  const std::string out = box.Home() + "/cover.mp4";
  BlackBoxResult r = box.Run({"media", "visualize", media().tone3(), "--output", out, "--cover", media().cover(),
                              "--aspect", "16:9", "--width", "320"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["aspect"], "16:9");
  EXPECT_EQ(v["cover"], media().cover());
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 180);
  // 300x200 fits 288x162 as 243x162, centred: bars left and right.
  const std::string f = frameAt(out, 1, 320, 180);
  // A 243-pixel picture centred in 320 leaves about 38 pixels on each side, so it covers roughly x
  // 38 to 281. The samples at 20 and 300 fall in the bars, those at 60 and 260 on the cover. Row
  // 40 is well above the strip, which could otherwise colour a sample.
  EXPECT_TRUE(isBackground(pixel(f, 320, 20, 40)));
  EXPECT_TRUE(isBackground(pixel(f, 320, 300, 40)));
  EXPECT_FALSE(isBackground(pixel(f, 320, 60, 40)));
  EXPECT_FALSE(isBackground(pixel(f, 320, 260, 40)));
  // A picture 162 rows high centred in 180 begins at row 9, so row 3 is still background even in
  // the middle column.
  EXPECT_TRUE(isBackground(pixel(f, 320, 160, 3))) << "a bar above";
  Probe p = probe(out);
  EXPECT_NEAR(p.videoDuration, p.audioDuration, 1.0 / 30);
}

TEST(Visualize, SubtitlesAreBurnedAboveTheStrip) {
  Box box;
  // Characters the filter graph reads as its own: a colon, a comma, a
  // semicolon, brackets.
  const std::string dir = box.Home() + "/talk: one, two; [x]";
  base::MkdirAll(dir, 0755);
  // The upper-case extension also checks that the subtitle format is recognised whatever its case.
  const std::string srt = dir + "/Talk.SRT";
  // The first cue lasts from 0.2 s to 1.4 s, so the frame taken at 1 s falls inside it, in this
  // file and in the .vtt one below.
  base::WriteFile(srt, "1\n00:00:00,200 --> 00:00:01,400\nHost: Hello there\n\n2\n00:00:01,600 --> 00:00:02,800\n"
                       "Second caption\n",
                  0644);
  const std::string vtt = dir + "/talk.vtt";
  base::WriteFile(vtt, "WEBVTT\n\n00:00:00.200 --> 00:00:01.400\nHello there\n", 0644);
  // The same render without subtitles is the baseline: anything already drawn in the caption's
  // rows is subtracted, so the count that remains belongs to the caption.
  const std::string plain = box.Home() + "/plain.mp4";
  ASSERT_EQ(box.Run({"media", "visualize", media().tone3(), "--output", plain, "--width", "320", "--height", "180"})
                .exit_code,
            0);
  const std::string plainFrame = frameAt(plain, 1, 320, 180);
  for (const std::string& subs : {srt, vtt}) {
    SCOPED_TRACE(subs);
    const std::string out = box.Home() + "/subs.mp4";
    // Both passes write to the same output, so --yes is needed or the second would be refused
    // because the file exists.
    BlackBoxResult r = box.Run({"media", "visualize", media().tone3(), "--output", out, "--subtitles", subs,
                                "--width", "320", "--height", "180", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::Parse(r.out)["subtitles"], subs);
    const std::string f = frameAt(out, 1, 320, 180);
    // The caption sits just above the strip, and the top stays clear.
    EXPECT_GT(drawnIn(f, 320, 95, 135), drawnIn(plainFrame, 320, 95, 135) + 100);
    EXPECT_EQ(drawnIn(f, 320, 0, 80), 0);
    Probe p = probe(out);
    EXPECT_NEAR(p.videoDuration, p.audioDuration, 1.0 / 30);
  }
  EXPECT_TRUE(box.TempFiles().empty()) << "the ASS file is removed";
}

// The subtitles are converted to a script of our own before they reach
// the filter, so a quote in their path, or in the temporary directory that
// holds the script, is no reason to refuse them.
TEST(Visualize, SubtitlesWithQuotesInTheirPaths) {
  Box box;
  const std::string srt = box.Home() + "/it's.srt";
  base::WriteFile(srt, "1\n00:00:00,200 --> 00:00:01,400\nHost: Hello there\n", 0644);
  // The quote is put in both paths, the subtitle file's own and the temporary directory's, because
  // the script written there has a path of its own that reaches the filter.
  const std::string tmp = box.Home() + "/Bob's tmp";
  base::MkdirAll(tmp, 0700);
  const std::string plain = box.Home() + "/plain.mp4";
  ASSERT_EQ(box.Run({"media", "visualize", media().tone3(), "--output", plain, "--width", "320", "--height", "180"})
                .exit_code,
            0);
  const std::string out = box.Home() + "/subs.mp4";
  BlackBoxOptions o;
  // The variable is set for this one run, so the script lands in the quoted folder, and the search
  // for leftovers at the end has to look there.
  o.env["TMPDIR"] = tmp;
  BlackBoxResult r = box.Run({"media", "visualize", media().tone3(), "--output", out, "--subtitles", srt, "--width",
                              "320", "--height", "180"},
                             o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(drawnIn(frameAt(out, 1, 320, 180), 320, 95, 135), drawnIn(frameAt(plain, 1, 320, 180), 320, 95, 135) + 100);
  EXPECT_TRUE(base::filepath::Glob(tmp + "/*").empty()) << "the ASS file is removed";
}

TEST(Visualize, CanvasFlags) {
  Box box;
  // A missing side is derived: 9:16 at height 320 gives 180, and 1:1 at width 200 gives 200. An
  // odd 251 becomes 252, with 142 as the height that fits 16:9 (252 * 9 / 16 = 141.75). When both
  // sides are given they win over --aspect, which is then merely reported: 240x100 stays as it is.
  struct {
    std::vector<std::string> flags;
    int w, h;
    std::string aspect;
  } cases[] = {
      {{"--aspect", "9:16", "--height", "320"}, 180, 320, "9:16"},
      {{"--aspect", "1:1", "--width", "200"}, 200, 200, "1:1"},
      {{"--width", "251"}, 252, 142, ""},
      {{"--width", "240", "--height", "100", "--aspect", "9:16"}, 240, 100, "9:16"},
  };
  for (const auto& c : cases) {
    const std::string out = box.Home() + "/canvas.mp4";
    std::vector<std::string> args = {"media", "visualize", media().tone05(), "--output", out, "--yes"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    BlackBoxResult r = box.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["width"], c.w);
    EXPECT_EQ(v["height"], c.h);
    EXPECT_EQ(v["aspect"], c.aspect);
    Probe p = probe(out);
    // The file is probed as well as the report, since the encoder could have been handed other
    // sizes than those printed.
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
  }
}

TEST(Visualize, Refusals) {
  Box box;
  const std::string out = box.Home() + "/out.mp4";
  const std::string missing = box.Home() + "/missing.png";
  const std::string heic = box.Home() + "/photo.png";
  // The length 24 is explicit because the data holds NUL bytes, at which a plain literal would
  // end. The literal is split after \x18 because the f of ftyp is a hex digit and would be read as
  // part of the escape. The .png name shows that the content decides the format, not the
  // extension.
  base::WriteFile(heic, std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), 0644);
  const std::string gif = box.Home() + "/anim.png";
  base::WriteFile(gif, "GIF89a-not-a-cover", 0644);
  const std::string json = box.Home() + "/talk.json", ass = box.Home() + "/talk.ass";
  const std::string old = box.Home() + "/old.mp4", link = box.Home() + "/link.mp4";
  base::WriteFile(old, "an old video", 0644);
  // The link has a video's name but leads to the cover, so a comparison of path strings would miss
  // that output and input are one file.
  EXPECT_EQ(::symlink(media().cover().c_str(), link.c_str()), 0);
  // Both files hold well-formed SRT text, so it is the extension that gets them refused.
  for (const std::string& f : {json, ass}) base::WriteFile(f, "1\n00:00:00,000 --> 00:00:01,000\nHi\n", 0644);
  const std::string a = media().tone05();
  // Several rows also pin the order of the checks. The existing output is reported although the
  // ffmpeg path is bogus, so that check comes first. The link row passes --yes, which gets it past
  // the overwrite question to the same-file check, and the .png row shows that the output's
  // extension is refused ahead of that.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{a}, "required flag(s) \"output\" not set"},
      {{"--output", out}, "accepts 1 arg(s), received 0"},
      {{a, a, "--output", out}, "accepts 1 arg(s), received 2"},
      {{a, "--output", ""}, "--output is required"},
      {{a, "--output", out, "--style", "ShowWaves"},
       "--style \"ShowWaves\" is not supported (choose one of: showwaves, showfreqs, showcqt, showspectrum)"},
      {{a, "--output", out, "--width", "0", "--height", "0"}, "--width and --height must be positive"},
      {{a, "--output", out, "--aspect", "4:3"}, "--aspect \"4:3\" is not supported (choose one of: 16:9, 1:1, 9:16)"},
      // The cover is examined before the subtitles.
      {{a, "--output", out, "--cover", missing, "--subtitles", json},
       "--cover: stat " + missing + ": no such file or directory"},
      {{a, "--output", out, "--cover", heic},
       "--cover: HEIF/HEIC input is not supported — convert to PNG or JPEG first with `vux media convert`"},
      {{a, "--output", out, "--cover", gif},
       "--cover: unsupported input format: file \"" + gif + "\" is not PNG, JPEG, WebP, or HEIF/HEIC"},
      {{a, "--output", out, "--subtitles", json},
       "--subtitles \"" + json +
           "\": only .srt and .vtt are supported (the Murmurdeck's .json transcript is not a subtitle format — "
           "download the .srt or .vtt instead)"},
      {{a, "--output", out, "--subtitles", ass},
       "--subtitles \"" + ass +
           "\": only .srt and .vtt are supported (the Murmurdeck's .json transcript is not a subtitle format — "
           "download the .srt or .vtt instead)"},
      {{missing, "--output", out}, "input audio: stat " + missing + ": no such file or directory"},
      {{a, "--output", old, "--ffmpeg", "/no/ffmpeg"},
       "--output \"" + old + "\" already exists — pass --yes to overwrite"},
      {{a, "--output", link, "--cover", media().cover(), "--yes"},
       "refusing to render over an input: the output \"" + link + "\" is the same file as the input \"" +
           media().cover() + "\""},
      // A video under an image's name.
      {{a, "--output", media().cover(), "--cover", media().cover(), "--yes"},
       "--output \"" + media().cover() + "\": \".png\" names an image format, but this writes a video (name it .mp4)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "visualize"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxResult r = box.Run(args);
    // The table fixes the message but no particular exit status, so any failure status is accepted
    // here.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(errorOf(r), c.err);
  }
  // Most rows name this output, and a refusal must come before the file is created.
  EXPECT_FALSE(base::Exists(out));
  // A failed render removes the ASS file too.
  const std::string srt = box.Home() + "/ok.srt";
  base::WriteFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nHi\n", 0644);
  // These arguments are valid, so the run gets as far as writing the script and starting ffmpeg;
  // the wrapper then makes ffmpeg fail, which exercises the clean-up on that path.
  BlackBoxResult r = box.Run({"media", "visualize", a, "--output", out, "--subtitles", srt, "--ffmpeg",
                              wrappedFFmpeg(box.Home(), "fail")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "ffmpeg failed: exit status 1");
  EXPECT_TRUE(box.TempFiles().empty());
}

TEST(Visualize, OutputNamedLikeAnOption) {
  Box box;
  BlackBoxOptions o;
  o.dir = box.Home();
  // The name is joined with an equals sign so that it is read as the flag's value. Handed on to
  // ffmpeg as it stands, a leading dash would be taken for an option, so the render succeeds only
  // if the name is passed in another form.
  BlackBoxResult r = box.Run({"media", "visualize", media().tone05(), "--output=-wave.mp4", "--width", "64",
                              "--height", "36"},
                             o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(probe(box.Home() + "/-wave.mp4").width, 64);
  // A name that tells ffmpeg no container is an MP4 under that name.
  for (const char* name : {"wave", "wave.v2"}) {
    r = box.Run({"media", "visualize", media().tone05(), "--output", name, "--width", "64", "--height", "36"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An MP4 file opens with a four-byte box size followed by the box type, so bytes 4 to 7 spell
    // ftyp whatever the size is.
    EXPECT_EQ(base::ReadFile(box.Home() + "/" + name).substr(4, 4), "ftyp") << name;
    EXPECT_EQ(probe(box.Home() + "/" + name).width, 64) << name;
  }
}

}  // namespace
}  // namespace vux::toolstest
