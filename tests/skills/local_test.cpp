// The built-in skills' records and the file, shell and ffmpeg handlers,
// run against real files, a real POSIX shell and the real ffmpeg.
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/process.h"
#include "media/media.h"
#include "skills/helpers.h"

namespace vux::skills::testing {
namespace {

namespace fp = base::filepath;

// Calls the built-in skills directly: a test takes a freshly built list, finds a skill by name and
// passes JSON arguments to its handler or its destructive check. Bad arguments are thrown and
// caught with errorOf, while failures of a file, a shell or ffmpeg come back as a result with an
// "error" field. Tests that touch files or the environment run inside a temporary workspace, so
// relative paths in arguments and messages refer to it. Several steps depend on order, above all
// building a PATH directory before PATH changes, and judging a path before the grant is made.
TEST(LocalSkills, RecordsAndSchemas) {
  // The list must outlive the references taken below, since find returns an element of it and not
  // a copy.
  std::vector<LocalSkill> all = GetLocalSkills();
  std::vector<std::string> names;
  for (const LocalSkill& s : all) names.push_back(s.Name);
  // An ordered comparison: a reordered list fails as well as a missing skill.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "run_command", "local_ffmpeg",
                                             "local_generate_image", "local_generate_video", "local_generate_music",
                                             "local_generate_audio"}));
  for (const LocalSkill& s : all) {
    // IsDestructive may be an empty callable, so code that uses it has to test it first. Just the
    // two skills that take a command line carry one.
    bool hasCheck = static_cast<bool>(s.IsDestructive);
    EXPECT_EQ(hasCheck, s.Name == "run_command" || s.Name == "local_ffmpeg") << s.Name;
    EXPECT_TRUE(static_cast<bool>(s.Handler)) << s.Name;
    EXPECT_EQ(s.Schema["type"], "object") << s.Name;
    for (const auto& [key, prop] : s.Schema["properties"].items()) {
      EXPECT_TRUE(prop.contains("description")) << s.Name << "." << key;
    }
  }
  const json::Value& img = find(all, "local_generate_image").Schema;
  EXPECT_EQ(img["required"], json::Parse(R"(["prompt", "path"])"));
  EXPECT_EQ(img["properties"]["provider"]["enum"], json::Parse(R"(["gemini", "openai"])"));
  // Compared with the media module's own list, so a model added there must show up in the schema
  // too.
  EXPECT_EQ(img["properties"]["model"]["enum"], json::Value(media::imageModels()));
  EXPECT_EQ(img["properties"]["reference_images"]["type"], "array");
  EXPECT_EQ(img["properties"]["reference_images"]["items"], json::Parse(R"({"type": "string"})"));
  EXPECT_EQ(img["properties"]["grounding"]["type"], "boolean");
  const json::Value& video = find(all, "local_generate_video").Schema;
  EXPECT_EQ(video["properties"]["duration"]["type"], "integer");
  EXPECT_EQ(video["properties"]["model"]["enum"], json::Value(media::videoModels()));
  EXPECT_EQ(find(all, "local_ffmpeg").Schema["properties"]["args"]["description"],
            "Arguments to pass to ffmpeg as an argv array, e.g. [\"-i\", \"my photo.jpg\", \"out.mp4\"]. Do not "
            "include the leading \"ffmpeg\".");

  // Built anew on every call: changing one list leaves the next alone.
  all[0].Name = "changed";
  EXPECT_EQ(GetLocalSkills()[0].Name, "read_file");
}

