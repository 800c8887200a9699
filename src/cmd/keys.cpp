// keys list / set / delete: the account's own Gemini and OpenAI keys, kept in
// step with the local credential store.
#include "cmd/keys.h"

#include "auth/auth.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"

namespace vux::cmd {

// Replaces every occurrence of secret in text.
std::string hide(std::string text, const std::string& secret) { return base::HideSecret(std::move(text), secret); }

namespace {

// Lists, sets and deletes the account's provider keys. The set and delete commands are made by two
// shared builders that take the provider name, and they change the account through the client
// before they touch the local credential store, so a failed account call leaves the local store
// alone. Listing masks the keys before they reach the output and adds how Gemini is reached, with
// credit balances where there are any. A standard exception from the local save does not fail a
// command whose account change went through.
struct keySetResult {
  std::string Provider;
  std::string Status;
  bool StoredLocally = false;
};
VUX_JSON_RECORD(keySetResult, json::Field("provider", &keySetResult::Provider),
                json::Field("status", &keySetResult::Status),
                json::Field("stored_locally", &keySetResult::StoredLocally));

struct keyDeleteResult {
  std::string Provider;
  std::string Status;
};
VUX_JSON_RECORD(keyDeleteResult, json::Field("provider", &keyDeleteResult::Provider),
                json::Field("status", &keyDeleteResult::Status));

// The provider name does three jobs: it is the subcommand's name, it selects the client call and
// it is printed in the result. Any name other than "gemini" takes the OpenAI branch, so a third
// provider needs branches of its own.
std::unique_ptr<cli::Command> setCmd(const char* provider, const char* shortHelp) {
  auto c = std::make_unique<cli::Command>(std::string(provider) + " <key>", shortHelp);
  c->args = cli::ExactArgs(1);
  // Copied into a string that the run function can own, so it does not depend on the caller's
  // pointer.
  std::string p = provider;
  c->run = [p](cli::Command&, const std::vector<std::string>& args) {
    const std::string& key = args[0];
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    if (p == "gemini") {
      cl->UpdateGeminiKey(ctx, key);
    } else {
      cl->UpdateOpenAIKey(ctx, key);
    }
    // The account already holds the new key at this point. A failed local save therefore becomes a
    // warning and stored_locally false, while the status still says "updated".
    bool stored = true;
    try {
      if (p == "gemini") {
        auth::SaveAPIKeys(key, "");
      } else {
        auth::SaveAPIKeys("", key);
      }
    } catch (const std::exception& e) {
      stored = false;
      // The exception's text might quote the key, so it is redacted before being shown.
      output::WriteProgressLine("Warning: failed to save key locally: " + hide(e.what(), key));
    }
    output::Print(keySetResult{p, "updated", stored});
  };
  return c;
}

// Shares the provider dispatch of setCmd: "gemini" selects the Gemini call, anything else the
// OpenAI one.
std::unique_ptr<cli::Command> deleteCmd(const char* provider, const char* shortHelp, const char* prompt) {
  auto c = std::make_unique<cli::Command>(provider, shortHelp);
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip confirmation prompt");
  std::string p = provider;
  std::string question = prompt;
  c->run = [p, question, yes](cli::Command&, const std::vector<std::string>&) {
    // Declining ends the command without an error or any output, before a client is resolved and
    // before anything is deleted.
    if (!confirm(*yes, question)) return;
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    if (p == "gemini") {
      cl->DeleteGeminiKey(ctx);
    } else {
      cl->DeleteOpenAIKey(ctx);
    }
    try {
      auth::SaveAPIKeys("", "");
    } catch (const std::exception&) {
      // The account no longer holds the key; a stale local copy is harmless.
    }
    output::Print(keyDeleteResult{p, "deleted"});
  };
  return c;
}

}  // namespace

std::string maskKey(const std::string& key) {
  if (key.empty()) return "";
  // Works on code points, so the visible tail cannot start in the middle of a multi-byte
  // character. "abcd" gives "****" and "abcdef" gives "****cdef".
  std::u32string runes = base::Runes(key);
  if (runes.size() <= 4) return "****";
  return "****" + base::FromRunes(std::u32string_view(runes).substr(runes.size() - 4));
}

std::optional<keysCredits> keysCreditsFrom(const geminiaccess::Credits* c) {
  // No credits record gives no value, and the ai_credits entry is then left out of both the JSON
  // and the table.
  if (c == nullptr) return std::nullopt;
  keysCredits k;
  // A missing or negative unit falls back to 1000 micros per credit, the same default as the
  // record's own field, which also keeps a zero unit away from the formatter. The unit in use is
  // reported as CreditMicros.
  int64_t unit = c->CreditMicros <= 0 ? 1000 : c->CreditMicros;
  // Rounding down keeps a balance from being shown as more than is there: at 1000 micros per
  // credit, 2500 micros are 2.5 credits before rounding.
  auto whole = [unit](int64_t m) { return geminiaccess::FormatCredits(m, unit, geminiaccess::Rounding::Down); };
  k.BalanceMicros = c->BalanceMicros;
  k.BalanceCredits = whole(c->BalanceMicros);
  k.TotalBalanceMicros = c->TotalBalanceMicros;
  k.TotalCredits = whole(c->TotalBalanceMicros);
  k.AllowanceMicros = c->AllowanceMicros;
  k.AllowanceCredits = whole(c->AllowanceMicros);
  k.CreditMicros = unit;
  k.Plan = c->Plan;
  k.PeriodKey = c->PeriodKey;
  k.PeriodEnd = c->PeriodEnd;
  k.Summary = c->Summary();
  return k;
}

// Turns a failure to resolve access into an ordinary record with mode "none", so the key listing
// still prints when Gemini cannot be reached.
std::pair<keysAccessInfo, std::optional<keysCredits>> describeGeminiAccess(
    const Context& ctx, const std::shared_ptr<client::Client>& cl) {
  try {
    // The resolver gets a function that returns the client already in hand, so it need not set up
    // another one.
    geminiaccess::Access a = geminiaccess::Resolve(ctx, [cl] { return cl; });
    return {keysAccessInfo{a.Mode, a.Origin, ""}, keysCreditsFrom(a.Credits.get())};
  } catch (const std::exception& e) {
    std::exception_ptr err = std::current_exception();
    // The specific no-access error carries a reason meant for display; any other standard
    // exception contributes its message text.
    const auto* na = errors::As<geminiaccess::ErrNoAccess>(err);
    return {keysAccessInfo{"none", "", na != nullptr ? na->Reason : std::string(e.what())}, std::nullopt};
  }
}

void maskedAPIKeys::PrettyTable(std::ostream& w) const {
  output::TabWriter t(w);
  t.Row("gemini_api_key", GeminiAPIKey);
  t.Row("openai_api_key", OpenAIAPIKey);
  if (GeminiAccess) {
    std::string line = GeminiAccess->Mode;
    // describeGeminiAccess fills either the source or the reason, not both, so its records show at
    // most one bracket, such as "none (reason)".
    if (!GeminiAccess->Source.empty()) line += " (" + GeminiAccess->Source + ")";
    if (!GeminiAccess->Reason.empty()) line += " (" + GeminiAccess->Reason + ")";
    t.Row("gemini_access", line);
  }
  if (AICredits) t.Row("ai_credits", AICredits->Summary);
  t.Flush();
}

std::unique_ptr<cli::Command> newKeysListStoredCmd() {
  auto c = std::make_unique<cli::Command>("list", "List stored API keys (masked: only the last 4 characters are shown)");
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    // Unlike the access lookup further down, a failure here ends the command, since without the
    // keys there is nothing to list.
    client::APIKeys keys = cl->GetAPIKeys(ctx);
    maskedAPIKeys out;
    // Only masked values enter the printed record, so neither the JSON nor the table form can
    // reveal a whole key.
    out.GeminiAPIKey = maskKey(keys.GeminiAPIKey);
    out.OpenAIAPIKey = maskKey(keys.OpenAIAPIKey);
    auto [access, credits] = describeGeminiAccess(ctx, cl);
    out.GeminiAccess = access;
    out.AICredits = credits;
    output::Print(out);
  };
  return c;
}

