// The workflow commands run as the cloud runner and a workflow program run
// them: the real binary, a real python3, the fake platform.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/envelope.h"
#include "support/fake_platform.h"
#include "support/fake_workflows.h"
#include "support/memory_ceiling.h"

namespace workflowcli {
namespace {

namespace fp = vux::base::filepath;
using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::Envelope;
using vux::testsupport::ExpectEnvelope;
using vux::testsupport::FakePlatform;
using vux::testsupport::FakeWorkflows;
using ms = std::chrono::milliseconds;

// Holds everything one test talks to. The order of p and wf matters: wf is built from p, so p has
// to be declared first, and it is destroyed after wf. Recorded requests and deliveries add up over
// the life of an Env, which is why some tests build a new one per case and others share one to
// prove that nothing was sent at all.
struct Env {
  FakePlatform p;
  FakeWorkflows wf{p};
  BlackBox box;

  // The variables the cloud runner sets for a run.
  std::map<std::string, std::string> RunVars() const {
    // The address gets a slash added at its end, so the binary has to join paths onto a base of
    // that form. In PATH the directory of the tested binary comes first, so a program calling
    // plain "vux" gets this one and not an installed copy; the machine's own PATH follows, so that
    // python3 is still found.
    return {{"WORKFLOW_RUN_ID", "run-1"},
            {"TOR_VAN_API_URL", p.URL() + "/"},
            {"VUX_TOKEN", FakeWorkflows::kRunToken},
            {"RUN_CALLBACK_SECRET", FakeWorkflows::kSecret},
            // The program finds this same vux on its PATH.
            {"PATH", fp::Dir(BlackBox::Binary()) + ":" + vux::base::Getenv("PATH")}};
  }
  BlackBoxResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
                     const std::string& dir = "") {
    BlackBoxOptions o;
    o.env = RunVars();
    // An entry in extra replaces the run variable of the same name. Passing
    // {"RUN_CALLBACK_SECRET", ""} therefore sets it to empty and does not remove it; a test that
    // needs a variable to be missing has to call box.Run with its own options.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.dir = dir;
    return box.Run(args, o);
  }
};

// Keeps the chunks in the order in which the platform lists them and drops every other stream, so
// a test can index the program's printed lines by position.
std::vector<std::string> Stdout(const FakeWorkflows& wf) {
  std::vector<std::string> out;
  for (const auto& l : wf.Lines()) {
    if (l.stream == "stdout") out.push_back(l.chunk);
  }
  return out;
}

TEST(WorkflowRun, RunsAProgramThatCallsThisToolEndToEnd) {
  Env e;
  // The program is itself a client: it runs the same binary a second time, relying on the run
  // variables it inherits, and reprints what that inner call wrote with "put:" before each line.
  // Both processes talk to the one fake platform, so the test can check the log lines and the
  // stored file together.
  e.wf.SetCode("run-1", R"PY(
import subprocess, sys
with open("report.txt", "w") as f:
    f.write("total 3\n")
put = subprocess.run(["vux", "workflow", "artifact", "put", "report.txt", "--label", "summary"],
                     capture_output=True, text=True)
print("put-rc=%d" % put.returncode)
for line in put.stdout.splitlines():
    print("put:" + line)
sys.stderr.write(put.stderr)
)PY");
  BlackBoxResult r = e.Run({"workflow", "run"}, {{"WORKFLOW_ARGS", "[]"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole of stdout is compared, which shows that the result line stands there alone. What the
  // program printed goes to the platform as log lines and must not mix into it.
  EXPECT_EQ(r.out, "{\"error\":\"\",\"exit_code\":0,\"status\":\"succeeded\"}\n");
  EXPECT_NE(r.err.find("[vux workflow] run run-1 starting (build "), std::string::npos) << r.err;

  std::vector<std::string> out = Stdout(e.wf);
  // Has to be an ASSERT, since the next line reads out[0].
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "put-rc=0");
  std::string printed;
  // Undoes the prefix: "put:" is 4 characters, so "put:{" becomes "{". The artifact JSON is
  // printed over several lines, so they are joined again before parsing. The loop starts at 1
  // because out[0] is the return code line.
  for (size_t i = 1; i < out.size(); i++) printed += out[i].substr(4) + "\n";
  Value art = vux::json::Parse(printed);
  EXPECT_EQ(art["artifact_id"], "art-1");
  EXPECT_EQ(art["file_name"], "srv-report.txt");
  // "total 3" and its newline make 8 bytes.
  EXPECT_EQ(art["size_bytes"], 8);
  EXPECT_EQ(art["label"], "summary");
  ASSERT_EQ(e.wf.Stored().size(), 1u);
  EXPECT_EQ(e.wf.Stored()[0].sha256, vux::testsupport::SHA256Hex("total 3\n"));

  ASSERT_EQ(e.wf.Delivered("status").size(), 1u);
  EXPECT_EQ(e.wf.Delivered("status")[0]["status"], "succeeded");
  EXPECT_EQ(e.wf.Lines().back().chunk, "Finished");
  EXPECT_EQ(e.wf.BadSignatures(), 0);
}

// Covers three ways to fail: the program picks an exit code, it runs out of time, or the
// interpreter can't be started. The command itself exits 1 in each case; the program's own code
// shows up only in the exit_code field, which is -1 when the program gave none.
TEST(WorkflowRun, AFailedRunPrintsItsResultAndExitsOne) {
  struct Case {
    std::string code;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"import sys\nsys.exit(3)\n",
       {},
       "{\"error\":\"a vux call was rejected as invalid, or the program chose this code — see the output "
       "above\",\"exit_code\":3,\"status\":\"failed\"}\n"},
      {"import time\ntime.sleep(30)\n",
       {{"WORKFLOW_TIMEOUT_S", "1"}},
       "{\"error\":\"the workflow exceeded its 1s time limit\",\"exit_code\":-1,\"status\":\"timed_out\"}\n"},
      {"print('x')\n",
       {{"PYTHON_BIN", "/nonexistent/python3"}},
       "{\"error\":\"could not start /nonexistent/python3: fork/exec /nonexistent/python3: no such file or "
       "directory\",\"exit_code\":-1,\"status\":\"failed\"}\n"},
  };
  for (const auto& tc : cases) {
    // A new Env per case keeps the status count below at 1; with a shared one it would grow to 3
    // by the last case.
    Env e;
    e.wf.SetCode("run-1", tc.code);
    BlackBoxResult r = e.Run({"workflow", "run"}, tc.env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, tc.line);
    // Holds for the interpreter that never started as well: the platform is told about each of
    // these outcomes exactly once.
    EXPECT_EQ(e.wf.Delivered("status").size(), 1u);
  }
}

TEST(WorkflowRun, SettingsAreCheckedBeforeAnythingIsSent) {
  Env e;
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"RUN_CALLBACK_SECRET", ""}}, "RUN_CALLBACK_SECRET is required"},
      {{{"WORKFLOW_TIMEOUT_S", "abc"}}, "WORKFLOW_TIMEOUT_S must be a positive integer, got \"abc\""},
      {{{"WORKFLOW_ARGS", "{}"}},
       "WORKFLOW_ARGS must be a JSON array of strings: json: cannot unmarshal object into Go value of type []string"},
      {{{"TOR_VAN_API_URL", "http://api.example.com"}},
       "TOR_VAN_API_URL must be an https address (http only to a loopback host), got \"http://api.example.com\""},
  };
  for (const auto& tc : cases) {
    // Bad settings exit with 3 and category "config", unlike a failed run, which exits with 1.
    ExpectEnvelope(e.Run({"workflow", "run"}, tc.env), 3, "config", tc.error, "see `vux workflow run --help`");
  }
  // One Env serves all four cases on purpose, so this zero proves that none of them sent a
  // request.
  EXPECT_EQ(e.p.Server().Count(), 0u);
  BlackBoxResult r = e.Run({"workflow", "run", "extra"});
  EXPECT_EQ(r.exit_code, 1) << "run takes no arguments";
  EXPECT_EQ(e.p.Server().Count(), 0u);
}

