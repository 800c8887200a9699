// Multipart uploads: part boundaries, part workers, the first failure
// stopping the others, passes over stragglers, and the resume protocol
// around every way a transfer can end.
#include <sys/stat.h>

#include <chrono>

#include "upload/helpers.h"

namespace uploadtest {
namespace {

using Clock = std::chrono::steady_clock;

// Parallel workers make the arrival order vary, so tests sort a copy before comparing part
// numbers.
std::vector<int64_t> Sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// With 1024-byte parts and a multipart minimum of 4096 bytes, 4095 bytes go as a single PUT, 4096
// as exactly four parts with no empty fifth, and 4097 as five, the last holding one byte.
TEST(Multipart, RoutingAndPartBoundaries) {
  Env e;
  struct Case {
    int64_t size;
    const char* road;
    int64_t parts;
  } cases[] = {{4 * kPart - 1, "single", 0}, {4 * kPart, "multipart", 4}, {4 * kPart + 1, "multipart", 5}};
  for (const auto& c : cases) {
    e.p.Storage().ResetCounters();
    std::string f = e.File("f" + std::to_string(c.size) + ".bin", static_cast<size_t>(c.size), static_cast<int>(c.size));
    up::Result r = e.Upload(f);
    ASSERT_EQ(r.Status, "ok") << r.Err;
    auto u = e.p.Storage().UploadOf(r.MediaID);
    EXPECT_EQ(u->kind, c.road) << c.size;
    auto obj = e.ObjectOf(r);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->sha256, Sha(f));
    EXPECT_EQ(obj->parts, c.parts);
    if (c.parts > 0) {
      // The whole part list, in order, with the ETags exactly as answered.
      const Value& parts = u->completion["parts"];
      ASSERT_EQ(static_cast<int64_t>(parts.size()), c.parts);
      for (int64_t i = 0; i < c.parts; i++) {
        EXPECT_EQ(parts[i]["PartNumber"], i + 1);
        EXPECT_EQ(parts[i]["ETag"].get<std::string>().front(), '"');
      }
      EXPECT_EQ(u->completion["contentHash"].get<std::string>().size(), 64u);
      EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);
      // The resume file goes with the completion.
      EXPECT_TRUE(e.ResumeFiles().empty());
    }
  }
}

// Zero selects the default of four workers; ten workers for five parts are cut to five, one per
// part; two stay two. Gather holds the first PUTs until the expected number has arrived, so too
// few workers would show as a lower maximum and too many as a higher one.
TEST(Multipart, PartWorkersAreBoundedByThePartConcurrency) {
  Env e;
  Gather g;
  e.p.Storage().SetFault(g.Fault(true));
  struct Case {
    int concurrency;
    size_t bytes;
    int want;
  } cases[] = {{0, 12 * kPart, 4}, {10, 5 * kPart, 5}, {2, 8 * kPart, 2}};
  for (const auto& c : cases) {
    // The peak must be measured for this case alone. g.Reset below reaches the fault already
    // installed, because both share the same atomics.
    e.p.Storage().ResetCounters();
    g.Reset(c.want);
    std::string f = e.File("w" + std::to_string(c.concurrency) + ".bin", c.bytes, c.concurrency);
    up::Options o;
    o.PartConcurrency = c.concurrency;
    up::Result r = e.Upload(f, o);
    ASSERT_EQ(r.Status, "ok") << r.Err;
    EXPECT_EQ(e.p.Storage().MaxInFlight(), c.want) << c.concurrency;
    EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
  }
  EXPECT_NE(e.Lines().find("[w2.bin] part 8/8 uploaded"), std::string::npos);
}

