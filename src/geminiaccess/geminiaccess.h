// How the program reaches Gemini: the user's own key (from the environment,
// the credential store or the account) or the platform's AI-credits proxy;
// the access source that caches that decision per platform client; and the
// vocabulary of AI credits: amounts, balances and the refusals the proxy and
// the platform send when credits run out or are paused.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/gotime.h"
#include "auth/auth.h"
#include "client/client.h"
#include "geminiclient/geminiclient.h"

namespace vux::geminiaccess {

// ---------------------------------------------------------------- credits

enum class Rounding { Down, Up };

// Whole credits of an amount in micros ("1,500", "less than 1 credit").
std::string FormatCredits(int64_t micros, int64_t unit, Rounding r);
std::string groupThousands(int64_t n);
std::string CreditWord(int64_t n);
std::string joinOr(const std::vector<std::string>& items);

// The address of the web app's settings page at its AI-credits section.
std::string CreditsPageURL();

// AI-credit balances of an account; read-only once made.
struct Credits {
  int64_t BalanceMicros = 0;
  int64_t WalletBalanceMicros = 0;
  int64_t TotalBalanceMicros = 0;
  int64_t AllowanceMicros = 0;
  int64_t CreditMicros = 1000;
  std::string PeriodKey;
  std::string Plan;
  std::string PeriodEnd;

  std::string Format(int64_t micros) const;
  std::string Summary() const;
  std::string ResetDate() const;
};

std::shared_ptr<const Credits> CreditsOf(const client::AICreditsInfo* info);
// Summary of possibly absent balances ("AI credits" when absent).
std::string SummaryOf(const Credits* c);

// A credit refusal: AI credits used up ("exhausted") or paused ("paused").
class Stop : public Error {
 public:
  explicit Stop(std::string reason, bool hasAmounts = false, int64_t required = 0, int64_t available = 0,
                int64_t total = 0, int64_t creditMicros = 0);

  std::string Reason;
  bool HasAmounts = false;
  int64_t RequiredMicros = 0;
  int64_t AvailableMicros = 0;
  int64_t TotalMicros = 0;
  int64_t CreditMicros = 0;

  std::string Hint() const;
  bool Split() const;
  int64_t Have() const;
  std::pair<int64_t, bool> NeededCredits() const;
  std::pair<int64_t, bool> AvailableCredits() const;

  // Fills the amounts from refusal metadata (balance read from balanceKey,
  // else balance_micros).
  static Stop From(std::string reason, const std::map<std::string, std::string>* metadata,
                   std::string_view balanceKey, int64_t creditMicros);

 private:
  int64_t unit() const;
  std::string credits(int64_t micros, Rounding r) const;
  std::string text() const;
};

// A request the AI-credits proxy turned down.
class ProxyRefusal : public Error {
 public:
  ProxyRefusal(std::string reason, std::string message, std::exception_ptr err,
               std::optional<std::map<std::string, std::string>> metadata, int64_t creditMicros);

  std::string Reason;
  std::string Message;
  std::optional<std::map<std::string, std::string>> Metadata;
  int64_t CreditMicros = 1000;

  const std::exception_ptr& Err() const { return cause(); }
  std::optional<geminiaccess::Stop> Stop() const;
  // (balance micros, required micros, found)
  std::tuple<int64_t, int64_t, bool> Amounts() const;

 private:
  static std::string text(const std::string& reason, const std::string& message,
                          const std::optional<std::map<std::string, std::string>>& metadata, int64_t unit);
};

std::optional<Stop> AsStop(const std::exception_ptr& err);
std::optional<Stop> StopFromAPIError(const client::APIError* e);

// Installs AsStop as the shell's finder of credit refusals.
void InstallCreditsRefusalFinder();

// ---------------------------------------------------------------- access

struct Access {
  std::string Mode;        // "byok", "credits" or ""
  std::string Credential;  // secret
  std::string BaseURL;
  base::Time ExpiresAt;    // zero: no expiry
  std::shared_ptr<const geminiaccess::Credits> Credits;
  std::string Origin;      // "env", "keychain" or "account"

  int64_t CreditMicros() const;
  std::string Describe() const;
};

// No usable Gemini access.
class ErrNoAccess : public Error {
 public:
  explicit ErrNoAccess(std::string reason, std::exception_ptr err = nullptr);
  std::string Reason;
  const std::exception_ptr& Err() const { return cause(); }
  std::optional<geminiaccess::Stop> Stop() const;
};

// An error whose text was cleaned of credentials; wraps the original.
class redactedError : public Error {
 public:
  redactedError(std::string msg, std::exception_ptr err) : Error(std::move(msg), std::move(err)) {}
};

using ClientFunc = std::function<std::shared_ptr<client::Client>()>;

// What resolution reads from outside, replaceable in tests.
struct Environment {
  std::function<std::string(const std::string&)> getenv;
  std::function<auth::APIKeys()> loadKeys;
  std::function<void(const std::string& gemini, const std::string& openai)> saveKeys;
};
// The process environment and the credential store.
Environment& DefaultEnvironment();

Access Resolve(const Context& ctx, const ClientFunc& clientFn);
Access Resolve(const Context& ctx, const ClientFunc& clientFn, const Environment& env);
Access FromAPIKeys(const client::APIKeys* reply);

class Source {
 public:
  explicit Source(ClientFunc clientFn);

  Access Get(const Context& ctx);      // the access (cached while fresh)
  Access Refresh(const Context& ctx);  // always resolves anew
  struct PeekResult {
    std::optional<Access> access;
    std::exception_ptr err;
    bool known = false;
  };
  PeekResult Peek() const;
  std::string Redact(std::string_view text) const;
  std::exception_ptr RedactError(const std::exception_ptr& err) const;

  // Replaceable in tests (set before first use).
  std::function<base::Time()> now;
  Environment env;

  // Inside the package (public for Run and tests).
  Access refresh(const Context& ctx, uint64_t gen);
  Access renew(const Context& ctx, const Access& refused);
  uint64_t generation() const;

 private:
  bool staleLocked() const;
  bool freshLocked() const { return have_ && !staleLocked(); }
  void storeLocked(const Access& a);

  ClientFunc clientFn_;
  std::mutex refreshMu_;
  mutable std::mutex mu_;
  Access access_;
  bool have_ = false;
  std::exception_ptr lastErr_;
  uint64_t gen_ = 0;
  std::vector<std::string> seen_;
};

std::shared_ptr<Source> NewSource(ClientFunc clientFn);

using RunCall = std::function<void(const Context&, const Access&)>;
// Runs one Gemini call with the source's access, renewing a stale or refused
// proxy token once; failures come back refined and cleaned of credentials.
void Run(const Context& ctx, Source* src, const RunCall& call);

std::shared_ptr<geminiclient::Client> NewClient(const Context& ctx, const Access& a);
void Do(const Context& ctx, Source* src, const std::function<void(geminiclient::Client&)>& call);

std::exception_ptr RefineWith(const std::exception_ptr& err, int64_t creditMicros);

}  // namespace vux::geminiaccess
