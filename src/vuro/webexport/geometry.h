// Frame geometry of the web video-editor export: crops, slow still moves,
// split-screen halves and picture-in-picture windows as rectangles in
// fractions, and anchored placements in canvas pixels. Pure functions of
// their arguments; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "vuro/plan.h"

namespace vux::vuro {

// A rectangle (top-left corner and size) in fractions 0..1 of a reference
// picture: the source for a crop, the canvas for a placement.
struct WebRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const WebRect&) const = default;
};

// A point of the canvas in percent.
struct WebPercent {
  double x = 0;
  double y = 0;
};

// Position name → anchor point of text items, in percent of the canvas.
const std::map<std::string, WebPercent, std::less<>>& webPositions();

// Edge margin of anchored placements, in canvas pixels.
inline constexpr double webEdgeMargin = 16;
// The zoom of a moving still.
inline constexpr double webStillZoom = 1.08;

// x rounded half away from zero to 4 decimals (roundMillis gives 3).
double round4(double x);

// {x, y, w, h}, each rounded to 4 decimals.
json::Value rectJSON(const WebRect& r);

// The part of a sw x sh source that covers a W x H target, centred on the
// focus (fractions of the source) as far as the source allows. (0, 0, 1, 1)
// when any size is 0 or less.
WebRect focusSrcRect(int64_t sw, int64_t sh, int64_t W, int64_t H, double fx, double fy);

// The `frame` table of a still on a W x H canvas: {src, fit "cover"} and,
// for a zoom, zoom-out or pan, `srcEnd`.
json::Value stillFrameJSON(int64_t W, int64_t H, const Segment& seg, int64_t sw, int64_t sh);

// Top-left corner, in canvas pixels, of a w x h box placed at a position
// name on a W x H canvas (centred for any name not anchored to an edge).
std::pair<double, double> anchorXY(std::string_view pos, int64_t W, int64_t H, double w, double h);

// The canvas rectangle of a picture-in-picture window showing a pw x ph
// picture (0 when unknown).
WebRect pipDstRect(const PlacedInsert& ins, int64_t W, int64_t H, int64_t pw, int64_t ph);

// Where an overlay image lands: its centre in canvas pixels and its scale
// against its own pixel width.
struct OverlaySpot {
  double cx = 0;
  double cy = 0;
  double rel = 0;
};
OverlaySpot overlayPlacement(const PlacedOverlay& ov, int64_t W, int64_t H, int64_t pw, int64_t ph);

}  // namespace vux::vuro
