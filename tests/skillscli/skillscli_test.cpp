// vux skills … run as a user runs it: the real executable, a private HOME
// and real manifests in ~/.vux/skills (or $VUX_SKILLS_DIR).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"

namespace vux::testsupport {
namespace {

// Starts the executable anew for each command and checks what a user sees: exit code, the two
// output streams and the files on disk. Nothing is kept in memory between commands, so a manifest
// or a disabled list written by one step is read from disk by the next. A manifest that cannot be
// used costs a listing one line on stderr and leaves the exit code at 0. A command that fails
// prints nothing on stdout and a JSON envelope on stderr.
class SkillsCli : public ::testing::Test {
 protected:
  // Just the path is set. The directory is left uncreated because some tests check how commands
  // behave without it, or that they do not create it.
  void SetUp() override { dir = box.Home() + "/.vux/skills"; }

  // Takes the words after "skills"; env holds variables for this one run.
  BlackBoxResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    BlackBoxOptions o;
    o.env = std::move(env);
    args.insert(args.begin(), "skills");
    return box.Run(args, o);
  }
  void put(const std::string& file, const std::string& text) {
    base::MkdirAll(dir, 0755);
    base::WriteFile(dir + "/" + file, text, 0644);
  }
  // extra is pasted in before the closing brace, so it must begin with a comma, and name goes in
  // without escaping.
  static std::string manifest(const std::string& name, const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "description": "about )" + name +
           R"(", "input_schema": {"type": "object"}, "run": ["echo"])" + extra + "}";
  }
  // The names and kinds of a list, "name:kind[:off]".
  static std::vector<std::string> rows(const BlackBoxResult& r) {
    std::vector<std::string> out;
    for (const json::Value& row : json::Parse(r.out)) {
      out.push_back(row["name"].get<std::string>() + ":" + row["kind"].get<std::string>() +
                    (row["disabled"].get<bool>() ? ":off" : ""));
    }
    return out;
  }
  // The envelope's error text of a failed run with exit code 1.
  static std::string failure(const BlackBoxResult& r) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The whole of stderr must be one JSON document; a stray line beside the envelope makes the
    // parse fail.
    json::Value env = json::Parse(r.err);
    EXPECT_EQ(env["category"], "error");
    return env["error"].get<std::string>();
  }

  BlackBox box;
  std::string dir;
};

// In the order the command prints them. Tests copy this list and append custom skills, which come
// after the built-ins.
const std::vector<std::string> kBuiltins = {
    "read_file:builtin",          "write_file:builtin",           "run_command:builtin",
    "local_ffmpeg:builtin",       "local_generate_image:builtin", "local_generate_video:builtin",
    "local_generate_music:builtin", "local_generate_audio:builtin"};

