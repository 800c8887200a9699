// The AI-credit vocabulary: amounts, summaries, refusal texts and how the
// shell's envelope reports them.
#include <gtest/gtest.h>

#include "geminiaccess/geminiaccess.h"
#include "output/output.h"

namespace ga = vux::geminiaccess;
namespace gc = vux::geminiclient;
using ga::Rounding;

namespace {

// Starts with its own colon, so expected texts append it directly after the last word. Only the
// "exhausted" texts end with it; the paused text has its own advice about adding a key.
const std::string kSuggestions =
    ": buy credits with 'vux credits buy' (or at https://app.vux.example/settings#ai-credits) or add your own "
    "Gemini key with 'vux keys set gemini <key>'";

// Stores the argument under its static type E. Pass the concrete error type, because a base-class
// reference would slice the object and a search by type would no longer find the derived error.
template <typename E>
std::exception_ptr Ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(geminiaccess_Credits, FormatCredits) {
  // Amounts are divided by the unit, and a unit of zero or below counts as 1000, so 1500000 with
  // unit -5 still gives 1,500. Up rounds away from zero: 1001 becomes 2 and -1500 becomes -2. Down
  // cuts towards zero, and only a positive remainder says "less than 1 credit": 999 does, while 0
  // and -999 give "0". INT64_MIN is there because its negation does not fit in int64_t, so the
  // sign cannot simply be flipped before grouping.
  struct Case {
    int64_t micros, unit;
    Rounding r;
    std::string want;
  } cases[] = {
      {1500000, 1000, Rounding::Down, "1,500"},
      {999, 1000, Rounding::Down, "less than 1 credit"},
      {999, 1000, Rounding::Up, "1"},
      {1001, 1000, Rounding::Up, "2"},
      {0, 1000, Rounding::Down, "0"},
      {-999, 1000, Rounding::Down, "0"},
      {-1500, 1000, Rounding::Up, "-2"},
      {1234567890123, 1000, Rounding::Down, "1,234,567,890"},
      {1500000, 0, Rounding::Down, "1,500"},
      {1500000, -5, Rounding::Down, "1,500"},
      {5000, 2500, Rounding::Down, "2"},
      {INT64_MIN, 1, Rounding::Down, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::FormatCredits(c.micros, c.unit, c.r), c.want) << c.micros;
  // The minus sign is not counted as a digit when the groups of three are formed.
  EXPECT_EQ(ga::groupThousands(-1234567), "-1,234,567");
  EXPECT_EQ(ga::groupThousands(999), "999");
  // The singular goes by magnitude, so -1 is "credit" too, while zero takes the plural.
  EXPECT_EQ(ga::CreditWord(1), "credit");
  EXPECT_EQ(ga::CreditWord(-1), "credit");
  EXPECT_EQ(ga::CreditWord(0), "credits");
  // The comma before "or" appears only from three items on; two items are joined by "or" alone.
  EXPECT_EQ(ga::joinOr({}), "");
  EXPECT_EQ(ga::joinOr({"A"}), "A");
  EXPECT_EQ(ga::joinOr({"A", "B"}), "A or B");
  EXPECT_EQ(ga::joinOr({"A", "B", "C"}), "A, B, or C");
}

TEST(geminiaccess_Credits, SummaryAndResetDate) {
  vux::client::AICreditsInfo info;
  // No rates are set yet, so a credit is 1000 micros: 12345000 becomes 12,345, 50000000 becomes
  // 50,000 and 2000000 becomes 2,000.
  info.BalanceMicros = 12345000;
  info.AllowanceMicros = 50000000;
  info.WalletBalanceMicros = 2000000;
  info.PeriodEnd = "2025-07-01T00:00:00Z";
  auto c = ga::CreditsOf(&info);
  EXPECT_EQ(c->CreditMicros, 1000);
  EXPECT_EQ(c->Summary(), "AI credits: 12,345 of 50,000 left, plus 2,000 purchased (resets 2025-07-01)");

  // With no wallet balance and no period end, the "plus ... purchased" and "(resets ...)" parts
  // drop out instead of showing zero or an empty date.
  ga::Credits plain;
  plain.AllowanceMicros = 500000;
  EXPECT_EQ(plain.Summary(), "AI credits: 0 of 500 left");
  // A period end that is not a timestamp is shown word for word.
  plain.PeriodEnd = "next month";
  EXPECT_EQ(plain.Summary(), "AI credits: 0 of 500 left (resets next month)");
  plain.PeriodEnd = "2025-07-01T02:00:00+05:00";  // the text's own offset, not local time
  EXPECT_EQ(plain.ResetDate(), "2025-07-01");
  // In UTC this is 01:30 on 1 July, and the case above is 21:00 on 30 June. Together they fail if
  // the date is ever converted to UTC first.
  plain.PeriodEnd = "2025-06-30T23:30:00-02:00";
  EXPECT_EQ(plain.ResetDate(), "2025-06-30");
  EXPECT_EQ(ga::SummaryOf(nullptr), "AI credits");
  EXPECT_EQ(ga::CreditsOf(nullptr), nullptr);

  // A rate sent with the account info replaces the default of 1000 micros per credit.
  info.Rates = vux::client::AICreditRates{2500};
  EXPECT_EQ(ga::CreditsOf(&info)->CreditMicros, 2500);

  // Mode picks the wording. In credits mode a missing Credits pointer is allowed and gives the
  // bare "AI credits"; once it is set, the full summary is used.
  ga::Access a;
  a.Mode = "byok";
  a.Origin = "keychain";
  EXPECT_EQ(a.Describe(), "your own Gemini key (keychain)");
  a.Mode = "credits";
  EXPECT_EQ(a.Describe(), "AI credits");
  a.Credits = c;
  EXPECT_EQ(a.Describe(), c->Summary());
  a.Mode = "";
  EXPECT_EQ(a.Describe(), "no Gemini access");
}

TEST(geminiaccess_Stop, TextsAndAmounts) {
  using MD = std::map<std::string, std::string>;
  // Metadata values arrive as text, and the spaces around 999 must not stop it from being read as
  // a number.
  MD md{{"required_micros", "2500000"}, {"balance_micros", " 999 "}};
  // The third argument names the key that holds the balance, and the unit of 0 falls back to 1000,
  // so 2500000 micros are 2,500 credits.
  ga::Stop s = ga::Stop::From("exhausted", &md, "balance_micros", 0);
  EXPECT_EQ(std::string(s.what()),
            "not enough AI credits: this needs about 2,500 credits and you have less than 1 credit" + kSuggestions);
  // The number and the text differ on purpose: 999 micros round down to 0 whole credits, but the
  // message says "less than 1 credit". The bool tells whether the amount is known.
  EXPECT_EQ(s.AvailableCredits(), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(s.NeededCredits(), std::make_pair(int64_t{2500}, true));

  // A required amount of 0 makes both amounts count as unknown, even though a balance was sent,
  // and the message falls back to the general wording.
  MD zero{{"required_micros", "0"}, {"balance_micros", "999"}};
  ga::Stop none = ga::Stop::From("exhausted", &zero, "balance_micros", 0);
  EXPECT_FALSE(none.HasAmounts);
  EXPECT_EQ(std::string(none.what()), "your AI credits are used up" + kSuggestions);
  EXPECT_EQ(none.NeededCredits().second, false);

  // The three numbers are the need, the largest amount usable for one request and the total. Here
  // the total of 3000000 is below the need too, so this is a plain shortage and not a split.
  ga::Stop plain("exhausted", true, 5000000, 3000000, 3000000);
  EXPECT_EQ(std::string(plain.what()),
            "not enough AI credits: this needs about 5,000 credits and you have 3,000 credits" + kSuggestions);
  // The total of 6000000 covers the need of 5000000, but the usable 4000000 does not. That is what
  // makes a split, and Have() still reports the usable amount, not the total.
  ga::Stop split("exhausted", true, 5000000, 4000000, 6000000);
  EXPECT_TRUE(split.Split());
  EXPECT_EQ(std::string(split.what()),
            "not enough AI credits in one balance: this needs about 5,000 credits, and your 6,000 credits are "
            "split between your plan's allowance and purchased credits (a request must fit in one); try a smaller "
            "request" +
                kSuggestions);
  EXPECT_EQ(split.Have(), 4000000);
  // The colon in the searched text proves the singular, since "1 credits:" would not match.
  ga::Stop one("exhausted", true, 1000, 1000, 0);
  EXPECT_NE(std::string(one.what()).find("needs about 1 credit and you have 1 credit:"), std::string::npos);

  ga::Stop paused("paused");
  EXPECT_EQ(std::string(paused.what()),
            "AI credits are paused right now (your balance is safe): add your own Gemini key with 'vux keys set "
            "gemini <key>' to keep working, or try again later");
  EXPECT_EQ(paused.Hint(), "'vux keys set gemini <key>' keeps you working while AI credits are paused");
}

// Every proxy reason: its text, and whether the shell reports a credit
// refusal (with its exit code) or a plain error.
TEST(geminiaccess_Refusals, EveryReasonThroughTheShell) {
  // Runs before the first classifyError call, since the cases below expect the shell to recognise
  // credit refusals.
  ga::InstallCreditsRefusalFinder();
  // The server's message is used only for reasons without a text of their own: "m" and "x" vanish,
  // while "try later" follows the unknown AI_NEW_THING. If that message is empty, the colon goes
  // too. Exit codes are 3 for exhausted, 5 for paused and 1 for the rest.
  struct Case {
    std::string reason, message;
    std::optional<std::map<std::string, std::string>> md;
    std::string text;
    int code;
    std::string category;
  } cases[] = {
      {"AI_CREDITS_EXHAUSTED", "m", std::map<std::string, std::string>{{"required_micros", "2500000"}, {"balance_micros", "999"}},
       "not enough AI credits: this needs about 2,500 credits and you have less than 1 credit" + kSuggestions, 3,
       "credits"},
      {"AI_CREDITS_PAUSED", "", std::nullopt,
       "AI credits are paused right now (your balance is safe): add your own Gemini key with 'vux keys set gemini "
       "<key>' to keep working, or try again later",
       5, "credits"},
      {"AI_BYOK_ACTIVE", "x", std::nullopt, "your account now has its own Gemini key: run the command again to use it",
       1, "error"},
      {"AI_RATE_LIMITED", "", std::nullopt, "AI credits rate limit reached: wait a moment and try again", 1, "error"},
      {"AI_PROXY_TOKEN_STALE", "", std::nullopt,
       "your AI credits session expired and could not be renewed: run the command again", 1, "error"},
      {"AI_PROXY_TOKEN_INVALID", "", std::nullopt,
       "your AI credits session expired and could not be renewed: run the command again", 1, "error"},
      {"AI_RESOURCE_NOT_FOUND", "", std::nullopt,
       "the uploaded media is no longer available to the AI proxy: run the command again", 1, "error"},
      {"AI_UNSUPPORTED_ON_CREDITS", "", std::nullopt,
       "this feature is not available on AI credits: add your own key with 'vux keys set gemini <key>'", 1, "error"},
      {"AI_NEW_THING", "try later", std::nullopt, "AI credits refused the request (AI_NEW_THING): try later", 1, "error"},
      {"AI_NEW_THING", "", std::nullopt, "AI credits refused the request (AI_NEW_THING)", 1, "error"},
  };
  for (const auto& c : cases) {
    // The cause "call failed" must not leak into the text, so what() is compared in full.
    ga::ProxyRefusal r(c.reason, c.message, Ptr(vux::Error("call failed")), c.md, 1000);
    EXPECT_EQ(std::string(r.what()), c.text) << c.reason;
    // Wrapping puts "generate: " before the message but must not hide the refusal, so the category
    // and exit code are still found further down the chain.
    auto wrapped = Ptr(vux::Wrap(Ptr(r), "generate"));
    vux::output::EnvelopeParts env = vux::output::classifyError(wrapped);
    EXPECT_EQ(env.code, c.code) << c.reason;
    EXPECT_EQ(env.category, c.category) << c.reason;
    EXPECT_EQ(env.message, "generate: " + c.text);
    if (c.category == "credits") {
      ASSERT_TRUE(env.credits.has_value());
      EXPECT_EQ(env.hint, ga::AsStop(wrapped)->Hint());
    } else {
      EXPECT_FALSE(env.credits.has_value());
    }
  }
  // Amounts in the envelope.
  ga::ProxyRefusal r("AI_CREDITS_EXHAUSTED", "", nullptr,
                     std::map<std::string, std::string>{{"required_micros", "2500000"}, {"balance_micros", "999"}}, 1000);
  // This refusal has no cause and no message, and still classifies.
  auto env = vux::output::classifyError(Ptr(r));
  EXPECT_EQ(env.credits->needed, 2500);
  EXPECT_EQ(env.credits->available, 0);
  // Amounts() stays in micros with the balance first and the need second, while the envelope holds
  // whole credits: 999 becomes 0 and 2500000 becomes 2500.
  EXPECT_EQ(r.Amounts(), std::make_tuple(int64_t{999}, int64_t{2500000}, true));
}

TEST(geminiaccess_Refusals, AsStopSearchOrder) {
  auto platform = [](int status, std::string code, std::string body) {
    return vux::client::APIError(status, "m", std::move(code), "", std::move(body));
  };
  // An unknown proxy refusal ends the search even with a platform 402 below it.
  ga::ProxyRefusal unknown("AI_OTHER", "msg", Ptr(platform(402, "ai_credits_exhausted", "{}")), std::nullopt, 1000);
  // Had the search gone on, the inner 402 would have counted as "exhausted", as the first row of
  // the table below shows.
  EXPECT_FALSE(ga::AsStop(Ptr(unknown)).has_value());

  // The code field is empty, so the reason and both amounts have to come from the JSON body.
  auto s = ga::AsStop(Ptr(platform(402, "",
                                 R"({"code":"ai_credits_exhausted","metadata":{"total_balance_micros":"1200000",)"
                                 R"("required_micros":"3000000"}})")));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AvailableMicros, 1200000);
  // The first 74 characters end just inside the word "credits" after 1,200, which leaves the
  // suggestions out of the comparison.
  EXPECT_EQ(std::string(s->what()).substr(0, 74),
            "not enough AI credits: this needs about 3,000 credits and you have 1,200 c");

  // Status and reason must agree: 402 goes with exhausted and 503 with paused. A 402 that says
  // paused, or a 400 with the exhausted code, is no refusal. The reason may sit in the code field
  // or in the body's "error" or "reason", and a body that is not JSON does no harm when the code
  // field is enough.
  struct Case {
    int status;
    std::string code, body;
    std::string want;  // "" = no refusal
  } cases[] = {
      {402, "ai_credits_exhausted", "", "exhausted"},
      {402, "", R"({"error":"ai_credits_exhausted"})", "exhausted"},
      {402, "", R"({"reason":"AI_CREDITS_EXHAUSTED"})", "exhausted"},
      {503, "", R"({"reason":"AI_CREDITS_PAUSED"})", "paused"},
      {503, "ai_credits_paused", "not json", "paused"},
      {503, "", R"({"error":"down"})", ""},
      {402, "", R"({"reason":"AI_CREDITS_PAUSED"})", ""},
      {400, "ai_credits_exhausted", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ga::AsStop(Ptr(vux::Wrap(Ptr(platform(c.status, c.code, c.body)), "ctx")));
    EXPECT_EQ(got ? got->Reason : "", c.want) << c.status << " " << c.body;
  }
  // A missing-access error counts as a stop only when its reason is a credit one; "none" gives no
  // result, and neither does a null pointer.
  EXPECT_EQ(ga::AsStop(Ptr(ga::ErrNoAccess("exhausted")))->Reason, "exhausted");
  EXPECT_FALSE(ga::AsStop(Ptr(ga::ErrNoAccess("none"))).has_value());
  EXPECT_FALSE(ga::AsStop(Ptr(vux::Error("x"))).has_value());
  EXPECT_FALSE(ga::AsStop(nullptr).has_value());
}

}  // namespace
