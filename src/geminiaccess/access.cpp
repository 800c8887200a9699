// Deciding how Gemini is reached, the access source that caches that
// decision, and the wrapper every Gemini call goes through.
#include <algorithm>
#include <limits>

#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiaccess/per_client.h"

namespace vux::geminiaccess {

namespace {

// Passed to refresh in place of a generation number: the access must be resolved even when the
// cached one is still fresh.
constexpr uint64_t kResolveAnew = std::numeric_limits<uint64_t>::max();

// The text is picked by reason alone, except that "unavailable" also needs a cause to quote.
// Without one, and for a reason not named here, the text is the plain "key not set" sentence.
std::string noAccessText(const std::string& reason, const std::exception_ptr& cause) {
  if (reason == "paused" || reason == "exhausted") return Stop(reason).what();
  if (reason == "unavailable" && cause) {
    return "could not check your Gemini access (" + ErrorText(cause) +
           "): run 'vux keys set gemini <key>' to use your own key";
  }
  if (reason == "cli_read_scope") {
    return "this token has read scope; create one with write scope or run 'vux keys set gemini <key>'";
  }
  if (reason == "credits_disabled") {
    return "AI credits are not available on this account: run 'vux keys set gemini <key>' to use your own Gemini "
           "key";
  }
  return "Gemini API key not set \u2014 run 'vux keys set gemini <key>'";
}

}  // namespace

// ---------------------------------------------------------------- Access

int64_t Access::CreditMicros() const {
  // A missing or zero rate becomes 1000, so the result is at least 1 and can be divided by.
  return Credits && Credits->CreditMicros >= 1 ? Credits->CreditMicros : 1000;
}

std::string Access::Describe() const {
  if (Mode == "byok") return "your own Gemini key (" + Origin + ")";
  if (Mode == "credits") return SummaryOf(Credits.get());
  return "no Gemini access";
}

// The base class is initialised before Reason, so noAccessText reads reason before it is moved
// from.
ErrNoAccess::ErrNoAccess(std::string reason, std::exception_ptr err)
    : Error(noAccessText(reason, err), err), Reason(std::move(reason)) {}

// Inside this class Stop names the method, so the type has to be qualified. The result carries no
// amounts.
std::optional<Stop> ErrNoAccess::Stop() const {
  if (Reason == "paused" || Reason == "exhausted") return geminiaccess::Stop(Reason);
  return std::nullopt;
}

// ---------------------------------------------------------------- resolution

Environment& DefaultEnvironment() {
  static Environment env{
      [](const std::string& name) { return base::Getenv(name); },
      [] { return auth::LoadAPIKeys(); },
      [](const std::string& gemini, const std::string& openai) { auth::SaveAPIKeys(gemini, openai); },
  };
  return env;
}

// A key in the reply wins over credits, even when both are present. A reply that gives no usable
// access becomes ErrNoAccess, whose reason selects the message.
Access FromAPIKeys(const client::APIKeys* reply) {
  if (reply == nullptr) throw ErrNoAccess("none");
  if (!reply->GeminiAPIKey.empty()) {
    Access a;
    a.Mode = "byok";
    a.Credential = reply->GeminiAPIKey;
    a.Origin = "account";
    return a;
  }
  if (!reply->GeminiAccess) throw ErrNoAccess("none");
  const client::GeminiAccessInfo& g = *reply->GeminiAccess;
  // The account is in own-key mode but the reply held no key, which is reported as a matter of the
  // token's scope.
  if (g.Mode == "byok") throw ErrNoAccess("cli_read_scope");
  if (g.Mode == "credits") {
    if (g.ProxyToken.empty()) throw ErrNoAccess(g.Reason.empty() ? "cli_read_scope" : g.Reason);
    // ValidateBaseURL returns an exception pointer, so a non-null result means the URL was
    // refused.
    if (g.ProxyBaseURL.empty() || geminiclient::ValidateBaseURL(g.ProxyBaseURL)) {
      throw ErrNoAccess("unavailable", std::make_exception_ptr(Errorf(
                                           "the backend answered an unusable proxy_base_url {}",
                                           base::Quote(g.ProxyBaseURL))));
    }
    Access a;
    a.Mode = "credits";
    a.Credential = g.ProxyToken;
    a.BaseURL = g.ProxyBaseURL;
    a.Origin = "account";
    if (!g.ExpiresAt.empty()) {
      try {
        a.ExpiresAt = base::ParseRFC3339(g.ExpiresAt);
      } catch (const std::exception&) {
        a.ExpiresAt = base::Time{};  // unreadable: no expiry
      }
    }
    // The balances are optional: without them the access still works and Describe prints a plain
    // "AI credits".
    if (reply->AICredits) a.Credits = CreditsOf(&*reply->AICredits);
    return a;
  }
  throw ErrNoAccess(g.Reason.empty() ? "none" : g.Reason);
}

Access Resolve(const Context& ctx, const ClientFunc& clientFn) {
  return Resolve(ctx, clientFn, DefaultEnvironment());
}

// Looks in the environment, then the stored keys, then asks the backend, and stops at the first
// hit. With GEMINI_API_KEY set, neither the key store nor clientFn is touched.
Access Resolve(const Context& ctx, const ClientFunc& clientFn, const Environment& env) {
  std::string key(base::TrimSpace(env.getenv("GEMINI_API_KEY")));
  if (!key.empty()) {
    std::string baseURL(base::TrimSpace(env.getenv("GOOGLE_GEMINI_BASE_URL")));
    Access a;
    a.Credential = key;
    a.Origin = "env";
    a.Mode = "byok";
    if (!baseURL.empty()) {
      // A bad URL throws instead of falling through to the next place, so a mistyped setting does
      // not silently send calls elsewhere.
      if (std::exception_ptr e = geminiclient::ValidateBaseURL(baseURL)) throw Wrap(e, "GOOGLE_GEMINI_BASE_URL");
      a.Mode = "credits";
      a.BaseURL = baseURL;
    }
    return a;
  }

  auth::APIKeys stored;
  try {
    stored = env.loadKeys();
  } catch (const std::exception&) {
    // A key store that cannot be read counts as empty, so the backend is still asked.
    stored = {};
  }
  if (!stored.gemini.empty()) {
    Access a;
    a.Mode = "byok";
    a.Credential = stored.gemini;
    a.Origin = "keychain";
    return a;
  }

  std::shared_ptr<client::Client> cl = clientFn ? clientFn() : nullptr;
  if (!cl) throw ErrNoAccess("none");
  client::APIKeys reply;
  try {
    reply = cl->GetAPIKeys(ctx);
  } catch (const std::exception&) {
    // This reason matters to Source::refresh, which keeps a fresh cached access when the backend
    // could not be asked.
    throw ErrNoAccess("unavailable", std::current_exception());
  }
  Access a = FromAPIKeys(&reply);
  // Once saved, the key is found in the store by the next Resolve, which then needs no backend
  // call. Credits tokens are not saved.
  if (a.Mode == "byok") {
    try {
      env.saveKeys(a.Credential, stored.openai);
    } catch (const std::exception&) {
      // Keeping a local copy is a convenience only.
    }
  }
  return a;
}

// ---------------------------------------------------------------- Source

Source::Source(ClientFunc clientFn)
    : now([] { return base::Now(); }), env(DefaultEnvironment()), clientFn_(std::move(clientFn)) {}

std::shared_ptr<Source> NewSource(ClientFunc clientFn) { return std::make_shared<Source>(std::move(clientFn)); }

// One Source per client, so callers with the same client share one cached access. The lambda holds
// the client for the life of the process. That keeps the raw pointer valid as a key: its address
// cannot be reused by another client.
std::shared_ptr<Source> SourceFor(const std::shared_ptr<client::Client>& cl) {
  static std::mutex mu;
  static std::map<const client::Client*, std::shared_ptr<Source>> sources;
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<Source>& src = sources[cl.get()];
  if (!src) src = NewSource([cl] { return cl; });
  return src;
}

// The caller holds mu_. Only a credits access with an expiry goes stale, and it does so 60 seconds
// early: one that expires at 12:00:00 is stale from 11:59:00, which leaves time for a call to
// start with it.
bool Source::staleLocked() const {
  if (access_.Mode != "credits" || access_.ExpiresAt.IsZero()) return false;
  return !now().Before(access_.ExpiresAt.Add(std::chrono::seconds(-60)));
}

// The caller holds mu_. The new generation tells threads waiting in refresh that someone else has
// resolved. Replaced credentials stay in seen_, because an older error text may still contain them
// and Redact must hide it.
void Source::storeLocked(const Access& a) {
  gen_++;
  access_ = a;
  have_ = true;
  lastErr_ = nullptr;
  if (!a.Credential.empty() && std::find(seen_.begin(), seen_.end(), a.Credential) == seen_.end()) {
    seen_.push_back(a.Credential);
  }
}

uint64_t Source::generation() const {
  std::lock_guard<std::mutex> l(mu_);
  return gen_;
}

Access Source::Get(const Context& ctx) {
  uint64_t g;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (freshLocked()) return access_;
    // Read under the same lock as the freshness check, so that refresh can tell whether anything
    // changed since this thread looked.
    g = gen_;
  }
  return refresh(ctx, g);
}

