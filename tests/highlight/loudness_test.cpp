/*
 * Checks loudness measurement, its cache on disk, the choice of ducking and normalising settings,
 * and the fallbacks for absent ffmpeg filters. Plans are made from short scripts, then handed to
 * the resolver with either the real ffmpeg or a wrapper around it. The wrappers log their runs,
 * which lets a test prove that a result came from the cache or that no process was started. Some
 * wrappers also pose as an ffmpeg without certain filters, to reach the fallback and error
 * branches.
 */
#include <sys/time.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "audiomix/audiomix.h"
#include "base/files.h"
#include "fixtures.h"
#include "highlight/highlight.h"
#include "vuro/script.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using testing::bg;
using testing::media;

// Parses, probes and normalises a script. The probes run plain "ffmpeg" and not a wrapper, so
// building a plan adds nothing to the run counts the tests compare.
vuro::Plan planOf(const std::string& script) {
  vuro::Doc doc = vuro::ParseText(script, "t.vuro");
  return vuro::Normalize(doc, ProbeEditSources(bg(), "ffmpeg", doc), 0, 0, "", 0);
}

TEST(Loudness, ProbeAndCache) {
  base::TempDir dir;
  std::string ff = testing::wrapper(dir, "ffmpeg-count");
  std::string music = dir.Join("bed.wav");
  // Works on a private copy because the file's times are changed further down, and the shared
  // media must stay as it is for other tests.
  base::CopyFile(media().music, music);

  Loudness direct = ProbeLoudness(bg(), ff, music);
  EXPECT_LT(direct.InputI, -5);
  EXPECT_GT(direct.InputI, -60);
  EXPECT_NEAR(direct.DurationSec, 3, 0.05);

  std::string cacheFile = dir.Join("loudness.json");
  // A cache file that does not parse counts as empty instead of raising an error, and the first
  // measurement replaces it.
  base::WriteFile(cacheFile, "{ not json", 0600);
  LoudnessCache cache(cacheFile);
  EXPECT_TRUE(cache.Entries().empty());
  // Taken after the direct measurement, so that run is left out. The two Probe calls below may add
  // only one run between them: the first measures, the second is answered from the cache.
  size_t before = testing::wrapperRuns(ff).size();
  EXPECT_EQ(cache.Probe(bg(), ff, music), direct);
  EXPECT_EQ(cache.Probe(bg(), ff, music), direct);
  EXPECT_EQ(testing::wrapperRuns(ff).size(), before + 1);
  EXPECT_EQ(base::Stat(cacheFile).perm(), 0600);

  // A second cache reads the file back: no new measurement.
  LoudnessCache again(cacheFile);
  EXPECT_EQ(again.Probe(bg(), ff, music), direct);
  EXPECT_EQ(testing::wrapperRuns(ff).size(), before + 1);

  // A touched file is a new key.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets a fixed old modification time without touching the bytes, so only the file's metadata can
  // cause the new measurement.
  ASSERT_EQ(::utimes(music.c_str(), times), 0);
  again.Probe(bg(), ff, music);
  EXPECT_EQ(testing::wrapperRuns(ff).size(), before + 2);
  // The entry under the old key stays in the file beside the new one.
  EXPECT_EQ(LoudnessCache(cacheFile).Entries().size(), 2u);
  // A file that does not exist gets its bare path as key instead of an error.
  EXPECT_EQ(loudnessKey(dir.Join("absent.wav")), dir.Join("absent.wav"));
}

TEST(Loudness, FailuresCarryTheTail) {
  base::TempDir dir;
  std::string junk = dir.Join("junk.wav");
  base::WriteFile(junk, "not audio at all", 0644);
  std::string err = testsupport::ErrorOf([&] { ProbeLoudness(bg(), "ffmpeg", junk); });
  // rfind with position 0 is a prefix test. What follows the first newline is ffmpeg's own output,
  // so it is not pinned.
  EXPECT_EQ(err.rfind("ffmpeg loudness measurement failed for \"" + junk + "\": exit status 1\n", 0), 0u) << err;

  err = testsupport::ErrorOf([] { ProbeLoudness(bg(), "ffmpeg", media().silence); });
  EXPECT_NE(err.find("input appears to be silent"), std::string::npos) << err;

  EXPECT_EQ(errTail("  short  "), "short");
  std::string longText(2000, 'x');
  // Marks the first character that must survive: of 2000 characters the last 800 begin at index
  // 1200. With "..." in front the tail is 803 long, and the marker sits at index 3.
  longText.replace(1200, 1, "y");
  std::string tail = errTail(longText);
  EXPECT_EQ(tail.size(), 803u);
  EXPECT_EQ(tail.substr(0, 3), "...");
  EXPECT_EQ(tail[3], 'y');
}

TEST(ResolveDuck, NothingToDoRunsNothing) {
  base::TempDir dir;
  std::string ff = testing::wrapper(dir, "ffmpeg-count");
  vuro::Plan plan = planOf("source \"" + media().video + "\"\ncut 0 2\n");
  DuckResolution r = ResolveDuck(bg(), ff, plan, nullptr, nullptr);
  EXPECT_FALSE(r.Duck);
  EXPECT_FALSE(r.Loudness);
  EXPECT_TRUE(r.Warnings.empty());
  // With neither music nor normalize in the plan, ffmpeg must not be started at all, not even to
  // ask for its filters.
  EXPECT_TRUE(testing::wrapperRuns(ff).empty());
}

