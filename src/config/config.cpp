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

namespace vux::config {

namespace {

std::mutex& fallbackMu() {
  static std::mutex mu;
  return mu;
}

TokenFallbackFunc& fallback() {
  static TokenFallbackFunc f;
  return f;
}

// A TOML basic string in double quotes.
void appendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  out.push_back('"');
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

std::string textField(const toml::table& t, std::string_view key) {
  if (auto v = t[key].value<std::string>()) return *v;
  return {};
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
  const toml::table* def = root["default"].as_table();
  if (def == nullptr) return f;
  const toml::table& t = *def;
  Profile& p = f.Default;
  p.BaseURL = textField(t, "base_url");
  p.BuildEnv = textField(t, "build_env");
  p.Token = textField(t, "token");
  p.Email = textField(t, "email");
  p.AccessToken = textField(t, "access_token");
  if (auto v = t["access_token_expires_at"].value<int64_t>()) p.AccessTokenExpiresAt = *v;
  p.GeminiAPIKey = textField(t, "gemini_api_key");
  p.OpenAIAPIKey = textField(t, "openai_api_key");
  return f;
}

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
    tmp.emplace(dir, ".config-*.tmp");
  } catch (...) {
    throw Wrap(std::current_exception(), "create temp");
  }
  // From here on the temp file is removed on every way out but success.
  if (::fchmod(tmp->fd(), 0600) != 0) {
    int err = errno;
    throw Wrap(std::make_exception_ptr(base::PathError("chmod", tmp->path(), err)), "chmod temp");
  }
  try {
    tmp->Write(Encode(f));
  } catch (...) {
    throw Wrap(std::current_exception(), "encode toml");
  }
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
  tmp->Release();
}

Settings Resolve(std::string_view tokenFlag, std::string_view baseURLFlag) {
  File f = Load();
  Settings s;
  std::string envBase = base::Getenv("VUX_BASE_URL");
  if (!baseURLFlag.empty()) {
    s.BaseURL = baseURLFlag;
  } else if (!envBase.empty()) {
    s.BaseURL = envBase;
  } else if (!f.Default.BaseURL.empty() && f.Default.BuildEnv == BuildEnv()) {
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
      std::lock_guard<std::mutex> lk(fallbackMu());
      fb = fallback();
    }
    if (fb) s.Token = fb();
  }
  return s;
}

void SetTokenFallback(TokenFallbackFunc f) {
  std::lock_guard<std::mutex> lk(fallbackMu());
  fallback() = std::move(f);
}

}  // namespace vux::config
