// reframe.json: its exact form, reuse, invalidation, damaged files and the
// cached detection of a window.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framing/fixtures.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using namespace testing;
using testsupport::ErrorOf;

// The names in a folder, sorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the comparison with a fixed list needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

// The members are initialised in the order they are declared, and both paths are built from dir,
// so dir has to stay first. The source only has to exist for its key to be taken; tests that
// decode frames use a generated video instead.
struct CacheDir {
  base::TempDir dir{"vux-reframe-*"};
  std::string source = dir.Join("talk.mp4");
  std::string file = dir.Join("reframe.json");
  CacheDir() { base::WriteFile(source, "not really a video", 0644); }
};

// One frame with a face and one without, so that the written form and the comparison after reading
// back cover both.
const std::vector<FrameFaces> kFaces = {{12, {face(0.1, 0.25, 0.125, 0.5, 7)}}, {13, {}}};

TEST(ReframeCache, WrittenInItsExactForm) {
  CacheDir c;
  ReframeCache cache(c.file, c.source);
  EXPECT_EQ(cache.SourceKey, loudnessKey(c.source));
  EXPECT_EQ(cache.Detector, facedet::kDetectorID);
  EXPECT_FALSE(base::Exists(c.file));  // nothing written before the first window
  // A put writes the file at once; there is no separate save step.
  cache.put(kFaces, 12, 14);
  cache.put({}, 20.5, 21);
  // Two kinds of nothing are told apart here: a frame without faces is written as null, a window
  // without frames as an empty list. Whole numbers carry no decimal point, and the text ends
  // without a newline.
  std::string want = "{\n"
                     "  \"sourceKey\": " + json::QuoteString(loudnessKey(c.source)) + ",\n"
                     "  \"detector\": \"" + std::string(facedet::kDetectorID) + "\",\n"
                     "  \"sampleW\": 320,\n"
                     "  \"windows\": [\n"
                     "    {\n"
                     "      \"start\": 12,\n"
                     "      \"end\": 14,\n"
                     "      \"frames\": [\n"
                     "        {\n"
                     "          \"t\": 12,\n"
                     "          \"faces\": [\n"
                     "            {\n"
                     "              \"X\": 0.1,\n"
                     "              \"Y\": 0.25,\n"
                     "              \"W\": 0.125,\n"
                     "              \"H\": 0.5,\n"
                     "              \"Conf\": 7\n"
                     "            }\n"
                     "          ]\n"
                     "        },\n"
                     "        {\n"
                     "          \"t\": 13,\n"
                     "          \"faces\": null\n"
                     "        }\n"
                     "      ]\n"
                     "    },\n"
                     "    {\n"
                     "      \"start\": 20.5,\n"
                     "      \"end\": 21,\n"
                     "      \"frames\": []\n"
                     "    }\n"
                     "  ]\n"
                     "}";
  EXPECT_EQ(base::ReadFile(c.file), want);
  // Only the owner may read or write the file.
  EXPECT_EQ(base::Stat(c.file).perm(), 0600u);
  // Written through a temporary file and a rename: nothing else is left.
  EXPECT_EQ(listDir(c.dir.path()), (std::vector<std::string>{"reframe.json", "talk.mp4"}));
}

TEST(ReframeCache, ReadBackAndNotRewrittenUntilANewWindow) {
  CacheDir c;
  {
    ReframeCache first(c.file, c.source);
    first.put(kFaces, 12, 14);
  }
  // A rewrite through a rename would give the file another inode, and one in place would change
  // its modification time. The pause that follows makes sure that a later write could not fall on
  // the same time.
  base::FileInfo before = base::Stat(c.file);
  std::string bytes = base::ReadFile(c.file);
  ::usleep(20000);

  ReframeCache again(c.file, c.source);
  auto hit = again.get(12, 14);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, kFaces);
  // The end is part of the key, so a longer window that starts at the same second is a miss, even
  // though its first two seconds are stored.
  EXPECT_FALSE(again.get(12, 15).has_value());
  base::FileInfo after = base::Stat(c.file);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime, before.mtime);

  // Adding to a cache that was read from disk has to keep the windows it loaded; the third reader
  // therefore finds both the old and the new one.
  again.put({}, 30, 31);
  EXPECT_NE(base::ReadFile(c.file), bytes);
  ReframeCache third(c.file, c.source);
  EXPECT_TRUE(third.get(12, 14).has_value());
  EXPECT_TRUE(third.get(30, 31).has_value());
  EXPECT_EQ(third.Windows.size(), 2u);
}