std::unique_ptr<cli::Command> newKeysSetGeminiCmd() { return setCmd("gemini", "Set the Gemini API key"); }
std::unique_ptr<cli::Command> newKeysSetOpenAICmd() { return setCmd("openai", "Set the OpenAI API key"); }

std::unique_ptr<cli::Command> newKeysSetCmd() {
  auto c = std::make_unique<cli::Command>("set", "Set an API key");
  c->AddCommands(newKeysSetGeminiCmd(), newKeysSetOpenAICmd());
  return c;
}

std::unique_ptr<cli::Command> newKeysDeleteGeminiCmd() {
  return deleteCmd("gemini", "Delete the Gemini API key", "Delete Gemini API key?");
}
std::unique_ptr<cli::Command> newKeysDeleteOpenAICmd() {
  return deleteCmd("openai", "Delete the OpenAI API key", "Delete OpenAI API key?");
}

std::unique_ptr<cli::Command> newKeysDeleteCmd() {
  auto c = std::make_unique<cli::Command>("delete", "Delete an API key");
  c->AddCommands(newKeysDeleteGeminiCmd(), newKeysDeleteOpenAICmd());
  return c;
}

// The set and delete entries are themselves parents with one child per provider, which gives
// commands such as "keys set gemini".
void addKeysCommands(cli::Command& keys) {
  keys.AddCommands(newKeysListStoredCmd(), newKeysSetCmd(), newKeysDeleteCmd());
}

}  // namespace vux::cmd
