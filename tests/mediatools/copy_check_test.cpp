// Whether concat may copy the clips' streams: the check that sends clips
// which differ straight to a re-encode, read from the MP4 boxes or, for
// other containers, from what ffmpeg reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "mediatools/mediatools.h"
#include "support/media.h"

namespace vux::mediatools {
namespace {

namespace media = testsupport::media;

// Clips that differ from small.mp4 in one respect at a time: size, sound or container, with
// again.mp4 as its equal. dir must stay the first member, since the initialisers below it write
// into that directory.
struct Clips {
  base::TempDir dir{"vux-copycheck-*"};
  std::string ffmpeg = base::LookPath(media::FFmpeg());
  std::string small = media::Video(dir.path(), {.seconds = 1, .width = 160, .height = 90}, "small.mp4");
  std::string smallAgain = media::Video(dir.path(), {.seconds = 1, .width = 160, .height = 90}, "again.mp4");
  std::string large = media::Video(dir.path(), {.seconds = 1, .width = 320, .height = 180}, "large.mp4");
  std::string mute = media::Video(dir.path(), {.seconds = 1, .width = 160, .height = 90, .audio = false}, "mute.mp4");
  std::string smallMKV = media::Video(dir.path(), {.seconds = 1, .width = 160, .height = 90}, "small.mkv");
  std::string largeMKV = media::Video(dir.path(), {.seconds = 1, .width = 320, .height = 180}, "large.mkv");
  std::string muteMKV =
      media::Video(dir.path(), {.seconds = 1, .width = 160, .height = 90, .audio = false}, "mute.mkv");
};

// Built on the first call and then shared, so the clips are encoded once per process.
const Clips& clips() {
  static const Clips c;
  return c;
}

TEST(ConcatCopyCheck, ClipsThatDifferAreNamedWithTheDifference) {
  const Clips& c = clips();
  const std::string missing = c.dir.Join("missing.mp4");
  // An empty want means no difference was found that rules out a copy. Otherwise the text names
  // the differing clip and sets it against the first: of small, again and large, the third is
  // reported. ownAudio stands for a separate sound track, under which the clips' own sound is not
  // compared but their size still is.
  struct Case {
    const char* what;
    std::vector<std::string> clips;
    bool ownAudio;
    std::string want;
  } cases[] = {
      {"one clip", {c.small}, false, ""},
      {"the same format", {c.small, c.smallAgain, c.small}, false, ""},
      {"another size", {c.small, c.smallAgain, c.large}, false,
       "\"" + c.large + "\": avc1 320x180 against avc1 160x90"},
      {"a clip without sound", {c.small, c.mute}, false, "\"" + c.mute + "\": video against video audio"},
      {"a clip without sound under a track of its own", {c.small, c.mute}, true, ""},
      {"another size under a track of its own", {c.mute, c.large}, true,
       "\"" + c.large + "\": avc1 320x180 against avc1 160x90"},
      // Not every clip is MP4: the check compares what ffmpeg reports.
      {"MP4 and Matroska of one format", {c.small, c.smallMKV}, false, ""},
      {"Matroska of another size", {c.smallMKV, c.largeMKV}, false,
       "\"" + c.largeMKV + "\": h264 320x180 yuv420p 25 fps with aac audio against h264 160x90 yuv420p 25 fps "
                           "with aac audio"},
      {"Matroska without sound", {c.smallMKV, c.muteMKV}, false,
       "\"" + c.muteMKV + "\": h264 160x90 yuv420p 25 fps without audio against h264 160x90 yuv420p 25 fps with "
                          "aac audio"},
      {"Matroska without sound under a track of its own", {c.smallMKV, c.muteMKV}, true, ""},
      // A clip nothing can read leaves the choice to the copy attempt.
      {"a missing clip", {c.small, missing}, false, ""},
  };
  // The wording tells which way the formats were read: "avc1 320x180" when the clips are MP4,
  // "h264 320x180 yuv420p 25 fps" from ffmpeg's report when one is not.
  for (const auto& tc : cases) {
    EXPECT_EQ(concatCopyMismatch(Context::Background(), c.ffmpeg, tc.clips, tc.ownAudio), tc.want) << tc.what;
  }
}

}  // namespace
}  // namespace vux::mediatools
