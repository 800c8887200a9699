// The character, connection, skill, chat, task and server-agent endpoints
// against a scripted server: request bodies with their given and omitted
// keys, escaped paths and queries, unwrapped replies, and the four tables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "client/scripted.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::Reply;

using characters = ScriptedPlatform;

// Renders a value through its own PrettyTable into a string, so that whole tables, trailing blanks
// included, can be compared.
template <class T>
std::string Table(const T& v) {
  std::ostringstream out;
  v.PrettyTable(out);
  return out.str();
}

// The update fields tell "not set" from "set to an empty or false value". A partial update depends
// on this: a key that is sent changes the stored value, and one that is left out does not mention
// it.
TEST_F(characters, GivenKeysAreSentExactlyWhenSet) {
  srv_.On("PUT", "/api/ai-characters/c1", Reply::JSON(200, "{}"));
  UpdateCharacterInput only;
  only.IsActive = false;
  c_.UpdateCharacter(ctx_, "c1", only);
  EXPECT_EQ(srv_.Last().body, R"({"is_active":false})");

  // An update with nothing set still sends an empty JSON object, not an empty body.
  c_.UpdateCharacter(ctx_, "c1", {});
  EXPECT_EQ(srv_.Last().body, "{}");

  // Empty texts and empty lists are sent because they were set. The key order comes from the type
  // and not from the assignments: memory_enabled is assigned last but is written before skills.
  UpdateCharacterInput empties;
  empties.Name = "";
  empties.ExpertiseAreas = std::vector<std::string>{};
  empties.Skills = std::vector<SkillRef>{};
  empties.MemoryEnabled = true;
  EXPECT_EQ(json::Marshal(empties), R"({"name":"","expertise_areas":[],"memory_enabled":true,"skills":[]})");

  // Here name is written although it is empty, and both false flags go out because they were set,
  // while Values assigned from {} leaves no key.
  CreateCharacterInput create;
  create.Name = "";
  create.Values = {};
  create.IsOrchestrator = false;
  create.AutoMintToken = false;
  // The enabled flag of a skill is written even when false. The config key appears only for the
  // skill that has one.
  create.Skills = {SkillRef{"web_search", true, {}}, SkillRef{"x", false, JSONObject{{"k", 1}}}};
  EXPECT_EQ(json::Marshal(create),
            R"({"name":"","skills":[{"name":"web_search","enabled":true},{"name":"x","enabled":false,)"
            R"("config":{"k":1}}],"is_orchestrator":false,"auto_mint_token":false})");
}

TEST_F(characters, ConnectionBodiesAndReplies) {
  // The route is registered with the plain path, while the recorded target below keeps the escaped
  // form. The slash in c/1 must go out as %2F, or the id would split into two path segments, and
  // the space as %20, not as a plus sign.
  srv_.On("PUT", "/api/ai-characters/c/1/connections/k 1",
          Reply::JSON(200, R"({"id":"k 1","character_id":"c/1","connection_type":"webhook","connection_name":"n",)"
                           R"("allowed_actions":null,"is_active":true,"access_token":"whsec-1"})"));
  // An empty list is a value of its own: it is sent as [] and so differs from leaving the field
  // unset.
  UpdateConnectionInput in;
  in.AllowedActions = std::vector<std::string>{};
  Connection got = c_.UpdateConnection(ctx_, "c/1", "k 1", in);
  EXPECT_EQ(srv_.Last().target, "/api/ai-characters/c%2F1/connections/k%201");
  EXPECT_EQ(srv_.Last().body, R"({"allowed_actions":[]})");
  // A null list in the reply is kept as "no value" and is written back as null, not as [].
  EXPECT_FALSE(got.AllowedActions.has_value());
  EXPECT_EQ(json::Marshal(got),
            R"({"id":"k 1","character_id":"c/1","connection_type":"webhook","connection_name":"n",)"
            R"("allowed_actions":null,"access_token":"whsec-1","is_active":true})");

  c_.UpdateConnection(ctx_, "c/1", "k 1", {});
  EXPECT_EQ(srv_.Last().body, "{}") << "unset keys are not sent";

  // Zero, false and the empty text are all sent once they are set.
  UpdateConnectionInput zero;
  zero.ResponseTimeoutMS = 0;
  zero.IsActive = false;
  zero.ConnectionName = "";
  EXPECT_EQ(json::Marshal(zero), R"({"connection_name":"","is_active":false,"response_timeout_ms":0})");

  // When creating, connection_name is written even though nothing was assigned to it; the other
  // unset fields are left out.
  CreateConnectionInput create;
  create.ConnectionType = "webhook";
  EXPECT_EQ(json::Marshal(create), R"({"connection_type":"webhook","connection_name":""})");

  // Test and rotation are POSTs without a body.
  srv_.On("POST", "/api/ai-characters/c/connections/k/test",
          Reply::JSON(200, R"({"ok":false,"connection_type":"webhook","status":500,"reason":"boom","timestamp":1767323045})"));
  // The HTTP reply is a 200, so the failed test with its inner status 500 comes back as an
  // ordinary result and does not throw.
  TestConnectionResult t = c_.TestConnection(ctx_, "c", "k");
  EXPECT_EQ(srv_.Last().body, "");
  // Without a body there must be no Content-Type header either.
  EXPECT_EQ(srv_.Last().Header("Content-Type"), "");
  EXPECT_EQ(json::Marshal(t), R"({"ok":false,"connection_type":"webhook","status":500,"reason":"boom","timestamp":1767323045})");
  srv_.On("POST", "/api/ai-characters/c/connections/k/rotate-secret",
          Reply::JSON(200, R"({"access_token":"whsec-2","connection":{"id":"k","updated_at":"t"}})"));
  EXPECT_EQ(c_.RotateConnectionSecret(ctx_, "c", "k").AccessToken, "whsec-2");
}

