/*
 * Computes crops and placements for the web export. focusSrcRect gives the basic crop of a still,
 * and stillFrameJSON derives the start and end crops of its motion from it. Inserts and overlays
 * are sized in canvas pixels first and then placed by anchorXY, since margins and aspect ratios
 * hold in pixels; pipDstRect turns the result into fractions, while overlayPlacement keeps pixels
 * and moves to the centre.
 */
#include "vuro/webexport/geometry.h"

#include <algorithm>
#include <cmath>

#include "vuro/numeric.h"

namespace vux::vuro {

namespace {

// The inset of a rect shrunk by the still zoom, as a fraction of its size
// (1 - 1/1.08 in float64, slightly above 2/27).
double zoomInset() { return 1 - (1 / webStillZoom); }

}  // namespace

const std::map<std::string, WebPercent, std::less<>>& webPositions() {
  static const std::map<std::string, WebPercent, std::less<>> table = {
      {"top", {50, 10}},         {"bottom", {50, 88}},         {"center", {50, 50}},
      {"top-left", {12, 10}},    {"top-right", {88, 10}},      {"bottom-left", {12, 88}},
      {"bottom-right", {88, 88}},
  };
  return table;
}

double round4(double x) { return std::round(x * 10000) / 10000; }

json::Value rectJSON(const WebRect& r) {
  json::Value v = json::Value::object();
  v["x"] = round4(r.x);
  v["y"] = round4(r.y);
  v["w"] = round4(r.w);
  v["h"] = round4(r.h);
  return v;
}

WebRect focusSrcRect(int64_t sw, int64_t sh, int64_t W, int64_t H, double fx, double fy) {
  if (sw <= 0 || sh <= 0 || W <= 0 || H <= 0) return {0, 0, 1, 1};
  // The larger ratio makes the source cover the target. A 1920x1080 source on a 1080x1920 target
  // gives w 0.3164 and h 1; focus 0.5 puts x at 0.3418, while focus 0.9 is held at 0.6836, the
  // right edge.
  const double s = std::max(double(W) / double(sw), double(H) / double(sh));
  // The cap at 1 absorbs float error, which could otherwise make the upper clamp limit 1 - w
  // negative.
  const double w = std::min(1.0, double(W) / s / double(sw));
  const double h = std::min(1.0, double(H) / s / double(sh));
  return {clampTo(fx - w / 2, 0, 1 - w), clampTo(fy - h / 2, 0, 1 - h), w, h};
}

json::Value stillFrameJSON(int64_t W, int64_t H, const Segment& seg, int64_t sw, int64_t sh) {
  const Point focus = seg.Focus.value_or(Point{0.5, 0.5});
  const WebRect b = focusSrcRect(sw, sh, W, H, focus.X, focus.Y);
  const double k = zoomInset();
  // Half of the lost size goes to each side, so the zoom stays centred on the crop.
  const WebRect zoomed{b.x + b.w * k / 2, b.y + b.h * k / 2, b.w / webStillZoom, b.h / webStillZoom};
  json::Value frame = json::Value::object();
  frame["src"] = rectJSON(b);
  frame["fit"] = "cover";
  if (seg.Motion == "zoom") {
    frame["srcEnd"] = rectJSON(zoomed);
  } else if (seg.Motion == "zoomout") {
    frame["src"] = rectJSON(zoomed);
    frame["srcEnd"] = rectJSON(b);
  } else if (seg.Motion == "pan") {
    // The smaller window slides from the left edge of the crop to its right edge at constant
    // height; on a full-width crop x goes from 0 to 0.0741.
    frame["src"] = rectJSON({b.x, zoomed.y, zoomed.w, zoomed.h});
    frame["srcEnd"] = rectJSON({b.x + b.w - zoomed.w, zoomed.y, zoomed.w, zoomed.h});
  }
  return frame;
}

std::pair<double, double> anchorXY(std::string_view pos, int64_t W, int64_t H, double w, double h) {
  const double cw = double(W), ch = double(H), m = webEdgeMargin;
  const double midX = (cw - w) / 2, left = m, right = cw - w - m;
  const double top = m, bottom = ch - h - m;
  if (pos == "top") return {midX, top};
  if (pos == "bottom") return {midX, bottom};
  if (pos == "top-left") return {left, top};
  if (pos == "top-right") return {right, top};
  if (pos == "bottom-left") return {left, bottom};
  if (pos == "bottom-right") return {right, bottom};
  return {midX, (ch - h) / 2};
}

WebRect pipDstRect(const PlacedInsert& ins, int64_t W, int64_t H, int64_t pw, int64_t ph) {
  const double w = ins.Scale * double(W);
  double h = w;
  // Circles and pictures of unknown size get a box that is square in pixels. At scale 0.25 on
  // 1920x1080 that is 480 pixels, or 0.25 of the width and 0.4444 of the height.
  if (ins.Shape != "circle" && pw > 0 && ph > 0) h = double(ph) * w / double(pw);
  auto [x, y] = anchorXY(ins.Pos, W, H, w, h);
  return {x / double(W), y / double(H), w / double(W), h / double(H)};
}

OverlaySpot overlayPlacement(const PlacedOverlay& ov, int64_t W, int64_t H, int64_t pw, int64_t ph) {
  const double w = double(W) * ov.Scale;
  double h = w, rel = 1;
  if (pw > 0 && ph > 0) {
    h = double(ph) * w / double(pw);
    // A 960 pixel wide image at scale 0.25 on a 1920 canvas is drawn 480 wide, so rel is 0.5; with
    // an unknown size it stays 1.
    rel = w / double(pw);
  }
  auto [x, y] = anchorXY(ov.Pos, W, H, w, h);
  return {x + w / 2, y + h / 2, rel};
}

}  // namespace vux::vuro
