// The job manager with work functions of the test's own: one worker, a
// queue of 4, the dispatcher's skips and failure guard, deletion during a
// task, event subscribers that stop reading; and the guard's stores under a
// moved clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "studiosvc/internal.h"

namespace vux::studiosvc {
namespace {

using base::filepath::Join;
using namespace std::chrono_literals;

// A gate the test opens to let a blocked task finish.
struct Gate {
  // Guards open and entered. Nothing sets open back to false, so tasks that reach the gate after
  // Open() pass straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    // Counted before blocking, so WaitEntered(n) tells the test that n tasks are inside their
    // runner. The test and the tasks sleep on the same cv, hence notify_all throughout.
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return entered >= n; });
  }
};

// Polls f up to 500 times with 10 ms between tries, so it gives up after about 5 seconds plus the
// time f itself takes.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Fixture {
  // Declared before s, so the folder is still there while the manager is being destroyed.
  base::TempDir tmp{"vux-studiosvc-*"};
  State s;
  Fixture() {
    s.jobs = Manager::newManager(Join(tmp.path(), "projects"), 7, nullptr);
    // The run function keeps a pointer to s, so a Fixture must stay where it was built and not be
    // copied or moved.
    State* sp = &s;
    s.jobs->setRun([sp](const task& t) { runJob(*sp, t); });
  }
  std::string state(const std::shared_ptr<Job>& j) {
    // The worker changes State under the same lock, so tests that poll a live job read it through
    // here.
    std::lock_guard<std::mutex> lk(j->mu);
    return j->State;
  }
};

TEST(Manager, OneWorkerQueueOfFourAndBusy) {
  Fixture f;
  Gate gate;
  std::atomic<int> running{0}, maxRunning{0}, ran{0};
  // Installed before start(), so the worker finds it from the first task on.
  f.s.runners["run"] = [&](const Context& ctx, const task& t) {
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    gate.Wait();
    --running;
    ++ran;
    finishJob(f.s, ctx, *t.job, nullptr);
  };
  f.s.jobs->start();
  std::vector<std::shared_ptr<Job>> jobs;
  jobs.push_back(f.s.jobs->submit(JobRequest{.SourcePath = "/v/a.mp4"}));
  // Once the first task is inside its runner it has left the queue, and all 4 places are free.
  // Without this wait the loop below could meet a queue that still holds the first task and be
  // refused early.
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int i = 0; i < 4; ++i) jobs.push_back(f.s.jobs->submit(JobRequest{.SourcePath = "/v/b.mp4"}));
  // One running and four waiting make 5, so the sixth submission is refused.
  EXPECT_THROW(f.s.jobs->submit(JobRequest{.SourcePath = "/v/c.mp4"}), BusyError);
  EXPECT_EQ(f.s.jobs->list().size(), 5u) << "the refused project is not registered";
  size_t folders = 0;
  for (auto& e : std::filesystem::directory_iterator(f.s.jobs->baseDir())) folders += e.is_directory();
  EXPECT_EQ(folders, 5u) << "and its folder is gone";
  gate.Open();
  // ran goes up before finishJob is called, so the last job may not be done yet at this point; the
  // states below are therefore polled too.
  ASSERT_TRUE(eventually([&] { return ran == 5; }));
  EXPECT_EQ(maxRunning, 1);
  for (auto& j : jobs) EXPECT_TRUE(eventually([&] { return f.state(j) == kDone; }));
  // The runner made no clips, so the closing message counts 0.
  EXPECT_EQ(jobs[0]->wire()["message"], "0 clip(s) ready");
}

