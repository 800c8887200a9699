/*
 * Drives the client's token handling and HTTP layer against a scripted FakeServer: trading a PAT
 * for an access token, replacing that token on expiry or refusal, and handling errors, time-outs,
 * redirects, streams and downloads. The clientCore fixture scripts a working exchange and whoami;
 * a test overrides the replies it cares about, calls through a Client, then checks the recorded
 * requests. Several tests pin the client's clock through Now to make expiry exact, and a SinkLog
 * records the tokens handed over for storage. CLICommand is shared by all clients in the process,
 * so the fixture clears it before and after each test.
 */
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "httpd/httpd.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// An access token whose middle part carries token_id "tok_123".
const char* const kJWT = "hdr.eyJ0b2tlbl9pZCI6ICJ0b2tfMTIzIiwgInN1YiI6ICJ1MSJ9.sig";
// SHA-256("qxw-pjd:tok_123"), first 16 hex digits.
const char* const kJWTHash = "5980a772a2a34f16";

// The token is pasted into the JSON without escaping, so a caller can pass JSON escapes in it and
// have the client decode them into control characters.
std::string exchangeReply(const std::string& token, int expiresIn) {
  return R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":)" +
         std::to_string(expiresIn) +
         R"(,"scopes":["media:read"],"user":{"id":"u1","email":"a@b.c","name":"A"}})";
}

const char* const kWhoami =
    R"({"user":{"id":"u1","email":"a@b.c","name":"A"},"auth_method":"pat","scopes":["x"]})";

// Records each call to the token sink as a token and its expiry in Unix seconds. The pair of an
// empty token and 0 means that the client dropped its token. The lock allows clients used from
// several threads.
struct SinkLog {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> calls;
  TokenSink sink() {
    // The returned function keeps a pointer to this log, so the log must outlive the client that
    // holds the sink.
    return [this](const std::string& t, int64_t e) {
      std::lock_guard<std::mutex> lk(mu);
      calls.emplace_back(t, e);
    };
  }
};

class clientCore : public ::testing::Test {
 protected:
  void SetUp() override {
    CLICommand.clear();
    // The default exchange grants kJWT for an hour. A later On for the same route replaces this
    // reply.
    srv_.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, exchangeReply(kJWT, 3600)));
    srv_.On("GET", "/api/cli-tokens/whoami", Reply::JSON(200, kWhoami));
  }
  void TearDown() override { CLICommand.clear(); }

  size_t exchanges() const { return srv_.Count("/api/cli-tokens/exchange"); }
  size_t whoamis() const { return srv_.Count("/api/cli-tokens/whoami"); }

  FakeServer srv_;
  Context ctx_ = Context::Background();
};

TEST_F(clientCore, ExchangeThenRequestWithExactHeaders) {
  SinkLog log;
  // The two extra slashes must be trimmed from the base URL; otherwise each path would begin with
  // several slashes and miss its route.
  Client c(srv_.URL() + "//", "pat_secret", log.sink());
  const int64_t now = 1'900'000'000;
  // A fixed clock makes the expiry exact: the sink must receive 1900000000 + 3600.
  c.Now = [&] { return now; };
  // Set after the client is built and cleared again near the end of the test: the command is read
  // for each request, not stored at construction.
  CLICommand = "media highlight";
  EXPECT_EQ(c.BaseURL, srv_.URL());
  Whoami w = c.Whoami(ctx_);
  EXPECT_EQ(w.User.Email, "a@b.c");
  c.Whoami(ctx_);
  EXPECT_EQ(exchanges(), 1u) << "the token is reused";

  // The PAT is used as the bearer token for the exchange only; the request after it carries the
  // access token that came back.
  auto ex = srv_.RequestsTo("/api/cli-tokens/exchange").at(0);
  EXPECT_EQ(ex.Header("Authorization"), "Bearer pat_secret");
  EXPECT_EQ(ex.Header("Accept"), "application/json");
  EXPECT_EQ(ex.Header("X-vux-CLI-Version"), std::string(Version()));
  EXPECT_EQ(ex.Header("X-vux-CLI-Platform"), "linux/amd64");
  EXPECT_EQ(ex.Header("X-vux-CLI-Command"), "media highlight");
  EXPECT_FALSE(ex.headers.Has("X-vux-CLI-Session-Hash")) << "no token yet";
  EXPECT_FALSE(ex.headers.Has("Content-Type"));
  EXPECT_EQ(ex.body, "");

  auto req = srv_.RequestsTo("/api/cli-tokens/whoami").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kJWT);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // The hash is derived from the token in use, which is why the exchange could not carry it yet.
  EXPECT_EQ(req.Header("X-vux-CLI-Session-Hash"), kJWTHash);
  EXPECT_EQ(req.Header("X-vux-CLI-Command"), "media highlight");
  EXPECT_FALSE(req.headers.Has("User-Agent"));
  EXPECT_FALSE(req.headers.Has("Content-Type"));

  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, kJWT);
  EXPECT_EQ(log.calls[0].second, now + 3600);

  // Server modes leave the command empty: no header.
  CLICommand.clear();
  c.Whoami(ctx_);
  EXPECT_FALSE(srv_.Last().headers.Has("X-vux-CLI-Command"));
}

