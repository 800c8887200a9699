// A multipart upload killed in the middle resumes from its resume file and
// sends only the missing parts; a changed file starts afresh.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the upload with parts from 6 on held by the storage, waits until
// parts 1-5 are recorded and four more are in flight, then kills it.
void KillMidway(Env& e, const std::vector<std::string>& args) {
  auto hold = std::make_shared<std::atomic<bool>>(true);
  e.p.Storage().SetFault([hold](const StoragePut& p) {
    StorageFault f;
    if (*hold && p.partNumber >= 6) f.stallMs = -1;
    return f;
  });
  e.p.Storage().ResetCounters();
  auto run = e.box.Start(args);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (RecordedParts(e) == 5 && e.p.Storage().Puts().size() >= 9) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(RecordedParts(e), 5) << run->ErrSoFar();
  // Four part workers at most: 1-5 done, 6-9 held, 10 and later never sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(e.p.Storage().MaxInFlight(), 4);
  EXPECT_EQ(e.p.Storage().Puts().size(), 9u);
  run->Kill();
  BlackBoxResult r = run->Wait();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  e.runs.push_back(r);
  *hold = false;
  e.p.Storage().SetFault(nullptr);
  e.p.Storage().ResetCounters();
}

TEST(MediaUploadResume, KilledMidwayThenResumedSendsOnlyTheMissingParts) {
  Env e;
  std::string f = e.File("data.bin", 20 * kPart, 7);
  std::vector<std::string> args = {"media", "upload", f, "--album", "Trip"};
  KillMidway(e, args);

  // The resume file is private and whole.
  struct stat st {};
  ASSERT_EQ(::stat(e.ResumeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto names = DirNames(e.ResumeDir());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(::stat((e.ResumeDir() + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/multipart/abort").size(), 0u);

  BlackBoxResult r = e.Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out[0].value("status", ""), "ok") << out;
  EXPECT_NE(r.err.find("[data.bin] resuming interrupted upload — 5/20 parts already uploaded"), std::string::npos)
      << r.err;
  std::vector<int64_t> sent;
  for (const auto& put : e.p.Storage().Puts()) sent.push_back(put.partNumber);
  std::sort(sent.begin(), sent.end());
  std::vector<int64_t> want;
  for (int64_t i = 6; i <= 20; i++) want.push_back(i);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/multipart/create").size(), 1u);
  EXPECT_EQ(e.StoredSha(out[0]), Sha(f));
  EXPECT_LE(e.p.Storage().MaxInFlight(), 4);
  EXPECT_TRUE(DirNames(e.ResumeDir()).empty());
}

TEST(MediaUploadResume, AChangedFileStartsAfresh) {
  Env e;
  std::string f = e.File("data.bin", 20 * kPart, 8);
  std::vector<std::string> args = {"media", "upload", f, "--album", "Trip"};
  KillMidway(e, args);
  // Same size, one byte changed, a new modification time.
  std::string bytes = vux::base::ReadFile(f);
  bytes[0] ^= 0x01;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  vux::base::WriteFile(f, bytes, 0644);

  BlackBoxResult r = e.Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out[0].value("status", ""), "ok") << out;
  EXPECT_EQ(r.err.find("resuming interrupted upload"), std::string::npos) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/multipart/create").size(), 2u);
  EXPECT_EQ(e.p.Storage().Puts().size(), 20u);
  EXPECT_EQ(e.StoredSha(out[0]), Sha(f));
  EXPECT_TRUE(DirNames(e.ResumeDir()).empty());
}

}  // namespace
}  // namespace uploadcli
