/*
 * Checks the account side of the client: how its records decode from JSON, what they marshal back
 * to, how they print as a table, and which method, path and body each endpoint call sends. The
 * record tests work on literals and need no server. The endpoint test scripts a FakeServer, runs
 * one Client against it with a preset access token and reads the recorded requests. It compares
 * the whole request log in order at the end, so adding, dropping or moving a call changes the
 * expected list.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// Starting from 7 rather than 0 tells a value left alone from one that was set: null and the empty
// string both keep the 7, while "5" and 5 both give 5.
TEST(clientFlexInt, Decoding) {
  struct Case {
    const char* json;
    int64_t want;  // starting from 7
  } ok[] = {{"5", 5},       {"\"5\"", 5},   {"null", 7},  {"\"\"", 7},
            {"-12", -12},   {"\"-12\"", -12}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : ok) {
    FlexInt v{7};
    v.DecodeJSON(c.json);
    EXPECT_EQ(v.Value, c.want) << c.json;
  }
  // A number with a decimal point is refused even when it is whole, as 5.0 is. 9223372036854775808
  // is one past INT64_MAX and must throw in both forms instead of wrapping.
  for (const char* bad : {"\"5.0\"", "5.5", "5.0", "true", "\"abc\"", "9223372036854775808",
                          "\"9223372036854775808\"", "[1]"}) {
    FlexInt v{7};
    EXPECT_THROW(v.DecodeJSON(bad), Error) << bad;
  }
  // The loop above already requires a throw for this input, so only the wording is compared here.
  FlexInt v;
  try {
    v.DecodeJSON("\"abc\"");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "FlexInt: parse \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax");
  }
  EXPECT_EQ(json::Marshal(FlexInt{42}), "42");
}

TEST(clientRecords, CreditsDecodeAndCreditMicros) {
  AICreditsInfo info;
  json::Unmarshal(R"({"balance_micros":null,"wallet_balance_micros":"1500",)"
                  R"("total_balance_micros":2500,"allowance_micros":"","rates":{"credit_micros":"250"}})",
                  info);
  // A null amount leaves the field at its default of 0, just as the empty allowance_micros decodes
  // without an error.
  EXPECT_EQ(info.BalanceMicros.Value, 0);
  EXPECT_EQ(info.WalletBalanceMicros.Value, 1500);
  EXPECT_EQ(info.TotalBalanceMicros.Value, 2500);
  EXPECT_EQ(info.CreditMicros(), 250);
  // Only a positive rate is taken. A missing, null or empty rates object and a rate of 0 or -5 all
  // fall back to 1000, so code that divides by the result never meets zero.
  struct Case {
    const char* json;
    int64_t micros;
  } cases[] = {{"{}", 1000},
               {R"({"rates":null})", 1000},
               {R"({"rates":{}})", 1000},
               {R"({"rates":{"credit_micros":0}})", 1000},
               {R"({"rates":{"credit_micros":-5}})", 1000},
               {R"({"rates":{"credit_micros":2000}})", 2000}};
  for (const auto& c : cases) {
    AICreditsInfo i;
    json::Unmarshal(c.json, i);
    EXPECT_EQ(i.CreditMicros(), c.micros) << c.json;
  }
  // A null argument takes the same fallback as a missing rates object.
  EXPECT_EQ(CreditMicrosOf(nullptr), 1000);

  // The summary carries the credit fields at its top level.
  AICreditSummary s;
  json::Unmarshal(R"({"balance_micros":"3","rates":{"credit_micros":10},"purchased_total_micros":"9",)"
                  R"("gemini_access":{"mode":"credits","reason":"no key"},)"
                  R"("packs":[{"id":"p1","micros":"5000000","price_usd":4.99}]})",
                  s);
  EXPECT_EQ(s.BalanceMicros.Value, 3);
  EXPECT_EQ(s.CreditMicros(), 10);
  EXPECT_EQ(s.PurchasedTotalMicros.Value, 9);
  EXPECT_EQ(s.GeminiAccess.Mode, "credits");
  ASSERT_EQ(s.Packs.size(), 1u);
  EXPECT_EQ(s.Packs[0].Micros.Value, 5000000);
  // Amounts that came in as strings go out as plain numbers: "3" is written as 3. Fields absent
  // from the input are still written, as 0 or an empty text.
  EXPECT_EQ(json::Marshal(s),
            R"({"balance_micros":3,"wallet_balance_micros":0,"total_balance_micros":0,)"
            R"("allowance_micros":0,"period_key":"","plan":"","period_end":"",)"
            R"("rates":{"credit_micros":10},"purchased_total_micros":9,)"
            R"("gemini_access":{"mode":"credits","reason":"no key"},)"
            R"("packs":[{"id":"p1","micros":5000000,"price_usd":4.99}]})");

  // The two key fields are written even when empty, but the unset gemini_access and ai_credits
  // leave no key behind.
  APIKeys k;
  json::Unmarshal(R"({"gemini_api_key":"g"})", k);
  EXPECT_EQ(json::Marshal(k), R"({"gemini_api_key":"g","openai_api_key":""})");
  // An empty Whoami omits token_id and writes scopes as [] rather than null.
  Whoami w;
  EXPECT_EQ(json::Marshal(w), R"({"user":{"id":"","email":"","name":""},"auth_method":"","scopes":[]})");
}

// Counts below 1024, negative ones included, print as plain bytes. Larger ones are divided by 1024
// per unit and shown with two decimals, so 1536 gives 1.50 KB. PB is the last unit, which is why
// 1024 PB is not carried any further.
TEST(clientRecords, HumanBytes) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {-5, "-5 B"},
               {1023, "1023 B"},
               {1024, "1.00 KB"},
               {1536, "1.50 KB"},
               {1048576, "1.00 MB"},
               {int64_t{5} << 30, "5.00 GB"},
               {int64_t{1} << 50, "1.00 PB"},
               {int64_t{1024} << 50, "1024.00 PB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

TEST(clientRecords, AccountTable) {
  Account a;
  a.User = {"u1", "a@b.c", "Ann", "", ""};
  a.Plan = {"pro", "active", true, ""};
  // The percentage is taken from the given fraction and not worked out from the byte counts: 0.25
  // prints 25.0% although 1536 bytes of 1 GB is close to nothing. The free space is 1536 bytes
  // short of 1 GB; its unit is chosen before rounding, so it prints 1024.00 MB and not 1.00 GB.
  a.Storage = {1536, 1073741824, 1073740288, 0.25};
  std::ostringstream out;
  a.PrettyTable(out);
  EXPECT_EQ(out.str(),
            "User          Ann <a@b.c>\n"
            "Plan          pro (active)\n"
            "Storage used  1.50 KB / 1.00 GB (25.0%)\n"
            "Storage free  1024.00 MB\n");
  // Plan holds true from the start, yet the Cancels row appears only once there is a period end to
  // show.
  a.Plan.CurrentPeriodEnd = "2026-01-31";
  std::ostringstream out2;
  a.PrettyTable(out2);
  EXPECT_EQ(out2.str(),
            "User          Ann <a@b.c>\n"
            "Plan          pro (active)\n"
            "Cancels       2026-01-31\n"
            "Storage used  1.50 KB / 1.00 GB (25.0%)\n"
            "Storage free  1024.00 MB\n");
  // With no allowance the storage row still prints, as 0.0%.
  Account zero;
  std::ostringstream out3;
  zero.PrettyTable(out3);
  EXPECT_NE(out3.str().find("Storage used  0 B / 0 B (0.0%)\n"), std::string::npos) << out3.str();
}

TEST(clientEndpoints, MethodsPathsAndBodies) {
  FakeServer srv;
  srv.On("GET", "/api/cli-tokens/whoami",
         Reply::JSON(200, R"({"user":{"id":"u","email":"e","name":"n"},"auth_method":"pat",)"
                          R"("scopes":["a"],"token_id":"t1"})"));
  srv.On("GET", "/api/auth/user/account",
         Reply::JSON(200, R"({"user":{"id":"u","email":"e","name":"n","picture_url":"p"},)"
                          R"("plan":{"id":"free","subscription_status":"active","cancel_at_period_end":false},)"
                          R"("storage":{"usage_bytes":1,"allowance_bytes":2,"remaining_bytes":1,"used_fraction":0.5}})"));
  srv.On("GET", "/api/auth/user/ai-credits", Reply::JSON(200, R"({"balance_micros":"7"})"));
  srv.On("POST", "/api/auth/user/ai-credits/purchase-link",
         Reply::JSON(200, R"({"id":"l1","url":"https://pay","expires_at":"x",)"
                          R"("pack":{"id":"p1","micros":1,"price_usd":1},"credit_micros":"1000"})"));
  srv.On("GET", "/api/auth/user/api-keys",
         Reply::JSON(200, R"({"gemini_api_key":"g","openai_api_key":"",)"
                          R"("gemini_access":{"mode":"byok"},"ai_credits":{"balance_micros":1}})"));
  // The key updates accept either kind of success: 204 without a body here, and 200 with a JSON
  // body for the OpenAI key below.
  srv.On("PUT", "/api/auth/user/gemini-api-key", Reply::Status(204));
  srv.On("DELETE", "/api/auth/user/gemini-api-key", Reply::Status(204));
  srv.On("PUT", "/api/auth/user/openai-api-key", Reply::JSON(200, R"({"ok":true})"));
  srv.On("DELETE", "/api/auth/user/openai-api-key", Reply::Status(204));

  // With an empty PAT and a preset token no exchange comes before the calls, so the log holds just
  // the endpoint requests.
  Client c(srv.URL(), "");
  c.SetAccessToken("t");
  Context ctx = Context::Background();
  EXPECT_EQ(c.Whoami(ctx).TokenID, "t1");
  Account a = c.Account(ctx);
  EXPECT_EQ(a.User.PictureURL, "p");
  EXPECT_DOUBLE_EQ(a.Storage.UsedFraction, 0.5);
  EXPECT_EQ(c.GetAICreditSummary(ctx).BalanceMicros.Value, 7);
  AICreditPurchaseLink l = c.CreateAICreditPurchaseLink(ctx, "p1");
  EXPECT_EQ(l.CreditMicros.Value, 1000);
  EXPECT_EQ(srv.Last().body, R"({"pack_id":"p1"})");
  APIKeys k = c.GetAPIKeys(ctx);
  ASSERT_TRUE(k.GeminiAccess.has_value());
  EXPECT_EQ(k.GeminiAccess->Mode, "byok");
  ASSERT_TRUE(k.AICredits.has_value());
  c.UpdateGeminiKey(ctx, "AIza<&>");
  EXPECT_EQ(srv.Last().body, R"({"geminiApiKey":"AIza\u003c\u0026\u003e"})");
  EXPECT_EQ(srv.Last().Header("Content-Type"), "application/json");
  c.DeleteGeminiKey(ctx);
  EXPECT_EQ(srv.Last().body, "");
  c.UpdateOpenAIKey(ctx, "sk-1");
  EXPECT_EQ(srv.Last().body, R"({"openaiApiKey":"sk-1"})");
  c.DeleteOpenAIKey(ctx);
  std::vector<std::string> seen;
  // Nine calls must leave exactly nine entries, so a hidden retry or an extra request would fail
  // here too.
  for (const auto& r : srv.Requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/cli-tokens/whoami", "GET /api/auth/user/account",
                      "GET /api/auth/user/ai-credits", "POST /api/auth/user/ai-credits/purchase-link",
                      "GET /api/auth/user/api-keys", "PUT /api/auth/user/gemini-api-key",
                      "DELETE /api/auth/user/gemini-api-key", "PUT /api/auth/user/openai-api-key",
                      "DELETE /api/auth/user/openai-api-key"}));
}

}  // namespace
}  // namespace vux::client
