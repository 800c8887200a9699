// The daemon's loop against the fake platform through the real client:
// registration and its renewal, the long poll, the back-off sequence,
// re-registration after a lost registration, results, and stopping.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "agentd/helpers.h"

namespace vux::agentd::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Runs the daemon on a thread of its own with recorded log lines and
// back-off sleeps. By default a sleep returns at once; the clocks are the
// real ones unless a test sets them.
class Daemon {
 public:
  Daemon(FakePlatform& p, Options o) : client_(p.URL(), FakePlatform::kPAT), opts_(std::move(o)) {
    if (opts_.Name.empty()) opts_.Name = "web-1";
    opts_.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_.push_back(line);
    };
    if (!opts_.Sleep) {
      opts_.Sleep = [this](const Context& c, std::chrono::nanoseconds d) {
        size_t n;
        {
          std::lock_guard<std::mutex> lk(mu_);
          sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
          n = sleeps_.size();
        }
        if (stopAfterSleeps_ > 0 && n >= stopAfterSleeps_) ctx_.Cancel();
        return !c.Done();
      };
    }
  }
  ~Daemon() { Stop(); }

  void StopAfterSleeps(size_t n) { stopAfterSleeps_ = n; }
  void Start() {
    thread_ = std::thread([this] {
      try {
        agentd::Run(ctx_, client_, opts_);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lk(mu_);
        error_ = e.what();
      }
      done_ = true;
    });
  }
  void Stop() {
    ctx_.Cancel();
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the daemon to end by itself.
  bool WaitDone(std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (done_) Join();
    return done_;
  }
  bool WaitLog(const std::string& pattern, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& l : Logs()) {
        if (RE2::PartialMatch(l, pattern)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lk(mu_);
    return logs_;
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard<std::mutex> lk(mu_);
    return sleeps_;
  }
  std::string Error() {
    std::lock_guard<std::mutex> lk(mu_);
    return error_;
  }
  Context ctx() const { return ctx_; }

 private:
  client::Client client_;
  Options opts_;
  Context ctx_ = Context::Background().WithCancel();
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int64_t> sleeps_;
  std::string error_;
  std::atomic<size_t> stopAfterSleeps_{0};
  std::atomic<bool> done_{false};
};

// The agent requests in arrival order: "register", "poll", "result <id>".
std::vector<std::string> AgentCalls(FakePlatform& p) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : p.Server().Requests()) {
    if (r.path == "/api/agents/register") out.push_back("register");
    if (r.path == "/api/agents/commands") out.push_back("poll");
    if (r.path.rfind("/api/agents/commands/", 0) == 0) out.push_back("result " + r.path.substr(21, r.path.size() - 28));
  }
  return out;
}

class RunTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    p.Characters().SetPollHoldCap(20ms);
  }
  Options Opts() {
    Options o;
    o.DataDir = dataDir();
    o.Version = "v9.9.9";
    return o;
  }
  FakePlatform p;
};

TEST_F(RunTest, StartErrors) {
  client::Client c(p.URL(), FakePlatform::kPAT);
  Options o = Opts();
  o.Name = "";
  try {
    agentd::Run(Context::Background(), c, o);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "agent name is required");
  }
  base::WriteFile(tmp.Join("file"), "x", 0644);
  o.Name = "web-1";
  o.DataDir = tmp.Join("file");
  try {
    agentd::Run(Context::Background(), c, o);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open dataset store: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(AgentCalls(p).empty());
}