TEST_F(SkillsCli, ListWithoutASkillsDirectory) {
  BlackBoxResult r = run({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A missing directory is no problem worth a line: it counts as having no custom skills.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows(r), kBuiltins);
  json::Value first = json::Parse(r.out)[0];
  // Marshal sorts the keys, so this checks the content and not the printed order. A built-in has
  // no "path", unlike a custom skill.
  EXPECT_EQ(json::Marshal(first),
            R"({"description":"Read the contents of a local file.","disabled":false,"kind":"builtin","name":"read_file"})");
  // Eight characters: bracket, newline, two spaces, brace, newline and the first two spaces of the
  // next indent.
  EXPECT_EQ(r.out.substr(0, 8), "[\n  {\n  ");  // the print form
  // list ignores surplus words, while validate, enable and disable insist on exactly one argument.
  EXPECT_EQ(rows(run({"list", "extra", "words"})), kBuiltins);

  // Without a home directory there is no skills directory to read: nothing
  // is printed.
  EXPECT_EQ(failure(run({"list"}, {{"HOME", ""}})), "locate home dir: $HOME is not defined");
  EXPECT_EQ(failure(run({"disable", "x"}, {{"HOME", ""}})), "locate home dir: $HOME is not defined");
}

TEST_F(SkillsCli, ListWithValidDisabledAndBrokenManifests) {
  put("weather.json", manifest("weather"));
  put("old.json", manifest("old_tool"));
  put("broken.json", R"({"name": "broken", "run": ["x"]})");
  // One name per line, and it is the name inside the manifest, old_tool, not that of the file
  // old.json.
  put(".disabled", "old_tool\n");

  BlackBoxResult r = run({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> want = kBuiltins;
  want.push_back("weather:custom");
  EXPECT_EQ(rows(r), want);
  // Compared whole, so the disabled skill is shown to be left out silently while the broken one is
  // reported.
  EXPECT_EQ(r.err, "vux: " + dir + "/broken.json: description is required\n");
  json::Value last = json::Parse(r.out).back();
  EXPECT_EQ(last["path"], dir + "/weather.json");
  EXPECT_EQ(last["description"], "about weather");

  r = run({"list", "--all"});
  want = kBuiltins;
  // The disabled skill takes its sorted place before weather and is not moved to the end. The
  // broken manifest gets no row even with --all.
  want.push_back("old_tool:custom:off");
  want.push_back("weather:custom");
  EXPECT_EQ(rows(r), want);
  EXPECT_EQ(r.err.rfind("vux: ", 0), 0u);

  // $VUX_SKILLS_DIR moves the whole thing.
  std::string other = box.Home() + "/elsewhere";
  base::MkdirAll(other, 0755);
  base::WriteFile(other + "/x.json", manifest("moved"), 0644);
  r = run({"list"}, {{"VUX_SKILLS_DIR", other}});
  // The variable replaces the default folder and does not add to it: neither weather nor the
  // complaint about broken.json appears.
  want = kBuiltins;
  want.push_back("moved:custom");
  EXPECT_EQ(rows(r), want);
  EXPECT_EQ(r.err, "");
}

// Entries that are not regular files, and a manifest past the size limit,
// are problem lines naming them; none of them blocks, streams without end
// or is read past the limit.
TEST_F(SkillsCli, FolderEntriesThatAreNotRegularFilesAreProblems) {
  put("weather.json", manifest("weather"));
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.json").c_str()), 0);
  // The padding alone is 1 << 20 = 1048576 bytes, so the JSON around it takes the file past the
  // limit. The manifest is otherwise valid, which leaves size as the one reason to refuse it.
  put("big.json", manifest("big_tool", ", \"pad\": \"" + std::string(1 << 20, 'x') + "\""));
  ASSERT_EQ(::mkfifo((dir + "/.disabled").c_str(), 0644), 0);

  BlackBoxOptions o;
  // Turns a hang into a timed_out result, which is checked before anything else so that the
  // message names the cause.
  o.timeout = std::chrono::seconds(20);
  BlackBoxResult r = box.Run({"skills", "list"}, o);
  ASSERT_FALSE(r.timed_out) << "skills list blocked";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> want = kBuiltins;
  want.push_back("weather:custom");
  EXPECT_EQ(rows(r), want);
  // The lines are sorted by file name, not by creation. The unreadable .disabled adds no line and
  // hides no skill: weather is still listed.
  EXPECT_EQ(r.err, "vux: " + dir + "/big.json: read: read " + dir + "/big.json: larger than 1048576 bytes\n" +
                       "vux: " + dir + "/fifo.json: read: read " + dir + "/fifo.json: not a regular file\n" +
                       "vux: " + dir + "/zero.json: read: read " + dir + "/zero.json: not a regular file\n");
  // 200 * 1024 kB is 200 MiB. Reading /dev/zero to its end would grow far past that.
  EXPECT_LT(r.max_rss_kb, 200 * 1024);

  // The disabled list is a FIFO too: changing it fails at once.
  r = box.Run({"skills", "disable", "weather"}, o);
  ASSERT_FALSE(r.timed_out) << "skills disable blocked";
  // The current names have to be read before a new list can be written, so the command stops at
  // the FIFO.
  EXPECT_EQ(failure(r), "read " + dir + "/.disabled: not a regular file");

  // validate refuses them by name, at once.
  for (const std::string& p : {dir + "/fifo.json", dir + "/zero.json", std::string("/dev/zero")}) {
    // A path named by the user is a failure with exit code 1, where the same entry found in the
    // folder was just a line on stderr. The path appears twice because the command and the file
    // reader each add it.
    r = box.Run({"skills", "validate", p}, o);
    ASSERT_FALSE(r.timed_out) << p;
    EXPECT_EQ(failure(r), "read " + p + ": read " + p + ": not a regular file");
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << p;
  }
  r = box.Run({"skills", "validate", dir + "/big.json"}, o);
  EXPECT_EQ(failure(r), "read " + dir + "/big.json: read " + dir + "/big.json: larger than 1048576 bytes");
}

TEST_F(SkillsCli, Validate) {
  std::string path = box.Home() + "/m.json";
  base::WriteFile(path, manifest("disk_usage", R"(, "max_output_bytes": 1000)"), 0644);
  BlackBoxResult r = run({"validate", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as text, so key order and indentation count here. The manifest sets no timeout, which
  // is shown as 0.
  EXPECT_EQ(r.out, "{\n  \"valid\": true,\n  \"name\": \"disk_usage\",\n  \"path\": \"" + path +
                       "\",\n  \"timeout_seconds\": 0,\n  \"max_output_bytes\": 1000\n}\n");
  EXPECT_FALSE(base::Exists(dir));  // nothing is installed

  base::WriteFile(path, "not json", 0644);
  // Just the start is fixed; the rest depends on the offending character.
  EXPECT_EQ(failure(run({"validate", path})).rfind("parse: invalid character", 0), 0u);
  // Valid in every other respect, so the name alone is what gets refused.
  base::WriteFile(path, manifest("run_command"), 0644);
  EXPECT_EQ(failure(run({"validate", path})), "invalid: name \"run_command\" is reserved by a built-in skill");
  // Property names of the schema become environment variables of the command, so this one would
  // change where the shell finds its programs.
  base::WriteFile(path,
                  R"({"name": "sh_tool", "description": "d", "shell": "echo \"$PATH\"",
                      "input_schema": {"type": "object", "properties": {"PATH": {"type": "string"}}}})",
                  0644);
  EXPECT_EQ(failure(run({"validate", path})),
            "invalid: input_schema property \"PATH\" would replace an environment variable that the shell or the "
            "program loader reads; choose another name");
  EXPECT_EQ(failure(run({"validate", "missing.json"})),
            "read missing.json: open missing.json: no such file or directory");
  // The count is checked before a file is opened: neither "a" nor "b" exists, yet the message is
  // about the number.
  EXPECT_EQ(failure(run({"validate", "a", "b"})), "accepts 1 arg(s), received 2");
  EXPECT_EQ(failure(run({"validate"})), "accepts 1 arg(s), received 0");
}

TEST_F(SkillsCli, DisableAndEnable) {
  std::string list = dir + "/.disabled";
  BlackBoxResult r = run({"enable", "my_tool"});  // not disabled: nothing written
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"my_tool\",\n  \"disabled\": false\n}\n");
  EXPECT_FALSE(base::Exists(list));

  // The name is trimmed before it is stored and reported. No manifest is called my_tool yet, so
  // unknown names can be disabled.
  r = run({"disable", "  my_tool \t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"my_tool\",\n  \"disabled\": true\n}\n");
  // The skills directory did not exist until now; disable creates it along with the list.
  EXPECT_EQ(base::ReadFile(list), "my_tool\n");
  EXPECT_EQ(base::Stat(list).perm(), 0644u);
  run({"disable", "another"});
  // Kept sorted, not in the order of the commands.
  EXPECT_EQ(base::ReadFile(list), "another\nmy_tool\n");

  EXPECT_EQ(failure(run({"disable", "read_file"})), "\"read_file\" is a built-in skill and can't be disabled");
  // Trimming comes before the check for emptiness, so a blank name is refused like an empty one.
  EXPECT_EQ(failure(run({"disable", " "})), "skill name required");
  EXPECT_EQ(failure(run({"enable", ""})), "skill name required");
  EXPECT_EQ(failure(run({"enable"})), "accepts 1 arg(s), received 0");
  EXPECT_EQ(failure(run({"disable", "a", "b"})), "accepts 1 arg(s), received 2");
  // None of the refused commands above touched the list.
  EXPECT_EQ(base::ReadFile(list), "another\nmy_tool\n");

  put("t.json", manifest("my_tool"));
  // The name was disabled before its manifest existed and the entry still applies: 8 built-ins and
  // nothing else. Once it is enabled below, the count is 9.
  EXPECT_EQ(json::Parse(run({"list"}).out).size(), 8u);
  run({"enable", "my_tool"});
  run({"enable", "another"});
  // Removing the last name leaves an empty file and does not delete it.
  EXPECT_EQ(base::ReadFile(list), "");
  EXPECT_EQ(json::Parse(run({"list"}).out).size(), 9u);
}

TEST_F(SkillsCli, Help) {
  BlackBoxResult r = run({"--help"});
  ASSERT_EQ(r.exit_code, 0);
  // Fragments, not the whole text, so the wording around them can change freely.
  for (const char* part : {"~/.vux/skills/<name>.json", "$VUX_SKILLS_DIR", "read_file, write_file, run_command",
                           "same approval prompts", "Manifest format:"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  // The variable is set to show that the help text does not fill in the folder in use.
  r = run({"disable", "--help"}, {{"VUX_SKILLS_DIR", "/somewhere"}});
  EXPECT_NE(r.out.find("~/.vux/skills/.disabled"), std::string::npos);  // the default location, always
  EXPECT_NE(run({"list", "--help"}).out.find("--all"), std::string::npos);
}

}  // namespace
}  // namespace vux::testsupport
