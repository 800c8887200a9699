// The JPEG segment walk and the EXIF directory reader accept any bytes: they
// answer an orientation of 0 to 8 and never read past what they were given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/imaging.h"

using namespace vux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string copy(reinterpret_cast<const char*>(data), size);
  int a = imaging::jpegOrientation(copy);
  int b = imaging::exifOrientation(copy);
  // The same bytes behind a JPEG start and one APP1 segment.
  if (size <= 0xFFFF - 2) {
    std::string jpeg = "\xFF\xD8\xFF\xE1";
    jpeg += static_cast<char>((size + 2) >> 8);
    jpeg += static_cast<char>((size + 2) & 0xFF);
    jpeg += copy;
    int c = imaging::jpegOrientation(jpeg);
    if (c != b) abort();
  }
  if (a < 0 || a > 8 || b < 0 || b > 8) abort();
  return 0;
}
