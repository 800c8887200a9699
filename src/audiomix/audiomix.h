// The four music-bed presets and the arithmetic around them: resolving a
// preset with overrides, range checks, ducking parameters and loudness
// stages for the compiler, and reading what an ffmpeg loudness pass prints.
// Pure functions; nothing here runs a process or touches a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "vuro/compile.h"
#include "vuro/plan.h"

namespace vux::audiomix {

struct Params {
  double BedLevelDb = 0;
  double DuckDepthDb = 0;
  double PocketDepthDb = 0;
  double Ratio = 0;
  double AttackMs = 0;
  double ReleaseMs = 0;
  double TargetLufs = 0;
  double TruePeakDb = 0;
  double FadeOutSec = 0;
  bool operator==(const Params&) const = default;
};

// One optional value per Params field; an unset one keeps the preset's.
struct Overrides {
  std::optional<double> BedLevelDb;
  std::optional<double> DuckDepthDb;
  std::optional<double> PocketDepthDb;
  std::optional<double> Ratio;
  std::optional<double> AttackMs;
  std::optional<double> ReleaseMs;
  std::optional<double> TargetLufs;
  std::optional<double> TruePeakDb;
  std::optional<double> FadeOutSec;
};

// "input appears to be silent": recognise it with errors::Is.
extern const errors::Sentinel ErrSilentInput;

// podcast, documentary, promo, ambient.
const std::vector<std::string>& StyleNames();
bool IsStyle(std::string_view name);
// Throws "--style %q is not supported (choose one of: ...)".
Params Resolve(std::string_view style, const Overrides& o);
// Throws "--ratio 25 is out of range [1, 20]" for the first field out of range.
void Validate(const Params& p);

double DbToLinear(double db);
double DuckThresholdLinear(double targetLufs, double depthDb, double ratio);
vuro::DuckParams DuckParamsFor(bool multiband, const Params& p, double voiceLufs, double musicLufs);
vuro::DuckParams BedOnlyParamsFor(const Params& p, double musicLufs);
vuro::LoudnessStage LoudnessStageFor(double targetLufs, double truePeakDb, double measuredLufs);
// The bed's level, duck depth and fade-out where the script set them, and a
// normalize target's loudness and true peak.
Overrides OverridesFromBed(const vuro::MusicBed& bed, const std::optional<vuro::LoudnessTarget>& target);

// The arguments (program name excluded) of a loudness pass over one file.
std::vector<std::string> MeasureArgs(const std::string& path);
// (integrated LUFS, true peak dBTP) of the last loudnorm block in the text.
std::pair<double, double> ParseLoudnormJSON(std::string_view stderrText);
// Seconds of the input's own "Duration: H:MM:SS.f" line (never a tag that
// reads like one).
double ParseFFmpegDuration(std::string_view stderrText);

}  // namespace vux::audiomix
