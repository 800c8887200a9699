// Still normalisation: classification by first bytes, and conversion of
// real GIF, AVIF and HEIC files with ffmpeg and the libheif decoder.
#include <gtest/gtest.h>

#include <fstream>

#include "artifactsvc/service.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/images.h"
#include "support/media.h"

namespace vux::artifactsvc {
namespace {

std::string box(uint32_t size, std::string major, std::vector<std::string> compat, size_t pad = 0) {
  std::string s;
  s.push_back(static_cast<char>(size >> 24));
  s.push_back(static_cast<char>(size >> 16));
  s.push_back(static_cast<char>(size >> 8));
  s.push_back(static_cast<char>(size));
  s += "ftyp" + major + std::string(4, '\0');
  for (auto& c : compat) s += c;
  s += std::string(pad, '\0');
  return s;
}

TEST(Stills, Classification) {
  struct Case {
    std::string name, head, want;
  };
  std::vector<Case> cases = {
      {"gif89", "GIF89a....", "GIF"},
      {"gif87", "GIF87a", "GIF"},
      {"short gif", "GIF89", ""},
      {"avif major with heic", box(32, "avif", {"mif1", "heic", "miaf"}), "AVIF"},
      {"mif1 with heic", box(28, "mif1", {"mif1", "heic", "miaf"}), "HEIF"},
      {"mif1 with avif", box(28, "mif1", {"mif1", "avif", "miaf"}), "AVIF"},
      {"mif1 alone", box(20, "mif1", {"miaf"}), "HEIF"},
      {"mp4", box(24, "isom", {"isom", "mp41"}), ""},
      // A box of 20 bytes: only the major brand and the first compatible
      // brand count, whatever follows.
      {"box limits brands", box(20, "isom", {"mp41", "heic"}), ""},
      {"oversized box reads all", box(4000, "isom", {"mp41", "heic"}), "HEIF"},
      {"five bytes", "ab\0cd", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyStill(c.head), c.want) << c.name;
}

class Convert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ffmpeg = testsupport::media::FFmpeg(); }
  std::string make(const std::string& name, std::vector<std::string> args) {
    std::string out = dir.Join(name);
    args.insert(args.begin(), {ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3"});
    args.push_back(out);
    base::RunOptions o;
    o.argv = args;
    base::Run(o);
    return out;
  }
  static inline std::string ffmpeg;
  base::TempDir dir{"vux-stills-*"};
};

TEST_F(Convert, GIFAndAVIFBecomePNGThroughFFmpeg) {
  std::string gif = testsupport::images::AnimatedGIF(dir.path(), "photo.gif", 64, 48);
  normalizedStill r = normalizeStill(Context::Background(), ffmpeg, gif);
  EXPECT_EQ(r.path, dir.Join("photo.png"));
  EXPECT_EQ(r.format, "GIF");
  EXPECT_EQ(r.converter, "ffmpeg");
  EXPECT_FALSE(base::Exists(gif));
  EXPECT_EQ(sniffStill(r.path), "");
  // A GIF already named .png gets a name of its own.
  std::string disguised = make("shot.png", {"-f", "gif"});
  r = normalizeStill(Context::Background(), ffmpeg, disguised);
  EXPECT_EQ(r.path, dir.Join("shot-still.png"));
  EXPECT_FALSE(base::Exists(disguised));

  std::string avif = make("pic.avif", {"-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1"});
  ASSERT_EQ(sniffStill(avif), "AVIF");
  r = normalizeStill(Context::Background(), ffmpeg, avif);
  EXPECT_EQ(r.converter, "ffmpeg");
  EXPECT_EQ(r.path, dir.Join("pic.png"));
}

TEST_F(Convert, HEICThroughLibheifAndFailuresKeepTheFile) {
  std::string png = make("src.png", {"-frames:v", "1"});
  std::string heic = testsupport::images::HEIC(dir.path(), "IMG_1.heic", 64, 48);
  ASSERT_EQ(sniffStill(heic), "HEIF");
  normalizedStill r = normalizeStill(Context::Background(), ffmpeg, heic);
  EXPECT_EQ(r.converter, "libheif");
  EXPECT_EQ(r.path, dir.Join("IMG_1.jpg"));
  EXPECT_FALSE(base::Exists(heic));

  // A HEIF header over nonsense: both converters fail, libheif's note
  // first, and the downloaded file stays.
  std::string bad = dir.Join("bad.heic");
  {
    std::ofstream f(bad, std::ios::binary);
    f << box(24, "heic", {"mif1", "heic"}) << std::string(200, 'x');
  }
  try {
    normalizeStill(Context::Background(), ffmpeg, bad);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    std::string msg = e.what();
    EXPECT_TRUE(errors::Is(std::current_exception(), errUnreadablePhoto));
    EXPECT_EQ(msg.rfind(errUnreadablePhoto.message() + " (libheif: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("; ffmpeg: "), std::string::npos) << msg;
  }
  EXPECT_TRUE(base::Exists(bad));
  // A GIF without ffmpeg: one note.
  std::string gif = make("x.gif", {});
  try {
    normalizeStill(Context::Background(), "", gif);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), errUnreadablePhoto.message() + " (ffmpeg: ffmpeg unavailable)");
  }
  // Other files are used as they are.
  r = normalizeStill(Context::Background(), ffmpeg, png);
  EXPECT_EQ(r.path, png);
  EXPECT_EQ(r.format, "");
  EXPECT_THROW(normalizeStill(Context::Background(), ffmpeg, dir.Join("missing.jpg")), Error);
}

}  // namespace
}  // namespace vux::artifactsvc
