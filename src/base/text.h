// Go-compatible number and string formatting and strict number parsing
// (strconv and the fmt verbs the program prints with). No locale is ever
// consulted: parsing and formatting behave the same on every machine.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vux::base {

// Causes carried by NumError; test with vux::errors::Is(e, ErrSyntax).
extern const errors::Sentinel ErrSyntax;  // "invalid syntax"
extern const errors::Sentinel ErrRange;   // "value out of range"

// A failed number conversion, worded exactly as Go's strconv.NumError:
//   strconv.ParseFloat: parsing "x": invalid syntax
//   strconv.Atoi: parsing "99999999999999999999": value out of range
// The cause is ErrSyntax, ErrRange or (for a bad base or bit size) an Error
// such as "invalid base 1".
class NumError : public Error {
 public:
  NumError(std::string func, std::string num, std::exception_ptr err);
  const std::string& func() const noexcept { return func_; }  // "ParseFloat", "Atoi", ...
  const std::string& num() const noexcept { return num_; }    // the input text
  bool IsSyntax() const;
  bool IsRange() const;

 private:
  std::string func_;
  std::string num_;
};

// Quote returns s as a double-quoted Go string literal (strconv.Quote, fmt's
// %q): \a \b \f \n \r \t \v \\ \" escapes, \xNN for each byte of invalid
// UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes, printable non-ASCII kept.
std::string Quote(std::string_view s);

// QuoteRune returns r as a single-quoted Go rune literal (strconv.QuoteRune).
std::string QuoteRune(char32_t r);

// Unquote interprets s as a Go double-quoted, single-quoted or back-quoted
// string literal (strconv.Unquote). Throws ErrSyntax's error text
// ("invalid syntax") as a vux::Error on malformed input.
std::string Unquote(std::string_view s);

// FormatFloat is strconv.FormatFloat: fmt is 'f' (-ddd.dddd), 'e'
// (-d.dddde±dd), 'E', 'g' ('e' for large exponents, 'f' otherwise) or 'G';
// prec is the number of digits after the point ('e','f') or of significant
// digits ('g'), -1 for the fewest digits that read back as the same value.
// bitSize 32 formats v as a float32 (its own shortest form).
// NaN, +Inf and -Inf print as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, char fmt, int prec, int bitSize = 64);

// FormatFloatV is fmt's %v of a float64: FormatFloat(v, 'g', -1, 64):
// 100, 3.5, 1e-07, 1e+06, 1e+21.
std::string FormatFloatV(double v);

// FormatFixedTrimmed writes v with the given number of decimals (as
// FormatFloat(v, 'f', decimals)) and then drops trailing zeros and a trailing
// point: 1.500 → "1.5", 2.000 → "2". A negative value that rounds to zero
// keeps its sign ("-0"); callers that want "0" map it themselves.
std::string FormatFixedTrimmed(double v, int decimals);
// Same thing under the name of Go's %g verb.
inline std::string FormatFloatG(double v) { return FormatFloatV(v); }

// ParseFloat is strconv.ParseFloat: decimal or hexadecimal (0x1p-2) Go
// float syntax, optional sign, underscores between digits after a base
// prefix, "inf"/"infinity"/"nan" in any case. Out of range values throw a
// NumError with ErrRange. bitSize 32 rounds to float32 first.
double ParseFloat(std::string_view s, int bitSize = 64);

// ParseInt / ParseUint are strconv.ParseInt / ParseUint. base 0 takes the
// base from a prefix (0x, 0o, 0b, leading 0) and allows underscores; bitSize
// 0 means 64. Out of range throws ErrRange (Go clamps; we throw).
int64_t ParseInt(std::string_view s, int base, int bitSize);
uint64_t ParseUint(std::string_view s, int base, int bitSize);

// Atoi is strconv.Atoi (base 10, int sized as Go's 64-bit int, so the
// result is range-checked against int here); errors name "Atoi".
int Atoi(std::string_view s);
int64_t Atoi64(std::string_view s);

// FormatInt / FormatUint are strconv.FormatInt / FormatUint (base 2..36,
// lower-case digits). Itoa is FormatInt(v, 10).
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
std::string Itoa(int64_t v);

// The text with every occurrence of secret replaced by "[redacted]" (the
// text unchanged when secret is empty).
std::string HideSecret(std::string text, std::string_view secret);

// TerminalSafe makes text from outside the program (platform names, ids,
// error texts, model answers) safe to show as part of one terminal line:
// every control character is written as a visible escape, so the text can
// neither send escape sequences to the terminal nor break or forge lines
// and table cells. Tab, line feed and carriage return become \t, \n, \r;
// the other C0 controls and DEL become \xNN (ESC is \x1b); the C1 controls
// U+0080-U+009F, the line and paragraph separators U+2028/U+2029 and the
// bidirectional controls (IsBidiControl), which would show a name in
// another order than it has, become \uNNNN; each byte of invalid UTF-8
// becomes \xNN. Everything else, backslashes and printable Unicode
// included, is kept as it is.
// With keepLineBreaks, line feeds and tabs pass as they are, for text of
// several lines (a model's answer, a log message); everything else is as above.
std::string TerminalSafe(std::string_view text, bool keepLineBreaks = false);

// The embedding, override and isolate controls of bidirectional text:
// U+202A-U+202E and U+2066-U+2069.
bool IsBidiControl(char32_t r);

}  // namespace vux::base
