// characters list/get/create/update/delete and the tasks subgroup: request
// bodies with their three-state flags, --from-file documents, instruction
// files, prompts and the local checks that come before any platform call.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "characterscli/helpers.h"

namespace characterscli {
namespace {

// Gives the platform two characters that differ on purpose: c1 fills each column of the list and
// carries an extra key, secret_note, while c22 has neither type nor model. A test that names c1 or
// c22 in a command has to call this first.
void Seed(Env& e) {
  e.p.Characters().AddCharacter(vux::json::Parse(
      R"({"id":"c1","name":"Ada","character_type":"text","is_active":true,"ai_model":"gemini-2.5-pro","secret_note":"x"})"));
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c22","name":"Bo","is_active":false})"));
}

// Covers the two ways of reading characters. The list cuts each object down to a fixed set of
// fields, while get prints what the platform holds, so secret_note is missing from the first and
// present in the second.
TEST(characters_List, JSONTableAndGet) {
  Env e;
  Seed(e);
  // The surplus word is accepted without an error here, whereas get counts its arguments and
  // refuses a wrong number.
  BlackBoxResult r = e.Run({"characters", "list", "ignored-extra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text is compared as a whole, which fixes key order, two-space indent and the final
  // newline. Fields that c22 lacks are left out of its object and not printed as null or an empty
  // string.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"id\": \"c1\",\n"
            "    \"name\": \"Ada\",\n"
            "    \"character_type\": \"text\",\n"
            "    \"is_active\": true,\n"
            "    \"ai_model\": \"gemini-2.5-pro\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"c22\",\n"
            "    \"name\": \"Bo\",\n"
            "    \"is_active\": false\n"
            "  }\n"
            "]\n");
  r = e.Run({"characters", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each column is as wide as its longest cell plus two blanks. In the c22 row "Bo" is padded to 6
  // and the empty type also takes 6, which gives the ten blanks before "no"; the empty last column
  // leaves the padding of ACTIVE at the end of the line.
  EXPECT_EQ(r.out,
            "ID   NAME  TYPE  ACTIVE  MODEL\n"
            "c1   Ada   text  yes     gemini-2.5-pro\n"
            "c22  Bo          no      \n");
  r = e.Run({"characters", "get", "c1", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["secret_note"], "x") << "the platform's object is printed whole, as JSON even with --pretty";
  // Two kinds of failure are told apart: a refusal by the platform is expected as 3 with
  // "validation", a wrong argument count found locally as 1 with "error".
  ExpectRefused(e.Run({"characters", "get", "nope"}), 3, "validation", "HTTP 404 character not found");
  ExpectRefused(e.Run({"characters", "get"}), 1, "error", "accepts 1 arg(s), received 0");
}

TEST(characters_Create, FlagsBecomeTheBody) {
  Env e;
  // The list flags are split at commas, trimmed, and blank pieces dropped, so " go, ,rust ,"
  // becomes ["go","rust"]. Skill names turn into objects with enabled set to true, while scopes
  // stay plain strings. YES and f show that the boolean flags take short forms and upper case.
  BlackBoxResult r = e.Run({"characters", "create", "--name", "Ada", "--type", "text", "--expertise", " go, ,rust ,",
                            "--values", "", "--skills", "web_search,image_gen", "--scopes", "read,write",
                            "--memory-enabled", "YES", "--orchestrator", "f", "--active", "false", "--ai-model",
                            "gpt-4o"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Doc body = LastBody(e, "POST", "/api/ai-characters/");
  EXPECT_EQ(body, vux::json::Parse(R"({"name":"Ada","character_type":"text","expertise_areas":["go","rust"],
      "memory_enabled":true,"skills":[{"name":"web_search","enabled":true},{"name":"image_gen","enabled":true}],
      "ai_model":"gpt-4o","is_orchestrator":false,"scopes":["read","write"],"auto_mint_token":true})"))
      << "an empty --values sends nothing and the hidden --active is ignored";
  EXPECT_EQ(Parse(r.out)["cli_token"], "vux_pat_minted") << "the platform's reply is printed";

  // Without a token the key is sent as false and not left out. This body also shows the third
  // state of the boolean flags: memory_enabled and is_orchestrator were not passed, so they are
  // absent and not false.
  r = e.Run({"characters", "create", "--name", "Bo", "--no-token"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/ai-characters/"), J(R"({"name":"Bo","auto_mint_token":false})"));
}

TEST(characters_Create, FromFileDocuments) {
  Env e;
  std::string doc = e.box.Home() + "/ada.json";
  // The skill is disabled and has a config, so rebuilding it from its name, as --skills does,
  // would show up in the body. auto_mint_token is false here to prove that the value in the
  // document loses to the flag's default of true.
  vux::base::WriteFile(doc, R"({"name":"From File","unknown_key":1,"core_memory":{"likes":["tea"]},
      "skills":[{"name":"s","enabled":false,"config":{"depth":2}}],"auto_mint_token":false,"memory_enabled":true,
      "Values":["kept by its folded name"]})", 0600);
  BlackBoxResult r = e.Run({"characters", "create", "--from-file", doc});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/ai-characters/"), J(R"({"name":"From File",
      "values":["kept by its folded name"],"memory_enabled":true,"core_memory":{"likes":["tea"]},
      "skills":[{"name":"s","enabled":false,"config":{"depth":2}}],"auto_mint_token":true})"))
      << "unknown keys are dropped, known ones pass through, auto_mint_token follows --no-token";

  // The same document is used again with flags on top: name and memory_enabled are set in both
  // places and the flag wins. This run has to come before the loop below, which overwrites the
  // document.
  r = e.Run({"characters", "create", "--from-file", doc, "--name", "Flag", "--memory-enabled", "no", "--no-token"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Doc body = LastBody(e, "POST", "/api/ai-characters/");
  EXPECT_EQ(body["name"], "Flag");
  EXPECT_EQ(body["memory_enabled"], false);
  EXPECT_EQ(body["auto_mint_token"], false);

  // The first two rows fail while the text is parsed into an object. The third is a sound object
  // whose expertise_areas has the wrong type, so it gets past parsing and fails when the body is
  // composed, with a different prefix.
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"[1]", "parse --from-file JSON: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{", "parse --from-file JSON: unexpected end of JSON input"},
      {R"({"name":"x","expertise_areas":"go"})",
       "compose create body: json: cannot unmarshal string into Go struct field CreateCharacterInput.expertise_areas of "
       "type []string"},
  };
  for (const auto& tc : cases) {
    vux::base::WriteFile(doc, tc.content, 0600);
    ExpectRefused(e.Run({"characters", "create", "--from-file", doc}), 1, "error", tc.error);
  }
  ExpectRefused(e.Run({"characters", "create", "--from-file", e.box.Home() + "/missing.json"}), 1, "error",
                "read --from-file: open " + e.box.Home() + "/missing.json: no such file or directory");
  // The two calls are the successful creates at the top of this test. Another successful create
  // added to this test has to raise the number.
  EXPECT_EQ(Calls(e, "POST", "/api/ai-characters/"), 2u) << "no refused document reached the platform";
}

TEST(characters_Create, LocalChecksComeFirst) {
  Env e;
  std::string home = e.box.Home();
  // The limit is 256 * 1024 = 262144 bytes; big.txt is one byte over it and max.MD exactly on it.
  // README has no extension, so its error shows an empty one, and dir.txt has an accepted
  // extension so that the refusal is for being a directory.
  vux::base::WriteFile(home + "/big.txt", std::string(262145, 'a'), 0600);
  vux::base::WriteFile(home + "/max.MD", std::string(262144, 'b'), 0600);
  vux::base::WriteFile(home + "/notes.markdown", "x", 0600);
  vux::base::WriteFile(home + "/README", "x", 0600);
  vux::base::MkdirAll(home + "/dir.txt", 0700);
  // Apart from the row without arguments, each row passes --name, so that its refusal comes from
  // the check under test and not from the missing name. The row with both instruction flags points
  // at a file that is acceptable by itself, which leaves the conflict as the sole reason.
  struct Case {
    std::vector<std::string> args;
    // A std::string and not a const char*, because several messages are put together at run time
    // from the home directory and the table has to own them.
    std::string error;
  } cases[] = {
      {{}, "--name is required (or supply it via --from-file)"},
      {{"--name", "A", "--system-instruction", "x", "--system-instruction-file", home + "/max.MD"},
       "--system-instruction and --system-instruction-file are mutually exclusive; pick one"},
      {{"--name", "A", "--system-instruction-file", home + "/notes.markdown"},
       "--system-instruction-file: only .md and .txt are accepted (got \".markdown\")"},
      {{"--name", "A", "--system-instruction-file", home + "/README"},
       "--system-instruction-file: only .md and .txt are accepted (got \"\")"},
      {{"--name", "A", "--system-instruction-file", home + "/big.txt"},
       "--system-instruction-file: " + home + "/big.txt is 262145 bytes, max is 262144"},
      {{"--name", "A", "--system-instruction-file", home + "/dir.txt"},
       "--system-instruction-file: " + home + "/dir.txt is a directory"},
      {{"--name", "A", "--system-instruction-file", home + "/gone.md"},
       "--system-instruction-file: stat " + home + "/gone.md: no such file or directory"},
      {{"--name", "A", "--memory-enabled", "maybe"},
       "invalid argument \"maybe\" for \"--memory-enabled\" flag: invalid bool \"maybe\" (use true|false)"},
      {{"--name", "A", "--orchestrator"}, "flag needs an argument: --orchestrator"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "create"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    // No token at all: usage errors are reported before the client is needed.
    BlackBoxResult r = e.Run(args, {.env = {{"VUX_TOKEN", ""}}});
    ExpectRefused(r, 1, "error", tc.error);
  }
  // Stands outside the loop because it has to reach the platform, so it runs without the blank
  // token used for the refusals.
  BlackBoxResult r = e.Run({"characters", "create", "--name", "A", "--system-instruction-file", home + "/max.MD"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/ai-characters/")["system_instruction"], std::string(262144, 'b'))
      << "exactly 256 KiB with an upper-case extension is accepted, as it is";
}

// Every file these commands read by name is read only when it is a regular
// file: a FIFO would block the command for good, a link to /dev/zero reads
// without end (its size reads 0, so a size check alone passes it). Each is
// refused at once, before any platform call, with little memory used.
TEST(characters_NamedFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
  Env e;
  Seed(e);
  std::string home = e.box.Home();
  // Each special file exists under two names: .txt for the instruction flag, so that it is not
  // turned away for its extension, and .json for the flags that read documents.
  ASSERT_EQ(::mkfifo((home + "/fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (home + "/zero.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((home + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (home + "/zero.json").c_str()), 0);
  // Five options that read a file by name are covered, and each puts its own prefix before the
  // message, such as "read suite: " or "load history: ". An option added later that reads a named
  // file needs a row here.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"characters", "update", "c1", "--system-instruction-file", home + "/zero.txt"},
       "--system-instruction-file: " + home + "/zero.txt is not a regular file"},
      {{"characters", "update", "c1", "--system-instruction-file", home + "/fifo.txt"},
       "--system-instruction-file: " + home + "/fifo.txt is not a regular file"},
      {{"characters", "create", "--from-file", home + "/fifo.json"},
       "read --from-file: read " + home + "/fifo.json: not a regular file"},
      {{"characters", "create", "--from-file", home + "/zero.json"},
       "read --from-file: read " + home + "/zero.json: not a regular file"},
      {{"characters", "skills", "execute", "c1", "web_search", "--input-file", home + "/zero.json"},
       "read input file: read " + home + "/zero.json: not a regular file"},
      {{"characters", "eval", "c1", "--suite", home + "/fifo.json"},
       "read suite: read " + home + "/fifo.json: not a regular file"},
      {{"characters", "chat", "c1", "hi", "--history", home + "/fifo.json"},
       "load history: read " + home + "/fifo.json: not a regular file"},
  };
  for (const auto& tc : cases) {
    BlackBoxOptions o;
    // Without a limit, a command stuck on the FIFO would hang the whole test run; with it the row
    // fails and says which command blocked.
    o.timeout = std::chrono::seconds(20);
    BlackBoxResult r = e.Run(tc.args, o);
    ASSERT_FALSE(r.timed_out) << tc.args[1] << " blocked";
    ExpectRefused(r, 1, "error", tc.error);
    // 200 * 1024 kB is 200 MiB. A command that read /dev/zero into memory up to some large cap
    // could still end in time, but would fail here.
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << tc.error;
  }
  // Seed puts its characters into the platform directly, so they do not count as calls and zero is
  // the right number even though c1 exists.
  EXPECT_EQ(PlatformCalls(e), 0u);
}

TEST(characters_Update, OnlyPassedFlagsAreSent) {
  Env e;
  Seed(e);
  std::string home = e.box.Home();
  // The leading blanks and the final newline are there on purpose: the body checked further down
  // must hold the file's text untrimmed.
  vux::base::WriteFile(home + "/prompt.txt", "  Be kind.\n", 0600);
  // On update a flag passed with an empty value clears the field, unlike on create, where an empty
  // list flag sends nothing. " , " splits into two blank pieces, both dropped, and is therefore
  // sent as []. With no flags at all the command still sends an empty object and succeeds.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* body;
  } cases[] = {
      {"nothing", {}, "{}"},
      {"active false", {"--active", "false"}, R"({"is_active":false})"},
      {"active true, joined", {"--active=TRUE"}, R"({"is_active":true})"},
      {"three states", {"--memory-enabled", "0", "--orchestrator", "y"}, R"({"memory_enabled":false,"is_orchestrator":true})"},
      {"empty values clear", {"--name", "", "--expertise", "", "--skills", " , "},
       R"({"name":"","expertise_areas":[],"skills":[]})"},
      {"lists", {"--goals", "a, b", "--scopes", "admin"}, R"({"goals":["a","b"],"scopes":["admin"]})"},
      {"instruction text", {"--system-instruction", ""}, R"({"system_instruction":""})"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "update", "c1"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    BlackBoxResult r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << tc.name << ": " << r.err;
    // The whole body is compared, so a field that was not passed but slipped in, even with its
    // default value, fails the row.
    EXPECT_EQ(LastBody(e, "PUT", "/api/ai-characters/c1"), J(tc.body)) << tc.name;
  }
  BlackBoxResult r = e.Run({"characters", "update", "c1", "--system-instruction-file", home + "/prompt.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "PUT", "/api/ai-characters/c1"), J(R"({"system_instruction":"  Be kind.\n"})"));
  EXPECT_EQ(Parse(r.out)["system_instruction"], "  Be kind.\n");

  // Taken after the successful updates, so that the comparison at the end shows the two refused
  // commands added no PUT.
  size_t puts = Calls(e, "PUT", "/api/ai-characters/c1");
  ExpectRefused(e.Run({"characters", "update", "c1", "--from-file", home + "/prompt.txt"}), 1, "error",
                "--from-file is not supported on update; use explicit flags");
  // b.md does not exist, yet the error is about the two flags: the conflict is found before the
  // file is looked at.
  ExpectRefused(e.Run({"characters", "update", "c1", "--system-instruction", "a", "--system-instruction-file", "b.md"}),
                1, "error", "--system-instruction and --system-instruction-file are mutually exclusive; pick one");
  EXPECT_EQ(Calls(e, "PUT", "/api/ai-characters/c1"), puts);
}

// Declining is not a failure: the exit code is 0, standard output stays empty and the character is
// still there. The question goes to standard error, which leaves standard output to the JSON
// result.
TEST(characters_Delete, AsksUnlessYes) {
  Env e;
  Seed(e);
  BlackBoxResult r = e.RunIn({"characters", "delete", "c1"}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Delete character c1? This also deletes its CLI token, webhooks, interactions, and memory. [y/N]: ");
  EXPECT_TRUE(e.p.Characters().Character("c1").has_value());

  // Works on c1 again, which exists just because the first run was declined, so the order of the
  // two runs matters. The full word "yes" counts as consent.
  r = e.RunIn({"characters", "delete", "c1"}, "yes\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"c1\",\n  \"status\": \"deleted\"\n}\n");
  r = e.Run({"characters", "delete", "c22", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(e.p.Characters().Character("c22").has_value());
}

TEST(characters_Tasks, CreateListUpdateCancel) {
  Env e;
  Seed(e);
  // Has to run before the first task is created, since the empty reply is what is being tested.
  BlackBoxResult r = e.Run({"characters", "tasks", "list", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n") << "a null reply prints as an empty list";

  // On create a budget of 0 means no budget, and the key is left out. The prompt keeps its outer
  // blanks: they are ignored when checking that it is not blank, but sent as typed.
  r = e.Run({"characters", "tasks", "create", "c1", "--prompt", " Summarise the news ", "--budget-tokens", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/ai-characters/c1/scheduled-tasks"),
            J(R"({"prompt":" Summarise the news "})"));
  r = e.Run({"characters", "tasks", "create", "c1", "--prompt", "p", "--end-date", "2026-02-01", "--start-date",
             "2026-01-05", "--session", "ps-9", "--budget-tokens", "5000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/ai-characters/c1/scheduled-tasks"),
            J(R"({"prompt":"p","end_date":"2026-02-01","start_date":"2026-01-05",
                                 "playground_session_id":"ps-9","task_budget_tokens":5000})"));
  // The id of the second task. It is expected first in the list below, and the updates and the
  // cancel act on it.
  std::string taskID = Parse(r.out).value("id", "");

  r = e.Run({"characters", "tasks", "list", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value list = Parse(r.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], taskID) << "newest first, as the platform orders them";

  const std::string path = "/api/ai-characters/c1/scheduled-tasks/" + taskID;
  // Three outcomes are possible for a field: absent when no flag is passed, null with its --clear-
  // flag, or the given value. Here a budget of 0 or -3 is passed on as it is, although create
  // drops 0 and refuses a negative number.
  struct Case {
    std::vector<std::string> args;
    const char* body;
  } updates[] = {
      {{"--clear-session"}, R"({"playground_session_id":null})"},
      {{"--budget-tokens", "0"}, R"({"task_budget_tokens":0})"},
      {{"--budget-tokens", "-3", "--status", "cancelled"}, R"({"status":"cancelled","task_budget_tokens":-3})"},
      {{"--prompt", " new ", "--end-date", "2027-01-01", "--clear-start-date", "--clear-budget-tokens"},
       R"({"prompt":" new ","end_date":"2027-01-01","start_date":null,"task_budget_tokens":null})"},
      {{"--status", "active", "--clear-end-date", "--session", "ps-2"},
       R"({"status":"active","end_date":null,"playground_session_id":"ps-2"})"},
  };
  // The rows act on the same task one after another. The third cancels it and the last makes it
  // active again, so the cancel command below starts from an active task.
  for (const auto& tc : updates) {
    std::vector<std::string> args = {"characters", "tasks", "update", "c1", taskID};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(LastBody(e, "PUT", path), J(tc.body)) << tc.body;
  }

  // The reply to a cancel wraps the task in a "task" member, unlike create, whose reply has the id
  // at the top level.
  r = e.Run({"characters", "tasks", "cancel", "c1", taskID});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["task"]["status"], "cancelled");
  EXPECT_EQ(r.err, "") << "cancel asks nothing";
}

TEST(characters_Tasks, RefusedBeforeAnyCall) {
  Env e;
  Seed(e);
  // A prompt flag that is missing and one that holds just blanks give different messages. The row
  // with a budget of 0 and its --clear- flag shows that the conflict depends on the flag being
  // passed, not on its value. The task t1 does not exist, which does not matter as long as no call
  // is made.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"create", "c1"}, "required flag(s) \"prompt\" not set"},
      {{"create", "c1", "--prompt", " \t"}, "--prompt is required"},
      {{"create", "c1", "--prompt", "p", "--budget-tokens", "-1"}, "--budget-tokens must be a positive integer"},
      {{"update", "c1", "t1"},
       "nothing to update — pass at least one of --prompt, --status, --end-date, --start-date, --session, "
       "--budget-tokens, or a --clear-* flag"},
      {{"update", "c1", "t1", "--prompt", "  "}, "--prompt cannot be empty"},
      {{"update", "c1", "t1", "--end-date", "2026-01-01", "--clear-end-date"},
       "--end-date and --clear-end-date are mutually exclusive"},
      {{"update", "c1", "t1", "--budget-tokens", "0", "--clear-budget-tokens"},
       "--budget-tokens and --clear-budget-tokens are mutually exclusive"},
      {{"update", "c1"}, "accepts 2 arg(s), received 1"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "tasks"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    ExpectRefused(e.Run(args), 1, "error", tc.error);
  }
  EXPECT_EQ(PlatformCalls(e), 0u);
}

}  // namespace
}  // namespace characterscli
