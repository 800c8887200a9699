// Suite files and the matchers: loading and validation, the tool-call judge
// with its argument constraints, the reply text matcher, and the model
// judge's prompt and answer.
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/regular_file.h"
#include "base/govalue.h"
#include "base/text.h"
#include "base/unicode.h"
#include "eval/eval.h"

namespace vux::eval {

namespace {

// Go's wording of a compile error: what is wrong, then the offending text.
std::string compileErrorText(const RE2& re) {
  // Codes without a wording of their own return RE2's message from the default case, so what is
  // set whenever the format below is reached.
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: return re.error();
  }
  return fmt::format("{}: `{}`", what, re.error_arg());
}

// A user's pattern compiled with Go's syntax, unanchored; Go's named groups
// (?<name>...) are read as (?P<name>...). Throws the compile error.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  std::string p = pattern;
  // "(?<year>x)" becomes "(?P<year>x)". "(?<=" and "(?<!" open lookbehinds, not names, and stay as
  // they are; RE2 has no lookbehind and refuses them.
  for (size_t at = p.find("(?<"); at != std::string::npos; at = p.find("(?<", at + 4)) {
    if (at + 3 < p.size() && p[at + 3] != '=' && p[at + 3] != '!') p.insert(at + 2, "P");
  }
  RE2::Options o;
  // RE2 would otherwise log the bad pattern itself; the caller gets the error from the throw
  // below.
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(p, o);
  if (!re->ok()) throw Error("error parsing regexp: " + compileErrorText(*re));
  return re;
}

// True when the pattern is found anywhere in text; a full match needs its own ^ and $. The pattern
// is compiled on each call, and a bad one throws.
bool matches(const std::string& pattern, const std::string& text) {
  return RE2::PartialMatch(text, *compile(pattern));
}

// Go's %v of a list of names: [a b c].
std::string nameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) out += (i ? " " : "") + names[i];
  return out + "]";
}

// The decoded type of an argument, for the reasons of refused checks.
std::string typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "boolean";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "list";
    case json::Value::value_t::object: return "object";
    default: return "number";
  }
}

// s, or its first n bytes followed by "…" when longer.
std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) + "…" : s; }

// Finds a suite's mistakes at load time, before any chat call is made. Patterns are compiled here
// just to see whether they are valid. The expected tool calls are checked whatever the judge mode,
// so a bad regex there refuses an llm_judge test as well.
void checkTest(const Test& t) {
  if (t.Judge != JudgeLLM && t.Judge != JudgeToolCalls) {
    throw Errorf("unknown judge mode {} (expected llm_judge or tool_calls)", base::Quote(t.Judge));
  }
  if (t.Judge == JudgeLLM && t.Rubric.empty()) throw Error("llm_judge requires a non-empty `rubric`");
  if (t.ExpectedResponse) {
    const ResponseMatcher& m = *t.ExpectedResponse;
    // An empty string means "not set" for all three matchers, so a matcher with nothing set would
    // accept any reply.
    if (m.Equals.empty() && m.Contains.empty() && m.Regex.empty()) {
      throw Error("expected_response must set at least one of equals/contains/regex");
    }
    if (!m.Regex.empty()) {
      try {
        compile(m.Regex);
      } catch (...) {
        throw Wrap(std::current_exception(), "expected_response.regex");
      }
    }
  }
  for (const auto& call : t.ExpectedToolCalls) {
    if (call.Name.empty()) throw Error("expected_tool_calls[*].name is required");
    for (const auto& [arg, c] : call.ArgsMatch) {
      if (c.Regex.empty()) continue;
      try {
        compile(c.Regex);
      } catch (...) {
        throw Wrap(std::current_exception(), fmt::format("expected_tool_calls[{}].args_match[{}].regex", call.Name, arg));
      }
    }
  }
}

