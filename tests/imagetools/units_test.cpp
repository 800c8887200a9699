// The pieces of the image tools below the commands: the size and aspect
// grammars, the crop window table, input sniffing and the subject-box cache
// file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/osenv.h"
#include "base/text.h"
#include "imagetools/imagetools.h"
#include "imagetools/common.h"
#include "support/errors.h"

namespace vux::imagetools {
namespace {

// Checks the smaller building blocks of the image tools, mostly through tables that give an input
// and its exact result. The specs and window tests cover pure calculations; the sniffing, cache
// and thumbnail tests work on files in temporary directories. The cache tests follow entries from
// their keys through success and failure records to the JSON file, and then let several processes
// save to one path. Where a call should throw, the test compares the message as well, since
// callers show or classify that text.
TEST(imagetools_Specs, Grammars) {
  const std::string sizeError = "size must be WxH in positive pixels (e.g. 1080x1350), got ";
  const std::string aspectError = "aspect must be W:H with positive integers (e.g. 4:5), got ";
  // Rows without w and h keep 0 and are refused. They show that a leading plus is accepted but a
  // minus is not, that "0x100" is a zero width and not a hexadecimal number, and that a number too
  // large for int64_t is an error and does not wrap.
  struct Case {
    bool aspect;  // parsed as --aspect, else as --size
    std::string text;
    int64_t w = 0, h = 0;  // 0: refused
  } cases[] = {
      {false, "1080x1350", 1080, 1350}, {false, " 1080X1350 ", 1080, 1350}, {false, "1080 x 1350", 1080, 1350},
      {false, "+5x7", 5, 7},            {false, "1080x"},                  {false, "0x100"},
      {false, "x100"},                  {false, "10x20x30"},               {false, "-5x7"},
      {false, "1.5x2"},                 {false, ""},                       {false, "99999999999999999999x1"},
      {true, "4:5", 4, 5},              {true, " 16 : 9 ", 16, 9},         {true, "4:0"},
      {true, "4:"},                     {true, "4:5:6"},                   {true, "4x5"},
      {true, "a:b"},
  };
  for (const auto& c : cases) {
    // Parses anew on each call, so the refused rows can run it inside ErrorOf and the others can
    // keep its result.
    auto parse = [&] { return c.aspect ? parseAspectSpec(c.text) : parseSizeSpec(c.text); };
    if (c.w == 0) {
      EXPECT_EQ(testsupport::ErrorOf([&] { parse(); }), (c.aspect ? aspectError : sizeError) + base::Quote(c.text));
      continue;
    }
    smartcropTarget t = parse();
    EXPECT_EQ(t.sizeMode, !c.aspect) << c.text;
    EXPECT_EQ(t.W, c.w) << c.text;
    EXPECT_EQ(t.H, c.h) << c.text;
    EXPECT_FALSE(t.noScale);
  }
  // A prompt's answer: ":" makes an aspect, then "x" or "X" a size.
  EXPECT_FALSE(parseTargetSpec("4:5").sizeMode);
  EXPECT_TRUE(parseTargetSpec("1080X1350").sizeMode);
  EXPECT_THROW(parseTargetSpec("1x:2"), Error);  // an aspect, and a bad one
  EXPECT_EQ(testsupport::ErrorOf([] { parseTargetSpec("square"); }),
            "expected WxH pixels (e.g. 1080x1350) or W:H aspect (e.g. 4:5), got \"square\"");
}

// The crop windows of the examples, with and without a subject box.
TEST(imagetools_Window, Table) {
  // The box is in fractions of the photo: on a 4000 pixel wide photo it starts at 2800 and is 800
  // wide. Its centre is 3200, so a 3000 wide window would start at 1700, but only 1000 pixels are
  // spare and x is held at 1000.
  media::SubjectBox box{true, 0.7, 0.2, 0.2, 0.3};
  // Same numbers as above with only the found flag cleared, so a different window can come from
  // nothing but that flag.
  media::SubjectBox notFound{false, 0.7, 0.2, 0.2, 0.3};
  // sw and sh are the photo, aw and ah the ratio, and the last four numbers the expected window.
  // Without a box the spare width is halved, 501 giving 250, and the window sits 15% down the
  // spare height. The last row rounds: a width of 5 at 2:1 needs a height of 2.5, which becomes 3,
  // and 15% of the remaining 997 is 149.55, which becomes 150.
  struct Case {
    const char* name;
    int64_t sw, sh, aw, ah;
    std::optional<media::SubjectBox> box;
    int64_t cw, ch, x, y;
  } cases[] = {
      {"1:1 landscape, heuristic", 4000, 3000, 1, 1, std::nullopt, 3000, 3000, 500, 0},
      {"1:1 portrait, heuristic (15% down)", 3000, 4000, 1, 1, std::nullopt, 3000, 3000, 0, 150},
      {"4:5 square", 3000, 3000, 4, 5, std::nullopt, 2400, 3000, 300, 0},
      {"size aspect 1080x1350 on 1000x1000", 1000, 1000, 1080, 1350, std::nullopt, 800, 1000, 100, 0},
      {"box moves the window right as far as it can", 4000, 3000, 1, 1, box, 3000, 3000, 1000, 0},
      {"a box not found is the heuristic", 4000, 3000, 1, 1, notFound, 3000, 3000, 500, 0},
      {"odd spare width truncates", 1001, 500, 1, 1, std::nullopt, 500, 500, 250, 0},
      {"halves round away from zero", 5, 1000, 2, 1, std::nullopt, 5, 3, 0, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cw, ch] = computeAspectCropDims(c.sw, c.sh, c.aw, c.ah);
    EXPECT_EQ(cw, c.cw);
    EXPECT_EQ(ch, c.ch);
    // The window is placed with the size just computed, so the two functions are checked together
    // as one chain.
    auto [x, y] = placeCropWindow(c.sw, c.sh, cw, ch, c.box);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // Ratio terms of any size never overflow the comparison.
  auto [w, h] = computeAspectCropDims(4000, 3000, 9'000'000'000'000'000'000, 1);
  // Multiplying 3000 by this ratio term would not fit in int64_t. The exact height is far below
  // one pixel, and the result is raised to 1 so the window is never empty.
  EXPECT_EQ(w, 4000);
  EXPECT_EQ(h, 1);
}

TEST(imagetools_Window, Axis) {
  // All values are pixels along one axis. The start is the subject's centre minus half the window,
  // held between 0 and src - crop: in the fourth row 4000 - 500 is 3500, which is cut to 3000.
  struct Case {
    double src, crop, start, size;
    int64_t want;
  } cases[] = {
      {4000, 3000, 2800, 800, 1000},  // fits: as centred as the photo allows
      {4000, 1000, 100, 200, 0},      // centred would be -300: held at 0
      {4000, 1000, 1500, 400, 1200},  // centred exactly
      {4000, 1000, 3000, 2000, 3000}, // subject larger than the window: centred, kept inside
      {1000, 1000, 200, 300, 0},      // no room to move
      {4000, 500, 1000, 500, 1000},   // the subject fills the window
  };
  for (const auto& c : cases) EXPECT_EQ(placeCropAxis(c.src, c.crop, c.start, c.size), c.want) << c.start;
  EXPECT_EQ(clampFloat(5, 0, 3), 3);
  EXPECT_EQ(clampFloat(-1, 0, 3), 0);
}

TEST(imagetools_Sniff, InputFormats) {
  base::TempDir dir;
  // Headers with zero bytes are built with an explicit length, because a plain literal would end
  // at the first zero. The heif literal is split after \x18 since the f of ftyp is a hexadecimal
  // digit and would be read as part of the escape.
  struct Case {
    std::string bytes;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png", true},
      {"\xFF\xD8\xFF", "jpeg", true},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "webp", true},
      {std::string("\0\0\0\x18" "ftypmif1\0\0\0\0", 16), "heif", true},
      {"", "read input header: EOF", false},
      {"GIF89a....", "is not PNG, JPEG, WebP, or HEIF/HEIC", false},
  };
  for (const auto& c : cases) {
    const std::string p = dir.Join("f");
    // Each row reuses the same path, so the empty row also relies on the earlier, longer content
    // being replaced.
    base::WriteFile(p, c.bytes, 0644);
    if (c.ok) {
      EXPECT_EQ(sniffInputFormat(p), c.want);
      continue;
    }
    try {
      sniffInputFormat(p);
      // Reached only when no error was thrown, which would otherwise let the row pass unnoticed.
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

// ---- the subject cache ------------------------------------------------------------

TEST(imagetools_SubjectCache, Keys) {
  // The same length as a SHA-256 digest in hexadecimal, the form the photo hash has.
  const std::string hash(64, 'a');
  EXPECT_EQ(subjectCacheKey(hash, ""), hash);
  // A clue of blanks only is trimmed to nothing and must share the key of a run without a clue, or
  // the photo would be detected twice.
  EXPECT_EQ(subjectCacheKey(hash, "  \t"), hash);
  const std::string keyed = subjectCacheKey(hash, " faces ");
  // The separator has zero bytes at both ends, so its length of 6 is given explicitly. The clue is
  // trimmed before hashing, which is why " faces " and "faces" agree.
  EXPECT_EQ(keyed, base::SHA256Hex(hash + std::string("\0clue\0", 6) + "faces"));
  EXPECT_EQ(keyed, subjectCacheKey(hash, "faces"));
  EXPECT_NE(keyed, subjectCacheKey(hash, "dogs"));
}

TEST(imagetools_SubjectCache, FailuresAndExhaustion) {
  subjectCache c;
  // The number before the error text is the count of earlier attempts, and the entry stores one
  // more: 0 gives 1 here, and 2 gives 3 below, where the entry is exhausted.
  c.putFailure("k", "h", "p", "m", "t", "", 0, "HTTP 500", false);
  EXPECT_EQ(c.entries["k"].Attempts, 1);
  EXPECT_FALSE(c.entries["k"].exhausted());
  c.putFailure("k", "h", "p", "m", "t", "", 2, "HTTP 500", false);
  EXPECT_EQ(c.entries["k"].Attempts, 3);
  EXPECT_TRUE(c.entries["k"].exhausted());
  // The last argument marks a failure that asking again would not change, so the count goes
  // straight to 3 even with no earlier attempts.
  c.putFailure("j", "h", "p", "m", "t", " clue ", 0, "parse subject JSON", true);
  EXPECT_EQ(c.entries["j"].Attempts, 3);
  EXPECT_EQ(c.entries["j"].Clue, "clue");
  // A success replaces the failure under the same key and clears the failed flag and the count, so
  // no trace of the three attempts blocks the photo.
  c.putSuccess("k", "h", "p", "m", "t", "", media::SubjectBox{true, 0.1, 0.2, 0.3, 0.4});
  EXPECT_FALSE(c.entries["k"].Failed);
  EXPECT_EQ(c.entries["k"].Attempts, 0);
  EXPECT_EQ(c.entries["k"].Version, 2);
  // These messages describe a reply that arrived but was unusable; the server, timeout and
  // connection errors in the next loop may pass and must stay open for another try.
  for (const char* text : {"gemini-3-flash-preview returned no candidates", "reply had No Content",
                           "gemini-3-flash-preview returned no text part", "parse subject JSON \"x\": bad"}) {
    EXPECT_TRUE(deterministicDetectError(text)) << text;
  }
  for (const char* text : {"HTTP 500", "context deadline exceeded", "dial tcp: connection refused"}) {
    EXPECT_FALSE(deterministicDetectError(text)) << text;
  }
}

TEST(imagetools_SubjectCache, FileFormAndSaving) {
  base::TempDir dir;
  const std::string path = dir.Join("nested/cache.json");
  // Missing, unreadable or foreign content loads as empty.
  EXPECT_TRUE(loadSubjectCache(path).entries.empty());
  base::MkdirAll(dir.Join("nested"), 0755);
  // Covers an empty file, broken JSON, a wrong top-level type, null entries and an entry that is
  // not an object. None of them may throw, since a damaged cache should cost only new detections.
  for (const char* text : {"", "{", "[]", "{\"entries\": null}", "{\"entries\": {\"k\": 5}}"}) {
    base::WriteFile(path, text, 0644);
    EXPECT_TRUE(loadSubjectCache(path).entries.empty()) << text;
  }
  base::Remove(path);
  // The directory goes too, so the first real save below has to create it again.
  base::RemoveAll(dir.Join("nested"));

  subjectCache c = loadSubjectCache(path);
  EXPECT_FALSE(c.save()) << "nothing changed, nothing written";
  EXPECT_FALSE(base::Exists(path));
  // The box values are exact binary fractions, so they print in short form, and the whole number 1
  // prints without a decimal point.
  c.putSuccess("k1", "h1", "a.jpg", "gemini-3-flash-preview", "2026-01-02T03:04:05Z", "", {true, 0.5, 0.25, 0.125, 1});
  c.putFailure("k2", "h2", "b.jpg", "gemini-3-flash-preview", "2026-01-02T03:04:05Z", "dog", 1, "HTTP 503", false);
  ASSERT_TRUE(c.save());
  // Compares the complete text, which fixes field order, indentation and the absence of a final
  // line break. The successful entry leaves out clue, failed, attempts and lastError, while the
  // failed one writes them and a zeroed box; its attempts are 1 + 1 = 2.
  EXPECT_EQ(base::ReadFile(path),
            "{\n"
            "  \"entries\": {\n"
            "    \"k1\": {\n"
            "      \"version\": 2,\n"
            "      \"sourcePath\": \"a.jpg\",\n"
            "      \"sourceHash\": \"h1\",\n"
            "      \"box\": {\n"
            "        \"found\": true,\n"
            "        \"x\": 0.5,\n"
            "        \"y\": 0.25,\n"
            "        \"w\": 0.125,\n"
            "        \"h\": 1\n"
            "      },\n"
            "      \"model\": \"gemini-3-flash-preview\",\n"
            "      \"detectedAt\": \"2026-01-02T03:04:05Z\"\n"
            "    },\n"
            "    \"k2\": {\n"
            "      \"version\": 2,\n"
            "      \"sourcePath\": \"b.jpg\",\n"
            "      \"sourceHash\": \"h2\",\n"
            "      \"box\": {\n"
            "        \"found\": false,\n"
            "        \"x\": 0,\n"
            "        \"y\": 0,\n"
            "        \"w\": 0,\n"
            "        \"h\": 0\n"
            "      },\n"
            "      \"model\": \"gemini-3-flash-preview\",\n"
            "      \"detectedAt\": \"2026-01-02T03:04:05Z\",\n"
            "      \"clue\": \"dog\",\n"
            "      \"failed\": true,\n"
            "      \"attempts\": 2,\n"
            "      \"lastError\": \"HTTP 503\"\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the cache is private";
  subjectCache again = loadSubjectCache(path);
  EXPECT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries["k2"].Attempts, 2);
  // Loading does not count as a change, so saving this copy at once would write nothing.
  EXPECT_FALSE(again.dirty());
}

// Two runs that detected different photos both keep theirs: each save lays
// its own entries over what the file holds at that moment, under the lock.
TEST(imagetools_SubjectCache, ConcurrentSavesKeepEveryEntry) {
  base::TempDir dir;
  const std::string path = dir.Join("cache.json");
  subjectCache a = loadSubjectCache(path);
  // Both copies are loaded before either is saved, so b does not know of from-a. That entry
  // survives b.save() only if the save merges with the file.
  subjectCache b = loadSubjectCache(path);
  a.putSuccess("from-a", "h", "a.jpg", "m", "t", "", {true, 0, 0, 1, 1});
  b.putSuccess("from-b", "h", "b.jpg", "m", "t", "", {true, 0, 0, 1, 1});
  ASSERT_TRUE(a.save());
  ASSERT_TRUE(b.save());
  subjectCache c = loadSubjectCache(path);
  EXPECT_EQ(c.entries.count("from-a"), 1u);
  EXPECT_EQ(c.entries.count("from-b"), 1u);

  // Many processes at once: every entry arrives and the file always parses.
  const int n = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < n; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each child loads its own copy and uses keys made from its number and a counter, such as
      // "p3-7", so no two children write the same entry.
      subjectCache mine = loadSubjectCache(path);
      for (int k = 0; k < 20; k++) {
        mine.putSuccess("p" + std::to_string(i) + "-" + std::to_string(k), "h", "x", "m", "t", "", {true, 0, 0, 1, 1});
        // Saving after every entry gives 8 * 20 = 160 competing saves, where one save at the end
        // would seldom overlap with another.
        mine.save();
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  bool sawBroken = false;
  for (int k = 0; k < 200; k++) {
    // Read directly while the children are saving, so the text parses each time only if a save
    // swaps in a complete file.
    const std::string text = base::ReadFile(path);
    try {
      json::Parse(text);
    } catch (const std::exception&) {
      sawBroken = true;
    }
  }
  // All children must have finished before the entries are counted below.
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(sawBroken) << "a reader saw a half-written file";
  // The two entries from a and b plus 8 * 20 from the children make 162.
  EXPECT_EQ(loadSubjectCache(path).entries.size(), 2u + n * 20);
  // No temporary file of a save may be left next to the cache.
  EXPECT_TRUE(base::filepath::Glob(dir.Join(".cache.json.vux-*")).empty());
}

TEST(imagetools_SubjectCache, DefaultPath) {
  // Kept so that the end of the test can put them back for later tests in this process.
  const std::string home = base::Getenv("HOME"), tmp = base::Getenv("TMPDIR");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultSubjectCachePath(), "/home/someone/.vux/collage-subjects.json");
  ::setenv("HOME", "", 1);
  ::setenv("TMPDIR", "/var/tmp", 1);
  // Without a home directory the file lies directly in the temporary directory and carries vux in
  // its name instead of in a .vux folder.
  EXPECT_EQ(defaultSubjectCachePath(), "/var/tmp/vux-collage-subjects.json");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(defaultSubjectCachePath(), "/tmp/vux-collage-subjects.json");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string stamp = nowStamp();
  // The length of a UTC time in whole seconds, such as 2026-01-02T03:04:05Z.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
}

TEST(imagetools_Thumbnail, SizeAndFormat) {
  Work e;
  // The longer side is reduced to 512 and smaller pictures keep their size. The other side
  // truncates, 200 * 512 / 900 = 113.8 giving 113, but never falls below 1: 3 * 512 / 2000 is 0.77
  // and still gives one row.
  struct Case {
    int w, h, tw, th;
  } cases[] = {{1024, 768, 512, 384}, {300, 200, 300, 200}, {200, 900, 113, 512}, {2000, 3, 512, 1}};
  for (const auto& c : cases) {
    const std::string p = ti::FFmpegStill(e.work, "t.png", {"-f", "lavfi", "-i", "color=c=red:size=" +
                                                                                  std::to_string(c.w) + "x" +
                                                                                  std::to_string(c.h),
                                                            "-frames:v", "1"});
    detectionThumbnail t = makeDetectionThumbnail(p);
    EXPECT_EQ(t.mime, "image/jpeg");
    imaging::Decoded d = imaging::Decode(t.bytes);
    EXPECT_EQ(d.format, imaging::Format::JPEG);
    EXPECT_EQ(d.image.W, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(d.image.H, c.th) << c.w << "x" << c.h;
  }
  // HEIC content under a .jpg name: the refusal must come from the bytes, not from the extension.
  const std::string heicAsJpg = e.Put(fx().heic(), "photo.jpg");
  try {
    makeDetectionThumbnail(heicAsJpg);
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "HEIF not supported for detection — convert first");
  }
  // Sixty bytes keep the signature and the header chunk, which end at byte 33, so the file is
  // still recognised as PNG and fails only in decoding.
  base::WriteFile(e.Path("bad.png"), base::ReadFile(fx().smoothPNG()).substr(0, 60), 0644);
  try {
    makeDetectionThumbnail(e.Path("bad.png"));
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_EQ(std::string(err.what()).rfind("decode png: ", 0), 0u) << err.what();
  }
}

}  // namespace
}  // namespace vux::imagetools
