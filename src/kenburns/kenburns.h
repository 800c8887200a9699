// Still-image framing and slow camera moves as ffmpeg filter text. The input
// is a still already repeated to a stream of frames; the output is a W x H
// video in yuv420p and TV range. Pure text building, shared by the edit
// compiler and the photo montage builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vux::kenburns {

// A point of the image as fractions 0..1 of its width and height.
struct Focus {
  double X = 0.5;
  double Y = 0.5;
};

// "%.3f" with trailing zeros and then a trailing point removed ("0" for an
// empty result or a lone minus sign).
std::string TrimFloat(double x);

// The static framing: fit = the whole image with bars, else a crop that
// covers the canvas (around the focus, or centred across and 15 % down).
std::string Fit(int W, int H, bool fit, const std::optional<Focus>& focus);

// "fps=FPS," then the static framing, or for motion zoom / zoomout / pan over
// frames > 1 a perspective window over a 1.5x working canvas evaluated per
// frame and scaled back to W x H.
std::string Chain(int W, int H, bool fit, const std::optional<Focus>& focus, int frames, int fps,
                  std::string_view motion);

}  // namespace vux::kenburns
