// vux data … run as a user runs it: the real executable, a private HOME,
// a real database inspected with the sqlite3 shell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/blackbox.h"

namespace vux::testsupport {
namespace {

using namespace std::chrono_literals;

// The schema shared by the tests. Naming ts as the time field is what gives list its oldest and
// newest times and prune an age to judge rows by.
constexpr const char* kSchema = R"({"fields": {"ip": "string", "status": "number", "ts": "timestamp"}, "time_field": "ts"})";

// Gives each test its own home directory, schema file and database path. The database itself is
// not created here, which lets tests check whether a command opened the store at all.
class DataCli : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = box.Home() + "/req.schema.json";
    base::WriteFile(schema, kSchema, 0644);
    db = box.Home() + "/.vux/agent/data.db";
  }

  // Runs one vux data command to its end. Standard input is fed only for non-empty text, so an
  // empty string means that no input was supplied rather than an empty stream.
  BlackBoxResult run(std::vector<std::string> args, const std::string& in = "") {
    BlackBoxOptions o;
    if (!in.empty()) {
      o.stdin_data = in;
      o.feed_stdin = true;
    }
    args.insert(args.begin(), "data");
    return box.Run(args, o);
  }

  // The sqlite3 shell waits for a busy writer as the program does.
  std::string sql(const std::string& statement, const std::string& file = "") {
    // A plain query fails the test by exception if the shell fails, which suits checks made once
    // the store is known to exist.
    return base::Output({"sqlite3", "-cmd", ".timeout 5000", file.empty() ? db : file, statement});
  }
  // For polling while a writer may still be creating the database: "" on
  // any failure.
  std::string peek(const std::string& statement) {
    base::RunOptions ro;
    ro.argv = {"sqlite3", "-cmd", ".timeout 5000", db, statement};
    base::RunResult r = base::RunUnchecked(ro);
    return r.exit_code == 0 ? r.out : "";
  }

  // Environment for children started by hand.
  std::vector<std::string> env() {
    // Children launched through base::Start do not pass through box.Run, so they need the private
    // home and config directory spelled out to reach the same store as the other commands.
    return {"HOME=" + box.Home(), "XDG_CONFIG_HOME=" + box.ConfigDir(), "VUX_NO_UPDATE_CHECK=1"};
  }

  BlackBox box;
  std::string schema;
  std::string db;
};

TEST_F(DataCli, ValidationFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string error, hint;
  };
  const Case cases[] = {
      {{"ingest"}, "dataset name and schema file are required", "pass --dataset and --schema"},
      {{"ingest", "--dataset", "x"}, "dataset name and schema file are required", "pass --dataset and --schema"},
      {{"ingest", "--dataset", "x", "--schema", "s.json", "--follow"}, "--follow requires --file",
       "--follow needs --file (stdin has no position to resume from)"},
      {{"query", "--dataset", "x", "--filter", "status:500"}, "invalid --filter \"status:500\"",
       "format is field:op:value, e.g. status:gte:500"},
      {{"prune"}, "dataset name is required", "pass --dataset"},
  };
  for (const Case& c : cases) {
    BlackBoxResult r = run(c.args);
    // Missing or malformed arguments end with status 3 and the category validation, while refusals
    // that come from running the command end with 1 and the category error.
    EXPECT_EQ(r.exit_code, 3) << c.args[0] << r.err;
    json::Value env = json::Parse(r.err);
    EXPECT_EQ(env["error"], c.error);
    EXPECT_EQ(env["category"], "validation");
    EXPECT_EQ(env["hint"], c.hint);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::Exists(db));  // refused before the store is opened
}

