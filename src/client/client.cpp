/*
 * Sends authenticated HTTP requests for a command-line client, trading a long-lived PAT for an
 * access token when the one in memory won't do. A call first obtains a token through
 * ensureAccessToken, then builds and checks a request, sends it, and either hands the reply to a
 * decoder or writer or throws an APIError. Buffered calls and streams can drop a rejected token
 * and try once more. The token and its expiry are shared between threads under one mutex, while a
 * second mutex keeps concurrent callers from exchanging the PAT at the same time.
 */
#include "client/client.h"
#include "client/redirects.h"

#include <ctime>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "net/net.h"

namespace vux::client {

namespace {

// Largest reply body read into memory for decoding.
constexpr int64_t kMaxReplyBody = 256 << 20;
// A long poll has no time-out of its own: its reply is held to less.
constexpr int64_t kMaxLongPollBody = 16 << 20;

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Accepts the characters HTTP permits in a token, which is the grammar for a method name: "GET"
// passes, while a space, a line break or a colon does not.
bool isTokenChar(char c) {
  static const std::string_view special = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         special.find(c) != std::string_view::npos;
}

// Checks method and URL the way building a request would.
void checkRequest(std::string_view method, const std::string& baseURL, const std::string& url) {
  // An empty method has to fail here, since the loop below would never run and would leave it
  // accepted.
  bool ok = !method.empty();
  for (char c : method) ok = ok && isTokenChar(c);
  if (!ok) {
    throw Wrap(std::make_exception_ptr(Errorf("net/http: invalid method \"{}\"", method)),
               "build request");
  }
  try {
    CheckBaseURL(baseURL);
    net::ParseURL(url);
  } catch (...) {
    throw Wrap(std::current_exception(), "build request");
  }
}

}  // namespace

void CheckBaseURL(std::string_view baseURL) {
  auto hasPrefix = [&](std::string_view p) {
    return baseURL.size() >= p.size() && net::EqualFold(baseURL.substr(0, p.size()), p);
  };
  if (!hasPrefix("http://") && !hasPrefix("https://")) {
    throw Errorf("base URL {} must begin with http:// or https://", base::Quote(baseURL));
  }
}

// Lock order is exchangeMu first, then mu. Neither mutex is recursive, so code holding mu must not
// call a method that locks it, such as currentAccessToken.
struct Client::Impl {
  mutable std::mutex mu;  // guards accessToken and accessExpiry
  std::string accessToken;
  // Empty means no expiry is known, and the token then counts as usable until it is cleared or
  // replaced.
  std::optional<int64_t> accessExpiry;
  std::mutex exchangeMu;  // one exchange at a time
  net::Client http;
  int maxRedirects = 10;  // for the calls that carry the access token
};

// Package-internal access to the request core.
struct ClientAccess {
  // Copies the token out under the lock, so the caller's string stays valid if another thread
  // clears or replaces the original. Now runs with mu held and so must not call back into methods
  // that lock it.
  static bool usable(const Client& c, std::string* token) {
    std::lock_guard<std::mutex> lk(c.impl_->mu);
    const auto& i = *c.impl_;
    if (i.accessToken.empty()) return false;
    // A token is given up 60 seconds early so that it does not run out while a request is under
    // way. With an expiry of 1000 it is still used at 940 and refused from 941.
    if (i.accessExpiry && c.Now() > *i.accessExpiry - 60) return false;
    *token = i.accessToken;
    return true;
  }

  // Returns the token in memory if it is usable, otherwise exchanges the PAT for a new one. May
  // therefore block on the network, and passes on whatever Exchange throws.
  static std::string ensureAccessToken(Client& c, const Context& ctx) {
    std::string token;
    if (usable(c, &token)) return token;
    std::lock_guard<std::mutex> ex(c.impl_->exchangeMu);
    // Checked again because another thread may have finished an exchange while this one waited for
    // exchangeMu; without this, each waiting thread would run its own exchange in turn.
    if (usable(c, &token)) return token;
    if (!c.PAT.empty()) return c.Exchange(ctx).AccessToken;
    std::lock_guard<std::mutex> lk(c.impl_->mu);
    // Without a PAT there is no way to renew, so a token at or past its expiry margin is still
    // returned and the server decides. Only a missing token is an error here.
    if (c.impl_->accessToken.empty()) {
      throw Error("no credentials: PAT and access token both empty");
    }
    return c.impl_->accessToken;
  }

