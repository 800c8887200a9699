// JSON for vux: reading into nlohmann values, one writer with Go's
// encoding/json rules, and record declarations that drive encoding, Go-like
// decoding and the description of output shapes.
//
// Reading: Parse gives a json::Value (nlohmann::ordered_json). Integers
// that fit 64 bits are kept as integers, everything else as double. Invalid
// UTF-8 and lone surrogate escapes in strings become U+FFFD as in Go, and
// syntax errors carry Go's texts ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input").
//
// Writing: never use Value::dump(). Marshal / MarshalIndent / Pretty write:
// records in declared field order, maps and Value objects with keys sorted
// bytewise, numbers in Go's shortest layout (100, 3.5, 1e-7, 1e+21, -0),
// NaN and infinities refused ("json: unsupported value: NaN"), invalid
// UTF-8 as U+FFFD, U+2028/U+2029 escaped, controls as \u00XX except \n \r \t
// \b \f, and <, >, & escaped (\u003c ...) in Marshal / MarshalIndent but not
// in Pretty. A Value re-encodes as Go re-encodes a decoded `any` (objects
// sorted, fractions as float64), except that its integers are written
// exactly, however large (9007199254740993 stays 9007199254740993).
//
// Records: declare the fields once, next to the type (same namespace):
//
//   struct Album {
//     std::string id;
//     std::optional<std::string> description;  // text or null
//     int64_t mediaCount = 0;
//     std::vector<std::string> tags;
//   };
//   VUX_JSON_RECORD(Album,
//       vux::json::Field("id", &Album::id),
//       vux::json::Field("description", &Album::description, vux::json::kOmitEmpty),
//       vux::json::Field("mediaCount", &Album::mediaCount),
//       vux::json::Field("tags", &Album::tags, vux::json::kOmitEmpty));
//
// Inside a class body (private members), use VUX_JSON_RECORD_IN instead.
// Fields of a base class can be listed with the base's member pointers.
//
// Empty (for kOmitEmpty) is Go's: "" / 0 / false / empty vector or map /
// nullopt / null Value / empty RawMessage; records and Time are never empty.
// "Given" values that must be sent whenever the caller set them, even to ""
// or false: use std::optional<T> with kOmitEmpty, or Given() with a bool
// member that says the value was set.
//
// nil versus empty lists: a std::vector prints [] when empty; use
// std::optional<std::vector<T>> (nullopt prints null) or kNullWhenEmpty where
// the Go field would print null for a nil slice.
//
// Decoding (Unmarshal / FromValue) follows Go: keys matched exactly first,
// then case-insensitively; unknown keys ignored (refused in strict mode:
// json: unknown field "x"); null leaves scalars and records as they were and
// resets optionals, vectors and maps; integers refuse fractions and values
// out of range; a mistyped value gives
//   json: cannot unmarshal string into Go struct field Album.mediaCount of type int64
// and decoding goes on so that the first such error is reported at the end.
//
// Custom types: specialise vux::json::Codec<T> (reopen namespace vux::json)
// with the static members of CodecBase below: Encode, Decode, Describe,
// IsEmpty, TypeName.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/gotime.h"

namespace vux::json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------- errors

// A syntax error with Go's text; offset is the byte offset after which the
// error was detected (Go's SyntaxError.Offset).
class SyntaxError : public Error {
 public:
  SyntaxError(std::string msg, int64_t offset) : Error(std::move(msg)), offset_(offset) {}
  int64_t offset() const noexcept { return offset_; }

 private:
  int64_t offset_;
};

// A value of the wrong JSON type for its target (Go's UnmarshalTypeError).
class UnmarshalTypeError : public Error {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string structName, std::string field);
  const std::string& value() const noexcept { return value_; }    // "string", "number 1.5", ...
  const std::string& type() const noexcept { return type_; }      // "int64", "[]string", "Album"
  const std::string& structName() const noexcept { return struct_; }
  const std::string& field() const noexcept { return field_; }    // dotted key path

 private:
  std::string value_, type_, struct_, field_;
};

// A value the writer cannot encode: "json: unsupported value: NaN".
class UnsupportedValueError : public Error {
 public:
  using Error::Error;
};

