// The store's clock, in Unix milliseconds, and the text of such a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/gotime.h"

namespace vux::dataset {

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds in UTC; the milliseconds are dropped (toward the past).
inline std::string msToRFC3339(int64_t ms) {
  int64_t sec = ms / 1000;
  if (ms % 1000 < 0) sec--;
  return base::FormatRFC3339(base::Time::FromUnix(sec));
}

}  // namespace vux::dataset