  static void setMaxRedirects(Client& c, int n) { c.impl_->maxRedirects = n; }

  static void clearAccessToken(Client& c) {
    {
      // The scope ends before the sink is called, so mu is not held while outside code runs.
      std::lock_guard<std::mutex> lk(c.impl_->mu);
      c.impl_->accessToken.clear();
      c.impl_->accessExpiry.reset();
    }
    if (c.SaveAccessToken) {
      // The token is already gone from memory, so a sink that fails to record this must not stop
      // the caller's retry.
      try {
        c.SaveAccessToken("", 0);
      } catch (...) {
      }
    }
  }

  static void setCLIHeaders(const Client& c, net::Headers& h) {
    h.Add("X-vux-CLI-Version", std::string(Version()));
    h.Add("X-vux-CLI-Platform", std::string(Platform()));
    if (!CLICommand.empty()) h.Add("X-vux-CLI-Command", CLICommand);
    // The hash is taken from the token in memory at this moment, through a method that locks mu,
    // so this must not be called with mu held. With no token yet, as in a first exchange, it
    // depends on SessionHashOf whether the header is sent.
    std::string hash = c.sessionHash();
    if (!hash.empty()) h.Add("X-vux-CLI-Session-Hash", hash);
  }

  // Core of the buffered calls: one request, one whole reply, and at most one repeat. The body and
  // path are passed by reference and left unchanged, so the repeat can rebuild the same request
  // from them.
  static void doWithRetry(Client& c, const Context& ctx, bool longPoll, std::string_view method,
                          std::string_view path, bool retry, const std::optional<std::string>& body,
                          const std::function<void(std::string_view)>& decode, int64_t maxBody) {
    std::string token = ensureAccessToken(c, ctx);
    net::Request req;
    req.method = std::string(method);
    req.url = c.BaseURL + std::string(path);
    checkRequest(method, c.BaseURL, req.url);
    // An absent body and an empty one differ: an empty string still sends the Content-Type header.
    if (body) {
      req.headers.Add("Content-Type", "application/json");
      req.body = net::Body::String(*body);
    }
    req.headers.Add("Authorization", "Bearer " + token);
    req.headers.Add("Accept", "application/json");
    setCLIHeaders(c, req.headers);
    req.timeout = longPoll ? std::chrono::milliseconds(0) : c.Timeout;
    req.max_redirects = c.impl_->maxRedirects;
    req.ctx = ctx;
    req.sink = net::Sink::Whole(maxBody);
    net::Response resp;
    try {
      resp = c.impl_->http.Do(std::move(req));
    } catch (const net::BodyTooLargeError&) {
      throw Wrap(std::current_exception(), fmt::format("read reply (limit {} bytes)", maxBody));
    }
    if (resp.status < 400) {
      // A 204 carries no body, so the decoder is skipped; callers must not count on it having run.
      // Other statuses below 400 do reach it, including a 3xx that comes back.
      if (decode && resp.status != 204) {
        try {
          decode(resp.body);
        } catch (...) {
          throw Wrap(std::current_exception(), "decode response");
        }
      }
      return;
    }
    APIError err = parseAPIError(resp.status, resp.body);
    // Clearing the token makes the repeat's ensureAccessToken run an exchange, which needs a PAT.
    // Passing retry as false ends the recursion, so a second stale-token reply is thrown to the
    // caller.
    if (retry && !c.PAT.empty() && isStaleTokenError(err)) {
      clearAccessToken(c);
      doWithRetry(c, ctx, longPoll, method, path, false, body, decode, maxBody);
      return;
    }
    throw err;
  }

