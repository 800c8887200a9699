// Subtitle reading and writing at the size of a long recording (20,000
// cues), and word realignment of one very long segment (1,000 tokens).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vuro/transcript.h"

namespace {

using vux::vuro::Transcript;
using vux::vuro::TranscriptSegment;
using vux::vuro::WordTiming;

// Builds synthetic transcripts and times subtitle writing, subtitle parsing and word realignment
// on them. The parsing benchmarks first write the transcript to text outside the timed loop, so
// their input is whatever the writers produce. Cues start 2.5 seconds apart and last 2.2, so they
// never overlap, and 20,000 of them run to almost 14 hours.
Transcript Long(int cues) {
  Transcript t;
  t.Segments.reserve(cues);
  for (int i = 0; i < cues; ++i) {
    TranscriptSegment s;
    s.StartS = i * 2.5;
    s.EndS = i * 2.5 + 2.2;
    s.Speaker = (i % 3 == 0) ? "Ann" : "";
    s.Text = "Cue number " + std::to_string(i) + " says something about the topic at hand.";
    t.Segments.push_back(std::move(s));
  }
  return t;
}

void BM_WriteSRT20k(benchmark::State& state) {
  Transcript t = Long(20000);
  for (auto _ : state) benchmark::DoNotOptimize(t.ToSRT());
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_WriteSRT20k)->Unit(benchmark::kMillisecond);

void BM_ParseSRT20k(benchmark::State& state) {
  const std::string text = Long(20000).ToSRT();
  for (auto _ : state) benchmark::DoNotOptimize(vux::vuro::ParseSRT(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSRT20k)->Unit(benchmark::kMillisecond);

void BM_ParseVTT20k(benchmark::State& state) {
  const std::string text = Long(20000).ToVTT();
  // The WebVTT text goes through the same ParseSRT entry point as the SRT text.
  for (auto _ : state) benchmark::DoNotOptimize(vux::vuro::ParseSRT(text));
}
BENCHMARK(BM_ParseVTT20k)->Unit(benchmark::kMillisecond);

// A 1,000-word segment edited in a few places: most words pair up again.
void BM_Realign1000(benchmark::State& state) {
  std::vector<WordTiming> old;
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::string w = "word" + std::to_string(i);
    // Stored before w is edited, so old keeps the original word and its timing: word 7 runs from
    // 2.8 to 3.15 seconds.
    old.push_back({i * 0.4, i * 0.4 + 0.35, w});
    // Replaces 20 words (7, 57, up to 957); the next line adds a token after 11 others, so 1,000
    // old words face 1,011 new tokens.
    if (i % 50 == 7) w = "changed";
    if (i % 97 == 3) w += " inserted";
    // Every tenth word gets a full stop that its old counterpart lacks, as in "word9." against
    // "word9".
    text += w + (i % 10 == 9 ? ". " : " ");
  }
  for (auto _ : state) benchmark::DoNotOptimize(vux::vuro::RealignWords(old, text));
}
BENCHMARK(BM_Realign1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