// The first constraint an argument list breaks (empty: all met).
std::string checkArgs(const std::map<std::string, ArgConstraint>& constraints,
                      const std::map<std::string, json::Value>& args) {
  // The map is walked in name order, so when several arguments are wrong the one reported is the
  // same each time.
  for (const auto& [name, c] : constraints) {
    auto it = args.find(name);
    if (it == args.end()) return fmt::format("args.{}: expected to be present, was absent", name);
    const json::Value& v = it->second;
    // Exists asks for presence alone, which the lookup above has settled; the argument's other
    // constraints are not looked at.
    if (c.Exists) continue;
    // Values are compared as JSON text, so the number 1 and the string "1" differ. A null Equals
    // means no such constraint.
    if (!c.Equals.is_null() && json::Marshal(c.Equals) != json::Marshal(v)) {
      return fmt::format("args.{}: expected {}, got {}", name, json::GoText(c.Equals), json::GoText(v));
    }
    if (!c.Contains.empty()) {
      // The type is tested first because get_ref throws on a value that is not a string.
      if (!v.is_string()) {
        return fmt::format("args.{}: contains check needs string, got {} ({})", name, typeName(v), json::GoText(v));
      }
      if (v.get_ref<const std::string&>().find(c.Contains) == std::string::npos) {
        return fmt::format("args.{}: {} does not contain {}", name, base::Quote(v.get<std::string>()),
                           base::Quote(c.Contains));
      }
    }
    if (!c.Regex.empty()) {
      if (!v.is_string()) {
        return fmt::format("args.{}: regex check needs string, got {} ({})", name, typeName(v), json::GoText(v));
      }
      // A pattern that doesn't compile becomes a reason like any other broken constraint, so it
      // fails the check instead of throwing out of the judge.
      bool ok = false;
      try {
        ok = matches(c.Regex, v.get<std::string>());
      } catch (const std::exception& e) {
        return fmt::format("args.{}: regex {} invalid: {}", name, base::Quote(c.Regex), e.what());
      }
      if (!ok) {
        return fmt::format("args.{}: {} does not match regex {}", name, base::Quote(v.get<std::string>()),
                           base::Quote(c.Regex));
      }
    }
  }
  return "";
}

}  // namespace

Suite LoadSuite(const std::string& path) {
  std::string text;
  try {
    text = base::ReadRegularFile(path, kMaxSuiteBytes);
  } catch (...) {
    throw Wrap(std::current_exception(), "read suite");
  }
  Suite s;
  try {
    json::Unmarshal(text, s);
  } catch (...) {
    throw Wrap(std::current_exception(), "parse suite");
  }
  if (s.Tests.empty()) throw Error("suite has no tests");
  for (size_t i = 0; i < s.Tests.size(); i++) {
    Test& t = s.Tests[i];
    // The number counts from 0, so the first test is "#0". Later messages identify the test by its
    // name, which is why the name is checked first.
    if (t.Name.empty()) throw Errorf("test #{}: name is required", i);
    if (t.Prompt.empty()) throw Errorf("test {}: prompt is required", base::Quote(t.Name));
    // Must come before checkTest, which refuses an empty mode.
    if (t.Judge.empty()) t.Judge = JudgeLLM;
    try {
      checkTest(t);
    } catch (...) {
      throw Wrap(std::current_exception(), "test " + base::Quote(t.Name));
    }
  }
  return s;
}

// Each expected call looks through all actual calls on its own. Order doesn't matter, extra calls
// are ignored, and one actual call can satisfy two expected entries. An empty expected list is the
// strict case: any call at all fails it.
Check judgeToolCalls(const std::vector<ExpectedToolCall>& expected, const std::vector<ActualCall>& actual) {
  std::vector<std::string> names;
  for (const auto& a : actual) names.push_back(a.Name);
  if (expected.empty()) {
    if (actual.empty()) return {true, "no tool calls (as expected)"};
    return {false, "expected no tool calls but model called: " + nameList(names)};
  }
  for (const auto& want : expected) {
    bool named = false, satisfied = false;
    std::string firstReason;
    for (const auto& a : actual) {
      if (a.Name != want.Name) continue;
      std::string reason = checkArgs(want.ArgsMatch, a.Args);
      if (reason.empty()) {
        satisfied = true;
        break;
      }
      // Only the first call of that name gives the reason. If search is called with q=a and then
      // q=b and neither fits, the message speaks of q=a; had the second one fitted, the first
      // mismatch would not matter.
      if (!named) firstReason = reason;
      named = true;
    }
    if (satisfied) continue;
    if (named) {
      return {false, fmt::format("tool {} was called but args didn't match: {}", base::Quote(want.Name), firstReason)};
    }
    return {false, fmt::format("expected tool call {} was not made; actual: {}", base::Quote(want.Name), nameList(names))};
  }
  return {true, fmt::format("all {} expected tool call(s) matched", expected.size())};
}

