// Custom skills: manifest validation, loading from a real skills directory,
// the disabled list, placeholders, and runs of real programs and a real
// shell with time-outs and output caps.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/filepath.h"
#include "base/text.h"
#include "skills/helpers.h"

namespace vux::skills::testing {
namespace {

namespace fp = base::filepath;
using Clock = std::chrono::steady_clock;

// Parsing is kept apart from validation: a manifest missing a name or description still unmarshals
// here, and the rules apply once Validate() runs. The tests build on that split. validationError()
// joins both steps to check messages, Custom::skill() joins them to get a record that can run, and
// a few tests use a record built by hand to see what Execute() does when validation was skipped.
CustomSkill manifest(std::string_view text) { return unmarshalManifest(text); }

// Returns the text of whatever was thrown, by the parser or by Validate(), and "" when neither
// threw. A typing slip in a test's JSON therefore shows up as an unexpected parse message, not as
// a valid manifest.
std::string validationError(std::string_view text) {
  try {
    manifest(text).Validate();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CustomSkillValidation, RulesInOrder) {
  // Puts the given fields behind a valid name, description and schema, so that the field under
  // test decides the outcome. The text before them ends in a comma, so an empty argument would
  // give malformed JSON.
  auto with = [](const std::string& fields) {
    return R"({"name": "my_tool", "description": "d", "input_schema": {"type": "object"}, )" + fields + "}";
  };
  const std::string run = R"("run": ["echo"])";
  // The pattern allows one leading letter plus at most 63 more characters, 64 in total. name65 is
  // 1 + 64 and just too long; name64 is 1 + 63 and the longest name accepted.
  const std::string name65 = "a" + std::string(64, 'b');
  const std::string name64 = "a" + std::string(63, 'b');
  struct Case {
    std::string json;
    std::string error;  // "" = valid
  };
  // Early rows leave out later fields on purpose: "Ab" has no description or schema, yet the name
  // error must come first, so swapping two checks breaks a row. Blank text counts as absent: the
  // description " \t" is reported as missing, and a shell of three spaces gives shell=false. The
  // numeric rows sit on both sides of each limit, such as 300 and 301 seconds.
  const std::vector<Case> cases = {
      {R"({"name": "a", "description": "d", "input_schema": {"type": "object"}, "run": ["x"]})",
       "invalid name \"a\": must match ^[a-z][a-z0-9_]{1,63}$"},
      {R"({"name": "Ab", "run": ["x"]})", "invalid name \"Ab\": must match ^[a-z][a-z0-9_]{1,63}$"},
      {R"({"name": "a-b", "run": ["x"]})", "invalid name \"a-b\": must match ^[a-z][a-z0-9_]{1,63}$"},
      {R"({"name": "1ab", "run": ["x"]})", "invalid name \"1ab\": must match ^[a-z][a-z0-9_]{1,63}$"},
      {R"({"name": ")" + name65 + R"("})", "invalid name \"" + name65 + "\": must match ^[a-z][a-z0-9_]{1,63}$"},
      {R"({"name": "ab", "description": "d", "input_schema": {"type": "object"}, "run": ["x"]})", ""},
      {R"({"name": ")" + name64 + R"(", "description": "d", "input_schema": {"type": "object"}, "run": ["x"]})", ""},
      {R"({"name": "read_file", "run": ["x"]})", "name \"read_file\" is reserved by a built-in skill"},
      {R"({"name": "dataset_query", "run": ["x"]})", "name \"dataset_query\" is reserved by a built-in skill"},
      {R"({"name": "my_tool", "description": " \t", "run": ["x"]})", "description is required"},
      {R"({"name": "my_tool", "description": "d", "run": ["x"]})", "input_schema is required"},
      {R"({"name": "my_tool", "description": "d", "input_schema": null, "run": ["x"]})", "input_schema is required"},
      {R"({"name": "my_tool", "description": "d", "input_schema": {}, "run": ["x"]})",
       "input_schema.type must be \"object\", got \"\""},
      {R"({"name": "my_tool", "description": "d", "input_schema": {"type": "array"}, "run": ["x"]})",
       "input_schema.type must be \"object\", got \"array\""},
      {with(R"("run": ["x"], "shell": "echo")"), "exactly one of `run` or `shell` is required (got run=true, shell=true)"},
      {with(R"("timeout_seconds": 1)"), "exactly one of `run` or `shell` is required (got run=false, shell=false)"},
      {with(R"("shell": "   ")"), "exactly one of `run` or `shell` is required (got run=false, shell=false)"},
      {with(R"("run": [" "])"), "run[0] (the executable) cannot be empty"},
      {with(run + R"(, "timeout_seconds": 300)"), ""},
      {with(run + R"(, "timeout_seconds": 301)"), "timeout_seconds must be between 0 and 300"},
      {with(run + R"(, "timeout_seconds": -1)"), "timeout_seconds must be between 0 and 300"},
      {with(run + R"(, "max_output_bytes": 1048576)"), ""},
      {with(run + R"(, "max_output_bytes": 1048577)"), "max_output_bytes must be between 0 and 1048576"},
      {with(run + R"(, "max_output_bytes": -5)"), "max_output_bytes must be between 0 and 1048576"},
  };
  for (const Case& c : cases) EXPECT_EQ(validationError(c.json), c.error) << c.json;
}

// A shell script gets its declared arguments as environment variables, so a
// declared name must not be able to replace what the shell or the loader
// reads.
TEST(CustomSkillValidation, ShellFormRefusesNamesTheShellOrLoaderReads) {
  // Declares a single property with the given name in a shell-form manifest, so the property name
  // is the one thing that varies between calls.
  auto shellWith = [](const std::string& prop) {
    return R"({"name": "my_tool", "description": "d", "shell": "echo", "input_schema": {"type": "object",
              "properties": {")" +
           prop + R"(": {"type": "string"}}}})";
  };
  for (const char* name : {"PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "BASH_ENV", "ENV", "IFS", "SHELLOPTS",
                           "PS4", "ZDOTDIR", "GCONV_PATH"}) {
    EXPECT_EQ(validationError(shellWith(name)),
              "input_schema property \"" + std::string(name) +
                  "\" would replace an environment variable that the shell or the program loader reads; choose "
                  "another name")
        << name;
  }
  // Near misses that must stay usable: the match is case-sensitive, so "path" passes, and "LDX"
  // shows that starting with LD is not enough without the underscore. "my-arg" passes too,
  // although a script cannot read it as $my-arg, which the shell takes as $my followed by "-arg".
  for (const char* name : {"path", "folder", "LDX", "my-arg"}) EXPECT_EQ(validationError(shellWith(name)), "") << name;
  // The argument-vector form passes nothing through the environment.
  EXPECT_EQ(validationError(R"({"name": "my_tool", "description": "d", "run": ["echo", "{{PATH}}"],
                                "input_schema": {"type": "object", "properties": {"PATH": {"type": "string"}}}})"),
            "");
}

