// The .vuro script text: ParseText reads a script into a Doc, PrintDoc writes
// a Doc back in canonical form, and the value readers and printers shared by
// the statement parsers (and by other packages that write script text,
// filter graphs or JSON adapters).
//
// ParseText and PrintDoc keep no state between calls; they may run on any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/doc.h"

namespace vux::vuro {

inline constexpr int MaxDocOps = 256;      // the most operations a document may hold
inline constexpr int MaxDocSegments = 64;  // still, scene, cut and clip lines together

// ParseText reads a script. name becomes the document's Name ("vuro" when
// empty). The first error ends parsing: it is thrown as vux::Error whose text
// is "NAME:LINE: message" (or "NAME: message" for the end-of-document checks
// that concern no single line).
Doc ParseText(std::string_view text, std::string_view name = {});

// PrintDoc writes the canonical script, one line per op; "" for no ops.
std::string PrintDoc(const Doc& doc);

// The canonical line of one op, line feed included ("" for an all-zero
// grade hsl op).
std::string printOp(const Op& op);

// ---- printing functions -----------------------------------------------------

// A string in double quotes: CR LF and lone CR/LF become one blank, then \ and
// " are escaped.
std::string quote(std::string_view s);
// The character of s that quote cannot carry (the script has no escape for
// a line break: it becomes a blank), named for a message ("a line feed
// (\n)", "a carriage return (\r)"); "" when s prints and reads back as it
// is. A path with such a character must not be written into a script.
std::string unquotableChar(std::string_view s);
// MM:SS or H:MM:SS, with ".mmm" (trailing zeros dropped) when not whole.
std::string formatTime(double seconds);
// "%.3f" with trailing zeros and point dropped; never "-0".
std::string trimFloat(double v);
// "X,Y" by trimFloat.
std::string formatPoint(const Point& p);
// " frame=F focus=X,Y focus2=X,Y focus_end=X,Y" for the parts present.
std::string frameOpts(std::string_view frame, const std::optional<Point>& focus,
                      const std::optional<Point>& focus2, const std::optional<Point>& focusEnd);
// "  # text" for a non-empty comment (line breaks become blanks), else "".
std::string comment(std::string_view text);

// ---- tokens and value readers ---------------------------------------------

// One word of a statement line.
struct token {
  std::string s;
  bool quoted = false;
  bool operator==(const token&) const = default;
};

// A value or the message of its refusal. The message is never empty, so an
// empty err means success.
template <typename T>
struct Parsed {
  T value{};
  std::string err;
  bool ok() const { return err.empty(); }
  static Parsed fail(std::string e) {
    Parsed p;
    p.err = std::move(e);
    return p;
  }
};

// The statement part and trimmed comment of one line; err "unterminated
// quoted string" when the line ends inside quotes.
struct SplitLine {
  std::string_view stmt;
  std::string_view comment;
};
Parsed<SplitLine> splitComment(std::string_view line);
// The tokens of a statement part.
Parsed<std::vector<token>> tokenize(std::string_view stmt);

Parsed<double> parseTime(const token& t);        // TIME: SS, MM:SS, HH:MM:SS
Parsed<double> parseDur(const token& t);         // DUR: seconds with an optional "s"
Parsed<double> parseFinite(std::string_view s);  // a finite decimal number
// A decimal integer (optional sign), refused with Go's Atoi wording.
Parsed<int64_t> parseInt(std::string_view s);
Parsed<std::string> normalizeColor(std::string_view v);  // colour name or #rrggbb
Parsed<Point> parsePoint(std::string_view v);            // X,Y within 0..1, three decimals
Parsed<std::string> fontFamily(std::string_view v);      // 1..64 chars, no commas/braces/controls

struct KV {
  std::string key;  // lower-cased
  std::string val;  // as written
};
Parsed<KV> splitKV(const token& t);

// Exactly one quoted non-empty path (source, prepend, append).
Parsed<std::string> oneQuoted(std::span<const token> args, std::string_view keyword);

struct TimedTail {
  double at = 0;
  bool srcTime = false;
  double dur = 0;
  std::span<const token> rest;  // the options after the tail
};
// `at|atsrc TIME for DUR` with the statement's name and bounds.
Parsed<TimedTail> parseTimedTail(std::span<const token> args, std::string_view name, double min,
                                 double max);

struct FrameOptions {
  std::string frame;
  std::optional<Point> focus;
  std::optional<Point> focus2;
  std::optional<Point> focusEnd;
};
// The frame options of cut and clip lines.
Parsed<FrameOptions> parseFrameOpts(std::span<const token> args);

}  // namespace vux::vuro
