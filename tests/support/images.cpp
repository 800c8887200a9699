/*
 * Makes still pictures for image tests and measures how far two decoded pictures differ. Most
 * fixtures come from one ffmpeg run over a generated test pattern; HEIC and EXIF variants start
 * from such a picture and then convert it or splice bytes into it. WriteJPEG encodes pixels
 * directly through libjpeg. DecodeWithFFmpeg yields Pixels that Compare can set against another
 * decoder's output. Tool failures are thrown as errors, not reported as test expectations.
 */
#include "support/images.h"

#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "support/media.h"

namespace vux::testsupport::images {

namespace {

base::RunResult runFFmpeg(const std::vector<std::string>& args) {
  base::RunOptions ro;
  ro.argv = {media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  ro.argv.insert(ro.argv.end(), args.begin(), args.end());
  base::RunResult r = base::RunUnchecked(ro);
  if (!r.success()) throw Errorf("ffmpeg {}: {}", r.StatusText(), r.err);
  return r;
}

std::string src(int w, int h) { return "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h); }

// The alpha expression is evaluated per pixel: at width 4, columns 0 and 1 get alpha 0 and columns
// 2 and 3 get 255. Colour is copied unchanged, so transparent pixels still carry the pattern.
const char* kAlphaLeftHalf = "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),0,255)'";

}  // namespace

std::string FFmpegStill(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
  std::string out = dir + "/" + name;
  std::vector<std::string> a = args;
  a.push_back(out);
  runFFmpeg(a);
  return out;
}

std::string Testsrc(const std::string& dir, const std::string& name, int w, int h, bool smooth) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", src(w, h), "-frames:v", "1", "-q:v", "2"};
  if (smooth) args.insert(args.end(), {"-vf", "gblur=sigma=4"});
  // The match is case-sensitive and needs at least one character before ".webp".
  if (name.size() > 5 && name.substr(name.size() - 5) == ".webp") {
    args.insert(args.end(), {"-c:v", "libwebp", "-quality", "90"});
  }
  return FFmpegStill(dir, name, args);
}

std::string PNGWithAlpha(const std::string& dir, const std::string& name, int w, int h) {
  return FFmpegStill(dir, name, {"-f", "lavfi", "-i", src(w, h), "-frames:v", "1", "-vf", kAlphaLeftHalf});
}

std::string WebP(const std::string& dir, const std::string& name, int w, int h, bool lossless) {
  if (lossless) {
    return FFmpegStill(dir, name,
                       {"-f", "lavfi", "-i", src(w, h), "-frames:v", "1", "-vf", kAlphaLeftHalf, "-c:v", "libwebp",
                        "-lossless", "1", "-pix_fmt", "bgra"});
  }
  return Testsrc(dir, name, w, h, true);
}

std::string AnimatedGIF(const std::string& dir, const std::string& name, int w, int h) {
  // Five frames a second for one second gives five frames.
  return FFmpegStill(dir, name, {"-f", "lavfi", "-i", src(w, h) + ":rate=5", "-t", "1"});
}

std::string HEIC(const std::string& dir, const std::string& name, int w, int h) {
  std::string png = Testsrc(dir, name + ".src.png", w, h);
  std::string out = dir + "/" + name;
  base::RunOptions ro;
  ro.argv = {"heif-enc", "-q", "90", "-o", out, png};
  base::RunResult r = base::RunUnchecked(ro);
  // Removed before the result is checked, so the intermediate PNG goes away on failure too.
  base::Remove(png);
  if (!r.success()) throw Errorf("heif-enc {}: {}{}", r.StatusText(), r.out, r.err);
  return out;
}

std::string EXIFPayload(int orientation, bool bigEndian) {
  auto u16 = [&](std::string& b, int v) {
    char hi = static_cast<char>((v >> 8) & 0xFF), lo = static_cast<char>(v & 0xFF);
    if (bigEndian) {
      b += hi;
      b += lo;
    } else {
      b += lo;
      b += hi;
    }
  };
  auto u32 = [&](std::string& b, uint32_t v) {
    if (bigEndian) {
      u16(b, static_cast<int>(v >> 16));
      u16(b, static_cast<int>(v & 0xFFFF));
    } else {
      u16(b, static_cast<int>(v & 0xFFFF));
      u16(b, static_cast<int>(v >> 16));
    }
  };
  // The explicit length keeps the two zero bytes; without it the string would stop at "Exif".
  std::string p("Exif\0\0", 6);
  p += bigEndian ? "MM" : "II";
  u16(p, 42);
  // Offset of the first directory, counted from the byte-order mark: 2 bytes of mark, 2 of magic
  // and 4 for this offset make 8.
  u32(p, 8);
  u16(p, 2);  // two entries: ImageDescription-like filler, then Orientation
  u16(p, 0x010E);
  u16(p, 2);
  u32(p, 1);
  u32(p, 0);
  u16(p, 0x0112);
  u16(p, 3);
  u32(p, 1);
  u16(p, orientation);
  // A 16-bit value sits at the front of the entry's 4-byte field in either byte order, so the
  // padding follows it: orientation 6 is 00 06 00 00 big-endian and 06 00 00 00 little-endian.
  u16(p, 0);
  u32(p, 0);
  return p;
}

std::string WithAPP1(const std::string& jpeg, const std::string& payload) {
  if (jpeg.size() < 2) throw Error("not a JPEG");
  // The segment length counts its own two bytes but not the marker. EXIFPayload's 44 bytes give
  // 46, written 00 2E. The field has 16 bits, so a payload may be at most 65533 bytes.
  size_t len = payload.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  seg += payload;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

std::string OrientedJPEG(const std::string& dir, const std::string& name, int w, int h, int o) {
  std::string plain = Testsrc(dir, name + ".plain.jpg", w, h);
  std::string data = base::ReadFile(plain);
  base::Remove(plain);
  std::string out = dir + "/" + name;
  // Even orientations are written big-endian and odd ones little-endian, so a test over several
  // values covers both byte orders. The pixels are not turned; only the tag says how to show them.
  base::WriteFile(out, WithAPP1(data, EXIFPayload(o, o % 2 == 0)), 0644);
  return out;
}

Pixels DecodeWithFFmpeg(const std::string& path, int w, int h, int channels) {
  base::RunResult r = runFFmpeg({"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                 channels == 4 ? "rgba" : "rgb24", "-"});
  Pixels p{w, h, channels, std::vector<uint8_t>(r.out.begin(), r.out.end())};
  // w and h are not passed to ffmpeg; they must match the decoded size. A 4x2 RGB picture must
  // give exactly 24 bytes.
  if (p.pix.size() != static_cast<size_t>(w) * h * channels) {
    throw Errorf("ffmpeg gave {} bytes for {}x{}x{}", p.pix.size(), w, h, channels);
  }
  return p;
}

void WriteJPEG(const std::string& path, const Pixels& px, int quality, bool progressive, bool cmyk) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw Errorf("cannot create {}", path);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error handler must be in place before the compressor is created, as creation can already
  // report errors.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(px.w);
  c.image_height = static_cast<JDIMENSION>(px.h);
  c.input_components = cmyk ? 4 : 3;
  c.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so it is set before this call, and the quality and
  // progressive settings come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Four bytes per pixel is enough for both layouts; RGB rows use only three of them.
  std::vector<uint8_t> row(static_cast<size_t>(px.w) * 4);
  for (int y = 0; y < px.h; y++) {
    const uint8_t* s = px.pix.data() + static_cast<size_t>(y) * px.w * px.channels;
    for (int x = 0; x < px.w; x++) {
      const uint8_t* p = s + static_cast<size_t>(x) * px.channels;
      if (!cmyk) {
        for (int k = 0; k < 3; k++) row[static_cast<size_t>(x) * 3 + k] = p[k];
        continue;
      }
      // Ink amounts with black taken out, stored inverted (255 = no ink).
      const int maxc = std::max({p[0], p[1], p[2]});
      const int k = 255 - maxc;
      for (int ch = 0; ch < 3; ch++) {
        // RGB (200,100,0) has maxc 200, so inks are 0, 127, 255 and k is 55; the row stores 255,
        // 128, 0, 200. Pure black would divide by zero, so it gets no colour ink and is stored as
        // 255, 255, 255, 0.
        const int ink = maxc == 0 ? 0 : (maxc - p[ch]) * 255 / maxc;
        row[static_cast<size_t>(x) * 4 + ch] = static_cast<uint8_t>(255 - ink);
      }
      row[static_cast<size_t>(x) * 4 + 3] = static_cast<uint8_t>(255 - k);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

Diff Compare(const Pixels& a, const Pixels& b) {
  Diff d;
  if (a.w != b.w || a.h != b.h) throw Errorf("sizes differ: {}x{} and {}x{}", a.w, a.h, b.w, b.h);
  const int ch = std::min(a.channels, b.channels);
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < static_cast<size_t>(a.w) * a.h; i++) {
    for (int c = 0; c < ch; c++) {
      // Each picture is indexed with its own channel count, so RGB can be compared with RGBA and
      // the alpha is left out.
      const int v = std::abs(int(a.pix[i * a.channels + c]) - int(b.pix[i * b.channels + c]));
      d.max = std::max(d.max, v);
      sum += v;
      n++;
    }
  }
  // One RGB pixel differing by 3 in a single channel gives max 3 and mean 1. An empty picture
  // gives 0.
  d.mean = n ? sum / static_cast<double>(n) : 0;
  return d;
}

}  // namespace vux::testsupport::images
