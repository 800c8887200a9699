// Account commands: login, whoami, account, logout.
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "auth/auth.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "cmd/cmd.h"
#include "config/config.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Cuts blanks at both ends and leaves inner ones; input made of blanks alone comes back empty,
// which login treats as no token.
std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// What login prints: the exchange reply without its access token.
struct loginResult {
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::vector<std::string> Scopes;
  client::WhoamiUser User;
};
VUX_JSON_RECORD(loginResult, json::Field("token_type", &loginResult::TokenType),
                json::Field("expires_in", &loginResult::ExpiresIn), json::Field("scopes", &loginResult::Scopes),
                json::Field("user", &loginResult::User));

// Whole seconds since the Unix epoch, the same unit as ExpiresIn, so login can pass both to
// ExpiryAfter.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The prompt goes to the error stream, which keeps standard output free for the JSON result. An
// empty return means no token was read, and the caller decides what to do about it.
std::string promptToken() {
  *output::Stderr << "Paste your vux access token: " << std::flush;
  if (base::IsTerminal(STDIN_FILENO)) {
    std::string line;
    try {
      // At a terminal the whole line is taken, and a failed read becomes an empty token rather
      // than an exception.
      line = base::ReadPassword(STDIN_FILENO);
    } catch (const std::exception&) {
      *output::Stderr << "\n" << std::flush;
      return "";
    }
    *output::Stderr << "\n" << std::flush;
    return trimSpace(line);
  }
  std::string word;
  // For piped input, reading stops at the first blank after a word: "abc def" gives "abc", and
  // further lines stay unread.
  if (!(std::cin >> word)) return "";
  return trimSpace(word);
}

std::unique_ptr<cli::Command> newLoginCmd() {
  auto c = std::make_unique<cli::Command>("login", "Save a personal access token to the local config");
  c->args = cli::NoArgs();
  c->Flags().String("token", "", "", "Token to save (otherwise prompts)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    auth::Install();
    const cli::Flag* baseFlag = cmd.LookupFlag("base-url");
    config::Settings s = config::Resolve("", baseFlag ? baseFlag->String() : "");
    // Checked before the token is looked up, so a base URL it rejects ends the command without a
    // prompt.
    client::CheckBaseURL(s.BaseURL);

    // Sources are tried in order: the flag, then VUX_TOKEN, then the prompt. A value of blanks
    // alone counts as absent and falls through to the next.
    std::string pat = trimSpace(cmd.Flags().Lookup("token")->String());
    if (pat.empty()) pat = trimSpace(base::Getenv("VUX_TOKEN"));
    if (pat.empty()) pat = promptToken();
    if (pat.empty()) throw Error("no token provided");

    // The client gets a copy without trailing slashes, while SaveLogin below receives the address
    // as it was resolved.
    std::string baseURL = s.BaseURL;
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    client::Client cl(baseURL, pat, auth::SaveAccessToken);
    cl.Timeout = std::chrono::seconds(60);
    // Comes before anything is saved as the login: if the exchange throws, SaveLogin is not
    // reached.
    client::ExchangeResponse resp = cl.Exchange(base::RootContext());

    auth::SaveLogin(s.BaseURL, pat, resp.User.Email);
    // After SaveLogin, which drops the token the exchange just cached.
    auth::SaveAccessToken(resp.AccessToken, client::ExpiryAfter(unixNow(), resp.ExpiresIn));

    output::Print(loginResult{resp.TokenType, resp.ExpiresIn, resp.Scopes, resp.User});
  };
  return c;
}

std::unique_ptr<cli::Command> newWhoamiCmd() {
  auto c = std::make_unique<cli::Command>("whoami", "Show the authenticated user and token scopes");
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    auto cl = resolveClient(true);
    output::Print(cl->Whoami(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newAccountCmd() {
  auto c = std::make_unique<cli::Command>("account", "Show storage usage, plan, and subscription status");
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    auto cl = resolveClient(true);
    output::Print(cl->Account(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newLogoutCmd() {
  auto c = std::make_unique<cli::Command>("logout",
                                          "Remove the saved token from local config (does not revoke server-side)");
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    // Works on local state alone; no client is built here.
    auth::ClearLogin();
    output::Progressf("Local token cleared. Revoke the token in the web UI to invalidate it server-side.");
  };
  return c;
}

}  // namespace vux::cmd
