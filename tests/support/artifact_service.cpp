#include "support/artifact_service.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "svcsign/svcsign.h"
#include "support/media.h"

namespace vux::testsupport {

namespace {

// Listening on port 0 lets the system choose; the server closes on return, which frees the number
// for the service.
int freePort() {
  httpd::Server s([](httpd::Request&, httpd::ResponseWriter&) {});
  s.Listen("127.0.0.1:0");
  return s.Port();
}

// The kind must be longer than the 6 characters of "_claim", so "image_claim" counts and a bare
// "_claim" does not.
bool isClaim(const json::Value& v) {
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) return false;
  const std::string k = v["kind"].get<std::string>();
  return k.size() > 6 && k.compare(k.size() - 6, 6, "_claim") == 0;
}

}  // namespace

ArtifactService::ArtifactService(Options o)
    : grant_(std::make_shared<std::function<bool(const json::Value&)>>([](const json::Value&) { return true; })) {
  // The handler holds the shared pointer and looks through it at each claim, so a function set
  // later by ClaimWith takes effect without registering the route again.
  auto grant = grant_;
  backend_.OnDynamic("POST", kWebhookPath, [grant](const RecordedRequest& r) {
    json::Value v = json::Parse(r.body);
    if (isClaim(v)) return Reply::JSON(200, (*grant)(v) ? R"({"claimed":true})" : R"({"claimed":false})");
    return Reply::JSON(200, "{}");
  });
  box_.SetEnv("TOR_VAN_WEBHOOK_SHARED_SECRET", kSecret);
  box_.SetEnv("R2_ACCOUNT_ID", "acct");
  box_.SetEnv("R2_ACCESS_KEY_ID", S3Store::kAccessKeyID);
  box_.SetEnv("R2_SECRET_ACCESS_KEY", S3Store::kSecretAccessKey);
  box_.SetEnv("R2_BUCKET_NAME", "media-bucket");
  if (!o.storeListen.empty() || !o.storePrefix.empty()) {
    // Either option alone is enough for a front: a prefix without an address gets any free port.
    front_ = store_.NewFront(o.storeListen.empty() ? "127.0.0.1:0" : o.storeListen, o.storePrefix);
    box_.SetEnv("R2_ENDPOINT", front_->url() + o.storePrefix);
  } else {
    box_.SetEnv("R2_ENDPOINT", store_.url());
  }
  box_.SetEnv("TMPDIR", tmp_.path());
  box_.SetEnv("ARTIFACT_MEDIA_HOSTS", "127.0.0.1");
  box_.SetEnv("ARTIFACT_MEDIA_ALLOW_HTTP", "1");
  box_.SetEnv("ARTIFACT_MEDIA_ALLOW_LOOPBACK", "1");
  box_.SetEnv("TOR_VAN_API_URL", o.backendURL ? backend_.URL() : "");
  // Without the flag the service looks for $FFMPEG, then the search path:
  // a missing $FFMPEG leaves it without ffmpeg.
  box_.SetEnv("FFMPEG", o.ffmpeg ? "" : "/no/such/ffmpeg");
  // Applied after the settings above, so a test can override any of them, and before the launch,
  // so the process sees the result.
  for (const auto& [k, v] : o.env) box_.SetEnv(k, v);
  const int port = freePort();
  std::vector<std::string> args = {"serve", "artifact-service", "--port", std::to_string(port)};
  if (o.ffmpeg) {
    args.push_back("--ffmpeg");
    args.push_back(base::LookPath(media::FFmpeg()));
  }
  daemon_ = std::make_unique<Daemon>(box_, args);
  url_ = fmt::format("http://127.0.0.1:{}", port);
  // ADD_FAILURE, because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  if (!daemon_->WaitErr(R"(\[artifact-service\] listening on)")) ADD_FAILURE() << daemon_->Err();
}

ArtifactService::~ArtifactService() {
  // Stopped first, so that no request can reach the store after the check below.
  if (daemon_) daemon_->Stop();
  // No test here means to send the store anything it would refuse.
  store_.Front().ExpectNoneRefused();
  if (front_) front_->ExpectNoneRefused();
}

void ArtifactService::Serve(const std::string& path, const std::string& bytes, const std::string& contentType) {
  Reply r = Reply::Text(200, bytes);
  // Drops the content type that Reply::Text may bring along, so an empty contentType really sends
  // none.
  r.headers.clear();
  if (!contentType.empty()) r.Header("Content-Type", contentType);
  media_.On("GET", path, r);
}

net::Response ArtifactService::Post(const std::string& path, json::Value body) const {
  // Added before the body is turned into text, so the signature covers it. A timestamp given by
  // the test is kept, which allows old or odd ones.
  if (body.is_object() && !body.contains("timestamp")) body["timestamp"] = svcsign::NowUnix();
  const std::string text = json::Marshal(body);
  net::Request req;
  req.method = "POST";
  req.url = url_ + path;
  // Signs the very string that is sent; marshalling the body a second time could give other bytes
  // and break the signature.
  req.headers.Add("vux-Signature", svcsign::Sign(text, kSecret));
  req.headers.Add("Content-Type", "application/json");
  req.body = net::Body::String(text);
  req.timeout = std::chrono::seconds(120);
  req.sink = net::Sink::Whole();
  return net::Do(std::move(req));
}

void ArtifactService::ClaimWith(std::function<bool(const json::Value&)> grant) { *grant_ = std::move(grant); }

std::vector<json::Value> ArtifactService::received(bool claims) const {
  std::vector<json::Value> out;
  for (const RecordedRequest& r : backend_.RequestsTo(kWebhookPath)) {
    // Every recorded body is verified, whichever kind was asked for, so a badly signed claim also
    // fails a test that reads just the webhooks.
    EXPECT_TRUE(svcsign::Verify(r.Header("vux-Signature"), r.body, kSecret)) << r.body;
    json::Value v = json::Parse(r.body);
    if (isClaim(v) == claims) out.push_back(v);
  }
  return out;
}

std::vector<json::Value> ArtifactService::Claims() const { return received(true); }
std::vector<json::Value> ArtifactService::Webhooks() const { return received(false); }

// Polls every 50 ms. n is the total since the service started, not the number of new ones, and
// claims are not counted.
bool ArtifactService::WaitWebhooks(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Webhooks().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last look, for a webhook that arrived during the final sleep.
  return Webhooks().size() >= n;
}

std::string ArtifactService::Object(const std::string& key, int* status) const {
  // The bucket must match R2_BUCKET_NAME above; key has no leading slash, so "a/b.png" is read
  // from "/media-bucket/a/b.png".
  return store_.get("/media-bucket/" + key, status);
}

}  // namespace vux::testsupport
