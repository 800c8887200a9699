// Whole runs with a real python3: output shipped while the program runs, the
// private folder and environment, exit codes, the time limit, descendants
// that outlive the program, start and fetch failures, cancellation.
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "support/errors.h"
#include "workflowrunner/helpers.h"

namespace workflowrunner_test {
namespace {

using vux::testsupport::ErrorOf;
using ms = std::chrono::milliseconds;

// A process that exists and is not a zombie.
bool Alive(int64_t pid) {
  // A read that throws counts as not alive, since the /proc entry disappears once a process has
  // been reaped.
  std::string stat;
  try {
    stat = vux::base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  // The process name sits in parentheses and may itself hold spaces or parentheses, so the search
  // runs from the right. In "42 (sleep) S 1" the match is at index 9 and the state letter at 11. A
  // stat text too short to hold a state counts as not alive.
  size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Polls for about two seconds (200 checks, 10 ms apart), because a killed process does not vanish
// at once. Callers use it on programs that sleep for 60 seconds, so a true result means something
// ended them early.
bool EventuallyDead(int64_t pid) {
  for (int i = 0; i < 200 && Alive(pid); i++) std::this_thread::sleep_for(ms(10));
  return !Alive(pid);
}

// Keeps the order of wf.Lines(), so callers may index the result or take its last entry.
std::vector<std::string> StreamLines(const FakeWorkflows& wf, const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& l : wf.Lines()) {
    if (l.stream == stream) out.push_back(l.chunk);
  }
  return out;
}

// The value after "key=" in the program's output lines.
std::string Field(const FakeWorkflows& wf, const std::string& key) {
  // The first matching stdout line wins. A missing key and an empty value both give "", which
  // std::stoll rejects by throwing, so tests that parse a pid need the line to have arrived.
  for (const auto& l : StreamLines(wf, "stdout")) {
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  }
  return "";
}

TEST(Run, ShipsOutputInAPrivateFolderWithARebuiltEnvironment) {
  Env e;
  // The space inside the second argument shows that arguments reach the program unsplit: joined
  // with "|" they must read "--album|x y", not "--album|x|y".
  e.cfg.Args = {"--album", "x y"};
  e.cfg.Timeout = std::chrono::seconds(60);
  e.wf.SetCode("run-1", R"PY(
import os, sys, stat
print("cwd=" + os.getcwd())
print("home=" + os.environ["HOME"])
print("tmpdir=" + os.environ["TMPDIR"])
print("args=" + "|".join(sys.argv[1:]))
print("script=" + sys.argv[0])
print("dirmode=%o" % stat.S_IMODE(os.stat(".").st_mode))
print("filemode=%o" % stat.S_IMODE(os.stat("workflow.py").st_mode))
print("secret=" + os.environ.get("RUN_CALLBACK_SECRET", "absent"))
print("keys=" + ",".join(sorted(os.environ)))
print("base=" + os.environ["VUX_BASE_URL"])
print("token=" + os.environ["VUX_TOKEN"])
print("to stderr", file=sys.stderr)
print("crlf\r")
print("no newline at the end", end="")
)PY");
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");

  std::string cwd = Field(e.wf, "cwd");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(vux::base::filepath::Base(cwd).rfind("workflow-run-", 0), 0u) << cwd;
  EXPECT_EQ(vux::base::filepath::Dir(cwd), vux::base::TempDirPath());
  EXPECT_FALSE(vux::base::Exists(cwd)) << "the working directory is removed when the run ends";
  EXPECT_EQ(Field(e.wf, "home"), cwd);
  EXPECT_EQ(Field(e.wf, "tmpdir"), cwd);
  EXPECT_EQ(Field(e.wf, "args"), "--album|x y");
  EXPECT_EQ(Field(e.wf, "script"), cwd + "/workflow.py");
  EXPECT_EQ(Field(e.wf, "dirmode"), "700");
  EXPECT_EQ(Field(e.wf, "filemode"), "600");
  EXPECT_EQ(Field(e.wf, "secret"), "absent");
  EXPECT_EQ(Field(e.wf, "base"), e.p.URL());
  EXPECT_EQ(Field(e.wf, "token"), FakeWorkflows::kRunToken);
  // Python adds LC_CTYPE itself under a C.UTF-8 locale; nothing else of ours
  // is passed on.
  std::string keys = Field(e.wf, "keys");
  // These names must be present. The loop after it checks the other direction, that nothing
  // outside the accepted names got through; names such as FFMPEG or CHROME_PATH are accepted there
  // but not required here.
  for (const char* k : {"HOME", "LANG", "LC_ALL", "PATH", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED", "TMPDIR",
                        "TOR_VAN_API_URL", "VUX_BASE_URL", "VUX_DISABLE_KEYRING", "VUX_NO_UPDATE_CHECK", "VUX_TOKEN",
                        "WORKFLOW_RUN_ID"}) {
    EXPECT_NE(keys.find(k), std::string::npos) << k;
  }
  std::istringstream keyList(keys);
  for (std::string k; std::getline(keyList, k, ',');) {
    EXPECT_TRUE(k == "HOME" || k == "LANG" || k == "LC_ALL" || k == "LC_CTYPE" || k == "PATH" ||
                k.rfind("PYTHON", 0) == 0 || k == "TMPDIR" || k == "TOR_VAN_API_URL" || k.rfind("VUX_", 0) == 0 ||
                k == "WORKFLOW_RUN_ID" || k == "FFMPEG" || k == "IEDL_RUNTIME" || k == "CHROME_PATH" ||
                k == "TORVAN_MOTION_FONTS")
        << "unexpected variable " << k;
  }

  std::vector<std::string> out = StreamLines(e.wf, "stdout");
  // Stops the test here if there are too few lines, since out.size() - 2 below would wrap around
  // on an unsigned size.
  ASSERT_GE(out.size(), 2u);
  // The program prints "crlf", a carriage return and a newline; the shipped chunk has lost both
  // line-end characters.
  EXPECT_EQ(out[out.size() - 2], "crlf");
  EXPECT_EQ(out.back(), "no newline at the end") << "the last partial line is flushed";
  EXPECT_EQ(StreamLines(e.wf, "stderr"), std::vector<std::string>{"to stderr"});
  EXPECT_EQ(StreamLines(e.wf, "system"), (std::vector<std::string>{"Starting workflow (timeout 1m0s)", "Finished"}));
  auto lines = e.wf.Lines();
  EXPECT_EQ(lines.front().seq, 1);
  EXPECT_EQ(lines.front().chunk, "Starting workflow (timeout 1m0s)");
  EXPECT_EQ(lines.back().chunk, "Finished");
  // One sequence numbers all streams together, starting at 1 with no gaps, so stdout, stderr and
  // system lines can be put back in a single order.
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].seq, int64_t(i + 1));

