// The first frame of a GIF through giflib; later frames are never read.
#include <gif_lib.h>

#include <vector>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace vux::imaging {

namespace {

// Called back by giflib, with UserData holding the Reader given to DGifOpen. A short count is how
// giflib learns of the end of the data or a failed read.
int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* r = static_cast<detail::Reader*>(g->UserData);
  return n <= 0 ? 0 : static_cast<int>(r->Read(buf, static_cast<size_t>(n)));
}

// GifErrorString returns null for a code it doesn't know, and a std::string must not be built from
// null.
std::string gifError(int code) {
  const char* s = GifErrorString(code);
  return s ? s : "error";
}

// Closes the decoder on every way out of decodeGIF, throws included. g stays null when the open
// failed, and then there is nothing to close.
struct gifCloser {
  GifFileType* g = nullptr;
  ~gifCloser() {
    int err = 0;
    if (g) DGifCloseFile(g, &err);
  }
};

}  // namespace

namespace detail {

Image decodeGIF(Reader& r, const DecodeOptions& opts) {
  int err = 0;
  gifCloser gc;
  gc.g = DGifOpen(&r, gifRead, &err);
  if (!gc.g) throw Errorf("gif: {}", gifError(err));
  GifFileType* g = gc.g;
  CheckSize(Format::GIF, g->SWidth, g->SHeight, opts.maxPixels);
  // Lives outside the loop because the graphics control block comes in a record before the image
  // it applies to.
  int transparent = NO_TRANSPARENT_COLOR;
  while (true) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) throw Errorf("gif: {}", gifError(g->Error));
    if (type == TERMINATE_RECORD_TYPE) throw Error("gif: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) throw Errorf("gif: {}", gifError(g->Error));
      // ext[0] is the length of the sub-block and its data starts at ext + 1; the control block
      // needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read until giflib returns null, or the next record type
      // would be read from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) throw Errorf("gif: {}", gifError(g->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) throw Errorf("gif: {}", gifError(g->Error));
    const GifImageDesc& d = g->Image;
    // The result has the size of the frame, not of the screen: a 10x10 frame at 5,5 on a 20x20
    // screen gives a 10x10 picture. The position is only checked, never applied.
    if (d.Left < 0 || d.Top < 0 || d.Left + d.Width > g->SWidth || d.Top + d.Height > g->SHeight) {
      throw Error("gif: frame bounds larger than image bounds");
    }
    CheckSize(Format::GIF, d.Width, d.Height, opts.maxPixels);
    // The frame's own color table wins over the one shared by the file.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cmap) throw Error("gif: no color table");
    const bool alpha = transparent != NO_TRANSPARENT_COLOR;
    if (opts.headerOnly) return headerOnly(d.Width, d.Height, alpha ? 4 : 3);
    Image img(d.Width, d.Height, alpha ? 4 : 3);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto put = [&](int y) {
      uint8_t* out = img.Row(y);
      for (int x = 0; x < d.Width; x++) {
        const int idx = line[static_cast<size_t>(x)];
        // Checked before the lookup: index 200 in a table of 128 colors would read past its end.
        if (idx >= cmap->ColorCount) throw Error("gif: invalid pixel value");
        const GifColorType& c = cmap->Colors[idx];
        uint8_t* p = out + static_cast<size_t>(x) * static_cast<size_t>(img.Channels);
        // Transparent pixels become all zero, so the color stored in the table for that index
        // never shows up in the result.
        const bool clear = alpha && idx == transparent;
        p[0] = clear ? 0 : c.Red;
        p[1] = clear ? 0 : c.Green;
        p[2] = clear ? 0 : c.Blue;
        if (alpha) p[3] = clear ? 0 : 255;
      }
    };
    auto readLine = [&](int y) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) throw Errorf("gif: {}", gifError(g->Error));
      put(y);
    };
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9, so each row is filled once.
    if (d.Interlace) {
      static const int start[4] = {0, 4, 2, 1};
      static const int step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < d.Height; y += step[pass]) readLine(y);
    } else {
      for (int y = 0; y < d.Height; y++) readLine(y);
    }
    return img;
  }
}

}  // namespace detail

}  // namespace vux::imaging
