// Signed service calls between our services and the backend.
//
// A signed call is an HTTP POST whose body is one JSON object carrying the
// key "timestamp" (the sender's clock in whole Unix seconds). The header
// vux-Signature holds the lower-case hexadecimal HMAC-SHA-256 of the exact
// body bytes under the shared secret.
//
// The sending side signs the bytes it sends (Sign, SignRequest); the
// receiving side (Require) checks, in this order, and answers the first
// failure with an error body:
//   1. method POST                       405 "method not allowed"
//   2. body within the limit             400 "failed to read request body"
//                                        413 "request body too large"
//   3. signature header present          401 "missing vux-Signature header"
//   4. signature matches                 401 "invalid signature"
//   5. body is a JSON object             400 "invalid JSON body"
//   6. timestamp not 0                   400 "missing timestamp"
//   7. timestamp within the tolerance    401 "request timestamp outside tolerance"
// and then calls the handler with the body bytes it read. Nothing is
// remembered between requests: replay protection belongs to the routes that
// start work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "httpd/httpd.h"
#include "net/net.h"

namespace vux::svcsign {

inline constexpr std::string_view kHeader = "vux-Signature";
inline constexpr size_t kDefaultMaxBody = 12u << 20;  // 12 MiB
inline constexpr std::chrono::seconds kDefaultTolerance{300};

// The signature of body under secret: 64 lower-case hex digits.
std::string Sign(std::string_view body, std::string_view secret);
// Whether signature is exactly Sign(body, secret). Every byte is compared
// whatever the earlier ones were; another length or upper-case digits fail.
bool Verify(std::string_view signature, std::string_view body, std::string_view secret);

// The current time in Unix seconds: the timestamp of every body we send.
int64_t NowUnix();

// Makes req a signed POST of body to url: Content-Type application/json,
// vux-Signature over body, body sent as given.
void SignRequest(net::Request& req, std::string url, std::string body, std::string_view secret);

// The error body of a refused or failed request: {"success":false,"error":…}
// with "reason" only when not empty.
struct ErrorResponse {
  bool Success = false;
  std::string Error;
  std::string Reason;
};
VUX_JSON_RECORD(ErrorResponse, json::Field("success", &ErrorResponse::Success),
                json::Field("error", &ErrorResponse::Error),
                json::Field("reason", &ErrorResponse::Reason, json::kOmitEmpty));

// Content-Type application/json, the status, then value as compact JSON with
// <, > and & escaped, and one newline. A failure to write is ignored.
template <class T>
void WriteJSON(httpd::ResponseWriter& w, int status, const T& value) {
  w.WriteJSON(status, json::Marshal(value));
}
// WriteJSON of an ErrorResponse with no reason.
void WriteErr(httpd::ResponseWriter& w, int status, std::string_view message);

// A refusal of the check: status and message.
struct Refusal {
  int status = 0;
  std::string message;
};

// What the receiving check of one service needs.
struct Receiver {
  std::string secret;
  size_t max_body = kDefaultMaxBody;
  std::chrono::seconds tolerance = kDefaultTolerance;
  // The service's clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes a refusal; WriteErr when empty.
  std::function<void(httpd::ResponseWriter&, int status, std::string_view message)> refuse;
};

// Steps 5 to 7 on a body whose signature already matched; nullopt when it
// passes. now is the receiver's clock.
std::optional<Refusal> CheckBody(std::string_view body, std::chrono::system_clock::time_point now,
                                 std::chrono::seconds tolerance);

// A route handler of a signed route: gets the verified body bytes.
using BodyHandler = std::function<void(httpd::Request&, httpd::ResponseWriter&, const std::string& body)>;

// Wraps h in the receiving check (steps 1 to 7).
httpd::Handler Require(const Receiver& r, BodyHandler h);

}  // namespace vux::svcsign
