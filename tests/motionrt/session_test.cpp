// The motion protocol against the stand-in runtime run by the real Node.js.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/osenv.h"
#include "motionrt/motionrt.h"
#include "support/standin_runtime.h"

namespace vux::motionrt {
namespace {

using testsupport::StandinRuntime;
using namespace std::chrono_literals;

// An empty error alone marks success, because a run that succeeds may also have an empty result,
// as the "no result" case below shows.
struct Outcome {
  std::string result;  // raw result text
  std::string error;   // "" on success
  // Filled only when the test passes a callback. Without one the session gets a null event
  // function, and this stays empty whatever the runtime writes.
  std::vector<motionEvent> events;
  std::chrono::steady_clock::duration took{};
};

// Runs one session and turns any std::exception into text, so a test can compare failures like
// results and its clean-up after the call is still reached. The event function holds o and cb by
// reference, so it is valid only until this call returns.
Outcome run(const StandinRuntime& rt, motionRequest req, std::chrono::steady_clock::duration timeout = 30s,
            std::function<std::optional<std::string>(const motionEvent&)> cb = nullptr,
            motionReloads* reloads = nullptr, std::chrono::steady_clock::duration grace = 10s,
            const Context& ctx = Context::Background()) {
  Outcome o;
  auto start = std::chrono::steady_clock::now();
  motionEventFunc f = nullptr;
  if (cb) {
    // The event is stored before the callback runs, so one whose callback throws is still
    // recorded.
    f = [&](const motionEvent& e) {
      o.events.push_back(e);
      return cb(e);
    };
  }
  try {
    o.result = runMotionSession(ctx, rt.MotionRunner(), "node", std::move(req), timeout, f, reloads, grace).text;
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  // Taken after the catch, so failed and timed-out runs are measured too.
  o.took = std::chrono::steady_clock::now() - start;
  return o;
}

// The smallest request the tests use; they add members such as "gate" or "doc" before running it.
motionRequest action(const std::string& a) { return {{"action", motionValue(a)}}; }

// Nests the behaviour under "motion" and then the action. Tests here leave the key at "*", which
// serves inspect, render, preview and stills alike.
json::Value script(const json::Value& behaviour, const std::string& act = "*") {
  json::Value s;
  s["motion"][act] = behaviour;
  return s;
}

TEST(RuntimeLocation, FlagsAndEnvironment) {
  std::string cwd = base::Getwd();
  // An explicit path becomes absolute against the working directory and loses its "./": from /w,
  // "./x/runner.mjs" gives /w/x/runner.mjs.
  EXPECT_EQ(imageEditRuntime("./x/runner.mjs"), cwd + "/x/runner.mjs");
  EXPECT_EQ(motionRuntime("./m/runner.mjs"), cwd + "/m/runner.mjs");

  StandinRuntime rt;
  // The environment belongs to the whole process, so the old value is kept and put back at the
  // end. A variable that was unset is unset again instead of being left empty.
  auto saved = base::LookupEnv("IEDL_RUNTIME");
  base::Setenv("IEDL_RUNTIME", rt.EditRunner());
  EXPECT_EQ(imageEditRuntime(""), rt.EditRunner());
  EXPECT_EQ(motionRuntime(""), rt.MotionRunner());  // beside the chosen image-edit runner
  // The file has to go first, since a directory cannot be made where a file of that name stands.
  base::Remove(rt.MotionRunner());
  base::MkdirAll(rt.MotionRunner(), 0755);  // a directory of that name does not count
  try {
    motionRuntime("");
    // ADD_FAILURE records the failure without leaving the test, so the environment is still
    // restored below.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "the installed runtime has no Motion support: update the CLI and runtime together (vux update "
                 "--runtime-only)");
  }
  if (saved) base::Setenv("IEDL_RUNTIME", *saved); else base::Unsetenv("IEDL_RUNTIME");
}

// Names are matched without regard to case and entries keep their spelling and order, so
// "lc_all=C" and "Path=/usr/bin" both pass unchanged. Only the first "=" splits an entry:
// "HOME=/h=/x" keeps its whole value. "LC_=x" passes on the bare prefix and "TMPDIR=" with an
// empty value, while HTTP_PROXY, the keys and tokens, and "NOEQUALS" are dropped.
TEST(RuntimeLocation, ChildEnvironmentAllowList) {
  std::vector<std::string> in = {"PATH=/bin",        "GEMINI_API_KEY=k", "lc_all=C",      "VUX_TOKEN=t",
                                 "Path=/usr/bin",    "HTTP_PROXY=p",     "LC_=x",         "NOEQUALS",
                                 "HOME=/h=/x",       "CHROME_PATH=/c",   "VUX_BASE_URL=u", "XDG_RUNTIME_DIR=/r",
                                 "FONTCONFIG_FILE=f", "TMPDIR="};
  std::vector<std::string> want = {"PATH=/bin",      "lc_all=C",           "Path=/usr/bin",    "LC_=x",
                                   "HOME=/h=/x",     "CHROME_PATH=/c",     "XDG_RUNTIME_DIR=/r",
                                   "FONTCONFIG_FILE=f", "TMPDIR="};
  EXPECT_EQ(imageEditEnvironment(in), want);
}

TEST(MotionSession, RequestLineEnvironmentAndEndOfInput) {
  StandinRuntime rt;
  rt.Script(script({{"readToEnd", true}, {"result", {{"frames", 90}}}}));
  // Set in this process, so the child would inherit all three if nothing filtered them. LC_TIME is
  // the counter-check: it must arrive, which shows that the filter does not simply drop
  // everything.
  base::Setenv("VUX_TOKEN", "secret-token");
  base::Setenv("GEMINI_API_KEY", "secret-key");
  base::Setenv("LC_TIME", "C");
  motionRequest req = action("inspect");
  req["protocol"] = motionValue(7);
  // Written with spaces and with "b" before "a". The expected line loses the spaces but keeps that
  // order, although the request's own members around it are sorted.
  req["doc"] = json::RawMessage("{\"b\": 1, \"a\": [ ]}");
  req["gate"] = motionValue(false);
  Outcome o = run(rt, req);
  base::Unsetenv("VUX_TOKEN");
  base::Unsetenv("GEMINI_API_KEY");
  base::Unsetenv("LC_TIME");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, "{\"frames\":90}");
  auto runs = rt.MotionRuns();
  // Has to stop the test on a mismatch, because runs[0] below needs at least one recorded run.
  ASSERT_EQ(runs.size(), 1u);
  // Sorted members, protocol forced to 1, the film embedded as it was.
  EXPECT_EQ(runs[0]["rawRequest"], "{\"action\":\"inspect\",\"doc\":{\"b\":1,\"a\":[]},\"gate\":false,\"protocol\":1}");
  // One line, then the end of input (gate false is no gate).
  EXPECT_EQ(runs[0]["lines"], json::Value::array());
  EXPECT_EQ(runs[0]["eof"], true);
  const auto& env = runs[0]["env"];
  EXPECT_FALSE(env.contains("VUX_TOKEN"));
  EXPECT_FALSE(env.contains("GEMINI_API_KEY"));
  EXPECT_EQ(env["LC_TIME"], "C");
  EXPECT_TRUE(env.contains("PATH"));
  // Goes through everything the child really received, so a variable that slips past the filter
  // fails here under its own name even if no test thought of it.
  for (const auto& [k, v] : env.items()) {
    EXPECT_TRUE(k.rfind("LC_", 0) == 0 || k == "PATH" || k == "HOME" || k == "TMPDIR" || k == "LANG" ||
                k == "TZ" || k.rfind("XDG_", 0) == 0 || k == "CHROME_PATH" || k == "DISPLAY" ||
                k == "WAYLAND_DISPLAY" || k == "XAUTHORITY" || k.rfind("FONTCONFIG_", 0) == 0 || k == "TEMP" ||
                k == "TMP")
        << k;
  }
}

TEST(MotionSession, GateAnswerIsOneLineThenEnd) {
  StandinRuntime rt;
  rt.Script(script({{"events", {{{"event", "ready"}, {"hash", "h1"}, {"frames", 120}, {"workers", 2}}}},
                    {"readToEnd", true}}));
  motionRequest req = action("render");
  req["gate"] = motionValue(true);
  // A returned string is written to the runtime as its answer line, and nullopt gives no answer to
  // that event. After the answer the input is closed, which lets a runtime scripted to read to the
  // end finish.
  Outcome o = run(rt, req, 30s, [](const motionEvent& e) -> std::optional<std::string> {
    if (e.event == "ready" && e.hash == "h1") return std::string("{\"go\":true}");
    return std::nullopt;
  });
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].frames, 120);
  EXPECT_EQ(o.events[0].workers, 2);
  auto runs = rt.MotionRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["lines"], json::Value::array({"{\"go\":true}"}));
  EXPECT_EQ(runs[0]["eof"], true);
}

