// `vux update` as a user runs it: a COPY of the built executable in a temp
// folder, updated from a local update server (VUX_TEST_UPDATE_BASE_URL,
// accepted only for loopback hosts; downloads over plain http are allowed
// only for loopback hosts too).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"

namespace vux {
namespace {

namespace fs = std::filesystem;
using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::FakeServer;
using testsupport::Reply;

// Runs the command-line program as a child process and judges it by exit code, JSON on stdout,
// text on stderr and the inode of the executable. SetUp copies the built program into a temp bin
// folder and serves the same bytes as the release asset; serveManifest then publishes a version, a
// digest and, if given, a runtime archive. run() points VUX_BIN at the copy for one command. A
// test that expects a real update must call serveManifest before run().
std::string runtimeZip(const std::string& dir, const std::string& version) {
  std::string out = dir + "/rt.zip";
  std::string script = dir + "/mk.py";
  base::WriteFile(script,
                  "import zipfile, sys\n"
                  "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                  "for p in ['runner.mjs','core.mjs','runtime.js','browser.mjs','worker.js','kernels-scalar.wasm',"
                  "'kernels-simd.wasm','manifest.json','package.json','motion/runner.mjs','motion/core.mjs',"
                  "'motion/page.js','motion/render.mjs','motion/ws.mjs','motion/manifest.json',"
                  "'node_modules/puppeteer-core/package.json']:\n"
                  "    z.writestr(p, 'x')\n"
                  "z.writestr('release.json', '{\"version\": \"" +
                      version + "\", \"protocol\": 1}')\nz.close()\n",
                  0644);
  base::RunOptions o;
  o.argv = {"python3", script, out};
  EXPECT_EQ(base::RunUnchecked(o).exit_code, 0);
  return base::ReadFile(out);
}

// The served release has the same bytes as the installed copy, so content cannot show whether a
// swap happened; the inode can. A failed stat gives 0.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Dot-named leftovers of an interrupted or failed run.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // rfind with position 0 matches at the start of the name only, so this is a prefix test.
    if (name.rfind(".vux-update-", 0) == 0 || name.rfind(".vux-write-probe-", 0) == 0) out.push_back(name);
  }
  return out;
}

class UpdateCLI : public ::testing::Test {
 protected:
  base::TempDir tmp_{"vux-upd-*"};
  // A subfolder, so that files the tests put into tmp_, such as rt.zip or big.json, do not mix
  // with what the updater leaves beside the executable.
  std::string dir_ = tmp_.path() + "/bin";
  std::string exe_ = dir_ + "/vux";
  std::string newBinary_;
  FakeServer srv_;
  BlackBox box_;

  void SetUp() override {
    base::MkdirAll(dir_, 0755);
    base::CopyFile(BlackBox::Binary(), exe_, 0755);
    newBinary_ = base::ReadFile(BlackBox::Binary());
    srv_.On("GET", "/bin/vux", Reply::Text(200, newBinary_));
    box_.SetEnv("VUX_TEST_UPDATE_BASE_URL", srv_.URL());
    // A fatal failure in SetUp makes gtest skip the test body, so a program without the update
    // command is reported once and clearly here.
    BlackBoxResult probe = run({"update", "--help"});
    ASSERT_NE(probe.out.find("--runtime-only"), std::string::npos) << "update is not attached to the root";
  }

  // Runs the copy, not the build's own executable.
  BlackBoxResult run(const std::vector<std::string>& args) {
    // The environment belongs to the whole test process, so the former path is put back after the
    // command; later tests take their copy from BlackBox::Binary() again.
    std::string saved = BlackBox::Binary();
    ::setenv("VUX_BIN", exe_.c_str(), 1);
    BlackBoxResult r = box_.Run(args);
    ::setenv("VUX_BIN", saved.c_str(), 1);
    return r;
  }