TEST(CustomSkillManifest, ReadingAndDefaults) {
  // The upper-case "NAME" key must still fill Name, and the unknown "extra" key must be ignored
  // instead of failing the parse.
  CustomSkill s = manifest(R"({"NAME": "disk_usage", "description": "Show disk usage", "extra": [1],
                               "input_schema": {"type": "object", "properties": {"folder": {"type": "string"}}},
                               "run": ["du", "-sh", "{{folder}}"], "timeout_seconds": 20})");
  EXPECT_EQ(s.Name, "disk_usage");
  EXPECT_EQ(s.Run, (std::vector<std::string>{"du", "-sh", "{{folder}}"}));
  EXPECT_EQ(s.effectiveTimeout(), std::chrono::seconds(20));
  EXPECT_EQ(s.effectiveMaxOutput(), 65536);
  // Absent limits fall back to 30 seconds and 65536 bytes, each on its own: setting the output cap
  // leaves the default time-out in place. These manifests have no name, which works because
  // Validate() is not called.
  EXPECT_EQ(manifest(R"({"max_output_bytes": 10})").effectiveTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(manifest(R"({"max_output_bytes": 10})").effectiveMaxOutput(), 10);

  // Wrong types fail while parsing, before any rule is checked: a string where a list belongs, a
  // fraction for whole seconds, or a top level that is not an object.
  for (const char* bad : {R"({"run": "echo"})", R"({"timeout_seconds": 2.5})", R"({"input_schema": "object"})",
                          R"({"name": 3})", "[1]", "not json"}) {
    EXPECT_THROW(manifest(bad), Error) << bad;
  }
}

