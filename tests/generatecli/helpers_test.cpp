// The helpers of the generate commands: the output extension that follows
// the bytes, reference images, file types and the prompt from stdin.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/files.h"
#include "cmd/media_generate.h"
#include "output/output.h"

namespace vux {
namespace {

// Captures the progress lines of one test.
struct CapturedStderr {
  std::ostringstream buf;
  // The initialiser runs before the constructor body, so this holds the stream in place before the
  // swap, and the destructor restores it even when a fatal assertion leaves the test early.
  std::ostream* saved = output::Stderr;
  CapturedStderr() { output::Stderr = &buf; }
  ~CapturedStderr() { output::Stderr = saved; }
};

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJPEG = "\xFF\xD8\xFF\xE0rest";
// The RIFF size field contains zero bytes, so the length is passed explicitly: 4 for the tag, 4
// for the size, 4 for WEBP and 4 for the chunk name. Without it the string would end after five
// bytes.
const std::string kWEBP("RIFF\x10\0\0\0WEBPVP8 ", 16);

// A prefix is enough once it holds the whole signature: seven of the eight PNG bytes give no
// extension, while three JPEG bytes or twelve WebP bytes do. RIFF alone does not count, as the
// WAVE case shows.
TEST(generatecli_Helpers, SniffImageExt) {
  EXPECT_EQ(cmd::sniffImageExt(kPNG), ".png");
  EXPECT_EQ(cmd::sniffImageExt(std::string(kPNG.data(), 7)), "");
  EXPECT_EQ(cmd::sniffImageExt("\xFF\xD8\xFF"), ".jpg");
  EXPECT_EQ(cmd::sniffImageExt(std::string(kWEBP.data(), 12)), ".webp");
  EXPECT_EQ(cmd::sniffImageExt(std::string("RIFF\x10\0\0\0WAVE", 12)), "");
  EXPECT_EQ(cmd::sniffImageExt("GIF89a"), "");
  EXPECT_EQ(cmd::sniffImageExt(""), "");
}

// A name whose extension already means the detected format keeps its spelling, such as out.JPEG.
// The dot in a.b/out belongs to the directory, so .png is appended and the notice has nothing
// after "not". Unrecognised bytes keep the requested name, without a notice.
TEST(generatecli_Helpers, OutputExtensionFollowsTheBytes) {
  base::TempDir dir;
  base::MkdirAll(dir.Join("art"), 0755);
  base::MkdirAll(dir.Join("a.b"), 0755);
  struct Case {
    std::string requested;
    std::string data;
    std::string written;
    std::string notice;  // "" = none
  } cases[] = {
      {"out.png", kJPEG, "out.jpg", "[vux] provider returned jpg, not png — saving as {d}/out.jpg instead of {d}/out.png\n"},
      {"out.JPEG", kJPEG, "out.JPEG", ""},
      {"out.jpg", kJPEG, "out.jpg", ""},
      {"out.Png", kPNG, "out.Png", ""},
      {"art/out", kPNG, "art/out.png", "[vux] provider returned png, not  — saving as {d}/art/out.png instead of {d}/art/out\n"},
      {"a.b/out", kPNG, "a.b/out.png", "[vux] provider returned png, not  — saving as {d}/a.b/out.png instead of {d}/a.b/out\n"},
      {"pic.jpeg", kWEBP, "pic.webp", "[vux] provider returned webp, not jpeg — saving as {d}/pic.webp instead of {d}/pic.jpeg\n"},
      {"raw.png", "GIF89a-bytes", "raw.png", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the notices of earlier cases out of the comparison.
    CapturedStderr err;
    std::string got = cmd::writeImageWithCorrectExtension(c.data, dir.Join(c.requested));
    EXPECT_EQ(got, dir.Join(c.written));
    EXPECT_EQ(base::ReadFile(got), c.data);
    EXPECT_EQ(base::Stat(got).perm(), 0644);
    std::string notice = c.notice;
    for (size_t at; (at = notice.find("{d}")) != std::string::npos;) notice.replace(at, 3, dir.path());
    EXPECT_EQ(err.buf.str(), notice) << c.requested;
  }
  // The first case asked for this name, but its bytes must have gone to out.jpg alone.
  EXPECT_FALSE(base::Exists(dir.Join("out.png")));
}

TEST(generatecli_Helpers, ReferenceImagesAndFileTypes) {
  base::TempDir dir;
  base::WriteFile(dir.Join("a.WEBP"), "W", 0644);
  base::WriteFile(dir.Join("b.jpeg"), "J", 0644);
  base::WriteFile(dir.Join("c.tiff"), "T", 0644);
  // The contents are single letters, so the MIME type can come only from the extension, whose case
  // is ignored.
  auto imgs = cmd::loadRefImages({dir.Join("a.WEBP"), dir.Join("b.jpeg")});
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].MIMEType, "image/webp");
  EXPECT_EQ(imgs[0].Data, "W");
  EXPECT_EQ(imgs[1].MIMEType, "image/jpeg");
  EXPECT_TRUE(cmd::loadRefImages({}).empty());
  try {
    // One unsupported file fails the whole call, although the first one is acceptable.
    cmd::loadRefImages({dir.Join("a.WEBP"), dir.Join("c.tiff")});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unsupported image type \".tiff\" — use .png, .jpg, or .webp");
  }

  EXPECT_EQ(cmd::mimeForVideoPath("x/clip.MOV"), "video/quicktime");
  EXPECT_EQ(cmd::mimeForVideoPath("clip.webm"), "video/webm");
  EXPECT_EQ(cmd::mimeForVideoPath("clip.mkv"), "");
  EXPECT_EQ(cmd::mimeForVideoPath("v.mp4/clip"), "");
  struct Case {
    const char* path;
    const char* mime;
  } files[] = {{"a.MP3", "audio/mpeg"}, {"a.wav", "audio/wav"},      {"a.M4A", "audio/mp4"},
               {"a.aac", "audio/aac"},  {"a.flac", "audio/flac"},    {"a.ogg", "audio/ogg"},
               {"a.mp4", "video/mp4"},  {"a.mov", "video/quicktime"}, {"a.webm", "video/webm"},
               {"a.PDF", "application/pdf"}, {"a.txt", ""},         {"pdf", ""}};
  for (const auto& f : files) EXPECT_EQ(cmd::mimeForTextFile(f.path), f.mime) << f.path;
}

// A literal prompt keeps its outer spaces. For "-" the stream's text is trimmed at both ends but
// keeps its inner line break, and input that is blank after trimming is an error.
TEST(generatecli_Helpers, PromptArgument) {
  std::istringstream unused("ignored");
  EXPECT_EQ(cmd::readPromptArg("  as given  ", unused), "  as given  ");
  std::istringstream piped("\n\t a prompt\nwith lines \n");
  EXPECT_EQ(cmd::readPromptArg("-", piped), "a prompt\nwith lines");
  std::istringstream blank(" \n ");
  try {
    cmd::readPromptArg("-", blank);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "--prompt - reads the prompt from stdin, but nothing was piped in");
  }
}

}  // namespace
}  // namespace vux
