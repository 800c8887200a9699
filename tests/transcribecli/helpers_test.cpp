// The transcribe command's choices that need no run: the output format and
// the length limits.
#include <gtest/gtest.h>

#include "cmd/media.h"
#include "support/errors.h"

namespace vux::cmd {
namespace {

using testsupport::ErrorOf;

// The flag wins over the output's extension and is trimmed and lowercased. Only the last path
// element's extension counts, so "dir.srt/talk" falls back to json, whereas an unknown extension
// is refused.
TEST(transcribecli_Helpers, FormatFromFlagOrOutput) {
  struct Case {
    std::string format, output, want, err;
  } cases[] = {
      {"", "", "json", ""},
      {"", "talk.srt", "srt", ""},
      {"", "dir.v1/talk.VTT", "vtt", ""},
      {"", "dir.srt/talk", "json", ""},
      {" SRT ", "talk.json", "srt", ""},
      {"", "notes.txt", "", "--format \"txt\" is not supported (use json, srt, or vtt)"},
      {"ass", "", "", "--format \"ass\" is not supported (use json, srt, or vtt)"},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(ErrorOf([&] { got = resolveTranscriptFormat(c.format, c.output); }), c.err) << c.format << c.output;
    // On a refusal got is never assigned, so the error cases expect an empty string.
    EXPECT_EQ(got, c.want) << c.format << c.output;
  }
}

// Both limits are exclusive: 7200 s is silent and 7201 warns, though it still prints as 2.0 hours;
// exactly 8 hours only warns, and one second more throws.
TEST(transcribecli_Helpers, LengthLimits) {
  EXPECT_EQ(transcribeLengthWarning(7200), "");
  EXPECT_EQ(transcribeLengthWarning(7201),
            "[vux] warning: 2.0 hours of audio — transcription may be slow and less accurate toward the end");
  EXPECT_EQ(transcribeLengthWarning(8 * 3600),
            "[vux] warning: 8.0 hours of audio — transcription may be slow and less accurate toward the end");
  EXPECT_EQ(ErrorOf([] { transcribeLengthWarning(8 * 3600 + 1); }),
            "input is 8.0 hours long — beyond Gemini's audio context (~8h). Split it first, e.g. with `vux media edit "
            "render` cut ranges");
}

}  // namespace
}  // namespace vux::cmd
