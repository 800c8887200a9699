// The header readers (the format sniffers, the HEIF brand test and every
// codec's header step) accept any bytes: they answer or refuse, within the
// side and pixel limits, and never read past what they were given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "heif/heif.h"
#include "imaging/imaging.h"

using namespace vux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies of exactly the given length, so that the sanitizer sees any read
  // beyond it.
  std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view bytes(copy);
  imaging::Format f = imaging::Sniff(bytes);
  heif::isHEIFHeader(bytes);
  imaging::DecodeOptions opts;
  opts.headerOnly = true;
  try {
    imaging::Decoded d = imaging::Decode(bytes, opts);
    if (d.format != f) abort();
    if (d.image.W <= 0 || d.image.H <= 0) abort();
    if (d.image.W > imaging::MaxSide(f) || d.image.H > imaging::MaxSide(f)) abort();
    if (static_cast<int64_t>(d.image.W) * d.image.H > imaging::kMaxPixels) abort();
  } catch (const Error&) {
  }
  return 0;
}
