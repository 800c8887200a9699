// Expected texts below were produced by Go's encoding/json.
#include "base/json.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jtest {

// A score of 0 counts as empty and is left out, so the sample's inner record is written with its
// name alone.
struct Inner {
  std::string name;
  double score = 0;
};
VUX_JSON_RECORD(Inner, vux::json::Field("name", &Inner::name),
                vux::json::Field("score", &Inner::score, vux::json::kOmitEmpty));

// Holds the different kinds of absence side by side: an optional without a value is written as
// null, an empty vector as [], and an empty field marked kOmitEmpty not at all.
struct Rec {
  std::string id;
  int64_t count = 0;
  float ratio = 0;
  // For an optional, empty means that it holds no value; a present empty string is still written.
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;  // nil slice
  std::vector<std::string> empty;
  std::vector<std::string> opt;
  std::map<std::string, int> labels;
  Inner inner;
  std::optional<Inner> ptr;
  vux::json::Value any;
  vux::json::RawMessage raw;
  std::string html;
};
// Fields are written in the order listed here, unlike the keys of maps and untyped objects, which
// are sorted.
VUX_JSON_RECORD(Rec, vux::json::Field("id", &Rec::id), vux::json::Field("count", &Rec::count),
                vux::json::Field("ratio", &Rec::ratio),
                vux::json::Field("description", &Rec::description, vux::json::kOmitEmpty),
                vux::json::Field("tags", &Rec::tags), vux::json::Field("empty", &Rec::empty),
                vux::json::Field("opt", &Rec::opt, vux::json::kOmitEmpty),
                vux::json::Field("labels", &Rec::labels, vux::json::kOmitEmpty),
                vux::json::Field("inner", &Rec::inner), vux::json::Field("ptr", &Rec::ptr),
                vux::json::Field("any", &Rec::any), vux::json::Field("raw", &Rec::raw),
                vux::json::Field("html", &Rec::html));

// tags, empty, opt, ptr and the inner score stay at their defaults on purpose, so that the
// expected texts show how each absent form is written.
Rec Sample() {
  Rec r;
  r.id = "a<b>&c";
  r.count = -3;
  r.ratio = 0.1f;
  r.description = "";
  r.labels = {{"z", 1}, {"a", 2}, {"B", 3}};
  r.inner.name = "x";
  r.any = vux::json::Value::object();
  r.any["b"] = 1.0;
  r.any["a"] = vux::json::Value::array({1e21, "s", nullptr, true});
  // Raw text keeps its key order, z before a, but loses its spaces, and the escaping or
  // indentation of the surrounding output applies inside it too.
  r.raw = vux::json::RawMessage(R"({ "z" : [1, 2 ], "a":"<"})");
  r.html = "\u2028<>";
  return r;
}

}  // namespace jtest

namespace vux::json {
namespace {

using jtest::Rec;

TEST(JSONWriter, RecordFormsMatchGo) {
  Rec r = jtest::Sample();
  EXPECT_EQ(Marshal(r), R"JS({"id":"a\u003cb\u003e\u0026c","count":-3,"ratio":0.1,"description":"","tags":null,"empty":[],"labels":{"B":3,"a":2,"z":1},"inner":{"name":"x"},"ptr":null,"any":{"a":[1e+21,"s",null,true],"b":1},"raw":{"z":[1,2],"a":"\u003c"},"html":"\u2028\u003c\u003e"})JS");
  // The prefix starts every line except the first, so that the result can follow text already on
  // that line.
  EXPECT_EQ(MarshalIndent(r, ">", "\t"), R"JS({
>	"id": "a\u003cb\u003e\u0026c",
>	"count": -3,
>	"ratio": 0.1,
>	"description": "",
>	"tags": null,
>	"empty": [],
>	"labels": {
>		"B": 3,
>		"a": 2,
>		"z": 1
>	},
>	"inner": {
>		"name": "x"
>	},
>	"ptr": null,
>	"any": {
>		"a": [
>			1e+21,
>			"s",
>			null,
>			true
>		],
>		"b": 1
>	},
>	"raw": {
>		"z": [
>			1,
>			2
>		],
>		"a": "\u003c"
>	},
>	"html": "\u2028\u003c\u003e"
>})JS");
  // Unlike Marshal, this form leaves <, > and & as they are and ends with a newline; U+2028 is
  // escaped in both.
  EXPECT_EQ(Pretty(r), R"JS({
  "id": "a<b>&c",
  "count": -3,
  "ratio": 0.1,
  "description": "",
  "tags": null,
  "empty": [],
  "labels": {
    "B": 3,
    "a": 2,
    "z": 1
  },
  "inner": {
    "name": "x"
  },
  "ptr": null,
  "any": {
    "a": [
      1e+21,
      "s",
      null,
      true
    ],
    "b": 1
  },
  "raw": {
    "z": [
      1,
      2
    ],
    "a": "<"
  },
  "html": "\u2028<>"
}
)JS");
}

