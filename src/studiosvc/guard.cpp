// The request guard: recovery, the Host check, the origin allow-list with
// private-network preflight, and authentication by studio session tokens or
// browser sessions verified with the platform; pairing and health.
#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/unicode.h"
#include "net/net.h"
#include "client/client.h"
#include "studiosvc/internal.h"

namespace vux::studiosvc {

namespace {

// Decides which requests reach a route and issues the tokens that let them through. A browser
// first sends its platform session to /pair; handlePair has it verified, compares the account with
// the studio's own and mints a studio token. Later requests carry that token, or the browser
// session itself, and authenticated checks it against the shared stores in State. Verification
// results, good and bad, are cached for a while so that repeated requests do not each call the
// backend. The stores are guarded by their own mutexes and hold hashes of tokens, not the tokens.
constexpr auto kSessionTTL = std::chrono::hours(12);
constexpr auto kPairTTL = std::chrono::minutes(5);
// Kept much shorter than kPairTTL because a lookup can also fail for passing reasons such as a
// timeout; the same session may be tried again after 30 seconds.
constexpr auto kRejectTTL = std::chrono::seconds(30);

// The stores use this as their key, so put and get must both go through it or a lookup will miss.
std::string hashToken(const std::string& token) { return base::SHA256Hex(token); }

std::string unauthorizedText() {
  return "unauthorized \xE2\x80\x94 pair first (POST /pair with your " + WebHost() + " session)";
}

}  // namespace

// ---- stores -------------------------------------------------------------------

std::string sessionStore::mint() {
  unsigned char raw[32];
  // Without random bytes no token is made. The empty string signals this, and handlePair answers
  // it with 500.
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string token;
  // Each byte becomes two hex digits, high half first: 0xa7 gives "a7". The 32 bytes make a token
  // of 64 characters.
  for (unsigned char c : raw) {
    token += hex[c >> 4];
    token += hex[c & 15];
  }
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  tokens_[hashToken(token)] = t + kSessionTTL;
  // Expired tokens that are never presented again would otherwise stay in the map, since valid
  // removes just the one it looks up.
  for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second <= t ? tokens_.erase(it) : std::next(it);
  return token;
}

// Use does not extend a token's life: it ends 12 hours after mint, and a token whose expiry equals
// the current time is already refused.
bool sessionStore::valid(const std::string& token) {
  if (token.empty()) return false;
  std::string key = hashToken(token);
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return false;
  if (it->second <= t) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

// Returns a copy taken under the lock, so the caller may use it after another thread has erased
// the entry. Reading does not renew the expiry, so a session in steady use is verified with the
// backend again once its 5 minutes are over.
std::optional<pairEntry> pairCache::get(const std::string& bearer) {
  std::string key = hashToken(bearer);
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires <= t) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void pairCache::put(const std::string& bearer, const std::string& userID, const std::string& email) {
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.expires <= t ? entries_.erase(it) : std::next(it);
  entries_[hashToken(bearer)] = pairEntry{userID, email, t + kPairTTL};
}

// True while a failed verification of this same session is less than 30 seconds old.
// verifyBrowserJWT then refuses without calling the backend.
bool pairCache::recentlyFailed(const std::string& bearer) {
  std::string key = hashToken(bearer);
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = negatives_.find(key);
  if (it == negatives_.end()) return false;
  if (it->second <= t) {
    negatives_.erase(it);
    return false;
  }
  return true;
}

void pairCache::putFailure(const std::string& bearer) {
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = negatives_.begin(); it != negatives_.end();) it = it->second <= t ? negatives_.erase(it) : std::next(it);
  negatives_[hashToken(bearer)] = t + kRejectTTL;
}

// A token bucket: time since the last call refills it up to max_, and a permitted call takes one
// token. With refill_ 0.5 and 0.2 tokens left, a call 2 seconds later has 1.2, passes and leaves
// 0.2, given a max_ of at least 1.2. The first call has no earlier time and uses the starting
// amount.
bool rateLimiter::allow() {
  auto t = now();
  std::lock_guard<std::mutex> lk(mu_);
  if (last_) {
    double secs = std::chrono::duration<double>(t - *last_).count();
    tokens_ = std::min(max_, tokens_ + secs * refill_);
  }
  // Set for refused calls as well. The fraction they earned is already in tokens_, so leaving the
  // old time would count the same seconds twice.
  last_ = t;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// ---- request checks ---------------------------------------------------------------

std::string bearerToken(const httpd::Request& r) {
  std::string h = r.Header("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return "";
  return std::string(base::TrimSpace(std::string_view(h).substr(7)));
}

// Knows studio tokens alone, so a browser session counts as not paired and no backend call is
// made. Unlike authenticated, it takes the query token on whatever path it is called for;
// handleHealth uses it to choose what to report.
bool sessionAuthed(State& s, const httpd::Request& r) {
  std::string b = bearerToken(r);
  if (!b.empty() && s.sessions.valid(b)) return true;
  std::string q = r.Query("token");
  return !q.empty() && s.sessions.valid(q);
}

// Names the routes that a browser loads through media elements, images or EventSource, which
// cannot send an Authorization header. A new route of that kind has to be added here before a
// query token works for it.
bool isStreamingGet(const httpd::Request& r) {
  if (r.Method() != "GET") return false;
  const std::string& p = r.Path();
  if (p == "/media" || p == "/image-preview") return true;
  return p.starts_with("/jobs/") && (p.ends_with("/events") || p.ends_with("/media") || p.ends_with("/srt"));
}

// A bearer token, when present, settles the matter: if it fails, the query token is not tried. The
// local session store is asked first because it needs no network.
bool authenticated(State& s, const httpd::Request& r) {
  std::string b = bearerToken(r);
  if (!b.empty()) {
    if (s.sessions.valid(b)) return true;
    // A personal access token is refused before verification, so it is never sent to the backend
    // and takes nothing from the limiter.
    if (std::string_view(b).starts_with(kPATPrefix)) return false;
    try {
      auto [id, email] = verifyBrowserJWT(s, r.Ctx(), b);
      return id == s.opts.OwnUserID;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string q = r.Query("token");
  return !q.empty() && isStreamingGet(r) && s.sessions.valid(q);
}

// The order matters: cached answers, good or bad, come before the limiter, so they use up none of
// its allowance. A refusal by the limiter is thrown outside the try block and is not recorded as a
// failure, so the session can be tried again as soon as the limiter permits.
std::pair<std::string, std::string> verifyBrowserJWT(State& s, const Context& ctx, const std::string& bearer) {
  if (auto e = s.pair.get(bearer)) return {e->userID, e->email};
  if (s.pair.recentlyFailed(bearer)) throw Error("backend rejected the session");
  if (!s.verifyLimiter.allow()) throw Error("too many verification attempts \xE2\x80\x94 retry shortly");
  std::pair<std::string, std::string> who;
  try {
    who = fetchAccountWithJWT(ctx, s.opts.Client->BaseURL, bearer);
  } catch (...) {
    s.pair.putFailure(bearer);
    throw;
  }
  s.pair.put(bearer, who.first, who.second);
  return who;
}

namespace {

struct accountUser {
  std::string id;
  std::string email;
};
VUX_JSON_RECORD(accountUser, json::Field("id", &accountUser::id), json::Field("email", &accountUser::email));
struct accountResponse {
  accountUser user;
};
VUX_JSON_RECORD(accountResponse, json::Field("user", &accountResponse::user));

}  // namespace

std::pair<std::string, std::string> fetchAccountWithJWT(const Context& ctx, const std::string& baseURL,
                                                        const std::string& bearer) {
  std::string base = baseURL;
  // A base URL ending in a slash would otherwise give "//api" in the request path. One trailing
  // slash is removed.
  if (!base.empty() && base.back() == '/') base.pop_back();
  net::Request req;
  req.method = "GET";
  req.url = base + "/api/auth/user/account";
  req.headers.Set("Authorization", "Bearer " + bearer);
  req.timeout = std::chrono::seconds(10);
  req.ctx = ctx;
  req.sink = net::Sink::Whole(1 << 20, true);
  req.divert_status = 0;
  req.max_redirects = 0;
  net::Response resp;
  try {
    resp = net::Client().Do(std::move(req));
  } catch (...) {
    throw Wrap(std::current_exception(), "verifying session with the backend");
  }
  if (resp.status != 200) throw Errorf("backend rejected the session (HTTP {})", resp.status);
  accountResponse ar;
  try {
    json::Unmarshal(resp.body, ar);
  } catch (...) {
    throw Wrap(std::current_exception(), "decoding the account response");
  }
  // Callers compare this id with OwnUserID, so an account without one must fail here and not
  // travel on as an empty string that could equal an unset value.
  if (ar.user.id.empty()) throw Error("account response carried no user id");
  return {ar.user.id, ar.user.email};
}

// Removes the port and keeps IPv6 brackets: "localhost:8080" gives "localhost" and "[::1]:8080"
// gives "[::1]". A bare "::1" has more than one colon, so none is taken for a port separator and
// it comes back whole.
std::string hostOnly(const std::string& host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      return host.substr(0, close + 1);
    return host;
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
  return host;
}

// ---- layers -----------------------------------------------------------------------

std::vector<httpd::Middleware> guardLayers(State& s) {
  State* sp = &s;
  httpd::Middleware recoverMW = [](httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& next) {
    try {
      next(r, w);
    } catch (const std::exception& e) {
      studioLog(fmt::format("[studio] panic serving {} {}: {}", r.Method(), r.Path(), e.what()));
      // Once a header has been sent the status can no longer change, so a failure in mid-stream is
      // just logged.
      if (!w.WroteHeader()) writeJSONError(w, 500, "internal error");
    } catch (...) {
      studioLog(fmt::format("[studio] panic serving {} {}: {}", r.Method(), r.Path(), "unknown failure"));
      if (!w.WroteHeader()) writeJSONError(w, 500, "internal error");
    }
  };
  // A web page can point its own host name at the loopback address, but the browser still sends
  // that name in Host. Accepting loopback names alone keeps such requests out.
  httpd::Middleware hostCheckMW = [](httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& next) {
    std::string h = base::ToLower(hostOnly(r.Host()));
    if (h != "127.0.0.1" && h != "localhost" && h != "::1" && h != "[::1]") {
      writeJSONError(w, 403, "forbidden host");
      return;
    }
    next(r, w);
  };
  httpd::Middleware corsMW = [sp](httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& next) {
    std::string origin = r.Header("Origin");
    // The headers are set before next runs, so error answers such as a 401 carry them too and an
    // allowed page can read the message. Requests without Origin pass on, and authentication still
    // applies to them.
    if (!origin.empty()) {
      if (!sp->origins.count(origin)) {
        writeJSONError(w, 403, "origin not allowed");
        return;
      }
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Add("Vary", "Origin");
      w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      w.Header().Set("Access-Control-Max-Age", "600");
      if (r.Header("Access-Control-Request-Private-Network") == "true")
        w.Header().Set("Access-Control-Allow-Private-Network", "true");
    }
    // Preflights end here with 204 and do not reach authentication or a route.
    if (r.Method() == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
  httpd::Middleware authMW = [sp](httpd::Request& r, httpd::ResponseWriter& w, const httpd::Handler& next) {
    // A client has no studio token before pairing, so /pair must be open, and /health lets it find
    // the studio first. Method and path must both match.
    if ((r.Method() == "GET" && r.Path() == "/health") || (r.Method() == "POST" && r.Path() == "/pair")) {
      next(r, w);
      return;
    }
    if (!authenticated(*sp, r)) {
      writeJSONError(w, 401, unauthorizedText());
      return;
    }
    next(r, w);
  };
  return {recoverMW, hostCheckMW, corsMW, authMW};
}

void handlePair(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::string b = bearerToken(r);
  if (b.empty()) {
    writeJSONError(w, 401, "send your " + WebHost() + " session as an Authorization bearer token");
    return;
  }
  if (std::string_view(b).starts_with(kPATPrefix)) {
    writeJSONError(w, 403, "pair with your " + WebHost() + " browser session, not a personal access token");
    return;
  }
  std::pair<std::string, std::string> who;
  try {
    who = verifyBrowserJWT(s, r.Ctx(), b);
  } catch (const std::exception& e) {
    writeJSONError(w, 401, e.what());
    return;
  }
  // A genuine session of another account is not enough. The token is minted after this check, so
  // only the account the studio is signed in as obtains one.
  if (who.first != s.opts.OwnUserID) {
    json::Value v = json::Value::object();
    v["email"] = s.opts.OwnEmail;
    v["error"] = "account_mismatch";
    v["hint"] = fmt::format(
        "this studio is signed in as {} \xE2\x80\x94 log into {} with that account, or restart `vux studio` after "
        "`vux login`",
        s.opts.OwnEmail, WebHost());
    writeJSON(w, 403, v);
    return;
  }
  std::string token = s.sessions.mint();
  if (token.empty()) {
    writeJSONError(w, 500, "could not mint a session token");
    return;
  }
  json::Value v = json::Value::object();
  v["email"] = who.second;
  v["token"] = token;
  v["version"] = s.opts.Version;
  writeJSON(w, 200, v);
}

// Reachable without a token, so the account's email is added just for a paired caller. The keys
// are written by hand in alphabetical order.
void handleHealth(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  GeminiState g = geminiState(s);
  bool paired = sessionAuthed(s, r);
  json::Writer jw;
  jw.BeginObject();
  if (paired) {
    jw.Key("email");
    jw.String(s.opts.OwnEmail);
  }
  jw.Key("features");
  jw.BeginObject();
  jw.Key("look");
  jw.Bool(true);
  jw.Key("previewFrame");
  jw.Bool(!s.opts.FFmpeg.empty());
  jw.EndObject();
  jw.Key("ffmpegOk");
  jw.Bool(!s.opts.FFmpeg.empty());
  jw.Key("fontOk");
  jw.Bool(!s.opts.FontFile.empty());
  jw.Key("geminiKeyOk");
  jw.Bool(g.available);
  jw.Key("geminiMode");
  jw.String(g.mode);
  jw.Key("libassOk");
  jw.Bool(s.libassOK);
  jw.Key("paired");
  jw.Bool(paired);
  jw.Key("version");
  jw.String(s.opts.Version);
  jw.EndObject();
  writeJSONText(w, 200, jw.Take());
}

}  // namespace vux::studiosvc
