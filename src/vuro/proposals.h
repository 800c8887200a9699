// Clip proposals from a language model turned into ranked, valid clip specs.
//
// The model answers either by transcript segment indexes (JSONClips) or, for
// a source without usable speech, by seconds (JSONVisualClips). Answers are
// repaired, not refused: every clamp, swap, trim or drop is reported as one
// line of text, and the converters fail only when no clip is left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "vuro/transcript.h"

namespace vux::vuro {

// One proposal by transcript segments (indexes from 0, end inclusive).
struct JSONClip {
  std::optional<std::int64_t> StartSegment;  // start_segment
  std::optional<std::int64_t> EndSegment;    // end_segment
  std::string Title;                         // title
  std::string Hook;                          // hook
  std::vector<std::string> Keywords;         // keywords
};

struct JSONClips {
  std::vector<JSONClip> Clips;  // clips
};

// One proposal by seconds.
struct JSONVisualClip {
  std::optional<double> StartS;  // start_s
  std::optional<double> EndS;    // end_s
  std::string Title;
  std::string Hook;
  std::vector<std::string> Keywords;
};

struct JSONVisualClips {
  std::vector<JSONVisualClip> Clips;
};

VUX_JSON_RECORD(JSONClip,
                json::Field("start_segment", &JSONClip::StartSegment, json::kOmitEmpty),
                json::Field("end_segment", &JSONClip::EndSegment, json::kOmitEmpty),
                json::Field("title", &JSONClip::Title, json::kOmitEmpty),
                json::Field("hook", &JSONClip::Hook, json::kOmitEmpty),
                json::Field("keywords", &JSONClip::Keywords, json::kOmitEmpty));
VUX_JSON_RECORD(JSONClips, json::Field("clips", &JSONClips::Clips));
VUX_JSON_RECORD(JSONVisualClip,
                json::Field("start_s", &JSONVisualClip::StartS, json::kOmitEmpty),
                json::Field("end_s", &JSONVisualClip::EndS, json::kOmitEmpty),
                json::Field("title", &JSONVisualClip::Title, json::kOmitEmpty),
                json::Field("hook", &JSONVisualClip::Hook, json::kOmitEmpty),
                json::Field("keywords", &JSONVisualClip::Keywords, json::kOmitEmpty));
VUX_JSON_RECORD(JSONVisualClips, json::Field("clips", &JSONVisualClips::Clips));

// Decoders of the model's answers; throw vux::Error on malformed JSON.
JSONClips JSONClipsFromJSON(std::string_view json);
JSONVisualClips JSONVisualClipsFromJSON(std::string_view json);

// One accepted highlight clip.
struct ClipSpec {
  int Rank = 0;      // position in the model's answer, from 0
  int StartIdx = 0;  // first transcript segment; -1 for a clip by seconds
  int EndIdx = 0;    // last transcript segment (inclusive); -1 by seconds
  double StartS = 0;  // source seconds, rounded to the millisecond
  double EndS = 0;
  std::string Title;
  std::string Hook;
  std::vector<std::string> Keywords;  // at most 8; empty when none

  double Dur() const { return EndS - StartS; }
};

// The accepted specs in the model's order and the repair lines in the order
// they happened.
struct ClipSpecs {
  std::vector<ClipSpec> Specs;
  std::vector<std::string> Warnings;
};

// Nothing usable was left; Warnings holds the repair lines gathered so far.
class ProposalError : public Error {
 public:
  ProposalError(std::string message, std::vector<std::string> warnings)
      : Error(std::move(message)), Warnings(std::move(warnings)) {}
  std::vector<std::string> Warnings;
};

// count <= 0 means 5; maxS <= 0 means 45 s; minS <= 0 means 5 s.
// Throws ProposalError ("transcript has no segments", "the model produced no
// usable clips").
ClipSpecs ClipsToSpecs(std::span<const JSONClip> clips, const Transcript& t, int64_t count, double maxS, double minS);
// Throws ProposalError ("source has no measurable duration", "the model
// produced no usable clips").
ClipSpecs VisualClipsToSpecs(std::span<const JSONVisualClip> clips, int64_t count, double durationS, double maxS,
                             double minS);

// White space collapsed, straight apostrophes curled, cut to 40 characters.
std::string sanitizeTitle(std::string_view title);
// A reason or hook on one line, cut to 140 characters.
std::string sanitizeWhy(std::string_view text);
// The texts of segments first..last joined with one space.
std::string clipText(const Transcript& t, int first, int last);
// Cleaned keywords: 1 to 3 words each, no repeats by wordish form, at most 8,
// and with check set only those found whole in the text. Empty when none.
std::vector<std::string> FilterKeywords(std::span<const std::string> keywords, std::string_view text, bool check);

}  // namespace vux::vuro