  ASSERT_EQ(e.wf.Delivered("status").size(), 1u);
  Value st = e.wf.Delivered("status")[0];
  EXPECT_EQ(st["status"], "succeeded");
  EXPECT_EQ(st["exit_code"], 0);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(e.wf.BadSignatures(), 0);
  // Every line arrived before the status report.
  auto hooks = e.wf.WebhookRequests();
  // Exactly one status report was delivered, as asserted above, so finding it in the last request
  // means no log request came after it.
  EXPECT_NE(hooks.back().body.find("\"kind\":\"status\""), std::string::npos);
}

TEST(Run, NonZeroExitIsDescribed) {
  Env e;
  e.wf.SetCode("run-1", "import sys\nprint('working')\nsys.exit(3)\n");
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Error, "a vux call was rejected as invalid, or the program chose this code — see the output above");
  // The system line repeats r.Error behind the "Exited with code 3" prefix, so a change to the
  // wording has to be made in both expectations.
  EXPECT_EQ(StreamLines(e.wf, "system").back(),
            "Exited with code 3 — a vux call was rejected as invalid, or the program chose this code — see the output "
            "above");
  Value st = e.wf.Delivered("status").at(0);
  EXPECT_EQ(st["status"], "failed");
  EXPECT_EQ(st["exit_code"], 3);

  // Killed by a signal of its own: -1.
  Env k;
  // A program ended by a signal has no exit code of its own, so the result carries -1 and the
  // generic message instead of a description of the code.
  k.wf.SetCode("run-1", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
  r = wr::Run(vux::Context::Background(), k.cfg);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "the workflow exited with code -1");
}

