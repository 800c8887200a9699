// A real S3-compatible object store (s3rver, installed under tools/ by the
// dependency script) on 127.0.0.1 with one bucket, "media-bucket", and the
// credentials S3RVER / S3RVER; objects are read back with plain GETs.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace vux::testsupport {

class S3Store {
 public:
  S3Store();
  ~S3Store();
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  std::string url() const;
  // GET of a raw (already escaped) path such as "/media-bucket/key".
  std::string get(const std::string& rawPath, int* status = nullptr) const;
  // The Content-Type the store keeps for the object.
  std::string contentType(const std::string& rawPath) const;

 private:
  base::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<base::Child> child_;
};

}  // namespace vux::testsupport
