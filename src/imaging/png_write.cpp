// The PNG encoder. Rows are filtered with the usual adaptive choice (the
// filter whose bytes, read as signed, sum to the least) and compressed with
// zlib (see compressSlice), in independent slices on several threads: each
// slice is primed with the 32 KiB of filtered data before it and ends on a
// byte boundary, so the slices join into one zlib stream (with the Adler-32
// of the whole), as a single compressor would have written it save for the
// block boundaries. A 12-megapixel photo then compresses in a fraction of
// the time one thread takes, at about the same size.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "imaging/imaging.h"

namespace vux::imaging {

namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kSliceBytes = 1 << 20;  // filtered bytes per slice

inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The bytes read as signed, summed by magnitude: the usual measure of how
// well a filtered row will compress.
uint32_t cost(const uint8_t* v, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v[i])));
  return sum;
}

// The raw bytes of row y in the written layout (RGB drops a fourth channel).
struct rowSource {
  const Image* img;
  bool dropAlpha;
  size_t rowBytes;

  const uint8_t* get(int y, std::vector<uint8_t>& scratch) const {
    if (!dropAlpha) return img->Row(y);
    scratch.resize(rowBytes);
    const uint8_t* s = img->Row(y);
    for (int x = 0; x < img->W; x++)
      for (int c = 0; c < 3; c++) scratch[static_cast<size_t>(x) * 3 + c] = s[static_cast<size_t>(x) * 4 + c];
    return scratch.data();
  }
};

// Appends rows [y0, y1) filtered: a filter byte then the row. Each filter
// is its own loop over the row, so that the compiler can vectorise it.
void filterRows(const rowSource& src, int bpp, int y0, int y1, std::vector<uint8_t>& out) {
  const size_t n = src.rowBytes;
  const auto b = static_cast<size_t>(bpp);
  std::vector<uint8_t> prevScratch, curScratch, zero(n, 0);
  std::vector<uint8_t> cand[5];
  for (auto& c : cand) c.resize(n);
  for (int y = y0; y < y1; y++) {
    const uint8_t* cur = src.get(y, curScratch);
    const uint8_t* up = y > 0 ? src.get(y - 1, prevScratch) : zero.data();
    uint8_t* sub = cand[1].data();
    uint8_t* upf = cand[2].data();
    uint8_t* avg = cand[3].data();
    uint8_t* pae = cand[4].data();
    for (size_t i = 0; i < b; i++) {
      sub[i] = cur[i];
      avg[i] = static_cast<uint8_t>(cur[i] - (up[i] >> 1));
      pae[i] = static_cast<uint8_t>(cur[i] - up[i]);
    }
    for (size_t i = b; i < n; i++) sub[i] = static_cast<uint8_t>(cur[i] - cur[i - b]);
    for (size_t i = 0; i < n; i++) upf[i] = static_cast<uint8_t>(cur[i] - up[i]);
    for (size_t i = b; i < n; i++) avg[i] = static_cast<uint8_t>(cur[i] - ((cur[i - b] + up[i]) >> 1));
    for (size_t i = b; i < n; i++) pae[i] = static_cast<uint8_t>(cur[i] - paeth(cur[i - b], up[i], up[i - b]));
    const uint8_t* rows[5] = {cur, sub, upf, avg, pae};
    int best = 0;
    uint32_t bestCost = cost(cur, n);
    for (int f = 1; f < 5; f++) {
      const uint32_t c = cost(rows[f], n);
      if (c < bestCost) {
        best = f;
        bestCost = c;
      }
    }
    out.push_back(static_cast<uint8_t>(best));
    out.insert(out.end(), rows[best], rows[best] + n);
  }
}

struct slice {
  int y0 = 0, y1 = 0;
  std::vector<uint8_t> deflated;
  uLong adler = 1;
  size_t length = 0;  // filtered bytes
  bool failed = false;
};

