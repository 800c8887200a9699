// Go-compatible UTF-8 handling and Unicode classes (unicode, unicode/utf8 and
// the white-space and case functions of strings). Invalid UTF-8 reads as
// U+FFFD one byte at a time, as in Go. Classes come from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vux::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid or empty input
  size_t size;    // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// DecodeRune decodes the first UTF-8 sequence of s (utf8.DecodeRuneInString):
// an invalid, overlong, surrogate or truncated sequence gives
// {kRuneError, 1}; an empty s gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);
// DecodeLastRune decodes the last rune of s (utf8.DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s);
// EncodeRune appends the UTF-8 form of r to out; a surrogate or an
// out-of-range value is written as U+FFFD.
void EncodeRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// RuneLen is the encoded size of r, or -1 when r is not encodable.
int RuneLen(char32_t r);

// RuneCount is utf8.RuneCountInString: each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Runes decodes s into code points, invalid bytes as U+FFFD.
std::u32string Runes(std::string_view s);
// FromRunes encodes code points to UTF-8.
std::string FromRunes(std::u32string_view runes);
// ValidUTF8 reports whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// ToValidUTF8 is strings.ToValidUTF8(s, "\uFFFD"): each run of invalid bytes
// becomes one U+FFFD.
std::string ToValidUTF8(std::string_view s);
// ReplaceInvalid replaces each invalid byte with U+FFFD (what a range loop
// over a Go string sees; what the JSON writer does).
std::string ReplaceInvalid(std::string_view s);

// Go's unicode classes.
bool IsSpace(char32_t r);   // unicode.IsSpace (White_Space)
bool IsLetter(char32_t r);  // category L
bool IsDigit(char32_t r);   // category Nd
bool IsNumber(char32_t r);  // category N
bool IsPunct(char32_t r);   // category P
bool IsSymbol(char32_t r);  // category S
bool IsMark(char32_t r);    // category M
bool IsControl(char32_t r); // category Cc
bool IsUpper(char32_t r);   // category Lu
bool IsLower(char32_t r);   // category Ll
bool IsTitle(char32_t r);   // category Lt
bool IsPrint(char32_t r);   // unicode.IsPrint: L, M, N, P, S and U+0020
bool IsGraphic(char32_t r); // unicode.IsGraphic: L, M, N, P, S, Zs

// Simple (one-to-one) case mappings, unicode.ToLower / ToUpper / ToTitle.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToTitle(char32_t r);
// strings.ToLower / ToUpper: every rune mapped; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// SimpleFold is unicode.SimpleFold: the next rune (upward, wrapping) in r's
// simple case-folding orbit, r itself when it has none ('A'→'a', 'a'→'A',
// 'K'→'k', 'k'→U+212A, U+212A→'K').
char32_t SimpleFold(char32_t r);
// EqualFold is strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// TrimSpace is strings.TrimSpace (Unicode white space at both ends).
std::string_view TrimSpace(std::string_view s);
// Fields is strings.Fields: the runs of non-white-space.
std::vector<std::string_view> Fields(std::string_view s);

enum class Script { Han, Hiragana, Katakana, Hangul, Arabic, Hebrew, Thai, Latin, Cyrillic, Greek };
// IsScript reports whether r has the Unicode Script property s (Go's
// unicode.Is(unicode.Han, r) and friends; extensions not included).
bool IsScript(char32_t r, Script s);

}  // namespace vux::base