TEST_F(RunTest, BackoffSequenceAndItsReset) {
  FakePoll refused;
  refused.status = 500;
  for (int i = 0; i < 7; i++) p.Characters().QueuePoll(refused);
  p.Characters().QueuePoll(FakePoll{});  // a successful poll without commands
  p.Characters().QueuePoll(refused);
  Options o = Opts();
  o.PollWait = 0;
  Daemon d(p, o);
  d.StopAfterSleeps(8);
  d.Start();
  ASSERT_TRUE(d.WaitDone());
  EXPECT_EQ(d.Error(), "");
  EXPECT_EQ(d.Sleeps(), (std::vector<int64_t>{1, 2, 5, 10, 30, 60, 60, 1}));
  std::vector<std::string> logs = d.Logs();
  ASSERT_GE(logs.size(), 9u);
  EXPECT_EQ(logs[0], R"(vux agent "web-1" registered (1 capabilities, 0 custom skills))");
  EXPECT_EQ(logs[1], "vux agent: poll failed (HTTP 500 poll refused), backing off 1s");
  EXPECT_EQ(logs[6], "vux agent: poll failed (HTTP 500 poll refused), backing off 1m0s");
  EXPECT_EQ(logs[7], "vux agent: poll failed (HTTP 500 poll refused), backing off 1m0s");
  EXPECT_EQ(logs[8], "vux agent: poll failed (HTTP 500 poll refused), backing off 1s");
  // A hold below 1 polls with 50 s; the registration happened once.
  auto polls = p.Server().RequestsTo("/api/agents/commands");
  ASSERT_EQ(polls.size(), 9u);
  for (const auto& r : polls) {
    EXPECT_EQ(r.Query("wait"), "50");
    EXPECT_EQ(r.Query("name"), "web-1");
  }
  ASSERT_EQ(p.Characters().Registrations().size(), 1u);
  EXPECT_EQ(p.Characters().Registrations()[0]["agent_version"], "v9.9.9");
}

TEST_F(RunTest, NegativeHoldAndAGivenHold) {
  // A hold far beyond the clock's range is sent as given and does not end
  // the request at once.
  for (auto [given, sent] : std::vector<std::pair<int64_t, std::string>>{
           {-5, "50"}, {7, "7"}, {9223372037, "9223372037"}}) {
    FakePlatform own;
    own.Characters().SetPollHoldCap(20ms);
    Options o = Opts();
    o.PollWait = given;
    Daemon d(own, o);
    d.Start();
    ASSERT_TRUE(own.Server().WaitFor("/api/agents/commands", 2));
    d.Stop();
    EXPECT_EQ(own.Server().RequestsTo("/api/agents/commands")[0].Query("wait"), sent) << given;
    for (const std::string& line : d.Logs()) EXPECT_EQ(line.find("poll failed"), std::string::npos) << line;
  }
}

TEST_F(RunTest, LostRegistrationRegistersBeforeThePollAfterTheBackoff) {
  FakePoll lost;
  lost.status = 404;
  p.Characters().QueuePoll(lost);
  Daemon d(p, Opts());
  d.Start();
  ASSERT_TRUE(Eventually([&] { return p.Characters().Registrations().size() >= 2; }));
  ASSERT_TRUE(p.Server().WaitFor("/api/agents/commands", 2));
  d.Stop();
  std::vector<std::string> calls = AgentCalls(p);
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"register", "poll", "register", "poll"}));
  EXPECT_EQ(d.Sleeps(), std::vector<int64_t>{1});
  EXPECT_EQ(d.Logs().at(1), "vux agent: registration lost (HTTP 404 agent not registered), re-registering");
}

