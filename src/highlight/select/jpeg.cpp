// The JPEG reading and writing of contact sheets, on libjpeg. libjpeg reports
// errors by calling error_exit, which must not return: it jumps back to the
// setjmp of the call in progress, and the functions that set one keep no
// object with a destructor alive across it.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "highlight/select/select.h"

namespace vux::highlight {

namespace {

struct jumpingError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jumpOnError(j_common_ptr c) {
  auto* e = reinterpret_cast<jumpingError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (corrupt data that libjpeg can read past) are not failures.
void quietly(j_common_ptr, int) {}

// Reads the picture into *out (already sized by the caller after the
// header), or fills message and returns false.
bool decodeInto(const unsigned char* data, unsigned long size, RGBImage* out, char* message,
                unsigned char** rowBuf) {
  jpeg_decompress_struct d;
  jumpingError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpOnError;
  err.mgr.emit_message = quietly;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, size);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  if (d.output_components != 3) {
    std::snprintf(message, JMSG_LENGTH_MAX, "unexpected %d colour components", d.output_components);
    jpeg_destroy_decompress(&d);
    return false;
  }
  out->W = static_cast<int>(d.output_width);
  out->H = static_cast<int>(d.output_height);
  // The caller owns the buffer (freed after a jump too).
  *rowBuf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(out->W) * static_cast<size_t>(out->H) * 3));
  if (*rowBuf == nullptr) {
    std::snprintf(message, JMSG_LENGTH_MAX, "out of memory");
    jpeg_destroy_decompress(&d);
    return false;
  }
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = *rowBuf + static_cast<size_t>(d.output_scanline) * static_cast<size_t>(out->W) * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

bool encodeInto(const RGBImage* img, int quality, unsigned char** mem, unsigned long* size, char* message) {
  jpeg_compress_struct c;
  jumpingError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpOnError;
  err.mgr.emit_message = quietly;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, mem, size);
  c.image_width = static_cast<JDIMENSION>(img->W);
  c.image_height = static_cast<JDIMENSION>(img->H);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(img->Pix.data()) +
                   static_cast<size_t>(c.next_scanline) * static_cast<size_t>(img->W) * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

RGBImage decodeJPEG(std::string_view data) {
  RGBImage img;
  char message[JMSG_LENGTH_MAX] = {};
  unsigned char* pix = nullptr;
  if (data.empty()) throw Error("not a JPEG picture: no data");
  const bool ok = decodeInto(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<unsigned long>(data.size()), &img, message, &pix);
  if (!ok) {
    std::free(pix);
    throw Error(std::string("not a JPEG picture: ") + message);
  }
  img.Pix.assign(pix, pix + static_cast<size_t>(img.W) * static_cast<size_t>(img.H) * 3);
  std::free(pix);
  return img;
}

std::string encodeJPEG(const RGBImage& img, int quality) {
  if (img.W <= 0 || img.H <= 0) throw Error("encoding JPEG: empty picture");
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = encodeInto(&img, quality, &mem, &size, message);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(mem), size);
  std::free(mem);
  if (!ok) throw Error(std::string("encoding JPEG: ") + message);
  return out;
}

RGBImage sideBySide(const std::vector<RGBImage>& frames) {
  RGBImage sheet;
  for (const RGBImage& f : frames) {
    sheet.W += f.W;
    sheet.H = std::max(sheet.H, f.H);
  }
  sheet.Pix.assign(static_cast<size_t>(sheet.W) * static_cast<size_t>(sheet.H) * 3, 0);
  size_t left = 0;
  for (const RGBImage& f : frames) {
    const size_t rowBytes = static_cast<size_t>(f.W) * 3;
    for (int y = 0; y < f.H; y++) {
      std::memcpy(sheet.Pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(sheet.W) + left) * 3,
                  f.Pix.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    left += static_cast<size_t>(f.W);
  }
  return sheet;
}

}  // namespace vux::highlight
