/*
 * Turns a three-part dotted token into a short identifier: its middle part is decoded, parsed as
 * JSON, and the token_id found there is hashed behind a fixed prefix. Malformed tokens give an
 * empty string instead of an exception.
 */
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/digest.h"
#include "client/client.h"
#include "net/net.h"

namespace vux::client {

namespace {

// Decodes padded base64 with the URL-safe alphabet; nullopt on bad input.
std::optional<std::string> decodeBase64URL(std::string_view s) {
  try {
    return base::DecodeBase64URL(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string SessionHashOf(std::string_view token) {
  if (token.empty()) return {};
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return {};
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return {};
  // The decoder takes padded input, so a 6-character middle part gets two '=' to reach 8.
  std::string mid(token.substr(d1 + 1, d2 - d1 - 1));
  while (mid.size() % 4 != 0) mid.push_back('=');
  auto payload = decodeBase64URL(mid);
  if (!payload) return {};
  std::string id;
  try {
    auto v = nlohmann::ordered_json::parse(*payload);
    if (!v.is_object()) return {};
    // There is no stop at the first match: of keys differing just in letter case, the last
    // non-null one wins.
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
  // Uses the first 8 of 32 digest bytes.
  return base::HexEncode(digest, 8);
}

}  // namespace vux::client
