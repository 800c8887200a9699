/*
 * Keeps the login token, the cached access token and two API keys in either the OS keyring or the
 * config file, behind one set of free functions. Each storage function goes through get(), which
 * chooses a store on first use and keeps that choice for later calls. Choosing the keyring first
 * moves any secrets found in the config file into it. The base URL, build environment and email
 * are written to the config file with either store. Install gives the config code a hook to the
 * stored login token, so a lookup there can itself trigger the choice.
 */
#include "auth/auth.h"

#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "auth/keyring.h"
#include "auth/testing.h"
#include "base/errors.h"
#include "base/osenv.h"
#include "config/config.h"

namespace vux::auth {

namespace {

constexpr const char* kService = "vux-cli";
constexpr const char* kPAT = "pat";
constexpr const char* kEmail = "email";
constexpr const char* kAccessToken = "access_token";
constexpr const char* kAccessExpiry = "access_token_expires_at";
constexpr const char* kGeminiKey = "gemini_api_key";
constexpr const char* kOpenAIKey = "openai_api_key";

// A function-local static is built on first use, which avoids depending on initialisation order.
// While it is empty, now() uses the system time.
std::function<int64_t()>& clock() {
  static std::function<int64_t()> f;
  return f;
}

int64_t now() {
  if (clock()) return clock()();
  return static_cast<int64_t>(std::time(nullptr));
}

// A stored token counts as absent once it expires within 60 seconds; an
// expiry of 0 means none is known.
bool stale(int64_t expiry) { return expiry > 0 && now() >= expiry - 60; }

// Decimal Unix seconds; anything else counts as 0.
int64_t parseExpiry(const std::string& s) {
  // The longest 64-bit value, "-9223372036854775808", has 20 characters, so longer text is refused
  // at once. A result of 0 makes the expiry unknown, and stale() then never rejects the token.
  if (s.empty() || s.size() > 20) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return 0;
  }
  __int128 v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Lets the magnitude reach INT64_MAX + 1, which is valid only with a minus sign; the range
    // check after the loop rejects the positive case. The 128-bit type keeps the multiplication
    // from overflowing first.
    if (v > static_cast<__int128>(INT64_MAX) + 1) return 0;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return 0;
  return static_cast<int64_t>(v);
}

// Ignores every failure, including a missing entry, so clearing several accounts carries on past
// one that cannot be deleted.
void deleteQuietly(const char* account) {
  try {
    keyring::Delete(kService, account);
  } catch (...) {
  }
}

// The contract both stores keep: loads give empty values when nothing is stored, and
// cachedAccessToken also gives an empty result for a token about to expire. The virtual destructor
// is needed because the chosen store is destroyed through this type.
class store {
 public:
  virtual ~store() = default;
  virtual CachedToken cachedAccessToken() = 0;
  virtual void clearAccessToken() = 0;
  virtual void clearLogin() = 0;
  virtual APIKeys loadAPIKeys() = 0;
  virtual std::string loadToken() = 0;
  virtual void saveAPIKeys(const std::string& gemini, const std::string& openai) = 0;
  virtual void saveAccessToken(const std::string& token, int64_t expiry) = 0;
  virtual void saveLogin(const std::string& baseURL, const std::string& pat,
                         const std::string& email) = 0;
  virtual const char* kind() const = 0;
};

class keyringStore : public store {
 public:
  const char* kind() const override { return "keyring"; }

  void saveLogin(const std::string& baseURL, const std::string& pat,
                 const std::string& email) override {
    // The token is saved first and is the one keyring write that must succeed; if it fails, the
    // old access token and the config file are still untouched.
    try {
      keyring::Set(kService, kPAT, pat);
    } catch (...) {
      throw Wrap(std::current_exception(), "keyring: save token");
    }
    // A failure here can be ignored because the email is also written to the config file below.
    try {
      keyring::Set(kService, kEmail, email);
    } catch (...) {
    }
    // An access token cached under the previous login must not be served for the new one.
    deleteQuietly(kAccessToken);
    deleteQuietly(kAccessExpiry);
    // The whole file is loaded before a few fields change, so its other settings survive the save.
    config::File f = config::Load();
    f.Default.BaseURL = baseURL;
    f.Default.BuildEnv = std::string(config::BuildEnv());
    f.Default.Email = email;
    f.Default.Token.clear();
    f.Default.AccessToken.clear();
    f.Default.AccessTokenExpiresAt = 0;
    config::Save(f);
  }

  void saveAccessToken(const std::string& token, int64_t expiry) override {
    // An empty token means "forget it", so no blank entry is left behind.
    if (token.empty()) {
      clearAccessToken();
      return;
    }
    try {
      keyring::Set(kService, kAccessToken, token);
    } catch (...) {
      throw Wrap(std::current_exception(), "keyring: save access token");
    }
    try {
      keyring::Set(kService, kAccessExpiry, std::to_string(expiry));
    } catch (...) {
      throw Wrap(std::current_exception(), "keyring: save access expiry");
    }
  }

