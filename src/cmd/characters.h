// The characters group (characters, scheduled tasks, webhook connections and
// skills) and the playground group: the commands and what they share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/cli.h"
#include "client/client.h"

namespace vux::cmd {

// What a deletion prints: {"id": <id>, "status": "deleted"}.
struct deletedResult {
  std::string ID;
  std::string Status = "deleted";
};
VUX_JSON_RECORD(deletedResult, json::Field("id", &deletedResult::ID), json::Field("status", &deletedResult::Status));

// ---- shared flag values (characters.cpp)

// A three-state boolean flag: set tells whether the user gave it. It always
// takes a value ("--active false" or "--active=false"); after lower-casing
// 1, t, true, y, yes are true and 0, f, false, n, no are false.
struct boolFlag {
  bool set = false;
  bool value = false;
  std::optional<bool> get() const { return set ? std::optional<bool>(value) : std::nullopt; }
};

// Parses a boolFlag text; throws "invalid bool %q (use true|false)".
bool parseBoolFlag(std::string_view text);
// Registers a boolFlag on a flag set (type word "bool", no default).
cli::Flag& boolFlagVar(cli::FlagSet& flags, boolFlag* v, std::string_view name, std::string_view usage);

// Splits at ",", trims every piece and drops the empty ones. An empty text
// gives none; a text of only commas and blanks gives an empty list.
std::optional<std::vector<std::string>> parseCSV(const std::string& text);

// The contents of a .md or .txt system-instruction file of at most 256 KiB.
std::string loadSystemInstructionFile(const std::string& path);
inline constexpr int64_t kMaxSystemInstructionBytes = 262144;
// The most read of a JSON document the user names (--from-file,
// --input-file, an evaluation suite): only regular files are read.
inline constexpr size_t kMaxJSONFileBytes = 16 << 20;
// The most read of a chat history file.
inline constexpr size_t kMaxHistoryBytes = 64 << 20;
// The most written of one media file a chat reply points to (512 MiB).
inline constexpr int64_t kMaxChatMediaBytes = int64_t{512} << 20;

// One JSON object read from text: none for the literal null; errors carry
// the context ("<context>: <cause>").
std::optional<client::JSONObject> parseJSONObject(const std::string& text, std::string_view context);

// The JSON object of a --from-file body; none for an empty path.
std::optional<client::JSONObject> loadFromFile(const std::string& path);

// The values of the shared character flags of create and update.
struct characterFlags {
  std::string name, characterType, communicationStyle, systemInstruction, systemInstructionFile, aiModel,
      aiImageModel, fromFile, expertise, vals, quirks, objectives, goals, skills, scopes;
  boolFlag memoryEnabled, isActive, isOrchestrator;
};
void registerCharacterFlags(cli::Command& command, characterFlags& flags);

// ---- webhooks (characters_webhooks.cpp)

// https with any host, or http to a loopback address or "localhost".
void validateOutboundWebhookURL(const std::string& url);
// The "auth" object of a webhook configuration: {"type":"none"},
// {"type":"bearer","token"} or {"type":"header","header_name","header_value"}.
client::JSONObject buildAuthConfig(const std::string& kind, const std::string& bearerToken,
                                   const std::string& headerName, const std::string& headerValue);
// Event families from a comma-separated text (trimmed, empties dropped).
std::vector<std::string> parseEvents(const std::string& text);

// ---- skills (characters_skills.cpp)

// The tool input of --input or --input-file ("-" reads standard input): an
// object, or none for the JSON literal null.
std::optional<client::JSONObject> readSkillInput(const std::string& inline_, const std::string& file);

// A command with its usage line, help line and argument rule (none: any).
std::unique_ptr<cli::Command> newCommand(const char* use, const char* shortHelp, cli::ArgsFn args = nullptr);

// ---- constructors, in the order of the groups
void addCharactersCommands(cli::Command& characters);
std::unique_ptr<cli::Command> newCharactersListCmd();
std::unique_ptr<cli::Command> newCharactersGetCmd();
std::unique_ptr<cli::Command> newCharactersCreateCmd();
std::unique_ptr<cli::Command> newCharactersUpdateCmd();
std::unique_ptr<cli::Command> newCharactersDeleteCmd();
std::unique_ptr<cli::Command> newCharactersWebhooksCmd();
std::unique_ptr<cli::Command> newCharactersTasksCmd();
std::unique_ptr<cli::Command> newCharactersSkillsCmd();
std::unique_ptr<cli::Command> newCharactersChatCmd();
std::unique_ptr<cli::Command> newCharactersEvalCmd();

// ---- chat (characters_chat.cpp)

// The history file: none for an empty path, a missing or empty file.
std::vector<client::ChatMessage> loadHistory(const std::string& path);
// Rewrites the history file (two-space JSON) by temp file and rename; a new
// file gets mode 0600.
void saveHistory(const std::string& path, const std::vector<client::ChatMessage>& messages);
// Runs one local skill call under the approval rules; every problem comes
// back as an {"error": ...} result.
json::Value executeLocalSkill(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& name,
                              const json::Value& args, bool autoApprove, bool allowOutside);
// Saves the HTML of every render_html call of a reply.
void handleRenderHTMLToolCalls(const std::vector<client::ToolCall>& calls, const std::string& output, bool open);
void openInBrowser(const std::string& path);

// ---- playground (playground.cpp)
void addPlaygroundCommands(cli::Command& playground);

// The task command's result.
struct playgroundTaskResult {
  std::string Status;     // status: "completed"
  std::string SessionID;  // session_id
  std::string MessageID;  // message_id: the synthesis message
  std::string Result;     // result: the synthesis text
};
VUX_JSON_RECORD(playgroundTaskResult, json::Field("status", &playgroundTaskResult::Status),
                json::Field("session_id", &playgroundTaskResult::SessionID),
                json::Field("message_id", &playgroundTaskResult::MessageID),
                json::Field("result", &playgroundTaskResult::Result));

// The unit of the task poll: the first wait is 2 units, each next one a unit
// longer up to 8 (tests shorten it).
extern std::chrono::milliseconds playgroundPollUnit;

// Polls the session until a synthesis other than baselineID is its last
// message or the wait limit passes; with autoApprove, pending proposals are
// approved up to cap (and the rest rejected) on every pass.
playgroundTaskResult waitForTaskResult(const Context& ctx, client::Client& c, const std::string& sessionID,
                                       const std::string& baselineID, std::chrono::nanoseconds waitLimit,
                                       bool autoApprove, int64_t cap);

// Approves pending proposals while approvedSoFar plus this call's approvals
// stay below cap and rejects the rest. pending is an object whose
// "proposals" member lists them. Returns whether every call succeeded, and
// the approvals made.
std::pair<bool, int64_t> resolveProposalsAuto(const Context& ctx, client::Client& c, const json::Value& pending,
                                              int64_t cap, int64_t approvedSoFar);

// One progress line for a Playground event: "[HH:MM:SS] name — detail".
void renderPlaygroundEvent(const std::string& event, const client::JSONObject& data, const std::string& raw);

}  // namespace vux::cmd