// Deflates data (primed with dict) at a level and strategy into out; false
// when zlib fails.
bool deflateWith(const std::vector<uint8_t>& data, const std::vector<uint8_t>& dict, int level, int strategy,
                 bool last, std::vector<uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  if (!dict.empty()) deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

// Whether the slice's data is worth a search for matches further back
// (drawings, screens, repeated texture) rather than runs alone: four pieces
// of 16 KiB from across the slice, compressed both ways, decide.
bool matchesPay(const std::vector<uint8_t>& data) {
  constexpr size_t kPiece = 16384, kPieces = 4;
  std::vector<uint8_t> sample;
  if (data.size() <= kPiece * kPieces) {
    sample = data;
  } else {
    const size_t step = (data.size() - kPiece) / (kPieces - 1);
    for (size_t i = 0; i < kPieces; i++) {
      const auto at = data.begin() + static_cast<std::ptrdiff_t>(i * step);
      sample.insert(sample.end(), at, at + static_cast<std::ptrdiff_t>(kPiece));
    }
  }
  std::vector<uint8_t> runs, matched;
  if (!deflateWith(sample, {}, Z_DEFAULT_COMPRESSION, Z_RLE, true, runs) ||
      !deflateWith(sample, {}, Z_DEFAULT_COMPRESSION, Z_FILTERED, true, matched)) {
    return true;
  }
  return matched.size() * 100 < runs.size() * 97;
}

// A slice is compressed as runs (Z_RLE) unless a sample shows that matches
// pay: on photographs, whose filtered rows hold few long repeats, runs come
// out as small as the default level's search for matches at a fifth of its
// time.
void compressSlice(const rowSource& src, int bpp, slice& s, bool last) {
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(s.y1 - s.y0) * (src.rowBytes + 1));
  filterRows(src, bpp, s.y0, s.y1, data);
  s.length = data.size();
  s.adler = adler32(1L, data.data(), static_cast<uInt>(data.size()));
  std::vector<uint8_t> dict;
  if (s.y0 > 0) {
    // The dictionary: the filtered rows just before the slice, re-made here.
    const int rows = static_cast<int>(kWindow / (src.rowBytes + 1)) + 1;
    filterRows(src, bpp, std::max(0, s.y0 - rows), s.y0, dict);
    if (dict.size() > kWindow) dict.erase(dict.begin(), dict.end() - static_cast<std::ptrdiff_t>(kWindow));
  }
  const int strategy = matchesPay(data) ? Z_FILTERED : Z_RLE;
  if (!deflateWith(data, dict, Z_DEFAULT_COMPRESSION, strategy, last, s.deflated)) s.failed = true;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void chunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  put32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.append(type, 4);
  if (n) out.append(reinterpret_cast<const char*>(data), n);
  put32(out, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(n + 4))));
}

}  // namespace

std::string EncodePNG(const Image& img, int threads) {
  CheckSize(Format::PNG, img.W, img.H);
  const bool rgb = img.Opaque();
  const int bpp = rgb ? 3 : 4;
  const rowSource src{&img, rgb && img.Channels == 4, static_cast<size_t>(img.W) * bpp};

  // Slices of whole rows, about kSliceBytes of filtered data each.
  const int rowsPer = std::max(1, static_cast<int>(kSliceBytes / (src.rowBytes + 1)));
  std::vector<slice> slices;
  for (int y = 0; y < img.H; y += rowsPer) slices.push_back({y, std::min(img.H, y + rowsPer)});
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  const int n = std::min<int>(threads, static_cast<int>(slices.size()));
  auto work = [&](int first) {
    for (size_t i = static_cast<size_t>(first); i < slices.size(); i += static_cast<size_t>(n))
      compressSlice(src, bpp, slices[i], i + 1 == slices.size());
  };
  if (n <= 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int t = 0; t < n; t++) pool.emplace_back(work, t);
    for (auto& t : pool) t.join();
  }

  uLong adler = 1;
  size_t total = 0;
  for (const slice& s : slices) {
    if (s.failed) throw Error("png: compression failed");
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.length));
    total += s.deflated.size();
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.reserve(total + 64 + 12 * slices.size());
  uint8_t ihdr[13];
  for (int i = 0; i < 4; i++) {
    ihdr[i] = static_cast<uint8_t>(static_cast<uint32_t>(img.W) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(img.H) >> (24 - 8 * i));
  }
  ihdr[8] = 8;                         // bit depth
  ihdr[9] = rgb ? 2 : 6;               // colour type: RGB or RGBA
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  chunk(out, "IHDR", ihdr, sizeof ihdr);
  // One IDAT a slice: the zlib header (deflate, 32 KiB window, default
  // level) before the first, the Adler-32 of all the data after the last.
  for (size_t i = 0; i < slices.size(); i++) {
    std::vector<uint8_t>& d = slices[i].deflated;
    if (i == 0) d.insert(d.begin(), {0x78, 0x9C});
    if (i + 1 == slices.size()) {
      for (int b = 3; b >= 0; b--) d.push_back(static_cast<uint8_t>((adler >> (8 * b)) & 0xFF));
    }
    chunk(out, "IDAT", d.data(), d.size());
    std::vector<uint8_t>().swap(d);
  }
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace vux::imaging