Access Source::Refresh(const Context& ctx) { return refresh(ctx, kResolveAnew); }

// refreshMu_ lets one thread resolve at a time. mu_ guards the fields and is not held during
// Resolve, so Peek and Redact do not wait for the network. The order is refreshMu_ first, then
// mu_.
Access Source::refresh(const Context& ctx, uint64_t g) {
  std::lock_guard<std::mutex> serial(refreshMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    // If two threads arrive with generation 4, the first resolves and makes it 5. The second then
    // sees 4 != 5 and takes the fresh access without asking again.
    if (g != kResolveAnew && g != gen_ && freshLocked()) return access_;
  }
  std::exception_ptr failure;
  try {
    Access a = Resolve(ctx, clientFn_, env);
    std::lock_guard<std::mutex> l(mu_);
    storeLocked(a);
    return a;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  std::lock_guard<std::mutex> l(mu_);
  const ErrNoAccess* na = errors::As<ErrNoAccess>(failure);
  // The backend could not be asked, which says nothing against the access in hand, so it is kept
  // while fresh and the failure is dropped.
  if (na != nullptr && na->Reason == "unavailable" && freshLocked()) return access_;
  // Other failures discard the cached access, and Peek reports the error until a later resolution
  // succeeds.
  gen_++;
  access_ = Access{};
  have_ = false;
  lastErr_ = failure;
  std::rethrow_exception(failure);
}

// Replaces an access that a call was refused with. If the cached credential already differs from
// the refused one, another thread has renewed it, and that one is returned without a new
// resolution.
Access Source::renew(const Context& ctx, const Access& refused) {
  uint64_t g;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (have_ && access_.Credential != refused.Credential) return access_;
    g = gen_;
  }
  return refresh(ctx, g);
}

