// The EXIF orientation of a JPEG: a walk over its marker segments to the
// first APP1 block that is EXIF and holds an Orientation entry.
#include <cstdint>
#include <string_view>

#include "imaging/imaging.h"

namespace vux::imaging {

namespace {

// Builds the value from single bytes, so host byte order and alignment don't matter: 01 12 gives
// 0x0112 big-endian and 0x1201 little-endian. It checks no bounds; callers must make sure off + 2
// fits in b.
uint16_t read16(std::string_view b, size_t off, bool little) {
  auto a = static_cast<uint8_t>(b[off]);
  auto c = static_cast<uint8_t>(b[off + 1]);
  return little ? static_cast<uint16_t>(a | (c << 8)) : static_cast<uint16_t>((a << 8) | c);
}

// The first two bytes land in hi, but in little-endian data they are the low half, hence the
// swapped shift.
uint32_t read32(std::string_view b, size_t off, bool little) {
  uint32_t hi = read16(b, off, little);
  uint32_t lo = read16(b, off + 2, little);
  return little ? (lo << 16) | hi : (hi << 16) | lo;
}

}  // namespace

int exifOrientation(std::string_view payload) {
  if (payload.size() < 6 || payload.substr(0, 4) != "Exif" || payload[4] != 0 || payload[5] != 0) return 0;
  std::string_view tiff = payload.substr(6);
  if (tiff.size() < 8) return 0;
  bool little;
  if (tiff.substr(0, 2) == "II") {
    little = true;
  } else if (tiff.substr(0, 2) == "MM") {
    little = false;
  } else {
    return 0;
  }
  // Held in 64 bits so that ifd + 2 cannot wrap for an offset near 2^32. An offset below 8 would
  // point into the TIFF header itself.
  uint64_t ifd = read32(tiff, 4, little);
  if (ifd < 8 || ifd + 2 > tiff.size()) return 0;
  uint64_t count = read16(tiff, ifd, little);
  for (uint64_t i = 0; i < count; ++i) {
    // Entries follow the two-byte count: with ifd = 8, entry 1 starts at 8 + 2 + 12 = 22.
    uint64_t entry = ifd + 2 + 12 * i;
    if (entry + 12 > tiff.size()) return 0;
    if (read16(tiff, entry, little) == 0x0112) {
      int v = read16(tiff, entry + 8, little);
      return v >= 1 && v <= 8 ? v : 0;
    }
  }
  return 0;
}

int jpegOrientation(std::string_view data) {
  if (data.size() < 4 || static_cast<uint8_t>(data[0]) != 0xFF || static_cast<uint8_t>(data[1]) != 0xD8) return 0;
  size_t off = 2;
  while (off + 4 <= data.size()) {
    if (static_cast<uint8_t>(data[off]) != 0xFF) return 0;
    auto marker = static_cast<uint8_t>(data[off + 1]);
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      off += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return 0;
    size_t len = read16(data, off + 2, false);
    // The length counts its own two bytes but not the marker, so len = 2 means an empty payload.
    size_t end = off + 2 + len;
    if (len < 2 || end > data.size()) return 0;
    if (marker == 0xE1) {
      int o = exifOrientation(data.substr(off + 4, end - (off + 4)));
      if (o != 0) return o;
    }
    off = end;
  }
  return 0;
}

}  // namespace vux::imaging
