// The video outputs of concat, visualize and collage: names whose extension
// is an audio or image format, and folders that do not exist, are refused
// before any work.
#include <gtest/gtest.h>

#include "base/files.h"
#include "toolscli/common.h"

namespace vux::toolstest {
namespace {

TEST(VideoOutputs, AudioOrImageNamesAndMissingFoldersAreRefused) {
  Box box;
  const std::string clip = media().clip();
  struct {
    std::string out, err;
  } outs[] = {
      {"out.wav", "--output \"out.wav\": \".wav\" names an audio format, but this writes a video (name it .mp4)"},
      {"out.M4A", "--output \"out.M4A\": \".M4A\" names an audio format, but this writes a video (name it .mp4)"},
      {"out.gif", "--output \"out.gif\": \".gif\" names an image format, but this writes a video (name it .mp4)"},
      {"gone/out.mp4", "--output \"gone/out.mp4\": the folder \"gone\" does not exist"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"media", "concat", clip, clip, "--output"},
      {"media", "visualize", media().tone05(), "--output"},
      {"media", "collage", media().cover(), "--output"},
  };
  BlackBoxOptions here;
  here.dir = box.Home();
  for (const auto& command : commands) {
    for (const auto& o : outs) {
      std::vector<std::string> args = command;
      args.push_back(o.out);
      BlackBoxResult r = box.Run(args, here);
      EXPECT_EQ(r.exit_code, 1) << command[1] << " " << o.out;
      EXPECT_EQ(errorOf(r), o.err) << command[1];
      EXPECT_FALSE(base::Exists(box.Home() + "/" + o.out));
    }
  }
  EXPECT_TRUE(box.TempFiles().empty());
}

}  // namespace
}  // namespace vux::toolstest