// ---------------------------------------------------------------- reading

// Parse reads one JSON text. Trailing non-space data is an error ("invalid
// character 'x' after top-level value") unless allowTrailing is set. Nesting
// deeper than 10000 is refused ("exceeded max depth").
Value Parse(std::string_view text, bool allowTrailing = false);
// ParsePrefix reads the first JSON value of text and stores in *consumed the
// number of bytes it used (leading white space included).
Value ParsePrefix(std::string_view text, size_t* consumed);
// Valid reports whether text is one well-formed JSON value (json.Valid).
bool Valid(std::string_view text);

// ---------------------------------------------------------------- writing

// A JSON text kept as it is (Go's json.RawMessage). Empty means nil and
// encodes as null; otherwise the text must be valid JSON and is written
// compacted (re-indented by MarshalIndent / Pretty).
struct RawMessage {
  std::string text;
  RawMessage() = default;
  explicit RawMessage(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool operator==(const RawMessage&) const = default;
};

// The compact writer. Encoders of custom types call its methods; commas and
// colons are placed by the writer.
class Writer {
 public:
  explicit Writer(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // float64 layout; throws UnsupportedValueError for NaN/Inf
  void Float(float v);    // float32 layout (its own shortest digits)
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Raw writes a JSON text compacted; throws a vux::Error (Go's "json: error
  // calling MarshalJSON for type json.RawMessage: ...") when it is invalid.
  void Raw(std::string_view json);
  // Write encodes an untyped value (objects sorted, integers exactly,
  // other numbers as float64).
  void Write(const Value& v);

  bool escapeHTML() const { return escapeHTML_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  bool escapeHTML_;
  bool needComma_ = false;
  bool afterKey_ = false;
};

// The number and string layouts of the writer, for callers that build JSON
// pieces by hand.
std::string FormatNumber(double v);   // float64: "100", "1e-7", "-0"; throws on NaN/Inf
std::string FormatNumber32(float v);  // float32
std::string QuoteString(std::string_view s, bool escapeHTML = true);

// Compact removes insignificant white space (json.Compact), optionally
// escaping <, >, & and U+2028/U+2029. Throws SyntaxError on invalid input.
std::string Compact(std::string_view src, bool escapeHTML = false);
// Indent is json.Indent: a newline, prefix and one indent per level before
// each element, "[]"/"{}" kept for empty containers, no prefix on the first
// line, trailing white space of src kept. Throws SyntaxError.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent);

// The same JSON text with the characters a terminal acts on written as
// JSON escapes: DEL (\u007f), the C1 controls U+0080-U+009F (\u009b, ...)
// and the bidirectional controls U+202A-U+202E and U+2066-U+2069. The text
// encodes the same value, since these characters can only stand inside
// strings. For output shown on a terminal; files and pipes get the writer's
// own bytes.
std::string EscapeForTerminal(std::string_view jsonText);

// ---------------------------------------------------------------- shapes

struct ShapeField;

// A walkable description of the JSON a type encodes to.
struct Shape {
  enum class Kind {
    String,
    Integer,
    Number,
    Boolean,
    Any,      // any JSON value (Value)
    Object,   // an object whose keys are not described (also: depth limit reached)
    Array,    // elem describes the elements
    Map,      // object with arbitrary keys; elem describes the values
    Record,   // fields in declared order; name is the record's name
    Nullable  // null or elem (std::optional)
  };
  Kind kind = Kind::Any;
  std::string name;                    // Record: the declared type name
  bool dateTime = false;               // an RFC 3339 date-time (Time)
  std::vector<ShapeField> fields;      // Record
  std::shared_ptr<const Shape> elem;   // Array, Map, Nullable
};

struct ShapeField {
  std::string key;
  bool omitempty = false;
  Shape shape;
};

// Depth past which a type is described as Kind::Object (the top type is
// depth 0; each field, element, map value or optional target adds 1).
inline constexpr int kMaxShapeDepth = 4;

// ShapeValue renders a description in the output-shape language of the
// command-tree dump: "string", "number" (integers too), "boolean", "any",
// "object", [X], {"<key>": X}, "nullable <text form>", records as objects of
// their keys with " (optional)" appended to string shapes of omitempty
// fields; a record without fields (a date-time) is {}.
Value ShapeValue(const Shape& s);
// ShapeText is the text form used after "nullable ": strings as they are,
// arrays "[a b]", objects "map[k:v ...]" with keys in byte order.
std::string ShapeText(const Value& shapeValue);

// ---------------------------------------------------------------- codecs

struct DecodeOptions {
  bool disallowUnknownFields = false;  // json: unknown field "x"
  bool allowTrailing = false;          // accept data after the first value (Decoder.Decode)
  static DecodeOptions Strict() { return {true, false}; }
};

// Decoding state: options, the current record and key path (for error
// texts) and the first type error, reported when decoding ends.
class Decoder {
 public:
  explicit Decoder(DecodeOptions o = {}) : opts_(o) {}
  const DecodeOptions& options() const { return opts_; }

  // Records a type error for a value of JSON kind `value` ("string",
  // "number 1.5", "object", ...) meeting a target of Go type `type`. The
  // first one is kept; decoding continues.
  void TypeError(std::string_view value, std::string_view type);
  // Throws the saved type error, if any.
  void Finish();

  // Maintained by record decoding.
  void PushField(std::string_view recordName, std::string_view key);
  void PopField();

  // The JSON kind word Go uses in type errors for v ("number" for numbers).
  static std::string KindOf(const Value& v);
  // "number <literal>" for a numeric value.
  static std::string NumberText(const Value& v);

 private:
  DecodeOptions opts_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;  // record, key
  std::exception_ptr first_;
};

// The interface a Codec specialisation provides. Types without one do not
// compile with the functions below.
template <class T, class Enable = void>
struct Codec;

struct CodecBase {
  // static void Encode(Writer&, const T&);
  // static void Decode(const Value&, T&, Decoder&);   // Value may be null
  // static Shape Describe(int depth);
  // static bool IsEmpty(const T&);                     // for kOmitEmpty
  // static std::string TypeName();                     // Go-style, for errors
};

// Field options.
enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,      // left out when empty (Go's omitempty)
  kNullWhenEmpty = 1u << 1,  // an empty vector/map prints null (Go's nil slice)
  kDateTime = 1u << 2,       // marks an RFC 3339 string in the shape description
};

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  unsigned flags = kAlways;
  bool C::*given = nullptr;  // when set: written iff the flag is true; decoding sets it
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, unsigned flags = kAlways) {
  return FieldDesc<C, M>{key, member, flags, nullptr};
}

// A value that is sent whenever the caller set it (given == true), even
// when empty, and left out otherwise. Decoding sets the flag when the key
// is present and not null.
template <class C, class M>
constexpr FieldDesc<C, M> Given(std::string_view key, M C::*member, bool C::*given) {
  return FieldDesc<C, M>{key, member, kAlways, given};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordDesc<T, F...> MakeRecord(std::string_view name, F... fields) {
  return RecordDesc<T, F...>{name, std::tuple<F...>(fields...)};
}

#define VUX_JSON_RECORD(Type, ...)                                                  \
  [[maybe_unused]] inline auto VuxJsonRecord(const Type*) {                       \
    return ::vux::json::MakeRecord<Type>(#Type __VA_OPT__(, ) __VA_ARGS__);         \
  }

#define VUX_JSON_RECORD_IN(Type, ...)                                               \
  friend auto VuxJsonRecord(const Type*) {                                          \
    return ::vux::json::MakeRecord<Type>(#Type __VA_OPT__(, ) __VA_ARGS__);         \
  }

template <class T>
concept IsRecord = requires(const T* p) { VuxJsonRecord(p); };

template <class T>
auto RecordOf() {
  return VuxJsonRecord(static_cast<const T*>(nullptr));
}

// ---------------------------------------------------------------- API

template <class T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}

// Marshal: compact, HTML-escaped (json.Marshal).
template <class T>
std::string Marshal(const T& v) {
  Writer w(true);
  Codec<T>::Encode(w, v);
  return w.Take();
}

// MarshalIndent: json.MarshalIndent (HTML-escaped, no trailing newline).
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

// Pretty: the print form, as a json.Encoder with SetEscapeHTML(false) and
// SetIndent("", "  "): two-space indent, no HTML escaping, trailing newline.
template <class T>
std::string Pretty(const T& v) {
  Writer w(false);
  Codec<T>::Encode(w, v);
  std::string s = w.Take();
  s += '\n';
  return Indent(s, "", "  ");
}

// MarshalNoEscape: compact without HTML escaping and without the newline
// (a json.Encoder with SetEscapeHTML(false), newline dropped).
template <class T>
std::string MarshalNoEscape(const T& v) {
  Writer w(false);
  Codec<T>::Encode(w, v);
  return w.Take();
}

template <class T>
void FromValue(const Value& v, T& out, DecodeOptions opts = {}) {
  Decoder d(opts);
  Codec<T>::Decode(v, out, d);
  d.Finish();
}

template <class T>
void Unmarshal(std::string_view text, T& out, DecodeOptions opts = {}) {
  Value v = Parse(text, opts.allowTrailing);
  FromValue(v, out, opts);
}

template <class T>
T Unmarshal(std::string_view text, DecodeOptions opts = {}) {
  T out{};
  Unmarshal(text, out, opts);
  return out;
}

// ToValue encodes v and reads it back as a Value.
template <class T>
Value ToValue(const T& v) {
  return Parse(MarshalNoEscape(v));
}

template <class T>
Shape Describe(int depth = 0) {
  if (depth > kMaxShapeDepth) {
    Shape s;
    s.kind = Shape::Kind::Object;
    return s;
  }
  return Codec<T>::Describe(depth);
}

template <class T>
std::string TypeName() {
  return Codec<T>::TypeName();
}

template <class T>
bool IsEmpty(const T& v) {
  return Codec<T>::IsEmpty(v);
}

// ---------------------------------------------------------------- detail

namespace detail {

inline Shape Leaf(Shape::Kind k) {
  Shape s;
  s.kind = k;
  return s;
}

template <class T>
Shape Wrap(Shape::Kind k, int depth) {
  Shape s;
  s.kind = k;
  s.elem = std::make_shared<const Shape>(Describe<T>(depth + 1));
  return s;
}

// Decodes a JSON integer into the range [lo, hi]; records a type error for
// other kinds, fractions and values out of range. Returns false when the
// target must stay as it was.
bool DecodeSigned(const Value& v, int64_t lo, int64_t hi, std::string_view type, Decoder& d,
                  int64_t* out);
bool DecodeUnsigned(const Value& v, uint64_t hi, std::string_view type, Decoder& d, uint64_t* out);
bool DecodeFloat(const Value& v, int bits, std::string_view type, Decoder& d, double* out);
bool DecodeString(const Value& v, std::string_view type, Decoder& d, std::string* out);
bool DecodeBool(const Value& v, std::string_view type, Decoder& d, bool* out);

// Key lookup in a record: exact first, then case-insensitive.
bool KeyMatches(std::string_view declared, std::string_view given);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

}  // namespace detail

// Integers (bool and char types excluded).
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.Int(static_cast<int64_t>(v));
    else w.Uint(static_cast<uint64_t>(v));
  }
  static void Decode(const Value& v, T& out, Decoder& d) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (detail::DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::IntName<T>(), d, &x))
        out = static_cast<T>(x);
    } else {
      uint64_t x;
      if (detail::DecodeUnsigned(v, std::numeric_limits<T>::max(), detail::IntName<T>(), d, &x))
        out = static_cast<T>(x);
    }
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Integer); }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return std::string(detail::IntName<T>()); }
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const Value& v, bool& out, Decoder& d) { detail::DecodeBool(v, "bool", d, &out); }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Boolean); }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