TEST(LocalSkills, DestructiveChecksOfTheCommandSkills) {
  std::vector<LocalSkill> all = GetLocalSkills();
  const LocalSkill& run = find(all, "run_command");
  EXPECT_TRUE(run.IsDestructive(args(R"({"command": "rm -rf /tmp/x"})")));
  EXPECT_FALSE(run.IsDestructive(args(R"({"command": "ls"})")));
  // The handler refuses this shape with "command is required", so the array's "rm" never reaches a
  // shell.
  EXPECT_FALSE(run.IsDestructive(args(R"({"command": ["rm"]})")));  // not text: ""
  EXPECT_FALSE(run.IsDestructive(json::Value()));
  const LocalSkill& ff = find(all, "local_ffmpeg");
  EXPECT_TRUE(ff.IsDestructive(args(R"({"args": ["-i", "a.mp4", "-f", "rawvideo", "/dev/sda"]})")));
  // The check also judges a plain string, although the handler accepts just an array; here the
  // redirect makes it destructive.
  EXPECT_TRUE(ff.IsDestructive(args(R"({"args": "-i a.mp4 > b"})")));
  EXPECT_FALSE(ff.IsDestructive(args(R"({"args": ["-i", "a.mp4", "b.mp4"]})")));

  // Elements that are not strings vanish without leaving a gap: 3 and null go, and three strings
  // are joined by single spaces. The space in "a b.mp4" is not quoted, so the joined text cannot
  // be split back into the arguments.
  EXPECT_EQ(joinFFmpegArgs(args(R"(["-i", 3, "a b.mp4", null, "-y"])")), "-i a b.mp4 -y");
  EXPECT_EQ(joinFFmpegArgs(args(R"("-version")")), "-version");
  EXPECT_EQ(joinFFmpegArgs(args("5")), "");
}

class Files : public WorkspaceTest {};

TEST_F(Files, ReadFile) {
  write("notes.txt", "héllo\n");
  Result r = call("read_file", args(R"({"path": "notes.txt"})"));
  // The size counts bytes, not characters: h is 1, é is 2 in UTF-8, "llo" is 3 and the newline 1,
  // which makes 7.
  EXPECT_JSON(r, args(R"({"content": "héllo\n", "path": "notes.txt", "size": 7})"));

  r = call("read_file", args(R"({"path": "missing.txt"})"));
  EXPECT_JSON(r, args(R"({"error": "open missing.txt: no such file or directory"})"));
  base::MkdirAll("adir", 0755);
  // The operation in the message differs from the missing file's: a directory fails as "read", an
  // absent path as "open".
  EXPECT_EQ(call("read_file", args(R"({"path": "adir"})"))["error"], "read adir: is a directory");

  // A missing key, a value of the wrong type and arguments that are no object at all share one
  // message, and it is thrown, not returned as a result.
  for (const char* bad : {R"({})", R"({"path": 5})", "null"}) {
    EXPECT_EQ(errorOf([&] { call("read_file", args(bad)); }), "path is required and must be a string") << bad;
  }
}

