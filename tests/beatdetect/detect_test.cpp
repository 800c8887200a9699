// The sample analysis on samples made in memory: tempo, beats and grid of a
// click train, the empty results, the grid's half-period rule, the loudness
// curve, the transform, and the decoder's argument vector and cache key.
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "base/osenv.h"
#include "beatdetect/detect.h"

namespace vux::beatdetect {
namespace {

// Clicks of a decaying 1 kHz tone every period seconds, at 8 kHz.
std::vector<double> clicks(double seconds, double period, double first = 0) {
  std::vector<double> s(static_cast<size_t>(seconds * kSampleRate));
  for (size_t i = 0; i < s.size(); i++) {
    double t = static_cast<double>(i) / kSampleRate;
    if (t < first) continue;
    double since = std::fmod(t - first, period);
    s[i] = 0.8 * std::sin(2 * std::numbers::pi * 1000 * t) * std::exp(-40 * since);
  }
  return s;
}

TEST(Detect, SteadyClicksAt120) {
  Result r = detect(clicks(12, 0.5));
  EXPECT_DOUBLE_EQ(r.BPM, 120);
  ASSERT_GE(r.Beats.size(), 20u);
  for (size_t i = 1; i < r.Beats.size(); i++) EXPECT_NEAR(r.Beats[i] - r.Beats[i - 1], 0.5, 1e-9) << i;
  // Each beat sits within a few frames of a click.
  for (double b : r.Beats) EXPECT_LT(std::abs(b - 0.5 * std::round(b / 0.5)), 0.05) << b;
  ASSERT_TRUE(r.Grid);
  EXPECT_NEAR(r.Grid->PeriodSec, 0.5, 1e-6);
  EXPECT_NEAR(r.Grid->BPM, 120, 1e-3);
  EXPECT_EQ(r.Grid->Confidence, 1);
  EXPECT_TRUE(r.Energy.Values.empty());
  // The same samples give the same result.
  EXPECT_EQ(detect(clicks(12, 0.5)), r);
}

TEST(Detect, LoudSamplesKeepTheirBeats) {
  // Float audio is not bounded by 1: samples near the largest 32-bit float
  // still give a tempo and evenly spaced beats.
  std::vector<double> loud = clicks(12, 0.5);
  for (double& v : loud) v *= 3e38;
  Result r = detect(loud);
  EXPECT_DOUBLE_EQ(r.BPM, 120);
  ASSERT_EQ(r.Beats.size(), detect(clicks(12, 0.5)).Beats.size());
  for (size_t i = 1; i < r.Beats.size(); i++) EXPECT_NEAR(r.Beats[i] - r.Beats[i - 1], 0.5, 1e-9);
}

TEST(Detect, NothingToTrack) {
  // Under 3 s, digital silence, a non-finite sample: no beats, no grid.
  std::vector<double> nan = clicks(6, 0.5);
  nan[12345] = NAN;
  for (const auto& samples : {clicks(2.9999, 0.5), std::vector<double>(48000, 0.0), nan}) {
    Result r = detect(samples);
    EXPECT_TRUE(r.Beats.empty());
    EXPECT_EQ(r.BPM, 0);
    EXPECT_FALSE(r.Grid);
  }
  // A steady tone has no pulse.
  std::vector<double> tone(80000);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / kSampleRate);
  EXPECT_TRUE(detect(tone).Beats.empty());
}

// A novelty curve of unit peaks every step frames.
std::vector<double> pulses(size_t frames, int step) {
  std::vector<double> nov(frames, 0);
  for (size_t f = 10; f + 1 < frames; f += static_cast<size_t>(step)) nov[f] = 1;
  return nov;
}

TEST(FitGrid, HalvesThePeriodOnlyAboveThirtyFrames) {
  LagTable corr{};
  corr[70] = 0.5;
  auto g = fitGrid(pulses(1200, 35), corr, 70, 0.5);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->PeriodSec, 0.35, 1e-9);
  EXPECT_NEAR(g->PhaseSec, 0.032 + 0.1, 1e-9);
  EXPECT_EQ(g->Confidence, 1);

