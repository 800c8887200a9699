// The daemon's loop: registration, the long poll, command execution and
// the back-off between failures.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agentd/agentd.h"
#include "base/stdlog.h"
#include "base/errors.h"
#include "base/gotime.h"
#include "base/stdlog.h"
#include "base/text.h"

namespace vux::agentd {

namespace {

// Keeps one named agent registered, long-polls for commands, runs them one after another and posts
// each result until the context ends. The loop's state lives in locals of Run: the store, the
// executor, a lost-registration flag and a count of failures in a row. Registration has to succeed
// before the first poll, because it builds the executor that commands run on. A 404 from the poll
// drops that executor and sends the loop back to registering, while other poll failures only wait.
// The waits come from this table, indexed by the failure count.
constexpr std::chrono::seconds kBackoff[] = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(5),  std::chrono::seconds(10),
                                             std::chrono::seconds(30), std::chrono::seconds(60)};

std::string durationText(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

// Rounded to the millisecond, halves away from zero.
std::chrono::nanoseconds roundMillis(std::chrono::nanoseconds d) {
  constexpr int64_t ms = 1000000;
  int64_t n = d.count();
  // The remainder takes the sign of n, so both directions need a test. 1,500,000 ns leaves 500,000
  // and rounds up to 2 ms; -1,500,000 leaves -500,000 and goes to -2 ms.
  int64_t r = n % ms;
  n -= r;
  if (r >= ms / 2) n += ms;
  if (r <= -ms / 2) n -= ms;
  return std::chrono::nanoseconds(n);
}

struct Manifests {
  std::vector<skills::CustomSkill> Skills;
  std::vector<std::string> Problems;
};

// A skills directory that cannot be determined becomes a problem entry with no skills, so the
// agent still registers without them. An exception from LoadCustomSkills is not caught here; it
// reaches the registration handler in Run and is retried.
Manifests loadManifests() {
  Manifests out;
  std::string dir;
  try {
    dir = skills::CustomSkillsDir();
  } catch (const std::exception& e) {
    out.Problems.push_back(ErrorText(e));
    return out;
  }
  skills::LoadedSkills loaded = skills::LoadCustomSkills(dir);
  out.Skills = std::move(loaded.Skills);
  out.Problems = std::move(loaded.Problems);
  return out;
}

}  // namespace

// Clamps the count into the table: 0 failures give 1 s, 3 give 10 s, and 5 or more stay at 60 s.
std::chrono::seconds backoffFor(int failures) {
  constexpr int n = static_cast<int>(std::size(kBackoff));
  if (failures < 0) failures = 0;
  if (failures >= n) failures = n - 1;
  return kBackoff[failures];
}

// Turns WaitFor's answer round, so true means the wait ran its course and the loop may go on. Run
// returns on false.
bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  return !ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

void StandardLog(const std::string& line) { base::StandardLog(line); }

// Throws for an empty name or a store that does not open. Once the loop runs, failures to
// register, poll or post are logged instead, and the normal way out is the end of ctx.
void Run(const Context& ctx, client::Client& client, Options o) {
  if (o.Name.empty()) throw Error("agent name is required");
  if (o.PollWait < 1) o.PollWait = kDefaultPollWaitSeconds;
  if (!o.Log) o.Log = StandardLog;
  if (!o.Now) o.Now = [] { return std::chrono::steady_clock::now(); };
  if (!o.Wall) o.Wall = [] { return std::chrono::system_clock::now(); };
  if (!o.Sleep) o.Sleep = sleepCtx;

  // Closed when Run returns.
  std::unique_ptr<dataset::Store> store;
  try {
    store = dataset::Store::Open(o.DataDir);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "open dataset store");
  }

  // Empty until the first registration succeeds and again after a 404. It keeps a raw pointer to
  // the store, which is declared earlier and therefore destroyed later.
  std::optional<Executor> executor;
  bool registrationLost = true;  // no registration yet
  std::chrono::steady_clock::time_point registeredAt{};
  int failures = 0;

