// characters eval: runs a test suite against a character and reports the
// verdicts; any failed or errored test ends the process with exit code 3.
#include <chrono>
#include <memory>

#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "eval/eval.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Builds the command that runs a suite file against one character and turns the outcome into a
// report and an exit status. The flag set writes into one shared evalFlags through raw pointers
// and the run lambda reads it later, so the lambda's own shared_ptr must keep it alive once the
// builder has returned. A run goes from the suite file to the client, the options, the evaluation,
// a summary line and the printed result.
struct evalFlags {
  std::string suite, judgeModel;
  std::chrono::nanoseconds perTestTimeout{std::chrono::minutes(2)};
  int64_t concurrency = 4;
};

}  // namespace

std::unique_ptr<cli::Command> newCharactersEvalCmd() {
  auto c = newCommand("eval <characterId>", "Run an evaluation suite against a character", cli::ExactArgs(1));
  c->longHelp =
      "Sends each test's prompt to the character and judges the reply with a Gemini model against the test's "
      "rubric (llm_judge) or by the tool calls it made (tool_calls); an optional expected_response matcher is "
      "ANDed with either. Prints the report as JSON and exits 3 when any test failed or errored.";
  auto f = std::make_shared<evalFlags>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->suite, "suite", "", "", "Path of the suite file (JSON)");
  fs.StringVar(&f->judgeModel, "judge-model", "", "", "Judge model for every llm_judge test (overrides the suite's)");
  fs.DurationVar(&f->perTestTimeout, "per-test-timeout", "", std::chrono::minutes(2),
                 "Deadline of one test, chat and judge calls together (0 disables)");
  fs.IntVar(&f->concurrency, "concurrency", "", 4, "Number of tests run in parallel");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    if (f->suite.empty()) throw Error("--suite <path> is required");
    // The suite is loaded before the client is resolved, so a file that fails to load ends the
    // command before the character is sent anything.
    eval::Suite suite = eval::LoadSuite(f->suite);
    auto cl = resolveClient(true);
    eval::Options o;
    o.JudgeOverride = f->judgeModel;
    o.PerTestTimeout = f->perTestTimeout;
    o.Concurrency = cli::ClampToInt(f->concurrency);
    o.Progress = [](const std::string& line) { output::WriteProgressLine(line); };
    eval::SuiteResult r = eval::Run(Context::Background(), cl, args[0], suite, o);
    const eval::SuiteSummary& s = r.Summary;
    output::Progressf("[vux characters eval] {} — {} total, {} passed, {} failed, {} errored ({:.1f}s)", r.SuiteName,
                      s.Total, s.Passed, s.Failed, s.Errored, static_cast<double>(r.DurationMS) / 1000.0);
    output::Print(r);
    // Comes after Print so that the report is out before the process ends. With 4 tests passed and
    // 1 errored, Failed is 0 but Errored is 1, and the exit code is 3.
    if (s.Failed > 0 || s.Errored > 0) output::Exit(3);
  };
  return c;
}

}  // namespace vux::cmd