  // The latest manifest: the build's own bytes as the release asset.
  void serveManifest(const std::string& version, const std::string& sha, const std::string& runtime = "") {
    // Doubled braces are literal braces for fmt. The size is the true one whatever digest is
    // passed, so a wrong sha is the single lie in the entry. The download address is in urlLatest,
    // as url stays empty.
    std::string files = fmt::format(
        R"([{{"name": "vux-linux-amd64", "os": "linux", "arch": "amd64", "size": {}, "sha256": "{}", "url": "", "urlLatest": "{}/bin/vux"}}])",
        newBinary_.size(), sha, srv_.URL());
    // Inserted without quotes, so it becomes a JSON null: a manifest that has no runtime.
    std::string rt = "null";
    if (!runtime.empty()) {
      srv_.On("GET", "/rt.zip", Reply::Text(200, runtime));
      rt = fmt::format(R"({{"name": "rt.zip", "size": {}, "sha256": "{}", "url": "{}/rt.zip"}})", runtime.size(),
                       testsupport::SHA256Hex(runtime), srv_.URL());
    }
    srv_.On("GET", "/cli/latest/manifest.json",
            Reply::JSON(200, fmt::format(R"({{"version": "{}", "files": {}, "imageEditRuntime": {}}})", version,
                                         files, rt)));
  }
};

TEST_F(UpdateCLI, CheckReportsAndForceInstallsVerifiedRelease) {
  // A release build (the default) sees 9.9.9 as newer; a build that asked
  // for "dev" never does.
  std::string version = run({"--version"}).out;
  // The trailing space makes "dev" a whole word; a version that merely begins with those letters
  // does not match.
  bool devBuild = version.rfind("vux version dev ", 0) == 0;
  serveManifest("9.9.9", testsupport::SHA256Hex(newBinary_));
  // --check wins over --force: the release is reported, nothing is installed and, as the request
  // count below shows, the asset is not downloaded.
  BlackBoxResult r = run({"update", "--check", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["latest_version"], "9.9.9");
  EXPECT_EQ(v["update_available"], !devBuild) << version;
  EXPECT_EQ(v["installed"], false);
  EXPECT_FALSE(v.contains("asset"));
  EXPECT_EQ(srv_.Count("/bin/vux"), 0u);

  ino_t before = inode(exe_);
  // With --force the install goes ahead whether or not this build regards 9.9.9 as newer.
  r = run({"update", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  v = json::Parse(r.out);
  EXPECT_EQ(v["installed"], true);
  EXPECT_EQ(v["asset"], "vux-linux-amd64");
  // The program reports the resolved path, and the temp folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(v["binary_path"], fs::canonical(exe_).string());
  EXPECT_NE(r.err.find("Installed 9.9.9 at "), std::string::npos) << r.err;
  EXPECT_NE(inode(exe_), before);  // swapped by a rename, not rewritten
  EXPECT_EQ(base::Stat(exe_).mode & 0777, 0755u);
  EXPECT_TRUE(leftovers(dir_).empty());
  EXPECT_EQ(srv_.RequestsTo("/bin/vux").front().Header("User-Agent"), "vux-cli-updater");
}

TEST_F(UpdateCLI, VerificationFailuresLeaveTheExecutableAlone) {
  // The second row has no digest at all: it must be refused as a mismatch, not taken as permission
  // to skip the check. The expected texts stop before the computed digest, so they are searched
  // for, not compared whole.
  struct Case {
    std::string sha;
    std::string error;
  } cases[] = {
      {std::string(64, '0'), "sha256 mismatch: manifest=" + std::string(64, '0')},
      {"", "sha256 mismatch: manifest= got="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    serveManifest("9.9.9", c.sha);
    ino_t before = inode(exe_);
    BlackBoxResult r = run({"update", "--force"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // On failure stdout stays empty, so a caller that parses the JSON cannot mistake an error for
    // a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(inode(exe_), before);
    EXPECT_TRUE(leftovers(dir_).empty());
  }
  // Upper-case digests are accepted.
  std::string upper = testsupport::SHA256Hex(newBinary_);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serveManifest("9.9.9", upper);
  EXPECT_EQ(run({"update", "--force"}).exit_code, 0);
}

// The vux a user runs reads no test-only setting: pointed at the local
// update server, it never asks it; the program built for the suites does.
TEST_F(UpdateCLI, OnlyTheSuitesProgramObeysTestSettings) {
  BlackBoxResult r;
  {
    testsupport::UsersProgram user;
    // Uses box_.Run directly, because run() would set VUX_BIN to the copy and undo the choice made
    // by UsersProgram.
    r = box_.Run({"update", "--check"});
  }
  EXPECT_NE(r.exit_code, 0) << "the real release host is out of reach here: " << r.out;
  EXPECT_EQ(srv_.Count(), 0u) << "the user's vux followed VUX_TEST_UPDATE_BASE_URL";
  // No manifest was registered, so the outcome is not checked; that a request arrived is enough.
  run({"update", "--check"});
  EXPECT_GT(srv_.Count(), 0u) << "the suites' program follows it";
}

TEST_F(UpdateCLI, FlagRules) {
  BlackBoxResult r = run({"update", "--runtime-manifest", "/nonexistent"});
  // The named file does not exist, yet the flag error is expected: the flags are judged before a
  // missing file is reported.
  EXPECT_NE(r.err.find("--runtime-manifest requires --runtime-only"), std::string::npos) << r.err;
  for (const char* other : {"--check", "--force"}) {
    r = run({"update", "--runtime-only", other});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("none of the others can be"), std::string::npos) << r.err;
  }
  // A manifest file above 1 MiB, and one naming another version.
  std::string big = tmp_.path() + "/big.json";
  // 1048577 is 1024 * 1024 + 1, one byte above the limit. Blanks alone are not valid JSON either,
  // so the size message shows that the size is checked before parsing.
  base::WriteFile(big, std::string(1048577, ' '), 0644);
  r = run({"update", "--runtime-only", "--runtime-manifest", big});
  EXPECT_NE(r.err.find("runtime manifest too large"), std::string::npos) << r.err;
  std::string other = tmp_.path() + "/other.json";
  // Valid JSON with nothing but a version, so the mismatch has to be reported ahead of the missing
  // runtime.
  base::WriteFile(other, R"({"version": "1.0.0"})", 0644);
  r = run({"update", "--runtime-only", "--runtime-manifest", other});
  EXPECT_NE(r.err.find("release manifest version mismatch"), std::string::npos) << r.err;
}

TEST_F(UpdateCLI, ManagedRuntimeIsStagedBeforeTheSwap) {
  // A runtime installed by an earlier release makes the update stage one.
  base::MkdirAll(dir_ + "/.vux-runtimes/1.0.0", 0755);
  // The marker file is enough for 1.0.0 to count as an installed runtime; its content is no digest
  // and there is no runner.mjs.
  base::WriteFile(dir_ + "/.vux-runtimes/1.0.0/.archive-sha256", "x\n", 0644);

  serveManifest("9.9.9", testsupport::SHA256Hex(newBinary_));  // no runtime in the manifest
  ino_t before = inode(exe_);
  BlackBoxResult r = run({"update", "--force"});
  EXPECT_NE(r.err.find("release manifest has no versioned image-edit runtime"), std::string::npos) << r.err;
  EXPECT_EQ(inode(exe_), before);
  // The runtime is settled first: when that fails, the new executable is not even requested.
  EXPECT_EQ(srv_.Count("/bin/vux"), 0u);

  serveManifest("9.9.9", testsupport::SHA256Hex(newBinary_), runtimeZip(tmp_.path(), "9.9.9"));
  r = run({"update", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(base::IsRegular(dir_ + "/.vux-runtimes/9.9.9/runner.mjs"));
  EXPECT_TRUE(base::IsDir(dir_ + "/.vux-runtimes/1.0.0"));  // older releases stay
  // before was taken ahead of the failed run, which left the inode alone, so it still serves for
  // comparison.
  EXPECT_NE(inode(exe_), before);
}

TEST_F(UpdateCLI, KilledInstallLeavesNoRuntimeAndReinstallsCleanly) {
  base::MkdirAll(dir_ + "/.vux-runtimes/1.0.0", 0755);
  base::WriteFile(dir_ + "/.vux-runtimes/1.0.0/.archive-sha256", "x\n", 0644);
  std::string zip = runtimeZip(tmp_.path(), "9.9.9");
  serveManifest("9.9.9", testsupport::SHA256Hex(newBinary_), zip);
  Reply stall = Reply::Text(200, zip);
  // The first reply pauses halfway for 20 seconds, far longer than the wait before the kill, so
  // the process dies in mid-download. The second reply is whole and meant for the later run.
  stall.mid_body_at = zip.size() / 2;
  stall.mid_body_delay_ms = 20000;
  // Must come after serveManifest, which has registered a plain reply for the same path.
  srv_.On("GET", "/rt.zip", std::vector<Reply>{stall, Reply::Text(200, zip)});

  base::StartOptions so;
  // Started directly instead of through run(), since the test has to go on while the program is
  // running. The environment is therefore spelled out here.
  so.argv = {exe_, "update", "--force"};
  so.env_set = {"HOME=" + box_.Home(), "XDG_CONFIG_HOME=" + box_.ConfigDir(), "VUX_NO_UPDATE_CHECK=1",
                "VUX_TEST_UPDATE_BASE_URL=" + srv_.URL()};
  so.stdout_mode = base::Stdio::kNull;
  so.stderr_mode = base::Stdio::kNull;
  base::Child child = base::Start(so);
  // Polls for up to 600 * 50 ms, or 30 seconds, until the download has been requested.
  for (int i = 0; i < 600 && srv_.Count("/rt.zip") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(srv_.Count("/rt.zip"), 1u);
  // The request is counted before the first half has necessarily arrived; the pause gives the
  // program time to receive some of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Kill();
  // Waiting makes sure the process is gone before its folder is examined.
  child.Wait();

  // Only dot-named staging leftovers, never a published folder.
  EXPECT_FALSE(fs::exists(dir_ + "/.vux-runtimes/9.9.9"));
  for (auto& e : fs::directory_iterator(dir_ + "/.vux-runtimes")) {
    std::string name = e.path().filename().string();
    // A killed process cannot clean up, so dot-named entries are tolerated; any other new name
    // would look like a published version.
    EXPECT_TRUE(name == "1.0.0" || name[0] == '.') << name;
  }
  BlackBoxResult r = run({"update", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(base::IsRegular(dir_ + "/.vux-runtimes/9.9.9/.archive-sha256"));
}

}  // namespace
}  // namespace vux
