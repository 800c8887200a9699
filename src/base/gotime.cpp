/*
 * Converts durations and instants to and from text, with Go-style duration strings and RFC 3339
 * timestamps. An instant is held as Unix seconds, nanoseconds and a zone offset; the offset
 * affects how civil fields are shown, not which instant is meant. Parsing runs from text through
 * civil fields and a day count to seconds, and formatting takes the same path backwards. Floor
 * division keeps dates before 1970 on that path, and malformed or out-of-range text ends in a
 * thrown Error that quotes the input.
 */
#include "base/gotime.h"

#include <ctime>
#include <limits>

namespace vux::base {

namespace {

// Magnitudes are gathered unsigned up to this bound, one more than the largest int64, so that the
// most negative duration can be parsed.
constexpr uint64_t kMaxNeg = uint64_t{1} << 63;  // |min int64|

// Bytes outside ASCII are escaped one by one, so a two-byte "µ" appears as \xc2\xb5 in an error
// text.
std::string QuoteTime(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

[[noreturn]] void InvalidDuration(std::string_view orig) {
  throw Error("time: invalid duration " + QuoteTime(orig));
}

// Callers must test ok before using the result: on failure it is 0, and ParseDuration divides by
// it.
uint64_t UnitOf(std::string_view u, bool* ok) {
  *ok = true;
  if (u == "ns") return 1;
  // Besides "us", both UTF-8 spellings are taken: the micro sign (U+00B5) and the Greek mu
  // (U+03BC).
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  *ok = false;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::chrono::nanoseconds ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) InvalidDuration(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) InvalidDuration(orig);
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 + 9 still fits in 64 bits and the exact test below
      // sees an unwrapped value.
      if (v > kMaxNeg / 10) InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxNeg) InvalidDuration(orig);
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Fraction digits too many for f are skipped rather than refused. scale stops growing with
        // f, so f / scale stays the right fraction.
        if (overflow) continue;
        if (f > (kMaxNeg - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxNeg) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A lone "." has digits on neither side and is refused, while "1.s" and ".5s" pass.
    if (!pre && !post) InvalidDuration(orig);
    size_t u = 0;
    // The unit runs to the next digit or point, which is how "1h30m" splits into two terms. A
    // space or an inner sign becomes part of the unit and makes it unknown.
    for (; u < s.size(); ++u)
      if (s[u] == '.' || IsDigit(s[u])) break;
    if (u == 0) throw Error("time: missing unit in duration " + QuoteTime(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    bool ok;
    uint64_t unit = UnitOf(unitName, &ok);
    if (!ok) throw Error("time: unknown unit " + QuoteTime(unitName) + " in duration " + QuoteTime(orig));
    if (v > kMaxNeg / unit) InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3600e9 / 10) adds 1800e9 ns to the 3600e9 from
      // the integer part.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) InvalidDuration(orig);
    }
    d += v;
    if (d > kMaxNeg) InvalidDuration(orig);
  }
  // Negating while unsigned lets a magnitude of 2^63 become the smallest int64; the positive side
  // must stop one lower, as checked next.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMaxNeg - 1) InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction of v / 10^prec (trailing zeros and a bare point
// omitted) before position w; returns the new w and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero one and kept after
    // it: 1050 with prec 3 gives ".05" and leaves 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds dur) {
  // Filled from the end backwards, with w at the first used byte. The longest result,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit prefix, which the branches below fill in; zero
    // returns early because it has none.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // "µ" is two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // Seconds are written even when zero, and minutes whenever there are hours: 5400 s gives
    // "1h30m0s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---------------------------------------------------------------- Time

namespace {

// Rounds towards minus infinity, where C++ division truncates: -1 / 86400 gives -1, not 0, so the
// second before 1970 falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year and out of the
  // way of the month lengths.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The last term matters on the final
  // day of an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
int DaysIn(int m, int64_t y) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return days[m - 1];
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Brings nsec into 0..999999999 for either sign: -1 ns becomes one second earlier plus
  // 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  return {sec, static_cast<int32_t>(nsec), 0};
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

std::chrono::system_clock::time_point Time::SystemTime() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos)));
}

Time Time::Local() const {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // If the conversion fails, the time keeps the offset it had.
  if (localtime_r(&t, &tm) == nullptr) return *this;
  return {unix, nanos, static_cast<int32_t>(tm.tm_gmtoff)};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Only the sub-second part of d goes through FromUnix, so the sum stays small and the carry or
  // borrow is settled there; whole seconds are added afterwards.
  Time t = FromUnix(unix, static_cast<int64_t>(nanos) + d.count() % 1000000000);
  t.unix += d.count() / 1000000000;
  // FromUnix sets the offset to 0, so it has to be put back.
  t.offset = offset;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Offsets play no part. The difference must fit in int64 nanoseconds, about 292 years.
  return std::chrono::seconds(unix - o.unix) + std::chrono::nanoseconds(nanos - o.nanos);
}

Time Now() { return Time::FromSystem(std::chrono::system_clock::now()); }

