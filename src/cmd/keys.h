// The keys commands (list, set, delete the account's own AI provider keys,
// and how Gemini is reached) and the AI-credit record they share with the
// credits commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "cli/cli.h"
#include "client/client.h"
#include "geminiaccess/geminiaccess.h"
#include "output/output.h"

namespace vux::cmd {

// AI-credit balances as printed.
struct keysCredits {
  int64_t BalanceMicros = 0;
  std::string BalanceCredits;
  int64_t TotalBalanceMicros = 0;
  std::string TotalCredits;
  int64_t AllowanceMicros = 0;
  std::string AllowanceCredits;
  int64_t CreditMicros = 1000;
  std::string Plan;
  std::string PeriodKey;
  std::string PeriodEnd;
  std::string Summary;
};

// How Gemini is reached.
struct keysAccessInfo {
  std::string Mode;    // "byok", "credits" or "none"
  std::string Source;  // origin of the access
  std::string Reason;  // why there is none
};

// The result of keys list.
struct maskedAPIKeys : public output::Renderer {
  std::string GeminiAPIKey;
  std::string OpenAIAPIKey;
  std::optional<keysAccessInfo> GeminiAccess;
  std::optional<keysCredits> AICredits;

  void PrettyTable(std::ostream& w) const override;
};

VUX_JSON_RECORD(keysCredits, json::Field("balance_micros", &keysCredits::BalanceMicros),
                json::Field("balance_credits", &keysCredits::BalanceCredits),
                json::Field("total_balance_micros", &keysCredits::TotalBalanceMicros),
                json::Field("total_credits", &keysCredits::TotalCredits),
                json::Field("allowance_micros", &keysCredits::AllowanceMicros),
                json::Field("allowance_credits", &keysCredits::AllowanceCredits),
                json::Field("credit_micros", &keysCredits::CreditMicros),
                json::Field("plan", &keysCredits::Plan, json::kOmitEmpty),
                json::Field("period_key", &keysCredits::PeriodKey, json::kOmitEmpty),
                json::Field("period_end", &keysCredits::PeriodEnd, json::kOmitEmpty),
                json::Field("summary", &keysCredits::Summary));

VUX_JSON_RECORD(keysAccessInfo, json::Field("mode", &keysAccessInfo::Mode),
                json::Field("source", &keysAccessInfo::Source, json::kOmitEmpty),
                json::Field("reason", &keysAccessInfo::Reason, json::kOmitEmpty));

VUX_JSON_RECORD(maskedAPIKeys, json::Field("gemini_api_key", &maskedAPIKeys::GeminiAPIKey),
                json::Field("openai_api_key", &maskedAPIKeys::OpenAIAPIKey),
                json::Field("gemini_access", &maskedAPIKeys::GeminiAccess, json::kOmitEmpty),
                json::Field("ai_credits", &maskedAPIKeys::AICredits, json::kOmitEmpty));

// "" for "", "****" for up to 4 characters, else "****" + the last 4.
std::string maskKey(const std::string& key);
std::optional<keysCredits> keysCreditsFrom(const geminiaccess::Credits* credits);
std::pair<keysAccessInfo, std::optional<keysCredits>> describeGeminiAccess(
    const Context& ctx, const std::shared_ptr<client::Client>& cl);

std::unique_ptr<cli::Command> newKeysListStoredCmd();
std::unique_ptr<cli::Command> newKeysSetCmd();
std::unique_ptr<cli::Command> newKeysSetGeminiCmd();
std::unique_ptr<cli::Command> newKeysSetOpenAICmd();
std::unique_ptr<cli::Command> newKeysDeleteCmd();
std::unique_ptr<cli::Command> newKeysDeleteGeminiCmd();
std::unique_ptr<cli::Command> newKeysDeleteOpenAICmd();

// The text with every occurrence of secret replaced by "[redacted]".
std::string hide(std::string text, const std::string& secret);

// Gives the keys group its subcommands: list, set, delete.
void addKeysCommands(cli::Command& keys);

}  // namespace vux::cmd
