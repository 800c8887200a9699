// An album download stopped with Ctrl+C says so: what completed is printed,
// the run exits with the interruption's code and no "download complete"
// notice goes out.
#include <signal.h>

#include <chrono>
#include <thread>

#include "librarycli/helpers.h"

namespace librarycli {
namespace {

using Clock = std::chrono::steady_clock;

TEST(albums_DownloadInterrupt, CtrlCMidwayExitsNonZeroWithoutTheCompletionNotice) {
  Env e;
  e.p.AddAlbum(Parse(R"({"id":"a1","name":"Trip"})"));
  e.p.AddMedia(FakeMedia{.id = "m1", .albumId = "a1", .fileName = "one.jpg", .bytes = "1"});
  // The 30-second delay holds the run inside the second item. With one download at a time, m1 is
  // then finished and m3 not yet started, which gives one item in each state.
  e.p.AddMedia(FakeMedia{.id = "m2", .albumId = "a1", .fileName = "two.jpg", .bytes = "2", .downloadDelayMs = 30000});
  e.p.AddMedia(FakeMedia{.id = "m3", .albumId = "a1", .fileName = "three.jpg", .bytes = "3"});
  auto run = e.box.Start({"albums", "download", "a1", "--output", "dl", "--concurrency", "1", "--notify"});
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // Waits until the platform has seen the request for m2. A signal sent earlier could arrive
  // during m1 or before the run is ready for it.
  while (Clock::now() < deadline && e.p.RequestsTo("GET", "/api/images/download/m2").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(e.p.RequestsTo("GET", "/api/images/download/m2").empty()) << run->ErrSoFar();
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  const auto stopped = Clock::now();
  BlackBoxResult r = run->Wait();
  // Well under the 30-second delay, so the transfer in progress must have been cut off, not waited
  // for.
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0].value("status", ""), "ok");
  EXPECT_EQ(out[1].value("status", ""), "error");
  EXPECT_EQ(out[2].value("error", ""), "canceled");
  EXPECT_EQ(Envelope(r).value("error", ""), "download interrupted: context canceled");
  // The notice would ring the terminal bell, so the absence of that character is what is checked.
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << "no completion notice: " << r.err;
  EXPECT_TRUE(e.p.RequestsTo("GET", "/api/images/download/m3").empty());
}

}  // namespace
}  // namespace librarycli
