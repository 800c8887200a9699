/*
 * Writes JSON text by Go's rules, lays out existing JSON text again, and supplies the non-template
 * half of decoding. Encoding runs through Writer, whose methods append to one buffer and share two
 * flags that place the commas; its strings and floats go through AppendString and FormatJSONFloat,
 * so typed and untyped values look alike. Compact and Indent work on text instead, and Raw uses
 * Compact to embed a ready-made piece. The decode helpers return false when the target must stay
 * as it was and hand mismatches to the Decoder, which holds the first one until Finish throws it.
 */
#include "base/json.h"
#include "base/govalue.h"

#include <map>

#include <algorithm>
#include <cmath>

#include "base/json_internal.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside strings (without HTML escaping: < > &
// are safe as well).
bool SafeByte(unsigned char b, bool escapeHTML) {
  // AppendString asks this only for bytes below 0x80; multi-byte sequences are judged there after
  // decoding. DEL (0x7F) counts as safe and is written raw, which is why EscapeForTerminal handles
  // it.
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if (escapeHTML && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

// Copies s in runs: start marks the first byte not yet written, and each escape first flushes
// [start, i), then moves start past the escaped input. For a, newline, b the newline flushes "a"
// and adds \n, and the final append writes "b". A new escape branch must do both steps, or bytes
// are lost or written twice.
void AppendString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeByte(b, escapeHTML)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // Size 1 marks a byte that is not valid UTF-8. A U+FFFD properly encoded in the input takes
    // three bytes, so it fails this test and is copied unchanged. Only one byte is skipped, so
    // decoding resumes at the very next one.
    if (d.rune == base::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

// Uses the shortest digits that identify the value at the given width, in plain layout from 1e-6
// up to but not including 1e21 and in exponent layout outside that range. Zero skips the range
// test and stays plain.
std::string FormatJSONFloat(double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) {
    throw UnsupportedValueError("json: unsupported value: " + base::FormatFloat(f, 'g', -1, bits));
  }
  double a = std::fabs(f);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
    // The limits are compared as floats because the float nearest 1e-6 is slightly below the
    // double 1e-6; compared as a double it would wrongly switch to exponent layout.
    if (bits == 32 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) fmt = 'e';
  }
  std::string b = base::FormatFloat(f, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = b.size();
    // Drops the padding zero of a one-digit negative exponent: in "1e-07" the 7 moves over the 0
    // and the last character goes, leaving "1e-7". "1e-10" and "1e-100" do not match. Positive
    // exponents start at 21, so they have no padding to drop.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------- errors

UnmarshalTypeError::UnmarshalTypeError(std::string value, std::string type, std::string structName,
                                       std::string field)
    : Error(structName.empty() && field.empty()
                ? "json: cannot unmarshal " + value + " into Go value of type " + type
                : "json: cannot unmarshal " + value + " into Go struct field " + structName + "." + field +
                      " of type " + type),
      value_(std::move(value)),
      type_(std::move(type)),
      struct_(std::move(structName)),
      field_(std::move(field)) {}

// ---------------------------------------------------------------- writer

std::string FormatNumber(double v) { return FormatJSONFloat(v, 64); }
std::string FormatNumber32(float v) { return FormatJSONFloat(v, 32); }

std::string QuoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  AppendString(out, s, escapeHTML);
  return out;
}

// Every value and key calls this before writing. A value right after a key takes no comma, since
// the colon already separates them. No stack of levels is needed: opening a container clears
// needComma_ for its first element, and closing it sets the flag again because the container is
// itself an element of its parent.
void Writer::Sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_) out_ += ',';
}

void Writer::Null() {
  Sep();
  out_ += "null";
  needComma_ = true;
}
void Writer::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
  needComma_ = true;
}
void Writer::Int(int64_t v) {
  Sep();
  out_ += base::FormatInt(v);
  needComma_ = true;
}
void Writer::Uint(uint64_t v) {
  Sep();
  out_ += base::FormatUint(v);
  needComma_ = true;
}
void Writer::Double(double v) {
  std::string s = FormatJSONFloat(v, 64);  // may throw before anything is written
  Sep();
  out_ += s;
  needComma_ = true;
}
void Writer::Float(float v) {
  std::string s = FormatJSONFloat(v, 32);
  Sep();
  out_ += s;
  needComma_ = true;
}
void Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s, escapeHTML_);
  needComma_ = true;
}
void Writer::BeginObject() {
  Sep();
  out_ += '{';
  needComma_ = false;
}
// Leaves needComma_ alone and sets afterKey_, so the next Sep call is used up by this key's value.
// Exactly one value must follow before another key or the end of the object.
void Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
}
void Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
}
void Writer::BeginArray() {
  Sep();
  out_ += '[';
  needComma_ = false;
}
void Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
}

