// The Python route of the artifact service: request checks, the job from
// generated code through the pre-scan and the real execution service to the
// signed webhook, the ID token of the call, and the webhook's retries.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "artifactsvc/run_python.h"
#include "artifactsvc/service.h"
#include "base/osenv.h"
#include "httpd/httpd.h"
#include "net/net.h"
#include "pyexecsvc/pysupport.h"
#include "support/env_guard.h"
#include "support/fake_gemini.h"
#include "support/fake_server.h"
#include "svcsign/svcsign.h"

namespace vux::artifactsvc {
namespace {

using testsupport::FakeGemini;
using testsupport::FakeServer;
using testsupport::GeminiReply;
using testsupport::Reply;

constexpr const char* kBackendSecret = "backend-secret";
constexpr const char* kWebhookSecret = "webhook-secret";
constexpr const char* kWebhookPath = "/api/webhook/playground/artifacts";

// The route served behind the signed-request check, with a fake backend and
// a fake Gemini; the execution service is given per test.
struct World {
  FakeGemini gemini;
  FakeServer backend;
  std::mutex mu;
  std::vector<std::thread> jobs;
  PythonRoute route;
  std::unique_ptr<httpd::Server> srv;

  explicit World(const std::string& pyexecURL) {
    backend.On("POST", kWebhookPath, Reply::JSON(200, "{}"));
    route.APIBaseURL = backend.URL() + "/";
    route.PyExecURL = pyexecURL;
    route.PyExecSecret = pyexectest::kSecret;
    route.SharedSecret = kWebhookSecret;
    webhookPauseUnit = std::chrono::milliseconds(1);
    route.spawn = [this](std::function<void()> f) {
      std::lock_guard<std::mutex> lk(mu);
      jobs.emplace_back(std::move(f));
    };
    Start();
  }
  void Start() {
    svcsign::Receiver r;
    r.secret = kBackendSecret;
    PythonRoute copy = route;
    srv = std::make_unique<httpd::Server>(svcsign::Require(
        r, [copy](httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
          copy.handleRunPython(req, w, body);
        }));
    srv->Start();
  }
  ~World() { Join(); }
  void Join() {
    std::vector<std::thread> js;
    {
      std::lock_guard<std::mutex> lk(mu);
      js.swap(jobs);
    }
    for (auto& t : js) t.join();
  }
  net::Response Post(json::Value body) {
    if (!body.contains("timestamp")) body["timestamp"] = svcsign::NowUnix();
    net::Request r;
    svcsign::SignRequest(r, "http://" + srv->Addr() + "/run-python", json::Compact(body.dump()), kBackendSecret);
    return net::Do(r);
  }
  json::Value Valid() const {
    return {{"user_id", "u1"},          {"session_id", "s1"},     {"request_id", "r1"},
            {"character_id", "c1"},     {"prompt", "say hello"}, {"gemini_api_key", "key-1"},
            {"gemini_base_url", gemini.URL()}};
  }
  // Runs one request to its end; the webhook body it delivered.
  json::Value RunJob(json::Value body) {
    auto r = Post(std::move(body));
    EXPECT_EQ(r.status, 202) << r.body;
    Join();
    auto hooks = backend.RequestsTo(kWebhookPath);
    EXPECT_FALSE(hooks.empty());
    if (hooks.empty()) return json::Value::object();
    const auto& last = hooks.back();
    EXPECT_EQ(last.Header("vux-Signature"), svcsign::Sign(last.body, kWebhookSecret));
    return json::Parse(last.body);
  }
};

class RunPythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new pyexectest::Service(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(svc_->ready) << svc_->daemon->Err(); }
  static pyexectest::Service* svc_;
};
pyexectest::Service* RunPythonTest::svc_ = nullptr;

TEST_F(RunPythonTest, RequestChecksInOrder) {
  World w(svc_->URL());
  struct C {
    std::vector<std::string> drop;
    json::Value set;
    int status;
    const char* error;
  };
  const std::vector<C> cases = {
      {{}, {{"prompt", 5}}, 400, "invalid JSON body"},
      {{"session_id"}, {{"user_id", "u.1"}}, 400, "user_id and session_id are required"},
      {{}, {{"user_id", "u.1"}}, 400, "user_id contains invalid characters"},
      {{"prompt", "request_id"}, {}, 400, "prompt is required"},
      {{}, {{"prompt", "  \n"}}, 400, "prompt is required"},
      {{"gemini_api_key"}, {}, 400, "gemini_api_key is required"},
      {{}, {{"gemini_base_url", "http://example.com"}}, 400,
       "gemini_base_url must be an absolute https:// URL (or http://localhost for development)"},
      {{"request_id"}, {}, 400, "request_id is required"},
      {{}, {{"egress_allowlist", std::vector<std::string>(33, "")}}, 400, "egress_allowlist exceeds 32 entries"},
      {{}, {{"egress_allowlist", {" https://x.example "}}}, 400,
       "egress_allowlist entry \"https://x.example\" is not a bare hostname"},
  };
  for (const auto& c : cases) {
    json::Value body = w.Valid();
    for (const auto& k : c.drop) body.erase(k);
    for (auto it = c.set.begin(); it != c.set.end(); ++it) body[it.key()] = it.value();
    SCOPED_TRACE(body.dump());
    auto r = w.Post(body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "{\"success\":false,\"error\":" + json::QuoteString(c.error) + "}\n");
  }
  // Missing settings refuse valid requests, and no job starts.
  World unconfigured("");
  auto r = unconfigured.Post(unconfigured.Valid());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"success\":false,\"error\":\"pyexec service not configured (PYEXEC_SERVICE_URL / PYEXEC_SHARED_SECRET)\"}\n");
  unconfigured.route.APIBaseURL.clear();
  unconfigured.Start();
  r = unconfigured.Post(unconfigured.Valid());
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("TOR_VAN_API_URL not configured"), std::string::npos);
  unconfigured.Join();
  EXPECT_EQ(unconfigured.gemini.Server().Count(), 0u);
  EXPECT_EQ(unconfigured.backend.Count(), 0u);
}

