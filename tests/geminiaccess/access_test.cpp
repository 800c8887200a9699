// Access resolution and the access source against fakes of the platform and
// of Gemini on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "geminiaccess/geminiaccess.h"
#include "output/output.h"
#include "support/fake_server.h"

namespace ga = vux::geminiaccess;
namespace gc = vux::geminiclient;
using vux::testsupport::FakeServer;
using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;

namespace {

// Builds an exception_ptr without a throw in the test. The stored exception has the static type E,
// so pass the concrete error type: a base type would slice it and lookups by type would miss it.
template <typename E>
std::exception_ptr P(E e) {
  return std::make_exception_ptr(std::move(e));
}

std::string Exchange() {
  return R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"scopes":[],"user":{"id":"u"}})";
}

// A platform whose api-keys reply hands out a new proxy token each time.
struct Platform {
  FakeServer server;
  // Counted on the server's threads and read by the test, hence atomic. It also numbers the
  // tokens: the increment comes first, so the first reply carries ptok-1.
  std::atomic<int> issued{0};
  std::string proxyURL = "https://proxy.example.com";
  std::string expires = "2099-01-01T00:00:00Z";
  int delayMS = 0;
  Platform() {
    server.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, Exchange()));
    // The handler reads the fields through this at each request, so a test may still change
    // proxyURL or delayMS after construction, but the Platform must not move or die while its
    // server is in use.
    server.OnDynamic("GET", "/api/auth/user/api-keys", [this](const RecordedRequest&) {
      int n = ++issued;
      Reply r = Reply::JSON(200, R"({"gemini_access":{"mode":"credits","proxy_token":"ptok-)" + std::to_string(n) +
                                     R"(","proxy_base_url":")" + proxyURL + R"(","expires_at":")" + expires +
                                     R"("},"ai_credits":{"balance_micros":5,"rates":{"credit_micros":2000}}})");
      r.delay_ms = delayMS;
      return r;
    });
  }
  ga::ClientFunc Func() {
    // The client is made once, outside the lambda, so every call of the returned function shares
    // it.
    auto cl = std::make_shared<vux::client::Client>(server.URL(), "pat");
    return [cl] { return cl; };
  }
};

// Stands in for the process environment and the local key store, in memory. The functions from
// Make point back to this object, so it must outlive every source or Resolve call that uses them.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  vux::auth::APIKeys stored;
  int saves = 0;
  ga::Environment Make() {
    // The count check comes first because indexing the map with a missing name would insert an
    // empty entry.
    return {[this](const std::string& k) { return vars.count(k) ? vars[k] : std::string(); },
            [this] { return stored; },
            [this](const std::string& g, const std::string& o) {
              saves++;
              // Saving replaces both keys at once, so a caller that wants to keep one of them has
              // to pass it back in.
              stored = {g, o};
            }};
  }
};

std::shared_ptr<ga::Source> SourceWith(ga::ClientFunc f, FakeEnv& env) {
  auto s = ga::NewSource(std::move(f));
  // The environment is replaced before the source is used for the first time, so a key set on the
  // developer's machine cannot leak into a test.
  s->env = env.Make();
  return s;
}