// The text is checked and compacted into a local string before Sep runs, so invalid input throws
// with the output and the comma flags untouched.
void Writer::Raw(std::string_view json) {
  std::string c;
  try {
    c = Compact(json, escapeHTML_);
  } catch (const SyntaxError& e) {
    throw Error("json: error calling MarshalJSON for type json.RawMessage: " + e.message());
  }
  Sep();
  out_ += c;
  needComma_ = true;
}

// Recurses once per nesting level. Kinds with no JSON form, discarded and binary, come out as
// null.
void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: Null(); return;
    case Value::value_t::boolean: Bool(v.get<bool>()); return;
    // Integers are written exactly: a value past 2^53 (a token budget, an
    // id) must not come out rounded as a float64 would print it.
    case Value::value_t::number_integer: Int(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: Uint(v.get<uint64_t>()); return;
    case Value::value_t::number_float: Double(v.get<double>()); return;
    case Value::value_t::string: String(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) Write(e);
      EndArray();
      return;
    case Value::value_t::object: {
      // ordered_json iterates in insertion order, so the members are sorted here through pointers,
      // which avoids copying keys and subtrees. The pointers lead into v, which must not change
      // until the loop ends. std::string compares chars as unsigned bytes, giving byte order for
      // non-ASCII keys too.
      std::vector<std::pair<const std::string*, const Value*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      BeginObject();
      for (const auto& [k, e] : items) {
        Key(*k);
        Write(*e);
      }
      EndObject();
      return;
    }
  }
}

namespace {

// Re-encodes v keeping key order and integer forms (for RawMessage, whose
// original text is not kept by the parser).
void WritePreserving(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer: w.Int(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); return;
    // Arrays must recurse here instead of going to Writer::Write, which would sort the keys of any
    // object inside them.
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WritePreserving(w, e);
      w.EndArray();
      return;
    case Value::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WritePreserving(w, it.value());
      }
      w.EndObject();
      return;
    default: w.Write(v); return;
  }
}

}  // namespace

