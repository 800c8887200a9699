// The sample analysis: short-time spectrum, spectral-flux onsets, a novelty
// curve, tempo by autocorrelation, beat tracking by dynamic programming, a
// fitted beat grid, and the loudness curve. Every constant, order and
// tie-break here is part of the result: the same samples always give the
// same beats.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "beatdetect/detect.h"

namespace vux::beatdetect {

namespace {

constexpr double kPi = std::numbers::pi;

// The hot loops are also built for AVX2 and picked at load time on machines
// that have it. Without FMA the arithmetic, and so every value, is the same.
// Not under ThreadSanitizer: the picking function runs while the dynamic
// loader relocates the program, before the runtime is set up, and the
// sanitizer's instrumentation of it crashes every program that links this.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VUX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VUX_VECTOR_CLONES
#endif

// Rounds half away from zero to two decimals.
double round2(double v) { return std::round(v * 100) / 100; }

// A local maximum of the novelty curve.
struct peak {
  int64_t frame = 0;
  double value = 0;
};

bool isPeak(const std::vector<double>& nov, size_t l) {
  return nov[l] > 0 && nov[l] >= nov[l - 1] && nov[l] > nov[l + 1];
}

// Every local maximum, no spacing rule.
std::vector<peak> gridPeaks(const std::vector<double>& nov) {
  std::vector<peak> out;
  for (size_t l = 1; l + 1 < nov.size(); l++)
    if (isPeak(nov, l)) out.push_back({static_cast<int64_t>(l), nov[l]});
  return out;
}

// Whether some peak lies within +-7 frames of t.
bool peakNear(const std::vector<peak>& peaks, double t) {
  auto it = std::lower_bound(peaks.begin(), peaks.end(), t - 7,
                             [](const peak& p, double v) { return static_cast<double>(p.frame) < v; });
  return it != peaks.end() && static_cast<double>(it->frame) <= t + 7;
}

// Two passes of weighted regression of peak frame against tick number,
// moving period p and phase onto the peaks. False when too few peaks match
// or the fit is degenerate.
bool refine(const std::vector<peak>& peaks, double frames, double& p, double& phase) {
  for (int pass = 0; pass < 2; pass++) {
    double A = 0, B = 0, C = 0, D = 0, E = 0;
    int matches = 0;
    for (int64_t k = 0;; k++) {
      double c = phase + static_cast<double>(k) * p;
      if (!(c < frames)) break;
      double lo = c - 0.2 * p, hi = c + 0.2 * p;
      auto it = std::lower_bound(peaks.begin(), peaks.end(), lo,
                                 [](const peak& q, double v) { return static_cast<double>(q.frame) < v; });
      const peak* best = nullptr;
      for (; it != peaks.end() && static_cast<double>(it->frame) <= hi; ++it)
        if (!best || it->value > best->value) best = &*it;
      if (!best) continue;
      double w = best->value, kk = static_cast<double>(k), y = static_cast<double>(best->frame);
      A += w;
      B += w * kk;
      C += w * kk * kk;
      D += w * y;
      E += w * kk * y;
      matches++;
    }
    if (matches < 8) return false;
    double det = A * C - B * B;
    if (det <= 0) return false;
    double slope = (A * E - B * D) / det;
    if (slope < 0.9 * p || slope > 1.1 * p) return true;
    p = slope;
    double intercept = (D - slope * B) / A;
    phase = std::fmod(std::fmod(intercept, p) + p, p);
  }
  return true;
}

// Onset strength: positive log-magnitude change per bin between frames.
// The 512 real samples of a frame go through one 256-point complex transform
// (even samples as real parts, odd ones as imaginary parts), whose halves are
// then separated into the spectrum of the real frame. Per bin the previous
// frame's magnitude m is kept; a bin that grew adds ln(1 + 10 m) -
// ln(1 + 10 m_prev), taken as the logarithm of the quotient; the frame's
// onset value is the logarithm of the product of its quotients.
VUX_VECTOR_CLONES std::vector<double> onsetStrength(const double* samples, size_t frames) {
  constexpr size_t N = kFrameSize, H = kFrameSize / 2;
  std::array<double, N> hann;
  for (size_t k = 0; k < N; k++) hann[k] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(k) / 511.0);
  std::array<double, H> splitRe, splitIm;
  for (size_t k = 0; k < H; k++) {
    splitRe[k] = std::cos(-2 * kPi * static_cast<double>(k) / N);
    splitIm[k] = std::sin(-2 * kPi * static_cast<double>(k) / N);
  }
  const fftPlan plan(H);
  std::vector<double> onset(frames, 0);
  std::array<double, H> prev{}, mag{}, ratio{};
  std::array<double, H> zRe, zIm;
  for (size_t f = 0; f < frames; f++) {
    const double* x = samples + f * kHop;
    for (size_t k = 0; k < H; k++) {
      zRe[k] = x[2 * k] * hann[2 * k];
      zIm[k] = x[2 * k + 1] * hann[2 * k + 1];
    }
    plan.run(zRe.data(), zIm.data());
    for (size_t b = 1; b < H; b++) {
      // X[b] = E + e^(-2 pi i b/N) O, where E = (Z[b] + conj Z[H-b]) / 2 and
      // i O = (Z[b] - conj Z[H-b]) / 2.
      const double eRe = 0.5 * (zRe[b] + zRe[H - b]), eIm = 0.5 * (zIm[b] - zIm[H - b]);
      const double dRe = 0.5 * (zRe[b] - zRe[H - b]), dIm = 0.5 * (zIm[b] + zIm[H - b]);
      const double pRe = dRe * splitRe[b] - dIm * splitIm[b];
      const double pIm = dRe * splitIm[b] + dIm * splitRe[b];
      const double re = eRe + pIm, im = eIm - pRe;
      mag[b] = std::sqrt(re * re + im * im);
    }
    // The bins that grew, in order, then one logarithm each.
    size_t grew = 0;
    for (size_t b = 1; b < H; b++) {
      ratio[grew] = (1 + 10 * mag[b]) / (1 + 10 * prev[b]);
      grew += mag[b] > prev[b];
      prev[b] = mag[b];
    }
    // The sum of the logarithms as the logarithm of the product; the
    // product's binary exponent is moved aside long before it could
    // overflow (a quotient stays below 1e42 even for the largest 32-bit
    // float samples).
    double product = 1;
    int exponent = 0;
    for (size_t i = 0; i < grew; i++) {
      product *= ratio[i];
      if (product > 1e250) {
        int e = 0;
        product = std::frexp(product, &e);
        exponent += e;
      }
    }
    const double flux = std::log(product) + exponent * std::numbers::ln2;
    onset[f] = flux;
  }
  return onset;
}

}  // namespace

