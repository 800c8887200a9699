// Photos cropped to an exact size or an aspect ratio with the window placed
// around the subject Gemini found (or a fixed heuristic placement): the
// target grammars, the prompts that ask for a missing target, the window,
// one photo and a batch into a folder.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/filepath.h"
#include "base/text.h"
#include "base/unicode.h"
#include "imagetools/imagetools.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::imagetools {

namespace fp = base::filepath;

// ---- targets ------------------------------------------------------------------------

namespace {

// Two positive base-10 integers separated by sep, or nothing.
std::optional<std::pair<int64_t, int64_t>> twoPositive(std::string_view text, char sep) {
  // Splits at each separator and keeps empty pieces, so "1x2x3" yields three parts and is refused
  // by the count below instead of being read as its first two numbers.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  int64_t v[2];
  for (int i = 0; i < 2; i++) {
    try {
      // Each part is trimmed on its own, so "1080 x 1350" is accepted. A parse error becomes an
      // empty result, which lets each caller word its own message.
      v[i] = base::Atoi64(base::TrimSpace(parts[static_cast<size_t>(i)]));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Zero is refused here because computeAspectCropDims divides by these numbers.
    if (v[i] <= 0) return std::nullopt;
  }
  return std::make_pair(v[0], v[1]);
}

}  // namespace

// Lower-casing comes first so that "1080X1350" splits at the same letter as "1080x1350". The error
// still quotes the text as the user typed it.
smartcropTarget parseSizeSpec(const std::string& text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  auto wh = twoPositive(t, 'x');
  if (!wh) throw Errorf("size must be WxH in positive pixels (e.g. 1080x1350), got {}", base::Quote(text));
  return {true, wh->first, wh->second, false};
}

// The ratio is kept as given and not reduced: 8:10 stays 8 and 10. The crop computation uses only
// the quotient, so it gives the same window as 4:5.
smartcropTarget parseAspectSpec(const std::string& text) {
  auto wh = twoPositive(base::TrimSpace(text), ':');
  if (!wh) throw Errorf("aspect must be W:H with positive integers (e.g. 4:5), got {}", base::Quote(text));
  return {false, wh->first, wh->second, false};
}

// The colon is looked for first, so text holding both a colon and an x is judged, and reported on,
// as an aspect ratio.
smartcropTarget parseTargetSpec(const std::string& text) {
  if (text.find(':') != std::string::npos) return parseAspectSpec(text);
  if (text.find_first_of("xX") != std::string::npos) return parseSizeSpec(text);
  throw Errorf("expected WxH pixels (e.g. 1080x1350) or W:H aspect (e.g. 4:5), got {}", base::Quote(text));
}

// ---- prompts ----------------------------------------------------------------------------

bool lineReader::readLine(std::string* line) {
  // Gathers one line without its newline; a line longer than the buffer is pieced together over
  // several reads. Bytes after the newline stay in buf_ for the next call, so successive questions
  // on one input must share the same reader.
  line->clear();
  while (true) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line->append(start, n);
        pos_ += n + 1;
        return true;
      }
      // No newline in what is left: keep this tail and go on to read more.
      line->append(start, len_ - pos_);
      pos_ = len_;
    }
    if (eof_) return false;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error end the line alike, and eof_ stops further reads. Text
    // gathered so far stays in the line: "4:5" without a final newline returns false but still
    // delivers "4:5", so callers must look at the line too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
}

namespace {
void ask(const std::string& question) {
  output::Stderr->write(question.data(), static_cast<std::streamsize>(question.size()));
  // The questions end without a newline, so they are flushed before the program blocks on the
  // answer.
  output::Stderr->flush();
}
}  // namespace

// An empty answer uses up one of the three attempts just as a bad one does. The answer is parsed
// before the end of input is acted on, so a last line without a newline still counts.
smartcropTarget promptSmartcropTarget(lineReader& in) {
  for (int attempt = 0; attempt < 3; attempt++) {
    ask("Target crop — pixel size (WxH, e.g. 1080x1350) or aspect ratio (W:H, e.g. 4:5): ");
    std::string line;
    const bool more = in.readLine(&line);
    const std::string answer(base::TrimSpace(line));
    if (!answer.empty()) {
      try {
        return parseTargetSpec(answer);
      } catch (const std::exception& e) {
        ask(std::string("  ") + e.what() + "\n");
      }
    }
    if (!more) break;
  }
  throw Error("no valid target given — pass --size WxH or --aspect W:H");
}

