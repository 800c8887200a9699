// Removing a tree as root in folders that sandbox users may rename in: only
// the folder that was looked at goes, whatever holds its name by then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "pyexecsvc/users.h"

namespace vux::pyexecsvc {
namespace {

std::pair<dev_t, ino_t> KeyOfPath(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

TEST(RemoveTree, RemovesTheFolderLookedAtWithEverythingInIt) {
  base::TempDir top("vux-sweep-*");
  std::filesystem::path deep = std::filesystem::path(top.path()) / "run";
  for (int i = 0; i < kMaxFolderDepth + 5; i++) deep /= "d";  // deeper than the walk holds open
  std::filesystem::create_directories(deep);
  base::WriteFile((deep / "f").string(), "x", 0600);
  base::WriteFile(top.Join("run/g"), "y", 0600);
  int fd = ::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RemoveTree(fd, "run", KeyOfPath(top.Join("run"))), 0u);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::is_empty(top.path()));
}

TEST(RemoveTree, LeavesAloneAFolderThatTookTheNameMeanwhile) {
  base::TempDir top("vux-sweep-*");
  std::filesystem::create_directories(top.Join("run"));
  const auto looked_at = KeyOfPath(top.Join("run"));
  // Someone renames the folder away and puts another's folder in its place.
  std::filesystem::rename(top.Join("run"), top.Join("elsewhere"));
  std::filesystem::create_directories(top.Join("other"));
  base::WriteFile(top.Join("other/keep"), "z", 0600);
  std::filesystem::rename(top.Join("other"), top.Join("run"));
  int fd = ::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RemoveTree(fd, "run", looked_at), 1u);
  ::close(fd);
  EXPECT_EQ(base::ReadFile(top.Join("run/keep")), "z");
  EXPECT_TRUE(std::filesystem::is_directory(top.Join("elsewhere")));
}

// Sandbox users are killed and swept as root: a range that holds root, or
// the id that means "no change" to setresuid, is never taken, whatever the
// setting's parser let through.
TEST(SandboxUsersRange, NeverRootNorTheNoChangeId) {
  auto make = [](uid_t first, uint32_t count) { SandboxUsers users(first, count, {}, [](const std::string&) {}); };
  EXPECT_THROW(make(0, 1), std::exception);
  EXPECT_THROW(make(0, 4096), std::exception);
  EXPECT_THROW(make(static_cast<uid_t>(-1), 1), std::exception);
  EXPECT_THROW(make(4294967200u, 96), std::exception);
  EXPECT_THROW(make(70000, 0), std::exception);
  EXPECT_NO_THROW(make(4294967200u, 95));
  EXPECT_NO_THROW(make(200000, 4096));
}

}  // namespace
}  // namespace vux::pyexecsvc
