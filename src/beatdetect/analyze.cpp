// AnalyzeFrom: argument checks, the content hash, the process-wide result
// cache and the ffmpeg decode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "base/process.h"
#include "beatdetect/detect.h"

namespace vux::beatdetect {

namespace {

// 181 s of 4-byte samples at 8000 Hz: a little over the longest window.
constexpr size_t kOutputCap = 5'792'000;
constexpr auto kDecodeTimeout = std::chrono::seconds(30);
constexpr size_t kCacheEntries = 32;

// The results by key, and the keys in insertion order (first in, first out).
struct resultCache {
  // Guards both containers, which must hold the same keys: order decides which entry of byKey is
  // evicted next.
  std::mutex mu;
  std::map<std::string, Result> byKey;
  std::deque<std::string> order;
};

// The cache is allocated once and never destroyed, so a thread still analysing during process exit
// cannot touch a dead object.
resultCache& cache() {
  static resultCache* c = new resultCache();
  return *c;
}

// Runs ffmpeg and turns its raw output into samples. Failures are rethrown with a common prefix
// and the original exception kept as the cause; ExitError is caught first because only it carries
// the decoder's stderr.
std::vector<double> decode(const Context& ctx, const std::string& ffmpeg, const std::string& musicPath, double window,
                           double start) {
  base::RunOptions run;
  run.argv = {ffmpeg};
  for (auto& a : decoderArgs(musicPath, window, start)) run.argv.push_back(std::move(a));
  run.ctx = ctx;
  run.timeout = kDecodeTimeout;
  // One byte past the cap tells a full window from too much output.
  run.output_cap = kOutputCap + 1;
  base::RunResult r;
  try {
    r = base::Run(run);
  } catch (const base::ExitError& e) {
    // The decoder ran and failed (or was stopped): its own words come last.
    std::string tail = stderrTail(e.stderr_text());
    if (!tail.empty())
      throw Error(fmt::format("decode music for beat analysis: {}: {}", e.what(), tail), std::current_exception());
    throw Wrap(std::current_exception(), "decode music for beat analysis");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode music for beat analysis");
  }
  // The longest window, 180 s, needs 180 * 8000 * 4 = 5,760,000 bytes and so fits under the cap;
  // anything above the cap is refused rather than cut short.
  if (r.out_truncated || r.out.size() > kOutputCap) throw Error("beat analysis output exceeded limit");
  // Integer division drops an incomplete last sample: 10 bytes give 2 samples.
  std::vector<double> samples(r.out.size() / 4);
  for (size_t i = 0; i < samples.size(); i++) {
    // The bytes are joined low byte first to match f32le, whatever the host's byte order; memcpy
    // then reinterprets the bits without breaking aliasing rules.
    uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(r.out[4 * i])) |
                    static_cast<uint32_t>(static_cast<unsigned char>(r.out[4 * i + 1])) << 8 |
                    static_cast<uint32_t>(static_cast<unsigned char>(r.out[4 * i + 2])) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(r.out[4 * i + 3])) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    samples[i] = f;
  }
  return samples;
}

}  // namespace

std::string stderrTail(std::string_view err) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!err.empty() && isSpace(err.front())) err.remove_prefix(1);
  while (!err.empty() && isSpace(err.back())) err.remove_suffix(1);
  if (err.size() > 400) return "..." + std::string(err.substr(err.size() - 400));
  return std::string(err);
}

std::vector<std::string> decoderArgs(const std::string& musicPath, double window, double start) {
  // Options before -i apply to the input, so looping and the seek must come first. The loop is
  // endless; the -t after the input is what ends the output.
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-stream_loop", "-1"};
  if (start > 0) {
    args.push_back("-ss");
    args.push_back(fmt::format("{:.3f}", start));
  }
  args.push_back("-i");
  args.push_back(base::FFmpegFile(musicPath));
  if (start > 0) {
    args.push_back("-af");
    // Renumbers timestamps from the sample count, so they begin at 0 after the seek.
    args.push_back("asetpts=N/SR/TB");
  }
  args.push_back("-t");
  args.push_back(fmt::format("{:.3f}", window));
  // decode relies on this exact format: one channel, 8000 Hz, 4-byte little-endian floats on
  // stdout.
  for (const char* a : {"-vn", "-ac", "1", "-ar", "8000", "-f", "f32le", "pipe:1"}) args.push_back(a);
  return args;
}

std::string cacheKey(std::string_view digestHex, double window, double start) {
  // Times are rounded as in decoderArgs: a window of 12.3456 is 12.346 in both.
  return fmt::format("v4:{}:{:.3f}:{:.3f}", digestHex, window, start);
}

Result AnalyzeFrom(const Context& ctx, const std::string& ffmpeg, const std::string& musicPath, double window,
                   double start) {
  // The isfinite test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(start) || start < 0 || start > MaxStartSec)
    throw Error("music start must be within 0..86400 seconds");
  if (!std::isfinite(window) || window <= 0 || window > MaxWindowSec)
    throw Errorf("beat analysis requires a playback window of 0..{:.0f} seconds", MaxWindowSec);
  // Keying by content lets a renamed or copied file hit the cache, while an edited one misses. The
  // file is hashed on every call, hits included.
  const std::string key = cacheKey(base::SHA256File(musicPath), window, start);
  resultCache& c = cache();
  {
    // The lock is released before the slow decode, so two threads may compute the same key at
    // once.
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.byKey.find(key);
    if (it != c.byKey.end()) return it->second;
  }
  std::vector<double> samples = decode(ctx, ffmpeg, musicPath, window, start);
  Result res = detect(samples);
  res.Energy = energyCurve(samples, start);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // Another thread may have stored this key meanwhile; queueing it twice would put order out of
    // step with byKey. At 32 entries the oldest insertion goes, since hits do not renew an entry.
    if (!c.byKey.count(key)) {
      if (c.order.size() >= kCacheEntries) {
        c.byKey.erase(c.order.front());
        c.order.pop_front();
      }
      c.byKey.emplace(key, res);
      c.order.push_back(key);
    }
  }
  return res;
}

}  // namespace vux::beatdetect