// A standard-error line counts as an event only if it is a JSON object with a non-empty "event";
// unknown members such as "extra" do no harm. Of the five lines here two reach the callback, and
// the other three are kept in order as the text of the failure message.
TEST(MotionSession, EventsAndDiagnosticText) {
  StandinRuntime rt;
  rt.Script(script({{"events",
                     {"{\"event\":\"\"}", "plain text", "{\"event\":\"progress\",\"done\":3,\"total\":10}",
                      "{\"event\":\"stage\",\"stage\":\"audio\",\"extra\":[1]}", "[1,2]"}},
                    {"replyRaw", ""},
                    {"exit", 1}}));
  Outcome o = run(rt, action("render"), 30s, [](const motionEvent&) { return std::nullopt; });
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0].event, "progress");
  EXPECT_EQ(o.events[0].done, 3);
  EXPECT_EQ(o.events[0].total, 10);
  EXPECT_EQ(o.events[1].stage, "audio");
  EXPECT_EQ(o.error, "motion runtime failed: exit status 1: {\"event\":\"\"}\nplain text\n[1,2]");
}

TEST(MotionSession, Replies) {
  struct Case {
    const char* name;
    json::Value behaviour;
    // Both are "" when a run succeeds with nothing to hand over. Exit 3 without a scripted reply
    // gives the bare "exit status 3", without the "motion runtime failed" prefix. In the last case
    // the exit was clean, so "<nil>" stands where the exit error would be. The 100000 bytes of
    // padding are more than a usual 64 KiB pipe holds, so standard output must be drained while
    // the child is still writing.
    std::string error, result;
  } cases[] = {
      {"refused", {{"reply", {{"protocol", 1}, {"motionProtocol", 1}, {"ok", false}, {"error", "film has no scenes"}}}},
       "film has no scenes", ""},
      {"other protocol", {{"reply", {{"protocol", 1}, {"motionProtocol", 2}, {"ok", true}}}},
       "incompatible motion runtime: update the CLI and runtime together (vux update --runtime-only)", ""},
      {"ok but failed exit", {{"exit", 3}}, "exit status 3", ""},
      {"no result", {{"reply", {{"protocol", 1}, {"motionProtocol", 1}, {"ok", true}}}}, "", ""},
      {"reply after padding", {{"stdoutBytes", 100000}, {"result", {{"x", 1}}}}, "", "{\"x\":1}"},
      {"not json, clean exit", {{"replyRaw", "done"}, {"diag", 1}}, "motion runtime failed: <nil>: diagnostic line 1",
       ""},
  };
  for (const auto& c : cases) {
    StandinRuntime rt;
    rt.Script(script(c.behaviour));
    Outcome o = run(rt, action("inspect"));
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
  }
}