TEST(WorkflowRun, AFetchFailureIsAnEnvelope) {
  Env e;
  // No code was set for run-1, so the fake answers the fetch with 404. The failure is still
  // reported: one status arrives although no program ever ran.
  BlackBoxResult r = e.Run({"workflow", "run"});
  ExpectEnvelope(r, 1, "workflow", "could not fetch the workflow: status 404: {\"error\":\"run not found\"}");
  EXPECT_EQ(e.wf.Delivered("status").size(), 1u);
}

// Whether a process whose arguments hold token runs on this machine.
bool ProcessWithArgumentRuns(const std::string& token) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process directories have purely numeric names; this skips entries such as "self" and
    // "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, stat;
    // A process can end between the listing and the reads, and others may not be readable. Either
    // way it is passed over, so the scan itself never fails because of one process.
    try {
      cmdline = vux::base::ReadFile(entry.path().string() + "/cmdline");
      stat = vux::base::ReadFile(entry.path().string() + "/stat");
    } catch (...) {
      continue;
    }
    // The line reads "pid (name) state ...", and the name may itself contain ") ", so the last
    // occurrence is the one that counts. In "42 (a) b) Z 1" it sits just before the Z, two
    // characters on. A zombie has already ended and only waits to be reaped, so it doesn't count
    // as running.
    bool zombie = stat.rfind(") ") != std::string::npos && stat[stat.rfind(") ") + 2] == 'Z';
    // The arguments in cmdline are separated by zero bytes. A std::string search runs across
    // those, but a token can only match inside a single argument.
    if (!zombie && cmdline.find(token) != std::string::npos) return true;
  }
  return false;
}

