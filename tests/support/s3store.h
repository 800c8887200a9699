// A real S3-compatible object store for tests: the s3rver package from
// tools/s3rver, on 127.0.0.1 with a free port, one bucket, its files in a
// private temporary directory removed with it.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace vux::testsupport {

class S3Store {
 public:
  explicit S3Store(std::string bucket = "media-bucket");
  ~S3Store();
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  const std::string& bucket() const { return bucket_; }
  // GET of a raw path ("/bucket/key"), sent exactly as written.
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
};

}  // namespace vux::testsupport