// Reports the cached state without resolving. The last member is false when there is neither an
// access nor a remembered failure.
Source::PeekResult Source::Peek() const {
  std::lock_guard<std::mutex> l(mu_);
  if (have_) return {access_, nullptr, true};
  if (lastErr_) return {std::nullopt, lastErr_, true};
  return {std::nullopt, nullptr, false};
}

std::string Source::Redact(std::string_view text) const {
  std::vector<std::string> creds;
  {
    std::lock_guard<std::mutex> l(mu_);
    creds = seen_;
  }
  // Longest first, so that a credential holding another is removed whole.
  std::stable_sort(creds.begin(), creds.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& c : creds) out = base::HideSecret(std::move(out), c);
  return out;
}

// An error with nothing to hide is returned as the same pointer, so its type survives for callers
// that look for it. Otherwise a new error with the cleaned text carries the old one.
std::exception_ptr Source::RedactError(const std::exception_ptr& err) const {
  if (!err) return nullptr;
  std::string text = ErrorText(err);
  std::string clean = Redact(text);
  if (clean == text) return err;
  return std::make_exception_ptr(redactedError(std::move(clean), err));
}

// ---------------------------------------------------------------- calls

std::exception_ptr RefineWith(const std::exception_ptr& err, int64_t creditMicros) {
  if (!err) return nullptr;
  // Already refined: wrapping it again would nest one refusal in another. Errors without a reason
  // also pass through unchanged.
  if (errors::As<ProxyRefusal>(err) != nullptr) return err;
  std::string reason = geminiclient::ErrorReason(err);
  if (reason.empty()) return err;
  const auto* api = errors::As<geminiclient::APIError>(err);
  return std::make_exception_ptr(ProxyRefusal(reason, api ? api->Message : "", err,
                                              geminiclient::ErrorMetadata(err),
                                              creditMicros <= 0 ? 1000 : creditMicros));
}

