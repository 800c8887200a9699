// vux media edit render of files whose own tags imitate ffmpeg's report:
// the length, the streams, the size and the rate are the file's, never its
// tags'.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/media.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;

void ffmpeg(std::vector<std::string> args) {
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-nostdin", "-y", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::Run(o);
}

// 2 s, 320x240, 25 fps, with sound, as `name` in dir with the extra
// arguments before the output.
std::string forged(const std::string& dir, const std::string& name, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                                   "sine=d=2", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dir + "/" + name);
  ffmpeg(args);
  return dir + "/" + name;
}

struct Rendered {
  json::Value result;
  std::string err;
};

Rendered render(BlackBox& box, const std::string& source) {
  const std::string script = box.Home() + "/edit.vuro";
  base::WriteFile(script, "source \"" + source + "\"\ncut 0 30\n", 0644);
  const std::string out = box.Home() + "/out.mp4";
  base::RemoveAll(out);
  BlackBoxResult r = box.Run({"media", "edit", "render", script, "-o", out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {};
  return {json::Parse(r.out), r.err};
}

TEST(ForgedTags, TheFileIsWhatItHoldsNotWhatItsTagsSay) {
  BlackBox box;
  const std::string dir = box.Home();
  // Tags whose names read like the Duration and Stream lines (MP4 keeps
  // such names with use_metadata_tags), and a Matroska file whose first
  // stream, a sound, carries a language that reads like a video stream.
  const std::string mp4 = forged(dir, "forged.mp4",
                                 {"-metadata", "Duration: 00:00:30.00, start: 0.000000, bitrate: 1 kb/s x=1",
                                  "-metadata", "Stream #0:0: Video: h264, yuv420p, 1920x1080, 60 fps z=1",
                                  "-metadata", "title=Duration: 10:00:00.00", "-movflags", "use_metadata_tags"});
  const std::string mkv =
      forged(dir, "forged.mkv",
             {"-map", "1:a", "-map", "0:v", "-metadata:s:a:0",
              "language=eng): Video: h264, yuv420p, 640x480, 50 fps, 50 tbr (x", "-metadata",
              "title=x\n  Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s"});
  for (const std::string& source : {mp4, mkv}) {
    SCOPED_TRACE(source);
    Rendered r = render(box, source);
    if (r.result.is_null()) continue;
    EXPECT_EQ(r.result["width"], 320);
    EXPECT_EQ(r.result["height"], 240);
    EXPECT_EQ(r.result["fps"], 25);
    EXPECT_NEAR(r.result["durationSec"].get<double>(), 2, 0.05);
    // The honest file's warning: the cut ends where the file does.
    ASSERT_TRUE(r.result.contains("warnings")) << r.err;
    const std::string warning = r.result["warnings"][0].get<std::string>();
    EXPECT_EQ(warning.rfind(box.Home() + "/edit.vuro:2: cut end 00:30 clamped to source duration 00:02", 0), 0u)
        << warning;
  }
}

TEST(ForgedTags, ATagNamedLikeTheDurationLineIsRefused) {
  // A tag whose name holds a line break prints a line no one can tell from
  // ffmpeg's own: the file is refused rather than guessed at.
  BlackBox box;
  const std::string mp4 = forged(box.Home(), "twice.mp4",
                                 {"-metadata", "x\n  Duration: 00:00:30.00, start: 0.000000, bitrate=1 kb/s",
                                  "-movflags", "use_metadata_tags"});
  const std::string script = box.Home() + "/edit.vuro";
  base::WriteFile(script, "source \"twice.mp4\"\ncut 0 30\n", 0644);
  BlackBoxResult r = box.Run({"media", "edit", "render", script, "-o", box.Home() + "/out.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
            "source: probing \"" + mp4 +
                "\": ffmpeg's report on the file holds the Duration line twice: the file's tags imitate ffmpeg's own "
                "lines — remux it without them first, e.g. `ffmpeg -i in -map_metadata -1 -c copy out.mp4`");
  EXPECT_FALSE(base::Exists(box.Home() + "/out.mp4"));
}

}  // namespace
}  // namespace vux
