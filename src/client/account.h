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