// The first twenty lines are kept, not the last: of 25 written, 21 to 25 are missing from the
// message.
TEST(MotionSession, KeepsTwentyDiagnosticLines) {
  StandinRuntime rt;
  rt.Script(script({{"diag", 25}, {"replyRaw", ""}, {"exit", 1}}));
  Outcome o = run(rt, action("inspect"));
  std::string want = "motion runtime failed: exit status 1: diagnostic line 1";
  for (int i = 2; i <= 20; i++) want += "\ndiagnostic line " + std::to_string(i);
  EXPECT_EQ(o.error, want);
}

TEST(MotionSession, FloodOfEventsThenReply) {
  StandinRuntime rt;
  rt.Script(script({{"flood", 20000}, {"result", "done"}}));
  int64_t last = 0;
  size_t n = 0;
  Outcome o = run(rt, action("render"), 60s, [&](const motionEvent& e) -> std::optional<std::string> {
    n++;
    last = e.done;
    return std::nullopt;
  });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.result, "\"done\"");
  // The count and the last number belong together: 20000 calls ending with done 20000 show that no
  // event was lost and that the last one was handled before the session returned.
  EXPECT_EQ(n, 20000u);
  EXPECT_EQ(last, 20000);
}

TEST(MotionSession, OverlongLineStopsEventsWithoutBlocking) {
  StandinRuntime rt;
  // 5 MiB on one line, then more events and plenty of text: the child must
  // still be able to write it all and reply.
  json::Value after = json::Value::array();
  for (int i = 0; i < 3000; i++) after.push_back("{\"event\":\"progress\",\"done\":1,\"total\":2}");
  // 5 << 20 is 5242880 bytes, above the 4 MiB limit named in the next test's message. Another 3000
  // events follow, so n would end at 6000 if reading events resumed after the long line.
  rt.Script(script({{"flood", 3000}, {"longLine", 5 << 20}, {"events", after}, {"result", 1}}));
  size_t n = 0;
  Outcome o = run(rt, action("render"), 60s, [&](const motionEvent&) -> std::optional<std::string> {
    n++;
    return std::nullopt;
  });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.result, "1");
  // The flood before the long line reached the callback, nothing after it did.
  EXPECT_EQ(n, 3000u);
}