TEST(Run, TimeLimitKillsTheWholeGroupEvenWhenSIGTERMIsIgnored) {
  Env e;
  e.cfg.Timeout = std::chrono::seconds(3);
  // An ignored SIGTERM stays ignored across exec, so the sleep child ignores it too and both
  // processes need SIGKILL. The prints are not flushed by the script, so the pids arrive only if
  // Python runs unbuffered.
  e.wf.SetCode("run-1", R"PY(
import os, signal, subprocess, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen(["sleep", "60"])
print("grandchild=%d" % child.pid)
print("self=%d" % os.getpid())
time.sleep(60)
)PY");
  auto start = std::chrono::steady_clock::now();
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  // Ten seconds leaves room for the 3 s limit and the kill, yet is far below the 60 s sleeps, so a
  // run that merely waited for the program would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.Status, "timed_out");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "the workflow exceeded its 3s time limit");
  EXPECT_EQ(StreamLines(e.wf, "system"), (std::vector<std::string>{"Starting workflow (timeout 3s)", "Timed out after 3s"}));
  // Ends the test before std::stoll could throw on an empty field. The script prints "grandchild"
  // before "self", so once "self" is there the other pid is too.
  ASSERT_NE(Field(e.wf, "self"), "") << "the program started within its limit";
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(e.wf, "self"))));
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(e.wf, "grandchild"))));
  EXPECT_EQ(e.wf.Delivered("status").at(0)["status"], "timed_out");
}

TEST(Run, DescendantsDieWithTheProgram) {
  // A grandchild keeps the output pipe open after the program exits 0: the
  // runner waits its stream time, then kills the group and says so.
  Env e;
  e.wf.SetCode("run-1", R"PY(
import subprocess
child = subprocess.Popen(["sleep", "60"])
print("grandchild=%d" % child.pid, flush=True)
)PY");
  auto start = std::chrono::steady_clock::now();
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The program itself exited 0, but output that never reached its end turns the run into a
  // failure with code -1.
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "the workflow could not be run: exec: WaitDelay expired before I/O complete");
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(e.wf, "grandchild"))));

  // A grandchild that let go of the output is still ended with the run.
  Env d;
  // With both outputs sent to DEVNULL the child does not hold the pipes, so they close when Python
  // exits and the run succeeds. The child must still be killed, as its sleep far outlasts the
  // polling in EventuallyDead.
  d.wf.SetCode("run-1", R"PY(
import subprocess
child = subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("grandchild=%d" % child.pid)
)PY");
  r = wr::Run(vux::Context::Background(), d.cfg);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(d.wf, "grandchild"))));
}

TEST(Run, InvalidUTF8AndVeryLongLinesAreShippedAsValidJSON) {
  Env e;
  // The raw string leaves the escapes for Python to interpret. The flush and pause after the 20000
  // "y" bytes let them reach the runner before their newline, which makes them a partial line and
  // not a complete long one.
  e.wf.SetCode("run-1", R"PY(
import sys, time
out = sys.stdout.buffer
out.write(b"bad \xff\xfe end\n")
out.write(b"x" * 10000 + b"\n")
out.write(b"y" * 20000)
out.flush()
time.sleep(0.3)
out.write(b"\n")
out.write("caf\u00e9 \u2603\n".encode())
out.flush()
)PY");
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  EXPECT_EQ(r.Status, "succeeded");
  for (const auto& req : e.wf.WebhookRequests()) EXPECT_TRUE(vux::base::ValidUTF8(req.body));
  std::vector<std::string> out = StreamLines(e.wf, "stdout");
  // Four newlines give five chunks, because the oversized partial line is shipped before its
  // newline arrives.
  ASSERT_EQ(out.size(), 5u);
  // Each invalid byte becomes its own U+FFFD, encoded as EF BF BD, so two bad bytes give two
  // replacements.
  EXPECT_EQ(out[0], "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  // A complete line of 10000 bytes is cut to 8192 and marked as truncated; the partial line
  // checked next is cut to the same length but carries no marker.
  EXPECT_EQ(out[1], std::string(8192, 'x') + "… (line truncated)");
  EXPECT_EQ(out[2], std::string(8192, 'y')) << "a partial line past 16 KiB keeps its first 8 KiB";
  // The late newline closes a line whose content was already shipped, which leaves an empty chunk.
  EXPECT_EQ(out[3], "");
  EXPECT_EQ(out[4], "café ☃");
}

TEST(Run, AnInterpreterThatCannotStartIsReported) {
  Env e;
  e.cfg.PythonBin = "no-such-python-xyz";
  e.wf.SetCode("run-1", "print('never')\n");
  wr::Result r = wr::Run(vux::Context::Background(), e.cfg);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error,
            "could not start no-such-python-xyz: exec: \"no-such-python-xyz\": executable file not found in $PATH");
  // The start line is sent before the interpreter is launched, so it appears even though nothing
  // ran, and no closing system line follows it.
  EXPECT_EQ(StreamLines(e.wf, "system"), std::vector<std::string>{"Starting workflow (timeout 30s)"});
  EXPECT_EQ(e.wf.Delivered("status").at(0)["error"], r.Error);
}

