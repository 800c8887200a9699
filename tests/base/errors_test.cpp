/*
 * Checks that wrapped errors keep their cause within reach and that contexts pass cancellation and
 * deadlines to their children. The thread test relies on wide time margins, not exact timing.
 */
#include "base/context.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace vux {
namespace {

const errors::Sentinel kNotFound("not found");

// Carries a field besides its text, so a test can show that the original object is recovered and
// not just its message.
struct CodeError : Error {
  int code;
  CodeError(int c) : Error("code " + std::to_string(c)), code(c) {}
};

TEST(Errors, WrapKeepsCauseInspectable) {
  auto inner = std::make_exception_ptr(CodeError(7));
  auto mid = std::make_exception_ptr(Wrapf(inner, "read config {}", "/x"));
  // Each wrap puts its text in front, so the outermost comes first and the cause last.
  Error outer = Wrap(mid, "load");
  EXPECT_EQ(outer.message(), "load: read config /x: code 7");
  auto p = std::make_exception_ptr(outer);
  const CodeError* ce = errors::As<CodeError>(p);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(errors::As<DeadlineExceededError>(p), nullptr);
}

TEST(Errors, SentinelIdentity) {
  // Has the same text as kNotFound on purpose: matching goes by the object, not the message.
  errors::Sentinel other("not found");
  auto p = std::make_exception_ptr(Wrap(kNotFound.Ptr(), "lookup"));
  EXPECT_TRUE(errors::Is(p, kNotFound));
  EXPECT_FALSE(errors::Is(p, other));  // same text, different value
  EXPECT_EQ(ErrorText(p), "lookup: not found");
}

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  // The short sleep gives the main thread time to start waiting, so the cancel normally has to
  // wake it.
  std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); root.Cancel(); });
  auto start = Context::Clock::now();
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  // Staying under 5 seconds shows that the cancel ended the wait and not its 10-second limit or
  // the child's one-hour timeout.
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(5));
  t.join();
  EXPECT_NE(errors::As<CanceledError>(child.Err()), nullptr);
}

TEST(Context, DeadlineGivesDeadlineError) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  EXPECT_NE(errors::As<DeadlineExceededError>(c.Err()), nullptr);
  EXPECT_THROW(c.ThrowIfDone(), DeadlineExceededError);
  // A child cannot extend its parent's deadline.
  Context later = c.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(later.Done());
}

}  // namespace
}  // namespace vux
