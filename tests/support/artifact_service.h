// The artifact service as a real `vux serve artifact-service` process on
// 127.0.0.1, wired to a real S3-compatible store (S3Store), a scripted
// backend for execution claims and result webhooks, and a local media
// server whose sources the service may fetch over plain http.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_server.h"
#include "support/s3store.h"

namespace vux::testsupport {

class ArtifactService {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // on top of the fixture's own
    bool backendURL = true;                  // set TOR_VAN_API_URL
    bool ffmpeg = true;                      // pass the test ffmpeg
    // When either is set, the service reaches the store through a front of
    // its own listening at storeListen ("" = any free port) and serving the
    // store below storePrefix, and R2_ENDPOINT names both
    // ("http://127.0.0.1:80/pfx").
    std::string storeListen;
    std::string storePrefix;
  };
  ArtifactService() : ArtifactService(Options{}) {}
  explicit ArtifactService(Options o);
  ~ArtifactService();

  static constexpr const char* kSecret = "artifact-hook-secret";
  static constexpr const char* kWebhookPath = "/api/webhook/playground/artifacts";

  std::string URL() const { return url_; }
  S3Store& Store() { return store_; }
  // The front the service reaches the store through.
  const S3Front& StoreFront() const { return front_ ? *front_ : store_.Front(); }
  FakeServer& Backend() { return backend_; }
  FakeServer& Media() { return media_; }
  // http://127.0.0.1:PORT of the media server.
  std::string MediaURL(const std::string& path) const { return media_.URL() + path; }
  // Serves bytes at path with the content type ("" = none sent).
  void Serve(const std::string& path, const std::string& bytes, const std::string& contentType = "");

  // A signed POST; body gets "timestamp" = now when it has none.
  net::Response Post(const std::string& path, json::Value body) const;

  // How the backend answers claims (default: every claim granted).
  void ClaimWith(std::function<bool(const json::Value&)> grant);
  // Signed bodies the backend received, parsed: claims (kind ending in
  // "_claim") and webhooks. A body with a bad signature fails the test.
  std::vector<json::Value> Claims() const;
  std::vector<json::Value> Webhooks() const;
  bool WaitWebhooks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Stops the service with SIGTERM and waits for it to end.
  void Stop() { daemon_->Stop(); }
  std::string Log() { return daemon_->Err(); }
  bool WaitLog(const std::string& pattern) { return daemon_->WaitErr(pattern); }
  // The object's bytes from the store by key.
  std::string Object(const std::string& key, int* status = nullptr) const;

 private:
  std::vector<json::Value> received(bool claims) const;

  S3Store store_;
  std::unique_ptr<S3Front> front_;
  // The service's temporary folder, which it sweeps at start.
  base::TempDir tmp_{"vux-artsvc-tmp-*"};
  FakeServer backend_;
  FakeServer media_;
  BlackBox box_;
  std::unique_ptr<Daemon> daemon_;
  std::string url_;
  std::shared_ptr<std::function<bool(const json::Value&)>> grant_;
};

}  // namespace vux::testsupport
