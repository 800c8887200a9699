// The describer's pieces that need no Gemini: reading the classification
// reply, and choosing the copy of a silent video that is small enough to
// send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/filepath.h"
#include "imagetools/imagetools.h"
#include "support/errors.h"

namespace vux::imagetools {
namespace {

using testsupport::ErrorOf;

// Runs two functions of the image describer over tables of cases, with no network call. The first
// test feeds reply texts to parseImageClassification and compares the description, the joined
// categories and the start of the error. The second creates files of chosen sizes and checks which
// path pickSilentVideoCandidate returns. In both, ErrorOf turns a thrown error into text and gives
// an empty string on success, so one loop serves accepted and refused rows.
TEST(imagetools_Describe, ClassificationReplies) {
  struct Case {
    std::string reply, description, categories, err;
  } cases[] = {
      {R"({"categories":["Birds","Nature"],"isLowValue":false,"description":"A heron."})", "A heron.",
       "Birds, Nature", ""},
      {"  ```json\n{\"categories\":[\"Food\"],\"isLowValue\":true,\"description\":\"Soup.\"}\n```\n", "Soup.", "Food",
       ""},
      {R"({"categories":[],"isLowValue":false,"description":"  padded words \n"})", "padded words", "", ""},
      {R"({"description":"no categories key"})", "no categories key", "", ""},
      {R"({"categories":["People"],"isLowValue":false,"description":" \t "})", "", "",
       "Gemini returned an empty description"},
      {"I cannot help with that.", "", "", "parsing classification JSON: "},
      {R"({"categories":"People","description":"x"})", "", "", "parsing classification JSON: "},
  };
  for (const Case& c : cases) {
    ImageClassification got;
    std::string err = ErrorOf([&] { got = parseImageClassification(c.reply); });
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.reply;
    } else {
      // A row may give only the start of the message: rfind with position 0 returns 0 exactly when
      // err begins with c.err.
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.reply << " -> " << err;
    }
    // A throw comes before the assignment to got, so a refused row must find both fields still
    // empty.
    EXPECT_EQ(got.Description, c.description) << c.reply;
    EXPECT_EQ(got.Categories, c.categories) << c.reply;
  }
}

TEST(imagetools_Describe, SilentVideoCopyAtMost100MiB) {
  base::TempDir dir("vux-silent-*");
  // Sparse files: only their sizes matter.
  auto sized = [&](const std::string& name, int64_t size) {
    std::string p = base::filepath::Join(dir.path(), name);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  const int64_t MiB = 1 << 20;
  std::string big = sized("big.mov", 200 * MiB);
  // The limit is inclusive: 104857600 bytes are accepted here, and one byte more in over.mp4 is
  // refused.
  std::string limit = sized("limit.mp4", 100 * MiB);
  std::string over = sized("over.mp4", 100 * MiB + 1);
  std::string small = sized("small.mp4", 90 * MiB);
  std::string proxy = sized("proxy.mp4", 40 * MiB);
  // Never created, so the original cannot be picked: a small enough proxy takes its place, and
  // without one the refusal is the same as for an oversized file.
  const std::string missing = base::filepath::Join(dir.path(), "missing.mp4");
  const std::string refusal = "video has no audio track and no copy under 100MB to send to Gemini";

  struct Case {
    std::string path, proxy, want, err;
  } cases[] = {
      {big, "", "", refusal},
      {big, proxy, proxy, ""},
      {small, proxy, small, ""},
      {limit, "", limit, ""},
      {over, "", "", refusal},
      {over, over, "", refusal},
      {missing, proxy, proxy, ""},
      {missing, "", "", refusal},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(ErrorOf([&] { got = pickSilentVideoCandidate(c.path, "clip", "video/mp4", c.proxy); }), c.err)
        << c.path << " / " << c.proxy;
    EXPECT_EQ(got, c.want) << c.path << " / " << c.proxy;
  }
}

}  // namespace
}  // namespace vux::imagetools
