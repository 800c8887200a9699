// The runner's signed calls: the program fetch, log batches and the status.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "client/library.h"
#include "workflowrunner/workflowrunner.h"

namespace vux::workflowrunner {

namespace {

// Counts total tries, the first included. With the default RetryUnit a log batch gives up after
// waits of 1 + 2 s, while the final status holds on through 1 + 2 + 4 + 8 + 16 = 31 s.
constexpr int kLogAttempts = 3;
constexpr int kStatusAttempts = 6;
constexpr int64_t kCallbackReplyBytes = 4096;
constexpr size_t kQuotedReplyBytes = 512;

struct codeReply {
  std::string Code;
};
VUX_JSON_RECORD(codeReply, json::Field("code", &codeReply::Code));

// Log batches and the status go to the same webhook address, so Kind is what tells the two bodies
// apart.
struct logBody {
  std::string Kind = "log";
  std::string RunID;
  std::vector<LogEntry> Entries;
  int64_t Timestamp = 0;
};
VUX_JSON_RECORD(logBody, json::Field("kind", &logBody::Kind), json::Field("run_id", &logBody::RunID),
                json::Field("entries", &logBody::Entries), json::Field("timestamp", &logBody::Timestamp));

struct statusBody {
  std::string Kind = "status";
  std::string RunID;
  std::string Status;
  int64_t ExitCode = 0;
  std::string Error;
  int64_t Timestamp = 0;
};
VUX_JSON_RECORD(statusBody, json::Field("kind", &statusBody::Kind), json::Field("run_id", &statusBody::RunID),
                json::Field("status", &statusBody::Status), json::Field("exit_code", &statusBody::ExitCode),
                json::Field("error", &statusBody::Error), json::Field("timestamp", &statusBody::Timestamp));

}  // namespace

std::string signHMAC(std::string_view body, std::string_view secret) {
  // Sized for the largest digest OpenSSL offers; SHA-256 fills 32 bytes and len carries that count
  // into the loop.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    // High four bits first, so the byte 0xa7 becomes "a7".
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

CallbackClient::CallbackClient(Config cfg) : cfg_(std::move(cfg)) {
  net::ClientOptions o;
  // Reads cfg_, not cfg: the parameter has already been moved from.
  o.timeout = cfg_.T.CallbackTimeout;
  http_ = net::Client(o);
  Sleep = [](const Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  Now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
}

net::Response CallbackClient::send(const Context& ctx, const std::string& url, const std::string& body,
                                   net::Sink sink) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Content-Type", "application/json");
  // The signature covers the exact bytes sent, so body must not be changed or serialized again
  // after this point.
  req.headers.Add("vux-Signature", signHMAC(body, cfg_.CallbackSecret));
  req.body = net::Body::String(body);
  req.ctx = ctx;
  req.sink = std::move(sink);
  // A redirect could take the program's source to a plain-text address.
  req.max_redirects = 0;
  return http_.Do(std::move(req));
}

std::string CallbackClient::FetchCode(const Context& ctx) {
  std::string url = cfg_.APIURL + "/api/workflows/runs/" + client::escapeSegment(cfg_.RunID) + "/code";
  // Doubled braces are fmt's escape for literal ones: run r1 at time 1700000000 gives
  // {"run_id":"r1","timestamp":1700000000}.
  std::string body = fmt::format("{{\"run_id\":{},\"timestamp\":{}}}", base::Quote(cfg_.RunID), Now());
  net::Response resp = send(ctx, url, body, net::Sink::Whole());
  // Stricter than post, which takes any 2xx: only a 200 is read as carrying the program.
  if (resp.status != 200) {
    std::string_view quoted(resp.body);
    // Cut before trimming, so the error text quotes at most 512 bytes of the reply.
    if (quoted.size() > kQuotedReplyBytes) quoted = quoted.substr(0, kQuotedReplyBytes);
    throw Errorf("status {}: {}", resp.status, base::TrimSpace(quoted));
  }
  codeReply reply;
  try {
    json::Unmarshal(resp.body, reply);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "malformed response");
  }
  // Trimming serves the test only; the program is returned untouched, since leading blanks mean
  // something in Python.
  if (base::TrimSpace(reply.Code).empty()) throw Error("the run has no code");
  return reply.Code;
}

void CallbackClient::post(const Context& ctx, int attempts, const std::string& body) {
  const std::string url = cfg_.APIURL + "/api/webhook/workflows/runs";
  std::exception_ptr last;
  for (int k = 1; k <= attempts; k++) {
    if (k > 1) {
      // The shift starts at 0 for the second try: k = 2 waits one unit, k = 3 two, k = 6 sixteen.
      // The k > 1 guard keeps it from going negative.
      std::chrono::milliseconds wait = cfg_.T.RetryUnit * (int64_t(1) << (k - 2));
      // An interrupted wait reports why the context ended, not the last callback failure.
      if (!Sleep(ctx, wait)) std::rethrow_exception(ctx.Err() ? ctx.Err() : std::make_exception_ptr(CanceledError()));
    }
    net::Response resp;
    try {
      // Each try sends the same body, so the timestamp stays that of the first attempt and the
      // signature does not change.
      resp = send(ctx, url, body, net::Sink::Whole(kCallbackReplyBytes, true));
    } catch (const net::TransportError&) {
      last = std::current_exception();
      continue;
    }
    if (resp.status >= 200 && resp.status <= 299) return;
    // Redirects are not followed, so a 302 lands here too and ends the tries at once, like a 404.
    if (resp.status < 500) throw Errorf("callback rejected with status {}", resp.status);
    last = std::make_exception_ptr(Errorf("callback failed with status {}", resp.status));
  }
  // Needs attempts of at least 1: last is set by each failed try that lets the loop go on, and
  // rethrowing a null pointer is undefined.
  std::rethrow_exception(last);
}

void CallbackClient::ShipLogs(const Context& ctx, const std::vector<LogEntry>& entries) {
  logBody b;
  b.RunID = cfg_.RunID;
  b.Entries = entries;
  b.Timestamp = Now();
  post(ctx, kLogAttempts, json::Marshal(b));
}

void CallbackClient::ReportStatus(const Context& ctx, const Result& r) {
  statusBody b;
  b.RunID = cfg_.RunID;
  b.Status = r.Status;
  b.ExitCode = r.ExitCode;
  b.Error = r.Error;
  b.Timestamp = Now();
  post(ctx, kStatusAttempts, json::Marshal(b));
}

}  // namespace vux::workflowrunner
