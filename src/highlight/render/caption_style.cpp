// The caption script's style line from a catalog style, the order in which
// caption styles are offered, and paths made safe for the libass filters.
#include <fmt/format.h>

#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "vuro/compile.h"

namespace vux::highlight {

std::string styleLineFor(std::string_view primary, std::string_view font, int64_t size, int64_t alignment,
                         vuro::CaptionStyle style) {
  if (!primary.empty()) {
    style.Primary = primary;
    // The karaoke fill sweeps from the secondary colour (not yet sung) to
    // the primary one, so its secondary stays as the catalog has it.
    if (style.ID != "karaoke") style.Secondary = primary;
  }
  if (size < 1) size = style.FontSize;
  if (alignment < 1) alignment = 2;
  return fmt::format("Style: Default,{},{},{},{},{},{},{},0,0,0,100,100,0,0,{},{},{},{},10,10,{},-1",
                     styleFontFamily(font, "Arial"), size, assColorAlpha(style.Primary, 1),
                     assColorAlpha(style.Secondary, 1), assColorAlpha(style.OutlineColor, style.OutlineAlpha),
                     assColorAlpha(style.Back, style.BackAlpha), style.Bold ? "-1" : "0", style.BorderStyle,
                     style.Outline, style.Shadow, alignment, style.MarginV);
}

std::vector<std::string> SubtitleStyleNames() {
  std::vector<std::string> names;
  for (std::string& id : vuro::CaptionStyleIDs())
    if (id != "none") names.push_back(std::move(id));
  names.push_back("none");
  return names;
}

std::string escapeSubtitleFilterPath(std::string_view path) { return vuro::FilterPath(path); }

}  // namespace vux::highlight