TEST_F(RunPythonTest, GeneratedCodeRunsInTheExecutionServiceAndIsReported) {
  World w(svc_->URL() + "//");
  w.gemini.Queue("", GeminiReply::Text("```python\nprint('hello')\n```"));
  auto body = w.Valid();
  body["egress_allowlist"] = {"API.example.com", ""};
  auto r = w.Post(body);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"accepted\":true,\"request_id\":\"r1\"}\n");
  w.Join();
  auto hooks = w.backend.RequestsTo(kWebhookPath);
  ASSERT_EQ(hooks.size(), 1u);
  auto hook = json::Parse(hooks[0].body);
  EXPECT_EQ(hooks[0].Header("vux-Signature"), svcsign::Sign(hooks[0].body, kWebhookSecret));
  // Keys in order; no stderr, error or reason.
  std::vector<std::string> keys;
  for (auto it = hook.begin(); it != hook.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "request_id", "user_id", "session_id", "character_id", "status",
                                            "generated_code", "stdout", "exit_code", "blocked", "timed_out",
                                            "timestamp"}));
  EXPECT_EQ(hook["kind"], "python");
  EXPECT_EQ(hook["status"], "completed");
  EXPECT_EQ(hook["generated_code"], "print('hello')");
  EXPECT_EQ(hook["stdout"], "hello\n");
  EXPECT_EQ(hook["exit_code"], 0);
  EXPECT_NEAR(hook["timestamp"].get<double>(), static_cast<double>(svcsign::NowUnix()), 5);
}

