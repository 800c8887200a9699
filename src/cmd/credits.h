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

namespace vux::cmd {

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