// Four workers start parts 1 to 4. Part 3 answers 404 after 100 ms, time enough for the others to
// be in flight, and those never get an answer. The upload can end only if the failure cancels
// them, which the 10-second limit checks.
TEST(Multipart, FirstFailingPartCancelsTheOthers) {
  Env e;
  up::resumeDir = "";  // no resume files: the failure aborts
  e.p.Storage().SetFault([](const StoragePut& p) {
    StorageFault f;
    if (p.partNumber == 3) {
      f.stallMs = 100;
      f.status = 404;
    } else if (p.partNumber > 0) {
      f.stallMs = -1;  // until the client leaves
    }
    return f;
  });
  std::string f = e.File("big.bin", 10 * kPart);
  auto start = Clock::now();
  up::Result r = e.Upload(f);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.Err, "put part 3/10: part PUT failed: 404 Not Found");
  EXPECT_EQ(r.Hint, up::kNetworkPartHint);
  // A 404 is not attempted again, and no part after the first four went out.
  std::vector<int64_t> puts = Sorted(e.PartPuts());
  EXPECT_EQ(std::count(puts.begin(), puts.end(), 3), 1);
  EXPECT_LE(puts.back(), 4);
  EXPECT_EQ(std::adjacent_find(puts.begin(), puts.end()), puts.end());
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 1u);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/complete"), 0u);
  // forceIPv4 is process-wide, and an HTTP error or a cancelled part must not switch it on.
  EXPECT_FALSE(up::forceIPv4.load());
}

TEST(Multipart, PartWithoutETagIsAttemptedSixTimesPerPass) {
  Env e;
  // Slowly, so that the other parts are stored before part 2 gives up.
  e.p.Storage().SetFault([](const StoragePut& p) {
    StorageFault f;
    f.noETag = p.partNumber == 2;
    // Six attempts of 50 ms each give the other workers at least 300 ms to finish parts 1, 3, 4
    // and 5.
    if (f.noETag) f.stallMs = 50;
    return f;
  });
  std::string f = e.File("tags.bin", 5 * kPart);
  up::Result r = e.Upload(f);
  EXPECT_EQ(r.Err, "put part 2/5: after 6 attempts: part PUT returned no ETag");
  // Pass 1 stored the other four; pass 2 tried part 2 again and stored
  // nothing, so there was no third.
  std::vector<int64_t> puts = e.PartPuts();
  EXPECT_EQ(std::count(puts.begin(), puts.end(), 2), 12);
  EXPECT_NE(e.Lines().find("[tags.bin] 1/5 parts remain after an interrupted pass — retrying the stragglers"),
            std::string::npos);
  EXPECT_EQ(r.Hint, up::resumeHint(4, 5));
  EXPECT_EQ(r.Hint,
            "upload interrupted at 4/5 parts — run the SAME command again to resume (kept ~6 days); on flaky links "
            "also try --part-concurrency 1");
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);
  EXPECT_EQ(e.ResumeFiles().size(), 1u);
}

TEST(Multipart, StragglersGetAnotherPassAndAPassWithoutProgressEndsIt) {
  Env e;
  // Part 3 fails its first six attempts (one pass), slowly enough for the
  // other parts to be stored meanwhile, then succeeds.
  e.p.Storage().SetFault([](const StoragePut& p) {
    StorageFault f;
    // The attempt number counts on across passes: pass 1 uses attempts 1 to 6, and pass 2 begins
    // with attempt 7, which succeeds.
    if (p.partNumber == 3 && p.attempt <= 6) {
      f.status = 500;
      f.stallMs = 50;
    }
    return f;
  });
  std::string f = e.File("s.bin", 6 * kPart);
  up::Result r = e.Upload(f);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
  // How many parts remain depends on timing, so only the total is matched.
  EXPECT_NE(e.Lines().find("/6 parts remain after an interrupted pass — retrying the stragglers"), std::string::npos)
      << e.Lines();

  // Every part fails: the first pass stores nothing, so it is the only one.
  e.p.Storage().ResetCounters();
  e.p.Storage().SetFault([](const StoragePut& p) { return StorageFault{p.partNumber > 0 ? 500 : 0}; });
  std::string g = e.File("g.bin", 6 * kPart, 9);
  r = e.Upload(g);
  EXPECT_EQ(r.Err.rfind("put part ", 0), 0u) << r.Err;
  EXPECT_NE(r.Err.find(": after 6 attempts: part PUT failed: 500 Internal Server Error"), std::string::npos);
  // Four workers with six attempts each send at most 24 PUTs, and fewer if the first failure
  // cancels the rest in time.
  EXPECT_LE(e.PartPuts().size(), 4u * 6u);
  EXPECT_EQ(e.Lines().find("[g.bin] 6/6 parts remain"), std::string::npos);
}

