// Beat detection in music: a window of a music file is decoded by ffmpeg to
// 8 kHz mono samples, then an onset curve, a tempo, a tracked beat sequence,
// a fitted beat grid and a coarse loudness curve are computed from them.
// Results are cached per process by the file's content, window and start.
//
// AnalyzeFrom may run on any number of threads at once; the cache is the
// only shared state and is locked only for its lookups and inserts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace vux::beatdetect {

// A regular beat grid fitted to the onset peaks.
struct Grid {
  double PeriodSec = 0;   // beat period
  double PhaseSec = 0;    // time of the first tick
  double BPM = 0;         // 60 / PeriodSec, not rounded
  double Confidence = 0;  // 0..1, two decimals
  bool operator==(const Grid&) const = default;
};

// Loudness of the decoded window, one value per 0.25 s, 0..1 of the loudest.
struct EnergyCurve {
  double StartSec = 0;
  double Hop = 0.25;
  std::vector<double> Values;
  bool operator==(const EnergyCurve&) const = default;
};

struct Result {
  std::vector<double> Beats;  // seconds from the start point, ascending
  double BPM = 0;             // tempo of the beat track; 0 when Beats is empty
  std::optional<beatdetect::Grid> Grid;
  EnergyCurve Energy;
  bool operator==(const Result&) const = default;
};

// The longest window and the latest start AnalyzeFrom accepts, in seconds.
inline constexpr double MaxWindowSec = 180;
inline constexpr double MaxStartSec = 86400;

// AnalyzeFrom finds the beats of window seconds of the music file from start
// seconds on (the file loops when the window runs past its end). ffmpeg is
// the decoder program; its run is limited to 30 s on top of ctx. Throws
// vux::Error for bad arguments, unreadable files and decoder failures; audio
// without a clear pulse is no error (empty Beats, BPM 0).
Result AnalyzeFrom(const Context& ctx, const std::string& ffmpeg, const std::string& musicPath, double window,
                   double start);

}  // namespace vux::beatdetect
