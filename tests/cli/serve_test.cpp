// The serve group's environment file and hook, and the confirmation prompt,
// exercised on the program's own command tree in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "base/files.h"
#include "client/client.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {
namespace {

// Runs the env file loader, the command hooks and the confirmation prompt in the test process
// itself, so the tests share its environment, `std::cin`, `output::Stderr` and the command tree
// from `rootCmd()`. Tests that replace a stream or add a probe command put the old state back
// before their locals go away. The probes copy the output and client globals while a command runs,
// which shows what the hooks before it did. The fixture unsets its `VT_` variables after each
// test; a new name must join that list, because a leftover value would win over the file's in a
// later test.
class cli_EnvFile : public ::testing::Test {
 protected:
  // Each call writes the same `test.env`, so a second call in one test replaces the earlier text.
  std::string Write(const std::string& text) {
    std::string path = dir_.Join("test.env");
    base::WriteFile(path, text, 0600);
    return path;
  }
  void TearDown() override {
    for (const char* k : {"VT_A", "VT_B", "VT_C", "VT_D", "VT_E", "VT_F", "VT_G", "VT_H", "VT_SET", "VT_EMPTY"}) {
      unsetenv(k);
    }
  }
  base::TempDir dir_{"", "vux-envfile-*"};
};

TEST_F(cli_EnvFile, ParsesAssignmentsQuotesAndComments) {
  setenv("VT_SET", "kept", 1);
  setenv("VT_EMPTY", "", 1);
  std::string path = Write(
      "# comment\n"
      "\n"
      "export VT_A = one\r\n"
      "VT_B=\"two # not a comment\"\n"
      "VT_C=three # a comment\n"
      "VT_D=four#five\n"
      "VT_E='six\n"
      "VT_F=\"\"\n"
      "VT_SET=overridden\n"
      "VT_EMPTY=filled\n"
      "VT_A=second\n"
      "  VT_G='a \"b\"'  \n");
  // Seven are counted, `VT_A` to `VT_G`: `VT_SET` and `VT_EMPTY` exist beforehand, and the second
  // `VT_A` finds the first one already set.
  EXPECT_EQ(loadEnvFile(path), 7);
  EXPECT_STREQ(std::getenv("VT_A"), "one");
  EXPECT_STREQ(std::getenv("VT_B"), "two # not a comment");
  EXPECT_STREQ(std::getenv("VT_C"), "three");
  // A `#` opens a comment in an unquoted value only after white space, so this one stays while the
  // one after `three ` is cut.
  EXPECT_STREQ(std::getenv("VT_D"), "four#five");
  // A quote without its partner is kept as part of the value.
  EXPECT_STREQ(std::getenv("VT_E"), "'six");
  // A null pointer would not match `""`, so this also proves that the variable was set.
  EXPECT_STREQ(std::getenv("VT_F"), "");
  EXPECT_STREQ(std::getenv("VT_G"), "a \"b\"");
  EXPECT_STREQ(std::getenv("VT_SET"), "kept");
  // Set but empty still counts as set, so `filled` is not used.
  EXPECT_STREQ(std::getenv("VT_EMPTY"), "");
}

TEST_F(cli_EnvFile, TrimsUnicodeWhiteSpace) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2003 em space, U+0085
  // next line: white space like any other around lines, keys and values.
  std::string path = Write(
      "\u3000# an indented comment\n"
      "\u00a0\u3000\n"
      "\u00a0VT_A\u2003=\u2003seven\u00a0\n"
      "VT_B=\u3000'quoted \u00a0'\u3000\n"
      "VT_C=eight\u00a0 # comment\n"
      "\xc2\x85" "export VT_D=nine\xc2\x85\n");
  // The comment and the line of white space alone add nothing. In the last line the literal is
  // split before `export` because the hex escape would otherwise take in its `e`.
  EXPECT_EQ(loadEnvFile(path), 4);
  EXPECT_STREQ(std::getenv("VT_A"), "seven");
  // Only the space outside the quotes is trimmed.
  EXPECT_STREQ(std::getenv("VT_B"), "quoted \u00a0");
  EXPECT_STREQ(std::getenv("VT_C"), "eight");
  EXPECT_STREQ(std::getenv("VT_D"), "nine");
}

TEST_F(cli_EnvFile, ErrorsNameTheLine) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"# c\n\nVT_H=1\n=x\n", ":4: expected KEY=VALUE"},
      {"VT_H\n", ":1: expected KEY=VALUE"},
      {"x=" + std::string((1 << 20) + 10, 'a') + "\n", "token too long"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.text);
    try {
      loadEnvFile(path);
      ADD_FAILURE() << c.want;
    } catch (const std::exception& e) {
      std::string got = e.what();
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
  try {
    loadEnvFile(dir_.Join("missing.env"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "open " + dir_.Join("missing.env") + ": no such file or directory");
  }
  try {
    // A directory can be opened and fails only when read, hence `read` rather than `open` in the
    // message.
    loadEnvFile(dir_.path());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "read " + dir_.path() + ": is a directory");
  }
}

