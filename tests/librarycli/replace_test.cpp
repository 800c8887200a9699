// media download --output over a name that is taken: the complete file
// replaces the old one through a synced temporary file, keeps the old
// file's permissions and owner, follows a symbolic link to where it leads
// (creating the file a dangling link names), and any failure names the
// output, never the temporary file.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "librarycli/helpers.h"

namespace librarycli {
namespace {

// The ".dl-*" names left in dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* x = ::readdir(d)) {
      if (std::string(x->d_name).rfind(".dl-", 0) == 0) out.push_back(x->d_name);
    }
    ::closedir(d);
  }
  return out;
}

struct ReplaceEnv : Env {
  ReplaceEnv() {
    p.AddMedia(FakeMedia{.id = "m1", .albumId = "a1", .fileName = "x.jpg", .bytes = "NEW BYTES"});
  }
  std::string Path(const std::string& name) const { return box.Home() + "/" + name; }
};

TEST(download_Replace, KeepsThePermissionsAndOwnerOfTheFileItReplaces) {
  ReplaceEnv e;
  struct Case {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {04755, 0755}};
  for (const auto& c : cases) {
    vux::base::WriteFile(e.Path("out.jpg"), "old", 0600);
    ASSERT_EQ(::chmod(e.Path("out.jpg").c_str(), c.before), 0);
    BlackBoxResult r = e.Run({"media", "download", "m1", "--output", "out.jpg"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vux::base::ReadFile(e.Path("out.jpg")), "NEW BYTES");
    EXPECT_EQ(vux::base::Stat(e.Path("out.jpg")).perm(), c.after) << std::oct << c.before;
  }
  // A new name gets the usual permissions.
  BlackBoxResult r = e.Run({"media", "download", "m1", "--output", "fresh.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::base::Stat(e.Path("fresh.jpg")).perm(), 0644);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  vux::base::WriteFile(e.Path("theirs.jpg"), "old", 0640);
  ASSERT_EQ(::chown(e.Path("theirs.jpg").c_str(), 4321, 4322), 0);
  r = e.Run({"media", "download", "m1", "--output", "theirs.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(e.Path("theirs.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(download_Replace, ADanglingLinkGetsTheFileItNames) {
  ReplaceEnv e;
  vux::base::MkdirAll(e.Path("photos"), 0755);
  // A link to a link to a name that does not exist yet.
  ASSERT_EQ(::symlink("photos/next.jpg", e.Path("step.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("step.jpg", e.Path("latest.jpg").c_str()), 0);
  BlackBoxResult r = e.Run({"media", "download", "m1", "--output", "latest.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(vux::base::Lstat(e.Path("latest.jpg")).is_symlink());
  EXPECT_TRUE(vux::base::Lstat(e.Path("step.jpg")).is_symlink());
  EXPECT_EQ(vux::base::ReadFile(e.Path("photos/next.jpg")), "NEW BYTES");
  EXPECT_EQ(Leftovers(e.Path("photos")), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(e.box.Home()), std::vector<std::string>{});

  // A link into a directory that does not exist fails naming the output.
  ASSERT_EQ(::symlink("nowhere/x.jpg", e.Path("broken.jpg").c_str()), 0);
  r = e.Run({"media", "download", "m1", "--output", "broken.jpg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r)["error"], "open broken.jpg: no such file or directory");
  EXPECT_TRUE(vux::base::Lstat(e.Path("broken.jpg")).is_symlink());
}

// A small tmpfs of the test's own, where mounting is permitted.
struct SmallDisk {
  std::string path, err;
  explicit SmallDisk(const std::string& dir) : path(dir) {
    vux::base::MkdirAll(path, 0755);
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      err = vux::base::ErrnoText(errno);
      path.clear();
    }
  }
  ~SmallDisk() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(download_Replace, AFullDiskNamesTheOutput) {
  ReplaceEnv e;
  SmallDisk disk(e.Path("disk"));
  if (disk.path.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.err;
  e.p.AddMedia(FakeMedia{.id = "big", .albumId = "a1", .fileName = "big.bin", .bytes = std::string(512 << 10, 'b')});
  vux::base::WriteFile(disk.path + "/out.bin", "the old file", 0644);
  BlackBoxResult r = e.Run({"media", "download", "big", "--output", "disk/out.bin"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(Envelope(r)["error"], "write disk/out.bin: no space left on device");
  EXPECT_EQ(vux::base::ReadFile(disk.path + "/out.bin"), "the old file");
  EXPECT_EQ(Leftovers(disk.path), std::vector<std::string>{});
}

// The bytes reach the disk before the file takes the name.
TEST(download_Replace, TheFileIsSyncedBeforeItTakesTheName) {
  ReplaceEnv e;
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  vux::base::RunOptions o = e.box.Options({"media", "download", "m1", "--output", "out.jpg"});
  const std::string trace = e.Path("trace.txt");
  o.argv.insert(o.argv.begin(), {"/usr/bin/strace", "-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                 "-o", trace});
  o.dir = e.box.Home();
  vux::base::RunResult r = vux::base::RunUnchecked(o);
  if (r.exit_code != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "no ptrace here: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::base::ReadFile(e.Path("out.jpg")), "NEW BYTES");
  // The line numbers of the temporary file's sync and of its rename.
  const std::string log = vux::base::ReadFile(trace);
  int line = 0, synced = -1, renamed = -1;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string l = log.substr(at, end - at);
    if (l.find("/.dl-") != std::string::npos) {
      if (synced < 0 && l.find("sync(") != std::string::npos) synced = line;
      if (renamed < 0 && l.find("rename") != std::string::npos && l.find("out.jpg") != std::string::npos) renamed = line;
    }
    at = end + 1;
    line++;
  }
  ASSERT_GE(renamed, 0) << log;
  EXPECT_GE(synced, 0) << "the temporary file was never synced:\n" << log;
  EXPECT_LT(synced, renamed) << log;
}

}  // namespace
}  // namespace librarycli
