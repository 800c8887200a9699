/*
 * Checks how media and stills are probed, how the paths in an edit script are resolved and
 * verified, and how a subtitle overlay file is written and removed. Probing runs against generated
 * media with known size and length, and a logging wrapper shows how often ffmpeg was started.
 * Error texts are compared closely because they tell the user which role in the script, such as
 * music or overlay, the bad file had. The overlay tests look into the output folder itself to see
 * that nothing is left behind.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "fixtures.h"
#include "highlight/highlight.h"
#include "vuro/script.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using testing::bg;
using testing::media;

TEST(Probe, MediaKinds) {
  auto v = ProbeMedia(bg(), "ffmpeg", media().video);
  EXPECT_NEAR(v.Duration, 2, 0.1);
  EXPECT_EQ(v.W, 320);
  EXPECT_EQ(v.H, 180);
  EXPECT_TRUE(v.HasAudio);
  EXPECT_FALSE(v.Rotated);

  auto r = ProbeMedia(bg(), "ffmpeg", media().rotated);
  EXPECT_TRUE(r.Rotated);
  // The size is reported as displayed: width and height are swapped compared with the 320x180 of
  // the unrotated video.
  EXPECT_EQ(r.W, 180);
  EXPECT_EQ(r.H, 320);

  auto m = ProbeMedia(bg(), "ffmpeg", media().mute);
  EXPECT_FALSE(m.HasAudio);
  EXPECT_GT(m.Duration, 1.5);

  auto a = ProbeMedia(bg(), "ffmpeg", media().tone);
  EXPECT_TRUE(a.HasAudio);
  // Sound without a picture is valid media with size 0x0, but the same file is refused as a still.
  EXPECT_EQ(a.W, 0);
  EXPECT_EQ(a.H, 0);
  EXPECT_EQ(testsupport::ErrorOf([] { ProbeStill(bg(), "ffmpeg", media().tone); }),
            "probing still \"" + media().tone + "\": not an image ffmpeg can decode");

  auto mp3 = ProbeMedia(bg(), "ffmpeg", media().mp3Cover);
  EXPECT_TRUE(mp3.HasAudio);
  EXPECT_NEAR(mp3.Duration, 2, 0.1);

  // A still has a size but no duration: media probing refuses it, still
  // probing reads it with duration 0.
  auto s = ProbeStill(bg(), "ffmpeg", media().still);
  EXPECT_EQ(s.W, 320);
  EXPECT_EQ(s.Duration, 0);
  std::string err = testsupport::ErrorOf([] { ProbeMedia(bg(), "ffmpeg", media().still); });
  EXPECT_EQ(err.rfind("probing \"" + media().still + "\": ", 0), 0u) << err;
}

TEST(Probe, MissingFileAndMissingFFmpeg) {
  base::TempDir dir;
  std::string missing = dir.Join("nope.mp4");
  EXPECT_EQ(testsupport::ErrorOf([&] { ProbeMedia(bg(), "ffmpeg", missing); }), "stat " + missing + ": no such file or directory");
  // The media file exists here, so the failure can only come from the ffmpeg path. The test asks
  // for some error text without fixing its wording.
  std::string err = testsupport::ErrorOf([] { ProbeMedia(bg(), "/nonexistent/ffmpeg", media().video); });
  EXPECT_NE(err, "");
}

TEST(EditPaths, ResolveAgainstADirectory) {
  vuro::Doc doc = vuro::ParseText(
      "source \"clip.mp4\"\nmusic \"../music/bed.mp3\"\ninsert \"/abs/a.mp4\" at 1 for 1\n"
      "still \"photos/p.png\" for 2\n", "t");
  ResolveEditDocPaths(doc, "/data/jobs/7");
  // Ops keep the order of the script, and std::get throws if the op at an index has another type,
  // so this also checks the parse.
  EXPECT_EQ(std::get<vuro::SourceOp>(doc.Ops[0]).Path, "/data/jobs/7/clip.mp4");
  // The ".." is folded away: "../music/bed.mp3" seen from /data/jobs/7 becomes
  // /data/jobs/music/bed.mp3. An absolute path, as in the next check, is left alone.
  EXPECT_EQ(std::get<vuro::MusicOp>(doc.Ops[1]).Path, "/data/jobs/music/bed.mp3");
  EXPECT_EQ(std::get<vuro::InsertOp>(doc.Ops[2]).Path, "/abs/a.mp4");
  EXPECT_EQ(std::get<vuro::StillOp>(doc.Ops[3]).Path, "/data/jobs/7/photos/p.png");

  // Built by hand to get empty paths. An empty source path resolves to the directory itself, while
  // an empty brand logo stays empty and so still reads as not given.
  vuro::Doc empty;
  empty.Ops.push_back(vuro::SourceOp{});
  vuro::BrandOp brand;
  brand.Name = "x";
  empty.Ops.push_back(brand);
  ResolveEditDocPaths(empty, "/data/jobs/7");
  EXPECT_EQ(std::get<vuro::SourceOp>(empty.Ops[0]).Path, "/data/jobs/7");
  EXPECT_EQ(std::get<vuro::BrandOp>(empty.Ops[1]).Logo, "");
}

TEST(EditSources, EachPathProbedOnceAndRoleWords) {
  base::TempDir dir;
  std::string ff = testing::wrapper(dir, "ffmpeg-count");
  std::string v = media().video;
  vuro::Doc doc = vuro::ParseText("source \"" + v + "\"\ninsert \"" + v + "\" at 0.5 for 1\nstill \"" + media().still +
                                      "\" for 1\nmusic \"" + media().music + "\"\n",
                                  "t");
  vuro::ProbeMap probes = ProbeEditSources(bg(), ff, doc);
  // The script names four files but uses the video twice, as source and as insert, which leaves
  // three distinct paths and three ffmpeg runs.
  EXPECT_EQ(probes.size(), 3u);
  EXPECT_EQ(testing::wrapperRuns(ff).size(), 3u);
  EXPECT_EQ(probes[media().still].Duration, 0);

  // Overlay images are only checked, never probed.
  std::string missing = dir.Join("logo.png");
  vuro::Doc overlay = vuro::ParseText("source \"" + v + "\"\noverlay \"" + missing + "\" from 0 for 1\n", "t");
  EXPECT_EQ(testsupport::ErrorOf([&] { ProbeEditSources(bg(), ff, overlay); }),
            "overlay: stat " + missing + ": no such file or directory");
  // The content is a single "x", so the refusal has to come from the file name, and the upper-case
  // extension must count too.
  std::string heif = dir.Join("logo.HEIF");
  base::WriteFile(heif, "x", 0644);
  EXPECT_EQ(testsupport::ErrorOf([&] { checkOverlayImage(heif, "brand logo"); }),
            "brand logo \"" + heif + "\" is HEIC — convert it first with `vux media convert`");
  EXPECT_EQ(testing::wrapperRuns(ff).size(), 4u);  // only the source of the overlay doc

  std::string gone = dir.Join("gone.wav");
  vuro::Doc badMusic = vuro::ParseText("source \"" + v + "\"\nmusic \"" + gone + "\"\n", "t");
  // The source is valid, so the error comes from the music line and carries that role in front of
  // the stat text.
  EXPECT_EQ(testsupport::ErrorOf([&] { ProbeEditSources(bg(), "ffmpeg", badMusic); }),
            "music: stat " + gone + ": no such file or directory");
}

// The overlay files in dir (read directly: the folder name may hold glob
// characters).
std::vector<std::string> titles(const std::string& dir) {
  std::vector<std::string> found;
  // Directory order is unspecified, so callers should rely on a position only when a single match
  // is expected.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("title-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(LibassOverlay, WritesBesideTheOutputAndCleansUp) {
  base::TempDir dir;
  // The colon, semicolon, brackets and comma all have a meaning in ffmpeg's filter syntax, so the
  // path works only if it is escaped in the filter string.
  std::string sub = dir.Join("a:b;[c],d");
  base::MkdirAll(sub, 0755);
  LibassOverlay o = LibassSegment(sub + "/out.mp4", "title-*.ass", "[Script Info]\n");
  EXPECT_EQ(o.Filter.rfind("ass=filename=", 0), 0u);
  EXPECT_EQ(o.Filter, "ass=filename=" + vuro::FilterValue(sub + "/" + titles(sub).at(0)));
  auto names = titles(sub);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(base::ReadFile(sub + "/" + names[0]), "[Script Info]\n");
  // The overlay file has to stay on disk until the render has read it, so removing it is a
  // separate call for the caller to make.
  o.Cleanup();
  EXPECT_TRUE(titles(sub).empty());

  std::string quoted = dir.Join("it's");
  base::MkdirAll(quoted, 0755);
  EXPECT_EQ(testsupport::ErrorOf([&] { LibassSegment(quoted + "/out.mp4", "title-*.ass", "x"); }),
            "the render directory path contains a single quote, which libass cannot consume — use a different "
            "directory");
  // The refusal comes without leaving an overlay file behind.
  EXPECT_TRUE(titles(quoted).empty());

  std::string err = testsupport::ErrorOf([&] { LibassSegment(dir.Join("missing/out.mp4"), "title-*.ass", "x"); });
  // A missing output folder is reported, not created.
  EXPECT_EQ(err.rfind("writing the subtitle overlay: ", 0), 0u) << err;
}

}  // namespace
}  // namespace vux::highlight