// Every matcher that is set must hold; they are tried as equals, contains, regex, and the first to
// fail gives the reason. Comparison is exact, case and white space included. Success has an empty
// reason, which runTest relies on when it joins the reasons.
Check matchResponse(const ResponseMatcher& m, const std::string& text) {
  if (!m.Equals.empty() && text != m.Equals) {
    return {false, fmt::format("expected_response.equals failed (got {})", base::Quote(cut(text, 80)))};
  }
  if (!m.Contains.empty() && text.find(m.Contains) == std::string::npos) {
    return {false, fmt::format("expected_response.contains {} not found", base::Quote(m.Contains))};
  }
  if (!m.Regex.empty()) {
    bool ok = false;
    try {
      ok = matches(m.Regex, text);
    } catch (const std::exception& e) {
      return {false, std::string("expected_response.regex: ") + e.what()};
    }
    if (!ok) return {false, fmt::format("expected_response.regex {} did not match", base::Quote(m.Regex))};
  }
  return {true, ""};
}

std::string judgePrompt(const std::string& rubric, const std::string& prompt, const std::string& response) {
  const char* q = "\"\"\"";
  // The numbered fields let the quote mark be used six times and put the rubric last, though it is
  // the first parameter. Braces inside the inserted texts are harmless, since fmt reads fields
  // from the format string alone.
  return fmt::format(
      "You are a strict but fair evaluator. Decide whether the AI's RESPONSE meets the RUBRIC for the original "
      "PROMPT.\n\nOutput strictly:\n- \"pass\" if the response satisfies the rubric.\n- \"fail\" otherwise.\n\n"
      "Be concrete in your reasoning (≤2 sentences). Don't restate the rubric.\n\n"
      "PROMPT:\n{0}\n{1}\n{0}\n\nRESPONSE:\n{0}\n{2}\n{0}\n\nRUBRIC:\n{0}\n{3}\n{0}",
      q, prompt, response, rubric);
}

namespace {

struct judgeVerdict {
  std::string Verdict;
  std::string Reasoning;
};
// These keys must agree with the properties in verdictSchema.
VUX_JSON_RECORD(judgeVerdict, json::Field("verdict", &judgeVerdict::Verdict),
                json::Field("reasoning", &judgeVerdict::Reasoning));

// Turns a decoding error into false, so that parseJudgeAnswer can try again without the code
// fence.
bool decodeVerdict(std::string_view text, judgeVerdict& out) {
  try {
    json::Unmarshal(text, out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Tries the answer as it came, then without a Markdown fence. Anything but a clear pass or fail
// throws, which runTest records as "error", so a confused judge never counts as a failed test.
Check parseJudgeAnswer(const std::string& text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) throw Error("judge returned empty response");
  judgeVerdict v;
  if (!decodeVerdict(text, v)) {
    std::string_view s = trimmed;
    // "```json" is tested before the bare "```"; the other way round, the word json would be left
    // in front of the object. The line break after the fence goes with the TrimSpace below.
    if (s.starts_with("```json")) s.remove_prefix(7);
    if (s.starts_with("```")) s.remove_prefix(3);
    if (s.ends_with("```")) s.remove_suffix(3);
    // Starts from an empty record, so nothing set by the first attempt can leak into the second.
    v = judgeVerdict{};
    if (!decodeVerdict(base::TrimSpace(s), v)) {
      throw Error("judge returned non-JSON response: " + cut(text, 200));
    }
  }
  // Case and surrounding spaces are forgiven: " PASS " counts as pass, while "passed" is refused
  // below.
  std::string word = base::ToLower(base::TrimSpace(v.Verdict));
  if (word == "pass") return {true, v.Reasoning};
  if (word == "fail") return {false, v.Reasoning};
  throw Errorf("judge returned unknown verdict {}", base::Quote(v.Verdict));
}

}  // namespace vux::eval