std::string promptSmartcropClue(lineReader& in) {
  ask("Clue for the subject detector (optional, Enter to skip — e.g. \"make sure faces are in the frame\"): ");
  std::string line;
  // The result is ignored on purpose: at the end of input the line is empty or holds the last
  // words typed, and both are valid clues.
  in.readLine(&line);
  return std::string(base::TrimSpace(line));
}

bool stdinIsTTY() { return ::isatty(0) == 1; }

// ---- the crop window ----------------------------------------------------------------------

std::pair<int64_t, int64_t> computeAspectCropDims(int64_t srcW, int64_t srcH, int64_t aw, int64_t ah) {
  // The products in 128 bits: ratio terms are user input of any size.
  const __int128 lhs = static_cast<__int128>(aw) * srcH;
  // Cross-multiplied comparison of aw/ah with srcW/srcH, without division. For 4000x3000 and 4:5
  // it is 12000 against 20000: the target is narrower, so the full height stays and the width
  // becomes 3000 * 4 / 5 = 2400.
  const __int128 rhs = static_cast<__int128>(ah) * srcW;
  if (lhs > rhs) {
    // The target is wider than the photo, so the full width stays: 3000x4000 at 16:9 gives 1687.5,
    // rounded to 1688. An extreme ratio could round to 0, hence the floor of one pixel.
    auto h = static_cast<int64_t>(std::round(static_cast<double>(srcW) * static_cast<double>(ah) / static_cast<double>(aw)));
    return {srcW, std::max<int64_t>(1, std::min(h, srcH))};
  }
  auto w = static_cast<int64_t>(std::round(static_cast<double>(srcH) * static_cast<double>(aw) / static_cast<double>(ah)));
  return {std::max<int64_t>(1, std::min(w, srcW)), srcH};
}

