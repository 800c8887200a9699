// agent list / register / remove and serve agent, run as a user runs them:
// the real binary against the fake platform, with datasets ingested by the
// real `data ingest` into a real SQLite store and custom skills run by a
// real shell. The daemon is stopped with real signals.
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "librarycli/helpers.h"
#include "support/fake_characters.h"
#include "support/daemon.h"
#include "support/process_watch.h"

namespace agentcli {
namespace {

using librarycli::Env;
using librarycli::ExpectRefused;
using librarycli::Parse;
using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::Daemon;
using vux::testsupport::Eventually;
using vux::testsupport::FakePoll;
using vux::testsupport::ProcessAlive;
using namespace std::chrono_literals;

// Where the daemon's datasets live, and its skills directory (the default
// one under the private HOME).
struct AgentEnv : Env {
  // Datasets are only named through the environment, so the ingest run and the daemon must both
  // start from this box to meet in the same store. The skills folder is made here because Skill()
  // writes straight into it. The daemon asks for polls held 50 s, so the fake's cap of 200 ms
  // keeps a quiet poll from slowing a test down.
  AgentEnv() {
    box.SetEnv("VUX_AGENT_DIR", box.Home() + "/agent-data");
    vux::base::MkdirAll(SkillsDir(), 0700);
    p.Characters().SetPollHoldCap(200ms);
  }
  std::string SkillsDir() const { return box.Home() + "/.vux/skills"; }
  // The file name and the manifest's own name are independent. Writing the same file name twice
  // replaces the first manifest.
  void Skill(const std::string& file, const Value& manifest) const {
    vux::base::WriteFile(SkillsDir() + "/" + file + ".json", vux::json::Marshal(manifest), 0644);
  }
  // Runs the real binary with the rows on its standard input. The ASSERT leaves only this helper,
  // so after a failed ingest the calling test goes on and fails later on its missing rows.
  void IngestRequests(const std::string& lines) {
    vux::base::WriteFile(box.Home() + "/requests.schema.json",
                         R"({"fields": {"ip": "string", "status": "number", "ts": "timestamp"}, "time_field": "ts"})",
                         0644);
    BlackBoxResult r = RunIn({"data", "ingest", "--dataset", "requests", "--schema", box.Home() + "/requests.schema.json"},
                             lines);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// The schema declares one optional string argument, who, for every skill made here. Scripts that
// take no argument simply ignore it.
Value ShellSkill(const std::string& name, const std::string& script) {
  return Value{{"name", name},
               {"description", "runs " + name},
               {"input_schema", Value{{"type", "object"}, {"properties", Value{{"who", Value{{"type", "string"}}}}}}},
               {"shell", script}};
}

TEST(ServeAgent, AnswersCommandsReRegistersAndStopsOnSIGTERM) {
  AgentEnv e;
  e.IngestRequests(R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                   "\n"
                   R"({"ip":"b","status":500,"ts":"2024-05-02T10:00:00Z"})"
                   "\n"
                   R"({"ip":"b","status":503,"ts":"2024-05-03T10:00:00Z"})"
                   "\n");
  // The argument reaches the script as the shell variable who, so the expected output "hi web"
  // also proves that custom_args_json was decoded.
  e.Skill("greet", ShellSkill("greet", "printf 'hi %s' \"$who\""));
  auto& fc = e.p.Characters();
  // Queued before the daemon starts, so its first poll already finds work. The filter of c1 gives
  // its value as text, "500", against a number column: the rows with 500 and 503 match and the one
  // with 200 does not, which makes the count 2.
  fc.QueueCommands({
      Value{{"id", "c1"},
            {"capability", "dataset_query"},
            {"input", {{"dataset", "requests"}, {"op", "count"}, {"filters", {{{"field", "status"}, {"op", "gte"}, {"value", "500"}}}}}}},
      Value{{"id", "c2"}, {"capability", "greet"}, {"input", {{"custom_args_json", R"({"who":"web"})"}}}},
  });
  // The 404 sits between the two batches. c3 can therefore only be answered if the daemon
  // registers again and then goes on polling.
  FakePoll lost;
  lost.status = 404;
  fc.QueuePoll(lost);
  fc.QueueCommands({Value{{"id", "c3"}, {"capability", "dataset_query"}, {"input", {{"op", "list_datasets"}}}}});

  Daemon d(e.box, {"serve", "agent", "--name", "web-1", "--poll-wait", "0"});
  // All three results must be in before the stop, or the signal could cut off c3 and the second
  // registration would go unproven.
  ASSERT_TRUE(fc.WaitForAgentResults(3, 20s)) << d.Err();
  vux::base::RunResult r = d.Stop();
  EXPECT_EQ(r.signal, 0) << "it ended by itself";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The log goes to standard error; standard output stays empty even over a full run.
  EXPECT_EQ(r.out, "");

  std::vector<Value> results = fc.AgentResults();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["id"], "c1");
  EXPECT_EQ(results[0]["body"]["status"], "completed");
  EXPECT_EQ(results[0]["body"]["result"]["value"], 2);
  EXPECT_EQ(results[0]["body"]["agent_name"], "web-1");
  EXPECT_EQ(results[1]["body"]["result"]["stdout"], "hi web");
  EXPECT_EQ(results[2]["id"], "c3");
  EXPECT_EQ(results[2]["body"]["result"]["datasets"][0]["row_count"], 3);

  // Registered at start and again after the 404, with the live capabilities.
  std::vector<Value> regs = fc.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  // The built-in dataset query takes index 0 and custom skills follow it, here greet at index 1.
  for (const Value& reg : regs) {
    EXPECT_EQ(reg["name"], "web-1");
    ASSERT_EQ(reg["capabilities"].size(), 2u);
    EXPECT_EQ(reg["capabilities"][0]["datasets"][0]["name"], "requests");
    EXPECT_EQ(reg["capabilities"][1]["name"], "greet");
    EXPECT_TRUE(reg["agent_version"].is_string() && !reg["agent_version"].get<std::string>().empty());
  }
  for (const auto& poll : e.p.Server().RequestsTo("/api/agents/commands")) {
    EXPECT_EQ(poll.Query("wait"), "50") << "--poll-wait 0 polls with a hold of 50 s";
  }
  // The (?m) lets ^ and $ match at each line, because the patterns below search the whole log at
  // once.
  const std::string stamp = R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The first number counts the built-in capability too: one built-in and one custom skill make 2.
  EXPECT_TRUE(RE2::PartialMatch(r.err, stamp + R"(vux agent "web-1" registered \(2 capabilities, 1 custom skills\)$)"))
      << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.err, stamp + R"(vux agent: "c2" "greet" → completed in \d)")) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(
      r.err, stamp + R"(vux agent: registration lost \(HTTP 404 agent not registered\), re-registering$)"))
      << r.err;
}