TEST_F(cli_EnvFile, ServeHookReplacesTheRootHook) {
  std::string path = Write("# only comments\n");
  cli::Command& root = rootCmd();
  cli::Command* serve = root.FindChild("serve");
  ASSERT_NE(serve, nullptr);
  // Both start at values the checks below reject, so a probe that never ran fails the test.
  bool pretty = true;
  std::string header = "unset";
  auto probe = std::make_unique<cli::Command>("probe", "test probe");
  probe->run = [&](cli::Command&, const std::vector<std::string>&) {
    pretty = output::Pretty;
    header = client::CLICommand;
  };
  // The tree takes ownership; the raw pointer is kept to remove the probe, whose lambda refers to
  // locals of this test.
  cli::Command* added = &serve->AddCommand(std::move(probe));
  // Through the root hook this would turn `output::Pretty` on, so the probe seeing false means
  // that hook was skipped.
  setenv("VUX_PRETTY", "1", 1);
  setenv("VUX_NO_UPDATE_CHECK", "1", 1);
  std::ostringstream err;
  output::Stderr = &err;
  root.Execute({"serve", "probe", "--env-file", path});
  output::Stderr = &std::cerr;
  EXPECT_FALSE(pretty) << "the root pre-run hook did not run";
  EXPECT_EQ(header, "");
  EXPECT_EQ(err.str(), "loaded 0 variable(s) from " + path + "\n");

  try {
    root.Execute({"serve", "probe", "--env-file", Write("bad line\n")});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "--env-file: " + dir_.Join("test.env") + ":1: expected KEY=VALUE");
  }
  serve->RemoveCommand(added);
  unsetenv("VUX_PRETTY");
}

TEST(cli_RootHook, ModesAndCommandPath) {
  cli::Command& root = rootCmd();
  cli::Command* media = root.FindChild("media");
  ASSERT_NE(media, nullptr);
  bool pretty = false, notify = false;
  auto probe = std::make_unique<cli::Command>("probe <file>", "test probe");
  probe->run = [&](cli::Command&, const std::vector<std::string>&) {
    pretty = output::Pretty;
    notify = output::NotifyEnabled;
  };
  cli::Command* added = &media->AddCommand(std::move(probe));
  setenv("VUX_NO_UPDATE_CHECK", "1", 1);
  struct Case {
    std::vector<std::string> args;
    const char* prettyEnv;
    const char* notifyEnv;
    bool pretty, notify;
  };
  // Only the exact value `1` switches a mode on, not `true` or `yes`, and a flag given as false
  // does not undo it.
  const Case cases[] = {
      {{"media", "probe", "in.mp4"}, nullptr, nullptr, false, false},
      {{"media", "probe", "in.mp4"}, "true", "yes", false, false},
      {{"media", "probe", "in.mp4"}, "1", "1", true, true},
      {{"media", "probe", "--pretty=false", "--notify=false", "in.mp4"}, "1", "1", true, true},
      // Flag values stay set in this process, so this case comes last.
      {{"media", "probe", "in.mp4", "--pretty", "--notify"}, nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    // Null means unset; both variables are settled for each case so that none inherits the
    // previous one's.
    if (c.prettyEnv) setenv("VUX_PRETTY", c.prettyEnv, 1); else unsetenv("VUX_PRETTY");
    if (c.notifyEnv) setenv("VUX_NOTIFY", c.notifyEnv, 1); else unsetenv("VUX_NOTIFY");
    root.Execute(c.args);
    EXPECT_EQ(pretty, c.pretty) << ::testing::PrintToString(c.args);
    EXPECT_EQ(notify, c.notify) << ::testing::PrintToString(c.args);
    EXPECT_EQ(client::CLICommand, "media probe") << "arguments are not part of the path";
  }
  unsetenv("VUX_PRETTY");
  unsetenv("VUX_NOTIFY");
  media->RemoveCommand(added);
}

TEST(cli_Confirm, AcceptsOnlyYAndYes) {
  struct Case {
    std::string input;
    bool want;
  };
  // Surrounding space is ignored, but case matters for the full word: `Y` passes and `YES` does
  // not. The empty string stands for input that ends without a line, which counts as no.
  const Case cases[] = {{"y\n", true},   {"Y\n", true},  {"yes\n", true}, {"  yes  \n", true}, {"YES\n", false},
                        {"Yes\n", false}, {"n\n", false}, {"\n", false},   {"", false},          {"yess\n", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    // `in` lives for one round only, so the old buffer must go back before it is destroyed.
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    std::cin.clear();
    std::ostringstream err;
    output::Stderr = &err;
    bool got = confirm(false, "Delete the key?");
    output::Stderr = &std::cerr;
    std::cin.rdbuf(old);
    std::cin.clear();
    EXPECT_EQ(got, c.want) << c.input;
    // The prompt appears exactly once, even for `yess`: an unknown answer is a no and is not asked
    // again.
    EXPECT_EQ(err.str(), "Delete the key? [y/N]: ");
  }
  std::ostringstream err;
  output::Stderr = &err;
  EXPECT_TRUE(confirm(true, "Delete?"));
  output::Stderr = &std::cerr;
  EXPECT_EQ(err.str(), "") << "--yes asks nothing";
}

}  // namespace
}  // namespace vux::cmd
