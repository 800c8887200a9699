// How a run ends when descendants outlive the child: the wait delay on
// streams they hold, and the group kill at the end of the run.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.h"

namespace vux::base {
namespace {

using namespace std::chrono_literals;

bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close == std::string::npos || line[close + 2] != 'Z';
}

// Gone or a zombie within two seconds (SIGKILL is asynchronous).
bool GoneOrZombie(pid_t pid) {
  for (int i = 0; i < 200 && Running(pid); i++) std::this_thread::sleep_for(10ms);
  return !Running(pid);
}

pid_t FirstLinePid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

TEST(ProcessEnd, WaitDelayStopsReadingStreamsADescendantHolds) {
  RunOptions o;
  // The background sleep inherits stdout and keeps it open.
  o.argv = {"sh", "-c", "sleep 30 & echo $!"};
  o.wait_delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  RunResult r = RunUnchecked(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.success());
  EXPECT_TRUE(r.wait_delay_expired);
  pid_t sleeper = FirstLinePid(r.out);
  EXPECT_TRUE(Running(sleeper)) << "without the group kill the descendant lives on";
  ::kill(sleeper, SIGKILL);

  o.kill_group_at_end = true;
  r = RunUnchecked(o);
  EXPECT_TRUE(r.wait_delay_expired);
  EXPECT_TRUE(GoneOrZombie(FirstLinePid(r.out)));
}

TEST(ProcessEnd, GroupKillAtTheEndReachesDescendantsThatLetGoOfTheStreams) {
  RunOptions o;
  o.argv = {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 4"};
  o.kill_group_at_end = true;
  o.wait_delay = 5s;
  RunResult r = RunUnchecked(o);
  EXPECT_EQ(r.exit_code, 4) << "the child's own status is kept";
  EXPECT_FALSE(r.wait_delay_expired);
  EXPECT_TRUE(GoneOrZombie(FirstLinePid(r.out)));
}

TEST(ProcessEnd, DiscardedStderrStillReachesItsCallback) {
  RunOptions o;
  o.argv = {"sh", "-c", "echo oops >&2"};
  o.discard_stderr = true;
  std::string seen;
  o.on_stderr = [&](std::string_view chunk) { seen.append(chunk); };
  RunResult r = RunUnchecked(o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(seen, "oops\n");
}

// A child started for a thread that waits for it dies when that thread
// (or the whole process, as with a kill -9) ends before it; one started
// without the option lives on.
TEST(ProcessEnd, AChildAskedToDieWithItsThreadDoes) {
  std::optional<Child> bound, free;
  std::thread([&] {
    StartOptions o;
    o.argv = {"sleep", "30"};
    o.die_with_thread = true;
    bound.emplace(Start(o));
    o.die_with_thread = false;
    free.emplace(Start(o));
  }).join();
  EXPECT_TRUE(GoneOrZombie(bound->pid()));
  EXPECT_EQ(bound->Wait().signal, SIGKILL);
  EXPECT_TRUE(Running(free->pid()));
  free->Kill();
  free->Wait();
}

}  // namespace
}  // namespace vux::base
