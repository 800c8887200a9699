#include "listener/listener.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/gotime.h"
#include "httpd/httpd.h"
#include "net/net.h"

namespace vux::listener {

namespace {

constexpr std::string_view kOK = R"({"ok":true})";

// A base-10 signed 64-bit integer with an optional sign, nothing else.
bool parseInt64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); j++) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

// |now - ts| in nanoseconds, saturating at the largest duration.
std::chrono::nanoseconds drift(int64_t nowNs, int64_t ts) {
  __int128 d = static_cast<__int128>(nowNs) - static_cast<__int128>(ts) * 1000000000;
  if (d < 0) d = -d;
  constexpr int64_t maxNs = std::numeric_limits<int64_t>::max();
  if (d > maxNs) return std::chrono::nanoseconds(maxNs);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace

std::string computeHMAC(std::string_view timestamp, std::string_view body, std::string_view secret) {
  std::string signed_;
  signed_.reserve(timestamp.size() + 1 + body.size());
  signed_.append(timestamp).append(".").append(body);
  return net::HMACSHA256Hex(secret, signed_);
}

Server::Server() = default;
Server::~Server() { Stop(); }

int Server::Start(int port) {
  if (Path.empty()) Path = "/hook";
  if (ReplayTolerance.count() == 0) ReplayTolerance = std::chrono::minutes(5);
  if (!Handler) throw Error("listener: Handler is required");
  if (SigningSecret.empty()) throw Error("listener: SigningSecret is required");
  httpd::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  auto server = std::make_unique<httpd::Server>(
      [this](httpd::Request& req, httpd::ResponseWriter& w) {
        // Only the exact path is served; everything else is not found and
        // is not a refused delivery.
        if (req.Path() != Path) {
          w.Error(404, "404 page not found");
          return;
        }
        serve(req, w);
      },
      opts);
  try {
    server->Listen(fmt::format(":{}", port));
  } catch (...) {
    throw Wrap(std::current_exception(), fmt::format("listen on :{}", port));
  }
  int bound = server->Port();
  server->Start();
  http_ = std::move(server);
  return bound;
}

void Server::Stop() {
  if (http_) http_->Shutdown();
}

void Server::reject(httpd::ResponseWriter& w, const std::string& reason, int status) {
  if (OnInvalid) OnInvalid(reason, status);
  w.Error(status, reason);
}

bool Server::firstDelivery(int64_t timestamp, const std::string& signature, int64_t nowNs) {
  std::lock_guard lock(seenMu_);
  // Pairs whose timestamp has left the window can never verify again.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (drift(nowNs, it->first) > ReplayTolerance) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  return seen_.emplace(timestamp, signature).second;
}

void Server::serve(httpd::Request& req, httpd::ResponseWriter& w) {
  if (req.Method() != "POST") return reject(w, "method_not_allowed", 405);
  std::optional<std::string> body;
  try {
    body = req.ReadBody(kMaxBodyBytes);
  } catch (const httpd::BodyError&) {
    return reject(w, "read_body_failed", 400);
  }
  // A body over the limit is not read further and cannot verify.
  bool tooLong = !body.has_value();
  if (tooLong) w.CloseAfterReply();
  std::string timestamp = req.Header("X-vux-Timestamp");
  std::string signature = req.Header("X-vux-Signature");
  std::string event = req.Header("X-vux-Event");
  if (timestamp.empty() || signature.empty() || event.empty()) return reject(w, "missing_headers", 400);
  int64_t ts = 0;
  if (!parseInt64(timestamp, ts)) return reject(w, "bad_timestamp", 400);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  std::chrono::nanoseconds d = drift(now, ts);
  if (d > ReplayTolerance) {
    return reject(w, fmt::format("timestamp_outside_tolerance (drift={})", base::FormatDuration(d)), 401);
  }
  std::string given = signature;
  if (given.size() > 6 && given.compare(0, 7, "sha256=") == 0) given = given.substr(7);
  if (tooLong || !net::ConstantTimeEqual(given, computeHMAC(timestamp, *body, SigningSecret))) {
    return reject(w, "signature_mismatch", 401);
  }
  // A repeat of an accepted delivery gets the same answer but does not
  // reach the handler again, so a replay cannot repeat an action.
  if (firstDelivery(ts, given, now)) {
    Handler(Event{event, req.Header("X-vux-Event-Id"), ts, std::move(*body)});
  }
  w.Write(kOK);
}

}  // namespace vux::listener