// Steps through the order of precedence: environment, local store, then account. The steps share
// env and the platform, so each depends on what the one before left behind, and moving one changes
// its meaning.
TEST(geminiaccess_Resolve, EnvironmentStoreAndAccount) {
  vux::Context ctx = vux::Context::Background();
  FakeEnv env;
  env.vars["GEMINI_API_KEY"] = "  env-key \n";
  // No client function is needed here, since a key in the environment settles the matter before
  // the account is considered.
  ga::Access a = ga::Resolve(ctx, nullptr, env.Make());
  EXPECT_EQ(a.Mode, "byok");
  EXPECT_EQ(a.Credential, "env-key");
  EXPECT_EQ(a.Origin, "env");

  env.vars["GOOGLE_GEMINI_BASE_URL"] = " https://gw.example.com ";
  a = ga::Resolve(ctx, nullptr, env.Make());
  // The same key now counts as proxy access: setting a base URL is what turns the mode from "byok"
  // to "credits". Such access has no expiry, so its time stays zero.
  EXPECT_EQ(a.Mode, "credits");
  EXPECT_EQ(a.BaseURL, "https://gw.example.com");
  EXPECT_TRUE(a.ExpiresAt.IsZero());

  // A refused base URL fails even though a key is stored locally.
  env.vars["GOOGLE_GEMINI_BASE_URL"] = "http://gw.example.com";
  env.stored.gemini = "stored-key";
  try {
    ga::Resolve(ctx, nullptr, env.Make());
    FAIL();
  } catch (const vux::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "GOOGLE_GEMINI_BASE_URL: gemini_base_url must be an absolute https:// URL (or http://localhost for "
              "development)");
    // The sentinel is checked as well as the text, because the variable name is put in front of
    // the message and the cause must still be found beneath it.
    EXPECT_TRUE(vux::errors::Is(std::current_exception(), gc::errInvalidBaseURL));
  }

  // A stored key: the account is never asked.
  env.vars.clear();
  Platform p;
  a = ga::Resolve(ctx, p.Func(), env.Make());
  EXPECT_EQ(a.Origin, "keychain");
  EXPECT_EQ(a.Credential, "stored-key");
  EXPECT_EQ(p.server.Count("/api/auth/user/api-keys"), 0u);

  // No client: none.
  env.stored = {};
  try {
    // Here the function exists but returns a null client, so there is no account to ask and the
    // result is a plain "none", not "unavailable".
    ga::Resolve(ctx, [] { return nullptr; }, env.Make());
    FAIL();
  } catch (const ga::ErrNoAccess& e) {
    EXPECT_EQ(e.Reason, "none");
    EXPECT_EQ(std::string(e.what()), "Gemini API key not set \u2014 run 'vux keys set gemini <key>'");
  }

  // The account's own key wins over proxy access and is kept locally with
  // the stored OpenAI key.
  env.stored.openai = "sk-o";
  // This fixed reply takes the place of the token-issuing handler on the same route. It offers
  // both an own key and proxy access to show which one is chosen.
  p.server.On("GET", "/api/auth/user/api-keys",
              Reply::JSON(200, R"({"gemini_api_key":"acct","gemini_access":{"mode":"credits","proxy_token":"t",)"
                               R"("proxy_base_url":"https://p.example.com"}})"));
  a = ga::Resolve(ctx, p.Func(), env.Make());
  EXPECT_EQ(a.Mode, "byok");
  EXPECT_EQ(a.Origin, "account");
  EXPECT_EQ(env.stored.gemini, "acct");
  // Storing the account's Gemini key must carry the existing OpenAI key along, or the save would
  // wipe it.
  EXPECT_EQ(env.stored.openai, "sk-o");

  // A platform that cannot be reached: unavailable with the cause.
  env.stored = {};
  p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(500, R"({"error":"boom"})"));
  try {
    ga::Resolve(ctx, p.Func(), env.Make());
    FAIL();
  } catch (const ga::ErrNoAccess& e) {
    EXPECT_EQ(e.Reason, "unavailable");
    EXPECT_NE(e.Err(), nullptr);
    // Only the start is compared, since the cause in the brackets depends on the client's own
    // error text; rfind with position 0 is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("could not check your Gemini access (", 0), 0u) << e.what();
  }
}

