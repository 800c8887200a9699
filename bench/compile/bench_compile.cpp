// Compile time of a large plan, and (with "render-args SOURCE OUT") the
// render vector of a 10-cut edit of a 60 s source that run.sh times against
// a plain transcode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "vuro/compile.h"

namespace {

using namespace vux::vuro;

Source videoSource(const std::string& path, double duration) {
  Source s;
  s.Path = path;
  s.Probe.Duration = duration;
  s.Probe.HasAudio = true;
  return s;
}

// 64 pieces: video cuts with focus pans and splits, stills with motion,
// a default transition, titles, an overlay, a grade and fades.
Plan bigPlan() {
  Plan p;
  p.W = 1080;
  p.H = 1920;
  p.FPS = 30;
  p.Fit = "cover";
  p.Sources = {videoSource("/media/main.mp4", 3600), videoSource("/media/broll.mp4", 600)};
  Source still;
  still.Path = "/media/photo.jpg";
  still.Role = RoleStill;
  p.Sources.push_back(still);
  Source logo;
  logo.Path = "/media/logo.png";
  logo.Role = RoleOverlay;
  p.Sources.push_back(logo);
  for (int i = 0; i < 64; i++) {
    Segment s;
    s.SourceIdx = i % 8 == 7 ? 2 : i % 3 == 0 ? 1 : 0;
    s.In = i * 20.0;
    s.Out = s.In + 3 + (i % 4);
    if (s.SourceIdx == 2) {
      s.In = 0;
      s.Out = 3;
      s.Motion = i % 2 ? "zoom" : "pan";
    } else if (i % 5 == 0) {
      s.Frame = "split";
      s.Focus = Point{0.3, 0.5};
      s.Focus2 = Point{0.7, 0.5};
    } else {
      s.Focus = Point{0.2, 0.4};
      s.FocusEnd = Point{0.8, 0.6};
    }
    p.Segments.push_back(s);
  }
  p.Transition = Transition{.Direction = "left", .Type = "push", .Dur = 0.4};
  for (int i = 0; i < 6; i++) p.Texts.push_back({"Title number " + std::to_string(i), i * 20.0, 3, "top", 64, "white"});
  p.Overlays.push_back({3, 0, 0, "top-right", 0.14, 0.8});
  p.Grade.Contrast = 1.1;
  p.FadeIn = 0.5;
  p.FadeOut = 1;
  return p;
}

void BM_CompileArgs64(benchmark::State& state) {
  const Plan plan = bigPlan();
  CompileOpts opts{.OutPath = "/tmp/out.mp4", .FontPath = "/usr/share/fonts/a.ttf"};
  size_t elems = 0;
  for (auto _ : state) {
    auto argv = CompileArgs(plan, opts);
    elems = argv.size();
    benchmark::DoNotOptimize(argv);
  }
  state.counters["argv"] = static_cast<double>(elems);
}
BENCHMARK(BM_CompileArgs64)->Unit(benchmark::kMillisecond);

// Ten 5.5 s cuts spread over the 60 s source, joined by 0.5 s crossfades.
int printRenderArgs(const char* source, const char* out) {
  Plan p;
  p.W = 640;
  p.H = 360;
  p.FPS = 30;
  p.Fit = "contain";
  p.Sources = {videoSource(source, 60)};
  for (int i = 0; i < 10; i++) {
    Segment s;
    s.In = i * 6.0;
    s.Out = s.In + 5.5;
    p.Segments.push_back(s);
  }
  p.Transition = Transition{.Type = "xfade", .Dur = 0.5};
  for (const auto& a : CompileArgs(p, {.OutPath = out})) std::printf("%s\n", a.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "render-args") == 0) return printRenderArgs(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
