// Signing and checking of signed service calls.
#include "svcsign/svcsign.h"

#include <limits>

namespace vux::svcsign {

// The argument order turns round here: the HMAC call takes the key first, then the message.
std::string Sign(std::string_view body, std::string_view secret) { return net::HMACSHA256Hex(secret, body); }

bool Verify(std::string_view signature, std::string_view body, std::string_view secret) {
  std::string want = Sign(body, secret);
  // The length is no secret, being 64 for any HMAC-SHA-256 in hex, so leaving early on it tells
  // nothing about the expected digits.
  if (signature.size() != want.size()) return false;
  return net::ConstantTimeEqual(signature, want);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SignRequest(net::Request& req, std::string url, std::string body, std::string_view secret) {
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", "application/json");
  // Must come before the body is moved into the request on the next statement, since the signature
  // is taken over those bytes.
  req.headers.Set(std::string(kHeader), Sign(body, secret));
  req.body = net::Body::String(std::move(body));
}

void WriteErr(httpd::ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, ErrorResponse{false, std::string(message), {}});
}

std::optional<Refusal> CheckBody(std::string_view body, std::chrono::system_clock::time_point now,
                                 std::chrono::seconds tolerance) {
  int64_t ts = 0;
  try {
    json::Value v = json::Parse(body);
    // A body that is the bare JSON null skips the loop, leaves ts at 0 and so ends as "missing
    // timestamp", while an array or a string is "invalid JSON body".
    if (!v.is_null()) {
      if (!v.is_object()) return Refusal{400, "invalid JSON body"};
      // As a decoder into a record: keys match without regard to letter
      // case, the last one given counts, null leaves the value as it was,
      // and any mistyped one spoils the body.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!httpd::EqualFold(it.key(), "timestamp")) continue;
        const json::Value& t = it.value();
        if (t.is_null()) continue;
        if (!t.is_number_integer()) return Refusal{400, "invalid JSON body"};
        // An unsigned value above the signed maximum would turn negative in the conversion below,
        // so it is refused first.
        if (t.is_number_unsigned() && t.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
          return Refusal{400, "invalid JSON body"};
        }
        ts = t.get<int64_t>();
      }
    }
  } catch (const std::exception&) {
    return Refusal{400, "invalid JSON body"};
  }
  // Zero stands for an absent key, a null value and an explicit 0 alike.
  if (ts == 0) return Refusal{400, "missing timestamp"};
  // Elapsed time in nanoseconds, saturating so that a far-off timestamp
  // cannot wrap into the window.
  using std::chrono::nanoseconds;
  const int64_t nowNs =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t limit = std::chrono::duration_cast<nanoseconds>(tolerance).count();
  // The largest count of seconds whose nanoseconds still fit in 64 bits, 9223372036. A timestamp
  // beyond it on either side leaves within false and gets the 401.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000;
  bool within = false;
  if (ts <= kMaxSec && ts >= -kMaxSec) {
    // The difference of two 64-bit values can need 65 bits, hence the wider type. Both ends of the
    // window are included and a sender's clock may run ahead as well as behind: with a tolerance
    // of 300 s, a timestamp exactly 300 s old passes and one 300.5 s old fails.
    __int128 elapsed = __int128(nowNs) - __int128(ts) * 1000000000;
    within = elapsed >= -__int128(limit) && elapsed <= __int128(limit);
  }
  if (!within) return Refusal{401, "request timestamp outside tolerance"};
  return std::nullopt;
}

// The returned handler holds its own copy of the receiver and of h, so the caller's Receiver may
// go away after this call.
httpd::Handler Require(const Receiver& r, BodyHandler h) {
  return [r, h = std::move(h)](httpd::Request& req, httpd::ResponseWriter& w) {
    auto refuse = [&](int status, std::string_view msg) {
      if (r.refuse) r.refuse(w, status, msg);
      else WriteErr(w, status, msg);
    };
    if (req.Method() != "POST") return refuse(405, "method not allowed");
    std::optional<std::string> body;
    try {
      body = req.ReadBody(r.max_body);
    } catch (const httpd::BodyError&) {
      // Part of the body may still be unread on the connection, where it could be mistaken for the
      // next request; the connection is therefore not reused. The same holds for the oversized
      // body below.
      w.CloseAfterReply();
      return refuse(400, "failed to read request body");
    }
    if (!body) {
      w.CloseAfterReply();
      return refuse(413, "request body too large");
    }
    std::string sig = req.Header(kHeader);
    if (sig.empty()) return refuse(401, "missing vux-Signature header");
    // Checked over the raw bytes before CheckBody parses them, so the JSON parser sees just bodies
    // signed with the shared secret.
    if (!Verify(sig, *body, r.secret)) return refuse(401, "invalid signature");
    auto now = r.now ? r.now() : std::chrono::system_clock::now();
    if (auto refusal = CheckBody(*body, now, r.tolerance)) return refuse(refusal->status, refusal->message);
    h(req, w, *body);
  };
}

}  // namespace vux::svcsign
