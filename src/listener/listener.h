// A receiver for signed webhook deliveries: a small HTTP server that accepts
// only recent POSTs whose HMAC-SHA-256 signature verifies under a shared
// secret, and hands each one to a callback.
//
// Signature scheme: X-vux-Timestamp (Unix seconds, decimal), X-vux-Signature
// (lower-case hex HMAC-SHA-256 of "<timestamp>.<body>", optionally prefixed
// "sha256="), X-vux-Event (the event name) and optionally X-vux-Event-Id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vux::httpd {
class Server;
class Request;
class ResponseWriter;
}  // namespace vux::httpd

namespace vux::listener {

// One verified delivery.
struct Event {
  std::string Name;       // the event header
  std::string ID;         // the event id header, possibly empty
  int64_t Timestamp = 0;  // Unix seconds from the timestamp header
  std::string Body;       // the raw body as received
};

using Handler = std::function<void(const Event&)>;
using InvalidHandler = std::function<void(const std::string& reason, int status)>;

// The largest body read; a longer delivery cannot verify.
inline constexpr size_t kMaxBodyBytes = 8 << 20;

// The expected signature: lower-case hex HMAC-SHA-256 of timestamp "." body.
std::string computeHMAC(std::string_view timestamp, std::string_view body, std::string_view secret);

// The printers of a command that listens: PrintEvent writes the event's
// JSON object re-indented (keys sorted) on standard output after an
// "[vux] <name> id=<id> ts=<timestamp>" line on standard error, or, when the
// body is no JSON object, the body as it came; with bodyOnly just the body
// and a line break. PrintRejection writes "[vux] rejected delivery: <reason>
// (status=<status>)" on standard error.
void PrintEvent(const Event& ev, bool bodyOnly);
void PrintRejection(const std::string& reason, int status);

class Server {
 public:
  std::string Path;                              // default "/hook"
  std::string SigningSecret;                     // required
  std::chrono::nanoseconds ReplayTolerance{0};   // default 5 minutes
  listener::Handler Handler;                     // required
  InvalidHandler OnInvalid;                      // optional: every refused delivery

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fills the defaults, checks the settings, binds every interface at port
  // (0: any free one) and serves in the background. Returns the bound port.
  int Start(int port);
  // Closes the server and every open connection at once. Does nothing when
  // the server never started.
  void Stop();

  // The clock used for the timestamp check (tests move it).
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  void serve(httpd::Request& req, httpd::ResponseWriter& w);
  void reject(httpd::ResponseWriter& w, const std::string& reason, int status);
  // Records an accepted (timestamp, signature) pair; false when it was
  // already accepted inside the tolerance window.
  bool firstDelivery(int64_t timestamp, const std::string& signature, int64_t nowNs);

  std::unique_ptr<httpd::Server> http_;
  std::mutex seenMu_;
  std::set<std::pair<int64_t, std::string>> seen_;
};

}  // namespace vux::listener
