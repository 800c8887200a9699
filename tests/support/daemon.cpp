/*
 * Runs the program on a thread of its own while the test watches and stops it. The output
 * callbacks append under mu_, Out and Err copy under the same lock, and the wait methods poll
 * those copies until a pattern matches, the run ends or 20 seconds pass. Stop joins the thread
 * before it reads result_, so that field needs no lock.
 */
#include "support/daemon.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <re2/re2.h>

#include "support/process_watch.h"

namespace vux::testsupport {

using namespace std::chrono_literals;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to choose one; getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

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
  // A second call, such as the destructor's, skips the join and returns the same result.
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
  // The wait also ends when the run does, so the pattern is matched again to decide the answer.
  return Eventually([&] { return done_ || RE2::PartialMatch(Err(), pattern); }, 20s) &&
         RE2::PartialMatch(Err(), pattern);
}

std::string Daemon::WaitErrCapture(const std::string& pattern) {
  std::string got;
  Eventually([&] { return done_ || RE2::PartialMatch(Err(), pattern, &got); }, 20s);
  return got;
}

}  // namespace vux::testsupport