TEST(Manager, SkipsCancelledAndDeletedTasksAndSurvivesAFailure) {
  Fixture f;
  Gate gate;
  std::vector<std::string> seen;
  std::mutex seenMu;
  f.s.runners["run"] = [&](const Context& ctx, const task& t) {
    {
      std::lock_guard<std::mutex> lk(seenMu);
      seen.push_back(t.job->Name);
    }
    if (t.job->Name == "blocker") gate.Wait();
    if (t.job->Name == "boom") throw std::runtime_error("runner fault");
    finishJob(f.s, ctx, *t.job, nullptr);
  };
  f.s.jobs->start();
  auto blocker = f.s.jobs->create("blocker", true, {});
  // With the only worker held here, the next four projects stay queued while the test cancels one
  // and deletes another.
  ASSERT_TRUE(gate.WaitEntered(1));
  auto cancelled = f.s.jobs->create("cancelled", true, {});
  auto deleted = f.s.jobs->create("deleted", true, {});
  auto boom = f.s.jobs->create("boom", true, {});
  auto last = f.s.jobs->create("last", true, {});
  // Nothing but the state changes; the task stays in the queue, and the dispatcher has to notice
  // when it takes it out.
  cancelled->mutate("state", [](Job& j) {
    j.State = kCancelled;
    j.Message = kCancelled;
  });
  std::string deletedDir = deleted->Dir;
  f.s.jobs->remove(deleted->ID);
  EXPECT_FALSE(base::Exists(deletedDir));
  gate.Open();
  // Tasks run one at a time in the order they were queued, so when the last is done the earlier
  // ones have been run or skipped. No runner touches seen after that, and it can be read without
  // seenMu.
  ASSERT_TRUE(eventually([&] { return f.state(last) == kDone; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"blocker", "boom", "last"}));
  EXPECT_EQ(f.state(cancelled), kCancelled);
  EXPECT_EQ(f.state(boom), kFailed);
  // The project shows a fixed text; the exception's own "runner fault" is not passed on.
  EXPECT_EQ(boom->wire()["error"], "internal error while processing the job");
  EXPECT_FALSE(base::Exists(deletedDir)) << "a deleted project's record is never written again";
}

// Cancels and deletes a project while its task is held at the gate, then lets the task write
// again. The folder the task brings back must go when it ends.
TEST(Manager, DeletedWhileRunningLeavesNothingBehind) {
  Fixture f;
  Gate gate;
  f.s.runners["run"] = [&](const Context& ctx, const task& t) {
    gate.Wait();
    // The task goes on writing after the deletion, as a render would.
    base::MkdirAll(t.job->Dir, 0700);
    base::WriteFile(Join(t.job->Dir, "render.log"), "late line\n", 0600);
    // A mutation normally writes project.json too; for a removed project it must not bring the
    // record back for good.
    t.job->mutate("progress", [](Job& j) { j.Message = "still going"; });
    // The test has cancelled by now, so ctx.Done() holds and the job ends with CanceledError.
    finishJob(f.s, ctx, *t.job, ctx.Done() ? std::make_exception_ptr(CanceledError()) : nullptr);
  };
  f.s.jobs->start();
  auto j = f.s.jobs->create("x", true, {});
  ASSERT_TRUE(gate.WaitEntered(1));
  std::function<void()> cancel;
  {
    // cancel is set and cleared under the job's lock while the task runs. The copy is called after
    // the lock is released, so whatever it triggers can take that lock.
    std::lock_guard<std::mutex> lk(j->mu);
    cancel = j->cancel;
  }
  ASSERT_TRUE(cancel) << "a running task can be cancelled";
  cancel();
  f.s.jobs->remove(j->ID);
  gate.Open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(j->mu);
    return !j->cancel;
  }));
  // The task's end clears its cancel before it removes the folder.
  EXPECT_TRUE(eventually([&] { return !base::Exists(j->Dir); })) << "the folder is removed again when the task ends";
  EXPECT_EQ(f.s.jobs->get(j->ID), nullptr);
}

// Passes finishJob an ordinary error twice. With a live context it becomes the project's error;
// with a cancelled one the same kind of error counts as a cancellation. The context decides, not
// the type of the exception.
TEST(Manager, FinishJobStates) {
  Fixture f;
  auto j = f.s.jobs->create("x", false, {});
  Context live = Context::Background().WithCancel();
  finishJob(f.s, live, *j, std::make_exception_ptr(Error("ffmpeg exited 1")));
  EXPECT_EQ(j->wire()["state"], "failed");
  EXPECT_EQ(j->wire()["error"], "ffmpeg exited 1");
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  finishJob(f.s, gone, *j, std::make_exception_ptr(Error("signal: killed")));
  EXPECT_EQ(j->wire()["state"], "cancelled");
  EXPECT_EQ(j->wire()["message"], "cancelled");
  // The manager was never started here, so this also covers a stop without a worker.
  f.s.jobs->stop();
  f.s.jobs->stop();  // a second stop changes nothing
}