  // Makes a single attempt and returns the open stream whatever its status, leaving StreamGet to
  // judge it. No time-out is set, since a stream may stay open indefinitely.
  static std::unique_ptr<net::Stream> streamGetOnce(Client& c, const Context& ctx,
                                                    std::string_view path,
                                                    const net::Headers& extra) {
    std::string token = ensureAccessToken(c, ctx);
    net::Request req;
    req.method = "GET";
    req.url = c.BaseURL + std::string(path);
    checkRequest("GET", c.BaseURL, req.url);
    for (const auto& h : extra.All()) req.headers.Add(h.name, h.value);
    // Set comes after the caller's headers are copied, so the client's own bearer token takes the
    // place of an Authorization header among them.
    req.headers.Set("Authorization", "Bearer " + token);
    setCLIHeaders(c, req.headers);
    req.timeout = std::chrono::milliseconds(0);
    req.max_redirects = c.impl_->maxRedirects;
    req.ctx = ctx;
    return net::Open(std::move(req));
  }
};

Client::Client(std::string baseURL, std::string pat, TokenSink sink)
    : BaseURL(trimTrailingSlashes(std::move(baseURL))),
      PAT(std::move(pat)),
      SaveAccessToken(std::move(sink)),
      Now([] { return static_cast<int64_t>(std::time(nullptr)); }),
      impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

void Client::SetAccessToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accessToken = token;
  impl_->accessExpiry.reset();
}

void Client::SetAccessTokenWithExpiry(const std::string& token, int64_t expiry) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accessToken = token;
  if (expiry > 0) {
    impl_->accessExpiry = expiry;
  } else {
    impl_->accessExpiry.reset();
  }
}

std::string Client::currentAccessToken() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->accessToken;
}

std::string Client::sessionHash() const { return SessionHashOf(currentAccessToken()); }

// Sends the PAT, not the access token, as the bearer credential. ensureAccessToken calls this with
// exchangeMu held, so it must not lock that mutex itself.
ExchangeResponse Client::Exchange(const Context& ctx) {
  if (PAT.empty()) throw Error("no PAT configured");
  net::Request req;
  req.method = "POST";
  req.url = BaseURL + "/api/cli-tokens/exchange";
  checkRequest(req.method, BaseURL, req.url);
  req.headers.Add("Authorization", "Bearer " + PAT);
  req.headers.Add("Accept", "application/json");
  ClientAccess::setCLIHeaders(*this, req.headers);
  req.timeout = Timeout;
  req.ctx = ctx;
  req.sink = net::Sink::Whole(kMaxReplyBody);
  net::Response resp = impl_->http.Do(std::move(req));
  if (resp.status >= 400) throw parseAPIError(resp.status, resp.body);
  ExchangeResponse out;
  try {
    // Runs first so that an empty or blank reply is reported as "EOF" rather than reaching the
    // JSON decoder.
    requireValue(resp.body);
    json::Unmarshal(resp.body, out, json::DecodeOptions{false, true});
  } catch (...) {
    throw Wrap(std::current_exception(), "decode exchange response");
  }
  // The token goes into every later request's Authorization header and into
  // the credential store: one that could not travel as a header value is
  // refused before it is kept anywhere.
  if (!net::ValidHeaderValue(out.AccessToken)) {
    throw Error("decode exchange response: access_token holds a control character");
  }
  int64_t exp = ExpiryAfter(Now(), out.ExpiresIn);
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->accessToken = out.AccessToken;
    // Without a positive lifetime the token is kept in memory with no expiry, yet the sink below
    // still receives exp, which is never 0 in that case.
    if (out.ExpiresIn > 0) {
      impl_->accessExpiry = exp;
    } else {
      impl_->accessExpiry.reset();
    }
  }
  // Runs after mu is released. The new token already works from memory, so a failed save costs
  // only a warning and the exchange still succeeds.
  if (SaveAccessToken) {
    try {
      SaveAccessToken(out.AccessToken, exp);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("vux: warning: could not cache access token ({}); continuing with "
                             "it in memory\n",
                             base::TerminalSafe(e.what()))
                     .c_str(),
                 stderr);
    }
  }
  return out;
}

void Client::DoRaw(const Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body,
                   const std::function<void(std::string_view)>& decode) {
  ClientAccess::doWithRetry(*this, ctx, false, method, path, true, body, decode, kMaxReplyBody);
}

