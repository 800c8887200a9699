// The banner parser against banners written by the real ffmpeg for small
// files made at test time, and against hand-written banner lines for the
// cases a lavfi fixture cannot produce.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "support/media.h"
#include "vuro/probe.h"

namespace vux::vuro {
namespace {

namespace media = testsupport::media;

// Runs ffmpeg with argv after the program name; throws when it fails.
void ffmpeg(std::vector<std::string> args) {
  base::RunOptions o;
  o.argv = {media::FFmpeg(), "-hide_banner", "-nostdin", "-y", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::RunUnchecked(o);
  if (!r.success()) throw Error("ffmpeg failed: " + r.err);
}

// What `ffmpeg -hide_banner -i path` writes on standard error.
std::string banner(const std::string& path) {
  base::RunOptions o;
  o.argv = {media::FFmpeg(), "-hide_banner", "-nostdin", "-i", path};
  return base::RunUnchecked(o).err;
}

std::string errorOf(std::string_view text);

// Fixture files, each made on first use and kept for the whole binary (ctest
// runs every test in its own process, so a test makes only what it reads).
class ProbeFiles : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) {
    if (!dir_) dir_ = new base::TempDir("vux-probe-*");
    const std::string d = dir_->path();
    const std::string out = d + "/" + name;
    if (base::Exists(out)) return out;
    if (name == "ntsc.mp4") {
      // 29.97 fps with sound, and metadata that imitates banner lines.
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30000/1001:d=1", "-f", "lavfi", "-i",
              "sine=d=1", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
              "-metadata", "title=Duration: 99:00:00.00", "-metadata",
              "comment=x\n  Duration: 88:00:00.00\nStream #0:7: Audio: fake\nrotation of 90 degrees",
              out});
    } else if (name == "rotated.mp4") {
      // The same picture with a quarter-turn display matrix.
      ffmpeg({"-i", path("ntsc.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", out});
    } else if (name == "silent.mp4") {
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", out});
    } else if (name == "cover.png") {
      media::Image(d, "cover.png", 64, 64);
    } else if (name == "photo.jpg") {
      media::Image(d, "photo.jpg", 320, 180);
    } else if (name == "anim.gif") {
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=0.5", out});
    } else if (name == "song.mp3") {
      // An mp3 with a cover picture.
      ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-i", path("cover.png"), "-map", "0", "-map", "1",
              "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", out});
    } else if (name == "forged.mp4") {
      // Tags named like the banner's own lines (MP4 keeps such names).
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              "-metadata", "Duration: 00:00:30.00, start: 0.000000, bitrate: 1 kb/s x=1", "-metadata",
              "Stream #0:1: Audio: aac z=1", "-metadata", "displaymatrix: rotation of 90.00 degrees=y",
              "-movflags", "use_metadata_tags", out});
    } else if (name == "twice.mp4") {
      // A tag name with a line break prints a whole banner line.
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              "-metadata", "x\n  Duration: 00:00:30.00, start: 0.000000, bitrate=1 kb/s", "-movflags",
              "use_metadata_tags", out});
    } else if (name == "lang.mkv") {
      // A sound first, whose language reads like a video stream.
      ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=1", "-c:v",
              "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-metadata:s:a:0",
              "language=eng): Video: h264, yuv420p, 16000x12000, 60 fps, 60 tbr (x", out});
    } else if (name == "vbr.mp3") {
      // Loud, then silent, with no length header: ffmpeg guesses the length
      // from the first frames' bitrate.
      ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1:a=0.8", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono",
              "-filter_complex", "[1]atrim=0:5[s];[0][s]concat=n=2:v=0:a=1", "-ac", "1", "-c:a", "libmp3lame",
              "-q:a", "0", "-write_xing", "0", out});
    } else if (name == "raw.h264") {
      // A raw elementary stream: ffmpeg cannot tell its duration.
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-c:v", "libx264", "-f", "h264",
              out});
    }
    return out;
  }
  static base::TempDir* dir_;
};
base::TempDir* ProbeFiles::dir_ = nullptr;

TEST_F(ProbeFiles, VideoWithSoundAndBannerLikeMetadata) {
  const std::string text = banner(path("ntsc.mp4"));
  ASSERT_NE(text.find("Duration: 99:00:00.00"), std::string::npos) << text;
  MediaProbe p = ParseProbe(text);
  // The metadata title is not the file's length, nor are the comment's lines
  // streams or a rotation.
  EXPECT_NEAR(p.Duration, 1.0, 0.05);
  EXPECT_EQ(p.W, 320);
  EXPECT_EQ(p.H, 180);
  EXPECT_DOUBLE_EQ(p.FPS, 29.97);
  EXPECT_FALSE(p.Rotated);
  EXPECT_EQ(p.VideoCodec, "h264");
  EXPECT_EQ(p.PixFmt, "yuv420p");
  EXPECT_TRUE(p.HasAudio);
  EXPECT_EQ(p.AudioCodec, "aac");
  EXPECT_EQ(p.NormalizedFPS(), std::make_pair(30.0, true));
}

