// Cancellation and deadlines for long operations, in the manner of Go's
// context package. A Context is a cheap handle to shared state; children see
// their parent's cancellation and the earliest deadline of the chain.
//
// Deadlines are checked lazily (Done, Err, Wait) so no timer thread exists;
// code that blocks should wait through Wait/WaitUntil or poll Done at a
// short interval (curl's progress callback, the process runner's poll loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"

namespace vux {

// "context deadline exceeded": the shell maps it to exit code 4.
class DeadlineExceededError : public Error {
 public:
  DeadlineExceededError() : Error("context deadline exceeded") {}
};

// "context canceled": the shell maps it to exit code 1.
class CanceledError : public Error {
 public:
  CanceledError() : Error("context canceled") {}
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() on it or when this one is.
  Context WithCancel() const;
  // A child whose deadline is the earlier of this one's and d.
  Context WithDeadline(Clock::time_point d) const;
  Context WithTimeout(Clock::duration t) const;

  // Cancels this context and its children (a no-op on Background()).
  void Cancel() const;

  bool Done() const;
  // nullptr while not done; a DeadlineExceededError or CanceledError after.
  std::exception_ptr Err() const;
  // Throws Err() when done.
  void ThrowIfDone() const;

  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or the time passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Registers f to run once when this context is cancelled (explicitly or
  // through a parent; not on a deadline passing). Runs f at once when already
  // cancelled. Returns an id for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> f) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vux
