// FlexInt: counts and credit amounts that the platform sends as JSON numbers
// or as quoted numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vux::client {

// A signed 64-bit integer that decodes from a JSON number, a quoted decimal
// number or null (null and "" leave it unchanged); encodes as a plain number.
struct FlexInt {
  int64_t Value = 0;

  FlexInt() = default;
  FlexInt(int64_t v) : Value(v) {}  // NOLINT(google-explicit-constructor)
  operator int64_t() const { return Value; }
  bool operator==(const FlexInt&) const = default;

  // Decodes one JSON value's text into this. Throws "FlexInt: parse %q:
  // <cause>" for a quoted text that is no integer, and the JSON decoder's
  // error for fractions, booleans and numbers out of range.
  void DecodeJSON(std::string_view raw);
};

}  // namespace vux::client

namespace vux::json {

template <>
struct Codec<client::FlexInt> {
  static void Encode(Writer& w, const client::FlexInt& v) { w.Int(v.Value); }
  static void Decode(const Value& v, client::FlexInt& out, Decoder& d);
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Integer); }
  static bool IsEmpty(const client::FlexInt& v) { return v.Value == 0; }
  static std::string TypeName() { return "FlexInt"; }
};

}  // namespace vux::json
