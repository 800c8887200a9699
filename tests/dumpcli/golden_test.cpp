// The dump of the current command tree against a golden file.
//
// When the tree changes on purpose, regenerate the file with
//   VUX_UPDATE_GOLDEN=1 ctest --test-dir <build> -R dumpcli
// and review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "cmd/cmd.h"
#include "cmd/commands_dump.h"
#include "support/blackbox.h"

namespace vux::cmd {
namespace {

std::string goldenPath() {
  const char* src = std::getenv("VUX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/dumpcli/golden/commands.json";
}

bool regenerate() {
  const char* v = std::getenv("VUX_UPDATE_GOLDEN");
  return v && std::string(v) == "1";
}

// The tree as the program registers it.
std::string inProcessDump() {
  cli::Command& root = rootCmd();
  return json::Pretty(CommandInventory{buildInventory(root)});
}

TEST(GoldenDump, InProcessTreeMatchesGolden) {
  std::string dump = inProcessDump();
  if (regenerate()) base::WriteFile(goldenPath(), dump, 0644);
  EXPECT_EQ(dump, base::ReadFile(goldenPath()));
}

TEST(GoldenDump, MatchesTheCurrentTree) {
  testsupport::BlackBox box;
  testsupport::BlackBoxResult r = box.Run({"__commands"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, base::ReadFile(goldenPath()));

  // What the golden file must always show, whatever else changes.
  json::Value v = json::Parse(r.out);
  for (const auto& c : v["commands"]) {
    std::string path = c["path"].get<std::string>();
    SCOPED_TRACE(path);
    EXPECT_NE(path, "__commands");
    EXPECT_NE(path, "help");
    for (const char* f : {"help", "pretty", "token", "base-url", "notify"}) {
      EXPECT_NE(std::find(c["flags"].begin(), c["flags"].end(), f), c["flags"].end()) << f;
    }
    if (c.contains("shorthands")) {
      EXPECT_FALSE(c["shorthands"].empty());
    }
  }
  // Positional arguments are refused.
  EXPECT_NE(box.Run({"__commands", "extra"}).exit_code, 0);
}

}  // namespace
}  // namespace vux::cmd
