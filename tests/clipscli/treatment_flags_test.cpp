// The clips command's treatment from its flags: what makes a treatment, the
// keyword list, speakers, media paths and the validation messages.
#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/media.h"
#include "support/errors.h"

namespace vux::cmd {
namespace {

using testsupport::ErrorOf;

// With nothing set, the returned optional is empty. Keywords of " AUTO " count as nothing set too,
// once the spaces and the letter case are ignored.
TEST(clipscli_Treatment, NoFlagsNoTreatment) {
  EXPECT_FALSE(clipsTreatment("", "", "", "", false, clipsTreatmentFlags{}));
  clipsTreatmentFlags f;
  f.keywords = " AUTO ";
  EXPECT_FALSE(clipsTreatment("", "", "", "", false, f));
}

TEST(clipscli_Treatment, FlagsBecomeTheTreatment) {
  base::TempDir d("vux-clipscli-*");
  const std::string logo = d.Join("logo.png");
  // The logo's path is checked, so the file has to exist. Its content is no real image, which is
  // enough here.
  base::WriteFile(logo, "png", 0644);
  clipsTreatmentFlags f;
  // The list is split at commas, each entry is trimmed and empty ones are dropped. Case and inner
  // spaces stay, so this gives "Launch" and "product demo".
  f.keywords = " Launch , ,product demo,, ";
  // A hex color may start with 0x in either case and comes out as "#ff8800". The named brand color
  // below is just lowercased.
  f.accent = "0XFF8800";
  f.captionsPos = "Top";
  f.brandLogo = logo;
  f.brandAccent = "Red";
  // The split is at the first equals sign, so the second entry gives the name "Bob=B". Spaces
  // around label and name are trimmed.
  f.speakers = {"  Speaker 1 =  Ann Lee ", "Speaker 2=Bob=B"};
  f.speakerChips = "Turns";
  // The five leading arguments end up, in order, as framing, recentre, cards, caption style and
  // the uppercase setting.
  std::optional<highlight::Treatment> t = clipsTreatment("FACE", "Cut", "AUTO", "POP", true, f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Catalog, "v1");
  EXPECT_EQ(t->Framing, "face");
  EXPECT_EQ(t->Recentre, "cut");
  EXPECT_EQ(t->Cards, "auto");
  ASSERT_TRUE(t->Captions);
  EXPECT_EQ(t->Captions->Style, "pop");
  EXPECT_EQ(t->Captions->Keywords.Mode, "list");
  EXPECT_EQ(t->Captions->Keywords.List, (std::vector<std::string>{"Launch", "product demo"}));
  EXPECT_EQ(t->Captions->Accent, "#ff8800");
  EXPECT_EQ(t->Captions->Pos, "top");
  // Uppercase is an optional with three states. It is true here because the argument was true, and
  // below, where false is passed, it stays empty and does not become false.
  EXPECT_EQ(t->Captions->Uppercase, std::optional<bool>(true));
  ASSERT_TRUE(t->Brand);
  EXPECT_EQ(t->Brand->Accent, "red");
  EXPECT_EQ(t->Brand->SpeakerChips, "turns");
  ASSERT_TRUE(t->Brand->Logo);
  EXPECT_EQ(t->Brand->Logo->Path, logo);
  ASSERT_EQ(t->Brand->Speakers.size(), 2u);
  EXPECT_EQ(t->Brand->Speakers[0].Label, "Speaker 1");
  EXPECT_EQ(t->Brand->Speakers[0].Name, "Ann Lee");
  EXPECT_EQ(t->Brand->Speakers[1].Name, "Bob=B");

  // Unlike "auto", the word "none" is a choice of its own: it produces a treatment whose keyword
  // mode is "none".
  clipsTreatmentFlags none;
  none.keywords = "NONE";
  t = clipsTreatment("", "", "", "", false, none);
  ASSERT_TRUE(t && t->Captions);
  EXPECT_EQ(t->Captions->Keywords.Mode, "none");
  EXPECT_FALSE(t->Captions->Uppercase);
}

TEST(clipscli_Treatment, Refusals) {
  struct Case {
    std::string name;
    // Changes one thing in a fresh set of flags. Framing is an argument of its own and not a
    // member of the flags, so it has a separate field.
    std::function<void(clipsTreatmentFlags&)> set;
    std::string framing;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"speaker without =", [](clipsTreatmentFlags& f) { f.speakers = {"Ann"}; }, "",
       "--speaker wants \"Speaker 1=Name\", got \"Ann\""},
      {"speaker without label", [](clipsTreatmentFlags& f) { f.speakers = {" =Ann"}; }, "",
       "--speaker wants \"Speaker 1=Name\", got \" =Ann\""},
      {"music style alone", [](clipsTreatmentFlags& f) { f.musicStyle = "promo"; }, "",
       "--music-style needs --music"},
      {"missing music", [](clipsTreatmentFlags& f) { f.music = "/no/such/bed.mp3"; }, "",
       "--music: stat /no/such/bed.mp3: no such file or directory"},
      {"missing intro", [](clipsTreatmentFlags& f) { f.intro = "/no/intro.mp4"; }, "",
       "--intro: stat /no/intro.mp4: no such file or directory"},
      {"missing outro", [](clipsTreatmentFlags& f) { f.outro = "/no/outro.mp4"; }, "",
       "--outro: stat /no/outro.mp4: no such file or directory"},
      {"missing logo", [](clipsTreatmentFlags& f) { f.brandLogo = "/no/logo.png"; }, "",
       "--brand-logo: stat /no/logo.png: no such file or directory"},
      {"accent outside the table", [](clipsTreatmentFlags& f) { f.accent = "teal"; }, "",
       "captions accent: bad color \"teal\" (want a name like white or hex like #rrggbb)"},
      {"framing", [](clipsTreatmentFlags&) {}, "left", "framing must be center, face, auto, or split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipsTreatmentFlags f;
    c.set(f);
    // The whole message has to match, not just its start. The treatment returned on success is
    // ignored, since every case is expected to fail.
    EXPECT_EQ(ErrorOf([&] { clipsTreatment(c.framing, "", "", "", false, f); }), c.err);
  }
}

// Only the last extension of the last path part is cut. The dot in "/a.b/talk" belongs to a folder
// and stays, and "talk.final.mov" loses just ".mov".
TEST(clipscli_Treatment, OutDirFromTheVideo) {
  EXPECT_EQ(clipsOutDir("talk.mp4"), "talk-clips");
  EXPECT_EQ(clipsOutDir("/a.b/talk"), "/a.b/talk-clips");
  EXPECT_EQ(clipsOutDir("dir/talk.final.mov"), "dir/talk.final-clips");
}

}  // namespace
}  // namespace vux::cmd