  // A half period of 25 frames is never taken.
  LagTable corr50{};
  corr50[50] = 0.5;
  g = fitGrid(pulses(1200, 25), corr50, 50, 0.5);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->PeriodSec, 0.5, 1e-9);

  // Weak correlation scales the confidence; too little of it, too short a
  // curve or too few peaks give no grid.
  g = fitGrid(pulses(1200, 50), corr50, 50, 0.21);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Confidence, 0.6);
  EXPECT_FALSE(fitGrid(pulses(1200, 50), corr50, 50, 0.09));
  EXPECT_FALSE(fitGrid(pulses(199, 50), corr50, 50, 0.5));
  EXPECT_FALSE(fitGrid(pulses(1200, 50), corr50, 29, 0.5));
  EXPECT_FALSE(fitGrid(pulses(360, 50), corr50, 50, 0.5));  // 7 peaks
}

TEST(EnergyCurve, ChunksOfAQuarterSecond) {
  std::vector<double> s(23999, 0.0);
  for (size_t i = 0; i < 2000; i++) s[i] = 0.5;
  for (size_t i = 2000; i < 4000; i++) s[i] = 0.25;
  s[4000] = INFINITY;  // counts in the length, not in the sum
  s[22000] = 1;
  EnergyCurve e = energyCurve(s, 7.5);
  EXPECT_EQ(e.StartSec, 7.5);
  EXPECT_EQ(e.Hop, 0.25);
  ASSERT_EQ(e.Values.size(), 12u);
  EXPECT_DOUBLE_EQ(e.Values[0], 1);
  EXPECT_DOUBLE_EQ(e.Values[1], 0.5);
  EXPECT_DOUBLE_EQ(e.Values[2], 0);
  EXPECT_NEAR(e.Values[11], std::sqrt(1.0 / 1999) / 0.5, 1e-12);  // the short last chunk
  EXPECT_EQ(energyCurve(std::vector<double>(5000, 1e-4), 0).Values, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(energyCurve({}, 0).Values.empty());
}

TEST(FFT, MatchesTheDefinition) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t n : {1u, 2u, 8u, 512u}) {
    std::vector<std::complex<double>> a(n);
    for (auto& v : a) v = {u(rng), u(rng)};
    std::vector<std::complex<double>> want(n);
    for (size_t k = 0; k < n; k++)
      for (size_t j = 0; j < n; j++)
        want[k] += a[j] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(j * k) / static_cast<double>(n));
    fft(a);
    for (size_t k = 0; k < n; k++) EXPECT_LT(std::abs(a[k] - want[k]), 1e-9) << n << " " << k;
  }
}

TEST(Decoder, ArgumentsKeyAndErrorTail) {
  using V = std::vector<std::string>;
  EXPECT_EQ(decoderArgs("/m/m.mp3", 12, 0), (V{"-v", "error", "-nostdin", "-stream_loop", "-1", "-i", "/m/m.mp3",
                                              "-t", "12.000", "-vn", "-ac", "1", "-ar", "8000", "-f", "f32le",
                                              "pipe:1"}));
  // A relative name goes by its absolute path: never an option or a protocol.
  EXPECT_EQ(decoderArgs("-x.wav", 0.25, 0.5),
            (V{"-v", "error", "-nostdin", "-stream_loop", "-1", "-ss", "0.500", "-i", base::Getwd() + "/-x.wav", "-af",
               "asetpts=N/SR/TB", "-t", "0.250", "-vn", "-ac", "1", "-ar", "8000", "-f", "f32le", "pipe:1"}));
  const std::string hex(64, 'a');
  EXPECT_EQ(cacheKey(hex, 12, 0), "v4:" + hex + ":12.000:0.000");
  EXPECT_EQ(cacheKey(hex, 12, 0.0004), cacheKey(hex, 12, 0));
  EXPECT_EQ(cacheKey(hex, 180, 86400), "v4:" + hex + ":180.000:86400.000");

  EXPECT_EQ(stderrTail("  \n bad input \n"), "bad input");
  std::string longErr = std::string(100, 'x') + std::string(400, 'y');
  EXPECT_EQ(stderrTail(longErr + "\n"), "..." + std::string(400, 'y'));
  EXPECT_EQ(stderrTail(std::string(400, 'z')), std::string(400, 'z'));
}

}  // namespace
}  // namespace vux::beatdetect