// The hash needs a token of exactly three parts whose middle part decodes to an object with a
// non-empty text token_id. Any step that fails gives an empty hash and not an exception. The same
// payload with or without its = padding gives the same hash.
TEST_F(clientCore, SessionHash) {
  struct Case {
    const char* token;
    const char* hash;
  } cases[] = {
      {kJWT, kJWTHash},
      {"h.eyJ0b2tlbl9pZCI6InRva18xIn0.s", "c3b218145e909af1"},   // padding restored
      {"h.eyJ0b2tlbl9pZCI6InRva18xIn0=.s", "c3b218145e909af1"},  // padding given
      {"h.eyJzdWIiOiJ4In0.s", ""},                               // no token_id
      {"h.eyJ0b2tlbl9pZCI6IiJ9.s", ""},                          // empty token_id
      {"h.eyJ0b2tlbl9pZCI6N30.s", ""},                           // not a text
      {"h.eyJ0b2tlbl9pZCI6InRva18xIn0", ""},                     // two parts
      {"a.b.c.d", ""},                                           // four parts
      {"h.!!!!.s", ""},                                          // not base64
      {"opaque-token", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionHashOf(c.token), c.hash) << c.token;

  Client c(srv_.URL(), "");
  // A token that yields no hash is still good for requests; only the header is left out.
  c.SetAccessToken("opaque-token");
  c.Whoami(ctx_);
  EXPECT_FALSE(srv_.Last().headers.Has("X-vux-CLI-Session-Hash"));
}

// All fifty threads find an expired token at about the same time. One of them must do the exchange
// while the others wait for its result. The 300 ms stall keeps that exchange open long enough for
// the rest to arrive; with an instant reply the threads might never overlap, and the test would
// prove little.
TEST_F(clientCore, FiftyThreadsShareOneExchange) {
  srv_.On("POST", "/api/cli-tokens/exchange",
          Reply::Stall(300, Reply::JSON(200, exchangeReply(kJWT, 3600))));
  Client c(srv_.URL(), "pat");
  // Now is not pinned in this test, so the expiry has to lie in the past by the real clock.
  c.SetAccessTokenWithExpiry("expired", static_cast<int64_t>(std::time(nullptr)) - 10);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; i++) {
    threads.emplace_back([&] {
      try {
        c.Whoami(ctx_);
      } catch (...) {
        // An exception that left a thread's function would end the whole process, so failures are
        // counted and checked after the joins.
        failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(whoamis(), 50u);
  for (const auto& r : srv_.RequestsTo("/api/cli-tokens/whoami")) {
    // No thread may have gone out with the expired token while the exchange was running.
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kJWT);
  }
}

// A token is replaced when fewer than 60 seconds remain: one that expires at now + 60 is still
// used, and one at now + 59 triggers an exchange. An expiry of 0 means unknown and never triggers
// one beforehand.
TEST_F(clientCore, ExpiryMargin) {
  const int64_t now = 1'900'000'000;
  struct Case {
    int64_t expiry;
    size_t exchanges;
  } cases[] = {{now + 61, 0}, {now + 60, 0}, {now + 59, 1}, {0, 0} /* no expiry known */};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expiry);
    // The rows share one server, so its log is emptied to let each row count from zero.
    srv_.ClearRequests();
    Client c(srv_.URL(), "pat");
    c.Now = [&] { return now; };
    c.SetAccessTokenWithExpiry("held", k.expiry);
    c.Whoami(ctx_);
    EXPECT_EQ(exchanges(), k.exchanges);
  }
  // Without a PAT an expired token still goes out, and its refusal is final.
  srv_.ClearRequests();
  srv_.On("GET", "/api/cli-tokens/whoami", Reply::JSON(401, R"({"error":"expired"})"));
  Client c(srv_.URL(), "");
  c.Now = [&] { return now; };
  c.SetAccessTokenWithExpiry("old", now - 1000);
  try {
    c.Whoami(ctx_);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_EQ(e.Status, 401);
  }
  EXPECT_EQ(whoamis(), 1u);
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer old");
  EXPECT_EQ(exchanges(), 0u);
}

// A request needs either kind of credential, while a direct exchange needs the PAT itself, hence
// the two messages. Both failures come before any network traffic.
TEST_F(clientCore, NoCredentials) {
  Client c(srv_.URL(), "");
  try {
    c.Whoami(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no credentials: PAT and access token both empty");
  }
  try {
    c.Exchange(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no PAT configured");
  }
  EXPECT_EQ(srv_.Count(), 0u) << "nothing is sent";
}

// A reply with exactly the given content type.
Reply typed(int status, std::string body, std::string type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.Header("Content-Type", std::move(type));
  return r;
}

// Each row scripts the replies of one endpoint and says what the client
// makes of them.
struct RefusalCase {
  const char* name;
  // Replies are served in order and the last one repeats: "401 twice" lists a single 401 that
  // answers both requests.
  std::vector<Reply> replies;
  // Without a PAT there is nothing to exchange for a new token, so the first refusal is final.
  bool withPAT;
  // The expected message, or null when the call should succeed in the end.
  const char* text;
  // In these rows 401 and 403 exit with 2, the other 4xx statuses with 3 and the 5xx ones with 5.
  int exitCode;
  size_t requests;  // how many times the call went out
  const char* code;
  // The scope named by the body's required key, which is also added to the message.
  const char* required;
};

// With a PAT, a 401 is taken as a stale token: it is dropped, exchanged and the request repeated
// once. A 403 is final where its body gives a reason such as a scope, a code or a policy, but a
// bare 403 counts as stale too. The text is the body's error, else its message, else the standard
// phrase for the status; 599 has no phrase and shows just the number. One mistyped field discards
// the whole body, so {"error":5,"message":"m"} on a 404 reads "Not Found" and not "m".
TEST_F(clientCore, RefusalsAndTheStaleTokenRetry) {
  const RefusalCase cases[] = {
      {"401 then success", {Reply::JSON(401, R"({"error":"stale"})"), Reply::JSON(200, kWhoami)},
       true, nullptr, 0, 2, "", ""},
      {"401 twice", {Reply::JSON(401, R"({"error":"token expired"})")}, true,
       "HTTP 401 token expired", 2, 2, "", ""},
      {"401 without PAT", {Reply::JSON(401, R"({"error":"token expired"})")}, false,
       "HTTP 401 token expired", 2, 1, "", ""},
      {"403 naming a scope", {Reply::JSON(403, R"({"error":"forbidden","required":"keys:write"})")},
       true, "HTTP 403 forbidden (required scope: keys:write)", 2, 1, "", "keys:write"},
      {"403 with a code", {Reply::JSON(403, R"({"error":"nope","code":"plan_limit"})")}, true,
       "HTTP 403 nope", 2, 1, "plan_limit", ""},
      {"403 insufficient", {Reply::JSON(403, R"({"error":"INSUFFICIENT plan"})")}, true,
       "HTTP 403 INSUFFICIENT plan", 2, 1, "", ""},
      {"403 policy violation", {Reply::JSON(403, R"({"message":"Policy Violation"})")}, true,
       "HTTP 403 Policy Violation", 2, 1, "", ""},
      {"403 empty body is stale", {Reply::Status(403)}, true, "HTTP 403 Forbidden", 2, 2, "", ""},
      {"402 message only", {Reply::JSON(402, R"({"message":"pay up","code":"credits"})")}, true,
       "HTTP 402 pay up", 3, 1, "credits", ""},
      {"error wins over message", {Reply::JSON(400, R"({"error":"e","message":"m"})")}, true,
       "HTTP 400 e", 3, 1, "", ""},
      {"empty error falls to message", {Reply::JSON(404, R"({"error":"","message":"m"})")}, true,
       "HTTP 404 m", 3, 1, "", ""},
      {"mistyped field spoils the body", {Reply::JSON(404, R"({"error":5,"message":"m"})")}, true,
       "HTTP 404 Not Found", 3, 1, "", ""},
      {"500 is not retried", {Reply::JSON(500, R"({"error":"boom"})")}, true, "HTTP 500 boom", 5,
       1, "", ""},
      {"502 plain text", {Reply::Text(502, "upstream down")}, true, "HTTP 502 Bad Gateway", 5, 1,
       "", ""},
      {"unknown status", {Reply::Status(599)}, true, "HTTP 599", 5, 1, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.ClearRequests();
    srv_.On("GET", "/api/cli-tokens/whoami", k.replies);
    SinkLog log;
    Client c(srv_.URL(), k.withPAT ? "pat" : "", log.sink());
    // Set without an expiry, the token goes out at once. A first request with "Bearer held"
    // therefore shows that no exchange took place beforehand.
    c.SetAccessToken("held");
    try {
      c.Whoami(ctx_);
      // Reaching this line means that the call succeeded, which is right only for a row without an
      // expected text.
      EXPECT_EQ(k.text, nullptr) << "expected a refusal";
    } catch (const APIError& e) {
      // Stops before the comparison below would be given a null text in a row that expected
      // success.
      ASSERT_NE(k.text, nullptr) << e.what();
      EXPECT_STREQ(e.what(), k.text);
      EXPECT_EQ(e.ExitCode(), k.exitCode);
      EXPECT_EQ(e.Code, k.code);
      EXPECT_EQ(e.Required, k.required);
      EXPECT_EQ(e.Body, k.replies.back().body);
    }
    EXPECT_EQ(whoamis(), k.requests);
    if (k.requests == 2) {
      // One drop (told to the sink), one exchange, one repeat.
      EXPECT_EQ(exchanges(), 1u);
      ASSERT_GE(log.calls.size(), 1u);
      // The drop has to reach the sink before the new token does, so that a stored copy of the
      // refused token is not used again. Setting "held" was not reported, or it would be the first
      // entry.
      EXPECT_EQ(log.calls[0], std::make_pair(std::string(), int64_t{0}));
      auto reqs = srv_.RequestsTo("/api/cli-tokens/whoami");
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer held");
      EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + kJWT);
    } else {
      EXPECT_EQ(exchanges(), 0u);
    }
  }
}

// A refused exchange is reported as it stands, with its own status and message. It is not tried
// again, and the request that needed the token is never sent.
TEST_F(clientCore, RefusedExchangeEndsTheRequest) {
  srv_.On("POST", "/api/cli-tokens/exchange", Reply::JSON(401, R"({"error":"revoked"})"));
  Client c(srv_.URL(), "pat");
  try {
    c.Whoami(ctx_);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401 revoked");
  }
  EXPECT_EQ(whoamis(), 0u);
  EXPECT_EQ(exchanges(), 1u);

  // This reply is valid JSON but an array, not an object. Only the start of the message is
  // compared: rfind with position 0 acts as a starts-with test.
  srv_.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, "[1,2]"));
  try {
    c.Whoami(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("decode exchange response: ", 0), 0u) << e.what();
  }
}

TEST_F(clientCore, TokensThatCouldAddHeadersAreNeverSentOrKept) {
  // An exchange reply whose token would end the Authorization header: refused
  // before it is held, stored or sent.
  srv_.On("POST", "/api/cli-tokens/exchange",
          Reply::JSON(200, exchangeReply("at\\r\\nX-Injected: 1", 3600)));
  SinkLog log;
  Client c(srv_.URL(), "pat", log.sink());
  try {
    c.Whoami(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "decode exchange response: access_token holds a control character");
  }
  // The refused token must not stay in memory, where the next request would pick it up.
  EXPECT_EQ(c.currentAccessToken(), "");
  EXPECT_TRUE(log.calls.empty()) << "nothing reaches the credential store";
  EXPECT_EQ(whoamis(), 0u);

  // A personal or handed-in token holding CR, LF or NUL never leaves the
  // process: the HTTP layer refuses it before connecting.
  size_t before = srv_.Count();
  Client badPAT(srv_.URL(), "pat\r\nX-Injected: 1");
  Client badAccess(srv_.URL(), "");
  // The length of 4 is given because the text contains a NUL, at which the usual constructor would
  // stop after "at".
  badAccess.SetAccessToken(std::string("at\0x", 4));
  // The two clients fail at different points, badPAT in its exchange and badAccess in the request
  // itself, but both must end in the same kind of error.
  for (Client* cl : {&badPAT, &badAccess}) {
    try {
      cl->Whoami(ctx_);
      FAIL();
    } catch (const net::TransportError& e) {
      EXPECT_EQ(e.kind(), net::ErrorKind::kInvalidHeader);
      EXPECT_NE(std::string(e.what()).find("net/http: invalid header field value for \"Authorization\""),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(srv_.Count(), before);
}

TEST_F(clientCore, BaseURLWithoutHTTPSchemeIsRefused) {
  for (const char* base : {"api.example.com", "localhost:8080", "ftp://api.example.com", ""}) {
    // Construction accepts a bad base URL; the first call reports it. "localhost:8080" is refused
    // as well, because a host and port without a scheme are not enough.
    Client c(base, "pat");
    try {
      c.Whoami(ctx_);
      FAIL() << base;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "build request: base URL \"" + std::string(base) + "\" must begin with http:// or https://");
    }
  }
  // The scheme is matched without regard to case.
  EXPECT_NO_THROW(CheckBaseURL("HTTPS://api.example.com"));
  EXPECT_NO_THROW(CheckBaseURL(srv_.URL()));
  EXPECT_EQ(srv_.Count(), 0u);
}

TEST_F(clientCore, FailingSinkWarnsAndGoesOn) {
  // A sink that always throws stands for a credential store that cannot be written.
  Client c(srv_.URL(), "pat", [](const std::string&, int64_t) {
    throw Error("keyring: save access token: locked");
  });
  ::testing::internal::CaptureStderr();
  // The call must return normally: failing to store the token costs a later exchange, not this
  // request. The user gets a warning on stderr instead.
  c.Whoami(ctx_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vux: warning: could not cache access token (keyring: save access token: locked); "
            "continuing with it in memory\n");
  EXPECT_EQ(c.currentAccessToken(), kJWT);
}

// An expires_in of 0 is treated in two ways. In memory the token has no known expiry and serves
// both calls. The sink receives now + 0, which is inside the 60 second margin, so a later run that
// loads the stored copy would exchange at once.
TEST_F(clientCore, ZeroLifetimeTokenIsKeptWithoutExpiry) {
  srv_.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, exchangeReply("t0", 0)));
  SinkLog log;
  Client c(srv_.URL(), "pat", log.sink());
  const int64_t now = 1'900'000'000;
  c.Now = [&] { return now; };
  c.Whoami(ctx_);
  c.Whoami(ctx_);
  EXPECT_EQ(exchanges(), 1u) << "no expiry known: used until refused";
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, now) << "the stored copy counts as expired";
}

