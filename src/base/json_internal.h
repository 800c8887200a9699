// Internals shared by the JSON sources; not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vux::json::detail {

// Go's JSON scanner: Step is fed one byte at a time.
class Scanner {
 public:
  enum class Op { Continue, Begin, End, Colon, Comma, Skip, Error };

  Op Step(unsigned char c);
  // Finishes the input; false (with err()) when the value is incomplete.
  bool Eof();
  void Reset();
  bool endTop() const { return endTop_; }
  const std::string& err() const { return err_; }
  int64_t errOffset() const { return errOffset_; }

 private:
  enum class State {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, EscU, Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error
  };
  enum class Parse { ObjectKey, ObjectValue, ArrayValue };

  Op BeginValue(unsigned char c);
  Op EndValue(unsigned char c);
  Op EndTop(unsigned char c);
  Op Push(unsigned char c, Parse p);
  Op Pop();
  Op Fail(unsigned char c, const char* context);
  Op Lit(unsigned char c, char want, State next, const char* context);

  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  int64_t bytes_ = 0;
  int64_t errOffset_ = 0;
  int uDigits_ = 0;
  bool endTop_ = false;
  std::string err_;
};

// Checks text; returns the end of the first value (text.size() unless
// allowTrailing). Throws SyntaxError.
size_t CheckValid(std::string_view text, bool allowTrailing);
// Builds a Value from checked text.
Value Build(std::string_view checked);

}  // namespace vux::json::detail
