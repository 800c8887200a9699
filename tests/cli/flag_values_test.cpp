// Flag values at the edges of their types, through the real program against
// the fake platform: integer flags hold 64-bit values and pass them on as
// given, or are refused where their consumer cannot carry them (ports, a
// 32-bit duration, frame numbers), and float flags refuse values that are
// not finite numbers, before anything is asked of the platform or of Gemini.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/envelope.h"
#include "support/fake_characters.h"
#include "support/fake_platform.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::Daemon;
using vux::testsupport::Envelope;
using vux::testsupport::FakePlatform;
using namespace std::chrono_literals;

struct Env {
  FakePlatform p;
  BlackBox box;
  Env() {
    p.UseWith(box);
    // Any Gemini call would reach the platform fake too, and be seen there.
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", p.URL());
    box.SetEnv("GEMINI_API_KEY", "gk-test");
  }
};

TEST(cli_FlagValues, IntegerFlagsCarry64BitValuesToTheRequest) {
  Env e;
  BlackBoxResult r = e.box.Run({"media", "list", "--limit", "2147483648", "--offset", "4294967296"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lists = e.p.Server().RequestsTo("/api/images/");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("limit"), "2147483648");
  EXPECT_EQ(lists[0].Query("offset"), "4294967296");

  r = e.box.Run({"media", "semantic-search", "sunsets", "--limit", "99999999999"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto searches = e.p.Server().RequestsTo("/api/images/semantic-search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].Query("limit"), "99999999999");

  // Beyond 64 bits is still the parser's refusal.
  r = e.box.Run({"media", "list", "--limit", "9223372036854775808"});
  EXPECT_EQ(r.exit_code, 1);
  vux::json::Value env = Envelope(r);
  EXPECT_EQ(env["error"],
            "invalid argument \"9223372036854775808\" for \"--limit\" flag: strconv.ParseInt: parsing "
            "\"9223372036854775808\": value out of range");
  EXPECT_EQ(env["category"], "error");
}

TEST(cli_FlagValues, PollWaitBeyond32BitsReachesThePoll) {
  Env e;
  e.box.SetEnv("VUX_AGENT_DIR", e.box.Home() + "/agent-data");
  e.p.Characters().SetPollHoldCap(100ms);
  Daemon d(e.box, {"serve", "agent", "--name", "web-1", "--poll-wait", "4294967296"});
  const bool polled = e.p.Server().WaitFor("/api/agents/commands", 1, 20s);
  d.Stop();
  ASSERT_TRUE(polled) << d.Err();
  auto polls = e.p.Server().RequestsTo("/api/agents/commands");
  EXPECT_EQ(polls[0].Query("wait"), "4294967296");
}

TEST(cli_FlagValues, PortsOutsideTheirRangeAreRefusedWithTheValueGiven) {
  Env e;
  // 4294975386 is 8090 plus 2^32: it must not wrap around to a real port.
  // The listener would register a webhook on the platform first.
  const std::vector<std::string> listen = {"characters", "webhooks", "listen", "c1", "--url", "https://hooks.example/in"};
  auto listenOn = [&](const std::string& port) {
    std::vector<std::string> args = listen;
    args.insert(args.end(), {"--port", port});
    return args;
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"serve", "artifact-service", "--port", "4294975386"},
           {"serve", "pyexec-service", "--port", "4294975386"},
           {"studio", "--port", "4294975386"},
           {"serve", "artifact-service", "--port", "-1"},
           listenOn("4294975386"),
           listenOn("65536"),
           listenOn("-1")}) {
    BlackBoxResult r =
        e.box.Run(args, {.env = {{"PYEXEC_SHARED_SECRET", "s3cret-s3cret-s3cret-s3cret"}}, .timeout = 30s});
    EXPECT_EQ(r.exit_code, 1) << args[1] << r.err;
    EXPECT_EQ(Envelope(r)["error"], "--port must be between 0 and 65535, not " + args.back()) << args[1];
  }
  EXPECT_TRUE(e.p.Server().Requests().empty()) << "refused before any connection was made";
}

// Wide values that a consumer cannot carry are refused, naming the value,
// before anything is asked of Gemini, the platform or the motion runtime: a
// video duration travels as a 32-bit field, and a still's frame number
// (--times at --fps) must be a frame number.
TEST(cli_FlagValues, WideValuesAConsumerCannotCarryAreRefusedBeforeAnyWork) {
  Env e;
  vux::base::WriteFile(e.box.Home() + "/f.motion.json", "{}", 0644);
  const std::vector<std::string> video = {"media", "generate", "video", "--prompt", "a cat", "--output", "v.mp4"};
  const std::vector<std::string> stills = {"motion", "stills", "f.motion.json", "--out-dir", "s",
                                           "--runtime", e.box.Home() + "/no-runtime"};
  struct Case {
    const std::vector<std::string>& base;
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      // 2^31 would travel as -2^31.
      {video, {"--duration", "2147483648"}, "--duration must be at most 2147483647 seconds"},
      {video, {"--duration", "9223372036854775807"}, "--duration must be at most 2147483647 seconds"},
      {stills, {"--times", "1e300"}, "invalid argument 1e+300 for \"--times\" flag: no frame at 60 fps"},
      {stills, {"--times", "0.5,-1e300"}, "invalid argument -1e+300 for \"--times\" flag: no frame at 60 fps"},
      {stills,
       {"--times", "2", "--fps", "9223372036854775807"},
       "invalid argument 2 for \"--times\" flag: no frame at 9223372036854775807 fps"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    BlackBoxResult r = e.box.Run(args);
    const std::string what = args[1] + " " + c.flags[0] + " " + c.flags[1];
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
    EXPECT_EQ(Envelope(r)["error"], c.error) << what;
  }
  EXPECT_FALSE(vux::base::Exists(e.box.Home() + "/v.mp4"));
  EXPECT_FALSE(vux::base::Exists(e.box.Home() + "/s"));
  EXPECT_TRUE(e.p.Server().Requests().empty()) << "nothing reached the platform or Gemini";

  // The largest duration that fits is sent as it is.
  BlackBoxResult r = e.box.Run({"media", "generate", "video", "--prompt", "a cat", "--output", "v.mp4", "--duration",
                                "2147483647"});
  EXPECT_NE(r.exit_code, 0) << "the platform fake knows no video model";
  vux::json::Value sent;
  for (const auto& req : e.p.Server().Requests()) {
    if (req.body.find("\"instances\"") != std::string::npos) sent = vux::json::Parse(req.body);
  }
  EXPECT_EQ(sent["parameters"]["durationSeconds"], 2147483647) << r.err;
}

TEST(cli_FlagValues, FloatFlagsRefuseValuesThatAreNotFiniteNumbers) {
  Env e;
  vux::base::WriteFile(e.box.Home() + "/v.mp4", "not really a video", 0644);
  vux::base::WriteFile(e.box.Home() + "/t.json", "{}", 0644);
  vux::base::WriteFile(e.box.Home() + "/f.motion.json", "{}", 0644);
  struct Case {
    std::vector<std::string> args;  // the value goes after these
    std::string flag;
  };
  const std::vector<Case> cases = {
      {{"media", "clips", "v.mp4", "--max-clip-len"}, "--max-clip-len"},
      {{"media", "highlight", "v.mp4", "--target-duration"}, "--target-duration"},
      {{"media", "edit", "generate", "t.json", "--source", "v.mp4", "--target-duration"}, "--target-duration"},
      {{"media", "collage", "v.mp4", "--seconds-per-photo"}, "--seconds-per-photo"},
      {{"media", "collage", "v.mp4", "--transition"}, "--transition"},
      {{"media", "mix", "v.mp4", "--music", "v.mp4", "--bed-level"}, "--bed-level"},
      {{"motion", "generate", "--brief", "a film", "-o", "f2.motion.json", "--duration"}, "--duration"},
      {{"motion", "render", "f.motion.json", "--duration"}, "--duration"},
      {{"motion", "lint", "f.motion.json", "--duration"}, "--duration"},
  };
  for (const Case& c : cases) {
    for (const std::string value : {"nan", "NaN", "inf", "-inf", "+Inf", "infinity", "1e309", "-1e309"}) {
      std::vector<std::string> args = c.args;
      args.push_back(value);
      BlackBoxResult r = e.box.Run(args);
      const std::string what = c.args[1] + " " + c.flag + " " + value;
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
      EXPECT_EQ(r.out, "") << what;
      vux::json::Value env = Envelope(r);
      EXPECT_EQ(env["error"],
                "invalid argument \"" + value + "\" for \"" + c.flag + "\" flag: must be a finite number")
          << what;
      EXPECT_EQ(env["category"], "error") << what;
    }
  }
  // One rule for every malformed value: a float that does not parse, an
  // integer written as a float and a value that is not finite are all the
  // parser's refusal.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"media", "clips", "v.mp4", "--max-clip-len", " 5"},
        std::vector<std::string>{"media", "list", "--limit", "1e3"},
        std::vector<std::string>{"media", "clips", "v.mp4", "--max-clip-len", "NaN"}}) {
    BlackBoxResult r = e.box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back() << "\n" << r.err;
    EXPECT_EQ(Envelope(r)["category"], "error") << args.back();
  }
  // The largest finite value passes the parser and reaches the runtime
  // (which is missing here).
  BlackBoxResult r = e.box.Run({"motion", "lint", "f.motion.json", "--duration", "1.7976931348623157e308",
                                "--runtime", e.box.Home() + "/no-runtime"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r)["error"].get<std::string>().rfind("motion runtime failed", 0), 0u) << r.err;
  EXPECT_TRUE(e.p.Server().Requests().empty()) << "nothing reached the platform or Gemini";
}

}  // namespace
