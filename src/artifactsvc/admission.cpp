// Admission limits: the render queue with its request claims, the media
// slots behind their turnstile, music lanes, analysis slots, and the check
// of a render's canvas.
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "artifactsvc/service.h"

namespace vux::artifactsvc {

// Limits concurrent work with counted tokens, where blocked callers are served in order of
// arrival. Render admission first claims the request's key, then takes a queue place without
// waiting, and gives the claim back if the queue is full. Media slots are taken several at a time
// behind a one-token turnstile, so two callers cannot each hold half of what they need. Every
// token taken has to be given back once with take; startRender and the media release function do
// this for their callers. A non-blocking attempt also fails while others wait, so it cannot jump
// the line.
bool tokenQueue::tryPut() {
  std::lock_guard<std::mutex> lk(mu_);
  if (n_ >= cap_ || !waiters_.empty()) return false;
  n_++;
  return true;
}

// Joins the line under a fresh id and waits until that id is first and a token is free. Returns
// false at the deadline. The condition is checked once more on timeout, so even a deadline already
// past succeeds when a token is free and nobody is ahead.
bool tokenQueue::put(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  uint64_t id = next_++;
  waiters_.push_back(id);
  bool ok = cv_.wait_until(lk, deadline, [&] { return waiters_.front() == id && n_ < cap_; });
  if (ok) {
    waiters_.pop_front();
    n_++;
  } else {
    // A timed-out id must leave the line, or once it reached the front it would block everyone
    // behind it.
    waiters_.remove(id);
  }
  // The next waiter may now be first in line.
  cv_.notify_all();
  return ok;
}

// The count stops at zero. All waiters are woken because only the first in line can proceed, and
// waking a single one might pick another.
void tokenQueue::take() {
  std::lock_guard<std::mutex> lk(mu_);
  if (n_ > 0) n_--;
  cv_.notify_all();
}

int tokenQueue::len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return n_;
}

int tokenQueue::waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(waiters_.size());
}

// Each of these queues is a function-local static, created once on first use and shared by the
// whole process.
tokenQueue& renderQueue() {
  static tokenQueue q(8);
  return q;
}
tokenQueue& mediaSlots() {
  static tokenQueue q(2);
  return q;
}
tokenQueue& slotTurnstile() {
  static tokenQueue q(1);
  return q;
}
tokenQueue& musicLanes() {
  static tokenQueue q(3);
  return q;
}
tokenQueue& analysisSlots() {
  static tokenQueue q(2);
  return q;
}

// Returns true and records the time if the key is free or its claim has aged out. With a 45-minute
// ttl_, a claim made at 10:00 blocks until 10:45 and no longer at 10:45 itself.
bool requestClaims::claim(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = claims_.find(key);
  if (it != claims_.end() && now - it->second < ttl_) return false;
  // Cleaning happens only at the size limit. One pass drops expired claims and remembers the
  // oldest survivor, which is evicted if the map is still full.
  if (claims_.size() >= max_) {
    auto oldest = claims_.end();
    for (auto e = claims_.begin(); e != claims_.end();) {
      if (now - e->second >= ttl_) {
        e = claims_.erase(e);
        continue;
      }
      if (oldest == claims_.end() || e->second < oldest->second) oldest = e;
      ++e;
    }
    if (claims_.size() >= max_ && oldest != claims_.end()) claims_.erase(oldest);
  }
  claims_[key] = now;
  return true;
}

void requestClaims::release(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  claims_.erase(key);
}

size_t requestClaims::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return claims_.size();
}

requestClaims& renderClaims() {
  static requestClaims c(std::chrono::minutes(45), 4096);
  return c;
}

// The claim comes first, so a duplicate takes no queue place. On busy the claim is released, or a
// retry of the same request would be refused as a duplicate. After admission the claim stays,
// which keeps repeats out while the job runs.
admission admitRenderWith(requestClaims& claims, tokenQueue& queue, const std::string& kind,
                          const std::string& requestID, requestClaims::Clock::time_point now) {
  std::string key = kind + ":" + requestID;
  if (!claims.claim(key, now)) return admission::duplicate;
  if (queue.tryPut()) return admission::admitted;
  claims.release(key);
  return admission::busy;
}

admission admitRender(const std::string& kind, const std::string& requestID) {
  return admitRenderWith(renderClaims(), renderQueue(), kind, requestID, requestClaims::Clock::now());
}

// Expects the caller to have been admitted already: the thread gives back one render queue place
// that it did not take itself.
void startRender(std::function<void()> job) {
  std::thread([job = std::move(job)] {
    // Declared outside the try, so the place is returned once the job has ended, whether it
    // finished or threw.
    struct giveBack {
      ~giveBack() { renderQueue().take(); }
    } g;
    try {
      job();
    } catch (const std::exception& e) {
      logLine(fmt::format("[artifact-service] render job failed unexpectedly: {}", e.what()));
    } catch (...) {
      // Exceptions of other types are caught too, since one leaving a thread's function terminates
      // the process.
      logLine("[artifact-service] render job failed unexpectedly");
    }
  }).detach();
}

std::optional<releaseFunc> acquireMediaSlotsFrom(tokenQueue& slots, tokenQueue& turnstile, int count,
                                                 std::chrono::steady_clock::duration wait) {
  // A count above the capacity could never be satisfied, so it is cut down; with 2 slots, a
  // request for 5 takes 2.
  int n = std::clamp(count, 1, slots.cap());
  // One deadline covers the turnstile and all slots together, not each wait separately.
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (!turnstile.put(deadline)) return std::nullopt;
  int held = 0;
  for (; held < n; held++) {
    if (!slots.put(deadline)) break;
  }
  // The turnstile opens on success and failure alike. Only collecting slots is serialised, not the
  // work done while holding them.
  turnstile.take();
  if (held < n) {
    for (int i = 0; i < held; i++) slots.take();
    return std::nullopt;
  }
  // Copies of the release function share this flag, so calling it again, from any copy, returns
  // nothing twice. The queue is held by pointer and must outlive the function.
  auto once = std::make_shared<std::once_flag>();
  tokenQueue* s = &slots;
  return releaseFunc([once, s, n] {
    std::call_once(*once, [&] {
      for (int i = 0; i < n; i++) s->take();
    });
  });
}

std::optional<releaseFunc> acquireMediaSlots(int count, std::chrono::steady_clock::duration wait) {
  return acquireMediaSlotsFrom(mediaSlots(), slotTurnstile(), count, wait);
}

void validateRenderCanvas(int width, int height, bool wholeFPS, double fps) {
  constexpr int kMin = 16, kMax = 2160, kMaxFPS = 60;
  // 0 by 0 skips the size checks. A single zero fails the range test, so 1080x0 is refused.
  if (width != 0 || height != 0) {
    if (width < kMin || width > kMax || height < kMin || height > kMax) {
      throw Errorf("width and height must be set together, each {}..{}", kMin, kMax);
    }
    if (width % 2 != 0 || height % 2 != 0) throw Error("width and height must be even");
  }
  if (fps != 0) {
    // NaN compares false with everything and would pass the range test, hence the separate check.
    // 29.97 is accepted unless wholeFPS is set.
    if (std::isnan(fps) || fps < 1 || fps > kMaxFPS) throw Errorf("fps must be 1..{}", kMaxFPS);
    if (wholeFPS && fps != std::floor(fps)) throw Error("fps must be a whole number");
  }
}

}  // namespace vux::artifactsvc
