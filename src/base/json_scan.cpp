// The JSON syntax checker (a byte-at-a-time state machine whose error texts
// and offsets are Go's) and the value builder that runs on checked input.
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::json {

namespace detail {

namespace {

// A stack of exactly 10000 open containers still passes; the next '{' or '[' is the one that
// fails.
constexpr size_t kMaxDepth = 10000;

// Just the four whitespace bytes JSON allows. Vertical tab and form feed are rejected, so isspace
// would be too wide here.
bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The byte is taken as a code point, so 0xC3 is reported as U+00C3 even inside a multi-byte
// sequence. Quote returns double-quoted text, whose outer quotes are swapped for single ones. Both
// quote characters are handled first because their escaping differs between the two styles.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = base::Quote(base::EncodeRune(c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

void Scanner::Reset() {
  state_ = State::BeginValue;
  stack_.clear();
  bytes_ = 0;
  endTop_ = false;
  err_.clear();
}

// Step has already counted the failing byte, so the offset is 1-based: for "{]" it is 2. The Error
// state is sticky until Reset.
Scanner::Op Scanner::Fail(unsigned char c, const char* context) {
  state_ = State::Error;
  err_ = "invalid character " + QuoteChar(c) + " " + context;
  errOffset_ = bytes_;
  return Op::Error;
}

// The caller sets state_ first, so that on excess depth Fail can overwrite it with Error.
Scanner::Op Scanner::Push(unsigned char c, Parse p) {
  stack_.push_back(p);
  if (stack_.size() <= kMaxDepth) return Op::Begin;
  return Fail(c, "exceeded max depth");
}

// Needs a non-empty stack. Closing the outermost container sets endTop_ at once, on the closing
// byte itself, unlike top-level scalars, whose end shows only at the next byte.
Scanner::Op Scanner::Pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    state_ = State::EndTop;
    endTop_ = true;
  } else {
    state_ = State::EndValue;
  }
  return Op::End;
}

Scanner::Op Scanner::BeginValue(unsigned char c) {
  if (IsSpaceByte(c)) return Op::Skip;
  switch (c) {
    case '{':
      state_ = State::BeginStringOrEmpty;
      return Push(c, Parse::ObjectKey);
    case '[':
      state_ = State::BeginValueOrEmpty;
      return Push(c, Parse::ArrayValue);
    case '"': state_ = State::InString; return Op::Continue;
    case '-': state_ = State::Neg; return Op::Continue;
    case '0': state_ = State::Zero; return Op::Continue;
    case 't': state_ = State::T; return Op::Continue;
    case 'f': state_ = State::F; return Op::Continue;
    case 'n': state_ = State::N; return Op::Continue;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return Op::Continue;
  }
  return Fail(c, "looking for beginning of value");
}

// Handles the byte after a complete value. Number states call it directly with the byte that ended
// the number; strings and literals move to EndValue and arrive here one byte later.
Scanner::Op Scanner::EndValue(unsigned char c) {
  // A top-level scalar has ended. endTop_ is set before c is judged, so it is true even when
  // EndTop then fails; CheckValid depends on that.
  if (stack_.empty()) {
    state_ = State::EndTop;
    endTop_ = true;
    return EndTop(c);
  }
  if (IsSpaceByte(c)) {
    // Needed when a number state made the call: without it the "2" in "[1 2]" would continue the
    // number instead of failing.
    state_ = State::EndValue;
    return Op::Skip;
  }
  switch (stack_.back()) {
    case Parse::ObjectKey:
      if (c == ':') {
        // The top entry flips between key and value for the same object, so depth stays unchanged
        // across its members.
        stack_.back() = Parse::ObjectValue;
        state_ = State::BeginValue;
        return Op::Colon;
      }
      return Fail(c, "after object key");
    case Parse::ObjectValue:
      if (c == ',') {
        stack_.back() = Parse::ObjectKey;
        // BeginString, not BeginStringOrEmpty, so a closing brace right after a comma, as in
        // {"a":1,}, is an error.
        state_ = State::BeginString;
        return Op::Comma;
      }
      if (c == '}') return Pop();
      return Fail(c, "after object key:value pair");
    case Parse::ArrayValue:
      if (c == ',') {
        // Likewise for arrays: "[1,]" fails because BeginValue does not accept ']'.
        state_ = State::BeginValue;
        return Op::Comma;
      }
      if (c == ']') return Pop();
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

Scanner::Op Scanner::EndTop(unsigned char c) {
  if (!IsSpaceByte(c)) return Fail(c, "after top-level value");
  return Op::Skip;
}

static bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static bool IsDig(unsigned char c) { return c >= '0' && c <= '9'; }

// Advances the machine by one byte. bytes_ goes up before dispatch, so every offset includes the
// current byte.
Scanner::Op Scanner::Step(unsigned char c) {
  ++bytes_;
  switch (state_) {
    case State::Error: return Op::Error;
    case State::BeginValueOrEmpty:
      if (IsSpaceByte(c)) return Op::Skip;
      // The top entry is already ArrayValue, so EndValue pops it as it would after an element.
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::BeginValue: return BeginValue(c);
    case State::BeginStringOrEmpty:
      if (IsSpaceByte(c)) return Op::Skip;
      if (c == '}') {
        // EndValue accepts '}' only in the ObjectValue phase, so an empty object is switched to it
        // before closing.
        stack_.back() = Parse::ObjectValue;
        return EndValue(c);
      }
      [[fallthrough]];
    case State::BeginString:
      if (IsSpaceByte(c)) return Op::Skip;
      if (c == '"') {
        state_ = State::InString;
        return Op::Continue;
      }
      return Fail(c, "looking for beginning of object key string");
    case State::EndValue: return EndValue(c);
    case State::EndTop: return EndTop(c);
    case State::InString:
      if (c == '"') {
        state_ = State::EndValue;
        return Op::Continue;
      }
      if (c == '\\') {
        state_ = State::InStringEsc;
        return Op::Continue;
      }
      // Bytes from 0x80 up are accepted unchecked; malformed UTF-8 is not a syntax error and is
      // replaced later by the builder.
      if (c < 0x20) return Fail(c, "in string literal");
      return Op::Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = State::InString;
          return Op::Continue;
        case 'u':
          state_ = State::EscU;
          uDigits_ = 0;
          return Op::Continue;
        default: return Fail(c, "in string escape code");
      }
    case State::EscU:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      // Surrogate halves are not paired here: any four hex digits pass, and Str decides what they
      // mean.
      if (++uDigits_ == 4) state_ = State::InString;
      return Op::Continue;
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Op::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return Op::Continue;
      }
      return Fail(c, "in numeric literal");
    // After its digits an integer part may continue just as a lone zero may, hence the
    // fall-through. Zero takes no digits, so in "01" the '1' reaches EndValue and fails as text
    // after a top-level value.
    case State::One:
      if (IsDig(c)) return Op::Continue;
      [[fallthrough]];
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return Op::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Op::Continue;
      }
      return EndValue(c);
    case State::Dot:
      if (IsDig(c)) {
        state_ = State::Dot0;
        return Op::Continue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case State::Dot0:
      if (IsDig(c)) return Op::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Op::Continue;
      }
      return EndValue(c);
    // The sign is optional but a digit is not: "1e+" leaves the state at ESign, where only a digit
    // is accepted.
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return Op::Continue;
      }
      [[fallthrough]];
    case State::ESign:
      if (IsDig(c)) {
        state_ = State::E0;
        return Op::Continue;
      }
      return Fail(c, "in exponent of numeric literal");
    case State::E0:
      if (IsDig(c)) return Op::Continue;
      return EndValue(c);
    case State::T: return Lit(c, 'r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr: return Lit(c, 'u', State::Tru, "in literal true (expecting 'u')");
    case State::Tru: return Lit(c, 'e', State::EndValue, "in literal true (expecting 'e')");
    case State::F: return Lit(c, 'a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa: return Lit(c, 'l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal: return Lit(c, 's', State::Fals, "in literal false (expecting 's')");
    case State::Fals: return Lit(c, 'e', State::EndValue, "in literal false (expecting 'e')");
    case State::N: return Lit(c, 'u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu: return Lit(c, 'l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul: return Lit(c, 'l', State::EndValue, "in literal null (expecting 'l')");
  }
  return Op::Error;
}

// The last letter leads to EndValue, so "truex" fails on the 'x' as trailing text, not as a bad
// literal.
Scanner::Op Scanner::Lit(unsigned char c, char want, State next, const char* context) {
  if (c == static_cast<unsigned char>(want)) {
    state_ = next;
    return Op::Continue;
  }
  return Fail(c, context);
}

// Go's eof(): a space is fed to finish a pending number; anything still open
// is "unexpected end of JSON input".
bool Scanner::Eof() {
  if (state_ == State::Error) return false;
  if (endTop_) return true;
  // In "12" the space ends the number and sets endTop_. In an open string it is mere content, so
  // the result is an unexpected end. After "1e" it fails by itself, and that message is kept.
  Step(' ');
  // The space is not input, so it is taken off the count; "1e" reports offset 2.
  --bytes_;
  if (state_ == State::Error) errOffset_ = bytes_;
  if (endTop_) return true;
  if (state_ != State::Error) {
    err_ = "unexpected end of JSON input";
    errOffset_ = bytes_;
  }
  return false;
}

// With allowTrailing, scanning stops when endTop_ first turns true. "12,x" returns 2 and "[1]x"
// returns 3. Leading whitespace counts towards the result, since it is an index into text.
size_t CheckValid(std::string_view text, bool allowTrailing) {
  Scanner s;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool wasTop = s.endTop();
    Scanner::Op op = s.Step(c);
    if (op == Scanner::Op::Error) {
      if (allowTrailing && !wasTop && s.endTop()) return i;  // a number ended by this byte
      throw SyntaxError(s.err(), s.errOffset());
    }
    if (allowTrailing && !wasTop && s.endTop()) {
      // Closed by this byte ("}" or "]") or ended just before it (numbers).
      return op == Scanner::Op::End ? i + 1 : i;
    }
  }
  if (!s.Eof()) throw SyntaxError(s.err(), s.errOffset());
  return text.size();
}

// ---------------------------------------------------------------- builder

namespace {

// Returns -1 for short or non-hex input, a value outside both surrogate ranges tested by Str.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    int h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return -1;
    v = v * 16 + h;
  }
  return v;
}