// Ids and capability names come from the platform: a line feed or a tab in
// one cannot start what reads as another dated entry of the log, and the
// names are quoted.
TEST(ServeAgent, PlatformTextInTheLogStaysOnItsOwnLine) {
  AgentEnv e;
  // A complete entry with its own date. No command c0 is ever queued, so a line that opens with c0
  // could only come from the id of c1.
  const std::string forged = "2026/01/02 03:04:05 vux agent: \"c0\" \"greet\" → completed in 1ms";
  e.p.Characters().QueueCommands({Value{{"id", "c1\n" + forged}, {"capability", "no\tsuch"}, {"input", Value::object()}}});
  Daemon d(e.box, {"serve", "agent", "--name", "web-1", "--poll-wait", "0"});
  ASSERT_TRUE(e.p.Characters().WaitForAgentResults(1, 20s)) << d.Err();
  // The line is written once the platform has taken the result.
  EXPECT_TRUE(d.WaitErr(R"("no\\tsuch" → failed in )")) << d.Err();
  vux::base::RunResult r = d.Stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No (?m) here: each line is matched by itself, so ^ stands for its very start.
  const std::string stamp = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  std::istringstream lines(r.err);
  std::string line;
  int answered = 0;
  while (std::getline(lines, line)) {
    // Catches an id broken over two lines even when the second half does not look like an entry,
    // since every line has to carry a date.
    EXPECT_TRUE(RE2::PartialMatch(line, stamp)) << "a line that is no log entry: " << line << "\n" << r.err;
    EXPECT_FALSE(RE2::PartialMatch(line, stamp + "vux agent: \"c0\"")) << "a forged entry: " << line;
    // The line feed must show up as a backslash and an n, the tab as a backslash and a t, and
    // inner quotes with a backslash before them. The forged text is then visible, but inside the
    // quoted id of one entry.
    if (RE2::PartialMatch(line, stamp + R"(vux agent: "c1\\n2026/01/02 03:04:05 vux agent: \\"c0\\" .*" "no\\tsuch" → failed in )")) {
      answered++;
    }
  }
  EXPECT_EQ(answered, 1) << r.err;
}

