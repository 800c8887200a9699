#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "net/net.h"

namespace vux::client {

namespace {

// Decodes padded base64 with the URL-safe alphabet; nullopt on bad input.
std::optional<std::string> decodeBase64URL(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (i + 4 != s.size() || j < 2) return std::nullopt;
        pad++;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

std::string SessionHashOf(std::string_view token) {
  if (token.empty()) return {};
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return {};
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return {};
  std::string mid(token.substr(d1 + 1, d2 - d1 - 1));
  while (mid.size() % 4 != 0) mid.push_back('=');
  auto payload = decodeBase64URL(mid);
  if (!payload) return {};
  std::string id;
  try {
    auto v = nlohmann::ordered_json::parse(*payload);
    if (!v.is_object()) return {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!net::EqualFold(it.key(), "token_id")) continue;
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return {};
      id = it.value().get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (id.empty()) return {};
  std::string input = "qxw-pjd:" + id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vux::client