TEST(geminiaccess_Resolve, AccountReplies) {
  // An empty mode means the row expects a refusal, and an empty text means its wording is not
  // compared. In credits mode with an empty token, a reason in the reply is passed on, and without
  // one the result is cli_read_scope. A token without a usable base URL is "unavailable".
  struct Case {
    std::string json;
    std::string mode, reason, text;
  } cases[] = {
      {R"({})", "", "none", "Gemini API key not set \u2014 run 'vux keys set gemini <key>'"},
      {R"({"gemini_access":{"mode":"byok"}})", "", "cli_read_scope",
       "this token has read scope; create one with write scope or run 'vux keys set gemini <key>'"},
      {R"({"gemini_access":{"mode":"credits","proxy_token":"t","proxy_base_url":"http://evil.example.com"}})", "",
       "unavailable",
       "could not check your Gemini access (the backend answered an unusable proxy_base_url "
       "\"http://evil.example.com\"): run 'vux keys set gemini <key>' to use your own key"},
      {R"({"gemini_access":{"mode":"credits","proxy_token":"t"}})", "", "unavailable", ""},
      {R"({"gemini_access":{"mode":"credits","proxy_token":"","reason":"credits_disabled"}})", "", "credits_disabled",
       "AI credits are not available on this account: run 'vux keys set gemini <key>' to use your own Gemini key"},
      {R"({"gemini_access":{"mode":"credits","proxy_token":""}})", "", "cli_read_scope", ""},
      {R"({"gemini_access":{"mode":"none","reason":"exhausted"}})", "", "exhausted", ""},
      {R"({"gemini_access":{"mode":"none"}})", "", "none", ""},
      {R"({"gemini_access":{"mode":"credits","proxy_token":"t","proxy_base_url":"https://p.example.com",)"
       R"("expires_at":"soon"}})",
       "credits", "", ""},
  };
  for (const auto& c : cases) {
    auto reply = vux::json::Unmarshal<vux::client::APIKeys>(c.json);
    try {
      ga::Access a = ga::FromAPIKeys(&reply);
      EXPECT_EQ(a.Mode, c.mode) << c.json;
      EXPECT_TRUE(a.ExpiresAt.IsZero()) << "unreadable expiry: never stale";
      EXPECT_EQ(a.Credits, nullptr);
    } catch (const ga::ErrNoAccess& e) {
      // Reaching this handler is itself checked: a row that expects access has a mode, so an
      // unexpected refusal fails here.
      EXPECT_EQ(c.mode, "") << c.json;
      EXPECT_EQ(e.Reason, c.reason) << c.json;
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
  }
  // "exhausted" from the account is a credit refusal at the shell.
  ga::InstallCreditsRefusalFinder();
  auto env = vux::output::classifyError(P(ga::ErrNoAccess("exhausted")));
  EXPECT_EQ(env.category, "credits");
  EXPECT_EQ(env.code, 3);
  // A null reply is refused like an empty one and is not dereferenced.
  EXPECT_THROW(ga::FromAPIKeys(nullptr), ga::ErrNoAccess);
}

TEST(geminiaccess_Source, StalenessSixtySecondsBeforeExpiry) {
  Platform p;
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  vux::base::Time expiry = vux::base::ParseRFC3339(p.expires);
  vux::base::Time now = expiry.Add(std::chrono::seconds(-61));
  // The clock is captured by reference, so assigning now below moves the source's time without any
  // waiting.
  src->now = [&now] { return now; };
  vux::Context ctx = vux::Context::Background();
  EXPECT_EQ(src->Get(ctx).Credential, "ptok-1");
  EXPECT_EQ(src->Get(ctx).Credential, "ptok-1") << "61 s before expiry is fresh";
  EXPECT_EQ(src->Get(ctx).CreditMicros(), 2000);
  // The limit itself counts as stale: with 61 s left the token is reused, with exactly 60 s left
  // it is replaced.
  now = expiry.Add(std::chrono::seconds(-60));
  EXPECT_EQ(src->Get(ctx).Credential, "ptok-2") << "60 s before expiry is stale";
  EXPECT_EQ(p.issued.load(), 2);
}

TEST(geminiaccess_Source, SixteenColdCallersMakeOneAccountRequest) {
  Platform p;
  // The delay keeps the first account request open long enough for the other threads to arrive
  // while it is still running, which is the case that must not produce more requests.
  p.delayMS = 200;
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the elements are read only after the joins.
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&, i] { got[i] = src->Get(vux::Context::Background()).Credential; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.server.Count("/api/auth/user/api-keys"), 1u);
  for (const auto& g : got) EXPECT_EQ(g, "ptok-1");
}

