// credits, credits buy, credits wait: AI-credit balances and packs, a payment
// link for one pack, and watching the purchased total until it grows.
#include "cmd/credits.h"

#include <unistd.h>

#include <csignal>

#include "base/gotime.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "net/net.h"

namespace vux::cmd {

using geminiaccess::Credits;
using geminiaccess::FormatCredits;
using geminiaccess::Rounding;

// Each command here reads the account summary through the platform client and prints one result
// value at its end, with progress lines along the way. Buying notes the purchased total before it
// asks for a payment link, then polls until the total exceeds that baseline, so a payment is
// recognised by growth and not by an identity of its own. The separate wait runs the same poll
// from a baseline given by the caller, which lets link and wait live in different processes.
// Amounts stay integer micros for comparing and subtracting, and are rounded down to whole credits
// for display.
void creditsResult::PrettyTable(std::ostream& w) const {
  output::TabWriter t(w);
  if (AICredits) t.Row("ai_credits", AICredits->Summary);
  if (GeminiAccess) {
    std::string line = GeminiAccess->Mode;
    if (!GeminiAccess->Reason.empty()) line += " (" + GeminiAccess->Reason + ")";
    t.Row("gemini_access", line);
  }
  if (!Packs.empty()) {
    std::string list;
    for (size_t i = 0; i < Packs.size(); i++) {
      if (i > 0) list += "; ";
      list += fmt::format("{} credits for ${:.2f}", Packs[i].Credits, Packs[i].PriceUSD);
    }
    t.Row("packs", list);
  }
  t.Row("buy", fmt::format("vux credits buy ({})", BuyURL));
  t.Flush();
}

namespace {

// Micros per credit, with 1000 as the fallback when there is no balance or its unit is not
// positive. The result is therefore above zero, which the divisions by it below rely on. At 1000,
// a pack of 20,000,000 micros counts as 20,000 credits.
int64_t unitOf(const Credits* c) { return c == nullptr || c->CreditMicros <= 0 ? 1000 : c->CreditMicros; }

// Rounds down so that a partial credit is not shown as a whole one: 1,999 micros at a unit of 1000
// count as 1.
std::string wholeCredits(int64_t micros, int64_t unit) { return FormatCredits(micros, unit, Rounding::Down); }

// "HH:MM" of a time on the local clock.
std::string localClock(const base::Time& t) {
  base::CivilTime c = base::Civil(t.Local());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// Only an absolute http or https link goes to a browser.
void checkOpenable(const std::string& link) {
  bool ok = false;
  try {
    net::URL u = net::ParseURL(link);
    ok = (u.scheme == "http" || u.scheme == "https") && !u.host.empty();
  } catch (const std::exception&) {
    ok = false;
  }
  // Control characters are tested on the raw text, apart from what the parser accepts. The loop
  // variable must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // fail the test against 0x20.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) throw Errorf("not an absolute http or https link: {}", base::Quote(link));
}


// A context of the command that ends on SIGINT or SIGTERM.
Context interruptible() { return base::RootContext().WithCancel(); }

// Reads one summary and copies it into the printable result. Pack sizes use the unit of the same
// summary's balance, so both are on one scale.
void runShow() {
  auto cl = creditsClient();
  client::AICreditSummary s = cl->GetAICreditSummary(base::RootContext());
  auto credits = creditsFromSummary(s);
  creditsResult r;
  r.AICredits = keysCreditsFrom(credits.get());
  // An empty mode leaves the optional unset, which drops the field from the JSON and the row from
  // the table.
  if (!s.GeminiAccess.Mode.empty()) r.GeminiAccess = creditsAccessInfo{s.GeminiAccess.Mode, s.GeminiAccess.Reason};
  r.PurchasedTotalMicros = s.PurchasedTotalMicros;
  for (const auto& p : s.Packs) r.Packs.push_back({p.ID, wholeCredits(p.Micros, unitOf(credits.get())), p.PriceUSD});
  r.BuyURL = geminiaccess::CreditsPageURL();
  output::Print(r);
}

// Values the flags of buy are parsed into. When both open and noOpen are set, open wins, and a
// zero timeout means waiting on the link's own expiry.
struct buyFlags {
  std::string pack;
  bool open = false;
  bool noOpen = false;
  bool noWait = false;
  std::chrono::nanoseconds timeout{0};
};

// Runs a purchase from pack choice to final status. The workflow check comes first, so such a run
// ends before a client exists or a link is made.
void runBuy(const buyFlags& f) {
  std::string run = base::Getenv("WORKFLOW_RUN_ID");
  if (!run.empty()) {
    throw Errorf("buying credits needs a person to pay, so it is not available in a workflow run: buy them at {}",
                 geminiaccess::CreditsPageURL());
  }
  Context ctx = interruptible();
  auto cl = creditsClient();
  // The total must be read before the link is created. Read afterwards, it could already contain a
  // quick payment, and the wait would then never see it grow.
  client::AICreditSummary s = cl->GetAICreditSummary(ctx);
  auto credits = creditsFromSummary(s);
  // The pack is a reference into s.Packs, so s has to stay alive and unchanged while it is in use.
  const client::AICreditPack& pack = pickCreditsPack(s.Packs, credits.get(), f.pack);
  client::AICreditPurchaseLink link = cl->CreateAICreditPurchaseLink(ctx, pack.ID);

  creditsBuyResult r;
  r.URL = link.URL;
  r.ExpiresAt = link.ExpiresAt;
  // The pack is reported from the link's own data and not from the chosen list entry, so size and
  // price are those the link was made for.
  r.Pack = creditsPack{link.Pack.ID, wholeCredits(link.Pack.Micros, unitOf(credits.get())), link.Pack.PriceUSD};
  r.PurchasedTotalMicros = s.PurchasedTotalMicros;

  // An unreadable expiry does not stop the purchase, since the link itself exists: 30 minutes from
  // now stands in, both for the messages and for the deadline.
  base::Time expiry;
  try {
    expiry = base::ParseRFC3339(link.ExpiresAt);
  } catch (const std::exception&) {
    expiry = base::Now().Add(std::chrono::minutes(30));
  }
  output::WriteProgressLine(fmt::format(
      "Payment link for {} credits (${:.2f}), valid until {}; it opens on any device and needs no sign-in:",
      r.Pack.Credits, r.Pack.PriceUSD, localClock(expiry)));
  output::WriteProgressLine("  " + r.URL);

  // Opening the browser is optional. A refused link or an opener that fails to start becomes a
  // progress line, and the wait still follows because the URL has already been printed.
  if (f.open || (!f.noOpen && isInteractive())) {
    try {
      checkOpenable(r.URL);
      creditsOpenBrowser(r.URL);
    } catch (const std::exception& e) {
      output::WriteProgressLine(fmt::format("Could not open a browser ({}): open the link yourself.", e.what()));
    }
  }
  if (f.pack.empty() && s.Packs.size() > 1) {
    output::WriteProgressLine("Other packs: --pack " + describePacks(s.Packs, credits.get()));
  }
  // The result carries the baseline total, which a later `credits wait --since` needs to notice
  // this payment.
  if (f.noWait) {
    r.Status = "awaiting_payment";
    output::WriteProgressLine(fmt::format(
        "Send the link to whoever pays. 'vux credits wait --since {}' waits for the payment.", r.PurchasedTotalMicros));
    output::Print(r);
    return;
  }
  // Without a timeout the wait runs two minutes past the expiry, leaving time for a last-minute
  // payment to reach the total.
  base::Time deadline = f.timeout.count() > 0 ? base::Now().Add(f.timeout) : expiry.Add(std::chrono::minutes(2));
  PurchaseWait w = waitForPurchase(ctx, *cl, s.PurchasedTotalMicros, deadline);
  r.Status = w.Status;
  r.AddedMicros = w.AddedMicros;
  r.AddedCredits = w.AddedCredits;
  r.AICredits = w.Credits;
  if (r.Status == "not_received") {
    // A wait can end before the link does. With a 30-minute link, --timeout 10m ends as
    // "not_received" and the link stays payable, while --timeout 40m ends past the expiry and
    // becomes "expired".
    if (f.timeout.count() > 0 && base::Now().Before(expiry)) {
      output::WriteProgressLine(fmt::format(
          "No payment within {}. The link still works until {}: 'vux credits wait --since {}' keeps waiting.",
          base::FormatDuration(f.timeout), localClock(expiry), r.PurchasedTotalMicros));
    } else {
      r.Status = "expired";
      output::WriteProgressLine("The link expired unpaid. Run 'vux credits buy' again for a new one.");
    }
  }
  output::Print(r);
}

}  // namespace

// These are assignable variables, not plain functions, so the commands use whatever is stored at
// the moment of the call.
std::function<std::shared_ptr<client::Client>()> creditsClient = [] { return resolveClient(true); };
// Standard output is left out on purpose of the test: with the result piped elsewhere, a person at
// the terminal still counts as interactive.
std::function<bool()> isInteractive = [] { return base::IsTerminal(0) && base::IsTerminal(2); };
std::function<void(const std::string&)> creditsOpenBrowser = openBrowser;
std::chrono::milliseconds creditsPollInterval{std::chrono::seconds(3)};

std::shared_ptr<const Credits> creditsFromSummary(const client::AICreditSummary& s) {
  return geminiaccess::CreditsOf(&s);
}

// Puts each id first because --pack accepts it as typed. The text serves both the hint about other
// packs and the error for an unknown choice.
std::string describePacks(const std::vector<client::AICreditPack>& packs, const Credits* credits) {
  std::string out;
  int64_t unit = unitOf(credits);
  for (size_t i = 0; i < packs.size(); i++) {
    if (i > 0) out += ", ";
    out += fmt::format("{} ({} credits, ${:.2f})", packs[i].ID, wholeCredits(packs[i].Micros, unit),
                       packs[i].PriceUSD);
  }
  return out;
}

// Returns a reference into packs, so the caller's vector must outlive it. An empty list throws
// here, before front() is reached.
const client::AICreditPack& pickCreditsPack(const std::vector<client::AICreditPack>& packs, const Credits* credits,
                                            const std::string& choice) {
  if (packs.empty()) throw Error("no credit packs are on sale right now");
  const client::AICreditPack* def = &packs.front();
  // The smallest pack is the default. The strict comparison keeps the earlier one when two are
  // equal.
  for (const auto& p : packs) {
    if (p.Micros.Value < def->Micros.Value) def = &p;
  }
  std::string want(base::TrimSpace(choice));
  if (want.empty()) return *def;
  // Commas are dropped before parsing, so "20,000" reads as 20000. Text that is no number, such as
  // "ai_pack_20", leaves this empty and can match by id alone.
  std::optional<int64_t> number;
  try {
    std::string digits;
    for (char c : want) {
      if (c != ',') digits.push_back(c);
    }
    number = base::ParseInt(digits, 10, 64);
  } catch (const std::exception&) {
    number.reset();
  }
  int64_t unit = unitOf(credits);
  // The first pack that fits by either id or size wins. Size is compared in whole credits:
  // 20,000,000 micros at a unit of 1000 match the choice 20000.
  for (const auto& p : packs) {
    if (p.ID == want) return p;
    if (number && p.Micros.Value / unit == *number) return p;
  }
  throw Errorf("no pack {}: choose one of {}", base::Quote(want), describePacks(packs, credits));
}

// Ends in one of three states: "added", "stopped" or "not_received". The deadline is tested after
// a poll, so even one already past allows a poll, unless the context ends first.
PurchaseWait waitForPurchase(const Context& ctx, client::Client& cl, int64_t since, const base::Time& deadline) {
  output::WriteProgressLine("Waiting for the payment (Ctrl-C stops waiting, not a payment)...");
  for (;;) {
    // The pause comes before the poll and doubles as the interrupt check, so Ctrl-C does not have
    // to sit out the interval.
    if (ctx.WaitFor(creditsPollInterval)) return {"stopped", 0, "", std::nullopt};
    try {
      client::AICreditSummary s = cl.GetAICreditSummary(ctx);
      // Growth is measured from the baseline, so several purchases since then are reported as one
      // sum.
      if (s.PurchasedTotalMicros.Value > since) {
        int64_t added = s.PurchasedTotalMicros.Value - since;
        auto credits = creditsFromSummary(s);
        int64_t unit = unitOf(credits.get());
        std::string text = wholeCredits(added, unit);
        std::string line = text;
        // Formatted text that already ends in "credit" gets no second unit word. Otherwise the
        // word is chosen from the truncated count, matching the rounded-down number before it.
        if (!(text.size() >= 6 && text.compare(text.size() - 6, 6, "credit") == 0)) {
          line += " " + geminiaccess::CreditWord(added / unit);
        }
        output::WriteProgressLine(line + " added. " + credits->Summary());
        return {"added", added, text, keysCreditsFrom(credits.get())};
      }
    } catch (const std::exception&) {
      // A failed poll is not an error: the wait goes on.
    }
    // An interrupt during the request can surface as an exception swallowed above, so the context
    // is checked again. It comes before the deadline, so an interrupt wins when both apply.
    if (ctx.Done()) return {"stopped", 0, "", std::nullopt};
    if (base::Now().After(deadline)) return {"not_received", 0, "", std::nullopt};
  }
}

std::unique_ptr<cli::Command> newCreditsCmd() {
  auto c = std::make_unique<cli::Command>("credits",
                                          "Show your AI credits and the packs on sale (buy more with `credits buy`)");
  c->longHelp =
      "Shows what is left of your plan's AI-credit allowance this period, your purchased credits (which never "
      "expire), the total you can spend, how this program reaches Gemini, and the credit packs on sale.\n\n"
      "Amounts are AI credits, never dollars; only pack prices are in dollars.";
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) { runShow(); };

