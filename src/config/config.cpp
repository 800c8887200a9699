/*
 * Reads and writes config.toml and works out the base URL and token of a command. Load parses the
 * file with toml++ and copies the known keys of [default] into a File; Save goes the other way,
 * building the TOML text by hand in Encode and swapping it in through a temp file. Resolve starts
 * from Load, lets flags and environment override the file, and turns to the fallback hook only
 * when no other source gave a token. That hook is the one piece of changeable state here: it sits
 * behind a mutex and must be installed before the Resolve that depends on it.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>

#include <toml++/toml.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/unicode.h"

namespace vux::config {

namespace {

// A function-local static is built on first use, so SetTokenFallback can run during another file's
// static initialisation without meeting an unbuilt mutex.
std::mutex& fallbackMu() {
  static std::mutex mu;
  return mu;
}

// Touch the returned reference only while holding fallbackMu(). It is an empty function until
// SetTokenFallback assigns one.
TokenFallbackFunc& fallback() {
  static TokenFallbackFunc f;
  return f;
}

// A TOML basic string in double quotes. TOML files are UTF-8 throughout, so
// invalid bytes are written as U+FFFD: the file must stay readable.
void appendQuoted(std::string& out, std::string_view raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string valid;
  // The copy is made only for invalid input. Invalid input has at least one bad byte and so leaves
  // a non-empty copy, which is why valid.empty() can stand for "raw was fine".
  if (!base::ValidUTF8(raw)) valid = base::ToValidUTF8(raw);
  std::string_view s = valid.empty() ? raw : std::string_view(valid);
  out.push_back('"');
  // Unsigned, because a signed char would make bytes from 0x80 up negative and send UTF-8 text
  // into the control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out += "  ";
  out += key;
  out += " = ";
  appendQuoted(out, value);
  out += "\n";
}

const char* tomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "int64";
    case toml::node_type::floating_point: return "float64";
    case toml::node_type::boolean: return "bool";
    // The date, time and date-time node types share this name.
    default: return "datetime";
  }
}

// A key of the wrong type is an error, as an unknown key is not.
[[noreturn]] void typeError(const toml::node& n, std::string_view key, const char* want) {
  throw Error(fmt::format(
      "toml: line {} (last key \"default.{}\"): incompatible types: TOML value has type {}; "
      "destination has type {}",
      n.source().begin.line, key, tomlTypeName(n.type()), want));
}

// A missing key and a key written as "" both come back empty, so callers cannot tell them apart.
std::string textField(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string()) typeError(*n, key, "string");
  return n->as_string()->get();
}

// A missing key reads as 0, the value Encode leaves out. A float such as 1.0 is refused, not
// rounded.
int64_t intField(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return 0;
  if (!n->is_integer()) typeError(*n, key, "int64");
  return n->as_integer()->get();
}

}  // namespace

std::string Path() {
  std::string dir;
  try {
    dir = base::UserConfigDir();
  } catch (...) {
    throw Wrap(std::current_exception(), "resolve config dir");
  }
  return base::filepath::Join(dir, "vux", "config.toml");
}

// Only f is consulted, so unknown keys, other tables and comments in an existing file are lost
// when Save replaces it. Keys left out here read back as empty or 0, which makes Load return an
// equal File for valid UTF-8 text.
std::string Encode(const File& f) {
  const Profile& p = f.Default;
  std::string out = "[default]\n";
  line(out, "base_url", p.BaseURL);
  if (!p.BuildEnv.empty()) line(out, "build_env", p.BuildEnv);
  line(out, "token", p.Token);
  line(out, "email", p.Email);
  if (!p.AccessToken.empty()) line(out, "access_token", p.AccessToken);
  if (p.AccessTokenExpiresAt != 0) {
    out += "  access_token_expires_at = " + std::to_string(p.AccessTokenExpiresAt) + "\n";
  }
  if (!p.GeminiAPIKey.empty()) line(out, "gemini_api_key", p.GeminiAPIKey);
  if (!p.OpenAIAPIKey.empty()) line(out, "openai_api_key", p.OpenAIAPIKey);
  return out;
}

File Load() {
  std::string path = Path();
  std::string data;
  try {
    data = base::ReadFile(path);
  } catch (...) {
    auto e = std::current_exception();
    // Only "not found" counts as having no settings; a permission error, for instance, is reported
    // instead of passing for an empty profile.
    if (base::IsNotExist(e)) return File{};
    throw Wrapf(e, "read config {}", path);
  }
  toml::table root;
  try {
    root = toml::parse(data, path);
  } catch (const toml::parse_error& pe) {
    const auto& src = pe.source();
    std::string msg = fmt::format("toml: line {}: {}", src.begin.line, pe.description());
    throw Wrapf(std::make_exception_ptr(Error(msg)), "parse config {}", path);
  }
  File f;
  const toml::node* node = root.get("default");
  if (node == nullptr) return f;
  // The first key of the wrong type throws out of this block, so a half-filled profile is not
  // returned.
  try {
    if (!node->is_table()) {
      throw Error(fmt::format(
          "toml: line {} (last key \"default\"): incompatible types: TOML value has type {}; "
          "destination has type struct",
          node->source().begin.line, tomlTypeName(node->type())));
    }
    const toml::table& t = *node->as_table();
    Profile& p = f.Default;
    p.BaseURL = textField(t, "base_url");
    p.BuildEnv = textField(t, "build_env");
    p.Token = textField(t, "token");
    p.Email = textField(t, "email");
    p.AccessToken = textField(t, "access_token");
    p.AccessTokenExpiresAt = intField(t, "access_token_expires_at");
    p.GeminiAPIKey = textField(t, "gemini_api_key");
    p.OpenAIAPIKey = textField(t, "openai_api_key");
  } catch (const Error&) {
    throw Wrapf(std::current_exception(), "parse config {}", path);
  }
  return f;
}

// The order of the steps carries the guarantee: permissions are narrowed before a token is
// written, the data is synced before the rename, and the rename comes last, so a reader finds
// either the whole old file or the whole new one.
void Save(const File& f) {
  std::string path = Path();
  std::string dir = base::filepath::Dir(path);
  try {
    base::MkdirAll(dir, 0700);
  } catch (...) {
    throw Wrap(std::current_exception(), "create config dir");
  }
  std::optional<base::TempFile> tmp;
  try {
    // Created beside the target because rename cannot replace a file across file systems.
    tmp.emplace(dir, ".config-*.tmp");
  } catch (...) {
    throw Wrap(std::current_exception(), "create temp");
  }
  // From here on the temp file is removed on every way out but success.
  if (::fchmod(tmp->fd(), 0600) != 0) {
    // Copied at once, since building the error may make calls that overwrite errno.
    int err = errno;
    throw Wrap(std::make_exception_ptr(base::PathError("chmod", tmp->path(), err)), "chmod temp");
  }
  try {
    tmp->Write(Encode(f));
  } catch (...) {
    throw Wrap(std::current_exception(), "encode toml");
  }
  // Without the sync, a crash soon after the rename could leave the new name on an empty or
  // partial file.
  if (::fsync(tmp->fd()) != 0) {
    int err = errno;
    throw Wrap(std::make_exception_ptr(base::PathError("sync", tmp->path(), err)), "close temp");
  }
  try {
    tmp->Close();
  } catch (...) {
    throw Wrap(std::current_exception(), "close temp");
  }
  try {
    base::Rename(tmp->path(), path);
  } catch (...) {
    throw Wrap(std::current_exception(), "rename");
  }
  // After the rename the temp name is gone, so the clean-up on scope exit is called off.
  tmp->Release();
}

Settings Resolve(std::string_view tokenFlag, std::string_view baseURLFlag) {
  // Loaded before any source is weighed, so a config file that does not parse fails the command
  // even when both flags are given.
  File f = Load();
  Settings s;
  std::string envBase = base::Getenv("VUX_BASE_URL");
  if (!baseURLFlag.empty()) {
    s.BaseURL = baseURLFlag;
  } else if (!envBase.empty()) {
    s.BaseURL = envBase;
  } else if (!f.Default.BaseURL.empty() && f.Default.BuildEnv == BuildEnv()) {
    // A saved URL counts only for the environment it was saved under: with build_env "staging" in
    // the file, a "production" build falls through to its own default.
    s.BaseURL = f.Default.BaseURL;
  } else {
    s.BaseURL = DefaultBaseURL();
  }
  std::string envToken = base::Getenv("VUX_TOKEN");
  if (!tokenFlag.empty()) {
    s.Token = tokenFlag;
  } else if (!envToken.empty()) {
    s.Token = envToken;
  } else if (!f.Default.Token.empty()) {
    s.Token = f.Default.Token;
  } else {
    TokenFallbackFunc fb;
    {
      // The hook is copied under the lock and called after its release, so a slow hook holds up
      // nobody and one that calls SetTokenFallback does not deadlock.
      std::lock_guard<std::mutex> lk(fallbackMu());
      fb = fallback();
    }
    // Without a hook the token stays empty; that is not an error here.
    if (fb) s.Token = fb();
  }
  return s;
}

// Replaces any earlier hook, and an empty function removes it. A Resolve that has already taken
// its copy still calls the old one.
void SetTokenFallback(TokenFallbackFunc f) {
  std::lock_guard<std::mutex> lk(fallbackMu());
  fallback() = std::move(f);
}

}  // namespace vux::config