TEST(Placeholders, ExpansionTable) {
  json::Value a = args(R"({"msg": "a b", "n": 3, "f": 2.5, "t": true, "nul": null, "obj": {"b": 1, "a": "<x>"},
                          "list": [1, "two"]})");
  struct Case {
    const char* text;
    const char* expanded;
  };
  // Strings go in without quotes, while objects and lists become compact JSON with sorted keys and
  // with < and > escaped. A null and a missing argument both expand to nothing. Text whose braces
  // hold no proper name, such as {{1x}} or {{ bad-name }}, is left as it stands, and so is an
  // unclosed {{ at the end.
  const Case cases[] = {
      {"plain", "plain"},
      {"{{msg}}", "a b"},
      {"{{ msg }}", "a b"},
      {"{{\tmsg\n}}", "a b"},
      {"[{{n}}|{{f}}|{{t}}]", "[3|2.5|true]"},
      {"{{nul}}{{missing}}", ""},
      {"{{obj}}", R"({"a":"\u003cx\u003e","b":1})"},
      {"{{list}}", R"([1,"two"])"},
      {"{{ bad-name }} {{1x}} {msg}", "{{ bad-name }} {{1x}} {msg}"},
      {"{{msg}}{{n}}{{", "a b3{{"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandTemplate(c.text, a), c.expanded) << c.text;
  // A call without arguments passes a null value, which must act like an empty object: the
  // placeholder vanishes and the text around it stays.
  EXPECT_EQ(expandTemplate("x{{msg}}", json::Value()), "x");
}

// Fixture for tests that run programs or read a skills directory. skill() and exec() cover the run
// path, while put() and valid() write manifests below skillsDir() for the loader to find.
class Custom : public WorkspaceTest {
 protected:
  // Declares msg, n and nul as properties, which decides what a shell script can see, since
  // undeclared arguments are not exported. Validating here makes a mistake in the fields throw
  // before anything runs.
  CustomSkill skill(const std::string& fields) {
    CustomSkill s = manifest(R"({"name": "t_skill", "description": "d",
                                 "input_schema": {"type": "object", "properties": {"msg": {}, "n": {}, "nul": {}}}, )" +
                             fields + "}");
    s.Validate();
    return s;
  }
  Result exec(const CustomSkill& s, const json::Value& a = json::Value(), const Context& ctx = Context::Background()) {
    return s.Execute(ctx, a);
  }
  std::string skillsDir() { return ws.Join(".skills"); }
  // Creates the directory on first use, so a test that calls no put() can still check how a
  // missing directory is treated.
  void put(const std::string& file, const std::string& text) {
    base::MkdirAll(skillsDir(), 0755);
    write(skillsDir() + "/" + file, text);
  }
  // Makes a manifest that passes validation for a given tool name. The file name is chosen
  // separately in put(), which lets tests give the two different sort orders.
  std::string valid(const std::string& name, const std::string& extra = R"("run": ["echo", "hi"])") {
    return R"({"name": ")" + name + R"(", "description": "about )" + name +
           R"(", "input_schema": {"type": "object"}, )" + extra + "}";
  }
};