TEST_F(clientCore, BodiesQueriesAndDecoding) {
  Client c(srv_.URL(), "");
  c.SetAccessToken("t");
  srv_.OnPrefix("", "/x", Reply::JSON(200, R"({"a":1} trailing)"));
  json::Value out;
  // The reply has text after its first JSON value, which is ignored. The map is sorted by key, so
  // the body starts with "a" although "b" was given first.
  c.Do(ctx_, "POST", "/x/y", std::map<std::string, int>{{"b", 2}, {"a", 1}}, &out);
  EXPECT_EQ(out["a"], 1);
  auto r = srv_.Last();
  EXPECT_EQ(r.body, R"({"a":1,"b":2})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  base::url::Values empty;
  // An empty query and a null one both leave the target without a question mark.
  c.DoQuery(ctx_, "/x/q", &empty, &out);
  EXPECT_EQ(srv_.Last().target, "/x/q");
  c.DoQuery<json::Value>(ctx_, "/x/q", nullptr, &out);
  EXPECT_EQ(srv_.Last().target, "/x/q");
  base::url::Values q;
  q.Add("b", "x y");
  q.Add("a", "2");
  q.Add("a", "1&");
  c.DoQuery(ctx_, "/x/q", &q, &out);
  // Keys are sorted, but the values of one key keep the order in which they were added, so a=2
  // comes before a=1. A space becomes a plus sign and & becomes %26.
  EXPECT_EQ(srv_.Last().target, "/x/q?a=2&a=1%26&b=x+y");
  EXPECT_EQ(srv_.Last().method, "GET");

  // 204 leaves the out untouched.
  srv_.On("GET", "/none", Reply::Status(204));
  json::Value keep = "untouched";
  c.Do(ctx_, "GET", "/none", &keep);
  EXPECT_EQ(keep, "untouched");
  // An empty 200 with an out fails at end of input.
  srv_.On("GET", "/empty", Reply::Status(200));
  try {
    c.Do(ctx_, "GET", "/empty", &keep);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "decode response: EOF");
  }
  // Without an out the body is ignored.
  srv_.On("GET", "/junk", Reply::Text(200, "not json"));
  c.Do(ctx_, "GET", "/junk");
  // A bad method is refused before sending.
  size_t before = srv_.Count();
  // The space makes the method invalid. The unchanged count shows that it was stopped before
  // reaching the server.
  EXPECT_THROW(c.Do(ctx_, "GE T", "/x"), Error);
  EXPECT_EQ(srv_.Count(), before);
}

