// The evaluation matchers: tool-call expectations with argument
// constraints, the reply text matcher and the judge's answer.
#include <gtest/gtest.h>

#include "eval/eval.h"

namespace {

using vux::eval::ActualCall;
using vux::eval::Check;
using vux::eval::ExpectedToolCall;
using vux::eval::ResponseMatcher;
using vux::json::Value;

// Feeds tables of inputs to the matchers and compares both the verdict and its wording. Tool-call
// rows are written as JSON: Expect turns one side into expectations and Calls the other into
// recorded calls, and judgeToolCalls weighs them against each other. The reply matcher and the
// judge parser take their rows directly. A mismatch comes back as a Check with ok false and a
// reason, while a judge answer that cannot be understood is thrown as an exception.
std::vector<ExpectedToolCall> Expect(const std::string& text) {
  return vux::json::Unmarshal<std::vector<ExpectedToolCall>>(text);
}

// Builds the calls by hand from an array of objects with name and args. args is read without
// checking that it is there, so a row needs it even for a call without arguments, as in
// {"name":"f","args":{}}.
std::vector<ActualCall> Calls(const std::string& text) {
  std::vector<ActualCall> out;
  for (const auto& c : vux::json::Parse(text)) {
    ActualCall a{c["name"].get<std::string>(), {}};
    // Walks with an iterator because the argument's name is needed along with its value.
    for (auto it = c["args"].begin(); it != c["args"].end(); ++it) a.Args[it.key()] = it.value();
    out.push_back(a);
  }
  return out;
}

// When no call with the right name fits, the reason quotes the first one: x is 1 and then 2, 3 is
// wanted, and the text says "got 1". A tool that was not called at all gets a different reason,
// listing the names that were. contains and regex do not convert their input, so 12 fails a search
// for "1" with a type message instead of matching as text.
TEST(eval_ToolCalls, ExpectationsAndArgumentConstraints) {
  struct Case {
    const char* expected;
    const char* actual;
    bool ok;
    const char* reason;
  } cases[] = {
      {"[]", "[]", true, "no tool calls (as expected)"},
      {"[]", R"([{"name":"a","args":{}},{"name":"b","args":{}}])", false, "expected no tool calls but model called: [a b]"},
      // One actual call satisfies two expectations on the same tool.
      {R"([{"name":"f","args_match":{"x":{"contains":"ell"}}},{"name":"f","args_match":{"x":{"regex":"^h"}}}])",
       R"([{"name":"f","args":{"x":"hello"}}])", true, "all 2 expected tool call(s) matched"},
      // The second same-named call passes where the first does not.
      {R"([{"name":"f","args_match":{"x":{"equals":2}}}])",
       R"([{"name":"f","args":{"x":1}},{"name":"f","args":{"x":2}}])", true, "all 1 expected tool call(s) matched"},
      {R"([{"name":"f","args_match":{"x":{"equals":3}}}])",
       R"([{"name":"f","args":{"x":1}},{"name":"f","args":{"x":2}}])", false,
       "tool \"f\" was called but args didn't match: args.x: expected 3, got 1"},
      {R"([{"name":"g"}])", R"([{"name":"f","args":{}}])", false, "expected tool call \"g\" was not made; actual: [f]"},
      // exists wins over equals; 1 equals 1.0; objects compare without order.
      {R"([{"name":"f","args_match":{"x":{"exists":true,"equals":"never"}}}])", R"([{"name":"f","args":{"x":7}}])", true,
       "all 1 expected tool call(s) matched"},
      {R"([{"name":"f","args_match":{"x":{"equals":1}}}])", R"([{"name":"f","args":{"x":1.0}}])", true,
       "all 1 expected tool call(s) matched"},
      {R"([{"name":"f","args_match":{"x":{"equals":{"a":1,"b":[true,null]}}}}])",
       R"([{"name":"f","args":{"x":{"b":[true,null],"a":1.0}}}])", true, "all 1 expected tool call(s) matched"},
      {R"([{"name":"f","args_match":{"x":{"equals":{"a":1}}}}])", R"([{"name":"f","args":{"x":{"a":2,"c":"s"}}}])",
       false, "tool \"f\" was called but args didn't match: args.x: expected map[a:1], got map[a:2 c:s]"},
      {R"([{"name":"f","args_match":{"x":{"exists":true}}}])", R"([{"name":"f","args":{}}])", false,
       "tool \"f\" was called but args didn't match: args.x: expected to be present, was absent"},
      {R"([{"name":"f","args_match":{"x":{"contains":"1"}}}])", R"([{"name":"f","args":{"x":12}}])", false,
       "tool \"f\" was called but args didn't match: args.x: contains check needs string, got number (12)"},
      {R"([{"name":"f","args_match":{"x":{"regex":"a"}}}])", R"([{"name":"f","args":{"x":[1,"b"]}}])", false,
       "tool \"f\" was called but args didn't match: args.x: regex check needs string, got list ([1 b])"},
      {R"([{"name":"f","args_match":{"x":{"contains":"zz"}}}])", R"([{"name":"f","args":{"x":"abc"}}])", false,
       "tool \"f\" was called but args didn't match: args.x: \"abc\" does not contain \"zz\""},
      {R"([{"name":"f","args_match":{"x":{"regex":"^b"}}}])", R"([{"name":"f","args":{"x":"abc"}}])", false,
       "tool \"f\" was called but args didn't match: args.x: \"abc\" does not match regex \"^b\""},
      // The regex finds a match anywhere.
      {R"([{"name":"f","args_match":{"x":{"regex":"b."}}}])", R"([{"name":"f","args":{"x":"abc"}}])", true,
       "all 1 expected tool call(s) matched"},
      {R"([{"name":"f","args_match":{"x":{"regex":"("}}}])", R"([{"name":"f","args":{"x":"abc"}}])", false,
       "tool \"f\" was called but args didn't match: args.x: regex \"(\" invalid: error parsing regexp: missing closing ): `(`"},
  };
  for (const auto& tc : cases) {
    // Names the failing row by its two JSON texts. The std::string is needed because two plain
    // char pointers cannot be joined with +.
    SCOPED_TRACE(std::string(tc.expected) + " vs " + tc.actual);
    Check c = vux::eval::judgeToolCalls(Expect(tc.expected), Calls(tc.actual));
    EXPECT_EQ(c.ok, tc.ok);
    // Only the start of the reason is compared, so a row may leave off whatever follows the text
    // it gives. The full reason is printed on failure.
    EXPECT_TRUE(c.reason.starts_with(tc.reason)) << c.reason;
  }
}

// The three strings of a matcher are, in order, equals, contains and regex. Constraints add up:
// "hello" passes with "ell" and "^h.*o$" because it meets both. The regex may match anywhere
// unless anchored, so "ll" passes and "^e" does not.
TEST(eval_Response, EqualsContainsRegex) {
  // Longer than the quoting limit: the failure message shows the first 80 of these 100 characters
  // and then an ellipsis.
  std::string longText(100, 'x');
  struct Case {
    ResponseMatcher m;
    std::string text;
    bool ok;
    std::string reason;
  } cases[] = {
      {{"hi", "", ""}, "hi", true, ""},
      {{"hi", "", ""}, "ho", false, "expected_response.equals failed (got \"ho\")"},
      {{"hi", "", ""}, longText, false, "expected_response.equals failed (got \"" + longText.substr(0, 80) + "…\")"},
      {{"", "ell", "^h.*o$"}, "hello", true, ""},
      {{"", "zz", ""}, "hello", false, "expected_response.contains \"zz\" not found"},
      {{"", "", "^e"}, "hello", false, "expected_response.regex \"^e\" did not match"},
      {{"", "", "ll"}, "hello", true, ""},
      // Equals is checked first.
      {{"no", "zz", ""}, "hello", false, "expected_response.equals failed (got \"hello\")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Check c = vux::eval::matchResponse(tc.m, tc.text);
    EXPECT_EQ(c.ok, tc.ok);
    // Compared in full, unlike the tool-call reasons, so any change of wording in the matcher
    // shows up here.
    EXPECT_EQ(c.reason, tc.reason);
  }
}

// A verdict of fail is an ordinary result, not an error; blank text, non-JSON text and an unknown
// verdict throw. The verdict is trimmed and its case ignored, so "  PASS " counts as pass. A code
// fence around the JSON is removed with or without its json tag, also when the closing fence sits
// on the last line of the JSON. Non-JSON text is quoted up to 200 characters: 250 letters come
// back as 200 and an ellipsis.
TEST(eval_Judge, AnswersAndPrompt) {
  struct Case {
    std::string text;
    bool ok;
    std::string reasonOrError;  // error when it starts with "!"
  } cases[] = {
      {R"({"verdict":"pass","reasoning":"good"})", true, "good"},
      {R"({"verdict":"fail","reasoning":"bad"})", false, "bad"},
      {"```json\n{\"verdict\":\"  PASS \",\"reasoning\":\"r\"}\n```", true, "r"},
      {"```\n{\"verdict\":\"Fail\",\"reasoning\":\"r\"}```", false, "r"},
      {"  \n ", false, "!judge returned empty response"},
      {R"({"verdict":"maybe"})", false, "!judge returned unknown verdict \"maybe\""},
      {"not json", false, "!judge returned non-JSON response: not json"},
      {std::string(250, 'z'), false, "!judge returned non-JSON response: " + std::string(200, 'z') + "…"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The ok value of these rows is not read, since there is no Check to compare it with.
    if (tc.reasonOrError.starts_with("!")) {
      try {
        vux::eval::parseJudgeAnswer(tc.text);
        // Reached only if the parser returned normally. It records the failure without throwing,
        // so the remaining rows still run.
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        // substr(1) drops the "!" marker, which is not part of the message.
        EXPECT_EQ(std::string(e.what()), tc.reasonOrError.substr(1));
      }
      // Without this the same text would be parsed again below, outside the try, and the exception
      // would end the test.
      continue;
    }
    Check c = vux::eval::parseJudgeAnswer(tc.text);
    EXPECT_EQ(c.ok, tc.ok);
    EXPECT_EQ(c.reason, tc.reasonOrError);
  }

  // Three different markers reveal swapped arguments: the call takes rubric, prompt, response,
  // while the text places them as prompt, response, rubric.
  EXPECT_EQ(vux::eval::judgePrompt("RUB", "PRO", "RES"),
            "You are a strict but fair evaluator. Decide whether the AI's RESPONSE meets the RUBRIC for the original "
            "PROMPT.\n"
            "\n"
            "Output strictly:\n"
            "- \"pass\" if the response satisfies the rubric.\n"
            "- \"fail\" otherwise.\n"
            "\n"
            "Be concrete in your reasoning (≤2 sentences). Don't restate the rubric.\n"
            "\n"
            "PROMPT:\n\"\"\"\nPRO\n\"\"\"\n"
            "\n"
            "RESPONSE:\n\"\"\"\nRES\n\"\"\"\n"
            "\n"
            "RUBRIC:\n\"\"\"\nRUB\n\"\"\"");
}

}  // namespace
