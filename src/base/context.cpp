/*
 * Builds a tree of contexts in which cancelling one reaches its descendants through callbacks. A
 * child holds its parent strongly, while the parent's callback holds the child weakly, so no cycle
 * keeps them alive. Deadlines are copied down when a child is made and fixed before it is handed
 * out, so they are read without the lock; the cancelled flag and the callbacks are guarded by mu.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vux {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // earliest of the chain
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Key of this state's entry in the parent's callbacks; 0 means none, which is why next_id starts
  // at 1.
  uint64_t parent_hook = 0;

  ~State() {
    if (parent && parent_hook) {
      std::lock_guard<std::mutex> lk(parent->mu);
      parent->callbacks.erase(parent_hook);
    }
  }

  void DoCancel() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& [id, f] : callbacks) run.push_back(std::move(f));
      callbacks.clear();
    }
    cv.notify_all();
    // Runs outside the lock: a callback may drop the last handle to a child, whose destructor then
    // locks this mu to remove its hook.
    for (auto& f : run) f();
  }

  bool Cancelled() {
    std::lock_guard<std::mutex> lk(mu);
    return cancelled;
  }
};

Context Context::Background() {
  static std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  s->cancellable = true;
  if (s_->cancellable) {
    std::weak_ptr<State> weak = s;
    bool already = false;
    {
      // The test and the registration share one lock, so a concurrent cancel either finds the hook
      // or is seen here.
      std::lock_guard<std::mutex> lk(s_->mu);
      if (s_->cancelled) {
        already = true;
      } else {
        s->parent_hook = s_->next_id++;
        s_->callbacks[s->parent_hook] = [weak] {
          if (auto c = weak.lock()) c->DoCancel();
        };
      }
    }
    if (already) s->cancelled = true;
  }
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point d) const {
  Context c = WithCancel();
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return c;
}

Context Context::WithTimeout(Clock::duration t) const { return WithDeadline(Clock::now() + t); }

void Context::Cancel() const {
  if (s_->cancellable) s_->DoCancel();
}

std::exception_ptr Context::Err() const {
  // Cancellation is tested first, so it wins when the deadline has passed as well.
  if (s_->Cancelled()) return std::make_exception_ptr(CanceledError());
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    return std::make_exception_ptr(DeadlineExceededError());
  }
  return nullptr;
}

bool Context::Done() const { return Err() != nullptr; }

void Context::ThrowIfDone() const {
  if (auto e = Err()) std::rethrow_exception(e);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (s_->deadline && *s_->deadline < t) t = *s_->deadline;
  if (!s_->cancellable) {
    std::this_thread::sleep_until(t);
    return Done();
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait_until(lk, t, [&] { return s_->cancelled; });
  // Done locks mu again through Cancelled, and std::mutex is not recursive.
  lk.unlock();
  return Done();
}

uint64_t Context::OnCancel(std::function<void()> f) const {
  if (!s_->cancellable) return 0;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->next_id++;
      s_->callbacks[id] = std::move(f);
      return id;
    }
  }
  // Called after the lock is released, so f may use this context itself.
  f();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (!id) return;
  // A callback that DoCancel has already taken out of the map still runs; the erase then finds
  // nothing.
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace vux