TEST_F(Files, WriteFileReplacesWholeFilesThroughARename) {
  Result r = call("write_file", args(R"({"path": "out.txt", "content": "12345"})"));
  EXPECT_JSON(r, args(R"({"success": true, "path": "out.txt", "message": "Successfully wrote 5 bytes to out.txt"})"));
  EXPECT_EQ(base::ReadFile("out.txt"), "12345");
  // Relies on the test process running with a usual umask such as 022.
  EXPECT_EQ(base::Stat("out.txt").perm(), 0644u);
  // A new file honours the umask, as a file created in place would.
  mode_t old = ::umask(077);
  // The umask belongs to the whole process and the handler runs in it, so it is put back right
  // after the call. 077 clears the group and other bits, which leaves 0600.
  call("write_file", args(R"({"path": "private.txt", "content": "p"})"));
  ::umask(old);
  EXPECT_EQ(base::Stat("private.txt").perm(), 0600u);

  // An existing file is replaced whole (a new inode), keeping its mode.
  ::chmod("out.txt", 0600);
  // Taken before the second write: truncating in place would keep this inode, a rename brings in
  // another one.
  ino_t before = base::Stat("out.txt").ino;
  r = call("write_file", args(R"({"path": "out.txt", "content": "ab"})"));
  EXPECT_EQ(r["message"], "Successfully wrote 2 bytes to out.txt");
  EXPECT_EQ(base::ReadFile("out.txt"), "ab");
  // A file created under the restored umask would have 0644, as above, so 0600 shows that the mode
  // was carried over from the old file.
  EXPECT_EQ(base::Stat("out.txt").perm(), 0600u);
  EXPECT_NE(base::Stat("out.txt").ino, before);

  // A link to an existing file is written through.
  write("target.txt", "old");
  ASSERT_EQ(::symlink("target.txt", "link.txt"), 0);
  call("write_file", args(R"({"path": "link.txt", "content": "new"})"));
  // Lstat looks at the link itself. A rename onto the link's own name would have turned it into a
  // regular file and left target.txt old.
  EXPECT_TRUE(base::Lstat("link.txt").is_symlink());
  EXPECT_EQ(base::ReadFile("target.txt"), "new");

  // Parents are not created; the failure names the path and nothing is left.
  r = call("write_file", args(R"({"path": "nodir/x.txt", "content": "x"})"));
  EXPECT_JSON(r, args(R"({"error": "open nodir/x.txt: no such file or directory"})"));
  base::MkdirAll("adir", 0755);
  EXPECT_JSON(call("write_file", args(R"({"path": "adir", "content": "x"})")),
            args(R"({"error": "open adir: is a directory"})"));
  // Looks for temporary files left by the two failed calls. The message's left.front() is
  // evaluated just on failure, when the list has an element.
  std::vector<std::string> left = fp::Glob(ws.Join(".*vux-*"));
  EXPECT_TRUE(left.empty()) << left.front();

  EXPECT_EQ(errorOf([&] { call("write_file", args(R"({"content": "x"})")); }), "path is required");
  EXPECT_EQ(errorOf([&] { call("write_file", args(R"({"path": "x", "content": 1})")); }), "content is required");
}

// The question is asked about where a path lies; a directory swapped for a
// link out of the workspace between the question and the call does not
// take the call there, and a FIFO in the workspace is refused at once.
TEST_F(Files, WhatWasJudgedIsWhatIsOpened) {
  base::MkdirAll("a", 0755);
  write("a/x.txt", "inside");
  write(outside.Join("x.txt"), "OUTSIDE");
  for (const char* skill : {"read_file", "write_file"}) {
    json::Value a = args(R"({"path": "a/x.txt", "content": "new"})");
    // Judged while "a" is still a real directory, so the answer is "inside"; access.Paths carries
    // that judgement into the grant below.
    OutsideAccess access = CheckOutsideWorkspace(skill, a, false);
    ASSERT_FALSE(access.Outside) << skill;
    base::RemoveAll("a");
    ASSERT_EQ(::symlink(outside.path().c_str(), "a"), 0);
    // The grant is not passed to the call: it applies by being alive, so it must be constructed
    // before the handler runs.
    OutsideGrant grant(false, access.Paths);
    Result r = call(skill, a);
    // The message gives the path as asked and where it really leads. EvalSymlinks is needed
    // because the temporary directory may itself be reached through a link.
    EXPECT_EQ(r["error"], "a/x.txt lies outside the workspace (" + fp::EvalSymlinks(outside.path()) +
                              "/x.txt) and that access was not approved")
        << skill << " " << r.dump();
    // Matters for write_file, which would otherwise have put "new" here.
    EXPECT_EQ(base::ReadFile(outside.Join("x.txt")), "OUTSIDE");
    // Removes just the link. The outside file has to survive for the next skill and for the
    // approved read below, and "a" becomes a real directory again so that the next check starts
    // inside.
    base::Remove("a");
    base::MkdirAll("a", 0755);
    write("a/x.txt", "inside");
  }
  // An approved path outside is reached; the grant is the question's.
  json::Value out = args(R"({"path": "a/../../)" + fp::Base(outside.path()) + R"(/x.txt"})");
  // The path climbs out by name: a/.. is the workspace, the next .. its parent, where the other
  // temporary directory is a sibling.
  OutsideAccess access = CheckOutsideWorkspace("read_file", out, false);
  ASSERT_TRUE(access.Outside);
  {
    OutsideGrant grant(false, access.Paths);
    EXPECT_EQ(call("read_file", out)["content"], "OUTSIDE");
  }

  // A plain blocking open of a FIFO without a writer waits forever, so a regression here would
  // hang the test, not fail it.
  ASSERT_EQ(::mkfifo("pipe.txt", 0644), 0);
  EXPECT_EQ(call("read_file", args(R"({"path": "pipe.txt"})"))["error"], "read pipe.txt: not a regular file");
}

