// Normalize on a full-size document: 256 operations, 64 of them cut lines
// (the parser's limits), with every kind of timed item. Goal: under 1 ms.
// Also the plan queries that walk the segments, and ParseProbe of a banner.
#include <benchmark/benchmark.h>

#include <string>

#include "vuro/plan.h"
#include "vuro/script.h"

namespace {

using namespace vux::vuro;

// Times planning against one generated script. The generator's text is parsed once into a shared
// document, Normalize turns it and two made-up probes into a plan, and the sweep then queries such
// a plan. The probes are looked up by path, so their keys must match the file names written in the
// script. The banner benchmark shares nothing with the others.
std::string script() {
  std::string s = "source \"main.mp4\"\ntransition xfade 0.2\n";
  int ops = 2;
  // Keeps 6 of every 10 seconds, leaving 4-second gaps between cuts; the last cut, 630 to 636,
  // still lies inside the 700 seconds probed for main.mp4.
  for (int i = 0; i < 64; ++i, ++ops)
    s += "cut " + std::to_string(i * 10) + " " + std::to_string(i * 10 + 6) + "\n";
  // Raises ops with each line appended, so the final fill can be computed: 2 opening lines plus 64
  // cuts make 66 before the first call.
  auto add = [&](int n, auto line) {
    for (int i = 0; i < n; ++i, ++ops) s += line(i);
  };
  add(40, [](int i) {
    return "text \"Title " + std::to_string(i) + "\" " + (i % 2 ? "atsrc " : "at ") +
           std::to_string(i * 9) + " for 3\n";
  });
  add(40, [](int i) { return "caption \"Line " + std::to_string(i) + "\" atsrc " + std::to_string(i * 13) + " for 2\n"; });
  add(30, [](int i) { return "chapter \"Part " + std::to_string(i) + "\" at " + std::to_string(i * 12) + "\n"; });
  add(30, [](int i) { return "card title \"Card " + std::to_string(i) + "\" at " + std::to_string(i * 11) + " for 2\n"; });
  add(20, [](int i) { return "overlay \"o" + std::to_string(i) + ".png\" from " + std::to_string(i * 15) + " for 4\n"; });
  // Source times 2, 32, 62 and so on land inside kept cuts: the first insert spans 2 to 5 of the
  // cut 0 to 6.
  add(20, [](int i) { return "insert \"b.mp4\" atsrc " + std::to_string(i * 30 + 2) + " for 3 from=1\n"; });
  // Tops the script up to 256: 246 lines exist by now, so this adds 10. The count is passed by
  // value before add changes ops.
  add(256 - ops, [](int i) { return "speaker \"S" + std::to_string(i) + "\" name=\"Name\"\n"; });
  return s;
}

struct Fixture {
  Doc doc = ParseText(script(), "bench.vuro");
  ProbeMap probes;
  Fixture() {
    MediaProbe v;
    v.Duration = 700;
    v.W = 1920;
    v.H = 1080;
    v.FPS = 29.97;
    v.HasAudio = true;
    probes["main.mp4"] = v;
    // The other fields carry over, so b.mp4 differs from main.mp4 only in length.
    v.Duration = 30;
    probes["b.mp4"] = v;
  }
};

const Fixture& fixture() {
  // Built on the first call, which each user makes before its timed loop, so parsing is never
  // measured.
  static const Fixture f;
  return f;
}

void BM_Normalize(benchmark::State& state) {
  const auto& f = fixture();
  // Catches a parser or script change that would shrink the workload; after the error the timed
  // loop runs no iterations.
  if (f.doc.Ops.size() != 256) state.SkipWithError("document is not 256 operations");
  for (auto _ : state) {
    Plan p = Normalize(f.doc, f.probes, 0, 0, "", 0);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMicrosecond);

void BM_SourceToOutputSweep(benchmark::State& state) {
  const Plan p = Normalize(fixture().doc, fixture().probes, 0, 0, "", 0);
  for (auto _ : state) {
    double sum = 0;
    // Makes 64 lookups, each at the start of a cut (0, 10, up to 630), so the reported time is for
    // all 64.
    for (int x = 0; x < 640; x += 10) sum += p.SourceToOutput(x).Output;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SourceToOutputSweep)->Unit(benchmark::kMicrosecond);

void BM_ParseProbe(benchmark::State& state) {
  const std::string banner =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n  Metadata:\n    major_brand     : isom\n"
      "    creation_time   : 2024-05-01T10:00:00.000000Z\n"
      "  Duration: 00:10:00.03, start: 0.000000, bitrate: 4000 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, "
      "progressive), 1920x1080 [SAR 1:1 DAR 16:9], 3800 kb/s, 29.97 fps, 29.97 tbr, 30k tbn "
      "(default)\n    Side data:\n      displaymatrix: rotation of -90.00 degrees\n"
      "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, "
      "192 kb/s (default)\n";
  for (auto _ : state) benchmark::DoNotOptimize(ParseProbe(banner));
}
BENCHMARK(BM_ParseProbe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
