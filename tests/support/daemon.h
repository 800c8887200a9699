// The built vux run in the background (a server mode, a listener) until the
// test stops it with a signal; its output streams are collected as they
// arrive.
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/blackbox.h"

namespace vux::testsupport {

// A loopback TCP port that was free a moment ago, for a server a test starts.
int FreePort();

class Daemon {
 public:
  Daemon(const BlackBox& box, const std::vector<std::string>& args, int stopSignal = SIGTERM);
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Sends the stop signal (once) and waits for the process to end.
  vux::base::RunResult Stop();
  bool Done() const { return done_; }
  std::string Out();
  std::string Err();
  // Waits until standard error matches the RE2 pattern (partially).
  bool WaitErr(const std::string& pattern);
  // The first capture group of pattern in standard error, once it matches
  // ("" on time-out).
  std::string WaitErrCapture(const std::string& pattern);

 private:
  vux::Context ctx_ = vux::Context::Background().WithCancel();
  std::thread thread_;
  std::mutex mu_;
  std::string out_, err_;
  vux::base::RunResult result_;
  std::atomic<bool> done_{false};
};

}  // namespace vux::testsupport