// Runs commands through the run_command handler and builds search paths with a chosen set of
// programs.
class Shell : public WorkspaceTest {
 protected:
  Result run(const std::string& command) {
    return call("run_command", json::Value{{"command", command}});
  }
  // A directory for PATH holding links to the given programs only.
  std::string pathWith(std::initializer_list<const char*> programs) {
    // The counter gives each call a directory of its own, so several search paths can exist side
    // by side in one test.
    std::string dir = ws.Join("bin-" + std::to_string(++bins_));
    base::MkdirAll(dir, 0755);
    for (const char* p : programs) {
      // Looks the program up on the PATH in force now, so this has to run before a test replaces
      // PATH.
      std::string real = base::LookPath(p);
      EXPECT_EQ(::symlink(real.c_str(), (dir + "/" + p).c_str()), 0);
    }
    return dir;
  }
  int bins_ = 0;
};

TEST_F(Shell, RunCommandResults) {
  // Both streams land in one output, in the order written. The last printf adds no newline, so the
  // output ends with the directory, which shows that the command starts in the current one.
  Result r = run("echo out; echo err >&2; printf %s \"$PWD\"");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["output"], "out\nerr\n" + base::Getwd());

  // A failing command keeps what it printed before the failure.
  EXPECT_JSON(run("echo partial; exit 3"), args(R"({"output": "partial\n", "error": "exit status 3", "exit_code": 3})"));
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit status; -1
  // stands in for it.
  EXPECT_JSON(run("kill -9 $$"), args(R"({"output": "", "error": "signal: killed", "exit_code": -1})"));
  EXPECT_EQ(errorOf([&] { call("run_command", args(R"({"command": ["ls"]})")); }), "command is required");
}

TEST_F(Shell, ShellResolutionFallsBackInOrder) {
  env.Set("VUX_SHELL", "/no/such/shell");
  env.Set("SHELL", base::LookPath("bash"));
  EXPECT_EQ(resolveShell(), base::LookPath("bash"));
  // BASH_VERSION is set by bash itself, so some text here shows that the handler runs the shell
  // that was resolved.
  EXPECT_NE(run("printf %s \"$BASH_VERSION\"")["output"], "");

  env.Set("VUX_SHELL", "sh");  // a name found on the search path is taken as written
  EXPECT_EQ(resolveShell(), "sh");

  // All three directories are made first, while PATH still leads to the real sh and bash.
  std::string bashOnly = pathWith({"bash"}), both = pathWith({"sh", "bash"}), none = pathWith({});
  // VUX_SHELL would win over everything below, so it goes first; SHELL then names nothing that
  // exists, which leaves the search for sh and bash.
  env.Unset("VUX_SHELL");
  env.Set("SHELL", "no-such-shell");
  env.Set("PATH", bashOnly);  // no sh: bash, by its full path
  EXPECT_EQ(resolveShell(), bashOnly + "/bash");
  env.Set("PATH", both);
  EXPECT_EQ(resolveShell(), both + "/sh");

  env.Set("PATH", none);
  EXPECT_EQ(resolveShell(), std::nullopt);
  // Having no shell is a result, not a throw. 127 is the status shells give for a command that is
  // not found.
  EXPECT_JSON(run("echo hi"),
            args(R"j({"output": "", "error": "no shell available (set VUX_SHELL to a working shell binary)",
                      "exit_code": 127})j"));
}

class FFmpeg : public WorkspaceTest {
 protected:
  Result ffmpeg(const json::Value& a) { return call("local_ffmpeg", json::Value{{"args", a}}); }
};