// The studio stops during a render: its ffmpeg is killed and the run ends
// with that failure after the stop. The project keeps the file it had at
// the stop, and the next start finds it interrupted with its progress and
// message as they were.
TEST(Manager, AStopMidRunLeavesTheProjectInterruptedForTheNextStart) {
  Fixture f;
  Gate gate;
  f.s.runners["run"] = [&](const Context& ctx, const task& t) {
    // The change is saved before the gate is entered, so after WaitEntered(1) the file already
    // says "rendering" and the copy taken as atStop is settled.
    t.job->mutate("progress", [](Job& j) {
      j.State = kRendering;
      j.Progress = 0.45;
      j.Message = "Rendering clip 1 of 2";
    });
    gate.Wait();
    finishJob(f.s, ctx, *t.job, std::make_exception_ptr(Error("ffmpeg failed: signal: killed")));
  };
  f.s.jobs->start();
  auto j = f.s.jobs->create("x", true, {});
  ASSERT_TRUE(gate.WaitEntered(1));
  const std::string file = Join(j->Dir, "project.json");
  const std::string atStop = base::ReadFile(file);
  ASSERT_NE(atStop.find("\"state\": \"rendering\""), std::string::npos) << atStop;

  f.s.jobs->stop();
  gate.Open();
  // The job in memory does move on to failed. Seeing that first makes the next check meaningful:
  // the run has ended and the file still has not changed.
  ASSERT_TRUE(eventually([&] { return f.state(j) == kFailed; })) << "the run ends after the stop";
  EXPECT_EQ(base::ReadFile(file), atStop) << "nothing the run did after the stop reaches the file";

  // A second manager over the same folder stands for the next start. It reads a record that says
  // "rendering", with no task behind it, and reports it as failed with the interruption text.
  auto next = Manager::newManager(Join(f.tmp.path(), "projects"), 7, nullptr);
  auto back = next->get(j->ID);
  ASSERT_NE(back, nullptr);
  json::Value w = back->wire();
  EXPECT_EQ(w["state"], "failed");
  EXPECT_EQ(w["error"], kInterruptedText);
  EXPECT_EQ(w["progress"], 0.45);
  EXPECT_EQ(w["message"], "Rendering clip 1 of 2");
}

TEST(Events, SlowSubscriberLosesEventsWithoutHoldingTheSender) {
  Fixture f;
  auto j = f.s.jobs->create("x", false, {});
  // subscribe() returns the queue together with the opening event as text. That event is not in
  // the queue, so the counts below are of mutations alone.
  auto [slow, first] = j->subscribe();
  EXPECT_TRUE(first.starts_with("event: state\ndata: {"));
  EXPECT_TRUE(first.ends_with("}\n\n"));
  auto [fast, unused] = j->subscribe();
  auto start = std::chrono::steady_clock::now();
  int got = 0;
  for (int i = 0; i < 40; ++i) {
    j->mutate("progress", [i](Job& job) { job.Message = "line " + std::to_string(i); });
    while (fast->Take(Context::Background(), 0ms)) ++got;
  }
  // A sender that waited for room in the full queue would hang here or exceed the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got, 40) << "a reading subscriber gets every event";
  int kept = 0;
  std::string firstKept;
  while (auto ev = slow->Take(Context::Background(), 0ms)) {
    if (kept++ == 0) firstKept = *ev;
  }
  EXPECT_EQ(kept, 16) << "a queue holds 16 events; the rest are dropped";
  EXPECT_EQ(firstKept, "event: progress\ndata: {\"message\":\"line 0\",\"progress\":0,\"state\":\"draft\"}\n\n");
  j->unsubscribe(slow);
  j->unsubscribe(fast);
  EXPECT_TRUE(j->subs.empty());
}

TEST(Job, ClaimUndoAndEditReservations) {
  Fixture f;
  auto j = f.s.jobs->create("x", false, JobRequest{.Brief = "old"});
  auto [q, first] = j->subscribe();
  // claimRun changes state and request in one step and returns a function that takes both back, or
  // nothing when the project cannot be claimed.
  auto undo = j->claimRun(kQueued, "Queued\xE2\x80\xA6", JobRequest{.Brief = "new"});
  ASSERT_TRUE(undo);
  EXPECT_EQ(j->wire()["state"], "queued");
  EXPECT_FALSE(j->claimRun(kQueued, "", {})) << "a queued project cannot be claimed";
  EXPECT_EQ(q->Take(Context::Background(), 0ms), nullptr) << "a claim sends no event";
  (*undo)();
  EXPECT_EQ(j->wire()["state"], "draft");
  EXPECT_EQ(j->wire()["request"]["brief"], "old");
  auto ev = q->Take(Context::Background(), 0ms);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->starts_with("event: state\n"));

  // The project is a draft here: an edit needs a finished run, and the same 409 text covers the
  // other states.
  EXPECT_EQ(j->reserveEdit(0), (std::pair<int, std::string>{409, "the job is still running"}));
  j->mutate("", [](Job& job) {
    job.State = kDone;
    job.Clips.push_back(ClipManifestEntry{.State = "ready"});
  });
  // One clip exists, so index 0 is valid and 1 is just past the end.
  EXPECT_EQ(j->reserveEdit(1), (std::pair<int, std::string>{404, "clip not found"}));
  // A first value of 0 means that the edit is reserved, and it stays so until releaseEdit().
  EXPECT_EQ(j->reserveEdit(0).first, 0);
  EXPECT_FALSE(j->claimRun(kQueued, "", {})) << "no run while an edit is in progress";
  j->releaseEdit();
  // The surplus release must leave no trace: the claim below works only if no edit is counted as
  // open.
  j->releaseEdit();
  EXPECT_TRUE(j->claimRun(kQueued, "", {}));
}

