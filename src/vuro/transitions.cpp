// The transition option texts of xfade: its built-in transitions and our
// custom per-pixel expressions.
#include <fmt/format.h>

#include "vuro/compile.h"

namespace vux::vuro {
namespace {

// Plane-wise sampler of picture s ("a" or "b") at (x, y).
std::string sampler(std::string_view s, std::string_view x, std::string_view y) {
  return fmt::format("if(eq(PLANE,0),{0}0({1},{2}),if(eq(PLANE,1),{0}1({1},{2}),{0}2({1},{2})))", s, x, y);
}

std::string orLeft(std::string_view direction) {
  return direction.empty() ? std::string("left") : std::string(direction);
}

}  // namespace

// transitionFilter handles wipe and fadeblack before it gets here, so from there the answer is
// "fade".
std::string xfadeName(std::string_view type) {
  if (type == "wipe") return "wipeleft";
  if (type == "fadeblack") return "fadeblack";
  return "fade";
}

// P falls from 1 to 0 in xfade, so the first half dims A and the second brings up B: at P 0.75 A
// has half its strength, at 0.5 the picture is black. The chroma planes move towards 128, their
// neutral value, as 0 would tint the picture.
std::string fadeBlackFilter() {
  return "transition=custom:expr='if(gt(P,0.5),if(eq(PLANE,0),A*(2*P-1),128+(A-128)*(2*P-1)),"
         "if(eq(PLANE,0),B*(1-2*P),128+(B-128)*(1-2*P)))'";
}

std::string snapZoomFilter() {
  // The zoom is 1 at both ends and peaks at 1.25 for P 0.5, where the picture switches from A to
  // B, so both sides of the cut have the same size.
  const std::string z = "(1+0.25*(1-abs(2*P-1)))";
  const std::string x = "(X-W/2)/" + z + "+W/2";
  const std::string y = "(Y-H/2)/" + z + "+H/2";
  return "transition=custom:expr='if(gt(P,0.5)," + sampler("a", x, y) + "," + sampler("b", x, y) + ")'";
}

std::string galleryWalkFilter(std::string_view direction) {
  const bool vertical = direction == "up" || direction == "down";
  const std::string axis = vertical ? "Y" : "X";
  const std::string size = vertical ? "H" : "W";
  const std::string sign = direction == "right" || direction == "down" ? "-" : "";
  // Eased progress from 0 to 1 as P falls from 1 to 0, slow at both ends.
  const std::string e = "((1-P)*(1-P)*(1+2*P))";
  // Both pictures move as one strip, B following A. Going left with W 1000 and e 0.25, column 800
  // would read A at 1050, which is outside, so it reads B at 50. The brackets keep the expression
  // valid when sign is a minus.
  const std::string pa = fmt::format("{}+({}{}*{})", axis, sign, size, e);
  const std::string pb = fmt::format("{}-({}{}*(1-{}))", axis, sign, size, e);
  const std::string sa = vertical ? sampler("a", "X", pa) : sampler("a", pa, "Y");
  const std::string sb = vertical ? sampler("b", "X", pb) : sampler("b", pb, "Y");
  return fmt::format("transition=custom:expr='if(gte({0},0)*lt({0},{1}),{2},{3})'", pa, size, sa, sb);
}

std::string transitionFilter(const Transition& t) {
  if (t.Type == "push") return "transition=slide" + orLeft(t.Direction);
  if (t.Type == "wipe") return "transition=wipe" + orLeft(t.Direction);
  // A constant expression: the incoming picture fills the frame from the start of the transition,
  // while 'A' below holds the outgoing one throughout.
  if (t.Type == "card-deal") return "transition=custom:expr='B'";
  if (t.Type == "fadeblack") return fadeBlackFilter();
  if (t.Type == "snap-zoom") return snapZoomFilter();
  if (t.Type == "hero-expand" || t.Type == "panel-reveal") return "transition=custom:expr='A'";
  return "transition=" + xfadeName(t.Type);
}

// Mirroring both inputs, sliding the opposite way and mirroring the result looks the same as the
// original slide. The match is on the exact text transitionFilter builds; anything else comes back
// unchanged with an empty flip.
std::pair<std::string, std::string> slideFlip(std::string_view transition) {
  if (transition == "transition=slideup") return {"vflip", "transition=slidedown"};
  if (transition == "transition=slideleft") return {"hflip", "transition=slideright"};
  return {"", std::string(transition)};
}

}  // namespace vux::vuro
