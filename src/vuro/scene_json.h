// JSON record declarations of the scene records, for the packages that embed
// them in their own documents. Includes the JSON kit; keep it out of widely
// included headers.
#pragma once

#include "base/json.h"
#include "vuro/doc.h"

namespace vux::vuro {

// Neither coordinate carries kOmitEmpty, so a point at 0,0 still shows both of its fields.
VUX_JSON_RECORD(Point,
    vux::json::Field("x", &Point::X),
    vux::json::Field("y", &Point::Y));

// The order of the Field lines is the order of the written JSON, so moving a line changes the
// text. Path has no omit flag and stays in the text even when it is empty.
VUX_JSON_RECORD(ScenePhoto,
    vux::json::Field("path", &ScenePhoto::Path),
    vux::json::Field("focus", &ScenePhoto::Focus, vux::json::kOmitEmpty),
    vux::json::Field("frame", &ScenePhoto::Frame, vux::json::kOmitEmpty),
    vux::json::Field("motion", &ScenePhoto::Motion, vux::json::kOmitEmpty));

// No field may be omitted here: a photo or startFrame of 0 and a full of false stay visible in the
// text.
VUX_JSON_RECORD(SheetEvent,
    vux::json::Field("photo", &SheetEvent::Photo),
    vux::json::Field("startFrame", &SheetEvent::StartFrame),
    vux::json::Field("full", &SheetEvent::Full));

// All three fields are written for a plate that is present. Whether there is a plate at all is
// settled by the omit flag on subject in SceneComposition.
VUX_JSON_RECORD(SubjectPlate,
    vux::json::Field("path", &SubjectPlate::Path),
    vux::json::Field("frames", &SubjectPlate::Frames),
    vux::json::Field("fps", &SubjectPlate::FPS));

// Placement, timing and atlas grid fields are written even when zero. Only name, beat, flip,
// aspectRatio and card drop out when empty.
VUX_JSON_RECORD(SceneProp,
    vux::json::Field("id", &SceneProp::ID),
    vux::json::Field("path", &SceneProp::Path),
    vux::json::Field("name", &SceneProp::Name, vux::json::kOmitEmpty),
    vux::json::Field("action", &SceneProp::Action),
    vux::json::Field("startFrame", &SceneProp::StartFrame),
    vux::json::Field("frames", &SceneProp::Frames),
    vux::json::Field("beat", &SceneProp::Beat, vux::json::kOmitEmpty),
    vux::json::Field("x", &SceneProp::X),
    vux::json::Field("y", &SceneProp::Y),
    vux::json::Field("size", &SceneProp::Size),
    vux::json::Field("layer", &SceneProp::Layer),
    vux::json::Field("flip", &SceneProp::Flip, vux::json::kOmitEmpty),
    vux::json::Field("columns", &SceneProp::Columns),
    vux::json::Field("rows", &SceneProp::Rows),
    vux::json::Field("count", &SceneProp::Count),
    vux::json::Field("aspectRatio", &SceneProp::AspectRatio, vux::json::kOmitEmpty),
    vux::json::Field("card", &SceneProp::Card, vux::json::kOmitEmpty));

// Subject, events, photos and props nest the records declared above. Subject and events come
// before id in the text, and photos stays when the list is empty, while events and props then
// vanish.
VUX_JSON_RECORD(SceneComposition,
    vux::json::Field("subject", &SceneComposition::Subject, vux::json::kOmitEmpty),
    vux::json::Field("events", &SceneComposition::Events, vux::json::kOmitEmpty),
    vux::json::Field("id", &SceneComposition::ID),
    vux::json::Field("layout", &SceneComposition::Layout),
    vux::json::Field("frames", &SceneComposition::Frames),
    vux::json::Field("fps", &SceneComposition::FPS),
    vux::json::Field("photos", &SceneComposition::Photos),
    vux::json::Field("props", &SceneComposition::Props, vux::json::kOmitEmpty));

// Layout and tilt are the two fields that remain for a presentation with nothing else set.
VUX_JSON_RECORD(Presentation,
    vux::json::Field("backgroundKind", &Presentation::BackgroundKind, vux::json::kOmitEmpty),
    vux::json::Field("layout", &Presentation::Layout),
    vux::json::Field("backgroundColor", &Presentation::BackgroundColor, vux::json::kOmitEmpty),
    vux::json::Field("backgroundPath", &Presentation::BackgroundPath, vux::json::kOmitEmpty),
    vux::json::Field("tilt", &Presentation::Tilt),
    vux::json::Field("animation", &Presentation::Animation, vux::json::kOmitEmpty));

// The numeric fields after, frames, impact and fps are kept at zero; only sourcePhoto and
// direction can drop out.
VUX_JSON_RECORD(JoinOp,
    vux::json::Field("sourcePhoto", &JoinOp::SourcePhoto, vux::json::kOmitEmpty),
    vux::json::Field("after", &JoinOp::After),
    vux::json::Field("effect", &JoinOp::Effect),
    vux::json::Field("frames", &JoinOp::Frames),
    vux::json::Field("impact", &JoinOp::Impact),
    vux::json::Field("fps", &JoinOp::FPS),
    vux::json::Field("direction", &JoinOp::Direction, vux::json::kOmitEmpty));

}  // namespace vux::vuro
