// The frame geometry of the web export against hand-computed values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "vuro/webexport/geometry.h"

namespace vux::vuro {
namespace {

// Comparing the JSON text brings the rounding to four decimals into the check and makes a mismatch
// readable.
std::string rectText(const WebRect& r) { return json::Marshal(rectJSON(r)); }

// Nothing is rounded here, so expected numbers must be given with at most four decimals.
std::string rect(double x, double y, double w, double h) {
  return json::Marshal(json::Value{{"h", h}, {"w", w}, {"x", x}, {"y", y}});
}

TEST(FocusSrcRect, CoversTheTargetAroundTheFocus) {
  struct Case {
    const char* name;
    int64_t sw, sh, W, H;
    double fx, fy;
    std::string want;
  };
  // In the first row the height fits and the width is cropped: 1080 * 1080 / 1920 = 607.5 source
  // pixels, or 0.3164 of 1920. Centred on 0.5 this starts at 0.5 - 0.1582 = 0.3418. A focus at
  // 0.99 would run over the edge, so x stops at 1 - 0.3164 = 0.6836. Sizes that are zero or
  // negative give the whole frame.
  const std::vector<Case> cases = {
      {"landscape on portrait, centred", 1920, 1080, 1080, 1920, 0.5, 0.5, rect(0.3418, 0, 0.3164, 1)},
      {"focus near the left edge is clamped", 1920, 1080, 1080, 1920, 0.1, 0.5, rect(0, 0, 0.3164, 1)},
      {"focus near the right edge is clamped", 1920, 1080, 1080, 1920, 0.99, 0.5, rect(0.6836, 0, 0.3164, 1)},
      {"unknown source size", 0, 0, 1080, 1920, 0.5, 0.5, rect(0, 0, 1, 1)},
      {"negative target size", 1920, 1080, -2, 1920, 0.5, 0.5, rect(0, 0, 1, 1)},
      {"split half, upper focus", 1920, 1080, 1080, 960, 0.25, 0.5, rect(0, 0, 0.6328, 1)},
      {"split half, lower focus", 1920, 1080, 1080, 960, 0.75, 0.5, rect(0.3672, 0, 0.6328, 1)},
      {"portrait on landscape crops height", 1080, 1920, 1920, 1080, 0.5, 0.2, rect(0, 0.0418, 1, 0.3164)},
      {"same aspect keeps everything", 640, 360, 1280, 720, 0.9, 0.9, rect(0, 0, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rectText(focusSrcRect(c.sw, c.sh, c.W, c.H, c.fx, c.fy)), c.want);
  }
}

TEST(StillFrameJSON, MovesByTheSegmentsMotion) {
  struct Case {
    const char* motion;
    int64_t sw, sh;
    std::string want;
  };
  // The cover crop of a 4000 x 3000 picture: 3000 * 1080 / 1920 = 1687.5 pixels wide, which is
  // 0.4219 of 4000.
  const std::string b = rect(0.2891, 0, 0.4219, 1);
  // The same crop shrunk about its centre by 1.08, so 0.4219 becomes 0.3906 and the height 0.9259.
  const std::string z = rect(0.3047, 0.037, 0.3906, 0.9259);
  // Zoom runs from the crop to the shrunk window and zoomout swaps the two. Pan keeps the shrunk
  // size and slides it from the left edge of the crop, 0.2891, to its right edge, 0.2891 + 0.4219
  // - 0.3906 = 0.3203 before rounding. Without motion srcEnd is left out altogether.
  const std::vector<Case> cases = {
      {"", 4000, 3000, "{\"fit\":\"cover\",\"src\":" + b + "}"},
      {"none", 4000, 3000, "{\"fit\":\"cover\",\"src\":" + b + "}"},
      {"zoom", 4000, 3000, "{\"fit\":\"cover\",\"src\":" + b + ",\"srcEnd\":" + z + "}"},
      {"zoomout", 4000, 3000, "{\"fit\":\"cover\",\"src\":" + z + ",\"srcEnd\":" + b + "}"},
      {"pan", 4000, 3000,
       "{\"fit\":\"cover\",\"src\":" + rect(0.2891, 0.037, 0.3906, 0.9259) +
           ",\"srcEnd\":" + rect(0.3203, 0.037, 0.3906, 0.9259) + "}"},
      {"zoom", 1080, 1920,
       "{\"fit\":\"cover\",\"src\":" + rect(0, 0, 1, 1) + ",\"srcEnd\":" + rect(0.037, 0.037, 0.9259, 0.9259) +
           "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.motion) + " " + std::to_string(c.sw));
    Segment seg;
    seg.Motion = c.motion;
    EXPECT_EQ(json::Marshal(stillFrameJSON(1080, 1920, seg, c.sw, c.sh)), c.want);
  }
}

TEST(StillFrameJSON, StartsFromTheFocus) {
  Segment seg;
  // Half the crop would lie left of the picture, so x is held at 0.
  seg.Focus = Point{0, 0.5};
  EXPECT_EQ(json::Marshal(stillFrameJSON(1080, 1920, seg, 4000, 3000)),
            "{\"fit\":\"cover\",\"src\":" + rect(0, 0, 0.4219, 1) + "}");
}

TEST(StillFrameJSON, ZoomInsetIsTheFloatingPointValue) {
  // 1 - 1/1.08 in float64 is 0.07407407407407418; a unit rect's zoomed x is
  // half of it, which rounds to 0.037 either way, so check the raw value.
  EXPECT_DOUBLE_EQ(1 - (1 / webStillZoom), 0.07407407407407418);
}

TEST(AnchorXY, PlacesBoxesWithTheEdgeMargin) {
  struct Case {
    const char* pos;
    double x, y;
  };
  // A 100 x 50 box on a 1080 x 1920 canvas.
  const std::vector<Case> cases = {
      {"top", 490, 16},          {"bottom", 490, 1854},       {"top-left", 16, 16},
      {"top-right", 964, 16},    {"bottom-left", 16, 1854},   {"bottom-right", 964, 1854},
      {"center", 490, 935},      {"", 490, 935},              {"middle", 490, 935},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    // The result is the top-left corner in pixels, 16 in from the edge: right is 1080 - 100 - 16 =
    // 964 and bottom 1920 - 50 - 16 = 1854. An empty or unknown name falls back to the centre.
    auto [x, y] = anchorXY(c.pos, 1080, 1920, 100, 50);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

TEST(PipDstRect, SizesTheWindowByScaleShapeAndPicture) {
  struct Case {
    const char* name;
    double scale;
    const char* pos;
    const char* shape;
    int64_t pw, ph;
    std::string want;
  };
  // Scale is a share of the canvas width. In the first row 0.3 * 1080 = 324 pixels, the height is
  // 324 * 1080 / 1920 = 182.25, or 0.0949 of 1920, and x is (1080 - 324 - 16) / 1080 = 0.6852. A
  // circle ignores the picture's aspect, and one missing dimension is enough to fall back to a
  // square.
  const std::vector<Case> cases = {
      {"rect keeps the picture's aspect", 0.3, "top-right", "rect", 1920, 1080, rect(0.6852, 0.0083, 0.3, 0.0949)},
      {"circle is square", 0.25, "bottom-left", "circle", 1920, 1080, rect(0.0148, 0.851, 0.25, 0.1406)},
      {"unknown picture size is square", 0.25, "bottom-left", "rect", 0, 1080, rect(0.0148, 0.851, 0.25, 0.1406)},
      {"centred", 0.5, "center", "rect", 1000, 1000, rect(0.25, 0.3594, 0.5, 0.2813)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedInsert ins;
    ins.Scale = c.scale;
    ins.Pos = c.pos;
    ins.Shape = c.shape;
    EXPECT_EQ(rectText(pipDstRect(ins, 1080, 1920, c.pw, c.ph)), c.want);
  }
}

TEST(OverlayPlacement, CentreAndScaleOfTheImage) {
  PlacedOverlay ov;
  ov.Pos = "top-right";
  ov.Scale = 0.14;
  // The image is 0.14 * 1080 = 151.2 wide and 60.48 high, so its centre is at 1080 - 16 - 75.6 =
  // 988.4 and 16 + 30.24 = 46.24. rel is the factor on the image's own width, 151.2 / 500 =
  // 0.3024.
  OverlaySpot s = overlayPlacement(ov, 1080, 1920, 500, 200);
  EXPECT_NEAR(s.cx, 988.4, 1e-9);
  EXPECT_NEAR(s.cy, 46.24, 1e-9);
  EXPECT_EQ(round4(s.rel), 0.3024);
  EXPECT_EQ(round4(s.cx / 1080 * 100), 91.5185);
  EXPECT_EQ(round4(s.cy / 1920 * 100), 2.4083);

  ov.Pos = "center";
  ov.Scale = 0.2;
  // Without an image size there is no width to divide by, so rel falls back to 1.
  s = overlayPlacement(ov, 1080, 1920, 0, 0);
  EXPECT_DOUBLE_EQ(s.cx, 540);
  EXPECT_DOUBLE_EQ(s.cy, 960);
  EXPECT_DOUBLE_EQ(s.rel, 1);
}

TEST(RectJSON, RoundsHalfAwayFromZeroToFourDecimals) {
  EXPECT_EQ(rectText({0.00005, 0.12344, 0.99995, 1}), rect(0.0001, 0.1234, 1, 1));
  // Negative halves also move away from zero, unlike a floor(x + 0.5) rounding, which would give 0
  // here.
  EXPECT_EQ(round4(-0.00005), -0.0001);
}

TEST(WebPositions, TheSevenNames) {
  const auto& t = webPositions();
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t.at("top").y, 10);
  EXPECT_EQ(t.at("bottom").y, 88);
  EXPECT_EQ(t.at("top-left").x, 12);
  EXPECT_EQ(t.at("bottom-right").x, 88);
  // The empty name has no entry, so unlike anchorXY this table offers no centre fallback, and a
  // name must be checked before at() is used.
  EXPECT_EQ(t.count(""), 0u);
}

}  // namespace
}  // namespace vux::vuro