// Matches the UTF-8 byte patterns of the characters to escape and copies all other bytes, so the
// line breaks of indented text survive.
std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](uint32_t r) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Yields 0 past the end, which lies outside every range tested below, so a sequence cut off at
    // the end of s is copied as it stands.
    const auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (b == 0x7F) {
      escape(0x7F);
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      escape(next(1));
      i += 1;
    } else if (b == 0xE2 && next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) {
      // E2 80 xx encodes 0x2000 + (xx - 0x80): E2 80 AE gives 0x202E. With E2 81 the base is
      // 0x2040, so E2 81 A6 gives 0x2066. The extra steps of i skip the bytes consumed beyond the
      // one the loop skips.
      escape(0x2000 + next(2) - 0x80);
      i += 2;
    } else if (b == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) {
      escape(0x2040 + next(2) - 0x80);
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// ---------------------------------------------------------------- compact / indent

std::string Compact(std::string_view src, bool escapeHTML) {
  // Must come first: the loop below tracks only whether it is inside a string and relies on src
  // being well-formed.
  detail::CheckValid(src, false);
  std::string out;
  out.reserve(src.size());
  bool inString = false, esc = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    auto b = static_cast<unsigned char>(c);
    // No inString test is needed, because in valid JSON these characters occur only inside
    // strings. Nor can esc be pending, as a backslash before them is not a valid escape.
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    // Clearing the lowest bit lets one comparison accept both A8 and A9, the last bytes of U+2028
    // and U+2029.
    if (escapeHTML && b == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      i += 2;
      continue;
    }
    if (inString) {
      out += c;
      // esc keeps an escaped quote from ending the string. In a pair of backslashes the second
      // only clears the flag, so a quote after the pair does end it.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// The scanner classifies each byte, and the line break after an opening bracket is put off until
// the next token shows whether the container is empty. With a two-space indent, [1,{}] puts 1 and
// {} on lines of their own at depth 1, and the closing ] on a line at depth 0.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  detail::Scanner scan;
  std::string out;
  out.reserve(src.size() * 2);
  bool needIndent = false;
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    using Op = detail::Scanner::Op;
    Op v = scan.Step(static_cast<unsigned char>(c));
    if (v == Op::Skip) {
      // White space after the top-level value is kept.
      if (scan.endTop()) out += c;
      continue;
    }
    if (v == Op::Error) throw SyntaxError(scan.err(), scan.errOffset());
    bool endsContainer = v == Op::End;
    if (needIndent && !endsContainer) {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    // Must precede the switch, so that a comma or bracket within a string is copied and not laid
    // out as structure.
    if (v == Op::Continue) {
      out += c;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += c;
        out += ' ';
        break;
      case '}':
      case ']':
        // needIndent still set here means nothing followed the opening bracket, so depth was never
        // raised and the pair stays together as [] or {}.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out += c;
        break;
      default: out += c; break;
    }
  }
  // Catches input that ends too early, such as "[1", where no single byte was wrong.
  if (!scan.Eof()) throw SyntaxError(scan.err(), scan.errOffset());
  return out;
}

// ---------------------------------------------------------------- shapes

Value ShapeValue(const Shape& s) {
  // Recurses along elem and fields; a missing elem is rendered as "any".
  switch (s.kind) {
    case Shape::Kind::String: return "string";
    case Shape::Kind::Integer:
    case Shape::Kind::Number: return "number";
    case Shape::Kind::Boolean: return "boolean";
    case Shape::Kind::Any: return "any";
    case Shape::Kind::Object: return "object";
    case Shape::Kind::Array: {
      Value a = Value::array();
      a.push_back(s.elem ? ShapeValue(*s.elem) : Value("any"));
      return a;
    }
    case Shape::Kind::Map: {
      Value o = Value::object();
      o["<key>"] = s.elem ? ShapeValue(*s.elem) : Value("any");
      return o;
    }
    case Shape::Kind::Nullable:
      // The target is flattened to text, so an optional list of strings becomes the single string
      // "nullable [string]".
      return "nullable " + ShapeText(s.elem ? ShapeValue(*s.elem) : Value("any"));
    case Shape::Kind::Record: {
      Value o = Value::object();
      for (const auto& f : s.fields) {
        Value v = ShapeValue(f.shape);
        // Only shapes rendered as strings can carry the mark. A nullable one can, giving "nullable
        // string (optional)", while an omitempty list or record shows no sign of being optional.
        if (f.omitempty && v.is_string()) v = v.get<std::string>() + " (optional)";
        o[f.key] = std::move(v);
      }
      return o;
    }
  }
  return "any";
}

// An object with b as "string" and a as ["number"] gives map[a:[number] b:string]. Values other
// than strings, arrays and objects read as "any".
std::string ShapeText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += ShapeText(e);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Value*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : items) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + ShapeText(*e);
    }
    return out + "]";
  }
  return "any";
}

// Meant for display, not for reading back: strings are unquoted, so ["a b"] and ["a","b"] both
// give [a b].
std::string GoText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "<nil>";
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    // Integers pass through double as well, so those past 2^53 may be rounded, whereas
    // Writer::Write keeps them exact.
    case Value::value_t::number_float: return base::FormatFloatV(v.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += GoText(e);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::map<std::string, const Value*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + GoText(*e);
      }
      return out + "]";
    }
    default: return "";
  }
}

// ---------------------------------------------------------------- decoding

void Decoder::TypeError(std::string_view value, std::string_view type) {
  // Later errors are dropped. The record name is that of the innermost record, but the path runs
  // from the outermost key: a bad width in an Image under key cover is reported as
  // Image.cover.width. List positions are not part of the path. With no record open both parts
  // stay empty, which selects the "Go value" wording.
  if (first_) return;
  std::string structName, field;
  if (!stack_.empty()) {
    structName = std::string(stack_.back().first);
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (i) field += '.';
      field += stack_[i].second;
    }
  }
  // Keeping an exception_ptr preserves the concrete type, so callers can catch UnmarshalTypeError
  // when Finish rethrows it.
  first_ = std::make_exception_ptr(
      UnmarshalTypeError(std::string(value), std::string(type), std::move(structName), std::move(field)));
}

void Decoder::Finish() {
  // Runs after decoding, so the target already holds whatever values did fit when this throws.
  if (first_) std::rethrow_exception(first_);
}

void Decoder::PushField(std::string_view recordName, std::string_view key) {
  // Stores views, not copies: both texts must outlive the matching PopField.
  stack_.emplace_back(recordName, key);
}

void Decoder::PopField() { stack_.pop_back(); }

std::string Decoder::KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

std::string Decoder::NumberText(const Value& v) {
  // Unsigned must be tested first, since nlohmann's is_number_integer is also true for unsigned
  // values, and one above the int64 maximum would then print as negative.
  if (v.is_number_unsigned()) return "number " + base::FormatUint(v.get<uint64_t>());
  if (v.is_number_integer()) return "number " + base::FormatInt(v.get<int64_t>());
  return "number " + base::FormatFloat(v.get<double>(), 'g', -1, 64);
}

