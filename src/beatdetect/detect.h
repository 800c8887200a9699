// The analysis steps behind AnalyzeFrom, for the package's own files, its
// tests and the benchmark. They work on decoded samples alone.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beatdetect/beatdetect.h"

namespace vux::beatdetect {

inline constexpr int kSampleRate = 8000;
inline constexpr int kHop = 80;          // samples per onset frame (10 ms)
inline constexpr int kFrameSize = 512;   // samples per analysis frame
inline constexpr int kMinLag = 30;       // onset frames (200 BPM)
inline constexpr int kMaxLag = 100;      // onset frames (60 BPM)

// Correlation by lag, indexed by lag; places below kMinLag and above kMaxLag
// stay 0.
using LagTable = std::array<double, kMaxLag + 2>;

// The loudness curve of the samples: RMS of each 2000-sample chunk over the
// loudest chunk's.
EnergyCurve energyCurve(const std::vector<double>& samples, double start);
// Beats, BPM and grid of the samples (Energy left empty).
Result detect(const std::vector<double>& samples);
// A grid for the novelty curve, given the tempo scan's correlations, its best
// lag and that lag's correlation; nullopt when none fits.
std::optional<Grid> fitGrid(const std::vector<double>& novelty, const LagTable& corr, int lag, double correlation);
// The forward transform (kernel e^(-2 pi i jk/n)) of a power-of-two size n:
// bit-reversal order and twiddle factors computed once, then used for every
// run in place.
class fftPlan {
 public:
  explicit fftPlan(size_t n);
  // Transforms the values held as real and imaginary parts.
  void run(double* re, double* im) const;

 private:
  size_t n_;
  std::vector<size_t> rev_;
  std::vector<double> twRe_, twIm_;
};
// In-place forward transform of a power-of-two number of values.
void fft(std::vector<std::complex<double>>& a);

// The decoder's standard error for a message: trimmed, and when longer than
// 400 bytes "..." and its last 400 bytes.
std::string stderrTail(std::string_view err);
// The decoder's argument vector after the program.
std::vector<std::string> decoderArgs(const std::string& musicPath, double window, double start);
// The cache key of a file digest (lower-case hex), window and start.
std::string cacheKey(std::string_view digestHex, double window, double start);

}  // namespace vux::beatdetect