TEST(ServeAgent, SignalsStopARunningSkillWithoutOrphans) {
  // Each signal gets a fresh environment, so the pid file and the results of the first round
  // cannot satisfy the second.
  for (int sig : {SIGINT, SIGTERM}) {
    AgentEnv e;
    const std::string pidFile = e.box.Home() + "/skill.pid";
    // The redirection makes the call destructive, so the daemon needs the
    // permission.
    e.Skill("slow", ShellSkill("slow", "echo $$ > " + pidFile + "; exec sleep 60"));
    e.p.Characters().QueueCommands({Value{{"id", "c1"}, {"capability", "slow"}, {"input", Value::object()}}});
    Daemon d(e.box, {"serve", "agent", "--name", "web-1", "--allow-destructive"}, sig);
    // Waiting for the file alone is not enough: the redirection creates it before echo has written
    // to it, and std::stoi throws on empty text.
    ASSERT_TRUE(Eventually([&] { return vux::base::Exists(pidFile) && !vux::base::ReadFile(pidFile).empty(); }, 20s))
        << d.Err();
    pid_t pid = std::stoi(vux::base::ReadFile(pidFile));
    ASSERT_TRUE(ProcessAlive(pid));
    // The skill would sleep for 60 s, so a stop within 10 s shows that the daemon ends the skill
    // instead of waiting for it.
    auto start = std::chrono::steady_clock::now();
    vux::base::RunResult r = d.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << sig;
    EXPECT_EQ(r.signal, 0) << sig;
    EXPECT_EQ(r.exit_code, 0) << sig << r.err;
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 2s)) << "the skill outlived the daemon (signal " << sig << ")";
    // The stop also cancels the delivery of the result. The log says so, and the platform is left
    // without any result for c1.
    EXPECT_TRUE(RE2::PartialMatch(r.err, R"(vux agent: result for "c1" \("slow"\) not accepted: .*context canceled)"))
        << r.err;
    EXPECT_TRUE(e.p.Characters().AgentResults().empty());
  }
}

// Whether a process blocks the stop signals (SIGHUP, SIGINT and SIGTERM in
// SigBlk), which the program does first thing in main.
bool StopSignalsBlocked(pid_t pid) {
  std::string status;
  try {
    // The read throws when the process has already gone. That counts as not blocked, so callers
    // can poll without caring about the race.
    status = vux::base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::exception&) {
    return false;
  }
  std::string hex;
  if (!RE2::PartialMatch(status, R"((?m)^SigBlk:\s*([0-9a-f]+)$)", &hex)) return false;
  // Signal n is bit n-1 of the mask. On Linux SIGHUP is 1, SIGINT 2 and SIGTERM 15, which gives
  // 0x1 + 0x2 + 0x4000 = 0x4003.
  const uint64_t want = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  // All three bits are required and others are ignored: 4003 passes, 4002 does not because SIGHUP
  // is missing.
  return (std::stoull(hex, nullptr, 16) & want) == want;
}

