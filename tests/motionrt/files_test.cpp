/*
 * Exercises the file side of motionrt on real temporary folders: turning film sources into paths
 * and back, choosing and guarding the cache folder, judging server paths, and reading or writing
 * films, reports and narration takes. Pure mappings are checked through tables, while the disk
 * tests build a state, call one function and then look at both the message and what is left on
 * disk. Refusals are mostly compared word for word through ErrorOf, so a changed message breaks
 * them. The cache tests depend on HOME and TMPDIR, which belong to the whole process, and
 * therefore change them through a guard that restores them at the end of the test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "motionrt/motionrt.h"
#include "support/errors.h"

namespace vux::motionrt {
namespace {

using testsupport::ErrorOf;

// Sets environment variables for one test and puts them back after.
class EnvGuard {
 public:
  void Set(const std::string& k, const std::optional<std::string>& v) {
    // Only the first change of a name saves its value. A test that sets HOME three times still
    // gets back the value from before the test, not its own second one.
    if (!saved_.count(k)) saved_[k] = base::LookupEnv(k);
    // No value removes the variable, which differs from setting it to an empty string; the cache
    // folder test uses both.
    if (v) base::Setenv(k, *v); else base::Unsetenv(k);
  }
  // Runs when the test's scope ends, also after a failed ASSERT returns early.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) base::Setenv(k, *v); else base::Unsetenv(k);
    }
  }

 private:
  // An entry without a value records that the variable was not set, so the destructor unsets it
  // again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Only a lower-case "file:" with something after it names a local file; the rest gives an empty
// path. Relative names are joined to the film's folder and cleaned: "../a.jpg" from /films/x
// becomes /films/a.jpg, while an absolute name ignores the folder.
TEST(FileSources, PathOfSource) {
  struct Case {
    std::string src, want;
  } cases[] = {
      {"file:", ""},
      {"media:abc", ""},
      {"/api/images/variant/x.jpg", ""},
      {"file:../a.jpg", "/films/a.jpg"},
      {"file:/abs/b.png", "/abs/b.png"},
      {"file:sub/./c.png", "/films/x/sub/c.png"},
      {"File:a.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(motionFilePath("/films/x", c.src), c.want) << c.src;
}

// The reverse mapping prefers a path relative to the film's folder, climbing with "../" where
// needed.
TEST(FileSources, SourceRoundTrip) {
  EXPECT_EQ(motionFileSrc("/films/x", "/films/a.jpg"), "file:../a.jpg");
  EXPECT_EQ(motionFileSrc("/films/x", "/films/x/p/b.png"), "file:p/b.png");
  // Checks only that both directions agree, whatever relative form lies between them.
  EXPECT_EQ(motionFilePath("/films/x", motionFileSrc("/films/x", "/other/c.png")), "/other/c.png");
  // No relative path between a relative and an absolute folder: the path as given.
  EXPECT_EQ(motionFileSrc("rel", "/abs/c.png"), "file:/abs/c.png");
}

// HOME decides when it has a value, then TMPDIR, then /tmp. An empty variable counts as unset, so
// it can't yield a path that starts at the root or in the working directory.
TEST(MotionCache, FolderFollowsHomeAndTemp) {
  EnvGuard env;
  env.Set("HOME", std::string("/home/u"));
  EXPECT_EQ(motionCacheDir(), "/home/u/.vux/cache/motion");
  env.Set("HOME", std::nullopt);
  env.Set("TMPDIR", std::string("/var/tmp/x"));
  EXPECT_EQ(motionCacheDir(), "/var/tmp/x/vux-motion-cache");
  env.Set("TMPDIR", std::string(""));
  EXPECT_EQ(motionCacheDir(), "/tmp/vux-motion-cache");
  env.Set("HOME", std::string(""));
  env.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(motionCacheDir(), "/tmp/vux-motion-cache");
}

TEST(MotionCache, FoldersArePrivate) {
  base::TempDir home;
  EnvGuard env;
  env.Set("HOME", home.path());
  std::string media = motionCacheSubdir("media");
  EXPECT_EQ(media, home.path() + "/.vux/cache/motion/media");
  // The mode is checked on the parent too, since closing just the subfolder would leave the
  // cache's root open.
  EXPECT_EQ(base::Stat(media).perm(), 0700u);
  EXPECT_EQ(base::Stat(home.path() + "/.vux/cache/motion").perm(), 0700u);
}

// Without HOME the cache lies under a temp folder where another user may have taken the name
// first. The steps put one unfit thing after another at the same root path, so each must be
// cleared or repaired before the next.
TEST(MotionCache, SharedTempFallbackMustBeOurOwnPrivateDirectory) {
  base::TempDir tmp;
  EnvGuard env;
  env.Set("HOME", std::nullopt);
  env.Set("TMPDIR", tmp.path());
  std::string root = tmp.Join("vux-motion-cache");
  auto refused = [](const std::string& path) {
    return "motion cache: " + path +
           " is not a private directory of this user (a link, another owner, or writable by others)";
  };

  // Someone planted a link to a folder of their choosing: refused, nothing written there.
  base::TempDir target;
  ASSERT_EQ(::symlink(target.path().c_str(), root.c_str()), 0);
  EXPECT_EQ(ErrorOf([] { motionCacheSubdir("fonts"); }), refused(root));
  // The refusal has to come before any folder is made, or "fonts" would appear behind the link.
  EXPECT_FALSE(base::Exists(target.Join("fonts")));
  base::Remove(root);

  // A plain file in its place, or a folder of another user, is refused too.
  base::WriteFile(root, "x", 0600);
  EXPECT_EQ(ErrorOf([] { motionCacheSubdir("fonts"); }), refused(root));
  base::Remove(root);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the only ground for refusal. Giving a folder to another
  // user needs the privilege to do so; without it the ASSERT ends the test here.
  ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
  EXPECT_EQ(ErrorOf([] { motionCacheSubdir("fonts"); }), refused(root));
  // Ownership is taken back so that the next step differs by its mode bits alone.
  ASSERT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);

  // Ours, but others may write to it: refused, as is a subfolder that is a link.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  EXPECT_EQ(ErrorOf([] { motionCacheSubdir("fonts"); }), refused(root));
  // With 0755 others can read but not write, which is enough for the root to be accepted. The next
  // refusal therefore names the subfolder instead.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), (root + "/media").c_str()), 0);
  EXPECT_EQ(ErrorOf([] { motionCacheSubdir("media"); }), refused(root + "/media"));

  // Ours and closed to others: used, and made private.
  EXPECT_EQ(motionCacheSubdir("fonts"), root + "/fonts");
  // The root was 0755 before this call, so an accepted folder is also narrowed to 0700.
  EXPECT_EQ(base::Stat(root).perm(), 0700u);
  EXPECT_EQ(base::Stat(root + "/fonts").perm(), 0700u);
}

// Decoding must be followed through several layers: "%25252e" becomes "%252e", then "%2e", then
// ".". A malformed escape in the path as given, such as "%zz", is refused, yet "100%25.png" passes
// although it decodes to a bare "%". Dot segments are resolved before the comparison, so "x/../y"
// stays inside, while "x/.." lands on the prefix itself, which isn't below it. The case with a NUL
// passes its length of 15, as the string would otherwise end at "a".
TEST(PlatformPaths, StayBelowTheirPrefixHoweverDecoded) {
  struct Case {
    std::string path;
    bool within;
  } cases[] = {
      {"/api/images/variant/a/b.jpg", true},
      {"/api/images/download/abc", true},
      {"/api/images/a..b/c%20d.png", true},
      {"/api/images/100%25.png", true},       // a literal "%" once decoded
      {"/api/images/a%2Fb", true},            // still below once the "/" is read
      {"/api/images/x/../y", true},
      {"/api/imagesx", false},
      {"/api/images", false},
      {"api/images/x", false},
      {"/api/images/", false},
      {"/api/images/.", false},
      {"/api/images/x/..", false},
      {"/api/images/../secret", false},
      {"/api/images/%2e%2e/secret", false},
      {"/api/images/%2E%2e/secret", false},
      {"/api/images/.%2e/secret", false},
      {"/api/images/x%2f..%2f..%2fsecret", false},
      {"/api/images/%252e%252e/secret", false},
      {"/api/images/%25252e%25252e/secret", false},
      {"/api/images/..;/secret", false},
      {"/api/images/a?b", false},
      {"/api/images/a%3Fb", false},
      {"/api/images/a#b", false},
      {"/api/images/a%23b", false},
      {"/api/images/a\\b", false},
      {"/api/images/a%5cb", false},
      {std::string("/api/images/a\0b", 15), false},
      {"/api/images/a%00b", false},
      {"/api/images/a%0ab", false},
      {"/api/images/a%zz", false},
      {"/api/images/a%2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platformPathWithin(c.path, "/api/images/"), c.within) << c.path;
  EXPECT_TRUE(platformPathWithin("/api/images/original/u/1.png", "/api/images/original/"));
  // The path would still be below /api/images/, but the check is against the longer prefix that
  // the caller passed.
  EXPECT_FALSE(platformPathWithin("/api/images/original/%2e%2e/x", "/api/images/original/"));
}

TEST(MotionCache, MediaEntryName) {
  // The name ends in the first 16 hex digits of the path's hash, so one id with two different
  // paths gets two entries.
  std::string hash = base::SHA256Hex("/api/images/variant/a b").substr(0, 16);
  // One "_" per character, not per byte; invalid bytes one each.
  EXPECT_EQ(motionMediaCacheName("ab/c é-_9", "/api/images/variant/a b"), "media/ab_c__-_9-" + hash);
  EXPECT_EQ(motionMediaCacheName("x\xff", "/p"), "media/x_-" + base::SHA256Hex("/p").substr(0, 16));
}

TEST(Reports, WriteExclusiveOrTruncate) {
  base::TempDir d;
  std::string p = d.Join("report.json");
  ::umask(022);
  writeImageEditReport(p, "{\"ok\":true}", false);
  EXPECT_EQ(base::ReadFile(p), "{\"ok\":true}\n");
  // The umask set above fixes the result, whatever mask the test was started with.
  EXPECT_EQ(base::Stat(p).perm(), 0644u);
  EXPECT_EQ(ErrorOf([&] { writeImageEditReport(p, "{}", false); }), "open " + p + ": file exists");
  EXPECT_EQ(base::ReadFile(p), "{\"ok\":true}\n");
  // The new text is shorter than the old, so leftover bytes would show if the file weren't
  // truncated.
  writeImageEditReport(p, "{}", true);
  EXPECT_EQ(base::ReadFile(p), "{}\n");
  // The hash covers the bytes on disk, including the newline that the writer added.
  EXPECT_EQ(motionFileHash(p), base::SHA256Hex("{}\n"));
  EXPECT_NE(ErrorOf([&] { motionFileHash(d.Join("none")); }), "");
}

// A trailing ".json" and a trailing ".motion" are dropped before the new endings are added.
// Matching is case-sensitive, so FILM.MOTION.JSON keeps its whole name.
TEST(Narration, SidecarNames) {
  struct Case {
    std::string film, take, wav;
  } cases[] = {
      {"trip.motion.json", "trip.narration.json", "trip.narration.wav"},
      {"dir/film.json", "dir/film.narration.json", "dir/film.narration.wav"},
      {"film.motion", "film.narration.json", "film.narration.wav"},
      {"FILM.MOTION.JSON", "FILM.MOTION.JSON.narration.json", "FILM.MOTION.JSON.narration.wav"},
      {"film", "film.narration.json", "film.narration.wav"},
  };
  for (const auto& c : cases) {
    auto [take, wav] = motionNarrationPaths(c.film);
    EXPECT_EQ(take, c.take) << c.film;
    EXPECT_EQ(wav, c.wav) << c.film;
  }
}

// The second argument names a take explicitly, and an empty one means the sidecar next to the
// film. The third leaves narration out altogether.
TEST(Narration, LoadingTakes) {
  base::TempDir d;
  std::string film = d.Join("trip.motion.json");
  // No sidecar: no take, no error.
  EXPECT_TRUE(motionNarrationFor(film, "", false).empty());
  // A named take that is missing fails even though a missing own sidecar does not.
  EXPECT_EQ(ErrorOf([&] { motionNarrationFor(film, d.Join("other.narration.json"), false); }),
            "narration: open " + d.Join("other.narration.json") + ": no such file or directory");

  std::string take = d.Join("trip.narration.json");
  const std::string sidecar = "{\"duration\":2.5,\"src\":\"file:trip.narration.wav\"}";
  base::WriteFile(take, sidecar, 0644);
  // The take is there but its WAV is not, which is an error, unlike a film that has no take at
  // all.
  EXPECT_EQ(ErrorOf([&] { motionNarrationFor(film, "", false); }),
            "narration " + take + ": stat " + d.Join("trip.narration.wav") + ": no such file or directory");
  base::WriteFile(d.Join("trip.narration.wav"), "RIFF", 0644);
  motionNarration n = motionNarrationFor(film, "", false);
  // The take comes back as the text that was read, not parsed and written anew.
  EXPECT_EQ(n.take, sidecar);
  EXPECT_EQ(n.wav, d.Join("trip.narration.wav"));
  EXPECT_TRUE(motionNarrationFor(film, "", true).empty());

  // A source without "file:" maps to no local path, so the take is refused before any WAV is
  // looked for.
  base::WriteFile(take, "{\"src\":\"/api/media/1\"}", 0644);
  EXPECT_EQ(ErrorOf([&] { motionNarrationFor(film, "", false); }),
            "narration " + take + " names no local WAV (src \"/api/media/1\")");
  // Leaving the take out skips a broken sidecar.
  EXPECT_TRUE(motionNarrationFor(film, "", true).empty());
  base::WriteFile(take, "[1]", 0644);
  // Only the start of the message is compared, leaving the JSON error's details free to change.
  EXPECT_EQ(ErrorOf([&] { motionNarrationFor(film, "", false); }).rfind("narration " + take + ": json: cannot unmarshal", 0),
            0u);
}

TEST(FilmFiles, ReadChecksSizeAndShape) {
  base::TempDir d;
  std::string p = d.Join("a.motion.json");
  // The two braces and the padding add up to exactly kMaxFilmBytes, the largest size still
  // accepted; one more space tips it over.
  std::string exact = "{" + std::string(kMaxFilmBytes - 2, ' ') + "}";
  base::WriteFile(p, exact, 0644);
  EXPECT_EQ(readMotionFilm(p), "{" + std::string(kMaxFilmBytes - 2, ' ') + "}");
  base::WriteFile(p, exact + " ", 0644);
  EXPECT_EQ(ErrorOf([&] { readMotionFilm(p); }), p + " is larger than a film can be (8 MB)");

  // Besides other JSON types and blank text, this covers a byte order mark before the object, an
  // object cut short and a second object after the first.
  for (std::string bad : {"[1,2]", "\"film\"", "", "   \n", "\xEF\xBB\xBF{}", "{\"a\":", "{} {}"}) {
    base::WriteFile(p, bad, 0644);
    EXPECT_EQ(ErrorOf([&] { readMotionFilm(p); }), p + " is not a MotionDoc JSON object") << bad;
  }
  // Blank space around the object is trimmed, but the text inside it keeps its spacing.
  base::WriteFile(p, "\n\n  {\"scenes\": []}\n\n", 0644);
  EXPECT_EQ(readMotionFilm(p), "{\"scenes\": []}");
  EXPECT_EQ(ErrorOf([&] { readMotionFilm(d.Join("none.json")); }),
            "open " + d.Join("none.json") + ": no such file or directory");
}

// Counts direct entries only, hidden ones included, which lets the tests notice temporary files
// left by a writer.
size_t countEntries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, n++;
  return n;
}

TEST(FilmFiles, WriteNeverClobbersWithoutOverwrite) {
  base::TempDir d;
  std::string p = d.Join("a.motion.json");
  writeMotionFilm(p, "{\"b\":[1,2],\"a\":{}}", false);
  // Order of members is kept; two-space indent, one closing newline.
  EXPECT_EQ(base::ReadFile(p), "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {}\n}\n");
  EXPECT_EQ(base::Stat(p).perm(), 0600u);
  EXPECT_EQ(ErrorOf([&] { writeMotionFilm(p, "{\"c\":1}", false); }),
            p + " exists (pass --overwrite to replace it)");
  EXPECT_EQ(base::ReadFile(p), "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {}\n}\n");
  // The file's identity is taken before the overwrite, because the content alone can't tell a
  // rename from a rewrite in place.
  auto before = base::Stat(p);
  writeMotionFilm(p, "{\"c\":1}", true);
  EXPECT_EQ(base::ReadFile(p), "{\n  \"c\": 1\n}\n");
  EXPECT_FALSE(base::Stat(p).SameFile(before));  // replaced by a rename, not rewritten in place
  // Text that isn't valid JSON must fail without creating the target, as the count of one entry
  // then confirms.
  EXPECT_NE(ErrorOf([&] { writeMotionFilm(d.Join("b.motion.json"), "{nope", false); }), "");
  EXPECT_EQ(countEntries(d.path()), 1u);  // no temporary file left behind
}

// Checking for the file first and writing it later would let both threads succeed. Twenty rounds,
// each with a fresh name, give them many chances to overlap.
TEST(FilmFiles, RacingWritersOneWins) {
  base::TempDir d;
  for (int round = 0; round < 20; round++) {
    std::string p = d.Join("race" + std::to_string(round) + ".motion.json");
    std::atomic<int> ok{0}, exists{0};
    auto write = [&](int i) {
      try {
        writeMotionFilm(p, "{\"writer\":" + std::to_string(i) + "}", false);
        ok++;
      } catch (const std::exception& e) {
        // Other errors raise neither counter, so they fail the checks below. Catching here also
        // matters because an exception that leaves a thread ends the process.
        if (std::string(e.what()).find("exists (pass --overwrite") != std::string::npos) exists++;
      }
    };
    std::thread a(write, 1), b(write, 2);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(exists.load(), 1);
  }
  // One film per round and nothing more: the losing writers have removed their temporary files
  // too.
  EXPECT_EQ(countEntries(d.path()), 20u);
}

}  // namespace
}  // namespace vux::motionrt