TEST_F(Custom, ArgvFormGetsWholeWordsWithoutAShell) {
  // printf repeats its format for each remaining argument, so every word prints on a line of its
  // own between < and >. A placeholder that expands to nothing must still be passed as an empty
  // argument; if it were dropped, the last <> line would be missing.
  CustomSkill s = skill(R"("run": ["printf", "<%s>\\n", "{{ msg }}", "{{n}}", "{{missing}}"])");
  Result r = exec(s, args(R"({"msg": "a b; $(touch pwned) `id` 'q' \"d\" *"})"));
  EXPECT_JSON(r, json::Value({{"stdout", "<a b; $(touch pwned) `id` 'q' \"d\" *>\n<>\n<>\n"},
                              {"truncated", false},
                              {"exit_code", 0}}));
  // A shell would have run $(touch pwned) and left this file behind, so its absence shows that the
  // argument reached printf untouched.
  EXPECT_FALSE(base::Exists("pwned"));
  EXPECT_EQ(exec(s, args(R"({"msg": "x", "n": 3})"))["stdout"], "<x>\n<3>\n<>\n");

  // The program is looked up on the search path; a missing one is a start failure.
  Result missing = exec(skill(R"("run": ["no-such-program-xyz", "a"])"));
  // A program that cannot be started gives an ordinary result with exit code 1, not an exception.
  // Compare SetUpFailuresFailTheCall, where the call itself throws.
  EXPECT_EQ(missing["exit_code"], 1);
  EXPECT_EQ(missing["stdout"], "");
  EXPECT_EQ(missing["error"], "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST_F(Custom, ShellFormGetsDeclaredArgumentsAsEnvironmentOnly) {
  CustomSkill s = skill(R"("shell": "printf '[%s][%s][%s][%s][%s]' \"$msg\" \"$n\" \"$nul\" \"${other-unset}\" '{{msg}}'")");
  // The custom raw-string delimiter is needed because the JSON contains )" after "pwned", which
  // would end a plain R"( literal early.
  Result r = exec(s, args(R"j({"msg": "hi $(touch pwned)", "n": 3, "nul": null, "other": "x"})j"));
  // A null argument arrives as the text "null", unlike in a template, where it expands to nothing.
  // "other" was passed but not declared, so ${other-unset} falls back to "unset". {{msg}} stays
  // literal because the script text is not expanded before it runs. The value of $msg is not
  // evaluated again, so its $(touch pwned) stays plain text.
  EXPECT_EQ(r["stdout"], "[hi $(touch pwned)][3][null][unset][{{msg}}]");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_FALSE(base::Exists("pwned"));

  // Names the shell reads never reach it, even from a record that skipped
  // validation.
  CustomSkill raw;
  // Filled in by hand rather than through skill(), since Validate() would refuse the PATH property
  // and the filter in envFromArgs() would go untested.
  raw.Name = "raw";
  raw.Shell = "printf '%s' \"$PATH\"";
  raw.InputSchema = std::map<std::string, json::Value>{{"properties", args(R"({"PATH": {}, "LD_PRELOAD": {}, "ok": {}})")}};
  // Of the four arguments, PATH and LD_PRELOAD are declared but filtered, and msg is not declared,
  // which leaves ok=1.
  EXPECT_EQ(envFromArgs(raw, args(R"({"PATH": "/evil", "LD_PRELOAD": "/evil.so", "ok": "1", "msg": "x"})")),
            std::vector<std::string>{"ok=1"});
  EXPECT_EQ(exec(raw, args(R"({"PATH": "/evil"})"))["stdout"], base::Getenv("PATH"));
}

TEST_F(Custom, ExitStatusesAndSignals) {
  // A non-zero exit is a result, not an exception: the output written before it is kept, and the
  // status appears both as a number and in the error text.
  Result r = exec(skill(R"("shell": "echo before; exit 3")"));
  EXPECT_JSON(r, args(R"({"stdout": "before\n", "truncated": false, "exit_code": 3, "error": "exit status 3"})"));
  // The shell kills itself with $$. A process ended by a signal has no exit status of its own, so
  // the code is -1 and the error names the signal.
  r = exec(skill(R"("shell": "kill -9 $$")"));
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["error"], "signal: killed");

  // A cancelled call kills the run: a failure ended by a signal.
  Context ctx = Context::Background().WithCancel();
  // The lambda holds its own copy of ctx, so copies must share their cancel state. Were they
  // independent, the run below would last the full 20 seconds and miss the 5-second bound.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  r = exec(skill(R"("run": ["sleep", "20"])"), json::Value(), ctx);
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // whole process.
  canceller.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // Cancelling is reported like any other kill, with -1. An expired deadline gives 124 instead, so
  // callers can tell the two apart.
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["error"], "signal: killed");
}

