// AnalyzeFrom with the real ffmpeg (and small stand-in decoders for the
// failure paths): argument checks, file errors, decoder failures, the output
// cap and time-out, and the content-keyed cache.
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "beatdetect/beatdetect.h"
#include "beatdetect/tracks.h"
#include "support/errors.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux::beatdetect {
namespace {

namespace media = testsupport::media;

using testsupport::ErrorOf;

struct Fixture {
  testsupport::ProcessTempDir dir{"vux-beats-*"};
  std::string clicks;  // 4 s of clicks at 120 BPM
  Fixture() {
    clicks = dir.path() + "/clicks.wav";
    testtracks::Make(media::FFmpeg(), {testtracks::Style::Click, 120, 0, 4}, clicks);
  }
};
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// A stand-in decoder: a shell script with the given body.
std::string decoder(const std::string& name, const std::string& body) {
  std::string path = fixture().dir.path() + "/" + name;
  base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A copy of the click track that no other test analyses (its own content
// and so its own cache keys).
std::string ownCopy(const std::string& name) {
  std::string path = fixture().dir.path() + "/" + name;
  base::WriteFile(path, base::ReadFile(fixture().clicks) + name, 0644);
  return path;
}

TEST(AnalyzeFrom, ArgumentsAreCheckedFirst) {
  const std::string start = "music start must be within 0..86400 seconds";
  const std::string window = "beat analysis requires a playback window of 0..180 seconds";
  struct row {
    double window, start;
    std::string want;
  } rows[] = {
      {10, -0.001, start}, {10, 86400.001, start}, {10, NAN, start},     {NAN, NAN, start},
      {0, 0, window},      {-1, 0, window},        {180.001, 0, window}, {INFINITY, 0, window},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(Context::Background(), "ffmpeg", "/no/such/file", r.window, r.start); }),
              r.want)
        << r.window << " " << r.start;
  // The limits themselves pass: the decoder is what fails here.
  std::string failing = decoder("fail", "exit 3");
  std::string music = ownCopy("limits");
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(Context::Background(), failing, music, 180, 86400); }),
            "decode music for beat analysis: exit status 3");
}

TEST(AnalyzeFrom, FileAndDecoderErrors) {
  const Context bg = Context::Background();
  const std::string& dir = fixture().dir.path();
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(bg, "ffmpeg", dir + "/missing.mp3", 10, 0); }),
            "open " + dir + "/missing.mp3: no such file or directory");
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(bg, "ffmpeg", dir, 10, 0); }), "read " + dir + ": is a directory");

  // Files that are not audio: the decoder's own words follow its status.
  std::string text = dir + "/notes.mp3";
  base::WriteFile(text, "these are not sounds\n", 0644);
  std::string image = media::Image(dir, "picture.png");
  for (const std::string& path : {text, image}) {
    std::string err = ErrorOf([&] { AnalyzeFrom(bg, media::FFmpeg(), path, 10, 0); });
    EXPECT_EQ(err.rfind("decode music for beat analysis: exit status 1: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("decode music for beat analysis: exit status 1: ").size()) << err;
  }

  std::string music = ownCopy("errors");
  std::string chatty = decoder("chatty", "printf '  %0500d\\n' 7 >&2; exit 2");
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(bg, chatty, music, 10, 0); }),
            "decode music for beat analysis: exit status 2: ..." + std::string(399, '0') + "7");
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(bg, dir + "/no-decoder", music, 10, 0); }).rfind("decode music for beat analysis: ", 0),
            0u);

  // The output cap: 181 s of samples pass, one more sample does not.
  std::string full = decoder("full", "head -c 5792000 /dev/zero");
  Result silent = AnalyzeFrom(bg, full, music, 10, 0);
  EXPECT_TRUE(silent.Beats.empty());
  EXPECT_EQ(silent.Energy.Values.size(), 724u);
  std::string over = decoder("over", "head -c 5792004 /dev/zero");
  EXPECT_EQ(ErrorOf([&] { AnalyzeFrom(bg, over, music, 11, 0); }), "beat analysis output exceeded limit");

  // A decoder that hangs is stopped by the caller's deadline.
  std::string hang = decoder("hang", "exec sleep 30");
  try {
    AnalyzeFrom(bg.WithTimeout(std::chrono::milliseconds(300)), hang, music, 12, 0);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "decode music for beat analysis: signal: killed");
    EXPECT_TRUE(errors::As<DeadlineExceededError>(std::current_exception()));
  }
  // No failure was cached: the real decoder now answers the same keys.
  EXPECT_NO_THROW(AnalyzeFrom(bg, media::FFmpeg(), music, 11, 0));
}

