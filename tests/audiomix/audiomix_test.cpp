/*
 * Checks the mixing arithmetic and text parsing on fixed inputs, with no audio file and no ffmpeg
 * run. A style name is resolved to a row of settings, overrides replace single fields, and the
 * result is range-checked and turned into the gains and linear thresholds of the ducking stage.
 * The remaining tests feed captured-style ffmpeg text to the loudness and duration parsers and
 * look at the argument list used for measuring. Errors are compared by their text, so a changed
 * message fails here.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audiomix/audiomix.h"
#include "base/osenv.h"

namespace vux::audiomix {
namespace {

// Turns a thrown error into its text so that it can be compared in one line. No exception gives
// "", which the Validate cases use to mean accepted; something thrown that is not a std::exception
// passes through and fails the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Presets, ResolveTakesTheRowAndOverridesExactly) {
  Params p = Resolve("podcast", {});
  EXPECT_EQ(p, (Params{-18, 12, 6, 8, 5, 250, -16, -1.5, 2}));
  Overrides o;
  // Only the field that is set replaces the preset's value: the ratio goes from 8 to 4 while the
  // bed level stays at -18.
  o.Ratio = 4;
  Params q = Resolve("podcast", o);
  EXPECT_EQ(q.Ratio, 4);
  EXPECT_EQ(q.BedLevelDb, -18);
  EXPECT_EQ(Resolve("ambient", {}).ReleaseMs, 1200);
  EXPECT_EQ(StyleNames(), (std::vector<std::string>{"podcast", "documentary", "promo", "ambient"}));
  EXPECT_TRUE(IsStyle("promo"));
  // Style names are matched with regard to case, here and in Resolve below.
  EXPECT_FALSE(IsStyle("Promo"));

  EXPECT_EQ(errorOf([] { Resolve("Podcast", {}); }),
            "--style \"Podcast\" is not supported (choose one of: podcast, documentary, promo, ambient)");
  EXPECT_EQ(errorOf([] { Resolve("", {}); }),
            "--style \"\" is not supported (choose one of: podcast, documentary, promo, ambient)");
}

TEST(Presets, ValidateReportsTheFirstFieldOutOfRange) {
  Params p = Resolve("podcast", {});
  EXPECT_EQ(errorOf([&] { Validate(p); }), "");
  Params bad = p;
  bad.BedLevelDb = 5;
  // Both fields are out of range now, and the bed level is the one reported because it is checked
  // before the ratio.
  bad.Ratio = 25;
  EXPECT_EQ(errorOf([&] { Validate(bad); }), "--bed-level 5 is out of range [-40, 0]");
  bad = p;
  bad.Ratio = 25;
  EXPECT_EQ(errorOf([&] { Validate(bad); }), "--ratio 25 is out of range [1, 20]");
  bad = p;
  bad.AttackMs = 0.001;
  EXPECT_EQ(errorOf([&] { Validate(bad); }), "--attack 0.001 is out of range [0.01, 2000]");
  // Bounds are inclusive; NaN compares neither way.
  Params edge = p;
  edge.AttackMs = 0.01;
  edge.TargetLufs = -8;
  edge.FadeOutSec = NAN;
  EXPECT_EQ(errorOf([&] { Validate(edge); }), "");
}

// The podcast row shows how the threshold comes about. Ducking by 12 dB at ratio 8 needs 12 / (1 -
// 1/8) = 13.71 dB above the threshold; with the -16 LUFS target and 4 dB on top, -16 + 4 - 13.71 =
// -25.71 dB, or 0.051795. The middle band adds the 6 dB pocket to the depth: 18 / 0.875 = 20.57,
// so -32.57 dB, or 0.023520.
TEST(Presets, ThresholdsAndParameters) {
  struct row {
    const char* style;
    double thr, mid;
  } rows[] = {{"podcast", 0.051795, 0.023520},
              {"documentary", 0.063096, 0.034145},
              {"promo", 0.112202, 0.066834},
              {"ambient", 0.063096, 0.039811}};
  for (const auto& r : rows) {
    Params p = Resolve(r.style, {});
    vuro::DuckParams d = DuckParamsFor(true, p, -20, -20);
    EXPECT_NEAR(d.ThresholdLin, r.thr, 5e-7) << r.style;
    EXPECT_NEAR(d.ThresholdMidLin, r.mid, 5e-7) << r.style;
  }
  // A ratio of 1 clamps to the least threshold ffmpeg accepts, which still
  // reads as in range with six decimals ("0.000977").
  EXPECT_DOUBLE_EQ(DuckThresholdLinear(-16, 12, 1), 0.000976563);
  EXPECT_EQ(fmt::format("{:.6f}", DuckThresholdLinear(-16, 12, 1)), "0.000977");
  // With no depth asked for, only the level plus 4 dB remains: -4 + 4 = 0 dB, which is 1 in linear
  // terms.
  EXPECT_DOUBLE_EQ(DuckThresholdLinear(-4, 0, 8), 1);
  EXPECT_NEAR(DbToLinear(-1.5), 0.841395, 5e-7);

  Params p = Resolve("podcast", {});
  // The last two arguments are the measured voice and music loudness. Voice gain is target minus
  // measurement, -16 + 23 = 7 dB; music is also lowered by the bed level, -16 - 18 + 20 = -14 dB.
  vuro::DuckParams d = DuckParamsFor(false, p, -23, -20);
  EXPECT_DOUBLE_EQ(d.VoiceGainDb, 7);
  EXPECT_DOUBLE_EQ(d.MusicGainDb, -14);
  EXPECT_EQ(d.Ratio, 8);
  EXPECT_EQ(d.PocketDepthDb, 6);
  EXPECT_FALSE(d.Multiband);
  EXPECT_FALSE(d.NoVoice);

  vuro::DuckParams bed = BedOnlyParamsFor(p, -20);
  EXPECT_DOUBLE_EQ(bed.MusicGainDb, 4);  // the bed level is not applied
  EXPECT_TRUE(bed.NoVoice);
  // Without a voice there is nothing to duck under, so the ratio and threshold stay zero while the
  // fade-out still comes from the preset.
  EXPECT_EQ(bed.Ratio, 0);
  EXPECT_EQ(bed.ThresholdLin, 0);
  EXPECT_EQ(bed.FadeOutSec, 2);

  // The gain lifts the measured -20 to the target -14, and the -1 dB peak ceiling becomes
  // 10^(-1/20) = 0.891251.
  vuro::LoudnessStage st = LoudnessStageFor(-14, -1, -20);
  EXPECT_DOUBLE_EQ(st.GainDb, 6);
  EXPECT_NEAR(st.LimitLin, 0.891251, 5e-7);
}

TEST(Presets, OverridesFromBedTakeOnlyWhatTheScriptSet) {
  vuro::MusicBed bed;
  bed.Level = -10;
  bed.LevelSet = true;
  bed.Duck = 99;  // not set: ignored
  // A bed field counts only when its own flag is set, so the level is taken and the duck depth
  // stays empty. Target and peak come from the separate loudness argument; without one they are
  // left to the preset.
  Overrides o = OverridesFromBed(bed, vuro::LoudnessTarget{-14, -1});
  EXPECT_EQ(o.BedLevelDb, -10);
  EXPECT_FALSE(o.DuckDepthDb);
  EXPECT_EQ(o.TargetLufs, -14);
  EXPECT_EQ(o.TruePeakDb, -1);
  EXPECT_FALSE(OverridesFromBed(bed, std::nullopt).TargetLufs);
}

// The numbers are quoted strings, as loudnorm prints them, and the block has more keys than the
// parser returns.
const char* kLoudnorm = R"([Parsed_loudnorm_1 @ 0x1]
{
	"input_i" : "-23.40",
	"input_tp" : "-4.10",
	"input_lra" : "1.00",
	"input_thresh" : "-33.6"
}
)";

TEST(Loudnorm, ReadsTheLastBlock) {
  // The earlier block holds other values, -30 and -9, so a parser that stopped at the first one
  // would fail the comparisons below.
  std::string two = std::string("[Parsed_loudnorm_0 @ 0x0]\n{ \"input_i\" : \"-30\", \"input_tp\" : \"-9\" }\n") +
                    kLoudnorm;
  auto [i, tp] = ParseLoudnormJSON(two);
  EXPECT_DOUBLE_EQ(i, -23.4);
  EXPECT_DOUBLE_EQ(tp, -4.1);
}

// The rows fail at successive stages: no marker, no opening brace, no closing brace, a missing
// key, a string that is no number, and a bare number where a string is expected.
TEST(Loudnorm, Failures) {
  struct row {
    std::string text;
    std::string err;
  } rows[] = {
      {"nothing here", "no loudnorm output found in ffmpeg stderr"},
      {"[Parsed_loudnorm_0 @ 0x0] no block", "no JSON block after loudnorm output"},
      {"[Parsed_loudnorm_0 @ 0x0]\n{ \"input_i\" : \"-3\"", "unterminated loudnorm JSON block"},
      {"[Parsed_loudnorm_0 @ 0x0]\n{ \"input_tp\" : \"-3\" }", "loudnorm JSON is missing \"input_i\""},
      {"[Parsed_loudnorm_0 @ 0x0]\n{ \"input_i\" : \"loud\", \"input_tp\" : \"-3\" }",
       "loudnorm input_i=\"loud\": "},
      {"[Parsed_loudnorm_0 @ 0x0]\n{ \"input_i\" : 3 }", "parsing loudnorm JSON: "},
  };
  for (const auto& r : rows) {
    std::string got = errorOf([&] { ParseLoudnormJSON(r.text); });
    // Only the beginning is compared, because the rows that end in ": " are followed by a detail
    // from the underlying number or JSON parser.
    EXPECT_EQ(got.substr(0, r.err.size()), r.err) << r.text << " -> " << got;
  }
}

TEST(Loudnorm, SilenceIsRecognisable) {
  // The spaces around -inf must not hide it from the silence check.
  std::string text = "[Parsed_loudnorm_0 @ 0x0]\n{ \"input_i\" : \" -inf \", \"input_tp\" : \"-inf\" }";
  try {
    ParseLoudnormJSON(text);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "input appears to be silent (measured -Inf LUFS) — cannot stage loudness");
    // The sentinel lets a caller tell silence from other parse failures without comparing text.
    EXPECT_TRUE(errors::Is(std::current_exception(), ErrSilentInput));
  }
}

TEST(Duration, BannerLines) {
  // Hours, minutes and seconds are summed: 60 + 2.5 = 62.5 here, and 3600 + 120 + 3.4 = 3723.4 in
  // the next case, where the hour has a single digit.
  EXPECT_DOUBLE_EQ(ParseFFmpegDuration("  Duration: 00:01:02.50, start: 0"), 62.5);
  EXPECT_DOUBLE_EQ(ParseFFmpegDuration("Duration: 1:02:03.4"), 3723.4);
  // A tag that reads like the line is the file's text, not its length.
  EXPECT_DOUBLE_EQ(ParseFFmpegDuration("Input #0, mp3, from 'v.mp3':\n  Metadata:\n"
                                       "    title           : Duration: 00:00:01.00\n"
                                       "    Duration: 00:00:02.00, start: 0.000000, bitrate: 1 kb/s: x\n"
                                       "  Duration: 00:00:08.02, start: 0.025057, bitrate: 128 kb/s\n"),
                   8.02);
  EXPECT_EQ(errorOf([] { ParseFFmpegDuration("  Metadata:\n    title           : Duration: 00:00:01.00\n"); }),
            "no Duration line found in ffmpeg output");
  // Minutes need two digits; a line that breaks the pattern counts as absent.
  EXPECT_EQ(errorOf([] { ParseFFmpegDuration("Duration: 00:1:02.50"); }), "no Duration line found in ffmpeg output");
  EXPECT_EQ(errorOf([] { ParseFFmpegDuration("Duration: N/A, bitrate"); }),
            "ffmpeg could not determine the input's duration (Duration: N/A) — remux it first, e.g. `ffmpeg -i "
            "in -c copy out.m4a`");
  // The measured file reaches ffmpeg by its absolute path: never a protocol
  // ("concat:", "pipe:") nor an option.
  const std::string cwd = base::Getwd();
  // Element 3 of the argument list is the input path. From a directory /w, "-x.wav" would become
  // "/w/-x.wav", which no longer starts with a dash.
  for (const char* name : {"a b.wav", "concat:quiet.wav", "pipe:0", "-x.wav"})
    EXPECT_EQ(MeasureArgs(name)[3], cwd + "/" + name) << name;
  EXPECT_EQ(MeasureArgs("/m/a b.wav")[3], "/m/a b.wav");
}

}  // namespace
}  // namespace vux::audiomix
