/*
 * Checks the filter lookup against small shell scripts that stand in for ffmpeg, and at the end
 * against the real program. A script appends a line to a file beside it when it runs, so the tests
 * can tell a remembered answer from a new listing. The lookup keeps its results per path for the
 * life of the process, so the tests use separate temporary folders to stay independent.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "ffmpegcap/ffmpegcap.h"

namespace vux::ffmpegcap {
namespace {

// A stand-in ffmpeg that appends a line to a counter file on every run and
// prints the given listing.
std::string fakeFFmpeg(const base::TempDir& dir, const std::string& name, const std::string& listing) {
  std::string path = dir.Join(name);
  std::string counter = dir.Join(name + ".count");
  // Path and listing sit inside single quotes in the script, so neither may contain one.
  base::WriteFile(path, "#!/bin/sh\necho run >> '" + counter + "'\nprintf '%s\\n' '" + listing + "'\n", 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A missing counter file means the program was never started, which counts as zero runs.
int runs(const base::TempDir& dir, const std::string& name) {
  std::string counter = dir.Join(name + ".count");
  if (!base::Exists(counter)) return 0;
  std::string s = base::ReadFile(counter);
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(HasFilter, ListsOncePerPathAndMatchesWholeWordsExactly) {
  base::TempDir dir;
  // Both foo and bar must match, so a word counts wherever it stands in the line.
  std::string a = fakeFFmpeg(dir, "ffa", " T.. foo bar  A->A  the foo filter");
  EXPECT_TRUE(HasFilter(a, "foo"));
  EXPECT_TRUE(HasFilter(a, "bar"));
  EXPECT_FALSE(HasFilter(a, "Foo"));
  EXPECT_FALSE(HasFilter(a, "fo"));
  EXPECT_EQ(runs(dir, "ffa"), 1);

  // Another path to the same kind of program is listed separately.
  std::string b = fakeFFmpeg(dir, "ffb", "sidechaincompress");
  EXPECT_TRUE(HasFilter(b, "sidechaincompress"));
  EXPECT_FALSE(HasFilter(b, "foo"));
  EXPECT_EQ(runs(dir, "ffb"), 1);
  EXPECT_EQ(runs(dir, "ffa"), 1);
}

TEST(HasFilter, MissingProgramHasNoFiltersForGood) {
  base::TempDir dir;
  std::string path = dir.Join("later");
  // This lookup has to come before the script exists, because it is what stores the empty result.
  EXPECT_FALSE(HasFilter(path, "ass"));
  fakeFFmpeg(dir, "later", "ass");
  EXPECT_FALSE(HasFilter(path, "ass"));  // never refreshed
}

TEST(HasFilter, FailingListingReadsAsEmpty) {
  base::TempDir dir;
  std::string path = dir.Join("failing");
  // The name is printed before the failing exit, so only the exit status can make the lookup miss.
  base::WriteFile(path, "#!/bin/sh\necho ass\nexit 1\n", 0755);
  ::chmod(path.c_str(), 0755);
  EXPECT_FALSE(HasFilter(path, "ass"));
}

TEST(HasFilter, ManyThreadsAtOnceStartOneListing) {
  base::TempDir dir;
  std::string path = dir.Join("slow");
  std::string counter = dir.Join("slow.count");
  // The sleep keeps the first listing running while the other threads arrive.
  base::WriteFile(path, "#!/bin/sh\necho run >> '" + counter + "'\nsleep 0.3\necho acrossover\n", 0755);
  ::chmod(path.c_str(), 0755);
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; i++) {
    threads.emplace_back([&] {
      if (HasFilter(path, "acrossover")) yes++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 32);
  EXPECT_EQ(runs(dir, "slow"), 1);
}

TEST(HasFilter, RealFFmpegHasTheFiltersRendersUse) {
  for (const char* f : {"ass", "sidechaincompress", "loudnorm", "xfade"}) {
    EXPECT_TRUE(HasFilter("ffmpeg", f)) << f;
  }
  EXPECT_FALSE(HasFilter("ffmpeg", "no_such_filter_here"));
}

}  // namespace
}  // namespace vux::ffmpegcap
