// Titles burned in with drawtext: the size scaled to the canvas, words
// wrapped and the size shrunk until the title fits, and every value quoted
// so that the graph hands it to the filter unchanged.
#include <cmath>

#include <fmt/format.h>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

constexpr int64_t kMinFontSize = 12;
constexpr size_t kMaxLines = 3;

}  // namespace

std::string FilterValue(std::string_view text) {
  // Option level: one single-quoted token; a quote inside closes the
  // quoting, is escaped and reopens it.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  // Graph level: the graph parser strips one level of quotes and
  // backslashes and cuts at , ; [ ] before the option parser sees the text.
  std::string out;
  out.reserve(quoted.size() + 8);
  for (char c : quoted) {
    if (c == '\\' || c == '\'' || c == ',' || c == ';' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string FilterPath(std::string_view path) {
  // A filter takes no "file:" prefix: without a working directory the name
  // stays as it is.
  std::string file = base::FFmpegFile(path);
  if (file.rfind("file:", 0) == 0) file = std::string(path);
  return FilterValue(file);
}

bool isWideRune(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60}, {0x1F300, 0x1FAFF}, {0x20000, 0x2FA1F},
  };
  for (auto [lo, hi] : ranges)
    if (r >= lo && r <= hi) return true;
  return false;
}

double textWidthPx(std::string_view text, int64_t fontSize) {
  double w = 0;
  const double f = static_cast<double>(fontSize);
  for (char32_t r : base::Runes(text)) w += isWideRune(r) ? f : 0.55 * f;
  return w;
}

double widestLine(const std::vector<std::string>& lines, int64_t fontSize) {
  double w = 0;
  for (const auto& l : lines) w = std::max(w, textWidthPx(l, fontSize));
  return w;
}

std::vector<std::string> wrapWords(std::string_view text, int64_t fontSize, double limit) {
  auto words = base::Fields(text);
  if (words.empty()) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line(words[0]);
  for (size_t k = 1; k < words.size(); k++) {
    std::string joined = line + " " + std::string(words[k]);
    if (textWidthPx(joined, fontSize) <= limit) {
      line = std::move(joined);
    } else {
      lines.push_back(std::move(line));
      line = std::string(words[k]);
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

std::pair<std::vector<std::string>, int64_t> fitText(std::string_view text, int64_t F, int64_t W) {
  const double limit = 0.9 * static_cast<double>(W);
  if (limit <= 0 || text.empty()) return {{std::string(text)}, F};
  while (F > kMinFontSize) {
    auto lines = wrapWords(text, F, limit);
    if (lines.size() <= kMaxLines && widestLine(lines, F) <= limit) return {lines, F};
    F--;
  }
  return {wrapWords(text, F, limit), F};
}

std::string textPosExpr(std::string_view pos) {
  if (pos == "top") return "x=(w-text_w)/2:y=h*0.06";
  if (pos == "center") return "x=(w-text_w)/2:y=(h-text_h)/2";
  if (pos == "top-left") return "x=w*0.04:y=h*0.06";
  if (pos == "top-right") return "x=w-text_w-w*0.04:y=h*0.06";
  if (pos == "bottom-left") return "x=w*0.04:y=h-text_h-h*0.06";
  if (pos == "bottom-right") return "x=w-text_w-w*0.04:y=h-text_h-h*0.06";
  return "x=(w-text_w)/2:y=h-text_h-h*0.06";
}

std::string drawtextFilter(std::string_view text, std::string_view pos, int64_t size, std::string_view color,
                           std::string_view fontPath, double start, double dur, int64_t W) {
  int64_t F = size * W / 1080;
  if (F <= 0) F = 1;
  auto [lines, fitted] = fitText(text, F, W);
  std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
  return fmt::format(
      "drawtext=fontfile={}:text={}:expansion=none:fontcolor={}:fontsize={}:line_spacing=6:box=1:"
      "boxcolor=black@0.45:boxborderw=12:{}:enable='between(t,{},{})'",
      FilterPath(fontPath), FilterValue(joined), FilterValue(color), fitted, textPosExpr(pos),
      trimFloat(start), trimFloat(roundMillis(start + dur)));
}

}  // namespace vux::vuro
