// Decoding any bytes as PNG, JPEG, WebP or GIF never crashes, never takes
// more than the (small) pixel budget, and a picture that decodes has the
// size its header promised and whole rows of pixels; it encodes again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/imaging.h"

using namespace vux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  imaging::DecodeOptions opts;
  opts.maxPixels = 1 << 20;
  imaging::Decoded header;
  try {
    opts.headerOnly = true;
    header = imaging::Decode(bytes, opts);
  } catch (const Error&) {
    return 0;
  }
  if (header.image.W <= 0 || header.image.H <= 0) abort();
  if (static_cast<int64_t>(header.image.W) * header.image.H > opts.maxPixels) abort();
  if (!header.image.Pix.empty()) abort();
  try {
    opts.headerOnly = false;
    imaging::Decoded d = imaging::Decode(bytes, opts);
    const imaging::Image& img = d.image;
    if (d.format != header.format) abort();
    if (img.W != header.image.W || img.H != header.image.H) abort();
    if (img.Channels != 3 && img.Channels != 4) abort();
    if (img.Pix.size() != img.Stride() * static_cast<size_t>(img.H)) abort();
    if (img.W * img.H <= 4096) {
      std::string png = imaging::EncodePNG(img);
      imaging::Decoded back = imaging::Decode(png);
      if (back.image.W != img.W || back.image.H != img.H) abort();
    }
  } catch (const Error&) {
  }
  return 0;
}
