/*
 * Exercises the configuration file and the settings resolved from it against a temporary directory
 * that stands in for the user's config home. Cases write a file through Save or by hand, then
 * compare what Load, Encode or Resolve makes of it. The environment and the token hook are shared
 * by the whole process, so the fixture resets them around each test. Two tests fork children, one
 * to save without root's privileges and one to have two savers race a reader.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/osenv.h"

namespace vux::config {
namespace {

using base::Getenv;

class configTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are captured before anything is changed. LookupEnv gives an optional, which keeps
    // a variable that was unset apart from one that was set but empty, and TearDown restores that
    // difference.
    saved_ = {{"XDG_CONFIG_HOME", base::LookupEnv("XDG_CONFIG_HOME")},
              {"HOME", base::LookupEnv("HOME")},
              {"VUX_BASE_URL", base::LookupEnv("VUX_BASE_URL")},
              {"VUX_TOKEN", base::LookupEnv("VUX_TOKEN")}};
    base::Setenv("XDG_CONFIG_HOME", dir_.path());
    base::Unsetenv("VUX_BASE_URL");
    base::Unsetenv("VUX_TOKEN");
    // A hook left installed would supply tokens to tests that expect none.
    SetTokenFallback(nullptr);
  }
  void TearDown() override {
    SetTokenFallback(nullptr);
    for (auto& [k, v] : saved_) {
      if (v) base::Setenv(k, *v);
      else base::Unsetenv(k);
    }
  }

  std::string vuxDir() const { return dir_.path() + "/vux"; }
  std::string file() const { return vuxDir() + "/config.toml"; }

  // Names in the vux directory other than config.toml.
  std::vector<std::string> strayFiles() const {
    // Used to show that saving leaves no temporary file behind. The iterator throws if the
    // directory does not exist, so call this after something has created it.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(vuxDir())) {
      if (e.path().filename() != "config.toml") out.push_back(e.path().filename());
    }
    return out;
  }

  base::TempDir dir_{"vux-config-test-*"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(configTest, PathFollowsXDGThenHome) {
  EXPECT_EQ(Path(), dir_.path() + "/vux/config.toml");
  base::Unsetenv("XDG_CONFIG_HOME");
  base::Setenv("HOME", "/home/someone");
  EXPECT_EQ(Path(), "/home/someone/.config/vux/config.toml");
  // An empty XDG_CONFIG_HOME is treated like an unset one, so the path still comes from HOME.
  base::Setenv("XDG_CONFIG_HOME", "");
  EXPECT_EQ(Path(), "/home/someone/.config/vux/config.toml");
  base::Unsetenv("HOME");
  try {
    Path();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("resolve config dir: ", 0), 0u) << e.what();
  }
}

TEST_F(configTest, LayoutIsExact) {
  File full;
  full.Default = {"https://api.test/", "local", "pat_1", "a@b.c", "acc.tok.en", 1700000000,
                  "gem\"ini", "open\\ai"};
  EXPECT_EQ(Encode(full),
            "[default]\n"
            "  base_url = \"https://api.test/\"\n"
            "  build_env = \"local\"\n"
            "  token = \"pat_1\"\n"
            "  email = \"a@b.c\"\n"
            "  access_token = \"acc.tok.en\"\n"
            "  access_token_expires_at = 1700000000\n"
            "  gemini_api_key = \"gem\\\"ini\"\n"
            "  openai_api_key = \"open\\\\ai\"\n");
  // Empty e-mail and token keep their lines; the optional keys vanish.
  File minimal;
  minimal.Default.BaseURL = "u";
  EXPECT_EQ(Encode(minimal),
            "[default]\n"
            "  base_url = \"u\"\n"
            "  token = \"\"\n"
            "  email = \"\"\n");
}

TEST_F(configTest, SaveLoadRoundTripWithPrivateModes) {
  File f;
  // Picks values that are easy to lose in a text format: a negative expiry, a newline, a control
  // byte and a two-byte UTF-8 character.
  f.Default = {"https://x", "prod", "t", "e@x", "a", -5, "g", "o\n\x01\xc3\xa9"};
  Save(f);
  EXPECT_EQ(Load(), f);
  EXPECT_EQ(base::Stat(file()).perm(), 0600u);
  // Bytes that are no UTF-8 would make the file unreadable: they are saved as
  // U+FFFD.
  File odd;
  // The literal is split because a hex escape takes every hex digit after it, so an unsplit \xffb
  // would swallow the b.
  odd.Default.Token = "a\xff" "b";
  Save(odd);
  EXPECT_EQ(Load().Default.Token, "a\xef\xbf\xbd" "b");
  Save(f);
  EXPECT_EQ(base::Stat(vuxDir()).perm(), 0700u);
  EXPECT_TRUE(strayFiles().empty());
  // An existing directory keeps its mode.
  ::chmod(vuxDir().c_str(), 0750);
  Save(f);
  EXPECT_EQ(base::Stat(vuxDir()).perm(), 0750u);
}

TEST_F(configTest, LoadMissingUnknownAndBroken) {
  EXPECT_EQ(Load(), File{});
  EXPECT_FALSE(base::Exists(vuxDir())) << "loading must not create anything";

  base::MkdirAll(vuxDir(), 0700);
  // Covers what a person may type but Save does not write: a comment, a single-quoted string, an
  // unknown key and an unknown table. Loading must skip the unknown parts and keep the rest.
  base::WriteFile(file(),
                  "# hand-edited\n[default]\nbase_url = 'lit'\nnew_key = 3\n"
                  "access_token_expires_at = 42\n[other]\nx = 1\n",
                  0600);
  File f = Load();
  EXPECT_EQ(f.Default.BaseURL, "lit");
  EXPECT_EQ(f.Default.AccessTokenExpiresAt, 42);

  // Broken syntax and keys of the wrong type are parse errors.
  for (const char* text : {"[default]\nbase_url = \"unterminated\n", "[default]\ntoken = 5\n",
                           "[default]\naccess_token_expires_at = \"soon\"\n", "default = 1\n"}) {
    base::WriteFile(file(), text, 0600);
    try {
      Load();
      ADD_FAILURE() << "expected a parse error for " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("parse config " + file() + ": toml: line ", 0), 0u)
          << e.what();
    }
  }
  // Resolve fails the same way.
  EXPECT_THROW(Resolve("", ""), Error);
}

// One row of the precedence table: the inputs from flag, environment, file and hook, then the
// expected result. Null and "" differ in several fields, so an empty variable or an empty hook
// answer can be told from an absent one.
struct ResolveCase {
  const char* name;
  const char* tokenFlag;
  const char* baseFlag;
  const char* envBase;  // nullptr = unset
  const char* envToken;
  bool writeFile;
  const char* fileBuildEnv;  // nullptr = this build's
  const char* fileToken;
  const char* hookToken;  // nullptr = no hook
  const char* wantBase;   // nullptr = the built-in default
  const char* wantToken;
};

TEST_F(configTest, ResolvePrecedence) {
  const ResolveCase cases[] = {
      {"nothing at all", "", "", nullptr, nullptr, false, nullptr, "", nullptr, nullptr, ""},
      {"flags win", "flagtok", "http://flag", "http://env", "envtok", true, nullptr, "filetok",
       "hooktok", "http://flag", "flagtok"},
      {"environment next", "", "", "http://env", "envtok", true, nullptr, "filetok", "hooktok",
       "http://env", "envtok"},
      {"empty environment counts as unset", "", "", "", "", true, nullptr, "filetok", "hooktok",
       "http://file", "filetok"},
      {"file of this build", "", "", nullptr, nullptr, true, nullptr, "filetok", "hooktok",
       "http://file", "filetok"},
      {"file of another build gives no base URL but its token", "", "", nullptr, nullptr, true,
       "other-env", "filetok", nullptr, nullptr, "filetok"},
      {"file without build_env gives no base URL", "", "", nullptr, nullptr, true, "", "filetok",
       nullptr, nullptr, "filetok"},
      {"hook after an empty file token", "", "", nullptr, nullptr, true, nullptr, "", "hooktok",
       "http://file", "hooktok"},
      {"hook may give nothing", "", "", nullptr, nullptr, false, nullptr, "", "", nullptr, ""},
      {"values are not trimmed", " tok ", "http://x/// ", nullptr, nullptr, false, nullptr, "",
       nullptr, "http://x/// ", " tok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one fixture, so the previous row's file has to go first. This also lets the check
    // at the end of the loop prove that Resolve created nothing.
    base::RemoveAll(vuxDir());
    if (c.envBase) base::Setenv("VUX_BASE_URL", c.envBase);
    else base::Unsetenv("VUX_BASE_URL");
    if (c.envToken) base::Setenv("VUX_TOKEN", c.envToken);
    else base::Unsetenv("VUX_TOKEN");
    if (c.writeFile) {
      File f;
      f.Default.BaseURL = "http://file";
      // A base URL from the file counts only if its build_env equals this build's, so null selects
      // the matching value, while "" and "other-env" give files whose URL is ignored.
      f.Default.BuildEnv = c.fileBuildEnv ? c.fileBuildEnv : std::string(BuildEnv());
      f.Default.Token = c.fileToken;
      Save(f);
    }
    int hookCalls = 0;
    if (c.hookToken) {
      std::string t = c.hookToken;
      SetTokenFallback([t, &hookCalls] {
        hookCalls++;
        return t;
      });
    } else {
      SetTokenFallback(nullptr);
    }
    Settings s = Resolve(c.tokenFlag, c.baseFlag);
    EXPECT_EQ(s.BaseURL, c.wantBase ? std::string(c.wantBase) : std::string(DefaultBaseURL()));
    EXPECT_EQ(s.Token, c.wantToken);
    if (!c.writeFile) {
      EXPECT_FALSE(base::Exists(vuxDir())) << "resolving must not create a file";
    }
  }
}

TEST_F(configTest, ResolvePassesHookErrors) {
  SetTokenFallback([]() -> std::string { throw Error("keyring: boom"); });
  try {
    Resolve("", "");
    FAIL() << "expected the hook's error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "keyring: boom");
  }
  // The hook is not asked when a token is found earlier.
  EXPECT_EQ(Resolve("t", "").Token, "t");
}

// Runs f in a child process; returns its exit status and what it wrote.
std::pair<int, std::string> inChild(const std::function<std::string()>& f, bool dropRoot) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int code = 0;
    // Root ignores permission bits, so the child has to give up its privileges for a read-only
    // directory to matter. The group goes first, since after setuid the process may no longer
    // change it.
    if (dropRoot && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      out = "setuid failed";
      code = 3;
    } else {
      // An exception must not leave the child, or it would unwind into a copy of the test runner.
      // Its text goes through the pipe with status 1.
      try {
        out = f();
      } catch (const std::exception& e) {
        out = e.what();
        code = 1;
      }
    }
    if (write(fds[1], out.data(), out.size()) < 0) code = 4;
    // _exit runs no destructors or exit handlers, so the child cannot delete the temporary
    // directory that the parent still uses.
    _exit(code);
  }
  // Without closing its own write end the parent would never see end of file. It also reads before
  // waiting, so a child blocked on a full pipe can finish.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(configTest, SaveIntoReadOnlyDirectoryFailsCleanly) {
  File old;
  old.Default.BaseURL = "old";
  Save(old);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(vuxDir().c_str(), 0555);
  ::chmod(file().c_str(), 0644);  // readable for the unprivileged child
  auto [code, text] = inChild(
      [] {
        File f;
        f.Default.BaseURL = "new";
        Save(f);
        return std::string("saved");
      },
      /*dropRoot=*/true);
  ::chmod(vuxDir().c_str(), 0700);
  // Status 1 means that Save threw; 3 would mean that dropping root failed, and 0 that the save
  // went through.
  ASSERT_EQ(code, 1) << text;
  EXPECT_EQ(text.rfind("create temp: ", 0), 0u) << text;
  EXPECT_NE(text.find("permission denied"), std::string::npos) << text;
  EXPECT_EQ(Load(), old);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(configTest, SaveWhenTheDirectoryIsAFile) {
  base::WriteFile(vuxDir(), "not a dir", 0600);
  try {
    Save(File{});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create config dir: ", 0), 0u) << e.what();
  }
}

