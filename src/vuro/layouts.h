// The photo-layout table and the clamp used on focus points; both belong to
// the filter-graph compiler and are shared with the edit language.
#pragma once

#include <cstdint>
#include <string_view>

namespace vux::vuro {

// The least and the most photos a layout shows.
struct PhotoRange {
  int64_t Min;
  int64_t Max;
};

struct PhotoLayout {
  std::string_view Name;
  PhotoRange Range;
};

// Layout name -> photo-count range. Names match exactly (letter case
// significant).
inline constexpr PhotoLayout photoLayouts[] = {
    {"full", {1, 1}},       {"instant", {1, 1}}, {"gallery", {1, 1}},
    {"stack", {1, 3}},      {"split", {2, 2}},   {"contact", {4, 6}},
    {"push-drift", {1, 1}}, {"beat-sheet", {4, 16}}, {"billboard", {1, 1}},
};

// The range of a photo layout, or nullptr when name is no photo layout.
constexpr const PhotoRange* photoLayout(std::string_view name) {
  for (const auto& l : photoLayouts)
    if (l.Name == name) return &l.Range;
  return nullptr;
}

// max(lo, min(hi, x)); NaN stays NaN.
constexpr double clamp(double x, double lo, double hi) {
  if (x != x) return x;
  double v = x < hi ? x : hi;
  return v > lo ? v : lo;
}

}  // namespace vux::vuro
