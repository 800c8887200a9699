/*
 * Supplies the defaults, duration rule and table lookups behind the edit document; the lookups
 * scan constant tables, so their results stay valid for the whole run.
 */
#include "vuro/doc.h"

namespace vux::vuro {

Presentation DefaultPresentation() {
  Presentation p;
  p.Layout = "instant";
  p.BackgroundColor = "#e8e5dc";
  p.Tilt = 0;
  p.Animation = "none";
  return p;
}

// 45 frames at 30 FPS last 1.5 seconds, whatever Start and End say.
double ClipOp::duration() const {
  if (FPS >= 1) return static_cast<double>(Frames) / static_cast<double>(FPS);
  return End - Start;
}

int64_t opLine(const Op& op) {
  // Compiles only while every kind in Op has a Line field.
  return std::visit([](const auto& o) { return o.Line; }, op);
}

std::string Doc::SourcePath() const {
  for (const auto& op : Ops)
    if (const auto* s = std::get_if<SourceOp>(&op)) return s->Path;
  return "";
}

const GradeRange* gradeRange(std::string_view key) {
  for (const auto& r : gradeRanges)
    if (r.Key == key) return &r;
  return nullptr;
}

std::string_view hslBandCode(std::string_view band) {
  for (const auto& [name, code] : hslBands)
    if (name == band) return code;
  return {};
}

std::string_view colorHex(std::string_view name) {
  for (const auto& [n, hex] : colorNames)
    if (n == name) return hex;
  return {};
}

}  // namespace vux::vuro
