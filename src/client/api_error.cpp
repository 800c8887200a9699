#include "client/client.h"
#include "net/net.h"

namespace vux::client {

namespace {

bool equalFold(std::string_view a, std::string_view b) { return net::EqualFold(a, b); }

}  // namespace

std::string APIError::Text(int status, std::string_view message, std::string_view required) {
  if (!required.empty()) {
    return fmt::format("HTTP {} {} (required scope: {})", status, message, required);
  }
  if (!message.empty()) return fmt::format("HTTP {} {}", status, message);
  return fmt::format("HTTP {}", status);
}

APIError::APIError(int status, std::string message, std::string code, std::string required,
                   std::string body)
    : Error(Text(status, message, required)),
      Status(status),
      Message(std::move(message)),
      Code(std::move(code)),
      Required(std::move(required)),
      Body(std::move(body)) {}

int APIError::ExitCode() const {
  if (Status == 401 || Status == 403) return 2;
  if (Status >= 400 && Status <= 499) return 3;
  if (Status >= 500) return 5;
  return 1;
}

APIError parseAPIError(int status, std::string_view body) {
  if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody);
  std::string error, message, code, required;
  try {
    // Read as the JSON decoder reads every reply: invalid UTF-8 in a text
    // becomes U+FFFD and the rest of the message is kept.
    json::Value v = json::Parse(body);
    if (v.is_object()) {
      // Keys match their field exactly or without regard to case; a later
      // key wins. A field of another type spoils the whole reading.
      std::string fields[4];
      static const char* const names[4] = {"error", "message", "code", "required"};
      bool ok = true;
      for (auto it = v.begin(); it != v.end() && ok; ++it) {
        for (int i = 0; i < 4; i++) {
          if (!equalFold(it.key(), names[i])) continue;
          if (it.value().is_null()) break;
          if (!it.value().is_string()) {
            ok = false;
            break;
          }
          fields[i] = it.value().get<std::string>();
          break;
        }
      }
      if (ok) {
        error = fields[0];
        message = fields[1];
        code = fields[2];
        required = fields[3];
      }
    }
  } catch (const std::exception&) {
    // Not JSON: the reason phrase stands in.
  }
  std::string msg = !error.empty() ? error : message;
  if (msg.empty()) msg = net::StatusText(status);
  return APIError(status, std::move(msg), std::move(code), std::move(required),
                  std::string(body));
}

bool isStaleTokenError(const APIError& e) {
  if (e.Status == 401) return true;
  if (e.Status != 403) return false;
  if (!e.Required.empty() || !e.Code.empty()) return false;
  std::string lower;
  for (char c : e.Message) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  for (const char* w : {"scope", "violation", "not_allowed", "insufficient"}) {
    if (lower.find(w) != std::string::npos) return false;
  }
  return true;
}

}  // namespace vux::client
