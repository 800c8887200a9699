// Watching processes and conditions from tests: whether a process still
// runs, and polling a condition until it holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace vux::testsupport {

// Whether a process with this id exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// Polls f every 10 ms until it returns true (then true) or the time-out
// passes (then false).
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vux::testsupport
