// The credits commands: balances and packs, buying a pack through a payment
// link, and waiting for a purchase to arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/gotime.h"
#include "cli/cli.h"
#include "client/client.h"
#include "cmd/keys.h"
#include "output/output.h"

namespace vux::cmd {

// The results the credits commands print (also described by __commands).
struct creditsPack {
  std::string ID;
  std::string Credits;
  double PriceUSD = 0;
};
VUX_JSON_RECORD(creditsPack, json::Field("id", &creditsPack::ID), json::Field("credits", &creditsPack::Credits),
                json::Field("price_usd", &creditsPack::PriceUSD));

struct creditsAccessInfo {
  std::string Mode;
  std::string Reason;
};
VUX_JSON_RECORD(creditsAccessInfo, json::Field("mode", &creditsAccessInfo::Mode),
                json::Field("reason", &creditsAccessInfo::Reason, json::kOmitEmpty));

struct creditsResult : public output::Renderer {
  std::optional<keysCredits> AICredits;
  std::optional<creditsAccessInfo> GeminiAccess;
  int64_t PurchasedTotalMicros = 0;
  std::vector<creditsPack> Packs;
  std::string BuyURL;

  void PrettyTable(std::ostream& w) const override;
};
VUX_JSON_RECORD(creditsResult, json::Field("ai_credits", &creditsResult::AICredits),
                json::Field("gemini_access", &creditsResult::GeminiAccess, json::kOmitEmpty),
                json::Field("purchased_total_micros", &creditsResult::PurchasedTotalMicros),
                json::Field("packs", &creditsResult::Packs), json::Field("buy_url", &creditsResult::BuyURL));

struct creditsBuyResult {
  std::string Status;
  std::string URL;
  std::string ExpiresAt;
  creditsPack Pack;
  int64_t PurchasedTotalMicros = 0;
  int64_t AddedMicros = 0;
  std::string AddedCredits;
  std::optional<keysCredits> AICredits;
};
VUX_JSON_RECORD(creditsBuyResult, json::Field("status", &creditsBuyResult::Status),
                json::Field("url", &creditsBuyResult::URL), json::Field("expires_at", &creditsBuyResult::ExpiresAt),
                json::Field("pack", &creditsBuyResult::Pack),
                json::Field("purchased_total_micros", &creditsBuyResult::PurchasedTotalMicros),
                json::Field("added_micros", &creditsBuyResult::AddedMicros, json::kOmitEmpty),
                json::Field("added_credits", &creditsBuyResult::AddedCredits, json::kOmitEmpty),
                json::Field("ai_credits", &creditsBuyResult::AICredits, json::kOmitEmpty));

struct creditsWaitResult {
  std::string Status;
  int64_t AddedMicros = 0;
  std::string AddedCredits;
  std::optional<keysCredits> AICredits;
};
VUX_JSON_RECORD(creditsWaitResult, json::Field("status", &creditsWaitResult::Status),
                json::Field("added_micros", &creditsWaitResult::AddedMicros, json::kOmitEmpty),
                json::Field("added_credits", &creditsWaitResult::AddedCredits, json::kOmitEmpty),
                json::Field("ai_credits", &creditsWaitResult::AICredits, json::kOmitEmpty));

// The credits group (credits, credits buy, credits wait).
std::unique_ptr<cli::Command> newCreditsCmd();

// Returns the platform client of the credits commands (a token required).
extern std::function<std::shared_ptr<client::Client>()> creditsClient;
// True when standard input and standard error are both terminals.
extern std::function<bool()> isInteractive;
// Opens a link in the browser without waiting for it; throws when the
// opener cannot be started.
extern std::function<void(const std::string&)> creditsOpenBrowser;
// The period of the balance polls while waiting.
extern std::chrono::milliseconds creditsPollInterval;

const client::AICreditPack& pickCreditsPack(const std::vector<client::AICreditPack>& packs,
                                            const geminiaccess::Credits* credits, const std::string& choice);
std::string describePacks(const std::vector<client::AICreditPack>& packs, const geminiaccess::Credits* credits);
std::shared_ptr<const geminiaccess::Credits> creditsFromSummary(const client::AICreditSummary& s);

struct PurchaseWait {
  std::string Status;  // "added", "stopped" or "not_received"
  int64_t AddedMicros = 0;
  std::string AddedCredits;
  std::optional<keysCredits> Credits;
};
PurchaseWait waitForPurchase(const Context& ctx, client::Client& cl, int64_t since, const base::Time& deadline);

}  // namespace vux::cmd