  auto buy = std::make_unique<cli::Command>(
      "buy [--pack <id or credits>]", "Buy AI credits: makes a payment link that opens anywhere, then waits for the credits");
  buy->longHelp =
      "Makes a payment link for one pack (default the smallest; 'vux credits' lists them). The link opens on any "
      "device, a phone included, and pays without signing in, by card or, where offered, a wallet payment. It lasts "
      "30 minutes. Nothing is bought until someone pays on that page; the credits always reach this account and "
      "never expire.\n\n"
      "In a terminal the link also opens in your browser; an agent gets it printed to pass on. The command then "
      "waits until the credits arrive: Ctrl-C stops the waiting, not a payment. --no-wait prints the link and "
      "returns at once.\n\n"
      "Buying is not available to an AI character's token or in a workflow run.";
  buy->args = cli::NoArgs();
  // The flag set holds raw pointers into this object. The run handler's shared copy keeps it alive
  // after this function returns.
  auto bf = std::make_shared<buyFlags>();
  buy->Flags().StringVar(&bf->pack, "pack", "", "",
                         "The pack: its id (ai_pack_20) or its credits (20000); default the smallest");
  buy->Flags().BoolVar(&bf->open, "open", "", false,
                       "Open the link in this computer's browser even when no terminal is attached");
  buy->Flags().BoolVar(&bf->noOpen, "no-open", "", false, "Only print the link, never open a browser");
  buy->Flags().BoolVar(&bf->noWait, "no-wait", "", false,
                       "Print the link and return at once, without waiting for the payment");
  buy->Flags().DurationVar(&bf->timeout, "timeout", "", std::chrono::nanoseconds(0),
                           "How long to wait for the payment (default: until the link expires)");
  buy->run = [bf](cli::Command&, const std::vector<std::string>&) { runBuy(*bf); };

