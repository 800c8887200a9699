// The clip renderer's costs. Without arguments: the caption script of 1,000
// karaoke events (and of 1,000 word-by-word events, and of 1,000 wrapped
// Japanese lines), which should stay under 1 % of the render it serves.
// With "render SOURCE OUT [FFMPEG]": one RenderClipDoc of a 60-second
// portrait clip with karaoke captions, editorial cards and speaker chips,
// printing the seconds it took (run.sh times the same ffmpeg argv by hand).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/filepath.h"
#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "highlight/render/render.h"
#include "vuro/docs/clip_doc.h"

namespace {

using namespace vux;

// Twelve words, the modulus used in talk; "big idea" stands as neighbours here so that the
// two-word keyword can occur in the generated text.
const char* kWords[] = {"so", "the", "big", "idea", "here", "is", "that", "we", "ship", "small", "changes", "often"};

// n segments of six timed words, 2.5 s apart, two speakers taking turns
// every four segments.
vuro::Transcript talk(int n, double offset = 0) {
  vuro::Transcript t;
  for (int i = 0; i < n; i++) {
    vuro::TranscriptSegment s;
    s.StartS = offset + i * 2.5;
    s.EndS = s.StartS + 2.3;
    // Integer division groups the turns: segments 0 to 3 belong to A, 4 to 7 to B, 8 to 11 to A
    // again.
    s.Speaker = (i / 4) % 2 ? "B" : "A";
    for (int w = 0; w < 6; w++) {
      // The step of 5 shares no factor with 12, so twelve segments in a row each start on a
      // different word. Segment 1 starts at index 5 ("is") and ends at index 10 ("changes").
      const char* word = kWords[(i * 5 + w) % 12];
      if (w) s.Text += ' ';
      s.Text += word;
      // Words last 0.3 s with 0.08 s between them. The sixth runs from 1.9 to 2.2 s after the
      // segment's start, so it ends inside the 2.3 s segment.
      s.Words.push_back(vuro::WordTiming{s.StartS + w * 0.38, s.StartS + w * 0.38 + 0.3, word});
    }
    t.Segments.push_back(std::move(s));
  }
  return t;
}

vuro::CaptionSpec captions(const char* style) {
  vuro::CaptionSpec c;
  c.Style = style;
  c.Pos = "bottom";
  c.Case = "keep";
  c.Keywords = {"big idea", "ship"};
  c.Size = 64;
  return c;
}

void BM_KaraokeScript1000(benchmark::State& state) {
  vuro::Transcript t = talk(1000);
  for (auto _ : state) {
    // The caption spec is built anew in each pass, so its small cost is part of the measured time;
    // the transcript is made once, outside the loop.
    std::string s = highlight::BuildSubtitleASSFor(t, captions("karaoke"), std::nullopt, 1080, 1920);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KaraokeScript1000)->Unit(benchmark::kMicrosecond);

void BM_PopScript1000(benchmark::State& state) {
  vuro::Transcript t = talk(167);  // 1,002 words, one event each
  for (auto _ : state) {
    std::string s = highlight::BuildSubtitleASSFor(t, captions("pop"), std::nullopt, 1080, 1920);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PopScript1000)->Unit(benchmark::kMicrosecond);

void BM_JapaneseBlockScript1000(benchmark::State& state) {
  // These segments carry text but no word timings, and the text has no spaces, so line breaks
  // can't be found by looking for blanks.
  vuro::Transcript t;
  for (int i = 0; i < 1000; i++) {
    vuro::TranscriptSegment s;
    s.StartS = i * 2.5;
    s.EndS = s.StartS + 2.3;
    s.Text = "今日はとても良い天気ですね。散歩に行きましょう。公園で会いましょう。";
    t.Segments.push_back(std::move(s));
  }
  for (auto _ : state) {
    std::string s = highlight::BuildSubtitleASSFor(t, captions("clean"), std::nullopt, 1080, 1920);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JapaneseBlockScript1000)->Unit(benchmark::kMicrosecond);

vuro::CardOp card(const char* type, const char* primary, double at, double dur) {
  vuro::CardOp c;
  c.Type = type;
  c.Primary = primary;
  c.At = at;
  c.For = dur;
  return c;
}

// Everything up to the start of the clock is preparation and isn't counted. Failures leave as
// exceptions, which main turns into exit status 1.
int render(const std::string& source, const std::string& out, const std::string& ffmpeg) {
  vuro::ClipSpec spec;
  spec.StartS = 0;
  spec.EndS = 60;
  spec.Title = "Ship small changes often";
  spec.StartIdx = spec.EndIdx = -1;
  vuro::ClipDocOpts o;
  o.WithTitle = true;
  o.Captions = vuro::CaptionsOp{};
  o.Captions->Style = "karaoke";
  o.Captions->Keywords = {"big idea", "ship"};
  o.Captions->Size = 64;
  o.Brand = vuro::BrandOp{0, "Acme", "", "#ffee00", "Inter", "", 0};
  // The labels "A" and "B" must stay equal to the speakers that talk assigns.
  o.Speakers = {vuro::SpeakerOp{0, "A", "Ann Lee", "", "", "turns"},
                vuro::SpeakerOp{0, "B", "Bob Stone", "", "#1e3a8a", "turns"}};
  vuro::CardOp list = card("list", "Three rules", 20, 8);
  list.Items = {"Small steps", "Often", "Measured"};
  vuro::CardOp callout = card("callout", "3x", 32, 4);
  callout.Sub = "faster reviews";
  vuro::CardOp quote = card("quote", "Ship it when it works", 44, 5);
  quote.Speaker = "Ann Lee";
  // The cards run at 3-6, 20-28, 32-36, 44-49 and 54-58 s, so no two overlap and all end within
  // the 60 s clip.
  o.Cards = {card("title", "Part one", 3, 3), list, callout, quote, card("title", "Wrap-up", 54, 4)};
  vuro::Doc doc = vuro::ClipDocV2(source, spec, o);

  const Context ctx = Context::Background();
  vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, ffmpeg, doc);
  highlight::RenderClipOpts ro;
  ro.FFmpeg = ffmpeg;
  ro.W = 540;
  ro.H = 960;
  ro.Fit = "cover";
  ro.OutPath = out;
  ro.TitlesViaASS = true;
  ro.FontsDir = brandfonts::EnsureDir(base::filepath::Join(base::filepath::Dir(out), "fonts"));
  // Captions fill the clip: the 24th segment starts at 0.4 + 23 * 2.5 = 57.9 s and ends at 60.2 s,
  // just past the cut.
  ro.Transcript = talk(24, 0.4);
  highlight::RenderStats stats;
  // The options hold only a pointer, so stats must outlive the render call; it is read afterwards
  // for the printed figures.
  ro.Stats = &stats;
  auto start = std::chrono::steady_clock::now();
  highlight::RenderClipDoc(ctx, doc, probes, ro);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("renderclipdoc_seconds=%.3f\nffmpeg_seconds=%.3f\npeak_rss_mb=%.1f\n", took,
              std::chrono::duration<double>(stats.FFmpegDuration).count(),
              static_cast<double>(stats.PeakRSSBytes) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so a render run never starts the
  // benchmarks.
  if (argc >= 4 && std::strcmp(argv[1], "render") == 0) {
    try {
      return render(argv[2], argv[3], argc >= 5 ? argv[4] : "ffmpeg");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_clip: %s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