TEST_F(ProbeFiles, TagsNamedLikeBannerLinesAreTags) {
  MediaProbe p = ParseProbe(banner(path("forged.mp4")));
  EXPECT_NEAR(p.Duration, 2.0, 0.05);
  EXPECT_EQ(p.W, 320);
  EXPECT_EQ(p.H, 240);
  EXPECT_DOUBLE_EQ(p.FPS, 25);
  EXPECT_FALSE(p.HasAudio);
  EXPECT_FALSE(p.Rotated);
  EXPECT_FALSE(p.DurationEstimated);

  // The language is the file's text: the stream is the sound it is, and the
  // video the one that follows.
  p = ParseProbe(banner(path("lang.mkv")));
  EXPECT_TRUE(p.HasAudio);
  EXPECT_EQ(p.AudioCodec, "aac");
  EXPECT_EQ(p.W, 320);
  EXPECT_EQ(p.H, 240);
  EXPECT_DOUBLE_EQ(p.FPS, 25);

  // Two Duration lines: no telling which is ffmpeg's.
  const std::string text = banner(path("twice.mp4"));
  ASSERT_NE(text.find("\n  Duration: 00:00:30.00"), std::string::npos) << text;
  EXPECT_EQ(errorOf(text),
            "ffmpeg's report on the file holds the Duration line twice: the file's tags imitate ffmpeg's own "
            "lines — remux it without them first, e.g. `ffmpeg -i in -map_metadata -1 -c copy out.mp4`");
  EXPECT_THROW(parseBannerDuration(text), Error);
}

TEST_F(ProbeFiles, DurationFromTheBitrateIsAnEstimate) {
  const std::string text = banner(path("vbr.mp3"));
  MediaProbe p = ParseProbe(text);
  EXPECT_TRUE(p.DurationEstimated) << text;
  EXPECT_LT(p.Duration, 5) << "the real length is 6 s";
  EXPECT_FALSE(ParseProbe(banner(path("silent.mp4"))).DurationEstimated);
}

TEST_F(ProbeFiles, QuarterTurnSwapsTheSize) {
  MediaProbe p = ParseProbe(banner(path("rotated.mp4")));
  EXPECT_EQ(p.W, 180);
  EXPECT_EQ(p.H, 320);
  EXPECT_TRUE(p.Rotated);
}

TEST_F(ProbeFiles, SilentVideo) {
  MediaProbe p = ParseProbe(banner(path("silent.mp4")));
  EXPECT_NEAR(p.Duration, 2.0, 0.05);
  EXPECT_EQ(p.W, 640);
  EXPECT_EQ(p.H, 360);
  EXPECT_DOUBLE_EQ(p.FPS, 25);
  EXPECT_FALSE(p.HasAudio);
  EXPECT_EQ(p.AudioCodec, "");
}

TEST_F(ProbeFiles, CoverPictureIsNoVideo) {
  MediaProbe p = ParseProbe(banner(path("song.mp3")));
  EXPECT_GT(p.Duration, 0.9);
  EXPECT_TRUE(p.HasAudio);
  EXPECT_EQ(p.AudioCodec, "mp3");
  EXPECT_EQ(p.W, 0);
  EXPECT_EQ(p.H, 0);
  EXPECT_EQ(p.FPS, 0);
  EXPECT_EQ(p.VideoCodec, "");
}

TEST_F(ProbeFiles, StillImage) {
  MediaProbe p = ParseStillProbe(banner(path("cover.png")));
  EXPECT_EQ(p.W, 64);
  EXPECT_EQ(p.H, 64);
  EXPECT_EQ(p.VideoCodec, "png");
  EXPECT_EQ(p.Duration, 0);
}

TEST_F(ProbeFiles, StillImageBanners) {
  // Images read by an image demuxer; an animation, a video, a raw stream and
  // a sound file are not stills, whatever their length.
  for (const char* name : {"cover.png", "photo.jpg"}) EXPECT_TRUE(IsStillImageBanner(banner(path(name)))) << name;
  for (const char* name : {"anim.gif", "silent.mp4", "raw.h264", "song.mp3"})
    EXPECT_FALSE(IsStillImageBanner(banner(path(name)))) << name;
  EXPECT_FALSE(IsStillImageBanner(""));
}

TEST_F(ProbeFiles, StreamWithoutDuration) {
  const std::string text = banner(path("raw.h264"));
  ASSERT_NE(text.find("Duration: N/A"), std::string::npos) << text;
  try {
    ParseProbe(text);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg could not determine the input's duration (Duration: N/A) — remux it first, "
              "e.g. `ffmpeg -i in -c copy out.mp4`");
  }
  // As a still, the same banner still gives the picture.
  MediaProbe p = ParseStillProbe(text);
  EXPECT_EQ(p.W, 320);
  EXPECT_EQ(p.VideoCodec, "h264");
}

