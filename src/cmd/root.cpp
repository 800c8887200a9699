// The root command, its global flags and hooks, and what every command
// shares: the platform client factory and the confirmation prompt.
#include <iostream>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "net/net.h"
#include "base/osenv.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/commands_dump.h"
#include "cmd/credits.h"
#include "cmd/update.h"
#include "config/config.h"
#include "geminiaccess/geminiaccess.h"
#include "output/output.h"
#include "update/update.h"

namespace vux::cmd {

std::string BuildVersion = std::string(client::Version());

namespace {

struct GlobalFlags {
  bool pretty = false;
  std::string token;
  std::string baseURL;
  bool notify = false;
};

GlobalFlags& globals() {
  static GlobalFlags g;
  return g;
}

// update, help and completion never meet the version floor or the notice.
bool skipsUpdateCheck(const cli::Command& cmd) {
  std::string name = cmd.Name();
  return name == "update" || name == "help" || name == "completion";
}

using Factory = std::unique_ptr<cli::Command> (*)();

// The root's commands in the order they are added. name is the first word of
// the command's use line; partOnly marks those that can run as the root's one
// child (__commands lists the whole tree).
struct RootChild {
  std::string_view name;
  Factory make;
  bool partOnly = true;
};

constexpr RootChild kRootChildren[] = {
    {"login", newLoginCmd},
    {"whoami", newWhoamiCmd},
    {"account", newAccountCmd},
    {"logout", newLogoutCmd},
    {"albums", newAlbumsCmd},
    {"media", newMediaCmd},
    {"characters", newCharactersCmd},
    {"playground", newPlaygroundCmd},
    {"keys", newKeysCmd},
    {"credits", newCreditsCmd},
    {"instagram", newInstagramCmd},
    {"skills", newSkillsCmd},
    {"agent", newAgentCmd},
    {"data", newDataCmd},
    {"serve", newServeCmd},
    {"motion", newMotionCmd},
    {"workflow", newWorkflowCmd},
    {"studio", newStudioCmd},
    {"update", newUpdateCmd},
    {"__commands", newCommandsDumpCmd, false},
};

// The root with its flags and hooks, and the children for which keep(name)
// holds.
template <typename Keep>
std::unique_ptr<cli::Command> buildRoot(Keep keep) {
  auto root = std::make_unique<cli::Command>("vux", "Command-line tool for the VUX media platform");
  root->longHelp =
      "vux is a CLI for managing media on the VUX platform. Optimized for AI agents — JSON output by "
      "default; pass --pretty for human-readable tables.";
  root->version = BuildVersion + " (" + std::string(config::BuildEnv()) +
                  " build, default base URL: " + std::string(config::DefaultBaseURL()) + ")";
  root->persistentPreRun = rootPreRun;
  root->persistentPostRun = rootPostRun;

  GlobalFlags& g = globals();
  cli::FlagSet& pf = root->PersistentFlags();
  pf.BoolVar(&g.pretty, "pretty", "", false, "Pretty (table) output instead of JSON");
  pf.StringVar(&g.token, "token", "", "", "Access token (overrides VUX_TOKEN and config)");
  pf.StringVar(&g.baseURL, "base-url", "", "", "API base URL (overrides VUX_BASE_URL and config)");
  pf.BoolVar(&g.notify, "notify", "", false,
             "Send a native desktop notification when a long-running command finishes (also: VUX_NOTIFY=1)");

  for (const RootChild& child : kRootChildren) {
    if (keep(child)) root->AddCommand(child.make());
  }
  return root;
}

}  // namespace

cli::Command& rootCmd() {
  static std::unique_ptr<cli::Command> root = buildRoot([](const RootChild&) { return true; });
  return *root;
}

std::unique_ptr<cli::Command> rootFor(const std::vector<std::string>& args) {
  // The version alone needs no command; a first word that names a root
  // command exactly needs only that command (its help, flags and errors
  // never show its siblings). Everything else (help, completion, the root's
  // flags first, a mistyped name that gets suggestions) sees the whole tree.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    return buildRoot([](const RootChild&) { return false; });
  }
  if (!args.empty()) {
    for (const RootChild& child : kRootChildren) {
      if (child.partOnly && child.name == args[0]) {
        return buildRoot([&](const RootChild& c) { return &c == &child; });
      }
    }
  }
  return buildRoot([](const RootChild&) { return true; });
}

