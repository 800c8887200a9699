// characters tasks: a character's daily scheduled tasks. The platform runs
// them and enforces their rules; these commands build the request bodies.
#include <memory>

#include "base/signals.h"
#include "base/unicode.h"
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Builds the commands that list, create, update and cancel a character's daily tasks, and holds
// the schedule text that their help shares. Create and update register the same value flags into a
// heap-held taskFlags, which their run lambdas keep alive and turn into a JSON body. They differ
// in how they see an omitted flag: create goes by empty or zero values, update asks the command
// whether the flag was passed. Dates are not checked here but sent as typed.
constexpr const char* kScheduleRules =
    "The platform runs a task's saved prompt once a day at 02:30 UTC through the same pipeline as an interactive "
    "chat message (same skills, memory and webhooks), stores each run in the chat thread and notifies you, until "
    "the task is cancelled or its end date passes; a one-time recap is sent when it expires. Dates are UTC "
    "calendar days written YYYY-MM-DD: the start date is the first day the task may run (up to a year ahead), "
    "the end date the last one, inclusive.";

// Serves both create and update. Create registers no flags for status and the clear* fields, so
// they keep their defaults there and are not read.
struct taskFlags {
  std::string prompt, status, endDate, startDate, session;
  int64_t budgetTokens = 0;
  bool clearEndDate = false, clearStartDate = false, clearSession = false, clearBudgetTokens = false;
};

// Hands the flag set the addresses of f's members, so f must stay at the same place until the
// command has run. The callers ensure this by capturing its shared_ptr in the run lambda.
void registerTaskValueFlags(cli::FlagSet& fs, taskFlags& f) {
  fs.StringVar(&f.prompt, "prompt", "", "", "The message the character runs every day");
  fs.StringVar(&f.endDate, "end-date", "", "",
               "Last day the task runs, inclusive, UTC, YYYY-MM-DD (omitted: until cancelled)");
  fs.StringVar(&f.startDate, "start-date", "", "",
               "First day the task may run, UTC, YYYY-MM-DD, up to a year ahead (omitted: at once)");
  fs.StringVar(&f.session, "session", "", "",
               "Playground session id into which each run's result is posted for the session's characters to react to");
  fs.IntVar(&f.budgetTokens, "budget-tokens", "", 0, "Soft per-run token ceiling for the session's reaction round");
}