TEST_F(characters, SkillsChatAndTasks) {
  // An error field inside a 200 reply does not make the call throw; only the HTTP status decides
  // that.
  srv_.On("POST", "/api/ai-characters/c/skills/execute", Reply::JSON(200, R"({"error":"insufficient_scope"})"));
  // Missing input is sent as null and an empty object as {}, so the server can tell the two apart.
  c_.ExecuteSkill(ctx_, "c", ExecuteSkillRequest{"web_search", std::nullopt});
  EXPECT_EQ(srv_.Last().body, R"({"tool_name":"web_search","tool_input":null})");
  c_.ExecuteSkill(ctx_, "c", ExecuteSkillRequest{"web_search", JSONObject{}});
  EXPECT_EQ(srv_.Last().body, R"({"tool_name":"web_search","tool_input":{}})");

  // The model turn's parts come back byte for byte; a history goes out with
  // its function calls.
  srv_.On("POST", "/api/ai-characters/c/chat",
          Reply::JSON(200, R"({"response":"hi","is_safe":true,"response_parts":[{"text": "a",  "x":1.0}],)"
                           R"("requires_local_execution":true,"client_tool_calls":[{"name":"run_command","id":"t1",)"
                           R"("args":{"command":"ls"}}],"tokens_used":"7"})"));
  ChatRequest req;
  req.Message = "hello";
  ChatPart call;
  // The empty second member writes no key, so the function call goes out with just its name and
  // args.
  call.FunctionCall = GeminiFunctionCall{"run_command", "", JSONObject{{"command", "ls"}}};
  req.ChatHistory = {ChatMessage{"model", {call}}};
  // tokens_used is a strict integer here: the text "7" fails to decode, and the message names the
  // type and field. The request had already been sent by then, so its body can still be checked
  // below.
  EXPECT_EQ(ErrorOf([&] { c_.Chat(ctx_, "c", req); }),
            "decode response: json: cannot unmarshal string into Go struct field ChatResponse.tokens_used of type int64");
  EXPECT_EQ(srv_.Last().body,
            R"({"message":"hello","chat_history":[{"role":"model","parts":[{"functionCall":{"name":"run_command",)"
            R"("args":{"command":"ls"}}}]}]})");
  srv_.On("POST", "/api/ai-characters/c/chat",
          Reply::JSON(200, R"({"response":"hi","is_safe":true,"response_parts":[{"text": "a",  "x":1.0}],)"
                           R"("requires_local_execution":true,"client_tool_calls":[{"name":"run_command","id":"t1",)"
                           R"("args":{"command":"ls"}}]})"));
  // An empty history adds no chat_history key.
  ChatResponse resp = c_.Chat(ctx_, "c", ChatRequest{"hello", {}, {}});
  EXPECT_EQ(srv_.Last().body, R"({"message":"hello"})");
  // The parts keep their member order, but the extra spaces go and the number 1.0 comes back as 1.
  EXPECT_EQ(resp.ResponseParts.text, R"([{"text":"a","x":1}])") << "kept in order, compacted";
  ASSERT_EQ(resp.ClientToolCalls.size(), 1u);
  EXPECT_EQ(resp.ClientToolCalls[0].Args.at("command"), "ls");

  // Task lists: a null reply is an empty list; the deletion's reply is read.
  srv_.On("GET", "/api/ai-characters/c/scheduled-tasks", Reply::JSON(200, "null"));
  EXPECT_TRUE(c_.ListScheduledTasks(ctx_, "c").empty());
  srv_.On("DELETE", "/api/ai-characters/c/scheduled-tasks/t?1", Reply::JSON(200, R"({"status":"cancelled"})"));
  EXPECT_EQ(c_.CancelScheduledTask(ctx_, "c", "t?1").at("status"), "cancelled");
  // Unescaped, the question mark in the task id would start a query and cut the id short to "t".
  EXPECT_EQ(srv_.Last().target, "/api/ai-characters/c/scheduled-tasks/t%3F1");
}

