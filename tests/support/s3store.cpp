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
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    try {
      net::Request req;
      req.url = direct() + "/";
      req.sink = net::Sink::Whole();
      up = net::Do(req).status > 0;
    } catch (const std::exception&) {
    }
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) ADD_FAILURE() << "s3rver did not start (" << bin << ")";
  S3Front::Options f;
  f.upstream = direct();
  f.accessKeyID = kAccessKeyID;
  f.secretAccessKey = kSecretAccessKey;
  front_ = std::make_unique<S3Front>(std::move(f));
}

S3Store::~S3Store() {
  if (child_) {
    child_->Kill();
    child_->Wait();
  }
}

std::string S3Store::url() const { return front_->url(); }

std::string S3Store::direct() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string S3Store::get(const std::string& rawPath, int* status) const {
  net::Request req;
  req.url = direct() + rawPath;
  req.path_as_is = true;
  req.sink = net::Sink::Whole();
  net::Response r = net::Do(req);
  if (status) *status = r.status;
  return r.body;
}

std::string S3Store::contentType(const std::string& rawPath) const {
  net::Request req;
  req.method = "HEAD";
  req.url = direct() + rawPath;
  req.path_as_is = true;
  req.sink = net::Sink::Discard();
  return net::Do(req).headers.Get("Content-Type");
}

std::string S3Store::object(const std::string& key, int* status) const { return get("/" + bucket_ + "/" + key, status); }

}  // namespace vux::testsupport
