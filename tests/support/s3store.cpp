/*
 * Runs s3rver as a child process for the lifetime of one object and puts a verifying front before
 * it. The constructor picks a port, starts the child and polls the bucket until it answers 200,
 * then builds the front that forwards to direct(). url() gives out the front's address, while
 * get(), contentType() and object() go round it to the child's own port.
 */
#include "support/s3store.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/osenv.h"
#include "net/net.h"
#include "support/daemon.h"

namespace vux::testsupport {

using namespace std::chrono_literals;

S3Store::S3Store(std::string bucket) : bucket_(std::move(bucket)), dir_("vux-s3-*") {
  std::string bin = base::Getenv("VUX_SOURCE_DIR") + "/tools/s3rver/node_modules/.bin/s3rver";
  // A store that ends before it answers lost its port to another process:
  // it starts again on a new one. Many stores starting at once on a busy
  // machine take seconds each, so the wait is long.
  bool up = false;
  std::string why;
  // Each attempt takes a new port and has its own 90 seconds. The deadline is looked at only
  // between requests, so the last request can add its 10 seconds.
  for (int attempt = 0; attempt < 3 && !up; attempt++) {
    port_ = FreePort();
    base::StartOptions o;
    o.argv = {bin, "--directory", dir_.path(), "--address", "127.0.0.1", "--port", std::to_string(port_),
              "--configure-bucket", bucket_, "--silent"};
    o.stdout_mode = base::Stdio::kNull;
    o.stderr_mode = base::Stdio::kNull;
    child_ = std::make_unique<base::Child>(base::Start(o));
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!up && std::chrono::steady_clock::now() < until) {
      if (std::optional<base::RunResult> ended = child_->TryWait()) {
        why = fmt::format("s3rver ended (exit {}, signal {})", ended->exit_code, ended->signal);
        break;
      }
      try {
        // The bucket answers once the store has configured it.
        net::Request req;
        req.url = direct() + "/" + bucket_;
        req.sink = net::Sink::Whole();
        req.timeout = 10s;
        up = net::Do(req).status == 200;
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (!up) std::this_thread::sleep_for(50ms);
    }
  }
  // ADD_FAILURE marks the test as failed without leaving the constructor, so front_ is still built
  // and url() has something to point at.
  if (!up) ADD_FAILURE() << "s3rver did not start (" << bin << "): " << why;
  S3Front::Options f;
  f.upstream = direct();
  f.accessKeyID = kAccessKeyID;
  f.secretAccessKey = kSecretAccessKey;
  front_ = std::make_unique<S3Front>(std::move(f));
}

S3Store::~S3Store() {
  // The server doesn't end by itself, so Wait without Kill would block. This body runs before the
  // members are destroyed, so the child is gone before dir_ goes.
  if (child_) {
    child_->Kill();
    child_->Wait();
  }
}

std::string S3Store::url() const { return front_->url(); }

std::unique_ptr<S3Front> S3Store::NewFront(const std::string& listen, const std::string& pathPrefix) const {
  S3Front::Options f;
  f.upstream = direct();
  f.accessKeyID = kAccessKeyID;
  f.secretAccessKey = kSecretAccessKey;
  f.listen = listen;
  f.pathPrefix = pathPrefix;
  return std::make_unique<S3Front>(std::move(f));
}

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

// The key goes into the path unescaped, so a key that needs percent-encoding must come already
// encoded.
std::string S3Store::object(const std::string& key, int* status) const { return get("/" + bucket_ + "/" + key, status); }

}  // namespace vux::testsupport