  while (!ctx.Done()) {
    // The flag is tested first, so the zero registeredAt does not matter before the first
    // registration. The periodic pass also reloads the manifests, which brings changed skills into
    // both the capabilities and the executor.
    if (registrationLost || o.Now() - registeredAt > kReregisterInterval) {
      try {
        Manifests m = loadManifests();
        for (const std::string& p : m.Problems) o.Log("vux agent: skill manifest problem: " + p);
        std::vector<json::Value> caps;
        try {
          caps = BuildCapabilities(*store, m.Skills);
        } catch (const std::exception&) {
          throw Wrap(std::current_exception(), "build capabilities");
        }
        try {
          client.RegisterAgent(ctx, o.Name, caps, o.Version);
        } catch (const std::exception&) {
          throw Wrap(std::current_exception(), "register");
        }
        o.Log(fmt::format("vux agent {} registered ({} capabilities, {} custom skills)", base::Quote(o.Name),
                          caps.size(), m.Skills.size()));
        // Built only after the platform accepted the registration, and from the same skills that
        // were announced, so what runs matches what was offered.
        executor.emplace(store.get(), m.Skills, o.AllowDestructive);
        executor->Now = o.Now;
        executor->Wall = o.Wall;
        registeredAt = o.Now();
        registrationLost = false;
        failures = 0;
      } catch (const std::exception& e) {
        // Ending the context can itself make the call throw, so this exit comes before any logging
        // or waiting.
        if (ctx.Done()) return;
        // The delay is read before the count goes up, so the first failure waits 1 s and the
        // second 2 s. registeredAt stays unchanged, so the next pass registers again rather than
        // polls.
        auto delay = backoffFor(failures);
        o.Log(fmt::format("vux agent: {}, retrying in {}", ErrorText(e), durationText(delay)));
        if (!o.Sleep(ctx, delay)) return;
        failures++;
        continue;
      }
    }

    std::vector<client::AgentCommand> commands;
    try {
      // A hold too long for the clock's arithmetic waits a century instead.
      Context pollCtx = ctx.WithTimeout(base::CapTimeout(std::chrono::seconds(o.PollWait)) + kPollSlack);
      // The request's own deadline is the hold plus kPollSlack, which leaves time for a reply sent
      // at the very end of the hold.
      commands = client.PollAgentCommands(pollCtx, o.Name, o.PollWait);
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      auto delay = backoffFor(failures);
      const auto* api = errors::As<client::APIError>(std::current_exception());
      if (api != nullptr && api->Status == 404) {
        o.Log(fmt::format("vux agent: registration lost ({}), re-registering", ErrorText(e)));
        // Dropping the executor goes together with setting the flag: no command can run until a
        // new registration has filled it again.
        executor.reset();
        registrationLost = true;
      } else {
        o.Log(fmt::format("vux agent: poll failed ({}), backing off {}", ErrorText(e), durationText(delay)));
      }
      if (!o.Sleep(ctx, delay)) return;
      failures++;
      continue;
    }

    for (const client::AgentCommand& cmd : commands) {
      auto start = o.Now();
      // The executor is filled here, since a poll is only reached with a registration in place.
      // Commands run in the order received, and the next poll waits for the last of them.
      client::AgentCommandResult result = executor->Execute(ctx, cmd);
      result.AgentName = o.Name;
      try {
        client.PostAgentCommandResult(ctx, cmd.ID, result);
        // The id and the capability come from the platform: quoted, so that
        // neither can make the line read as something else.
        o.Log(fmt::format("vux agent: {} {} \xE2\x86\x92 {} in {}", base::Quote(cmd.ID), base::Quote(cmd.Capability),
                          result.Status, durationText(roundMillis(o.Now() - start))));
      } catch (const std::exception& e) {
        // A refused result is logged and the loop moves on to the next command; it does not count
        // towards the back-off.
        o.Log(fmt::format("vux agent: result for {} ({}) not accepted: {}", base::Quote(cmd.ID),
                          base::Quote(cmd.Capability), ErrorText(e)));
      }
    }
    // Any poll that returned, even with no commands, ends the run of failures.
    failures = 0;
  }
}

}  // namespace vux::agentd
