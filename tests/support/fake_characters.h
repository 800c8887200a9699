// The AI-character side of the fake platform: characters and their
// connections, skills and scheduled tasks, the server agents, and the
// Playground with its live event stream. Reached through
// FakePlatform::Characters(); the routes share the platform's token check.
//
// Playground tasks run on a script: a submitted task adds the session's
// task proposals as pending and, when a synthesis is set, posts it as the
// session's last message at the n-th task-status read after the
// submission. The event stream (GET /api/sse) answers what SetEventStream
// gives, by default an empty stream that stays open.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_platform.h"
#include "support/fake_platform_internal.h"

namespace vux::testsupport {

// One scripted answer of the server agents' long poll.
struct FakePoll {
  std::vector<vux::json::Value> commands;  // the reply's "commands"
  int status = 200;                        // 400 and above: {"error": ...}
  int delay_ms = 0;                        // wait before answering
};

class FakeCharacters {
 public:
  FakeCharacters();
  ~FakeCharacters();
  FakeCharacters(const FakeCharacters&) = delete;
  FakeCharacters& operator=(const FakeCharacters&) = delete;

  // Installs the routes (FakePlatform does this).
  void Install(const fakeplatform::RouteAdder& add);

  // ---- characters ("is_active" is filled in as true when missing)
  void AddCharacter(vux::json::Value character);
  std::optional<vux::json::Value> Character(const std::string& id) const;
  // A connection of a character; created ones get "conn-N" and a signing
  // secret "whsec-N".
  void AddConnection(const std::string& characterID, vux::json::Value connection);
  std::optional<vux::json::Value> Connection(const std::string& characterID, const std::string& connID) const;
  // The reply of GET /api/ai-characters/skills/available.
  void SetAvailableSkills(vux::json::Value skills);
  // The reply of POST .../skills/execute; null (the default) echoes the
  // request as {"tool": name, "input": input, "ok": true}.
  void SetExecuteReply(vux::json::Value reply);
  // A character's tasks, newest first.
  std::vector<vux::json::Value> Tasks(const std::string& characterID) const;

  // ---- server agents
  void AddAgent(vux::json::Value agent);
  // The registrations received so far (POST /api/agents/register bodies).
  std::vector<vux::json::Value> Registrations() const;

  // The long poll (GET /api/agents/commands) answers its script in order.
  // While the script is empty a poll waits for a queued answer up to its
  // own "wait" seconds, at most the hold cap, then answers no commands.
  // Only the script entries are used up; results are always accepted
  // unless a result status is set.
  void QueuePoll(FakePoll poll);
  // One answer carrying these commands ({"id", "capability", "input"[,
  // "expires_at"]}).
  void QueueCommands(std::vector<vux::json::Value> commands);
  // The longest an empty-script poll is held (default 1 s).
  void SetPollHoldCap(std::chrono::milliseconds cap);
  // POST .../commands/{id}/result answers this status (0 or 200: accepted).
  void SetResultStatus(int status);
  // The results posted so far: {"id": command id, "body": posted JSON}.
  std::vector<vux::json::Value> AgentResults() const;
  // Waits until at least n results have arrived; false on time-out.
  bool WaitForAgentResults(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Polls answered so far (script entries and holds alike).
  size_t Polls() const;

  // ---- Playground
  void AddOrchestrator(vux::json::Value orchestrator);
  void AddSession(vux::json::Value session);
  // A message of a session; "metadata": {"is_synthesis": true} marks a
  // synthesis.
  void AddMessage(const std::string& sessionID, vux::json::Value message);
  // Pending proposals ({"id", "proposed_name"}) added on each submission.
  void SetTaskProposals(const std::string& sessionID, std::vector<vux::json::Value> proposals);
  // After a submission, the synthesis text is posted at the n-th task-status
  // read (n >= 1).
  void SetSynthesis(const std::string& sessionID, std::string text, int afterStatusReads);
  // Approving or rejecting this proposal answers the status (0 clears).
  void FailProposal(const std::string& proposalID, int status);
  // A proposal with its "status" (pending, approved, rejected) and
  // "reason".
  std::optional<vux::json::Value> Proposal(const std::string& id) const;
  // The reply of GET /api/sse once the token is accepted.
  void SetEventStream(Reply reply);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vux::testsupport