// One SIGTERM ends serve agent with exit 0 and no error, whatever its start
// has come to: the moment it can catch signals at all, a moment into it, loading a
// skills folder that holds a FIFO and a link to a device, a registration the
// platform holds, the long poll.
TEST(ServeAgent, AStopAtAnyMomentOfItsStartExitsZero) {
  // One moment at which to send the signal. An empty setup means that nothing is prepared; ready
  // is asked again and again until it returns true.
  struct Round {
    std::string name;
    std::function<void(AgentEnv&)> setup;
    // True once the moment has come (pid, the standard error so far).
    std::function<bool(AgentEnv&, pid_t, const std::string&)> ready;
  };
  // Looks for the request and not for a finished registration, so it also turns true while the
  // platform is still holding its answer.
  auto registerSeen = [](AgentEnv& e, pid_t, const std::string&) {
    return !e.p.Server().RequestsTo("/api/agents/register").empty();
  };
  // The delay counts from the moment the blocked signals are seen, not from the process start.
  // Earlier calls return at once, so a slow start does not use up the delay.
  auto after = [](int ms) {
    return [ms](AgentEnv&, pid_t pid, const std::string&) {
      if (!StopSignalsBlocked(pid)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    };
  };
  const std::vector<Round> rounds = {
      // The earliest a program can catch a signal: its start blocks them.
      {"signal handling set up", nullptr,
       [](AgentEnv&, pid_t pid, const std::string&) {
         // Spins without sleeping so that the signal goes out as close as possible to the moment
         // the mask changes. The 5 s limit hands control back to the outer wait if that never
         // happens.
         for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
           if (StopSignalsBlocked(pid)) return true;
         }
         return false;
       }},
      {"5 ms in", nullptr, after(5)},
      {"20 ms in", nullptr, after(20)},
      {"80 ms in", nullptr, after(80)},
      {"skills folder with a FIFO and a device link",
       [](AgentEnv& e) {
         // Opening a FIFO that has no writer blocks, and /dev/zero never comes to an end. A loader
         // that read either one like a plain file would hang here. The good skill beside them
         // shows that the rest of the folder is still loaded.
         ASSERT_EQ(::mkfifo((e.SkillsDir() + "/fifo.json").c_str(), 0644), 0);
         ASSERT_EQ(::symlink("/dev/zero", (e.SkillsDir() + "/zero.json").c_str()), 0);
         e.Skill("greet", ShellSkill("greet", "echo hi"));
       },
       registerSeen},
      {"registering",
       [](AgentEnv& e) {
         // The answer is held back, so the signal arrives while the registration request is still
         // open.
         e.p.FailNext("POST", "/api/agents/register",
                      vux::testsupport::Reply::Stall(20000, vux::testsupport::Reply::JSON(200, "{}")));
       },
       registerSeen},
      {"polling", nullptr,
       [](AgentEnv& e, pid_t, const std::string&) { return e.p.Characters().Polls() > 0 || !e.p.Server().RequestsTo("/api/agents/commands").empty(); }},
  };
  for (const Round& round : rounds) {
    AgentEnv e;
    // Calling an empty std::function throws, and most rounds have no setup.
    if (round.setup) round.setup(e);
    auto run = e.box.Start({"serve", "agent", "--name", "web-1"});
    pid_t pid = run->pid();
    // A missed moment is recorded but does not end the test here: the process still has to be
    // signalled and waited for.
    bool ready = Eventually([&] { return round.ready(e, pid, run->ErrSoFar()); }, 20s);
    EXPECT_TRUE(ready) << round.name << ": the moment never came\n" << run->ErrSoFar();
    ::kill(pid, SIGTERM);
    // A daemon that survives the signal is ended after a while.
    std::atomic<bool> ended{false};
    // The flag is atomic because this thread reads it while the main thread sets it. It must be
    // set between Wait and join: set after join, the main thread would sit out the full 10 s and
    // the watchdog would try to kill a process that has already ended.
    std::thread watchdog([&] {
      if (!Eventually([&] { return ended.load(); }, 10s)) run->Kill();
    });
    BlackBoxResult r = run->Wait();
    ended = true;
    watchdog.join();
    EXPECT_EQ(r.exit_code, 0) << round.name << " (-1: killed by a signal)\n" << r.err;
    EXPECT_EQ(r.out, "") << round.name;
    // Failing commands print a JSON error object on standard error; a requested stop must not look
    // like one.
    EXPECT_EQ(r.err.find("{\"error\""), std::string::npos) << round.name << "\n" << r.err;
    if (round.name.starts_with("skills folder")) {
      EXPECT_NE(r.err.find("vux agent: skill manifest problem: " + e.SkillsDir() + "/fifo.json: read: read " +
                           e.SkillsDir() + "/fifo.json: not a regular file"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(e.SkillsDir() + "/zero.json: read: read " + e.SkillsDir() + "/zero.json: not a regular file"),
                std::string::npos)
          << r.err;
      ASSERT_FALSE(e.p.Characters().Registrations().empty());
      // Index 1 comes right after the built-in capability, so the two unreadable files have left
      // no entry of their own before greet.
      EXPECT_EQ(e.p.Characters().Registrations()[0]["capabilities"][1]["name"], "greet");
    }
  }
}

// A skill the daemon runs starts with only its standard streams: nothing
// of the daemon's own (its database, its connections to the platform).
TEST(ServeAgent, SkillsStartWithOnlyTheirStandardStreams) {
  AgentEnv e;
  // Gives the daemon a real store to open. Without it there would be less for a skill to inherit.
  e.IngestRequests(R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})" "\n");
  // Started directly through run with no shell between, so the listing shows what the daemon
  // passed on. The sort is by number, because as text 10 would come before 2.
  e.Skill("fds", Value{{"name", "fds"},
                       {"description", "lists its descriptors"},
                       {"input_schema", Value{{"type", "object"}}},
                       {"run", Value{"python3", "-c",
                                     "import os; print(' '.join(sorted(os.listdir('/proc/self/fd'), key=int)))"}}});
  // The dataset query goes first, so the store and the platform connection have been used by the
  // time the skill starts.
  e.p.Characters().QueueCommands({
      Value{{"id", "c1"}, {"capability", "dataset_query"}, {"input", {{"op", "list_datasets"}}}},
      Value{{"id", "c2"}, {"capability", "fds"}, {"input", Value::object()}},
  });
  Daemon d(e.box, {"serve", "agent", "--name", "web-1"});
  ASSERT_TRUE(e.p.Characters().WaitForAgentResults(2, 20s)) << d.Err();
  d.Stop();
  // 3 is the descriptor the listing itself uses.
  EXPECT_EQ(e.p.Characters().AgentResults()[1]["body"]["result"]["stdout"], "0 1 2 3\n");
}

