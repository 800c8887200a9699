// The platform's managed-workflow endpoints for tests, added to a
// FakePlatform's server: the signed program fetch, the signed run webhook
// (log batches and status reports, with signatures and timestamps checked),
// the artifact upload address and completion (bearer run token), and a
// storage endpoint for the presigned PUT that streams the body without
// keeping it.
//
// Failures are scripted per kind of call: each call takes the next status
// of its script and answers 200 once the script is used up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_platform.h"

namespace vux::testsupport {

// One stored artifact upload.
struct FakeStoredObject {
  std::string key;
  std::string contentType;      // Content-Type of the PUT
  std::string contentLength;    // Content-Length of the PUT as sent
  std::string authorization;    // Authorization of the PUT ("" when none)
  int64_t bytes = 0;            // body bytes received
  std::string sha256;           // of the body
};

// A shipped log line as received.
struct FakeLogLine {
  int64_t seq = 0;
  std::string stream;
  std::string chunk;
};

class FakeWorkflows {
 public:
  explicit FakeWorkflows(FakePlatform& p);
  ~FakeWorkflows();
  FakeWorkflows(const FakeWorkflows&) = delete;
  FakeWorkflows& operator=(const FakeWorkflows&) = delete;

  static constexpr const char* kSecret = "callback-secret-1";
  static constexpr const char* kRunToken = "run-token-1";

  // The program served for a run id (as decoded from the path).
  void SetCode(const std::string& runID, const std::string& code);
  // Replaces the fetch reply (after the signature check).
  void SetCodeReply(Reply r);
  // Statuses for the next webhook calls of a kind ("log" or "status").
  void FailWebhook(const std::string& kind, std::vector<int> statuses);

  // Every program fetch received (signature checked or not).
  std::vector<RecordedRequest> CodeRequests() const;
  // Every webhook call received, delivered or refused.
  std::vector<RecordedRequest> WebhookRequests() const;
  // Signed, fresh webhook bodies of a kind that were answered 2xx.
  std::vector<vux::json::Value> Delivered(const std::string& kind) const;
  // The lines of the delivered log batches, in arrival order.
  std::vector<FakeLogLine> Lines() const;
  // Requests whose signature or timestamp did not check out.
  int BadSignatures() const;

  // ---- artifacts
  // Replaces the upload-url or complete reply ("upload-url", "complete").
  void SetArtifactReply(const std::string& step, Reply r);
  // The status the storage PUT answers (with a short text body).
  void SetStorageStatus(int status);
  std::vector<RecordedRequest> ArtifactRequests(const std::string& step) const;
  std::vector<FakeStoredObject> Stored() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex HMAC-SHA-256 (the signature of the signed calls).
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

}  // namespace vux::testsupport
