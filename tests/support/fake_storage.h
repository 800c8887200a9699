// The upload side of the fake platform: the handshakes (presigned single
// uploads, the image pipeline, multipart create/sign/complete/abort,
// derivatives) and the object storage those presigned URLs point at, served
// by the same FakeServer under /storage/.
//
// Storage PUTs stream their bodies (never recorded by the FakeServer), keep
// the bytes in memory (or only count them, for benchmarks), answer with an
// ETag, and can be told per PUT to fail with a status, stall, reset the
// connection or leave the ETag out. A multipart completion checks every
// part's ETag and joins the parts in order, so an object's SHA-256 tells
// whether the upload was byte-exact.
//
// Presigned URLs carry the signature kSignature in their query: tests assert
// that it never shows up in anything the program prints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_server.h"

namespace vux::testsupport {

struct FakeMedia;

// One stored object: a whole-object PUT, or the parts of a multipart upload
// joined at its completion.
struct FakeObject {
  std::string key;          // storage path (the platform's filePath)
  int64_t size = 0;
  std::string sha256;       // of the bytes (empty when bytes are not kept)
  std::string bytes;        // when bytes are kept
  std::string contentType;  // of the PUT (of the parts for a multipart upload)
  int64_t parts = 0;        // 0 for a whole-object PUT
};

// One upload the platform handed out, with what the program said about it.
struct FakeUpload {
  std::string kind;  // "single", "v2", "multipart", "derivative"
  std::string uploadId;
  std::string mediaId;
  std::string filePath;
  std::string albumId;
  json::Value request;     // the URL or create request body
  json::Value completion;  // the completion body (null until completed)
  bool completed = false;
  bool aborted = false;
};

// What one storage PUT is about.
struct StoragePut {
  std::string key;
  std::string uploadId;    // "" for a whole-object PUT
  int64_t partNumber = 0;  // 0 for a whole-object PUT
  int attempt = 0;         // 1 for the first PUT of this key (and part)
};

// What the storage does with one PUT (the default: store it).
struct StorageFault {
  int status = 0;        // answer this status after reading the body
  bool reset = false;    // reset the connection before reading anything
  int stallMs = 0;       // wait before reading the body; -1 = until the client leaves
  bool noETag = false;   // store it but answer 200 without an ETag
};
using StorageFaultFunc = std::function<StorageFault(const StoragePut&)>;

class FakeStorage {
 public:
  static constexpr const char* kSignature = "SIG-SECRET-4b1d9e";

  // Hooks into the platform it belongs to: route registration, album
  // creation by name, and the library list that completed uploads join.
  struct Hooks {
    std::function<void(const std::string& method, const std::string& pattern,
                       std::function<Reply(const RecordedRequest&, const std::map<std::string, std::string>&)>)>
        route;  // a fakeplatform::RouteAdder
    std::function<std::string(const std::string& name)> createAlbum;
    std::function<void(FakeMedia m)> addMedia;
  };

  FakeStorage(FakeServer& server, Hooks hooks);
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  // A presigned URL for a whole object (partNumber 0) or one part.
  std::string PresignedURL(const std::string& key, const std::string& uploadId = "", int64_t partNumber = 0) const;

  void SetFault(StorageFaultFunc f);
  // Keep the bytes of stored objects (default) or only count them.
  void SetKeepBytes(bool keep);
  // Extra headers the single upload's URL answer names.
  void SetPresignHeaders(std::map<std::string, std::string> headers);
  // The mode derivatives/create answers: "single" (default), "multipart",
  // or anything else.
  void SetDerivativeMode(std::string mode);
  // A multipart upload the storage no longer knows: its parts answer 404.
  void ForgetMultipart(const std::string& uploadId);

  // A storage front end of its own (a benchmark's plain socket reader):
  // presigned URLs point at base instead of this server, and the front end
  // hands over every body it read, counted and not kept, as the request
  // target and the byte count; the answer is the status and the ETag.
  void SetURLBase(std::string base);
  struct Accepted {
    int status = 200;
    std::string etag;  // "" unless stored
  };
  Accepted Accept(const std::string& target, int64_t size);

  std::optional<FakeObject> Object(const std::string& key) const;
  std::vector<FakeObject> Objects() const;
  std::vector<FakeUpload> Uploads() const;
  std::optional<FakeUpload> UploadOf(const std::string& mediaId) const;
  std::vector<StoragePut> Puts() const;
  // The most storage PUTs that were in flight at once.
  int MaxInFlight() const;
  void ResetCounters();
  // Bytes received by the storage in all.
  int64_t BytesReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::testsupport
