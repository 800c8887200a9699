// What the platform streams is bounded: a Playground event that never ends
// its block, a chat reply and a server agent's poll reply past their limits
// end the read with a clear error instead of growing the process.
#include <chrono>
#include <string>
#include <thread>

#include <re2/re2.h>

#include "characterscli/helpers.h"
#include "support/daemon.h"

namespace characterscli {
namespace {

using namespace std::chrono_literals;

TEST(bounds_Playground, AnEventThatNeverEndsItsBlockEndsTheStream) {
  Env e;
  e.p.Characters().AddSession(
      Parse(R"({"id":"ps-1","name":"Trip","orchestrator_character_id":"c-lead","status":"active"})"));
  e.p.Characters().SetSynthesis("ps-1", "done", 1);
  // Data lines of 64 KiB, 16 MiB of them, and never the blank line that
  // would end the event; then the stream stays open.
  e.p.Server().OnRaw("GET", "/api/sse", [](vux::httpd::Request& req, vux::httpd::ResponseWriter& w) {
    if (!w.StartSSE() || !w.SendRaw("event: playground-big\n")) return;
    const std::string line = "data: " + std::string(64 << 10, 'x') + "\n";
    for (int i = 0; i < 256; i++) {
      if (!w.SendRaw(line) || !w.Flush()) return;
    }
    req.Ctx().WaitFor(30s);
  });
  BlackBoxResult r = e.Run({"playground", "task", "ps-1", "Go"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["result"], "done");
  EXPECT_TRUE(RE2::PartialMatch(
      r.err, R"((?m)^playground: stream error: sse stream: event data larger than 8388608 bytes$)"))
      << r.err.substr(0, 2000);
}

TEST(bounds_Chat, AReplyPastItsLimitIsRefused) {
  Env e;
  e.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  e.p.Route("POST", "/api/ai-characters/{id}/chat", [](const auto&, const auto&) {
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"is_safe":true,"response":")" + std::string(33 << 20, 'x') + "\"}"};
  });
  BlackBoxResult r = e.Run({"characters", "chat", "c1", "hi", "--no-save"});
  EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(Envelope(r).value("error", "").find("read reply (limit 33554432 bytes): response body too large"),
            std::string::npos)
      << r.err.substr(0, 2000);
}

TEST(bounds_Agent, APollReplyPastItsLimitIsAFailedPoll) {
  Env e;
  e.box.SetEnv("VUX_AGENT_DIR", e.box.Home() + "/agent-data");
  e.p.Server().On("GET", "/api/agents/commands",
                  Reply{200, {{"Content-Type", "application/json"}},
                        R"({"commands":[],"pad":")" + std::string(17 << 20, 'x') + "\"}"});
  vux::testsupport::Daemon d(e.box, {"serve", "agent", "--name", "web-1", "--poll-wait", "1"});
  EXPECT_TRUE(d.WaitErr(R"(vux agent: poll failed \(read reply \(limit 16777216 bytes\): response body too large\))"))
      << d.Err().substr(0, 2000);
  d.Stop();
}

}  // namespace
}  // namespace characterscli