// Runs a first upload that stores parts 1-3 of 5 and is cut at part 4.
std::string Interrupted(Env& e, const std::string& name, up::Options o = {}) {
  // Leaves an upload whose resume file lists parts 1 to 3. One worker keeps the parts in order,
  // and a 404 is not retried, so the cut falls exactly at part 4. The options are a copy, so the
  // caller's concurrency is unchanged.
  e.p.Storage().SetFault([](const StoragePut& p) { return StorageFault{p.partNumber >= 4 ? 404 : 0}; });
  std::string f = e.File(name, 5 * kPart);
  o.PartConcurrency = 1;
  up::Result r = e.Upload(f, o);
  EXPECT_EQ(r.Err, "put part 4/5: part PUT failed: 404 Not Found");
  EXPECT_EQ(r.Hint, up::resumeHint(3, 5));
  EXPECT_FALSE(r.MediaID.empty());
  e.p.Storage().SetFault(nullptr);
  // From here PartPuts() shows only the second run, while Calls() still counts the platform
  // requests of both runs.
  e.p.Storage().ResetCounters();
  return f;
}

TEST(Resume, SendsOnlyTheMissingPartsAndReusesTheDescription) {
  Env e;
  std::atomic<int> described{0};
  up::Options o;
  o.DescribeMedia = [&](const vux::Context&, const up::DescribeInput&) {
    described++;
    return up::DescribeResult{"a long recording", ""};
  };
  std::string f = Interrupted(e, "r.bin", o);
  ASSERT_EQ(e.ResumeFiles().size(), 1u);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);
  const int firstRun = described.load();

  up::Result r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_NE(e.Lines().find("[r.bin] resuming interrupted upload — 3/5 parts already uploaded"), std::string::npos);
  EXPECT_EQ(Sorted(e.PartPuts()), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/create"), 1u);
  auto u = e.p.Storage().UploadOf(r.MediaID);
  ASSERT_EQ(u->completion["parts"].size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(u->completion["parts"][i]["PartNumber"], i + 1);
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
  // The description kept from the first run went with the completion.
  EXPECT_EQ(u->completion["aiDescription"], "a long recording");
  EXPECT_TRUE(r.Described);
  EXPECT_EQ(described.load(), firstRun);
  EXPECT_TRUE(e.ResumeFiles().empty());
}

TEST(Resume, AStoredUploadThatIsGoneStartsOverOnce) {
  Env e;
  std::string f = Interrupted(e, "gone.bin");
  // Only one upload exists so far, so back() is the interrupted one. Its ids are kept to tell its
  // PUTs from those of the new upload.
  auto first = e.p.Storage().Uploads().back();
  e.p.Storage().ForgetMultipart(first.uploadId);
  up::Result r = e.Upload(f);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_NE(e.Lines().find("[gone.bin] stored upload no longer exists server-side — restarting from scratch"),
            std::string::npos);
  // One create comes from the first run and one from the restart; a second restart would make
  // three.
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/create"), 2u);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);
  EXPECT_NE(r.MediaID, first.mediaId);
  // The old upload answered 404 for the missing parts; then all five went
  // to the new one.
  std::vector<int64_t> fresh;
  for (const StoragePut& put : e.p.Storage().Puts()) {
    if (put.uploadId == first.uploadId) {
      // The resume file listed parts 1 to 3 as stored, so only 4 and 5 may still be tried on the
      // old upload.
      EXPECT_GE(put.partNumber, 4);
    } else if (put.partNumber > 0) {
      fresh.push_back(put.partNumber);
    }
  }
  EXPECT_EQ(Sorted(fresh), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
  EXPECT_TRUE(e.ResumeFiles().empty());
}

// The parts are all stored but the answer to the completion never arrives, so the client cannot
// tell whether it counted. It keeps the resume file and does not abort; the next run sends no part
// and only repeats the completion.
TEST(Resume, CompletionLostOnTheNetworkKeepsTheFileAndTheNextRunOnlyCompletes) {
  Env e;
  std::string f = e.File("c.bin", 5 * kPart);
  // Twice: libcurl repeats a request once by itself when a reused
  // connection dies before the answer.
  e.p.FailNext("POST", "/api/images/multipart/complete", Reply::Reset());
  e.p.FailNext("POST", "/api/images/multipart/complete", Reply::Reset());
  up::Result r = e.Upload(f);
  // Drops a reset that was not used up, so that it cannot hit the second run.
  e.p.ClearFailNext();
  EXPECT_EQ(r.Err.rfind("multipart-complete: ", 0), 0u) << r.Err;
  EXPECT_EQ(r.Hint,
            "upload interrupted at 5/5 parts — run the SAME command again to resume (kept ~6 days); on flaky links "
            "also try --part-concurrency 1");
  EXPECT_EQ(e.ResumeFiles().size(), 1u);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);

  e.p.Storage().ResetCounters();
  r = e.Upload(f);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_NE(e.Lines().find("[c.bin] resuming interrupted upload — 5/5 parts already uploaded"), std::string::npos);
  EXPECT_TRUE(e.PartPuts().empty());
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
}

// A 403 is a definite answer, unlike a lost connection: the upload is aborted at the server and
// its resume file removed.
TEST(Resume, RefusedCompletionAbortsAndForgets) {
  Env e;
  std::string f = e.File("x.bin", 5 * kPart);
  e.p.FailNext("POST", "/api/images/multipart/complete",
               Reply::JSON(403, R"({"error":"Forbidden","code":"storage_quota_exceeded"})"));
  up::Result r = e.Upload(f);
  EXPECT_EQ(r.Err, "multipart-complete: HTTP 403 Forbidden");
  EXPECT_EQ(r.Code, "storage_quota_exceeded");
  EXPECT_EQ(r.Hint, up::storageQuotaHint());
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 1u);
  EXPECT_TRUE(e.ResumeFiles().empty());
}

