// agent list / register / remove, and serve agent: the registrations of
// server agents on the platform and the daemon itself.
#include <iostream>
#include <string>

#include "agentd/agentd.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "dataset/dataset.h"
#include "output/output.h"
#include "skills/skills.h"

namespace vux::cmd {

namespace {

constexpr const char* kNameHelp = "Agent name, unique per account (e.g. web-1)";

// Printed both when an agent was removed and when the user declined; Removed tells the two apart.
struct RemoveResult {
  std::string Name;
  bool Removed = false;
};
VUX_JSON_RECORD(RemoveResult, json::Field("name", &RemoveResult::Name),
                json::Field("removed", &RemoveResult::Removed));

// Builds the capability list from the local datasets and custom skills, then sends it under the
// given name in one call, without starting the daemon.
std::unique_ptr<cli::Command> newAgentRegisterCmd() {
  auto c = std::make_unique<cli::Command>(
      "register", "Pre-register an agent name (the daemon re-registers with live capabilities on start)");
  c->longHelp =
      "Registers the name with this machine's current capabilities (its datasets and custom skills).\n"
      "Optional: `vux serve agent --name <n>` registers at start anyway. Use it to claim a name, or to\n"
      "refresh what the platform advertises, without running the daemon.";
  c->Flags().String("name", "", "", kNameHelp);
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    std::string name = cmd.LookupFlag("name")->String();
    if (name.empty()) {
      output::Errorf(3, "validation", "pass --name, e.g. --name web-1", "agent name is required");
    }
    auto store = dataset::Store::Open();  // closed when the command ends
    skills::LoadedSkills loaded = skills::LoadCustomSkills(skills::CustomSkillsDir());
    // Problems with custom skills are reported but do not stop the registration; the skills that
    // did load are still passed on.
    for (const std::string& problem : loaded.Problems) output::WriteProgressLine("vux: " + problem);
    // Reads from the open store, so this has to stay within the lifetime of the store above.
    std::vector<json::Value> caps = agentd::BuildCapabilities(*store, loaded.Skills);
    auto client = resolveClient(true);
    output::Print(client->RegisterAgent(base::RootContext(), name, caps, std::string(client::Version())));
  };
  return c;
}

// Asks before revoking unless --yes is given. The question goes to the error stream, so standard
// output carries just the JSON result.
std::unique_ptr<cli::Command> newAgentRemoveCmd() {
  auto c = std::make_unique<cli::Command>("remove <name>",
                                          "Revoke a server agent (its polls stop working until re-registered)");
  c->args = cli::ExactArgs(1);
  c->Flags().Bool("yes", "", false, "Skip the confirmation prompt");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string& name = args[0];
    if (!cmd.LookupFlag("yes")->Bool()) {
      *output::Stderr << "Revoke agent " << base::Quote(name) << "? Its daemon will stop receiving commands. [y/N] "
                      << std::flush;
      std::string line;
      // End of input counts as an empty answer, which means no. A script with closed standard
      // input therefore has to pass --yes.
      if (!std::getline(std::cin, line)) line.clear();
      // Blanks and letter case do not matter: " YES " becomes "yes" and goes ahead, while "yep" or
      // an empty line declines.
      std::string answer = base::ToLower(base::TrimSpace(line));
      if (answer != "y" && answer != "yes") {
        // Declining is an ordinary result, not an error: the command returns normally with removed
        // set to false, so a script has to read that field to learn the outcome.
        output::Print(RemoveResult{name, false});
        return;
      }
    }
    // If this throws, the line below is skipped, so removed is true only after the call has
    // returned.
    resolveClient(true)->RemoveAgent(base::RootContext(), name);
    output::Print(RemoveResult{name, true});
  };
  return c;
}

}  // namespace

// Groups list, register and remove. The daemon's own command is built separately by
// newServeAgentCmd and is not added here.
std::unique_ptr<cli::Command> newAgentCmd() {
  auto a = std::make_unique<cli::Command>(
      "agent", "Manage server agents (self-hosted daemons your AI characters can query)");
  a->longHelp =
      "A server agent is a `vux serve agent` daemon on one of your servers. It ingests typed data\n"
      "locally (`vux data ingest`) and answers live queries from your AI characters' query_server\n"
      "skill: dataset queries, and the custom skills declared under ~/.vux/skills.";
  auto list = std::make_unique<cli::Command>("list", "List your registered server agents and whether each is online");
  list->run = [](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->ListAgents(base::RootContext()));
  };
  a->AddCommand(std::move(list));
  a->AddCommand(newAgentRegisterCmd());
  a->AddCommand(newAgentRemoveCmd());
  return a;
}

// Collects the flags into agentd::Options, resolves a client, and hands both to agentd::Run, which
// does the actual work.
std::unique_ptr<cli::Command> newServeAgentCmd() {
  auto c = std::make_unique<cli::Command>(
      "agent", "Run the server agent \xE2\x80\x94 lets your AI characters query this machine's data");
  c->longHelp =
      "Runs the server agent in the foreground. It only dials out (HTTPS to the platform API): no\n"
      "inbound port, no certificate to manage, and it works behind NAT. Only the declared custom\n"
      "skills and the built-in dataset queries can be dispatched to it; calls of skills flagged\n"
      "destructive are refused unless --allow-destructive is given.\n"
      "\n"
      "A read-only personal access token (through VUX_TOKEN or the configuration) is enough and\n"
      "recommended. VUX_BASE_URL and VUX_AGENT_DIR are honoured.";
  cli::FlagSet& f = c->Flags();
  f.String("name", "", "", kNameHelp);
  f.String("data-dir", "", "", "Dataset directory (default: $VUX_AGENT_DIR or ~/.vux/agent)");
  // Off by default because a daemon has nobody to ask for confirmation, unlike the prompt in the
  // remove command.
  f.Bool("allow-destructive", "", false,
         "Permit destructive-flagged custom-skill invocations (headless daemon has no confirm prompt)");
  f.Int("poll-wait", "", 50, "Long-poll hold in seconds (the server clamps this to its own maximum)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    agentd::Options o;
    o.Name = cmd.LookupFlag("name")->String();
    // Checked before the client is resolved, so a missing name is reported first, whatever the
    // state of the configuration.
    if (o.Name.empty()) throw Error("--name is required (e.g. --name web-1)");
    // Stays empty when the flag is absent; the default directory named in the help text is not
    // filled in here.
    o.DataDir = cmd.LookupFlag("data-dir")->String();
    o.AllowDestructive = cmd.LookupFlag("allow-destructive")->Bool();
    o.PollWait = cmd.LookupFlag("poll-wait")->Int();
    // The same version string that the register command sends, so both ways of registering report
    // the same build.
    o.Version = std::string(client::Version());
    auto client = resolveClient(true);
    // The first SIGINT or SIGTERM cancels the daemon, which stops its poll,
    // back-off or running skill at once; later ones change nothing.
    base::IgnoreRepeatedSignals();
    // A child of the root context, so cancelling the root also reaches the daemon.
    Context ctx = base::RootContext().WithCancel();
    // The client is passed by reference and has to outlive the run, which its local owner ensures.
    // The options are moved and must not be used after this line.
    agentd::Run(ctx, *client, std::move(o));
  };
  return c;
}

}  // namespace vux::cmd
