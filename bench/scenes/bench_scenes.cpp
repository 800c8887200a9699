// Compile time of a 20-photo gallery plan and of a plan of contact sheets
// with reveals; and (with "filters W H FRAMES") the two per-pixel filters of
// photo scenes on their own, for run.sh to time in ffmpeg: the hero reveal
// over a W x H canvas and the card flip of one contact-sheet photo.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vuro/compile.h"
#include "vuro/compile/scenes.h"

namespace {

using namespace vux::vuro;

Segment& addScene(Plan& p, const std::string& layout, int photos, int64_t frames) {
  Segment seg;
  seg.SceneID = fmt::format("s{}", p.Segments.size());
  seg.Out = static_cast<double>(frames) / p.FPS;
  SceneComposition c{.ID = seg.SceneID, .Layout = layout, .Frames = frames, .FPS = static_cast<int64_t>(p.FPS)};
  for (int k = 0; k < photos; k++) {
    Source s;
    s.Path = fmt::format("/media/photo{}.jpg", p.Sources.size());
    s.Role = RoleStill;
    s.Probe.W = 1280;
    s.Probe.H = 960;
    p.Sources.push_back(s);
    seg.PhotoSources[static_cast<size_t>(k)] = static_cast<int64_t>(p.Sources.size()) - 1;
    c.Photos.push_back(ScenePhoto{.Path = s.Path, .Frame = "fill"});
  }
  seg.SourceIdx = seg.PhotoSources[0];
  seg.Composition = c;
  p.Segments.push_back(seg);
  return p.Segments.back();
}

Plan canvas() {
  Plan p;
  p.W = 1080;
  p.H = 1920;
  p.FPS = 30;
  p.Fit = "cover";
  return p;
}

// 20 gallery scenes walking into each other.
Plan galleryPlan() {
  Plan p = canvas();
  for (int i = 0; i < 20; i++) {
    addScene(p, "gallery", 1, 60);
    if (i > 0) p.Joins[i] = Transition{.Direction = "left", .Type = "push", .Dur = 0.3};
  }
  return p;
}

// Contact sheets of six, each revealing a photo into a full scene.
Plan revealPlan() {
  Plan p = canvas();
  for (int i = 0; i < 8; i++) {
    addScene(p, "contact", 6, 60);
    Segment& full = addScene(p, "full", 1, 60);
    full.Composition->Photos[0].Path = p.Segments[p.Segments.size() - 2].Composition->Photos[2].Path;
    p.Joins[static_cast<int64_t>(p.Segments.size()) - 1] = Transition{.Type = "hero-expand", .Dur = 0.4};
    if (i > 0) p.Joins[static_cast<int64_t>(p.Segments.size()) - 2] = Transition{.Type = "xfade", .Dur = 0.3};
  }
  return p;
}

void BM_CompileGallery20(benchmark::State& state) {
  const Plan p = galleryPlan();
  for (auto _ : state) benchmark::DoNotOptimize(CompileArgs(p, {.OutPath = "/tmp/out.mp4"}));
}
BENCHMARK(BM_CompileGallery20)->Unit(benchmark::kMicrosecond);

void BM_CompileContactReveals(benchmark::State& state) {
  const Plan p = revealPlan();
  for (auto _ : state) benchmark::DoNotOptimize(CompileArgs(p, {.OutPath = "/tmp/out.mp4"}));
}
BENCHMARK(BM_CompileContactReveals)->Unit(benchmark::kMicrosecond);

// Line 1: the reveal's geq over a W x H canvas, in its reveal phase on every
// frame. Line 2: the card flip of one photo of a four-photo contact sheet
// turning over all frames. Line 3: that photo's tile size "WxH".
int printFilters(int64_t W, int64_t H, int64_t frames) {
  Plan p = canvas();
  p.W = W;
  p.H = H;
  Segment& seg = addScene(p, "contact", 4, frames);
  const PhotoRect rect = PhotoGeometry("contact", 4, W, H)[0];
  std::string buf;
  writeReveal(buf, p, 0, Transition{.Type = "hero-expand", .Dur = seg.Dur()}, rect, 4.0 / 3, seg,
              seg.Composition->Photos[0], "[base]");
  const size_t from = buf.find("geq="), to = buf.find("[reveal0]");
  if (from == std::string::npos || to == std::string::npos) return 1;
  std::printf("%s\n", buf.substr(from, to - from).c_str());
  std::printf("%s\n", contactFlipFilter(0, frames - 1).substr(1).c_str());
  std::printf("%lldx%lld\n", static_cast<long long>(evenInt(static_cast<double>(W) * rect.W)),
              static_cast<long long>(evenInt(static_cast<double>(H) * rect.H)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "filters") == 0)
    return printFilters(std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
