// The character endpoints: characters, their connections, the skill
// catalogue and a character's tools, direct skill runs, chat turns,
// scheduled tasks, and the server agents with their command long poll.
#include "client/characters.h"

#include "base/urlesc.h"
#include "client/client.h"

namespace vux::client {

namespace {

// The trailing slash matters: list and create use the path as it is, and the helpers below append
// an id straight to it.
constexpr const char* kCharacters = "/api/ai-characters/";


// Base of the per-character paths: id "c1" gives "/api/ai-characters/c1". The id is escaped as a
// single segment, so callers pass it raw and add further parts only after this call.
std::string characterPath(const std::string& characterID) { return kCharacters + escapeSegment(characterID); }

// Both ids are escaped separately and the slashes between them are added here: "c1" and "w2" give
// "/api/ai-characters/c1/connections/w2".
std::string connectionPath(const std::string& characterID, const std::string& connID) {
  return characterPath(characterID) + "/connections/" + escapeSegment(connID);
}

std::string taskPath(const std::string& characterID, const std::string& taskID) {
  return characterPath(characterID) + "/scheduled-tasks/" + escapeSegment(taskID);
}

// The member key of a reply object decoded into out; a reply without it (or
// one that is null) leaves out empty.
template <class T>
void unwrap(const json::Value& reply, const char* key, T& out) {
  // A reply that is not an object counts as one without the key: out stays as the caller built it
  // and nothing is thrown.
  if (!reply.is_object()) return;
  auto it = reply.find(key);
  if (it == reply.end()) return;
  // A member that is present but of the wrong shape does throw, with the conversion error wrapped
  // as "decode response". Callers can thus tell a malformed reply from an absent member.
  try {
    json::FromValue(*it, out);
  } catch (...) {
    throw Wrap(std::current_exception(), "decode response");
  }
}

// None of the three fields is marked to be omitted when empty, so the server receives all the keys
// even for an agent without capabilities.
struct RegisterAgentBody {
  std::string Name;
  std::vector<json::Value> Capabilities;
  std::string AgentVersion;
};
VUX_JSON_RECORD(RegisterAgentBody, json::Field("name", &RegisterAgentBody::Name),
                json::Field("capabilities", &RegisterAgentBody::Capabilities),
                json::Field("agent_version", &RegisterAgentBody::AgentVersion));

}  // namespace

// ---------------------------------------------------------------- tables

std::string joinComma(const std::optional<std::vector<std::string>>& actions) {
  // An absent list and an empty one print the same, although the record keeps them apart.
  if (!actions || actions->empty()) return "(none)";
  std::string out;
  for (const auto& a : *actions) {
    // The comma goes in front of an entry once there is text before it, so "a" and "b" give "a,b"
    // with nothing trailing.
    if (!out.empty()) out += ",";
    out += a;
  }
  return out;
}

namespace {
const char* yesNo(bool b) { return b ? "yes" : "no"; }
}  // namespace

void Characters::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("ID", "NAME", "TYPE", "ACTIVE", "MODEL");
  // Cells must stay in the order of the heading row above; a new column needs a change in both.
  for (const Character& c : *this) t.Row(c.ID, c.Name, c.CharacterType, yesNo(c.IsActive), c.AIModel);
  t.Flush();
}

void Connections::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("ID", "NAME", "TYPE", "ACTIVE", "EVENTS", "URL");
  for (const Connection& c : *this) {
    std::string url;
    // The configuration is free JSON, so "url" may be missing or hold another type. The type is
    // checked before the text is taken, and otherwise the cell stays blank.
    if (auto it = c.ConnectionConfig.find("url"); it != c.ConnectionConfig.end() && it->second.is_string()) {
      url = it->second.get<std::string>();
    }
    t.Row(c.ID, c.ConnectionName, c.ConnectionType, yesNo(c.IsActive), joinComma(c.AllowedActions), url);
  }
  t.Flush();
}

void Skills::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("NAME", "DISPLAY", "CATEGORY", "DESCRIPTION");
  for (const Skill& s : *this) t.Row(s.Name, s.DisplayName, s.Category, s.Description);
  t.Flush();
}