TEST(Resume, WithoutAResumeDirectoryAnInterruptionAborts) {
  Env e;
  // Set after Env, whose constructor fills it in. With no directory, the stored part 1 cannot be
  // picked up later, so the upload is aborted.
  up::resumeDir = "";
  e.p.Storage().SetFault([](const StoragePut& p) { return StorageFault{p.partNumber == 2 ? 503 : 0}; });
  std::string f = e.File("n.bin", 5 * kPart);
  up::Options o;
  o.PartConcurrency = 1;
  up::Result r = e.Upload(f, o);
  EXPECT_EQ(r.Err, "put part 2/5: after 6 attempts: part PUT failed: 503 Service Unavailable");
  EXPECT_EQ(r.Hint, up::kNetworkPartHint);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 1u);
  // Env names home/.vux/uploads without creating it, so a missing home shows that no resume state
  // was written there.
  EXPECT_FALSE(vux::base::Exists(e.dir.Join("home")));
}

TEST(Resume, ACancelledRunStaysResumable) {
  Env e;
  vux::Context ctx = vux::Context::Background().WithCancel();
  e.p.Storage().SetFault([&](const StoragePut& p) {
    StorageFault f;
    if (p.partNumber == 3) {
      // Cancelled while part 3 is in flight and parts 1 and 2 are stored. The endless stall keeps
      // the server from answering first, so the error comes from the context.
      ctx.Cancel();
      f.stallMs = -1;
    }
    return f;
  });
  std::string f = e.File("k.bin", 5 * kPart);
  up::Options o;
  o.PartConcurrency = 1;
  // Env::Upload passes its own background context, so UploadOne is called directly to hand in the
  // one that gets cancelled.
  up::Result r = up::UploadOne(ctx, e.c, "alb-1", f, o);
  EXPECT_EQ(r.Status, "error");
  EXPECT_NE(r.Err.find("context canceled"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Hint, up::resumeHint(2, 5));
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/complete"), 0u);
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 0u);
  EXPECT_EQ(e.ResumeFiles().size(), 1u);
}

}  // namespace
}  // namespace uploadtest
