// The credential store: the personal access token, the cached access token
// and the user's AI provider keys, kept in the OS keyring (Secret Service,
// service "vux-cli") when it works, else in config.toml.
//
// The store is chosen once per process, on first use: VUX_DISABLE_KEYRING set
// to exactly "1" selects the file without a word; otherwise the keyring is
// probed and, when it fails, a warning goes to standard error and the file is
// used. When the keyring is chosen, secrets that earlier runs left in the file
// move into it. Callers never learn which store serves them.
//
// Every operation throws vux::Error on failure.
#pragma once

#include <cstdint>
#include <string>

namespace vux::auth {

struct CachedToken {
  std::string token;
  int64_t expiry = 0;  // Unix seconds; 0 = no known expiry
  bool found = false;
};

struct APIKeys {
  std::string gemini;
  std::string openai;
};

// Records a login: base URL, build environment and e-mail in the file, the PAT
// in the store; any cached access token is dropped.
void SaveLogin(const std::string& baseURL, const std::string& pat, const std::string& email);

// Caches an access token with its expiry; an empty token drops the cached one.
// Fits the client's TokenSink.
void SaveAccessToken(const std::string& token, int64_t expiry);

// The cached access token, unless it expires within 60 seconds.
CachedToken CachedAccessToken();

// Removes every secret and the e-mail; base_url and build_env stay.
void ClearLogin();

// Stores both keys; an empty key removes the stored copy of that key.
void SaveAPIKeys(const std::string& gemini, const std::string& openai);

// The stored keys (empty when not stored or unreadable).
APIKeys LoadAPIKeys();

// The stored personal access token ("" when none). Installed as the
// configuration's token fallback.
std::string LoadToken();

// Installs LoadToken as config's TokenFallback. Safe to call more than once;
// every operation above calls it too, so a program that touches the store
// gets it without asking.
void Install();

// Which store this process uses: "keyring" or "file" (chooses it when not
// chosen yet). For diagnostics and tests.
std::string StoreKind();

}  // namespace vux::auth
