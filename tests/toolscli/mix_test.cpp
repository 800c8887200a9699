// vux media mix, run as a user runs it, with the real ffmpeg. The voice is a
// 3 kHz tone that starts after 2 s of silence and the music a steady 440 Hz
// chord, so that narrow band passes measure each apart in the mix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unicode.h"
#include "support/media.h"
#include "toolscli/common.h"

namespace vux::toolstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kVoiceHz = 3000, kMusicHz = 440;

BlackBoxResult mix(const Box& box, const std::string& out, std::vector<std::string> flags,
                   const std::string& voice = media().voice()) {
  std::vector<std::string> args = {"media", "mix", "--voice", voice, "--music", media().music(), "--output", out};
  args.insert(args.end(), flags.begin(), flags.end());
  return box.Run(args);
}

struct Preset {
  std::string style, ext, codec;
  double bed, depth, pocket, ratio, attack, release, target, peak, fade;
};

TEST(Mix, EveryPresetKeepsTheVoiceOnTopAtItsLoudness) {
  const Preset presets[] = {
      {"podcast", ".m4a", "aac", -18, 12, 6, 8, 5, 250, -16, -1.5, 2},
      {"documentary", ".mp3", "mp3", -15, 9, 4, 4, 15, 700, -16, -1.5, 3},
      {"promo", ".WAV", "pcm_s16le", -8, 6, 3, 3, 5, 150, -14, -1, 1.5},
      {"ambient", ".flac", "flac", -21, 6, 2, 2, 25, 1200, -16, -2, 4},
  };
  Box box;
  for (const Preset& p : presets) {
    SCOPED_TRACE(p.style);
    const std::string out = box.Home() + "/mix-" + p.style + p.ext;
    BlackBoxResult r = mix(box, out, {"--style", p.style});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t p1 = r.err.find("[vux] measuring voice loudness (pass 1/3)...");
    const size_t p2 = r.err.find("[vux] measuring music loudness (pass 2/3)...");
    const size_t p3 = r.err.find("[vux] mixing (pass 3/3)...");
    EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 != std::string::npos) << r.err;

    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["style"], p.style);
    EXPECT_EQ(v["format"], base::ToLower(p.ext.substr(1)));
    EXPECT_EQ(v["voice"], media().voice());
    EXPECT_EQ(v["output"], out);
    EXPECT_EQ(v["multiband"], true);
    EXPECT_EQ(v["musicLooped"], true);
    EXPECT_EQ(v["voiceDurationSec"], 6);
    EXPECT_EQ(v["musicDurationSec"], 4);
    const double gains[][2] = {{v["voiceGainDb"], p.target - v["voiceLufs"].get<double>()},
                               {v["musicGainDb"], p.bed + p.target - v["musicLufs"].get<double>()}};
    for (const auto& g : gains) EXPECT_NEAR(g[0], g[1], 0.011);
    const std::pair<const char*, double> params[] = {
        {"bedLevelDb", p.bed},   {"duckDepthDb", p.depth}, {"pocketDepthDb", p.pocket},
        {"ratio", p.ratio},      {"attackMs", p.attack},   {"releaseMs", p.release},
        {"targetLufs", p.target}, {"truePeakDb", p.peak},  {"fadeOutSec", p.fade}};
    for (const auto& [key, want] : params) EXPECT_EQ(v[key].get<double>(), want) << key;

    Probe pr = probe(out);
    EXPECT_EQ(pr.audioCodec, p.codec);
    EXPECT_EQ(pr.channels, 2);
    EXPECT_NEAR(pr.audioDuration, 6, 0.06) << "as long as the voice";
    EXPECT_NEAR(loudness(out), p.target, 1) << "the style's loudness target";
    // While the voice speaks (also after the music looped at 4 s) it stays
    // at least the duck depth above the music, and the music is ducked
    // below its level before the voice began.
    const double before = rmsLevel(out, 1.0, 1.9, kMusicHz);
    for (double at : {3.0, 4.5}) {
      const double voice = rmsLevel(out, at, at + 0.9, kVoiceHz);
      const double music = rmsLevel(out, at, at + 0.9, kMusicHz);
      EXPECT_GE(voice - music, p.depth) << "at " << at;
      EXPECT_LE(music, before - 3) << "at " << at;
    }
  }
}

TEST(Mix, SpokenVoice) {
  Box box;
  const std::string out = box.Home() + "/speech.m4a";
  BlackBoxResult r = mix(box, out, {}, media().speech());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["style"], "podcast");
  EXPECT_EQ(v["musicLooped"], v["voiceDurationSec"].get<double>() > 4);
  EXPECT_NEAR(probe(out).audioDuration, v["voiceDurationSec"].get<double>(), 0.05);
  EXPECT_NEAR(loudness(out), -16, 1);
}