TEST_F(Custom, TimeOutKillsTheWholeProcessGroup) {
  // The shell leaves a grandchild that holds the output pipe open.
  CustomSkill s = skill(R"("timeout_seconds": 1, "shell": "sleep 30 & echo $! > child.pid; echo started; wait")");
  auto t0 = Clock::now();
  Result r = exec(s);
  auto took = Clock::now() - t0;
  // Output written before the time-out is kept, and 124 marks the time-out even though the process
  // was in fact killed.
  EXPECT_JSON(r, args(R"({"stdout": "started\n", "truncated": false, "exit_code": 124, "error": "timed out after 1s"})"));
  EXPECT_LT(took, std::chrono::seconds(4));
  // The lower bound shows that the run really waited for its one second and did not end early for
  // some other reason. It leaves 100 ms of slack for timing.
  EXPECT_GE(took, std::chrono::milliseconds(900));

  pid_t child = static_cast<pid_t>(std::stol(base::ReadFile("child.pid")));
  bool gone = false;
  // Signal 0 delivers nothing and just tests whether the process exists. A killed process stays
  // visible until it is reaped, which may happen a moment after Execute() returns, so the loop
  // allows up to 100 × 20 ms, or 2 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the grandchild " << child << " outlived the time-out";

  // The shell itself is done, but the grandchild keeps the pipe: the run
  // still ends at the time-out.
  t0 = Clock::now();
  // Without a wait the shell exits at once, but the background sleep has inherited its output
  // pipe, so the reader sees no end of file. Waiting for the shell alone would miss this; the run
  // must stop at its limit and report 124 although the shell had finished.
  r = exec(skill(R"("timeout_seconds": 1, "shell": "sleep 30 & echo bye")"));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(r["exit_code"], 124);
  EXPECT_EQ(r["stdout"], "bye\n");
}

TEST_F(Custom, EarlierDeadlineOfTheCallerNamesTheSkillsTimeOut) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto t0 = Clock::now();
  Result r = exec(skill(R"("run": ["sleep", "20"])"), json::Value(), ctx);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(r["exit_code"], 124);
  // The caller's 300 ms deadline ended the run, yet the message gives the skill's own limit, here
  // the default of 30 seconds. The next check shows how longer limits are written: 300 seconds
  // becomes 5m0s.
  EXPECT_EQ(r["error"], "timed out after 30s");
  EXPECT_EQ(exec(skill(R"("run": ["sleep", "20"], "timeout_seconds": 300)"), json::Value(),
                 Context::Background().WithTimeout(std::chrono::milliseconds(100)))["error"],
            "timed out after 5m0s");
}

