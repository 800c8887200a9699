// The account-level records of the platform: who a token belongs to, the
// account's plan and storage, AI credits and packs, and the user's own AI
// provider keys kept by the account.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/flexint.h"
#include "output/output.h"

namespace vux::client {

struct WhoamiUser {
  std::string ID;     // id
  std::string Email;  // email
  std::string Name;   // name
};

struct Whoami {
  WhoamiUser User;                  // user
  std::string AuthMethod;           // auth_method
  std::vector<std::string> Scopes;  // scopes
  std::string TokenID;              // token_id, omitted when empty
};

struct AccountUser {
  std::string ID;          // id
  std::string Email;       // email
  std::string Name;        // name
  std::string PictureURL;  // picture_url, omitted when empty
  std::string CreatedAt;   // created_at, omitted when empty
};

struct AccountPlan {
  std::string ID;                  // id
  std::string SubscriptionStatus;  // subscription_status
  bool CancelAtPeriodEnd = false;  // cancel_at_period_end
  std::string CurrentPeriodEnd;    // current_period_end, omitted when empty
};

struct AccountStorage {
  int64_t UsageBytes = 0;      // usage_bytes
  int64_t AllowanceBytes = 0;  // allowance_bytes
  int64_t RemainingBytes = 0;  // remaining_bytes
  double UsedFraction = 0;     // used_fraction, 0 to 1
};

// The account as `vux account` prints it; draws itself as a two-column table.
struct Account : public output::Renderer {
  AccountUser User;        // user
  AccountPlan Plan;        // plan
  AccountStorage Storage;  // storage

  void PrettyTable(std::ostream& w) const override;
};

// A byte count for people: "1023 B", "1.50 KB", ..., "1024.00 PB".
std::string humanBytes(int64_t n);

struct AICreditRates {
  FlexInt CreditMicros;  // credit_micros
};

// AI-credit balances in micros.
struct AICreditsInfo {
  FlexInt BalanceMicros;                // balance_micros
  FlexInt WalletBalanceMicros;          // wallet_balance_micros
  FlexInt TotalBalanceMicros;           // total_balance_micros
  FlexInt AllowanceMicros;              // allowance_micros
  std::string PeriodKey;                // period_key
  std::string Plan;                     // plan
  std::string PeriodEnd;                // period_end
  std::optional<AICreditRates> Rates;   // rates, omitted when absent

  // Micros per credit: rates.credit_micros when above 0, else 1000.
  int64_t CreditMicros() const;
};

// Micros per credit of a possibly absent record (1000 when absent).
int64_t CreditMicrosOf(const AICreditsInfo* info);

struct GeminiAccessSummary {
  std::string Mode;    // mode
  std::string Reason;  // reason
};

struct AICreditPack {
  std::string ID;       // id
  FlexInt Micros;       // micros
  double PriceUSD = 0;  // price_usd
};

// The credit summary: every field of AICreditsInfo at the top level, then the
// purchase total, how Gemini is reached and the packs on sale.
struct AICreditSummary : public AICreditsInfo {
  FlexInt PurchasedTotalMicros;      // purchased_total_micros
  GeminiAccessSummary GeminiAccess;  // gemini_access
  std::vector<AICreditPack> Packs;   // packs
};

struct AICreditPurchaseLink {
  std::string ID;         // id
  std::string URL;        // url
  std::string ExpiresAt;  // expires_at
  AICreditPack Pack;      // pack
  FlexInt CreditMicros;   // credit_micros
};

struct GeminiAccessInfo {
  std::string Mode;          // mode
  std::string ProxyToken;    // proxy_token
  std::string ProxyBaseURL;  // proxy_base_url
  std::string ExpiresAt;     // expires_at
  std::string Reason;        // reason
};

struct APIKeys {
  std::string GeminiAPIKey;                       // gemini_api_key
  std::string OpenAIAPIKey;                       // openai_api_key
  std::optional<GeminiAccessInfo> GeminiAccess;   // gemini_access, omitted when absent
  std::optional<AICreditsInfo> AICredits;         // ai_credits, omitted when absent
};

}  // namespace vux::client

