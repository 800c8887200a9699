// FlexInt: counts and credit amounts that the platform sends as JSON numbers
// or as quoted numbers.
#pragma once

#include <cstdint>
#include <string_view>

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
