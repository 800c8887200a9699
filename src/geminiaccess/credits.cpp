// AI-credit amounts, balances and the refusals of the AI-credits proxy and
// of the platform.
#include <cinttypes>

#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "output/output.h"

namespace vux::geminiaccess {

namespace {

constexpr int64_t kDefaultUnit = 1000;

// Keeps zero and negative units out of the divisions below.
int64_t unitOr1000(int64_t unit) { return unit <= 0 ? kDefaultUnit : unit; }

// The absolute value in unsigned arithmetic. Negating the smallest int64_t as a signed number
// would overflow; here it gives 9223372036854775808.
uint64_t magnitude(int64_t v) {
  return v < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Takes digits without a sign. A comma goes before each digit that has a multiple of three digits
// from itself to the end: for "1234567" that is at i = 1 (6 left) and i = 4 (3 left), giving
// "1,234,567".
std::string groupDigits(std::string digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; i++) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A trimmed base-10 signed 64-bit integer, none when it does not read.
std::optional<int64_t> readInt(const std::map<std::string, std::string>* md, const std::string& key) {
  if (md == nullptr) return std::nullopt;
  auto it = md->find(key);
  if (it == md->end()) return std::nullopt;
  try {
    return base::ParseInt(base::TrimSpace(it->second), 10, 64);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The sign is added after grouping, since groupDigits would count it as a digit and turn "-123"
// into "-,123".
std::string groupThousands(int64_t n) {
  std::string s = groupDigits(std::to_string(magnitude(n)));
  return n < 0 ? "-" + s : s;
}

// Divides the magnitude and then restores the sign, so Up rounds away from zero. With a unit of
// 1000, 2500 gives "2" down and "3" up, and -2500 up gives "-3".
std::string FormatCredits(int64_t micros, int64_t unit, Rounding r) {
  uint64_t u = static_cast<uint64_t>(unitOr1000(unit));
  uint64_t m = magnitude(micros);
  uint64_t n = m / u;
  if (r == Rounding::Up && m % u != 0) n++;
  // A small positive amount is not shown as "0" when rounding down: 400 of 1000 gives this phrase.
  // Rounded up it is "1".
  if (micros > 0 && static_cast<uint64_t>(micros) < u && r == Rounding::Down) return "less than 1 credit";
  std::string s = groupDigits(std::to_string(n));
  // An amount that rounds to zero loses its sign, so -400 rounded down prints "0" and not "-0".
  return micros < 0 && n != 0 ? "-" + s : s;
}

std::string CreditWord(int64_t n) { return n == 1 || n == -1 ? "credit" : "credits"; }

// Two items are joined without a comma, three or more with one before the "or" as well: "a, b, or
// c".
std::string joinOr(const std::vector<std::string>& items) {
  switch (items.size()) {
    case 0: return "";
    case 1: return items[0];
    case 2: return items[0] + " or " + items[1];
    default: {
      std::string out;
      for (size_t i = 0; i + 1 < items.size(); i++) out += items[i] + ", ";
      return out + "or " + items.back();
    }
  }
}

std::string CreditsPageURL() { return output::WebSettingsURL + "#ai-credits"; }

// ---------------------------------------------------------------- Credits

std::shared_ptr<const Credits> CreditsOf(const client::AICreditsInfo* info) {
  if (info == nullptr) return nullptr;
  auto c = std::make_shared<Credits>();
  c->BalanceMicros = info->BalanceMicros;
  c->WalletBalanceMicros = info->WalletBalanceMicros;
  c->TotalBalanceMicros = info->TotalBalanceMicros;
  c->AllowanceMicros = info->AllowanceMicros;
  // Without a usable rate the default unit applies, so amounts can still be shown in credits.
  c->CreditMicros = info->Rates && info->Rates->CreditMicros.Value >= 1 ? info->Rates->CreditMicros.Value
                                                                          : kDefaultUnit;
  c->PeriodKey = info->PeriodKey;
  c->Plan = info->Plan;
  c->PeriodEnd = info->PeriodEnd;
  return c;
}

// Rounded down, so a balance is not shown as larger than it is.
std::string Credits::Format(int64_t micros) const { return FormatCredits(micros, CreditMicros, Rounding::Down); }

// An unreadable time is returned as it came, so Summary still shows something. An empty one makes
// Summary leave out the reset note.
std::string Credits::ResetDate() const {
  if (PeriodEnd.empty()) return "";
  try {
    base::CivilTime t = base::Civil(base::ParseRFC3339(PeriodEnd));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
  } catch (const std::exception&) {
    return PeriodEnd;
  }
}

std::string Credits::Summary() const {
  std::string s = "AI credits: " + Format(BalanceMicros) + " of " + Format(AllowanceMicros) + " left";
  if (WalletBalanceMicros > 0) s += ", plus " + Format(WalletBalanceMicros) + " purchased";
  if (std::string d = ResetDate(); !d.empty()) s += " (resets " + d + ")";
  return s;
}

std::string SummaryOf(const Credits* c) { return c == nullptr ? "AI credits" : c->Summary(); }

// ---------------------------------------------------------------- Stop

Stop::Stop(std::string reason, bool hasAmounts, int64_t required, int64_t available, int64_t total,
           int64_t creditMicros)
    : Error(""),
      Reason(std::move(reason)),
      HasAmounts(hasAmounts),
      RequiredMicros(required),
      AvailableMicros(available),
      TotalMicros(total),
      CreditMicros(creditMicros) {
  // text() reads the fields, which are set only after the base class, so the base starts empty and
  // gets its message here.
  static_cast<Error&>(*this) = Error(text());
}

// Looks for the balance under balanceKey first and then under "balance_micros". Amounts count only
// as a pair: if either is missing or unreadable, or required is below 1, all are zero and
// HasAmounts is false.
Stop Stop::From(std::string reason, const std::map<std::string, std::string>* md, std::string_view balanceKey,
                int64_t creditMicros) {
  std::optional<int64_t> required = readInt(md, "required_micros");
  std::optional<int64_t> balance = readInt(md, std::string(balanceKey));
  if (!balance) balance = readInt(md, "balance_micros");
  if (md == nullptr || !required || !balance || *required < 1) {
    return Stop(std::move(reason), false, 0, 0, 0, creditMicros);
  }
  // A total that is absent becomes 0, which Have reads as unknown.
  int64_t total = readInt(md, "total_balance_micros").value_or(0);
  return Stop(std::move(reason), true, *required, *balance, total, creditMicros);
}

int64_t Stop::unit() const { return unitOr1000(CreditMicros); }

// True when the balances would cover the request together but the available one does not. With
// 10000 required, 7000 available and a total of 12000 it holds; with a total of 9000 it does not.
bool Stop::Split() const {
  return HasAmounts && TotalMicros >= RequiredMicros && AvailableMicros < RequiredMicros;
}

// The amount to show as owned. It is the total, unless that is unknown or the request fails
// because of the split; then it is the part a single request could use.
int64_t Stop::Have() const { return TotalMicros <= 0 || Split() ? AvailableMicros : TotalMicros; }

// Rounds up, so the need is not understated: 2500 micros at a unit of 1000 are 3 credits. The
// second value tells a real number from the zero of a refusal without amounts.
std::pair<int64_t, bool> Stop::NeededCredits() const {
  uint64_t u = static_cast<uint64_t>(unit());
  uint64_t m = magnitude(RequiredMicros);
  int64_t n = static_cast<int64_t>(m / u + (m % u != 0 ? 1 : 0));
  return {RequiredMicros < 0 ? -n : n, HasAmounts};
}

// Rounds down, the opposite of NeededCredits: 2999 micros at a unit of 1000 are 2 credits.
std::pair<int64_t, bool> Stop::AvailableCredits() const {
  int64_t h = Have();
  int64_t n = static_cast<int64_t>(magnitude(h) / static_cast<uint64_t>(unit()));
  return {h < 0 ? -n : n, HasAmounts};
}

std::string Stop::credits(int64_t micros, Rounding r) const {
  std::string t = FormatCredits(micros, unit(), r);
  // "less than 1 credit" already ends in the word, so nothing is added to it.
  if (t.size() >= 6 && t.compare(t.size() - 6, 6, "credit") == 0) return t;
  uint64_t u = static_cast<uint64_t>(unit());
  uint64_t m = magnitude(micros);
  // Repeats the rounding of FormatCredits, because the word must match the printed number and not
  // the micros: 1000 gives "1 credit", while 1001 rounded up gives "2 credits".
  int64_t n = static_cast<int64_t>(m / u + (r == Rounding::Up && m % u != 0 ? 1 : 0));
  return t + " " + CreditWord(micros < 0 ? -n : n);
}

std::string Stop::text() const {
  if (Reason == "paused") {
    return "AI credits are paused right now (your balance is safe): add your own Gemini key with 'vux keys set "
           "gemini <key>' to keep working, or try again later";
  }
  std::string s;
  if (!HasAmounts) {
    s = "your AI credits are used up";
  } else if (Split()) {
    // Names the total here, not Have(), which returns only the available part in a split and would
    // hide that the sum is large enough.
    s = "not enough AI credits in one balance: this needs about " + credits(RequiredMicros, Rounding::Up) +
        ", and your " + credits(TotalMicros, Rounding::Down) +
        " are split between your plan's allowance and purchased credits (a request must fit in one); try a "
        "smaller request";
  } else {
    s = "not enough AI credits: this needs about " + credits(RequiredMicros, Rounding::Up) + " and you have " +
        credits(Have(), Rounding::Down);
  }
  return s + ": " +
         joinOr({"buy credits with 'vux credits buy' (or at " + CreditsPageURL() + ")",
                 "add your own Gemini key with 'vux keys set gemini <key>'"});
}

std::string Stop::Hint() const {
  if (Reason == "paused") return "'vux keys set gemini <key>' keeps you working while AI credits are paused";
  return "run 'vux credits buy': it makes a payment link that opens on any device without signing in, and waits "
         "until the credits arrive";
}

// ---------------------------------------------------------------- ProxyRefusal

namespace {

// Only these two reasons mean that credits cannot be spent at all; others yield nothing and keep
// their own text.
std::optional<Stop> stopOfRefusal(const std::string& reason,
                                  const std::optional<std::map<std::string, std::string>>& md, int64_t unit) {
  std::string r;
  if (reason == "AI_CREDITS_PAUSED") r = "paused";
  if (reason == "AI_CREDITS_EXHAUSTED") r = "exhausted";
  if (r.empty()) return std::nullopt;
  return Stop::From(r, md ? &*md : nullptr, "balance_micros", unit);
}

}  // namespace

// The base class comes first, so text() reads the arguments before the members below move them
// away.
ProxyRefusal::ProxyRefusal(std::string reason, std::string message, std::exception_ptr err,
                           std::optional<std::map<std::string, std::string>> metadata, int64_t creditMicros)
    : Error(text(reason, message, metadata, creditMicros), std::move(err)),
      Reason(std::move(reason)),
      Message(std::move(message)),
      Metadata(std::move(metadata)),
      CreditMicros(creditMicros) {}

std::string ProxyRefusal::text(const std::string& reason, const std::string& message,
                               const std::optional<std::map<std::string, std::string>>& md, int64_t unit) {
  // Exhausted and paused refusals use Stop's own sentence, so they read the same whether they came
  // from the proxy or the platform.
  if (std::optional<geminiaccess::Stop> s = stopOfRefusal(reason, md, unit)) return s->what();
  if (reason == "AI_BYOK_ACTIVE") return "your account now has its own Gemini key: run the command again to use it";
  if (reason == "AI_RATE_LIMITED") return "AI credits rate limit reached: wait a moment and try again";
  if (reason == "AI_PROXY_TOKEN_STALE" || reason == "AI_PROXY_TOKEN_INVALID") {
    return "your AI credits session expired and could not be renewed: run the command again";
  }
  if (reason == "AI_RESOURCE_NOT_FOUND") {
    return "the uploaded media is no longer available to the AI proxy: run the command again";
  }
  if (reason == "AI_UNSUPPORTED_ON_CREDITS") {
    return "this feature is not available on AI credits: add your own key with 'vux keys set gemini <key>'";
  }
  // A reason not listed above is shown by name, with the server's message when there is one.
  if (!message.empty()) return "AI credits refused the request (" + reason + "): " + message;
  return "AI credits refused the request (" + reason + ")";
}

std::optional<Stop> ProxyRefusal::Stop() const { return stopOfRefusal(Reason, Metadata, CreditMicros); }

// Returns balance, then required, and whether both could be read. One alone is not reported.
std::tuple<int64_t, int64_t, bool> ProxyRefusal::Amounts() const {
  const auto* md = Metadata ? &*Metadata : nullptr;
  std::optional<int64_t> bal = readInt(md, "balance_micros");
  std::optional<int64_t> req = readInt(md, "required_micros");
  if (!bal || !req) return {0, 0, false};
  return {*bal, *req, true};
}

// ---------------------------------------------------------------- finding refusals

std::optional<Stop> StopFromAPIError(const client::APIError* e) {
  if (e == nullptr || (e->Status != 402 && e->Status != 503)) return std::nullopt;
  std::string bodyError, bodyCode, bodyReason;
  std::map<std::string, std::string> md;
  bool haveMD = false;
  try {
    json::Value v = json::Parse(e->Body);
    if (v.is_object()) {
      // A field that is missing or not a string reads as empty, which matches none of the markers
      // below.
      auto s = [&](const char* k) {
        auto it = v.find(k);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      bodyError = s("error");
      bodyCode = s("code");
      bodyReason = s("reason");
      if (auto it = v.find("metadata"); it != v.end() && it->is_object()) {
        haveMD = true;
        for (auto m = it->begin(); m != it->end(); ++m) {
          // Values that are not strings are skipped, so an amount sent as a bare JSON number
          // counts as absent.
          if (m.value().is_string()) md[m.key()] = m.value().get<std::string>();
        }
      }
    }
  } catch (const std::exception&) {
    // An undecodable body leaves the markers and amounts empty.
  }
  // The marker may stand in any of five places. The body's "reason" is compared with the
  // upper-case form, the rest with the lower-case one.
  auto matches = [&](const std::string& lower, const std::string& upper) {
    return e->Code == lower || e->Message == lower || bodyError == lower || bodyCode == lower ||
           bodyReason == upper;
  };
  std::string reason;
  // Status and marker must agree: a 402 that says "paused" is not a stop, nor is a 402 or 503
  // without a marker.
  if (e->Status == 402 && matches("ai_credits_exhausted", "AI_CREDITS_EXHAUSTED")) reason = "exhausted";
  if (e->Status == 503 && matches("ai_credits_paused", "AI_CREDITS_PAUSED")) reason = "paused";
  if (reason.empty()) return std::nullopt;
  // The total is asked for as the balance. When it is present, available and total are equal and
  // Split cannot be true. The unit of 0 stands for the default of 1000.
  return Stop::From(reason, haveMD ? &md : nullptr, "total_balance_micros", 0);
}

// The first type found decides. A ProxyRefusal with some other reason therefore ends the search
// with no stop, and the later types are not tried.
std::optional<Stop> AsStop(const std::exception_ptr& err) {
  if (!err) return std::nullopt;
  if (const auto* s = errors::As<Stop>(err)) return *s;
  if (const auto* r = errors::As<ProxyRefusal>(err)) return r->Stop();
  if (const auto* n = errors::As<ErrNoAccess>(err)) return n->Stop();
  if (const auto* a = errors::As<client::APIError>(err)) return StopFromAPIError(a);
  return std::nullopt;
}

// Gives output a callback that turns an error into plain strings and numbers.
void InstallCreditsRefusalFinder() {
  output::findCreditsRefusal = [](const std::exception_ptr& err) -> std::optional<output::CreditsRefusal> {
    std::optional<Stop> s = AsStop(err);
    if (!s) return std::nullopt;
    output::CreditsRefusal r;
    r.reason = s->Reason;
    r.sentence = s->what();
    r.hint = s->Hint();
    // The two counts below are taken without their flags, so a reader must check this one first:
    // when it is false they are 0 and mean nothing.
    r.hasAmounts = s->HasAmounts;
    r.neededCredits = s->NeededCredits().first;
    r.availableCredits = s->AvailableCredits().first;
    return r;
  };
}

}  // namespace vux::geminiaccess
