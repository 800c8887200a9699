// HEIF recognition by brand, and conversion through the real libheif
// decoder, a missing one, and stand-in decoders that fail or write the
// "-1" name of an image collection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "heif/heif.h"
#include "imaging/imaging.h"
#include "support/images.h"

namespace vux {
namespace {

namespace ti = testsupport::images;

// Builds the start of a file: length, "ftyp", major brand at offset 8, four zero bytes, then
// compatible brands from offset 16. The length bytes say 32 however many brands follow. Strings
// with zero bytes need their explicit length, or they would come out empty.
std::string box(const std::string& major, const std::vector<std::string>& compatible, size_t size = 0) {
  std::string b = std::string("\0\0\0\x20", 4) + "ftyp" + major + std::string("\0\0\0\0", 4);
  for (const auto& c : compatible) b += c;
  if (size) b.resize(size, '\0');
  return b;
}

// The major brand ends at byte 12, so 11 bytes are too few. The fourth compatible brand starts at
// 16 + 3 * 4 = 28 and ends at 32, so cutting the header to 31 bytes hides it. AVIF counts as HEIF
// here only through a compatible brand such as mif1 or heic.
TEST(heif_IsHEIF, Brands) {
  struct Case {
    const char* name;
    std::string head;
    bool want;
  } cases[] = {
      {"major mif1", box("mif1", {}), true},
      {"major heic", box("heic", {"mif1"}), true},
      {"major msf1", box("msf1", {}), true},
      {"avif with mif1 compatible", box("avif", {"avif", "mif1"}), true},
      {"avif and miaf only", box("avif", {"avif", "miaf", "MA1B"}), false},
      {"compatible at 28", box("avif", {"avif", "miaf", "MA1B", "heic"}), true},
      {"compatible at 28 cut short", box("avif", {"avif", "miaf", "MA1B", "heic"}).substr(0, 31), false},
      {"no ftyp", std::string("\0\0\0\x20", 4) + "moovheic", false},
      {"11 bytes", box("heic", {}).substr(0, 11), false},
      {"empty", "", false},
      {"mp4", box("isom", {"isom", "iso2", "mp41"}), false},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    // The verdict is checked twice, on the bytes in memory and on a file holding them, so that
    // both entry points agree.
    EXPECT_EQ(heif::isHEIFHeader(c.head), c.want) << c.name;
    const std::string path = dir.Join("f");
    base::WriteFile(path, c.head, 0644);
    EXPECT_EQ(heif::IsHEIF(path), c.want) << c.name;
  }
  // A file that cannot be opened is an error, not a "no".
  EXPECT_THROW(heif::IsHEIF(dir.Join("missing")), base::PathError);
}

// Values outside the range are not clamped to the nearest end: -3 gives 100, not 1. The PNG
// command takes no quality at all, which moves its output from the fourth argument to the second.
TEST(heif_Commands, QualityOutsideTheRangeIs100) {
  using V = std::vector<std::string>;
  EXPECT_EQ(heif::jpegCommand("/p/a.heic", "/p/a.jpg", 0), (V{"-q", "100", "/p/a.heic", "/p/a.jpg"}));
  EXPECT_EQ(heif::jpegCommand("/p/a.heic", "/p/a.jpg", 101), (V{"-q", "100", "/p/a.heic", "/p/a.jpg"}));
  EXPECT_EQ(heif::jpegCommand("/p/a.heic", "/p/a.jpg", -3), (V{"-q", "100", "/p/a.heic", "/p/a.jpg"}));
  EXPECT_EQ(heif::jpegCommand("/p/a.heic", "/p/a.jpg", 1), (V{"-q", "1", "/p/a.heic", "/p/a.jpg"}));
  EXPECT_EQ(heif::jpegCommand("/p/a.heic", "/p/a.jpg", 92), (V{"-q", "92", "/p/a.heic", "/p/a.jpg"}));
  EXPECT_EQ(heif::pngCommand("/p/a.heic", "/p/a.png"), (V{"/p/a.heic", "/p/a.png"}));
  // Relative names become absolute: "-i.heic" is a file, not an option.
  const std::string cwd = base::Getwd();
  EXPECT_EQ(heif::pngCommand("-i.heic", "out/-o.png"), (V{cwd + "/-i.heic", cwd + "/out/-o.png"}));
}

// A temporary directory of this test's own as $TMPDIR, so that the
// package's temporary files can be counted while other tests run.
struct PrivateTmp {
  base::TempDir dir{"vux-heiftmp-*"};
  // Members are initialised before the constructor body, so this is the value from before the
  // change. The destructor body restores it before dir is destroyed, so TMPDIR does not name a
  // deleted directory in between.
  std::string saved = base::Getenv("TMPDIR");
  PrivateTmp() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~PrivateTmp() { ::setenv("TMPDIR", saved.c_str(), 1); }
};

// The temporary files of the package that exist now.
std::vector<std::string> heifTemps() { return base::filepath::Glob(base::TempDirPath() + "/vux-heif-*"); }

TEST(heif_Convert, RealDecoder) {
  base::TempDir dir;
  const std::string heic = ti::HEIC(dir.path(), "photo.heic", 96, 64);
  // Fatal, since the conversions below prove nothing if the fixture is not recognised.
  ASSERT_TRUE(heif::IsHEIF(heic));
  const std::string png = heif::ToPNG(heic);
  EXPECT_EQ(base::filepath::Ext(png), ".png");
  EXPECT_EQ(base::filepath::Base(png).rfind("vux-heif-", 0), 0u);
  imaging::Image img = imaging::DecodeFile(png, imaging::Format::PNG);
  EXPECT_EQ(img.W, 96);
  EXPECT_EQ(img.H, 64);
  // The picture is the one encoded (lossy, so within a tolerance).
  ti::Pixels src = ti::DecodeWithFFmpeg(ti::Testsrc(dir.path(), "src.png", 96, 64), 96, 64, 3);
  // Both sides have the same size, so they are compared sample by sample; a mean difference of up
  // to 4 is put down to the lossy encoding.
  EXPECT_LE(ti::Compare({img.W, img.H, img.Channels, img.Pix}, src).mean, 4);
  // The temporary file belongs to the caller once ToPNG returns, so the test has to delete it.
  base::Remove(png);

  const std::string jpg = heif::ToJPEG(heic, 80);
  EXPECT_EQ(imaging::Sniff(base::ReadFile(jpg).substr(0, 3)), imaging::Format::JPEG);
  base::Remove(jpg);

  const std::string dst = dir.Join("out.jpg");
  // This variant writes to a name the caller chooses; here it lies in dir and goes away with it.
  heif::ToJPEGFile(Context::Background(), heic, dst, 95);
  EXPECT_EQ(imaging::DecodeFile(dst, imaging::Format::JPEG).W, 96);
}

// A PATH holding only the given stand-in decoder scripts.
using Scripts = std::map<std::string, std::string>;
struct FakePath {
  base::TempDir bin{"vux-heifbin-*"};
  std::string saved = base::Getenv("PATH");
  explicit FakePath(const Scripts& scripts) {
    for (const auto& [name, body] : scripts) {
      base::WriteFile(bin.Join(name), "#!/bin/sh\n" + body, 0755);
    }
    ::setenv("PATH", (bin.path() + ":/nonexistent").c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(heif_Convert, NoDecoderInstalled) {
  PrivateTmp tmp;
  base::TempDir dir;
  const std::string heic = dir.Join("a.heic");
  base::WriteFile(heic, box("heic", {}), 0644);
  // Taken before the conversions, so the comparison at the end shows whether a failed call left a
  // temporary file behind.
  const auto before = heifTemps();
  FakePath path(Scripts{});
  // All three entry points must fail alike: with the sentinel that callers can test for, and with
  // the full installation hint as text.
  for (auto convert : std::vector<std::function<void()>>{
           [&] { heif::ToPNG(heic); }, [&] { heif::ToJPEG(heic, 90); },
           [&] { heif::ToJPEGFile(Context::Background(), heic, dir.Join("o.jpg"), 90); }}) {
    try {
      convert();
      ADD_FAILURE() << "converted without a decoder";
    } catch (const Error&) {
      std::exception_ptr e = std::current_exception();
      EXPECT_TRUE(errors::Is(e, heif::ErrUnavailable));
      EXPECT_EQ(ErrorText(e),
                "HEIF transcoding not available on this platform: HEIF input requires libheif's `heif-dec` (or "
                "`heif-convert`). Install with: apt install libheif-examples (Debian/Ubuntu) or apk add "
                "libheif-tools (Alpine)");
    }
  }
  EXPECT_EQ(heifTemps(), before);
  // The private directory starts empty, which makes the equality above mean that no temporary file
  // exists at all.
  EXPECT_TRUE(before.empty());
  EXPECT_FALSE(base::Exists(dir.Join("o.jpg")));
}

// Covers the two ways a decoder can fail: a non-zero exit, whose status and stderr text go into
// the message, and a clean exit without an image. Both messages name the program that ran.
TEST(heif_Convert, DecoderFailures) {
  PrivateTmp tmp;
  base::TempDir dir;
  const std::string heic = dir.Join("a.heic");
  base::WriteFile(heic, box("heic", {}), 0644);
  const auto before = heifTemps();
  {
    // heif-dec is preferred; it fails after writing half a file.
    FakePath path(Scripts{{"heif-dec", "echo partial > \"$4\"\necho 'Could not read HEIF file: bad box' >&2\nexit 1\n"},
                   {"heif-convert", "exit 0\n"}});
    const std::string dst = dir.Join("out.jpg");
    try {
      heif::ToJPEGFile(Context::Background(), heic, dst, 90);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "HEIF transcode (" + path.bin.Join("heif-dec") +
                                           ") failed: exit status 1: Could not read HEIF file: bad box");
    }
    EXPECT_FALSE(base::Exists(dst)) << "a failed run leaves no partial output";
    EXPECT_THROW(heif::ToPNG(heic), Error);
  }
  {
    // Success without writing anything.
    FakePath path(Scripts{{"heif-convert", "exit 0\n"}});
    // With heif-dec absent, heif-convert is used. An exit status of 0 is not taken as proof of
    // success; the output is checked as well.
    try {
      heif::ToPNG(heic);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "HEIF transcode (" + path.bin.Join("heif-convert") + ") wrote no image");
    }
  }
  EXPECT_EQ(heifTemps(), before) << "temporary outputs are removed on failure";
}

TEST(heif_Convert, CollectionNameMovedIntoPlace) {
  base::TempDir dir;
  const std::string heic = dir.Join("a.heic");
  base::WriteFile(heic, box("heic", {}), 0644);
  // Writes <output without extension>-1<extension>, as the decoder does for
  // the first image of a collection.
  FakePath path(Scripts{{"heif-convert",
                  "out=\"$4\"\nbase=\"${out%.*}\"\next=\"${out##*.}\"\nprintf image > \"$base-1.$ext\"\n"}});
  const std::string dst = dir.Join("out.jpg");
  // The script turns out.jpg into out-1.jpg and leaves the requested name unwritten. The call
  // still has to deliver out.jpg, and by moving the file, since the numbered name must be gone
  // afterwards.
  heif::ToJPEGFile(Context::Background(), heic, dst, 90);
  EXPECT_EQ(base::ReadFile(dst), "image");
  EXPECT_FALSE(base::Exists(dir.Join("out-1.jpg")));
}

TEST(heif_Convert, CancelKillsTheDecoder) {
  base::TempDir dir;
  const std::string heic = dir.Join("a.heic");
  base::WriteFile(heic, box("heic", {}), 0644);
  // With exec the shell becomes the sleep, so killing the decoder's process ends the sleep too and
  // leaves no child behind. The echo first creates a partial output, which must be gone at the
  // end.
  FakePath path(Scripts{{"heif-convert", "echo started > \"$4\"\nexec /bin/sleep 30\n"}});
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  try {
    heif::ToJPEGFile(ctx, heic, dir.Join("out.jpg"), 90);
    ADD_FAILURE();
  } catch (const Error&) {
    // The deadline error is looked up through the wrapping error, so callers can tell a timeout
    // from a decoder failure.
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr) << ErrorText(std::current_exception());
  }
  // The lower bound, a little under the 300 ms limit, shows that the decoder really ran until the
  // deadline; the upper bound shows that its 30 seconds were not waited out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(base::Exists(dir.Join("out.jpg")));
}

}  // namespace
}  // namespace vux