TEST_F(Custom, OutputIsCappedAndStillDrained) {
  // 70,000 bytes against the default cap.
  Result r = exec(skill(R"("run": ["head", "-c", "70000", "/dev/zero"])"));
  // The last 4,464 of the 70,000 bytes are dropped. Losing output is not a failure, so the exit
  // code stays 0 and the truncated flag is the sign of it.
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 65536u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["exit_code"], 0);

  // A flood far past a small cap runs to its end instead of blocking on a
  // full pipe; both streams count.
  auto t0 = Clock::now();
  // "err" and its newline take 4 of the 10 bytes, so 6 of the x characters fit and "done" is lost.
  // Error output shares both the cap and the stdout field. Reading must go on past the cap, or
  // head would block on a full pipe until the 20-second limit.
  r = exec(skill(R"("max_output_bytes": 10, "timeout_seconds": 20,
                    "shell": "echo err >&2; head -c 20000000 /dev/zero | tr '\\0' x; echo done")"));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
  EXPECT_JSON(r, args(R"({"stdout": "err\nxxxxxx", "truncated": true, "exit_code": 0})"));

  // Five bytes against a cap of five: the flag is set when something was dropped, not when the cap
  // is merely reached.
  r = exec(skill(R"("run": ["printf", "exact"], "max_output_bytes": 5)"));
  EXPECT_EQ(r["stdout"], "exact");
  EXPECT_EQ(r["truncated"], false);
}

TEST_F(Custom, SetUpFailuresFailTheCall) {
  // Validate() would refuse this record, so it goes straight to Execute(), which throws because
  // there is nothing to start.
  CustomSkill neither;
  neither.Name = "odd";
  EXPECT_EQ(errorOf([&] { exec(neither); }), "custom skill \"odd\" has neither run nor shell");
  // Both shell variables are removed and PATH is pointed away from the system directories, so the
  // search for a shell finds nothing. The failure is thrown instead of being reported as an exit
  // code.
  env.Unset("VUX_SHELL");
  env.Unset("SHELL");
  env.Set("PATH", ws.Join("empty"));
  EXPECT_EQ(errorOf([&] { exec(skill(R"("shell": "echo hi")")); }),
            "no shell available (set VUX_SHELL to a working shell binary)");
}

TEST_F(Custom, DestructiveCheckOfACall) {
  struct Case {
    std::string fields;
    std::string argsJSON;
    bool destructive;
  };
  // The check reads the call after expansion, so the same "ls {{msg}}" changes its answer with the
  // argument. It also flags "x > y" in the argv form, where no shell would act on the redirect. In
  // the sudo row, rm is the value of -u and hence a user name; the command is ls, so the answer is
  // false.
  const std::vector<Case> cases = {
      {R"("shell": "rm -rf \"$msg\"")", "null", true},
      {R"("shell": "ls {{msg}}")", R"({"msg": "> /etc/passwd"})", true},  // placeholders expanded for the check
      {R"("shell": "ls {{msg}}")", R"({"msg": "docs"})", false},
      {R"("run": ["rm", "{{msg}}"])", "null", true},
      {R"("run": ["echo", "{{msg}}"])", R"({"msg": "hi"})", false},
      {R"("run": ["echo", "{{msg}}"])", R"({"msg": "x > y"})", true},
      {R"("run": ["sudo", "-u", "{{msg}}", "ls"])", R"({"msg": "rm"})", false},
  };
  for (const Case& c : cases) {
    CustomSkill s = skill(c.fields);
    EXPECT_EQ(s.IsDestructiveCall(args(c.argsJSON)), c.destructive) << c.fields << " " << c.argsJSON;
    // The wrapped skill must give the same answer as the record, since callers that hold a
    // LocalSkill see just the wrapper.
    EXPECT_EQ(s.AsLocalSkill().IsDestructive(args(c.argsJSON)), c.destructive) << c.fields;
  }
  CustomSkill none;
  EXPECT_FALSE(none.IsDestructiveCall(json::Value()));
}

