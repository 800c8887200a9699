// Character evaluations: a suite of prompts sent to a character, each reply
// judged by a Gemini model against a rubric or by the tool calls it made,
// with an optional text matcher on the reply; tests run on parallel workers
// and the results come back in suite order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/client.h"

namespace vux::eval {

using JudgeMode = std::string;
inline constexpr std::string_view JudgeLLM = "llm_judge";
inline constexpr std::string_view JudgeToolCalls = "tool_calls";

// The judge model when neither the run nor the suite names one.
inline constexpr std::string_view DefaultJudgeModel = "gemini-3.1-pro-preview";

struct ArgConstraint {
  json::Value Equals;  // equals: null means no check
  std::string Contains;
  std::string Regex;
  bool Exists = false;
};

struct ExpectedToolCall {
  std::string Name;
  std::map<std::string, ArgConstraint> ArgsMatch;  // args_match
};

struct ResponseMatcher {
  std::string Equals;
  std::string Contains;
  std::string Regex;
};

struct Test {
  std::string Name;
  std::string Prompt;
  JudgeMode Judge;
  std::string Rubric;
  std::vector<ExpectedToolCall> ExpectedToolCalls;   // expected_tool_calls
  std::optional<ResponseMatcher> ExpectedResponse;  // expected_response
};

struct Suite {
  std::string Name;
  std::string JudgeModel;  // judge_model
  std::vector<Test> Tests;
};

struct SuiteSummary {
  int64_t Total = 0;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Errored = 0;
};

struct ToolCallSnapshot {
  std::string Name;
  std::map<std::string, json::Value> Args;
};

struct TestResult {
  std::string Name;
  std::string Verdict;  // "pass", "fail" or "error"
  JudgeMode Judge;
  std::string JudgeReasoning;
  std::string ResponsePreview;
  std::vector<std::string> ToolCallsActual;
  std::vector<ToolCallSnapshot> ToolCallsActualFull;
  std::string Error;
  int64_t DurationMS = 0;
};

struct SuiteResult {
  std::string SuiteName;    // suite
  std::string CharacterID;  // character_id
  std::string StartedAt;    // started_at, RFC 3339 with the local offset
  int64_t DurationMS = 0;
  SuiteSummary Summary;
  std::vector<TestResult> Results;
};

struct Options {
  std::string JudgeOverride;
  std::chrono::nanoseconds PerTestTimeout{0};  // zero or less: none
  std::function<void(const std::string& line)> Progress;  // none: silent
  int Concurrency = 1;
};

// Reads, parses and validates a suite file; empty judge modes become
// "llm_judge". Only a regular file of at most kMaxSuiteBytes is read.
Suite LoadSuite(const std::string& path);
inline constexpr size_t kMaxSuiteBytes = 16 << 20;

// Runs every test of the suite against the character; never fails: each
// problem becomes that test's "error" verdict.
SuiteResult Run(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& characterID,
                const Suite& suite, const Options& opts);

// ---- the matchers (exposed for tests)

// The outcome of one check: ok, and why.
struct Check {
  bool ok = false;
  std::string reason;
};

// A call the character made: its name and arguments (args, else input).
struct ActualCall {
  std::string Name;
  std::map<std::string, json::Value> Args;
};

Check judgeToolCalls(const std::vector<ExpectedToolCall>& expected, const std::vector<ActualCall>& actual);
Check matchResponse(const ResponseMatcher& m, const std::string& text);
// The model's answer text read as a verdict (a fenced answer accepted).
Check parseJudgeAnswer(const std::string& text);
// The prompt the judge model is given.
std::string judgePrompt(const std::string& rubric, const std::string& prompt, const std::string& response);

}  // namespace vux::eval

namespace vux::eval {
VUX_JSON_RECORD(ArgConstraint, json::Field("equals", &ArgConstraint::Equals, json::kOmitEmpty),
                json::Field("contains", &ArgConstraint::Contains, json::kOmitEmpty),
                json::Field("regex", &ArgConstraint::Regex, json::kOmitEmpty),
                json::Field("exists", &ArgConstraint::Exists, json::kOmitEmpty));
VUX_JSON_RECORD(ExpectedToolCall, json::Field("name", &ExpectedToolCall::Name),
                json::Field("args_match", &ExpectedToolCall::ArgsMatch, json::kOmitEmpty));
VUX_JSON_RECORD(ResponseMatcher, json::Field("equals", &ResponseMatcher::Equals, json::kOmitEmpty),
                json::Field("contains", &ResponseMatcher::Contains, json::kOmitEmpty),
                json::Field("regex", &ResponseMatcher::Regex, json::kOmitEmpty));
VUX_JSON_RECORD(Test, json::Field("name", &Test::Name), json::Field("prompt", &Test::Prompt),
                json::Field("judge", &Test::Judge, json::kOmitEmpty),
                json::Field("rubric", &Test::Rubric, json::kOmitEmpty),
                json::Field("expected_tool_calls", &Test::ExpectedToolCalls, json::kOmitEmpty),
                json::Field("expected_response", &Test::ExpectedResponse, json::kOmitEmpty));
VUX_JSON_RECORD(Suite, json::Field("name", &Suite::Name), json::Field("judge_model", &Suite::JudgeModel, json::kOmitEmpty),
                json::Field("tests", &Suite::Tests));
VUX_JSON_RECORD(SuiteSummary, json::Field("total", &SuiteSummary::Total), json::Field("passed", &SuiteSummary::Passed),
                json::Field("failed", &SuiteSummary::Failed), json::Field("errored", &SuiteSummary::Errored));
VUX_JSON_RECORD(ToolCallSnapshot, json::Field("name", &ToolCallSnapshot::Name),
                json::Field("args", &ToolCallSnapshot::Args, json::kOmitEmpty));
VUX_JSON_RECORD(TestResult, json::Field("name", &TestResult::Name), json::Field("verdict", &TestResult::Verdict),
                json::Field("judge", &TestResult::Judge),
                json::Field("judge_reasoning", &TestResult::JudgeReasoning, json::kOmitEmpty),
                json::Field("response_preview", &TestResult::ResponsePreview, json::kOmitEmpty),
                json::Field("tool_calls_actual", &TestResult::ToolCallsActual, json::kOmitEmpty),
                json::Field("tool_calls_actual_full", &TestResult::ToolCallsActualFull, json::kOmitEmpty),
                json::Field("error", &TestResult::Error, json::kOmitEmpty),
                json::Field("duration_ms", &TestResult::DurationMS));
VUX_JSON_RECORD(SuiteResult, json::Field("suite", &SuiteResult::SuiteName),
                json::Field("character_id", &SuiteResult::CharacterID),
                json::Field("started_at", &SuiteResult::StartedAt),
                json::Field("duration_ms", &SuiteResult::DurationMS), json::Field("summary", &SuiteResult::Summary),
                json::Field("results", &SuiteResult::Results));
}  // namespace vux::eval
