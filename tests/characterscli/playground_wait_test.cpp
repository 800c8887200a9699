// The task command's parts in-process, with a short poll unit: waiting for a
// synthesis other than the baseline, the back-off, the two time-out texts,
// proposal handling with its cap and failures, and the event lines.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "cmd/characters.h"
#include "output/output.h"
#include "support/errors.h"
#include "support/fake_characters.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"

namespace vux::cmd {
namespace {

using testsupport::ErrorOf;
using testsupport::FakePlatform;
using testsupport::Reply;

// Progress lines go to a string; the poll unit is short.
struct Wait : ::testing::Test {
  // Collects the progress lines that the tests compare. It is not cleared between steps of a test
  // unless the test does so itself.
  std::ostringstream err;
  // This and savedUnit keep the global values that SetUp replaces, so that later tests in the same
  // process find them unchanged.
  std::ostream* saved = nullptr;
  std::chrono::milliseconds savedUnit{};
  Context ctx = Context::Background();
  void SetUp() override {
    saved = output::Stderr;
    output::Stderr = &err;
    savedUnit = playgroundPollUnit;
    // Waits are counted in this unit and the first is 2 units long, so polling starts after 10 ms
    // here.
    playgroundPollUnit = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    // err dies with the fixture, so leaving the global pointer on it would make later output write
    // to a destroyed stream.
    output::Stderr = saved;
    playgroundPollUnit = savedUnit;
  }
};

// Doubled braces are fmt's way to print single ones. The arguments follow the order of the text,
// not of the parameters: Status("m", true, 1) gives a message_count of 1 and a last_message with
// id "m" and is_synthesis true.
std::string Status(const char* id, bool synthesis, int count) {
  return fmt::format(R"({{"message_count":{},"last_message":{{"id":"{}","sender_type":"character","is_synthesis":{},)"
                     R"("created_at":"t"}}}})",
                     count, id, synthesis ? "true" : "false");
}

TEST_F(Wait, IgnoresTheBaselineSynthesis) {
  testsupport::FakeServer srv;
  // The client exchanges its "pat" for an access token here, so each test that uses a bare
  // FakeServer has to answer this path as well.
  srv.On("POST", "/api/cli-tokens/exchange",
         Reply::JSON(200, R"({"access_token":"at","expires_in":3600,"user":{"id":"u","email":"e","name":"n"}})"));
  // The replies are served in turn and only the fourth ends the wait: m-old is the baseline, the
  // 500 is reported and polling goes on, and m-mid is new but no synthesis.
  srv.On("GET", "/api/playground/sessions/s/task-status",
         {Reply::JSON(200, Status("m-old", true, 4)), Reply::JSON(500, R"({"error":"busy"})"),
          Reply::JSON(200, Status("m-mid", false, 5)), Reply::JSON(200, Status("m-new", true, 6))});
  srv.On("GET", "/api/playground/sessions/s/messages",
         Reply::JSON(200, R"([{"id":"m-new","session_id":"s","sender_type":"character","content":"The answer."}])"));
  client::Client c(srv.URL(), "pat");
  playgroundTaskResult got = waitForTaskResult(ctx, c, "s", "m-old", std::chrono::seconds(30), false, 3);
  EXPECT_EQ(json::Marshal(got), R"({"status":"completed","session_id":"s","message_id":"m-new","result":"The answer."})");
  EXPECT_EQ(srv.Count("/api/playground/sessions/s/task-status"), 4u);
  // The offset is the message count less one: 6 messages give offset=5, and limit=1 then fetches
  // only the newest.
  EXPECT_EQ(srv.Last().raw_query, "limit=1&offset=5");
  EXPECT_EQ(err.str(), "[playground] status check failed: HTTP 500 busy\n");
  EXPECT_EQ(srv.Count("/api/playground/sessions/s/proposals"), 0u) << "no proposal listing without auto-approval";

  // The result text is empty when the messages cannot be read.
  srv.On("GET", "/api/playground/sessions/s/task-status", Reply::JSON(200, Status("m-x", true, 0)));
  srv.On("GET", "/api/playground/sessions/s/messages", Reply::JSON(500, "{}"));
  // An empty baseline stands for no earlier synthesis, so the first one seen, m-x, ends the wait.
  got = waitForTaskResult(ctx, c, "s", "", std::chrono::seconds(30), false, 3);
  EXPECT_EQ(got.Result, "");
  EXPECT_EQ(srv.Last().raw_query, "limit=1") << "no offset when the count gives none above 0";
}

TEST_F(Wait, BacksOffUpToEightUnits) {
  // A longer unit than the fixture's makes the waits, 120 to 480 ms, stand out from scheduling
  // noise. The ten waits add up to 59 units, about 3.5 seconds, well inside the one-minute limit.
  playgroundPollUnit = std::chrono::milliseconds(60);
  testsupport::FakeServer srv;
  srv.On("POST", "/api/cli-tokens/exchange",
         Reply::JSON(200, R"({"access_token":"at","expires_in":3600,"user":{"id":"u","email":"e","name":"n"}})"));
  // Nine replies without any last message and a tenth with a synthesis force exactly ten reads.
  // They also show that a null last_message just means polling on.
  std::vector<Reply> replies(9, Reply::JSON(200, R"({"message_count":1,"last_message":null})"));
  replies.push_back(Reply::JSON(200, Status("m", true, 1)));
  srv.On("GET", "/api/playground/sessions/s/task-status", replies);
  srv.On("GET", "/api/playground/sessions/s/messages", Reply::JSON(200, "[]"));
  client::Client c(srv.URL(), "pat");
  // The start is subtracted from the recorded request times, so it has to come from the same clock
  // as they do.
  auto start = std::chrono::system_clock::now();
  waitForTaskResult(ctx, c, "s", "", std::chrono::minutes(1), false, 0);
  std::vector<testsupport::RecordedRequest> reads = srv.RequestsTo("/api/playground/sessions/s/task-status");
  ASSERT_EQ(reads.size(), 10u);
  // A wait comes before every read, the first included, so entry 0 is measured from start. The
  // wait grows by one unit each time until it reaches 8.
  const int units[] = {2, 3, 4, 5, 6, 7, 8, 8, 8, 8};
  auto prev = start;
  for (size_t i = 0; i < reads.size(); i++) {
    // Only a lower bound is checked here, because a busy machine can stretch a wait but not
    // shorten it. For the first read that is 2 * 60 - 2 = 118 ms.
    EXPECT_GE(reads[i].time - prev, units[i] * playgroundPollUnit - std::chrono::milliseconds(2)) << i;
    prev = reads[i].time;
  }
  // The last three waits are 8 units each; without the ceiling they would be
  // 9, 10 and 11 (30 units). Only these three are bounded above, with half
  // the difference as slack for a busy machine.
  EXPECT_LT(reads.back().time - reads[reads.size() - 4].time, 27 * playgroundPollUnit);
}

TEST_F(Wait, TimesOutWithTheRightText) {
  testsupport::FakeServer srv;
  srv.On("POST", "/api/cli-tokens/exchange",
         Reply::JSON(200, R"({"access_token":"at","expires_in":3600,"user":{"id":"u","email":"e","name":"n"}})"));
  client::Client c(srv.URL(), "pat");
  srv.On("GET", "/api/playground/sessions/s/task-status", Reply::JSON(200, Status("m-old", true, 1)));
  // The status reads succeed but show nothing except the baseline, so the text adds that the task
  // may still be running. In the next case every read answers 502 and that part is left out.
  EXPECT_EQ(ErrorOf([&] { waitForTaskResult(ctx, c, "s", "m-old", std::chrono::milliseconds(30), false, 3); }),
            "timed out after 30ms waiting for the orchestrator; the task may still be running");
  srv.On("GET", "/api/playground/sessions/s/task-status", Reply::JSON(502, R"({"error":"bad gateway"})"));
  EXPECT_EQ(ErrorOf([&] { waitForTaskResult(ctx, c, "s", "", std::chrono::milliseconds(30), false, 3); }),
            "timed out after 30ms waiting for the orchestrator");
  // err still holds whatever the first case printed, so a match over the whole text also shows
  // that it printed nothing.
  EXPECT_TRUE(RE2::PartialMatch(err.str(), R"(^(\[playground\] status check failed: HTTP 502 bad gateway\n)+$)"))
      << err.str();

  // The cancelled context is a child, which leaves the fixture's ctx usable. With a limit of 20
  // minutes, the error can only come from the cancellation.
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(ErrorOf([&] { waitForTaskResult(cancelled, c, "s", "", std::chrono::minutes(20), false, 3); }),
            "context canceled");
}

// Proposals against the fake platform: a task submission makes them pending.
struct Proposals : Wait {
  FakePlatform p;
  // Members are initialised in the order they are declared, so p has to stay above c, which needs
  // its URL.
  client::Client c{p.URL(), FakePlatform::kPAT};
  // Asks the platform anew on each call and wraps the list in the object form that
  // resolveProposalsAuto takes, so proposals settled by an earlier pass are no longer in it.
  json::Value Pending() {
    json::Value list = json::ToValue(c.ListPlaygroundProposals(ctx, "ps"));
    return json::Value{{"proposals", list}};
  }
  void SetUp() override {
    // The override replaces the base version, so it must be called by hand; otherwise err would
    // stay empty and the poll unit would keep its normal length.
    Wait::SetUp();
    p.Characters().AddSession(json::Parse(R"({"id":"ps","name":"n","orchestrator_character_id":"o","status":"active"})"));
  }
};

TEST_F(Proposals, CapCountsApprovalsOnly) {
  p.Characters().SetTaskProposals("ps", {json::Parse(R"({"id":"p1","proposed_name":"Chef"})"),
                                         json::Parse(R"({"id":"p2","proposed_name":"Guide"})"),
                                         json::Parse(R"({"id":"p3","proposed_name":"Driver"})")});
  c.SubmitPlaygroundTask(ctx, "ps", "t");
  // One approval was made earlier in this task: one more fits under 2.
  json::Value pending = Pending();
  // An entry that is no object and one with an empty id are skipped: neither prints a line nor
  // uses up the cap.
  pending["proposals"].push_back("not an object");
  pending["proposals"].push_back(json::Value{{"id", ""}});
  // With a cap of 2 and 1 approval already made, Chef takes the last place and the other two are
  // rejected. The returned count covers this pass alone, so it is 1 and not 2.
  auto [ok, made] = resolveProposalsAuto(ctx, c, pending, 2, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(err.str(),
            "[proposal] approve \"Chef\" (p1)\n"
            "[proposal] reject \"Guide\" (p2) — cap reached\n"
            "[proposal] reject \"Driver\" (p3) — cap reached\n");

  // A cap of 0 rejects everything; nothing pending is a success at once.
  p.Characters().SetTaskProposals("ps", {json::Parse(R"({"id":"q1","proposed_name":"X"})"),
                                         json::Parse(R"({"id":"q2","proposed_name":"Y"})")});
  c.SubmitPlaygroundTask(ctx, "ps", "t");
  std::tie(ok, made) = resolveProposalsAuto(ctx, c, Pending(), 0, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(p.Characters().Proposal("q1")->value("status", ""), "rejected");
  EXPECT_EQ(p.Characters().Proposal("q2")->value("reason", ""), "auto-rejected: per-task character creation cap of 0 reached");
  EXPECT_EQ(resolveProposalsAuto(ctx, c, Pending(), 3, 0), (std::pair<bool, int64_t>{true, 0}));
  // A "proposals" value that is not a list is treated as nothing pending, not as a failure.
  EXPECT_EQ(resolveProposalsAuto(ctx, c, json::Value{{"proposals", "x"}}, 3, 0), (std::pair<bool, int64_t>{true, 0}));
}

TEST_F(Proposals, AFailureStopsThePassAndTheProposalComesBack) {
  p.Characters().SetTaskProposals("ps", {json::Parse(R"({"id":"p1","proposed_name":"A"})"),
                                         json::Parse(R"({"id":"p2","proposed_name":"B"})"),
                                         json::Parse(R"({"id":"p3","proposed_name":"C"})")});
  p.Characters().SetSynthesis("ps", "done", 2);
  c.SubmitPlaygroundTask(ctx, "ps", "t");
  p.Characters().FailProposal("p2", 500);
  // p1 was approved before p2 failed, so the count is 1 although the pass as a whole reports
  // false.
  auto [ok, made] = resolveProposalsAuto(ctx, c, Pending(), 5, 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(made, 1);
  EXPECT_NE(err.str().find("playground: approve p2 failed: HTTP 500 proposal refused\n"), std::string::npos) << err.str();
  EXPECT_EQ(p.Characters().Proposal("p3")->value("status", ""), "pending") << "the pass stopped at the failure";

  // While a pass fails the session is not resumed; the failed proposal comes
  // back in the next listing and is handled once the platform accepts it.
  EXPECT_EQ(ErrorOf([&] { waitForTaskResult(ctx, c, "ps", "", std::chrono::milliseconds(1), true, 10); }),
            "timed out after 1ms waiting for the orchestrator; the task may still be running");
  EXPECT_EQ(p.RequestsTo("POST", "/api/playground/sessions/ps/resume").size(), 0u);
  // A status of 0 takes back the failure set above, so p2 can now be approved.
  p.Characters().FailProposal("p2", 0);
  // This wait finds p2 and p3 still pending, approves both, resumes the session once and then
  // receives the synthesis.
  playgroundTaskResult got = waitForTaskResult(ctx, c, "ps", "", std::chrono::seconds(30), true, 10);
  EXPECT_EQ(got.Result, "done");
  EXPECT_EQ(p.RequestsTo("POST", "/api/playground/sessions/ps/resume").size(), 1u);
  EXPECT_EQ(p.Characters().Proposal("p2")->value("status", ""), "approved");
  EXPECT_EQ(p.Characters().Proposal("p3")->value("status", ""), "approved");
}

TEST_F(Wait, EventLines) {
  // line is the expected text after the time stamp. The cases fix the order in which the detail is
  // chosen: specialist_name, character_name, subtask, message, status. A value that is empty or
  // not a string is passed over, so a specialist_name of 5 gives way to "Bo"; if none is left, the
  // name stands alone.
  struct Case {
    const char* event;
    const char* data;
    const char* line;
  } cases[] = {
      {"playground-delegated", R"({"specialist_name":"Ada","character_name":"Bo"})", "delegated — Ada"},
      {"playground-delegated", R"({"specialist_name":5,"character_name":"Bo"})", "delegated — Bo"},
      {"playground-x", R"({"specialist_name":"","character_name":"","subtask":"s","message":"m"})", "x — s"},
      {"playground-x", R"({"message":"m","status":"st"})", "x — m"},
      {"playground-x", R"({"status":"done"})", "x — done"},
      {"playground-x", R"({"other":"y","status":true})", "x"},
      {"playground-", R"({})", "playground-"},
      {"playground-synthesis", R"({"message":"a — b"})", "synthesis — a — b"},
  };
  for (const auto& tc : cases) {
    // Empties the shared stream, since the full match below allows only the line of the current
    // case.
    err.str("");
    client::JSONObject data;
    json::FromValue(json::Parse(tc.data), data);
    renderPlaygroundEvent(tc.event, data, tc.data);
    // QuoteMeta makes the expected text match literally, while the time stamp before it is still
    // matched as a pattern.
    EXPECT_TRUE(RE2::FullMatch(err.str(), R"(\[\d\d:\d\d:\d\d\] )" + RE2::QuoteMeta(tc.line) + "\n"))
        << tc.event << " " << tc.data << ": " << err.str();
  }
}

}  // namespace
}  // namespace vux::cmd
