// Pieces shared by the codec files of the package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "imaging/imaging.h"

namespace vux::imaging::detail {

// Bytes from memory or from an open file. Codec callbacks call it from C
// code, so it never throws: a failed read is remembered and reads as the end
// of the data.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  explicit Reader(FILE* f) : file_(f) {}

  // Reads up to n bytes; fewer only at the end of the data or on an error.
  size_t Read(void* buf, size_t n);
  // The text of a read error, or "".
  const std::string& IOError() const { return ioError_; }
  FILE* File() const { return file_; }
  std::string_view Data() const { return data_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  FILE* file_ = nullptr;
  std::string ioError_;
};

Image decodePNG(Reader& r, const DecodeOptions& opts);
Image decodeJPEG(Reader& r, const DecodeOptions& opts);
Image decodeWebP(std::string_view data, const DecodeOptions& opts);
// The size from the first bytes of a WebP file, checked against the limits.
Image webpHeader(std::string_view head, const DecodeOptions& opts);
Image decodeGIF(Reader& r, const DecodeOptions& opts);

// The header-only result: W and H set, no pixels.
Image headerOnly(int w, int h, int channels);

}  // namespace vux::imaging::detail
