#include "support/s3store.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/osenv.h"
#include "httpd/httpd.h"
#include "net/net.h"

namespace vux::testsupport {

using namespace std::chrono_literals;

S3Store::S3Store(std::string bucket) : bucket_(std::move(bucket)), dir_("vux-s3-*") {
  std::string bin = base::Getenv("VUX_SOURCE_DIR") + "/tools/s3rver/node_modules/.bin/s3rver";
  httpd::Server probe([](httpd::Request&, httpd::ResponseWriter&) {});
  probe.Listen("127.0.0.1:0");
  port_ = probe.Port();
  probe.Shutdown();
  base::StartOptions o;
  o.argv = {bin, "--directory", dir_.path(), "--address", "127.0.0.1", "--port", std::to_string(port_),
            "--configure-bucket", bucket_, "--silent"};
  o.stdout_mode = base::Stdio::kNull;
  o.stderr_mode = base::Stdio::kNull;
  child_ = std::make_unique<base::Child>(base::Start(o));
  for (int i = 0; i < 200; i++) {
    try {
      net::Request req;
      req.url = url() + "/";
      req.sink = net::Sink::Whole();
      if (net::Do(req).status > 0) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "s3rver did not start (" << bin << ")";
}

S3Store::~S3Store() {
  if (child_) {
    child_->Kill();
    child_->Wait();
  }
}

std::string S3Store::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string S3Store::get(const std::string& rawPath, int* status) const {
  net::Request req;
  req.url = url() + rawPath;
  req.path_as_is = true;
  req.sink = net::Sink::Whole();
  net::Response r = net::Do(req);
  if (status) *status = r.status;
  return r.body;
}

std::string S3Store::contentType(const std::string& rawPath) const {
  net::Request req;
  req.method = "HEAD";
  req.url = url() + rawPath;
  req.path_as_is = true;
  req.sink = net::Sink::Discard();
  return net::Do(req).headers.Get("Content-Type");
}

std::string S3Store::object(const std::string& key, int* status) const { return get("/" + bucket_ + "/" + key, status); }

}  // namespace vux::testsupport
