// The capability list, the command executor over a real dataset store and
// real skills, argument decoding and result truncation.
#include <chrono>

#include "agentd/helpers.h"
#include "base/text.h"

namespace vux::agentd::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentTest, CapabilitiesWithoutDatasetsKeepAnEmptyList) {
  // An empty store and no manifests still give one entry. Comparing the marshalled text pins the
  // datasets list to [] and would catch a null or a missing key.
  std::vector<Value> caps = BuildCapabilities(*store, {});
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(json::Marshal(caps[0]),
            json::Marshal(Value{{"kind", "builtin"},
                                {"name", "dataset_query"},
                                {"description", std::string(kDatasetQueryDescription)},
                                {"datasets", Value::array()}}));
}

TEST_F(AgentTest, CapabilitiesListDatasetsAndEnabledSkillsInOrder) {
  Ingest("requests", R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                     "\n"
                     R"({"ip":"b","status":500,"ts":"2024-05-02T10:00:00Z"})"
                     "\n");
  // Created with a schema but no rows and no time field, so the capability has no time range to
  // report.
  dataset::Schema plain;
  plain.Fields = {{"name", "string"}};
  store->EnsureDataset("plain", plain, false);
  // Written as b, a, c but expected as hello (a.json) and then wipe (b.json), so the order does
  // not depend on when a file was written.
  WriteSkill(skillsDir(), "b", ShellSkill("wipe", "rm -rf /tmp/{{arg}}"));
  WriteSkill(skillsDir(), "a", ShellSkill("hello", "echo hi"));
  WriteSkill(skillsDir(), "c", ShellSkill("off_skill", "echo off"));
  // The list holds the skill's name, one per line, and not the file name: off_skill lives in
  // c.json.
  base::WriteFile(skillsDir() + "/.disabled", "off_skill\n", 0644);

  std::vector<Value> caps = BuildCapabilities(*store, Manifests());
  ASSERT_EQ(caps.size(), 3u) << "the disabled manifest is left out";
  const Value& ds = caps[0]["datasets"];
  // The dataset plain comes first although it was created after requests.
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(json::Marshal(ds[0]), json::Marshal(Value{{"name", "plain"}, {"fields", {{"name", "string"}}}, {"row_count", 0}}))
      << "no time field and no time range on a dataset without them";
  EXPECT_EQ(ds[1]["name"], "requests");
  EXPECT_EQ(ds[1]["row_count"], 2);
  EXPECT_EQ(ds[1]["time_field"], "ts");
  EXPECT_EQ(ds[1]["oldest_ts"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(ds[1]["newest_ts"], "2024-05-02T10:00:00Z");

  EXPECT_EQ(caps[1]["name"], "hello");
  EXPECT_EQ(caps[1]["kind"], "custom");
  EXPECT_EQ(caps[1]["description"], "runs hello");
  EXPECT_EQ(caps[1]["input_schema"]["properties"]["arg"]["type"], "string");
  EXPECT_EQ(caps[1]["destructive"], false);
  EXPECT_EQ(caps[2]["name"], "wipe");
  EXPECT_EQ(caps[2]["destructive"], true) << "judged with every placeholder empty";
}

TEST(DecodeCustomArgs, Table) {
  struct Case {
    const char* name;
    Value input;
    std::string want;   // compact JSON of the argument object
    std::string error;  // or the error text
  };
  const std::vector<Case> cases = {
      {"no key", Value::object(), "{}", ""},
      {"null", Value{{"custom_args_json", nullptr}}, "{}", ""},
      {"empty text", Value{{"custom_args_json", ""}}, "{}", ""},
      {"JSON null text", Value{{"custom_args_json", "null"}}, "{}", ""},
      {"object text", Value{{"custom_args_json", R"({"host":"web-1","n":2})"}}, R"({"host":"web-1","n":2})", ""},
      {"object instead of text", Value{{"custom_args_json", Value{{"host", "x"}}}}, "",
       "custom_args_json must be a JSON object string"},
      {"number instead of text", Value{{"custom_args_json", 3}}, "", "custom_args_json must be a JSON object string"},
      {"array text", Value{{"custom_args_json", "[1]"}}, "",
       "not a JSON object: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"broken text", Value{{"custom_args_json", "{nope"}}, "",
       "not a JSON object: invalid character 'n' looking for beginning of object key string"},
  };
  // Every row goes through one call that either returns or throws; both ways out compare against
  // the row's error text, so a wrong outcome fails on either side.
  for (const Case& c : cases) {
    client::JSONObject in;
    for (auto it = c.input.begin(); it != c.input.end(); ++it) in[it.key()] = it.value();
    try {
      Value got = decodeCustomArgs(in);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.name << ": no error";
      EXPECT_EQ(json::Marshal(got), c.want) << c.name;
    } catch (const std::exception& e) {
      // For a row that expects success the error text is empty, and so any exception fails the
      // comparison.
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(TruncateResult, CutsOnlyAboveTheLimitAndOnACharacterBoundary) {
  // {"s":"<text>"} is 8 bytes plus the text.
  auto withText = [](const std::string& text) { return client::JSONObject{{"s", text}}; };
  struct Case {
    const char* name;
    std::string text;
    bool truncated;
    size_t previewBytes;
  };
  // Of the 8 extra bytes, 6 stand before the text and 2 after it. With a limit of 32,768 this
  // makes 32,760 letters at offsets 6 to 32,765, and the closing quote and brace fill the last two
  // bytes.
  const std::string a = std::string(kMaxResultBytes - 8, 'a');
  const std::vector<Case> cases = {
      {"exactly the limit", a, false, 0},
      {"one byte over", a + "b", true, kMaxResultBytes},
      // The three-byte euro sign takes bytes 32,766 to 32,768: it is left
      // out whole.
      {"character across the limit", std::string(kMaxResultBytes - 8, 'a') + "\xE2\x82\xAC" + "zz", true,
       kMaxResultBytes - 2},
      // Here it takes bytes 32,765 to 32,767 and stays.
      {"character ending at the limit", std::string(kMaxResultBytes - 9, 'a') + "\xE2\x82\xAC" + "zz", true,
       kMaxResultBytes},
  };
  for (const Case& c : cases) {
    client::AgentCommandResult r = truncateResult("completed", withText(c.text));
    EXPECT_EQ(r.Status, "completed") << c.name;
    std::string whole = json::Marshal(withText(c.text));
    if (!c.truncated) {
      // A result that fits comes back as it was, without the preview, truncated or total_chars
      // keys.
      EXPECT_TRUE(json::Marshal(r.Result) == whole) << c.name;
      continue;
    }
    // Has to stop the test when it fails: reading a missing preview as a string below would throw.
    ASSERT_TRUE(r.Result.count("preview")) << c.name;
    EXPECT_EQ(r.Result["truncated"], true) << c.name;
    // Despite its name the figure counts bytes of the whole JSON text. For the character across
    // the limit that is 32,760 letters, 3 bytes for the euro sign, 2 for zz and 8 around them,
    // 32,773 in all.
    EXPECT_EQ(r.Result["total_chars"], static_cast<int64_t>(whole.size())) << c.name;
    std::string preview = r.Result["preview"].get<std::string>();
    EXPECT_EQ(preview.size(), c.previewBytes) << c.name;
    // The preview is a cut of the JSON text and not of the inner string, so it begins with the
    // brace and the key and is not valid JSON by itself.
    EXPECT_TRUE(preview == whole.substr(0, c.previewBytes)) << c.name;
  }
  // The status of a failed run is kept.
  EXPECT_EQ(truncateResult("failed", withText(a + "b")).Status, "failed");
}

TEST(Backoff, Table) {
  // The steps are 1, 2, 5, 10, 30 and 60 seconds for 0 to 5 failures. Counts below 0 are treated
  // like 0 and counts above 5 stay at 60, so a long outage cannot run past the last step.
  const std::vector<std::pair<int, int>> cases = {{-3, 1}, {0, 1}, {1, 2}, {2, 5}, {3, 10}, {4, 30}, {5, 60}, {40, 60}};
  for (auto [failures, secs] : cases) EXPECT_EQ(backoffFor(failures).count(), secs) << failures;
}

class ExecutorTest : public AgentTest {
 protected:
  // The manifests are taken at this call, so a test writes its skill files and the .disabled list
  // first. The executor gets a plain pointer; the fixture keeps the store and must outlive it.
  Executor Make(bool allowDestructive = false) { return Executor(store.get(), Manifests(), allowDestructive); }
  // The marker file a skill writes when it really ran.
  std::string marker() const { return tmp.Join("ran"); }
};

TEST_F(ExecutorTest, DatasetQueries) {
  Ingest("requests", R"({"ip":"a","status":200,"ts":"2024-05-01T10:00:00Z"})"
                     "\n"
                     R"({"ip":"b","status":500,"ts":"2024-05-02T10:00:00Z"})"
                     "\n"
                     R"({"ip":"b","status":503,"ts":"2024-05-03T10:00:00Z"})"
                     "\n");
  Executor ex = Make();
  // An empty error on a failed row is a prefix of anything, so that row checks only the status.
  // Its exact text is compared after the loop.
  struct Case {
    const char* name;
    Value input;
    std::string status;
    std::string error;  // prefix of the error
    std::string check;  // key of the result to look at
    Value want;
  };
  // Filter values must be text: "500" is converted for the number column and matches two rows,
  // while a bare 500 is refused when the arguments are decoded. The unknown key extra is ignored.
  const std::vector<Case> cases = {
      {"count", Value{{"dataset", "requests"}, {"op", "count"}}, "completed", "", "value", 3},
      {"filtered", Value{{"dataset", "requests"}, {"op", "count"}, {"filters", {{{"field", "status"}, {"op", "gte"}, {"value", "500"}}}}},
       "completed", "", "value", 2},
      {"distinct", Value{{"dataset", "requests"}, {"op", "count_distinct"}, {"field", "ip"}, {"extra", true}},
       "completed", "", "value", 2},
      {"numeric filter value",
       Value{{"dataset", "requests"}, {"op", "count"}, {"filters", {{{"field", "status"}, {"op", "gte"}, {"value", 500}}}}},
       "failed", "bad dataset_query args: json: cannot unmarshal number into Go struct field", "", nullptr},
      {"store refusal", Value{{"dataset", "nope"}, {"op", "count"}}, "failed", "", "", nullptr},
  };
  for (const Case& c : cases) {
    client::AgentCommandResult r = ex.Execute(Context::Background(), Command("c1", "dataset_query", c.input));
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Error;
    // The executor leaves the agent name empty; putting it in is not its task.
    EXPECT_EQ(r.AgentName, "") << c.name;
    if (c.status == "completed") {
      EXPECT_EQ(r.Error, "") << c.name;
      EXPECT_EQ(r.Result[c.check], c.want) << c.name;
      EXPECT_EQ(r.Result["op"], c.input["op"]) << c.name;
      EXPECT_TRUE(r.Result.count("elapsed_ms")) << c.name;
    } else {
      EXPECT_EQ(r.Error.substr(0, c.error.size()), c.error) << c.name << ": " << r.Error;
      EXPECT_TRUE(r.Result.empty()) << c.name;
    }
  }
  // The store's own refusal is passed on unchanged.
  dataset::Query q;
  // The same query put to the store directly gives the text to compare with, so the test does not
  // have to repeat the store's wording.
  q.Dataset = "nope";
  q.Op = "count";
  std::string storeError;
  try {
    store->Run(q);
  } catch (const std::exception& e) {
    storeError = e.what();
  }
  EXPECT_EQ(ex.Execute(Context::Background(), Command("c2", "dataset_query", Value{{"dataset", "nope"}, {"op", "count"}})).Error,
            storeError);
}

TEST_F(ExecutorTest, CustomSkillsAndTheirRefusals) {
  WriteSkill(skillsDir(), "greet", ShellSkill("greet", "printf 'hello %s' \"$who\" && touch " + marker(), "who"));
  // The touch stands before the rm, so the marker betrays even a script that was stopped half way.
  WriteSkill(skillsDir(), "wipe", ShellSkill("wipe", "touch " + marker() + "; rm -rf {{target}}", "target"));
  WriteSkill(skillsDir(), "off", ShellSkill("off_skill", "touch " + marker()));
  WriteSkill(skillsDir(), "fails", ShellSkill("fails", "echo no; exit 3"));
  base::WriteFile(skillsDir() + "/.disabled", "off_skill\n", 0644);
  Executor ex = Make();

  client::AgentCommandResult r =
      ex.Execute(Context::Background(), Command("1", "greet", Value{{"custom_args_json", R"({"who":"web"})"}}));
  EXPECT_EQ(r.Status, "completed") << r.Error;
  EXPECT_EQ(r.Result["stdout"], "hello web");
  EXPECT_EQ(r.Result["exit_code"], 0);
  EXPECT_TRUE(base::Exists(marker()));
  // Cleared so that the refusals below start without a marker; otherwise their check that nothing
  // ran would fail.
  base::RemoveAll(marker());

  // A run that fails is still a completed command carrying the skill's error.
  r = ex.Execute(Context::Background(), Command("2", "fails"));
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Result["exit_code"], 3);
  EXPECT_EQ(r.Result["error"], "exit status 3");

  struct Refusal {
    const char* name;
    client::AgentCommand cmd;
    std::string error;
  };
  // The destructive row has to stay last, because r still holds its answer when the message is
  // compared after the loop.
  const std::vector<Refusal> refusals = {
      {"unknown", Command("3", "nope"), "unknown_capability"},
      {"disabled", Command("4", "off_skill"), "unknown_capability"},
      {"case matters", Command("5", "Dataset_Query"), "unknown_capability"},
      {"object args", Command("6", "greet", Value{{"custom_args_json", Value{{"who", "x"}}}}),
       "bad custom_args_json: custom_args_json must be a JSON object string"},
      {"destructive", Command("7", "wipe", Value{{"custom_args_json", R"({"target":"/srv/data"})"}}),
       "destructive_refused"},
  };
  for (const Refusal& c : refusals) {
    r = ex.Execute(Context::Background(), c.cmd);
    EXPECT_EQ(r.Status, "failed") << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_FALSE(base::Exists(marker())) << c.name << ": nothing ran";
  }
  EXPECT_EQ(json::Marshal(r.Result), json::Marshal(client::JSONObject{{"message", std::string(kDestructiveRefusedMessage)}}));

  // With permission the same call runs.
  Executor allowed = Make(true);
  // The target is a path in the test's own folder that does not exist, so rm -rf removes nothing
  // and still succeeds.
  r = allowed.Execute(Context::Background(), Command("8", "wipe", Value{{"custom_args_json", R"({"target":")" + tmp.Join("gone") + R"("})"}}));
  EXPECT_EQ(r.Status, "completed") << r.Error;
  EXPECT_TRUE(base::Exists(marker()));
}

TEST_F(ExecutorTest, LaterManifestOfTheSameNameWins) {
  std::vector<skills::CustomSkill> ms = Manifests();
  skills::CustomSkill first = skills::unmarshalManifest(ShellSkill("dup", "echo first"));
  skills::CustomSkill second = skills::unmarshalManifest(ShellSkill("dup", "echo second"));
  // Built by hand and not with Make(), because the order of the list is what decides here.
  Executor ex(store.get(), {first, second}, false);
  EXPECT_EQ(ex.Execute(Context::Background(), Command("1", "dup")).Result["stdout"], "second\n");
}

TEST_F(ExecutorTest, Expiry) {
  WriteSkill(skillsDir(), "slow", ShellSkill("slow", "touch " + marker() + "; sleep 5"));
  WriteSkill(skillsDir(), "quick", ShellSkill("quick", "touch " + marker()));
  Executor ex = Make();
  // The wall clock reads 2030-01-01T00:00:00Z.
  const auto wall = base::ParseRFC3339("2030-01-01T00:00:00Z").SystemTime();
  // A fixed clock makes each expiry below an exact distance from now. It only decides how much
  // time is left; the run itself is still limited in real time.
  ex.Wall = [wall] { return wall; };

  // Past its expiry a skill is not started at all.
  client::AgentCommandResult r = ex.Execute(Context::Background(), Command("1", "quick", {}, "2029-12-31T23:59:59Z"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "expired before it started (expires_at 2029-12-31T23:59:59Z)");
  EXPECT_FALSE(base::Exists(marker()));
  // ... but a dataset query still answers.
  r = ex.Execute(Context::Background(), Command("2", "dataset_query", Value{{"op", "list_datasets"}}, "2001-01-01T00:00:00Z"));
  EXPECT_EQ(r.Status, "completed") << r.Error;

  // An expiry 300 ms ahead (fractional seconds allowed) bounds the run.
  auto start = std::chrono::steady_clock::now();
  // The script sleeps for 5 s, so ending in under 3 s shows the cut. The lower bound shows that
  // the fraction counts: without it the expiry would equal the clock and leave no time at all.
  r = ex.Execute(Context::Background(), Command("3", "slow", {}, "2030-01-01T00:00:00.3Z"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Status, "completed");
  // A run cut by its deadline is a completed command with exit code 124, unlike one that expired
  // before its start, which is failed.
  EXPECT_EQ(r.Result["exit_code"], 124) << json::Marshal(r.Result);
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 250ms);
  base::RemoveAll(marker());

  // An expiry that does not parse leaves the 60 s default.
  for (const char* bad : {"tomorrow", "2030-01-01 00:00:00", "0001-01-01T00:00:00"}) {
    r = ex.Execute(Context::Background(), Command("4", "quick", {}, bad));
    EXPECT_EQ(r.Status, "completed") << bad << ": " << r.Error;
    EXPECT_TRUE(base::Exists(marker())) << bad;
    // Each round needs its own marker, or the first success would cover for the later ones.
    base::RemoveAll(marker());
  }
  // Far dates do not overflow the deadline.
  EXPECT_EQ(ex.Execute(Context::Background(), Command("5", "quick", {}, "0001-01-01T00:00:00Z")).Status, "failed");
  // Nearly 8,000 years lie between the clock and this date, while a 64-bit count of nanoseconds
  // holds about 292. A plain conversion could wrap to a negative time left and refuse the call.
  EXPECT_EQ(ex.Execute(Context::Background(), Command("6", "quick", {}, "9999-12-31T23:59:59Z")).Status, "completed");
}

TEST_F(ExecutorTest, LeftoverBackgroundProcessesEndWithTheCall) {
  const std::string pidFile = tmp.Join("pid");
  // The output of sleep goes to /dev/null so that it does not keep the skill's own output open
  // after the shell has ended. $! is the pid of the background process.
  WriteSkill(skillsDir(), "spawn", ShellSkill("spawn", "sleep 120 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo started"));
  Executor ex = Make(/*allowDestructive=*/true);  // the redirections count as destructive
  client::AgentCommandResult r = ex.Execute(Context::Background(), Command("1", "spawn"));
  EXPECT_EQ(r.Status, "completed") << r.Error;
  EXPECT_EQ(r.Result["stdout"], "started\n");
  pid_t pid = std::stoi(base::ReadFile(pidFile));
  // The sleep would last 120 s, so its end within 5 s must come from the executor's cleanup.
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 5s)) << "the background sleep outlived its skill";
}

}  // namespace
}  // namespace vux::agentd::testing
