// keys and credits commands, run as a user runs them, against a fake of the
// platform on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/fake_server.h"
#include "support/terminal_text.h"

namespace {

using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeServer;
using vux::testsupport::Reply;

// Both secrets are unusual enough to search for in the output. The account key ends in characters
// of two, three, one and one bytes, so a mask that counted bytes would cut the euro sign apart.
const char* kProxyToken = "pxy-tok-SECRET-1234567890";
const char* kAccountKey = "AIzaAccountKey-SECRETé€ab";

std::string Exchange() {
  return R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"scopes":["media:write"],)"
         R"("user":{"id":"u1","email":"a@example.com","name":"A"}})";
}

// Amounts are in micros, 1000 to a credit: 12345000 shows as 12,345 credits, and the total is the
// balance plus the wallet. The purchased argument is the running total that buy and wait compare
// against. The packs argument is spliced in as it stands, so it has to be a JSON array already.
std::string Summary(int64_t purchased, const std::string& packs) {
  return R"({"balance_micros":12345000,"wallet_balance_micros":2000000,"total_balance_micros":14345000,)"
         R"("allowance_micros":50000000,"period_key":"2025-06","plan":"pro","period_end":"2025-07-01T00:00:00Z",)"
         R"("purchased_total_micros":)" +
         std::to_string(purchased) + R"(,"gemini_access":{"mode":"credits","reason":""},"packs":)" + packs + "}";
}

// The dearer pack comes first, so a default that merely took the first entry would be caught. The
// price of 5.5 shows whether dollars get two decimals.
const char* kPacks =
    R"([{"id":"ai_pack_20","micros":20000000,"price_usd":20},{"id":"ai_pack_5","micros":5000000,"price_usd":5.5}])";

// The exchange route is registered for every test, since Env hands the binary a token to trade in.
// Tests add only the routes their command reads.
struct Platform {
  FakeServer server;
  Platform() { server.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, Exchange())); }
};

// One fake platform and one sandboxed home per test. What a run stores stays for the next Run on
// the same Env, which several tests rely on; a test that needs a clean start makes a new Env. The
// server member comes first because the constructor body needs its URL.
struct Env {
  Platform p;
  BlackBox box;
  Env() {
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("VUX_TOKEN", "pat-1");
    box.SetEnv("VUX_BASE_URL", p.server.URL());
  }
  // Values in o.env apply to this run alone, on top of the settings made in the constructor.
  BlackBoxResult Run(const std::vector<std::string>& args, const BlackBoxOptions& o = {}) { return box.Run(args, o); }
};

// Text that does not parse records a failure showing that text and returns an empty Value, so the
// caller carries on to its own checks.
Value Parse(const std::string& s) {
  Value v;
  EXPECT_NO_THROW(v = vux::json::Parse(s)) << s;
  return v;
}

// Looks for the whole secret in both streams. A masked tail such as "****é€ab" therefore passes,
// while the full key in an error message does not.
void NoSecrets(const BlackBoxResult& r, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s << " in stdout: " << r.out;
    EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in stderr: " << r.err;
  }
}

// ------------------------------------------------------------------ keys

