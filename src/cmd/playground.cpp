// The playground group: orchestrators, sessions and their transcripts, and
// the task command, which shows the orchestration live from the platform's
// event stream while it polls for the synthesis and handles the
// orchestrator's proposals for new characters.
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/gotime.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {

// Builds the playground commands and carries a task from submission to its printed synthesis. The
// orchestrator, session and message commands pass their arguments to the platform client and print
// the outcome. The task command uses two threads: a reader prints stream events, while the
// command's own thread notes the last message's ID as a baseline, submits the prompt and polls in
// waitForTaskResult, which hands pending proposals to resolveProposalsAuto. The baseline has to be
// read before the submission, or an earlier synthesis could pass for the new one. Both threads
// share a cancellable context, and cancelling it stops the reader. Poll intervals are multiples of
// the unit below.
std::chrono::milliseconds playgroundPollUnit{std::chrono::seconds(1)};

namespace {

// The event reader and the polling thread both write progress lines.
void progress(const std::string& line) {
  // One mutex for the whole process, created on the first call; without it, lines from the two
  // threads could interleave.
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  output::WriteProgressLine(line);
}

std::string localClock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm. Plain localtime shares a static buffer, which the two
  // threads calling this could overwrite for each other.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Gives an empty string for a non-object, a missing key and a value of another type alike, so
// callers need a single emptiness test and malformed platform data does not throw here.
std::string stringMember(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// What sessions delete prints. It is built only after the delete call has returned; a failed
// delete leaves by exception before that, so Success is true whenever this is printed.
struct sessionDeleted {
  bool Success = true;
  std::string ID;
};
VUX_JSON_RECORD(sessionDeleted, json::Field("success", &sessionDeleted::Success),
                json::Field("id", &sessionDeleted::ID));

}  // namespace

// ---------------------------------------------------------------- task helpers

void renderPlaygroundEvent(const std::string& event, const client::JSONObject& data, const std::string&) {
  // Runs on the reader thread, once per stream event, and writes one line through progress.
  std::string name = event;
  // Cuts the 11-character prefix: "playground-done" becomes "done". The size test keeps a name
  // that is nothing but the prefix, which would otherwise print as empty brackets.
  if (name.size() > 11 && name.compare(0, 11, "playground-") == 0) name = name.substr(11);
  std::string detail;
  // The order is the priority: the first key holding a non-empty string wins, so an event with
  // both a character_name and a message shows the character_name.
  for (const char* key : {"specialist_name", "character_name", "subtask", "message", "status"}) {
    auto it = data.find(key);
    if (it != data.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty()) {
      detail = it->second.get<std::string>();
      break;
    }
  }
  if (detail.empty()) {
    progress(fmt::format("[{}] {}", localClock(), name));
  } else {
    progress(fmt::format("[{}] {} — {}", localClock(), name, detail));
  }
}

// Settles the proposals in list order, approving while the task's total is below cap and rejecting
// the rest. With cap 3, approvedSoFar 2 and two proposals, the first passes (2 + 0 < 3) and the
// second is rejected (2 + 1 = 3). The bool is false when a call failed; the number counts
// approvals made in this call, even then, so the caller must add it to its total in both cases.
std::pair<bool, int64_t> resolveProposalsAuto(const Context& ctx, client::Client& c, const json::Value& pending,
                                              int64_t cap, int64_t approvedSoFar) {
  auto list = pending.is_object() ? pending.find("proposals") : pending.end();
  if (!pending.is_object() || list == pending.end() || !list->is_array() || list->empty()) return {true, 0};
  int64_t approved = 0;
  for (const json::Value& p : *list) {
    std::string id = stringMember(p, "id");
    // Without an id there is nothing to approve or reject by, so the entry is passed over and uses
    // up none of the cap.
    if (id.empty()) continue;
    std::string name = base::Quote(stringMember(p, "proposed_name"));
    if (approvedSoFar + approved < cap) {
      progress(fmt::format("[proposal] approve {} ({})", name, id));
      try {
        c.ApproveProposal(ctx, id);
      } catch (const std::exception& e) {
        progress(fmt::format("playground: approve {} failed: {}", id, e.what()));
        // Stops at the first failure and leaves the later proposals untouched; the false keeps the
        // caller from resuming the session in this round.
        return {false, approved};
      }
      // Counted only once the call has returned, so a failed approval does not use up the cap.
      approved++;
    } else {
      std::string reason = fmt::format("auto-rejected: per-task character creation cap of {} reached", cap);
      progress(fmt::format("[proposal] reject {} ({}) — cap reached", name, id));
      try {
        c.RejectProposal(ctx, id, reason);
      } catch (const std::exception& e) {
        progress(fmt::format("playground: reject {} failed: {}", id, e.what()));
        return {false, approved};
      }
    }
  }
  return {true, approved};
}

// Polls until the session's last message is a synthesis whose ID differs from baselineID, then
// fetches its text. Throws on cancellation or once waitLimit has passed; failed platform calls are
// tolerated and tried again in the next round.
playgroundTaskResult waitForTaskResult(const Context& ctx, client::Client& c, const std::string& sessionID,
                                       const std::string& baselineID, std::chrono::nanoseconds waitLimit,
                                       bool autoApprove, int64_t cap) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the limit right when the system time is changed. The deadline is tested
  // only after a status check, so even a zero limit gets one poll, and the real wait can run past
  // the limit by an interval and the calls' own time.
  const Clock::time_point deadline = Clock::now() + waitLimit;
  const std::string limit = base::FormatDuration(waitLimit);
  std::chrono::milliseconds interval = 2 * playgroundPollUnit;
  int64_t approvals = 0;
  client::PlaygroundTaskStatus status;
  for (;;) {
    // The wait comes before the first check and doubles as the cancellation point: true means the
    // context ended, and its error is passed on.
    if (ctx.WaitFor(interval)) std::rethrow_exception(ctx.Err());
    if (autoApprove) {
      std::vector<client::JSONObject> proposals;
      try {
        proposals = c.ListPlaygroundProposals(ctx, sessionID);
      } catch (const std::exception&) {
        // A failed listing is treated as no proposals, so the status check below still runs and
        // the listing is repeated next round.
        proposals.clear();
      }
      if (!proposals.empty()) {
        json::Value pending{{"proposals", json::ToValue(proposals)}};
        auto [ok, made] = resolveProposalsAuto(ctx, c, pending, cap, approvals);
        // Added before ok is looked at, since approvals made ahead of a failure still count
        // against the cap for the whole task.
        approvals += made;
        if (ok) {
          try {
            // Resumes only when the whole batch was settled. A failed resume is reported but does
            // not end the wait.
            c.ResumePlaygroundSession(ctx, sessionID);
          } catch (const std::exception& e) {
            progress(fmt::format("[playground] resume failed: {}", e.what()));
          }
        }
      }
    }
    try {
      status = c.GetPlaygroundTaskStatus(ctx, sessionID);
    } catch (const std::exception& e) {
      progress(fmt::format("[playground] status check failed: {}", e.what()));
      // The deadline needs its own test here because continue skips the one below; otherwise a
      // platform that keeps failing would hold the loop forever.
      if (Clock::now() > deadline) throw Errorf("timed out after {} waiting for the orchestrator", limit);
      continue;
    }
    const auto& last = status.LastMessage;
    // Tested before the deadline, so a synthesis that arrives in the last poll is still returned.
    // Passing this line also guarantees that LastMessage is set for the code after the loop.
    if (last && last->IsSynthesis && last->ID != baselineID) break;
    if (Clock::now() > deadline) {
      throw Errorf("timed out after {} waiting for the orchestrator; the task may still be running", limit);
    }
    // Backs off by one unit per successful check up to 8 units: with one-second units the waits
    // are 2, 3, 4 and so on to 8 seconds, then stay there.
    if (interval < 8 * playgroundPollUnit) interval += playgroundPollUnit;
  }
  std::string text;
  try {
    // Asks for one message at the last offset: with a MessageCount of 12, that is offset 11.
    std::vector<client::PlaygroundMessage> msgs =
        c.GetPlaygroundMessages(ctx, sessionID, 1, status.MessageCount - 1);
    if (!msgs.empty()) text = msgs.back().Content;
  } catch (const std::exception&) {
    // The synthesis is known to exist by now, so failing to read it gives a completed result with
    // empty text instead of an error.
    text.clear();
  }
  return playgroundTaskResult{"completed", sessionID, status.LastMessage->ID, text};
}

// ---------------------------------------------------------------- commands

namespace {

std::unique_ptr<cli::Command> newPlaygroundOrchestratorsCmd() {
  auto c = newCommand("orchestrators", "List your characters that can lead a Playground session");
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    // The client is resolved when the command runs, not when it is built, because the global token
    // and base URL flags have not been parsed before then.
    output::Print(resolveClient(true)->ListOrchestrators(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newSessionsListCmd() {
  auto c = newCommand("list", "List Playground sessions");
  struct flags {
    std::string status;
    int64_t limit = 20, offset = 0;
  };
  // Shared ownership keeps the flag values alive after this function returns; the flag set writes
  // into them and the run handler reads them later.
  auto f = std::make_shared<flags>();
  c->Flags().StringVar(&f->status, "status", "", "", "Filter by status: active, paused or completed");
  c->Flags().IntVar(&f->limit, "limit", "", 20, "Maximum number of sessions");
  c->Flags().IntVar(&f->offset, "offset", "", 0, "Sessions to skip");
  c->run = [f](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->ListPlaygroundSessions(base::RootContext(), f->status, f->limit, f->offset));
  };
  return c;
}

std::unique_ptr<cli::Command> newSessionsGetCmd() {
  auto c = newCommand("get <sessionId>", "Get a session with its orchestrator, team and messages", cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->GetPlaygroundSession(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newSessionsCreateCmd() {
  auto c = newCommand("create", "Create a Playground session led by an orchestrator");
  auto in = std::make_shared<client::CreatePlaygroundSessionInput>();
  c->Flags().StringVar(&in->Name, "name", "", "", "Session name (required)");
  c->Flags().StringVar(&in->OrchestratorCharacterID, "orchestrator", "", "",
                       "Orchestrator character id (required; see 'vux playground orchestrators')");
  c->Flags().StringSliceVar(&in->TeamMemberIDs, "team", "", {},
                            "Team-member character ids (comma-separated, repeatable)");
  c->run = [in](cli::Command&, const std::vector<std::string>&) {
    // Both required flags are checked before the client is resolved, so a missing one is reported
    // without needing a token or a request.
    if (in->Name.empty()) throw Error("--name is required");
    if (in->OrchestratorCharacterID.empty()) {
      throw Error("--orchestrator <id> is required (run 'vux playground orchestrators' to find one)");
    }
    output::Print(resolveClient(true)->CreatePlaygroundSession(base::RootContext(), *in));
  };
  return c;
}

std::unique_ptr<cli::Command> newSessionsDeleteCmd() {
  auto c = newCommand("delete <sessionId>", "Delete a Playground session", cli::ExactArgs(1));
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip the confirmation prompt");
  c->run = [yes](cli::Command&, const std::vector<std::string>& args) {
    // Asked before the client is resolved: anything but y, Y or yes ends the command with nothing
    // deleted.
    if (!confirm(*yes, fmt::format("Delete session {}? This cannot be undone.", args[0]))) throw Error("aborted");
    resolveClient(true)->DeletePlaygroundSession(base::RootContext(), args[0]);
    output::Print(sessionDeleted{true, args[0]});
  };
  return c;
}

std::unique_ptr<cli::Command> newPlaygroundSessionsCmd() {
  auto g = newCommand("sessions", "Manage Playground sessions");
  g->AddCommands(newSessionsListCmd(), newSessionsGetCmd(), newSessionsCreateCmd(), newSessionsDeleteCmd());
  return g;
}

std::unique_ptr<cli::Command> newPlaygroundMessagesCmd() {
  auto c = newCommand("messages <sessionId>", "Read a session's messages", cli::ExactArgs(1));
  struct flags {
    int64_t limit = 50, offset = 0;
  };
  auto f = std::make_shared<flags>();
  c->Flags().IntVar(&f->limit, "limit", "", 50, "Maximum number of messages");
  c->Flags().IntVar(&f->offset, "offset", "", 0, "Messages to skip");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->GetPlaygroundMessages(base::RootContext(), args[0], f->limit, f->offset));
  };
  return c;
}

std::unique_ptr<cli::Command> newPlaygroundTaskCmd() {
  auto c = newCommand("task <sessionId> <prompt>", "Submit a task to a session and wait for the orchestrator's synthesis",
                   cli::ExactArgs(2));
  c->longHelp =
      "The orchestrator splits the task, delegates to specialist characters and finally posts a synthesis; all "
      "of it runs on the platform. Meanwhile the live events are shown on standard error (unless --no-stream) "
      "and the session is polled until the synthesis arrives or --wait-timeout passes. With "
      "--auto-approve-proposals, the orchestrator's proposals for new characters are approved up to "
      "--max-new-characters per task and the rest rejected.";
  struct flags {
    bool noStream = false, wait = true, autoApprove = false;
    std::chrono::nanoseconds waitTimeout = std::chrono::minutes(20);
    int64_t maxNew = 3;
  };
  auto f = std::make_shared<flags>();
  c->Flags().BoolVar(&f->noStream, "no-stream", "", false, "Do not show the live event stream");
  c->Flags().BoolVar(&f->wait, "wait", "", true, "Wait for the synthesis (--wait=false returns once submitted)");
  c->Flags().DurationVar(&f->waitTimeout, "wait-timeout", "", std::chrono::minutes(20),
                         "How long to wait for the synthesis");
  c->Flags().BoolVar(&f->autoApprove, "auto-approve-proposals", "", false,
                     "Approve the orchestrator's proposals for new characters (up to --max-new-characters)");
  c->Flags().IntVar(&f->maxNew, "max-new-characters", "", 3, "Most new characters approved per task");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    // Zero is allowed and, with auto-approval on, rejects every proposal that has an id.
    if (f->maxNew < 0) throw Error("--max-new-characters must be >= 0");
    std::shared_ptr<client::Client> cl = resolveClient(true);
    const std::string& session = args[0];
    // A context of this command's own, so that cancelling it ends the reader; the thread holds a
    // copy of it and of cl.
    Context ctx = base::RootContext().WithCancel();

    std::thread reader;
    if (!f->noStream) {
      reader = std::thread([cl, ctx] {
        try {
          cl->SubscribePlaygroundEvents(
              ctx, [](const client::PlaygroundEvent& ev) { renderPlaygroundEvent(ev.Event, ev.Data, ev.Raw); });
        } catch (const std::exception& e) {
          // An exception leaving a thread's function would terminate the process, so it ends here.
          // After cancellation an error is the expected way out of the stream and stays
          // unreported.
          if (!ctx.Done()) progress(fmt::format("playground: stream error: {}", e.what()));
        }
      });
      // Gives the subscription a moment to open before the task is submitted, so that its first
      // events are less likely to be missed.
      ctx.WaitFor(std::chrono::milliseconds(200));
    }

    std::string baseline;
    try {
      client::PlaygroundTaskStatus st = cl->GetPlaygroundTaskStatus(ctx, session);
      if (st.LastMessage) baseline = st.LastMessage->ID;
    } catch (const std::exception&) {
      // An empty baseline matches no message ID, which also suits a session that has no messages
      // yet.
      baseline.clear();
    }

    std::exception_ptr failure;
    client::JSONObject submitted;
    playgroundTaskResult result;
    try {
      submitted = cl->SubmitPlaygroundTask(ctx, session, args[1]);
      if (f->wait) result = waitForTaskResult(ctx, *cl, session, baseline, f->waitTimeout, f->autoApprove, f->maxNew);
    } catch (...) {
      // Held back until the reader is joined: destroying a joinable std::thread during unwinding
      // would terminate the process.
      failure = std::current_exception();
    }

    if (reader.joinable()) {
      // Leaves a short time for the last events to be shown. The cancel must then come before the
      // join, which would otherwise wait for as long as the stream stays open.
      ctx.WaitFor(std::chrono::milliseconds(250));
      ctx.Cancel();
      reader.join();
    }
    if (failure) std::rethrow_exception(failure);
    if (f->wait) {
      output::Print(result);
    } else {
      output::Print(submitted);
    }
  };
  return c;
}

}  // namespace

void addPlaygroundCommands(cli::Command& playground) {
  playground.AddCommands(newPlaygroundOrchestratorsCmd(), newPlaygroundSessionsCmd(), newPlaygroundMessagesCmd(),
                         newPlaygroundTaskCmd());
}

}  // namespace vux::cmd
