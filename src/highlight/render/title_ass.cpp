// The ASS script of an edit's titles, drawn by libass at the video's size.
#include <fmt/format.h>

#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {

namespace {

// Builds an ASS script that gives each title its own style and one Dialogue line. Title i is tied
// to its style by the name T followed by i, so both loops must walk the same list in the same
// order. Positions become ASS numpad alignment codes, and an unknown name falls back to 2, bottom
// centre.
int alignmentFor(std::string_view pos) {
  if (pos == "top") return 8;
  if (pos == "center") return 5;
  if (pos == "top-left") return 7;
  if (pos == "top-right") return 9;
  if (pos == "bottom-left") return 1;
  if (pos == "bottom-right") return 3;
  return 2;
}

}  // namespace

std::string BuildTitleASS(int64_t width, int64_t height, const std::vector<vuro::PlacedText>& titles) {
  if (width < 1) width = 1080;
  if (height < 1) height = 1920;
  std::string out = assScriptHeader(width, height);
  int64_t marginV = std::max<int64_t>(20, height / 16);
  for (size_t i = 0; i < titles.size(); i++) {
    const auto& t = titles[i];
    // Title sizes are relative to a width of 1080: size 96 on a 720-wide video gives 720 * 96 /
    // 1080 = 64, and an outline of 64 / 16 = 4.
    int64_t size = std::max<int64_t>(12, width * t.Size / 1080);
    int64_t outline = std::max<int64_t>(1, size / 16);
    out += fmt::format(
        "Style: T{},{},{},{},&H000000FF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,{},1,{},60,60,{},-1\n", i,
        brandfonts::ScriptFamily(t.Text), size, assColor(t.Color), outline, alignmentFor(t.Pos), marginV);
  }
  out += kAssEventsHeader;
  for (size_t i = 0; i < titles.size(); i++) {
    const auto& t = titles[i];
    out += fmt::format("Dialogue: 0,{},{},T{},,0,0,0,,{}{}\n", assTime(t.Start), assTime(t.Start + t.Dur), i,
                       bidiMark(t.Text), assEscapeText(t.Text));
  }
  return out;
}

}  // namespace vux::highlight