  CachedToken cachedAccessToken() override {
    std::optional<std::string> tok = keyring::Get(kService, kAccessToken);
    if (!tok || tok->empty()) return {};
    std::optional<std::string> exp = keyring::Get(kService, kAccessExpiry);
    // A missing or unreadable expiry becomes 0, so the token is still returned. With an expiry of
    // 1000, the token stops being returned at 940.
    int64_t expiry = exp ? parseExpiry(*exp) : 0;
    if (stale(expiry)) return {};
    return {*tok, expiry, true};
  }

  void clearAccessToken() override {
    deleteQuietly(kAccessToken);
    deleteQuietly(kAccessExpiry);
  }

  // Goes further than the login itself: the API keys are deleted too, and the config file's copies
  // are blanked.
  void clearLogin() override {
    for (const char* a : {kPAT, kEmail, kAccessToken, kAccessExpiry, kGeminiKey, kOpenAIKey}) {
      deleteQuietly(a);
    }
    config::File f = config::Load();
    blankSecrets(f.Default);
    config::Save(f);
  }

  // An absent entry gives "", but a keyring error passes to the caller, unlike in loadAPIKeys.
  std::string loadToken() override { return keyring::Get(kService, kPAT).value_or(""); }

  // An empty argument deletes that key, so a caller changing one key must pass the other's current
  // value. The file copies are cleared only after both keyring steps, so a failed write leaves
  // them in place.
  void saveAPIKeys(const std::string& gemini, const std::string& openai) override {
    setOrDelete(kGeminiKey, gemini, "keyring: save gemini key");
    setOrDelete(kOpenAIKey, openai, "keyring: save openai key");
    config::File f = config::Load();
    f.Default.GeminiAPIKey.clear();
    f.Default.OpenAIAPIKey.clear();
    config::Save(f);
  }

  APIKeys loadAPIKeys() override {
    APIKeys k;
    // Each key has its own try block, so a failure reading one does not lose the other.
    try {
      k.gemini = keyring::Get(kService, kGeminiKey).value_or("");
    } catch (...) {
    }
    try {
      k.openai = keyring::Get(kService, kOpenAIKey).value_or("");
    } catch (...) {
    }
    return k;
  }

  // Public and static because fileStore uses it too. The base URL and build environment are kept.
  static void blankSecrets(config::Profile& p) {
    p.Token.clear();
    p.Email.clear();
    p.AccessToken.clear();
    p.AccessTokenExpiresAt = 0;
    p.GeminiAPIKey.clear();
    p.OpenAIAPIKey.clear();
  }

 private:
  static void setOrDelete(const char* account, const std::string& value, const char* context) {
    if (value.empty()) {
      deleteQuietly(account);
      return;
    }
    try {
      keyring::Set(kService, account, value);
    } catch (...) {
      throw Wrap(std::current_exception(), context);
    }
  }
};

class fileStore : public store {
 public:
  const char* kind() const override { return "file"; }

  void saveLogin(const std::string& baseURL, const std::string& pat,
                 const std::string& email) override {
    config::File f = config::Load();
    f.Default.BaseURL = baseURL;
    f.Default.BuildEnv = std::string(config::BuildEnv());
    f.Default.Token = pat;
    f.Default.Email = email;
    // Dropped for the same reason as in the keyring store; here the new login and the cleared
    // cache land in a single save.
    f.Default.AccessToken.clear();
    f.Default.AccessTokenExpiresAt = 0;
    config::Save(f);
  }

  void saveAccessToken(const std::string& token, int64_t expiry) override {
    config::File f = config::Load();
    f.Default.AccessToken = token;
    f.Default.AccessTokenExpiresAt = expiry;
    config::Save(f);
  }

  CachedToken cachedAccessToken() override {
    config::File f = config::Load();
    if (f.Default.AccessToken.empty()) return {};
    if (stale(f.Default.AccessTokenExpiresAt)) return {};
    return {f.Default.AccessToken, f.Default.AccessTokenExpiresAt, true};
  }

  // Nothing calls this on the file store; it drops the cached token like the
  // keyring's does.
  void clearAccessToken() override { saveAccessToken("", 0); }

  void clearLogin() override {
    config::File f = config::Load();
    keyringStore::blankSecrets(f.Default);
    config::Save(f);
  }

  std::string loadToken() override { return config::Load().Default.Token; }

  void saveAPIKeys(const std::string& gemini, const std::string& openai) override {
    config::File f = config::Load();
    f.Default.GeminiAPIKey = gemini;
    f.Default.OpenAIAPIKey = openai;
    config::Save(f);
  }