TEST_F(DataCli, FreshStoreAndRefusals) {
  BlackBoxResult list = run({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "null\n");
  EXPECT_EQ(box.Run({"--pretty", "data", "list"}).out, "null\n");
  // WAL mode is recorded in the database file, so a separate sqlite3 process can see that the
  // program switched it on.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");

  // Schema files that are not regular files: a FIFO would block, a link to
  // /dev/zero read without end.
  const std::string fifo = box.Home() + "/fifo.schema.json", zero = box.Home() + "/zero.schema.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some rows carry two possible errors to fix which is reported: keep-days 0 on a dataset that
  // does not exist must complain about the days. The name req.schema.json is a placeholder,
  // replaced by the real path in the loop.
  const Case cases[] = {
      {{"ingest", "--dataset", "x", "--schema", fifo}, "read schema file: read " + fifo + ": not a regular file"},
      {{"ingest", "--dataset", "x", "--schema", zero}, "read schema file: read " + zero + ": not a regular file"},
      {{"query"}, "dataset is required (use op=list_datasets to see what exists)"},
      {{"query", "--dataset", "nope"}, "dataset \"nope\" does not exist (use op=list_datasets to see what exists)"},
      {{"prune", "--dataset", "nope", "--keep-days", "0"}, "keep-days must be positive"},
      {{"prune", "--dataset", "nope"}, "dataset \"nope\" does not exist"},
      {{"ingest", "--dataset", "x", "--schema", "/nonexistent.json"},
       "read schema file: open /nonexistent.json: no such file or directory"},
      {{"ingest", "--dataset", "Bad", "--schema", "req.schema.json"},
       "invalid dataset name \"Bad\": must match ^[a-z][a-z0-9_]{0,63}$"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "req.schema.json") a = schema;
    }
    BlackBoxOptions o;
    o.stdin_data = "{}\n";
    o.feed_stdin = true;
    // Turns a command that hangs on the FIFO into a reported timeout instead of a stuck test run.
    o.timeout = 20s;
    args.insert(args.begin(), "data");
    BlackBoxResult r = box.Run(args, o);
    ASSERT_FALSE(r.timed_out) << args[1] << " blocked";
    // The limit is 200 MiB, given in KiB. A command that kept reading /dev/zero into memory would
    // exceed it.
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << c.error;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    json::Value env = json::Parse(r.err);
    EXPECT_EQ(env["error"], c.error);
    EXPECT_EQ(env["category"], "error");
    EXPECT_EQ(r.out, "");
  }
  BlackBoxResult ld = run({"query", "--op", "list_datasets"});
  EXPECT_EQ(ld.exit_code, 0) << ld.err;
  EXPECT_EQ(json::Parse(ld.out)["op"], "list_datasets");
}

