// Formats, limits, the picture type, flattening, cropping and the decode and
// encode entry points.
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace vux::imaging {

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::PNG:
      return "png";
    case Format::JPEG:
      return "jpeg";
    case Format::WebP:
      return "webp";
    case Format::GIF:
      return "gif";
    default:
      return "";
  }
}

Format Sniff(std::string_view h) {
  if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::PNG;
  if (h.size() >= 3 && h.substr(0, 3) == "\xFF\xD8\xFF") return Format::JPEG;
  // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are left out of the
  // comparison.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return Format::WebP;
  if (h.size() >= 6 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return Format::GIF;
  return Format::Unknown;
}

// The default covers Format::Unknown, which the Image constructor passes when it has no codec to
// ask about.
int64_t MaxSide(Format f) {
  switch (f) {
    case Format::PNG:
      return 1'000'000;  // libpng's own default user limit
    case Format::JPEG:
      return 65'500;
    case Format::WebP:
      return 16'383;
    case Format::GIF:
      return 65'535;
    default:
      return 1'000'000;
  }
}

// The sides are bounded before they are multiplied: at 1,000,000 each at most, w * h stays within
// 10^12 and cannot overflow 64 bits.
void CheckSize(Format f, int64_t w, int64_t h, int64_t maxPixels) {
  if (w <= 0 || h <= 0) throw Errorf("image has no size ({}x{})", w, h);
  const int64_t side = MaxSide(f);
  if (w > side || h > side) {
    throw Errorf("image is {}x{}, beyond the {} limit of {} pixels per side", w, h, FormatName(f), side);
  }
  if (w * h > maxPixels) {
    throw Errorf("image is {}x{} ({:.1f} megapixels), over the limit of {} megapixels", w, h,
                 static_cast<double>(w * h) / 1e6, maxPixels / 1'000'000);
  }
}

// The check runs before the casts, since a negative side turned into size_t would ask for a huge
// buffer. channels is not checked; the caller must pass 3 or 4.
Image::Image(int w, int h, int channels) : W(w), H(h), Channels(channels) {
  CheckSize(Format::Unknown, w, h);
  Pix.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(channels), 0);
}

// Alpha is the fourth sample of each pixel, so the scan starts at 3 and steps by 4, stopping at
// the first value below 255.
bool Image::Opaque() const {
  if (Channels != 4) return true;
  for (size_t i = 3; i < Pix.size(); i += 4)
    if (Pix[i] != 255) return false;
  return true;
}

// A 3-channel picture comes back as a plain copy. Otherwise the source is read four bytes a pixel,
// and one with no size throws when out is built.
Image FlattenToWhite(const Image& img) {
  if (img.Channels == 3) return img;
  Image out(img.W, img.H, 3);
  const size_t n = static_cast<size_t>(img.W) * static_cast<size_t>(img.H);
  const uint8_t* s = img.Pix.data();
  uint8_t* d = out.Pix.data();
  for (size_t i = 0; i < n; i++, s += 4, d += 3) {
    const unsigned a = s[3];
    // source over white: c*a + 255*(1-a), rounded
    for (int k = 0; k < 3; k++) d[k] = static_cast<uint8_t>((s[k] * a + 255u * (255u - a) + 127u) / 255u);
  }
  return out;
}

Image Crop(const Image& img, int x, int y, int w, int h) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > img.W || y + h > img.H) {
    throw Errorf("crop window {}x{} at {},{} is outside the {}x{} image", w, h, x, y, img.W, img.H);
  }
  Image out(w, h, img.Channels);
  // The stride of the window, not of the source: each copy takes w pixels, starting x pixels into
  // the source row.
  const size_t n = out.Stride();
  for (int r = 0; r < h; r++) {
    std::memcpy(out.Row(r), img.Row(y + r) + static_cast<size_t>(x) * static_cast<size_t>(img.Channels), n);
  }
  return out;
}

namespace detail {

size_t Reader::Read(void* buf, size_t n) {
  if (file_) {
    size_t got = std::fread(buf, 1, n, file_);
    // errno is taken right after the failed read, and only the first error is kept. Callers see a
    // short count and can ask IOError() for the cause.
    if (got < n && std::ferror(file_) && ioError_.empty()) ioError_ = base::ErrnoText(errno);
    return got;
  }
  // pos_ never passes the end of the data, so the subtraction cannot wrap; at the end it yields 0
  // bytes.
  size_t got = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, got);
  pos_ += got;
  return got;
}

Image headerOnly(int w, int h, int channels) {
  // Default-constructed so that Pix stays empty. Row() must not be used to reach pixels on such a
  // picture.
  Image img;
  img.W = w;
  img.H = h;
  img.Channels = channels;
  return img;
}

}  // namespace detail

namespace {

// WebP is not served here because its decoder takes the whole data instead of a Reader; both
// callers branch off for it first. Unknown ends in the throw.
Image decodeWith(detail::Reader& r, Format f, const DecodeOptions& opts) {
  switch (f) {
    case Format::PNG:
      return detail::decodePNG(r, opts);
    case Format::JPEG:
      return detail::decodeJPEG(r, opts);
    case Format::GIF:
      return detail::decodeGIF(r, opts);
    default:
      throw Error("unknown image format");
  }
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

Decoded Decode(std::string_view data, const DecodeOptions& opts) {
  Decoded d;
  // 32 bytes are more than the longest signature needs, which is 12.
  d.format = Sniff(data.substr(0, 32));
  if (d.format == Format::WebP) {
    d.image = detail::decodeWebP(data, opts);
    return d;
  }
  detail::Reader r(data);
  d.image = decodeWith(r, d.format, opts);
  return d;
}

Image DecodeFile(const std::string& path, Format f, const DecodeOptions& opts) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw base::PathError("open", path, errno);
  if (f == Format::WebP) {
    // The size is checked from the first bytes before the file is read whole.
    std::string head(4096, '\0');
    // Cut to what was really read, so a file shorter than 4096 bytes doesn't pass padding zeros to
    // the header parser.
    head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    Image h = detail::webpHeader(head, opts);
    if (opts.headerOnly) return h;
    // Reads again from the path, so the bytes already consumed from file don't matter.
    return detail::decodeWebP(base::ReadFile(path), opts);
  }
  // setvbuf must come before the first read on the stream, which holds here because the WebP
  // branch has already returned.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  detail::Reader r(file.get());
  return decodeWith(r, f, opts);
}

// quality matters to JPEG only. GIF can be decoded but not written, so it throws like Unknown.
std::string Encode(const Image& img, Format f, int quality) {
  switch (f) {
    case Format::PNG:
      return EncodePNG(img);
    case Format::JPEG:
      return EncodeJPEG(img, quality);
    case Format::WebP:
      return EncodeWebPLossless(img);
    default:
      throw Error("no encoder for this format");
  }
}

}  // namespace vux::imaging
