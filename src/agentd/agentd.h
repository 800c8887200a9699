// The server agent daemon: lets the platform's AI characters query and act
// on the machine where it runs. It dials out only: it registers under an
// agent name with its capabilities (the built-in dataset_query over the
// local dataset store, and every enabled custom skill), long-polls the
// platform for the commands the characters enqueue, runs them one at a time
// and posts each result back. There is no listening port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/client.h"
#include "dataset/dataset.h"
#include "skills/skills.h"

namespace vux::agentd {

// The long-poll hold used when the given one is below 1 second.
inline constexpr int64_t kDefaultPollWaitSeconds = 50;
// A poll request may take its hold plus this long.
inline constexpr std::chrono::seconds kPollSlack{10};
// Registration is renewed once strictly more than this has passed.
inline constexpr std::chrono::seconds kReregisterInterval{600};
// How long a command may run when its expiry does not say otherwise.
inline constexpr std::chrono::seconds kCommandDeadline{60};
// The largest result (compact JSON) sent whole.
inline constexpr size_t kMaxResultBytes = 32768;

// The description of the built-in capability.
extern const std::string_view kDatasetQueryDescription;
// The result message of a refused destructive call.
extern const std::string_view kDestructiveRefusedMessage;

// The wait after a failure, by the number of failures before it: 1 s, 2 s,
// 5 s, 10 s, 30 s, then 60 s (counts below 0 read as 0).
std::chrono::seconds backoffFor(int failures);

// Sleeps d unless ctx ends first; true when the whole delay passed.
bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d);

// Receives one log line without its line break.
using LogFunc = std::function<void(const std::string& line)>;
// The standard logger: the local date and time ("2006/01/02 15:04:05 "),
// the line and a line break, on standard error.
void StandardLog(const std::string& line);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using WallNow = std::function<std::chrono::system_clock::time_point()>;
using SleepFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

// The capability list of a registration: the built-in entry first (its
// "datasets" list present even when empty), then one entry per enabled
// manifest in the given order. Errors of ListDatasets pass through.
std::vector<json::Value> BuildCapabilities(dataset::Store& store,
                                           const std::vector<skills::CustomSkill>& manifests);

// Runs the commands of one registration.
class Executor {
 public:
  // The enabled manifests by name (a later manifest of the same name wins).
  Executor(dataset::Store* store, const std::vector<skills::CustomSkill>& manifests, bool allowDestructive);

  dataset::Store* Store = nullptr;
  std::map<std::string, skills::CustomSkill> Manifests;
  bool AllowDestructive = false;
  // Clocks for the command deadline (tests replace them).
  SteadyNow Now = [] { return std::chrono::steady_clock::now(); };
  agentd::WallNow Wall = [] { return std::chrono::system_clock::now(); };

  // Never throws: every failure is a result with status "failed". The
  // result's agent name is left empty.
  client::AgentCommandResult Execute(const Context& ctx, const client::AgentCommand& cmd) const;

 private:
  client::AgentCommandResult runDatasetQuery(const client::JSONObject& input) const;
};

// The argument object of a custom-skill call from the command's input (its
// "custom_args_json" text). Throws with the reason.
json::Value decodeCustomArgs(const client::JSONObject& input);

// The result as sent: unchanged up to kMaxResultBytes of compact JSON, else
// {"truncated": true, "preview": the text cut back to a character boundary,
// "total_chars": the whole text's length in bytes}.
client::AgentCommandResult truncateResult(std::string status, client::JSONObject result);

struct Options {
  std::string Name;           // the agent name (required)
  std::string DataDir;        // "" = the dataset store's default directory
  bool AllowDestructive = false;
  int64_t PollWait = 0;       // seconds; below 1 means kDefaultPollWaitSeconds
  std::string Version;        // sent as agent_version
  LogFunc Log;                // empty: StandardLog
  // Clocks and waits (tests replace them): the monotonic clock of the
  // re-registration interval and command timings, the wall clock that
  // command expiries are read against, and the back-off sleep.
  SteadyNow Now;
  agentd::WallNow Wall;
  SleepFunc Sleep;
};

// Runs the daemon until ctx ends, then returns. Throws only at start:
// "agent name is required", or "open dataset store: ..." when the store
// cannot be opened. The store is closed when Run returns.
void Run(const Context& ctx, client::Client& client, Options opts);

}  // namespace vux::agentd
