/*
 * Reads and changes the account's own data over HTTP and prints the account as a table. The
 * endpoint methods of Client share one pattern: verb, path and any body go to Do or DoBody, and a
 * reply that matters is decoded into a local record and returned. The micros fields of those
 * records are FlexInt, whose codec at the bottom takes both JSON numbers and numeric strings.
 */
#include "client/account.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/client.h"

namespace vux::client {

// ---------------------------------------------------------------- FlexInt

void FlexInt::DecodeJSON(std::string_view raw) {
  // Raw text is first parsed to a value and then converted, so the reading rules stay with the
  // value conversion instead of being repeated here.
  json::Value v = json::Parse(raw);
  json::FromValue(v, *this);
}

// ---------------------------------------------------------------- records

int64_t AICreditsInfo::CreditMicros() const {
  // A missing, zero or negative rate falls back to 1000, so the result is above 0 on both paths
  // and can serve as a divisor.
  if (Rates && Rates->CreditMicros.Value > 0) return Rates->CreditMicros.Value;
  return 1000;
}

int64_t CreditMicrosOf(const AICreditsInfo* info) {
  return info == nullptr ? 1000 : info->CreditMicros();
}

std::string humanBytes(int64_t n) {
  // Negative counts also leave here and print as plain bytes.
  if (n < 1024) return fmt::format("{} B", n);
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // The bound on u keeps the last unit at PB, so larger counts grow the number instead of running
  // off the array. 1572864 starts as 1536 KB, is divided once more and prints "1.50 MB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

void Account::PrettyTable(std::ostream& w) const {
  auto tw = output::NewTab(w);
  tw.Row("User", fmt::format("{} <{}>", User.Name, User.Email));
  tw.Row("Plan", fmt::format("{} ({})", Plan.ID, Plan.SubscriptionStatus));
  if (Plan.CancelAtPeriodEnd && !Plan.CurrentPeriodEnd.empty()) tw.Row("Cancels", Plan.CurrentPeriodEnd);
  tw.Row("Storage used", fmt::format("{} / {} ({:.1f}%)", humanBytes(Storage.UsageBytes),
                                     humanBytes(Storage.AllowanceBytes), 100 * Storage.UsedFraction));
  tw.Row("Storage free", humanBytes(Storage.RemainingBytes));
  tw.Flush();
}

// ---------------------------------------------------------------- endpoints

namespace {

struct PackRequest {
  std::string PackID;
};
VUX_JSON_RECORD(PackRequest, json::Field("pack_id", &PackRequest::PackID));

struct GeminiKeyRequest {
  std::string Key;
};
// The request key is camel case, while the APIKeys reply spells it gemini_api_key; the two must
// not be unified.
VUX_JSON_RECORD(GeminiKeyRequest, json::Field("geminiApiKey", &GeminiKeyRequest::Key));

struct OpenAIKeyRequest {
  std::string Key;
};
VUX_JSON_RECORD(OpenAIKeyRequest, json::Field("openaiApiKey", &OpenAIKeyRequest::Key));

}  // namespace

client::Whoami Client::Whoami(const Context& ctx) {
  client::Whoami out;
  Do(ctx, "GET", "/api/cli-tokens/whoami", &out);
  return out;
}

client::Account Client::Account(const Context& ctx) {
  client::Account out;
  Do(ctx, "GET", "/api/auth/user/account", &out);
  return out;
}

AICreditSummary Client::GetAICreditSummary(const Context& ctx) {
  AICreditSummary out;
  Do(ctx, "GET", "/api/auth/user/ai-credits", &out);
  return out;
}

AICreditPurchaseLink Client::CreateAICreditPurchaseLink(const Context& ctx,
                                                        const std::string& packID) {
  AICreditPurchaseLink out;
  Do(ctx, "POST", "/api/auth/user/ai-credits/purchase-link", PackRequest{packID}, &out);
  return out;
}

APIKeys Client::GetAPIKeys(const Context& ctx) {
  APIKeys out;
  Do(ctx, "GET", "/api/auth/user/api-keys", &out);
  return out;
}

void Client::UpdateGeminiKey(const Context& ctx, const std::string& key) {
  DoBody(ctx, "PUT", "/api/auth/user/gemini-api-key", GeminiKeyRequest{key});
}

void Client::DeleteGeminiKey(const Context& ctx) {
  Do(ctx, "DELETE", "/api/auth/user/gemini-api-key");
}

void Client::UpdateOpenAIKey(const Context& ctx, const std::string& key) {
  DoBody(ctx, "PUT", "/api/auth/user/openai-api-key", OpenAIKeyRequest{key});
}

void Client::DeleteOpenAIKey(const Context& ctx) {
  Do(ctx, "DELETE", "/api/auth/user/openai-api-key");
}

}  // namespace vux::client

namespace vux::json {

void Codec<client::FlexInt>::Decode(const Value& v, client::FlexInt& out, Decoder& d) {
  if (v.is_null()) return;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Null and "" both leave out.Value as it was, so a default-built record keeps its default.
    if (s.empty()) return;
    try {
      out.Value = base::ParseInt(s, 10, 64);
    } catch (...) {
      throw Wrapf(std::current_exception(), "FlexInt: parse {}", base::Quote(s));
    }
    return;
  }
  int64_t x;
  // The value goes through x so that out changes only when the decode succeeds.
  if (detail::DecodeSigned(v, INT64_MIN, INT64_MAX, "int64", d, &x)) out.Value = x;
}

}  // namespace vux::json
