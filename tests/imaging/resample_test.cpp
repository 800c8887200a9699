// The Catmull-Rom scaler against a plain reference computed pixel by pixel
// from the kernel, and the properties a scaler must have: flat stays flat,
// shrinking filters instead of skipping pixels, transparent pixels lend no
// colour, threads and windows change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "imaging/imaging.h"

namespace vux {
namespace {

TEST(imaging_CatmullRom, Kernel) {
  struct Case {
    double t, want;
  } cases[] = {{0, 1},       {0.5, 0.5625}, {1, 0},   {1.5, -0.0625}, {2, 0},
               {-0.5, 0.5625}, {-1.5, -0.0625}, {2.5, 0}, {0.25, 0.8671875}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(imaging::CatmullRom(c.t), c.want) << c.t;
}

imaging::Image randomImage(int w, int h, int channels, unsigned seed) {
  imaging::Image img(w, h, channels);
  std::mt19937 rng(seed);
  for (auto& v : img.Pix) v = static_cast<uint8_t>(rng() & 0xFF);
  return img;
}

// The weights of one output coordinate, straight from the definition.
std::vector<std::pair<int, double>> weights(int d, int dst, int src) {
  const double scale = double(src) / dst;
  const double support = scale > 1 ? 2 * scale : 2;
  const double center = (d + 0.5) * scale - 0.5;
  std::vector<std::pair<int, double>> w;
  double total = 0;
  for (int s = 0; s < src; s++) {
    const double t = std::fabs(center - s) / std::max(scale, 1.0);
    if (std::fabs(center - s) >= support) continue;
    const double k = imaging::CatmullRom(t);
    w.push_back({s, k});
    total += k;
  }
  for (auto& p : w) p.second /= total;
  return w;
}

// out(x, y) = sum over the source of wx * wy * premultiplied colour.
imaging::Image reference(const imaging::Image& src, int w, int h) {
  imaging::Image out(w, h, src.Channels);
  const int C = src.Channels;
  for (int y = 0; y < h; y++) {
    auto wy = weights(y, h, src.H);
    for (int x = 0; x < w; x++) {
      auto wx = weights(x, w, src.W);
      double acc[4] = {0, 0, 0, 0};
      for (auto [sy, ky] : wy) {
        for (auto [sx, kx] : wx) {
          const uint8_t* p = src.Row(sy) + sx * C;
          const double a = C == 4 ? p[3] / 255.0 : 1;
          for (int c = 0; c < 3; c++) acc[c] += kx * ky * p[c] * a;
          if (C == 4) acc[3] += kx * ky * p[3];
        }
      }
      uint8_t* o = out.Row(y) + x * C;
      auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); };
      if (C == 3) {
        for (int c = 0; c < 3; c++) o[c] = clamp(acc[c]);
      } else {
        o[3] = clamp(acc[3]);
        for (int c = 0; c < 3; c++) o[c] = o[3] == 0 ? 0 : clamp(acc[c] * 255 / acc[3]);
      }
    }
  }
  return out;
}

int maxDiff(const imaging::Image& a, const imaging::Image& b) {
  EXPECT_EQ(a.Pix.size(), b.Pix.size());
  int m = 0;
  for (size_t i = 0; i < std::min(a.Pix.size(), b.Pix.size()); i++) m = std::max(m, std::abs(a.Pix[i] - b.Pix[i]));
  return m;
}

TEST(imaging_Resize, MatchesTheReference) {
  struct Case {
    int sw, sh, dw, dh, channels;
  } cases[] = {
      {40, 30, 10, 7, 3},  {40, 30, 10, 7, 4},  {13, 9, 40, 29, 3}, {13, 9, 40, 29, 4}, {50, 20, 17, 33, 3},
      {1, 1, 5, 3, 3},     {7, 5, 1, 1, 4},     {64, 64, 512, 8, 3}, {300, 2, 7, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " ch" << c.channels);
    imaging::Image src = randomImage(c.sw, c.sh, c.channels, static_cast<unsigned>(c.sw * 31 + c.dh));
    imaging::Image got = imaging::Resize(src, c.dw, c.dh);
    ASSERT_EQ(got.W, c.dw);
    ASSERT_EQ(got.H, c.dh);
    ASSERT_EQ(got.Channels, c.channels);
    // Float accumulation against doubles: one step of rounding apart at most
    // (two where a small alpha divides the colour back out).
    EXPECT_LE(maxDiff(got, reference(src, c.dw, c.dh)), c.channels == 4 ? 3 : 1);
  }
}

TEST(imaging_Resize, ThreadsAndWindowsChangeNothing) {
  imaging::Image src = randomImage(700, 500, 4, 7);
  imaging::Image one = imaging::Resize(src, 333, 601, 1);
  for (int threads : {2, 3, 8}) EXPECT_EQ(imaging::Resize(src, 333, 601, threads).Pix, one.Pix) << threads;
  // A window scales exactly as the same pixels cut out first.
  imaging::Image win = imaging::ResizeWindow(src, 100, 37, 250, 190, 90, 70, 4);
  imaging::Image cut = imaging::Resize(imaging::Crop(src, 100, 37, 250, 190), 90, 70, 1);
  EXPECT_EQ(win.Pix, cut.Pix);
  EXPECT_THROW(imaging::ResizeWindow(src, 600, 0, 250, 190, 90, 70), Error);
}

TEST(imaging_Resize, FlatStaysFlat) {
  for (int channels : {3, 4}) {
    imaging::Image src(37, 23, channels);
    for (size_t i = 0; i < src.Pix.size(); i++) src.Pix[i] = static_cast<uint8_t>(channels == 4 && i % 4 == 3 ? 200 : 90 + i % channels);
    for (auto [w, h] : {std::pair{5, 3}, {37, 23}, {101, 77}, {1, 1}}) {
      imaging::Image out = imaging::Resize(src, w, h, 2);
      for (size_t i = 0; i < out.Pix.size(); i++) {
        const int want = channels == 4 && i % 4 == 3 ? 200 : 90 + static_cast<int>(i % channels);
        ASSERT_NEAR(out.Pix[i], want, 1) << w << "x" << h << " at " << i;
      }
    }
  }
}

// A one-pixel checkerboard shrunk by 4 must come out grey everywhere: a
// scaler that only samples near each output pixel would keep the pattern or
// alias it into stripes.
TEST(imaging_Resize, ShrinkingFiltersEverySourcePixel) {
  imaging::Image board(256, 256, 3);
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++)
      for (int c = 0; c < 3; c++) board.Row(y)[x * 3 + c] = (x + y) % 2 ? 255 : 0;
  imaging::Image out = imaging::Resize(board, 64, 64);
  for (uint8_t v : out.Pix) ASSERT_NEAR(v, 127.5, 2);
}

// Transparent pixels carry colour (here pure green) that must not bleed into
// the visible red ones beside them.
TEST(imaging_Resize, TransparentPixelsLendNoColour) {
  imaging::Image src(32, 8, 4);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 32; x++) {
      uint8_t* p = src.Row(y) + x * 4;
      const bool visible = x >= 16;
      p[0] = visible ? 255 : 0;
      p[1] = visible ? 0 : 255;
      p[2] = 0;
      p[3] = visible ? 255 : 0;
    }
  }
  for (auto [w, h] : {std::pair{8, 2}, {100, 30}}) {
    imaging::Image out = imaging::Resize(src, w, h);
    bool sawEdge = false;
    for (size_t i = 0; i < out.Pix.size(); i += 4) {
      if (out.Pix[i + 3] == 0) continue;
      EXPECT_EQ(out.Pix[i + 1], 0) << "green leaked at " << i / 4;
      EXPECT_GE(out.Pix[i], 254);
      sawEdge |= out.Pix[i + 3] < 255;
    }
    EXPECT_TRUE(sawEdge) << "the edge should be partly transparent";
  }
}

}  // namespace
}  // namespace vux
