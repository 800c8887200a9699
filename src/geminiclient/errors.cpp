// Base-URL check, the Gemini API error record and the reading of the refusal
// details the AI-credits proxy adds to it.
#include <cmath>

#include "base/text.h"
#include "base/unicode.h"
#include "base/govalue.h"
#include "geminiclient/geminiclient.h"

namespace vux::geminiclient {

// Judges base URLs, builds the generateContent address, and turns failed replies into APIError
// records that can later be asked why a request was refused. APIErrorFromResponse fills the
// record, keeping the details of the reply as they came. ErrorReason and ErrorMetadata both search
// those details through refusalDetail, so they speak of the same entry. ValidateBaseURL only
// accepts or refuses and changes nothing; GenerateContentURL does not call it, so the check has to
// happen before a base URL is used.
const errors::Sentinel errInvalidBaseURL(
    "gemini_base_url must be an absolute https:// URL (or http://localhost for development)");

// Read at each GenerateContentURL call with an empty base, so a changed value applies from the
// next call on.
std::string PublicEndpoint = "https://generativelanguage.googleapis.com";

namespace {

// The refusal detail of an error: the first detail whose reason is a text
// of at least 3 characters starting with "AI_".
const json::Value* refusalDetail(const std::exception_ptr& err) {
  // The result points into the Details of the error itself, so it may be used only while err is
  // held.
  const APIError* api = errors::As<APIError>(err);
  if (api == nullptr) return nullptr;
  for (const json::Value& d : api->Details) {
    if (!d.is_object()) continue;
    auto it = d.find("reason");
    if (it == d.end() || !it->is_string()) continue;
    const std::string& r = it->get_ref<const std::string&>();
    if (r.size() >= 3 && r.compare(0, 3, "AI_") == 0) return &d;
  }
  return nullptr;
}

// A scheme starts with a letter; digits, "+", "-" and "." count only after that, so "h2" passes
// and "2h" does not.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// The base class is built before the members, so Text reads the parameters while they are still
// whole; the moves come after it.
APIError::APIError(int code, std::string message, std::string status, std::vector<json::Value> details)
    : Error(Text(code, message, status, details)),
      Code(code),
      Message(std::move(message)),
      Status(std::move(status)),
      Details(std::move(details)) {}

std::string APIError::Text(int code, std::string_view message, std::string_view status,
                           const std::vector<json::Value>& details) {
  std::string out = "Error " + std::to_string(code) + ", Message: " + std::string(message) +
                    ", Status: " + std::string(status);
  // Without details the text ends at the status: "Error 404, Message: gone, Status: NOT_FOUND".
  if (!details.empty()) {
    json::Value list = json::Value::array();
    for (const auto& d : details) list.push_back(d);
    out += ", Details: " + json::Marshal(list);
  }
  return out;
}

std::exception_ptr ValidateBaseURL(std::string_view raw) {
  static const std::exception_ptr refused = errInvalidBaseURL.Ptr();
  if (raw.empty()) return nullptr;
  // The bytes are taken as unsigned because a signed char would make those from 0x80 up negative,
  // and the test for 0x20 and below would refuse them.
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7f) return refused;
  }
  size_t colon = raw.find(':');
  // A missing scheme is refused here only when there is no colon or it comes first.
  // "localhost:8080" gets further, with "localhost" as its scheme, and fails below because "8080"
  // does not start with "//".
  if (colon == std::string_view::npos || colon == 0) return refused;
  for (size_t i = 0; i < colon; i++) {
    if (!isSchemeChar(raw[i], i == 0)) return refused;
  }
  std::string scheme = base::ToLower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  // Fragments and queries (even an empty "?") are refused.
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos) return refused;
  // The opaque form ("http:host") and a path without a host.
  if (rest.size() < 2 || rest.compare(0, 2, "//") != 0) return refused;
  rest.remove_prefix(2);
  // Without a "/" find gives npos and the whole rest is the authority.
  std::string_view authority = rest.substr(0, rest.find('/'));
  // User details before the host are refused, so the host compared below is never mixed with them.
  if (authority.find('@') != std::string_view::npos) return refused;
  std::string_view host;
  std::string_view port;
  // An IPv6 host has colons of its own, so brackets must mark where it ends: "[::1]:8080" gives
  // host "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused;
      port = after.substr(1);
    }
  } else {
    // With no colon, npos makes the host the whole authority and the port stays empty. A colon
    // left in the host means an IPv6 address without brackets, which is refused.
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return refused;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return refused;
  }
  if (host.empty()) return refused;
  if (scheme == "https") return nullptr;
  if (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return nullptr;
  return refused;
}

std::string ErrorReason(const std::exception_ptr& err) {
  const json::Value* d = refusalDetail(err);
  // refusalDetail has already proved that "reason" exists and is a string, so this lookup needs no
  // check.
  return d == nullptr ? "" : (*d)["reason"].get<std::string>();
}

std::optional<std::map<std::string, std::string>> ErrorMetadata(const std::exception_ptr& err) {
  const json::Value* d = refusalDetail(err);
  if (d == nullptr) return std::nullopt;
  auto it = d->find("metadata");
  if (it == d->end() || !it->is_object() || it->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    const json::Value& v = e.value();
    if (v.is_number()) {
      // Whole numbers pass through double too, which holds them exactly up to 2^53.
      out[e.key()] = base::FormatFloat(v.get<double>(), 'f', -1);
    } else {
      out[e.key()] = json::GoText(v);
    }
  }
  return out;
}

APIError APIErrorFromResponse(int statusCode, std::string_view statusText, std::string_view body) {
  if (!body.empty()) {
    try {
      json::Value v = json::Parse(body);
      if (v.is_object()) {
        auto it = v.find("error");
        if (it != v.end() && it->is_object()) {
          const json::Value& e = *it;
          int code = 0;
          // Each field is checked for its type on its own, so one that is missing or of the wrong
          // type keeps its default and the others are still read.
          if (auto c = e.find("code"); c != e.end() && c->is_number()) code = static_cast<int>(c->get<double>());
          std::string message, status;
          if (auto m = e.find("message"); m != e.end() && m->is_string()) message = m->get<std::string>();
          if (auto s = e.find("status"); s != e.end() && s->is_string()) status = s->get<std::string>();
          std::vector<json::Value> details;
          if (auto d = e.find("details"); d != e.end() && d->is_array()) {
            for (const auto& x : *d) details.push_back(x);
          }
          // The code in the body wins over the HTTP status, which only replaces a missing or zero
          // one: {"error":{"message":"x"}} with status 503 gives code 503, message "x" and an
          // empty status.
          if (code == 0) code = statusCode;
          return APIError(code, std::move(message), std::move(status), std::move(details));
        }
      }
    } catch (const std::exception&) {
      // Not JSON: the body becomes the message.
    }
  }
  // Reached for an empty body, for one that does not parse, and for valid JSON without an "error"
  // object.
  return APIError(statusCode, std::string(base::TrimSpace(body)), std::string(statusText), {});
}

bool IsTokenReason(std::string_view reason) {
  return reason == "AI_PROXY_TOKEN_INVALID" || reason == "AI_PROXY_TOKEN_STALE";
}

std::string GenerateContentURL(std::string_view baseURL, std::string_view model) {
  std::string base(baseURL.empty() ? std::string_view(PublicEndpoint) : baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1beta/models/" + std::string(model) + ":generateContent";
}

}  // namespace vux::geminiclient
