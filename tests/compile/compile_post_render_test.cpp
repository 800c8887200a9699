// Real renders of the stages after the joins: titles whose font path and
// text hold graph syntax, the post chain, the ducked music bed and the
// loudness stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "compile/plans.h"
#include "support/media.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
namespace media = vux::testsupport::media;

// Runs generated clips through ffmpeg and judges each result by measurement: option values in the
// debug log, frame counts, luma, low-band energy and integrated loudness. The fixture makes one
// two-second video and one copy of the font for the whole suite, and the tests put their outputs
// in the same directory, so each output needs its own name. Apart from the drawtext test, they
// build a plan from script text, compile it to arguments, run ffmpeg and then probe the file. The
// font must be installed at this path, because the fixture copies it before any test runs.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class PostRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("", "compile-post-*");
    video_ = media::Video(dir_->path(), {.seconds = 2, .width = 320, .height = 180, .fps = 25});
    // A font in a directory and under a name full of graph syntax.
    const std::string fontDir = dir_->path() + "/we:ird,dir;[1]\\x";
    base::MkdirAll(fontDir, 0755);
    font_ = fontDir + "/Déjà:Vu,[b];\\x y.ttf";
    base::CopyFile(kFont, font_);
  }
  static void TearDownTestSuite() { delete dir_; }
  std::string out(const std::string& name) { return dir_->path() + "/" + name; }

  static base::TempDir* dir_;
  static std::string video_, font_;
};
base::TempDir* PostRenderTest::dir_;
std::string PostRenderTest::video_, PostRenderTest::font_;

// Integrated loudness (LUFS) of a file's sound.
double integratedLoudness(const std::string& path) {
  // The loudnorm report goes to stderr at ffmpeg's normal log level, so this run must not be
  // quietened with "-v error". The report is the last thing in braces and holds no nested object,
  // so the text from the last '{' to the last '}' is the whole JSON. Its numbers are strings,
  // hence the stod.
  base::RunOptions o;
  o.argv = {media::FFmpeg(), "-hide_banner", "-nostats", "-i", path, "-af", "loudnorm=print_format=json", "-f", "null", "-"};
  std::string err = base::Run(o).err;
  auto j = nlohmann::json::parse(err.substr(err.rfind('{'), err.rfind('}') - err.rfind('{') + 1));
  return std::stod(j["input_i"].get<std::string>());
}

// Mono samples at 8 kHz of the sound below 500 Hz.
std::vector<float> lowBand(const std::string& path) {
  // Each lowpass is a two-pole filter, so three in a row fall off steeply enough to remove a 2 kHz
  // voice and leave only the music to measure.
  std::string raw = base::Output({media::FFmpeg(), "-v", "error", "-i", path, "-vn", "-af",
                                  "lowpass=f=500,lowpass=f=500,lowpass=f=500", "-ac", "1", "-ar", "8000", "-f", "f32le",
                                  "-"});
  // Four bytes make one f32le sample; a trailing partial sample would be dropped.
  std::vector<float> s(raw.size() / 4);
  std::memcpy(s.data(), raw.data(), s.size() * 4);
  return s;
}