TEST_F(RunTest, RegistrationFailuresBackOffWithoutPolling) {
  std::atomic<int> calls{0};
  p.Route("POST", "/api/agents/register", [&](const RecordedRequest&, const testsupport::FakeParams&) {
    if (calls++ < 2) return Reply::JSON(500, R"({"error":"down"})");
    return Reply::JSON(200, R"({"agent":{"id":"a1","name":"web-1","status":"online","online":true}})");
  });
  WriteSkill(skillsDir(), "good", ShellSkill("good", "echo ok"));
  WriteSkill(skillsDir(), "off", ShellSkill("off_skill", "echo off"));
  WriteSkill(skillsDir(), "broken", "{not json");
  base::WriteFile(skillsDir() + "/.disabled", "off_skill\n", 0644);
  Daemon d(p, Opts());
  d.Start();
  ASSERT_TRUE(d.WaitLog("registered"));
  ASSERT_TRUE(p.Server().WaitFor("/api/agents/commands", 1));
  d.Stop();
  EXPECT_EQ(d.Sleeps(), (std::vector<int64_t>{1, 2}));
  std::vector<std::string> calls3 = AgentCalls(p);
  ASSERT_GE(calls3.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls3.begin(), calls3.begin() + 4),
            (std::vector<std::string>{"register", "register", "register", "poll"}));
  std::vector<std::string> logs = d.Logs();
  const std::string problem = "vux agent: skill manifest problem: " + skillsDir() + "/broken.json: parse JSON: ";
  ASSERT_GE(logs.size(), 6u);
  EXPECT_EQ(logs[0].substr(0, problem.size()), problem);
  EXPECT_EQ(logs[1], "vux agent: register: HTTP 500 down, retrying in 1s");
  EXPECT_EQ(logs[2].substr(0, problem.size()), problem) << "manifests are read anew for every attempt";
  EXPECT_EQ(logs[3], "vux agent: register: HTTP 500 down, retrying in 2s");
  EXPECT_EQ(logs[5], R"(vux agent "web-1" registered (2 capabilities, 2 custom skills))")
      << "the disabled manifest is counted but not advertised";
}

TEST_F(RunTest, RegistrationIsRenewedStrictlyAfter600Seconds) {
  std::atomic<int64_t> seconds{0};
  const auto base = std::chrono::steady_clock::now();
  Options o = Opts();
  o.Now = [&] { return base + std::chrono::seconds(seconds.load()); };
  Daemon d(p, o);
  d.Start();
  auto turns = [&](size_t n) {
    size_t from = p.Characters().Polls();
    return Eventually([&] { return p.Characters().Polls() >= from + n; });
  };
  ASSERT_TRUE(turns(1));
  seconds = 600;
  ASSERT_TRUE(turns(3));
  EXPECT_EQ(p.Characters().Registrations().size(), 1u) << "600 s is not past the mark";
  // A dataset and a skill that appear meanwhile are advertised at renewal.
  Ingest("requests", R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                     "\n");
  WriteSkill(skillsDir(), "late", ShellSkill("late", "echo late"));
  seconds = 601;
  ASSERT_TRUE(Eventually([&] { return p.Characters().Registrations().size() == 2; }));
  ASSERT_TRUE(turns(2));
  d.Stop();
  EXPECT_EQ(p.Characters().Registrations().size(), 2u) << "the clock was reset by the renewal";
  Value caps = p.Characters().Registrations()[1]["capabilities"];
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0]["datasets"][0]["name"], "requests");
  EXPECT_EQ(caps[1]["name"], "late");
}

TEST_F(RunTest, CommandsRunInOrderAndResultsArePostedBeforeTheNextPoll) {
  Ingest("requests", R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                     "\n"
                     R"({"ip":"b","status":500,"ts":"2024-05-02T10:00:00Z"})"
                     "\n");
  WriteSkill(skillsDir(), "greet", ShellSkill("greet", "printf 'hi %s' \"$who\"", "who"));
  p.Characters().QueueCommands({
      Value{{"id", "c1"}, {"capability", "dataset_query"}, {"input", {{"dataset", "requests"}, {"op", "count"}}}},
      Value{{"id", "c2"}, {"capability", "greet"}, {"input", {{"custom_args_json", R"({"who":"there"})"}}}},
      Value{{"id", "c3"}, {"capability", "missing"}, {"input", Value::object()}},
  });
  Daemon d(p, Opts());
  d.Start();
  ASSERT_TRUE(p.Characters().WaitForAgentResults(3));
  ASSERT_TRUE(p.Server().WaitFor("/api/agents/commands", 2));
  d.Stop();

  std::vector<Value> results = p.Characters().AgentResults();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["id"], "c1");
  EXPECT_EQ(json::Marshal(results[0]["body"]["status"]), R"("completed")");
  EXPECT_EQ(results[0]["body"]["result"]["value"], 2);
  EXPECT_EQ(results[0]["body"]["agent_name"], "web-1");
  EXPECT_EQ(results[1]["id"], "c2");
  EXPECT_EQ(results[1]["body"]["result"]["stdout"], "hi there");
  EXPECT_EQ(results[2]["id"], "c3");
  EXPECT_EQ(json::Marshal(results[2]["body"]),
            R"({"agent_name":"web-1","error":"unknown_capability","status":"failed"})");

  std::vector<std::string> calls = AgentCalls(p);
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"register", "poll", "result c1", "result c2", "result c3", "poll"}));
  EXPECT_TRUE(d.WaitLog(R"(^vux agent: "c1" "dataset_query" → completed in \d+(\.\d+)?m?s$)"));
  EXPECT_TRUE(d.WaitLog(R"(^vux agent: "c3" "missing" → failed in \d+(\.\d+)?[mµn]?s$)"));
}