TEST(keyscli_Keys, ListWithoutKeysOrAccess) {
  Env e;
  e.p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({"gemini_api_key":"","openai_api_key":""})"));
  BlackBoxResult r = e.Run({"keys", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as text, not parsed, to fix the key order, the two-space indent and the final
  // newline. A reply with no gemini_access at all reads as mode and reason "none".
  EXPECT_EQ(r.out,
            "{\n  \"gemini_api_key\": \"\",\n  \"openai_api_key\": \"\",\n  \"gemini_access\": {\n"
            "    \"mode\": \"none\",\n    \"reason\": \"none\"\n  }\n}\n");
}

TEST(keyscli_Keys, ListShowsProxyAccessWithCreditsAndNeverTheToken) {
  Env e;
  // The reply is full of edge values: a balance one micro short of a credit, a rate of zero, an
  // empty period key and a reset time that is not a date.
  e.p.server.On("GET", "/api/auth/user/api-keys",
                Reply::JSON(200, std::string(R"({"gemini_api_key":"","openai_api_key":"sk-abcd1234",)") +
                                     R"("gemini_access":{"mode":"credits","proxy_token":")" + kProxyToken +
                                     R"(","proxy_base_url":"https://proxy.example.com","expires_at":"2099-01-01T00:00:00Z"},)"
                                     R"("ai_credits":{"balance_micros":999,"wallet_balance_micros":0,)"
                                     R"("total_balance_micros":1500000,"allowance_micros":500000000,"plan":"free",)"
                                     R"("period_key":"","period_end":"next month","rates":{"credit_micros":0}}})"));
  BlackBoxResult r = e.Run({"keys", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  EXPECT_EQ(v["openai_api_key"], "****1234");
  EXPECT_EQ(v["gemini_access"]["mode"], "credits");
  EXPECT_EQ(v["gemini_access"]["source"], "account");
  // 999 micros is under the 1000 of one credit, and a plain "0" would hide that something is left.
  EXPECT_EQ(v["ai_credits"]["balance_credits"], "less than 1 credit");
  EXPECT_EQ(v["ai_credits"]["total_credits"], "1,500");
  EXPECT_EQ(v["ai_credits"]["allowance_credits"], "500,000");
  // The platform sent a rate of 0, which gives way to 1000; dividing by the rate as sent would
  // fail.
  EXPECT_EQ(v["ai_credits"]["credit_micros"], 1000);
  EXPECT_FALSE(v["ai_credits"].contains("period_key"));
  // "next month" cannot be shortened to a day, so it is shown as received.
  EXPECT_EQ(v["ai_credits"]["summary"], "AI credits: less than 1 credit of 500,000 left (resets next month)");
  NoSecrets(r, {kProxyToken});

  r = e.Run({"keys", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An empty value still gets its row, with the padding after the label, so the first line ends in
  // two spaces.
  EXPECT_EQ(r.out,
            "gemini_api_key  \nopenai_api_key  ****1234\ngemini_access   credits (account)\n"
            "ai_credits      AI credits: less than 1 credit of 500,000 left (resets next month)\n");
  NoSecrets(r, {kProxyToken});
}

TEST(keyscli_Keys, AccountKeyIsMaskedAndKeptLocally) {
  Env e;
  e.p.server.On("GET", "/api/auth/user/api-keys",
                Reply::JSON(200, std::string(R"({"gemini_api_key":")") + kAccountKey + R"(","openai_api_key":"abcd"})"));
  BlackBoxResult r = e.Run({"keys", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  EXPECT_EQ(v["gemini_api_key"], "****é€ab");  // four characters, not bytes
  // A key of just four characters would be shown whole by a four-character tail, so only the stars
  // remain.
  EXPECT_EQ(v["openai_api_key"], "****");
  EXPECT_EQ(v["gemini_access"]["mode"], "byok");
  EXPECT_EQ(v["gemini_access"]["source"], "account");
  NoSecrets(r, {kAccountKey});
  // The next resolution finds the stored copy.
  r = e.Run({"keys", "list"});
  // The server still offers the same key, so the changed source proves that the local copy is
  // consulted before the account. The label is "keychain" even with the keyring disabled.
  EXPECT_EQ(Parse(r.out)["gemini_access"]["source"], "keychain");
  NoSecrets(r, {kAccountKey});
}

TEST(keyscli_Keys, EnvironmentDecidesAccess) {
  Env e;
  e.p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({"gemini_api_key":"acct-key"})"));
  // The environment wins over the account key in the reply. A key alone is the user's own, and a
  // key with an https gateway counts as credits. A plain http gateway on a remote host gives no
  // access at all: it does not fall back to "acct-key", and the reason names the variable.
  struct Case {
    std::map<std::string, std::string> env;
    std::string mode, source, reason;
  } cases[] = {
      {{{"GEMINI_API_KEY", "  env-key  "}}, "byok", "env", ""},
      {{{"GEMINI_API_KEY", "env-key"}, {"GOOGLE_GEMINI_BASE_URL", "https://gw.example.com"}}, "credits", "env", ""},
      {{{"GEMINI_API_KEY", "env-key"}, {"GOOGLE_GEMINI_BASE_URL", "http://gw.example.com"}},
       "none",
       "",
       "GOOGLE_GEMINI_BASE_URL: gemini_base_url must be an absolute https:// URL (or http://localhost for "
       "development)"},
  };
  for (const auto& c : cases) {
    BlackBoxResult r = e.Run({"keys", "list"}, {.env = c.env});
    // Even a rejected gateway is only reported by list, so the command still succeeds.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Value v = Parse(r.out);
    EXPECT_EQ(v["gemini_access"]["mode"], c.mode) << r.out;
    // A missing field reads as "", so an empty expectation also covers a field that was left out.
    EXPECT_EQ(v["gemini_access"].value("source", ""), c.source) << r.out;
    EXPECT_EQ(v["gemini_access"].value("reason", ""), c.reason) << r.out;
    NoSecrets(r, {"env-key"});
  }
}

TEST(keyscli_Keys, SetKeepsOnlyTheLastKeyLocally) {
  Env e;
  e.p.server.On("PUT", "/api/auth/user/gemini-api-key", Reply::JSON(200, "{}"));
  e.p.server.On("PUT", "/api/auth/user/openai-api-key", Reply::JSON(200, "{}"));
  // The account reports no Gemini key, so a "keychain" source further down can only come from what
  // set stored.
  e.p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({"gemini_api_key":""})"));

  BlackBoxResult r = e.Run({"keys", "set", "gemini", " g-key "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"provider\": \"gemini\",\n  \"status\": \"updated\",\n  \"stored_locally\": true\n}\n");
  // The padding goes to the platform untouched; set does not trim the key.
  EXPECT_EQ(Parse(e.p.server.Last().body)["geminiApiKey"], " g-key ");  // as typed
  r = e.Run({"keys", "list"});
  EXPECT_EQ(Parse(r.out)["gemini_access"]["source"], "keychain");

  r = e.Run({"keys", "set", "openai", "o-key"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["provider"], "openai");
  r = e.Run({"keys", "list"});
  // There is one local slot. Storing the OpenAI key displaces the Gemini one, and as the account
  // has none either, access falls to "none".
  EXPECT_EQ(Parse(r.out)["gemini_access"]["mode"], "none") << "the gemini copy is gone: " << r.out;

  // Leaving out the key is a usage error, exit 1, unlike a key the platform refuses, which is exit
  // 3.
  r = e.Run({"keys", "set", "gemini"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST(keyscli_Keys, RefusedSetIsAValidationErrorAndStoresNothing) {
  Env e;
  e.p.server.On("PUT", "/api/auth/user/gemini-api-key", Reply::JSON(400, R"({"error":"invalid key"})"));
  e.p.server.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({})"));
  BlackBoxResult r = e.Run({"keys", "set", "gemini", "bad"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(Parse(r.err)["category"], "validation");
  EXPECT_EQ(r.out, "");
  // With no key in the account, a wrongly stored "bad" would show up here as "keychain".
  r = e.Run({"keys", "list"});
  EXPECT_EQ(Parse(r.out)["gemini_access"]["mode"], "none");
}

TEST(keyscli_Keys, DeleteConfirmation) {
  Env e;
  e.p.server.On("DELETE", "/api/auth/user/openai-api-key", Reply::Status(204));
  e.p.server.On("DELETE", "/api/auth/user/gemini-api-key", Reply::Status(204));
  // Declining is not an error: exit 0, nothing on stdout and, as the count below shows, no DELETE
  // sent.
  BlackBoxResult r = e.Run({"keys", "delete", "openai"}, {.stdin_data = "n\n", .feed_stdin = true});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e.p.server.Count("/api/auth/user/openai-api-key"), 0u);

  r = e.Run({"keys", "delete", "gemini", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"provider\": \"gemini\",\n  \"status\": \"deleted\"\n}\n");
  // With --yes the question is not even printed, so scripts get a clean stderr.
  EXPECT_EQ(r.err.find("[y/N]"), std::string::npos);
  EXPECT_EQ(e.p.server.Count("/api/auth/user/gemini-api-key"), 1u);
}

TEST(keyscli_Keys, NoTokenIsAnAuthErrorBeforeAnyRequest) {
  Env e;
  // An empty variable overrides the token from Env and counts as no token.
  BlackBoxResult r = e.Run({"keys", "list"}, {.env = {{"VUX_TOKEN", ""}}});
  EXPECT_EQ(r.exit_code, 2);
  // The count covers every route, so not even the token exchange was tried.
  EXPECT_EQ(e.p.server.Count(), 0u);
}

// ------------------------------------------------------------------ credits

TEST(keyscli_Credits, ShowJSONAndTable) {
  Env e;
  e.p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, Summary(7000000, kPacks)));
  BlackBoxResult r = e.Run({"credits"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  // The three amounts come from balance, allowance and wallet, each divided by 1000, and the reset
  // time is cut to its day.
  EXPECT_EQ(v["ai_credits"]["summary"], "AI credits: 12,345 of 50,000 left, plus 2,000 purchased (resets 2025-07-01)");
  EXPECT_EQ(v["gemini_access"]["mode"], "credits");
  // The platform sent an empty reason, which is dropped instead of printed as "".
  EXPECT_FALSE(v["gemini_access"].contains("reason"));
  EXPECT_EQ(v["purchased_total_micros"], 7000000);
  EXPECT_EQ(v["packs"][0]["credits"], "20,000");
  EXPECT_EQ(v["packs"][1]["price_usd"], 5.5);
  EXPECT_EQ(v["buy_url"], "https://app.vux.example/settings#ai-credits");

  r = e.Run({"credits", "--pretty"});
  EXPECT_EQ(r.out,
            "ai_credits     AI credits: 12,345 of 50,000 left, plus 2,000 purchased (resets 2025-07-01)\n"
            "gemini_access  credits\n"
            "packs          20,000 credits for $20.00; 5,000 credits for $5.50\n"
            "buy            vux credits buy (https://app.vux.example/settings#ai-credits)\n");

  // Registering the route again replaces the reply. This one lacks the wallet, the reset date and
  // gemini_access, and each missing part must vanish from the output without leaving a gap or a
  // stray label.
  e.p.server.On("GET", "/api/auth/user/ai-credits",
                Reply::JSON(200, R"({"balance_micros":0,"allowance_micros":500000,"packs":[]})"));
  r = e.Run({"credits"});
  // JSON keeps an empty list so that programs can loop over it, while the table below leaves the
  // row out.
  EXPECT_NE(r.out.find("\"packs\": []"), std::string::npos) << r.out;
  EXPECT_EQ(Parse(r.out).contains("gemini_access"), false);
  r = e.Run({"credits", "--pretty"});
  EXPECT_EQ(r.out.find("packs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AI credits: 0 of 500 left\n"), std::string::npos) << r.out;
}

// Text from the platform (masked key tails, reset dates, access reasons)
// reaches the tables escaped, each row one line.
TEST(keyscli_Credits, PlatformTextInTheTablesIsEscaped) {
  Env e;
  // Used twice: as the credits reply and as ai_credits inside the keys reply. The JSON escapes
  // become real control characters once the binary parses them. The line break before "buy
  // forged" would add a false row to the table if printed raw.
  const std::string credits =
      R"({"balance_micros":12345000,"allowance_micros":50000000,"plan":"pro",)"
      R"("period_end":"soon\u001b]0;pwned\u0007\r\nbuy  forged\u2028","packs":[],)"
      R"("gemini_access":{"mode":"credits\u001b[2J","reason":"quota\tgone\u0085"}})";
  e.p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, credits));
  e.p.server.On("GET", "/api/auth/user/api-keys",
                Reply::JSON(200, R"({"gemini_api_key":"","openai_api_key":"sk-ab\u001b[2J",)"
                                 R"("gemini_access":{"mode":"credits","proxy_token":"pxy","proxy_base_url":)"
                                 R"("https://proxy.example.com","expires_at":"2099-01-01T00:00:00Z"},)"
                                 R"("ai_credits":)" + credits + "}"));
  // The doubled backslashes stand for visible text such as \x1b. In the masked key the
  // four-character tail is ESC, "[", "2" and "J", so masking has to happen before escaping; the
  // other way round the tail would be "b[2J".
  struct Case {
    std::string command, table;
  } cases[] = {
      {"credits",
       "ai_credits     AI credits: 12,345 of 50,000 left (resets soon\\x1b]0;pwned\\x07\\r\\nbuy  forged\\u2028)\n"
       "gemini_access  credits\\x1b[2J (quota\\tgone\\u0085)\n"
       "buy            vux credits buy (https://app.vux.example/settings#ai-credits)\n"},
      {"keys",
       "gemini_api_key  \n"
       "openai_api_key  ****\\x1b[2J\n"
       "gemini_access   credits (account)\n"
       "ai_credits      AI credits: 12,345 of 50,000 left (resets soon\\x1b]0;pwned\\x07\\r\\nbuy  forged\\u2028)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.command};
    if (c.command == "keys") args.push_back("list");
    args.push_back("--pretty");
    BlackBoxResult r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << c.command << ": " << r.err;
    // Checked apart from the exact table so that a raw control character is reported as such, and
    // so that stderr is covered too.
    vux::testsupport::ExpectNoRawControls(r.out, c.command + " (stdout)");
    vux::testsupport::ExpectNoRawControls(r.err, c.command + " (stderr)");
    EXPECT_EQ(r.out, c.table) << c.command;
  }
}

TEST(keyscli_Credits, PlatformRefusalsBecomeTheCreditsEnvelope) {
  Env e;
  // Status and code have to agree. A 402 with the exhausted code and a 503 with the paused reason
  // become credits errors, but the paused reason on a 402 stays a plain validation error. The exit
  // code follows the status, 3 for 402 and 5 for 503, whatever the category. Amounts in the
  // metadata arrive as strings of micros: "3000000" becomes 3000 credits needed.
  struct Case {
    int status;
    std::string body;
    int exit;
    std::string category;
    Value credits;
  } cases[] = {
      {402,
       R"({"error":"payment required","code":"ai_credits_exhausted","metadata":{"total_balance_micros":"1200000","required_micros":"3000000"}})",
       3, "credits", Parse(R"({"reason":"exhausted","needed":3000,"available":1200})")},
      {503, R"({"error":"x","reason":"AI_CREDITS_PAUSED"})", 5, "credits", Parse(R"({"reason":"paused"})")},
      {402, R"({"error":"x","reason":"AI_CREDITS_PAUSED"})", 3, "validation", Value()},
      {503, R"({"error":"busy"})", 5, "server", Value()},
  };
  for (const auto& c : cases) {
    e.p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(c.status, c.body));
    BlackBoxResult r = e.Run({"credits"});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    Value env = Parse(r.err);
    EXPECT_EQ(env["category"], c.category) << r.err;
    // A null Value in the table means the envelope must have no credits field at all.
    if (c.credits.is_null()) {
      EXPECT_FALSE(env.contains("credits")) << r.err;
      continue;
    }
    EXPECT_EQ(env["credits"], c.credits) << r.err;
    std::string msg = env["error"];
    // Being out of credits can be solved by buying, so the hint points there. During a pause
    // buying would not help, and the hint offers only the user's own key.
    if (c.status == 402) {
      EXPECT_NE(msg.find("not enough AI credits: this needs about 3,000 credits and you have 1,200 credits: buy "
                         "credits with 'vux credits buy' (or at https://app.vux.example/settings#ai-credits) or add "
                         "your own Gemini key with 'vux keys set gemini <key>'"),
                std::string::npos)
          << msg;
      EXPECT_EQ(env["hint"],
                "run 'vux credits buy': it makes a payment link that opens on any device without signing in, and "
                "waits until the credits arrive");
    } else {
      EXPECT_NE(msg.find("AI credits are paused right now"), std::string::npos) << msg;
      EXPECT_EQ(env["hint"], "'vux keys set gemini <key>' keeps you working while AI credits are paused");
    }
  }
}

// Adds the routes for buying. The link reply names ai_pack_5 whatever was asked for, so a test of
// the pack choice has to look at the request body. The default expiry lies far ahead to keep the
// link valid; tests pass another link or expiry to reach the failure paths.
struct BuyEnv : Env {
  BuyEnv(const std::string& linkURL = "https://pay.example.com/l/abc", const std::string& expires = "2099-01-01T00:00:00Z") {
    p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, Summary(7000000, kPacks)));
    p.server.On("POST", "/api/auth/user/ai-credits/purchase-link",
                Reply::JSON(200, R"({"id":"l1","url":")" + linkURL + R"(","expires_at":")" + expires +
                                     R"(","pack":{"id":"ai_pack_5","micros":5000000,"price_usd":5.5}})"));
  }
};

TEST(keyscli_Credits, BuyNoWaitPrintsTheLinkAndThePacks) {
  BuyEnv e;
  BlackBoxResult r = e.Run({"credits", "buy", "--no-wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  EXPECT_EQ(v["status"], "awaiting_payment");
  EXPECT_EQ(v["url"], "https://pay.example.com/l/abc");
  EXPECT_EQ(v["pack"], Parse(R"({"id":"ai_pack_5","credits":"5,000","price_usd":5.5})"));
  // This is the total before the payment. It is what the user hands to 'credits wait --since', so
  // it must be printed in micros and not rounded to credits.
  EXPECT_EQ(v["purchased_total_micros"], 7000000);
  // Nothing has been paid yet, so an amount added would mislead a program reading the status.
  EXPECT_FALSE(v.contains("added_micros"));
  // The smallest pack is the default.
  EXPECT_EQ(Parse(e.p.server.RequestsTo("/api/auth/user/ai-credits/purchase-link")[0].body)["pack_id"], "ai_pack_5");
  // The search stops before the time, whose exact form is left open here.
  EXPECT_NE(r.err.find("Payment link for 5,000 credits ($5.50), valid until "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; it opens on any device and needs no sign-in:\n  https://pay.example.com/l/abc\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Other packs: --pack ai_pack_20 (20,000 credits, $20.00), ai_pack_5 (5,000 credits, $5.50)\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Send the link to whoever pays. 'vux credits wait --since 7000000' waits for the payment.\n"),
            std::string::npos);
  // Not a terminal: no browser.
  EXPECT_EQ(r.err.find("browser"), std::string::npos);
}

TEST(keyscli_Credits, BuyPackChoice) {
  BuyEnv e;
  // A pack can be named by its id, matched with its case, or by its amount of credits, where
  // commas and surrounding spaces do not matter: "20,000" and " 20000 " both find ai_pack_20. An
  // amount that no pack has, such as 7, is an error.
  struct Case {
    std::string choice;
    int exit;
    std::string pack;
  } cases[] = {
      {"20,000", 0, "ai_pack_20"}, {" 20000 ", 0, "ai_pack_20"}, {"ai_pack_5", 0, "ai_pack_5"},
      {"AI_PACK_5", 1, ""},        {"7", 1, ""},
  };
  for (const auto& c : cases) {
    // Requests pile up across runs, so without this the count of one link per case would fail from
    // the second case on.
    e.p.server.ClearRequests();
    BlackBoxResult r = e.Run({"credits", "buy", "--no-wait", "--pack", c.choice});
    EXPECT_EQ(r.exit_code, c.exit) << c.choice << r.err;
    auto links = e.p.server.RequestsTo("/api/auth/user/ai-credits/purchase-link");
    if (c.exit == 0) {
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(Parse(links[0].body)["pack_id"], c.pack);
      // Someone who named a pack has no need of the list of others.
      EXPECT_EQ(r.err.find("Other packs"), std::string::npos);
    } else {
      // A wrong choice must fail before any payment link is created.
      EXPECT_TRUE(links.empty());
      Value env = Parse(r.err);
      EXPECT_EQ(env["category"], "error");
      // rfind from position 0 tests that the message starts with this text.
      EXPECT_EQ(env["error"].get<std::string>().rfind("no pack \"", 0), 0u) << r.err;
    }
  }
  // With nothing on sale there is no default to fall back on, so buy fails with a message of its
  // own.
  e.p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, Summary(0, "[]")));
  BlackBoxResult r = e.Run({"credits", "buy", "--no-wait"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Parse(r.err)["error"], "no credit packs are on sale right now");
}

TEST(keyscli_Credits, BuyRefusedInAWorkflowRun) {
  BuyEnv e;
  BlackBoxResult r = e.Run({"credits", "buy"}, {.env = {{"WORKFLOW_RUN_ID", "run-1"}}});
  EXPECT_EQ(r.exit_code, 1);
  Value env = Parse(r.err);
  EXPECT_EQ(env["error"],
            "buying credits needs a person to pay, so it is not available in a workflow run: buy them at "
            "https://app.vux.example/settings#ai-credits");
  EXPECT_EQ(env["category"], "error");
  // Refused before the token exchange and the pack lookup, so a workflow run leaves no link
  // behind.
  EXPECT_EQ(e.p.server.Count(), 0u);
}

// A stand-in for the desktop opener that records what it was asked to open.
std::string FakeOpener(const vux::base::TempDir& dir) {
  std::string bin = dir.Join("bin");
  vux::base::MkdirAll(bin, 0755);
  // Appends its argument with a newline, which also marks the record as complete for a reader
  // polling the file. The mode makes the script executable.
  vux::base::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + dir.Join("opened") + "\n", 0755);
  // The fake directory goes first so that it is found before a real xdg-open.
  return bin + ":" + std::getenv("PATH");
}

TEST(keyscli_Credits, BrowserOpensOnlyWebLinks) {
  vux::base::TempDir dir;
  std::string path = FakeOpener(dir);
  {
    BuyEnv e;
    // Given both flags, --open wins. It is also what makes a browser start without a terminal.
    BlackBoxResult r = e.Run({"credits", "buy", "--no-wait", "--open", "--no-open"}, {.env = {{"PATH", path}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The opener runs on after vux has ended: its line may come a moment after
    // its file.
    auto opened = [&] { return vux::base::Exists(dir.Join("opened")) ? vux::base::ReadFile(dir.Join("opened")) : ""; };
    // Waits for the newline, not just the file, for at most 250 * 20 ms = 5 s.
    for (int i = 0; i < 250 && opened().find('\n') == std::string::npos; i++) usleep(20000);
    EXPECT_EQ(opened(), "https://pay.example.com/l/abc\n");
  }
  // Clears the record of the good link, so that the file existing at the end can only mean a bad
  // link was opened.
  vux::base::Remove(dir.Join("opened"));
  // A script, a local file and a link without a host: none may reach the desktop opener. The
  // purchase itself still succeeds, since the link is printed and the user can judge it.
  for (std::string link : {"javascript:alert(1)", "file:///etc/passwd", "/relative/link"}) {
    BuyEnv e(link);
    BlackBoxResult r = e.Run({"credits", "buy", "--no-wait", "--open"}, {.env = {{"PATH", path}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Could not open a browser (not an absolute http or https link: \"" + link +
                         "\"): open the link yourself.\n"),
              std::string::npos)
        << r.err;
  }
  // The opener runs on its own after vux ends, so an immediate check could miss a link opened
  // late.
  usleep(200000);
  EXPECT_FALSE(vux::base::Exists(dir.Join("opened")));
}

TEST(keyscli_Credits, WaitNeedsSince) {
  Env e;
  // A negative total is treated like a missing one, and both fail before any request.
  for (std::vector<std::string> args : {std::vector<std::string>{"credits", "wait"},
                                        std::vector<std::string>{"credits", "wait", "--since", "-1"}}) {
    BlackBoxResult r = e.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Parse(r.err)["error"], "--since is required: the purchased_total_micros that 'credits buy --no-wait' printed");
  }
  EXPECT_EQ(e.p.server.Count(), 0u);
}

TEST(keyscli_Credits, WaitSeesThePurchaseArrive) {
  Env e;
  // The total has already grown by 8001000 - 7000000 = 1001000 micros, or 1,001 credits, so the
  // first poll that sees it ends the wait.
  e.p.server.On("GET", "/api/auth/user/ai-credits",
                std::vector<Reply>{Reply::JSON(200, Summary(8001000, "[]"))});
  BlackBoxResult r = e.Run({"credits", "wait", "--since", "7000000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  EXPECT_EQ(v["status"], "added");
  EXPECT_EQ(v["added_micros"], 1001000);
  EXPECT_EQ(v["added_credits"], "1,001");
  // The total includes the wallet: 12,345 + 2,000 credits.
  EXPECT_EQ(v["ai_credits"]["total_credits"], "14,345");
  EXPECT_NE(r.err.find("Waiting for the payment (Ctrl-C stops waiting, not a payment)...\n"), std::string::npos);
  EXPECT_NE(r.err.find("1,001 credits added. AI credits: 12,345 of 50,000 left, plus 2,000 purchased (resets 2025-07-01)\n"),
            std::string::npos)
      << r.err;
}

TEST(keyscli_Credits, BuyWithTimeoutEndsNotReceivedWhileTheLinkWorks) {
  BuyEnv e;
  // The poll fails once (ignored), then shows no purchase.
  e.p.server.On("GET", "/api/auth/user/ai-credits",
                std::vector<Reply>{Reply::JSON(200, Summary(7000000, kPacks)), Reply::Status(500),
                                   Reply::JSON(200, Summary(7000000, kPacks))});
  BlackBoxResult r = e.Run({"credits", "buy", "--timeout", "1s", "--pack", "ai_pack_5"});
  // Running out of time is an outcome, not a failure: exit 0, with the status telling a program
  // what happened.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["status"], "not_received");
  EXPECT_NE(r.err.find("No payment within 1s. The link still works until "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": 'vux credits wait --since 7000000' keeps waiting.\n"), std::string::npos) << r.err;
}

TEST(keyscli_Credits, BuyOnAnExpiredLinkEndsExpired) {
  BuyEnv e("https://pay.example.com/l/old", "2000-01-01T00:00:00Z");
  // No --timeout is given, so it is the link's past expiry alone that ends the wait.
  BlackBoxResult r = e.Run({"credits", "buy", "--pack", "ai_pack_5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["status"], "expired");
  EXPECT_NE(r.err.find("The link expired unpaid. Run 'vux credits buy' again for a new one.\n"), std::string::npos);
}

TEST(keyscli_Credits, InterruptEndsTheWaitWithStopped) {
  for (int sig : {SIGINT, SIGTERM}) {
    // A new Env for each signal, so the request count at the end starts from zero.
    Env e;
    e.p.server.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, Summary(0, "[]")));
    // Run directly and not through Env::Run, because the signal has to be sent while the process
    // is alive. The environment is therefore spelled out again here, including the sandboxed home.
    vux::base::RunOptions o;
    o.argv = {BlackBox::Binary(), "credits", "wait", "--since", "0"};
    o.env_set = {"HOME=" + e.box.Home(), "XDG_CONFIG_HOME=" + e.box.ConfigDir(), "VUX_NO_UPDATE_CHECK=1",
                 "VUX_DISABLE_KEYRING=1", "VUX_TOKEN=pat-1", "VUX_BASE_URL=" + e.p.server.URL()};
    vux::Context ctx = vux::Context::Background().WithCancel();
    std::string seen;
    o.on_stderr = [&](std::string_view chunk) {
      // Output arrives in pieces that may split the message, so the search runs over all the text
      // so far. Cancelling only once the message appears makes sure the signal lands during the
      // wait and not during start-up.
      seen.append(chunk);
      if (seen.find("Waiting for the payment") != std::string::npos) ctx.Cancel();
    };
    o.ctx = ctx;
    o.interrupt_signal = sig;
    // Generous, so that a slow machine does not turn a clean stop into a kill.
    o.kill_grace = std::chrono::seconds(20);
    vux::base::RunResult r = vux::base::RunUnchecked(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Zero means the process handled the signal and exited by itself; dying from it would also
    // lose the JSON on stdout.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "{\n  \"status\": \"stopped\"\n}\n");
    EXPECT_EQ(e.p.server.Count("/api/auth/user/ai-credits"), 0u) << "stopped before the first poll";
  }
}

}  // namespace
