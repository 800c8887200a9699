// The deep health report's parts, and one real measurement with ffmpeg and
// the shipped fonts.
#include <gtest/gtest.h>

#include "artifactsvc/service.h"
#include "base/files.h"
#include "support/media.h"

namespace vux::artifactsvc {
namespace {

TEST(DeepHealth, TextHelpers) {
  std::string out =
      "[Parsed_ass_0 @ 0x1] fontselect: (Inter, 400, 0) -> Inter-Regular, 0, Inter-Regular\n"
      "[Parsed_ass_0 @ 0x1] fontselect: (Lalezar, 400, 0) -> /usr/share/fonts/DejaVuSans.ttf, -1, x\n"
      "[Parsed_ass_0 @ 0x1] fontselect: (Inter, 700, 0) -> Other, 0, y\n"
      "noise\n";
  auto m = parseFontSelect(out);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["Inter"], "Inter-Regular");
  EXPECT_EQ(m["Lalezar"], "/usr/share/fonts/DejaVuSans.ttf");
  EXPECT_TRUE(embeddedFace("Inter-Regular"));
  EXPECT_FALSE(embeddedFace("/x/y.ttf"));
  EXPECT_FALSE(embeddedFace("(null)"));
  EXPECT_FALSE(embeddedFace(""));
  std::string ass = probeASS({"Inter", "Lalezar"});
  EXPECT_NE(ass.find("Style: S0,Inter,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,1,10,10,10,1\n"),
            std::string::npos);
  EXPECT_NE(ass.find("Style: S1,Lalezar,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,-1\n"),
            std::string::npos);
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:05.00,S0,,0,0,0,,Smoke\n"), std::string::npos);
}

TEST(DeepHealth, RealRunWithTheShippedFonts) {
  base::TempDir fonts("vux-fonts-*");
  deepChecks r = runDeepHealth(Context::Background(), testsupport::media::FFmpeg(), fonts.Join("fonts"));
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_TRUE(r.checks["ffmpeg"].Ok) << r.checks["ffmpeg"].Detail;
  EXPECT_EQ(r.checks["ffmpeg"].Detail.rfind("ffmpeg version", 0), 0u);
  EXPECT_TRUE(r.checks["libass"].Ok) << r.checks["libass"].Detail;
  EXPECT_TRUE(r.checks["fonts"].Ok) << r.checks["fonts"].Detail;
  for (const char* fam : {"Inter", "Instrument Serif", "Lalezar", "Rounded Mplus 1c Bold"}) {
    EXPECT_TRUE(embeddedFace(r.fonts[fam])) << fam << ": " << r.fonts[fam];
  }
  // A program that is not ffmpeg fails the first step; the others follow.
  deepChecks bad = runDeepHealth(Context::Background(), "/bin/false", fonts.Join("fonts"));
  EXPECT_FALSE(bad.checks["ffmpeg"].Ok);
  EXPECT_EQ(bad.checks["ffmpeg"].Detail, "ffmpeg did not run: exit status 1");
  EXPECT_EQ(bad.checks["fonts"].Detail, "ffmpeg did not run: exit status 1");
  EXPECT_EQ(bad.fonts.size(), 4u);
}

}  // namespace
}  // namespace vux::artifactsvc