TEST(WorkflowRun, SIGTERMKillsTheProgramGroupAndTheLogsStillArrive) {
  Env e;
  // The program and its child both sleep for 60 seconds, far longer than the test waits, so if
  // they are gone it is because they were killed. "ready" is printed after the child was started
  // and is flushed at once, so seeing it means that the child exists.
  e.wf.SetCode("run-1", R"PY(
import os, subprocess, time
child = subprocess.Popen(["python3", "-c", "import time; time.sleep(60)", "vux-sigterm-grandchild-%d" % os.getppid()])
print("ready", flush=True)
time.sleep(60)
)PY");
  std::vector<std::string> env;
  for (const auto& kv : vux::base::Environ()) {
    // Leaves out the VUX_ variables of the machine running the test, so that they can't change the
    // outcome. The ones this run needs are added below.
    if (kv.rfind("VUX_", 0) != 0) env.push_back(kv);
  }
  env.push_back("HOME=" + e.box.Home());
  env.push_back("VUX_NO_UPDATE_CHECK=1");
  for (const auto& [k, v] : e.RunVars()) env.push_back(k + "=" + v);
  // Output goes to files, so nobody has to drain a pipe while the test polls, and both can be read
  // after the process has ended.
  vux::base::TempFile out("", "vux-out-*"), err("", "vux-err-*");
  vux::base::StartOptions so;
  so.argv = {BlackBox::Binary(), "workflow", "run"};
  so.env = env;
  so.clear_env = true;
  so.stdout_fd = out.fd();
  so.stderr_fd = err.fd();
  vux::base::Child c = vux::base::Start(so);

  bool ready = false;
  // Waits up to about 10 seconds (1000 times 10 ms). Sending the signal earlier could hit the
  // runner before the program and its child exist, and then the test would show nothing about the
  // group.
  for (int i = 0; i < 1000 && !ready; i++) {
    for (const auto& l : Stdout(e.wf)) ready = ready || l == "ready";
    if (!ready) std::this_thread::sleep_for(ms(10));
  }
  ASSERT_TRUE(ready);
  ::kill(c.pid(), SIGTERM);
  vux::base::RunResult rr = c.Wait();
  EXPECT_EQ(rr.exit_code, 1);
  EXPECT_EQ(vux::base::ReadFile(out.path()), "") << "no result line after a failed report";
  std::string errText = vux::base::ReadFile(err.path());
  // The signal cancels the context that the status callback uses too, so that report fails. The
  // command then writes an error envelope to stderr in place of the result line on stdout.
  EXPECT_NE(errText.find("\"error\": \"run finished but the status callback failed: context canceled\""),
            std::string::npos)
      << errText;
  EXPECT_NE(errText.find("\"category\": \"workflow\""), std::string::npos);

  bool dead = false;
  // Allows up to about 2 seconds for the kill to show in /proc. Only the fixed part of the
  // argument is searched for, because it ends in a pid that the test doesn't know.
  for (int i = 0; i < 200 && !dead; i++) {
    dead = !ProcessWithArgumentRuns("vux-sigterm-grandchild-");
    if (!dead) std::this_thread::sleep_for(ms(10));
  }
  EXPECT_TRUE(dead) << "the program's descendants go with it";
  // The log lines are delivered even though the status callback is not: the closing line is there,
  // while the next check finds no status at all.
  EXPECT_EQ(e.wf.Lines().back().chunk, "Exited with code -1 — the workflow exited with code -1");
  EXPECT_TRUE(e.wf.Delivered("status").empty());
}

