// JPEG through libjpeg-turbo. Errors leave libjpeg by longjmp: the functions
// that hold a setjmp keep no object with a destructor in their own frame.
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace vux::imaging {

namespace {

// More scans than any real progressive file uses: a crafted file with
// thousands of tiny scans would otherwise keep the decoder busy for minutes.
constexpr int kMaxScans = 500;

struct jpegErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 32];
};

[[noreturn]] void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  longjmp(e->jump, 1);
}

void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  jpegFail(c);
}

void jpegEmit(j_common_ptr c, int level) {
  if (level >= 0) return;
  // A file cut short is an error, as in every strict decoder, not a picture
  // filled with grey; other warnings (extraneous bytes) are tolerated.
  if (c->err->msg_code == JWRN_JPEG_EOF) {
    auto* e = reinterpret_cast<jpegErr*>(c->err);
    std::snprintf(e->message, sizeof e->message, "unexpected EOF");
    jpegFail(c);
  }
  c->err->num_warnings++;
}

void jpegProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<jpegErr*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxScans);
    jpegFail(c);
  }
}

// The source: libjpeg's own stdio and memory managers.
struct decodeSetup {
  jpeg_decompress_struct cinfo;
  jpegErr err;
  jpeg_progress_mgr progress;
};

bool readHeader(decodeSetup* s, detail::Reader* r) {
  if (setjmp(s->err.jump)) return false;
  if (r->File()) {
    jpeg_stdio_src(&s->cinfo, r->File());
  } else {
    std::string_view d = r->Data();
    if (d.empty()) {
      std::snprintf(s->err.message, sizeof s->err.message, "unexpected EOF");
      return false;
    }
    jpeg_mem_src(&s->cinfo, reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned long>(d.size()));
  }
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool startDecompress(decodeSetup* s, bool* cmyk) {
  if (setjmp(s->err.jump)) return false;
  const J_COLOR_SPACE cs = s->cinfo.jpeg_color_space;
  *cmyk = cs == JCS_CMYK || cs == JCS_YCCK;
  s->cinfo.out_color_space = *cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s->cinfo);
  return true;
}

// CMYK rows go through row (4 bytes a pixel) and are made RGB. Files with an
// Adobe marker store inverted ink values, as Photoshop writes them.
bool readScanlines(decodeSetup* s, Image* img, bool cmyk, uint8_t* row) {
  if (setjmp(s->err.jump)) return false;
  const bool inverted = s->cinfo.saw_Adobe_marker;
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    const int y = static_cast<int>(s->cinfo.output_scanline);
    JSAMPROW dst = cmyk ? row : img->Row(y);
    jpeg_read_scanlines(&s->cinfo, &dst, 1);
    if (!cmyk) continue;
    uint8_t* out = img->Row(y);
    for (int x = 0; x < img->W; x++) {
      const uint8_t* p = row + 4 * x;
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; c++) {
        const unsigned v = inverted ? p[c] : 255u - p[c];
        out[3 * x + c] = static_cast<uint8_t>((v * k + 127u) / 255u);
      }
    }
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

struct decompressGuard {
  decodeSetup* s;
  ~decompressGuard() { jpeg_destroy_decompress(&s->cinfo); }
};

struct encodeSetup {
  jpeg_compress_struct cinfo;
  jpegErr err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool compressAll(encodeSetup* s, const Image* img, int quality) {
  if (setjmp(s->err.jump)) return false;
  jpeg_mem_dest(&s->cinfo, &s->buf, &s->size);
  s->cinfo.image_width = static_cast<JDIMENSION>(img->W);
  s->cinfo.image_height = static_cast<JDIMENSION>(img->H);
  s->cinfo.input_components = img->Channels;
  s->cinfo.in_color_space = img->Channels == 4 ? JCS_EXT_RGBX : JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img->Row(static_cast<int>(s->cinfo.next_scanline)));
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

struct compressGuard {
  encodeSetup* s;
  ~compressGuard() {
    jpeg_destroy_compress(&s->cinfo);
    std::free(s->buf);
  }
};

}  // namespace

namespace detail {

Image decodeJPEG(Reader& r, const DecodeOptions& opts) {
  auto s = std::make_unique<decodeSetup>();
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpegErrorExit;
  s->err.pub.emit_message = jpegEmit;
  std::snprintf(s->err.message, sizeof s->err.message, "invalid JPEG format");
  jpeg_create_decompress(&s->cinfo);
  decompressGuard guard{s.get()};
  s->progress.progress_monitor = jpegProgress;
  s->cinfo.progress = &s->progress;
  if (!readHeader(s.get(), &r)) throw Errorf("jpeg: {}", s->err.message);
  CheckSize(Format::JPEG, s->cinfo.image_width, s->cinfo.image_height, opts.maxPixels);
  if (opts.headerOnly) return headerOnly(static_cast<int>(s->cinfo.image_width), static_cast<int>(s->cinfo.image_height), 3);
  bool cmyk = false;
  if (!startDecompress(s.get(), &cmyk)) throw Errorf("jpeg: {}", s->err.message);
  Image img(static_cast<int>(s->cinfo.output_width), static_cast<int>(s->cinfo.output_height), 3);
  std::vector<uint8_t> row(cmyk ? static_cast<size_t>(img.W) * 4 : 0);
  if (!readScanlines(s.get(), &img, cmyk, row.data())) {
    if (!r.IOError().empty()) throw Errorf("jpeg: {}", r.IOError());
    throw Errorf("jpeg: {}", s->err.message);
  }
  return img;
}

}  // namespace detail

std::string EncodeJPEG(const Image& img, int quality) {
  CheckSize(Format::JPEG, img.W, img.H);
  if (quality < 1 || quality > 100) throw Errorf("jpeg: quality {} is outside 1..100", quality);
  auto s = std::make_unique<encodeSetup>();
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpegErrorExit;
  jpeg_create_compress(&s->cinfo);
  compressGuard guard{s.get()};
  if (!compressAll(s.get(), &img, quality)) throw Errorf("jpeg: {}", s->err.message);
  return std::string(reinterpret_cast<const char*>(s->buf), s->size);
}

}  // namespace vux::imaging
