// Still images in memory: decoding PNG, JPEG, WebP and the first frame of a
// GIF with the system codec libraries, encoding PNG, JPEG and lossless WebP,
// flattening transparency onto white, cropping, and a separable Catmull-Rom
// scaler that also filters properly when it shrinks.
//
// Decoding is bounded: the header is read first, and a picture whose side is
// beyond its codec's limit or whose area is beyond the pixel budget is
// refused before any pixel memory is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace vux::imaging {

enum class Format { Unknown, PNG, JPEG, WebP, GIF };

// "png", "jpeg", "webp", "gif" ("" for Unknown).
std::string_view FormatName(Format f);

// The format named by a file's first bytes: the PNG signature (8 bytes),
// FF D8 FF (3 bytes), "RIFF"...."WEBP" (12 bytes), "GIF87a"/"GIF89a".
Format Sniff(std::string_view head);

// The largest picture any decoder or encoder here makes: 250 megapixels.
inline constexpr int64_t kMaxPixels = 250'000'000;

// The largest side a codec reads or writes.
int64_t MaxSide(Format f);

// Refuses a picture of w x h that is beyond the format's side limit or the
// pixel budget, with a message naming the size and the limit. Sides of 0 or
// less are refused too.
void CheckSize(Format f, int64_t w, int64_t h, int64_t maxPixels = kMaxPixels);

// A picture: 8-bit samples, rows top to bottom with no padding, 3 channels
// (RGB, opaque) or 4 (RGBA with straight, not premultiplied, alpha).
struct Image {
  int W = 0;
  int H = 0;
  int Channels = 3;
  std::vector<uint8_t> Pix;

  Image() = default;
  // Allocates w x h x channels (zeroed) after checking the pixel budget.
  Image(int w, int h, int channels);

  size_t Stride() const { return static_cast<size_t>(W) * static_cast<size_t>(Channels); }
  uint8_t* Row(int y) { return Pix.data() + static_cast<size_t>(y) * Stride(); }
  const uint8_t* Row(int y) const { return Pix.data() + static_cast<size_t>(y) * Stride(); }
  // Every alpha sample is 255 (always true for 3 channels).
  bool Opaque() const;
};

struct DecodeOptions {
  int64_t maxPixels = kMaxPixels;
  // Stop after the header: the result has W and H set and no pixels.
  bool headerOnly = false;
};

struct Decoded {
  Format format = Format::Unknown;
  Image image;
};

// Decodes bytes whose format is sniffed. Throws vux::Error with the codec's
// complaint ("png: ...", "jpeg: ...", "webp: ...", "gif: ...", "unknown
// image format").
Decoded Decode(std::string_view data, const DecodeOptions& opts = {});
// Decodes a file in the given format (PNG, JPEG and GIF are streamed from
// the file; WebP is read whole). Open errors are the file system's.
Image DecodeFile(const std::string& path, Format f, const DecodeOptions& opts = {});

// Encoders: the file's bytes. PNG at zlib's default compression (RGB when
// the picture is opaque, else RGBA), compressed in slices on up to threads
// threads (0: one a core, at most 8); JPEG at quality 1..100 (4:2:0, alpha
// ignored: flatten first); WebP lossless with the encoder's defaults.
std::string EncodePNG(const Image& img, int threads = 0);
std::string EncodeJPEG(const Image& img, int quality);
std::string EncodeWebPLossless(const Image& img);
// Encodes in PNG, JPEG (at quality) or WebP (lossless).
std::string Encode(const Image& img, Format f, int quality);

// The picture drawn over opaque white (source over): 3 channels.
Image FlattenToWhite(const Image& img);

// The window (x, y, w, h) copied out; it must lie inside the picture.
Image Crop(const Image& img, int x, int y, int w, int h);

// The window (x, y, cw, ch) of src scaled onto a w x h picture with the
// Catmull-Rom kernel (B = 0, C = 0.5, support 2, widened by the ratio when
// shrinking). Alpha is filtered premultiplied and kept; an opaque source
// gives an opaque result. threads > 1 splits the rows between threads.
Image ResizeWindow(const Image& src, int x, int y, int cw, int ch, int w, int h, int threads = 1);
inline Image Resize(const Image& src, int w, int h, int threads = 1) {
  return ResizeWindow(src, 0, 0, src.W, src.H, w, h, threads);
}

// The EXIF orientation (1 to 8) of a JPEG file's first bytes: the first
// APP1 segment that is EXIF and whose first directory holds an Orientation
// entry with a value in 1..8 decides; 0 when none is found. The walk stops
// at the start of scan, at a malformed segment and at the end of the data.
int jpegOrientation(std::string_view data);
// The same for one APP1 payload ("Exif\0\0" and a TIFF block).
int exifOrientation(std::string_view payload);

// The Catmull-Rom kernel: (1.5t - 2.5)t^2 + 1 for t < 1,
// ((-0.5t + 2.5)t - 4)t + 2 for 1 <= t < 2, 0 beyond.
double CatmullRom(double t);

}  // namespace vux::imaging
