// The records of the user's AI characters on the platform and of what hangs
// off them: connections (outgoing webhooks with a signing secret), the
// platform's skill catalogue and a character's tools, one direct skill run,
// chat turns with tool calls, scheduled tasks (free JSON objects) and the
// server agents that let a character reach a machine. The endpoint methods
// are members of Client (client.h); four list types draw themselves as
// tables for --pretty.
//
// "opt" below: left out when empty. "given": a std::optional that is sent
// whenever it holds a value (also "", false, 0 or an empty list) and left
// out otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/library.h"
#include "output/output.h"

namespace vux::client {

// ---------------------------------------------------------------- characters

struct Character {
  std::string ID;                  // id
  std::string Name;                // name
  std::string UserID;              // user_id, opt
  std::string CharacterType;       // character_type, opt
  bool IsActive = false;           // is_active
  std::string AvatarThumbnailURL;  // avatar_thumbnail_url, opt
  std::string AIModel;             // ai_model, opt
  std::string AIImageModel;        // ai_image_model, opt
  std::string CreatedAt;           // created_at, opt
};

// The table shows ID, NAME, TYPE, ACTIVE, MODEL.
struct Characters : std::vector<Character>, output::Renderer {
  using std::vector<Character>::vector;
  void PrettyTable(std::ostream& w) const override;
};

struct SkillRef {
  std::string Name;   // name
  bool Enabled = false;  // enabled
  JSONObject Config;  // config, opt
};

struct CreateCharacterInput {
  std::string Name;                         // name, always
  std::string CharacterType;                // character_type, opt
  std::string CommunicationStyle;           // communication_style, opt
  std::string SystemInstruction;            // system_instruction, opt
  std::vector<std::string> ExpertiseAreas;  // expertise_areas, opt
  std::vector<std::string> Values;          // values, opt
  std::vector<std::string> Quirks;          // quirks, opt
  std::vector<std::string> Objectives;      // objectives, opt
  std::vector<std::string> Goals;           // goals, opt
  std::optional<bool> MemoryEnabled;        // memory_enabled, given
  JSONObject CoreMemory;                    // core_memory, opt
  std::vector<SkillRef> Skills;             // skills, opt
  std::string AIModel;                      // ai_model, opt
  std::string AIImageModel;                 // ai_image_model, opt
  std::optional<bool> IsOrchestrator;       // is_orchestrator, given
  std::vector<std::string> Scopes;          // scopes, opt
  std::optional<bool> AutoMintToken;        // auto_mint_token, given
};

// Only what the caller sets is sent.
struct UpdateCharacterInput {
  std::optional<std::string> Name;                         // name, given
  std::optional<std::string> CharacterType;                // character_type, given
  std::optional<std::string> CommunicationStyle;           // communication_style, given
  std::optional<std::string> SystemInstruction;            // system_instruction, given
  std::optional<std::vector<std::string>> ExpertiseAreas;  // expertise_areas, given
  std::optional<std::vector<std::string>> Values;          // values, given
  std::optional<std::vector<std::string>> Quirks;          // quirks, given
  std::optional<std::vector<std::string>> Objectives;      // objectives, given
  std::optional<std::vector<std::string>> Goals;           // goals, given
  std::optional<bool> MemoryEnabled;                       // memory_enabled, given
  JSONObject CoreMemory;                                   // core_memory, opt
  std::optional<std::vector<SkillRef>> Skills;             // skills, given
  std::optional<std::string> AIModel;                      // ai_model, given
  std::optional<std::string> AIImageModel;                 // ai_image_model, given
  std::optional<bool> IsActive;                            // is_active, given
  std::optional<bool> IsOrchestrator;                      // is_orchestrator, given
  std::optional<std::vector<std::string>> Scopes;          // scopes, given
};

// ---------------------------------------------------------------- connections

struct Connection {
  std::string ID;                                         // id
  std::string CharacterID;                                // character_id
  std::string UserID;                                     // user_id, opt
  std::string ConnectionType;                             // connection_type
  std::string ConnectionName;                             // connection_name
  JSONObject ConnectionConfig;                            // connection_config, opt; a webhook's "url" and "auth"
  std::optional<std::vector<std::string>> AllowedActions; // allowed_actions, null when absent
  std::string AutonomyLevel;                              // autonomy_level, opt
  std::string OutputFormat;                               // output_format, opt
  int64_t ResponseTimeoutMS = 0;                          // response_timeout_ms, opt
  std::string AccessLevel;                                // access_level, opt
  std::string AccessToken;                                // access_token, opt: the signing secret
  bool IsActive = false;                                  // is_active
  std::string LastUsedAt;                                 // last_used_at, opt
  int64_t ErrorCount = 0;                                 // error_count, opt
  std::string LastError;                                  // last_error, opt
  std::string CreatedAt;                                  // created_at, opt
  std::string UpdatedAt;                                  // updated_at, opt
};

// The table shows ID, NAME, TYPE, ACTIVE, EVENTS (the allowed actions joined
// by ",", "(none)" when there are none) and URL (the configuration's "url"
// when it is a text).
struct Connections : std::vector<Connection>, output::Renderer {
  using std::vector<Connection>::vector;
  void PrettyTable(std::ostream& w) const override;
};

struct CreateConnectionInput {
  std::string ConnectionType;               // connection_type, always
  std::string ConnectionName;               // connection_name, always
  JSONObject ConnectionConfig;              // connection_config, opt
  std::vector<std::string> AllowedActions;  // allowed_actions, opt
  std::string AutonomyLevel;                // autonomy_level, opt
  std::string OutputFormat;                 // output_format, opt
  int64_t ResponseTimeoutMS = 0;            // response_timeout_ms, opt
  std::string AccessLevel;                  // access_level, opt
};

struct UpdateConnectionInput {
  std::optional<std::string> ConnectionName;               // connection_name, given
  JSONObject ConnectionConfig;                             // connection_config, opt
  std::optional<std::vector<std::string>> AllowedActions;  // allowed_actions, given
  std::optional<bool> IsActive;                            // is_active, given
  std::optional<int64_t> ResponseTimeoutMS;                // response_timeout_ms, given
};

// The outcome of a synthetic connection.test delivery.
struct TestConnectionResult {
  bool OK = false;             // ok
  std::string ConnectionType;  // connection_type
  std::string URL;             // url, opt
  int64_t Status = 0;          // status, opt: the receiver's HTTP status
  std::string Reason;          // reason, opt
  int64_t DurationMS = 0;      // duration_ms, opt
  int64_t Timestamp = 0;       // timestamp, opt
  std::string Signature;       // signature, opt
  std::string ResponseBody;    // response_body, opt
};

struct RotatedConnection {
  std::string ID;         // id
  std::string UpdatedAt;  // updated_at
};

struct RotateSecretResult {
  std::string AccessToken;       // access_token: the new signing secret
  RotatedConnection Connection;  // connection
};

// ---------------------------------------------------------------- skills and chat

struct Skill {
  std::string Name;                         // name
  std::string DisplayName;                  // displayName, opt
  std::string Description;                  // description, opt
  std::string Category;                     // category, opt
  std::vector<std::string> RequiredGrants;  // requiredGrants, opt
  JSONObject DefaultConfig;                 // defaultConfig, opt
};

// The table shows NAME, DISPLAY, CATEGORY, DESCRIPTION.
struct Skills : std::vector<Skill>, output::Renderer {
  using std::vector<Skill>::vector;
  void PrettyTable(std::ostream& w) const override;
};

struct CharacterTools {
  std::string CharacterID;                      // character_id
  std::string CharacterName;                    // character_name
  std::optional<std::vector<JSONObject>> Tools;  // tools, null when absent
};

struct ExecuteSkillRequest {
  std::string ToolName;                 // tool_name
  std::optional<JSONObject> ToolInput;  // tool_input, null when none
};

struct GeminiFunctionCall {
  std::string Name;  // name
  std::string ID;    // id, opt
  JSONObject Args;   // args
};

struct GeminiFunctionResponse {
  std::string Name;     // name
  std::string ID;       // id, opt
  JSONObject Response;  // response
};

struct ChatPart {
  std::string Text;                                         // text, opt
  std::string ThoughtSignature;                             // thoughtSignature, opt
  std::optional<GeminiFunctionCall> FunctionCall;           // functionCall, opt
  std::optional<GeminiFunctionResponse> FunctionResponse;   // functionResponse, opt
  JSONObject InlineData;                                    // inlineData, opt
};

struct ChatMessage {
  std::string Role;             // role
  std::vector<ChatPart> Parts;  // parts
};

struct ChatRequest {
  std::string Message;                   // message
  std::vector<ChatMessage> ChatHistory;  // chat_history, opt
  std::vector<JSONObject> ClientTools;   // client_tools, opt: the local tools offered for this turn
};

struct MediaURL {
  std::string Type;  // type, opt
  std::string URL;   // url, opt
};

struct ToolCall {
  std::string Name;   // name, opt
  std::string ID;     // id, opt
  JSONObject Input;   // input, opt
  JSONObject Args;    // args, opt
  JSONObject Output;  // output, opt
  std::string Error;  // error, opt
};

struct ToolResult {
  std::string Name;     // name
  std::string ID;       // id, opt
  JSONObject Args;      // args, opt
  JSONObject Response;  // response
};

struct ChatResponse {
  std::string Response;                      // response
  std::string ContentType;                   // content_type, opt
  std::vector<MediaURL> MediaURLs;           // media_urls, opt
  std::vector<ToolCall> ToolCalls;           // tool_calls, opt: tools the platform ran
  bool IsSafe = false;                       // is_safe
  std::string InteractionID;                 // interaction_id, opt
  int64_t TokensUsed = 0;                    // tokens_used, opt
  json::RawMessage ResponseParts;            // response_parts, opt, kept byte for byte
  bool RequiresLocalExecution = false;       // requires_local_execution, opt
  std::vector<ToolCall> ClientToolCalls;     // client_tool_calls, opt: calls to run locally
  std::vector<ToolResult> ServerToolResults; // server_tool_results, opt
};

// ---------------------------------------------------------------- server agents

struct ServerAgent {
  std::string ID;             // id
  std::string Name;           // name
  std::string Status;         // status
  std::string AgentVersion;   // agent_version, opt
  std::string LastSeenAt;     // last_seen_at, opt
  std::string CreatedAt;      // created_at, opt
  bool Online = false;        // online
  int64_t CapabilityCount = 0;  // capability_count, opt
};

// The table shows NAME, STATUS, ONLINE, VERSION, LAST SEEN, CAPABILITIES.
struct ServerAgents : std::vector<ServerAgent>, output::Renderer {
  using std::vector<ServerAgent>::vector;
  void PrettyTable(std::ostream& w) const override;
};

// One command a character sent to an agent.
struct AgentCommand {
  std::string ID;          // id
  std::string Capability;  // capability: "dataset_query" or a custom skill's name
  JSONObject Input;        // input
  std::string ExpiresAt;   // expires_at, opt (RFC 3339)
};

struct AgentCommandResult {
  std::string Status;     // status: "completed" or "failed"
  JSONObject Result;      // result, opt
  std::string Error;      // error, opt
  std::string AgentName;  // agent_name, opt
};

// ---------------------------------------------------------------- helpers

// The allowed actions joined by "," without blanks, "(none)" when empty.
std::string joinComma(const std::optional<std::vector<std::string>>& actions);

// ---------------------------------------------------------------- JSON forms

VUX_JSON_RECORD(Character, json::Field("id", &Character::ID), json::Field("name", &Character::Name),
                json::Field("user_id", &Character::UserID, json::kOmitEmpty),
                json::Field("character_type", &Character::CharacterType, json::kOmitEmpty),
                json::Field("is_active", &Character::IsActive),
                json::Field("avatar_thumbnail_url", &Character::AvatarThumbnailURL, json::kOmitEmpty),
                json::Field("ai_model", &Character::AIModel, json::kOmitEmpty),
                json::Field("ai_image_model", &Character::AIImageModel, json::kOmitEmpty),
                json::Field("created_at", &Character::CreatedAt, json::kOmitEmpty));

VUX_JSON_RECORD(SkillRef, json::Field("name", &SkillRef::Name), json::Field("enabled", &SkillRef::Enabled),
                json::Field("config", &SkillRef::Config, json::kOmitEmpty));

VUX_JSON_RECORD(CreateCharacterInput, json::Field("name", &CreateCharacterInput::Name),
                json::Field("character_type", &CreateCharacterInput::CharacterType, json::kOmitEmpty),
                json::Field("communication_style", &CreateCharacterInput::CommunicationStyle, json::kOmitEmpty),
                json::Field("system_instruction", &CreateCharacterInput::SystemInstruction, json::kOmitEmpty),
                json::Field("expertise_areas", &CreateCharacterInput::ExpertiseAreas, json::kOmitEmpty),
                json::Field("values", &CreateCharacterInput::Values, json::kOmitEmpty),
                json::Field("quirks", &CreateCharacterInput::Quirks, json::kOmitEmpty),
                json::Field("objectives", &CreateCharacterInput::Objectives, json::kOmitEmpty),
                json::Field("goals", &CreateCharacterInput::Goals, json::kOmitEmpty),
                json::Field("memory_enabled", &CreateCharacterInput::MemoryEnabled, json::kOmitEmpty),
                json::Field("core_memory", &CreateCharacterInput::CoreMemory, json::kOmitEmpty),
                json::Field("skills", &CreateCharacterInput::Skills, json::kOmitEmpty),
                json::Field("ai_model", &CreateCharacterInput::AIModel, json::kOmitEmpty),
                json::Field("ai_image_model", &CreateCharacterInput::AIImageModel, json::kOmitEmpty),
                json::Field("is_orchestrator", &CreateCharacterInput::IsOrchestrator, json::kOmitEmpty),
                json::Field("scopes", &CreateCharacterInput::Scopes, json::kOmitEmpty),
                json::Field("auto_mint_token", &CreateCharacterInput::AutoMintToken, json::kOmitEmpty));

VUX_JSON_RECORD(UpdateCharacterInput, json::Field("name", &UpdateCharacterInput::Name, json::kOmitEmpty),
                json::Field("character_type", &UpdateCharacterInput::CharacterType, json::kOmitEmpty),
                json::Field("communication_style", &UpdateCharacterInput::CommunicationStyle, json::kOmitEmpty),
                json::Field("system_instruction", &UpdateCharacterInput::SystemInstruction, json::kOmitEmpty),
                json::Field("expertise_areas", &UpdateCharacterInput::ExpertiseAreas, json::kOmitEmpty),
                json::Field("values", &UpdateCharacterInput::Values, json::kOmitEmpty),
                json::Field("quirks", &UpdateCharacterInput::Quirks, json::kOmitEmpty),
                json::Field("objectives", &UpdateCharacterInput::Objectives, json::kOmitEmpty),
                json::Field("goals", &UpdateCharacterInput::Goals, json::kOmitEmpty),
                json::Field("memory_enabled", &UpdateCharacterInput::MemoryEnabled, json::kOmitEmpty),
                json::Field("core_memory", &UpdateCharacterInput::CoreMemory, json::kOmitEmpty),
                json::Field("skills", &UpdateCharacterInput::Skills, json::kOmitEmpty),
                json::Field("ai_model", &UpdateCharacterInput::AIModel, json::kOmitEmpty),
                json::Field("ai_image_model", &UpdateCharacterInput::AIImageModel, json::kOmitEmpty),
                json::Field("is_active", &UpdateCharacterInput::IsActive, json::kOmitEmpty),
                json::Field("is_orchestrator", &UpdateCharacterInput::IsOrchestrator, json::kOmitEmpty),
                json::Field("scopes", &UpdateCharacterInput::Scopes, json::kOmitEmpty));

VUX_JSON_RECORD(Connection, json::Field("id", &Connection::ID), json::Field("character_id", &Connection::CharacterID),
                json::Field("user_id", &Connection::UserID, json::kOmitEmpty),
                json::Field("connection_type", &Connection::ConnectionType),
                json::Field("connection_name", &Connection::ConnectionName),
                json::Field("connection_config", &Connection::ConnectionConfig, json::kOmitEmpty),
                json::Field("allowed_actions", &Connection::AllowedActions),
                json::Field("autonomy_level", &Connection::AutonomyLevel, json::kOmitEmpty),
                json::Field("output_format", &Connection::OutputFormat, json::kOmitEmpty),
                json::Field("response_timeout_ms", &Connection::ResponseTimeoutMS, json::kOmitEmpty),
                json::Field("access_level", &Connection::AccessLevel, json::kOmitEmpty),
                json::Field("access_token", &Connection::AccessToken, json::kOmitEmpty),
                json::Field("is_active", &Connection::IsActive),
                json::Field("last_used_at", &Connection::LastUsedAt, json::kOmitEmpty),
                json::Field("error_count", &Connection::ErrorCount, json::kOmitEmpty),
                json::Field("last_error", &Connection::LastError, json::kOmitEmpty),
                json::Field("created_at", &Connection::CreatedAt, json::kOmitEmpty),
                json::Field("updated_at", &Connection::UpdatedAt, json::kOmitEmpty));

VUX_JSON_RECORD(CreateConnectionInput, json::Field("connection_type", &CreateConnectionInput::ConnectionType),
                json::Field("connection_name", &CreateConnectionInput::ConnectionName),
                json::Field("connection_config", &CreateConnectionInput::ConnectionConfig, json::kOmitEmpty),
                json::Field("allowed_actions", &CreateConnectionInput::AllowedActions, json::kOmitEmpty),
                json::Field("autonomy_level", &CreateConnectionInput::AutonomyLevel, json::kOmitEmpty),
                json::Field("output_format", &CreateConnectionInput::OutputFormat, json::kOmitEmpty),
                json::Field("response_timeout_ms", &CreateConnectionInput::ResponseTimeoutMS, json::kOmitEmpty),
                json::Field("access_level", &CreateConnectionInput::AccessLevel, json::kOmitEmpty));

VUX_JSON_RECORD(UpdateConnectionInput,
                json::Field("connection_name", &UpdateConnectionInput::ConnectionName, json::kOmitEmpty),
                json::Field("connection_config", &UpdateConnectionInput::ConnectionConfig, json::kOmitEmpty),
                json::Field("allowed_actions", &UpdateConnectionInput::AllowedActions, json::kOmitEmpty),
                json::Field("is_active", &UpdateConnectionInput::IsActive, json::kOmitEmpty),
                json::Field("response_timeout_ms", &UpdateConnectionInput::ResponseTimeoutMS, json::kOmitEmpty));

VUX_JSON_RECORD(TestConnectionResult, json::Field("ok", &TestConnectionResult::OK),
                json::Field("connection_type", &TestConnectionResult::ConnectionType),
                json::Field("url", &TestConnectionResult::URL, json::kOmitEmpty),
                json::Field("status", &TestConnectionResult::Status, json::kOmitEmpty),
                json::Field("reason", &TestConnectionResult::Reason, json::kOmitEmpty),
                json::Field("duration_ms", &TestConnectionResult::DurationMS, json::kOmitEmpty),
                json::Field("timestamp", &TestConnectionResult::Timestamp, json::kOmitEmpty),
                json::Field("signature", &TestConnectionResult::Signature, json::kOmitEmpty),
                json::Field("response_body", &TestConnectionResult::ResponseBody, json::kOmitEmpty));

VUX_JSON_RECORD(RotatedConnection, json::Field("id", &RotatedConnection::ID),
                json::Field("updated_at", &RotatedConnection::UpdatedAt));

VUX_JSON_RECORD(RotateSecretResult, json::Field("access_token", &RotateSecretResult::AccessToken),
                json::Field("connection", &RotateSecretResult::Connection));

VUX_JSON_RECORD(Skill, json::Field("name", &Skill::Name),
                json::Field("displayName", &Skill::DisplayName, json::kOmitEmpty),
                json::Field("description", &Skill::Description, json::kOmitEmpty),
                json::Field("category", &Skill::Category, json::kOmitEmpty),
                json::Field("requiredGrants", &Skill::RequiredGrants, json::kOmitEmpty),
                json::Field("defaultConfig", &Skill::DefaultConfig, json::kOmitEmpty));

VUX_JSON_RECORD(CharacterTools, json::Field("character_id", &CharacterTools::CharacterID),
                json::Field("character_name", &CharacterTools::CharacterName),
                json::Field("tools", &CharacterTools::Tools));

VUX_JSON_RECORD(ExecuteSkillRequest, json::Field("tool_name", &ExecuteSkillRequest::ToolName),
                json::Field("tool_input", &ExecuteSkillRequest::ToolInput));

VUX_JSON_RECORD(GeminiFunctionCall, json::Field("name", &GeminiFunctionCall::Name),
                json::Field("id", &GeminiFunctionCall::ID, json::kOmitEmpty),
                json::Field("args", &GeminiFunctionCall::Args));

VUX_JSON_RECORD(GeminiFunctionResponse, json::Field("name", &GeminiFunctionResponse::Name),
                json::Field("id", &GeminiFunctionResponse::ID, json::kOmitEmpty),
                json::Field("response", &GeminiFunctionResponse::Response));

VUX_JSON_RECORD(ChatPart, json::Field("text", &ChatPart::Text, json::kOmitEmpty),
                json::Field("thoughtSignature", &ChatPart::ThoughtSignature, json::kOmitEmpty),
                json::Field("functionCall", &ChatPart::FunctionCall, json::kOmitEmpty),
                json::Field("functionResponse", &ChatPart::FunctionResponse, json::kOmitEmpty),
                json::Field("inlineData", &ChatPart::InlineData, json::kOmitEmpty));

VUX_JSON_RECORD(ChatMessage, json::Field("role", &ChatMessage::Role), json::Field("parts", &ChatMessage::Parts));

VUX_JSON_RECORD(ChatRequest, json::Field("message", &ChatRequest::Message),
                json::Field("chat_history", &ChatRequest::ChatHistory, json::kOmitEmpty),
                json::Field("client_tools", &ChatRequest::ClientTools, json::kOmitEmpty));

VUX_JSON_RECORD(MediaURL, json::Field("type", &MediaURL::Type, json::kOmitEmpty),
                json::Field("url", &MediaURL::URL, json::kOmitEmpty));

VUX_JSON_RECORD(ToolCall, json::Field("name", &ToolCall::Name, json::kOmitEmpty),
                json::Field("id", &ToolCall::ID, json::kOmitEmpty),
                json::Field("input", &ToolCall::Input, json::kOmitEmpty),
                json::Field("args", &ToolCall::Args, json::kOmitEmpty),
                json::Field("output", &ToolCall::Output, json::kOmitEmpty),
                json::Field("error", &ToolCall::Error, json::kOmitEmpty));

VUX_JSON_RECORD(ToolResult, json::Field("name", &ToolResult::Name), json::Field("id", &ToolResult::ID, json::kOmitEmpty),
                json::Field("args", &ToolResult::Args, json::kOmitEmpty),
                json::Field("response", &ToolResult::Response));

VUX_JSON_RECORD(ChatResponse, json::Field("response", &ChatResponse::Response),
                json::Field("content_type", &ChatResponse::ContentType, json::kOmitEmpty),
                json::Field("media_urls", &ChatResponse::MediaURLs, json::kOmitEmpty),
                json::Field("tool_calls", &ChatResponse::ToolCalls, json::kOmitEmpty),
                json::Field("is_safe", &ChatResponse::IsSafe),
                json::Field("interaction_id", &ChatResponse::InteractionID, json::kOmitEmpty),
                json::Field("tokens_used", &ChatResponse::TokensUsed, json::kOmitEmpty),
                json::Field("response_parts", &ChatResponse::ResponseParts, json::kOmitEmpty),
                json::Field("requires_local_execution", &ChatResponse::RequiresLocalExecution, json::kOmitEmpty),
                json::Field("client_tool_calls", &ChatResponse::ClientToolCalls, json::kOmitEmpty),
                json::Field("server_tool_results", &ChatResponse::ServerToolResults, json::kOmitEmpty));

VUX_JSON_RECORD(ServerAgent, json::Field("id", &ServerAgent::ID), json::Field("name", &ServerAgent::Name),
                json::Field("status", &ServerAgent::Status),
                json::Field("agent_version", &ServerAgent::AgentVersion, json::kOmitEmpty),
                json::Field("last_seen_at", &ServerAgent::LastSeenAt, json::kOmitEmpty),
                json::Field("created_at", &ServerAgent::CreatedAt, json::kOmitEmpty),
                json::Field("online", &ServerAgent::Online),
                json::Field("capability_count", &ServerAgent::CapabilityCount, json::kOmitEmpty));

VUX_JSON_RECORD(AgentCommand, json::Field("id", &AgentCommand::ID), json::Field("capability", &AgentCommand::Capability),
                json::Field("input", &AgentCommand::Input),
                json::Field("expires_at", &AgentCommand::ExpiresAt, json::kOmitEmpty));

VUX_JSON_RECORD(AgentCommandResult, json::Field("status", &AgentCommandResult::Status),
                json::Field("result", &AgentCommandResult::Result, json::kOmitEmpty),
                json::Field("error", &AgentCommandResult::Error, json::kOmitEmpty),
                json::Field("agent_name", &AgentCommandResult::AgentName, json::kOmitEmpty));

}  // namespace vux::client

namespace vux::json {

// The list types encode as plain JSON arrays.
template <>
struct Codec<client::Characters> : Codec<std::vector<client::Character>> {};
template <>
struct Codec<client::Connections> : Codec<std::vector<client::Connection>> {};
template <>
struct Codec<client::Skills> : Codec<std::vector<client::Skill>> {};
template <>
struct Codec<client::ServerAgents> : Codec<std::vector<client::ServerAgent>> {};

}  // namespace vux::json
