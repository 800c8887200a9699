// Font family names: read from a font file's name table, and made safe to
// stand in an ASS style line or a filter argument.
#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/highlight.h"

namespace vux::highlight {

namespace {

// Finds the family name of a font file and cleans it for use in an ASS style line or filter
// argument. FontFamilyName has FreeType confirm that the file is an sfnt font, then prefers the
// name windowsFamilyName reads from the raw tables over the one FreeType reports. Whichever name
// wins goes through cleanFontFamily, which SanitizeFontFamily turns into an error when nothing is
// left and styleFontFamily into a fallback. The big-endian readers check no bounds, so callers
// must prove the bytes exist first.
uint32_t be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<unsigned char>(d[at + 1]);
}
uint32_t be32(std::string_view d, size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner becomes U+FFFD, and an odd last byte is ignored.
std::string utf16be(std::string_view s) {
  std::u32string runes;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t u = be16(s, i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      char32_t lo = be16(s, i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        runes.push_back(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    runes.push_back(u);
  }
  return base::FromRunes(runes);
}

struct ftLibrary {
  FT_Library lib = nullptr;
  ftLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~ftLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
};

}  // namespace

std::optional<std::string> windowsFamilyName(std::string_view d) {
  if (d.size() < 12) return std::nullopt;
  uint32_t numTables = be16(d, 4);
  size_t off = 0, len = 0;
  bool found = false;
  for (uint32_t i = 0; i < numTables; i++) {
    // The table directory follows a 12-byte header in 16-byte records, so record 2 starts at 12 +
    // 2 * 16 = 44.
    size_t rec = 12 + static_cast<size_t>(i) * 16;
    if (rec + 16 > d.size()) return std::nullopt;
    if (d.substr(rec, 4) == "name") {
      off = be32(d, rec + 8);
      len = be32(d, rec + 12);
      found = true;
      break;
    }
  }
  // Offset and length come from the file, so they are checked against its size before the table is
  // cut out.
  if (!found || off == 0 || d.size() < off + 6 || d.size() < off + len) return std::nullopt;
  std::string_view t = d.substr(off, len);
  if (t.size() < 6) return std::nullopt;
  uint32_t count = be16(t, 2);
  uint32_t storage = be16(t, 4);
  int best = 0;
  std::string result;
  for (uint32_t i = 0; i < count; i++) {
    size_t rec = 6 + static_cast<size_t>(i) * 12;
    // A name table that ends early stops the scan but keeps the best name found so far.
    if (rec + 12 > t.size()) break;
    uint32_t platform = be16(t, rec), encoding = be16(t, rec + 2), language = be16(t, rec + 4);
    uint32_t nameID = be16(t, rec + 6), length = be16(t, rec + 8), strOff = be16(t, rec + 10);
    if (nameID != 1) continue;
    size_t start = static_cast<size_t>(storage) + strOff;
    // UTF-16 needs an even byte count; a bad record is skipped without giving up on the others.
    if (start + length > t.size() || length % 2 != 0) continue;
    int score = 0;
    if (platform == 3 && (encoding == 1 || encoding == 10) && language == 0x0409) score = 3;
    else if (platform == 3) score = 2;
    else if (platform == 0) score = 1;
    // Other platforms score 0 and so never win; among equal scores the earlier record stays.
    if (score <= best) continue;
    std::string name = utf16be(t.substr(start, length));
    // A blank name leaves best untouched, so a lower-scored record further on can still be chosen.
    if (base::TrimSpace(name).empty()) continue;
    result = std::move(name);
    best = score;
  }
  if (best == 0) return std::nullopt;
  return result;
}

std::string FontFamilyName(const std::string& path) {
  std::string data = base::ReadFile(path);
  ftLibrary ft;
  FT_Face face = nullptr;
  FT_Error err = ft.lib ? FT_New_Memory_Face(ft.lib, reinterpret_cast<const FT_Byte*>(data.data()),
                                             static_cast<FT_Long>(data.size()), 0, &face)
                        : 1;
  if (err != 0 || !face || !(face->face_flags & FT_FACE_FLAG_SFNT)) {
    if (face) FT_Done_Face(face);
    throw Errorf("{}: not a TrueType/OpenType font: {}", path,
                 err != 0 ? fmt::format("freetype error {}", err) : std::string("not an sfnt font"));
  }
  // FreeType owns this string, so it is copied before the face is released.
  std::string parserName = face->family_name ? face->family_name : "";
  FT_Done_Face(face);
  std::string name;
  if (auto w = windowsFamilyName(data)) {
    name = *w;
  } else if (!parserName.empty()) {
    name = parserName;
  } else {
    throw Errorf("{}: font has no family name: no name record with id 1", path);
  }
  try {
    return SanitizeFontFamily(name);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), path);
  }
}

// Drops separators and override characters, turns unprintable ones into spaces and collapses runs
// of blanks: "A,B", a tab and "C" become "AB C".
std::string cleanFontFamily(std::string_view name) {
  std::u32string kept;
  for (char32_t r : base::Runes(name)) {
    if (r == ',' || r == ';' || r == '\\' || r == '{' || r == '}') continue;
    kept.push_back(base::IsControl(r) || !base::IsPrint(r) ? U' ' : r);
  }
  std::string joined;
  std::string cleaned = base::FromRunes(kept);
  for (std::string_view f : base::Fields(cleaned)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  std::u32string runes = base::Runes(joined);
  // The limit counts code points, not bytes, so no character is split; the cut may land after a
  // space, hence the trim.
  if (runes.size() > 64) {
    runes.resize(64);
    std::string cut = base::FromRunes(runes);
    joined = std::string(base::TrimSpace(cut));
  }
  return joined;
}

std::string SanitizeFontFamily(std::string_view name) {
  std::string joined = cleanFontFamily(name);
  if (joined.empty()) throw Errorf("font family name is empty after sanitising {}", base::Quote(name));
  return joined;
}

// The fallback is returned as given, without cleaning.
std::string styleFontFamily(std::string_view name, std::string_view fallback) {
  std::string clean = cleanFontFamily(name);
  return clean.empty() ? std::string(fallback) : clean;
}

}  // namespace vux::highlight