TEST_F(configTest, ConcurrentSaversNeverLeaveAMixedFile) {
  File a, b;
  // The two contents differ greatly in length, about 3000 bytes of token against 500 of access
  // token, so a partly overwritten file would equal neither.
  a.Default = {"https://a.example/with/a/long/path", "local", std::string(3000, 'a'), "a@a", "",
               0, "", ""};
  b.Default = {"https://b", "other", "b", "b@b", std::string(500, 'B'), 99, "gk", "ok"};
  // A complete file must exist before the first Load, which would otherwise return an empty File
  // and count as bad.
  Save(a);
  std::vector<pid_t> kids;
  for (const File* f : {&a, &b}) {
    pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      try {
        for (int i = 0; i < 1000; i++) Save(*f);
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    kids.push_back(pid);
  }
  int reads = 0, bad = 0;
  std::vector<int> status(kids.size(), -1);
  // Keeps reading while the savers run and ends when both are reaped. A status of -1 marks a child
  // not yet collected, since waitpid with WNOHANG leaves it untouched while the child is running.
  for (size_t done = 0; done < kids.size();) {
    File got = Load();
    reads++;
    if (!(got == a) && !(got == b)) bad++;
    for (size_t i = 0; i < kids.size(); i++) {
      if (status[i] == -1 && waitpid(kids[i], &status[i], WNOHANG) == kids[i]) done++;
    }
  }
  for (int st : status) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a saver failed";
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  File last = Load();
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(strayFiles().empty());
}

}  // namespace
}  // namespace vux::config
