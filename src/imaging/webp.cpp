// WebP through libwebp: lossy and lossless decoding, lossless encoding.
#include <webp/decode.h>
#include <webp/encode.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace vux::imaging {

namespace {

std::string statusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid format";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "unexpected EOF";
    default:
      return "error";
  }
}

// Parses the header without decoding pixels. Animation is refused here, so header-only and full
// decoding both reject it.
WebPBitstreamFeatures features(std::string_view data) {
  WebPBitstreamFeatures f;
  VP8StatusCode s = WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &f);
  if (s != VP8_STATUS_OK) throw Errorf("webp: {}", statusText(s));
  if (f.has_animation) throw Error("webp: animated WebP is not supported");
  return f;
}

}  // namespace

namespace detail {

// head must hold enough of the file for libwebp to read the features; too little ends in
// "unexpected EOF". The channel count chosen here, 4 with alpha and 3 without, also decides the
// layout decodeWebP uses.
Image webpHeader(std::string_view head, const DecodeOptions& opts) {
  WebPBitstreamFeatures f = features(head);
  CheckSize(Format::WebP, f.width, f.height, opts.maxPixels);
  return headerOnly(f.width, f.height, f.has_alpha ? 4 : 3);
}

// Going through webpHeader first means that CheckSize has seen the dimensions before the pixel
// buffer is allocated.
Image decodeWebP(std::string_view data, const DecodeOptions& opts) {
  Image h = webpHeader(data, opts);
  if (opts.headerOnly) return h;
  Image img(h.W, h.H, h.Channels);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const auto stride = static_cast<int>(img.Stride());
  // libwebp writes straight into the image's own buffer, so the call must match its channel count
  // and stride.
  uint8_t* ok = img.Channels == 4 ? WebPDecodeRGBAInto(in, data.size(), img.Pix.data(), img.Pix.size(), stride)
                                  : WebPDecodeRGBInto(in, data.size(), img.Pix.data(), img.Pix.size(), stride);
  if (!ok) {
    // The simple API gives no reason: ask the full decoder for it.
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    // This second decode serves only to get a status. Its output buffer belongs to libwebp and is
    // released before the throw. Should it succeed, the failure is still reported, as "invalid
    // format".
    VP8StatusCode s = WebPDecode(in, data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    throw Errorf("webp: {}", statusText(s == VP8_STATUS_OK ? VP8_STATUS_BITSTREAM_ERROR : s));
  }
  return img;
}

}  // namespace detail

// libwebp allocates the output and returns its size, 0 meaning failure. The bytes are copied into
// the string, and the buffer goes back through WebPFree.
std::string EncodeWebPLossless(const Image& img) {
  CheckSize(Format::WebP, img.W, img.H);
  uint8_t* out = nullptr;
  const auto stride = static_cast<int>(img.Stride());
  size_t n = img.Channels == 4 ? WebPEncodeLosslessRGBA(img.Pix.data(), img.W, img.H, stride, &out)
                               : WebPEncodeLosslessRGB(img.Pix.data(), img.W, img.H, stride, &out);
  if (n == 0) {
    WebPFree(out);
    throw Error("webp: the encoder failed");
  }
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return bytes;
}

}  // namespace vux::imaging
