// The real `vux studio` process on a free loopback port, against the fake
// platform (a logged-in user whose account endpoint knows two browser
// sessions), with a paired session token and small HTTP helpers. Header
// only: the suites that use it link vux_net.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_platform.h"

namespace vux::testsupport::studio {

// Platform's replies spell the id and both addresses out again inside their JSON, and Start()
// matches the address in the server's log line, so a change here must be made there too.
inline constexpr const char* kOwnID = "u-own";
inline constexpr const char* kOwnEmail = "own@example.com";
inline constexpr const char* kBrowser = "browser-session-own";
inline constexpr const char* kOtherBrowser = "browser-session-other";

// The zeroed sin_port makes the kernel choose a port, and getsockname reads back which one. The
// socket is closed before returning so that the server can bind the port itself.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The platform with a logged-in user and its account endpoint, which knows
// two browser sessions.
struct Platform {
  FakePlatform p;
  Platform() {
    p.Route("GET", "/api/cli-tokens/whoami", [](const auto&, const auto&) {
      return Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com","name":"Own"},"auth_method":"pat","scopes":[]})");
    });
    // The answer depends on the bearer token: each browser session gets its own user, and any
    // other value, a missing header included, gets 401.
    p.Server().OnDynamic("GET", "/api/auth/user/account", [](const RecordedRequest& r) {
      std::string auth = r.Header("Authorization");
      if (auth == std::string("Bearer ") + kBrowser)
        return Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com"},"plan":"pro"})");
      if (auth == std::string("Bearer ") + kOtherBrowser)
        return Reply::JSON(200, R"({"user":{"id":"u-other","email":"other@example.com"}})");
      return Reply::JSON(401, R"({"error":"invalid session"})");
    });
  }
  size_t AccountCalls() { return p.Server().Count("/api/auth/user/account"); }
};

// Construction only prepares the home folder and environment; Start() must run before the first
// request. The daemon is declared after the platform and the box, so it is destroyed before them.
struct Studio {
  Platform plat;
  BlackBox box;
  int port = freePort();
  std::unique_ptr<Daemon> d;
  std::string token;

  Studio() {
    plat.p.UseWith(box);
    box.SetEnv("GEMINI_API_KEY", "test-gemini-key");
    // Setting the variable creates nothing, so the directory is made below, before the daemon
    // starts.
    box.SetEnv("TMPDIR", base::filepath::Join(box.Home(), "tmp"));
    base::MkdirAll(base::filepath::Join(box.Home(), "tmp"), 0700);
    base::MkdirAll(base::filepath::Join(box.Home(), "Movies"), 0755);
  }
  ~Studio() { Stop(); }
  std::string Projects() const { return base::filepath::Join(box.Home(), ".vux", "studio", "snipwright-projects"); }
  std::string Sources() const { return base::filepath::Join(box.Home(), ".vux", "studio", "sources"); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // The port is fixed at construction, so a second Start() serves the same URLs. Waiting for the
  // log line keeps requests from coming too early and also checks which account was recognised. A
  // failed ASSERT_TRUE returns from this function only, and the calling test goes on unless it
  // checks for fatal failures.
  void Start(std::vector<std::string> extra = {}, int stopSignal = SIGINT) {
    std::vector<std::string> args = {"studio", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    d = std::make_unique<Daemon>(box, args, stopSignal);
    ASSERT_TRUE(d->WaitErr(R"(\[studio\] listening on http://127\.0\.0\.1:\d+ \(account own@example\.com\))"))
        << d->Err();
  }
  void Stop() {
    if (d) d->Stop();
  }

  // With auth on, the first call may send a pairing request of its own through Token(). The
  // caller's headers are set after the bearer token, and JSON is the content type only when there
  // is a body and the caller named no type.
  net::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) {
    net::Request req;
    req.method = method;
    req.url = URL(path);
    if (auth) req.headers.Set("Authorization", "Bearer " + Token());
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    if (!body.empty()) {
      req.body = net::Body::String(body);
      if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
    }
    req.timeout = std::chrono::seconds(60);
    return net::Do(std::move(req));
  }
  // Passing auth as false matters to Token(), which pairs through this method: with it on, the two
  // would call each other without end.
  net::Response Raw(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do(method, path, "", std::move(headers), false);
  }
  // Pairs on first use and keeps the token for later calls. A test that assigns token beforehand
  // skips the pairing.
  std::string Token() {
    if (token.empty()) {
      auto r = Raw("POST", "/pair", {{"Authorization", std::string("Bearer ") + kBrowser}});
      EXPECT_EQ(r.status, 200) << r.body;
      token = json::Parse(r.body)["token"].get<std::string>();
    }
    return token;
  }
  json::Value JSON(const net::Response& r) { return json::Parse(r.body); }
  std::string Err(const net::Response& r) { return JSON(r)["error"].get<std::string>(); }
};

}  // namespace vux::testsupport::studio