TEST(JSONWriter, NumbersFollowGoLayout) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and exponents outside that
  // range: 1e-6 gives 0.000001 while 1e-7 keeps its exponent. The shortest digits that identify
  // the double are padded with zeros, hence 12345678901234567000.
  const Case cases[] = {
      {100, "100"},
      {3.5, "3.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want) << c.v;
  // float32 values print from their own shortest digits.
  EXPECT_EQ(Marshal(0.1f), "0.1");
  // Widened to a double, this float would print extra digits, so the float type has to reach the
  // number printer.
  EXPECT_EQ(Marshal(1e-7f), "1e-7");
  EXPECT_EQ(Marshal(16777216.0f), "16777216");
  EXPECT_EQ(Marshal(3.4028235e38f), "3.4028235e+38");
  // The smallest int64 is built by subtraction because 9223372036854775808 on its own does not fit
  // the type before the minus is applied.
  EXPECT_EQ(Marshal(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Marshal(uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(JSONWriter, NonFiniteNumbersAreErrors) {
  try {
    Marshal(std::nan(""));
    FAIL();
  } catch (const UnsupportedValueError& e) {
    EXPECT_EQ(e.message(), "json: unsupported value: NaN");
  }
  try {
    // The bad value sits inside a list, yet the message names only the value and not its position.
    Marshal(std::vector<double>{1, -std::numeric_limits<double>::infinity()});
    FAIL();
  } catch (const UnsupportedValueError& e) {
    EXPECT_EQ(e.message(), "json: unsupported value: -Inf");
  }
  try {
    // Constructing a RawMessage does not check the text; a syntax error surfaces when it is
    // encoded.
    Marshal(RawMessage("{bad}"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' looking for "
              "beginning of object key string");
  }
}

TEST(JSONWriter, Strings) {
  struct Case {
    std::string in, compact, print;
  };
  const Case cases[] = {
      {"\342\200\250\342\200\251", "\042\134u2028\134u2029\042", "\042\134u2028\134u2029\042\012"},
      {"a\377b", "\042a\134ufffdb\042", "\042a\134ufffdb\042\012"},
      {"<a&b>", "\042\134u003ca\134u0026b\134u003e\042", "\042<a&b>\042\012"},
      {"\037\010\014\012\015\011\177", "\042\134u001f\134b\134f\134n\134r\134t\177\042", "\042\134u001f\134b\134f\134n\134r\134t\177\042\012"},
      {"\303\251\360\237\230\200", "\042\303\251\360\237\230\200\042", "\042\303\251\360\237\230\200\042\012"},
      {"\042\134/", "\042\134\042\134\134/\042", "\042\134\042\134\134/\042\012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.compact);
    EXPECT_EQ(Pretty(c.in), c.print);
  }
  // The length is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(Marshal(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

// Untyped values re-encode as Go re-encodes a decoded `any`, objects
// sorted, except that integers keep every digit (a float64 would round
// anything past 2^53).
TEST(JSONWriter, UntypedValuesReencodeAsGoAnyWithExactIntegers) {
  // The integer under b is too large for int64 but fits uint64, so it survives exactly. Numbers
  // written with a fraction or exponent are doubles: 1.50 prints as 1.5 and 1e2 as 100.
  Value v = Parse(R"({"b":12345678901234567890,"a":{"d":[],"c":1.50,"e":1e2,"f":-9223372036854775808}})");
  EXPECT_EQ(Marshal(v), R"({"a":{"c":1.5,"d":[],"e":100,"f":-9223372036854775808},"b":12345678901234567890})");
  Value budget = Value::object();
  // This is 2^53 + 1, the first positive integer that a double cannot hold; a detour through
  // double would print an even neighbour.
  budget["task_budget_tokens"] = int64_t{9007199254740993};
  budget["max"] = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Marshal(budget), R"({"max":9223372036854775807,"task_budget_tokens":9007199254740993})");
  EXPECT_EQ(Pretty(Value::array()), "[]\n");
  EXPECT_EQ(Pretty(Value::object()), "{}\n");
  std::unordered_map<std::string, int> um{{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_EQ(Marshal(um), R"({"a":2,"b":1,"c":3})");
}

// For a terminal: DEL, the C1 controls and the bidirectional controls are
// written as escapes; the text still decodes to the same value, and the
// rest (U+2028 already escaped, other Unicode, escapes) stays as written.
TEST(JSONWriter, EscapeForTerminalKeepsTheValue) {
  // The rows cover both ends of the escaped ranges, and the kept row holds their neighbours:
  // U+00A0 follows the C1 controls, U+202F follows U+202E, and U+2065 comes just before U+2066.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"del\x7f", R"(del\u007f)"},
      {"\xC2\x80\xC2\x9B" "2J\xC2\x9F", R"(\u0080\u009b2J\u009f)"},
      {"inv\xE2\x80\xAEgpj.exe", R"(inv\u202egpj.exe)"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R"(\u202a\u202b\u202c\u202d)"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"(\u2066\u2067\u2068\u2069)"},
      // Not controls: kept.
      {"\xC2\xA0\xC3\xA9\xE2\x80\x94\xE2\x80\xA9\xE2\x81\xA5\xE2\x80\xAF\xF0\x9F\x8E\xAC",
       "\xC2\xA0\xC3\xA9\xE2\x80\x94\\u2029\xE2\x81\xA5\xE2\x80\xAF\xF0\x9F\x8E\xAC"},
      {"back\\slash \x7f", R"(back\\slash \u007f)"},
  };
  for (const auto& c : cases) {
    // Wrapping the text in an array puts real newlines into the encoded form, which must come
    // through unescaped.
    const std::string encoded = Pretty(Value::array({c.in}));
    const std::string shown = EscapeForTerminal(encoded);
    EXPECT_EQ(shown, "[\n  \"" + c.want + "\"\n]\n") << c.want;
    // The escapes may change only how the text looks, so parsing it has to give back the original
    // string.
    EXPECT_EQ(Parse(shown), Value::array({c.in})) << c.want;
  }
}

TEST(JSONReader, SyntaxErrorsUseGoTexts) {
  struct Case {
    std::string in;
    const char* err;
  };
  // The end of input is treated like a space, so a cut literal or number complains about ' ',
  // while an open string, array or object reports an unexpected end. In "01" the 0 is already a
  // complete number and the 1 is trailing text. A stray byte is named as the character with that
  // code, so 0xff appears as U+00FF.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"\"\\x01\"", "invalid character 'x' in string escape code"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"\"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"{\"a\":1 \"b\"", "invalid character '\"' after object key:value pair"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const SyntaxError& e) {
      EXPECT_EQ(e.message(), c.err) << c.in;
    }
  }
  EXPECT_FALSE(Valid("[1,]"));
  EXPECT_TRUE(Valid(" {\"a\":[true,false,null,-0.5e+3]} "));
}

TEST(JSONReader, DepthLimit) {
  // 10000 nested arrays are the deepest input accepted; the extra pair added further down makes
  // 10001 and must fail with an error instead of exhausting the stack.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(Valid(deep));
  EXPECT_NO_THROW(Parse(deep));
  try {
    Parse("[" + deep + "]");
    FAIL();
  } catch (const SyntaxError& e) {
    EXPECT_EQ(e.message(), "invalid character '[' exceeded max depth");
  }
}

TEST(JSONReader, StringsAndNumbers) {
  Value v = Parse("[\"\\ud83d\\ude00\\ud800x\\udc00\", \"a\xff" "b\", 12, -3, 18446744073709551615, 1.5, 1e2]");
  // The surrogate pair joins into one character, while each surrogate without a partner becomes
  // U+FFFD, as does the invalid byte in the next string.
  EXPECT_EQ(v[0], "\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(v[1], "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_EQ(v[3].get<int64_t>(), -3);
  // The largest uint64 does not fit int64 and is therefore held as unsigned.
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_TRUE(v[5].is_number_float());
  // The notation decides the kind, not the value: 1e2 is a float although it equals 100.
  EXPECT_TRUE(v[6].is_number_float());
  // Every number beyond a double's range is refused alike, whatever its sign
  // or the size of its exponent; below the range it is a zero.
  for (const char* n : {"1e400", "-1e400", "8e7133", "-8e7133", "-0.1e99999999999"}) {
    try {
      Parse(std::string("{\"a\":") + n + "}");
      ADD_FAILURE() << n;
    } catch (const UnmarshalTypeError& e) {
      // The message repeats the number exactly as it was written in the input.
      EXPECT_EQ(e.message(), std::string("json: cannot unmarshal number ") + n + " into Go value of type float64");
    }
  }
  // Numbers too small for a double become zero and keep their sign.
  EXPECT_EQ(Marshal(Parse("[-8e-7133, 1e-400]")), "[-0,0]");
  // Negative zero keeps its sign through print and parse, whatever its form,
  // and an integer still takes "-0" as 0.
  for (const char* z : {"-0", "-0E6", "-0.0"}) EXPECT_EQ(Marshal(Parse(Marshal(Parse(z)))), "-0") << z;
  EXPECT_EQ(Unmarshal<int64_t>("-0"), 0);
  EXPECT_EQ(Unmarshal<uint32_t>("-0"), 0u);
  EXPECT_EQ(Marshal(Parse("0")), "0");
  // Duplicate keys: the last value wins.
  EXPECT_EQ(Parse(R"({"a":1,"a":2})")["a"], 2);
}

TEST(JSONReader, TrailingData) {
  EXPECT_THROW(Parse("{} x"), SyntaxError);
  // With true as the second argument, text after the first value is ignored instead of refused.
  EXPECT_EQ(Parse("{\"a\":1} x", true)["a"], 1);
  size_t used = 0;
  EXPECT_EQ(ParsePrefix(" 12x", &used), 12);
  // The count includes the leading space: one space and two digits make 3, and x is left for the
  // caller.
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(ParsePrefix("[1] [2]", &used), Value::array({1}));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(ParsePrefix("\"s\"\"t\"", &used), "s");
  EXPECT_EQ(used, 3u);
}

TEST(JSONDecode, GoRules) {
  Rec dst;
  // The count and tags are filled beforehand to show what a null does to existing values: the
  // number keeps its 7, the optional list is cleared.
  dst.count = 7;
  dst.tags = std::vector<std::string>{"keep"};
  // Keys match without regard to case, and the unknown key is skipped under the default options.
  // The raw value is stored without its spaces.
  Unmarshal(R"({"ID":"up","COUNT":null,"inner":{"NAME":"n"},"Tags":null,"unknown":1,"ratio":1e2,"raw":{"k" : 1}})",
            dst);
  EXPECT_EQ(dst.id, "up");
  EXPECT_EQ(dst.count, 7);  // null leaves it
  EXPECT_FALSE(dst.tags.has_value());  // null resets a list
  EXPECT_EQ(dst.inner.name, "n");
  EXPECT_EQ(dst.ratio, 100.0f);
  EXPECT_EQ(dst.raw.text, R"({"k":1})");

  try {
    Unmarshal(R"({"id":"x","nope":1})", dst, DecodeOptions::Strict());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "json: unknown field \"nope\"");
  }
  // Strict decoding also refuses a second value after the first, which the loose options below
  // allow.
  EXPECT_THROW(Unmarshal(R"({"id":"x"} {})", dst, DecodeOptions::Strict()), SyntaxError);
  DecodeOptions loose;
  loose.allowTrailing = true;
  EXPECT_NO_THROW(Unmarshal(R"({"id":"x"} {})", dst, loose));
}

TEST(JSONDecode, TypeErrorsNameTheField) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The text names the innermost record with the full path from the top, as in Inner.inner.score.
  // A wrong list element or map value is reported under the containing field with the element's
  // own type. The first row has two errors, and the earlier one is reported.
  const Case cases[] = {
      {R"({"count":"5","id":7})", "json: cannot unmarshal string into Go struct field Rec.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100 into Go struct field Rec.count of type int64"},
      {R"({"count":true})", "json: cannot unmarshal bool into Go struct field Rec.count of type int64"},
      {R"({"inner":{"score":"x"}})",
       "json: cannot unmarshal string into Go struct field Inner.inner.score of type float64"},
      {R"({"inner":5})", "json: cannot unmarshal number into Go struct field Rec.inner of type Inner"},
      {R"({"empty":["a",1]})", "json: cannot unmarshal number into Go struct field Rec.empty of type string"},
      {R"({"labels":{"a":"b"}})", "json: cannot unmarshal string into Go struct field Rec.labels of type int"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec r;
    try {
      Unmarshal(c.in, r);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const UnmarshalTypeError& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
  // Decoding goes on after a type error.
  Rec r;
  // The exception comes only after the remaining fields are decoded, so the target may be partly
  // filled when the call throws.
  EXPECT_THROW(Unmarshal(R"({"count":"5","id":"still"})", r), UnmarshalTypeError);
  EXPECT_EQ(r.id, "still");

  uint8_t u8 = 0;
  // 300 is above the largest uint8_t value of 255; such values are refused, not wrapped.
  EXPECT_THROW(Unmarshal("300", u8), UnmarshalTypeError);
  EXPECT_THROW(Unmarshal("-1", u8), UnmarshalTypeError);
  float f = 0;
  // 1e39 fits a double but exceeds the float limit of about 3.4e38, so the range of the target
  // type counts.
  EXPECT_THROW(Unmarshal("1e39", f), UnmarshalTypeError);
}

// Both fields match any spelling of the key when case is ignored, which makes the choice between
// them visible.
struct Two {
  std::string name;
  std::string NAME;
};
VUX_JSON_RECORD(Two, Field("name", &Two::name), Field("NAME", &Two::NAME));

TEST(JSONDecode, ExactKeyPreferredThenFirstFold) {
  // "NAME" and "name" each find their exact field. "Name" has no exact match and goes to the first
  // field that fits without regard to case, name, where it overwrites "lower" because it comes
  // later.
  Two t = Unmarshal<Two>(R"({"NAME":"upper","name":"lower","Name":"mixed"})");
  EXPECT_EQ(t.name, "mixed");
  EXPECT_EQ(t.NAME, "upper");
}

struct Patch {
  std::string title;
  bool titleSet = false;
  std::optional<bool> pinned;
  std::vector<int> ids;
  Value extra;
};
// Given ties a value to a flag: decoding the key sets titleSet, and encoding looks at the flag
// instead of at whether the title is empty.
VUX_JSON_RECORD(Patch, Given("title", &Patch::title, &Patch::titleSet),
                Field("pinned", &Patch::pinned, kOmitEmpty), Field("ids", &Patch::ids, kNullWhenEmpty),
                Field("extra", &Patch::extra, kOmitEmpty));

TEST(JSONRecords, GivenValuesAndNulls) {
  Patch p;
  // With titleSet false the title is left out, while ids, marked kNullWhenEmpty, stays visible as
  // null.
  EXPECT_EQ(Marshal(p), R"({"ids":null})");
  p.titleSet = true;
  p.pinned = false;
  p.ids = {1};
  // The empty title is written because its flag is set, and false is written because the optional
  // holds a value.
  EXPECT_EQ(Marshal(p), R"({"title":"","pinned":false,"ids":[1]})");
  Patch q = Unmarshal<Patch>(R"({"title":"t","pinned":null,"extra":{"z":1,"a":[]}})");
  EXPECT_TRUE(q.titleSet);
  EXPECT_EQ(q.title, "t");
  // A null leaves the optional without a value, so pinned disappears again when q is encoded.
  EXPECT_FALSE(q.pinned.has_value());
  EXPECT_EQ(Marshal(q), R"({"title":"t","ids":null,"extra":{"a":[],"z":1}})");
}

struct Stamp {
  base::Time at;
  std::chrono::nanoseconds took{0};
};
VUX_JSON_RECORD(Stamp, Field("at", &Stamp::at), Field("took", &Stamp::took));

TEST(JSONRecords, TimeAndDuration) {
  Stamp s;
  // A duration is written as its plain count of nanoseconds, and a default time as year 1.
  EXPECT_EQ(Marshal(s), R"({"at":"0001-01-01T00:00:00Z","took":0})");
  s = Unmarshal<Stamp>(R"({"at":"2024-02-29T13:04:05.120+01:00","took":1500})");
  // The offset read from the text is kept, not converted to UTC, and the fraction loses its
  // trailing zero.
  EXPECT_EQ(Marshal(s), R"({"at":"2024-02-29T13:04:05.12+01:00","took":1500})");
  EXPECT_THROW(Unmarshal<Stamp>(R"({"at":"yesterday"})"), Error);
  EXPECT_THROW(Unmarshal<Stamp>(R"({"at":5})"), Error);
}

// A tolerant integer through the custom-codec hook: a number, a quoted
// number or null.
struct Flex {
  int64_t v = 0;
};

}  // namespace
}  // namespace vux::json

namespace vux::json {
// A specialization of Codec must stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and reopened after it. It also has to come before the first record
// that uses Flex.
template <>
struct Codec<Flex> {
  static void Encode(Writer& w, const Flex& f) { w.Int(f.v); }
  static void Decode(const Value& v, Flex& out, Decoder& d) {
    if (v.is_string()) {
      // An empty string leaves the target as it was. Other strings must be whole decimal integers:
      // "5" gives 5, while "5.0" makes ParseInt throw NumError.
      if (!v.get<std::string>().empty()) out.v = base::ParseInt(v.get<std::string>(), 10, 64);
      return;
    }
    // Everything that is not a string follows the normal int64 rules: null leaves the target
    // unchanged and 5.5 is a type error.
    Codec<int64_t>::Decode(v, out.v, d);
  }
  static Shape Describe(int) { return detail::Leaf(Shape::Kind::Integer); }
  // Zero counts as empty, matching how a score of 0 is treated in Inner.
  static bool IsEmpty(const Flex& f) { return f.v == 0; }
  static std::string TypeName() { return "FlexInt"; }
};
}  // namespace vux::json

namespace vux::json {
namespace {

struct Counts {
  Flex media;
  std::vector<Flex> more;
};
VUX_JSON_RECORD(Counts, Field("media", &Counts::media), Field("more", &Counts::more));

TEST(JSONRecords, CustomCodec) {
  // New list elements start at 0, so the null and the empty string, which both leave their target
  // unchanged, come out as 0.
  Counts c = Unmarshal<Counts>(R"({"media":"5","more":[5,"6",null,""]})");
  EXPECT_EQ(c.media.v, 5);
  ASSERT_EQ(c.more.size(), 4u);
  EXPECT_EQ(c.more[1].v, 6);
  EXPECT_EQ(c.more[2].v, 0);
  EXPECT_EQ(Marshal(c), R"({"media":5,"more":[5,6,0,0]})");
  // The codec's own exception reaches the caller with its type intact, so a bad quoted number and
  // a bad plain number raise different types.
  EXPECT_THROW(Unmarshal<Counts>(R"({"media":"5.0"})"), base::NumError);
  EXPECT_THROW(Unmarshal<Counts>(R"({"media":5.5})"), UnmarshalTypeError);
}

// Shapes: the command-tree dump's language.
struct L5 { std::string s; };
VUX_JSON_RECORD(L5, Field("s", &L5::s));
// The chain from L1 to L5 is one level deeper than the rendering goes: below deep, four next keys
// are shown and L5 appears only as "object", without its field s.
struct L4 { L5 next; };
VUX_JSON_RECORD(L4, Field("next", &L4::next));
struct L3 { L4 next; };
VUX_JSON_RECORD(L3, Field("next", &L3::next));
struct L2 { L3 next; };
VUX_JSON_RECORD(L2, Field("next", &L2::next));
struct L1 { L2 next; };
VUX_JSON_RECORD(L1, Field("next", &L1::next));

// Used below as a map value, as a nullable field and as an optional nullable field, which render
// in different ways.
struct Small {
  std::string a;
  std::optional<double> b;
};
VUX_JSON_RECORD(Small, Field("a", &Small::a), Field("b", &Small::b, kOmitEmpty));

struct Shaped {
  std::string name;
  std::string note;
  int64_t n = 0;
  bool ok = false;
  std::vector<std::string> list;
  std::map<std::string, Small> byKey;
  std::optional<Small> ref;
  std::optional<Small> refOpt;
  Value any;
  base::Time when;
  L1 deep;
};
// The shape test looks fields up by position in this list: 1 is note, 2 is n, 5 is by_key and 9 is
// when. Inserting a field shifts those numbers.
VUX_JSON_RECORD(Shaped, Field("name", &Shaped::name), Field("note", &Shaped::note, kOmitEmpty),
                Field("n", &Shaped::n), Field("ok", &Shaped::ok, kOmitEmpty),
                Field("list", &Shaped::list, kOmitEmpty), Field("by_key", &Shaped::byKey),
                Field("ref", &Shaped::ref), Field("ref_opt", &Shaped::refOpt, kOmitEmpty),
                Field("any", &Shaped::any), Field("when", &Shaped::when), Field("deep", &Shaped::deep));

TEST(JSONShapes, DescribeAndRender) {
  Shape s = Describe<Shaped>();
  ASSERT_EQ(s.kind, Shape::Kind::Record);
  EXPECT_EQ(s.name, "Shaped");
  // ASSERT stops the test here if the count is off, since the lines below index into the fields.
  ASSERT_EQ(s.fields.size(), 11u);
  EXPECT_EQ(s.fields[2].shape.kind, Shape::Kind::Integer);
  EXPECT_TRUE(s.fields[1].omitempty);
  EXPECT_TRUE(s.fields[9].shape.dateTime);
  EXPECT_EQ(s.fields[5].shape.kind, Shape::Kind::Map);
  EXPECT_EQ(s.fields[5].shape.elem->name, "Small");

  // The unescaped form is needed because Marshal would turn "<key>" into escapes. Keys are sorted
  // here, not in record order. A nullable record becomes a single text such as nullable map[...],
  // kOmitEmpty adds "(optional)", and a time renders as {}.
  EXPECT_EQ(MarshalNoEscape(ShapeValue(s)),
            R"JS({"any":"any","by_key":{"<key>":{"a":"string","b":"nullable number (optional)"}},)JS"
            R"JS("deep":{"next":{"next":{"next":{"next":"object"}}}},"list":["string"],"n":"number",)JS"
            R"JS("name":"string","note":"string (optional)","ok":"boolean (optional)",)JS"
            R"JS("ref":"nullable map[a:string b:nullable number (optional)]",)JS"
            R"JS("ref_opt":"nullable map[a:string b:nullable number (optional)] (optional)","when":{}})JS");
}

}  // namespace
}  // namespace vux::json