// A voice whose title reads like ffmpeg's Duration line is as long as it
// is: the music plays under the whole voice, not faded out after the
// title's second.
TEST(Mix, ATitleThatReadsLikeTheDurationIsNotTheLength) {
  Box box;
  const std::string voice = box.Home() + "/titled.mp3";
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
            media().voice(), "-c:a", "libmp3lame", "-metadata", "title=Duration: 00:00:01.00", voice};
  base::Run(o);
  const std::string out = box.Home() + "/mix.wav";
  BlackBoxResult r = mix(box, out, {}, voice);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_NEAR(v["voiceDurationSec"].get<double>(), 6, 0.1);
  EXPECT_EQ(v["musicLooped"], true);
  EXPECT_NEAR(probe(out).audioDuration, 6, 0.1);
  // The bed plays as under the same voice without the title: it is not
  // faded out after the title's second.
  const std::string plain = box.Home() + "/plain.wav";
  ASSERT_EQ(mix(box, plain, {}).exit_code, 0);
  for (double at : {0.2, 1.2, 3.0, 4.5})
    EXPECT_NEAR(rmsLevel(out, at, at + 0.6, kMusicHz), rmsLevel(plain, at, at + 0.6, kMusicHz), 1.5) << at;
}

// Names that ffmpeg would read as a protocol or an option are the files
// they name, in the measurements and in the mix: a voice "concat:quiet.wav"
// is measured from itself, not from the quiet "quiet.wav" beside it.
TEST(Mix, NamesLikeProtocolsOrOptionsAreFiles) {
  Box box;
  const std::string dir = box.Home();  // the working directory of every run
  // Quiet, short namesakes that a protocol would open instead.
  for (const char* decoy : {"quiet.wav", "x.wav", "bed.wav"}) {
    base::RunOptions o;
    o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
              "-i", "aevalsrc='0.004*sin(2*PI*3000*t)':d=3:s=48000", dir + "/" + decoy};
    base::Run(o);
  }
  // What the voice and the music measure under plain names.
  BlackBoxResult r = mix(box, dir + "/plain.wav", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value plain = json::Parse(r.out);

  const struct {
    std::string voice, music, out;
  } cases[] = {
      {"concat:quiet.wav", "file:bed.wav", "concat:mix.wav"},
      {"pipe:0", "concat:x.wav", "pipe:1.wav"},
      {"file:x.wav", "-music.wav", "file:mix.wav"},
      {"-voice.wav", "pipe:3", "-mix.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice + " " + c.music + " " + c.out);
    base::CopyFile(media().voice(), dir + "/" + c.voice);
    base::CopyFile(media().music(), dir + "/" + c.music);
    r = box.Run({"media", "mix", "--voice=" + c.voice, "--music=" + c.music, "--output=" + c.out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["voice"], c.voice);
    EXPECT_EQ(v["music"], c.music);
    EXPECT_EQ(v["output"], c.out);
    for (const char* key : {"voiceLufs", "voiceDurationSec", "musicLufs", "musicDurationSec", "voiceGainDb"})
      EXPECT_EQ(v[key], plain[key]) << key;
    const std::string out = dir + "/" + c.out;
    EXPECT_NEAR(probe(out).audioDuration, 6, 0.06) << "as long as the voice";
    EXPECT_NEAR(loudness(out), -16, 1);
    base::Remove(dir + "/" + c.voice);
    base::Remove(dir + "/" + c.music);
  }
}

TEST(Mix, GivenNumbersOverrideThePreset) {
  Box box;
  // An explicit 0 counts: no fade on documentary; ratio 1 is allowed (its
  // threshold is clamped into what ffmpeg accepts).
  const std::string flat = box.Home() + "/flat.wav";
  BlackBoxResult r = mix(box, flat, {"--style", "documentary", "--fade-out", "0", "--ratio", "1", "--target-lufs",
                                     "-20", "--attack", "0.01", "--true-peak", "-3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["fadeOutSec"], 0);
  EXPECT_EQ(v["ratio"], 1);
  EXPECT_EQ(v["targetLufs"], -20);
  EXPECT_EQ(v["attackMs"], 0.01);
  EXPECT_EQ(v["truePeakDb"], -3);
  EXPECT_EQ(v["bedLevelDb"], -15) << "the rest stays the preset's";
  EXPECT_EQ(v["releaseMs"], 700);
  EXPECT_NEAR(loudness(flat), -20, 1);

  const std::string faded = box.Home() + "/faded.wav";
  r = mix(box, faded, {"--style", "documentary", "--ratio", "1", "--target-lufs", "-20"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["fadeOutSec"], 3);
  // The fade takes the music away at the end; without it the bed plays on.
  EXPECT_LT(rmsLevel(faded, 5.8, 6, kMusicHz), rmsLevel(flat, 5.8, 6, kMusicHz) - 12);
}

TEST(Mix, BandsFollowThePocketAndTheFilters) {
  Box box;
  const std::string out = box.Home() + "/bands.wav";
  // No pocket: one band and no EQ, and acrossover is not even asked for.
  const std::string noCrossover = wrappedFFmpeg(box.Home(), "bare", "acrossover");
  BlackBoxResult r = mix(box, out, {"--pocket-depth", "0", "--ffmpeg", noCrossover});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["multiband"], false);
  EXPECT_EQ(json::Parse(r.out)["pocketDepthDb"], 0);
  EXPECT_THAT(r.err, Not(HasSubstr("acrossover")));
  EXPECT_LE(rmsLevel(out, 3, 3.9, kMusicHz), rmsLevel(out, 1, 1.9, kMusicHz) - 3) << "still ducked";
  // A pocket without acrossover: one band with the EQ pocket, and a note.
  r = mix(box, out, {"--ffmpeg", noCrossover, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["multiband"], false);
  EXPECT_THAT(r.err, HasSubstr("[vux] this ffmpeg build lacks `acrossover` — using a full-band duck with a static "
                               "EQ pocket instead.\n"));
  // No side-chain compressor at all: refused before any measurement.
  const std::string noSidechain = wrappedFFmpeg(box.Home(), "bare", "sidechaincompress");
  r = mix(box, box.Home() + "/never.wav", {"--ffmpeg", noSidechain});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r),
            "this ffmpeg build lacks the `sidechaincompress` filter — install a full build with `apt install ffmpeg` "
            "(Debian/Ubuntu) or your distro equivalent");
  EXPECT_THAT(r.err, Not(HasSubstr("pass 1/3")));
}

TEST(Mix, Refusals) {
  Box box;
  const std::string out = box.Home() + "/out.wav";
  const std::string missing = box.Home() + "/missing.wav";
  const std::string movie = box.Home() + "/take.MOV";
  base::WriteFile(movie, "x", 0644);
  const std::string silent = box.Home() + "/silent.wav";
  base::CopyFile(testsupport::media::Silence(box.Home(), 2, "silence.wav"), silent);
  const std::string v = media().voice(), m = media().music();
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--voice", v, "--music", m}, "required flag(s) \"output\" not set"},
      {{"--voice", v, "--music", m, "--output", ""}, "--output is required"},
      {{"--voice", v, "--music", m, "--output", out, "--style", "Podcast"},
       "--style \"Podcast\" is not supported (choose one of: podcast, documentary, promo, ambient)"},
      {{"--voice", v, "--music", m, "--output", out, "--ratio", "25"}, "--ratio 25 is out of range [1, 20]"},
      {{"--voice", v, "--music", m, "--output", out, "--attack", "0"}, "--attack 0 is out of range [0.01, 2000]"},
      {{"--voice", v, "--music", m, "--output", out, "--fade-out", "30.5", "--bed-level", "-41"},
       "--bed-level -41 is out of range [-40, 0]"},
      {{"--voice", v, "--music", m, "--output", out, "--target-lufs", "-7.5"},
       "--target-lufs -7.5 is out of range [-36, -8]"},
      {{"--voice", movie, "--music", m, "--output", out},
       "--voice \"" + movie + "\" looks like a video file — extract the audio first, e.g. `ffmpeg -i " + movie +
           " -vn audio.m4a`"},
      {{"--voice", v, "--music", "/x/bed.MKV", "--output", out},
       "--music \"/x/bed.MKV\" looks like a video file — extract the audio first, e.g. `ffmpeg -i /x/bed.MKV -vn "
       "audio.m4a`"},
      {{"--voice", missing, "--music", m, "--output", out},
       "--voice: stat " + missing + ": no such file or directory"},
      {{"--voice", v, "--music", m, "--output", box.Home() + "/mix.ogg"},
       "unsupported --output extension \".ogg\" (use .wav, .mp3, .m4a, or .flac)"},
      {{"--voice", v, "--music", m, "--output", box.Home() + "/mix"},
       "unsupported --output extension \"\" (use .wav, .mp3, .m4a, or .flac)"},
      {{"--voice", v, "--music", m, "--output", m, "--ffmpeg", "/no/ffmpeg"},
       "--output \"" + m + "\" already exists — pass --yes to overwrite"},
      {{"--voice", v, "--music", m, "--output", m, "--yes", "--ffmpeg", "/no/ffmpeg"},
       "refusing to render over an input: the output \"" + m + "\" is the same file as the input \"" + m + "\""},
      {{"--voice", v, "--music", m, "--output", out, "--ffmpeg", "/no/ffmpeg"},
       "--ffmpeg \"/no/ffmpeg\" not found: stat /no/ffmpeg: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "mix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxResult r = box.Run(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(errorOf(r), c.err);
    EXPECT_THAT(r.err, Not(HasSubstr("pass 1/3")));
  }
  // A silent voice cannot be staged to a loudness.
  BlackBoxResult r = box.Run({"media", "mix", "--voice", silent, "--music", m, "--output", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("input appears to be silent"));
  EXPECT_FALSE(base::Exists(out));
  // Positional arguments are refused.
  r = box.Run({"media", "mix", "extra", "--voice", v, "--music", m, "--output", out});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(base::Exists(out));
}

}  // namespace
}  // namespace vux::toolstest