// Makes at most two attempts, the second only after a credits token was refused and renewed.
// Errors from the source and from call pass through RedactError before they leave, so credentials
// the source has seen are removed from their text.
void Run(const Context& ctx, Source* src, const RunCall& call) {
  if (src == nullptr) throw Error("internal: no Gemini access source");
  Access a;
  try {
    a = src->Get(ctx);
  } catch (const std::exception&) {
    std::rethrow_exception(src->RedactError(std::current_exception()));
  }
  std::exception_ptr first;
  try {
    call(ctx, a);
    return;
  } catch (const std::exception&) {
    first = std::current_exception();
  }
  if (a.Mode == "credits" && geminiclient::IsTokenReason(geminiclient::ErrorReason(first))) {
    Access renewed;
    try {
      renewed = src->renew(ctx, a);
    } catch (const std::exception& renewErr) {
      std::exception_ptr refined = RefineWith(first, a.CreditMicros());
      // The refusal stays the cause, and the renewal failure is only added to the text. Callers
      // therefore still find why the call itself failed.
      Error e(ErrorText(refined) + " (renewing the AI credits session failed: " + renewErr.what() + ")", refined);
      std::rethrow_exception(src->RedactError(std::make_exception_ptr(e)));
    }
    try {
      call(ctx, renewed);
      return;
    } catch (const std::exception&) {
      // The second failure is final even when it is another token refusal, so a token that keeps
      // being refused cannot cause a loop.
      std::rethrow_exception(
          src->RedactError(RefineWith(std::current_exception(), renewed.CreditMicros())));
    }
  }
  std::rethrow_exception(src->RedactError(RefineWith(first, a.CreditMicros())));
}

std::shared_ptr<geminiclient::Client> NewClient(const Context& ctx, const Access& a) {
  // Catches an Access that was never filled in, whose mode is neither of the two.
  if (a.Mode != "byok" && a.Mode != "credits") throw ErrNoAccess("none");
  return geminiclient::New(ctx, a.Credential, a.BaseURL);
}

// The client is built inside the callback, so a second attempt gets one with the renewed
// credential. call may therefore run twice and must tolerate that.
void Do(const Context& ctx, Source* src, const std::function<void(geminiclient::Client&)>& call) {
  Run(ctx, src, [&](const Context& c, const Access& a) {
    std::shared_ptr<geminiclient::Client> cl = NewClient(c, a);
    call(*cl);
  });
}

}  // namespace vux::geminiaccess
