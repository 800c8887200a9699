// The codecs against an independent decoder (ffmpeg) on real files of every
// kind the tools read, the size limits read from crafted headers, cut-short
// files, and encoders that round-trip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "imaging/imaging.h"
#include "support/images.h"
#include "support/tempdir.h"

namespace vux {
namespace {

namespace ti = testsupport::images;
using imaging::Format;

// Real files, each made on first use by the tests of this process.
class Fixtures {
 public:
  const std::string& png() { return made("rgb", [&] { return ti::Testsrc(d(), "rgb.png", 64, 48); }); }
  const std::string& pngAlpha() { return made("alpha", [&] { return ti::PNGWithAlpha(d(), "alpha.png", 64, 48); }); }
  const std::string& pngPal() {
    return made("pal", [&] {
      return ti::FFmpegStill(d(), "pal.png",
                             {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", "-pix_fmt", "pal8"});
    });
  }
  const std::string& pngGray16() {
    return made("gray16", [&] {
      return ti::FFmpegStill(d(), "gray16.png",
                             {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", "-pix_fmt", "gray16be"});
    });
  }
  const std::string& jpeg() { return made("jpeg", [&] { return ti::Testsrc(d(), "base.jpg", 64, 48, true); }); }
  const std::string& webpLossy() { return made("lossy", [&] { return ti::WebP(d(), "lossy.webp", 64, 48, false); }); }
  const std::string& webpLossless() {
    return made("lossless", [&] { return ti::WebP(d(), "lossless.webp", 64, 48, true); });
  }
  const std::string& gif() { return made("gif", [&] { return ti::AnimatedGIF(d(), "anim.gif", 64, 48); }); }
  // testsrc2 64x48 blurred, RGB, and JPEGs written from it by libjpeg.
  const ti::Pixels& smooth() {
    if (!smooth_) smooth_ = ti::DecodeWithFFmpeg(ti::Testsrc(d(), "smooth.png", 64, 48, true), 64, 48, 3);
    return *smooth_;
  }
  const std::string& jpegProgressive() {
    return made("progressive", [&] {
      ti::WriteJPEG(d() + "/progressive.jpg", smooth(), 95, true, false);
      return d() + "/progressive.jpg";
    });
  }
  const std::string& jpegCMYK() {
    return made("cmyk", [&] {
      ti::WriteJPEG(d() + "/cmyk.jpg", smooth(), 95, false, true);
      return d() + "/cmyk.jpg";
    });
  }

 private:
  std::string d() const { return dir_.path(); }
  const std::string& made(const std::string& key, const std::function<std::string()>& make) {
    auto it = made_.find(key);
    if (it == made_.end()) it = made_.emplace(key, make()).first;
    return it->second;
  }
  testsupport::ProcessTempDir dir_{"vux-imaging-*"};
  std::map<std::string, std::string> made_;
  std::optional<ti::Pixels> smooth_;
};
Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

ti::Pixels pixelsOf(const imaging::Image& img) { return {img.W, img.H, img.Channels, img.Pix}; }

TEST(imaging_Sniff, FormatsFromTheFirstBytes) {
  struct Case {
    std::string head;
    Format want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), Format::PNG},
      {std::string("\x89PNG\r\n\x1a", 7), Format::Unknown},
      {"\xFF\xD8\xFF", Format::JPEG},
      {"\xFF\xD8", Format::Unknown},
      {std::string("RIFF\0\0\0\0WEBP", 12), Format::WebP},
      {std::string("RIFF\0\0\0\0WAVE", 12), Format::Unknown},
      {"GIF89a", Format::GIF},
      {"GIF87a", Format::GIF},
      {"GIF88a", Format::Unknown},
      {"", Format::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(imaging::Sniff(c.head), c.want) << c.head;
}

// Every kind of input decodes to what an independent decoder sees (or, for
// the files written by libjpeg here, to the picture they were made from).
TEST(imaging_Decode, MatchesAnIndependentDecoder) {
  struct Case {
    const char* name;
    std::string path;
    Format format;
    int channels;
    bool againstSource;  // compare with the pixels the file was made from rather than ffmpeg's decode
    int maxDiff;
    double meanDiff;
  };
  // Lossless files agree exactly. Lossy ones are compared on a blurred
  // picture, and the two decoders still interpolate chroma and round the
  // colour conversion differently: a swapped channel or a wrong colour
  // space would put the mean far above these bounds.
  const Case cases[] = {
      {"png rgb", fx().png(), Format::PNG, 3, false, 0, 0},
      {"png rgba", fx().pngAlpha(), Format::PNG, 4, false, 0, 0},
      {"png palette", fx().pngPal(), Format::PNG, 3, false, 0, 0},
      {"png gray 16-bit", fx().pngGray16(), Format::PNG, 3, false, 1, 0.5},
      {"jpeg baseline", fx().jpeg(), Format::JPEG, 3, false, 40, 2.5},
      {"jpeg progressive", fx().jpegProgressive(), Format::JPEG, 3, true, 60, 2.5},
      {"jpeg cmyk", fx().jpegCMYK(), Format::JPEG, 3, true, 80, 4},
      {"webp lossy", fx().webpLossy(), Format::WebP, 3, false, 40, 2.5},
      {"webp lossless alpha", fx().webpLossless(), Format::WebP, 4, false, 0, 0},
      {"gif first frame", fx().gif(), Format::GIF, 3, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imaging::Image img = imaging::DecodeFile(c.path, c.format);
    ASSERT_EQ(img.W, 64);
    ASSERT_EQ(img.H, 48);
    ASSERT_EQ(img.Channels, c.channels);
    ti::Pixels want = c.againstSource ? fx().smooth() : ti::DecodeWithFFmpeg(c.path, 64, 48, c.channels);
    ti::Diff d = ti::Compare(pixelsOf(img), want);
    EXPECT_LE(d.max, c.maxDiff);
    EXPECT_LE(d.mean, c.meanDiff);
    // The same bytes from memory give the same picture.
    imaging::Decoded mem = imaging::Decode(base::ReadFile(c.path));
    EXPECT_EQ(mem.format, c.format);
    EXPECT_EQ(mem.image.Pix, img.Pix);
  }
}

TEST(imaging_Decode, HeaderOnlyGivesTheSizeWithoutPixels) {
  for (const std::string& path : {fx().png(), fx().jpeg(), fx().webpLossy(), fx().gif()}) {
    imaging::DecodeOptions o;
    o.headerOnly = true;
    imaging::Decoded d = imaging::Decode(base::ReadFile(path), o);
    EXPECT_EQ(d.image.W, 64) << path;
    EXPECT_EQ(d.image.H, 48) << path;
    EXPECT_TRUE(d.image.Pix.empty()) << path;
  }
}

// A file cut short is an error, not a picture with a grey or black tail.
TEST(imaging_Decode, TruncatedFilesFail) {
  for (const std::string& path : {fx().png(), fx().pngAlpha(), fx().jpeg(), fx().jpegProgressive(), fx().webpLossy(),
                                  fx().webpLossless()}) {
    const std::string bytes = base::ReadFile(path);
    for (size_t keep : {bytes.size() / 2, bytes.size() - 3, size_t{20}}) {
      SCOPED_TRACE(path + " cut to " + std::to_string(keep));
      EXPECT_THROW(imaging::Decode(std::string_view(bytes).substr(0, keep)), Error);
    }
  }
  // Of an animated GIF only the first frame is read: cut anywhere inside it
  // the file fails, cut after it the picture is whole.
  const std::string gif = base::ReadFile(fx().gif());
  size_t first = 0;
  for (size_t keep = 1; keep <= gif.size(); keep++) {
    try {
      imaging::Decode(std::string_view(gif).substr(0, keep));
      first = keep;
      break;
    } catch (const Error&) {
    }
  }
  ASSERT_GT(first, 100u);
  EXPECT_LT(first, gif.size()) << "later frames were read";
  EXPECT_EQ(imaging::Decode(std::string_view(gif).substr(0, first)).image.Pix,
            imaging::Decode(gif).image.Pix);
}

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string pngWithSize(uint32_t w, uint32_t h) {
  std::string b = base::ReadFile(fx().png());
  putBE32(b, 16, w);
  putBE32(b, 20, h);
  putBE32(b, 29, crc32(b.substr(12, 17)));  // over "IHDR" and its 13 bytes
  return b;
}

std::string jpegWithSize(uint16_t w, uint16_t h) {
  std::string b = base::ReadFile(fx().jpeg());
  for (size_t i = 2; i + 9 < b.size(); i++) {
    if (static_cast<unsigned char>(b[i]) == 0xFF && static_cast<unsigned char>(b[i + 1]) == 0xC0) {
      b[i + 5] = static_cast<char>(h >> 8);
      b[i + 6] = static_cast<char>(h);
      b[i + 7] = static_cast<char>(w >> 8);
      b[i + 8] = static_cast<char>(w);
      return b;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return b;
}

std::string webpLosslessWithSize(uint32_t w, uint32_t h) {
  std::string b = base::ReadFile(fx().webpLossless());
  EXPECT_EQ(b.substr(12, 4), "VP8L");
  // After the 0x2f signature: 14 bits of width-1, 14 of height-1, then alpha
  // and version bits, little-endian.
  uint32_t bits = 0;
  std::memcpy(&bits, b.data() + 21, 4);
  bits = (bits & 0xF0000000u) | ((w - 1) & 0x3FFF) | (((h - 1) & 0x3FFF) << 14);
  std::memcpy(b.data() + 21, &bits, 4);
  return b;
}

std::string gifWithSize(uint16_t w, uint16_t h) {
  std::string b = base::ReadFile(fx().gif());
  b[6] = static_cast<char>(w);
  b[7] = static_cast<char>(w >> 8);
  b[8] = static_cast<char>(h);
  b[9] = static_cast<char>(h >> 8);
  return b;
}

// Sides beyond a codec's limit and areas beyond the pixel budget are refused
// from the header, before any pixel memory is taken (a picture of 60000 x
// 60000 would need 10 GB).
TEST(imaging_Limits, RefusedFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"png over the budget", pngWithSize(20000, 20000),
       "image is 20000x20000 (400.0 megapixels), over the limit of 250 megapixels"},
      {"png side", pngWithSize(2000000, 10), "image is 2000000x10, beyond the png limit of 1000000 pixels per side"},
      {"jpeg over the budget", jpegWithSize(60000, 60000), "over the limit of 250 megapixels"},
      // libjpeg refuses this one itself while reading the header.
      {"jpeg side", jpegWithSize(65535, 8), "Maximum supported image dimension is 65500 pixels"},
      {"webp side", webpLosslessWithSize(16384, 8), "beyond the webp limit of 16383 pixels per side"},
      {"webp over the budget", webpLosslessWithSize(16383, 16383), "over the limit of 250 megapixels"},
      {"gif over the budget", gifWithSize(65535, 65535), "over the limit of 250 megapixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool headerOnly : {true, false}) {
      imaging::DecodeOptions o;
      o.headerOnly = headerOnly;
      try {
        imaging::Decode(c.bytes, o);
        ADD_FAILURE() << "decoded";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }
  // The budget is the caller's to lower.
  imaging::DecodeOptions small;
  small.maxPixels = 1000;
  EXPECT_THROW(imaging::DecodeFile(fx().png(), Format::PNG, small), Error);
  // A picture the codec could not write is refused before encoding.
  imaging::Image wide(16384, 1, 3);
  try {
    imaging::EncodeWebPLossless(wide);
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "image is 16384x1, beyond the webp limit of 16383 pixels per side");
  }
  EXPECT_THROW(imaging::Image(20000, 20000, 3), Error);
}

TEST(imaging_Encode, RoundTrips) {
  imaging::Image rgba = imaging::DecodeFile(fx().pngAlpha(), Format::PNG);
  imaging::Image rgb = imaging::DecodeFile(fx().png(), Format::PNG);

  // PNG keeps every sample; an opaque RGBA picture is written as RGB.
  imaging::Decoded p = imaging::Decode(imaging::EncodePNG(rgba));
  EXPECT_EQ(p.image.Channels, 4);
  EXPECT_EQ(p.image.Pix, rgba.Pix);
  imaging::Image opaque = rgba;
  for (size_t i = 3; i < opaque.Pix.size(); i += 4) opaque.Pix[i] = 255;
  p = imaging::Decode(imaging::EncodePNG(opaque));
  EXPECT_EQ(p.image.Channels, 3);
  EXPECT_EQ(ti::Compare(pixelsOf(p.image), pixelsOf(opaque)).max, 0);

  // A picture of several compression slices: the same file whatever the
  // number of threads, read back exactly by libpng and by ffmpeg.
  for (int channels : {4, 3}) {
    imaging::Image big(700, 500, channels);
    for (size_t i = 0; i < big.Pix.size(); i++) big.Pix[i] = static_cast<uint8_t>((i * 7919) % 251 + (i / 4096) % 5);
    const std::string one = imaging::EncodePNG(big, 1);
    EXPECT_EQ(imaging::EncodePNG(big, 5), one);
    EXPECT_EQ(imaging::Decode(one).image.Pix, big.Pix);
    base::TempDir dir;
    base::WriteFile(dir.Join("big.png"), one, 0644);
    EXPECT_EQ(ti::Compare(ti::DecodeWithFFmpeg(dir.Join("big.png"), 700, 500, channels), pixelsOf(big)).max, 0);
  }

  // Slices compressed differently in one stream: noise above (runs) and a
  // repeated texture below, which only matches further back shrink.
  {
    imaging::Image mixed(700, 1200, 3);
    uint32_t r = 1;
    auto next = [&r] {
      r = r * 1103515245u + 12345u;
      return static_cast<uint8_t>(r >> 24);
    };
    std::vector<uint8_t> tile(37 * 23 * 3);
    for (auto& t : tile) t = next();
    for (int y = 0; y < mixed.H; y++) {
      uint8_t* row = mixed.Row(y);
      for (size_t i = 0; i < static_cast<size_t>(mixed.W) * 3; i++) {
        const size_t x = i / 3;
        row[i] = y < 600 ? next() : tile[(static_cast<size_t>(y % 23) * 37 + x % 37) * 3 + i % 3];
      }
    }
    const std::string one = imaging::EncodePNG(mixed, 1);
    EXPECT_EQ(imaging::EncodePNG(mixed, 4), one);
    EXPECT_EQ(imaging::Decode(one).image.Pix, mixed.Pix);
    const size_t half = 600u * (700u * 3u + 1u);
    EXPECT_LT(one.size(), half + half / 10);
    base::TempDir dir;
    base::WriteFile(dir.Join("mixed.png"), one, 0644);
    EXPECT_EQ(ti::Compare(ti::DecodeWithFFmpeg(dir.Join("mixed.png"), 700, 1200, 3), pixelsOf(mixed)).max, 0);
  }

  // Lossless WebP keeps every visible sample and the alpha channel.
  imaging::Decoded w = imaging::Decode(imaging::EncodeWebPLossless(rgba));
  ASSERT_EQ(w.image.Channels, 4);
  for (size_t i = 0; i < rgba.Pix.size(); i += 4) {
    ASSERT_EQ(w.image.Pix[i + 3], rgba.Pix[i + 3]);
    if (rgba.Pix[i + 3] == 0) continue;
    for (int c = 0; c < 3; c++) ASSERT_EQ(w.image.Pix[i + c], rgba.Pix[i + c]);
  }
  w = imaging::Decode(imaging::EncodeWebPLossless(rgb));
  EXPECT_EQ(w.image.Channels, 3);
  EXPECT_EQ(w.image.Pix, rgb.Pix);

  // JPEG: the quality shows in the size and in the error; another decoder
  // reads it.
  const std::string hi = imaging::EncodeJPEG(rgb, 95), lo = imaging::EncodeJPEG(rgb, 10);
  EXPECT_LT(lo.size(), hi.size());
  base::TempDir dir;
  base::WriteFile(dir.Join("q95.jpg"), hi, 0644);
  ti::Diff d = ti::Compare(ti::DecodeWithFFmpeg(dir.Join("q95.jpg"), 64, 48, 3), pixelsOf(rgb));
  EXPECT_LE(d.mean, 2.5);
  EXPECT_THROW(imaging::EncodeJPEG(rgb, 0), Error);
  EXPECT_THROW(imaging::EncodeJPEG(rgb, 101), Error);
}

TEST(imaging_FlattenToWhite, SourceOverWhite) {
  struct Case {
    uint8_t in[4];
    uint8_t want[3];
  } cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},      {{10, 200, 30, 0}, {255, 255, 255}},
      {{10, 200, 30, 255}, {10, 200, 30}},  {{0, 0, 0, 128}, {127, 127, 127}},
      {{255, 0, 0, 51}, {255, 204, 204}},
  };
  imaging::Image img(5, 1, 4);
  for (int i = 0; i < 5; i++) std::memcpy(img.Pix.data() + 4 * i, cases[i].in, 4);
  imaging::Image out = imaging::FlattenToWhite(img);
  ASSERT_EQ(out.Channels, 3);
  for (int i = 0; i < 5; i++)
    for (int c = 0; c < 3; c++) EXPECT_EQ(out.Pix[3 * i + c], cases[i].want[c]) << i << "/" << c;
}

TEST(imaging_Crop, CopiesTheWindowAndRefusesOutside) {
  imaging::Image src = imaging::DecodeFile(fx().png(), Format::PNG);
  imaging::Image c = imaging::Crop(src, 10, 5, 20, 7);
  ASSERT_EQ(c.W, 20);
  ASSERT_EQ(c.H, 7);
  for (int y = 0; y < 7; y++) EXPECT_EQ(0, std::memcmp(c.Row(y), src.Row(y + 5) + 30, 60));
  EXPECT_THROW(imaging::Crop(src, 50, 0, 20, 7), Error);
  EXPECT_THROW(imaging::Crop(src, -1, 0, 20, 7), Error);
  EXPECT_THROW(imaging::Crop(src, 0, 0, 0, 7), Error);
}

}  // namespace
}  // namespace vux