TEST(geminiaccess_Source, FailuresAreNotCachedButUnavailableKeepsAFreshToken) {
  Platform p;
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  vux::Context ctx = vux::Context::Background();
  // Peek reports the cached state and asks nobody: the Get after it still receives the first
  // token.
  EXPECT_FALSE(src->Peek().known);
  EXPECT_EQ(src->Get(ctx).Credential, "ptok-1");

  // The platform goes away: Refresh keeps the fresh token, no error.
  p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(502, R"({"error":"bad gateway"})"));
  // A failure to reach the platform says nothing about the account, so a token that has not gone
  // stale stays in use. Had the failure removed it, a short outage would stop work that could go
  // on.
  EXPECT_EQ(src->Refresh(ctx).Credential, "ptok-1");
  EXPECT_TRUE(src->Peek().access.has_value());

  // A definite "none" clears the cache.
  p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({})"));
  EXPECT_THROW(src->Refresh(ctx), ga::ErrNoAccess);
  auto peek = src->Peek();
  // Peek tells three states apart: not asked yet, access held, and asked but refused. The last one
  // is known, has no access and keeps the error.
  EXPECT_TRUE(peek.known);
  EXPECT_FALSE(peek.access.has_value());
  EXPECT_NE(peek.err, nullptr);
  // Every later use asks again.
  size_t before = p.server.Count("/api/auth/user/api-keys");
  EXPECT_THROW(src->Get(ctx), ga::ErrNoAccess);
  EXPECT_THROW(src->Get(ctx), ga::ErrNoAccess);
  // Two calls make two requests: the remembered error is for Peek only, so a user who has just set
  // up access is not held to an old refusal.
  EXPECT_EQ(p.server.Count("/api/auth/user/api-keys"), before + 2);
}

