// An upload stopped with Ctrl+C says so: the files that completed and the
// ones that did not are printed, the run exits with the interruption's code,
// an interrupted multipart upload reads as interrupted (not as a completion
// that failed, nor as stragglers being retried) and stays resumable.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

using Clock = std::chrono::steady_clock;

TEST(MediaUploadInterrupt, CtrlCMidwayExitsNonZeroAndSaysTheUploadWasInterrupted) {
  Env e;
  const std::string small = e.File("first.bin", 100, 3);
  const std::string big = e.File("data.bin", 16 * kPart, 7);
  const std::string never = e.File("never.bin", 100, 4);
  // Parts from 6 on are held by the storage until the client leaves.
  e.p.Storage().SetFault([](const StoragePut& p) {
    StorageFault f;
    if (p.partNumber >= 6) f.stallMs = -1;
    return f;
  });
  auto run = e.box.Start({"media", "upload", small, big, never, "--album", "Trip", "--concurrency", "1", "--notify"});
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !(RecordedParts(e) == 5 && e.p.Storage().Puts().size() >= 9)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(RecordedParts(e), 5) << run->ErrSoFar();
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  BlackBoxResult r = run->Wait();
  e.runs.push_back(r);
  EXPECT_EQ(r.exit_code, 1) << r.err;

  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0].value("status", ""), "ok");
  EXPECT_EQ(out[1].value("file", ""), big);
  EXPECT_EQ(out[1].value("status", ""), "error");
  EXPECT_EQ(out[1].value("error", ""), "upload interrupted: context canceled");
  EXPECT_EQ(out[1].value("hint", "").rfind("upload interrupted at 5/16 parts — run the SAME command again", 0), 0u)
      << out[1];
  EXPECT_EQ(out[2].value("file", ""), never);
  EXPECT_EQ(out[2].value("error", ""), "canceled");

  EXPECT_EQ(r.err.find("retrying the stragglers"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("multipart-complete"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Finished:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Interrupted: 1/3 uploaded successfully\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << "no completion notice";
  EXPECT_EQ(Envelope(r).value("error", ""), "upload interrupted: context canceled");
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/multipart/complete").size(), 0u);
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/multipart/abort").size(), 0u);
  // Still resumable.
  EXPECT_EQ(RecordedParts(e), 5);
  e.p.Storage().SetFault(nullptr);
}

}  // namespace
}  // namespace uploadcli
