// The sources of a montage or a smart crop from a list of paths, and the
// temporary file of a generated track.
#include "base/files.h"
#include "base/text.h"
#include "imagetools/common.h"
#include "imagetools/imagetools.h"
#include "support/errors.h"

namespace vux::imagetools {
namespace {

TEST(imagetools_Sources, KindsSkipsAndMissingFiles) {
  Work w;
  for (const char* name : {"a.JPG", "b.mov", "c.webp", "d.heic", "e.HEIF", "notes.txt", "README", "f.m4v"}) {
    base::WriteFile(w.Path(name), "x", 0644);
  }
  const std::vector<std::string> paths = {w.Path("b.mov"), w.Path("a.JPG"), w.Path("d.heic"), w.Path("notes.txt"),
                                          w.Path("README"), w.Path("e.HEIF"), w.Path("f.m4v"), w.Path("c.webp")};
  std::vector<CollageSource> got;
  std::string err;
  {
    CapturedStderr captured;
    got = usableCollageSources(paths);
    err = captured.text();
  }
  // In the order given; HEIF files each say why they are left out, other
  // names are dropped silently.
  EXPECT_EQ(json::Marshal(got), json::Marshal(std::vector<CollageSource>{
                                    {w.Path("b.mov"), true}, {w.Path("a.JPG"), false}, {w.Path("f.m4v"), true},
                                    {w.Path("c.webp"), false}}));
  auto skip = [](const std::string& p) {
    return "[vux] skipping " + base::Quote(p) + " — HEIF/HEIC is not supported; convert it first with `vux media convert`\n";
  };
  EXPECT_EQ(err, skip(w.Path("d.heic")) + skip(w.Path("e.HEIF")));

  // A usable name that does not exist ends the collection; an unusable one
  // is never looked at.
  const std::string missing = w.Path("gone.png");
  EXPECT_EQ(testsupport::ErrorOf([&] { usableCollageSources({w.Path("gone.txt"), missing}); }),
            "source " + base::Quote(missing) + ": stat " + missing + ": no such file or directory");
}

// A folder gives what it holds one level deep, sorted, without directories.
TEST(imagetools_Sources, FolderOneLevelSorted) {
  Work w;
  for (const char* name : {"b.png", "a.mp4", "C.jpg", "sub/deep.png"}) {
    base::MkdirAll(base::filepath::Dir(w.Path(name)), 0755);
    base::WriteFile(w.Path(name), "x", 0644);
  }
  base::MkdirAll(w.Path("empty.png"), 0755);
  EXPECT_EQ(folderSources(w.work), (std::vector<std::string>{w.Path("C.jpg"), w.Path("a.mp4"), w.Path("b.png")}));
  EXPECT_THROW(folderSources(w.Path("none")), Error);
}

TEST(imagetools_Sources, GeneratedTrackIsATemporaryFile) {
  auto [path, remove] = keepCollageMusic("ID3 track bytes");
  EXPECT_EQ(base::ReadFile(path), "ID3 track bytes");
  EXPECT_NE(path.find("/vux-collage-music-"), std::string::npos) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".mp3");
  remove();
  EXPECT_FALSE(base::Exists(path));
}

}  // namespace
}  // namespace vux::imagetools
