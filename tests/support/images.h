// Still-image fixtures and references for the image tests: pictures made
// with the real ffmpeg (PNG with alpha, baseline JPEG, lossy and lossless
// WebP, animated GIF), JPEGs written with libjpeg where ffmpeg cannot make
// them (progressive, CMYK), HEIC files from heif-enc, and an independent
// decoder (ffmpeg) whose pixels the tests compare with a tolerance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vux::testsupport::images {

// Runs ffmpeg (-y, errors only) with args and the output path dir/name; a
// still of one frame unless the args say otherwise. Returns the path.
std::string FFmpegStill(const std::string& dir, const std::string& name, const std::vector<std::string>& args);

// testsrc2 of w x h: PNG (RGB), JPEG or lossy WebP by the extension.
// smooth blurs it first, for comparisons of lossy codecs that would
// otherwise measure how two decoders interpolate colour at sharp edges.
std::string Testsrc(const std::string& dir, const std::string& name, int w, int h, bool smooth = false);
// A w x h RGBA PNG: testsrc2 whose left half is fully transparent and whose
// right half is opaque.
std::string PNGWithAlpha(const std::string& dir, const std::string& name, int w, int h);
// testsrc2 as WebP: lossy (smooth, as above), or lossless with an alpha
// channel (left half transparent as above).
std::string WebP(const std::string& dir, const std::string& name, int w, int h, bool lossless);
// An animated GIF of a few frames of testsrc2.
std::string AnimatedGIF(const std::string& dir, const std::string& name, int w, int h);
// A HEIC photo (testsrc2) made with heif-enc.
std::string HEIC(const std::string& dir, const std::string& name, int w, int h);

// An APP1 EXIF payload ("Exif\0\0" and a TIFF block in the given byte
// order) whose first directory holds one Orientation entry of that value.
std::string EXIFPayload(int orientation, bool bigEndian);
// The JPEG's bytes with an APP1 segment of the payload right after the start
// of image marker.
std::string WithAPP1(const std::string& jpeg, const std::string& payload);
// A JPEG of w x h pixels stored (testsrc2) carrying EXIF orientation o.
std::string OrientedJPEG(const std::string& dir, const std::string& name, int w, int h, int o);

// 8-bit pixels of one picture.
struct Pixels {
  int w = 0;
  int h = 0;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::vector<uint8_t> pix;
};

// The first frame of a file as decoded by ffmpeg, converted to RGB or RGBA.
Pixels DecodeWithFFmpeg(const std::string& path, int w, int h, int channels);

// Writes a JPEG with libjpeg: pixels in RGB (3 channels) or CMYK (4, stored
// inverted as Adobe applications write them), progressive or baseline.
void WriteJPEG(const std::string& path, const Pixels& px, int quality, bool progressive, bool cmyk);

// Per-sample absolute differences over the channels both share.
struct Diff {
  int max = 0;
  double mean = 0;
};
Diff Compare(const Pixels& a, const Pixels& b);

}  // namespace vux::testsupport::images