TEST_F(DataCli, IngestQueryListPrune) {
  // Three good rows and one bad line. The first row has a key, ua, that the schema does not
  // declare, and is still accepted.
  std::string lines =
      "{\"ip\":\"10.0.0.1\",\"status\":200,\"ts\":\"2024-05-01T10:00:00Z\",\"ua\":\"a, b\"}\n"
      "{\"ip\":\"10.0.0.1\",\"status\":503,\"ts\":\"2024-05-01T11:00:00Z\"}\n"
      "{\"ip\":\"a,b\",\"status\":500,\"ts\":\"2024-04-30T23:59:59Z\"}\n"
      "not json\n";
  BlackBoxResult in = run({"ingest", "--dataset", "requests", "--schema", schema}, lines);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out,
            "{\n  \"dataset\": \"requests\",\n  \"rows_ok\": 3,\n  \"rows_rejected\": 1,\n  \"first_errors\": [\n"
            "    \"line 4: not a JSON object: invalid character 'o' in literal null (expecting 'u')\"\n  ]\n}\n");

  // Both filters must hold. status:gte:500 keeps the rows with 503 and 500, and the time bound
  // then drops the 500 row, which is one second before May 1, leaving a single group.
  BlackBoxResult q = run({"query", "--dataset", "requests", "--op", "group_by", "--field", "ip", "--filter",
                          "status:gte:500", "--filter", "ts:gte:2024-05-01T00:00:00Z"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  json::Value r = json::Parse(q.out);
  EXPECT_EQ(r["rows"].size(), 1u);
  EXPECT_EQ(r["rows"][0]["key"], "10.0.0.1");
  EXPECT_TRUE(r.contains("elapsed_ms"));

  // A comma inside a filter is part of its value.
  BlackBoxResult comma = run({"query", "--dataset", "requests", "--filter", "ip:eq:a,b"});
  ASSERT_EQ(comma.exit_code, 0) << comma.err;
  EXPECT_EQ(json::Parse(comma.out)["value"], 1);
  BlackBoxResult eqForm = run({"query", "--dataset", "requests", "--filter=ip:contains:a,b", "--op", "count"});
  EXPECT_EQ(json::Parse(eqForm.out)["value"], 1) << eqForm.err;

  BlackBoxResult list = run({"list"});
  json::Value l = json::Parse(list.out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["row_count"], 3);
  EXPECT_EQ(l[0]["oldest_ts"], "2024-04-30T23:59:59Z");
  EXPECT_EQ(l[0]["newest_ts"], "2024-05-01T11:00:00Z");

  // 36500 days is about a hundred years, so the 2024 rows stay. The next call omits the option,
  // and the default retention removes all three.
  BlackBoxResult pr = run({"prune", "--dataset", "requests", "--keep-days", "36500"});
  EXPECT_EQ(pr.out, "{\n  \"dataset\": \"requests\",\n  \"deleted_rows\": 0,\n  \"keep_days\": 36500\n}\n");
  pr = run({"prune", "--dataset", "requests"});
  EXPECT_EQ(json::Parse(pr.out)["deleted_rows"], 3);

  // --data-dir and VUX_AGENT_DIR choose another store.
  std::string other = box.Home() + "/other";
  // The first store was just emptied by prune, so three rows here can come only from the directory
  // given by the flag.
  EXPECT_EQ(run({"ingest", "--dataset", "requests", "--schema", schema, "--data-dir", other}, lines).exit_code, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM ds_requests", other + "/data.db"), "3\n");
  BlackBoxOptions o;
  o.env["VUX_AGENT_DIR"] = other;
  EXPECT_EQ(json::Parse(box.Run({"data", "query", "--dataset", "requests"}, o).out)["value"], 3);
}

TEST_F(DataCli, FileIngestResumesAndReplaceRestarts) {
  std::string log = box.Home() + "/access.log";
  base::WriteFile(log,
                  "1.2.3.4 - - [01/May/2024:12:00:00 +0000] \"GET / HTTP/1.1\" 200 10 \"-\" \"x\"\n"
                  "1.2.3.5 - - [01/May/2024:12:00:01 +0000] \"GET /b HTTP/1.1\" 404 -\n",
                  0644);
  std::vector<std::string> args = {"ingest", "--dataset", "requests", "--schema", schema,
                                   "--file", log, "--format", "combined"};
  BlackBoxResult first = run(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json::Parse(first.out)["rows_ok"], 2);
  BlackBoxResult second = run(args);
  // The first run stored its end position with the rows, so a second run over the unchanged file
  // starts at the end and adds nothing.
  EXPECT_EQ(json::Parse(second.out)["rows_ok"], 0);
  EXPECT_EQ(sql("SELECT path, \"offset\" FROM _ingest_sources"),
            log + "|" + std::to_string(base::Stat(log).size) + "\n");

  // --replace drops the stored position together with the rows. If the position survived, the
  // rerun would read nothing and leave the dataset empty.
  std::vector<std::string> replace = args;
  replace.push_back("--replace");
  BlackBoxResult again = run(replace);
  EXPECT_EQ(json::Parse(again.out)["rows_ok"], 2);
  EXPECT_EQ(sql("SELECT count(*) FROM ds_requests"), "2\n");
  // Stdin with --replace and the same schema empties the dataset first.
  run({"ingest", "--dataset", "requests", "--schema", schema, "--replace"}, "{\"ip\":\"x\"}\n");
  EXPECT_EQ(sql("SELECT count(*), group_concat(ip) FROM ds_requests"), "1|x\n");
  // The stdin run has no file position to store, and the one left by the earlier file run must be
  // gone as well.
  EXPECT_EQ(sql("SELECT count(*) FROM _ingest_sources"), "0\n");
}

// Reads what a child wrote to a pipe until it closes.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True once the process blocks the signal (read from /proc/PID/status), within
// 30 seconds.
bool waitForSignalMask(pid_t pid, int sig) {
  // 600 rounds of 50 ms make up the 30 seconds. A status file that cannot be read, as when the
  // process is gone, ends the wait early with false.
  for (int i = 0; i < 600; i++) {
    std::string status;
    try {
      status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
    } catch (const std::exception&) {
      return false;
    }
    size_t at = status.find("SigBlk:");
    if (at != std::string::npos) {
      // The 7 skips the label SigBlk: and stoull skips the tab after it. The mask is hexadecimal
      // with signal n at bit n - 1, so SIGINT, number 2, is the bit of value 2.
      unsigned long long mask = std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(DataCli, FollowWaitsForFileAndStopsCleanlyOnInterrupt) {
  std::string log = box.Home() + "/later.log";
  base::StartOptions so;
  so.argv = {BlackBox::Binary(), "data", "ingest", "--dataset", "requests", "--schema", schema, "--file", log,
             "--follow"};
  so.env_set = env();
  so.stdout_mode = base::Stdio::kPipe;
  so.stderr_mode = base::Stdio::kPipe;
  base::Child c = base::Start(so);
  // Signal only once the program handles SIGINT itself (it blocks the signal
  // for its signal thread at start-up); a slow start (sanitizers, a loaded
  // machine) would otherwise meet the default action.
  ASSERT_TRUE(waitForSignalMask(c.pid(), SIGINT));
  // Gives the program time to look for the file, which is never created, and to show that it goes
  // on waiting instead of exiting.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.running());
  c.Signal(SIGINT);
  // Each drain returns once the child closes that stream, so the output is complete before Wait
  // collects the status.
  std::string out = drain(c.stdout_fd());
  std::string err = drain(c.stderr_fd());
  base::RunResult r = c.Wait();
  EXPECT_EQ(r.exit_code, 0) << err;
  EXPECT_EQ(out, "{\n  \"dataset\": \"requests\",\n  \"rows_ok\": 0,\n  \"rows_rejected\": 0\n}\n");
}

TEST_F(DataCli, FollowCommitsPendingRowsOnTerminate) {
  std::string log = box.Home() + "/app.log";
  base::WriteFile(log, "{\"ip\":\"a\"}\n{\"ip\":\"b\"}\n", 0644);
  base::StartOptions so;
  so.argv = {BlackBox::Binary(), "data", "ingest", "--dataset", "requests", "--schema", schema, "--file", log,
             "--follow"};
  so.env_set = env();
  so.stdout_mode = base::Stdio::kPipe;
  so.stderr_mode = base::Stdio::kPipe;
  base::Child c = base::Start(so);
  // Waits up to 5 seconds for the checkpoint row, which shows that the first two lines are
  // committed. The line appended afterwards therefore has to be picked up by following.
  for (int i = 0; i < 100 && peek("SELECT count(*) FROM _ingest_sources") != "1\n"; i++) {
    std::this_thread::sleep_for(50ms);
  }
  {
    // The inner scope closes the stream, which flushes the line to disk before the polling below
    // begins.
    std::ofstream f(log, std::ios::app);
    f << "{\"ip\":\"c\"}\n";
  }
  for (int i = 0; i < 100 && peek("SELECT count(*) FROM ds_requests") != "3\n"; i++) std::this_thread::sleep_for(50ms);
  c.Signal(SIGTERM);
  std::string out = drain(c.stdout_fd());
  drain(c.stderr_fd());
  EXPECT_EQ(c.Wait().exit_code, 0);
  // The summary counts the whole run, two lines present at the start and one appended. The stored
  // offset must then equal the file size.
  EXPECT_EQ(json::Parse(out)["rows_ok"], 3);
  EXPECT_EQ(sql("SELECT \"offset\" FROM _ingest_sources"), std::to_string(base::Stat(log).size) + "\n");
}

// kill -9 in the middle of a file ingestion: the stored offset always
// covers exactly the stored rows, and a rerun completes the file with every
// line stored once.
TEST_F(DataCli, CrashDuringFileIngestLosesAndRepeatsNothing) {
  const int kLines = 400000;
  std::string log = box.Home() + "/big.log";
  {
    std::ofstream f(log, std::ios::binary);
    char line[64];
    for (int i = 0; i < kLines; i++) {
      // Fixed width, so the offset of n complete lines is n * width.
      snprintf(line, sizeof line, "{\"ip\":\"%08d\",\"status\":%6d,\"ts\":1714564800}\n", i, i % 1000);
      f << line;
    }
  }
  // Each line is 50 bytes, newline included, so 400000 lines make 20,000,000 bytes and the
  // division leaves no remainder.
  const int64_t width = static_cast<int64_t>(base::Stat(log).size) / kLines;
  std::vector<std::string> argv = {BlackBox::Binary(), "data", "ingest", "--dataset", "requests",
                                   "--schema", schema, "--file", log};
  // Checks the database from outside after a kill. Each line has its own ip, so equal total and
  // distinct counts rule out repeats, and an offset of n lines rules out loss: 1000 rows must go
  // with offset 50000. Returns the row count.
  auto consistent = [&] {
    std::string row = sql("SELECT (SELECT count(*) FROM ds_requests), (SELECT count(DISTINCT ip) FROM ds_requests), "
                          "(SELECT \"offset\" FROM _ingest_sources)");
    int64_t n = 0, distinct = 0, offset = 0;
    sscanf(row.c_str(), "%ld|%ld|%ld", &n, &distinct, &offset);
    EXPECT_EQ(n, distinct) << row;
    EXPECT_EQ(offset, n * width) << row;
    return n;
  };
  int killed = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    base::StartOptions so;
    so.argv = argv;
    so.env_set = env();
    so.stdout_mode = base::Stdio::kNull;
    so.stderr_mode = base::Stdio::kNull;
    base::Child c = base::Start(so);
    // Wait for the first committed batches, then kill without warning.
    for (int i = 0; i < 400; i++) {
      // In later attempts the checkpoint of the first already exists, so this passes at once and
      // the growing delay of 0, 20 and 40 ms decides where the kill lands.
      if (peek("SELECT count(*) FROM _ingest_sources") == "1\n") break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    // A child that has already ended is not counted as killed. Wait then runs in both cases, so
    // the database is inspected after the process is gone.
    if (!c.TryWait()) {
      c.Kill();
      killed++;
    }
    c.Wait();
    int64_t n = consistent();
    EXPECT_LE(n, kLines);
  }
  // Without at least one real kill the consistency checks would prove nothing about crashes.
  EXPECT_GT(killed, 0) << "the ingestion always finished before the kill";
  BlackBoxResult rerun = box.Run({"data", "ingest", "--dataset", "requests", "--schema", schema, "--file", log});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  // The rerun resumes at the offset the last attempt left, so reaching every line exactly once
  // shows that the checkpoints were right.
  EXPECT_EQ(consistent(), kLines);
}

// Two ingests of one file at once (a scheduled run beside a long one, a
// --follow beside a manual run) never add a line twice: the run whose
// checkpoint was moved by the other ends with a message saying so, and the
// rows match the file's lines one to one. Each round starts over.
TEST_F(DataCli, TwoIngestsOfOneFileNeverDuplicateRows) {
  const int kLines = 200000;
  const std::string log = box.Home() + "/access.log";
  {
    std::ofstream f(log, std::ios::binary);
    for (int i = 0; i < kLines; i++) f << "{\"ip\":\"" << i << "\",\"status\":200,\"ts\":1714564800}\n";
  }
  const std::string end = std::to_string(base::Stat(log).size) + "\n";
  const std::vector<std::string> manual = {"data", "ingest", "--dataset", "requests", "--schema", schema, "--file", log};
  std::vector<std::string> follow = manual;
  follow.push_back("--follow");
  // Tells a run that lost the race from one that succeeded, and fails the test if a run ended for
  // another reason. The quotes are searched with backslashes because the error is printed as JSON.
  auto refusedAsConcurrent = [&](const BlackBoxResult& r) {
    if (r.exit_code == 0) return false;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("another ingest of \\\"" + log + "\\\" into dataset \\\"requests\\\" is running"),
              std::string::npos)
        << r.err;
    return true;
  };
  for (bool withFollow : {false, true}) {
    SCOPED_TRACE(withFollow ? "a --follow run beside a manual one" : "two manual runs");
    // An empty dataset without checkpoints.
    ASSERT_EQ(run({"ingest", "--dataset", "requests", "--schema", schema, "--replace"}).exit_code, 0);
    BlackBoxResult a, b;
    // The thread writes a while this one fills b, and a is read only after the join, so no lock is
    // needed.
    std::thread other([&] { a = box.Run(manual); });
    if (withFollow) {
      auto tail = box.Start(follow);
      other.join();
      // Stopped once the file is consumed, or ended by itself.
      for (int i = 0; i < 2000 && peek("SELECT \"offset\" FROM _ingest_sources") != end; i++) {
        // Up to 10 seconds for the stored offset to reach the file's end. If the follower was the
        // one refused, the manual run gets there alone.
        std::this_thread::sleep_for(5ms);
      }
      ::kill(tail->pid(), SIGTERM);
      b = tail->Wait();
    } else {
      b = box.Run(manual);
      other.join();
    }
    // Each bool adds 0 or 1. Both may succeed if one started after the other had finished, but
    // both being refused would mean that nobody completed the file.
    int refused = refusedAsConcurrent(a) + refusedAsConcurrent(b);
    EXPECT_LE(refused, 1) << a.err << b.err;
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT ip) FROM ds_requests"),
              std::to_string(kLines) + "|" + std::to_string(kLines) + "\n");
    EXPECT_EQ(sql("SELECT \"offset\" FROM _ingest_sources"), end);
  }
}

// Two writers and a reader on one database at once: nobody meets a busy
// error.
TEST_F(DataCli, ConcurrentIngestsAndQueries) {
  std::string data;
  for (int i = 0; i < 30000; i++) data += "{\"ip\":\"" + std::to_string(i) + "\",\"status\":200,\"ts\":1714564800}\n";
  // The empty object is accepted as a row without an ip. It also means that both writers find the
  // tables in place instead of racing to create them.
  run({"ingest", "--dataset", "requests", "--schema", schema}, "{}\n");  // the store and dataset exist
  std::vector<std::thread> threads;
  // Sized in advance so that each writer assigns its own element, and the vector never reallocates
  // under the other thread.
  std::vector<BlackBoxResult> results(2);
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      results[w] = run({"ingest", "--dataset", "requests", "--schema", schema}, data);
    });
  }
  std::vector<BlackBoxResult> queries;
  std::mutex mu;
  threads.emplace_back([&] {
    for (int i = 0; i < 10; i++) {
      BlackBoxResult q = run({"query", "--dataset", "requests", "--op", "count_distinct", "--field", "ip"});
      std::lock_guard lock(mu);
      queries.push_back(q);
    }
  });
  for (auto& t : threads) t.join();
  for (const BlackBoxResult& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::Parse(r.out)["rows_ok"], 30000);
  }
  for (const BlackBoxResult& q : queries) EXPECT_EQ(q.exit_code, 0) << q.err;
  // Input from stdin has no checkpoint, so the same data sent twice is stored twice: 1 + 2 * 30000
  // = 60001 rows. The distinct count is 30000 because SQL leaves out the first row's null ip.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT ip) FROM ds_requests"), "60001|30000\n");
}

}  // namespace
}  // namespace vux::testsupport
