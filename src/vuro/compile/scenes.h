// The writers of photo scenes: the composed layouts (gallery, stack, split,
// contact) with their card deal and hero reveal, the Beat Sheet and
// Billboard layouts over the reference background, scene props and subject
// plates, and the instant print. Each appends filter statements to the graph
// text and ends the segment's picture in "[v<i>]"; none of them fails (the
// parser and the planner checked every precondition).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/compile.h"
#include "vuro/plan.h"

namespace vux::vuro {

// A photo's place on the canvas: top-left corner and size as fractions of
// the canvas width and height, and its turn in degrees (clockwise).
struct PhotoRect {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  double Rotation = 0;
  bool operator==(const PhotoRect&) const = default;
};

// The rects of count photos in a layout. aspects (width / height per photo)
// is read by gallery only; a missing or non-positive entry counts as 1.
std::vector<PhotoRect> PhotoGeometry(std::string_view layout, int64_t count, int64_t W, int64_t H,
                                     const std::vector<double>& aspects = {});

// Segment i of a plan whose segment carries a composition.
void writePhotoScene(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg);
// The same without the front props.
void writePhotoSceneBase(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip,
                         const Segment& seg);
// Photo m grown from its rect to the whole canvas over the outgoing join;
// returns "[revealed<i>]".
std::string writeReveal(std::string& buf, const Plan& plan, int64_t i, const Transition& out,
                        const PhotoRect& rect, double aspect, const Segment& seg, const ScenePhoto& photo,
                        std::string_view base);

// The props of one layer ("front" or "behind") over base; returns the last
// label, or base when no prop is on that layer.
std::string writeSceneProps(std::string& buf, const Plan& plan, int64_t i, std::string_view layer,
                            const std::string& base, const inputPlan& ip, const Segment& seg);
// A Billboard with a subject plate: background, behind props and the plate.
void writeSubject(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg);

// The presentation background file or colour as "[referencebg<i>]".
std::string writeReferenceBackground(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip,
                                     const Segment& seg);
// start and end are seconds in the input's own time.
void writeBillboard(std::string& buf, const Plan& plan, int64_t i, double start, double end,
                    const inputPlan& ip, const Segment& seg);
void writeBeatSheet(std::string& buf, const Plan& plan, int64_t i, const inputPlan& ip, const Segment& seg);

// Draws on a background label and returns the new label.
using PropWriter = std::function<std::string(const std::string&)>;
// The instant print of a still over its presentation background.
// backgroundInput is -1 without a background file; propWriter may be empty.
void writeInstantVideoWithProps(std::string& buf, const Plan& plan, std::string_view photoLabel,
                                int64_t backgroundInput, int64_t i, const PropWriter& propWriter,
                                const Segment& seg);

// The join graph's writer for the segments these writers own: a
// composition, a Billboard clip (front props included) or a presented
// still. Returns false, writing nothing, for any other segment.
bool writeSceneSegment(std::string& buf, const Plan& plan, int64_t i, double start, double end,
                       const inputPlan& ip);

// A colour as it goes into a filter option: a plain colour word ("#e8e5dc",
// "white", "0x303830", "black@0.5") unchanged, anything else quoted and
// escaped, so that no document text can change the graph; "" is the canvas
// default.
std::string sceneColor(std::string_view color);

inline constexpr std::string_view kCanvasColor = "#e8e5dc";

}  // namespace vux::vuro
