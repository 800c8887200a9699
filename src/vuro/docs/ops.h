// A language model's highlight edit: the list of edit operations it answers
// with (segments to keep by transcript index, titles, one transition, a
// grade, fades, loudness normalization), checked and repaired into an edit
// document that the edit language can print, parse and render. Every repair
// is reported as one line of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vuro/doc.h"
#include "vuro/proposals.h"
#include "vuro/transcript.h"

namespace vux::vuro {

// One proposed operation. Every key but op may be missing; the optional
// values tell absence apart from 0.
struct JSONOp {
  std::string Op;  // cut, text, transition, grade, fade_in, fade_out, normalize
  std::optional<int64_t> StartSegment;  // cut: first kept segment, inclusive
  std::optional<int64_t> EndSegment;    // cut: last kept segment, inclusive
  std::string Why;                      // cut: the editorial reason
  std::string Content;                  // text: the title
  std::optional<int64_t> AnchorSegment; // text: segment at whose start it shows
  double DurationS = 0;                 // text, transition, fades; 0 = default
  std::string Pos;                      // text: position name
  int64_t Size = 0;                     // text: size on a 1080-wide frame; 0 = default
  std::string Type;                     // transition: effect name
  std::optional<double> Exposure;       // grade
  std::optional<double> Brightness;
  std::optional<double> Contrast;
  std::optional<double> Saturation;
  std::optional<double> Target;         // normalize: LUFS
};

struct JSONOps {
  std::vector<JSONOp> Ops;
};

VUX_JSON_RECORD(JSONOp, json::Field("op", &JSONOp::Op),
                json::Field("start_segment", &JSONOp::StartSegment, json::kOmitEmpty),
                json::Field("end_segment", &JSONOp::EndSegment, json::kOmitEmpty),
                json::Field("why", &JSONOp::Why, json::kOmitEmpty),
                json::Field("content", &JSONOp::Content, json::kOmitEmpty),
                json::Field("anchor_segment", &JSONOp::AnchorSegment, json::kOmitEmpty),
                json::Field("duration_s", &JSONOp::DurationS, json::kOmitEmpty),
                json::Field("pos", &JSONOp::Pos, json::kOmitEmpty),
                json::Field("size", &JSONOp::Size, json::kOmitEmpty),
                json::Field("type", &JSONOp::Type, json::kOmitEmpty),
                json::Field("exposure", &JSONOp::Exposure, json::kOmitEmpty),
                json::Field("brightness", &JSONOp::Brightness, json::kOmitEmpty),
                json::Field("contrast", &JSONOp::Contrast, json::kOmitEmpty),
                json::Field("saturation", &JSONOp::Saturation, json::kOmitEmpty),
                json::Field("target", &JSONOp::Target, json::kOmitEmpty));
VUX_JSON_RECORD(JSONOps, json::Field("ops", &JSONOps::Ops));

// Decodes the model's answer; throws vux::Error on malformed JSON.
JSONOps JSONOpsFromJSON(std::string_view json);

// The repaired document and the repair notes in the order they happened.
struct OpsDoc {
  Doc Document;
  std::vector<std::string> Notes;
};

// maxCuts <= 0: no count cap; maxTitles <= 0: 3; targetS <= 0: no length
// cap. The document is named "generated" and holds, in order, the source,
// the cuts, a transition, the titles, a grade, a normalize and the fades;
// every op carries line 0. Throws ProposalError (its Warnings are the notes
// so far) with "transcript has no segments" or "the model produced no usable
// cut ranges".
OpsDoc OpsToDoc(const JSONOps& answer, const Transcript& t, const std::string& sourcePath, int maxCuts,
                int maxTitles, double targetS);

}  // namespace vux::vuro
