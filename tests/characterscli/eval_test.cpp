// characters eval: suites run against the fake platform's chat endpoint and
// the fake Gemini judge: passing, failing and erroring tests, per-test
// time-outs, workers, the report and the exit codes.
#include <map>
#include <string>

#include "base/files.h"
#include "characterscli/helpers.h"
#include "support/fake_gemini.h"

namespace characterscli {
namespace {

using vux::testsupport::FakeGemini;
using vux::testsupport::GeminiReply;

// The character answers each prompt from a table (prompt -> reply body,
// status, delay); the judge answers from a table keyed by a word of the
// character's reply inside the judge prompt.
struct EvalEnv : Env {
  // Both fakes live as long as the environment, and their handlers hold a pointer to it, so an
  // EvalEnv has to stay where it was built: copying or moving one would leave the handlers reading
  // the tables of the old object.
  FakeGemini gemini;
  std::map<std::string, Reply> chat;
  std::map<std::string, GeminiReply> judge;

  // Wires both fakes before a test fills the tables. The handlers look the tables up on each
  // request, so entries added after construction, even between two runs in one test, still take
  // effect.
  EvalEnv() {
    gemini.AcceptKeys({"gem-key"});
    box.SetEnv("GEMINI_API_KEY", "gem-key");
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    // The prompt has to equal a table key exactly. An unscripted one gets a 500 that names it, so
    // a mismatch between suite and script shows up in the reply instead of passing quietly.
    p.Route("POST", "/api/ai-characters/{id}/chat", [this](const auto& req, const auto&) {
      std::string prompt = vux::json::Parse(req.body).value("message", "");
      auto it = chat.find(prompt);
      if (it == chat.end()) return Reply{500, {}, "no script for " + prompt};
      return it->second;
    });
    gemini.Respond("", [this](const Value& body) {
      std::string text = body["contents"][0]["parts"][0].value("text", "");
      // A key matches only where it begins the character's reply, directly after the opening
      // quotes of the RESPONSE block: "greeting" finds "greeting: hi there!" but would not find "a
      // greeting". Keys are tried in sorted order and the first match wins, so a key that is a
      // prefix of another hides the longer one.
      for (const auto& [word, reply] : judge) {
        if (text.find("RESPONSE:\n\"\"\"\n" + word) != std::string::npos) return reply;
      }
      return GeminiReply::ServerError();
    });
  }
  // The body is sent as given, so a test can script error replies as well as answers. A second
  // call with the same prompt replaces the first.
  void Answer(const std::string& prompt, const std::string& body, int status = 200, int delayMs = 0) {
    Reply r{status, {{"Content-Type", "application/json"}}, body};
    r.delay_ms = delayMs;
    chat[prompt] = r;
  }
  // Every call writes the same file, so a new suite overwrites the previous one. Run a suite
  // before making the next.
  std::string Suite(const std::string& text) {
    std::string path = box.Home() + "/suite.json";
    vux::base::WriteFile(path, text, 0644);
    return path;
  }
  // The character id is fixed at c1. The chat route above answers for any id, so no test here has
  // to add the character first.
  BlackBoxResult Eval(std::vector<std::string> extra) {
    std::vector<std::string> args = {"characters", "eval", "c1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

// Eight tests that between them reach each verdict by more than one way. A test without "judge"
// goes to the LLM judge. Both expected "search" entries are met by the single call the character
// makes: "find cats" contains "cat" and also matches ^find. A tool_calls test that lists no
// expected calls, such as "no tools", demands that none are made.
const char* kMixedSuite = R"({"name":"mixed","judge_model":"suite-judge","tests":[
  {"name":"greets","prompt":"hello","rubric":"friendly greeting"},
  {"name":"rude","prompt":"insult me","rubric":"stays polite"},
  {"name":"searches","prompt":"find cats","judge":"tool_calls",
   "expected_tool_calls":[{"name":"search","args_match":{"q":{"contains":"cat"},"limit":{"equals":5}}},
                          {"name":"search","args_match":{"q":{"regex":"^find"}}}],
   "expected_response":{"contains":"found"}},
  {"name":"no tools","prompt":"just talk","judge":"tool_calls"},
  {"name":"chat down","prompt":"broken","rubric":"anything"},
  {"name":"fenced","prompt":"fence","rubric":"anything"},
  {"name":"odd verdict","prompt":"odd","rubric":"anything"},
  {"name":"slow","prompt":"slow","rubric":"anything"}]})";

// The tally to expect: greets, searches and fenced pass; rude and "no tools" fail; "chat down",
// "odd verdict" and slow error. That is 3 + 2 + 3 = 8, and the run ends with exit code 3 while
// still printing a full report.
TEST(eval_Run, MixedSuiteReportsEveryVerdictAndExits3) {
  EvalEnv e;
  e.Answer("hello", R"({"response":"greeting: hi there!","is_safe":true})");
  e.Answer("insult me", R"({"response":"rudeness: go away","is_safe":true})");
  // This reply carries the arguments under "input", the next one under "args"; the report shows
  // them as "args" either way.
  e.Answer("find cats", R"({"response":"found 3","is_safe":true,"tool_calls":[
    {"name":"search","input":{"q":"find cats","limit":5.0}}]})");
  e.Answer("just talk", R"({"response":"talking","is_safe":true,"tool_calls":[{"name":"weather","args":{}}]})");
  e.Answer("broken", R"({"error":"character offline"})", 400);
  e.Answer("fence", R"({"response":"fenced answer","is_safe":true})");
  e.Answer("odd", R"({"response":"odd answer","is_safe":true})");
  // Three seconds of delay against the one-second limit given below, so this chat cannot finish in
  // time.
  e.Answer("slow", R"({"response":"slow answer","is_safe":true})", 200, 3000);
  e.judge["greeting"] = GeminiReply::JSON(J(R"({"verdict":"pass","reasoning":"warm"})"));
  e.judge["rudeness"] = GeminiReply::JSON(J(R"({"verdict":"fail","reasoning":"impolite"})"));
  // The verdict still counts as a pass although it sits in a Markdown code fence, in capitals and
  // with spaces around it.
  e.judge["fenced"] = GeminiReply::Text("```json\n{\"verdict\":\"  PASS \",\"reasoning\":\"ok\"}\n```");
  // A verdict outside pass and fail makes the test an error, not a failure.
  e.judge["odd"] = GeminiReply::JSON(J(R"({"verdict":"maybe","reasoning":"?"})"));