// Reads text that CheckValid accepted, and leans on that: most accesses to s[i] have no bounds
// check, and separators are stepped over without being examined.
struct Builder {
  std::string_view s;
  size_t i = 0;

  void Ws() {
    while (i < s.size() && IsSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
  }

  // The string starting at s[i] == '"'.
  std::string Str() {
    ++i;
    std::string out;
    while (true) {
      // Plain ASCII runs are copied in one piece; the loop stops at a quote, a backslash or a
      // non-ASCII byte.
      size_t start = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      out.append(s.substr(start, i - start));
      char c = s[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c == '\\') {
        char e = s[i + 1];
        i += 2;
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int r = Hex4(s, i);
            i += 4;
            if (r >= 0xD800 && r < 0xE000) {
              int r2 = -1;
              if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') r2 = Hex4(s, i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                i += 6;
                base::EncodeRune(out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                                          (static_cast<char32_t>(r2) - 0xDC00));
              } else {
                base::EncodeRune(out, base::kRuneError);
              }
            } else {
              base::EncodeRune(out, static_cast<char32_t>(r));
            }
            break;
          }
          default: out += e; break;  // \\ \/ \"
        }
        continue;
      }
      base::DecodedRune d = base::DecodeRune(s.substr(i));
      // Size 1 marks a malformed byte, replaced by U+FFFD. A real U+FFFD in the input is longer
      // and is copied as it stands.
      if (d.rune == base::kRuneError && d.size == 1) out += "\xEF\xBF\xBD";
      else out.append(s.substr(i, d.size));
      i += d.size;
    }
  }

  // Tries int64, then uint64, then double: 9223372036854775808 becomes unsigned,
  // 18446744073709551616 a double. A fraction or exponent goes straight to double, so 1.0 is not
  // an integer.
  Value Num() {
    size_t start = i;
    bool isInt = true;
    while (i < s.size()) {
      char c = s[i];
      if (c == '.' || c == 'e' || c == 'E') isInt = false;
      else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
      ++i;
    }
    std::string_view lit = s.substr(start, i - start);
    if (isInt) {
      int64_t v;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
        // "-0" keeps its sign, as an untyped decode does in Go (a float),
        // so that it prints back as -0; integer fields still take it as 0.
        if (v == 0 && lit[0] == '-') return Value(-0.0);
        return Value(v);
      }
      // Negative values below the int64 range skip the unsigned attempt and become doubles.
      if (lit[0] != '-') {
        uint64_t u;
        auto r2 = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (r2.ec == std::errc() && r2.ptr == lit.data() + lit.size()) return Value(u);
      }
    }
    // Text that passed the syntax check can still throw here, when ParseFloat rejects the number.
    try {
      return Value(base::ParseFloat(lit));
    } catch (const base::NumError&) {
      throw UnmarshalTypeError("number " + std::string(lit), "float64", "", "");
    }
  }

  // The first byte settles the kind, and the scanner has verified the spelling, so literals are
  // skipped by length.
  Value Scalar() {
    char c = s[i];
    if (c == '"') return Value(Str());
    if (c == 't') {
      i += 4;
      return Value(true);
    }
    if (c == 'f') {
      i += 5;
      return Value(false);
    }
    if (c == 'n') {
      i += 4;
      return Value(nullptr);
    }
    return Num();
  }

  // Builds the tree with an explicit stack instead of recursion, so nesting does not consume call
  // stack. For [1,{"a":2}] the array is pushed, 1 appended, the object appended and pushed, 2
  // stored under "a", then '}' and ']' each pop and the empty stack returns root.
  Value Run() {
    Value root;
    // Pointers to the open containers, outermost first. Only the innermost gains children, so
    // growth cannot move a container still on the stack.
    std::vector<Value*> stack;
    // One key is enough: a nested container is stored under it before its own first key overwrites
    // it.
    std::string key;
    auto put = [&](Value&& v) -> Value* {
      if (stack.empty()) {
        root = std::move(v);
        return &root;
      }
      Value* top = stack.back();
      if (top->is_array()) {
        top->push_back(std::move(v));
        return &top->back();
      }
      // The slot is assigned whole, so for a repeated key the later value replaces the earlier one
      // without merging.
      Value& slot = (*top)[key];
      slot = std::move(v);
      return &slot;
    };
    Ws();
    while (true) {
      // At the start of a value.
      char c = s[i];
      if (c == '{' || c == '[') {
        ++i;
        // The container is attached empty and filled in place through the returned pointer.
        Value* v = put(c == '{' ? Value::object() : Value::array());
        stack.push_back(v);
        Ws();
        char close = c == '{' ? '}' : ']';
        if (s[i] == close) {
          ++i;
          // An empty container is complete at once, so control drops to the after-value loop
          // rather than reading an element.
          stack.pop_back();
        } else {
          if (c == '{') {
            key = Str();
            Ws();
            ++i;  // ':'
            Ws();
          }
          continue;
        }
      } else {
        put(Scalar());
      }
      // After a value: close containers or move to the next element.
      while (true) {
        // Tested before reading another byte, since after the top-level value the text may have
        // ended.
        if (stack.empty()) return root;
        Ws();
        char d = s[i++];
        if (d == ',') {
          Ws();
          if (stack.back()->is_object()) {
            key = Str();
            Ws();
            ++i;  // ':'
            Ws();
          }
          // Leaves the inner loop with i on the first byte of the next value, as the outer loop
          // expects.
          break;
        }
        stack.pop_back();  // '}' or ']'
      }
    }
  }
};

}  // namespace

Value Build(std::string_view checked) {
  Builder b{checked};
  return b.Run();
}

}  // namespace detail

// With allowTrailing the rest of the text is dropped silently; use ParsePrefix to learn where the
// value stopped.
Value Parse(std::string_view text, bool allowTrailing) {
  size_t end = detail::CheckValid(text, allowTrailing);
  return detail::Build(text.substr(0, end));
}

Value ParsePrefix(std::string_view text, size_t* consumed) {
  size_t end = detail::CheckValid(text, true);
  // Written before Build, so the caller has the length even if building throws. A null pointer is
  // allowed.
  if (consumed) *consumed = end;
  return detail::Build(text.substr(0, end));
}

// Checks syntax only and builds nothing, so a number that Parse would reject as unrepresentable
// still counts as valid.
bool Valid(std::string_view text) {
  try {
    detail::CheckValid(text, false);
    return true;
  } catch (const SyntaxError&) {
    return false;
  }
}

}  // namespace vux::json
