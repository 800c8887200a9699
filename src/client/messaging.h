// The records of the platform's Instagram messaging service. The endpoint
// methods are members of Client (client.h); every reply but the attachment
// download is a plain JSON object handed on unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vux::client {

struct InstagramDraftInput {
  std::string CharacterID;   // character_id
  std::string Instructions;  // instructions
  // context: objects whose values are all texts; null when none is given.
  std::optional<std::vector<std::map<std::string, std::string>>> Context;
};

struct InstagramReplyInput {
  std::string ReplyToMessageID;  // reply_to_message_id
  std::string Text;              // text
  std::string RequestID;         // request_id, left out when empty
};

// What a verified attachment download wrote.
struct InstagramAttachmentDownload {
  int64_t Bytes = 0;        // bytes
  std::string ContentType;  // content_type, normalised
  std::string SHA256;       // sha256, lower-case hex of the bytes written
};

// The largest attachment accepted: 100 MiB.
inline constexpr int64_t kMaxInstagramAttachment = 104857600;

// The media types an attachment may have (after normalising).
bool instagramAttachmentTypeAllowed(const std::string& normalised);
// The part of a Content-Type before the first ";", trimmed, lower-cased.
std::string normaliseContentType(const std::string& contentType);

VUX_JSON_RECORD(InstagramDraftInput, json::Field("character_id", &InstagramDraftInput::CharacterID),
                json::Field("instructions", &InstagramDraftInput::Instructions),
                json::Field("context", &InstagramDraftInput::Context));

VUX_JSON_RECORD(InstagramReplyInput, json::Field("reply_to_message_id", &InstagramReplyInput::ReplyToMessageID),
                json::Field("text", &InstagramReplyInput::Text),
                json::Field("request_id", &InstagramReplyInput::RequestID, json::kOmitEmpty));

VUX_JSON_RECORD(InstagramAttachmentDownload, json::Field("bytes", &InstagramAttachmentDownload::Bytes),
                json::Field("content_type", &InstagramAttachmentDownload::ContentType),
                json::Field("sha256", &InstagramAttachmentDownload::SHA256));

}  // namespace vux::client
