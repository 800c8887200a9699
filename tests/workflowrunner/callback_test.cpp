// The signed calls: the program fetch (one attempt, exact body, escaped run
// id), and the webhook's retries and refusals.
#include <thread>

#include "support/errors.h"
#include "workflowrunner/helpers.h"

namespace workflowrunner_test {
namespace {

using vux::testsupport::ErrorOf;
using vux::testsupport::HMACSHA256Hex;
using ms = std::chrono::milliseconds;

// A client whose waits are recorded instead of slept.
struct Recording {
  // The Sleep hook set in the constructor captures this object's address, so a Recording has to
  // stay where it was built. A copy's client would still append to the first object's waits.
  wr::CallbackClient cb;
  std::vector<ms> waits;
  explicit Recording(const wr::Config& cfg) : cb(cfg) {
    cb.Sleep = [this](const vux::Context&, ms d) {
      waits.push_back(d);
      // Returning true reports the wait as completed, so the client goes on to its next attempt
      // without any real delay.
      return true;
    };
  }
};

TEST(FetchCode, SignedExactBodyToTheEscapedRunPath) {
  // Besides a plain id, the loop takes one with a slash, which unescaped would add a path segment,
  // and "..", which URL handling could resolve away: /runs/../code would turn into
  // /api/workflows/code.
  for (std::string run : {"run-1", "a/b c", ".."}) {
    Env e(run);
    e.wf.SetCode(run, "  print('hi')\n");
    wr::CallbackClient cb(e.cfg);
    // A fixed clock makes the timestamp predictable, so the whole body can be compared as one
    // literal string.
    cb.Now = [] { return int64_t(1700000000); };
    // The fake refuses a stale timestamp; the fixed clock shows the body's
    // exact form, the real one its acceptance.
    EXPECT_EQ(ErrorOf([&] { cb.FetchCode(vux::Context::Background()); }), "status 401: {\"error\":\"invalid signature\"}");
    // The fake records refused requests as well, so the last entry is the call that has just
    // failed with 401.
    vux::testsupport::RecordedRequest r = e.wf.CodeRequests().back();
    // The comparison is on raw text, not parsed JSON, because the signature covers the bytes: a
    // changed key order or an added space would alter it.
    EXPECT_EQ(r.body, "{\"run_id\":\"" + run + "\",\"timestamp\":1700000000}");
    EXPECT_EQ(r.Header("vux-Signature"), HMACSHA256Hex(FakeWorkflows::kSecret, r.body));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "") << "signed calls carry no bearer token";

    // This client keeps its own clock, so the fake accepts the timestamp and hands out the code.
    // Its request is now the last one recorded.
    wr::CallbackClient live(e.cfg);
    EXPECT_EQ(live.FetchCode(vux::Context::Background()), "  print('hi')\n") << "the code is used untrimmed";
    std::string target = e.wf.CodeRequests().back().target;
    std::string want = run == "run-1" ? "/api/workflows/runs/run-1/code"
                       : run == ".." ? "/api/workflows/runs/%2E%2E/code"
                                     : "/api/workflows/runs/a%2Fb%20c/code";
    EXPECT_EQ(target, want);
  }
}

TEST(FetchCode, RefusalsAndUnusableReplies) {
  // The body is 602 bytes, of which the first 512 are kept and then trimmed: two blanks and 510
  // x's leave the 510 expected below. Trimming before the cut would leave 512.
  std::string longBody = "  " + std::string(600, 'x');
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::JSON(200, R"({"code":"   \n"})"), "the run has no code"},
      {Reply::JSON(200, R"({"other":1})"), "the run has no code"},
      {Reply::JSON(200, R"({"code":5})"),
       "malformed response: json: cannot unmarshal number into Go struct field codeReply.code of type string"},
      {Reply::Text(200, "<html>"), "malformed response: invalid character '<' looking for beginning of value"},
      {Reply::JSON(404, "  {\"error\":\"run not found\"}\n"), "status 404: {\"error\":\"run not found\"}"},
      {Reply::Text(500, longBody), "status 500: " + std::string(510, 'x')},
      // A redirect is not followed: the program comes from the address asked.
      {Reply::Status(307).Header("Location", "/api/workflows/runs/run-1/code?again=1"), "status 307: "},
  };
  // A fresh Env for each case keeps the request count below down to this one fetch.
  for (const auto& tc : cases) {
    Env e;
    e.wf.SetCodeReply(tc.reply);
    wr::CallbackClient cb(e.cfg);
    EXPECT_EQ(ErrorOf([&] { cb.FetchCode(vux::Context::Background()); }), tc.error);
    // This holds for the 500 reply too: unlike the webhook calls, a program fetch does not retry
    // server errors.
    EXPECT_EQ(e.wf.CodeRequests().size(), 1u) << "one attempt only";
  }
}

