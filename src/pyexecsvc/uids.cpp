/*
 * Turns the text of the range setting into a first id and a count, and hands the ids of such a
 * range out to runs. The pool keeps one busy flag per id and a cursor, both under one mutex. Each
 * id acquired must be released once its run has ended, or it stays taken.
 */
#include "pyexecsvc/uids.h"

#include <fmt/format.h>

#include "base/errors.h"
#include "base/text.h"

namespace vux::pyexecsvc {

namespace {

// Ten digits at most, so the value fits 64 bits and the caller can compare it with the 32-bit
// limits.
bool ParseUid(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  for (char c : s) out = out * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

}  // namespace

std::pair<uid_t, uint32_t> ParseSandboxUids(const std::string& text) {
  if (text.empty()) return {kSandboxUidFirst, kSandboxUidCount};
  std::string_view t = text;
  size_t dash = t.find('-');
  uint64_t first = 0, last = 0;
  bool ok = ParseUid(t.substr(0, dash), first);
  // A lone "70000" sets last to first, a range of one id; "70000-" fails on its empty second half.
  if (ok) ok = dash == std::string_view::npos ? (last = first, true) : ParseUid(t.substr(dash + 1), last);
  if (!ok || first < 65536 || last < first || last > 4294967294ull) {
    throw Errorf("{} {} is not a range FIRST-LAST of user ids from 65536 to 4294967294", kSandboxUidsSetting,
                 base::Quote(text));
  }
  return {static_cast<uid_t>(first), static_cast<uint32_t>(last - first + 1)};
}

UidPool::UidPool(uid_t first, uint32_t count) : first_(first), count_(count) {
  // Added in 64 bits, as a 32-bit sum could wrap past the check.
  if (count == 0 || first == 0 || static_cast<uint64_t>(first) + count - 1 >= static_cast<uid_t>(-1)) {
    throw Errorf("sandbox users {}+{} include root or the id -1", first, count);
  }
  busy_.assign(count, false);
}

uid_t UidPool::Acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  for (uint32_t tried = 0; tried < count_; tried++) {
    uint32_t i = next_;
    // The cursor moves on past busy ids too, so a released id is reused as late as possible.
    next_ = (next_ + 1) % count_;
    if (busy_[i]) continue;
    busy_[i] = true;
    return first_ + i;
  }
  throw Errorf("no free sandbox user: all {} user id(s) of {} ({}-{}) are held by runs in progress", count_,
               kSandboxUidsSetting, first_, Last());
}

void UidPool::Release(uid_t uid) {
  std::lock_guard<std::mutex> lk(mu_);
  // An id outside the range is ignored.
  if (uid >= first_ && uid - first_ < count_) busy_[uid - first_] = false;
}

}  // namespace vux::pyexecsvc
