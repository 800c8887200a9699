// The JPEG reading and writing of contact sheets, on the imaging package's
// codec.
#include <algorithm>
#include <cstring>
#include <utility>

#include "highlight/select/select.h"
#include "imaging/imaging.h"

namespace vux::highlight {

// Converts between JPEG data and RGBImage, and joins several images into one sheet. Pixels are
// three bytes each in rows without padding, and the offset arithmetic in sideBySide depends on
// that layout. Codec errors are wrapped with a text naming the operation that failed.
RGBImage decodeJPEG(std::string_view data) {
  if (data.empty()) throw Error("not a JPEG picture: no data");
  imaging::Decoded d;
  try {
    // Thrown inside the try, so a wrong format gets the same prefix as a decoding failure.
    if (imaging::Sniff(data.substr(0, 32)) != imaging::Format::JPEG) throw Error("not a JPEG file");
    d = imaging::Decode(data);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "not a JPEG picture");
  }
  RGBImage img;
  img.W = d.image.W;
  img.H = d.image.H;
  img.Pix = std::move(d.image.Pix);
  return img;
}

std::string encodeJPEG(const RGBImage& img, int quality) {
  // This also rejects the 0 by 0 sheet that sideBySide returns for an empty list.
  if (img.W <= 0 || img.H <= 0) throw Error("encoding JPEG: empty picture");
  imaging::Image pic;
  pic.W = img.W;
  pic.H = img.H;
  pic.Channels = 3;
  pic.Pix = img.Pix;
  try {
    return imaging::EncodeJPEG(pic, quality);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "encoding JPEG");
  }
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
      // The target skips y full sheet rows plus the frames already placed: with two 480-wide
      // frames, row 1 of the second starts at (1 * 960 + 480) * 3 = 4320.
      std::memcpy(sheet.Pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(sheet.W) + left) * 3,
                  f.Pix.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    left += static_cast<size_t>(f.W);
  }
  return sheet;
}

}  // namespace vux::highlight
