// The pool: workers, routing by type and size, per-file failures, progress
// lines and the closing line.
#include <atomic>
#include <chrono>
#include <thread>

#include "upload/helpers.h"

namespace uploadtest {
namespace {

TEST(Pool, EmptyListAndOneWorkerForZeroConcurrency) {
  Env e;
  // An empty path list gives no results, yet the closing line is still printed, with 0 of 0.
  up::Results none = up::RunWithOptions(vux::Context::Background(), e.c, "alb-1", {}, 4, {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(e.Lines(), "Finished: 0/0 uploaded successfully\n");

  Gather g;
  e.p.Storage().SetFault(g.Fault(false));
  std::vector<std::string> files = {e.File("a.bin", 10, 1), e.File("b.bin", 10, 2), e.File("c.bin", 10, 3)};
  // Zero and negative values must act as one worker: std::max(1, concurrency) turns 0 and -3 into
  // 1 and leaves 1 and 3 alone. Three files are just enough to keep three workers busy, so the
  // exact peak checked below shows both that the pool is no wider than asked and that it really
  // runs in parallel.
  for (int concurrency : {0, -3, 1, 3}) {
    e.p.Storage().ResetCounters();
    g.Reset(std::max(1, concurrency));
    up::Results rs = up::RunWithOptions(vux::Context::Background(), e.c, "alb-1", files, concurrency, {});
    ASSERT_EQ(rs.size(), 3u);
    for (const auto& r : rs) EXPECT_EQ(r.Status, "ok") << r.Err;
    EXPECT_EQ(e.p.Storage().MaxInFlight(), std::max(1, concurrency)) << concurrency;
  }
}

TEST(Pool, PerFileFailuresLinesAndOrder) {
  Env e;
  std::vector<std::string> files = {e.File("ok.bin", 50), e.dir.path(), e.dir.Join("missing.bin"),
                                    e.File("pic.png", 50)};
  // With a single worker the paths are taken in list order, so the [n/4] lines have a fixed order
  // and the whole text can be compared at once.
  up::Results rs = up::RunWithOptions(vux::Context::Background(), e.c, "alb-1", files, 1, {});
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].Status, "ok");
  EXPECT_EQ(rs[1].File, e.dir.path());
  EXPECT_EQ(rs[1].Status, "error");
  EXPECT_EQ(rs[1].Err, "is a directory");
  EXPECT_EQ(rs[1].MediaID, "");
  // The word stat appears twice because the first is the failed step and the second belongs to the
  // error text itself.
  EXPECT_EQ(rs[2].Err, "stat: stat " + e.dir.Join("missing.bin") + ": no such file or directory");
  EXPECT_EQ(rs[3].Status, "ok");
  // Progress lines show the base name, while File in the result keeps the path as it was given.
  // Failed files count in the total but not in the successes, hence 2/4.
  std::string want = "[1/4] ok.bin ok (mediaId=" + rs[0].MediaID + ")\n" + "[2/4] " +
                     vux::base::filepath::Base(e.dir.path()) + " ERROR: is a directory\n" +
                     "[3/4] missing.bin ERROR: " + rs[2].Err + "\n" + "[4/4] pic.png ok (mediaId=" + rs[3].MediaID +
                     ")\n" + "Finished: 2/4 uploaded successfully\n";
  EXPECT_EQ(e.Lines(), want);
  // The directory and the missing file cost no platform request: two URL
  // requests in all.
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/generate-upload-url") + Calls(e.p, "POST", "/api/v2/images/generate-upload-url"),
            2u);
}

TEST(Pool, AnEndedContextMarksUntakenPathsCanceled) {
  Env e;
  vux::Context ctx = vux::Context::Background().WithCancel();
  // Cancelled before the pool starts, so the path is not uploaded. It still gets a result with its
  // file name, and the error is the bare word, without a step in front.
  ctx.Cancel();
  const std::string path = e.File("a.bin", 5);
  up::Results rs = up::RunWithOptions(ctx, e.c, "alb-1", {path}, 2, {});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].File, path);
  EXPECT_EQ(rs[0].Status, "error");
  EXPECT_EQ(rs[0].Err, "canceled");
  EXPECT_EQ(e.Lines(), "Interrupted: 0/1 uploaded successfully\n");
}

TEST(Pool, RoutesByTypeAndSize) {
  Env e;
  // The threshold comes from the tuning, and it is small here: large + 1 bytes rounds to the 0.0
  // GB in the expected message, whose 2 GB is fixed text.
  const int64_t large = up::Tuning().LargeVideoMin;
  struct Case {
    std::string name;
    int64_t size;
    std::string kind;  // the platform road, or "" when the file never reaches it
    std::string err;
  } cases[] = {
      {"photo.jpg", 20 * kPart, "v2", ""},              // an image of any size
      {"song.mp3", 100, "single", ""},                    // audio goes by size
      {"song2.mp3", 5 * kPart, "multipart", ""},
      {"clip.mp4", large, "multipart", ""},               // exactly the threshold is not large
      {"clip2.mp4", large + 1, "", "clip2.mp4 is 0.0 GB — videos over 2 GB are processed locally (poster + "
                                   "playback proxy) and require ffmpeg; install it or point --ffmpeg/$FFMPEG at the "
                                   "binary"},
      {"data.bin", large + 1, "multipart", ""},           // only videos take the large road
  };
  for (const auto& c : cases) {
    // Requests so far. A refused video must leave this count unchanged, which shows that the
    // refusal comes before the platform is asked for anything.
    size_t before = Calls(e.p, "POST", "/api/");
    std::string f = e.File(c.name, static_cast<size_t>(c.size));
    up::Result r = e.Upload(f);
    if (c.kind.empty()) {
      EXPECT_EQ(r.Err, c.err);
      EXPECT_EQ(Calls(e.p, "POST", "/api/"), before) << c.name;
      continue;
    }
    ASSERT_EQ(r.Status, "ok") << c.name << ": " << r.Err;
    EXPECT_EQ(e.p.Storage().UploadOf(r.MediaID)->kind, c.kind) << c.name;
    // Comparing hashes covers multipart too: parts joined in the wrong order would give another
    // digest.
    EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f)) << c.name;
    EXPECT_EQ(e.ObjectOf(r)->contentType, up::ContentTypeFor(c.name)) << c.name;
  }
}

TEST(Pool, APrecomputedHashIsSentAsItIs) {
  Env e;
  up::Options o;
  // This is not a digest of the file, and at eight characters not even the length of one, so
  // finding it in the completion shows that it was neither recomputed nor checked on the way.
  o.ContentHash = "feedface";
  up::Result r = e.Upload(e.File("a.bin", 30), o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_EQ(e.p.Storage().UploadOf(r.MediaID)->completion["contentHash"], "feedface");
}

}  // namespace
}  // namespace uploadtest