TEST(MotionSession, OverlongLineBeforeTheGateEndsTheWait) {
  StandinRuntime rt;
  // A gated runtime writes 5 MiB on one line, then its ready event, then
  // waits for its answer.
  rt.Script(script({{"longLine", 5 << 20}, {"events", {{{"event", "ready"}, {"hash", "h"}}}}, {"waitLines", 1}}));
  motionRequest req = action("render");
  req["gate"] = motionValue(true);
  // This callback answers whatever it is given, so an empty event list proves that the ready event
  // never got here, not that it went unanswered.
  Outcome o = run(rt, req, 60s, [](const motionEvent&) -> std::optional<std::string> {
    return std::string("{\"go\":true}");
  });
  EXPECT_EQ(o.error,
            "motion runtime wrote a standard-error line over 4 MiB before it was answered; its events could not be "
            "read");
  EXPECT_TRUE(o.events.empty());
  // Far below the 60 s time-out, so the session must have ended the wait itself.
  EXPECT_LT(o.took, 20s);
  auto runs = rt.MotionRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The input was closed without an answer line, which releases a runtime that waits for one.
  EXPECT_EQ(runs[0]["eof"], true);
  EXPECT_EQ(runs[0]["lines"], json::Value::array());
}

// The counterpart of the test above: the same 5 MiB line is no error once the gate has been
// answered.
TEST(MotionSession, AnswerBeforeAnOverlongLineStands) {
  StandinRuntime rt;
  // Answered first; the long line afterwards only loses the later events.
  rt.Script(script({{"events", {{{"event", "ready"}, {"hash", "h"}}}},
                    {"waitLines", 1},
                    {"after", {std::string(5 << 20, 'x'), "{\"event\":\"progress\",\"done\":1,\"total\":2}"}},
                    {"result", "drawn"}}));
  motionRequest req = action("render");
  req["gate"] = motionValue(true);
  Outcome o = run(rt, req, 60s, [](const motionEvent& e) -> std::optional<std::string> {
    if (e.event == "ready") return std::string("{\"go\":true}");
    return std::nullopt;
  });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.result, "\"drawn\"");
  EXPECT_EQ(o.events.size(), 1u);
}

TEST(MotionSession, CallbackErrorWinsAndEndsTheWait) {
  StandinRuntime rt;
  rt.Script(script({{"events", {{{"event", "ready"}, {"hash", "other"}}}}, {"waitLines", 1}}));
  motionRequest req = action("render");
  req["gate"] = motionValue(true);
  Outcome o = run(rt, req, 60s, [](const motionEvent&) -> std::optional<std::string> {
    // The message must come out exactly as thrown, with no "motion runtime failed" prefix and
    // nothing about how the child ended afterwards.
    throw Error("film changed since it was checked");
  });
  EXPECT_EQ(o.error, "film changed since it was checked");
  // The runtime waiting for its answer saw the end of its input at once.
  EXPECT_LT(o.took, 20s);
  auto runs = rt.MotionRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["eof"], true);
}

TEST(MotionSession, ReloadLinesWhileRunning) {
  StandinRuntime rt;
  rt.Script(script({{"events", {{{"event", "listening"}, {"url", "http://127.0.0.1:1/p"}}}}, {"readToEnd", true}}));
  motionReloads reloads;
  Outcome o = run(rt, action("preview"), 30s, [&](const motionEvent& e) -> std::optional<std::string> {
    EXPECT_EQ(e.url, "http://127.0.0.1:1/p");
    // Sent from inside the callback, while the session is running. Close does not discard what is
    // queued: both lines arrive in order, and then the input ends, which the runtime is scripted
    // to wait for.
    reloads.Send("{\"action\":\"preview\",\"n\":1}");
    reloads.Send("{\"action\":\"preview\",\"n\":2}");
    reloads.Close();
    // With a reload channel the callback's answer is not written, so this text must be absent from
    // the lines below.
    return std::string("ignored with a reload channel");
  }, &reloads);
  ASSERT_EQ(o.error, "");
  auto runs = rt.MotionRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["lines"], json::Value::array({"{\"action\":\"preview\",\"n\":1}", "{\"action\":\"preview\",\"n\":2}"}));
}