TEST_F(Custom, AsLocalSkillRunsThroughTheHandler) {
  CustomSkill s = skill(R"("run": ["echo", "{{msg}}"])");
  LocalSkill l = s.AsLocalSkill();
  EXPECT_EQ(l.Name, "t_skill");
  EXPECT_EQ(l.Description, "d");
  EXPECT_JSON(l.Schema, args(R"({"type": "object", "properties": {"msg": {}, "n": {}, "nul": {}}})"));
  // The null client shows that a custom skill runs without the platform.
  EXPECT_EQ(l.Handler(Context::Background(), nullptr, args(R"({"msg": "via handler"})"))["stdout"], "via handler\n");
}

TEST_F(Custom, LoadingTheDirectory) {
  EXPECT_TRUE(LoadCustomSkills(skillsDir()).Skills.empty());  // missing: nothing, no problem
  EXPECT_TRUE(LoadCustomSkills(skillsDir()).Problems.empty());

  // The names are picked so that file order and tool order differ: zz.json holds "alpha" and
  // a.json holds "b_tool". The upper-case .JSON extension must count too.
  put("Weather.JSON", valid("weather"));
  put("a.json", valid("b_tool"));
  put(".hidden.json", valid("hidden"));
  put("notes.txt", valid("notes"));
  // A directory that ends in .json must be skipped silently, like the hidden file and the .txt
  // file, and not be reported as a problem.
  base::MkdirAll(skillsDir() + "/x.json", 0755);
  put("broken.json", "{not json");
  put("invalid.json", R"({"name": "inv", "input_schema": {"type": "object"}, "run": ["x"]})");
  put("wrongtype.json", R"({"name": "wt", "run": "echo"})");
  put("zz.json", valid("alpha"));
  // Blank lines and lines starting with # are ignored and the spaces around a name are trimmed.
  // b_tool is therefore disabled, while "#alpha" is a comment and alpha stays enabled.
  write(skillsDir() + "/.disabled", "# comment\n\n   b_tool  \n#alpha\n");

  LoadedSkills l = LoadCustomSkills(skillsDir());
  std::vector<std::string> names;
  for (const CustomSkill& s : l.Skills) names.push_back(s.Name + (s.Disabled ? "(off)" : ""));
  // Skills come back sorted by tool name. A disabled one is still loaded, with its flag set, so
  // that a listing can show it.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "b_tool(off)", "weather"}));
  EXPECT_EQ(l.Skills[1].Path, skillsDir() + "/a.json");
  ASSERT_EQ(l.Problems.size(), 3u);
  // rfind with start position 0 tests for a prefix, so the parser's exact wording after it may
  // change. Problems follow the file names, and one bad file does not stop the others from
  // loading.
  EXPECT_EQ(l.Problems[0].rfind(skillsDir() + "/broken.json: parse JSON: invalid character", 0), 0u) << l.Problems[0];
  EXPECT_EQ(l.Problems[1], skillsDir() + "/invalid.json: description is required");
  EXPECT_EQ(l.Problems[2].rfind(skillsDir() + "/wrongtype.json: parse JSON: json: cannot unmarshal string", 0), 0u)
      << l.Problems[2];

  // A skills "directory" that is a file is the single problem.
  write(ws.Join("afile"), "");
  LoadedSkills f = LoadCustomSkills(ws.Join("afile"));
  EXPECT_TRUE(f.Skills.empty());
  ASSERT_EQ(f.Problems.size(), 1u);
  EXPECT_EQ(f.Problems[0].rfind("read skills dir " + ws.Join("afile") + ": ", 0), 0u) << f.Problems[0];
}