TEST(ReframeCache, WindowsThatAgreeToTheMillisecondShareAnEntry) {
  ReframeCache cache("", "/src.mp4");
  cache.put(kFaces, 10.0004, 20);
  // Start and end are rounded to three decimals before they are compared. 10.0004, 10.0001 and
  // 9.9996 all become 10.000, while 10.0006 becomes 10.001 and misses.
  EXPECT_TRUE(cache.get(10.0001, 20).has_value());
  EXPECT_TRUE(cache.get(9.9996, 20.0004).has_value());
  EXPECT_FALSE(cache.get(10.0006, 20).has_value());
  EXPECT_EQ(windowKey(10.0004, 20), "10.000|20.000");
}

TEST(ReframeCache, ATouchedSourceStartsAfresh) {
  CacheDir c;
  ReframeCache(c.file, c.source).put(kFaces, 12, 14);
  // A new modification time makes a new source key.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
  // The access time is left alone. The modification time of 1700000000 s and 123 ns appears in the
  // key as one count of nanoseconds, 1700000000000000123.
  ASSERT_EQ(::utimensat(AT_FDCWD, c.source.c_str(), times, 0), 0);
  ReframeCache fresh(c.file, c.source);
  EXPECT_FALSE(fresh.get(12, 14).has_value());
  EXPECT_THAT(fresh.SourceKey, ::testing::EndsWith("|1700000000000000123"));
  // The first put after the source changed replaces the old file instead of adding to it, so the
  // window from 12 to 14 is gone from disk as well and one window remains.
  fresh.put({}, 1, 2);
  ReframeCache reread(c.file, c.source);
  EXPECT_FALSE(reread.get(12, 14).has_value());
  EXPECT_TRUE(reread.get(1, 2).has_value());
  EXPECT_EQ(reread.Windows.size(), 1u);
}

TEST(ReframeCache, DamagedOrForeignFilesAreNeverTrusted) {
  CacheDir c;
  ReframeCache(c.file, c.source).put(kFaces, 12, 14);
  const std::string good = base::ReadFile(c.file);
  // Changes the first match in a fresh copy of the good text, so a case differs from a valid file
  // in one place. The check on the position reports a pattern that no longer occurs in the written
  // form.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The range cases break one rule apiece. With X at 0.1 a width of 0.95 ends at 1.05, past the
  // right edge; a frame at 99 s lies outside the window from 12 to 14; an end of 11 comes before
  // the start of 12.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"not JSON", "{\"sourceKey\": "},
      {"empty", ""},
      {"a list", "[]"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"another detector", replaced(std::string(facedet::kDetectorID), "pico-frontal")},
      {"another width", replaced("\"sampleW\": 320", "\"sampleW\": 480")},
      {"another source", replaced("talk.mp4", "other.mp4")},
      {"a string for a number", replaced("\"X\": 0.1", "\"X\": \"0.1\"")},
      {"a box out of the frame", replaced("\"X\": 0.1", "\"X\": 1.5")},
      {"a box past the right edge", replaced("\"W\": 0.125", "\"W\": 0.95")},
      {"a negative size", replaced("\"H\": 0.5", "\"H\": -0.5")},
      {"a frame outside its window", replaced("\"t\": 13", "\"t\": 99")},
      {"an inverted window", replaced("\"end\": 14", "\"end\": 11")},
  };
  for (const Case& k : cases) {
    base::WriteFile(c.file, k.text, 0600);
    ReframeCache cache(c.file, c.source);
    EXPECT_FALSE(cache.get(12, 14).has_value()) << k.name;
    // One bad value discards the whole file, not just the window or face that holds it.
    EXPECT_TRUE(cache.Windows.empty()) << k.name;
    // The first new window replaces the file with a sound one.
    cache.put({{40, {face(0.5, 0.5, 0.1, 0.1)}}}, 40, 42);
    ReframeCache reread(c.file, c.source);
    EXPECT_TRUE(reread.get(40, 42).has_value()) << k.name;
    EXPECT_FALSE(reread.get(12, 14).has_value()) << k.name;
  }
  // The untouched file is taken.
  base::WriteFile(c.file, good, 0600);
  // This is the control for the cases above: the same text without a change is accepted, so the
  // misses came from the changes.
  EXPECT_TRUE(ReframeCache(c.file, c.source).get(12, 14).has_value());
}

