// A real S3-compatible object store for tests: the s3rver package from
// tools/s3rver, on 127.0.0.1 with a free port, one bucket, its files in a
// private temporary directory removed with it. s3rver checks no signatures,
// so clients reach it only through a verifying front (S3Front) that checks
// SigV4 signatures and payload hashes as the production store does; the
// read-back helpers go to s3rver directly.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "support/s3front.h"

namespace vux::testsupport {

class S3Store {
 public:
  explicit S3Store(std::string bucket = "media-bucket");
  ~S3Store();
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  // The key pair the front accepts.
  static constexpr const char* kAccessKeyID = "S3RVER";
  static constexpr const char* kSecretAccessKey = "S3RVER";

  // "http://127.0.0.1:PORT" of the verifying front: the endpoint for clients.
  std::string url() const;
  // The front, with what it saw and refused.
  const S3Front& Front() const { return *front_; }
  // Another verifying front before the same store, listening at listen
  // ("127.0.0.1:0": any free port) and serving it below pathPrefix.
  // Throws when it cannot listen there.
  std::unique_ptr<S3Front> NewFront(const std::string& listen, const std::string& pathPrefix) const;
  const std::string& bucket() const { return bucket_; }
  // GET of a raw path ("/bucket/key") from s3rver itself, sent exactly as
  // written.
  std::string get(const std::string& rawPath, int* status = nullptr) const;
  // The Content-Type the store keeps for a raw path.
  std::string contentType(const std::string& rawPath) const;
  // The object's bytes (status in *status when given).
  std::string object(const std::string& key, int* status = nullptr) const;

 private:
  std::string bucket_;
  base::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<base::Child> child_;
  std::unique_ptr<S3Front> front_;
  // "http://127.0.0.1:PORT" of s3rver itself.
  std::string direct() const;
};

}  // namespace vux::testsupport