TEST(Job, NamesAndTheStoredRecord) {
  // Just the last extension goes, so "talk.final.mp4" keeps "talk.final", and a dot in a folder
  // name, as in "/m.d/noext", is not taken for one.
  struct Case {
    JobRequest req;
    std::string name;
  } cases[] = {
      {{.SourceName = "talk.final.mp4"}, "talk.final"},
      {{.SourcePath = "/m/clip.v2.mov"}, "clip.v2"},
      {{.SourcePath = "/m.d/noext"}, "noext"},
      {{}, "Untitled clips"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultProjectName(c.req), c.name);

  Fixture f;
  auto j = f.s.jobs->create("n", false, {});
  json::Value stored = json::Parse(base::ReadFile(Join(j->Dir, "project.json")));
  EXPECT_EQ(stored["state"], "draft");
  // The file leaves out empty fields, while the wire form below sends them: clips is an empty
  // array there, not missing.
  EXPECT_FALSE(stored.contains("clips"));
  EXPECT_FALSE(stored.contains("message"));
  // Local time with its offset and fraction, as it was stamped.
  EXPECT_TRUE(RE2::FullMatch(stored["createdAt"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"));
  json::Value wire = j->wire();
  EXPECT_EQ(wire["clips"], json::Value::array());
  std::vector<std::string> keys;
  for (auto& [k, v] : wire.items()) keys.push_back(k);
  // An exact comparison, so adding or renaming a wire field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"clips", "createdAt", "error", "jobId", "message", "name", "progress",
                                            "projectId", "request", "state", "updatedAt"}));
}

// ---- guard stores --------------------------------------------------------------------

TEST(Guard, StoresExpireOnTheirClocks) {
  // The three stores read this variable through clock, so adding to t moves time for all of them
  // without sleeping.
  auto t = SteadyClock::now();
  auto clock = [&] { return t; };
  sessionStore sessions;
  sessions.now = clock;
  std::string tok = sessions.mint();
  EXPECT_TRUE(RE2::FullMatch(tok, "[0-9a-f]{64}"));
  EXPECT_TRUE(sessions.valid(tok));
  EXPECT_FALSE(sessions.valid(""));
  // The right length and alphabet, but never minted: the form of a token alone is not enough.
  EXPECT_FALSE(sessions.valid(std::string(64, 'a')));
  // One second short of 12 hours is still valid, and exactly 12 hours is not. The check here is
  // itself a use and does not extend the life.
  t += std::chrono::hours(12) - 1s;
  EXPECT_TRUE(sessions.valid(tok));
  t += 1s;
  EXPECT_FALSE(sessions.valid(tok)) << "12 hours after minting, used or not";

  pairCache pc;
  pc.now = clock;
  pc.put("jwt", "u", "e");
  EXPECT_TRUE(pc.get("jwt"));
  // Exactly 5 minutes already counts as expired.
  t += 5min;
  EXPECT_FALSE(pc.get("jwt"));
  // Failures are remembered apart from the good entries and for a shorter time: still there at 29
  // seconds, gone at 30.
  pc.putFailure("bad");
  EXPECT_TRUE(pc.recentlyFailed("bad"));
  t += 29s;
  EXPECT_TRUE(pc.recentlyFailed("bad"));
  t += 1s;
  EXPECT_FALSE(pc.recentlyFailed("bad"));

  // A bucket that starts full with 10 tokens and gains 2 a second.
  rateLimiter rl(10, 10, 2);
  rl.now = clock;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow()) << i;
  EXPECT_FALSE(rl.allow());
  t += 250ms;
  EXPECT_FALSE(rl.allow()) << "half a token";
  // 250 ms add half a token. The refusal above does not discard it, so the second half makes one
  // whole token and the call passes.
  t += 250ms;
  EXPECT_TRUE(rl.allow());
  // An hour would bring 7200 tokens; the cap leaves 10.
  t += 1h;
  int burst = 0;
  while (rl.allow()) ++burst;
  EXPECT_EQ(burst, 10) << "capped at the bucket size";
}