// A Gemini fake that refuses the first proxy token as stale and echoes the
// credential it was given inside its error bodies.
struct Gemini {
  FakeServer server;
  std::atomic<int> calls{0};
  // Has to be set before the first request, since calling an empty std::function throws. It runs
  // on the server's threads and is given the credential, so a test can answer each token
  // differently.
  std::function<Reply(const std::string& key)> answer;
  Gemini() {
    server.OnDynamic("POST", "/v1beta/models/m:generateContent", [this](const RecordedRequest& r) {
      calls++;
      return answer(r.Header("x-goog-api-key"));
    }, false);
  }
  // The key is placed in the message on purpose, so a test can see whether it leaks into error
  // texts. The amounts, 4000 needed and 1000 held, are in micros and feed the credit figures
  // checked further down.
  static Reply Refuse(const std::string& key, const std::string& reason, int status = 401) {
    return Reply::JSON(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"bad token )" + key +
                                   R"(","status":"UNAUTHENTICATED","details":[{"reason":")" + reason +
                                   R"(","metadata":{"required_micros":"4000","balance_micros":"1000"}}]}})");
  }
  static Reply OK() { return Reply::JSON(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"); }
};

// Returns the error text, or an empty string on success. The callback can run a second time after
// a renewal, so it only assigns to text and never appends; on failure text keeps its old value.
std::string Generate(ga::Source* src, std::string* text) {
  try {
    ga::Do(vux::Context::Background(), src, [&](gc::Client& cl) {
      *text = cl.GenerateContent(vux::Context::Background(), "m", {gc::Content{"", {gc::Part::FromText("hi")}}}).Text();
    });
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(geminiaccess_Run, StaleTokenRenewsExactlyOnce) {
  Gemini g;
  Platform p;
  // Set before the source makes its first request, because the base URL reaches the Gemini client
  // through the account reply.
  p.proxyURL = g.server.URL();
  g.answer = [](const std::string& key) {
    return key == "ptok-1" ? Gemini::Refuse(key, "AI_PROXY_TOKEN_STALE") : Gemini::OK();
  };
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::string text;
  EXPECT_EQ(Generate(src.get(), &text), "");
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(p.issued.load(), 2) << "one renewal";
  EXPECT_EQ(g.calls.load(), 2) << "one retry";
  // The old token is still cleaned from texts after the renewal.
  EXPECT_EQ(src->Redact("a ptok-1 b ptok-2"), "a [redacted] b [redacted]");
}

TEST(geminiaccess_Run, SecondRefusalIsRefinedAndNeverRetriedAgain) {
  Gemini g;
  Platform p;
  p.proxyURL = g.server.URL();
  g.answer = [](const std::string& key) { return Gemini::Refuse(key, "AI_PROXY_TOKEN_INVALID"); };
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::string text;
  std::string err = Generate(src.get(), &text);
  EXPECT_EQ(err, "your AI credits session expired and could not be renewed: run the command again");
  // The second token is refused for a renewable reason too, yet the calls stop at two. Without
  // that limit, a proxy that refuses every token would cause an endless loop of renewals.
  EXPECT_EQ(g.calls.load(), 2);
  EXPECT_EQ(p.issued.load(), 2);
}

TEST(geminiaccess_Run, OwnKeyNeverRenews) {
  Gemini g2;
  g2.answer = [](const std::string& key) { return Gemini::Refuse(key, "AI_PROXY_TOKEN_STALE"); };
  int runs = 0;
  std::string err2;
  FakeEnv env2;
  env2.vars["GEMINI_API_KEY"] = "own-key-456";
  auto src2 = SourceWith(nullptr, env2);
  try {
    // Run passes the access and not a ready client, so the callback can build one that points at
    // the fake server while keeping the user's own key.
    ga::Run(vux::Context::Background(), src2.get(), [&](const vux::Context& ctx, const ga::Access& a) {
      runs++;
      EXPECT_EQ(a.Mode, "byok");
      gc::Client cl(a.Credential, g2.server.URL());
      cl.GenerateContent(ctx, "m", {gc::Content{"", {gc::Part::FromText("x")}}});
    });
  } catch (const std::exception& e) {
    err2 = e.what();
  }
  EXPECT_EQ(runs, 1) << "own keys never renew";
  EXPECT_EQ(err2, "your AI credits session expired and could not be renewed: run the command again");
}

TEST(geminiaccess_Run, FailedRenewalKeepsTheFirstRefusal) {
  Gemini g;
  Platform p;
  p.proxyURL = g.server.URL();
  g.answer = [&](const std::string& key) {
    // The account's answer changes while the first Gemini call is being served: ptok-1 has been
    // issued by then, and the renewal that follows finds no access.
    p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({})"));
    return Gemini::Refuse(key, "AI_PROXY_TOKEN_STALE");
  };
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::string text;
  // The first refusal leads and the failed renewal follows in brackets, so the user sees what
  // stopped the request and also why it could not be repaired.
  EXPECT_EQ(Generate(src.get(), &text),
            "your AI credits session expired and could not be renewed: run the command again (renewing the AI "
            "credits session failed: Gemini API key not set \u2014 run 'vux keys set gemini <key>')");
  EXPECT_EQ(g.calls.load(), 1);
  EXPECT_FALSE(src->Peek().access.has_value()) << "the source is left failed";
}

TEST(geminiaccess_Run, CreditsRefusalReachesTheEnvelopeWithoutCredentials) {
  ga::InstallCreditsRefusalFinder();
  Gemini g;
  Platform p;
  p.proxyURL = g.server.URL();
  g.answer = [](const std::string& key) { return Gemini::Refuse(key, "AI_CREDITS_EXHAUSTED", 402); };
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::exception_ptr err;
  try {
    ga::Do(vux::Context::Background(), src.get(), [&](gc::Client& cl) {
      cl.GenerateContent(vux::Context::Background(), "m", {gc::Content{"", {gc::Part::FromText("x")}}});
    });
  } catch (...) {
    err = std::current_exception();
  }
  ASSERT_NE(err, nullptr);
  auto env2 = vux::output::classifyError(err);
  EXPECT_EQ(env2.code, 3);
  EXPECT_EQ(env2.category, "credits");
  // The unit of the access (2000 micros per credit) applies.
  EXPECT_EQ(env2.credits->needed, 2);
  EXPECT_EQ(env2.credits->available, 0);
  std::string envelope = vux::output::EncodeEnvelope({env2.message, env2.category, env2.hint, env2.credits});
  // The whole encoded envelope is searched for the common token prefix, so a leak in the message,
  // the hint or any other field would be found.
  EXPECT_EQ(envelope.find("ptok-"), std::string::npos) << envelope;

  // An unknown refusal keeps the proxy's message, cleaned.
  g.answer = [](const std::string& key) { return Gemini::Refuse(key, "AI_SOMETHING", 400); };
  try {
    ga::Do(vux::Context::Background(), src.get(), [&](gc::Client& cl) {
      cl.GenerateContent(vux::Context::Background(), "m", {gc::Content{"", {gc::Part::FromText("x")}}});
    });
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "AI credits refused the request (AI_SOMETHING): bad token [redacted]");
    // Cleaning the text must not flatten the error to a plain one, since callers look the refusal
    // up by its type.
    EXPECT_NE(vux::errors::As<ga::ProxyRefusal>(std::current_exception()), nullptr) << "still recognisable";
  }
}

TEST(geminiaccess_Redact, LongestFirstAndSameErrorWhenClean) {
  Platform p;
  // Two tokens where the second holds the first.
  int n = 0;
  p.server.OnDynamic("GET", "/api/auth/user/api-keys", [&n](const RecordedRequest&) {
    std::string tok = ++n == 1 ? "abc" : "xxabcxx";
    return Reply::JSON(200, R"({"gemini_access":{"mode":"credits","proxy_token":")" + tok +
                                R"(","proxy_base_url":"https://p.example.com"}})");
  });
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  // Two refreshes make the source see both tokens, first "abc" and then "xxabcxx"; the replaced
  // one has to stay on the list of texts to hide.
  src->Refresh(vux::Context::Background());
  src->Refresh(vux::Context::Background());
  // The longer token must be replaced first. Starting with "abc" would turn "xxabcxx" into
  // "xx[redacted]xx" and leave part of the second token readable.
  EXPECT_EQ(src->Redact("k=xxabcxx and abc"), "k=[redacted] and [redacted]");
  EXPECT_EQ(src->Redact(""), "");

  std::exception_ptr clean = P(vux::Error("nothing secret"));
  // Comparing exception_ptr values tests identity: an error with nothing to hide comes back as the
  // same object, not as a rebuilt copy.
  EXPECT_EQ(src->RedactError(clean), clean);
  EXPECT_EQ(src->RedactError(nullptr), nullptr);
  // The token sits both in the outer text and in the inner cause. The cleaned error hides the
  // outer one, drops the cause that held the other, and still contains an ErrNoAccess to be found
  // by type.
  std::exception_ptr dirty = P(ga::ErrNoAccess("exhausted", P(vux::Error("abc"))));
  dirty = P(vux::Wrap(dirty, "token abc"));
  std::exception_ptr red = src->RedactError(dirty);
  EXPECT_EQ(vux::ErrorText(red), "token [redacted]: " + vux::ErrorText(P(ga::ErrNoAccess("exhausted"))));
  EXPECT_NE(vux::errors::As<ga::ErrNoAccess>(red), nullptr);
}