TEST_F(RunTest, RefusedResultIsDroppedAndTheNextCommandRuns) {
  p.Characters().SetResultStatus(500);
  p.Characters().QueueCommands({Value{{"id", "c1"}, {"capability", "nope"}, {"input", Value::object()}},
                                Value{{"id", "c2"}, {"capability", "dataset_query"}, {"input", {{"op", "list_datasets"}}}}});
  Daemon d(p, Opts());
  d.Start();
  ASSERT_TRUE(p.Characters().WaitForAgentResults(2));
  ASSERT_TRUE(d.WaitLog("result for \"c2\""));
  d.Stop();
  EXPECT_TRUE(d.WaitLog(R"(^vux agent: result for "c1" \("nope"\) not accepted: HTTP 500 result refused$)"));
  EXPECT_TRUE(d.WaitLog(R"(^vux agent: result for "c2" \("dataset_query"\) not accepted: HTTP 500 result refused$)"));
  EXPECT_EQ(p.Characters().AgentResults().size(), 2u) << "nothing is retried";
}

TEST_F(RunTest, CancelDuringBackoffEndsAtOnceAndClosesTheStore) {
  store->Close();
  store.reset();
  FakePoll refused;
  refused.status = 503;
  p.Characters().QueuePoll(refused);
  Options o = Opts();
  o.Sleep = sleepCtx;  // the real wait
  Daemon d(p, o);
  d.Start();
  ASSERT_TRUE(d.WaitLog("backing off 1s"));
  EXPECT_TRUE(base::Exists(dataDir() + "/data.db-wal")) << "the store is open while the daemon runs";
  auto start = std::chrono::steady_clock::now();
  d.ctx().Cancel();
  ASSERT_TRUE(d.WaitDone(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(d.Error(), "");
  EXPECT_FALSE(base::Exists(dataDir() + "/data.db-wal")) << "the store was closed";
}

TEST_F(RunTest, CancelDuringASkillKillsItAndDropsTheResult) {
  const std::string pidFile = tmp.Join("pid");
  WriteSkill(skillsDir(), "slow", ShellSkill("slow", "echo $$ > " + pidFile + "; exec sleep 30"));
  p.Characters().QueueCommands({Value{{"id", "c1"}, {"capability", "slow"}, {"input", Value::object()}}});
  Options o = Opts();
  o.AllowDestructive = true;  // the redirection counts as destructive
  Daemon d(p, o);
  d.Start();
  ASSERT_TRUE(Eventually([&] { return base::Exists(pidFile) && !base::ReadFile(pidFile).empty(); }));
  pid_t pid = std::stoi(base::ReadFile(pidFile));
  auto start = std::chrono::steady_clock::now();
  d.ctx().Cancel();
  ASSERT_TRUE(d.WaitDone(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 2s));
  EXPECT_TRUE(d.WaitLog(R"(^vux agent: result for "c1" \("slow"\) not accepted: .*context canceled)"));
  EXPECT_TRUE(p.Characters().AgentResults().empty());
}

}  // namespace
}  // namespace vux::agentd::testing