TEST_F(FFmpeg, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* argsJSON;  // the whole argument object
    std::string error;
  };
  // A null counts as present, so it gets the type message and not "is required". Type names follow
  // Go's decoded JSON, where a number is float64 and an object map[string]interface {}. The index
  // counts from 0: in ["-i", 5] the 5 is args[1].
  const Case cases[] = {
      {R"({})", "args is required (array of strings)"},
      {R"({"args": "-version"})",
       "args must be a JSON array of strings, not a single string. Pass each token separately, e.g. [\"-i\", "
       "\"my photo.jpg\", \"out.mp4\"]"},
      {R"({"args": ["-i", 5]})", "args[1] must be a string, got float64"},
      {R"({"args": [true]})", "args[0] must be a string, got bool"},
      {R"({"args": null})", "args must be an array of strings, got <nil>"},
      {R"({"args": {"a": 1}})", "args must be an array of strings, got map[string]interface {}"},
      {R"({"args": 2})", "args must be an array of strings, got float64"},
      {R"({"args": []})", "args must contain at least one argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { call("local_ffmpeg", args(c.argsJSON)); }), c.error) << c.argsJSON;
  }
}

TEST_F(FFmpeg, RunsTheRealProgramWithWholeArguments) {
  Result r = ffmpeg(args(R"(["-version"])"));
  EXPECT_EQ(r["success"], true);
  EXPECT_NE(r["output"].get<std::string>().find("ffmpeg version"), std::string::npos);

  // A file name with spaces and shell characters stays one argument.
  const std::string name = "my photo; $(touch pwned).png";
  // The lavfi colour source generates the picture, so no input file is needed, and one frame is
  // enough for a PNG.
  r = ffmpeg(json::Value{"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.1", "-frames:v", "1", name});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_TRUE(base::Exists(name));
  // This file would exist if a shell had expanded the $(touch pwned) in the name.
  EXPECT_FALSE(base::Exists("pwned"));

  r = ffmpeg(args(R"(["-v", "error", "-i", "missing input.mp4", "x.mp4"])"));
  EXPECT_FALSE(r.contains("success"));
  // Just the prefix is compared, which leaves the number to ffmpeg.
  EXPECT_EQ(r["error"].get<std::string>().rfind("exit status ", 0), 0u) << r.dump();
  EXPECT_NE(r["output"].get<std::string>().find("missing input.mp4"), std::string::npos);

  // This directory is never created, so the lookup finds no program. That too is returned as a
  // result.
  env.Set("PATH", ws.Join("empty"));
  r = ffmpeg(args(R"(["-version"])"));
  EXPECT_JSON(r, args(R"({"output": "", "error": "exec: \"ffmpeg\": executable file not found in $PATH"})"));
}

TEST_F(Files, UniqueOutputNames) {
  write("out.png", "");
  write("out_1.png", "");
  write("clip", "");
  base::MkdirAll("v1.2", 0755);
  write("v1.2/take", "");
  // A check that follows links would call this name free, because the target does not exist.
  ASSERT_EQ(::symlink("/nonexistent/target", "dangling.png"), 0);
  struct Case {
    const char* requested;
    const char* chosen;
  };
  // The counter goes before the extension and rises until a name is free: out.png and out_1.png
  // are taken, so out_2.png is chosen. A free name comes back unchanged, even when its directory
  // does not exist.
  const Case cases[] = {
      {"new.png", "new.png"},   {"out.png", "out_2.png"},         {"clip", "clip_1"},
      {"v1.2/take", "v1.2/take_1"},  // the extension comes from the last element only
      {"dangling.png", "dangling_1.png"},  // a dangling link is a file too
      {"nodir/x.png", "nodir/x.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(getUniquePath(c.requested), c.chosen) << c.requested;

  // "plain" is a file, so looking below it fails with "not a directory" and not with "no such
  // file". Treating that as taken would make the search count on without end.
  write("plain", "");
  EXPECT_EQ(getUniquePath("plain/child.png"), "plain/child.png");  // cannot be inspected: the search ends
}

}  // namespace
}  // namespace vux::skills::testing