// When lo is above hi the result is hi, a case that std::clamp leaves undefined.
double clampFloat(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Offset of the window along one axis: centred on the subject, then pushed back until it covers
// the subject and stays in the photo. With src 4000, crop 2400, start 3000 and size 600, the range
// is 1200 to 1600; the centred offset 2100 becomes 1600.
int64_t placeCropAxis(double src, double crop, double start, double size) {
  const double maxOff = src - crop;
  double lo = 0, hi = maxOff;
  // Only a window at least as long as the subject can cover it. A longer subject is just centred,
  // within the photo's bounds.
  if (crop >= size) {
    lo = std::max(0.0, start + size - crop);
    hi = std::min(maxOff, start);
    // The range is empty when the subject reaches outside the photo; the whole photo is then
    // allowed again.
    if (lo > hi) {
      lo = 0;
      hi = maxOff;
    }
  }
  auto off = static_cast<int64_t>(std::round(clampFloat(start + size / 2 - crop / 2, lo, hi)));
  return std::clamp<int64_t>(off, 0, std::max<int64_t>(0, static_cast<int64_t>(maxOff)));
}

std::pair<int64_t, int64_t> placeCropWindow(int64_t srcW, int64_t srcH, int64_t cw, int64_t ch,
                                            const std::optional<media::SubjectBox>& box) {
  if (!box || !box->Found) {
    // Without a subject the window is centred across and sits near the top: 15% of the spare
    // height is left above it, so 1000 spare rows give y = 150.
    return {(srcW - cw) / 2, static_cast<int64_t>(std::round(0.15 * static_cast<double>(srcH - ch)))};
  }
  const auto W = static_cast<double>(srcW), H = static_cast<double>(srcH);
  // The box is in fractions of the photo, so it fits whatever size it was measured on. It is cut
  // at the edges: on a width of 1000, X 0.9 and W 0.3 become start 900 and length 100.
  const double sx = clampFloat(box->X * W, 0, W);
  const double sy = clampFloat(box->Y * H, 0, H);
  const double sw = std::min(box->W * W, W - sx);
  const double sh = std::min(box->H * H, H - sy);
  return {placeCropAxis(W, static_cast<double>(cw), sx, sw), placeCropAxis(H, static_cast<double>(ch), sy, sh)};
}

// ---- one photo and a batch ----------------------------------------------------------------

json::Value smartcropOne(const std::string& input, const std::string& output, const smartcropTarget& target,
                         int quality, const std::optional<media::SubjectBox>& box) {
  // The format comes from the file's bytes and is used again for encoding, so the output keeps the
  // input's format whatever its extension says.
  const std::string format = sniffInputFormat(input);
  if (format == "heif") {
    throw Error("HEIF input is not supported by smartcrop — convert to PNG or JPEG first with `vux media convert`");
  }
  imaging::Image src = decodeInputImage(input, format);
  if (src.W == 0 || src.H == 0) throw Error("source image has zero dimensions");
  int64_t cw = 0, ch = 0, ow = 0, oh = 0;
  if (target.sizeMode && target.noScale) {
    // Both sides must fit, otherwise the spare space handed to placeCropWindow would be negative.
    if (src.W < target.W || src.H < target.H) {
      throw Errorf("source is {}x{} — smaller than --size {}x{}; omit --no-scale to allow scaling", src.W, src.H,
                   target.W, target.H);
    }
    cw = ow = target.W;
    ch = oh = target.H;
  } else {
    // A pixel size serves as a ratio here: 4000x3000 for 1080x1350 takes a 2400x3000 window that
    // is scaled down afterwards. In aspect mode the window is itself the output size.
    std::tie(cw, ch) = computeAspectCropDims(src.W, src.H, target.W, target.H);
    ow = target.sizeMode ? target.W : cw;
    oh = target.sizeMode ? target.H : ch;
  }
  // Checked before any scaling, so a size the format cannot hold fails early.
  checkEncodable(format, ow, oh);
  const bool upscaled = cw < ow || ch < oh;
  if (upscaled) {
    progressLine(fmt::format("[vux] smartcrop: {} is smaller than the target — upscaling {}x{} -> {}x{}",
                             base::Quote(input), cw, ch, ow, oh));
  }
  const auto [x, y] = placeCropWindow(src.W, src.H, cw, ch, box);
  imaging::Image out;
  if (cw == ow && ch == oh) {
    out = imaging::Crop(src, static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw), static_cast<int>(ch));
  } else {
    out = imaging::ResizeWindow(src, static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw),
                                static_cast<int>(ch), static_cast<int>(ow), static_cast<int>(oh), imageThreads());
  }
  writeImageOutput(output, encodeImageAs(out, format, quality));
  json::Value r = json::Value::object();
  r["input"] = input;
  r["output"] = output;
  r["format"] = format;
  r["sourceWidth"] = src.W;
  r["sourceHeight"] = src.H;
  r["crop"] = json::Value{{"x", x}, {"y", y}, {"width", cw}, {"height", ch}};
  r["outputWidth"] = ow;
  r["outputHeight"] = oh;
  r["subject"] = box && box->Found ? "detected" : "heuristic";
  r["upscaled"] = upscaled;
  return r;
}

json::Value runSmartcropBatch(const std::vector<std::string>& photos, const std::string& outDir,
                              const smartcropTarget& target, int quality, int workers,
                              const std::map<std::string, media::SubjectBox>& boxes) {
  std::vector<std::string> outputs;
  for (const std::string& p : photos) {
    const std::string base = fp::Base(p);
    const std::string ext = fp::Ext(base);
    // "a/photo.jpg" becomes "photo-smartcrop.jpg" in outDir. Photos of the same name from
    // different folders get the same output path; runImageBatch then turns the later one into a
    // collision record.
    outputs.push_back(fp::Join(outDir, base.substr(0, base.size() - ext.size()) + "-smartcrop" + ext));
  }
  return runImageBatch(photos, outputs, workers, "cropped", [&](size_t i) {
    std::optional<media::SubjectBox> box;
    // Looked up with find because the workers share this map, and operator[] would insert into it.
    // A photo without a box gets the heuristic placement.
    if (auto it = boxes.find(photos[i]); it != boxes.end()) box = it->second;
    return smartcropOne(photos[i], outputs[i], target, quality, box);
  });
}

}  // namespace vux::imagetools