TEST_F(RunPythonTest, PreScanAndServiceOutcomes) {
  FakeServer pyexec;
  World w(pyexec.URL());
  // The pre-scan refuses without calling the execution service; the entry
  // reported is the first of the list that occurs.
  w.gemini.Queue("", GeminiReply::Text("x = eval('1')\nimport os\n"));
  auto blocked = w.RunJob(w.Valid());
  EXPECT_EQ(blocked["status"], "completed");
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_EQ(blocked["exit_code"], 3);
  EXPECT_EQ(blocked["blocked_reason"], "generated code contains a disallowed construct: \"import os\"");
  EXPECT_FALSE(blocked.contains("stdout"));
  EXPECT_EQ(blocked["timed_out"], false);
  EXPECT_EQ(pyexec.Count(), 0u);

  // What the call sends, and a refusal by the service.
  pyexec.On("POST", "/execute", Reply::JSON(401, "{\"success\":false,\"error\":\"invalid signature\"}\n"));
  w.backend.ClearRequests();
  w.gemini.Queue("", GeminiReply::Text("print(1)"));
  auto failed = w.RunJob(w.Valid());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"],
            "execution service error: pyexec service returned status 401: {\"success\":false,\"error\":\"invalid signature\"}");
  ASSERT_EQ(pyexec.Count(), 1u);
  auto sent = pyexec.Last();
  EXPECT_EQ(sent.Header("vux-Signature"), svcsign::Sign(sent.body, pyexectest::kSecret));
  EXPECT_EQ(sent.Header("Authorization"), "");  // plain http: no ID token
  auto req = json::Parse(sent.body);
  std::vector<std::string> keys;
  for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "request_id", "code", "egress_allowlist",
                                            "wall_clock_seconds", "memory_mb"}));
  EXPECT_TRUE(req["egress_allowlist"].is_null());
  EXPECT_EQ(req["wall_clock_seconds"], 0);
  EXPECT_EQ(req["memory_mb"], 0);

  // A refusal of code generation by the credits proxy carries its reason.
  w.backend.ClearRequests();
  w.gemini.Queue("", GeminiReply::CreditsExhausted(100, 0));
  auto nocredit = w.RunJob(w.Valid());
  EXPECT_EQ(nocredit["status"], "failed");
  EXPECT_EQ(nocredit["error"].get<std::string>().rfind("code generation failed: ", 0), 0u);
  EXPECT_EQ(nocredit["reason"].get<std::string>().rfind("AI_", 0), 0u) << nocredit.dump();
  EXPECT_EQ(nocredit["error"].get<std::string>().find("key-1"), std::string::npos);
}

TEST_F(RunPythonTest, IdTokenOverHttpsOnly) {
  FakeServer metadata;
  metadata.OnPrefix("GET", "/computeMetadata/", Reply::Text(200, "id-token-xyz\n"));
  testsupport::EnvGuard env;
  env.Set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.Port()));
  env.Unset("PYEXEC_ID_TOKEN");
  // Upper-case scheme: still https, so a token is fetched for the URL as
  // configured (the TLS call itself then fails here).
  const std::string url = "HTTPS://127.0.0.1:1/base";
  net::Request req;
  attachOIDCToken(Context::Background(), req, url);
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer id-token-xyz");
  auto asked = metadata.Last();
  EXPECT_EQ(asked.path, "/computeMetadata/v1/instance/service-accounts/default/identity");
  EXPECT_EQ(asked.Query("audience"), url);
  EXPECT_EQ(asked.Header("Metadata-Flavor"), "Google");

  World w(url);
  w.gemini.Queue("", GeminiReply::Text("print(1)"));
  metadata.ClearRequests();
  auto hook = w.RunJob(w.Valid());
  EXPECT_EQ(metadata.Count(), 1u);
  EXPECT_EQ(hook["status"], "failed");

  // A token given in the environment is used as it is; a metadata failure
  // fails the call.
  {
    testsupport::EnvGuard given;
    given.Set("PYEXEC_ID_TOKEN", "  given-token ");
    net::Request r2;
    metadata.ClearRequests();
    attachOIDCToken(Context::Background(), r2, url);
    EXPECT_EQ(r2.headers.Get("Authorization"), "Bearer given-token");
    EXPECT_EQ(metadata.Count(), 0u);
  }
  metadata.OnPrefix("GET", "/computeMetadata/", Reply::Text(404, "no such account"));
  w.backend.ClearRequests();
  w.gemini.Queue("", GeminiReply::Text("print(1)"));
  auto noToken = w.RunJob(w.Valid());
  EXPECT_EQ(noToken["error"], "execution service error: oidc token: metadata server returned status 404: no such account");
}

TEST_F(RunPythonTest, WebhookIsTriedThreeTimes) {
  World w(svc_->URL());
  w.backend.On("POST", kWebhookPath, Reply::JSON(500, "{}"));
  w.gemini.Queue("", GeminiReply::Text("print('x')"));
  w.RunJob(w.Valid());
  auto hooks = w.backend.RequestsTo(kWebhookPath);
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].body, hooks[2].body);  // the same bytes every time
}

}  // namespace
}  // namespace vux::artifactsvc