// A program that looks for the runner's secrets where a program can look
// (its parent's environment, every process it can see), lists its open
// descriptors, and leaves a process behind that left its group
// (setsid, then a fork) and beats into a file. The runner's secrets stay
// out of its reach, the program starts with only 0, 1 and 2, and nothing
// it started outlives the run, whether it succeeds or runs past its limit;
// with and without a PID namespace of its own.
TEST(WorkflowRun, TheProgramReachesNoSecretAndLeavesNothingBehind) {
  // Test and program meet through files in the directory passed as the first argument. The
  // left-behind process creates "beat", the program then creates "ready" and waits up to about 10
  // seconds for "go". The beat would go on for about 15 seconds (750 times 0.02 s), so one that
  // stops early was killed. That process also points 0, 1 and 2 at /dev/null, so it holds none of
  // the program's output open.
  const char* program = R"PY(
import os, sys, time
d, token, end = sys.argv[1], sys.argv[2], sys.argv[3]
seen = []
for p in os.listdir("/proc"):
    if not p.isdigit() or int(p) == os.getpid():
        continue
    try:
        data = open("/proc/%s/environ" % p, "rb").read()
    except OSError:
        continue
    if b"callback-secret-1" in data or (int(p) == os.getppid() and b"run-token-1" in data):
        seen.append(p)
print("secrets seen in: %s" % seen)
print("descriptors: " + " ".join(sorted(os.listdir("/proc/self/fd"), key=int)))
pid = os.fork()
if pid == 0:
    os.setsid()
    if os.fork() == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        for i in (0, 1, 2):
            os.dup2(fd, i)
        os.execvp("python3", ["python3", "-c",
            "import sys, time\nfor _ in range(750):\n    open(sys.argv[1], 'a').write('x')\n    time.sleep(0.02)",
            d + "/beat", token])
    os._exit(0)
os.waitpid(pid, 0)
while not os.path.exists(d + "/beat"):
    time.sleep(0.01)
open(d + "/ready", "w").close()
for _ in range(1000):
    if os.path.exists(d + "/go"):
        break
    time.sleep(0.01)
if end == "hang":
    time.sleep(30)
)PY";
  struct Round {
    // Handed to the program as its third argument: "hang" makes it sleep for 30 seconds after
    // "go", well past the 1 second limit of that round; "finish" lets it return.
    std::string end;
    std::map<std::string, std::string> env;
    std::string status;
  } rounds[] = {
      {"finish", {}, "succeeded"},
      {"hang", {{"WORKFLOW_TIMEOUT_S", "1"}}, "timed_out"},
      {"finish", {{"VUX_TEST_WORKFLOW_PID_NAMESPACE", "0"}}, "succeeded"},
  };
  int n = 0;
  for (const Round& round : rounds) {
    // The first and third rounds both end with "finish", so the suffix is what tells them apart in
    // a failure message.
    SCOPED_TRACE(round.end + (round.env.count("VUX_TEST_WORKFLOW_PID_NAMESPACE") ? ", no PID namespace" : ""));
    Env e;
    vux::base::TempDir dir("vux-wf-reach-*");
    // The pid keeps test processes running at the same time apart, and n keeps the rounds apart,
    // so a process left by one is not blamed on another.
    const std::string token = "vux-left-behind-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    e.wf.SetCode("run-1", program);
    BlackBoxOptions o;
    o.env = e.RunVars();
    for (const auto& [k, v] : round.env) o.env[k] = v;
    // Three strings in braces make a JSON array, the form WORKFLOW_ARGS must have. The program
    // sees them as sys.argv[1] to sys.argv[3].
    o.env["WORKFLOW_ARGS"] = Value{dir.path(), token, round.end}.dump();
    // Started without waiting, because the runner's environment has to be read while it is still
    // alive.
    auto run = e.box.Start({"workflow", "run"}, o);

    // While the program runs, the runner's environment block holds neither
    // the callback secret nor the token.
    bool ready = false;
    for (int i = 0; i < 1000 && !(ready = vux::base::Exists(dir.Join("ready"))); i++) std::this_thread::sleep_for(ms(10));
    EXPECT_TRUE(ready) << run->ErrSoFar();
    // The kernel shows the memory the process was started with. Unsetting a variable would only
    // drop the pointer to it and leave the text readable here, so the secrets have to be
    // overwritten in place to pass.
    std::string environ = vux::base::ReadFile("/proc/" + std::to_string(run->pid()) + "/environ");
    EXPECT_EQ(environ.find(FakeWorkflows::kSecret), std::string::npos);
    EXPECT_EQ(environ.find(FakeWorkflows::kRunToken), std::string::npos);
    // Also guards the two checks above: they would pass on an empty read as well.
    EXPECT_NE(environ.find("WORKFLOW_RUN_ID=run-1"), std::string::npos) << "the rest of it is left";
    // Releases the program. It has to come before Wait, or the program would sit out its own 10
    // second wait first.
    vux::base::WriteFile(dir.Join("go"), "", 0644);
    BlackBoxResult r = run->Wait();

    EXPECT_EQ(r.exit_code, round.status == "succeeded" ? 0 : 1) << r.err;
    std::vector<Value> status = e.wf.Delivered("status");
    // Must stop the test on failure, since status[0] is read next.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["status"], round.status);
    std::vector<std::string> out = Stdout(e.wf);
    EXPECT_NE(std::find(out.begin(), out.end(), "secrets seen in: []"), out.end()) << ::testing::PrintToString(out);
    // The 3 is the descriptor that os.listdir opens to read /proc/self/fd itself, so the program
    // was started with 0, 1 and 2 alone. An inherited one would add a further number.
    EXPECT_NE(std::find(out.begin(), out.end(), "descriptors: 0 1 2 3"), out.end()) << ::testing::PrintToString(out);

    // Nothing it started runs on: the beat stops.
    EXPECT_FALSE(ProcessWithArgumentRuns(token)) << "a process of the run outlived it";
    // A living process adds a byte about every 20 ms, so roughly 7 would appear in the 150 ms
    // between the two sizes. This catches a survivor even if the search by argument missed it.
    uintmax_t before = std::filesystem::file_size(dir.Join("beat"));
    std::this_thread::sleep_for(ms(150));
    EXPECT_EQ(std::filesystem::file_size(dir.Join("beat")), before);
    EXPECT_EQ(e.wf.BadSignatures(), 0);
  }
}

