// `vux motion lint` run as a user runs it, against the stand-in runtime.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/standin_runtime.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::StandinRuntime;

class MotionLint : public ::testing::Test {
 protected:
  BlackBox box;
  StandinRuntime rt;
  std::string film = box.Home() + "/trip.motion.json";

  void SetUp() override { base::WriteFile(film, "\n{\"scenes\": [{\"text\": \"Hi\"}]}\n", 0644); }

  testsupport::BlackBoxResult lint(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"motion", "lint", film, "--runtime", rt.MotionRunner()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args);
  }
  void inspectResult(const json::Value& result) {
    json::Value s;
    s["motion"]["inspect"]["result"] = result;
    rt.Script(s);
  }
};

TEST_F(MotionLint, PrintsTheInspection) {
  inspectResult(json::Parse(R"({
    "title": "Trip", "format": "16:9", "duration": 12.5, "scenes": 3, "fps": 60, "frames": 750,
    "width": 1920, "height": 1080, "hash": "abc", "audio": true, "bitrate": 8000000,
    "fonts": [{"id": "f1", "sha256": "ab", "url": "https://fonts.example/f.ttf"}],
    "baseFonts": [{"id": "base", "sha256": "cd", "url": "https://fonts.example/b.ttf"}],
    "issues": [{"level": "fix", "path": "/scenes/0", "message": "text overflows"},
               {"level": "Fix", "path": "/scenes/1", "message": "m"},
               {"level": "warn", "path": "/scenes/2", "message": "n"}],
    "warnings": ["clamped duration"], "photos": [{}, {}], "clips": [{}],
    "narration": {"duration": 4.25, "voice": "v"}, "doc": {"scenes": []}})"));
  auto r = lint();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "film": ")" + film + R"(",
  "title": "Trip",
  "format": "16:9",
  "duration": 12.5,
  "scenes": 3,
  "fps": 60,
  "frames": 750,
  "width": 1920,
  "height": 1080,
  "photos": 2,
  "clips": 1,
  "fonts": [
    {
      "id": "f1",
      "sha256": "ab",
      "url": "https://fonts.example/f.ttf"
    }
  ],
  "audio": true,
  "narration": 4.25,
  "hash": "abc",
  "fixes": 1,
  "issues": [
    {
      "level": "fix",
      "path": "/scenes/0",
      "message": "text overflows"
    },
    {
      "level": "Fix",
      "path": "/scenes/1",
      "message": "m"
    },
    {
      "level": "warn",
      "path": "/scenes/2",
      "message": "n"
    }
  ],
  "warnings": [
    "clamped duration"
  ]
}
)");
  auto runs = rt.MotionRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["rawRequest"],
            R"({"action":"inspect","doc":{"scenes":[{"text":"Hi"}]},"fps":60,"protocol":1,"resolution":"1080p"})");
}