namespace detail {

namespace {

// A float zero with its sign bit set comes only from a negative-zero literal
// ("-0"), which Go reads into an integer as 0.
bool NegativeZero(const Value& v) {
  return v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>());
}

}  // namespace

// Null returns false without an error, so the target keeps its value silently; every other refusal
// is recorded in d.
bool DecodeSigned(const Value& v, int64_t lo, int64_t hi, std::string_view type, Decoder& d, int64_t* out) {
  if (v.is_null()) return false;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The cast of hi needs hi to be non-negative. For an int8 target, 200 exceeds 127 and is
    // reported as "number 200".
    if (u > static_cast<uint64_t>(hi)) {
      d.TypeError(Decoder::NumberText(v), type);
      return false;
    }
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) {
      d.TypeError(Decoder::NumberText(v), type);
      return false;
    }
    *out = x;
    return true;
  }
  if (NegativeZero(v)) {
    *out = 0;
    return true;
  }
  // Any other double is refused, even a whole one such as 2.0.
  if (v.is_number_float()) {
    d.TypeError(Decoder::NumberText(v), type);
    return false;
  }
  d.TypeError(Decoder::KindOf(v), type);
  return false;
}

bool DecodeUnsigned(const Value& v, uint64_t hi, std::string_view type, Decoder& d, uint64_t* out) {
  if (v.is_null()) return false;
  if (NegativeZero(v)) {
    *out = 0;
    return true;
  }
  // Accepts a non-negative value in either integer form. A negative one falls through to the
  // is_number branch and is reported with its digits, such as "number -1".
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t u = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    if (u > hi) {
      d.TypeError(Decoder::NumberText(v), type);
      return false;
    }
    *out = u;
    return true;
  }
  if (v.is_number()) {
    d.TypeError(Decoder::NumberText(v), type);
    return false;
  }
  d.TypeError(Decoder::KindOf(v), type);
  return false;
}

bool DecodeFloat(const Value& v, int bits, std::string_view type, Decoder& d, double* out) {
  if (v.is_null()) return false;
  if (!v.is_number()) {
    d.TypeError(Decoder::KindOf(v), type);
    return false;
  }
  double x = v.get<double>();
  // Checked here because the caller then casts to float, and casting a finite double beyond
  // float's range is undefined. 1e39 is refused for a float target.
  if (bits == 32 && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
    d.TypeError(Decoder::NumberText(v), type);
    return false;
  }
  *out = x;
  return true;
}

bool DecodeString(const Value& v, std::string_view type, Decoder& d, std::string* out) {
  if (v.is_null()) return false;
  if (!v.is_string()) {
    d.TypeError(Decoder::KindOf(v), type);
    return false;
  }
  *out = v.get<std::string>();
  return true;
}

bool DecodeBool(const Value& v, std::string_view type, Decoder& d, bool* out) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    d.TypeError(Decoder::KindOf(v), type);
    return false;
  }
  *out = v.get<bool>();
  return true;
}

// Folds case only. The exact-first rule lies in the record codec, which tries every field for an
// exact match before it calls this.
bool KeyMatches(std::string_view declared, std::string_view given) { return base::EqualFold(declared, given); }

}  // namespace detail

// ---------------------------------------------------------------- codecs

void Codec<RawMessage>::Decode(const Value& v, RawMessage& out, Decoder&) {
  // Rebuilds the text from the parsed value without HTML escapes; those are added when Raw writes
  // it with an escaping Writer. A JSON null is stored as the text "null", so the message is not
  // empty afterwards.
  Writer w(false);
  WritePreserving(w, v);
  out.text = w.Take();
}

void Codec<base::Time>::Encode(Writer& w, const base::Time& t) {
  base::CivilTime c = base::Civil(t);
  // The year is taken in the time's own offset, the one it will be printed in, and checked before
  // anything is written.
  if (c.year < 0 || c.year > 9999) throw Error("Time.MarshalJSON: year outside of range [0,9999]");
  w.String(base::FormatRFC3339Nano(t));
}

void Codec<base::Time>::Decode(const Value& v, base::Time& out, Decoder&) {
  if (v.is_null()) return;
  // This and a failed parse throw at once, ending the whole decode, unlike the mismatches that the
  // Decoder saves for Finish.
  if (!v.is_string()) throw Error("Time.UnmarshalJSON: input is not a JSON string");
  out = base::ParseRFC3339(v.get_ref<const std::string&>());
}

}  // namespace vux::json
