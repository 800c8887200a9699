/*
 * Turns a style name and optional overrides into mixing numbers, converts those into the gains,
 * thresholds and ceilings of an ffmpeg mix, and reads loudness and duration back from ffmpeg's
 * text. Resolve does not check ranges, so Validate has to run on its result before the numbers are
 * used. MeasureArgs asks for the loudnorm report that ParseLoudnormJSON reads, and the LUFS value
 * found there is the kind of measurement the DuckParams and LoudnessStage builders take. Levels
 * stay in dB until those builders make thresholds and ceilings linear.
 */
#include "audiomix/audiomix.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "base/ffmpeg_args.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "vuro/probe.h"

namespace vux::audiomix {

const errors::Sentinel ErrSilentInput("input appears to be silent");

namespace {

struct preset {
  const char* name;
  Params p;
};

// Values are positional and follow the field order of Params, so reordering that struct would
// silently shift them. The podcast row reads: bed -18 dB, duck 12 dB, pocket 6 dB, ratio 8, attack
// 5 ms, release 250 ms, -16 LUFS, peak -1.5 dB, fade 2 s.
const std::array<preset, 4> kPresets = {{
    {"podcast", {-18, 12, 6, 8, 5, 250, -16, -1.5, 2}},
    {"documentary", {-15, 9, 4, 4, 15, 700, -16, -1.5, 3}},
    {"promo", {-8, 6, 3, 3, 5, 150, -14, -1.0, 1.5}},
    {"ambient", {-21, 6, 2, 2, 25, 1200, -16, -2.0, 4}},
}};

// The member pointer lets Validate check every row in one loop; a Params field without a row here
// goes unchecked.
struct bound {
  const char* flag;
  double Params::*field;
  double lo, hi;
};

// Both ends are allowed. The row order decides which error is reported when several fields are out
// of range.
const std::array<bound, 9> kBounds = {{
    {"--bed-level", &Params::BedLevelDb, -40, 0},
    {"--duck-depth", &Params::DuckDepthDb, 0, 30},
    {"--pocket-depth", &Params::PocketDepthDb, 0, 24},
    {"--ratio", &Params::Ratio, 1, 20},
    {"--attack", &Params::AttackMs, 0.01, 2000},
    {"--release", &Params::ReleaseMs, 0.01, 9000},
    {"--target-lufs", &Params::TargetLufs, -36, -8},
    {"--true-peak", &Params::TruePeakDb, -9, 0},
    {"--fade-out", &Params::FadeOutSec, 0, 30},
}};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// strconv.ParseFloat with Go's special forms ("inf", "-Inf", "NaN").
double parseLoudnormNumber(std::string_view s) {
  std::string low = base::ToLower(s);
  if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
    return std::numeric_limits<double>::infinity();
  if (low == "-inf" || low == "-infinity") return -std::numeric_limits<double>::infinity();
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  return base::ParseFloat(s);
}

}  // namespace

const std::vector<std::string>& StyleNames() {
  // Kept apart from kPresets, so a new style has to be added to both; this list is what Resolve's
  // error message offers.
  static const std::vector<std::string> names = {"podcast", "documentary", "promo", "ambient"};
  return names;
}

bool IsStyle(std::string_view name) {
  for (const auto& p : kPresets)
    if (name == p.name) return true;
  return false;
}

Params Resolve(std::string_view style, const Overrides& o) {
  const preset* found = nullptr;
  for (const auto& p : kPresets)
    if (style == p.name) found = &p;
  if (!found) {
    throw Errorf("--style {} is not supported (choose one of: {})", base::Quote(style), joined(StyleNames()));
  }
  // A copy, so overrides never alter the shared preset table. An override of 0 still applies,
  // because only an unset optional is skipped.
  Params p = found->p;
  auto apply = [](double& field, const std::optional<double>& v) {
    if (v) field = *v;
  };
  apply(p.BedLevelDb, o.BedLevelDb);
  apply(p.DuckDepthDb, o.DuckDepthDb);
  apply(p.PocketDepthDb, o.PocketDepthDb);
  apply(p.Ratio, o.Ratio);
  apply(p.AttackMs, o.AttackMs);
  apply(p.ReleaseMs, o.ReleaseMs);
  apply(p.TargetLufs, o.TargetLufs);
  apply(p.TruePeakDb, o.TruePeakDb);
  apply(p.FadeOutSec, o.FadeOutSec);
  return p;
}

void Validate(const Params& p) {
  for (const auto& b : kBounds) {
    double v = p.*b.field;
    if (v < b.lo || v > b.hi) {
      throw Errorf("{} {} is out of range [{}, {}]", b.flag, base::FormatFloatG(v), base::FormatFloatG(b.lo),
                   base::FormatFloatG(b.hi));
    }
  }
}

double DbToLinear(double db) { return std::pow(10.0, db / 20.0); }

// Works back from the wanted reduction. A compressor of ratio R lowers a signal x dB over its
// threshold by x*(R-1)/R, so a depth D needs x = D*R/(R-1), counted down from targetLufs + 4. For
// podcast that is -12 - 12*8/7 = -25.7 dB, or about 0.052 linear.
double DuckThresholdLinear(double targetLufs, double depthDb, double ratio) {
  // Validate accepts a ratio of 1, which would divide by zero below. The nudge gives a huge
  // distance instead, and for a real depth the result lands on the minimum threshold.
  if (ratio <= 1) ratio = 1.0001;
  double t = std::pow(10.0, (targetLufs + 4 - depthDb * ratio / (ratio - 1)) / 20.0);
  // The least threshold sidechaincompress accepts (2^-10); written with six
  // decimals it still rounds up into the range.
  if (t < 0.000976563) t = 0.000976563;
  if (t > 1) t = 1;
  return t;
}

// Gains are the difference between wanted and measured loudness. With the podcast preset, a voice
// at -20 LUFS gets +4 dB and music at -12 gets -18 - 16 + 12 = -22 dB, which puts the bed at -34,
// 18 below the voice.
vuro::DuckParams DuckParamsFor(bool multiband, const Params& p, double voiceLufs, double musicLufs) {
  vuro::DuckParams d;
  d.VoiceGainDb = p.TargetLufs - voiceLufs;
  d.MusicGainDb = p.BedLevelDb + p.TargetLufs - musicLufs;
  d.ThresholdLin = DuckThresholdLinear(p.TargetLufs, p.DuckDepthDb, p.Ratio);
  // The pocket deepens the ducking for this threshold only: podcast uses 12 + 6 = 18 dB here,
  // giving about 0.024 against 0.052 above.
  d.ThresholdMidLin = DuckThresholdLinear(p.TargetLufs, p.DuckDepthDb + p.PocketDepthDb, p.Ratio);
  d.Ratio = p.Ratio;
  d.AttackMs = p.AttackMs;
  d.ReleaseMs = p.ReleaseMs;
  d.FadeOutSec = p.FadeOutSec;
  d.PocketDepthDb = p.PocketDepthDb;
  d.LimitLin = DbToLinear(p.TruePeakDb);
  d.Multiband = multiband;
  d.NoVoice = false;
  return d;
}

// With no voice to sit under, the music goes straight to the target loudness and BedLevelDb is not
// used. The ducking fields keep their defaults.
vuro::DuckParams BedOnlyParamsFor(const Params& p, double musicLufs) {
  vuro::DuckParams d;
  d.MusicGainDb = p.TargetLufs - musicLufs;
  d.LimitLin = DbToLinear(p.TruePeakDb);
  d.FadeOutSec = p.FadeOutSec;
  d.NoVoice = true;
  return d;
}

// The gain stays in dB while the ceiling is linear: target -14 measured at -20 gives +6 dB, and a
// -1 dB peak becomes about 0.891.
vuro::LoudnessStage LoudnessStageFor(double targetLufs, double truePeakDb, double measuredLufs) {
  return vuro::LoudnessStage{targetLufs - measuredLufs, DbToLinear(truePeakDb)};
}

// Tests the Set flags, not the values, so an explicit 0 in the script still overrides the preset.
// Ratio, attack, release and pocket depth are left to the preset.
Overrides OverridesFromBed(const vuro::MusicBed& bed, const std::optional<vuro::LoudnessTarget>& target) {
  Overrides o;
  if (bed.LevelSet) o.BedLevelDb = bed.Level;
  if (bed.DuckSet) o.DuckDepthDb = bed.Duck;
  if (bed.FadeOutSet) o.FadeOutSec = bed.FadeOut;
  if (target) {
    o.TargetLufs = target->TargetLufs;
    o.TruePeakDb = target->TruePeakDb;
  }
  return o;
}

std::vector<std::string> MeasureArgs(const std::string& path) {
  // loudnorm prints its JSON at ffmpeg's info level, so lowering the log level here would leave
  // ParseLoudnormJSON nothing to read. The null output discards the audio.
  return {"-hide_banner", "-nostats", "-i", base::FFmpegFile(path), "-map", "a:0", "-af",
          "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,loudnorm=print_format=json",
          "-f", "null", "-"};
}

std::pair<double, double> ParseLoudnormJSON(std::string_view text) {
  // Searches from the end, so the last report wins over earlier text.
  size_t at = text.rfind("Parsed_loudnorm");
  if (at == std::string_view::npos) throw Error("no loudnorm output found in ffmpeg stderr");
  size_t open = text.find('{', at);
  if (open == std::string_view::npos) throw Error("no JSON block after loudnorm output");
  int depth = 0;
  size_t end = std::string_view::npos;
  // Counts braces to find the end of this object, so log lines after it never reach the JSON
  // parser.
  for (size_t i = open; i < text.size(); i++) {
    if (text[i] == '{') depth++;
    if (text[i] == '}' && --depth == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) throw Error("unterminated loudnorm JSON block");
  // loudnorm writes its numbers as quoted strings, hence a string map and a separate number parse.
  std::map<std::string, std::string> fields;
  try {
    json::Unmarshal(text.substr(open, end - open + 1), fields);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "parsing loudnorm JSON");
  }
  double values[2] = {0, 0};
  const char* keys[2] = {"input_i", "input_tp"};
  for (int k = 0; k < 2; k++) {
    auto it = fields.find(keys[k]);
    if (it == fields.end()) throw Errorf("loudnorm JSON is missing {}", base::Quote(keys[k]));
    try {
      values[k] = parseLoudnormNumber(base::TrimSpace(it->second));
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "loudnorm {}={}", keys[k], base::Quote(it->second));
    }
  }
  // Silence measures as "-inf", from which no finite gain can be computed. The sentinel travels
  // with the error so callers can tell silence from a parse failure.
  if (std::isinf(values[0]) || std::isnan(values[0])) {
    throw Error(fmt::format("{} (measured {} LUFS) — cannot stage loudness", ErrSilentInput.message(),
                            base::FormatFloatG(values[0])),
                ErrSilentInput.Ptr());
  }
  return {values[0], values[1]};
}

double ParseFFmpegDuration(std::string_view text) {
  // The input's own Duration line: a tag (a title that reads
  // "Duration: 00:00:01.00") is never the file's length.
  static const RE2 re(R"(^Duration:\s*(\d+):(\d{2}):(\d{2})\.(\d+))");
  const std::optional<std::string> line = vuro::BannerDurationLine(text);
  std::string h, m, s, frac;
  if (line && RE2::PartialMatch(*line, re, &h, &m, &s, &frac)) {
    double secs = base::ParseFloat(h) * 3600 + base::ParseFloat(m) * 60 + base::ParseFloat(s);
    // Scales by the number of digits, so ".5" and ".50" both add half a second: "00:01:02.50"
    // gives 62 + 50/100 = 62.5.
    return secs + base::ParseFloat(frac) / std::pow(10.0, static_cast<double>(frac.size()));
  }
  if (line && line->starts_with("Duration: N/A")) {
    throw Error(
        "ffmpeg could not determine the input's duration (Duration: N/A) — remux it first, e.g. "
        "`ffmpeg -i in -c copy out.m4a`");
  }
  throw Error("no Duration line found in ffmpeg output");
}

}  // namespace vux::audiomix