TEST(Webhook, ServerErrorsAreRetriedWithDoublingWaits) {
  Env e;
  e.cfg.T.RetryUnit = ms(1000);
  // Each listed status answers one request, so six of them use up all six attempts of a status
  // call.
  e.wf.FailWebhook("status", {503, 503, 503, 503, 503, 503});
  Recording rec(e.cfg);
  EXPECT_EQ(ErrorOf([&] { rec.cb.ReportStatus(vux::Context::Background(), wr::Result{"succeeded", 0, ""}); }),
            "callback failed with status 503");
  // Six attempts have five waits between them. Each wait doubles the last, starting from
  // RetryUnit: 1000, 2000, 4000, 8000, 16000 ms.
  EXPECT_EQ(rec.waits, (std::vector<ms>{ms(1000), ms(2000), ms(4000), ms(8000), ms(16000)}));
  auto sent = e.wf.WebhookRequests();
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.body, sent[0].body) << "every attempt sends the same bytes";
    EXPECT_EQ(r.Header("vux-Signature"), sent[0].Header("vux-Signature"));
  }

  // A log batch has three attempts: 1 s and 2 s apart, then it fails.
  e.wf.FailWebhook("log", {503, 503, 503});
  // The recorder adds up waits over all calls made through the same client, so it is emptied
  // before each new scenario.
  rec.waits.clear();
  EXPECT_EQ(ErrorOf([&] { rec.cb.ShipLogs(vux::Context::Background(), {{1, "stdout", "x"}}); }),
            "callback failed with status 503");
  EXPECT_EQ(rec.waits, (std::vector<ms>{ms(1000), ms(2000)}));

  // A server error followed by success succeeds.
  e.wf.FailWebhook("status", {502});
  rec.waits.clear();
  rec.cb.ReportStatus(vux::Context::Background(), wr::Result{"failed", 3, "x"});
  // The 502 costs one wait and the second attempt is accepted. Delivered counts accepted calls, so
  // the six failures at the top of the test do not show up in it.
  EXPECT_EQ(rec.waits.size(), 1u);
  ASSERT_EQ(e.wf.Delivered("status").size(), 1u);
}

TEST(Webhook, RefusalsBelow500EndAtOnce) {
  // 307 stands among the client errors because a redirect is treated as a refusal as well: it is
  // neither followed nor retried.
  for (int status : {400, 401, 404, 409, 307}) {
    Env e;
    e.wf.FailWebhook("status", {status});
    Recording rec(e.cfg);
    EXPECT_EQ(ErrorOf([&] { rec.cb.ReportStatus(vux::Context::Background(), wr::Result{"succeeded", 0, ""}); }),
              "callback rejected with status " + std::to_string(status));
    EXPECT_TRUE(rec.waits.empty());
    EXPECT_EQ(e.wf.WebhookRequests().size(), 1u);
  }
}

TEST(Webhook, TransportFailuresAreRetriedAndCancellationEndsTheWaits) {
  Env e;
  // With the server stopped no status comes back at all, so the error is that of the failed POST
  // itself.
  e.p.Server().Stop();
  Recording rec(e.cfg);
  std::string err = ErrorOf([&] { rec.cb.ShipLogs(vux::Context::Background(), {{1, "stdout", "x"}}); });
  EXPECT_NE(err.find("Post"), std::string::npos) << err;
  // Two waits lie between three attempts, the same limit a log batch has when the server answers
  // 503.
  EXPECT_EQ(rec.waits.size(), 2u) << "three attempts";

  // Real waits: a cancelled run context ends a long wait at once.
  wr::Config slow = e.cfg;
  // The server is still stopped, so the first attempt fails and the client enters a wait of 60 s.
  // The limit of 5 s below can be met only if the cancellation interrupts that wait.
  slow.T.RetryUnit = ms(60000);
  wr::CallbackClient cb(slow);
  vux::Context ctx = vux::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(ms(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { cb.ReportStatus(ctx, wr::Result{"succeeded", 0, ""}); }), "context canceled");
  // The thread uses ctx by reference and must end before ctx goes out of scope. Destroying a
  // std::thread that is still joinable would also terminate the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Webhook, StatusBodyCarriesEveryKeyAndASignature) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  cb.ReportStatus(vux::Context::Background(), wr::Result{"succeeded", 0, ""});
  ASSERT_EQ(e.wf.Delivered("status").size(), 1u);
  EXPECT_EQ(e.wf.BadSignatures(), 0);
  Value body = e.wf.Delivered("status")[0];
  EXPECT_EQ(body["kind"], "status");
  EXPECT_EQ(body["run_id"], "run-1");
  EXPECT_EQ(body["status"], "succeeded");
  EXPECT_EQ(body["exit_code"], 0);
  ASSERT_TRUE(body.contains("error")) << "present also when empty";
  EXPECT_EQ(body["error"], "");
  EXPECT_EQ(e.wf.WebhookRequests()[0].Header("Authorization"), "");

  // The key is the callback secret: another one is refused by the platform.
  wr::Config wrong = e.cfg;
  // The fake checks signatures with its own kSecret, so a body signed with another key gets 401,
  // which falls under the refusals that are not retried.
  wrong.CallbackSecret = "other";
  wr::CallbackClient bad(wrong);
  EXPECT_EQ(ErrorOf([&] { bad.ReportStatus(vux::Context::Background(), wr::Result{"succeeded", 0, ""}); }),
            "callback rejected with status 401");
  // The argument orders differ: signHMAC takes the message first and the key second, the test
  // helper takes the key first.
  EXPECT_EQ(wr::signHMAC("abc", "key"), HMACSHA256Hex("key", "abc"));
  // A literal digest checks signHMAC without the test helper, so a mistake common to both would
  // still be noticed.
  EXPECT_EQ(wr::signHMAC("The quick brown fox jumps over the lazy dog", "key"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

}  // namespace
}  // namespace workflowrunner_test
