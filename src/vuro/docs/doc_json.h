// The editable document JSON of the browser's clip editor: one flat record
// per statement, and the two-way mapping between it and an edit document.
//
// DocToJSON writes what a parsed document holds. DocFromJSON checks only what
// the JSON shape needs, fills the defaults and builds the records, then
// prints them as script text and parses that text back: the script parser is
// the one validator, and the result is exactly what the saved file gives.
//
// Paths (source, prepend, append, inserts, overlays, music, logos, photos,
// backgrounds, subject plates, props) are taken as given: any text, absolute
// or relative, "..", even NUL bytes. Nothing here confines them. Confinement
// is the caller's job: the studio server (ops from the browser) and the
// artifact service (remote requests) check every path of the document
// DocFromJSON returns (not of the JSON it was given), after resolving it,
// before anything is opened or rendered.
//
// Includes the JSON kit: keep it out of widely included headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vuro/doc.h"
#include "vuro/scene_json.h"

namespace vux::vuro {

// One statement as a flat record; Op names its kind. Every key but "op" is
// left out when empty; optional numbers that are set are written, 0 included.
struct OpJSON {
  std::optional<SubjectPlate> Subject;      // subject
  std::string Layout;                       // layout
  std::string ID;                           // id
  int64_t Frames = 0;                       // frames
  int64_t FPS = 0;                          // fps
  std::vector<SceneProp> Props;             // props
  bool Muted = false;                       // muted
  std::optional<SceneComposition> Composition;  // composition
  std::optional<JoinOp> Join;               // join
  std::optional<Presentation> Pres;         // presentation
  std::string Op;                           // op, always written
  std::string Path;                         // path
  std::optional<double> Start;              // start (seconds)
  std::optional<double> End;                // end (seconds)
  std::string Frame;                        // frame
  std::optional<std::vector<double>> Focus;     // focus, [x, y]
  std::optional<std::vector<double>> Focus2;    // focus2
  std::optional<std::vector<double>> FocusEnd;  // focus_end
  std::string Comment;                      // comment
  std::string Type;                         // type
  std::optional<double> Dur;                // dur (seconds)
  std::string Text;                         // text
  std::string Anchor;                       // anchor
  std::optional<double> At;                 // at (seconds)
  std::optional<double> For;                // for (seconds)
  std::string Pos;                          // pos
  std::optional<int64_t> Size;              // size
  std::string Color;                        // color
  std::optional<double> Scale;              // scale
  std::optional<double> Opacity;            // opacity
  std::vector<GradeParam> Params;           // params
  std::string Band;                         // band
  std::optional<double> Hue;                // hue
  std::optional<double> Sat;                // sat
  std::optional<double> Lum;                // lum
  std::string Style;                        // style
  std::optional<double> Level;              // level
  std::optional<double> Duck;               // duck
  std::optional<double> Fade;               // fade
  std::optional<double> Target;             // target
  std::optional<double> Peak;               // peak
  std::vector<std::string> Keywords;        // keywords
  std::string Accent;                       // accent
  std::string Font;                         // font
  std::string Case;                         // case
  std::string Name;                         // name
  std::string Logo;                         // logo
  std::string LogoPos;                      // logo_pos
  std::optional<double> LogoScale;          // logo_scale
  std::string Label;                        // label
  std::string Side;                         // side
  std::string Chip;                         // chip
  std::string Kind;                         // kind
  std::string Sub;                          // sub
  std::vector<std::string> Items;           // items
  std::string Speaker;                      // speaker
  std::optional<double> From;               // from (seconds)
  std::string Mode;                         // mode
  std::string Shape;                        // shape
  std::string Motion;                       // motion
};

struct DocJSON {
  std::string Name;          // name, left out when empty
  std::vector<OpJSON> Ops;   // ops, always written
};

// A grade parameter has no JSON names of its own: its keys are the field
// names.
VUX_JSON_RECORD(GradeParam,
    vux::json::Field("Key", &GradeParam::Key),
    vux::json::Field("Val", &GradeParam::Val));

VUX_JSON_RECORD(OpJSON,
    vux::json::Field("subject", &OpJSON::Subject, vux::json::kOmitEmpty),
    vux::json::Field("layout", &OpJSON::Layout, vux::json::kOmitEmpty),
    vux::json::Field("id", &OpJSON::ID, vux::json::kOmitEmpty),
    vux::json::Field("frames", &OpJSON::Frames, vux::json::kOmitEmpty),
    vux::json::Field("fps", &OpJSON::FPS, vux::json::kOmitEmpty),
    vux::json::Field("props", &OpJSON::Props, vux::json::kOmitEmpty),
    vux::json::Field("muted", &OpJSON::Muted, vux::json::kOmitEmpty),
    vux::json::Field("composition", &OpJSON::Composition, vux::json::kOmitEmpty),
    vux::json::Field("join", &OpJSON::Join, vux::json::kOmitEmpty),
    vux::json::Field("presentation", &OpJSON::Pres, vux::json::kOmitEmpty),
    vux::json::Field("op", &OpJSON::Op),
    vux::json::Field("path", &OpJSON::Path, vux::json::kOmitEmpty),
    vux::json::Field("start", &OpJSON::Start, vux::json::kOmitEmpty),
    vux::json::Field("end", &OpJSON::End, vux::json::kOmitEmpty),
    vux::json::Field("frame", &OpJSON::Frame, vux::json::kOmitEmpty),
    vux::json::Field("focus", &OpJSON::Focus, vux::json::kOmitEmpty),
    vux::json::Field("focus2", &OpJSON::Focus2, vux::json::kOmitEmpty),
    vux::json::Field("focus_end", &OpJSON::FocusEnd, vux::json::kOmitEmpty),
    vux::json::Field("comment", &OpJSON::Comment, vux::json::kOmitEmpty),
    vux::json::Field("type", &OpJSON::Type, vux::json::kOmitEmpty),
    vux::json::Field("dur", &OpJSON::Dur, vux::json::kOmitEmpty),
    vux::json::Field("text", &OpJSON::Text, vux::json::kOmitEmpty),
    vux::json::Field("anchor", &OpJSON::Anchor, vux::json::kOmitEmpty),
    vux::json::Field("at", &OpJSON::At, vux::json::kOmitEmpty),
    vux::json::Field("for", &OpJSON::For, vux::json::kOmitEmpty),
    vux::json::Field("pos", &OpJSON::Pos, vux::json::kOmitEmpty),
    vux::json::Field("size", &OpJSON::Size, vux::json::kOmitEmpty),
    vux::json::Field("color", &OpJSON::Color, vux::json::kOmitEmpty),
    vux::json::Field("scale", &OpJSON::Scale, vux::json::kOmitEmpty),
    vux::json::Field("opacity", &OpJSON::Opacity, vux::json::kOmitEmpty),
    vux::json::Field("params", &OpJSON::Params, vux::json::kOmitEmpty),
    vux::json::Field("band", &OpJSON::Band, vux::json::kOmitEmpty),
    vux::json::Field("hue", &OpJSON::Hue, vux::json::kOmitEmpty),
    vux::json::Field("sat", &OpJSON::Sat, vux::json::kOmitEmpty),
    vux::json::Field("lum", &OpJSON::Lum, vux::json::kOmitEmpty),
    vux::json::Field("style", &OpJSON::Style, vux::json::kOmitEmpty),
    vux::json::Field("level", &OpJSON::Level, vux::json::kOmitEmpty),
    vux::json::Field("duck", &OpJSON::Duck, vux::json::kOmitEmpty),
    vux::json::Field("fade", &OpJSON::Fade, vux::json::kOmitEmpty),
    vux::json::Field("target", &OpJSON::Target, vux::json::kOmitEmpty),
    vux::json::Field("peak", &OpJSON::Peak, vux::json::kOmitEmpty),
    vux::json::Field("keywords", &OpJSON::Keywords, vux::json::kOmitEmpty),
    vux::json::Field("accent", &OpJSON::Accent, vux::json::kOmitEmpty),
    vux::json::Field("font", &OpJSON::Font, vux::json::kOmitEmpty),
    vux::json::Field("case", &OpJSON::Case, vux::json::kOmitEmpty),
    vux::json::Field("name", &OpJSON::Name, vux::json::kOmitEmpty),
    vux::json::Field("logo", &OpJSON::Logo, vux::json::kOmitEmpty),
    vux::json::Field("logo_pos", &OpJSON::LogoPos, vux::json::kOmitEmpty),
    vux::json::Field("logo_scale", &OpJSON::LogoScale, vux::json::kOmitEmpty),
    vux::json::Field("label", &OpJSON::Label, vux::json::kOmitEmpty),
    vux::json::Field("side", &OpJSON::Side, vux::json::kOmitEmpty),
    vux::json::Field("chip", &OpJSON::Chip, vux::json::kOmitEmpty),
    vux::json::Field("kind", &OpJSON::Kind, vux::json::kOmitEmpty),
    vux::json::Field("sub", &OpJSON::Sub, vux::json::kOmitEmpty),
    vux::json::Field("items", &OpJSON::Items, vux::json::kOmitEmpty),
    vux::json::Field("speaker", &OpJSON::Speaker, vux::json::kOmitEmpty),
    vux::json::Field("from", &OpJSON::From, vux::json::kOmitEmpty),
    vux::json::Field("mode", &OpJSON::Mode, vux::json::kOmitEmpty),
    vux::json::Field("shape", &OpJSON::Shape, vux::json::kOmitEmpty),
    vux::json::Field("motion", &OpJSON::Motion, vux::json::kOmitEmpty));

VUX_JSON_RECORD(DocJSON,
    vux::json::Field("name", &DocJSON::Name, vux::json::kOmitEmpty),
    vux::json::Field("ops", &DocJSON::Ops));

// One OpJSON per op of the document, in order; ops of no known kind are
// skipped. Never fails.
DocJSON DocToJSON(const Doc& doc);

// Builds a document from edited ops. Its name is fileName when not empty,
// else jsonName when not empty, else "vuro". Throws vux::Error
// "NAME:N: message" (N the 1-based op position) for the first op whose shape
// is wrong, "presentation settings are required" for a presentation op
// without its object, or the script parser's error for the printed text.
Doc DocFromJSON(std::string_view jsonName, const std::vector<OpJSON>& ops, std::string_view fileName);

}  // namespace vux::vuro
