// The root built for one run: only the command the first word names, or the
// whole tree. Whatever part is built, what a user sees of it is what the
// whole tree shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "support/blackbox.h"

namespace vux::cmd {
namespace {

// The help of every command under c, one after the other.
std::string subtreeHelp(cli::Command& c) {
  std::string out = c.CommandPath() + "\n" + c.HelpText();
  for (cli::Command* sub : c.Commands()) out += subtreeHelp(*sub);
  return out;
}

std::vector<std::string> names(const cli::Command& c) {
  std::vector<std::string> out;
  for (const cli::Command* sub : c.Commands()) out.push_back(sub->Name());
  return out;
}

// The root's own commands of the whole tree (help and completion join it only
// when it runs).
std::vector<cli::Command*> programCommands() {
  std::vector<cli::Command*> out;
  for (cli::Command* c : rootCmd().Commands()) {
    if (c->Name() != "help" && c->Name() != "completion") out.push_back(c);
  }
  return out;
}

TEST(RootFor, EachCommandAloneIsTheSameAsInTheWholeTree) {
  std::vector<cli::Command*> all = programCommands();
  ASSERT_GT(all.size(), 10u);
  for (cli::Command* whole : all) {
    SCOPED_TRACE(whole->Name());
    std::unique_ptr<cli::Command> part = rootFor({whole->Name(), "--help"});
    if (whole->Name() == "__commands") {
      // It lists the tree, so it always gets the whole of it.
      EXPECT_EQ(part->Commands().size(), all.size());
      continue;
    }
    ASSERT_EQ(names(*part), std::vector<std::string>{whole->Name()});
    EXPECT_EQ(subtreeHelp(*part->Commands()[0]), subtreeHelp(*whole));
  }
}

TEST(RootFor, EverythingElseSeesTheWholeTree) {
  size_t all = programCommands().size();
  std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"help", "whoami"},
      {"completion", "bash"},
      {"__complete", "wh"},
      {"whoam"},             // mistyped: the suggestions come from every command
      {"WHOAMI"},            // names are matched exactly
      {"--pretty", "whoami"},  // a flag first: the first word is not a command
      {"-v", "whoami"},
      {"--version", "--help"},
      {"__commands"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(rootFor(args)->Commands().size(), all);
  }
  for (const char* flag : {"--version", "-v"}) {
    std::unique_ptr<cli::Command> bare = rootFor({flag});
    EXPECT_TRUE(bare->Commands().empty()) << flag;
    EXPECT_EQ(bare->version, rootCmd().version);
  }
}

// Through the program: a command's help asked of the command itself (only it
// is built) and through the help command (the whole tree) is the same text.
TEST(RootFor, HelpOfACommandIsTheSameEitherWay) {
  testsupport::BlackBox box;
  for (cli::Command* c : programCommands()) {
    if (c->hidden) continue;
    SCOPED_TRACE(c->Name());
    testsupport::BlackBoxResult own = box.Run({c->Name(), "--help"});
    testsupport::BlackBoxResult viaHelp = box.Run({"help", c->Name()});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    ASSERT_EQ(viaHelp.exit_code, 0) << viaHelp.err;
    EXPECT_NE(own.out, "");
    EXPECT_EQ(own.out, viaHelp.out);
  }
}

}  // namespace
}  // namespace vux::cmd