TEST_F(MotionLint, EmptyInspectionPrintsEmptyLists) {
  inspectResult(json::Value::object());
  auto r = lint({"--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = json::Parse(r.out);
  EXPECT_EQ(v["issues"], json::Value::array());
  EXPECT_EQ(v["warnings"], json::Value::array());
  EXPECT_EQ(v["fonts"], json::Value::array());
  EXPECT_EQ(v["fixes"], 0);
  EXPECT_EQ(v["narration"], 0);
}

TEST_F(MotionLint, RequestFollowsTheFlags) {
  inspectResult(json::Value::object());
  // The film's own take is picked up.
  base::WriteFile(box.Home() + "/trip.narration.json", "{\"duration\":3,\"src\":\"file:trip.narration.wav\"}", 0644);
  base::WriteFile(box.Home() + "/trip.narration.wav", "RIFF", 0644);
  struct Case {
    std::vector<std::string> flags;
    json::Value want;  // members the request must hold (null: must be absent)
  } cases[] = {
      {{}, {{"duration", nullptr}, {"format", nullptr}, {"narration", {{"duration", 3}, {"src", "file:trip.narration.wav"}}}}},
      {{"--duration", "0"}, {{"duration", 0}}},
      {{"--duration", "20.5", "--format", "9:16", "--fps", "30", "--resolution", "1440p"},
       {{"duration", 20.5}, {"format", "9:16"}, {"fps", 30}, {"resolution", "1440p"}}},
      {{"--no-narration"}, {{"narration", nullptr}}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = lint(c.flags);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto runs = rt.MotionRuns();
    ASSERT_EQ(runs.size(), ++n);
    const auto& req = runs.back()["request"];
    for (const auto& [k, v] : c.want.items()) {
      if (v.is_null()) {
        EXPECT_FALSE(req.contains(k)) << k;
      } else {
        EXPECT_EQ(req[k], v) << k;
      }
    }
  }
}

TEST_F(MotionLint, Failures) {
  inspectResult(json::Value::array({1}));
  auto r = lint();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"].get<std::string>().rfind(
                "motion runtime returned an unexpected inspection: json: cannot unmarshal array", 0),
            0u)
      << r.err;

  base::WriteFile(film, "[]", 0644);
  r = lint();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"], film + " is not a MotionDoc JSON object");

  base::WriteFile(film, "{}", 0644);
  r = lint({"--narration", box.Home() + "/none.narration.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"],
            "narration: open " + box.Home() + "/none.narration.json: no such file or directory");

  // No runtime anywhere.
  testsupport::BlackBoxOptions o;
  o.env["IEDL_RUNTIME"] = "";
  r = box.Run({"motion", "lint", film}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"],
            "Motion needs the image-edit runtime: run vux update --runtime-only, or pass --runtime "
            "/path/to/motion/runner.mjs");
  EXPECT_EQ(rt.MotionRuns().size(), 1u);
}

TEST_F(MotionLint, OnlyRegularFilesAreRead) {
  inspectResult(json::Value::object());
  std::string fifo = box.Home() + "/pipe.motion.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = box.Home() + "/dir.motion.json";
  base::MkdirAll(dir, 0755);
  // A FIFO no one writes to would block for good, /dev/zero never ends (it
  // comes last, and only once the others are refused: read without a
  // bound it would take the machine's memory).
  for (const std::string& path : {fifo, std::string("/dev/null"), dir, std::string("/dev/zero")}) {
    if (path == "/dev/zero" && HasFailure()) break;
    testsupport::BlackBoxOptions o;
    o.timeout = std::chrono::seconds(20);
    auto r = box.Run({"motion", "lint", path, "--runtime", rt.MotionRunner()}, o);
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(testsupport::LastEnvelope(r)["error"], path + " is not a regular file");
  }
  // A link to a film is read as the film it names.
  std::string link = box.Home() + "/link.motion.json";
  ASSERT_EQ(::symlink(film.c_str(), link.c_str()), 0);
  auto r = box.Run({"motion", "lint", link, "--runtime", rt.MotionRunner()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(rt.MotionRuns().size(), 1u);
}

// Whether the process has ended (gone, or a zombie not yet reaped), looked
// at for up to 5 s.
bool ended(pid_t pid) {
  for (int i = 0; i < 100; i++) {
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    auto rp = stat.rfind(')');
    if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t pidIn(const std::string& file) {
  try {
    return std::stoi(base::ReadFile(file));
  } catch (const std::exception&) {
    return 0;
  }
}

// A helper of the runtime that keeps its standard output and error open and
// ignores SIGINT, SIGTERM and SIGHUP, in the runtime's process group or in
// a session of its own: the run ends with the runtime, and the helper with it.
TEST_F(MotionLint, AHelperHoldingTheStreamsEndsWithTheRuntime) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in the group");
    json::Value s;
    s["motion"]["inspect"] = {{"helper", {{"detached", detached}}}, {"result", {{"title", "Trip"}}}};
    rt.Script(s);
    testsupport::BlackBoxOptions o;
    o.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    auto r = box.Run({"motion", "lint", film, "--runtime", rt.MotionRunner()}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::Parse(r.out)["title"], "Trip");
    pid_t helper = pidIn(rt.MotionDir() + "/helper.pid");
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ended(helper));
    base::Remove(rt.MotionDir() + "/helper.pid");
  }
}

// A runtime that hangs, deaf to SIGINT, with a detached helper holding its
// streams: the deadline and a stop signal each end the whole run at once,
// the runtime and its helper included.
TEST_F(MotionLint, TheDeadlineAndAStopSignalEndTheWholeRun) {
  json::Value s;
  s["motion"]["inspect"] = {{"helper", {{"detached", true}}}, {"ignoreSigint", "forever"}, {"sleepMs", 300000}};
  rt.Script(s);
  testsupport::BlackBoxOptions o;
  o.timeout = std::chrono::seconds(30);
  o.env["VUX_TEST_MOTION_TIMEOUT_MS"] = "1000";  // for 120 s
  o.env["VUX_TEST_MOTION_GRACE_MS"] = "300";     // for 10 s
  auto start = std::chrono::steady_clock::now();
  auto r = box.Run({"motion", "lint", film, "--runtime", rt.MotionRunner()}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"],
            "request timed out: motion runtime cancelled or timed out: context deadline exceeded");
  EXPECT_TRUE(ended(pidIn(rt.MotionDir() + "/started.pid")));
  EXPECT_TRUE(ended(pidIn(rt.MotionDir() + "/helper.pid")));
  for (const char* f : {"/started.pid", "/helper.pid"}) base::Remove(rt.MotionDir() + f);

  // SIGTERM while the runtime is running (the grace time still short).
  testsupport::BlackBoxOptions so;
  so.env["VUX_TEST_MOTION_GRACE_MS"] = "300";
  auto run = box.Start({"motion", "lint", film, "--runtime", rt.MotionRunner()}, so);
  for (int i = 0; i < 200 && pidIn(rt.MotionDir() + "/helper.pid") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pidIn(rt.MotionDir() + "/helper.pid"), 0) << run->ErrSoFar();
  start = std::chrono::steady_clock::now();
  ::kill(run->pid(), SIGTERM);
  r = run->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(ended(pidIn(rt.MotionDir() + "/started.pid")));
  EXPECT_TRUE(ended(pidIn(rt.MotionDir() + "/helper.pid")));
}

// The reply is read up to a bound: more than any film and its report.
TEST_F(MotionLint, AnOverlongReplyIsRefusedWithoutReadingItAll) {
  // A reply within the bound is read, padding and all.
  json::Value s;
  s["motion"]["inspect"] = {{"stdoutBytes", 15 << 20}, {"result", {{"title", "Trip"}}}};
  rt.Script(s);
  auto r = lint();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["title"], "Trip");
  const long within = r.max_rss_kb;
  // 200 MiB are neither kept nor read to the end.
  s["motion"]["inspect"]["stdoutBytes"] = 200 << 20;
  rt.Script(s);
  r = lint();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(testsupport::LastEnvelope(r)["error"],
            "motion runtime failed: its reply on standard output is larger than 16 MiB");
  EXPECT_LT(r.max_rss_kb, within + 32 * 1024);
}

}  // namespace
}  // namespace vux
