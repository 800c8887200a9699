// Overlay cards proposed by a language model acting as director (titles,
// spoken quotes, callouts, bullet lists anchored at transcript segments),
// checked and repaired into card statements per clip. Every card dropped or
// changed is reported as one line of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vuro/doc.h"
#include "vuro/proposals.h"
#include "vuro/transcript.h"

namespace vux::vuro {

struct JSONDirectorCard {
  std::string Type;                         // type: title, quote, callout or list
  std::optional<int64_t> AnchorSegment;     // anchor_segment
  double DurationS = 0;                     // duration_s; 0 = the default
  std::string Primary;                      // primary
  std::string Secondary;                    // secondary
  std::vector<std::string> Items;           // items
};

struct JSONDirectorClip {
  int64_t Clip = 0;                         // clip: 1-based number in the clip list
  std::vector<JSONDirectorCard> Cards;      // cards
};

struct JSONDirector {
  std::vector<JSONDirectorClip> Clips;      // clips
};

VUX_JSON_RECORD(JSONDirectorCard,
                json::Field("type", &JSONDirectorCard::Type),
                json::Field("anchor_segment", &JSONDirectorCard::AnchorSegment, json::kOmitEmpty),
                json::Field("duration_s", &JSONDirectorCard::DurationS, json::kOmitEmpty),
                json::Field("primary", &JSONDirectorCard::Primary),
                json::Field("secondary", &JSONDirectorCard::Secondary, json::kOmitEmpty),
                json::Field("items", &JSONDirectorCard::Items, json::kOmitEmpty));
VUX_JSON_RECORD(JSONDirectorClip,
                json::Field("clip", &JSONDirectorClip::Clip),
                json::Field("cards", &JSONDirectorClip::Cards));
VUX_JSON_RECORD(JSONDirector, json::Field("clips", &JSONDirector::Clips));

// Decodes the model's answer; throws vux::Error on malformed JSON.
JSONDirector JSONDirectorFromJSON(std::string_view json);

// The cards of each clip (by 0-based clip index, in time order) and the notes
// in processing order.
struct DirectorCards {
  std::map<int, std::vector<CardOp>> Cards;
  std::vector<std::string> Notes;
};

// Maps a transcript speaker label to the speaker's display name.
using SpeakerNameFunc = std::function<std::string(const std::string& label)>;

// maxCards <= 0 means 3; minS <= 0 means 2 s; maxS <= 0 means 8 s. A null
// transcript, or one without segments, gives no cards and no notes. Quote
// cards carry a speaker only when speakerName is set.
DirectorCards DirectorToCards(std::span<const JSONDirectorClip> clips, std::span<const ClipSpec> specs,
                              const Transcript* transcript, int maxCards, double minS, double maxS,
                              bool opensWithTitle, const SpeakerNameFunc& speakerName);

// White-space runs become single spaces, ends trimmed, straight apostrophes
// become ’, then cut to `limit` characters at a word with "…".
std::string flattenCardText(std::string_view text, std::size_t limit);

}  // namespace vux::vuro