TEST_F(characters, AgentsPollEscapeAndUnwrap) {
  srv_.On("GET", "/api/agents/commands",
          Reply::JSON(200, R"({"commands":[{"id":"cmd-1","capability":"dataset_query","input":{"q":1}}]})"));
  std::vector<AgentCommand> cmds = c_.PollAgentCommands(ctx_, "box-1", 50);
  // The agent name and the wait value travel in the query; 50 is passed on unchanged.
  EXPECT_EQ(srv_.Last().target, "/api/agents/commands?name=box-1&wait=50");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Capability, "dataset_query");

  // The slash belongs to the agent's name, so it has to be escaped to stay within one path
  // segment.
  srv_.On("DELETE", "/api/agents/a/b", Reply::JSON(200, "{}"));
  c_.RemoveAgent(ctx_, "a/b");
  EXPECT_EQ(srv_.Last().target, "/api/agents/a%2Fb");

  // Missing wrapper keys give empty results, not errors.
  srv_.On("GET", "/api/agents/commands", Reply::JSON(200, "{}"));
  EXPECT_TRUE(c_.PollAgentCommands(ctx_, "box-1", 0).empty());
  srv_.On("GET", "/api/agents", Reply::JSON(200, R"({"other":1})"));
  EXPECT_TRUE(c_.ListAgents(ctx_).empty());
  srv_.On("POST", "/api/agents/register", Reply::JSON(200, "{}"));
  // An empty capability list is sent as [] and not omitted. The reply lacks the wrapped agent,
  // which gives a default one with an empty name.
  EXPECT_EQ(c_.RegisterAgent(ctx_, "box", {}, "v1").Name, "");
  EXPECT_EQ(srv_.Last().body, R"({"name":"box","capabilities":[],"agent_version":"v1"})");

  srv_.On("POST", "/api/agents/commands/c1/result", Reply::JSON(200, "not json"));
  // The two empty members are left out of the body, so only status and error are sent.
  c_.PostAgentCommandResult(ctx_, "c1", AgentCommandResult{"failed", {}, "boom", ""});
  EXPECT_EQ(srv_.Last().body, R"({"status":"failed","error":"boom"})") << "the reply body is dropped";

  // A refused poll is an APIError (404: the registration is gone).
  srv_.On("GET", "/api/agents/commands", Reply::JSON(404, R"({"error":"agent not registered"})"));
  EXPECT_EQ(ErrorOf([&] { c_.PollAgentCommands(ctx_, "box-1", 50); }), "HTTP 404 agent not registered");
}

TEST_F(characters, Tables) {
  // The rows cover the odd cells: k22 has a url that is a number, which prints blank, and k3 has
  // neither allowed_actions nor connection_config, which prints (none) and a blank. An empty
  // action list also prints (none).
  Connections conns = json::Unmarshal<Connections>(R"([
    {"id":"k1","connection_name":"Ops hook","connection_type":"webhook","is_active":true,
     "allowed_actions":["chat","skill"],"connection_config":{"url":"https://example.com/h"}},
    {"id":"k22","connection_name":"n","connection_type":"webhook","is_active":false,"allowed_actions":[],
     "connection_config":{"url":42}},
    {"id":"k3","connection_name":"slack","connection_type":"slack","is_active":true}
  ])");
  // Each column is as wide as its longest cell plus two blanks; "chat,skill" has 10 characters, so
  // "(none)" is followed by 6 blanks. The last column is not padded, but a row with an empty last
  // cell keeps the padding of the cell before it.
  EXPECT_EQ(Table(conns),
            "ID   NAME      TYPE     ACTIVE  EVENTS      URL\n"
            "k1   Ops hook  webhook  yes     chat,skill  https://example.com/h\n"
            "k22  n         webhook  no      (none)      \n"
            "k3   slack     slack    yes     (none)      \n");

  // The second agent lacks most keys: a missing online reads as no, missing texts as blanks and a
  // missing count as 0.
  ServerAgents agents = json::Unmarshal<ServerAgents>(
      R"([{"id":"1","name":"box-1","status":"online","online":true,"agent_version":"v1.5.1",)"
      R"("last_seen_at":"2026-01-02T03:04:05Z","capability_count":3},{"id":"2","name":"b","status":"offline"}])");
  EXPECT_EQ(Table(agents),
            "NAME   STATUS   ONLINE  VERSION  LAST SEEN             CAPABILITIES\n"
            "box-1  online   yes     v1.5.1   2026-01-02T03:04:05Z  3\n"
            "b      offline  no                                     0\n");

  Characters chars = json::Unmarshal<Characters>(
      R"([{"id":"c1","name":"Ada","character_type":"text","is_active":true,"ai_model":"gemini-2.5-pro"},)"
      R"({"id":"c2","name":"Bo","is_active":false}])");
  EXPECT_EQ(Table(chars),
            "ID  NAME  TYPE  ACTIVE  MODEL\n"
            "c1  Ada   text  yes     gemini-2.5-pro\n"
            "c2  Bo          no      \n");

  // The DISPLAY column is read from the camel-case key displayName.
  Skills skills = json::Unmarshal<Skills>(
      R"([{"name":"web_search","displayName":"Web search","category":"research","description":"Searches"}])");
  EXPECT_EQ(Table(skills),
            "NAME        DISPLAY     CATEGORY  DESCRIPTION\n"
            "web_search  Web search  research  Searches\n");
}

}  // namespace
}  // namespace vux::client
