// The runtime installer and the self-update against a local update server:
// archives made by python3's zipfile, a copy of the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/errors.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"
#include "update/selfupdate.h"

namespace vux::update {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeServer;
using testsupport::Reply;

std::string readAll(const std::string& p) { return base::ReadFile(p); }

// Runs a python3 script that writes a ZIP to out; entries are python code.
std::string makeZip(const std::string& dir, const std::string& body) {
  // Both file names are fixed, so a second call with the same dir overwrites the first archive;
  // callers keep the returned bytes, not the path.
  std::string out = dir + "/rt.zip";
  std::string script = dir + "/mk.py";
  // full() writes the sixteen REQ names plus release.json, and its parameters spoil one thing at a
  // time. The body runs at top level after that definition, so it must call full() itself if it
  // wants the complete set. z.close() writes the central directory, without which the file is no
  // readable ZIP.
  base::WriteFile(script,
                  "import zipfile, sys\n"
                  "REQ = ['runner.mjs','core.mjs','runtime.js','browser.mjs','worker.js','kernels-scalar.wasm',"
                  "'kernels-simd.wasm','manifest.json','package.json','motion/runner.mjs','motion/core.mjs',"
                  "'motion/page.js','motion/render.mjs','motion/ws.mjs','motion/manifest.json',"
                  "'node_modules/puppeteer-core/package.json']\n"
                  "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                  "def full(version='1.2.3', protocol=1, skip=None):\n"
                  "    for p in REQ:\n"
                  "        if p != skip: z.writestr(p, 'x')\n"
                  "    z.writestr('release.json', '{\"version\": \"%s\", \"protocol\": %d}' % (version, protocol))\n" +
                      body + "\nz.close()\n",
                  0644);
  base::RunOptions o;
  o.argv = {"python3", script, out};
  base::RunResult r = base::RunUnchecked(o);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
  // function.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return readAll(out);
}

// Size and digest come from the archive actually served, so a refusal in a test that uses this
// manifest unchanged comes from what is inside the archive. The version matches the default of
// full(); full(version='9.9.9') therefore disagrees with it.
Manifest manifestFor(const FakeServer& srv, const std::string& archive) {
  Manifest m;
  m.version = "1.2.3";
  ManifestFile rt;
  rt.name = "runtime.zip";
  rt.size = static_cast<int64_t>(archive.size());
  rt.sha256 = testsupport::SHA256Hex(archive);
  rt.url = srv.URL() + "/rt.zip";
  m.imageEditRuntime = rt;
  return m;
}

// Every name under root, relative, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; the callers compare whole lists or look at front(),
  // so the names must be sorted.
  std::sort(names.begin(), names.end());
  return names;
}

class RuntimeInstall : public ::testing::Test {
 protected:
  base::TempDir tmp_{"vux-rt-*"};
  // dir_ and exe_ are built from tmp_, so tmp_ has to stay declared above them.
  std::string dir_ = tmp_.path();
  std::string exe_ = dir_ + "/bin/vux";
  FakeServer srv_;
  void SetUp() override {
    base::MkdirAll(dir_ + "/bin", 0755);
    // The content is a marker: the swap test reads it back to see whether the executable was
    // replaced.
    base::WriteFile(exe_, "old", 0755);
  }
  void install(const std::string& archive) {
    srv_.On("GET", "/rt.zip", Reply::Text(200, archive));
    InstallRuntime(Context::Background(), manifestFor(srv_, archive), exe_);
  }
};

TEST_F(RuntimeInstall, InstallsOneFolderWithMarkerAndReusesIt) {
  std::string zip = makeZip(dir_, "full()");
  install(zip);
  std::string folder = dir_ + "/bin/.vux-runtimes/1.2.3";
  // The marker file holds the digest of the whole archive in hex plus a newline, not digests of
  // the unpacked files.
  EXPECT_EQ(readAll(folder + "/.archive-sha256"), testsupport::SHA256Hex(zip) + "\n");
  EXPECT_EQ(RuntimePath(exe_, "1.2.3"), folder + "/runner.mjs");
  EXPECT_TRUE(base::IsRegular(RuntimePath(exe_, "1.2.3")));
  EXPECT_EQ(base::Stat(folder).mode & 0777, 0755u);
  EXPECT_EQ(base::Stat(folder + "/runner.mjs").mode & 0777, 0644u);
  // Only the published folder remains: no staging folder, no archive.
  EXPECT_EQ(fs::directory_iterator(dir_ + "/bin/.vux-runtimes")->path().filename(), "1.2.3");
  EXPECT_TRUE(hasManagedRuntime(exe_));

  // Same digest again: checks only, no download.
  size_t before = srv_.Count("/rt.zip");
  install(zip);
  EXPECT_EQ(srv_.Count("/rt.zip"), before);

  // Different bytes for an installed version are refused.
  std::string other = makeZip(dir_, "full()\nz.writestr('extra', 'y')");
  // One extra entry changes the archive digest while the manifest still says 1.2.3. The try block
  // is there to compare the message, which EXPECT_THROW cannot do.
  try {
    install(other);
    FAIL() << "expected a refusal";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "runtime for 1.2.3 already exists with different bytes; refusing to overwrite");
  }
}

