// The records of the platform's Playground (sessions of several characters
// led by an orchestrator, their messages, task status and proposals) and the
// reader of the account's live event stream, of which only Playground events
// are passed on. The endpoint methods are members of Client (client.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "client/flexint.h"
#include "client/library.h"

namespace vux::client {

struct PlaygroundSession {
  std::string ID;                       // id
  std::string Name;                     // name
  std::string UserID;                   // user_id, opt
  std::string OrchestratorCharacterID;  // orchestrator_character_id
  std::string Status;                   // status
  std::string CreatedAt;                // created_at, opt
  std::string UpdatedAt;                // updated_at, opt
  FlexInt MessageCount;                 // message_count, opt
  std::string OrchestratorName;         // orchestrator_name, opt
};

struct CreatePlaygroundSessionInput {
  std::string Name;                        // name
  std::string OrchestratorCharacterID;     // orchestrator_character_id
  std::vector<std::string> TeamMemberIDs;  // team_member_ids, opt
};

struct Orchestrator {
  std::string ID;                           // id
  std::string Name;                         // name
  bool IsOrchestrator = false;              // is_orchestrator
  std::string CommunicationStyle;           // communication_style, opt
  std::vector<std::string> ExpertiseAreas;  // expertise_areas, opt
  std::string AvatarThumbnailURL;           // avatar_thumbnail_url, opt
};

struct PlaygroundMessage {
  std::string ID;           // id
  std::string SessionID;    // session_id
  std::string SenderType;   // sender_type
  std::string SenderID;     // sender_id, opt
  std::string SenderName;   // sender_name, opt
  std::string Content;      // content
  std::string ContentType;  // content_type, opt
  std::string CreatedAt;    // created_at, opt
  JSONObject Metadata;      // metadata, opt
};

struct PlaygroundLastMessage {
  std::string ID;            // id
  std::string SenderType;    // sender_type
  bool IsSynthesis = false;  // is_synthesis
  std::string CreatedAt;     // created_at
};

struct PlaygroundTaskStatus {
  int64_t MessageCount = 0;                          // message_count
  std::optional<PlaygroundLastMessage> LastMessage;  // last_message, null when none
};

struct ProposalApprovalResult {
  JSONObject Proposal;       // proposal, opt
  JSONObject Character;      // character, opt
  bool AllResolved = false;  // all_resolved
};

// One event of the live stream whose name begins with "playground-". Never
// serialised.
struct PlaygroundEvent {
  std::string Event;  // the event name
  JSONObject Data;    // the data as a JSON object; empty when it is none
  std::string Raw;    // the data as text
};

using PlaygroundEventFunc = std::function<void(const PlaygroundEvent&)>;

// The longest line of the event stream: 1 MiB (a longer one ends the read).
inline constexpr size_t kMaxEventLine = 1 << 20;
// The most data one event (one block of lines) may gather: 8 MiB. A stream
// that sends data lines without ever ending the block ends the read there
// instead of growing without bound.
inline constexpr size_t kMaxEventData = 8 << 20;

// An event's data grew past kMaxEventData.
class EventTooLargeError : public Error {
 public:
  EventTooLargeError() : Error(fmt::format("event data larger than {} bytes", kMaxEventData)) {}
};

// Turns the lines of a server-sent event stream (without their line ends)
// into Playground events. "event: " sets the name, each "data: " line adds
// to the data (joined by newlines), other lines are ignored, and an empty
// line ends the block: a block whose name begins with "playground-" is an
// event, any other block is dropped. A block whose data grows past
// kMaxEventData throws EventTooLargeError.
class PlaygroundEventParser {
 public:
  // Reads one line; returns the event that line completed, if any.
  std::optional<PlaygroundEvent> Line(std::string_view line);

 private:
  std::string event_;
  std::string data_;
};

VUX_JSON_RECORD(PlaygroundSession, json::Field("id", &PlaygroundSession::ID),
                json::Field("name", &PlaygroundSession::Name),
                json::Field("user_id", &PlaygroundSession::UserID, json::kOmitEmpty),
                json::Field("orchestrator_character_id", &PlaygroundSession::OrchestratorCharacterID),
                json::Field("status", &PlaygroundSession::Status),
                json::Field("created_at", &PlaygroundSession::CreatedAt, json::kOmitEmpty),
                json::Field("updated_at", &PlaygroundSession::UpdatedAt, json::kOmitEmpty),
                json::Field("message_count", &PlaygroundSession::MessageCount, json::kOmitEmpty),
                json::Field("orchestrator_name", &PlaygroundSession::OrchestratorName, json::kOmitEmpty));

VUX_JSON_RECORD(CreatePlaygroundSessionInput, json::Field("name", &CreatePlaygroundSessionInput::Name),
                json::Field("orchestrator_character_id", &CreatePlaygroundSessionInput::OrchestratorCharacterID),
                json::Field("team_member_ids", &CreatePlaygroundSessionInput::TeamMemberIDs, json::kOmitEmpty));

VUX_JSON_RECORD(Orchestrator, json::Field("id", &Orchestrator::ID), json::Field("name", &Orchestrator::Name),
                json::Field("is_orchestrator", &Orchestrator::IsOrchestrator),
                json::Field("communication_style", &Orchestrator::CommunicationStyle, json::kOmitEmpty),
                json::Field("expertise_areas", &Orchestrator::ExpertiseAreas, json::kOmitEmpty),
                json::Field("avatar_thumbnail_url", &Orchestrator::AvatarThumbnailURL, json::kOmitEmpty));

VUX_JSON_RECORD(PlaygroundMessage, json::Field("id", &PlaygroundMessage::ID),
                json::Field("session_id", &PlaygroundMessage::SessionID),
                json::Field("sender_type", &PlaygroundMessage::SenderType),
                json::Field("sender_id", &PlaygroundMessage::SenderID, json::kOmitEmpty),
                json::Field("sender_name", &PlaygroundMessage::SenderName, json::kOmitEmpty),
                json::Field("content", &PlaygroundMessage::Content),
                json::Field("content_type", &PlaygroundMessage::ContentType, json::kOmitEmpty),
                json::Field("created_at", &PlaygroundMessage::CreatedAt, json::kOmitEmpty),
                json::Field("metadata", &PlaygroundMessage::Metadata, json::kOmitEmpty));

VUX_JSON_RECORD(PlaygroundLastMessage, json::Field("id", &PlaygroundLastMessage::ID),
                json::Field("sender_type", &PlaygroundLastMessage::SenderType),
                json::Field("is_synthesis", &PlaygroundLastMessage::IsSynthesis),
                json::Field("created_at", &PlaygroundLastMessage::CreatedAt));

VUX_JSON_RECORD(PlaygroundTaskStatus, json::Field("message_count", &PlaygroundTaskStatus::MessageCount),
                json::Field("last_message", &PlaygroundTaskStatus::LastMessage));

VUX_JSON_RECORD(ProposalApprovalResult, json::Field("proposal", &ProposalApprovalResult::Proposal, json::kOmitEmpty),
                json::Field("character", &ProposalApprovalResult::Character, json::kOmitEmpty),
                json::Field("all_resolved", &ProposalApprovalResult::AllResolved));

}  // namespace vux::client
