// The black-box runner and the media fixtures of the shared test support.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/media.h"

namespace vux::testsupport {
namespace {

using namespace std::chrono_literals;

// Points VUX_BIN at another program for the length of a test.
class BinOverride {
 public:
  explicit BinOverride(const char* bin) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // tells an unset variable from one set to an empty string, because the destructor must unset
    // the first and restore the second.
    const char* old = std::getenv("VUX_BIN");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("VUX_BIN", bin, 1);
  }
  ~BinOverride() {
    if (had_) {
      setenv("VUX_BIN", old_.c_str(), 1);
    } else {
      unsetenv("VUX_BIN");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(SupportBlackBox, PrivateEnvironmentDirectoryStdinAndTimeout) {
  BinOverride bin("/usr/bin/env");
  // Set in the test's own environment and not through the box, to show that Run does not hand it
  // on to the child.
  setenv("VUX_TOKEN", "from-the-developer", 1);
  BlackBox box;
  box.SetEnv("VUX_BASE_URL", "http://127.0.0.1:1");
  // With no arguments env prints its environment, one NAME=value per line. The searches below that
  // include the newline therefore match a value to its end, not just a longer value that starts
  // the same.
  auto r = box.Run({}, {.env = {{"EXTRA", "1"}}});
  unsetenv("VUX_TOKEN");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("HOME=" + box.Home() + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("XDG_CONFIG_HOME=" + box.Home() + "/.config\n"), std::string::npos);
  EXPECT_NE(r.out.find("VUX_NO_UPDATE_CHECK=1\n"), std::string::npos);
  EXPECT_NE(r.out.find("VUX_BASE_URL=http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_NE(r.out.find("EXTRA=1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("VUX_TOKEN"), std::string::npos) << "our own VUX_ settings leaked";
  EXPECT_TRUE(base::IsDir(box.ConfigDir()));

  // env runs its first argument as a command, so pwd reports the directory the child was started
  // in: the box's home unless .dir names another.
  EXPECT_EQ(box.Run({"pwd"}).out, box.Home() + "\n");
  base::TempDir work;
  EXPECT_EQ(box.Run({"pwd"}, {.dir = work.path()}).out, work.path() + "\n");
  EXPECT_EQ(box.Run({"cat"}, {.stdin_data = "fed"}).out, "fed");
  // The limit of 200 ms ends a ten-second sleep, and Run reports this in timed_out instead of
  // throwing.
  auto slow = box.Run({"sleep", "10"}, {.timeout = 200ms});
  EXPECT_TRUE(slow.timed_out);
  auto failed = box.Run({"sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err, "oops\n");
}

// ffprobe prints one comma-separated line per stream, then the duration; p=0 drops the section
// names, which gives text such as "video,320,180". The exit status is not looked at, so callers
// judge a file by the text alone.
std::string Probe(const std::string& path) {
  return base::RunUnchecked({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                      "format=duration:stream=codec_type,width,height", "-of", "csv=p=0", path}})
      .out;
}

TEST(SupportMedia, FixturesAreRealMediaMadeOncePerBinary) {
  base::TempDir a, b;
  std::string v1 = media::Video(a.path());
  std::string v2 = media::Video(b.path(), {}, "other.mp4");
  EXPECT_EQ(v1, a.path() + "/video.mp4");
  EXPECT_EQ(v2, b.path() + "/other.mp4");
  // Both come from one ffmpeg run: the same bytes (a hard link where possible).
  EXPECT_EQ(base::ReadFile(v1), base::ReadFile(v2));
  std::string p = Probe(v1);
  EXPECT_NE(p.find("video,320,180"), std::string::npos) << p;
  EXPECT_NE(p.find("audio"), std::string::npos) << p;
  // The default clip lasts two seconds, and the duration is printed with decimals.
  EXPECT_NE(p.find("2.0"), std::string::npos) << p;

  std::string silent = Probe(media::Video(a.path(), {.seconds = 1, .width = 160, .height = 90, .audio = false},
                                          "mute.mp4"));
  EXPECT_NE(silent.find("video,160,90"), std::string::npos) << silent;
  EXPECT_EQ(silent.find("audio"), std::string::npos) << silent;

  // A PNG file starts with one non-text byte before the letters PNG, hence offset 1. The second
  // name ends in .jpg, and the JPEG marker shows that the suffix chooses the format.
  EXPECT_EQ(base::ReadFile(media::Image(a.path())).substr(1, 3), "PNG");
  EXPECT_EQ(base::ReadFile(media::Image(a.path(), "still.jpg")).substr(0, 3), "\xFF\xD8\xFF");
  for (const auto& f : {media::Silence(a.path()), media::Tone(a.path(), 1, 880, "tone.mp3"),
                        media::Music(a.path(), 2, "bed.m4a")}) {
    std::string out = Probe(f);
    EXPECT_NE(out.find("audio"), std::string::npos) << f << ": " << out;
  }
  EXPECT_THROW(media::Video(a.path(), {.width = -5}), vux::Error);
}

}  // namespace
}  // namespace vux::testsupport
