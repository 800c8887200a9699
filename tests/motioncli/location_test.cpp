// Where vux finds the image-edit runtime when no flag or IEDL_RUNTIME names
// one: beside the running executable (links resolved).
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/standin_runtime.h"

namespace vux {
namespace {

namespace fp = base::filepath;
using testsupport::BlackBox;
using testsupport::StandinRuntime;

void copyRuntime(const StandinRuntime& from, const std::string& dir) {
  base::MkdirAll(dir + "/motion", 0755);
  for (const char* f : {"standin.mjs", "runner.mjs", "motion/runner.mjs"}) {
    base::CopyFile(from.Dir() + "/" + f, dir + "/" + f, 0644, false);
  }
}

TEST(RuntimeBesideExecutable, InstalledRunnerOfThisReleaseWins) {
  // A copy of vux in a folder of its own (a hard link: same file system as the build).
  base::TempDir exeDir(fp::Dir(BlackBox::Binary()), "vux-exe-*");
  std::string exe = exeDir.Join("vux");
  if (::link(BlackBox::Binary().c_str(), exe.c_str()) != 0) base::CopyFile(BlackBox::Binary(), exe, 0755, false);
  std::string version = base::Output({exe, "--version"});
  version = version.substr(std::string("vux version ").size());
  version = version.substr(0, version.find(' '));

  StandinRuntime rt;
  std::string installed = exeDir.Join(".vux-runtimes/" + version);
  std::string beside = exeDir.Join("image-editor");
  copyRuntime(rt, installed);
  copyRuntime(rt, beside);
  // Reached through a symbolic link, the executable's own folder counts.
  base::TempDir other;
  std::string linked = other.Join("vux");
  ASSERT_EQ(::symlink(exe.c_str(), linked.c_str()), 0);

  BlackBox box;
  testsupport::BlackBoxOptions o;
  o.env["IEDL_RUNTIME"] = "";
  auto run = [&](std::vector<std::string> args) {
    base::RunOptions ro = box.Options(args, o);
    ro.argv[0] = linked;
    return base::RunUnchecked(ro);
  };
  auto r = run({"media", "image-edit", "validate", "a.iedl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(base::Exists(installed + "/received.jsonl"));
  EXPECT_FALSE(base::Exists(beside + "/received.jsonl"));
  // The motion runner is the one beside the chosen image-edit runner.
  base::WriteFile(box.Home() + "/f.motion.json", "{}", 0644);
  r = run({"motion", "lint", box.Home() + "/f.motion.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(base::Exists(installed + "/motion/received.jsonl"));

  // A folder named runner.mjs in the installed place is skipped.
  base::RemoveAll(installed);
  base::MkdirAll(installed + "/runner.mjs", 0755);
  r = run({"media", "image-edit", "validate", "a.iedl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(base::Exists(beside + "/received.jsonl"));

  // Nothing at all: the motion command says how to get the runtime.
  base::RemoveAll(beside);
  r = run({"motion", "lint", box.Home() + "/f.motion.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Motion needs the image-edit runtime"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vux