const RE2& geminiModelPattern() {
  static const RE2 re("(?i)^gemini-[a-z0-9.-]+$");
  return re;
}

void rootPreRun(cli::Command& cmd, const std::vector<std::string>&) {
  const GlobalFlags& g = globals();
  output::Pretty = g.pretty || base::EnvIsOne("VUX_PRETTY");
  output::NotifyEnabled = g.notify || base::EnvIsOne("VUX_NOTIFY");

  std::string path = cmd.CommandPath();
  if (path.size() > 3 && path.compare(0, 4, "vux ") == 0) path = path.substr(4);
  client::CLICommand = path;

  if (skipsUpdateCheck(cmd)) return;
  update::MaybeEnforce(BuildVersion, nullptr,
                       [](const std::string& current, const std::string& minimum, const std::string& reason) {
                         std::string msg = "this CLI version (" + current + ") is below the supported floor (" +
                                           minimum + ")";
                         if (!reason.empty()) msg += " — " + reason;
                         output::Errorf(6, "version", "run 'vux update' to upgrade", "{}", msg);
                       });
}

void rootPostRun(cli::Command& cmd, const std::vector<std::string>&) {
  if (skipsUpdateCheck(cmd)) return;
  update::MaybeEnforce(
      BuildVersion,
      [](const std::string& current, const std::string& latest) {
        output::WriteProgressLine("");
        output::WriteProgressLine("vux: update available — " + current + " → " + latest +
                                  ". Run 'vux update' to upgrade. (set VUX_NO_UPDATE_CHECK=1 to silence)");
      },
      nullptr);
}

std::shared_ptr<client::Client> resolveClient(bool requireToken) {
  const GlobalFlags& g = globals();
  config::Settings s;
  try {
    auth::Install();
    s = config::Resolve(g.token, g.baseURL);
    client::CheckBaseURL(s.BaseURL);
  } catch (const std::exception& e) {
    output::Errorf(1, "config", "", "{}", e.what());
  }
  if (requireToken && s.Token.empty()) {
    output::Errorf(2, "auth", "run 'vux login' or set VUX_TOKEN", "no token configured");
  }
  std::string base = s.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto c = std::make_shared<client::Client>(base, s.Token, auth::SaveAccessToken);
  c->Timeout = std::chrono::seconds(60);
  try {
    auth::CachedToken t = auth::CachedAccessToken();
    // A stored token that cannot travel as a header (saved by an older
    // build) is left aside: the personal token exchanges a new one.
    if (t.found && !t.token.empty() && net::ValidHeaderValue(t.token)) {
      c->SetAccessTokenWithExpiry(t.token, t.expiry);
    }
  } catch (const std::exception&) {
    // No cached token: the first request exchanges the personal token.
  }
  return c;
}

int portFlag(int64_t port) {
  if (port < 0 || port > 65535) throw Errorf("--port must be between 0 and 65535, not {}", port);
  return static_cast<int>(port);
}

bool confirm(bool yes, const std::string& prompt) {
  if (yes) return true;
  *output::Stderr << base::TerminalSafe(prompt) << " [y/N]: " << std::flush;
  // The answer is the first word of the next line: an empty line declines,
  // and the rest of the line is not left for the next reader.
  std::string line, word;
  if (std::getline(std::cin, line)) {
    std::istringstream words(line);
    words >> word;
  }
  return word == "y" || word == "Y" || word == "yes";
}

std::shared_ptr<geminiaccess::Source> sharedGeminiSource() {
  static std::shared_ptr<geminiaccess::Source> source =
      geminiaccess::NewSource([] { return resolveClient(true); });
  return source;
}

int Execute(const std::vector<std::string>& args) {
  // Credit refusals found anywhere in an error's chain get their own envelope.
  geminiaccess::InstallCreditsRefusalFinder();
  try {
    // Kept to the end of the process, never destroyed: nothing is left to
    // do with it after the command.
    static cli::Command* root = rootFor(args).release();
    root->Execute(args);
  } catch (...) {
    output::handleError(std::current_exception());
  }
  return 0;
}

}  // namespace vux::cmd
