// Execution claims and result webhooks against a scripted backend: signed
// bodies, retries, the claim's answer, and no redirects followed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/service.h"
#include "support/fake_server.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

// Each fixture test scripts replies on a local fake server, calls the service object directly,
// then reads back the recorded requests and the captured log lines. Claims hand back an answer or
// throw, while the webhook call reports its failures through the log alone, so the two are checked
// in different places. When a script has fewer replies than the requests made, the expected counts
// rely on its last reply being repeated. The retry pause and the logger are process-wide, so the
// fixture sets both before a test and puts them back after it.
const std::string kPath = "/api/webhook/playground/artifacts";

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.SharedSecret = "hook secret";
    // The two extra slashes must be trimmed before the path is joined, or the calls would not be
    // recorded under kPath.
    srv.APIBaseURL = fake.URL() + "//";
    setLogger([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      logs += l + "\n";
    });
    webhookPauseUnit = 20ms;
  }
  void TearDown() override {
    // The logger lambda holds this fixture's address, so it has to go before the fixture does.
    setLogger(nullptr);
    webhookPauseUnit = 2000ms;
  }
  std::string Logs() {
    std::lock_guard<std::mutex> lk(mu);
    return logs;
  }
  // Every recorded call is signed over its exact body.
  void expectSigned() {
    // The loop also passes when nothing was recorded, so callers assert the request count first.
    for (const auto& r : fake.RequestsTo(kPath)) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      // Verification takes the raw body; parsing and writing it again could change bytes and break
      // the signature.
      EXPECT_TRUE(svcsign::Verify(r.Header("vux-Signature"), r.body, srv.SharedSecret)) << r.body;
    }
  }
  FakeServer fake;
  Server srv;
  std::mutex mu;
  std::string logs;
};

TEST_F(Backend, ClaimRetriesWithOneTokenAndFreshBodies) {
  fake.On("POST", kPath, {Reply::Status(500), Reply::Status(502), Reply::JSON(200, R"({"claimed":true,"x":1})")});
  auto r = srv.claimRender(Context::Background(), "reel", "req-1", "user-1");
  EXPECT_TRUE(r.claimed);
  // 48 hex digits, which is 24 bytes.
  EXPECT_TRUE(RE2::FullMatch(r.token, "[0-9a-f]{48}"));
  auto reqs = fake.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 3u);
  expectSigned();
  for (const auto& q : reqs) {
    json::Value v = json::Parse(q.body);
    // Compared with the returned token in each request, so a new token per attempt would fail
    // here.
    EXPECT_EQ(v["executor_token"], r.token);
    // Keys in alphabetical order.
    std::vector<std::string> keys;
    // The parsed object is walked in document order, so this sees the order on the wire.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"executor_token", "kind", "render_kind", "request_id", "timestamp",
                                              "user_id"}));
    EXPECT_EQ(v["kind"], "render_claim");
    EXPECT_EQ(v["render_kind"], "reel");
  }
}

TEST_F(Backend, ClaimAnswers) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t posts;
    std::string err;  // "" when the claim returns
    bool claimed;
  };
  // A 200 answer with a JSON object is final, and a missing "claimed" counts as a refusal.
  // Anything else, even a 409, is tried three times and then thrown with the last status.
  // Following the redirect would give a transport error instead of "status 307".
  std::vector<Case> cases = {
      {"refused", {Reply::JSON(200, R"({"claimed":false})")}, 1, "", false},
      {"absent", {Reply::JSON(200, R"({})")}, 1, "", false},
      {"not json", {Reply::Text(200, "ok")}, 3, "execution claim status 200", false},
      {"conflict", {Reply::Status(409)}, 3, "execution claim status 409", false},
      {"redirect", {Reply::Status(307).Header("Location", "http://127.0.0.1:1/elsewhere")}, 3,
       "execution claim status 307", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each count to its own case, and leaves only the last case's requests for the checks
    // after the loop.
    fake.ClearRequests();
    fake.On("POST", kPath, c.replies);
    // Both outcomes are covered: a return needs an empty err, and a throw needs the exact text,
    // which an empty err cannot match.
    try {
      auto r = srv.claimMusic(Context::Background(), "req-2", "user-2", "");
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(r.claimed, c.claimed);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
    EXPECT_EQ(fake.Count(kPath), c.posts);
  }
  json::Value v = json::Parse(fake.RequestsTo(kPath)[0].body);
  EXPECT_EQ(v["kind"], "music_claim");
  EXPECT_EQ(v["reel_project_id"], "");  // present even when empty
}

TEST_F(Backend, WebhookDeliveredOnceWithTheSameSignedBody) {
  // The 503 is retried and the 204 ends the delivery, so success is not limited to 200.
  fake.On("POST", kPath, {Reply::Status(503), Reply::Status(204)});
  videoWebhookPayload p;
  p.RequestID = "req-3";
  p.UserID = "u";
  p.SessionID = "s";
  p.Status = "completed";
  p.Kind = "reel";
  // A fixed time lets the whole body be compared with a literal below.
  p.Timestamp = 1800000000;
  p.Warnings = {"a <b>"};
  srv.postVideoWebhook(p);
  auto reqs = fake.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 2u);
  expectSigned();
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[0].Header("vux-Signature"), reqs[1].Header("vux-Signature"));
  // Pins the member order and the escaping of angle brackets; the unset error has no member at
  // all.
  EXPECT_EQ(reqs[0].body,
            R"({"request_id":"req-3","user_id":"u","session_id":"s","status":"completed","timestamp":1800000000,)"
            R"("kind":"reel","warnings":["a \u003cb\u003e"]})");
  std::string l = Logs();
  EXPECT_NE(l.find("[render-reel] webhook attempt 1 got status 503"), std::string::npos) << l;
  EXPECT_NE(l.find("[render-reel] webhook delivered for job req-3 (status=completed)"), std::string::npos) << l;
}