TEST(ServeAgent, DestructiveCallsAreRefusedWithoutTheFlag) {
  AgentEnv e;
  const std::string marker = e.box.Home() + "/ran";
  // With sh -c the next argument becomes $0, which is how the folder name reaches the script. The
  // touch stands before rm, so the marker would appear if any part of the script ran.
  e.Skill("wipe", Value{{"name", "wipe"},
                        {"description", "removes a folder"},
                        {"input_schema", Value{{"type", "object"}, {"properties", Value{{"dir", Value{{"type", "string"}}}}}}},
                        {"run", Value{"sh", "-c", "touch " + marker + "; rm -rf \"$0\"", "{{dir}}"}}});
  e.p.Characters().QueueCommands(
      {Value{{"id", "c1"}, {"capability", "wipe"}, {"input", {{"custom_args_json", R"({"dir":"/tmp/none"})"}}}}});
  Daemon d(e.box, {"serve", "agent", "--name", "web-1"});
  ASSERT_TRUE(e.p.Characters().WaitForAgentResults(1, 20s)) << d.Err();
  d.Stop();
  Value body = e.p.Characters().AgentResults()[0]["body"];
  // A refusal is still sent to the platform as a failed result, so the command does not stay
  // unanswered.
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["error"], "destructive_refused");
  EXPECT_EQ(body["result"]["message"],
            "this skill invocation was flagged destructive; the server operator must run the agent with "
            "--allow-destructive to permit it");
  EXPECT_FALSE(vux::base::Exists(marker));
  // The skill is advertised even though this daemon refuses to run it; the flag tells the platform
  // why a call would fail.
  EXPECT_EQ(e.p.Characters().Registrations()[0]["capabilities"][1]["destructive"], true);
}