TEST_F(clientCore, TimeOutsAndLongPolls) {
  // The stall of 1500 ms is far longer than the 200 ms limits below, so a limit that applies is
  // certain to strike first.
  srv_.On("GET", "/slow", Reply::Stall(1500, Reply::JSON(200, "{}")));
  Client c(srv_.URL(), "");
  c.SetAccessToken("secret-token");
  c.Timeout = std::chrono::milliseconds(200);
  json::Value out;
  try {
    c.Do(ctx_, "GET", "/slow", &out);
    FAIL();
  } catch (const Error& e) {
    // The error is caught by its general type, yet a caller must still be able to find the
    // deadline error inside it to tell a time-out from other failures.
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr) << e.what();
    // Error texts end up in terminals and logs, so the token must not show in them.
    EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos);
    EXPECT_EQ(std::string(e.what()), "Get " + srv_.URL() +
                                         ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  // The long poll has no time-out of its own; its context bounds it.
  c.DoLongPollQuery<json::Value>(ctx_, "/slow", nullptr, &out);
  auto short_ctx = ctx_.WithTimeout(std::chrono::milliseconds(200));
  try {
    c.DoLongPollQuery<json::Value>(short_ctx, "/slow", nullptr, &out);
    FAIL();
  } catch (...) {
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr);
  }
}

