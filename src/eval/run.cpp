// The runner: one chat call per test under its own deadline, the model
// judge through Gemini, and the workers that run the tests in parallel.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/gotime.h"
#include "eval/eval.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiaccess/per_client.h"
#include "geminiclient/geminiclient.h"

namespace vux::eval {

namespace {

namespace gc = geminiclient;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time can't distort it; fractions are cut
// off, so 1999.6 ms gives 1999.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The property names must stay the same as the keys parseJudgeAnswer decodes, and the enum holds
// the two words it accepts.
json::Value verdictSchema() {
  return json::Value::object(
      {{"type", "OBJECT"},
       {"properties", json::Value::object({{"verdict", json::Value::object({{"type", "STRING"},
                                                                           {"enum", json::Value::array({"pass", "fail"})}})},
                                           {"reasoning", json::Value::object({{"type", "STRING"}})}})},
       {"required", json::Value::array({"verdict", "reasoning"})}});
}

// Asks the judge model whether the reply meets the rubric.
Check modelJudge(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& rubric,
                 const std::string& prompt, const std::string& response, const std::string& model) {
  std::shared_ptr<geminiaccess::Source> src = geminiaccess::SourceFor(cl);
  try {
    // Called before the prompt is built, so that a failure here is labelled "judge" and one of the
    // model call "judge call".
    src->Get(ctx);
  } catch (...) {
    throw Wrap(std::current_exception(), "judge");
  }
  gc::GenerateContentConfig cfg;
  cfg.ResponseMIMEType = "application/json";
  cfg.ResponseSchema = verdictSchema();
  std::vector<gc::Content> contents{gc::Content{"user", {gc::Part::FromText(judgePrompt(rubric, prompt, response))}}};
  std::string answer;
  try {
    geminiaccess::Do(ctx, src.get(), [&](gc::Client& g) {
      answer = g.GenerateContent(ctx, model.empty() ? std::string(DefaultJudgeModel) : model, contents, cfg).Text();
    });
  } catch (...) {
    throw Wrap(std::current_exception(), "judge call");
  }
  return parseJudgeAnswer(answer);
}

// A std::exception from the chat or the judge ends up in the result as verdict "error" with Error
// set; "fail" is kept for replies that were judged and fell short.
TestResult runTest(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& characterID,
                   const Test& t, const std::string& judgeModel) {
  Clock::time_point start = Clock::now();
  TestResult r;
  r.Name = t.Name;
  r.Judge = t.Judge;
  // Every way out goes through here, so DurationMS is set for errors too and includes the judge's
  // time.
  auto done = [&](std::string verdict) {
    r.Verdict = std::move(verdict);
    r.DurationMS = millisSince(start);
    return r;
  };
  client::ChatResponse reply;
  try {
    reply = cl->Chat(ctx, characterID, client::ChatRequest{t.Prompt, {}, {}});
  } catch (const std::exception& e) {
    r.Error = std::string("chat: ") + e.what();
    return done("error");
  }
  r.ResponsePreview = reply.Response.size() > 200 ? reply.Response.substr(0, 200) + "…" : reply.Response;
  std::vector<ActualCall> calls;
  for (const auto& c : reply.ToolCalls) {
    // Input stands in for the arguments when Args is empty.
    ActualCall a{c.Name, c.Args.empty() ? c.Input : c.Args};
    r.ToolCallsActual.push_back(a.Name);
    r.ToolCallsActualFull.push_back(ToolCallSnapshot{a.Name, a.Args});
    calls.push_back(std::move(a));
  }
  Check judged;
  if (t.Judge == JudgeLLM) {
    try {
      judged = modelJudge(ctx, cl, t.Rubric, t.Prompt, reply.Response, judgeModel);
    } catch (const std::exception& e) {
      r.Error = std::string("judge: ") + e.what();
      return done("error");
    }
  } else if (t.Judge == JudgeToolCalls) {
    judged = judgeToolCalls(t.ExpectedToolCalls, calls);
  } else {
    r.Error = "unknown judge mode " + t.Judge;
    return done("error");
  }
  // Starts as a match, so a test without ExpectedResponse depends on its judge alone.
  Check matched{true, ""};
  if (t.ExpectedResponse) matched = matchResponse(*t.ExpectedResponse, reply.Response);
  // Both reasons are kept when both exist: a judge that passes the reply with "clear" and a failed
  // contains check give "clear | expected_response.contains ... not found", and the verdict is
  // "fail".
  if (!judged.reason.empty() && !matched.reason.empty()) {
    r.JudgeReasoning = judged.reason + " | " + matched.reason;
  } else {
    r.JudgeReasoning = judged.reason.empty() ? matched.reason : judged.reason;
  }
  return done(judged.ok && matched.ok ? "pass" : "fail");
}

}  // namespace

SuiteResult Run(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& characterID,
                const Suite& suite, const Options& opts) {
  Clock::time_point start = Clock::now();
  SuiteResult out;
  out.SuiteName = suite.Name;
  out.CharacterID = characterID;
  out.StartedAt = base::FormatRFC3339(base::Now().Local());
  // Sized before any worker starts: each test writes its own slot, so the results need no lock and
  // keep the suite's order.
  out.Results.resize(suite.Tests.size());
  // The override wins over the suite's model; if both are empty, modelJudge falls back to
  // DefaultJudgeModel.
  const std::string judgeModel = !opts.JudgeOverride.empty() ? opts.JudgeOverride : suite.JudgeModel;
  const size_t total = suite.Tests.size();
  // Never more workers than tests: 3 tests at concurrency 8 get 3, and a concurrency of 0 or less
  // counts as 1.
  size_t workers = std::min(total, static_cast<size_t>(std::max(opts.Concurrency, 1)));

  std::mutex progressMu, countMu;
  size_t completed = 0;
  auto progress = [&](const std::string& line) {
    if (!opts.Progress) return;
    // Workers share the callback, so the lock lets one line through at a time.
    std::lock_guard lk(progressMu);
    opts.Progress(line);
  };
  auto runOne = [&](size_t i) {
    const Test& t = suite.Tests[i];
    // The deadline is derived when the test starts, so time spent waiting in the queue doesn't
    // count against it.
    Context testCtx = opts.PerTestTimeout.count() > 0 ? ctx.WithTimeout(opts.PerTestTimeout) : ctx;
    out.Results[i] = runTest(testCtx, cl, characterID, t, judgeModel);
    size_t n;
    {
      // The number is taken under the lock but reported after it, so with several workers "[3/5]"
      // may be printed before "[2/5]".
      std::lock_guard lk(countMu);
      n = ++completed;
    }
    progress(fmt::format("[{}/{}] {} — {} ({:.1f}s)", n, total, t.Name, out.Results[i].Verdict,
                         static_cast<double>(out.Results[i].DurationMS) / 1000.0));
  };

  if (workers <= 1) {
    for (size_t i = 0; i < total; i++) {
      progress(fmt::format("[{}/{}] running: {}", i + 1, total, suite.Tests[i].Name));
      runOne(i);
    }
  } else {
    // Every test is queued up front; each worker takes the next one until
    // none is left.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; w++) {
      threads.emplace_back([&] {
        // fetch_add hands each index to one worker. Each worker stops at its first index past the
        // end, so 5 tests and 2 workers leave next at 7.
        for (size_t i; (i = next.fetch_add(1)) < total;) runOne(i);
      });
    }
    // The workers use this function's locals by reference and fill out.Results, so they must all
    // end before the summary reads it.
    for (auto& th : threads) th.join();
  }

  out.Summary.Total = static_cast<int64_t>(total);
  for (const auto& r : out.Results) {
    if (r.Verdict == "pass") {
      out.Summary.Passed++;
    } else if (r.Verdict == "fail") {
      out.Summary.Failed++;
    } else {
      out.Summary.Errored++;
    }
  }
  out.DurationMS = millisSince(start);
  return out;
}

}  // namespace vux::eval