TEST(ServeAgent, StartFailures) {
  AgentEnv e;
  ExpectRefused(e.Run({"serve", "agent"}), 1, "error", "--name is required (e.g. --name web-1)");
  // A plain file where a folder is expected makes opening the store fail.
  vux::base::WriteFile(e.box.Home() + "/not-a-dir", "x", 0644);
  BlackBoxResult r = e.Run({"serve", "agent", "--name", "web-1", "--data-dir", e.box.Home() + "/not-a-dir"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The search is limited to position 0, so this is a prefix test. What follows the prefix is left
  // open.
  EXPECT_EQ(librarycli::Envelope(r).value("error", "").rfind("open dataset store: ", 0), 0u) << r.err;
  // Without a token nothing starts.
  BlackBox bare;
  // It points at the same fake, so a registration attempt would be seen. The keyring is turned off
  // so that no token can come from there.
  bare.SetEnv("VUX_BASE_URL", e.p.URL());
  bare.SetEnv("VUX_DISABLE_KEYRING", "1");
  r = bare.Run({"serve", "agent", "--name", "web-1"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The fake is shared with the two runs above, so this shows that none of the three reached the
  // registration.
  EXPECT_EQ(e.p.Server().RequestsTo("/api/agents/register").size(), 0u);
}

TEST(AgentCommands, ListInJSONAndAsATable) {
  Env e;
  e.p.Characters().AddAgent(Value{{"id", "a1"},
                                  {"name", "web-1"},
                                  {"status", "online"},
                                  {"online", true},
                                  {"agent_version", "v1.5.1"},
                                  {"last_seen_at", "2026-01-02T03:04:05Z"},
                                  {"capability_count", 3}});
  // No version, last contact or capability count. The JSON leaves these keys out, while the table
  // prints blanks and a 0.
  e.p.Characters().AddAgent(Value{{"id", "a2"}, {"name", "db"}, {"status", "offline"}, {"online", false}});
  BlackBoxResult r = e.Run({"agent", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The key order is the command's own: online was given before agent_version above but is printed
  // after last_seen_at.
  EXPECT_EQ(r.out, R"([
  {
    "id": "a1",
    "name": "web-1",
    "status": "online",
    "agent_version": "v1.5.1",
    "last_seen_at": "2026-01-02T03:04:05Z",
    "online": true,
    "capability_count": 3
  },
  {
    "id": "a2",
    "name": "db",
    "status": "offline",
    "online": false
  }
]
)");
  r = e.Run({"agent", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME   STATUS   ONLINE  VERSION  LAST SEEN             CAPABILITIES\n"
            "web-1  online   yes     v1.5.1   2026-01-02T03:04:05Z  3\n"
            "db     offline  no                                     0\n");
}

TEST(AgentCommands, RegisterAdvertisesTheGoodSkillsDespiteABrokenManifest) {
  AgentEnv e;
  e.IngestRequests(R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                   "\n");
  e.Skill("good", ShellSkill("good", "echo ok"));
  vux::base::WriteFile(e.SkillsDir() + "/broken.json", "{not json", 0644);
  BlackBoxResult r = e.Run({"agent", "register", "--name", "web-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A full match: the broken manifest costs exactly one line on standard error and nothing else is
  // written there.
  EXPECT_TRUE(RE2::FullMatch(r.err, R"(vux: \S+/broken\.json: parse JSON: [^\n]*\n)")) << r.err;
  Value out = Parse(r.out);
  EXPECT_EQ(out["name"], "web-1");
  // The built-in dataset query and the good skill; the broken file is not counted.
  EXPECT_EQ(out["capability_count"], 2);
  std::vector<Value> regs = e.p.Characters().Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_EQ(regs[0]["capabilities"].size(), 2u);
  EXPECT_EQ(regs[0]["capabilities"][0]["datasets"][0]["row_count"], 1);
  EXPECT_EQ(regs[0]["capabilities"][1]["name"], "good");

  // A missing name is a validation error with exit code 3 here, whereas serve agent ends with 1
  // for the same omission.
  ExpectRefused(e.Run({"agent", "register"}), 3, "validation", "agent name is required", "pass --name, e.g. --name web-1");
}

TEST(AgentCommands, RemoveAsksFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input;  // nullptr: no input at all
    bool removed;
  };
  // Only y or yes removes, whatever the case and the blanks around it. An empty line and the end
  // of input both count as no, as the [y/N] prompt promises.
  const std::vector<Case> cases = {
      {"empty line", {}, "\n", false},
      {"end of input", {}, "", false},
      {"no", {}, "no\n", false},
      {"y", {}, "y\n", true},
      {"YES with blanks", {}, "  YES \n", true},
      {"--yes reads nothing", {"--yes"}, nullptr, true},
  };
  for (const Case& c : cases) {
    Env e;
    e.p.Characters().AddAgent(Value{{"id", "a1"}, {"name", "web-1"}, {"status", "online"}, {"online", true}});
    std::vector<std::string> args = {"agent", "remove", "web-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxOptions o;
    // An empty string still feeds standard input and ends it at once, which is not the same as the
    // null case, where nothing is fed.
    if (c.input != nullptr) {
      o.stdin_data = c.input;
      o.feed_stdin = true;
    }
    BlackBoxResult r = e.Run(args, o);
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    // Declining is no error: the exit code is 0 either way and only the removed field tells the
    // outcomes apart.
    EXPECT_EQ(r.out, std::string("{\n  \"name\": \"web-1\",\n  \"removed\": ") + (c.removed ? "true" : "false") + "\n}\n")
        << c.name;
    // The question goes to standard error, so standard output stays plain JSON for a caller that
    // parses it.
    EXPECT_EQ(r.err, c.input == nullptr ? "" : "Revoke agent \"web-1\"? Its daemon will stop receiving commands. [y/N] ")
        << c.name;
    EXPECT_EQ(e.p.Server().RequestsTo("/api/agents/web-1").size(), c.removed ? 1u : 0u) << c.name;
  }

  // A declined prompt needs no token; a removal of an unknown name is refused.
  Env e;
  BlackBox bare;
  bare.SetEnv("VUX_BASE_URL", e.p.URL());
  bare.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxOptions no;
  no.stdin_data = "n\n";
  no.feed_stdin = true;
  BlackBoxResult r = bare.Run({"agent", "remove", "web-1"}, no);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Must be checked before the next command, which does reach this platform and would raise the
  // count.
  EXPECT_EQ(e.p.Server().Count(), 0u);
  ExpectRefused(e.Run({"agent", "remove", "ghost", "--yes"}), 3, "validation", "HTTP 404 agent not found");
  // The argument count is checked by the command line itself, hence exit code 1 and not the 3 of a
  // validation error.
  ExpectRefused(e.Run({"agent", "remove"}), 1, "error", "accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace agentcli
