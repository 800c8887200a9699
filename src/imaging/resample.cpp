// The separable Catmull-Rom scaler. Each output pixel's weights come from
// the kernel centred on its position in the source, widened by the ratio
// when shrinking so that every source pixel contributes, cut at the window's
// edges and normalised to sum 1. Rows are filtered across first, into a
// small ring of filtered rows, then down; colour is filtered premultiplied
// by alpha so that transparent pixels lend no colour.
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "imaging/imaging.h"

namespace vux::imaging {

// The kernel is 1 at t = 0, 0 at t = 1 and from t = 2 outwards, and slightly negative between 1
// and 2. Halfway between two pixels the four neighbours get 0.5625 (t = 0.5) twice and -0.0625 (t
// = 1.5) twice, which sum to 1.
double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

namespace {

constexpr double kSupport = 2;

// For every destination coordinate: the first source coordinate (inside the
// window) and the weights of a run of consecutive source coordinates.
struct axis {
  // Entry x of first, count and offset describes one run: its weights lie at weights[offset[x]] up
  // to offset[x] + count[x] - 1, and belong to the source coordinates from first[x] on.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<size_t> offset;
  std::vector<float> weights;
  // The longest run; band sizes its ring of rows by it.
  int maxCount = 0;
};

// Shrinking 4 to 2 gives scale 2, so the kernel reaches 4 source pixels each way and distances are
// halved before the lookup. For x = 0 the centre is 0.5, and pixels 0 to 3 fall at t = 0.25, 0.25,
// 0.75 and 1.25, so all four contribute. When enlarging, the kernel keeps its own width.
axis makeAxis(int dst, int src) {
  axis a;
  a.first.resize(static_cast<size_t>(dst));
  a.count.resize(static_cast<size_t>(dst));
  a.offset.resize(static_cast<size_t>(dst));
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  double halfWidth = kSupport;
  double argScale = 1;
  if (scale > 1) {
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  std::vector<double> w;
  for (int x = 0; x < dst; x++) {
    // Pixel centres sit at half coordinates, hence the two shifts by 0.5. Enlarging 2 to 4 puts x
    // = 0 at -0.25 and x = 3 at 1.25, symmetric about the source's middle.
    const double center = (x + 0.5) * scale - 0.5;
    int i = static_cast<int>(std::floor(center - halfWidth));
    int j = static_cast<int>(std::ceil(center + halfWidth));
    i = std::max(i, 0);
    j = std::min(j, src);
    if (j < i) j = i;
    w.assign(static_cast<size_t>(j - i), 0.0);
    double total = 0;
    int lo = -1, hi = -1;
    for (int c = i; c < j; c++) {
      const double t = std::fabs((center - c) * argScale);
      if (t >= kSupport) continue;
      const double k = CatmullRom(t);
      // Zero weights at either end are left out of the run. With equal sizes only the pixel at the
      // centre has weight, so the run is one pixel long and the axis copies.
      if (k == 0) continue;
      w[static_cast<size_t>(c - i)] = k;
      total += k;
      if (lo < 0) lo = c;
      hi = c;
    }
    if (lo < 0 || total == 0) {
      // No kernel weight reaches a pixel: take the nearest one.
      lo = hi = std::clamp(static_cast<int>(std::lround(center)), 0, src - 1);
      w.assign(1, 1.0);
      // i moves along with lo so that w[c - i] below reads the single weight.
      i = lo;
      total = 1;
    }
    const auto ux = static_cast<size_t>(x);
    a.first[ux] = lo;
    a.count[ux] = hi - lo + 1;
    a.offset[ux] = a.weights.size();
    // Dividing by the total makes up for weights cut off at the window's edge, so a flat area
    // keeps its value there.
    for (int c = lo; c <= hi; c++) a.weights.push_back(static_cast<float>(w[static_cast<size_t>(c - i)] / total));
    a.maxCount = std::max(a.maxCount, hi - lo + 1);
  }
  return a;
}

// Shared by all threads. The pointers lead to the caller's objects, which must outlive every band.
struct job {
  const Image* src;
  int wx, wy, cw, ch;  // the source window
  Image* dst;
  const axis* ax;
  const axis* ay;
};

// Filters one source row, counted from the window's top, into dst->W pixels of floats. The results
// are neither rounded nor clamped, because overshoot from the negative weights may still cancel in
// the vertical pass. in is scratch space for cw pixels.
template <int C>
void horizontal(const job& jb, int row, std::vector<float>& in, float* out) {
  const int cw = jb.cw;
  const uint8_t* s = jb.src->Row(jb.wy + row) + static_cast<size_t>(jb.wx) * C;
  float* p = in.data();
  for (int x = 0; x < cw; x++, s += C, p += C) {
    if constexpr (C == 4) {
      // Colour is scaled by alpha as 0..1 while alpha itself stays 0..255. Colour 200 at alpha 51
      // becomes 40, and band's factor 255 / 51 = 5 brings back 200.
      const float a = s[3] * (1.0f / 255.0f);
      p[0] = s[0] * a;
      p[1] = s[1] * a;
      p[2] = s[2] * a;
      p[3] = s[3];
    } else {
      p[0] = s[0];
      p[1] = s[1];
      p[2] = s[2];
    }
  }
  const axis& ax = *jb.ax;
  const int dw = jb.dst->W;
  for (int x = 0; x < dw; x++) {
    const auto ux = static_cast<size_t>(x);
    const float* w = ax.weights.data() + ax.offset[ux];
    const float* q = in.data() + static_cast<size_t>(ax.first[ux]) * C;
    float acc[C] = {};
    for (int k = 0; k < ax.count[ux]; k++, q += C)
      for (int c = 0; c < C; c++) acc[c] += w[k] * q[c];
    for (int c = 0; c < C; c++) out[static_cast<size_t>(x) * C + c] = acc[c];
  }
}

inline uint8_t clampByte(float v) {
  // Written as a negation so that NaN also gives 0 rather than reaching the integer cast.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

// Produces output rows [y0, y1). Each call owns its ring and scratch, so bands need no locks;
// source rows near a boundary may be filtered by both neighbours.
template <int C>
void band(const job& jb, int y0, int y1) {
  const axis& ay = *jb.ay;
  const int dw = jb.dst->W;
  const size_t rowLen = static_cast<size_t>(dw) * C;
  const int cap = ay.maxCount;
  std::vector<float> ring(rowLen * static_cast<size_t>(cap));
  // -1 matches no row number, so the first use of a slot filters its row.
  std::vector<int> held(static_cast<size_t>(cap), -1);
  std::vector<float> in(static_cast<size_t>(jb.cw) * C);
  std::vector<float> acc(rowLen);
  for (int y = y0; y < y1; y++) {
    const auto uy = static_cast<size_t>(y);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ay.weights.data() + ay.offset[uy];
    for (int k = 0; k < ay.count[uy]; k++) {
      const int r = ay.first[uy] + k;
      // A run holds at most cap consecutive rows, so its rows land in different slots. With cap 4,
      // rows 3 to 6 use slots 3, 0, 1 and 2; moving on to rows 4 to 7 filters only row 7, over row
      // 3.
      const auto slot = static_cast<size_t>(r % cap);
      float* hr = ring.data() + slot * rowLen;
      if (held[slot] != r) {
        horizontal<C>(jb, r, in, hr);
        held[slot] = r;
      }
      const float wk = w[k];
      float* a = acc.data();
      for (size_t i = 0; i < rowLen; i++) a[i] += wk * hr[i];
    }
    uint8_t* out = jb.dst->Row(y);
    if constexpr (C == 3) {
      for (size_t i = 0; i < rowLen; i++) out[i] = clampByte(acc[i]);
    } else {
      for (int x = 0; x < dw; x++) {
        const float* p = acc.data() + static_cast<size_t>(x) * 4;
        uint8_t* o = out + static_cast<size_t>(x) * 4;
        const uint8_t a = clampByte(p[3]);
        // Alpha that rounds to 0 leaves no usable colour. Past this test p[3] is at least about
        // 0.5, so the division below cannot be by zero.
        if (a == 0) {
          o[0] = o[1] = o[2] = o[3] = 0;
          continue;
        }
        const float inv = 255.0f / p[3];
        o[0] = clampByte(p[0] * inv);
        o[1] = clampByte(p[1] * inv);
        o[2] = clampByte(p[2] * inv);
        o[3] = a;
      }
    }
  }
}

}  // namespace

Image ResizeWindow(const Image& src, int x, int y, int cw, int ch, int w, int h, int threads) {
  if (x < 0 || y < 0 || cw <= 0 || ch <= 0 || x + cw > src.W || y + ch > src.H) {
    throw Errorf("scale window {}x{} at {},{} is outside the {}x{} image", cw, ch, x, y, src.W, src.H);
  }
  Image dst(w, h, src.Channels);
  const axis ax = makeAxis(w, cw);
  const axis ay = makeAxis(h, ch);
  const job jb{&src, x, y, cw, ch, &dst, &ax, &ay};
  // Threads only pay off on pictures of some size.
  const int64_t work = static_cast<int64_t>(w) * h + static_cast<int64_t>(cw) * ch;
  int n = std::clamp(threads, 1, 16);
  // For example, 400x300 to 400x300 counts 240000 pixels, under the limit of 262144, and stays on
  // one thread.
  if (work < 256 * 1024) n = 1;
  // No more bands than rows, so that no thread gets an empty band.
  n = std::min(n, h);
  auto run = [&](int y0, int y1) {
    if (src.Channels == 4)
      band<4>(jb, y0, y1);
    else
      band<3>(jb, y0, y1);
  };
  if (n == 1) {
    run(0, h);
    return dst;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < n; i++) {
    // The product is taken in 64 bits before dividing, and each band ends where the next begins:
    // 10 rows over 3 threads give 0-3, 3-6 and 6-10.
    const int y0 = static_cast<int>(static_cast<int64_t>(h) * i / n);
    const int y1 = static_cast<int>(static_cast<int64_t>(h) * (i + 1) / n);
    pool.emplace_back(run, y0, y1);
  }
  // The threads write into dst and read jb and both axes, all locals here, so they must finish
  // before the return.
  for (auto& t : pool) t.join();
  return dst;
}

}  // namespace vux::imaging
