// Photo scenes: their JSON form, validators, the Beat Sheet schedule, the
// instant-print geometry and path rewriting. All functions are pure.
//
// Validators return the refusal message, or "" when the value is valid.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/doc.h"
#include "vuro/script.h"

namespace vux::vuro {

// ---- JSON forms ---------------------------------------------------------------
// Readers refuse keys the record lacks and anything but white space after the
// one value ("scene JSON must contain exactly one value"). Writers give
// compact JSON with <, > and & escaped, fields in declared order.

Parsed<std::vector<ScenePhoto>> parsePhotosJSON(std::string_view text);
Parsed<std::vector<SheetEvent>> parseEventsJSON(std::string_view text);
Parsed<std::vector<SceneProp>> parsePropsJSON(std::string_view text);
Parsed<SubjectPlate> parseSubject(std::string_view text);
Parsed<SceneComposition> parseCompositionJSON(std::string_view text);
Parsed<Presentation> parsePresentationJSON(std::string_view text);
Parsed<JoinOp> parseJoinJSON(std::string_view text);

std::string photosJSON(const std::vector<ScenePhoto>& photos);
std::string eventsJSON(const std::vector<SheetEvent>& events);
std::string propsJSON(const std::vector<SceneProp>& props);
std::string subjectJSON(const SubjectPlate& plate);
std::string compositionJSON(const SceneComposition& c);
std::string presentationJSON(const Presentation& p);
std::string joinJSON(const JoinOp& j);

// ---- validators -------------------------------------------------------------

std::string ValidateComposition(const SceneComposition& c);
std::string validateSheetEvents(const SceneComposition& c);
std::string ValidateSceneProps(const std::vector<SceneProp>& props, int64_t frames, int64_t fps);
// width/height: the probed pixel size of the prop's atlas image.
std::string ValidatePropAtlas(const SceneProp& prop, int64_t width, int64_t height);
std::string validateSubject(const std::optional<SubjectPlate>& plate, std::string_view layout,
                            int64_t frames, int64_t fps);
// width, height, duration (s) and fps of the probed plate file.
std::string validateSubjectProbe(const SubjectPlate& plate, int64_t width, int64_t height,
                                 double duration, double fps);
std::string ValidatePhotoJoin(const SceneComposition* outgoing, const SceneComposition* incoming,
                              std::string_view effect, std::optional<int64_t> sourcePhoto);

// The default Beat Sheet schedule: n reveal steps then three full shots.
std::vector<SheetEvent> SheetEvents(int64_t frames, int64_t photos, int64_t leadIn, int64_t tail);

// ---- instant print ----------------------------------------------------------

struct InstantPrint {
  int64_t PrintWidth = 0;
  int64_t PrintHeight = 0;
  int64_t PhotoSide = 0;
  int64_t Border = 0;
  int64_t Strip = 0;
  double CenterY = 0;
  bool operator==(const InstantPrint&) const = default;
};
InstantPrint InstantPrintGeometry(int64_t W, int64_t H);

// ---- paths ------------------------------------------------------------------

// A copy of a still or scene op with its path, and the subject, photo and
// prop paths of its composition, rewritten by mapper (in that order).
StillOp MapStillPaths(const std::function<std::string(const std::string&)>& mapper,
                      const StillOp& op);

}  // namespace vux::vuro
