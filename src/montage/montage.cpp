// The photo-montage argument builder.
#include "montage/montage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "kenburns/kenburns.h"

namespace vux::montage {

using kenburns::Chain;
using kenburns::Fit;
using kenburns::Focus;
using kenburns::TrimFloat;
namespace {

constexpr int kFPS = 30;

std::optional<Focus> boxFocus(const SubjectBox* box) {
  if (!box || !box->Found) return std::nullopt;
  return Focus{box->CenterX(), box->CenterY()};
}

}  // namespace

CollageClass ClassifyCollageSource(const std::string& path) {
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  CollageClass c;
  c.Source.Path = path;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp") {
    c.Usable = true;
  } else if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") {
    c.Usable = true;
    c.Source.IsVideo = true;
  } else if (ext == ".heic" || ext == ".heif") {
    c.HEIF = true;
  }
  return c;
}

std::string FitToCanvas(int W, int H, bool fit, const SubjectBox* box) { return Fit(W, H, fit, boxFocus(box)); }

std::string KenBurnsChain(int W, int H, bool fit, const SubjectBox* box, int frames, int fps) {
  return Chain(W, H, fit, boxFocus(box), frames, fps, "zoom");
}

std::vector<std::string> BuildCollageArgs(const std::vector<CollageSource>& sources, const std::string& musicPath,
                                          const std::string& outPath, int W, int H, double S, double T,
                                          bool kenBurns, bool fit, const SubjectBoxes* boxes,
                                          const std::string& overlayGraph) {
  const size_t n = sources.size();
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-stats"};
  bool anyVideo = false;
  for (const auto& src : sources) {
    if (src.IsVideo) {
      anyVideo = true;
    } else {
      // Read from exactly the file named, never as a numbered sequence.
      const std::vector<std::string> demuxer = base::FFmpegStillInput(src.Path);
      args.insert(args.end(), demuxer.begin(), demuxer.end());
      args.insert(args.end(), {"-loop", "1", "-t", TrimFloat(S)});
    }
    args.insert(args.end(), {"-i", base::FFmpegFile(src.Path)});
  }
  if (!musicPath.empty()) args.insert(args.end(), {"-stream_loop", "-1", "-i", base::FFmpegFile(musicPath)});

  const int longest = 2 * std::max(W, H);
  const std::string prescale =
      fmt::format("scale='if(gt(iw,ih),min({0},iw),-1)':'if(gt(iw,ih),-1,min({0},ih))',", longest);
  std::string g;
  auto out = std::back_inserter(g);
  // Frame-exact holds. xfade (ffmpeg 5.1) drops the last blended frame when
  // its first input ends exactly where the fade does, and the later picture
  // then runs a frame behind: every still that fades into the next is held
  // one frame longer, a frame that the fade itself covers. Stills joined end
  // to end each hold their share of the frames (the k-th still the frames
  // from round(k x S x fps) to round((k+1) x S x fps)), so that a length off
  // the frame grid does not add up over the montage.
  const bool crossFade = n >= 2 && T > 0 && !anyVideo;
  int64_t still = 0;
  for (size_t i = 0; i < n; i++) {
    const CollageSource& src = sources[i];
    const SubjectBox* box = nullptr;
    if (!src.IsVideo && boxes) {
      auto it = boxes->find(src.Path);
      if (it != boxes->end()) box = &it->second;
    }
    std::string hold;
    if (crossFade && i + 1 < n) {
      hold = ",tpad=stop_mode=clone:stop=1";
    } else if (!crossFade && n >= 2 && !src.IsVideo) {
      const int64_t frames = std::llround(static_cast<double>(still + 1) * S * kFPS) -
                             std::llround(static_cast<double>(still) * S * kFPS);
      hold = fmt::format(",tpad=stop_mode=clone:stop=-1,trim=end_frame={}", std::max<int64_t>(1, frames));
      still++;
    }
    if (!src.IsVideo && kenBurns) {
      const int frames = std::max(1, static_cast<int>(std::floor(S * kFPS)));
      fmt::format_to(out, "[{0}:v]{1}{2},trim=duration={3},setpts=PTS-STARTPTS,setsar=1,format=yuv420p{4}[v{0}];",
                     i, prescale, KenBurnsChain(W, H, fit, box, frames, kFPS), TrimFloat(S), hold);
    } else {
      fmt::format_to(out, "[{0}:v]{1}{2},setsar=1,fps={3},format=yuv420p{4}[v{0}];", i, prescale,
                     FitToCanvas(W, H, fit, box), kFPS, hold);
    }
  }
  // A montage of stills alone has a known length, n x S less the fades: the
  // joined picture is held to that many frames (padded with its last frame
  // or cut) and stamped frame by frame, whatever rounding a still's hold or
  // a fade's offset left.
  const std::string joined = anyVideo ? "[vout]" : "[vjoin]";
  if (n == 1) {
    g += "[v0]null" + joined + ";";
  } else if (crossFade) {
    const double step = S - T;
    std::string prev = "[v0]";
    for (size_t j = 1; j < n; j++) {
      const std::string next = j == n - 1 ? joined : fmt::format("[xf{}]", j);
      fmt::format_to(out, "{}[v{}]xfade=transition=fade:duration={}:offset={}{};", prev, j, TrimFloat(T),
                     TrimFloat(static_cast<double>(j) * step), next);
      prev = next;
    }
  } else {
    for (size_t i = 0; i < n; i++) fmt::format_to(out, "[v{}]", i);
    fmt::format_to(out, "concat=n={}:v=1:a=0{};", n, joined);
  }
  if (!anyVideo && n > 0) {
    const double seconds = static_cast<double>(n) * S - (crossFade ? static_cast<double>(n - 1) * T : 0);
    fmt::format_to(out, "{}tpad=stop_mode=clone:stop=-1,trim=end_frame={},setpts=N/({}*TB)[vout];", joined,
                   std::max<int64_t>(1, std::llround(seconds * kFPS)), kFPS);
  }
  std::string mapped = "[vout]";
  if (!overlayGraph.empty()) {
    g += overlayGraph + ";";
    mapped = "[vwm]";
  }
  if (!g.empty() && g.back() == ';') g.pop_back();
  args.insert(args.end(), {"-filter_complex", g, "-map", mapped});
  if (!musicPath.empty())
    args.insert(args.end(), {"-map", fmt::format("{}:a", n), "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  if (!musicPath.empty()) args.push_back("-shortest");
  const std::vector<std::string> output = base::FFmpegVideoOutput(outPath);
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

}  // namespace vux::montage