TEST(ResolveDuck, NormalizeOnly) {
  std::vector<std::string> progress;
  auto record = [&](const std::string& m) { progress.push_back(m); };
  vuro::Plan plan = planOf("source \"" + media().video + "\"\ncut 0 2\nnormalize target=-14 peak=-1\n");
  DuckResolution r = ResolveDuck(bg(), "ffmpeg", plan, nullptr, record);
  ASSERT_TRUE(r.Loudness);
  EXPECT_FALSE(r.Duck);
  double voice = MeasureVoice(bg(), "ffmpeg", plan);
  // The gain is the target minus the measured level: an edit measured at -20 would get -14 + 20 =
  // 6 dB.
  EXPECT_NEAR(r.Loudness->GainDb, -14 - voice, 1e-9);
  // The peak of -1 dB as a linear amplitude: 10^(-1/20) = 0.891251.
  EXPECT_NEAR(r.Loudness->LimitLin, 0.891251, 5e-7);
  EXPECT_EQ(progress, std::vector<std::string>{"[vux] measuring edit loudness..."});

  vuro::Plan silent = planOf("source \"" + media().silentVideo + "\"\ncut 0 2\nnormalize target=-14 peak=-1\n");
  r = ResolveDuck(bg(), "ffmpeg", silent, nullptr, nullptr);
  ASSERT_TRUE(r.Loudness);
  // Silence has no usable level to subtract, so the gain stays at 0 and a warning is given instead
  // of an error.
  EXPECT_EQ(r.Loudness->GainDb, 0);
  EXPECT_NEAR(r.Loudness->LimitLin, 0.891251, 5e-7);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{
                            "the edit's audio is silent — `normalize` has nothing to stage; the limiter still applies"});
}

TEST(ResolveDuck, MusicBedBranches) {
  base::TempDir dir;
  vuro::Plan plan = planOf("source \"" + media().video + "\"\ncut 0 2\nmusic \"" + media().music + "\"\n");

  // Full ffmpeg: multiband with the podcast pocket, no warning.
  DuckResolution r = ResolveDuck(bg(), "ffmpeg", plan, nullptr, nullptr);
  ASSERT_TRUE(r.Duck);
  EXPECT_TRUE(r.Duck->Multiband);
  EXPECT_FALSE(r.Duck->NoVoice);
  EXPECT_TRUE(r.Warnings.empty());

  // No acrossover: single band and the warning.
  std::string noX = testing::wrapper(dir, "ffmpeg-no-acrossover", "acrossover");
  r = ResolveDuck(bg(), noX, plan, nullptr, nullptr);
  ASSERT_TRUE(r.Duck);
  EXPECT_FALSE(r.Duck->Multiband);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{
                            "this ffmpeg has no `acrossover` filter — using a single-band duck with a static EQ pocket"});

  // No sidechaincompress: ducking is impossible.
  std::string noSC = testing::wrapper(dir, "ffmpeg-no-sidechain", "sidechaincompress");
  EXPECT_EQ(testsupport::ErrorOf([&] { ResolveDuck(bg(), noSC, plan, nullptr, nullptr); }),
            "this ffmpeg build lacks the sidechaincompress filter (needs ffmpeg 4.4+) — cannot duck the music bed");

  // A silent edit makes the bed the soundtrack, without needing the compressor.
  vuro::Plan silent = planOf("source \"" + media().silentVideo + "\"\ncut 0 2\nmusic \"" + media().music + "\"\n");
  std::vector<std::string> progress;
  r = ResolveDuck(bg(), noSC, silent, nullptr, [&](const std::string& m) { progress.push_back(m); });
  ASSERT_TRUE(r.Duck);
  EXPECT_TRUE(r.Duck->NoVoice);
  // Only the last message is compared, so measuring messages may come before it.
  EXPECT_EQ(progress.back(),
            "[vux] no program audio: the music bed is the soundtrack (staged to target, not ducked)");

  // A silent music file fails the render.
  vuro::Plan quietBed = planOf("source \"" + media().video + "\"\ncut 0 2\nmusic \"" + media().silence + "\"\n");
  // Unlike a silent edit, which only changes how the bed is staged, a silent bed is an error that
  // reaches the caller.
  EXPECT_NE(testsupport::ErrorOf([&] { ResolveDuck(bg(), "ffmpeg", quietBed, nullptr, nullptr); }).find("input appears to be silent"),
            std::string::npos);
}

TEST(ResolveDuck, GradeCapabilitiesAskOnlyWhenNeeded) {
  base::TempDir dir;
  // A bar separates several hidden filters, here the two that the graded script below needs.
  std::string ff = testing::wrapper(dir, "ffmpeg-grade", "exposure|huesaturation");
  vuro::Plan plain = planOf("source \"" + media().video + "\"\ncut 0 2\n");
  GradeCaps caps = GradeCapabilities(ff, plain);
  EXPECT_FALSE(caps.HasExposure);
  EXPECT_TRUE(caps.Warnings.empty());
  EXPECT_TRUE(testing::wrapperRuns(ff).empty());

  vuro::Plan graded = planOf("source \"" + media().video + "\"\ncut 0 2\ngrade exposure=0.5\ngrade hsl reds sat=-20\n");
  caps = GradeCapabilities(ff, graded);
  // The two grade lines need one hidden filter each, so both warnings appear, with the exposure
  // one first.
  EXPECT_EQ(caps.Warnings,
            (std::vector<std::string>{
                "this ffmpeg has no `exposure` filter — approximating exposure with a brightness offset",
                "this ffmpeg has no `huesaturation` filter (needs ffmpeg 5.0+) — `grade hsl` lines skipped"}));
  caps = GradeCapabilities("ffmpeg", graded);
  EXPECT_TRUE(caps.HasExposure);
  EXPECT_TRUE(caps.HasHueSaturation);
  EXPECT_TRUE(caps.Warnings.empty());
}

}  // namespace
}  // namespace vux::highlight