TEST(MotionSession, TimeOutWinsOverALateReply) {
  StandinRuntime rt;
  // Replies promptly after SIGINT: still a time-out.
  rt.Script(script({{"ignoreSigint", true}, {"sleepMs", 2500}}));
  // The deadline passes at 1 s and the child, ignoring SIGINT, replies at about 2.5 s, well inside
  // the 10 s grace. The reply is thus readable, but the run still counts as timed out.
  Outcome o = run(rt, action("stills"), 1000ms);
  EXPECT_EQ(o.error, "motion runtime cancelled or timed out: context deadline exceeded");
  EXPECT_EQ(rt.MotionRuns().size(), 1u);
}

// Waits up to about 5 s (100 rounds of 50 ms) for a process to end. Signal 0 only asks whether the
// process exists, and a zombie still answers it, so the state in /proc is checked as well.
bool gone(pid_t pid) {
  for (int i = 0; i < 100; i++) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    // The name in parentheses may itself contain ")" or spaces, so the last ")" is the one to
    // search for. In "12 (a) b) Z 1" the state letter stands two characters after it.
    auto rp = stat.rfind(')');
    if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') return true;  // dead, not yet reaped
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(MotionSession, InterruptThenKillTheProcessGroup) {
  // The grandchild in the runtime's group, and in a session of its own
  // (holding none of the runtime's streams): both end with the run.
  for (const json::Value& grandchild : {json::Value(true), json::Value("detached")}) {
    SCOPED_TRACE(grandchild.dump());
    StandinRuntime rt;
    rt.Script(script({{"ignoreSigint", "forever"}, {"grandchild", grandchild}, {"sleepMs", 60000}}));
    // SIGINT goes out at 1.5 s and the kill follows 700 ms later, at about 2.2 s. The 10 s bound
    // below therefore fails if the session waits for the child's 60 s sleep.
    Outcome o = run(rt, action("render"), 1500ms, nullptr, nullptr, 700ms);
    EXPECT_EQ(o.error, "motion runtime cancelled or timed out: context deadline exceeded");
    EXPECT_LT(o.took, 10s);
    // Exactly one line: SIGKILL cannot be caught, so it leaves no trace in the log.
    EXPECT_EQ(base::ReadFile(rt.MotionDir() + "/signals.log"), "SIGINT\n");
    pid_t pid = std::stoi(base::ReadFile(rt.MotionDir() + "/grandchild.pid"));
    EXPECT_TRUE(gone(pid));
    // Ends a survivor, so a failed test does not leave a process behind.
    if (!gone(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(MotionSession, CallerCancellation) {
  StandinRuntime rt;
  rt.Script(script({{"sleepMs", 30000}}));
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  Outcome o = run(rt, action("preview"), 30s, nullptr, nullptr, 10s, ctx);
  // Reached even when the session fails, because run catches the exception. Destroying a thread
  // that was not joined would end the whole test program.
  canceller.join();
  // The ending tells a caller's cancel from a passed deadline, which reads "context deadline
  // exceeded".
  EXPECT_EQ(o.error, "motion runtime cancelled or timed out: context canceled");
}

TEST(MotionSession, MissingNodeOrRunner) {
  StandinRuntime rt;
  try {
    // A node that cannot be started gives advice on installing it, while a missing runner script
    // below is reported through the exit status of the process that was started.
    runMotionSession(Context::Background(), rt.MotionRunner(), "/nonexistent/node", action("inspect"), 5s);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "motion needs Node.js 20+: install Node or pass --node /path/to/node");
  }
  Outcome o;
  try {
    runMotionSession(Context::Background(), rt.Dir() + "/nope.mjs", "", action("inspect"), 30s);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  // Only the start is compared, since the rest is the child's own text. If nothing was thrown, the
  // error is empty and this fails too.
  EXPECT_EQ(o.error.rfind("motion runtime failed: exit status 1: ", 0), 0u) << o.error;
}

}  // namespace
}  // namespace vux::motionrt