TEST_F(Custom, DisabledListIsRewrittenOnlyWhenItChanges) {
  // SetDisabled() takes no directory and works on CustomSkillsDir(). The checks below look in
  // skillsDir(), so they mean nothing unless the two agree.
  EXPECT_EQ(CustomSkillsDir(), skillsDir());
  std::string list = disabledListPath(skillsDir());

  // Enabling what is not disabled writes nothing, not even the directory.
  SetDisabled("my_tool", false);
  EXPECT_FALSE(base::Exists(skillsDir()));

  SetDisabled("zeta", true);  // creates the directory and the list
  SetDisabled("my_tool", true);
  SetDisabled("Alpha", true);
  // The list is kept in byte order, which puts the capital in "Alpha" before the lower-case names,
  // whatever order they were added in.
  EXPECT_EQ(base::ReadFile(list), "Alpha\nmy_tool\nzeta\n");
  EXPECT_EQ(base::Stat(list).perm(), 0644u);
  EXPECT_TRUE(base::IsDir(skillsDir()));

  // Hand edits survive a request that changes nothing.
  write(list, "# keep me\n\n  my_tool  \nzeta\n");
  // Replacing a file by rename gives it a new inode, so an unchanged number proves that the file
  // was not rewritten, even with identical text.
  ino_t ino = base::Stat(list).ino;
  SetDisabled("my_tool", true);
  EXPECT_EQ(base::ReadFile(list), "# keep me\n\n  my_tool  \nzeta\n");
  EXPECT_EQ(base::Stat(list).ino, ino);

  // A change rewrites the whole file through a rename (comments dropped).
  SetDisabled("zeta", false);
  EXPECT_EQ(base::ReadFile(list), "my_tool\n");
  EXPECT_NE(base::Stat(list).ino, ino);
  SetDisabled("my_tool", false);
  // Enabling the last name leaves an empty list file behind instead of deleting it.
  EXPECT_EQ(base::ReadFile(list), "");
  EXPECT_TRUE(fp::Glob(skillsDir() + "/.*vux-*").empty());

  // An unreadable list fails the change.
  base::Remove(list);
  // The file has to be removed first, since a directory cannot be created over it. A read error
  // must stop the change, because treating the list as empty would lose the names it held.
  base::MkdirAll(list, 0755);
  EXPECT_EQ(errorOf([] { SetDisabled("x", true); }), "read " + list + ": is a directory");
}

TEST_F(Custom, AllSkillsBuiltInFirstThenEnabledCustomOnesOnce) {
  // Two manifests claim tool_a, and the one from the earlier file name, one.json, wins. The loser
  // is dropped without adding a problem.
  put("one.json", valid("tool_a", R"("run": ["echo", "first"])"));
  put("two.json", valid("tool_a", R"("run": ["echo", "second"])"));
  put("three.json", valid("tool_b"));
  put("four.json", valid("tool_c"));
  put("bad.json", "[]");
  write(skillsDir() + "/.disabled", "tool_c\n");

  SkillSet all = GetAllSkills();
  std::vector<std::string> names;
  for (const LocalSkill& s : all.Skills) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "run_command", "local_ffmpeg",
                                             "local_generate_image", "local_generate_video", "local_generate_music",
                                             "local_generate_audio", "tool_a", "tool_b"}));
  ASSERT_EQ(all.Problems.size(), 1u);
  EXPECT_EQ(all.Problems[0].rfind(skillsDir() + "/bad.json: parse JSON: ", 0), 0u);
  // Index 8 is the first place after the eight built-in skills. Running it shows which tool_a was
  // kept, which the list of names cannot.
  EXPECT_EQ(all.Skills[8].Handler(Context::Background(), nullptr, json::Value())["stdout"], "first\n");

  // Without either variable there is no directory to read. That comes back as a problem beside an
  // empty list, so the caller does not have to catch anything.
  env.Unset("VUX_SKILLS_DIR");
  env.Unset("HOME");
  SkillSet homeless = LoadCustomSkillsAsLocal();
  EXPECT_TRUE(homeless.Skills.empty());
  EXPECT_EQ(homeless.Problems, std::vector<std::string>{"locate home dir: $HOME is not defined"});
  env.Set("HOME", ws.path());
  EXPECT_EQ(CustomSkillsDir(), ws.Join(".vux/skills"));
}

}  // namespace
}  // namespace vux::skills::testing