TEST(AnalyzeFrom, CacheByContent) {
  const Context bg = Context::Background();
  const std::string failing = decoder("fail-cache", "echo 'should not run' >&2; exit 1");
  std::string music = ownCopy("cache");
  Result first = AnalyzeFrom(bg, media::FFmpeg(), music, 4, 0);
  EXPECT_DOUBLE_EQ(first.BPM, 120);
  EXPECT_EQ(first.Energy.Values.size(), 16u);
  EXPECT_EQ(first.Energy.StartSec, 0);

  // The same content under another name, and a start that prints the same,
  // are answered from the cache.
  std::string copy = fixture().dir.path() + "/renamed.ogg";
  base::CopyFile(music, copy);
  EXPECT_EQ(AnalyzeFrom(bg, failing, copy, 4, 0), first);
  EXPECT_EQ(AnalyzeFrom(bg, failing, music, 4, 0.0004), first);
  EXPECT_NE(ErrorOf([&] { AnalyzeFrom(bg, failing, music, 4, 0.001); }), "");

  // Callers get copies.
  Result changed = AnalyzeFrom(bg, failing, music, 4, 0);
  changed.Beats.clear();
  changed.Grid->BPM = 1;
  changed.Energy.Values.clear();
  EXPECT_EQ(AnalyzeFrom(bg, failing, music, 4, 0), first);

  // A changed file is a new key even under the same path.
  base::WriteFile(copy, base::ReadFile(music) + "x", 0644);
  EXPECT_NE(ErrorOf([&] { AnalyzeFrom(bg, failing, copy, 4, 0); }), "");

  // First in, first out: the 33rd new key evicts the oldest one (a
  // stand-in decoder of a second of silence keeps this quick).
  std::string evict = ownCopy("evict");
  std::string quiet = decoder("quiet", "head -c 32000 /dev/zero");
  for (int i = 0; i < 33; i++) AnalyzeFrom(bg, quiet, evict, 0.5 + 0.001 * i, 0);
  EXPECT_NE(ErrorOf([&] { AnalyzeFrom(bg, failing, evict, 0.5, 0); }), "");
  EXPECT_NO_THROW(AnalyzeFrom(bg, failing, evict, 0.501, 0));
  EXPECT_NO_THROW(AnalyzeFrom(bg, failing, evict, 0.532, 0));
}

TEST(AnalyzeFrom, StartAndLooping) {
  // A window past the end of the file loops it; a start offset moves the
  // beats and the curve's start with it.
  const Context bg = Context::Background();
  std::string music = ownCopy("loop");
  Result looped = AnalyzeFrom(bg, media::FFmpeg(), music, 10, 0);
  EXPECT_DOUBLE_EQ(looped.BPM, 120);
  EXPECT_EQ(looped.Energy.Values.size(), 40u);
  EXPECT_GE(looped.Beats.size(), 15u);
  Result shifted = AnalyzeFrom(bg, media::FFmpeg(), music, 8, 1.25);
  EXPECT_EQ(shifted.Energy.StartSec, 1.25);
  ASSERT_FALSE(shifted.Beats.empty());
  // Clicks fall on whole half seconds of the file: 0.25 s past a beat of the
  // window's own time.
  for (double b : shifted.Beats) {
    double t = b + 1.25;
    EXPECT_LT(std::abs(t - 0.5 * std::round(t / 0.5)), 0.05) << b;
  }
}

}  // namespace
}  // namespace vux::beatdetect