void ServerAgents::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("NAME", "STATUS", "ONLINE", "VERSION", "LAST SEEN", "CAPABILITIES");
  for (const ServerAgent& a : *this) {
    // STATUS and ONLINE come from two separate fields of the reply; neither is derived from the
    // other here.
    t.Row(a.Name, a.Status, yesNo(a.Online), a.AgentVersion, a.LastSeenAt, a.CapabilityCount);
  }
  t.Flush();
}

// ---------------------------------------------------------------- characters

Characters Client::ListCharacters(const Context& ctx) {
  Characters out;
  // Characters is both a vector and a Renderer. The cast hands Do the plain vector part, so the
  // JSON array is decoded straight into out.
  Do(ctx, "GET", kCharacters, static_cast<std::vector<Character>*>(&out));
  return out;
}

// Returns the free JSON object rather than a Character, so fields which that record does not name
// still reach the caller.
JSONObject Client::GetCharacter(const Context& ctx, const std::string& characterID) {
  JSONObject out;
  Do(ctx, "GET", characterPath(characterID), &out);
  return out;
}

JSONObject Client::CreateCharacter(const Context& ctx, const CreateCharacterInput& in) {
  JSONObject out;
  Do(ctx, "POST", kCharacters, in, &out);
  return out;
}

// Although this is a PUT, unset optionals are left out of the body: IsActive set to false is sent,
// an unset Name is not. CoreMemory is not optional, so an empty one is left out too and cannot be
// used to clear the stored memory.
JSONObject Client::UpdateCharacter(const Context& ctx, const std::string& characterID,
                                   const UpdateCharacterInput& in) {
  JSONObject out;
  Do(ctx, "PUT", characterPath(characterID), in, &out);
  return out;
}

void Client::DeleteCharacter(const Context& ctx, const std::string& characterID) {
  Do(ctx, "DELETE", characterPath(characterID));
}

Skills Client::GetAvailableSkills(const Context& ctx) {
  Skills out;
  // kCharacters is a char pointer, and two of those cannot be joined with +, hence the std::string
  // around it.
  Do(ctx, "GET", std::string(kCharacters) + "skills/available", static_cast<std::vector<Skill>*>(&out));
  return out;
}

CharacterTools Client::GetCharacterTools(const Context& ctx, const std::string& characterID) {
  CharacterTools out;
  Do(ctx, "GET", characterPath(characterID) + "/skills/tools", &out);
  return out;
}

JSONObject Client::ExecuteSkill(const Context& ctx, const std::string& characterID, const ExecuteSkillRequest& in) {
  JSONObject out;
  Do(ctx, "POST", characterPath(characterID) + "/skills/execute", in, &out);
  return out;
}

// Unlike the other calls here, this one marshals the request itself, because the size-limited call
// takes a finished body and a decoder. The decoder is given the address of the local out, which is
// returned after the call has filled it.
ChatResponse Client::Chat(const Context& ctx, const std::string& characterID, const ChatRequest& in) {
  ChatResponse out;
  // A model's reply, inline media included, is held to 32 MiB.
  DoRawLimited(ctx, "POST", characterPath(characterID) + "/chat", json::Marshal(in), decoderFor(&out), 32 << 20);
  return out;
}

// ---------------------------------------------------------------- connections

Connections Client::ListConnections(const Context& ctx, const std::string& characterID) {
  Connections out;
  Do(ctx, "GET", characterPath(characterID) + "/connections", static_cast<std::vector<Connection>*>(&out));
  return out;
}

Connection Client::CreateConnection(const Context& ctx, const std::string& characterID,
                                    const CreateConnectionInput& in) {
  Connection out;
  Do(ctx, "POST", characterPath(characterID) + "/connections", in, &out);
  return out;
}

// Follows the same rule as UpdateCharacter: an AllowedActions that holds an empty list is sent,
// while an unset one is left out.
Connection Client::UpdateConnection(const Context& ctx, const std::string& characterID, const std::string& connID,
                                    const UpdateConnectionInput& in) {
  Connection out;
  Do(ctx, "PUT", connectionPath(characterID, connID), in, &out);
  return out;
}

void Client::DeleteConnection(const Context& ctx, const std::string& characterID, const std::string& connID) {
  Do(ctx, "DELETE", connectionPath(characterID, connID));
}