namespace vux::client {

VUX_JSON_RECORD(WhoamiUser, json::Field("id", &WhoamiUser::ID), json::Field("email", &WhoamiUser::Email),
                json::Field("name", &WhoamiUser::Name));

VUX_JSON_RECORD(Whoami, json::Field("user", &Whoami::User), json::Field("auth_method", &Whoami::AuthMethod),
                json::Field("scopes", &Whoami::Scopes),
                json::Field("token_id", &Whoami::TokenID, json::kOmitEmpty));

VUX_JSON_RECORD(AccountUser, json::Field("id", &AccountUser::ID), json::Field("email", &AccountUser::Email),
                json::Field("name", &AccountUser::Name),
                json::Field("picture_url", &AccountUser::PictureURL, json::kOmitEmpty),
                json::Field("created_at", &AccountUser::CreatedAt, json::kOmitEmpty));

VUX_JSON_RECORD(AccountPlan, json::Field("id", &AccountPlan::ID),
                json::Field("subscription_status", &AccountPlan::SubscriptionStatus),
                json::Field("cancel_at_period_end", &AccountPlan::CancelAtPeriodEnd),
                json::Field("current_period_end", &AccountPlan::CurrentPeriodEnd, json::kOmitEmpty));

VUX_JSON_RECORD(AccountStorage, json::Field("usage_bytes", &AccountStorage::UsageBytes),
                json::Field("allowance_bytes", &AccountStorage::AllowanceBytes),
                json::Field("remaining_bytes", &AccountStorage::RemainingBytes),
                json::Field("used_fraction", &AccountStorage::UsedFraction));

VUX_JSON_RECORD(Account, json::Field("user", &Account::User), json::Field("plan", &Account::Plan),
                json::Field("storage", &Account::Storage));

VUX_JSON_RECORD(AICreditRates, json::Field("credit_micros", &AICreditRates::CreditMicros));

VUX_JSON_RECORD(AICreditsInfo, json::Field("balance_micros", &AICreditsInfo::BalanceMicros),
                json::Field("wallet_balance_micros", &AICreditsInfo::WalletBalanceMicros),
                json::Field("total_balance_micros", &AICreditsInfo::TotalBalanceMicros),
                json::Field("allowance_micros", &AICreditsInfo::AllowanceMicros),
                json::Field("period_key", &AICreditsInfo::PeriodKey),
                json::Field("plan", &AICreditsInfo::Plan), json::Field("period_end", &AICreditsInfo::PeriodEnd),
                json::Field("rates", &AICreditsInfo::Rates, json::kOmitEmpty));

VUX_JSON_RECORD(GeminiAccessSummary, json::Field("mode", &GeminiAccessSummary::Mode),
                json::Field("reason", &GeminiAccessSummary::Reason));

VUX_JSON_RECORD(AICreditPack, json::Field("id", &AICreditPack::ID), json::Field("micros", &AICreditPack::Micros),
                json::Field("price_usd", &AICreditPack::PriceUSD));

VUX_JSON_RECORD(AICreditSummary, json::Field("balance_micros", &AICreditSummary::BalanceMicros),
                json::Field("wallet_balance_micros", &AICreditSummary::WalletBalanceMicros),
                json::Field("total_balance_micros", &AICreditSummary::TotalBalanceMicros),
                json::Field("allowance_micros", &AICreditSummary::AllowanceMicros),
                json::Field("period_key", &AICreditSummary::PeriodKey),
                json::Field("plan", &AICreditSummary::Plan),
                json::Field("period_end", &AICreditSummary::PeriodEnd),
                json::Field("rates", &AICreditSummary::Rates, json::kOmitEmpty),
                json::Field("purchased_total_micros", &AICreditSummary::PurchasedTotalMicros),
                json::Field("gemini_access", &AICreditSummary::GeminiAccess),
                json::Field("packs", &AICreditSummary::Packs));

VUX_JSON_RECORD(AICreditPurchaseLink, json::Field("id", &AICreditPurchaseLink::ID),
                json::Field("url", &AICreditPurchaseLink::URL),
                json::Field("expires_at", &AICreditPurchaseLink::ExpiresAt),
                json::Field("pack", &AICreditPurchaseLink::Pack),
                json::Field("credit_micros", &AICreditPurchaseLink::CreditMicros));

VUX_JSON_RECORD(GeminiAccessInfo, json::Field("mode", &GeminiAccessInfo::Mode),
                json::Field("proxy_token", &GeminiAccessInfo::ProxyToken),
                json::Field("proxy_base_url", &GeminiAccessInfo::ProxyBaseURL),
                json::Field("expires_at", &GeminiAccessInfo::ExpiresAt),
                json::Field("reason", &GeminiAccessInfo::Reason));

VUX_JSON_RECORD(APIKeys, json::Field("gemini_api_key", &APIKeys::GeminiAPIKey),
                json::Field("openai_api_key", &APIKeys::OpenAIAPIKey),
                json::Field("gemini_access", &APIKeys::GeminiAccess, json::kOmitEmpty),
                json::Field("ai_credits", &APIKeys::AICredits, json::kOmitEmpty));

}  // namespace vux::client
