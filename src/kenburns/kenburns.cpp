/*
 * Builds ffmpeg filter strings that frame a still on a canvas and optionally move a window over
 * it. Chain sets the frame rate and takes the framing from Fit, at the final size when nothing
 * moves. For a move it has Fit frame a larger canvas, then adds a perspective filter and a scale
 * down to the final size. Nothing is kept between calls.
 */
#include "kenburns/kenburns.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace vux::kenburns {
namespace {

constexpr std::string_view kRange = "in_range=full:out_range=tv";
constexpr double kZoom = 0.08;

// The whole part of 1.5 x side with its lowest bit cleared.
int workingSide(int side) { return static_cast<int>(1.5 * side) & ~1; }

}  // namespace

std::string TrimFloat(double x) {
  std::string s = base::FormatFixedTrimmed(x, 3);
  return s == "-0" ? "0" : s;
}

std::string Fit(int W, int H, bool fit, const std::optional<Focus>& focus) {
  if (fit) {
    return fmt::format(
        "scale={}:{}:force_original_aspect_ratio=decrease:{},format=yuv420p,pad={}:{}:(ow-iw)/2:(oh-ih)/2",
        W, H, kRange, W, H);
  }
  std::string x = "(iw-ow)/2", y = "(ih-oh)*0.15";
  if (focus) {
    // Centres the crop on the focus and clips it to the image. The quotes put around it below keep
    // its commas from ending the filter.
    x = fmt::format("clip({}*iw-ow/2,0,iw-ow)", TrimFloat(focus->X));
    y = fmt::format("clip({}*ih-oh/2,0,ih-oh)", TrimFloat(focus->Y));
  }
  return fmt::format(
      "scale={}:{}:force_original_aspect_ratio=increase:{},format=yuv420p,crop={}:{}:'{}':'{}'", W, H,
      kRange, W, H, x, y);
}

std::string Chain(int W, int H, bool fit, const std::optional<Focus>& focus, int frames, int fps,
                  std::string_view motion) {
  std::string out = fmt::format("fps={},", fps);
  // n is the divisor of the motion expressions; a single frame would make it 0, so that case
  // returns the static framing.
  int n = std::max(frames, 1) - 1;
  if (n <= 0 || motion.empty() || motion == "none") return out + Fit(W, H, fit, focus);

  // Both working sides are even, as yuv420p needs: 1080 gives 1620, and 1081 gives 1621, then
  // 1620.
  out += Fit(workingSide(W), workingSide(H), fit, focus);
  std::string z;
  if (motion == "zoomout") {
    z = fmt::format("(1+{}*({}-on)/{})", TrimFloat(kZoom), n, n);
  } else if (motion == "pan") {
    z = fmt::format("(1+{})", TrimFloat(kZoom));
  } else {
    // Any other motion text zooms in: z reaches 1.04 at on = n/2 and 1.08 at on = n.
    z = fmt::format("(1+{}*on/{})", TrimFloat(kZoom), n);
  }
  std::string left = "(W-W/" + z + ")/2", right = "(W+W/" + z + ")/2";
  std::string top = "(H-H/" + z + ")/2", bottom = "(H+H/" + z + ")/2";
  if (motion == "pan") {
    // The window keeps its size and slides right: at W = 1620 it is 1500 wide, and its left edge
    // goes from 0 to 120.
    left = fmt::format("(W-W/{})*on/{}", z, n);
    right = fmt::format("(W-W/{})*on/{}+W/{}", z, n, z);
  }
  out += fmt::format(
      ",perspective=x0='{0}':y0='{2}':x1='{1}':y1='{2}':x2='{0}':y2='{3}':x3='{1}':y3='{3}'"
      ":sense=source:eval=frame:interpolation=cubic,scale={4}:{5}:flags=lanczos+accurate_rnd",
      left, right, top, bottom, W, H);
  return out;
}

}  // namespace vux::kenburns