  APIKeys loadAPIKeys() override {
    config::File f = config::Load();
    return {f.Default.GeminiAPIKey, f.Default.OpenAIAPIKey};
  }
};

// Moves secrets that file-only runs left in config.toml into the keyring.
// Every failure stops or skips quietly: what moved stays moved.
void migrateFromFile() {
  config::File f;
  try {
    f = config::Load();
  } catch (...) {
    return;
  }
  config::Profile& p = f.Default;
  bool moved = false;
  // Clears the field only after the keyring has accepted the value, so a failed write leaves the
  // secret in the file. Returns true only if this field moved.
  auto move = [&](const char* account, std::string& field) {
    if (field.empty()) return false;
    try {
      keyring::Set(kService, account, field);
    } catch (...) {
      return false;
    }
    field.clear();
    moved = true;
    return true;
  };
  move(kPAT, p.Token);
  // The expiry is meaningless alone, so it follows only when its token moved.
  std::string expiry = std::to_string(p.AccessTokenExpiresAt);
  if (move(kAccessToken, p.AccessToken)) {
    try {
      keyring::Set(kService, kAccessExpiry, expiry);
    } catch (...) {
    }
    p.AccessTokenExpiresAt = 0;
  }
  move(kGeminiKey, p.GeminiAPIKey);
  move(kOpenAIKey, p.OpenAIAPIKey);
  if (!moved) return;
  // If this save fails, the secrets stay in the file as well, and the next run that picks the
  // keyring moves them again.
  try {
    config::Save(f);
  } catch (...) {
  }
}

std::mutex& chooseMu() {
  static std::mutex mu;
  return mu;
}

std::unique_ptr<store>& chosen() {
  static std::unique_ptr<store> s;
  return s;
}

std::unique_ptr<store> choose() {
  // The opt-out returns before the keyring is touched: no probe, no migration and no warning. Only
  // the exact value "1" counts.
  if (base::Getenv("VUX_DISABLE_KEYRING") == "1") return std::make_unique<fileStore>();
  std::string probeErr;
  // A write and a read must both get through without throwing; the value read is not compared.
  try {
    keyring::Set(kService, "__probe__", "ok");
    keyring::Get(kService, "__probe__");
  } catch (const std::exception& e) {
    probeErr = e.what();
    if (probeErr.empty()) probeErr = "unknown error";
  }
  // Runs on both outcomes, since the write may have succeeded before the read failed.
  deleteQuietly("__probe__");
  if (probeErr.empty()) {
    // Has to finish before the store is handed out, so that the first load already finds the moved
    // secrets.
    migrateFromFile();
    return std::make_unique<keyringStore>();
  }
  fmt::print(stderr,
             "vux: warning: OS keychain unavailable ({}); falling back to file storage. Set {}=1 "
             "to silence.\n",
             probeErr, "VUX_DISABLE_KEYRING");
  std::fflush(stderr);
  return std::make_unique<fileStore>();
}

// choose() runs with the mutex held, and std::mutex is not recursive, so nothing called from there
// may come back into get(). The returned reference is used after the lock is released and is valid
// only until the store is reset.
store& get() {
  Install();
  std::lock_guard<std::mutex> lk(chooseMu());
  if (!chosen()) chosen() = choose();
  return *chosen();
}

// The configuration reaches a token kept in the store through this hook.
const bool installed = (Install(), true);

}  // namespace

void Install() {
  // Registers the hook once, however often get() calls this. The store is not chosen here but when
  // the hook first runs.
  static std::once_flag once;
  std::call_once(once, [] { config::SetTokenFallback([] { return get().loadToken(); }); });
}

void SaveLogin(const std::string& baseURL, const std::string& pat, const std::string& email) {
  get().saveLogin(baseURL, pat, email);
}
void SaveAccessToken(const std::string& token, int64_t expiry) {
  get().saveAccessToken(token, expiry);
}
CachedToken CachedAccessToken() { return get().cachedAccessToken(); }
void ClearLogin() { get().clearLogin(); }
void SaveAPIKeys(const std::string& gemini, const std::string& openai) {
  get().saveAPIKeys(gemini, openai);
}
APIKeys LoadAPIKeys() { return get().loadAPIKeys(); }
std::string LoadToken() { return get().loadToken(); }
// Even this query chooses a store if none is set, with the probe and migration that involves.
std::string StoreKind() { return get().kind(); }

namespace testing {

// The next get() chooses afresh, reading the environment and probing again. No other thread may be
// using the old store, which is destroyed here.
void ResetStoreChoice() {
  std::lock_guard<std::mutex> lk(chooseMu());
  chosen().reset();
}

// Passing an empty function brings back the system time.
void SetClock(std::function<int64_t()> now) { clock() = std::move(now); }

}  // namespace testing

}  // namespace vux::auth