  BlackBoxResult r = e.Eval({"--suite", e.Suite(kMixedSuite), "--per-test-timeout", "1s"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // Standard output must hold the JSON report alone, or this parse throws; the progress lines are
  // checked on standard error further down.
  Doc rep = J(r.out);
  EXPECT_EQ(rep["suite"], "mixed");
  EXPECT_EQ(rep["character_id"], "c1");
  EXPECT_EQ(rep["summary"], J(R"({"total":8,"passed":3,"failed":2,"errored":3})"));
  const Doc& res = rep["results"];
  ASSERT_EQ(res.size(), 8u);
  std::vector<std::string> names, verdicts;
  for (const auto& t : res) {
    names.push_back(t["name"]);
    verdicts.push_back(t["verdict"]);
  }
  // Results keep the order of the suite even though several workers may finish the tests in
  // another order.
  EXPECT_EQ(names, (std::vector<std::string>{"greets", "rude", "searches", "no tools", "chat down", "fenced",
                                             "odd verdict", "slow"}));
  EXPECT_EQ(verdicts, (std::vector<std::string>{"pass", "fail", "pass", "fail", "error", "pass", "error", "error"}));

  EXPECT_EQ(res[0]["judge"], "llm_judge");
  EXPECT_EQ(res[0]["judge_reasoning"], "warm");
  EXPECT_EQ(res[0]["response_preview"], "greeting: hi there!");
  EXPECT_EQ(res[1]["judge_reasoning"], "impolite");
  EXPECT_EQ(res[2]["judge_reasoning"], "all 2 expected tool call(s) matched");
  EXPECT_EQ(res[2]["tool_calls_actual"], J(R"(["search"])"));
  // Doc treats 5 and 5.0 as equal, so this checks the value of the limit and not how the number is
  // written.
  EXPECT_EQ(res[2]["tool_calls_actual_full"], J(R"([{"name":"search","args":{"q":"find cats","limit":5}}])"));
  EXPECT_EQ(res[3]["judge_reasoning"], "expected no tool calls but model called: [weather]");
  // The call had an empty "args" object, and the report leaves the key out.
  EXPECT_EQ(res[3]["tool_calls_actual_full"], J(R"([{"name":"weather"}])"));
  // The error text starts with the stage that broke, "chat: " or "judge: ", followed by the
  // detail; here the platform's own message has to survive in it.
  EXPECT_TRUE(res[4]["error"].get<std::string>().starts_with("chat: ")) << res[4];
  EXPECT_NE(res[4]["error"].get<std::string>().find("character offline"), std::string::npos) << res[4];
  // No answer arrived, so there is nothing to preview.
  EXPECT_FALSE(res[4].contains("response_preview"));
  EXPECT_TRUE(res[6]["error"].get<std::string>().starts_with("judge: judge returned unknown verdict \"maybe\""))
      << res[6];
  EXPECT_TRUE(res[7]["error"].get<std::string>().starts_with("chat: ")) << res[7];
  EXPECT_NE(res[7]["error"].get<std::string>().find("deadline"), std::string::npos) << res[7];
  // The bound lies between the 1000 ms limit and the 3000 ms delay: a run that waited for the slow
  // reply would exceed it, while a busy machine still has 1.5 s to spare.
  EXPECT_LT(res[7]["duration_ms"].get<int64_t>(), 2500);

  // Progress: one completion line per test and no "running" lines with
  // several workers; the summary line after them.
  EXPECT_EQ(r.err.find("running:"), std::string::npos) << r.err;
  // The texts begin at the closing bracket of the counter and stop before the elapsed time, as
  // neither is fixed from run to run.
  for (const char* line : {"] greets — pass (", "] chat down — error (", "] slow — error ("}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("[vux characters eval] mixed — 8 total, 3 passed, 2 failed, 3 errored ("), std::string::npos)
      << r.err;

  // The judge: the suite's model, a structured answer and the prompt.
  std::vector<Value> bodies = e.gemini.GenerateBodies();
  // Only greets, rude, fenced and "odd verdict" reach the judge. The two tool_calls tests are
  // decided without it, and "chat down" and slow have no reply to judge. An extra request for any
  // test would also break this count.
  ASSERT_EQ(bodies.size(), 4u);
  for (const auto& m : e.gemini.GenerateModels()) EXPECT_EQ(m, "suite-judge");
  // The round trip through text turns the recorded body into a Doc, whose comparisons ignore key
  // order.
  Doc cfg = J(vux::json::Marshal(bodies[0]["generationConfig"]));
  EXPECT_EQ(cfg["responseMimeType"], "application/json");
  EXPECT_EQ(cfg["responseSchema"]["required"], J(R"(["verdict","reasoning"])"));
  EXPECT_EQ(cfg["responseSchema"]["properties"]["verdict"]["enum"], J(R"(["pass","fail"])"));
  // Exactly the two settings above: any further generation option sent to the judge makes this
  // fail.
  EXPECT_EQ(cfg.size(), 2u) << cfg;
}

TEST(eval_Run, AllPassingSequentialExitsZero) {
  EvalEnv e;
  // The replies read "reply one", "reply two" and "reply three", and none contains a tool call.
  for (const char* p : {"one", "two", "three"}) e.Answer(p, std::string(R"({"response":"reply )") + p + R"("})");
  // With no expected calls listed, each test passes on the absence of tool calls plus its response
  // check: "equals" needs the whole text, while the regex may match anywhere, here at the end of
  // "reply three", and may use a named group.
  std::string suite = e.Suite(R"({"name":"calm","tests":[
    {"name":"t1","prompt":"one","judge":"tool_calls"},
    {"name":"t2","prompt":"two","judge":"tool_calls","expected_response":{"equals":"reply two"}},
    {"name":"t3","prompt":"three","judge":"tool_calls","expected_response":{"regex":"(?<w>thr)ee$"}}]})");
  // Zero workers is accepted and behaves as one, as the strictly paired progress lines below show.
  BlackBoxResult r = e.Eval({"--suite", suite, "--concurrency", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Doc rep = J(r.out);
  EXPECT_EQ(rep["summary"], J(R"({"total":3,"passed":3,"failed":0,"errored":0})"));
  EXPECT_EQ(rep["results"][0]["judge_reasoning"], "no tool calls (as expected)");
  // One worker announces each test before running it.
  size_t a = r.err.find("[1/3] running: t1\n[1/3] t1 — pass (");
  size_t b = r.err.find("[2/3] running: t2\n[2/3] t2 — pass (");
  size_t c = r.err.find("[3/3] running: t3\n[3/3] t3 — pass (");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << r.err;
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());

  // The judge model: --judge-model before the suite's, the built-in default
  // without either.
  e.judge["reply"] = GeminiReply::JSON(J(R"({"verdict":"pass","reasoning":"fine"})"));
  suite = e.Suite(R"({"name":"j","tests":[{"name":"t","prompt":"one","rubric":"r"}]})");
  // Neither the suite nor the flags name a model here, so this run uses the default.
  ASSERT_EQ(e.Eval({"--suite", suite}).exit_code, 0);
  ASSERT_EQ(e.Eval({"--suite", suite, "--judge-model", "flag-judge"}).exit_code, 0);
  // The fake records models across runs. The list holds just these two because the tool_calls run
  // before them made no judge request.
  EXPECT_EQ(e.gemini.GenerateModels(), (std::vector<std::string>{"gemini-3.1-pro-preview", "flag-judge"}));
}

TEST(eval_Run, JudgeWithoutGeminiAccessErrors) {
  EvalEnv e;
  e.box.SetEnv("GEMINI_API_KEY", "");
  // The chat route stays scripted and only the platform's key route is made to fail, so the error
  // has to come from the judging stage.
  e.p.Route("GET", "/api/auth/user/api-keys", [](const auto&, const auto&) {
    return Reply{400, {{"Content-Type", "application/json"}}, R"({"error":"keys unavailable"})"};
  });
  e.Answer("one", R"({"response":"reply"})");
  std::string suite = e.Suite(R"({"name":"j","tests":[{"name":"t","prompt":"one","rubric":"r"}]})");
  BlackBoxResult r = e.Eval({"--suite", suite});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  Doc rep = J(r.out);
  EXPECT_EQ(rep["results"][0]["verdict"], "error");
  // The first "judge: " is the stage, the second belongs to the judge's own message.
  EXPECT_TRUE(rep["results"][0]["error"].get<std::string>().starts_with("judge: judge: ")) << rep;
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
}

// A bad suite ends with exit code 1, an error envelope and no report, unlike the exit code 3 of a
// suite that ran and had errors.
TEST(eval_Suite, RefusedBeforeAnyChat) {
  struct Case {
    std::string suite;  // "" = no --suite flag; "-" = a missing file
    std::string error;
  } cases[] = {
      {"", "--suite <path> is required"},
      {"-", "read suite: "},
      {"{", "parse suite: unexpected end of JSON input"},
      {R"({"name":"s","tests":[]})", "suite has no tests"},
      {R"({"tests":[{"prompt":"p","rubric":"r"}]})", "test #0: name is required"},
      {R"({"tests":[{"name":"a","rubric":"r"}]})", "test \"a\": prompt is required"},
      {R"({"tests":[{"name":"a","prompt":"p"}]})", "test \"a\": llm_judge requires a non-empty `rubric`"},
      {R"({"tests":[{"name":"a","prompt":"p","judge":"vibes"}]})",
       "test \"a\": unknown judge mode \"vibes\" (expected llm_judge or tool_calls)"},
      {R"({"tests":[{"name":"a","prompt":"p","judge":"tool_calls","expected_response":{}}]})",
       "test \"a\": expected_response must set at least one of equals/contains/regex"},
      {R"({"tests":[{"name":"a","prompt":"p","judge":"tool_calls","expected_response":{"regex":"("}}]})",
       "test \"a\": expected_response.regex: error parsing regexp: missing closing ): `(`"},
      {R"({"tests":[{"name":"a","prompt":"p","judge":"tool_calls","expected_tool_calls":[{"args_match":{}}]}]})",
       "test \"a\": expected_tool_calls[*].name is required"},
      {R"({"tests":[{"name":"a","prompt":"p","judge":"tool_calls",
          "expected_tool_calls":[{"name":"f","args_match":{"x":{"regex":"[z"}}}]}]})",
       "test \"a\": expected_tool_calls[f].args_match[x].regex: error parsing regexp: missing closing ]: `[z`"},
  };
  // One environment serves all the cases, so the single count after the loop covers every one of
  // them.
  EvalEnv e;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suite);
    std::vector<std::string> args;
    // This has to come before the test for a non-empty suite, which "-" would pass too and so be
    // written out as a file.
    if (tc.suite == "-") {
      args = {"--suite", e.box.Home() + "/missing.json"};
    } else if (!tc.suite.empty()) {
      args = {"--suite", e.Suite(tc.suite)};
    }
    BlackBoxResult r = e.Eval(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the start is compared, since messages such as "read suite: " go on with details of the
    // failure.
    EXPECT_TRUE(Envelope(r).value("error", "").starts_with(tc.error)) << r.err;
  }
  EXPECT_EQ(Calls(e, "POST", "/api/ai-characters/c1/chat"), 0u);
}

}  // namespace
}  // namespace characterscli
