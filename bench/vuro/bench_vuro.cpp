// ParseText and PrintDoc on a full-size script: 256 operations, 64 of them
// timeline segments, a mix of every statement family.
#include <string>

#include <benchmark/benchmark.h>

#include "vuro/script.h"

namespace {

// Measures the script parser and printer on one generated text, which each benchmark builds before
// its timed loop. The text opens with document-wide settings, goes on with 64 cuts and is filled
// up to 256 statements from a fixed set of lines. The printer works on a document parsed once from
// that text.
std::string bigScript() {
  std::string s = "source \"interview take 2.mp4\"\n";
  s += "captions style=pop keywords=\"launch,ship,big deal\" accent=#ffee00 size=64\n";
  s += "brand name=\"The Show\" logo=\"logo.png\" accent=red font=\"Inter\"\n";
  s += "music \"bed.mp3\" style=documentary level=-18 duck=9 fade=2\n";
  s += "normalize target=-14\ntransition xfade 0.5\nfade in 1\nfade out 2\n";
  // Must equal the number of statements appended above, since the fill loop stops on this count.
  int ops = 8;
  for (int i = 0; i < 64; i++, ops++)
    s += "cut " + std::to_string(i * 10) + " " + std::to_string(i * 10 + 7) + ".25 frame=fill focus=0.3,0.5  # shot " +
         std::to_string(i) + "\n";
  const char* rest[] = {
      "text \"Chapter “one”\" at 00:01 for 3 pos=top size=72 color=white  # title\n",
      "caption \"Hello there, and welcome\" at 00:02 for 2.5\n",
      "card callout \"Big news\" at 00:05 for 4 sub=\"Really big\" accent=#ff00ff pos=top speaker=\"Ana\"\n",
      "insert \"broll.mp4\" atsrc 01:05.25 for 2.5 from=00:04 mode=pip pos=bottom-left scale=0.25 shape=rect\n",
      "overlay \"bug.png\" fromsrc 00:00 for 10 pos=bottom-left scale=0.5 opacity=0.5\n",
      "grade exposure=0.3 contrast=1.1 saturation=1.2\n",
      "chapter \"Main part\" atsrc 05:00.25\n",
  };
  // Adds 184 lines after the 72 before it: 26 full rounds of the seven plus the first two again.
  // The 7 must match the length of rest, or the index skips entries or runs past the end.
  for (int i = 0; ops < 256; i++, ops++) s += rest[i % 7];
  return s;
}

void BM_ParseText(benchmark::State& state) {
  const std::string text = bigScript();
  for (auto _ : state) {
    // The document is also destroyed in each iteration, so freeing it is part of the measured
    // time.
    auto doc = vux::vuro::ParseText(text, "bench.vuro");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseText);

void BM_PrintDoc(benchmark::State& state) {
  const std::string text = bigScript();
  const auto doc = vux::vuro::ParseText(text, "bench.vuro");
  for (auto _ : state) {
    auto out = vux::vuro::PrintDoc(doc);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes of the source text, not of the printed output, so this rate has the same base
  // as the parser's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PrintDoc);

}  // namespace

BENCHMARK_MAIN();