TEST(ReframeCache, UnwritableFolderIsNotAnError) {
  ReframeCache cache("/nonexistent/folder/reframe.json", "/src.mp4");
  // The failed write must not throw, and the window stays usable in memory for the rest of the
  // run.
  cache.put(kFaces, 1, 3);
  EXPECT_TRUE(cache.get(1, 3).has_value());
  writeCacheAtomic("/nonexistent/folder/reframe.json", "{}");
  EXPECT_FALSE(base::Exists("/nonexistent/folder/reframe.json"));
}

// The cache is asked before any frame is sampled. An empty stored result has to differ from a
// miss, which is why get returns an optional and not a bare list.
TEST(CachedDetection, AHitNeitherSamplesNorDetects) {
  CacheDir c;
  ReframeCache cache(c.file, c.source);
  cache.put(kFaces, 12, 14);
  cache.put({}, 20, 22);  // a window that gave nothing is a hit too
  ScriptedDetector det([](double, int) { return std::vector<facedet::Face>{}; });
  // A missing ffmpeg would fail any sampling.
  EXPECT_EQ(DetectFacesInWindow(Context::Background(), "/nonexistent/ffmpeg", c.source, det, &cache, 12, 14,
                                probeOf(640, 360, 30)),
            kFaces);
  EXPECT_TRUE(DetectFacesInWindow(Context::Background(), "/nonexistent/ffmpeg", c.source, det, &cache, 20, 22,
                                  probeOf(640, 360, 30))
                  .empty());
  // Covers both lookups, the one with faces and the one without.
  EXPECT_EQ(det.calls, 0);
}

TEST(CachedDetection, AFailureIsNotCached) {
  CacheDir c;
  ReframeCache cache(c.file, c.source);
  // The sampling works in this case and the detector throws, so its message must come through
  // unchanged. The next case fails earlier, while sampling, and there the message gets a prefix.
  ScriptedDetector det([](double, int) -> std::vector<facedet::Face> { throw Error("engine gave up"); });
  // A real video is needed here, since the source in the cache folder cannot be decoded.
  std::string src = videos().bands();
  EXPECT_EQ(ErrorOf([&] {
              DetectFacesInWindow(Context::Background(), testsupport::media::FFmpeg(), src, det, &cache, 0, 2,
                                  probeOf(640, 360, 12));
            }),
            "engine gave up");
  EXPECT_THAT(ErrorOf([&] {
                DetectFacesInWindow(Context::Background(), "/nonexistent/ffmpeg", src, det, &cache, 0, 2,
                                    probeOf(640, 360, 12));
              }),
              ::testing::StartsWith("reframe: sampling frames: "));
  // Neither failure may leave an entry in memory or a file on disk; otherwise a passing fault
  // would later read as a window without faces.
  EXPECT_FALSE(cache.get(0, 2).has_value());
  EXPECT_FALSE(base::Exists(c.file));
  // Without a cache the window is simply detected.
  ScriptedDetector ok([](double, int) { return std::vector<facedet::Face>{face(0.4, 0.3, 0.1, 0.2)}; });
  auto got = DetectFacesInWindow(Context::Background(), testsupport::media::FFmpeg(), src, ok, nullptr, 0, 2,
                                 probeOf(640, 360, 12));
  // Two seconds give two samples, one per second, and the detector is called once for each.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(ok.calls, 2);
}

}  // namespace
}  // namespace vux::highlight