TEST_F(RuntimeInstall, RefusesBadArchivesWithoutWritingOutside) {
  // Each body is python for makeZip, each error the full message. 'a/b' and 'a//b' differ as text
  // but name one path, so they count as duplicates. The link case puts a Unix symlink mode into
  // the upper 16 bits of external_attr. The loop over range(30001) writes f0 to f30000 and no
  // required file, so its expected message also shows that the entry count is judged before
  // missing files.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"full()\nz.writestr('../x', 'evil')", "unsafe runtime archive path"},
      {"full()\nz.writestr('/x', 'evil')", "unsafe runtime archive path"},
      {"full()\nz.writestr('a\\\\b', 'evil')", "unsafe runtime archive path"},
      {"full()\nz.writestr('c:x', 'evil')", "unsafe runtime archive path"},
      {"full()\nz.writestr('a/./b', 'evil')", "unsafe runtime archive path"},
      {"z.writestr('a/b', '1')\nz.writestr('a//b', '2')\nfull()", "duplicate runtime archive entry"},
      {"import warnings\nwarnings.simplefilter('ignore')\nfull()\nz.writestr('a/b', '1')\nz.writestr('a/b', '2')",
       "duplicate runtime archive entry"},
      {"i = zipfile.ZipInfo('link')\ni.external_attr = (0o120777) << 16\nz.writestr(i, '/etc/passwd')\nfull()",
       "runtime archive contains a link or special file"},
      {"for k in range(30001): z.writestr('f%d' % k, '')", "runtime archive has too many entries"},
      {"full(skip='motion/ws.mjs')", "image-edit runtime missing motion/ws.mjs"},
      {"full(protocol=2)", "image-edit runtime release/protocol mismatch"},
      {"full(version='9.9.9')", "image-edit runtime release/protocol mismatch"},
  };
  // The rows share one fixture, so every refusal has to leave the runtime folder empty for the
  // next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string zip = makeZip(dir_, c.body);
    try {
      install(zip);
      ADD_FAILURE() << "expected " << c.error;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // Nothing outside the staging area, which is gone again.
    EXPECT_FALSE(fs::exists(dir_ + "/x"));
    EXPECT_FALSE(fs::exists(dir_ + "/bin/x"));
    // is_empty throws when the path does not exist, so this also requires that .vux-runtimes
    // itself is still there after a refused install.
    EXPECT_TRUE(fs::is_empty(dir_ + "/bin/.vux-runtimes")) << fmt::format("{}", fmt::join(tree(dir_ + "/bin/.vux-runtimes"), ","));
  }
}

