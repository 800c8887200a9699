/*
 * Decodes and encodes UTF-8 by hand and takes classes, case mappings and scripts beyond ASCII from
 * ICU. The string functions walk their input by adding the size DecodeRune returns, which is at
 * least 1 while bytes remain, so their loops end. An invalid byte and a real U+FFFD in the text
 * give the same rune; the size, 1 against 3, tells them apart, so code that treats them
 * differently must test both. SimpleFold alone relies on shared state, a table built on first use.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vux::base {

namespace {

constexpr unsigned char kX = 0xF1;  // invalid lead
// Go's utf8 acceptance ranges: lead byte -> (size, lo, hi) for the 2nd byte.
struct Lead {
  // Length of the whole sequence in bytes; 0 marks a byte that cannot start one.
  int size;
  unsigned char lo, hi;
};

// The narrowed second-byte ranges reject bad sequences before a value is computed: A0 after E0 and
// 90 after F0 shut out overlong forms, 9F after ED shuts out surrogates, and 8F after F4 shuts out
// values above U+10FFFF.
Lead LeadOf(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  // 80 to BF are continuation bytes, and C0 and C1 could only begin overlong forms of ASCII.
  if (c < 0xC2) return {0, 0, 0};
  if (c < 0xE0) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c < 0xED) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c < 0xF0) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c < 0xF4) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  (void)kX;
  return {0, 0, 0};
}

// The category comes back as a single bit, so a class test is one AND with a set of categories.
int32_t Category(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)); }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  Lead l = LeadOf(b0);
  if (l.size == 1) return {b0, 1};
  // The length test also guards the reads of s[1] to s[3] below.
  if (l.size == 0 || s.size() < static_cast<size_t>(l.size)) {
    // A truncated sequence is still one invalid byte.
    return {kRuneError, 1};
  }
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < l.lo || b1 > l.hi) return {kRuneError, 1};
  // For C3 A9 this is 3 << 6 | 0x29, which is U+00E9.
  if (l.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  auto b2 = static_cast<unsigned char>(s[2]);
  // Only the second byte has limits that depend on the lead; later ones need just the continuation
  // range.
  if (b2 < 0x80 || b2 > 0xBF) return {kRuneError, 1};
  if (l.size == 3)
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  auto b3 = static_cast<unsigned char>(s[3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
          4};
}

// Steps back over continuation bytes to a possible lead, then lets DecodeRune judge the sequence
// from there.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A sequence has at most four bytes, so the walk back takes at most three steps, whatever the
  // input.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start, end - start));
  // The sequence must finish exactly at the end of s. For 'a' followed by 80 the walk stops at
  // 'a', whose size 1 leaves the 80 over, so that byte is reported as invalid by itself.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Must come before the three-byte test, which would otherwise accept surrogates.
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= kMaxRune) return 4;
  return -1;
}

void EncodeRune(std::string& out, char32_t r) {
  // Both replacements happen before the length is chosen, so a bad value takes the three-byte
  // branch.
  if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
  if (r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  EncodeRune(s, r);
  return s;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    i += DecodeRune(s.substr(i)).size;
  }
  return n;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  // A rune takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    out += d.rune;
    i += d.size;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) EncodeRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Without the size test, a correctly encoded U+FFFD would make the text count as invalid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // Only the first byte of a run writes the mark: FF FE gives one U+FFFD here and two in
      // ReplaceInvalid.
      if (!inInvalid) out += "\xEF\xBF\xBD";
      inInvalid = true;
      ++i;
      continue;
    }
    inInvalid = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  // The White_Space property from the tables built into ICU's code;
  // u_hasBinaryProperty would also link ICU's 30 MB data archive.
  return r <= kMaxRune && u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 maps upper case onto lower case. The neighbours stay outside: '@' becomes
  // 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return (Category(r) & U_GC_L_MASK) != 0;
}
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return (Category(r) & U_GC_ND_MASK) != 0;
}
bool IsNumber(char32_t r) { return (Category(r) & U_GC_N_MASK) != 0; }
bool IsPunct(char32_t r) { return (Category(r) & U_GC_P_MASK) != 0; }
bool IsSymbol(char32_t r) { return (Category(r) & U_GC_S_MASK) != 0; }
bool IsMark(char32_t r) { return (Category(r) & U_GC_M_MASK) != 0; }
bool IsControl(char32_t r) { return (Category(r) & U_GC_CC_MASK) != 0; }
bool IsUpper(char32_t r) { return (Category(r) & U_GC_LU_MASK) != 0; }
bool IsLower(char32_t r) { return (Category(r) & U_GC_LL_MASK) != 0; }
bool IsTitle(char32_t r) { return (Category(r) & U_GC_LT_MASK) != 0; }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  // Space separators are left out, so U+00A0 is not printable, though IsGraphic accepts it.
  return (Category(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  return (Category(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK |
                         U_GC_ZS_MASK)) != 0;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}
char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}
char32_t ToTitle(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_totitle(static_cast<UChar32>(r)));
}

namespace {

// f must map ASCII to ASCII, as ToLower and ToUpper do, because the short branch writes its result
// as a single char.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The output can differ in length from the input: U+212A takes three bytes and its lower case
    // 'k' one.
    EncodeRune(out, f(d.rune));
    i += d.size;
  }
  return out;
}

char32_t Fold(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

// The case-folding orbits: for each folded form, every rune that folds to it
// (other than itself). Built once, on first use.
const std::unordered_map<char32_t, std::vector<char32_t>>& FoldOrbits() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get one table. It
  // is never freed, so the reference stays valid until the process ends.
  static const auto* table = [] {
    auto* t = new std::unordered_map<char32_t, std::vector<char32_t>>();
    for (char32_t r = 0; r <= kMaxRune; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;
      char32_t f = Fold(r);
      // The folded form is the key and is not in its own list; SimpleFold has to add it back.
      if (f != r) (*t)[f].push_back(r);
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToLower(r); }); }
std::string ToUpper(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToUpper(r); }); }

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  char32_t f = Fold(r);
  const auto& orbits = FoldOrbits();
  auto it = orbits.find(f);
  // A rune that differs from its folded form is in the table, so a miss means r stands alone.
  if (it == orbits.end()) return r;
  // Works on a copy, since the table is shared and must stay unchanged.
  std::vector<char32_t> orbit = it->second;
  orbit.push_back(f);
  std::sort(orbit.begin(), orbit.end());
  // For 's' the sorted orbit is 'S', 's', U+017F, so the answer is U+017F; for U+017F nothing is
  // larger and the result wraps to 'S'.
  for (char32_t c : orbit)
    if (c > r) return c;
  return orbit.front();
}

// Each side advances by its own size, because runes that fold alike can differ in length. Only
// runes are compared, so an invalid byte equals any other invalid byte and also a real U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    if (Fold(ra.rune) != Fold(rb.rune)) return false;
  }
  // If one side has bytes left, the other was only a prefix of it.
  return i == a.size() && j == b.size();
}

// The result is a view into s, so it lives only as long as the caller's bytes.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Decoding only the part from start on keeps the walk back out of the trimmed front.
    DecodedRune d = DecodeLastRune(s.substr(start, end - start));
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

// The fields are views into s. One is stored only on the step from text to space, so repeated
// spaces give no empty fields: " ab c" stores "ab" at index 3.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in = false;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = IsSpace(d.rune) && !(d.rune == kRuneError && d.size == 1);
    if (space) {
      if (in) out.push_back(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    i += d.size;
  }
  // A field that runs to the end of s has no space after it to close it.
  if (in) out.push_back(s.substr(start));
  return out;
}

bool IsScript(char32_t r, Script s) {
  if (r > kMaxRune) return false;
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  switch (s) {
    case Script::Han: return code == USCRIPT_HAN;
    case Script::Hiragana: return code == USCRIPT_HIRAGANA;
    case Script::Katakana: return code == USCRIPT_KATAKANA;
    case Script::Hangul: return code == USCRIPT_HANGUL;
    case Script::Arabic: return code == USCRIPT_ARABIC;
    case Script::Hebrew: return code == USCRIPT_HEBREW;
    case Script::Thai: return code == USCRIPT_THAI;
    case Script::Latin: return code == USCRIPT_LATIN;
    case Script::Cyrillic: return code == USCRIPT_CYRILLIC;
    case Script::Greek: return code == USCRIPT_GREEK;
  }
  return false;
}

}  // namespace vux::base
