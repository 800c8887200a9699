// The transfer layer: attempts and waits, the switch to IPv4, errors without
// presigned URLs, and the single-piece roads built on it.
#include <chrono>
#include <thread>

#include "upload/helpers.h"

namespace uploadtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PutFile, ThreeAttemptsWithGrowingWaitsThenTheStatus) {
  Env e;
  // Waits are multiples of this unit, so the three together last (1 + 2 + 3) * 20 = 120 ms, the
  // lower bound checked below.
  up::Tuning().WaitUnit = std::chrono::milliseconds(20);
  e.p.Storage().SetFault([](const StoragePut&) { return StorageFault{403}; });
  std::string f = e.File("clip.bin", 100);
  auto start = Clock::now();
  up::Result r = e.Upload(f);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Err, "put: after 3 attempts: PUT failed: 403 Forbidden");
  // The 403 comes from the storage and is not a platform refusal, so there is no code. The step is
  // "put", not "put part", so the network advice does not apply either.
  EXPECT_EQ(r.Code, "");
  EXPECT_EQ(r.Hint, "");
  EXPECT_FALSE(r.MediaID.empty());  // kept from the URL request
  EXPECT_EQ(e.p.Storage().Puts().size(), 3u);
  // Waits of 1, 2 and 3 units follow every failed attempt.
  EXPECT_GE(took, std::chrono::milliseconds(120));
  // A status failure is no network failure: no switch.
  EXPECT_EQ(e.Lines().find("switching"), std::string::npos);
  EXPECT_FALSE(up::forceIPv4.load());
  // A file whose bytes did not arrive must not be reported to the platform as complete.
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/upload-complete"), 0u);
}

TEST(PutFile, FirstNetworkFailureSwitchesTheProcessToIPv4Once) {
  Env e;
  // Two resets per object: libcurl itself repeats a request once when a
  // reused connection dies under it, so the first reset may not surface.
  e.p.Storage().SetFault([](const StoragePut& put) {
    StorageFault f;
    // Attempts 1 and 2 are reset and the third goes through, which fits within the three attempts
    // even when both resets surface.
    f.reset = put.attempt <= 2;
    return f;
  });
  std::string a = e.File("a.bin", 300, 1), b = e.File("b.bin", 300, 2);
  up::Result ra = e.Upload(a);
  ASSERT_EQ(ra.Status, "ok") << ra.Err;
  // The flag belongs to the whole process, not to one upload, which is why the transfer of b below
  // announces no switch.
  EXPECT_TRUE(up::forceIPv4.load());
  std::string lines = e.Lines();
  // The line is matched in two halves because the transport's own wording stands between them and
  // is not fixed.
  EXPECT_NE(lines.find("[a.bin] network error on the default stack (Put storage/a.bin: "), std::string::npos) << lines;
  EXPECT_NE(lines.find(") — switching this upload to IPv4"), std::string::npos) << lines;
  // The next transfer starts on IPv4: its own first failure prints nothing.
  up::Result rb = e.Upload(b);
  ASSERT_EQ(rb.Status, "ok") << rb.Err;
  lines = e.Lines();
  EXPECT_EQ(lines.find("[b.bin] network error"), std::string::npos) << lines;
  EXPECT_EQ(e.ObjectOf(rb)->sha256, Sha(b));
  // Nothing of the presigned address shows.
  EXPECT_EQ(lines.find(FakePlatform::kPAT), std::string::npos);
  EXPECT_EQ(lines.find(vux::testsupport::FakeStorage::kSignature), std::string::npos);
  EXPECT_EQ(lines.find("127.0.0.1"), std::string::npos);
}