// Stated sizes and CRCs that lie: the archive is rewritten in place after
// python wrote it, keeping the download digest consistent.
TEST_F(RuntimeInstall, RefusesLyingSizesAndCRCs) {
  // A fresh archive per round, so that one field is wrong at a time.
  for (const char* what : {"crc", "size"}) {
    SCOPED_TRACE(what);
    std::string zip = makeZip(dir_, "full()\nz.writestr('zz-lie.bin', 'ABCDEFGH')");
    // Patch the central directory record of the last entry.
    size_t cd = zip.rfind(std::string("PK\x01\x02", 4));
    // zz-lie.bin is written last, so the last central directory signature belongs to its record.
    ASSERT_NE(cd, std::string::npos);
    // ZIP fields are little-endian, so flipping bit 0 of the first byte changes the value by one:
    // the stated size of the eight bytes ABCDEFGH becomes 9.
    size_t off = std::string(what) == "crc" ? cd + 16 : cd + 24;  // crc-32 / uncompressed size
    zip[off] = static_cast<char>(zip[off] ^ 0x01);
    try {
      install(zip);
      ADD_FAILURE() << "expected a refusal";
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(fs::is_empty(dir_ + "/bin/.vux-runtimes"));
  }
}

// Calls InstallRuntime directly because install() would build a fresh, correct manifest. The three
// steps are a digest of full length that does not match, a digest of the wrong length, and no
// runtime entry at all.
TEST_F(RuntimeInstall, DigestAndMetadataChecks) {
  std::string zip = makeZip(dir_, "full()");
  srv_.On("GET", "/rt.zip", Reply::Text(200, zip));
  Manifest m = manifestFor(srv_, zip);
  m.imageEditRuntime->sha256 = std::string(64, '0');
  EXPECT_THROW(InstallRuntime(Context::Background(), m, exe_), Error);
  m.imageEditRuntime->sha256 = "abc";
  try {
    InstallRuntime(Context::Background(), m, exe_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid image-edit runtime metadata");
  }
  m.imageEditRuntime.reset();
  try {
    InstallRuntime(Context::Background(), m, exe_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "release manifest has no versioned image-edit runtime");
  }
  // Checked once at the end, so it covers all three attempts.
  EXPECT_FALSE(fs::exists(dir_ + "/bin/.vux-runtimes/1.2.3"));
}

TEST_F(RuntimeInstall, TwoInstallsAtOnceBothSucceed) {
  std::string zip = makeZip(dir_, "full()");
  srv_.On("GET", "/rt.zip", Reply::Text(200, zip));
  Manifest m = manifestFor(srv_, zip);
  std::exception_ptr e1, e2;
  // An exception leaving a thread function would end the whole test program, so it is stored and
  // reported after the join. Each thread writes its own pointer, which needs no lock.
  std::thread a([&] {
    try {
      InstallRuntime(Context::Background(), m, exe_);
    } catch (...) {
      e1 = std::current_exception();
    }
  });
  std::thread b([&] {
    try {
      InstallRuntime(Context::Background(), m, exe_);
    } catch (...) {
      e2 = std::current_exception();
    }
  });
  a.join();
  b.join();
  EXPECT_FALSE(e1) << ErrorText(e1);
  EXPECT_FALSE(e2) << ErrorText(e2);
  // '.' sorts before '1', so a dot-named staging folder left by the losing install would come
  // first here.
  EXPECT_EQ(tree(dir_ + "/bin/.vux-runtimes").front(), "1.2.3");
  // No result is compared; an exception thrown by this call would fail the test.
  runtimeFiles(dir_ + "/bin/.vux-runtimes/1.2.3", "1.2.3");
}


// The swap itself, on a stand-in executable.
TEST_F(RuntimeInstall, ApplyReleaseSwapsByRenameOnlyWhenVerified) {
  std::string bytes = "#!/bin/sh\necho new\n";
  srv_.On("GET", "/bin", Reply::Text(200, bytes));
  Manifest m;
  m.version = "1.2.3";
  ManifestFile f;
  f.name = "vux-linux-amd64";
  f.size = static_cast<int64_t>(bytes.size());
  f.sha256 = std::string(64, 'a');
  f.urlLatest = srv_.URL() + "/bin";
  // The list holds a copy of f. Later edits to f do not reach m, which is why f is passed to
  // applyReleaseTo as its own argument.
  m.files = {f};
  EXPECT_EQ(PickAsset(m).name, std::string("vux-") + std::string(BuildOS()) + "-" + std::string(BuildArch()));

  struct stat before;
  // The inode is kept for the end: writing into the existing file would preserve it, while a
  // rename brings in another.
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  EXPECT_THROW(applyReleaseTo(Context::Background(), m, f, exe_), Error);
  EXPECT_EQ(readAll(exe_), "old");
  f.sha256 = testsupport::SHA256Hex(bytes);
  // The digest is right by now, so the size alone causes the refusal: 3 stated, 19 bytes served.
  f.size = 3;  // a stated size that lies
  try {
    applyReleaseTo(Context::Background(), m, f, exe_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "download size mismatch for vux-linux-amd64");
  }
  EXPECT_EQ(readAll(exe_), "old");
  f.size = 0;  // not stated: any size up to the limit
  EXPECT_EQ(applyReleaseTo(Context::Background(), m, f, exe_), exe_);
  EXPECT_EQ(readAll(exe_), bytes);
  struct stat after;
  ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  // The server sends bytes without a mode, so the executable bits have to be set by the update.
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_EQ(tree(dir_ + "/bin"), std::vector<std::string>{"vux"});  // no temp names left

  // A directory the user cannot write: the typed error names it.
  if (::geteuid() != 0) {
    ::chmod((dir_ + "/bin").c_str(), 0555);
    // Mode 0555 takes away the write permission. Root is not bound by it, hence the check of the
    // effective user, and the mode is put back afterwards.
    try {
      applyReleaseTo(Context::Background(), m, f, exe_);
      ADD_FAILURE();
    } catch (const NotWritableError& e) {
      EXPECT_EQ(e.Dir(), dir_ + "/bin");
    }
    ::chmod((dir_ + "/bin").c_str(), 0755);
  }
  EXPECT_THROW(PickAsset(Manifest{}), Error);
}

TEST(RuntimePathTest, RefusesBadVersions) {
  // A refused version gives an empty string, not an exception. The 129 letters are harmless as
  // characters, so it is the length that is refused.
  EXPECT_EQ(RuntimePath("/opt/v/vux", "../x"), "");
  EXPECT_EQ(RuntimePath("/opt/v/vux", std::string(129, 'a')), "");
  // The path is only put together; nothing has to exist under /opt/v, and the leading "v" of the
  // version is kept.
  EXPECT_EQ(RuntimePath("/opt/v/vux", "v1.0.0"), "/opt/v/.vux-runtimes/v1.0.0/runner.mjs");
}

TEST(DownloadURL, HttpOnlyForLoopback) {
  // https passes for a remote host, while plain http depends on the host; the port in the loopback
  // address makes no difference.
  EXPECT_TRUE(downloadURLAllowed("https://example.invalid/x"));
  EXPECT_TRUE(downloadURLAllowed("http://127.0.0.1:9/x"));
  EXPECT_FALSE(downloadURLAllowed("http://example.invalid/x"));
  EXPECT_FALSE(downloadURLAllowed("file:///etc/passwd"));
}

}  // namespace
}  // namespace vux::update
