// The destructive-command heuristic and the workspace rule, on real files:
// symbolic links out of the workspace, ".." paths, absolute paths and the
// outside-access switch.
#include <sys/stat.h>

#include "base/filepath.h"
#include "skills/helpers.h"

namespace vux::skills::testing {
namespace {

namespace fp = base::filepath;

// Checks how commands and paths are judged before a skill runs, mostly with tables of input and
// expected verdict. IsDestructive looks at the command text alone, so none of the listed commands
// is executed. The Workspace tests work with the current directory as the workspace and a second
// temp folder outside it, and create the links and files first because the path check resolves
// what is really on disk. They go from IsWithinWorkspace to CheckOutsideWorkspace, which applies
// that check to a skill's arguments, and include one real write_file call.
TEST(IsDestructive, Table) {
  struct Case {
    const char* command;
    bool destructive;
  };
  // Prefix commands such as sudo are skipped with their options before words are judged. In "sudo
  // -H -u admin -E shred secret", -H and -E stand alone, -u takes "admin" with it, and "shred"
  // decides. A ">" is enough even where no file is written, as in "ls 2>&1". The last row needs
  // runs of blanks and tabs to split words.
  const Case cases[] = {
      {"", false},
      {"ls -la", false},
      {"git status", false},
      {"/bin/rm x", false},  // words are compared whole
      {"RM -rf x", false},   // and with case
      {"echo hi > out.txt", true},
      {"echo hi>>out.txt", true},
      {"ls 2>&1", true},
      {"rm -rf build", true},
      {"sudo -u admin rm -rf build", true},
      {"sudo -H -u admin -E shred secret", true},
      {"doas -u root sudo pkexec dd if=/dev/zero of=x", true},
      {"sudo -u rm ls", false},  // "rm" is the user name, skipped with -u
      {"echo format", true},     // any word after the prefix counts
      {"find . -name x -exec rmdir {} ;", true},
      {"mkfs.ext4 /dev/loop0", true},
      {"cat /dev/sda1", true},
      {"nvme list /dev/nvme0", true},
      {"chmod -R 755 .", true},
      {"chmod 755 .", false},
      {"chown -R me .", true},
      {":(){ :|:& };:", true},
      {"pkill -f server", true},
      {"  kill\t-9   42", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDestructive(c.command), c.destructive) << c.command;
}

class Workspace : public WorkspaceTest {
 protected:
  // The temp folder may lie behind a symbolic link, while the results are link-free paths, so the
  // expectations are built from the resolved directory.
  std::string real() { return fp::EvalSymlinks(base::Getwd()); }
};

TEST_F(Workspace, PathsInsideAndOutside) {
  base::MkdirAll("sub/deeper", 0755);
  write("sub/file.txt", "x");
  std::string out = outside.path();
  write(out + "/secret.txt", "s");
  ASSERT_EQ(::symlink(out.c_str(), "escape"), 0);                  // a directory outside
  ASSERT_EQ(::symlink((out + "/secret.txt").c_str(), "leak"), 0);  // a file outside
  ASSERT_EQ(::symlink("sub", "inner"), 0);                         // a directory inside
  // The workspace folder's own name lets a path leave and come back: "sub/../../" climbs to the
  // parent, and adding this name leads inside again.
  std::string wsBase = fp::Base(real());

  struct Case {
    std::string path;
    bool within;
    std::string resolved;  // "" = not checked
  };
  // "..cache" is an ordinary name, not a step to the parent. "escape/../x.txt" would shrink to
  // "x.txt" if cleaned as text; following the link first gives the parent of the outside folder.
  // In "missing/../escape/y" the absent folder cancels out and the link is then followed. Targets
  // that do not exist yet still resolve, through the part of the path that does.
  const std::vector<Case> cases = {
      {"notes/new.txt", true, real() + "/notes/new.txt"},  // missing parents
      {".", true, real()},
      {"..cache", true, real() + "/..cache"},
      {"sub/file.txt", true, real() + "/sub/file.txt"},
      {"./sub//deeper/../file.txt", true, real() + "/sub/file.txt"},
      {"inner/file.txt", true, real() + "/sub/file.txt"},
      {real() + "/sub/new", true, real() + "/sub/new"},
      {"../x", false, fp::Dir(real()) + "/x"},
      {"sub/../../" + wsBase + "/sub/x", true, real() + "/sub/x"},
      {"sub/../../elsewhere", false, ""},
      {"escape/new.txt", false, fp::EvalSymlinks(out) + "/new.txt"},
      // The kernel follows a link before the ".." after it.
      {"escape/../x.txt", false, fp::Dir(fp::EvalSymlinks(out)) + "/x.txt"},
      {"escape/./../" + fp::Base(out) + "/secret.txt", false, fp::EvalSymlinks(out) + "/secret.txt"},
      {"inner/../sub/file.txt", true, real() + "/sub/file.txt"},
      {"inner/../../" + wsBase + "/x", true, real() + "/x"},
      {"missing/../escape/y", false, fp::EvalSymlinks(out) + "/y"},
      {"escape", false, fp::EvalSymlinks(out)},
      {"leak", false, fp::EvalSymlinks(out) + "/secret.txt"},
      {"/etc/passwd", false, "/etc/passwd"},
      {"/", false, "/"},
  };
  for (const Case& c : cases) {
    WorkspacePath w = IsWithinWorkspace(c.path);
    EXPECT_EQ(w.Within, c.within) << c.path;
    if (!c.resolved.empty()) {
      EXPECT_EQ(w.Resolved, c.resolved) << c.path;
    }
  }
  // Kept out of the table, where an empty expected path means that the result is not compared.
  WorkspacePath empty = IsWithinWorkspace("");
  EXPECT_FALSE(empty.Within);
  EXPECT_EQ(empty.Resolved, "");
}

// A dangling link judged by its nearest existing parent counts as inside;
// writing to it must then stay inside too: the link is replaced, and no file
// appears where it pointed.
TEST_F(Workspace, DanglingLinkOutOfTheWorkspaceIsNotFollowedByAWrite) {
  // This file is not created, which is what leaves the link dangling.
  std::string target = outside.Join("created-by-skill.txt");
  ASSERT_EQ(::symlink(target.c_str(), "dangling"), 0);
  EXPECT_TRUE(IsWithinWorkspace("dangling").Within);

  Result r = call("write_file", args(R"({"path": "dangling", "content": "hello"})"));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_FALSE(base::Exists(target));
  // Lstat looks at the entry itself; a call that follows links could not tell a replaced link from
  // one that still points somewhere.
  EXPECT_FALSE(base::Lstat("dangling").is_symlink());
  EXPECT_EQ(base::ReadFile("dangling"), "hello");
}

TEST_F(Workspace, WorkingDirectoryThatCannotBeRead) {
  base::MkdirAll("gone", 0755);
  ASSERT_EQ(::chdir("gone"), 0);
  // Needs the absolute path: the process now stands in "gone", so a relative "gone" would mean a
  // folder inside it.
  base::Remove(ws.Join("gone"));
  std::string err = errorOf([] { IsWithinWorkspace("x"); });
  if (err == "") GTEST_SKIP() << "this kernel still reports a removed working directory";
  // The prefix alone is compared, because the rest is the system's own error text.
  EXPECT_EQ(err.rfind("resolve cwd: ", 0), 0u) << err;
  // Here the failure is returned in Error with a further prefix, whereas IsWithinWorkspace throws.
  OutsideAccess a = CheckOutsideWorkspace("read_file", args(R"({"path": "x"})"), false);
  EXPECT_EQ(a.Error.rfind("workspace check failed: resolve cwd: ", 0), 0u) << a.Error;
}

TEST_F(Workspace, OutsideAccessRuleAndItsSwitch) {
  // envValue distinguishes a variable that is unset (nullopt) from one set to an empty string.
  struct Case {
    std::string skill;
    std::string argsJSON;
    bool flag;
    std::optional<std::string> envValue;
    bool outside;
  };
  // An empty path counts as outside for read_file, but for local_generate_music it means there is
  // no file to write. One outside entry in reference_images is enough to mark the whole call, even
  // when path is inside, and an entry that is not text, such as 3, is passed over.
  const std::vector<Case> cases = {
      {"read_file", R"({"path": "/etc/hostname"})", false, std::nullopt, true},
      {"write_file", R"({"path": "../x.txt"})", false, std::nullopt, true},
      {"read_file", R"({"path": "/etc/hostname"})", true, std::nullopt, false},
      {"read_file", R"({"path": "/etc/hostname"})", false, "1", false},
      {"read_file", R"({"path": "/etc/hostname"})", false, "true", true},  // only "1" counts
      {"read_file", R"({"path": "/etc/hostname"})", false, "", true},
      {"read_file", R"({"path": ""})", false, std::nullopt, true},  // empty: not within
      {"read_file", R"({"path": "inside.txt"})", false, std::nullopt, false},
      {"read_file", R"({"path": 7})", false, std::nullopt, false},  // not text: not judged
      {"run_command", R"({"path": "/etc/hostname"})", false, std::nullopt, false},
      // Every skill that takes a local path is judged the same way.
      {"local_generate_image", R"({"path": "/tmp/x.png"})", false, std::nullopt, true},
      {"local_generate_audio", R"({"text": "t", "path": "../talk.wav"})", false, std::nullopt, true},
      {"local_generate_video", R"({"path": "clips/a.mp4"})", false, std::nullopt, false},
      {"local_generate_music", R"({"path": ""})", false, std::nullopt, false},  // nothing to write
      {"local_generate_image", R"({"path": "a.png", "reference_images": ["in.png", "/etc/ref.png"]})", false,
       std::nullopt, true},
      {"local_generate_image", R"({"path": "a.png", "reference_images": ["in.png", 3]})", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Set or cleared in every round, so that a value from one row does not carry over into the
    // next.
    if (c.envValue) env.Set("VUX_ALLOW_OUTSIDE_WORKSPACE", *c.envValue);
    else env.Unset("VUX_ALLOW_OUTSIDE_WORKSPACE");
    OutsideAccess a = CheckOutsideWorkspace(c.skill, args(c.argsJSON), OutsideWorkspaceAllowed(c.flag));
    EXPECT_EQ(a.Outside, c.outside) << c.skill << " " << c.argsJSON << " env=" << c.envValue.value_or("(unset)");
    EXPECT_EQ(a.Error, "");
  }
  env.Unset("VUX_ALLOW_OUTSIDE_WORKSPACE");
  OutsideAccess a = CheckOutsideWorkspace("read_file", args(R"({"path": "/etc/hostname"})"), false);
  // Resolved is link-free, and /etc/hostname may be a link on some systems, so the expected path
  // is resolved too.
  EXPECT_EQ(a.Resolved, fp::EvalSymlinks("/etc/hostname"));
}

}  // namespace
}  // namespace vux::skills::testing