void Client::DoRawLimited(const Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body,
                          const std::function<void(std::string_view)>& decode, int64_t maxBody) {
  ClientAccess::doWithRetry(*this, ctx, false, method, path, true, body, decode, maxBody);
}

void Client::doQueryRaw(const Context& ctx, std::string_view path,
                        const base::url::Values* query, bool longPoll,
                        const std::function<void(std::string_view)>& decode) {
  std::string full(path);
  // A null or empty query adds nothing, so the path is not left with a bare "?".
  if (query != nullptr && !query->empty()) full += "?" + query->Encode();
  ClientAccess::doWithRetry(*this, ctx, longPoll, "GET", full, true, std::nullopt, decode,
                            longPoll ? kMaxLongPollBody : kMaxReplyBody);
}

// Callers must check the status of the returned stream, because an error reply is handed back as a
// stream and not thrown.
std::unique_ptr<net::Stream> Client::StreamGet(const Context& ctx, std::string_view path,
                                               const net::Headers& headers, bool repeatStale) {
  auto stream = ClientAccess::streamGetOnce(*this, ctx, path, headers);
  const net::Response& r = stream->response();
  bool stale = r.status == 401;
  // A 403 counts as a stale token unless its type is JSON, which is taken as a real refusal by the
  // API. "Application/JSON; charset=utf-8" is lowered and matched, so it is not retried, while
  // "text/html" is.
  if (r.status == 403) {
    std::string ct = r.headers.Get("Content-Type");
    for (char& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    stale = ct.find("application/json") == std::string::npos;
  }
  if (stale && repeatStale && !PAT.empty()) {
    stream->Close();
    ClientAccess::clearAccessToken(*this);
    return ClientAccess::streamGetOnce(*this, ctx, path, headers);
  }
  return stream;
}

// Makes one attempt and passes the body to the writer instead of holding it in memory; returns the
// reply's Content-Type.
std::string Client::DownloadURL(const Context& ctx, std::string_view path,
                                const BodyWriter& writer) {
  std::string token = ClientAccess::ensureAccessToken(*this, ctx);
  net::Request req;
  req.method = "GET";
  req.url = BaseURL + std::string(path);
  checkRequest(req.method, BaseURL, req.url);
  req.headers.Add("Authorization", "Bearer " + token);
  ClientAccess::setCLIHeaders(*this, req.headers);
  req.timeout = Timeout;
  req.ctx = ctx;
  req.sink = net::Sink::Writer(writer);
  // Keeps error replies away from the writer, so that their text lands in resp.body for
  // parseAPIError and not in the caller's output.
  req.divert_status = 400;
  net::Response resp = impl_->http.Do(std::move(req));
  if (resp.status >= 400) throw parseAPIError(resp.status, resp.body);
  return resp.headers.Get("Content-Type");
}

void SetMaxRedirects(Client& c, int n) { ClientAccess::setMaxRedirects(c, n); }

// Adds a lifetime to the clock without overflow: 1000 and 3600 give 4600, and a sum too large
// gives the maximum. A lifetime of zero or less never yields less than 1, so 100 and -500 give 1.
// That matters because SetAccessTokenWithExpiry reads 0 or below as having no expiry, whereas 1
// reads as long past.
int64_t ExpiryAfter(int64_t now, int64_t expiresIn) {
  int64_t exp = 0;
  if (__builtin_add_overflow(now, expiresIn, &exp)) {
    return expiresIn > 0 ? std::numeric_limits<int64_t>::max() : 1;
  }
  if (expiresIn <= 0 && exp < 1) return 1;
  return exp;
}

// For callers that send their own requests. It may run an exchange first, so it can block or
// throw.
std::string Client::AuthHeaderFor(const Context& ctx) {
  return "Bearer " + ClientAccess::ensureAccessToken(*this, ctx);
}

}  // namespace vux::client

namespace vux::client {

// Looks only for a character that is not JSON whitespace: "{" returns at once, while an empty body
// or " \n" throws. Whether the value is well formed is left to the decoder.
void Client::requireValue(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
  }
  throw Error("EOF");
}

}  // namespace vux::client
