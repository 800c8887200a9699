// The configuration file and the resolution of the platform settings.
//
// config.toml lives in "vux" under the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config). It holds one table, [default], written
// by the credential store; Resolve decides which base URL and which personal
// access token a command's platform client gets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vux::config {

// The [default] table. Fields are written in this order; see Save for which
// are written when empty.
struct Profile {
  std::string BaseURL;               // base_url, always written
  std::string BuildEnv;              // build_env, written when non-empty
  std::string Token;                 // token, always written (file store only)
  std::string Email;                 // email, always written
  std::string AccessToken;           // access_token, written when non-empty
  int64_t AccessTokenExpiresAt = 0;  // access_token_expires_at (Unix s), written when non-zero
  std::string GeminiAPIKey;          // gemini_api_key, written when non-empty
  std::string OpenAIAPIKey;          // openai_api_key, written when non-empty

  bool operator==(const Profile&) const = default;
};

struct File {
  Profile Default;
  bool operator==(const File&) const = default;
};

// Build settings, fixed when the program is built (CMake cache variables
// VUX_BUILD_ENV and VUX_DEFAULT_BASE_URL).
std::string_view BuildEnv();
std::string_view DefaultBaseURL();

// The path of config.toml. Throws "resolve config dir: <cause>" when neither
// XDG_CONFIG_HOME nor the home directory is known.
std::string Path();

// Reads the file. A missing file gives an empty File (nothing is created);
// other read errors throw "read config <path>: <cause>", a file that does not
// parse "parse config <path>: <cause>". Unknown keys are ignored.
File Load();

// Rewrites the whole file atomically: directory created 0700 when missing, a
// ".config-*.tmp" temp file (0600) in the same directory, renamed over the
// file. On failure the old file is untouched and no temp file remains.
void Save(const File& f);

// The exact text Save writes for f.
std::string Encode(const File& f);

struct Settings {
  std::string BaseURL;
  std::string Token;
};

// Decides the base URL and the token for a command:
//   base URL: flag, VUX_BASE_URL, the file's base_url (only when its
//             build_env equals BuildEnv()), DefaultBaseURL();
//   token:    flag, VUX_TOKEN, the file's token, TokenFallback().
// Empty values count as unset; nothing is trimmed. Load errors and errors of
// the fallback are thrown unchanged.
Settings Resolve(std::string_view tokenFlag, std::string_view baseURLFlag);

// Hook through which Resolve reaches a token kept outside the file (the
// credential store installs it). Absent by default. May throw.
using TokenFallbackFunc = std::function<std::string()>;
void SetTokenFallback(TokenFallbackFunc f);

}  // namespace vux::config