CivilTime Civil(const Time& t) {
  // Shifting by the offset first lets the rest split the value as if it were UTC.
  int64_t local = t.unix + t.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  CivilTime c{};
  c.year = static_cast<int>(y);
  c.month = m;
  c.day = d;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  // days % 7 may be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
  // with Sunday as 0.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offset) {
  // Normalise the month first, as time.Date does; the rest carries through
  // the day count.
  int64_t y = year;
  int64_t m = month - 1;
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Counting from the first of the month lets any day number carry over: day 0 is the last day of
  // the month before.
  int64_t days = DaysFromCivil(y, m + 1, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  Time t = Time::FromUnix(secs, nanos);
  t.offset = offset;
  return t;
}

namespace {

void Pad(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  // The sign is not counted in width: -5 at width 4 gives "-0005".
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; ++i) out += '0';
  out += s;
}

std::string Format(const Time& t, bool nano) {
  CivilTime c = Civil(t);
  std::string out;
  out.reserve(36);
  Pad(out, c.year, 4);
  out += '-';
  Pad(out, c.month, 2);
  out += '-';
  Pad(out, c.day, 2);
  out += 'T';
  Pad(out, c.hour, 2);
  out += ':';
  Pad(out, c.minute, 2);
  out += ':';
  Pad(out, c.second, 2);
  if (nano && c.nanos != 0) {
    std::string f;
    // Padding to nine digits keeps the leading zeros: 50000000 becomes "050000000", then "05" once
    // trailing zeros go.
    Pad(f, c.nanos, 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Pad(out, off / 3600, 2);
    out += ':';
    Pad(out, off / 60 % 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

struct RFCParser {
  std::string_view orig;
  // The input not yet consumed. Num and Lit shorten it only after a match, so Cannot quotes the
  // text from the element that failed.
  std::string_view rest;

  [[noreturn]] void Cannot(std::string_view elem) const {
    throw Error("parsing time " + QuoteTime(orig) + " as " + QuoteTime(kLayout) + ": cannot parse " +
                QuoteTime(rest) + " as " + QuoteTime(elem));
  }
  [[noreturn]] void Range(std::string_view what) const {
    throw Error("parsing time " + QuoteTime(orig) + ": " + std::string(what) + " out of range");
  }
  int Num(int digits, std::string_view elem) {
    if (rest.size() < static_cast<size_t>(digits)) Cannot(elem);
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      if (!IsDigit(rest[static_cast<size_t>(i)])) Cannot(elem);
      v = v * 10 + (rest[static_cast<size_t>(i)] - '0');
    }
    rest.remove_prefix(static_cast<size_t>(digits));
    return v;
  }
  void Lit(char c, std::string_view elem) {
    if (rest.empty() || rest[0] != c) Cannot(elem);
    rest.remove_prefix(1);
  }
};

}  // namespace

Time ParseRFC3339(std::string_view s) {
  RFCParser p{s, s};
  // The second argument is the element's name in the layout and serves the error text alone.
  int year = p.Num(4, "2006");
  p.Lit('-', "-");
  int month = p.Num(2, "01");
  p.Lit('-', "-");
  int day = p.Num(2, "02");
  p.Lit('T', "T");
  int hour = p.Num(2, "15");
  p.Lit(':', ":");
  int minute = p.Num(2, "04");
  p.Lit(':', ":");
  int second = p.Num(2, "05");
  int32_t nanos = 0;
  // A point or comma without a digit after it is left in place and then fails as a bad zone.
  if (p.rest.size() >= 2 && (p.rest[0] == '.' || p.rest[0] == ',') && IsDigit(p.rest[1])) {
    size_t n = 1;
    int64_t scale = 100000000;
    for (; n < p.rest.size() && IsDigit(p.rest[n]); ++n) {
      // Digits past the ninth are consumed but dropped, as scale has reached 0. For ".25" the sum
      // is 200000000 + 50000000.
      if (scale > 0) {
        nanos += static_cast<int32_t>((p.rest[n] - '0') * scale);
        scale /= 10;
      }
    }
    p.rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (!p.rest.empty() && p.rest[0] == 'Z') {
    p.rest.remove_prefix(1);
  } else {
    if (p.rest.size() < 6 || (p.rest[0] != '+' && p.rest[0] != '-') || p.rest[3] != ':' ||
        !IsDigit(p.rest[1]) || !IsDigit(p.rest[2]) || !IsDigit(p.rest[4]) || !IsDigit(p.rest[5]))
      p.Cannot("Z07:00");
    int hh = (p.rest[1] - '0') * 10 + (p.rest[2] - '0');
    int mm = (p.rest[4] - '0') * 10 + (p.rest[5] - '0');
    if (hh > 24) p.Range("time zone offset hour");
    if (mm > 60) p.Range("time zone offset minute");
    offset = (hh * 3600 + mm * 60) * (p.rest[0] == '-' ? -1 : 1);
    p.rest.remove_prefix(6);
  }
  if (!p.rest.empty())
    throw Error("parsing time " + QuoteTime(s) + ": extra text: " + QuoteTime(p.rest));
  // FromCivil would silently carry 2023-02-30 into March, so ranges are enforced here. The month
  // goes first because DaysIn relies on it.
  if (month < 1 || month > 12) p.Range("month");
  if (day < 1 || day > DaysIn(month, year)) p.Range("day");
  if (hour > 23) p.Range("hour");
  if (minute > 59) p.Range("minute");
  if (second > 59) p.Range("second");
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace vux::base