TEST(Guard, HostsAndConfinement) {
  // A port is cut off, but brackets around an IPv6 address stay. A bare "::1" comes back whole:
  // its last colon is not read as the start of a port.
  struct HostCase {
    std::string host, want;
  } hosts[] = {{"127.0.0.1:5117", "127.0.0.1"}, {"localhost", "localhost"}, {"[::1]:80", "[::1]"},
               {"[::1]", "[::1]"},              {"::1", "::1"},             {"evil:1", "evil"}};
  for (const auto& h : hosts) EXPECT_EQ(hostOnly(h.host), h.want) << h.host;

  // Compared by path element after cleaning: "/a/bc" shares the text "/a/b" but lies outside,
  // "/a/b/../c" is really "/a/c", and "..x.mp4" is a plain file name despite its dots.
  struct Within {
    std::string path, dir;
    bool in;
  } within[] = {{"/a/b", "/a/b", true},   {"/a/b/..x.mp4", "/a/b", true}, {"/a/bc", "/a/b", false},
                {"/a/b/../c", "/a/b", false}, {"/a", "/a/b", false},      {"/a/b/c/d", "/a/b/", true}};
  for (const auto& w : within) EXPECT_EQ(withinDir(w.path, w.dir), w.in) << w.path << " in " << w.dir;

  base::TempDir tmp("vux-roots-*");
  std::string a = Join(tmp.path(), "a"), b = Join(tmp.path(), "b"), out = Join(tmp.path(), "out");
  for (auto& d : {a, b, out}) base::MkdirAll(d, 0700);
  base::WriteFile(Join(b, "v.mp4"), "v", 0600);
  base::WriteFile(Join(out, "o.mp4"), "o", 0600);
  // Both links sit in a; one leads into the second root and the other outside both. What a link
  // resolves to decides, not where it lies.
  symlink(Join(b, "v.mp4").c_str(), Join(a, "to-b.mp4").c_str());
  symlink(Join(out, "o.mp4").c_str(), Join(a, "to-out.mp4").c_str());
  // The repeated, missing and empty entries are dropped and the order of the rest is kept, so the
  // list ends with a and b.
  std::vector<std::string> roots = resolveRoots({a, b, a, Join(tmp.path(), "missing"), ""});
  // The home folders may or may not exist here; the given ones follow them.
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(roots.end() - 2, roots.end()), (std::vector<std::string>{a, b}));
  EXPECT_EQ(underRoots(Join(a, "to-b.mp4"), {a, b}, {}), Join(b, "v.mp4")) << "the resolved path is used";
  EXPECT_EQ(underRoots(Join(a, "to-out.mp4"), {a, b}, {}), std::nullopt);
  EXPECT_EQ(underRoots(Join(out, "o.mp4"), {a}, {out}), Join(out, "o.mp4")) << "extra folders count";
  EXPECT_EQ(underRoots(Join(a, "missing.mp4"), {a}, {}), std::nullopt);
  EXPECT_EQ(underRoots(a, {a}, {}), a);
}

}  // namespace
}  // namespace vux::studiosvc

namespace vux::studiosvc {
namespace {

// The last test of this binary: after it, every child of the process dies
// at once (the server's close does this).
TEST(ZClose, RunningChildrenDieWithTheServer) {
  std::atomic<bool> ended{false};
  base::RunResult res;
  // RunUnchecked blocks until its child has ended, so it needs a thread of its own for the kill to
  // come from outside.
  std::thread runner([&] {
    base::RunOptions o;
    o.argv = {"sleep", "30"};
    res = base::RunUnchecked(o);
    ended = true;
  });
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  base::KillRunningChildren();
  // The join also makes res readable here without a lock.
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(res.signal, SIGKILL);
  // The kill stays in force for the rest of the process, so a later test that ran a child would
  // fail. Keep this one last, also when the order is shuffled.
  base::RunOptions later;
  later.argv = {"sleep", "30"};
  EXPECT_EQ(base::RunUnchecked(later).signal, SIGKILL) << "a child started after the close dies too";
}

}  // namespace
}  // namespace vux::studiosvc
