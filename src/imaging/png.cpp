// PNG decoding through libpng. libpng reports errors by longjmp: the functions that
// call it keep no object with a destructor in their own frame, and the
// state that outlives a jump belongs to the caller.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace vux::imaging {

namespace {

struct pngState {
  detail::Reader* reader = nullptr;
  char message[256] = {0};
};

void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<pngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<pngState*>(png_get_io_ptr(png));
  if (st->reader->Read(data, n) != n) {
    png_error(png, st->reader->IOError().empty() ? "unexpected EOF" : st->reader->IOError().c_str());
  }
}

struct readHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~readHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Phase 1: the header only (nothing sized by it is allocated yet). Returns
// false after a libpng error.
bool readInfo(png_structp png, png_infop info, int* w, int* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *w = static_cast<int>(png_get_image_width(png, info));
  *h = static_cast<int>(png_get_image_height(png, info));
  return true;
}

// Phase 2: the transforms to 8-bit RGB or RGBA.
bool setTransforms(png_structp png, png_infop info, int* channels) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

// Phase 3: the pixels into rows the caller owns.
bool readPixels(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  (void)info;
  return true;
}

}  // namespace

namespace detail {

Image decodePNG(Reader& r, const DecodeOptions& opts) {
  pngState st;
  st.reader = &r;
  readHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!h.png) throw std::bad_alloc();
  h.info = png_create_info_struct(h.png);
  if (!h.info) throw std::bad_alloc();
  // The size is judged by CheckSize below, with its own message.
  png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(h.png, &st, pngRead);
  int w = 0, hgt = 0, channels = 0;
  if (!readInfo(h.png, h.info, &w, &hgt)) throw Errorf("png: {}", st.message);
  CheckSize(Format::PNG, w, hgt, opts.maxPixels);
  if (!setTransforms(h.png, h.info, &channels)) throw Errorf("png: {}", st.message);
  if (channels != 3 && channels != 4) throw Errorf("png: unexpected {} channels", channels);
  if (opts.headerOnly) return headerOnly(w, hgt, channels);
  Image img(w, hgt, channels);
  std::vector<png_bytep> rows(static_cast<size_t>(hgt));
  for (int y = 0; y < hgt; y++) rows[static_cast<size_t>(y)] = img.Row(y);
  if (!readPixels(h.png, h.info, rows.data())) throw Errorf("png: {}", st.message);
  return img;
}

}  // namespace detail

}  // namespace vux::imaging