fftPlan::fftPlan(size_t n) : n_(n), rev_(n), twRe_(n > 1 ? n - 1 : 0), twIm_(n > 1 ? n - 1 : 0) {
  size_t bits = 0;
  while ((size_t{1} << bits) < n) bits++;
  for (size_t i = 0; i < n; i++) {
    size_t r = 0;
    for (size_t b = 0; b < bits; b++)
      if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
    rev_[i] = r;
  }
  // The twiddles of each block size, one after the other: size/2 values for
  // the blocks of size 2, 4, ..., n, starting at place size/2 - 1.
  for (size_t size = 2; size <= n; size <<= 1)
    for (size_t k = 0; k < size / 2; k++) {
      double ang = -2 * kPi * static_cast<double>(k) / static_cast<double>(size);
      twRe_[size / 2 - 1 + k] = std::cos(ang);
      twIm_[size / 2 - 1 + k] = std::sin(ang);
    }
}

VUX_VECTOR_CLONES void fftPlan::run(double* __restrict re, double* __restrict im) const {
  for (size_t i = 0; i < n_; i++) {
    size_t j = rev_[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  size_t size = 2;
  if (n_ >= 4) {
    // Blocks of 2 and 4 in one pass: their twiddles are 1 and -i.
    for (size_t s = 0; s < n_; s += 4) {
      const double s0Re = re[s] + re[s + 1], s0Im = im[s] + im[s + 1];
      const double d0Re = re[s] - re[s + 1], d0Im = im[s] - im[s + 1];
      const double s1Re = re[s + 2] + re[s + 3], s1Im = im[s + 2] + im[s + 3];
      const double d1Re = re[s + 2] - re[s + 3], d1Im = im[s + 2] - im[s + 3];
      re[s] = s0Re + s1Re;
      im[s] = s0Im + s1Im;
      re[s + 2] = s0Re - s1Re;
      im[s + 2] = s0Im - s1Im;
      re[s + 1] = d0Re + d1Im;  // d0 + (-i) d1
      im[s + 1] = d0Im - d1Re;
      re[s + 3] = d0Re - d1Im;
      im[s + 3] = d0Im + d1Re;
    }
    size = 8;
  } else if (n_ == 2) {
    const double aRe = re[0], aIm = im[0];
    re[0] = aRe + re[1];
    im[0] = aIm + im[1];
    re[1] = aRe - re[1];
    im[1] = aIm - im[1];
    return;
  }
  for (; size <= n_; size <<= 1) {
    const size_t half = size / 2;
    const double* wRe = twRe_.data() + half - 1;
    const double* wIm = twIm_.data() + half - 1;
    for (size_t start = 0; start < n_; start += size) {
      double* __restrict aRe = re + start;
      double* __restrict aIm = im + start;
      double* __restrict bRe = aRe + half;
      double* __restrict bIm = aIm + half;
      for (size_t k = 0; k < half; k++) {
        const double tRe = bRe[k] * wRe[k] - bIm[k] * wIm[k];
        const double tIm = bRe[k] * wIm[k] + bIm[k] * wRe[k];
        bRe[k] = aRe[k] - tRe;
        bIm[k] = aIm[k] - tIm;
        aRe[k] += tRe;
        aIm[k] += tIm;
      }
    }
  }
}

void fft(std::vector<std::complex<double>>& a) {
  std::vector<double> re(a.size()), im(a.size());
  for (size_t i = 0; i < a.size(); i++) {
    re[i] = a[i].real();
    im[i] = a[i].imag();
  }
  fftPlan(a.size()).run(re.data(), im.data());
  for (size_t i = 0; i < a.size(); i++) a[i] = {re[i], im[i]};
}

EnergyCurve energyCurve(const std::vector<double>& samples, double start) {
  constexpr size_t kChunk = 2000;
  EnergyCurve curve;
  curve.StartSec = start;
  curve.Hop = 0.25;
  double loudest = 0;
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    size_t end = std::min(samples.size(), at + kChunk);
    double sum = 0;
    for (size_t i = at; i < end; i++)
      if (std::isfinite(samples[i])) sum += samples[i] * samples[i];
    double rms = std::sqrt(sum / static_cast<double>(end - at));
    curve.Values.push_back(rms);
    loudest = std::max(loudest, rms);
  }
  for (double& v : curve.Values) v = loudest * loudest < 1e-7 ? 0 : v / loudest;
  return curve;
}

std::optional<Grid> fitGrid(const std::vector<double>& nov, const LagTable& corr, int lag, double correlation) {
  const double frames = static_cast<double>(nov.size());
  if (lag < kMinLag || correlation < 0.1 || frames < 4.0 * lag) return std::nullopt;
  double p = lag;
  if (lag >= 31 && lag <= 99) {
    double y0 = corr[static_cast<size_t>(lag - 1)], y1 = corr[static_cast<size_t>(lag)],
           y2 = corr[static_cast<size_t>(lag + 1)];
    double den = y0 - 2 * y1 + y2;
    if (den < 0) p += std::clamp((y0 - y2) * 0.5 / den, -0.5, 0.5);
  }

  // The phase whose ticks collect the most novelty.
  double phase = 0, bestSum = -1;
  for (int64_t h = 0;; h++) {
    double phi = 0.5 * static_cast<double>(h);
    if (!(phi < p)) break;
    double sum = 0;
    for (int64_t k = 0;; k++) {
      double t = phi + static_cast<double>(k) * p;
      if (!(t < frames)) break;
      auto i = static_cast<size_t>(std::floor(t));
      if (i + 1 >= nov.size()) continue;
      double frac = t - static_cast<double>(i);
      sum += nov[i] * (1 - frac) + nov[i + 1] * frac;
    }
    if (sum > bestSum) {
      bestSum = sum;
      phase = phi;
    }
  }

  std::vector<peak> peaks = gridPeaks(nov);
  if (peaks.size() < 8) return std::nullopt;
  if (!refine(peaks, frames, p, phase)) return std::nullopt;

  const double first = static_cast<double>(peaks.front().frame);
  const double last = static_cast<double>(peaks.back().frame);
  double h = 0.5 * p;
  if (h >= 30) {
    int on = 0, off = 0;
    for (int64_t k = 0;; k++) {
      double t = phase + static_cast<double>(k) * p;
      if (!(t < frames)) break;
      if (t < first || t > last) continue;
      if (peakNear(peaks, t)) on++;
      if (peakNear(peaks, t + h)) off++;
    }
    if (on > 0 && off >= 0.6 * on) {
      p = h;
      if (!refine(peaks, frames, p, phase)) return std::nullopt;
    }
  }

  int ticks = 0, hits = 0;
  for (int64_t k = 0;; k++) {
    double t = phase + static_cast<double>(k) * p;
    if (!(t < frames)) break;
    if (t < first - 0.5 * p || t > last + 0.5 * p) continue;
    ticks++;
    if (peakNear(peaks, t)) hits++;
  }
  if (ticks < 8) return std::nullopt;
  Grid g;
  g.PeriodSec = 0.01 * p;
  g.PhaseSec = 0.032 + 0.01 * phase;
  g.BPM = 60 / g.PeriodSec;
  g.Confidence = round2(static_cast<double>(hits) / ticks * std::min(1.0, correlation / 0.35));
  return g;
}

Result detect(const std::vector<double>& samples) {
  Result empty;
  const size_t n = samples.size();
  if (n < 24000) return empty;

  constexpr size_t N = kFrameSize;
  const size_t frames = (n - N) / kHop + 1;
  const size_t used = (frames - 1) * kHop + N;  // samples inside some frame
  for (size_t i = 0; i < used; i++)
    if (!std::isfinite(samples[i])) return empty;
  // The loudest frame by its mean square, from running sums of squares.
  std::vector<double> squares(used + 1, 0);
  for (size_t i = 0; i < used; i++) squares[i + 1] = squares[i] + samples[i] * samples[i];
  double peakEnergy = 0;
  for (size_t f = 0; f < frames; f++)
    peakEnergy = std::max(peakEnergy, (squares[f * kHop + N] - squares[f * kHop]) / N);
  if (peakEnergy < 1e-7) return empty;
  std::vector<double> onset = onsetStrength(samples.data(), frames);
  for (size_t f = 0; f < std::min<size_t>(8, frames); f++) onset[f] = 0;

  // Novelty: onset strength above 1.5 times its local mean (31 frames).
  std::vector<double> prefix(frames + 1, 0);
  for (size_t f = 0; f < frames; f++) prefix[f + 1] = prefix[f] + onset[f];
  std::vector<double> nov(frames, 0);
  for (size_t k = 0; k < frames; k++) {
    size_t lo = k >= 15 ? k - 15 : 0;
    size_t hi = std::min(frames - 1, k + 15);
    double mean = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1);
    nov[k] = std::max(0.0, onset[k] - 1.5 * mean - 0.5);
  }

  // Tempo: the lag whose normalised autocorrelation is highest.
  LagTable corr{};
  int bestLag = 0;
  double bestCorr = 0;
  for (int L = kMinLag; L <= kMaxLag; L++) {
    double cross = 0, a = 0, b = 0;
    for (size_t l = static_cast<size_t>(L); l < frames; l++) {
      double u = nov[l], w = nov[l - static_cast<size_t>(L)];
      cross += u * w;
      a += u * u;
      b += w * w;
    }
    double c = cross / std::sqrt(std::max(1e-12, a * b)) * (1 - 0.0001 * L);
    corr[static_cast<size_t>(L)] = c;
    if (c > 0 && c > bestCorr) {
      bestCorr = c;
      bestLag = L;
    }
  }

  Result res;
  res.Grid = fitGrid(nov, corr, bestLag, bestCorr);
  if (bestCorr < 0.22) return res;

  // Candidate beats: novelty peaks at least 18 frames apart (the stronger of
  // two close peaks stays).
  std::vector<peak> peaks;
  for (size_t l = 1; l + 1 < frames; l++) {
    if (!isPeak(nov, l)) continue;
    auto fl = static_cast<int64_t>(l);
    if (!peaks.empty() && fl - peaks.back().frame < 18) {
      if (nov[l] > peaks.back().value) peaks.back() = {fl, nov[l]};
      continue;
    }
    peaks.push_back({fl, nov[l]});
  }
  const size_t m = peaks.size();
  if (m < 5) return res;
  std::vector<double> values;
  values.reserve(m);
  for (const auto& p : peaks) values.push_back(p.value);
  std::sort(values.begin(), values.end());
  const double norm = std::max(1.0, values[m / 2]);

  // Beat tracking: each peak extends the best earlier chain whose step is
  // close to one or two beat periods.
  std::vector<double> score(m);
  std::vector<int64_t> pred(m, -1);
  const double lag = bestLag;
  for (size_t d = 0; d < m; d++) {
    double strength = std::min(3.0, peaks[d].value / norm);
    score[d] = strength;
    for (size_t g = d; g-- > 0;) {
      double ratio = static_cast<double>(peaks[d].frame - peaks[g].frame) / lag;
      if (ratio > 2.2) break;
      if (ratio < 0.7) continue;
      double u = std::round(ratio);
      double penalty = 40 * std::pow(std::log(ratio / u), 2) + 0.8 * (u - 1);
      double cand = strength + score[g] - penalty;
      if (cand > score[d]) {
        score[d] = cand;
        pred[d] = static_cast<int64_t>(g);
      }
    }
  }
  size_t end = 0;
  for (size_t d = 1; d < m; d++)
    if (score[d] > score[end]) end = d;
  std::vector<int64_t> track;
  for (auto d = static_cast<int64_t>(end); d >= 0; d = pred[static_cast<size_t>(d)])
    track.push_back(peaks[static_cast<size_t>(d)].frame);
  std::reverse(track.begin(), track.end());
  if (track.size() < 5) return res;
  double span = static_cast<double>(track.back() - track.front());
  if (span < 200 || static_cast<double>(track.size() - 1) * lag / span < 0.65) return res;

  for (int64_t f : track) res.Beats.push_back(static_cast<double>(kHop * f + kFrameSize / 2) / kSampleRate);
  res.BPM = 6000 / lag;
  return res;
}

}  // namespace vux::beatdetect
