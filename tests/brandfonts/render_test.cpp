// The subtitle renderer of the real ffmpeg, pointed at the fonts directory,
// draws a title in each embedded family from that family's own file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/files.h"
#include "base/process.h"
#include "brandfonts/brandfonts.h"
#include "support/media.h"

namespace vux::brandfonts {
namespace {

// Builds a subtitle script with one style and one centred line (Alignment 5) on a 320x180 canvas,
// the size of the frame ffmpeg draws below. Bold and italic go in as ASS writes them, -1 for on
// and 0 for off.
std::string assScript(const std::string& family, int bold, int italic, const std::string& text) {
  return fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n"
      "Style: T,{},40,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,{},{},0,0,100,100,0,0,1,0,0,5,10,10,10,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:00.00,0:00:05.00,T,,0,0,0,,{}\n",
      family, bold, italic, text);
}

TEST(brandfontsRender, EachFamilyDrawsFromItsOwnFile) {
  base::TempDir tmp;
  // The directory has to exist before the stray file below can be put into it.
  const std::string fonts = EnsureDir(tmp.Join("fonts"));
  // What a killed writer leaves behind is hidden from the renderer.
  base::WriteFile(fonts + "/.Inter-Regular.ttf.vux-123.tmp", std::string(Embedded()[3].Data.substr(0, 4096)), 0600);

  // A weight can be reached in two ways: "Inter Medium" is asked for by family name with bold at
  // 0, while Inter-Bold is asked for as family "Inter" with bold at -1.
  struct Case {
    std::string family;
    int bold, italic;
    std::string text;
    std::string font;  // the PostScript name of the file chosen
  };
  const std::string arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";
  const std::string japanese = "\u3053\u3093\u306b\u3061\u306f\u4e16\u754c \u30ab\u30bf";
  const Case cases[] = {
      {"Inter", 0, 0, "Title 123", "Inter-Regular"},
      {"Inter Medium", 0, 0, "Title 123", "Inter-Medium"},
      {"Inter SemiBold", 0, 0, "Title 123", "Inter-SemiBold"},
      {"Inter", -1, 0, "Title 123", "Inter-Bold"},
      {"Instrument Serif", 0, -1, "Title 123", "InstrumentSerif-Italic"},
      {ScriptFamily(arabic), 0, 0, arabic, "Lalezar-Regular"},
      {ScriptFamily(japanese), 0, 0, japanese, "RoundedMplus1c-Bold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + c.text);
    const std::string ass = tmp.Join("title.ass");
    base::WriteFile(ass, assScript(c.family, c.bold, c.italic, c.text), 0644);
    base::RunOptions o;
    o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
              "color=black:s=320x180:d=1", "-vf", "subtitles=filename=" + ass + ":fontsdir=" + fonts,
              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"};
    base::RunResult r = base::RunUnchecked(o);
    ASSERT_TRUE(r.success()) << r.err;
    // The flags come back in the renderer's log as weight and slant. For example, Inter with bold
    // -1 and italic 0 must log "(Inter, 700, 0) -> Inter-Bold, 0, Inter-Bold".
    const std::string chosen = fmt::format("fontselect: ({}, {}, {}) -> {}, 0, {}", c.family,
                                           c.bold ? 700 : 400, c.italic ? 100 : 0, c.font, c.font);
    EXPECT_NE(r.err.find(chosen), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;  // no glyph from a fallback font
    EXPECT_EQ(r.err.find("/.Inter"), std::string::npos) << r.err;
    // One gray frame has one byte per pixel, so exactly 57600 bytes are due.
    ASSERT_EQ(r.out.size(), 320u * 180u);
    int lit = 0;
    // The text is white on black, so bright pixels are glyphs. The cast matters where char is
    // signed, since values above 127 would otherwise count as negative.
    for (char p : r.out) lit += static_cast<unsigned char>(p) > 128;
    EXPECT_GT(lit, 300) << "no glyphs drawn";
  }
}

}  // namespace
}  // namespace vux::brandfonts
