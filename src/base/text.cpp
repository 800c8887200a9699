/*
 * Turns numbers and strings into text and back under the rules of Go's strconv, and makes outside
 * text fit to show. Parsers scan the input by hand, hand a cleaned magnitude to from_chars or
 * accumulate it digit by digit, and report trouble by throwing NumError with ErrSyntax or ErrRange
 * as its cause. Float formatting first reduces a value to a Digits pair through to_chars, then
 * lays those digits out in exponent or plain form. Quoting and terminal escaping walk the text
 * rune by rune and share one hex table. The functions keep no state between calls apart from
 * per-thread scratch buffers.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/unicode.h"

namespace vux::base {

const errors::Sentinel ErrSyntax("invalid syntax");
const errors::Sentinel ErrRange("value out of range");

// The base is built before the members, so func and num are still whole when the message is
// composed and are moved from only afterwards. A failed parse reads like: strconv.ParseInt:
// parsing "x": invalid syntax.
NumError::NumError(std::string func, std::string num, std::exception_ptr err)
    : Error("strconv." + func + ": parsing " + Quote(num) + ": " + ErrorText(err), err),
      func_(std::move(func)),
      num_(std::move(num)) {}

// Looks at the cause rather than the message, so it still answers correctly after ParseIntImpl has
// rewrapped an error around the same cause.
bool NumError::IsSyntax() const { return errors::Is(cause(), ErrSyntax); }
bool NumError::IsRange() const { return errors::Is(cause(), ErrRange); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

[[noreturn]] void SyntaxFail(const char* fn, std::string_view s) {
  throw NumError(fn, std::string(s), ErrSyntax.Ptr());
}
[[noreturn]] void RangeFail(const char* fn, std::string_view s) {
  throw NumError(fn, std::string(s), ErrRange.Ptr());
}

// Only the delimiter in use is escaped: Quote leaves an apostrophe alone and QuoteRune leaves a
// double quote alone. This test must come before IsPrint, because delimiters and backslashes are
// printable and would otherwise be written bare.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    EncodeRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    // Emits the highest four bits first: 0x200B gives 2, 0, 0, b.
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Size 1 together with kRuneError marks a byte that is not valid UTF-8; a genuine U+FFFD in
    // the text takes three bytes. The raw byte is written as \xNN, so Unquote restores exactly
    // that byte.
    if (d.size == 1 && d.rune == kRuneError) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    AppendEscapedRune(out, d.rune, '"');
    i += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Done before the helper runs, so that its IsPrint test judges kRuneError and not the invalid
  // value.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void UnquoteFail() { throw ErrSyntax.Make(); }

}  // namespace

// Accepts the three Go literal forms: backquoted, double-quoted and single-quoted. Failures throw
// plain ErrSyntax, not a NumError.
std::string Unquote(std::string_view s) {
  // A lone quote character would otherwise pass as its own opening and closing delimiter.
  if (s.size() < 2) UnquoteFail();
  char q = s.front();
  if (q != s.back()) UnquoteFail();
  std::string_view body = s.substr(1, s.size() - 2);
  // Raw form: backslashes are ordinary characters, carriage returns are dropped and an inner
  // backquote is an error.
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) UnquoteFail();
    std::string out;
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"' && q != '\'') UnquoteFail();
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    // The body may hold neither its own delimiter unescaped nor a raw line feed.
    if (c == q || c == '\n') UnquoteFail();
    ++runes;
    if (c != '\\') {
      DecodedRune d = DecodeRune(body.substr(i));
      // An invalid byte is copied through unchanged in a double-quoted string, but a single-quoted
      // literal must hold a real rune.
      if (q == '\'' && d.rune == kRuneError && d.size == 1) UnquoteFail();
      out.append(body.substr(i, d.size));
      i += d.size;
      continue;
    }
    // Catches a closing quote that was itself escaped: for "abc\" the body ends in a bare
    // backslash with nothing after it.
    if (i + 1 >= body.size()) UnquoteFail();
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // Only the literal's own delimiter may be escaped, so \' inside double quotes is an error.
        if (e != q) UnquoteFail();
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i already stands past the escape letter, so exactly n hex digits must follow. Eight
        // digits at four bits each just fill v, so the shift below loses nothing.
        if (i + n > body.size()) UnquoteFail();
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = Unhex(body[i + k]);
          if (h < 0) UnquoteFail();
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          if (q == '\'') EncodeRune(out, v);
          else out += static_cast<char>(v);
        } else {
          // Surrogates and values above kMaxRune are refused here, not replaced as the quoting
          // side does.
          if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) UnquoteFail();
          EncodeRune(out, v);
        }
        break;
      }
      default:
        // Octal escapes have exactly three digits, the first of which is e. \377 goes 3, 31, 255
        // and is accepted; \400 reaches 256 and fails.
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) UnquoteFail();
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') UnquoteFail();
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) UnquoteFail();
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        UnquoteFail();
    }
  }
  // Each plain rune or escape counted once, so both an empty pair of apostrophes and two
  // characters between them fail here.
  if (q == '\'' && runes != 1) UnquoteFail();
  return out;
}

// ---------------------------------------------------------------- floats

namespace {

// Decimal digits of a finite, non-zero magnitude: digits "d1d2..." with the
// decimal point after dp digits (value = 0.d1d2... * 10^dp).
struct Digits {
  std::string d;
  // May be zero or negative: 1250 is "125" with dp 4, and 0.05 is "5" with dp -1.
  int dp = 0;
};

// The digits and decimal point of to_chars' scientific form ("1.25e+03"),
// trailing zeros trimmed.
Digits ScientificDigits(std::string_view sv) {
  // Needs text with an exponent, so callers pass finite values only. "1.25e+03" gives d "125" and
  // exponent 3, hence dp 4, because the point moves from after the first digit to before it.
  Digits out;
  size_t e = sv.find('e');
  for (char c : sv.substr(0, e))
    if (c >= '0' && c <= '9') out.d += c;
  int exp = 0;
  // from_chars refuses a leading plus sign, so it is skipped; a minus sign is left for it to read.
  std::from_chars(sv.data() + e + (sv[e + 1] == '+' ? 2 : 1), sv.data() + sv.size(), exp);
  out.dp = exp + 1;
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

// Shortest (prec < 0) or rounded to prec significant digits, trailing zeros
// trimmed.
Digits GetDigits(double v, int prec, int bitSize) {
  if (prec >= 0) {
    // to_chars counts the digits after the point, one fewer than the significant digits asked for.
    // The cap below keeps the text within the buffer.
    int p = prec < 1 ? 0 : prec - 1;
    if (p > 700) p = 700;
    static thread_local char big[1024];
    auto r = std::to_chars(big, big + sizeof big, v, std::chars_format::scientific, p);
    return ScientificDigits(std::string_view(big, static_cast<size_t>(r.ptr - big)));
  }
  char buf[64];
  std::to_chars_result r;
  // Shortest digits depend on the type: 0.1 held as a float gives "1" here, but widened to double
  // it would give 0.10000000149011612.
  if (bitSize == 32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ScientificDigits(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Does no rounding of its own: the digits must already be cut to prec + 1 places, and missing ones
// are filled with zeros. "125" with prec 5 gives 1.25, then three zeros.
void FmtE(std::string& out, const Digits& dg, int prec, char fmt) {
  // first digit
  out += dg.d.empty() ? '0' : dg.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(dg.d.size()), prec + 1);
    if (i < m) {
      out.append(dg.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // Digits puts the point before the first digit while this form puts it after, hence one less.
  // Zero always shows exponent 0.
  int exp = dg.dp - 1;
  if (dg.d.empty() || dg.d == "0") exp = 0;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits: e+03, but e+100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// Zeros fill the places between the last digit and the point: "125" with dp 4 gives 1250.
void FmtF(std::string& out, const Digits& dg, int prec) {
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    int m = std::min(nd, dg.dp);
    out.append(dg.d, 0, static_cast<size_t>(m));
    for (; m < dg.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit for the i-th decimal place. For 0.05 (d "5", dp -1) i = 1 gives -1, a
      // zero, and i = 2 gives 0, the 5.
      int j = dg.dp + i - 1;
      out += (j >= 0 && j < nd) ? dg.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

// A negative prec asks for the fewest digits that read back to the same value at the given
// bitSize. NaN and infinities are answered before fmt is looked at.
std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  if (bitSize == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also sees negative zero, which a comparison with 0 would miss, so -0.0 prints as -0.
  // From here on only the magnitude a is formatted.
  bool neg = std::signbit(v);
  if (neg) out += '-';
  double a = std::fabs(v);
  char lower = static_cast<char>(fmt | 0x20);
  if (lower == 'f' && prec >= 0) {
    static thread_local char big[2048];
    // Up to 309 digits before the point and 1000 after it fit the buffer; further places are
    // written as zeros.
    int p = prec > 1000 ? 1000 : prec;
    auto r = std::to_chars(big, big + sizeof big, a, std::chars_format::fixed, p);
    out.append(big, static_cast<size_t>(r.ptr - big));
    for (int i = p; i < prec; ++i) out += '0';
    return out;
  }
  Digits dg;
  if (a == 0) {
    dg.d = "0";
    dg.dp = 1;
  } else if (lower == 'e' && prec >= 0) {
    // In exponent form prec counts decimals, and one more digit stands before the point.
    dg = GetDigits(a, prec + 1, bitSize);
  } else if (lower == 'g' && prec >= 0) {
    dg = GetDigits(a, prec == 0 ? 1 : prec, bitSize);
  } else {
    dg = GetDigits(a, -1, bitSize);
  }
  if (a == 0) dg.dp = 1;
  bool shortest = prec < 0;
  int nd = static_cast<int>(dg.d.size());
  // d keeps its "0" so that something is printed, while nd = 0 makes the computed decimals come
  // out as none.
  if (a == 0) nd = 0;  // Go keeps no digits for zero
  switch (lower) {
    case 'e':
      FmtE(out, dg, shortest ? std::max(nd - 1, 0) : prec, fmt);
      return out;
    case 'f':
      FmtF(out, dg, std::max(nd - dg.dp, 0));
      return out;
    case 'g': {
      int eprec = prec;
      if (shortest) {
        // Shortest form switches to an exponent from 10^6 on: 100000 stays plain and 1000000
        // becomes 1e+06.
        eprec = 6;
      } else {
        if (eprec == 0) eprec = 1;
        if (eprec > nd && nd >= dg.dp) eprec = nd;
      }
      int exp = dg.dp - 1;
      if (a == 0) exp = 0;
      // With prec 3, 1234 rounds to "123" with dp 4, so exp is 3, not below eprec, and the result
      // is 1.23e+03.
      if (exp < -4 || exp >= eprec) {
        int p = shortest ? nd : (prec == 0 ? 1 : prec);
        if (p > nd) p = nd;
        // Maps g to e and G to E, keeping the caller's case.
        FmtE(out, dg, std::max(p - 1, 0), static_cast<char>(fmt + 'e' - 'g'));
        return out;
      }
      int p = shortest ? nd : (prec == 0 ? 1 : prec);
      // Takes the count of digits really present, so trailing zeros are not printed: 12.5 with
      // prec 6 has nd 3 and dp 2, leaving one decimal.
      if (p > dg.dp) p = nd;
      FmtF(out, dg, std::max(p - dg.dp, 0));
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, 64); }

namespace {

// saw remembers the previous character's kind: ^ start, 0 digit or base prefix, _ underscore, !
// anything else. An underscore must follow a digit or prefix and be followed by a digit, so 1_000
// and 0x_1 pass while 1__0 and 1_ fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether the unsigned number that clean spells (digits with an optional
// point, then an optional exponent: "e" for base 10, binary "p" for base 16)
// is at least 1. A value out of range is either above the largest or below
// the smallest, so this tells overflow from underflow whatever the exponent,
// also past what a wider floating type could hold (8e7133).
bool MagnitudeAtLeastOne(std::string_view clean, int base) {
  // In base 16 an e is a digit, so only p can start the exponent. The caller has already
  // lowercased the exponent letter.
  size_t em = clean.find(base == 16 ? 'p' : 'e');
  std::string_view mant = clean.substr(0, em);
  int64_t exp = 0;
  if (em != std::string_view::npos) {
    std::string_view e = clean.substr(em + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    for (char c : e) {
      // Stops growing past 2^40, which keeps the sums below far from overflowing however many
      // digits the exponent has.
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (c - '0');  // saturates
    }
    if (eneg) exp = -exp;
  }
  size_t lead = mant.find_first_not_of("0.");
  if (lead == std::string_view::npos) return false;
  // Without a point, the number is read as if one stood after its last digit.
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) dot = mant.size();
  // The power of the base of the leading digit: 0 for the units.
  int64_t pos = lead < dot ? static_cast<int64_t>(dot - lead - 1) : -static_cast<int64_t>(lead - dot);
  // For 0.05e3 the leading digit is at position -2, and -2 + 3 = 1, so the value is at least 1.
  if (base != 16) return pos + exp >= 0;
  char c = static_cast<char>(mant[lead] | 0x20);
  int v = c <= '9' ? c - '0' : c - 'a' + 10;
  int bits = v >= 8 ? 3 : v >= 4 ? 2 : v >= 2 ? 1 : 0;
  // Each hex digit is worth four binary places, and bits is the place of the leading digit's top
  // set bit. 0x0.8p1 gives -4 + 3 + 1 = 0, exactly 1.
  return 4 * pos + bits + exp >= 0;
}

// Setting bit 0x20 folds letters but also merges pairs such as @ and backquote, so one side should
// be letters only, as the callers' words are.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

}  // namespace

// Scans the syntax itself and leaves only the conversion to from_chars, whose grammar knows no
// plus sign, 0x prefix or underscores. bitSize 32 rounds to float; other values mean double.
double ParseFloat(std::string_view s, int bitSize) {
  const char* fn = "ParseFloat";
  std::string_view orig = s;
  // Specials.
  {
    std::string_view t = s;
    bool neg = false;
    bool sign = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      sign = true;
      t.remove_prefix(1);
    }
    if (EqualFoldASCII(t, "inf") || EqualFoldASCII(t, "infinity"))
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // A signed nan is not accepted: it falls through to the scan, which finds no digits and fails.
    if (!sign && EqualFoldASCII(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    base = 16;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  std::string clean;  // mantissa and exponent without sign, prefix or underscores
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      // Dropped from clean here; their placement is checked against the full input once the rest
      // has parsed.
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean += c;
      continue;
    }
    if ((c >= '0' && c <= '9') || (base == 16 && l >= 'a' && l <= 'f')) {
      sawdigits = true;
      clean += c;
      continue;
    }
    break;
  }
  // Rejects empty input, a lone sign and a lone point.
  if (!sawdigits) SyntaxFail(fn, orig);
  bool sawexp = false;
  if (i < s.size() && ((base == 10 && (s[i] | 0x20) == 'e') || (base == 16 && (s[i] | 0x20) == 'p'))) {
    clean += static_cast<char>(s[i] | 0x20);
    ++i;
    if (i >= s.size()) SyntaxFail(fn, orig);
    if (s[i] == '+' || s[i] == '-') clean += s[i++];
    if (i >= s.size() || s[i] < '0' || s[i] > '9') SyntaxFail(fn, orig);
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean += s[i];
    }
    sawexp = true;
  }
  // A hexadecimal float must carry its p exponent: 0x1p4 is read, 0x10 is an error.
  if (base == 16 && !sawexp) SyntaxFail(fn, orig);
  if (i != s.size()) SyntaxFail(fn, orig);
  if (underscores && !UnderscoreOK(s)) SyntaxFail(fn, orig);

  auto fmt = base == 16 ? std::chars_format::hex : std::chars_format::general;
  const char* b = clean.data();
  const char* e = clean.data() + clean.size();
  double result;
  std::from_chars_result r;
  if (bitSize == 32) {
    float f = 0;
    r = std::from_chars(b, e, f, fmt);
    result = f;
  } else {
    r = std::from_chars(b, e, result, fmt);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error (Go's ±Inf with ErrRange). Below the range the
    // value is read with a wider type, which keeps subnormals that the
    // narrow reader reports as out of range; past even that it is a zero of
    // the number's sign.
    if (MagnitudeAtLeastOne(clean, base)) RangeFail(fn, orig);
    // Must start at 0: from_chars leaves it untouched when even this type cannot hold the value,
    // and that zero becomes the result.
    long double wide = 0;
    std::from_chars(b, e, wide, fmt);
    result = bitSize == 32 ? static_cast<double>(static_cast<float>(wide)) : static_cast<double>(wide);
  } else if (r.ec != std::errc() || r.ptr != e) {
    SyntaxFail(fn, orig);
  }
  if (bitSize == 32 && std::isinf(static_cast<float>(result))) RangeFail(fn, orig);
  // Only the magnitude was converted, so the sign is put back here, which also turns "-0" into
  // negative zero.
  return neg ? -result : result;
}

namespace {

// s0 stays whole for error messages and the underscore check, while s loses its prefix. Range
// errors are raised as soon as they occur, so an overflow is reported ahead of a bad character
// further on.
uint64_t ParseUintImpl(std::string_view s0, int base, int bitSize, const char* fn) {
  if (s0.empty()) SyntaxFail(fn, s0);
  bool base0 = base == 0;
  std::string_view s = s0;
  if (base >= 2 && base <= 36) {
    // ok
  } else if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A bare leading zero means octal. "0" alone leaves no digits and yields 0, "08" fails on
        // the 8, and "0x" fails because x is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else {
    throw NumError(fn, std::string(s0), std::make_exception_ptr(Error("invalid base " + std::to_string(base))));
  }
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64)
    throw NumError(fn, std::string(s0),
                   std::make_exception_ptr(Error("invalid bit size " + std::to_string(bitSize))));
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    char l = static_cast<char>(c | 0x20);
    // With an explicit base an underscore is no digit and ends in the syntax error below.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      SyntaxFail(fn, s0);
    }
    if (d >= base) SyntaxFail(fn, s0);
    if (n >= cutoff) RangeFail(fn, s0);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping: 18446744073709551616 passes the cutoff, then
    // ...610 + 6 wraps to 0. The second applies the narrower bitSize limits.
    if (n1 < n || n1 > maxVal) RangeFail(fn, s0);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) SyntaxFail(fn, s0);
  return n;
}

int64_t ParseIntImpl(std::string_view s0, int base, int bitSize, const char* fn) {
  if (s0.empty()) SyntaxFail(fn, s0);
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  try {
    un = ParseUintImpl(s, base, bitSize, fn);
  } catch (const NumError& e) {
    // The inner error names the text without its sign, so it is rebuilt around the full input with
    // the same cause.
    throw NumError(fn, std::string(s0), e.cause());
  }
  if (bitSize == 0) bitSize = 64;
  // bitSize is in 1 to 64 here, since ParseUintImpl throws for others. The negative side reaches
  // one further: for 8 bits cutoff is 128, so 127 and -128 are the limits.
  uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) RangeFail(fn, s0);
  if (neg && un > cutoff) RangeFail(fn, s0);
  // Negating as unsigned avoids signed overflow for the lowest value, whose magnitude 2^63 has no
  // positive int64_t.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

}  // namespace

int64_t ParseInt(std::string_view s, int base, int bitSize) { return ParseIntImpl(s, base, bitSize, "ParseInt"); }

uint64_t ParseUint(std::string_view s, int base, int bitSize) {
  return ParseUintImpl(s, base, bitSize, "ParseUint");
}

int64_t Atoi64(std::string_view s) { return ParseIntImpl(s, 10, 64, "Atoi"); }

int Atoi(std::string_view s) {
  int64_t v = Atoi64(s);
  // Atoi64 has already refused what exceeds 64 bits; this narrows the result to int under the same
  // error name.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) RangeFail("Atoi", s);
  return static_cast<int>(v);
}

// Fills the buffer from its end, lowest digit first. Base 2 needs at most 64 characters, and the
// loop runs once even for 0, giving "0". A base outside 2 to 36 falls back to 10.
std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  char buf[72];
  char* p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdefghijklmnopqrstuvwxyz"[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v);
  return std::string(p, static_cast<size_t>(buf + sizeof buf - p));
}

std::string FormatInt(int64_t v, int base) {
  // Subtracting in unsigned arithmetic gives the right magnitude even for the lowest int64_t.
  if (v < 0) return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
  return FormatUint(static_cast<uint64_t>(v), base);
}

std::string Itoa(int64_t v) { return FormatInt(v, 10); }

std::string FormatFixedTrimmed(double v, int decimals) {
  std::string s = FormatFloat(v, 'f', decimals, 64);
  // Trims only behind a point, so 100 with no decimals keeps its zeros; 1.50 becomes 1.5 and 2.00
  // becomes 2.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string HideSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop would never end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "[redacted]");
    // Steps over the 10 characters just inserted. Searching them again would loop forever for a
    // secret such as "red", which the marker itself contains.
    pos += 10;
  }
  return text;
}

// The embedding, override and isolate controls, which can make text display in an order other than
// the one it is stored in.
bool IsBidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

// keepLineBreaks lets tabs and line feeds through, but not carriage returns, which could overwrite
// the line already shown. Backslashes are not doubled, so the result is for display and cannot be
// turned back reliably.
std::string TerminalSafe(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  auto hexByte = [&out](unsigned char b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t': out += keepLineBreaks ? "\t" : "\\t"; break;
        case '\n': out += keepLineBreaks ? "\n" : "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) hexByte(c);
          else out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      hexByte(c);
    } else if (d.rune <= 0x9F || d.rune == 0x2028 || d.rune == 0x2029 || IsBidiControl(d.rune)) {
      const auto r = static_cast<uint32_t>(d.rune);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out.append(text.substr(i, d.size));
    }
    // An invalid byte has size 1, so decoding resumes at the very next byte.
    i += d.size;
  }
  return out;
}

}  // namespace vux::base