TestConnectionResult Client::TestConnection(const Context& ctx, const std::string& characterID,
                                            const std::string& connID) {
  TestConnectionResult out;
  // The pointer is where the reply goes, not a request body; this POST passes no body.
  Do(ctx, "POST", connectionPath(characterID, connID) + "/test", &out);
  return out;
}

// The new signing secret comes back in the result's AccessToken, so a caller that drops the result
// loses the value this call delivered.
RotateSecretResult Client::RotateConnectionSecret(const Context& ctx, const std::string& characterID,
                                                  const std::string& connID) {
  RotateSecretResult out;
  Do(ctx, "POST", connectionPath(characterID, connID) + "/rotate-secret", &out);
  return out;
}

// ---------------------------------------------------------------- scheduled tasks

std::vector<JSONObject> Client::ListScheduledTasks(const Context& ctx, const std::string& characterID) {
  std::vector<JSONObject> out;
  Do(ctx, "GET", characterPath(characterID) + "/scheduled-tasks", &out);
  return out;
}

// The task is passed on as the caller built it; no field is checked or added here.
JSONObject Client::CreateScheduledTask(const Context& ctx, const std::string& characterID, const JSONObject& task) {
  JSONObject out;
  Do(ctx, "POST", characterPath(characterID) + "/scheduled-tasks", task, &out);
  return out;
}

JSONObject Client::UpdateScheduledTask(const Context& ctx, const std::string& characterID, const std::string& taskID,
                                       const JSONObject& changes) {
  JSONObject out;
  Do(ctx, "PUT", taskPath(characterID, taskID), changes, &out);
  return out;
}

// Unlike the other DELETE calls here, this one decodes the reply and returns it as a JSON object.
JSONObject Client::CancelScheduledTask(const Context& ctx, const std::string& characterID, const std::string& taskID) {
  JSONObject out;
  Do(ctx, "DELETE", taskPath(characterID, taskID), &out);
  return out;
}

// ---------------------------------------------------------------- server agents

ServerAgent Client::RegisterAgent(const Context& ctx, const std::string& name,
                                  const std::vector<json::Value>& capabilities, const std::string& agentVersion) {
  // The record sits under "agent" in the reply, so it is decoded in two steps. If that key is
  // missing, the caller gets a default ServerAgent with an empty ID and no exception.
  json::Value reply;
  Do(ctx, "POST", "/api/agents/register", RegisterAgentBody{name, capabilities, agentVersion}, &reply);
  ServerAgent out;
  unwrap(reply, "agent", out);
  return out;
}

// Asks for the commands waiting for the named agent through the long-poll call. waitSeconds is
// sent unchecked, so 30 becomes wait=30. An empty result means an empty list or a reply without
// "commands"; the two look alike to the caller.
std::vector<AgentCommand> Client::PollAgentCommands(const Context& ctx, const std::string& name,
                                                    int64_t waitSeconds) {
  base::url::Values q;
  q.Set("name", name);
  q.Set("wait", std::to_string(waitSeconds));
  json::Value reply;
  DoLongPollQuery(ctx, "/api/agents/commands", &q, &reply);
  std::vector<AgentCommand> out;
  unwrap(reply, "commands", out);
  return out;
}

// commandID is the ID of an AgentCommand obtained from PollAgentCommands; it ties the result to
// that command.
void Client::PostAgentCommandResult(const Context& ctx, const std::string& commandID,
                                    const AgentCommandResult& result) {
  DoBody(ctx, "POST", "/api/agents/commands/" + escapeSegment(commandID) + "/result", result);
}

ServerAgents Client::ListAgents(const Context& ctx) {
  json::Value reply;
  Do(ctx, "GET", "/api/agents", &reply);
  ServerAgents out;
  // The cast makes unwrap work on the plain vector type, as in ListCharacters, but by reference
  // because unwrap takes one.
  unwrap(reply, "agents", static_cast<std::vector<ServerAgent>&>(out));
  return out;
}

// Agents are addressed by name, not by ID, so the name is escaped like any other path segment.
void Client::RemoveAgent(const Context& ctx, const std::string& name) { Do(ctx, "DELETE", "/api/agents/" + escapeSegment(name)); }

}  // namespace vux::client
