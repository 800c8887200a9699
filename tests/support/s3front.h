// A verifying front for the test object store: it checks every request the
// way the production store does before any byte reaches the store behind it,
// and answers a refusal with the production store's own error XML.
//
// Checked, in this order: an Authorization header of Signature Version 4
// (AccessDenied, InvalidArgument, AuthorizationHeaderMalformed), the access
// key (InvalidAccessKeyId), the request date and its distance from the clock
// (AccessDenied, RequestTimeTooSkewed), the x-amz-content-sha256 header
// (InvalidRequest, InvalidArgument), that host and every x-amz-* header are
// signed (AccessDenied), the signature recomputed from the canonical request
// as received (SignatureDoesNotMatch), and last the SHA-256 of the body as
// received against x-amz-content-sha256 (XAmzContentSHA256Mismatch).
// "UNSIGNED-PAYLOAD" is accepted as the production store accepts it.
//
// A request that passes is sent on to the store behind, without its
// Authorization header, and the store's answer comes back unchanged.
// Every request is recorded with the front's verdict.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpd/httpd.h"

namespace vux::testsupport {

class S3Front {
 public:
  struct Options {
    std::string upstream;  // "http://127.0.0.1:PORT" of the store behind
    std::string accessKeyID;
    std::string secretAccessKey;
    std::string region = "auto";
    std::string service = "s3";
    // The largest distance between the request's date and the clock.
    std::chrono::seconds maxSkew{15 * 60};
    // The clock (tests of published examples set a fixed one).
    std::function<std::chrono::system_clock::time_point()> now;
    // Where the front listens.
    std::string listen = "127.0.0.1:0";
    // A path under which the front serves the store, as a store mounted
    // below a path does: requests are verified as they arrive (the prefix
    // is part of the signed path) and reach the store behind without it;
    // a request outside the prefix is refused (NoSuchBucket).
    std::string pathPrefix;
  };

  // One request as the front saw it.
  struct Seen {
    std::string method;
    std::string target;          // as sent
    httpd::Headers headers;
    std::string bodySHA256;      // of the body received
    size_t size = 0;             // bytes received
    std::string refusal;         // the error code of a refusal, "" when passed on
    int status = 0;              // the answer given
  };

  explicit S3Front(Options o);
  ~S3Front();
  S3Front(const S3Front&) = delete;
  S3Front& operator=(const S3Front&) = delete;

  // "http://127.0.0.1:PORT" (the path prefix not included)
  std::string url() const;
  std::vector<Seen> Requests() const;
  // The requests the front refused.
  std::vector<Seen> Refused() const;
  // Fails the running test once for each request refused among Requests()
  // from index `from` on, naming it and the refusal. Returns how many
  // requests were seen: the `from` of a later check that skips these.
  size_t ExpectNoneRefused(size_t from = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::testsupport