TEST(geminiaccess_Run, NoSourceAndNoAccess) {
  try {
    ga::Run(vux::Context::Background(), nullptr, [](const vux::Context&, const ga::Access&) {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "internal: no Gemini access source");
  }
  // An empty Access is refused when the client is built, before any request is made with an empty
  // credential.
  EXPECT_THROW(ga::NewClient(vux::Context::Background(), ga::Access{}), ga::ErrNoAccess);
}

}  // namespace

namespace {

// Many callers at once, with a renewal in the middle and readers of the
// cache alongside (run under ThreadSanitizer as well).
TEST(geminiaccess_Source, ConcurrentCallsRenewalsAndReaders) {
  Gemini g;
  Platform p;
  p.proxyURL = g.server.URL();
  // Assigned before any thread starts and left alone afterwards, so the server's threads can read
  // it without a lock.
  g.answer = [](const std::string& key) {
    return key == "ptok-1" ? Gemini::Refuse(key, "AI_PROXY_TOKEN_STALE") : Gemini::OK();
  };
  FakeEnv env;
  auto src = SourceWith(p.Func(), env);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; j++) {
        std::string text;
        // Threads only count failures, and the test checks the total after the joins; 8 threads
        // with 5 calls each give 40 chances to fail.
        if (!Generate(src.get(), &text).empty() || text != "ok") failures++;
        (void)src->Peek();
        (void)src->Redact("ptok-1 ptok-2");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The stale token was replaced once for everybody.
  EXPECT_EQ(p.issued.load(), 2);
}

}  // namespace
