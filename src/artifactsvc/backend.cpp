// Calls to the backend: execution claims before a job runs and the signed
// result webhook when it ends.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::artifactsvc {

// Sends signed JSON to a single backend endpoint, for claims before a job and for results after
// it. Both paths build their requests with backendRequest and try up to three times. They end
// differently: a claim that cannot be settled throws to its caller, while a webhook that cannot be
// delivered is logged and dropped. beginStop sets a process-wide flag that both loops read before
// each attempt, so no new attempt starts during shutdown. This unit scales the pauses between
// webhook attempts.
std::chrono::milliseconds webhookPauseUnit{2000};

namespace {

// Atomic because job threads read it while another thread may set it. Nothing here sets it back to
// false.
std::atomic<bool> gStopping{false};

constexpr int kAttempts = 3;
constexpr int64_t kClaimReplyBytes = 4096;

// The client of claims and webhooks: 30 seconds per exchange, no proxy from
// the environment, and no redirects followed (a signed body goes only to
// the configured endpoint).
net::Request backendRequest(const Context& ctx, const std::string& url, std::string body, const std::string& secret) {
  net::Request req;
  // The body is moved into the request, and net::Do later consumes the request, so each attempt
  // builds and signs a new one.
  svcsign::SignRequest(req, url, std::move(body), secret);
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(30);
  req.max_redirects = 0;
  return req;
}

std::string executorToken() { return randomHex(24); }

// Starts as false, so only a reply that says so counts as a won claim.
struct claimReply {
  bool Claimed = false;
};
VUX_JSON_RECORD(claimReply, json::Field("claimed", &claimReply::Claimed));

}  // namespace

void beginStop() { gStopping.store(true); }
bool stopping() { return gStopping.load(); }

// Trims every trailing slash first, so a base written with none, one or several gives the same
// endpoint.
std::string artifactsEndpoint(std::string_view apiBaseURL) {
  std::string base(apiBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/webhook/playground/artifacts";
}

// Chooses the label for log lines. An empty or unknown kind gets the last one, which the video job
// relies on.
std::string webhookTag(std::string_view kind) {
  if (kind == "reel") return "render-reel";
  if (kind == "vuro") return "render-vuro";
  if (kind == "music-video") return "render-music-video";
  if (kind == "music") return "generate-music";
  if (kind == "collage") return "generate-collage";
  return "generate-video";
}

Server::claimResult Server::claimExecution(const Context& ctx, std::map<std::string, std::string> fields) const {
  claimResult out;
  // Made once, before the loop. If a reply is lost after the backend granted the claim, the next
  // attempt carries the same token and can be recognised as the same executor.
  out.token = executorToken();
  fields["executor_token"] = out.token;
  const std::string url = artifactsEndpoint(APIBaseURL);
  std::exception_ptr last;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    // Throws rather than returning an unclaimed result, so a stop is not mistaken for the
    // backend's refusal.
    if (stopping()) throw Error("the service is stopping");
    // Keys in alphabetical order, timestamp among them.
    json::Writer w(true);
    w.BeginObject();
    bool tsDone = false;
    auto writeTS = [&] {
      w.Key("timestamp");
      w.Int(nowUnix());
      tsDone = true;
    };
    // The map is already sorted, so the timestamp only has to be slipped in before the first
    // greater key. For a music claim it lands after request_id and before user_id. A timestamp
    // among the caller's fields is skipped in favour of the current time.
    for (const auto& [k, v] : fields) {
      if (!tsDone && k > "timestamp") writeTS();
      if (k == "timestamp") continue;
      w.Key(k);
      w.String(v);
    }
    // Covers the case where no key sorts after timestamp.
    if (!tsDone) writeTS();
    w.EndObject();
    net::Request req = backendRequest(ctx, url, w.Take(), SharedSecret);
    req.sink = net::Sink::Whole(kClaimReplyBytes, true);
    net::Response resp;
    try {
      resp = net::Do(std::move(req));
    } catch (const net::TransportError&) {
      // Transport errors lead straight to the next attempt, without a pause. Other exceptions
      // leave the function at once.
      last = std::current_exception();
      continue;
    }
    if (resp.status == 200) {
      // A reply that parses is final even when it says no; only an unreadable one falls through to
      // be tried again.
      try {
        claimReply r;
        json::Unmarshal(resp.body, r, json::DecodeOptions{false, true});
        out.claimed = r.Claimed;
        return out;
      } catch (const std::exception&) {
      }
    }
    last = std::make_exception_ptr(Errorf("execution claim status {}", resp.status));
  }
  // last is set by now: each pass either returned, threw or stored an error.
  std::rethrow_exception(last);
}

Server::claimResult Server::claimMusic(const Context& ctx, const std::string& requestID, const std::string& userID,
                                       const std::string& reelProjectID) const {
  return claimExecution(ctx, {{"kind", "music_claim"},
                              {"request_id", requestID},
                              {"user_id", userID},
                              {"reel_project_id", reelProjectID}});
}

// kind names the type of call and is fixed, while render_kind carries which sort of render is
// being claimed.
Server::claimResult Server::claimRender(const Context& ctx, const std::string& renderKind, const std::string& requestID,
                                        const std::string& userID) const {
  return claimExecution(ctx, {{"kind", "render_claim"},
                              {"render_kind", renderKind},
                              {"request_id", requestID},
                              {"user_id", userID}});
}

// Blocks the calling thread through all attempts and pauses. The body's bytes stay the same
// throughout, and only the request around them is signed afresh.
void deliverWebhook(const std::string& apiBaseURL, const std::string& secret, const std::string& tag,
                    const std::string& requestID, const std::string& body, const std::string& deliveredNote) {
  const std::string id = logSafe(requestID);
  const std::string url = artifactsEndpoint(apiBaseURL);
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    // The stop has begun: what the job found may be the stop's doing.
    if (stopping()) return;
    net::Request req = backendRequest(Context::Background(), url, body, secret);
    req.sink = net::Sink::Discard();
    try {
      net::Response resp = net::Do(std::move(req));
      // Redirects are not followed, so a 3xx arrives here as it is and counts as a failed attempt.
      if (resp.status < 300) {
        logLine(fmt::format("[{}] webhook delivered for job {}{}", tag, id, deliveredNote));
        return;
      }
      logLine(fmt::format("[{}] webhook attempt {} got status {}", tag, attempt, resp.status));
    } catch (const net::TransportError& e) {
      logLine(fmt::format("[{}] webhook attempt {} failed: {}", tag, attempt, redactErr(std::current_exception())));
      (void)e;
    }
    // The pause grows with the attempt: 2 s after the first and 4 s after the second at the
    // default unit.
    std::this_thread::sleep_for(webhookPauseUnit * attempt);
  }
  logLine(fmt::format("[{}] webhook delivery gave up for job {}", tag, id));
}

// Serves every kind of job, not just video. A payload that cannot be turned into JSON is logged
// and dropped here, so the job does not see that error.
void Server::postVideoWebhook(videoWebhookPayload payload) const {
  const std::string tag = webhookTag(payload.Kind);
  std::string body;
  try {
    body = json::Marshal(payload);
  } catch (const std::exception& e) {
    logLine(fmt::format("[{}] webhook marshal failed: {}", tag, e.what()));
    return;
  }
  deliverWebhook(APIBaseURL, SharedSecret, tag, payload.RequestID, body,
                 fmt::format(" (status={})", logSafe(payload.Status)));
}

}  // namespace vux::artifactsvc
