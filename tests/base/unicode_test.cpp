// Expected values below were produced by Go's unicode, unicode/utf8 and strings.
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vux::base {
namespace {

// Each byte that cannot be decoded counts as one rune, while ToValidUTF8 turns a whole run of such
// bytes into a single U+FFFD. The encoded surrogate therefore counts 3 but is repaired to one
// replacement.
TEST(UTF8, InvalidBytesCountAsReplacementRunes) {
  struct Case {
    std::string in;
    size_t count;
    std::string valid;  // ToValidUTF8
  };
  // The literal "a\xff" "b" is split because a hex escape takes every hex digit after it, and b is
  // one.
  const Case cases[] = {
      {"a\xff" "b", 3, "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", 2, "\xEF\xBF\xBD"},                // truncated
      {"\xed\xa0\x80", 3, "\xEF\xBF\xBD"},            // encoded surrogate
      {"\xc0\x80", 2, "\xEF\xBF\xBD"},                // overlong
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"\xf4\x90\x80\x80", 4, "\xEF\xBF\xBD"},        // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count);
    EXPECT_EQ(Runes(c.in).size(), c.count);
    EXPECT_EQ(ToValidUTF8(c.in), c.valid);
    // Repair leaves a string unchanged exactly when it was valid, so validity needs no column of
    // its own.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.valid);
  }
  // ReplaceInvalid writes one U+FFFD per bad byte: e2 82 gives two here, where ToValidUTF8 gives
  // one.
  EXPECT_EQ(ReplaceInvalid("a\xe2\x82" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(UTF8, DecodeAndEncode) {
  // Size 0 is the mark of empty input; an invalid byte reports kRuneError with size 1, as the lone
  // 0xA9 below does.
  EXPECT_EQ(DecodeRune("").size, 0u);
  DecodedRune d = DecodeRune("\xF0\x9F\x98\x80x");
  EXPECT_EQ(d.rune, 0x1F600u);
  EXPECT_EQ(d.size, 4u);
  // The last two bytes form one rune: (0x03 << 6) | 0x29 = 0xE9.
  d = DecodeLastRune("x\xC3\xA9");
  EXPECT_EQ(d.rune, 0xE9u);
  EXPECT_EQ(d.size, 2u);
  d = DecodeLastRune("x\xA9");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are encoded as the three
  // bytes of U+FFFD, although RuneLen gives -1 for a surrogate.
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
  EXPECT_EQ(FromRunes(U"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(RuneLen(0x10FFFF), 4);
  EXPECT_EQ(RuneLen(0xDFFF), -1);
}

TEST(Unicode, WhiteSpaceTrimAndFields) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 x y\u2029\u0085"), "x y");
  // An invalid byte is not white space: it stops the trimming and is kept as it is, not replaced.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // U+200B is not white space.
  std::vector<std::string_view> want = {"a", "b", "c", "d", "\u200b", "e"};
  EXPECT_EQ(Fields(" a\u00a0b\u2003c\td \u200b e"), want);
  EXPECT_TRUE(Fields(" \t\n").empty());
}

TEST(Unicode, Classes) {
  struct Case {
    char32_t r;
    bool digit, number, punct, space, letter, print;
  };
  // Every digit here is also a number, but not the reverse: U+216B and U+00BD are numbers only.
  // U+00A0 is a space yet not printable.
  const Case cases[] = {
      {U'5', true, true, false, false, false, true},
      {0x0663, true, true, false, false, false, true},  // Arabic-Indic three
      {0x216B, false, true, false, false, false, true}, // Roman numeral twelve
      {0x00BD, false, true, false, false, false, true},
      {U'!', false, false, true, false, false, true},
      {0x00AB, false, false, true, false, false, true},
      {U'a', false, false, false, false, true, true},
      {0x00A0, false, false, false, true, false, false},
      {0x200B, false, false, false, false, false, false},
      {0x0085, false, false, false, true, false, false},
      {0x180E, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsNumber(c.r), c.number) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsPunct(c.r), c.punct) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
  }
  EXPECT_TRUE(IsUpper(U'Σ'));
  EXPECT_TRUE(IsLower(U'ς'));
  EXPECT_FALSE(IsUpper(U'1'));
}

TEST(Unicode, CaseMappingAndFolding) {
  // SimpleFold steps to the next larger rune that folds alike and wraps to the smallest: K, k,
  // U+212A, then K again. A rune without partners, such as 1, returns itself.
  const std::pair<char32_t, char32_t> folds[] = {
      {U'A', U'a'},     {U'a', U'A'},       {U'K', U'k'},       {U'k', 0x212A},
      {0x212A, U'K'},   {0x00DF, 0x1E9E},   {0x1E9E, 0x00DF},   {0x03A3, 0x03C2},
      {0x03C3, 0x03A3}, {0x03C2, 0x03C3},   {U'1', U'1'},       {0x01C5, 0x01C6},
  };
  for (const auto& [in, want] : folds) EXPECT_EQ(SimpleFold(in), want) << std::hex << static_cast<uint32_t>(in);

  EXPECT_FALSE(EqualFold("Straße", "STRASSE"));  // simple folding only
  EXPECT_TRUE(EqualFold("Σίσυφος", "ΣΊΣΥΦΟΣ"));
  // The two sides are one and three bytes long, so unequal byte lengths do not rule out a match.
  EXPECT_TRUE(EqualFold("k", "\u212a"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  // Unlike TrimSpace, case mapping replaces an invalid byte with U+FFFD, so the result can be
  // longer than the input.
  EXPECT_EQ(ToUpper("héllo\xff"), "HÉLLO\xEF\xBF\xBD");
  EXPECT_EQ(ToLower("ΑΒΓ İ"), "αβγ i");
  EXPECT_EQ(ToUpper(U'ß'), U'ß');  // no one-to-one upper case
}

// One letter per script shows that each enumerator reaches the right script, not that its full
// range is covered.
TEST(Unicode, Scripts) {
  EXPECT_TRUE(IsScript(U'日', Script::Han));
  EXPECT_TRUE(IsScript(U'ひ', Script::Hiragana));
  EXPECT_TRUE(IsScript(U'カ', Script::Katakana));
  EXPECT_TRUE(IsScript(U'한', Script::Hangul));
  EXPECT_TRUE(IsScript(U'ب', Script::Arabic));
  EXPECT_TRUE(IsScript(U'ש', Script::Hebrew));
  EXPECT_TRUE(IsScript(U'ก', Script::Thai));
  EXPECT_FALSE(IsScript(U'a', Script::Han));
  EXPECT_FALSE(IsScript(U'ー', Script::Hiragana));  // the prolonged sound mark is Common
}

}  // namespace
}  // namespace vux::base