TEST_F(clientCore, RedirectToAnotherHostDropsTheToken) {
  // Declared before the server whose handler uses them, so they are destroyed after it.
  std::mutex mu;
  std::vector<std::string> seen;
  // The second server listens on another loopback address and so counts as another host. It
  // records the Authorization header that arrives there.
  httpd::Server other([&](httpd::Request& r, httpd::ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(r.Header("Authorization"));
    }
    w.WriteJSON(200, R"({"landed":true})");
  });
  // Port 0 lets the system pick a free port, which Port() then reports for the redirect.
  other.Start("127.0.0.2:0");
  srv_.On("GET", "/away", Reply::Status(302).Header(
                              "Location", "http://127.0.0.2:" + std::to_string(other.Port()) + "/l"));
  srv_.On("GET", "/here", Reply::Status(302).Header("Location", "/landing"));
  srv_.On("GET", "/landing", Reply::JSON(200, R"({"landed":true})"));
  Client c(srv_.URL(), "");
  c.SetAccessToken("bearer-secret");
  json::Value out;
  c.Do(ctx_, "GET", "/away", &out);
  EXPECT_EQ(out["landed"], true);
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "") << "the token must not reach another host";
  }
  // The relative redirect stays on the same host, so the request for /landing must still carry the
  // token.
  c.Do(ctx_, "GET", "/here", &out);
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer bearer-secret");
  other.Shutdown();
}

