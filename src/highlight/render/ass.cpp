// What every ASS writer shares: colours, time stamps, event text escaping,
// the directional mark of right-to-left text, and overlay files for libass.
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <unicode/uscript.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/unicode.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {

namespace {

// Values are bare RRGGBB digits, ready for rgbOf. Keys are lower case, so callers must lower the
// name before looking it up.
const std::map<std::string, std::string, std::less<>>& namedColors() {
  static const std::map<std::string, std::string, std::less<>> colors = {
      {"white", "ffffff"}, {"black", "000000"},   {"red", "ff0000"},  {"green", "008000"},
      {"blue", "0000ff"},  {"yellow", "ffff00"},  {"orange", "ffa500"}, {"cyan", "00ffff"},
      {"magenta", "ff00ff"}, {"gray", "808080"}, {"grey", "808080"},
  };
  return colors;
}

// Six hex digits as (r, g, b); white for anything else.
std::array<int, 3> rgbOf(std::string_view hex) {
  if (hex.size() != 6) return {255, 255, 255};
  int v[6];
  for (size_t i = 0; i < 6; i++) {
    char c = hex[i];
    if (c >= '0' && c <= '9') v[i] = c - '0';
    else if (c >= 'a' && c <= 'f') v[i] = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v[i] = c - 'A' + 10;
    else return {255, 255, 255};
  }
  return {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// A script lookup that fails in ICU counts as not right-to-left.
bool rtlScript(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode sc = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  switch (sc) {
    case USCRIPT_ARABIC:
    case USCRIPT_HEBREW:
    case USCRIPT_SYRIAC:
    case USCRIPT_THAANA:
    case USCRIPT_NKO:
    case USCRIPT_SAMARITAN:
    case USCRIPT_MANDAIC:
    case USCRIPT_ADLAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string assScriptHeader(int64_t w, int64_t h) {
  return fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n",
      w, h);
}

const std::string_view kAssEventsHeader =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// ASS writes colours as alpha, blue, green, red, with alpha inverted: 00 is opaque and FF
// invisible. "#ff8000" at opacity 0.5 gives alpha round(127.5) = 128, so "&H800080FF". A colour
// that cannot be read turns white.
std::string assColorAlpha(std::string_view color, double opacity) {
  std::string c = base::ToLower(base::TrimSpace(color));
  if (!c.empty() && c[0] == '#') c.erase(0, 1);
  auto it = namedColors().find(c);
  if (it != namedColors().end()) c = it->second;
  auto rgb = rgbOf(c);
  // Written as a negation so that NaN also becomes 0; a plain opacity < 0 would let it through to
  // the integer cast.
  if (!(opacity >= 0)) opacity = 0;
  if (opacity > 1) opacity = 1;
  int alpha = static_cast<int>(std::round((1 - opacity) * 255));
  return fmt::format("&H{:02X}{:02X}{:02X}{:02X}", alpha, rgb[2], rgb[1], rgb[0]);
}

// Always opaque, and unlike assColorAlpha it accepts a 0x prefix: "0xff8000" becomes "&H000080FF".
// Names are tried before any prefix is removed.
std::string assColor(std::string_view color) {
  std::string c = base::ToLower(base::TrimSpace(color));
  auto it = namedColors().find(c);
  if (it != namedColors().end()) {
    c = it->second;
  } else {
    if (!c.empty() && c[0] == '#') c.erase(0, 1);
    if (c.rfind("0x", 0) == 0) c.erase(0, 2);
  }
  auto rgb = rgbOf(c);
  return fmt::format("&H00{:02X}{:02X}{:02X}", rgb[2], rgb[1], rgb[0]);
}

std::string assTime(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounded to whole centiseconds before splitting, so that a carry reaches the higher fields:
  // 59.999 becomes 6000 and prints as 0:01:00.00, never as 60 seconds.
  auto cs = static_cast<int64_t>(seconds * 100 + 0.5);
  int64_t h = cs / 360000;
  cs %= 360000;
  int64_t m = cs / 6000;
  cs %= 6000;
  int64_t s = cs / 100;
  cs %= 100;
  return fmt::format("{}:{:02}:{:02}.{:02}", h, m, s, cs);
}

// Braces would open an override block, a backslash an escape, and a line end would cut the
// Dialogue line short, so each is replaced by a harmless look-alike or a space. Working byte by
// byte is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
std::string assEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\r':
      case '\n': out += ' '; break;
      case '{': out += '('; break;
      case '}': out += ')'; break;
      case '\\': out += '/'; break;
      default: out += c;
    }
  }
  return std::string(base::TrimSpace(out));
}

// The mark is a strong character placed ahead of the text, so it settles the base direction
// whatever the first word is. Only letters vote; digits and punctuation do not.
std::string bidiMark(std::string_view text) {
  int rtl = 0, ltr = 0;
  for (char32_t r : base::Runes(text)) {
    if (!base::IsLetter(r)) continue;
    if (rtlScript(r)) rtl++;
    else ltr++;
  }
  if (rtl == 0) return "";
  // Left-to-right needs a strict majority: five Latin letters against three Hebrew give U+200E,
  // three against three give U+200F.
  if (ltr > rtl) return "\u200E";
  return "\u200F";
}

LibassOverlay LibassSegment(const std::string& outPath, std::string_view pattern, std::string_view script) {
  std::string dir = base::filepath::Dir(outPath);
  std::optional<base::TempFile> f;
  try {
    // The overlay is created beside the output file. Failures in creating and in writing it both
    // get the same wrapping text.
    f.emplace(dir, pattern);
    f->Write(script);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "writing the subtitle overlay");
  }
  // Closed before the filter is handed out, since libass opens the file by its path.
  f->Close();
  std::string full = base::filepath::Abs(f->path());
  if (full.find('\'') != std::string::npos) {
    throw Error(
        "the render directory path contains a single quote, which libass cannot consume — use a different "
        "directory");
  }
  // Still a temporary file until the render is over: shared by the clean-up.
  auto kept = std::make_shared<base::TempFile>(std::move(*f));
  LibassOverlay o;
  o.Filter = "ass=filename=" + vuro::FilterPath(full);
  // The lambda holds a share of the file object, which therefore lives as long as some copy of
  // Cleanup does.
  o.Cleanup = [kept] { kept->Remove(); };
  return o;
}

}  // namespace vux::highlight