TEST(PutFile, CancelDuringTheWaitReturnsTheContextError) {
  Env e;
  // The first wait would last 30 seconds, so coming back within 10 is possible only if the cancel
  // interrupts it.
  up::Tuning().WaitUnit = std::chrono::seconds(30);
  e.p.Storage().SetFault([](const StoragePut&) { return StorageFault{500}; });
  std::string f = e.File("a.bin", 10);
  vux::Context ctx = vux::Context::Background().WithCancel();
  // The thread waits until the first PUT has reached the storage, then 50 ms more, so that the
  // upload has most likely received its 500 and begun to wait. Cancelling sooner could cut off the
  // request itself, which is another path.
  std::thread stop([&] {
    while (e.p.Storage().Puts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto start = Clock::now();
  up::Result r = up::UploadOne(ctx, e.c, "alb-1", f, {});
  // Joined before the checks: the thread uses e and ctx by reference, and destroying a std::thread
  // that is still joinable ends the program.
  stop.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The context's error takes the place of the 500, and no number of attempts is given.
  EXPECT_EQ(r.Err, "put: context canceled");
}

TEST(SanitizeTransferError, KeepsOnlyTheObjectAndPart) {
  vux::net::Request req;
  req.method = "PUT";
  // Nothing is expected to listen on port 1, so the connection is refused at once. Of this URL
  // only the last path element may survive, with %20 decoded to a space, and partNumber=7, shown
  // as #part7. The host, the bucket, the directories and the rest of the query must vanish.
  req.url = "http://127.0.0.1:1/bucket/u-1/m-9/video%20one.mp4?X-Amz-Signature=SECRET&partNumber=7&uploadId=U";
  req.body = vux::net::Body::String("x");
  std::exception_ptr err;
  try {
    vux::net::Do(req);
  } catch (...) {
    err = std::current_exception();
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(up::isNetworkFailure(err));
  std::string text = vux::ErrorText(up::sanitizeTransferError(err));
  EXPECT_EQ(text, "Put storage/video one.mp4#part7: connect: connection refused");
  // Still the transport failure underneath.
  EXPECT_TRUE(vux::errors::As<vux::Error>(vux::errors::Unwrap(up::sanitizeTransferError(err))));
  // Anything else comes back unchanged.
  auto plain = std::make_exception_ptr(up::httpStatusError("PUT", 403, "403 Forbidden"));
  // Two exception_ptr values are equal only when they refer to the same exception object, so this
  // also rules out a new wrapper around the old error.
  EXPECT_EQ(up::sanitizeTransferError(plain), plain);
  EXPECT_FALSE(up::isNetworkFailure(plain));
}

TEST(SingleUpload, SendsTheNamedHeadersAndNeverTheAlbumName) {
  Env e;
  // The signed content type differs from the one derived from the name. The object must carry the
  // signed one, while the request for the URL still names application/octet-stream.
  e.p.Storage().SetPresignHeaders({{"content-type", "application/x-signed"}, {"x-amz-meta-origin", "cli"}});
  std::string f = e.File("notes.bin", 2000);
  up::Options o;
  o.NewAlbumName = "Should Not Be Sent";
  up::Result r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  auto obj = e.ObjectOf(r);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->sha256, Sha(f));
  EXPECT_EQ(obj->contentType, "application/x-signed");
  auto u = e.p.Storage().UploadOf(r.MediaID);
  EXPECT_EQ(u->kind, "single");
  // Tested with contains because the key must be absent altogether, not merely empty.
  EXPECT_FALSE(u->request.contains("albumName"));
  EXPECT_EQ(u->request["fileType"], "application/octet-stream");
  // No hash was given in the options, so one is computed: 64 hex digits, the length of a SHA-256
  // digest.
  EXPECT_EQ(u->completion["contentHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(u->completion["albumId"], "alb-1");
  EXPECT_FALSE(u->completion.contains("aiDescription"));
}

TEST(ImagePipeline, NeedsAnAlbumIdAndAsksForVariants) {
  Env e;
  std::string f = e.File("p.png", 500);
  up::Options o;
  o.NewAlbumName = "New";
  // The last argument is the album id. With it empty, the new album's name alone does not satisfy
  // the check, and the refusal comes before any request to the v2 API.
  up::Result r = e.Upload(f, o, "");
  EXPECT_EQ(r.Err,
            "image upload requires --album <id|name> or --new-album <name> (V2 pipeline does not allow defaulting to "
            "All Photos)");
  EXPECT_EQ(Calls(e.p, "POST", "/api/v2/"), 0u);

  o.DescribeMedia = [](const vux::Context&, const up::DescribeInput& in) {
    // The spaces and the newline around the description must be gone when it reaches the
    // completion, while the tags are expected there exactly as written.
    return up::DescribeResult{"  a red square \n", "Document, Screenshot"};
  };
  r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_TRUE(r.Described);
  auto u = e.p.Storage().UploadOf(r.MediaID);
  EXPECT_EQ(u->kind, "v2");
  // Comparing the serialized text pins the order of the keys and variants and leaves no room for
  // extra options.
  EXPECT_EQ(vux::json::Marshal(u->request["processingOptions"]),
            R"({"generateVariants":true,"generateWebP":true,"variants":["thumbnail","small","medium","large","xlarge"]})");
  // The image road passes the new album's name on even when an album id is given, unlike the
  // single road above.
  EXPECT_EQ(u->request["newAlbumName"], "New");
  EXPECT_EQ(u->completion["aiDescription"], "a red square");
  EXPECT_EQ(u->completion["categoryTags"], "Document, Screenshot");
  EXPECT_EQ(u->completion["jobId"], "job-" + r.MediaID);
  EXPECT_EQ(e.ObjectOf(r)->contentType, "image/png");
  EXPECT_NE(e.Lines().find("[p.png] generating AI description..."), std::string::npos);
}

TEST(Describe, AFailureUploadsWithoutOneAndAFailedUploadStopsTheTask) {
  Env e;
  std::string f = e.File("a.bin", 100);
  up::Options o;
  // The return type has to be spelled out: a lambda that only throws would be deduced as returning
  // void and would not fit the callback.
  o.DescribeMedia = [](const vux::Context&, const up::DescribeInput&) -> up::DescribeResult {
    throw vux::Error("quota gone");
  };
  up::Result r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_FALSE(r.Described);
  EXPECT_NE(e.Lines().find("[a.bin] warning: AI description failed (quota gone) — uploading without one"),
            std::string::npos);

  // The upload fails while the describer still works: the describer is
  // cancelled and has ended by the time the file's result comes back.
  std::atomic<bool> sawCancel{false}, ended{false};
  o.DescribeMedia = [&](const vux::Context& ctx, const up::DescribeInput&) -> up::DescribeResult {
    // Returns after 30 seconds or as soon as the context ends, so the 10-second limit below shows
    // that a cancel woke it.
    ctx.WaitFor(std::chrono::seconds(30));
    sawCancel = ctx.Done();
    ended = true;
    throw vux::Error("stopped");
  };
  // The very first request of the upload fails, at a time when the describer is still waiting.
  e.p.FailNext("POST", "/api/images/generate-upload-url", Reply::JSON(500, R"({"error":"boom"})"));
  auto start = Clock::now();
  r = e.Upload(f, o);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.Err, "generate-upload-url: HTTP 500 boom");
  // The lambda writes to locals of this test by reference, so an upload that returned before the
  // describer ended would leave it writing to dead variables.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(sawCancel.load());
  // A cancelled describer prints no warning of its own.
  EXPECT_EQ(e.Lines().find("(stopped)"), std::string::npos);
}

}  // namespace
}  // namespace uploadtest
