// The ASS script of an edit's titles, drawn by libass at the video's size.
#include <fmt/format.h>
#include <unicode/uscript.h>

#include "base/unicode.h"
#include "highlight/highlight.h"

namespace vux::highlight {

namespace {

// The family that carries the title's script: Arabic letters want Lalezar,
// kana or Han a rounded Japanese face, everything else the default.
std::string scriptFamily(std::string_view text) {
  bool cjk = false;
  for (char32_t r : base::Runes(text)) {
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(static_cast<UChar32>(r), &err);
    if (U_FAILURE(err)) continue;
    // Returns at once, so an Arabic letter anywhere outranks kana or Han, which only set a flag.
    // Arabic-script characters that are not letters do not choose this face.
    if (sc == USCRIPT_ARABIC && base::IsLetter(r)) return "Lalezar";
    if (sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA || sc == USCRIPT_HAN) cjk = true;
  }
  return cjk ? "Rounded Mplus 1c Bold" : "";
}

// ASS numbers positions like a numeric keypad: 7 to 9 along the top, 5 in the middle, 1 to 3 along
// the bottom. Unknown text gives 2, bottom centre.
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
  std::string out;
  out += "[Script Info]\nScriptType: v4.00+\n";
  out += fmt::format("PlayResX: {}\nPlayResY: {}\n", width, height);
  out += "WrapStyle: 0\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n";
  out +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n";
  // A height of 1920 gives 120; a height of 200 would give 12 and is raised to 20.
  int64_t marginV = std::max<int64_t>(20, height / 16);
  for (size_t i = 0; i < titles.size(); i++) {
    const auto& t = titles[i];
    // Sizes are meant for a width of 1080: a size of 90 on a 720-wide video becomes 60, with an
    // outline of 60 / 16 = 3. Multiplying before dividing keeps the integer result from collapsing
    // to 0.
    int64_t size = std::max<int64_t>(12, width * t.Size / 1080);
    int64_t outline = std::max<int64_t>(1, size / 16);
    // One style per title, with values in the order of the Format line above. The name T plus
    // index is what the Dialogue line of the same title refers to.
    out += fmt::format(
        "Style: T{},{},{},{},&H000000FF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,{},1,{},60,60,{},-1\n", i,
        scriptFamily(t.Text), size, assColor(t.Color), outline, alignmentFor(t.Pos), marginV);
  }
  out += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (size_t i = 0; i < titles.size(); i++) {
    const auto& t = titles[i];
    // Zero margins make the event use those of its style. The end is an absolute time, hence start
    // plus duration.
    out += fmt::format("Dialogue: 0,{},{},T{},,0,0,0,,{}{}\n", assTime(t.Start), assTime(t.Start + t.Dur), i,
                       bidiMark(t.Text), assEscapeText(t.Text));
  }
  return out;
}

}  // namespace vux::highlight