TEST_F(Backend, WebhookGivesUpAfterThreeAttemptsWithPauses) {
  fake.On("POST", kPath, {Reply::Status(500), Reply::Status(502), Reply::Status(302).Header("Location", "/x")});
  videoWebhookPayload p;
  // Written raw, this newline would split the log line in two. Kind stays empty, which selects the
  // generate-video tag and drops "kind" from the body.
  p.RequestID = "req\n4";
  p.Status = "failed";
  p.Error = "boom";
  auto start = std::chrono::steady_clock::now();
  srv.postVideoWebhook(p);
  auto took = std::chrono::steady_clock::now() - start;
  // The pause grows with the attempt number. The two gaps between requests account for only 60 ms,
  // so the bound also requires a third pause of 60 ms.
  EXPECT_GE(took, 120ms);  // 20 + 40 + 60 ms of pauses
  auto reqs = fake.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 3u);  // the redirect is not followed
  // Only lower bounds are checked, so a slow machine cannot fail them.
  EXPECT_GE(reqs[1].time - reqs[0].time, 20ms);
  EXPECT_GE(reqs[2].time - reqs[1].time, 40ms);
  std::string l = Logs();
  EXPECT_NE(l.find("[generate-video] webhook attempt 2 got status 502"), std::string::npos) << l;
  EXPECT_NE(l.find("[generate-video] webhook attempt 3 got status 302"), std::string::npos) << l;
  // The request id is logged with its control character escaped.
  EXPECT_NE(l.find("[generate-video] webhook delivery gave up for job req\\x0a4"), std::string::npos) << l;
  EXPECT_EQ(json::Parse(reqs[0].body).contains("kind"), false);
}

TEST_F(Backend, TransportFailuresAreLoggedByHostAndClaimsFailWithThem) {
  // Binding and then shutting down yields a port number with no listener behind it, so each
  // connection fails.
  httpd::Server closed([](httpd::Request&, httpd::ResponseWriter&) {});
  closed.Listen("127.0.0.1:0");
  int port = closed.Port();
  closed.Shutdown();
  srv.APIBaseURL = fmt::format("http://127.0.0.1:{}", port);
  videoWebhookPayload p;
  p.RequestID = "r";
  p.Kind = "music";
  srv.postVideoWebhook(p);
  std::string l = Logs();
  for (int i = 1; i <= 3; i++) {
    // The message names host and port without scheme or path. The match stops at the last colon
    // because the reason after it comes from the system.
    EXPECT_NE(l.find(fmt::format("[generate-music] webhook attempt {} failed: Post 127.0.0.1:{}: ", i, port)),
              std::string::npos)
        << l;
  }
  EXPECT_NE(l.find("[generate-music] webhook delivery gave up for job r"), std::string::npos);
  // The same failure that the webhook only logs reaches a claim's caller as an exception.
  EXPECT_THROW(srv.claimMusic(Context::Background(), "r", "u", "p"), net::TransportError);
}

TEST(Backend2, EndpointAndTags) {
  EXPECT_EQ(artifactsEndpoint("https://api.example/"), "https://api.example/api/webhook/playground/artifacts");
  EXPECT_EQ(artifactsEndpoint("https://api.example"), "https://api.example/api/webhook/playground/artifacts");
  // The prefix cannot be derived from the kind: "music" gives generate- but "music-video" gives
  // render-. Empty and unknown kinds share the video tag.
  for (auto [kind, tag] : std::vector<std::pair<std::string, std::string>>{{"reel", "render-reel"},
                                                                          {"vuro", "render-vuro"},
                                                                          {"music-video", "render-music-video"},
                                                                          {"music", "generate-music"},
                                                                          {"collage", "generate-collage"},
                                                                          {"", "generate-video"},
                                                                          {"other", "generate-video"}}) {
    EXPECT_EQ(webhookTag(kind), tag);
  }
}

}  // namespace
}  // namespace vux::artifactsvc
