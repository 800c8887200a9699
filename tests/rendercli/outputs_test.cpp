// vux media edit render's output: the names it refuses before any work,
// and long names it writes.
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/media.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;

// Outputs a render cannot honour are refused before any work: a name whose
// extension is an audio or image format (the file would be MP4 data), a
// folder that does not exist. A name of 250 bytes renders: the hidden file
// ffmpeg writes first fits the file system's limit.
TEST(EditRenderOutputs, RefusedOrWrittenWhateverTheirName) {
  BlackBox box;
  const std::string dir = box.Home();
  testsupport::media::Video(dir, {.seconds = 1, .audio = false}, "clip.mp4");
  base::WriteFile(dir + "/edit.vuro", "source \"clip.mp4\"\ncut 0 1\n", 0644);
  testsupport::BlackBoxOptions here;
  here.dir = dir;
  for (const char* out : {"out.wav", "out.MP3", "out.ogg", "out.m4a", "out.gif", "out.png"}) {
    BlackBoxResult r = box.Run({"media", "edit", "render", "edit.vuro", "-o", out}, here);
    EXPECT_EQ(r.exit_code, 1) << out;
    const std::string ext = std::string(out).substr(3);
    const bool image = ext == ".gif" || ext == ".png";
    EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
              "--output \"" + std::string(out) + "\": \"" + ext + "\" names " + (image ? "an image" : "an audio") +
                  " format, but this writes a video (name it .mp4)");
    EXPECT_FALSE(base::Exists(dir + "/" + out));
  }
  BlackBoxResult r = box.Run({"media", "edit", "render", "edit.vuro", "-o", "no/such/out.mp4"}, here);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
            "--output \"no/such/out.mp4\": the folder \"no/such\" does not exist");
  EXPECT_EQ(r.err.find("[vux] probing media"), std::string::npos) << r.err;

  const std::string longName = std::string(246, 'n') + ".mp4";
  r = box.Run({"media", "edit", "render", "edit.vuro", "-o", longName}, here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(base::Stat(dir + "/" + longName).size, 0);
  EXPECT_TRUE(base::filepath::Glob(dir + "/.*partial*").empty());
}

}  // namespace
}  // namespace vux
