#include "support/daemon.h"

#include <chrono>

#include <re2/re2.h>

#include "support/process_watch.h"

namespace vux::testsupport {

using namespace std::chrono_literals;

Daemon::Daemon(const BlackBox& box, const std::vector<std::string>& args, int stopSignal) {
  vux::base::RunOptions o = box.Options(args);
  o.ctx = ctx_;
  o.interrupt_signal = stopSignal;
  o.kill_grace = 15s;
  o.on_stdout = [this](std::string_view chunk) {
    std::lock_guard<std::mutex> lk(mu_);
    out_.append(chunk);
  };
  o.on_stderr = [this](std::string_view chunk) {
    std::lock_guard<std::mutex> lk(mu_);
    err_.append(chunk);
  };
  thread_ = std::thread([this, o] {
    result_ = vux::base::RunUnchecked(o);
    done_ = true;
  });
}

vux::base::RunResult Daemon::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::string Daemon::Out() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string Daemon::Err() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

bool Daemon::WaitErr(const std::string& pattern) {
  return Eventually([&] { return done_ || RE2::PartialMatch(Err(), pattern); }, 20s) &&
         RE2::PartialMatch(Err(), pattern);
}

std::string Daemon::WaitErrCapture(const std::string& pattern) {
  std::string got;
  Eventually([&] { return done_ || RE2::PartialMatch(Err(), pattern, &got); }, 20s);
  return got;
}

}  // namespace vux::testsupport