  auto wait = std::make_unique<cli::Command>("wait --since <purchased_total_micros>",
                                             "Wait for a purchase to arrive (after `credits buy --no-wait`)");
  wait->longHelp =
      "Waits until the account's purchased_total_micros passes --since (the value 'vux credits buy --no-wait' "
      "printed), then prints what was added and the new balance. It serves an agent that sent a payment link to "
      "its user and now waits for them to pay. It only reads: it buys nothing.";
  wait->args = cli::NoArgs();
  auto since = std::make_shared<int64_t>(0);
  // The default of 35 minutes outlasts the 30-minute life of a payment link.
  auto timeout = std::make_shared<std::chrono::nanoseconds>(std::chrono::minutes(35));
  wait->Flags().Int64Var(since.get(), "since", "", 0, "purchased_total_micros before the payment link was made");
  wait->Flags().DurationVar(timeout.get(), "timeout", "", std::chrono::minutes(35), "How long to wait");
  wait->run = [since, timeout](cli::Command& cmd, const std::vector<std::string>&) {
    // Zero is a valid baseline for an account without purchases, so Changed tells an explicit 0
    // from a missing flag.
    if (!cmd.Changed("since") || *since < 0) {
      throw Error("--since is required: the purchased_total_micros that 'credits buy --no-wait' printed");
    }
    Context ctx = interruptible();
    auto cl = creditsClient();
    // Unlike in buy, a timeout of 0 is taken literally here: the deadline is now, and the wait
    // gives up after one poll without growth.
    base::Time deadline = base::Now().Add(*timeout);
    PurchaseWait w = waitForPurchase(ctx, *cl, *since, deadline);
    output::Print(creditsWaitResult{w.Status, w.AddedMicros, w.AddedCredits, w.Credits});
  };

  c->AddCommands(std::move(buy), std::move(wait));
  return c;
}

}  // namespace vux::cmd
