// Family names read from the embedded brand fonts and from system fonts
// reach the style lines of every overlay unchanged (they are clean already),
// and libass finds each one by that name in the fonts directory.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "cliprender/fixtures.h"
#include "highlight/render/ass_writers.h"
#include "vuro/compile.h"

namespace vux::highlight {
namespace {

using namespace testing;

// Reads a family name out of each font file and follows it to two ends: the style lines of
// generated ASS scripts, and the log of a real ffmpeg run that draws one of them. The first test
// only searches script text, while the second lets libass resolve the name. Both use the fonts
// directory that media() fills on first use, and the DejaVu file takes part only where the machine
// has it.
const std::string kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

TEST(FontFamilies, ReachEveryStyleLine) {
  std::vector<std::string> files;
  for (const auto& f : brandfonts::Embedded())
    if (!std::string(f.Name).ends_with(".txt")) files.push_back(media().fonts() + "/" + std::string(f.Name));
  if (base::Exists(kDejaVuBold)) files.push_back(kDejaVuBold);
  // Keeps the loop below from passing on a short or empty list; the system font counts towards the
  // seven.
  ASSERT_GE(files.size(), 7u);

  vuro::Transcript t;
  t.Segments = {segment(0, 1, "hello", "A")};
  for (const std::string& file : files) {
    const std::string family = FontFamilyName(file);
    SCOPED_TRACE(file + " -> " + family);
    // Sanitizing must change nothing, because the searches below look for the name exactly as it
    // was read.
    EXPECT_EQ(family, SanitizeFontFamily(family));
    vuro::CaptionSpec c{"", "clean", {}, "", "bottom", 0, family, "keep"};
    // The commas on both sides pin the whole name field, so a cut or extended name fails; the
    // number after it is the font size.
    EXPECT_NE(BuildSubtitleASSFor(t, c, std::nullopt, 1080, 1920).find("Style: Default," + family + ",16,"),
              std::string::npos);
    vuro::Brand brand{"Acme", "", family};
    vuro::PlacedCard card{"title", 0, 1, "Hi", "", {}, "", "", ""};
    EXPECT_NE(BuildCardASS(1080, 1920, {card}, brand).find("Style: C0h," + family + ",137,"), std::string::npos);
    vuro::Plan plan;
    plan.Speakers = {{"A", "Ann", "", "", "intro"}};
    plan.Brand = brand;
    EXPECT_NE(BuildSpeakerTagASS(1080, 1920, &t, &plan).find("Style: C0," + family + ",53,"), std::string::npos);
  }
}

TEST(FontFamilies, LibassFindsThemByName) {
  // Inter SemiBold carries its weight in the family name and is asked for at 400, while DejaVu
  // Sans needs the 700 of the bold style to get its bold face.
  struct row {
    std::string file;
    std::string styleID;  // bold styles ask for weight 700
    std::string asked;  // family, weight, italic
    std::string chosen;  // PostScript name of the face used
  } rows[] = {
      {media().fonts() + "/Inter-SemiBold.ttf", "clean", "(Inter SemiBold, 400, 0)", "Inter-SemiBold"},
      {media().fonts() + "/Lalezar-Regular.ttf", "minimal", "(Lalezar, 400, 0)", "Lalezar-Regular"},
      {kDejaVuBold, "bold", "(DejaVu Sans, 700, 0)", "DejaVuSans-Bold"},
  };
  base::TempDir dir;
  for (const row& r : rows) {
    if (!base::Exists(r.file)) continue;
    SCOPED_TRACE(r.file);
    vuro::Transcript t;
    t.Segments = {segment(0, 1, "Sample")};
    vuro::CaptionSpec c{"", r.styleID, {}, "", "bottom", 0, FontFamilyName(r.file), "keep"};
    const std::string ass = dir.Join("captions.ass");
    base::WriteFile(ass, BuildSubtitleASSFor(t, c, std::nullopt, 320, 180), 0600);
    base::RunOptions o;
    // Draws one frame and discards it, since only the log matters. The log level is left at its
    // default because the fontselect line is read from stderr. The DejaVu file is not in fontsdir,
    // so libass has to find it among the system fonts.
    o.argv = {ffmpeg(), "-hide_banner", "-nostdin", "-f", "lavfi", "-i", "color=black:s=320x180:d=1", "-vf",
              "subtitles=filename=" + escapeSubtitleFilterPath(ass) + ":fontsdir=" +
                  escapeSubtitleFilterPath(media().fonts()),
              "-frames:v", "1", "-f", "null", "-"};
    base::RunResult res = base::RunUnchecked(o);
    ASSERT_TRUE(res.success()) << res.err;
    size_t at = res.err.find("fontselect: " + r.asked + " -> ");
    ASSERT_NE(at, std::string::npos) << res.err;
    std::string line = res.err.substr(at, res.err.find('\n', at) - at);
    // Only the end of the line is compared: face index 0 and the PostScript name. The location
    // before them is left open.
    EXPECT_TRUE(line.ends_with(", 0, " + r.chosen)) << line;
  }
}

}  // namespace
}  // namespace vux::highlight
