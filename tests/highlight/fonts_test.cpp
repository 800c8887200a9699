/*
 * Checks how a font's family name is found and made fit for use in a style. Most cases need no
 * font file: name records are packed by fontBytes into a minimal font in memory, which
 * windowsFamilyName then parses. The sanitiser is tested on plain strings, and FontFamilyName on
 * files: an installed font, a text file and a missing path.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

// The first four members are in the order the name table stores them, so a brace list reads like
// the record itself.
struct nameRec {
  uint16_t platform, encoding, language, nameID;
  std::string utf16;  // big-endian bytes
  int lengthDelta = 0;  // to fake odd or overlong records
};

// Bits above the low 16 are lost in the casts, so wider values must go through be32.
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
// Good for ASCII only: each byte becomes one UTF-16 unit with a zero high byte.
std::string u16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += be16(static_cast<unsigned char>(c));
  return out;
}

// A font-shaped byte string: a table directory with one "name" table.
std::string fontBytes(const std::vector<nameRec>& recs) {
  std::string storage, records;
  for (const auto& r : recs) {
    // The offset is the storage size before this string is appended, so the append must come
    // after. lengthDelta alters only the declared length; later offsets stay right.
    records += be16(r.platform) + be16(r.encoding) + be16(r.language) + be16(r.nameID) +
               be16(static_cast<uint32_t>(static_cast<int>(r.utf16.size()) + r.lengthDelta)) +
               be16(static_cast<uint32_t>(storage.size()));
    storage += r.utf16;
  }
  // Storage begins after the 6-byte header and 12 bytes per record, at 30 for two records.
  std::string table = be16(0) + be16(static_cast<uint32_t>(recs.size())) +
                      be16(static_cast<uint32_t>(6 + records.size())) + records + storage;
  std::string dir = be32(0x00010000) + be16(1) + be16(16) + be16(0) + be16(0);
  // A 12-byte header plus one 16-byte directory entry puts the table at 28.
  uint32_t offset = 12 + 16;
  dir += std::string("name") + be32(0) + be32(offset) + be32(static_cast<uint32_t>(table.size()));
  return dir + table;
}

TEST(FontNames, WindowsFamilyRecordScoring) {
  // US English wins whatever the order.
  std::string a = fontBytes({{3, 1, 0x0407, 1, u16("Deutsch")}, {3, 1, 0x0409, 1, u16("English")}});
  std::string b = fontBytes({{3, 1, 0x0409, 1, u16("English")}, {3, 1, 0x0407, 1, u16("Deutsch")}});
  EXPECT_EQ(windowsFamilyName(a), "English");
  EXPECT_EQ(windowsFamilyName(b), "English");
  // Unicode platform beats nothing; Macintosh alone is never taken.
  EXPECT_EQ(windowsFamilyName(fontBytes({{0, 3, 0, 1, u16("Uni")}})), "Uni");
  EXPECT_EQ(windowsFamilyName(fontBytes({{1, 0, 0, 1, u16("Mac")}})), std::nullopt);
  // Odd lengths and strings past the table are skipped; blank names too.
  EXPECT_EQ(windowsFamilyName(fontBytes({{3, 1, 0x0409, 1, u16("Odd"), -1}, {3, 1, 0x0407, 1, u16("Next")}})),
            "Next");
  // Eight real bytes declared as 208 run past the table.
  EXPECT_EQ(windowsFamilyName(fontBytes({{3, 1, 0x0409, 1, u16("Long"), 200}})), std::nullopt);
  EXPECT_EQ(windowsFamilyName(fontBytes({{3, 1, 0x0409, 1, u16("  ")}, {0, 3, 0, 1, u16("Kept")}})), "Kept");
  // Other name ids and truncated data find nothing.
  EXPECT_EQ(windowsFamilyName(fontBytes({{3, 1, 0x0409, 4, u16("Full")}})), std::nullopt);
  std::string whole = fontBytes({{3, 1, 0x0409, 1, u16("English")}});
  // Dropping 4 bytes leaves 10 of the 14 that "English" needs.
  EXPECT_EQ(windowsFamilyName(whole.substr(0, whole.size() - 4)), std::nullopt);
  EXPECT_EQ(windowsFamilyName("short"), std::nullopt);
}

TEST(FontNames, SanitizeFamily) {
  // The last row cuts to 64 characters first, which leaves a trailing space, and then trims to 63.
  struct row {
    std::string in, want;
  } rows[] = {{"Inter, Bold", "Inter Bold"},
              {"Open\tSans", "Open Sans"},
              {"{\\b1}", "b1"},
              {"  Fira;  Code  ", "Fira Code"},
              {std::string(70, 'a'), std::string(64, 'a')},
              {std::string(63, 'a') + " bcd", std::string(63, 'a')}};
  for (const auto& r : rows) EXPECT_EQ(SanitizeFontFamily(r.in), r.want) << r.in;
  try {
    SanitizeFontFamily(",{};");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "font family name is empty after sanitising \",{};\"");
  }
}

TEST(FontNames, FromFiles) {
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!base::Exists(dejavu)) GTEST_SKIP() << "no DejaVu Sans installed";
  EXPECT_EQ(FontFamilyName(dejavu), "DejaVu Sans");

  base::TempDir dir;
  std::string bogus = dir.Join("not-a-font.ttf");
  base::WriteFile(bogus, "hello, I am text", 0644);
  try {
    FontFamilyName(bogus);
    FAIL();
  } catch (const std::exception& e) {
    // Only the start of the message is fixed; the reason after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind(bogus + ": not a TrueType/OpenType font: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(FontFamilyName(dir.Join("missing.ttf")), Error);
}

}  // namespace
}  // namespace vux::highlight
