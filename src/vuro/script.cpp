// Lexical rules, value readers and printers of the .vuro script text.
#include "vuro/script.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/text.h"
#include "vuro/script_detail.h"

namespace vux::vuro {

using detail::lowerCase;
using detail::goQuote;

// ---- printing ---------------------------------------------------------------

namespace {

// CR LF pairs, then lone CR and LF, become one blank each.
std::string flattenBreaks(std::string_view s) {
  std::string out;
  // The result is never longer than the input, so one reservation is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // The pair is tested before the lone characters; otherwise a CR LF would become two blanks
    // instead of one.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out.push_back(' ');
      i++;
    } else if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string unquotableChar(std::string_view s) {
  // The first line break in s decides the message, so a CR LF pair is reported as a carriage
  // return.
  for (char c : s) {
    if (c == '\n') return "a line feed (\\n)";
    if (c == '\r') return "a carriage return (\\r)";
  }
  return "";
}

std::string quote(std::string_view s) {
  // Breaks go first, because the reader has no escape for them. The two escapes added below are
  // exactly those readQuoted accepts, so any other text reads back unchanged: a"b is written as
  // "a\"b".
  std::string flat = flattenBreaks(s);
  std::string out;
  out.reserve(flat.size() + 2);
  out.push_back('"');
  for (char c : flat) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string comment(std::string_view text) {
  std::string flat = flattenBreaks(text);
  std::string_view t = detail::trimSpace(flat);
  // Text of white space only yields nothing, so no bare # is left at the end of a line.
  if (t.empty()) return "";
  // The blanks before the # matter: splitComment takes a # as a comment only at the start of the
  // line or after a blank or tab.
  std::string out = "  # ";
  out.append(t);
  return out;
}

std::string formatTime(double seconds) {
  // Rounding to whole milliseconds happens once, before the split into units, so a carry reaches
  // the minutes: 59.9996 gives 60000 ms and prints as 01:00, not 00:60.
  double msd = std::round(seconds * 1000);
  int64_t ms = 0;
  // Negative (and NaN) times print as zero; times beyond what a 64-bit count
  // of milliseconds holds print as that limit.
  if (msd > 0) ms = msd >= 9.2e18 ? INT64_C(9200000000000000000) : static_cast<int64_t>(msd);
  int64_t h = ms / 3600000;
  int64_t m = (ms % 3600000) / 60000;
  int64_t s = (ms % 60000) / 1000;
  // Hours appear only when above zero and are not padded: 3725.5 seconds print as 1:02:05.5.
  std::string out = h > 0 ? fmt::format("{}:{:02d}:{:02d}", h, m, s) : fmt::format("{:02d}:{:02d}", m, s);
  if (int64_t frac = ms % 1000; frac != 0) {
    // Padding to three digits keeps the place value: 50 ms becomes 050 and then .05, where a plain
    // 50 would read as half a second.
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

std::string trimFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = base::FormatFixedTrimmed(v, 3);
  // A small negative value such as -0.0004 rounds to zero but would keep its sign.
  return s == "-0" ? "0" : s;
}

std::string formatPoint(const Point& p) { return trimFloat(p.X) + "," + trimFloat(p.Y); }

std::string frameOpts(std::string_view frame, const std::optional<Point>& focus,
                      const std::optional<Point>& focus2, const std::optional<Point>& focusEnd) {
  // Each part brings its own leading blank, so the result can be appended straight to a statement.
  // Combinations are not checked here; parseFrameOpts refuses the invalid ones on reading.
  std::string out;
  if (!frame.empty()) {
    out += " frame=";
    out += frame;
  }
  if (focus) out += " focus=" + formatPoint(*focus);
  if (focus2) out += " focus2=" + formatPoint(*focus2);
  if (focusEnd) out += " focus_end=" + formatPoint(*focusEnd);
  return out;
}

// ---- lines and tokens ---------------------------------------------------------

Parsed<SplitLine> splitComment(std::string_view line) {
  // The returned views point into line, so its text must outlive the result. Quotes are tracked so
  // that a # inside a string does not start a comment.
  bool inQuote = false;
  for (std::size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (inQuote) {
      if (c == '\\') {
        i++;  // the escaped character never closes the string
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    // A # glued to other text stays in the statement, which lets color=#ff0000 be written without
    // quotes.
    if (c == '"') {
      inQuote = true;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return {SplitLine{line.substr(0, i), detail::trimSpace(line.substr(i + 1))}, ""};
    }
  }
  // A backslash as the last character also ends up here, since the skip runs past the end with the
  // string still open.
  if (inQuote) return Parsed<SplitLine>::fail("unterminated quoted string");
  return {SplitLine{line, {}}, ""};
}

namespace {

// Counting CR as blank keeps the end of a CR LF line out of the last token.
bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads a quoted string whose opening quote is at stmt[i]; appends the
// content to out and returns the index after the closing quote.
Parsed<std::size_t> readQuoted(std::string_view stmt, std::size_t i, std::string& out) {
  // Each round copies a run of ordinary characters, then handles the quote or backslash that
  // stopped it. On failure out may already hold part of the content.
  for (i++; i < stmt.size(); i++) {
    std::size_t j = i;
    while (j < stmt.size() && stmt[j] != '"' && stmt[j] != '\\') j++;
    out.append(stmt.substr(i, j - i));
    i = j;
    if (i >= stmt.size()) break;
    char c = stmt[i];
    if (c == '"') return {i + 1, ""};
    if (c == '\\') {
      if (i + 1 >= stmt.size()) break;
      char e = stmt[i + 1];
      if (e == '"' || e == '\\') {
        out.push_back(e);
        // This step moves onto the escaped character, and the loop's own increment moves past it,
        // so an escaped quote is not seen as the closing one.
        i++;
        continue;
      }
      // The byte is shown as the character of that code (Latin-1 above 0x7f).
      std::string ch;
      // Writing the byte as a two-byte UTF-8 sequence keeps the message valid text: E9 becomes C3
      // A9.
      auto b = static_cast<unsigned char>(e);
      if (b < 0x80) {
        ch.push_back(static_cast<char>(b));
      } else {
        ch.push_back(static_cast<char>(0xC0 | (b >> 6)));
        ch.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
      return Parsed<std::size_t>::fail("unsupported escape \\" + ch + " (only \\\" and \\\\)");
    }
  }
  return Parsed<std::size_t>::fail("unterminated quoted string");
}

}  // namespace

Parsed<std::vector<token>> tokenize(std::string_view stmt) {
  // A token is a plain word, a fully quoted string, or key="value". Only the fully quoted form
  // sets the quoted flag; title="a b" gives the text title=a b with the flag off, so splitKV can
  // still take it apart.
  std::vector<token> toks;
  std::size_t i = 0, n = stmt.size();
  while (true) {
    while (i < n && isBlankByte(stmt[i])) i++;
    if (i >= n) break;
    token t;
    std::size_t contentStart = 0;  // where the last quoted part's content began in t.s
    bool closed = false;           // the token ended at a closing quote
    if (stmt[i] == '"') {
      t.quoted = true;
      auto r = readQuoted(stmt, i, t.s);
      if (!r.ok()) return Parsed<std::vector<token>>::fail(r.err);
      i = r.value;
      closed = true;
    } else {
      while (i < n && !isBlankByte(stmt[i])) {
        // Plain characters up to the next blank or quote go in at once.
        std::size_t j = i;
        while (j < n && !isBlankByte(stmt[j]) && stmt[j] != '"') j++;
        t.s.append(stmt.substr(i, j - i));
        i = j;
        if (i >= n || isBlankByte(stmt[i])) break;
        if (stmt[i] == '"') {
          // A quote may open inside a word only right after an equals sign, so a"b" is refused
          // while a="b" passes.
          if (t.s.empty() || t.s.back() != '=')
            return Parsed<std::vector<token>>::fail("quote in the middle of a token");
          contentStart = t.s.size();
          auto r = readQuoted(stmt, i, t.s);
          if (!r.ok()) return Parsed<std::vector<token>>::fail(r.err);
          i = r.value;
          closed = true;
          break;
        }
      }
    }
    // A blank or the end must follow a closing quote. The content length picks the message: "a""b"
    // is reported as a quote in the middle of a token, but """ as text after the closing quote,
    // because its string is empty.
    if (closed && i < n && !isBlankByte(stmt[i])) {
      bool nonEmpty = t.s.size() > contentStart;
      if (stmt[i] == '"' && nonEmpty)
        return Parsed<std::vector<token>>::fail("quote in the middle of a token");
      return Parsed<std::vector<token>>::fail("text after closing quote");
    }
    toks.push_back(std::move(t));
  }
  return {std::move(toks), ""};
}

// ---- value readers ------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point syntax: [+-] (D+ [. D*] | . D+) [(e|E) [+-] D+].
bool decimalSyntax(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(s[i])) i++, intDigits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && isDigit(s[i])) i++, fracDigits++;
  }
  // One digit on either side of the point is enough: 5. and .5 pass, a lone point or sign does
  // not.
  if (intDigits + fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    std::size_t expDigits = 0;
    while (i < n && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  // Leftover characters mean refusal, so 1.5s fails here; parseDur removes its unit before
  // calling.
  return i == n;
}

// Called before the syntax check, so that inf or -NaN is reported as not finite rather than as a
// syntax error.
bool isInfNaNWord(std::string_view s) {
  std::string l = lowerCase(s);
  if (!l.empty() && (l[0] == '+' || l[0] == '-')) l.erase(0, 1);
  return l == "inf" || l == "infinity" || l == "nan";
}

}  // namespace

Parsed<double> parseFinite(std::string_view s) {
  if (isInfNaNWord(s)) return Parsed<double>::fail("not a finite number: " + goQuote(s));
  // Decimal notation only: the Go reader would also take hexadecimal forms.
  if (!decimalSyntax(s))
    return Parsed<double>::fail("strconv.ParseFloat: parsing " + goQuote(s) + ": invalid syntax");
  // Text with valid syntax can still be refused by the converter; its Error is turned into a
  // message, as value readers report failure through err.
  try {
    return {base::ParseFloat(s), ""};
  } catch (const Error& e) {
    return Parsed<double>::fail(e.what());
  }
}

Parsed<int64_t> parseInt(std::string_view s) {
  try {
    return {base::Atoi64(s), ""};
  } catch (const Error& e) {
    return Parsed<int64_t>::fail(e.what());
  }
}

Parsed<double> parseTime(const token& t) {
  if (t.quoted) return Parsed<double>::fail("time must not be quoted");
  const std::string& s = t.s;
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  // Empty parts are kept by this split, so :30, 1: and an empty token reach the empty check below
  // and are refused.
  while (true) {
    auto c = rest.find(':');
    parts.push_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  if (parts.size() > 3)
    return Parsed<double>::fail("bad time " + goQuote(s) + " (want SS, MM:SS, or HH:MM:SS)");
  auto bad = [&] { return Parsed<double>::fail("bad time " + goQuote(s)); };
  double value = 0;
  for (std::size_t i = 0; i < parts.size(); i++) {
    std::string_view p = parts[i];
    if (p.empty()) return bad();
    bool last = i + 1 == parts.size();
    double part;
    if (!last) {
      auto r = parseInt(p);
      if (!r.ok() || r.value < 0) return bad();
      // Only components after the first are limited to 59, so 90:00 is valid and means 5400
      // seconds.
      if (i > 0 && r.value >= 60)
        return Parsed<double>::fail(
            fmt::format("bad time {} (component {} out of range)", goQuote(s), r.value));
      part = static_cast<double>(r.value);
    } else {
      auto r = parseFinite(p);
      if (!r.ok() || r.value < 0) return bad();
      // A lone number of seconds has no upper limit: 90 passes, 1:90 does not. Only this last
      // component may have a fraction.
      if (parts.size() > 1 && r.value >= 60)
        return Parsed<double>::fail("bad time " + goQuote(s) + " (seconds component must be < 60)");
      part = r.value;
    }
    // Each step shifts the sum by one unit: 1:02:03.5 goes 1, 62, 3723.5.
    value = value * 60 + part;
  }
  return {value, ""};
}

Parsed<double> parseDur(const token& t) {
  if (t.quoted) return Parsed<double>::fail("duration must not be quoted");
  std::string l = lowerCase(t.s);
  // Just one trailing s is removed, after lower-casing: 3S means 3, while 3ss and a bare s fail in
  // parseFinite.
  if (!l.empty() && l.back() == 's') l.pop_back();
  auto r = parseFinite(l);
  if (!r.ok() || r.value < 0)
    return Parsed<double>::fail("bad duration " + goQuote(t.s) + " (want seconds, e.g. 0.5 or 3s)");
  return {r.value, ""};
}

Parsed<std::string> normalizeColor(std::string_view v) {
  std::string l = lowerCase(v);
  // A known colour name is returned as a lower-case name and is not turned into hex.
  if (!colorHex(l).empty()) return {l, ""};
  std::string_view h = l;
  if (h.substr(0, 2) == "0x") h.remove_prefix(2);
  if (h.substr(0, 1) == "#") h.remove_prefix(1);
  // Six digits are required, so the short form #fff is refused. Valid hex comes back with a
  // leading #, so 0xFF0000 becomes #ff0000.
  bool ok = h.size() == 6;
  for (char c : h)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) ok = false;
  if (!ok)
    return Parsed<std::string>::fail("bad color " + goQuote(v) +
                                     " (want a name like white or hex like #rrggbb)");
  return {"#" + std::string(h), ""};
}

Parsed<Point> parsePoint(std::string_view v) {
  // The split is at the first comma; a second one lands in the Y part and fails to parse as a
  // number.
  auto c = v.find(',');
  if (c == std::string_view::npos)
    return Parsed<Point>::fail("want X,Y (fractions of the frame), got " + goQuote(v));
  auto x = parseFinite(v.substr(0, c));
  auto y = parseFinite(v.substr(c + 1));
  // The range is tested before rounding, so 1.0004 is refused rather than rounded down to 1.
  if (!x.ok() || !y.ok() || x.value < 0 || x.value > 1 || y.value < 0 || y.value > 1)
    return Parsed<Point>::fail("want X,Y within 0..1, got " + goQuote(v));
  // Three decimals match what trimFloat prints, so a point that was read prints and reads back as
  // the same point: 0.33333 is stored as 0.333.
  auto r3 = [](double f) { return std::round(f * 1000) / 1000; };
  return {Point{r3(x.value), r3(y.value)}, ""};
}

Parsed<std::string> fontFamily(std::string_view v) {
  std::string_view t = detail::trimSpace(v);
  // The limit counts characters, not bytes, and applies after trimming, so a name of blanks only
  // is refused.
  std::size_t n = detail::runeCount(t);
  if (n < 1 || n > 64) return Parsed<std::string>::fail("font must be a family name of 1..64 characters");
  bool bad = false;
  for (std::size_t i = 0; i < t.size(); i++) {
    auto b = static_cast<unsigned char>(t[i]);
    // Testing single bytes works in UTF-8, because the bytes of a multi-byte character are all
    // 0x80 or above and cannot match these ASCII values.
    if (b == ',' || b == '{' || b == '}' || b < 0x20 || b == 0x7F) bad = true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < t.size()) {
      auto b2 = static_cast<unsigned char>(t[i + 1]);
      if (b2 >= 0x80 && b2 <= 0x9F) bad = true;
    }
  }
  if (bad)
    return Parsed<std::string>::fail(
        "font " + goQuote(t) +
        " must not contain commas, braces or control characters (want a family name such as Inter)");
  return {std::string(t), ""};
}

Parsed<KV> splitKV(const token& t) {
  if (t.quoted)
    return Parsed<KV>::fail("unexpected quoted string " + goQuote(t.s) + " (options are key=value)");
  // The first equals sign splits the token, so the value may contain more of them. An empty value
  // is refused even when written as key="".
  auto eq = t.s.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == t.s.size())
    return Parsed<KV>::fail("expected key=value, got " + goQuote(t.s));
  return {KV{lowerCase(std::string_view(t.s).substr(0, eq)), t.s.substr(eq + 1)}, ""};
}

Parsed<std::string> oneQuoted(std::span<const token> args, std::string_view keyword) {
  std::string kw = lowerCase(keyword);
  // The keyword serves the messages only; args must hold just what follows it on the line.
  if (args.size() != 1 || !args[0].quoted)
    return Parsed<std::string>::fail("usage: " + kw + " \"path\"");
  if (args[0].s.empty()) return Parsed<std::string>::fail(kw + " path must not be empty");
  return {args[0].s, ""};
}

Parsed<TimedTail> parseTimedTail(std::span<const token> args, std::string_view name, double min,
                                 double max) {
  using P = Parsed<TimedTail>;
  // This count check must stay first, since the four fixed tokens are then read by index.
  if (args.size() < 4) return P::fail(fmt::format("{} needs `at|atsrc TIME for DUR`", name));
  TimedTail tail;
  std::string anchor = lowerCase(args[0].s);
  if (anchor != "at" && anchor != "atsrc")
    return P::fail("expected `at` or `atsrc`, got " + goQuote(args[0].s));
  tail.srcTime = anchor == "atsrc";
  auto at = parseTime(args[1]);
  if (!at.ok()) return P::fail(args[0].s + " time: " + at.err);
  tail.at = at.value;
  if (lowerCase(args[2].s) != "for")
    return P::fail("expected `for DUR` after the time, got " + goQuote(args[2].s));
  auto dur = parseDur(args[3]);
  if (!dur.ok()) return P::fail("duration: " + dur.err);
  // Both bounds are inclusive.
  if (dur.value < min || dur.value > max)
    return P::fail(fmt::format("{} duration must be within {}..{} seconds", name, trimFloat(min),
                               trimFloat(max)));
  tail.dur = dur.value;
  // The rest is a view into the caller's tokens and is valid only as long as they are. It is empty
  // when nothing follows the duration.
  tail.rest = args.subspan(4);
  return {tail, ""};
}

Parsed<FrameOptions> parseFrameOpts(std::span<const token> args) {
  using P = Parsed<FrameOptions>;
  // The loop collects the options, and the checks on combinations come after it, so the order in
  // which options are written does not matter.
  FrameOptions o;
  bool hasFrame = false;
  std::vector<std::string> seen;
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const std::string& key = kv.value.key;
    // Keys are already lower-cased by splitKV, so Focus= and focus= on one line count as
    // duplicates.
    for (const auto& s : seen)
      if (s == key) return P::fail("duplicate cut option " + key);
    seen.push_back(key);
    const std::string& val = kv.value.val;
    if (key == "frame") {
      std::string f = lowerCase(val);
      if (!inTable(cutFrames, f))
        return P::fail("unknown frame " + goQuote(val) + " (want fill, fit, split, or face)");
      o.frame = f;
      hasFrame = true;
    } else if (key == "focus" || key == "focus2" || key == "focus_end") {
      auto p = parsePoint(val);
      if (!p.ok()) return P::fail(key + ": " + p.err);
      (key == "focus" ? o.focus : key == "focus2" ? o.focus2 : o.focusEnd) = p.value;
    } else {
      return P::fail("unknown cut option " + goQuote(key) +
                     " (want frame, focus, focus2, or focus_end)");
    }
  }
  if (o.focusEnd) {
    if (!o.focus) return P::fail("focus_end needs a focus to pan from");
    // A missing frame is allowed, because the required focus makes it fill further down:
    // focus=0.2,0.5 focus_end=0.8,0.5 gives a pan with frame fill.
    if (hasFrame && o.frame != "fill") return P::fail("focus_end only applies to frame=fill");
  }
  // Without a frame option a focus implies fill, and with no options at all the frame stays empty.
  // This runs before the checks by frame so that they see the implied value.
  if (!hasFrame) {
    if (o.focus2) return P::fail("focus2 only applies to frame=split");
    if (o.focus) o.frame = "fill";
  }
  if (o.frame == "fit" && (o.focus || o.focus2))
    return P::fail("focus does not apply to frame=fit (nothing is cropped)");
  if (o.frame == "face" && (o.focus || o.focus2))
    return P::fail("focus does not apply to frame=face (the crop centre is detected)");
  if (o.frame == "fill" && o.focus2) return P::fail("focus2 only applies to frame=split");
  // Each missing point of a split gets its own default, a quarter or three quarters across at mid
  // height. With focus=0.1,0.5 alone, focus2 becomes 0.75,0.5.
  if (o.frame == "split") {
    if (!o.focus) o.focus = Point{0.25, 0.5};
    if (!o.focus2) o.focus2 = Point{0.75, 0.5};
  }
  return {std::move(o), ""};
}

}  // namespace vux::vuro
