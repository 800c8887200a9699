// Small helpers shared by the scene writers; private to the compiler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vuro/plan.h"
#include "vuro/script.h"

namespace vux::vuro::detail {

// Numbers in filter text: three decimals at most, trailing zeros dropped.
inline std::string num(double x) { return trimFloat(x); }

// A bare plan of w x h for framing one photo with stillChain (canvas, rate
// and default framing only).
Plan stillCanvas(const Plan& plan, int64_t w, int64_t h);
// The segment framed as one of its composition's photos: the photo's frame,
// focus and motion replace the segment's own.
Segment photoSegment(const Segment& seg, const ScenePhoto& photo);

void replaceAll(std::string& text, std::string_view from, std::string_view to);
void replaceFirst(std::string& text, std::string_view from, std::string_view to);

// The segment's presentation colour as filter text, or the canvas default.
std::string presentationColor(const Segment& seg);

}  // namespace vux::vuro::detail
