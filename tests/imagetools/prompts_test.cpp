// The questions smartcrop asks on a terminal, answered through a pipe: the
// answers may arrive together, and the clue is the line after the target.
#include <unistd.h>

#include "imagetools/common.h"
#include "imagetools/imagetools.h"
#include "support/errors.h"

namespace vux::imagetools {
namespace {

// Feeds scripted answers through a pipe to the target question and then the clue question, and
// compares the parsed values and the exact text written to standard error. Both questions read
// from one lineReader, so input that arrives in a single write has to be split between them line
// by line. The prompt texts are spelled out here because the number and order of their repeats is
// part of what is checked.
const std::string kTarget = "Target crop — pixel size (WxH, e.g. 1080x1350) or aspect ratio (W:H, e.g. 4:5): ";
const std::string kClue =
    "Clue for the subject detector (optional, Enter to skip — e.g. \"make sure faces are in the frame\"): ";

TEST(imagetools_Prompts, TargetThenClueFromOneInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // of the target question, or "" and then:
    bool sizeMode = false;
    int64_t w = 0, h = 0;
    std::string clue;
    std::string asked;  // everything written to standard error
  } cases[] = {
      {"a bad answer, a good one, then the clue, all in one write", "square\n 4:5 \n  the red car \n", "", false, 4,
       5, "the red car",
       kTarget + "  expected WxH pixels (e.g. 1080x1350) or W:H aspect (e.g. 4:5), got \"square\"\n" + kTarget +
           kClue},
      {"the third try counts; a last line without a break is read", "\n\n1080X1350\nfaces", "", true, 1080, 1350,
       "faces", kTarget + kTarget + kTarget + kClue},
      {"an answer ended by the end of input", "1:1", "", false, 1, 1, "", kTarget + kClue},
      {"three empty answers", "\n\n\n", "no valid target given — pass --size WxH or --aspect W:H", false, 0, 0, "",
       kTarget + kTarget + kTarget},
      {"the end of input stops asking", "", "no valid target given — pass --size WxH or --aspect W:H", false, 0, 0,
       "", kTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The whole script is written before anything reads it, which works because these short inputs
    // fit in the pipe's buffer. Closing the write end afterwards lets the reader see the end of
    // input instead of waiting for more.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    lineReader in(fds[0]);
    CapturedStderr captured;
    smartcropTarget t;
    const std::string err = testsupport::ErrorOf([&] { t = promptSmartcropTarget(in); });
    EXPECT_EQ(err, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(t.sizeMode, c.sizeMode);
      EXPECT_EQ(t.W, c.w);
      EXPECT_EQ(t.H, c.h);
      EXPECT_FALSE(t.noScale);
      // Asked only once a target was accepted. After a failure the expected text holds no clue
      // question, so calling this would break the comparison below.
      EXPECT_EQ(promptSmartcropClue(in), c.clue);
    }
    EXPECT_EQ(captured.text(), c.asked);
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace vux::imagetools