std::unique_ptr<cli::Command> newCharactersTasksListCmd() {
  auto c = newCommand("list <characterId>", "List a character's scheduled tasks (newest first)", cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->ListScheduledTasks(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersTasksCreateCmd() {
  auto c = newCommand("create <characterId>", "Create a daily scheduled task for a character", cli::ExactArgs(1));
  c->longHelp = kScheduleRules;
  auto f = std::make_shared<taskFlags>();
  registerTaskValueFlags(c->Flags(), *f);
  c->MarkFlagRequired("prompt");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    // Catches a prompt that was passed but holds only white space. The trimmed text serves for
    // this test alone; the prompt is sent as typed.
    if (base::TrimSpace(f->prompt).empty()) throw Error("--prompt is required");
    client::JSONObject body{{"prompt", f->prompt}};
    // Optional keys are left out of the body when their flag is empty, instead of being sent as
    // empty strings.
    if (!f->endDate.empty()) body["end_date"] = f->endDate;
    if (!f->startDate.empty()) body["start_date"] = f->startDate;
    if (!f->session.empty()) body["playground_session_id"] = f->session;
    if (f->budgetTokens < 0) throw Error("--budget-tokens must be a positive integer");
    // Zero is the flag's default and means no budget: -1 is refused above, 0 leaves the key out,
    // and 500 is sent as 500.
    if (f->budgetTokens > 0) body["task_budget_tokens"] = f->budgetTokens;
    output::Print(resolveClient(true)->CreateScheduledTask(base::RootContext(), args[0], body));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersTasksUpdateCmd() {
  auto c = newCommand("update <characterId> <taskId>", "Update a scheduled task (partial; only the flags you pass change)",
                      cli::ExactArgs(2));
  // The first operand has to be a std::string: kScheduleRules is a plain pointer, and a string
  // literal cannot be added to a pointer.
  c->longHelp =
      std::string("--status active resumes a cancelled task, --status cancelled stops it. The end date, start "
                  "date, session link and budget each take a new value from their flag, are removed by the "
                  "matching --clear-* flag, and stay as they are when neither is passed.\n\n") +
      kScheduleRules;
  auto f = std::make_shared<taskFlags>();
  registerTaskValueFlags(c->Flags(), *f);
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->status, "status", "", "", "active resumes the task, cancelled stops it");
  fs.BoolVar(&f->clearEndDate, "clear-end-date", "", false, "Remove the end date (run until cancelled)");
  fs.BoolVar(&f->clearStartDate, "clear-start-date", "", false, "Remove the start date");
  fs.BoolVar(&f->clearSession, "clear-session", "", false, "Unlink the Playground session");
  fs.BoolVar(&f->clearBudgetTokens, "clear-budget-tokens", "", false, "Remove the per-run token budget");
  c->run = [f](cli::Command& cmd, const std::vector<std::string>& args) {
    client::JSONObject body;
    // Update goes by Changed and not by the value, because a key in the body means a change and a
    // missing key means the field stays as it is.
    if (cmd.Changed("prompt")) {
      if (base::TrimSpace(f->prompt).empty()) throw Error("--prompt cannot be empty");
      body["prompt"] = f->prompt;
    }
    // Sent as typed; accepting or refusing the value is left to the platform.
    if (cmd.Changed("status")) body["status"] = f->status;
    // One row for each field that can be both set and removed. The stem yields the flag names,
    // --stem and --clear-stem, and the value is a json::Value so that strings and the integer
    // budget fit the same loop. A new removable field needs a row here as well as its two flags.
    struct pair {
      const char* stem;
      const char* key;
      bool clear;
      json::Value value;
    } pairs[] = {
        {"end-date", "end_date", f->clearEndDate, f->endDate},
        {"start-date", "start_date", f->clearStartDate, f->startDate},
        {"session", "playground_session_id", f->clearSession, f->session},
        {"budget-tokens", "task_budget_tokens", f->clearBudgetTokens, f->budgetTokens},
    };
    for (const pair& p : pairs) {
      bool given = cmd.Changed(p.stem);
      // Only a clear flag that is true conflicts, so --end-date together with
      // --clear-end-date=false still sets the date.
      if (given && p.clear) throw Errorf("--{} and --clear-{} are mutually exclusive", p.stem, p.stem);
      if (given) body[p.key] = p.value;
      // A JSON null asks for removal, unlike a missing key. For example, --budget-tokens 500
      // --clear-session gives task_budget_tokens 500 and playground_session_id null, and leaves
      // both dates out.
      if (p.clear) body[p.key] = nullptr;
    }
    // Also reached when the only flag passed was a clear flag set to false, since that adds no
    // key.
    if (body.empty()) {
      throw Error(
          "nothing to update — pass at least one of --prompt, --status, --end-date, --start-date, --session, "
          "--budget-tokens, or a --clear-* flag");
    }
    output::Print(resolveClient(true)->UpdateScheduledTask(base::RootContext(), args[0], args[1], body));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersTasksCancelCmd() {
  auto c = newCommand("cancel <characterId> <taskId>", "Cancel a scheduled task (the row is kept for history)",
                      cli::ExactArgs(2));
  c->longHelp =
      "Cancelling keeps the task and its run history; 'vux characters tasks update --status active' resumes "
      "it. Needs a token with the admin scope.";
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->CancelScheduledTask(base::RootContext(), args[0], args[1]));
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> newCharactersTasksCmd() {
  auto g = newCommand("tasks", "Manage a character's daily scheduled tasks");
  g->longHelp = kScheduleRules;
  g->AddCommands(newCharactersTasksListCmd(), newCharactersTasksCreateCmd(), newCharactersTasksUpdateCmd(),
                 newCharactersTasksCancelCmd());
  return g;
}

}  // namespace vux::cmd