TEST_F(clientCore, StreamsAndDownloads) {
  // An HTML 403 followed by a success: a refusal that is not JSON explains nothing, so it is taken
  // as a stale token.
  srv_.On("GET", "/events",
          {typed(403, "<html>", "text/html"),
           Reply::Text(200, "data: 1\n\n")});
  Client c(srv_.URL(), "pat");
  c.SetAccessToken("held");
  net::Headers extra;
  extra.Add("Range", "bytes=0-");
  // The client's own token must win over an Authorization header given by the caller, also on the
  // repeated request.
  extra.Add("Authorization", "Bearer caller");
  auto s = c.StreamGet(ctx_, "/events", extra);
  EXPECT_EQ(s->response().status, 200);
  EXPECT_EQ(s->ReadAll(), "data: 1\n\n");
  s->Close();
  EXPECT_EQ(srv_.Count("/events"), 2u) << "a non-JSON 403 is retried once";
  auto last = srv_.Last();
  EXPECT_EQ(last.Header("Range"), "bytes=0-");
  EXPECT_EQ(last.Header("Authorization"), std::string("Bearer ") + kJWT);
  // Streams do not ask for JSON, and a caller who wants an Accept header has to pass one.
  EXPECT_FALSE(last.headers.Has("Accept"));

  srv_.ClearRequests();
  srv_.On("GET", "/events",
          typed(403, R"({"error":"scope"})", "Application/JSON; charset=utf-8"));
  // The content type is recognised despite its capitals and charset, so this 403 counts as an
  // answer and is not retried. StreamGet does not throw for it: the caller must check the status
  // and read the body.
  s = c.StreamGet(ctx_, "/events");
  EXPECT_EQ(s->response().status, 403);
  EXPECT_EQ(parseAPIError(403, s->ReadAll()).Message, "scope");
  EXPECT_EQ(srv_.Count("/events"), 1u);

  srv_.On("GET", "/file", typed(200, "bytes!", "video/mp4"));
  std::string got;
  // The body goes to the callback in pieces, which is why it is appended, and the return value is
  // the content type.
  EXPECT_EQ(c.DownloadURL(ctx_, "/file", [&](std::string_view b) { got.append(b); }), "video/mp4");
  EXPECT_EQ(got, "bytes!");
  srv_.On("GET", "/file", Reply::JSON(401, R"({"error":"no"})"));
  srv_.ClearRequests();
  // Unlike a stream, a refused download throws. It is not repeated after a 401 even though this
  // client has a PAT.
  EXPECT_THROW(c.DownloadURL(ctx_, "/file", [&](std::string_view) {}), APIError);
  EXPECT_EQ(srv_.Count("/file"), 1u) << "downloads are not retried";
  EXPECT_EQ(c.AuthHeaderFor(ctx_), std::string("Bearer ") + c.currentAccessToken());
}

}  // namespace
}  // namespace vux::client