template <>
struct Codec<double> {
  static void Encode(Writer& w, double v) { w.Double(v); }
  static void Decode(const Value& v, double& out, Decoder& d) {
    detail::DecodeFloat(v, 64, "float64", d, &out);
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Number); }
  static bool IsEmpty(double v) { return v == 0; }
  static std::string TypeName() { return "float64"; }
};

template <>
struct Codec<float> {
  static void Encode(Writer& w, float v) { w.Float(v); }
  static void Decode(const Value& v, float& out, Decoder& d) {
    double x;
    if (detail::DecodeFloat(v, 32, "float32", d, &x)) out = static_cast<float>(x);
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Number); }
  static bool IsEmpty(float v) { return v == 0; }
  static std::string TypeName() { return "float32"; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const Value& v, std::string& out, Decoder& d) {
    detail::DecodeString(v, "string", d, &out);
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::String); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v) { w.Write(v); }
  static void Decode(const Value& v, Value& out, Decoder&) { out = v; }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Any); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static std::string TypeName() { return "interface {}"; }
};

template <>
struct Codec<RawMessage> {
  static void Encode(Writer& w, const RawMessage& v) {
    if (v.text.empty()) w.Null();
    else w.Raw(v.text);
  }
  static void Decode(const Value& v, RawMessage& out, Decoder&);
  // A RawMessage is a byte slice in Go, described as a string.
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::String); }
  static bool IsEmpty(const RawMessage& v) { return v.text.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// Time: the RFC 3339 text with nanoseconds trimmed; described as a record
// without fields marked as a date-time.
template <>
struct Codec<base::Time> {
  static void Encode(Writer& w, const base::Time& t);
  static void Decode(const Value& v, base::Time& out, Decoder& d);
  static Shape Describe(int) {
    Shape s;
    s.kind = Shape::Kind::Record;
    s.name = "Time";
    s.dateTime = true;
    return s;
  }
  static bool IsEmpty(const base::Time&) { return false; }
  static std::string TypeName() { return "time.Time"; }
};

// A duration is an integer count of nanoseconds (Go's time.Duration).
template <>
struct Codec<std::chrono::nanoseconds> {
  static void Encode(Writer& w, std::chrono::nanoseconds v) { w.Int(v.count()); }
  static void Decode(const Value& v, std::chrono::nanoseconds& out, Decoder& d) {
    int64_t x;
    if (detail::DecodeSigned(v, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), "time.Duration", d, &x))
      out = std::chrono::nanoseconds(x);
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Integer); }
  static bool IsEmpty(std::chrono::nanoseconds v) { return v.count() == 0; }
  static std::string TypeName() { return "time.Duration"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) w.Null();
    else Codec<T>::Encode(w, *v);
  }
  static void Decode(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::Decode(v, *out, d);
  }
  static Shape Describe(int depth) { return detail::Wrap<T>(Shape::Kind::Nullable, depth); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static std::string TypeName() { return Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static void Decode(const Value& v, std::vector<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      d.TypeError(Decoder::KindOf(v), TypeName());
      return;
    }
    std::vector<T> fresh(v.size());
    for (size_t i = 0; i < v.size(); ++i) Codec<T>::Decode(v[i], fresh[i], d);
    out = std::move(fresh);
  }
  static Shape Describe(int depth) { return detail::Wrap<T>(Shape::Kind::Array, depth); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

namespace detail {

// A map with string keys as an object, keys in byte order (Go sorts map
// keys); kInOrder says that iterating m already gives that order.
template <bool kInOrder, class M>
void EncodeStringMap(Writer& w, const M& m) {
  std::vector<const typename M::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  if constexpr (!kInOrder) {
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  w.BeginObject();
  for (const auto* kv : items) {
    w.Key(kv->first);
    Codec<typename M::mapped_type>::Encode(w, kv->second);
  }
  w.EndObject();
}

template <class M>
void DecodeStringMap(const Value& v, M& out, Decoder& d, const std::string& typeName) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) {
    d.TypeError(Decoder::KindOf(v), typeName);
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    typename M::mapped_type e{};
    Codec<typename M::mapped_type>::Decode(it.value(), e, d);
    out[it.key()] = std::move(e);
  }
}

}  // namespace detail

template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using M = std::map<std::string, T, Cmp, A>;
  static void Encode(Writer& w, const M& m) {
    // std::less<std::string> already gives byte order.
    constexpr bool kByteOrder = std::is_same_v<Cmp, std::less<std::string>> || std::is_same_v<Cmp, std::less<>>;
    detail::EncodeStringMap<kByteOrder>(w, m);
  }
  static void Decode(const Value& v, M& out, Decoder& d) { detail::DecodeStringMap(v, out, d, TypeName()); }
  static Shape Describe(int depth) { return detail::Wrap<T>(Shape::Kind::Map, depth); }
  static bool IsEmpty(const M& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>> {
  using M = std::unordered_map<std::string, T, H, E, A>;
  static void Encode(Writer& w, const M& m) { detail::EncodeStringMap<false>(w, m); }
  static void Decode(const Value& v, M& out, Decoder& d) { detail::DecodeStringMap(v, out, d, TypeName()); }
  static Shape Describe(int depth) { return detail::Wrap<T>(Shape::Kind::Map, depth); }
  static bool IsEmpty(const M& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

// Records.
template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>>> {
  static void Encode(Writer& w, const T& v) {
    const auto rec = RecordOf<T>();
    w.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, rec.fields);
    w.EndObject();
  }

  static void Decode(const Value& v, T& out, Decoder& d) {
    if (v.is_null()) return;
    const auto rec = RecordOf<T>();
    if (!v.is_object()) {
      d.TypeError(Decoder::KindOf(v), rec.name);
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // Exact match first, then Go's case-insensitive match.
      bool done = std::apply(
          [&](const auto&... f) { return (DecodeIfExact(it.value(), key, out, d, rec.name, f) || ...); },
          rec.fields);
      if (!done) {
        done = std::apply(
            [&](const auto&... f) { return (DecodeIfFold(it.value(), key, out, d, rec.name, f) || ...); },
            rec.fields);
      }
      if (!done && d.options().disallowUnknownFields) {
        throw Error("json: unknown field \"" + key + "\"");
      }
    }
  }

  static Shape Describe(int depth) {
    const auto rec = RecordOf<T>();
    Shape s;
    s.kind = Shape::Kind::Record;
    s.name = std::string(rec.name);
    std::apply(
        [&](const auto&... f) {
          (s.fields.push_back(DescribeField(f, depth)), ...);
        },
        rec.fields);
    return s;
  }
  static bool IsEmpty(const T&) { return false; }
  static std::string TypeName() { return std::string(RecordOf<T>().name); }

 private:
  template <class F>
  static void EncodeField(Writer& w, const T& v, const F& f) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    if (f.given) {
      if (!(v.*(f.given))) return;
    } else if ((f.flags & kOmitEmpty) && Codec<M>::IsEmpty(m)) {
      return;
    }
    w.Key(f.key);
    if ((f.flags & kNullWhenEmpty) && Codec<M>::IsEmpty(m)) {
      w.Null();
      return;
    }
    Codec<M>::Encode(w, m);
  }

  template <class F>
  static bool DecodeInto(const Value& val, T& out, Decoder& d, std::string_view recName, const F& f) {
    using M = typename F::Member;
    d.PushField(recName, f.key);
    Codec<M>::Decode(val, out.*(f.member), d);
    d.PopField();
    if (f.given && !val.is_null()) out.*(f.given) = true;
    return true;
  }

  template <class F>
  static bool DecodeIfExact(const Value& val, const std::string& key, T& out, Decoder& d,
                            std::string_view recName, const F& f) {
    if (key != f.key) return false;
    return DecodeInto(val, out, d, recName, f);
  }

  template <class F>
  static bool DecodeIfFold(const Value& val, const std::string& key, T& out, Decoder& d,
                           std::string_view recName, const F& f) {
    if (!detail::KeyMatches(f.key, key)) return false;
    return DecodeInto(val, out, d, recName, f);
  }

  template <class F>
  static ShapeField DescribeField(const F& f, int depth) {
    using M = typename F::Member;
    ShapeField sf;
    sf.key = std::string(f.key);
    sf.omitempty = (f.flags & kOmitEmpty) != 0;
    sf.shape = json::Describe<M>(depth + 1);
    if (f.flags & kDateTime) sf.shape.dateTime = true;
    return sf;
  }
};

}  // namespace vux::json