std::string errorOf(std::string_view text) {
  try {
    ParseProbe(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ProbeText, Durations) {
  struct {
    const char* line;
    double want;
  } cases[] = {
      {"  Duration: 01:00:00.5, start: 0.000000, bitrate: 1 kb/s", 3600.5},
      {"  Duration: 00:00:10.123, start: 0", 10.123},
      {"  Duration: 00:01:02.50, start: 0", 62.5},
      {"Duration: 00:00:00.04", 0.04},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseBannerDuration(c.line), c.want) << c.line;
  EXPECT_EQ(errorOf("Input #0, image2, from 'x':\n"),
            "no Duration line found in ffmpeg output (is this a media file?)");
  // A title that reads like the Duration line is metadata, not the length.
  EXPECT_EQ(errorOf("    title           : Duration: 99:00:00.00\n"),
            "no Duration line found in ffmpeg output (is this a media file?)");
}

TEST(ProbeText, VideoLines) {
  const std::string head = "  Duration: 00:00:05.00, start: 0.000000, bitrate: 100 kb/s\n";
  {
    MediaProbe p = ParseProbe(head +
                              "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), "
                              "yuv420p(tv, bt709, progressive), 1920x1080 [SAR 1:1 DAR 16:9], "
                              "4000 kb/s, 29.97 fps, 29.97 tbr, 30k tbn (default)\n");
    EXPECT_EQ(p.VideoCodec, "h264");
    EXPECT_EQ(p.PixFmt, "yuv420p");
    EXPECT_EQ(p.W, 1920);
    EXPECT_EQ(p.H, 1080);
    EXPECT_DOUBLE_EQ(p.FPS, 29.97);
  }
  {
    // The size in the place of the pixel format; a rate given only as tbr.
    MediaProbe p = ParseProbe(head + "  Stream #0:0: Video: mjpeg, 640x480, 23.98 tbr, 90k tbn\n");
    EXPECT_EQ(p.PixFmt, "");
    EXPECT_EQ(p.W, 640);
    EXPECT_EQ(p.H, 480);
    EXPECT_DOUBLE_EQ(p.FPS, 23.98);
  }
  {
    MediaProbe p = ParseProbe(head +
                              "  Stream #0:0: Video: h264, yuv420p, 1920x1080, 30 fps, 30 tbr\n"
                              "    Side data:\n      displaymatrix: rotation of -90.00 degrees\n"
                              "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo\n"
                              "    Metadata:\n      creation_time   : 2024-05-01T10:00:00.000000Z\n");
    EXPECT_EQ(p.W, 1080);
    EXPECT_EQ(p.H, 1920);
    EXPECT_TRUE(p.Rotated);
    EXPECT_EQ(p.AudioCodec, "aac");
    EXPECT_EQ(p.CreationTime, "2024-05-01T10:00:00.000000Z");
  }
  {
    // Tags deeper than their block's header are tags, whatever they read
    // like; a stream number printed again with other text is a tag's.
    const std::string tagged = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n"
                               "  Metadata:\n"
                               "    Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s x: 1\n"
                               "    title           : a\n"
                               "                    :   Stream #0:1: Audio: aac\n" +
                               head +
                               "  Stream #0:0(und): Video: h264, yuv420p, 320x240, 25 fps, 25 tbr\n"
                               "    Metadata:\n"
                               "      displaymatrix: rotation of 90.00 degrees: x\n"
                               "      creation_time   : 2024-05-01T10:00:00.000000Z\n";
    MediaProbe p = ParseProbe(tagged);
    EXPECT_DOUBLE_EQ(p.Duration, 5);
    EXPECT_FALSE(p.HasAudio);
    EXPECT_FALSE(p.Rotated);
    EXPECT_EQ(p.W, 320);
    EXPECT_EQ(p.CreationTime, "2024-05-01T10:00:00.000000Z");
    EXPECT_EQ(errorOf(tagged + "  Stream #0:0: Video: h264, yuv420p, 1920x1080, 60 fps\n"),
              "ffmpeg's report on the file holds stream #0:0 twice: the file's tags imitate ffmpeg's own lines — "
              "remux it without them first, e.g. `ffmpeg -i in -map_metadata -1 -c copy out.mp4`");
  }
  // Angles: a quarter turn either way swaps, a half turn and 45 degrees do not.
  for (auto [angle, swapped] : {std::pair{"90.00", true}, {"-90.00", true}, {"270", true},
                                {"0.00", false}, {"180.00", false}, {"45", false}}) {
    MediaProbe p = ParseProbe(head + "  Stream #0:0: Video: h264, yuv420p, 200x100, 30 fps\n" +
                              "      displaymatrix: rotation of " + angle + " degrees\n");
    EXPECT_EQ(p.Rotated, swapped) << angle;
    EXPECT_EQ(p.W, swapped ? 100 : 200) << angle;
  }
}

TEST(ProbeText, NormalizedFPS) {
  struct {
    double fps;
    double want;
    bool ok;
  } cases[] = {{29.97, 30, true}, {23.976, 24, true}, {59.94, 60, true}, {10, 10, true},
               {120, 120, true},  {0, 30, false},     {5, 30, false},    {240, 30, false}};
  for (const auto& c : cases) {
    MediaProbe p;
    p.FPS = c.fps;
    EXPECT_EQ(p.NormalizedFPS(), std::make_pair(c.want, c.ok)) << c.fps;
  }
}

}  // namespace
}  // namespace vux::vuro
