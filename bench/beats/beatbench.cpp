// The beat benchmark: generates the held set of tracks and a 3-minute track
// in the directory given, then reports tempo accuracy and the analysis time
// against ffmpeg's decode of the same window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/process.h"
#include "beatdetect/beatdetect.h"
#include "beatdetect/detect.h"
#include "beatdetect/tracks.h"

namespace {

using namespace vux;
using testtracks::Style;
using testtracks::Track;
using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// CPU seconds used by this thread so far.
double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> samplesOf(const std::string& raw) {
  std::vector<double> out(raw.size() / 4);
  for (size_t i = 0; i < out.size(); i++) {
    float f;
    std::memcpy(&f, raw.data() + 4 * i, 4);
    out[i] = f;
  }
  return out;
}

int accuracy(const std::string& dir, const std::string& ffmpeg) {
  const double tempos[] = {60, 76, 92, 108, 124, 140, 156, 172, 190};
  std::vector<Track> held;
  for (double bpm : tempos) {
    held.push_back({Style::Drums, bpm, 0, 15});
    held.push_back({Style::Swing, bpm, 0, 15});
    held.push_back({Style::Tonal, bpm, 1.5, 15});
  }
  // The tempo of a track is the fitted grid's (the beat track's own figure is
  // 6000 / a whole number of 10 ms frames, and often the half tempo); both
  // are reported.
  int within = 0, octave = 0, trackWithin = 0, trackOctave = 0;
  auto isOctave = [](double ratio) { return std::abs(ratio - 2) <= 0.08 || std::abs(ratio - 0.5) <= 0.02; };
  std::printf("%-6s %6s %11s %10s\n", "style", "bpm", "beat track", "grid");
  for (size_t i = 0; i < held.size(); i++) {
    const Track& tr = held[i];
    std::string path = fmt::format("{}/held{:02d}.wav", dir, i);
    testtracks::Make(ffmpeg, tr, path);
    beatdetect::Result r = beatdetect::AnalyzeFrom(Context::Background(), ffmpeg, path, tr.seconds, 0);
    double tempo = r.Grid ? r.Grid->BPM : r.BPM;
    bool ok = std::abs(tempo / tr.bpm - 1) <= 0.04;
    within += ok;
    octave += isOctave(tempo / tr.bpm);
    trackWithin += std::abs(r.BPM / tr.bpm - 1) <= 0.04;
    trackOctave += isOctave(r.BPM / tr.bpm);
    std::printf("%-6s %6.0f %11.2f %10.2f %s\n", testtracks::StyleName(tr.style), tr.bpm, r.BPM, tempo,
                ok ? "" : isOctave(tempo / tr.bpm) ? "octave" : "miss");
  }
  const double n = static_cast<double>(held.size());
  std::printf("tempo (grid) within 4 %%: %d of %zu (%.1f %%, goal >= 90 %%); octave errors: %d\n", within,
              held.size(), 100.0 * within / n, octave);
  std::printf("beat-track tempo within 4 %%: %d of %zu (%.1f %%); octave errors: %d\n", trackWithin, held.size(),
              100.0 * trackWithin / n, trackOctave);
  return within;
}

void speed(const std::string& dir, const std::string& ffmpeg) {
  // Music as it usually arrives: an MP3, 44.1 kHz stereo.
  const Track three{Style::Drums, 128, 0, 180};
  std::string wav = dir + "/three-minutes.wav", path = dir + "/three-minutes.mp3";
  testtracks::Make(ffmpeg, three, wav);
  base::RunOptions enc;
  enc.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", wav, "-ac", "2", "-ar", "44100",
              "-c:a", "libmp3lame", "-b:a", "192k", path};
  base::Run(enc);
  std::vector<std::string> argv = {ffmpeg};
  for (auto& a : beatdetect::decoderArgs(path, 180, 0)) argv.push_back(a);
  // CPU time on both sides (wall time too), so that other work on the
  // machine does not tilt the comparison.
  std::vector<double> decode, analyse, decodeWall, analyseWall;
  std::string raw;
  for (int run = 0; run < 5; run++) {
    base::RunOptions o;
    o.argv = argv;
    auto t0 = clk::now();
    base::RunResult rr = base::Run(o);
    decodeWall.push_back(since(t0));
    decode.push_back(rr.user_cpu_seconds + rr.sys_cpu_seconds);
    raw = std::move(rr.out);
    std::vector<double> samples = samplesOf(raw);
    t0 = clk::now();
    double c0 = threadCPU();
    beatdetect::Result r = beatdetect::detect(samples);
    r.Energy = beatdetect::energyCurve(samples, 0);
    analyse.push_back(threadCPU() - c0);
    analyseWall.push_back(since(t0));
  }
  // The whole call once, cache miss included (hash, decode, analysis), for
  // reference.
  auto t0 = clk::now();
  beatdetect::AnalyzeFrom(Context::Background(), ffmpeg, path, 180, 0);
  double whole = since(t0);
  // A cache hit costs the content hash of the file and a copy.
  std::vector<double> hit;
  for (int run = 0; run < 5; run++) {
    double c0 = threadCPU();
    beatdetect::AnalyzeFrom(Context::Background(), ffmpeg, path, 180, 0);
    hit.push_back(threadCPU() - c0);
  }
  double d = median(decode), a = median(analyse) + median(hit);
  std::printf("3-minute MP3 track, CPU time: ffmpeg decode %.1f ms; analysis %.1f ms (onsets, tempo, beats, grid, "
              "energy %.1f ms + content hash %.1f ms); ratio %.3f (goal <= 0.2)\n",
              1000 * d, 1000 * a, 1000 * median(analyse), 1000 * median(hit), a / d);
  std::printf("wall time: decode %.1f ms, analysis %.1f ms; AnalyzeFrom on a cache miss %.1f ms\n",
              1000 * median(decodeWall), 1000 * median(analyseWall), 1000 * whole);
  // For reference, the cheapest input there is: the same track as a 22.05
  // kHz mono WAV file.
  std::vector<std::string> wavArgv = {ffmpeg};
  for (auto& a : beatdetect::decoderArgs(wav, 180, 0)) wavArgv.push_back(a);
  std::vector<double> wavDecode;
  for (int run = 0; run < 5; run++) {
    base::RunOptions o;
    o.argv = wavArgv;
    base::RunResult rr = base::Run(o);
    wavDecode.push_back(rr.user_cpu_seconds + rr.sys_cpu_seconds);
  }
  std::printf("same track as 22.05 kHz WAV, CPU time: decode %.1f ms; ratio %.3f\n", 1000 * median(wavDecode),
              a / median(wavDecode));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: beatbench WORK-DIR\n");
    return 2;
  }
  const char* env = std::getenv("FFMPEG");
  std::string ffmpeg = env && *env ? env : "ffmpeg";
  accuracy(argv[1], ffmpeg);
  speed(argv[1], ffmpeg);
  return 0;
}