TEST(WorkflowArtifact, AHundredMiBFileIsStreamedNotHeld) {
  Env e;
  vux::base::TempDir dir("vux-big-*");
  std::string path = dir.Join("big.bin");
  // Widened to 64 bits before the shift; the result is 104857600, the number expected in the
  // output below.
  const int64_t size = int64_t(100) << 20;
  {
    // Distinct bytes, so that the digest shows every byte arrived in order.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, '\0');
    for (int64_t off = 0; off < size; off += int64_t(block.size())) {
      // Marks the first byte of every 4096-byte page with block number plus page number, cut to 8
      // bits. Block 0 starts 0, 1, 2 and block 3 starts 3, 4, 5, so no two of the 100 blocks are
      // equal and swapping any two changes the digest.
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((off >> 20) + i / 4096);
      // A short write, for instance on a full disk, stops the test here and not later with a
      // puzzling digest.
      ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    }
    ::close(fd);
  }
  BlackBoxResult r = e.Run({"workflow", "artifact", "put", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"artifact_id\": \"art-1\",\n  \"file_name\": \"srv-big.bin\",\n  \"size_bytes\": 104857600\n}\n");
  ASSERT_EQ(e.wf.Stored().size(), 1u);
  EXPECT_EQ(e.wf.Stored()[0].bytes, size);
  EXPECT_EQ(e.wf.Stored()[0].contentLength, "104857600");
  EXPECT_EQ(e.wf.Stored()[0].contentType, "application/octet-stream");
  // Reads the whole file into the test process, which doesn't count towards the memory measured
  // for the command.
  EXPECT_EQ(e.wf.Stored()[0].sha256, vux::testsupport::SHA256Hex(vux::base::ReadFile(path)));
  if (vux::testsupport::MemoryCeilingsApply()) {
    // The limit of 60 MiB lies well under the file's 100 MiB, so a command that held the file
    // whole would exceed it.
    EXPECT_LT(r.max_rss_kb, 60 * 1024) << "the file is streamed, never held in memory";
  }
}

TEST(WorkflowArtifact, RefusalsAreEnvelopes) {
  Env e;
  BlackBoxOptions outside;
  // Calls box.Run with plain options because Env::Run would set WORKFLOW_RUN_ID.
  ExpectEnvelope(e.box.Run({"workflow", "artifact", "put", "x.txt"}, outside), 3, "config",
                 "WORKFLOW_RUN_ID is not set", "`workflow artifact put` only works inside a managed run");
  vux::base::TempDir dir("vux-art-*");
  ExpectEnvelope(e.Run({"workflow", "artifact", "put", dir.path()}), 1, "artifact",
                 dir.path() + " is a directory — upload files individually");
  // A FIFO would hold the upload open for good; a link to /dev/zero (its
  // size reads 0) would store something other than a file. Neither reaches
  // the platform.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.csv").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero.csv").c_str()), 0);
  for (const std::string& p : {dir.Join("fifo.csv"), dir.Join("zero.csv")}) {
    BlackBoxOptions o;
    o.env = e.RunVars();
    // Opening a FIFO for reading blocks until someone writes to it. The limit turns such a hang
    // into a failed check on timed_out.
    o.timeout = std::chrono::seconds(20);
    BlackBoxResult r = e.box.Run({"workflow", "artifact", "put", p}, o);
    ASSERT_FALSE(r.timed_out) << p;
    ExpectEnvelope(r, 1, "artifact", p + " is not a regular file — upload regular files only");
  }
  // Covers all the refusals so far, and has to stand before the next upload, which does ask for an
  // address.
  EXPECT_TRUE(e.wf.ArtifactRequests("upload-url").empty());
  vux::base::WriteFile(dir.Join("a.txt"), "a", 0644);
  e.wf.SetStorageStatus(403);
  // Here the refusal comes from the storage step, after the platform has handed out an address;
  // its reply body is quoted in the error.
  ExpectEnvelope(e.Run({"workflow", "artifact", "put", dir.Join("a.txt")}), 1, "artifact",
                 "upload rejected with status 403: <Error>SignatureDoesNotMatch</Error>");
  BlackBoxResult r = e.Run({"workflow", "artifact", "put"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "accepts 1 arg(s), received 0");
}

// The font download route of the platform: "ok-<n>" serves n bytes, "cut"
// ends the body early, anything else is not found.
void ServeAttachments(FakePlatform& p) {
  // The handler keeps a reference to p, whose server calls it, so p has to stay alive for as long
  // as requests can arrive.
  p.Server().OnRaw(
      "GET", "/api/workflows/fonts/",
      [&p](vux::httpd::Request& req, vux::httpd::ResponseWriter& w) {
        if (req.Header("Authorization") != "Bearer " + p.AccessToken()) {
          w.WriteJSON(401, R"({"error":"invalid or expired token"})");
          return;
        }
        std::string id = req.Path().substr(std::string("/api/workflows/fonts/").size());
        // Cuts at the next slash, so "ok-3/x" gives "ok-3"; without a slash the id stays whole.
        id = id.substr(0, id.find('/'));
        if (id == "cut") {
          w.Header().Set("Content-Type", "font/ttf");
          // Promises 100000 bytes but sends 1000. The flush pushes those out before the abort, so
          // the client has a partial body in hand when the connection breaks.
          w.Header().Set("Content-Length", "100000");
          w.WriteHeader(200);
          w.Write(std::string(1000, 'c'));
          w.Flush();
          w.Abort(true);
          return;
        }
        if (id.rfind("ok-", 0) != 0) {
          w.WriteJSON(404, R"({"error":"attachment not found"})");
          return;
        }
        w.Header().Set("Content-Type", "font/ttf");
        w.WriteHeader(200);
        // "ok-2048" without its first 3 characters is "2048", the number of bytes to send. A test
        // must put digits there, as std::stoul throws otherwise.
        w.Write(std::string(std::stoul(id.substr(3)), 'f'));
      },
      true);
}

TEST(WorkflowAttachment, DownloadsToTheOutputAndNeverLosesAnExistingFile) {
  FakePlatform p;
  ServeAttachments(p);
  BlackBox box;
  p.UseWith(box);
  std::string dir = box.Home() + "/fonts";
  vux::base::MkdirAll(dir, 0755);
  BlackBoxOptions o;
  // Relative output paths are resolved from here, so "fonts/brand.ttf" lands in dir.
  o.dir = box.Home();

  BlackBoxResult r = box.Run({"workflow", "attachment", "get", "ok-2048", "--output", "fonts/brand.ttf"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"attachment_id\": \"ok-2048\",\n  \"file_name\": \"brand.ttf\",\n  \"path\": \"fonts/brand.ttf\",\n"
            "  \"size_bytes\": 2048,\n  \"content_type\": \"font/ttf\"\n}\n");
  EXPECT_EQ(vux::base::ReadFile(dir + "/brand.ttf"), std::string(2048, 'f'));
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets the usual mode, for example 0644 under a mask of 022, and not the narrower
  // 0600 that temporary files commonly have.
  EXPECT_EQ(vux::base::Stat(dir + "/brand.ttf").perm(), 0666 & ~mask);

  // A refused or broken download leaves the file that was there.
  vux::base::WriteFile(dir + "/keep.ttf", "precious", 0640);
  // This download is refused before any font data is sent, while "cut" below fails midway. The
  // content check after both covers the two.
  r = box.Run({"workflow", "attachment", "get", "nope", "--output", "fonts/keep.ttf"}, o);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(Envelope(r).value("error", ""), "HTTP 404 attachment not found");
  r = box.Run({"workflow", "attachment", "get", "cut", "--output", "fonts/keep.ttf"}, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(vux::base::ReadFile(dir + "/keep.ttf"), "precious");
  // A failed download to a new name leaves nothing.
  r = box.Run({"workflow", "attachment", "get", "cut", "--output", "fonts/new.ttf"}, o);
  EXPECT_NE(r.exit_code, 0);
  std::vector<std::string> names;
  for (const auto& n : {"brand.ttf", "keep.ttf", "new.ttf"}) {
    if (vux::base::Exists(dir + "/" + n)) names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"brand.ttf", "keep.ttf"}));
  // Counts whatever is in the directory, so a leftover under any name would show, which the check
  // of three known names can't do.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2)
      << "no temporary file is left behind";

  // A successful download replaces the file and keeps its mode.
  r = box.Run({"workflow", "attachment", "get", "ok-3", "--output", "fonts/keep.ttf"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::base::ReadFile(dir + "/keep.ttf"), "fff");
  // The file was written with 0640, which differs from the 0644 a new file gets under the common
  // mask of 022, so a replacement that took the default mode would be noticed.
  EXPECT_EQ(vux::base::Stat(dir + "/keep.ttf").perm(), 0640u);

  r = box.Run({"workflow", "attachment", "get", "ok-3"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "required flag(s) \"output\" not set");
  // The output names an existing directory. The download would succeed, so the error can only come
  // from the output path.
  r = box.Run({"workflow", "attachment", "get", "ok-3", "--output", "fonts"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "open fonts: is a directory");
}

}  // namespace
}  // namespace workflowcli