TEST(Run, AFetchFailureIsReportedAndEndsTheRun) {
  Env e;  // no code for the run
  // Run throws here instead of returning a Result, yet the failed status is still delivered first,
  // with the same text as the exception.
  EXPECT_EQ(ErrorOf([&] { wr::Run(vux::Context::Background(), e.cfg); }),
            "could not fetch the workflow: status 404: {\"error\":\"run not found\"}");
  ASSERT_EQ(e.wf.Delivered("status").size(), 1u);
  Value st = e.wf.Delivered("status")[0];
  EXPECT_EQ(st["status"], "failed");
  EXPECT_EQ(st["exit_code"], -1);
  EXPECT_EQ(st["error"], "could not fetch the workflow: status 404: {\"error\":\"run not found\"}");
  // Not even the "Starting workflow" line is sent, because the code is fetched before any logging
  // begins.
  EXPECT_TRUE(e.wf.Delivered("log").empty());

  Env blank;
  // A successful reply whose code is only whitespace is treated as having no code.
  blank.wf.SetCodeReply(Reply::JSON(200, R"({"code":"   "})"));
  EXPECT_EQ(ErrorOf([&] { wr::Run(vux::Context::Background(), blank.cfg); }),
            "could not fetch the workflow: the run has no code");
}

TEST(Run, AFailedStatusReportKeepsTheResult) {
  Env e;
  e.wf.SetCode("run-1", "print('done')\n");
  // Only the status kind is made to fail, so log delivery can be checked separately at the end.
  e.wf.FailWebhook("status", {500, 500, 500, 500, 500, 500});
  try {
    wr::Run(vux::Context::Background(), e.cfg);
    FAIL() << "the status report failed";
  } catch (const wr::ReportError& err) {
    EXPECT_STREQ(err.what(), "run finished but the status callback failed: callback failed with status 500");
    // The exception carries the finished Result, so a caller can still tell that the program
    // succeeded when only the report was lost.
    EXPECT_EQ(err.result().Status, "succeeded");
  }
  EXPECT_EQ(StreamLines(e.wf, "stdout"), std::vector<std::string>{"done"}) << "the logs went through";
}

TEST(Run, CancellationKillsTheProgramAndStillDrainsTheLogs) {
  Env e;
  e.wf.SetCode("run-1", R"PY(
import os, subprocess, time
child = subprocess.Popen(["sleep", "60"])
print("grandchild=%d" % child.pid)
print("self=%d" % os.getpid(), flush=True)
time.sleep(60)
)PY");
  vux::Context ctx = vux::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancels once "self" has arrived, which is printed last, so both pids are known by then.
    // After about five seconds (500 waits of 10 ms) it cancels anyway, so the run cannot hang the
    // test.
    for (int i = 0; i < 500 && Field(e.wf, "self").empty(); i++) std::this_thread::sleep_for(ms(10));
    ctx.Cancel();
  });
  try {
    wr::Run(ctx, e.cfg);
    FAIL() << "a cancelled run cannot report its status";
  } catch (const wr::ReportError& err) {
    // The status report fails with the cancelled context's own error, while the log lines checked
    // below still get through.
    EXPECT_STREQ(err.what(), "run finished but the status callback failed: context canceled");
    EXPECT_EQ(err.result().Status, "failed");
    EXPECT_EQ(err.result().ExitCode, -1);
    EXPECT_EQ(err.result().Error, "the workflow exited with code -1");
  }
  // The thread uses ctx and e by reference, so it has to finish before they go out of scope.
  canceller.join();
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(e.wf, "self"))));
  EXPECT_TRUE(EventuallyDead(std::stoll(Field(e.wf, "grandchild"))));
  EXPECT_EQ(StreamLines(e.wf, "system").back(), "Exited with code -1 — the workflow exited with code -1")
      << "queued lines are delivered by the drain";
  EXPECT_TRUE(e.wf.Delivered("status").empty());
}

}  // namespace
}  // namespace workflowrunner_test
