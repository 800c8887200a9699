// HEIF/HEIC photos: recognised by their first bytes and converted to JPEG or
// PNG by libheif's command-line decoder (`heif-dec`, else `heif-convert`),
// found on PATH at every call, so that they reach the rest of the program as
// ordinary stills.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace vux::heif {

// The fixed first sentence of the error when no decoder is installed
// ("HEIF transcoding not available on this platform"); the full message
// wraps it with the install advice.
extern const errors::Sentinel ErrUnavailable;

// Whether the file's first bytes mark it as HEIF: "ftyp" at offset 4 and a
// HEIF major brand at 8, or a compatible brand heic/mif1/heix in a 4-byte
// slot from offset 16. An empty or short file is simply not HEIF; open and
// read errors are thrown.
bool IsHEIF(const std::string& path);
// The same test on bytes already read (up to 32 are examined).
bool isHEIFHeader(std::string_view head);

// The decoder to run, as a full path.
std::string Decoder();

// Converts into a new temporary file ("vux-heif-*.jpg" / "vux-heif-*.png"
// in the temporary directory) that the caller removes. Not cancellable.
std::string ToJPEG(const std::string& path, int quality);
std::string ToPNG(const std::string& path);
// Converts into the given path; ending the context kills the decoder.
void ToJPEGFile(const Context& ctx, const std::string& src, const std::string& dst, int quality);

// The decoder's arguments after its path (quality outside 1..100 is 100).
// The files are given by absolute path, so that no name reads as an
// option.
std::vector<std::string> jpegCommand(const std::string& src, const std::string& dst, int quality);
std::vector<std::string> pngCommand(const std::string& src, const std::string& dst);

}  // namespace vux::heif