// Takes seconds and converts them at the 8000 Hz that lowBand writes: 0.2 to 0.9 covers samples
// 1600 to 7199. The end is cut to the samples present, and a window that lies wholly past them
// gives 0.
double rms(const std::vector<float>& s, double from, double to) {
  double sum = 0;
  size_t a = static_cast<size_t>(from * 8000), b = std::min(s.size(), static_cast<size_t>(to * 8000));
  for (size_t i = a; i < b; i++) sum += double(s[i]) * s[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

TEST_F(PostRenderTest, TitleValuesReachDrawtextIntact) {
  const std::string text = "10:30, [ok]; a\\b = c% — Привет Ελληνικά";
  std::string graph = "[0:v]" + drawtextFilter(text, "center", 40, "yellow", font_, 0, 1, 320) + "[out]";
  // The same graph text goes in once as an argument and once from a file, since the quoting has to
  // survive both ways.
  for (bool script : {false, true}) {
    std::vector<std::string> argv = {"-hide_banner", "-loglevel", "debug", "-f", "lavfi", "-i",
                                     "color=c=blue:s=320x180:d=0.2", "-filter_complex", graph,
                                     "-map", "[out]", "-f", "null", "-"};
    base::TempFile file("", "graph-*.txt");
    if (script) {
      file.Write(graph);
      // Closed before the run, so that ffmpeg reads a finished file.
      file.Close();
      // Indexes 7 and 8 are the -filter_complex option and its value; adding arguments before them
      // in argv means changing both numbers.
      argv[7] = "-filter_complex_script";
      argv[8] = file.path();
    }
    std::string log = runFFmpeg(argv);
    // At debug level ffmpeg logs each option after unescaping, so this shows the value the filter
    // received, not the quoted form in the graph.
    EXPECT_THAT(log, ::testing::HasSubstr("Setting 'fontfile' to value '" + font_ + "'")) << script;
    EXPECT_THAT(log, ::testing::HasSubstr("Setting 'text' to value '" + text + "'")) << script;
    EXPECT_THAT(log, ::testing::HasSubstr("Setting 'fontcolor' to value 'yellow'"));
  }
}

TEST_F(PostRenderTest, PostChainRenders) {
  const std::string logo = media::Image(dir_->path(), "logo.png", 64, 64);
  const std::string clip = media::Video(dir_->path(), {.seconds = 2, .width = 160, .height = 90, .fps = 25}, "clip.mp4");
  Plan p = planScript("source \"" + video_ + "\"\n"
                      "cut 00:00 00:02\n"
                      "grade exposure=0.3 contrast=1.1 saturation=1.2\n"
                      "grade hsl blues sat=-20\n"
                      "overlay \"" + logo + "\" pos=top-right scale=0.2 opacity=0.5\n"
                      "insert \"" + clip + "\" at 00:00.2 for 0.8 mode=swap pos=bottom-left scale=0.3 shape=circle\n"
                      "insert \"" + clip + "\" at 00:01 for 0.6 mode=pip pos=top-left scale=0.25\n"
                      "card quote \"A quote\" at 00:00.5 for 1\n"
                      "text \"Title: one, [two]; three\" at 00:00.1 for 1.5 pos=top size=60 color=white\n"
                      "fade in 0.4\nfade out 0.4\n",
                      {video_, logo, clip});
  ASSERT_EQ(p.Inserts.size(), 2u);
  // Both filter flags are needed for the real filters to run: without them exposure is folded into
  // eq and the HSL grade is left out.
  CompileOpts o{.OutPath = out("post.mp4"), .FontPath = font_, .HasExposure = true, .HasHueSaturation = true,
                .Loudness = LoudnessStage{-1, 0.9}};
  runFFmpeg(CompileArgs(p, o));
  auto info = probeOutput(o.OutPath);
  // Two seconds at 25 fps; no stage of the chain may add or drop a frame.
  EXPECT_EQ(info.frames, 50);
  EXPECT_TRUE(info.audio);
  EXPECT_LT(lumaAt(o.OutPath, 0), 10);  // the fade in starts black
}

TEST_F(PostRenderTest, MusicDucksUnderTheVoice) {
  // Voice bursts (2 kHz) during 1.0..2.0 s and 2.8..3.6 s over a music bed
  // that lives below 500 Hz.
  const std::string voice = out("voice.mp4");
  // The between() terms are 1 inside a burst and 0 outside, so they switch the sine on and off.
  base::Run({.argv = {media::FFmpeg(), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi",
                      "-i", "aevalsrc='0.5*sin(2*PI*2000*t)*(between(t,1,2)+between(t,2.8,3.6))':s=48000:d=4", "-c:v",
                      "libx264", "-c:a", "aac", "-shortest", voice}});
  const std::string bed = media::Music(dir_->path(), 6, "bed.wav");
  Plan p = planScript("source \"" + voice + "\"\ncut 00:00 00:04\nmusic \"" + bed + "\" start=0.5\n", {voice, bed});
  ASSERT_TRUE(p.Music);
  // The short attack and release let the gain settle inside the gaps between the measuring windows
  // and the edges of the voice bursts.
  DuckParams duck{.VoiceGainDb = 0, .MusicGainDb = -3, .ThresholdLin = 0.02, .ThresholdMidLin = 0.02, .Ratio = 20,
                  .AttackMs = 5, .ReleaseMs = 100, .LimitLin = 0.95, .FadeOutSec = 0.5};
  for (bool multiband : {false, true}) {
    duck.Multiband = multiband;
    duck.PocketDepthDb = multiband ? 0 : 4;
    const std::string name = out(multiband ? "duck3.mp4" : "duck1.mp4");
    runFFmpeg(CompileArgs(p, {.OutPath = name, .Duck = duck}));
    auto music = lowBand(name);
    const double quiet = rms(music, 0.2, 0.9), spoken = rms(music, 1.2, 1.9), after = rms(music, 2.2, 2.7);
    EXPECT_GT(quiet, 0.01) << name;
    EXPECT_LT(spoken, 0.5 * quiet) << name;  // at least 6 dB down while the voice plays
    EXPECT_GT(after, 0.7 * quiet) << name;   // and back up after it
    // The 0.5 s fade starts at 3.5 s, so across this window its linear gain runs from 0.6 down to
    // 0, an RMS of about 0.35 of the full level.
    EXPECT_LT(rms(music, 3.7, 4.0), 0.5 * quiet) << name;  // faded out at the end
    EXPECT_EQ(probeOutput(name).frames, 100);
  }
}

TEST_F(PostRenderTest, HSLLightnessShiftsTheBandBothWays) {
  // A flat red picture: lum lightens the reds with its sign and in step with
  // its size across the whole range, and leaves them alone when another band
  // is shifted.
  const std::string red = out("red.mp4");
  base::Run({.argv = {media::FFmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xc03030:s=64x36:r=25:d=0.4",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", red}});
  int renders = 0;
  // Renders the red clip with one HSL line, or none, and returns the luma of the result. The
  // counter gives each render its own file.
  auto lumaWith = [&](const std::string& hsl) {
    Plan p = planScript("source \"" + red + "\"\n" + hsl, {red}, 64, 36);
    const std::string name = out("hsl-" + std::to_string(renders++) + ".mp4");
    runFFmpeg(CompileArgs(p, {.OutPath = name, .HasHueSaturation = true}));
    EXPECT_EQ(probeOutput(name).frames, 10) << hsl;
    return lumaAt(name, 0.2);
  };
  // The baseline goes through the same compile and encode as the graded renders, so only the grade
  // can separate them.
  const double plain = lumaWith("");
  std::vector<double> lumas;
  for (int lum : {-100, -40, 40, 100}) lumas.push_back(lumaWith("grade hsl reds lum=" + std::to_string(lum) + "\n"));
  EXPECT_LT(lumas[0], lumas[1]);
  EXPECT_LT(lumas[1], plain - 5);
  EXPECT_GT(lumas[2], plain + 5);
  EXPECT_LT(lumas[2], lumas[3]);
  EXPECT_NEAR(lumaWith("grade hsl blues lum=100\n"), plain, 2);
}

TEST_F(PostRenderTest, LoudnessStageLandsOnTarget) {
  Plan p = planScript("source \"" + video_ + "\"\ncut 00:00 00:02\n", {video_});
  std::string err = runFFmpeg(MeasureAudioArgs(p));
  auto j = nlohmann::json::parse(err.substr(err.rfind('{'), err.rfind('}') - err.rfind('{') + 1));
  const double measured = std::stod(j["input_i"].get<std::string>());
  const double target = -16;
  // The stage's gain is the distance to the target in dB: a measured -20 would give +4.
  CompileOpts o{.OutPath = out("loud.mp4"), .Loudness = LoudnessStage{target - measured, 0.891251}};
  runFFmpeg(CompileArgs(p, o));
  EXPECT_NEAR(integratedLoudness(o.OutPath), target, 1.0);
}

}  // namespace
}  // namespace vux::vuro
