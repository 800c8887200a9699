// Admission: the render queue under concurrent load with its claims, claim
// expiry and eviction, media slots behind the turnstile, and the canvas.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "artifactsvc/service.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;
using Clock = requestClaims::Clock;

TEST(Admission, MoreRendersThanTheQueueHoldsUnderLoad) {
  requestClaims claims(45min, 4096);
  tokenQueue queue(8);
  const Clock::time_point now = Clock::now();
  std::atomic<int> admitted{0}, busy{0}, duplicate{0};
  std::vector<std::string> admittedIDs;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 40; i++) {
    ts.emplace_back([&, i] {
      std::string id = "req-" + std::to_string(i % 20);  // every id sent twice
      switch (admitRenderWith(claims, queue, "reel", id, now)) {
        case admission::admitted: {
          admitted++;
          std::lock_guard<std::mutex> lk(mu);
          admittedIDs.push_back(id);
          break;
        }
        case admission::busy: busy++; break;
        case admission::duplicate: duplicate++; break;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted, 8);
  EXPECT_EQ(queue.len(), 8);
  EXPECT_EQ(admitted + busy + duplicate, 40);
  // A refused request leaves no claim: only the admitted ones are held.
  EXPECT_EQ(claims.size(), 8u);
  std::sort(admittedIDs.begin(), admittedIDs.end());
  EXPECT_EQ(std::unique(admittedIDs.begin(), admittedIDs.end()), admittedIDs.end());
  // A refused id is admitted once a render has ended.
  std::string refused;
  for (int i = 0; i < 20 && refused.empty(); i++) {
    std::string id = "req-" + std::to_string(i);
    if (!std::binary_search(admittedIDs.begin(), admittedIDs.end(), id)) refused = id;
  }
  EXPECT_EQ(admitRenderWith(claims, queue, "reel", refused, now), admission::busy);
  queue.take();
  EXPECT_EQ(admitRenderWith(claims, queue, "reel", refused, now), admission::admitted);
  // The kind is part of the key; a repeat of an admitted id is a duplicate
  // however full the queue is.
  EXPECT_EQ(admitRenderWith(claims, queue, "reel", admittedIDs[0], now), admission::duplicate);
  queue.take();
  EXPECT_EQ(admitRenderWith(claims, queue, "vuro", admittedIDs[0], now), admission::admitted);
}

TEST(Admission, ClaimsExpireAndTheOldestIsEvicted) {
  requestClaims claims(45min, 3);
  Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(claims.claim("reel:a", t0));
  EXPECT_FALSE(claims.claim("reel:a", t0 + 45min - 1ns));
  EXPECT_TRUE(claims.claim("reel:a", t0 + 45min));  // replaces the expired claim
  EXPECT_TRUE(claims.claim("reel:b", t0 + 46min));
  EXPECT_TRUE(claims.claim("reel:c", t0 + 47min));
  // Full with live claims: the oldest (a, at 45 min) leaves.
  EXPECT_TRUE(claims.claim("reel:d", t0 + 48min));
  EXPECT_EQ(claims.size(), 3u);
  EXPECT_TRUE(claims.claim("reel:a", t0 + 48min));
  EXPECT_FALSE(claims.claim("reel:c", t0 + 48min));
  // The walk drops every expired entry first.
  EXPECT_TRUE(claims.claim("reel:e", t0 + 200min));
  EXPECT_EQ(claims.size(), 1u);
}

TEST(MediaSlots, CountIsClampedAndReleaseIsOnce) {
  tokenQueue slots(2), turn(1);
  auto one = acquireMediaSlotsFrom(slots, turn, 0, 1s);
  ASSERT_TRUE(one);
  EXPECT_EQ(slots.len(), 1);
  (*one)();
  (*one)();
  EXPECT_EQ(slots.len(), 0);
  auto two = acquireMediaSlotsFrom(slots, turn, 5, 1s);
  ASSERT_TRUE(two);
  EXPECT_EQ(slots.len(), 2);
  // Both busy: a wait that runs out holds nothing afterwards.
  EXPECT_FALSE(acquireMediaSlotsFrom(slots, turn, 1, 50ms));
  EXPECT_EQ(slots.len(), 2);
  EXPECT_EQ(turn.len(), 0);
  (*two)();
  EXPECT_EQ(slots.len(), 0);
}

TEST(MediaSlots, TwoSlotJobIsNotStarvedBySingleSlotJobs) {
  tokenQueue slots(2), turn(1);
  auto running = acquireMediaSlotsFrom(slots, turn, 1, 1s);
  ASSERT_TRUE(running);
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(std::move(s));
  };
  std::thread reel([&] {
    auto r = acquireMediaSlotsFrom(slots, turn, 2, 5s);
    ASSERT_TRUE(r);
    note("reel");
    std::this_thread::sleep_for(50ms);
    note("reel done");
    (*r)();
  });
  // The reel holds the turnstile and the free slot before the single job.
  for (int i = 0; i < 200 && slots.len() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slots.len(), 2);
  std::thread single([&] {
    auto r = acquireMediaSlotsFrom(slots, turn, 1, 5s);
    ASSERT_TRUE(r);
    note("single");
    (*r)();
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(order.empty());
  }
  (*running)();
  reel.join();
  single.join();
  EXPECT_EQ(order, (std::vector<std::string>{"reel", "reel done", "single"}));
}

TEST(MediaSlots, WaitersAreServedInOrder) {
  tokenQueue q(1);
  ASSERT_TRUE(q.tryPut());
  std::vector<int> got;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; i++) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(q.put(std::chrono::steady_clock::now() + 5s));
      {
        std::lock_guard<std::mutex> lk(mu);
        got.push_back(i);
      }
      q.take();
    });
    // Thread i is in line before thread i+1 starts.
    while (q.waiting() < i + 1) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(q.tryPut());  // others are waiting
  q.take();
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Canvas, Rules) {
  struct Case {
    int w, h;
    bool whole;
    double fps;
    std::string want;  // "" passes
  };
  std::vector<Case> cases = {
      {0, 0, true, 0, ""},
      {1280, 720, true, 30, ""},
      {16, 2160, false, 29.97, ""},
      {1280, 0, false, 0, "width and height must be set together, each 16..2160"},
      {0, 720, false, 0, "width and height must be set together, each 16..2160"},
      {2162, 720, false, 0, "width and height must be set together, each 16..2160"},
      {14, 720, false, 0, "width and height must be set together, each 16..2160"},
      {1279, 720, false, 0, "width and height must be even"},
      {1280, 720, true, 29.97, "fps must be a whole number"},
      {1280, 720, false, 61, "fps must be 1..60"},
      {1280, 720, false, 0.5, "fps must be 1..60"},
      {1280, 720, false, std::nan(""), "fps must be 1..60"},
      {0, 0, true, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps);
    try {
      validateRenderCanvas(c.w, c.h, c.whole, c.fps);
      EXPECT_EQ(c.want, "");
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(Admission, StartRenderGivesBackItsTokenHoweverTheJobEnds) {
  tokenQueue& q = renderQueue();
  int before = q.len();
  ASSERT_TRUE(q.tryPut());
  ASSERT_TRUE(q.tryPut());
  std::atomic<int> ended{0};
  startRender([&] { ended++; });
  startRender([&] {
    ended++;
    throw std::runtime_error("job failed");
  });
  for (int i = 0; i < 400 && q.len() != before; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(q.len(), before);
}

}  // namespace
}  // namespace vux::artifactsvc
