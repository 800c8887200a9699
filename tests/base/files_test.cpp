/*
 * Runs the file helpers of base/files.h against the real file system and checks content,
 * permission bits, error texts and what is left on disk. The tests work below TempDir directories
 * of their own and build paths with Join, so no state passes from one test to the next. After
 * atomic writes the directory is listed, since a temporary file left beside the target would show
 * up there. Two tests fork; their children report by exit code alone, because a gtest failure
 * recorded in a child never reaches the parent.
 */
#include "base/files.h"
#include "base/unicode.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/filepath.h"

namespace vux::base {
namespace {

// Names come back sorted because readdir gives no fixed order and callers compare with an exact
// vector. Only the two dot entries are dropped, so a leftover hidden temporary file is still seen.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Perm(const std::string& path) { return Stat(path).perm(); }

TEST(Files, AtomicWriteReplacesContentWithExactMode) {
  TempDir td;
  std::string p = td.Join("state.json");
  // Mask 077 would cut a plain create with 0644 down to 0600, so getting 0644 there shows that the
  // mode does not depend on the umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    // The umask belongs to the whole process, so each pass puts the old one back at its end.
    mode_t old = umask(mask);
    // From the second pass on, the file exists with mode 0644, so this write also has to narrow
    // the mode of an existing file.
    WriteFileAtomic(p, "first", 0600);
    EXPECT_EQ(Perm(p), 0600u) << "umask " << mask;
    WriteFileAtomic(p, "second", 0644);
    EXPECT_EQ(Perm(p), 0644u) << "umask " << mask;

    std::string dir = td.Join("private");
    MkdirPrivate(dir + "/nested", 0700);
    // Only mask 077 fixes the parent's expected mode, at 0700; for the other masks its mode is
    // left open.
    EXPECT_EQ(Perm(dir), (mask & 077) == 077 ? 0700u : Perm(dir));  // parents follow the umask
    EXPECT_EQ(Perm(dir + "/nested"), 0700u) << "umask " << mask;
    // Without this the next pass would find the directories already made and would not test
    // creation under its own mask.
    RemoveAll(dir);
    umask(old);
  }
  EXPECT_EQ(ReadFile(p), "second");
  WriteFileAtomic(p, "", 0600);
  EXPECT_EQ(ReadFile(p), "");
  // One entry means that neither a temporary file nor the "private" tree was left behind.
  EXPECT_EQ(List(td.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, AtomicWriteFailureLeavesOldContentAndNoTemp) {
  TempDir td;
  // The temp file is made and written, then the rename onto a non-empty
  // directory fails: the temp must go away.
  MkdirAll(td.Join("target/inner"), 0755);
  try {
    WriteFileAtomic(td.Join("target"), "data", 0600);
    FAIL();
  } catch (const Error& e) {
    std::string msg = e.what();
    // rfind with position 0 can match only at the start, so this is a prefix test. Below, only the
    // cause is searched for, as the text between them is not fixed here.
    EXPECT_EQ(msg.rfind("write " + td.Join("target") + ": rename ", 0), 0u) << msg;
    EXPECT_NE(msg.find("is a directory"), std::string::npos) << msg;
  }
  EXPECT_EQ(List(td.path()), std::vector<std::string>{"target"});

  // Missing directory: nothing is created.
  EXPECT_THROW(WriteFileAtomic(td.Join("missing/x"), "d", 0600), Error);
  EXPECT_EQ(List(td.path()), std::vector<std::string>{"target"});
}

TEST(Files, AtomicWriteIntoReadOnlyDirectoryFailsCleanly) {
  TempDir td;
  std::string ro = td.Join("ro");
  MkdirAll(ro, 0755);
  WriteFileAtomic(ro + "/cfg", "old", 0644);
  // Root ignores permission bits, so the write runs as an unprivileged user
  // in a child process when we are root.
  chmod(ro.c_str(), 0555);
  // A TempDir has mode 0700, which would stop the unprivileged child from even reaching ro.
  chmod(td.path().c_str(), 0755);
  // The switch of user happens in a child because a process that gives up root with setuid cannot
  // take it back, and the parent still has to clean up.
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      // The group goes first: once the user is no longer root, setgid would be refused.
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    }
    try {
      WriteFileAtomic(ro + "/cfg", "new", 0644);
    } catch (const Error& e) {
      std::string msg = e.what();
      // Exit codes tell the outcomes apart: 0 for the expected refusal, 2 for a failed user
      // switch, 3 for another error, 4 for a write that went through.
      _exit(msg.find("permission denied") != std::string::npos ? 0 : 3);
    }
    // _exit runs no destructors, so the child does not delete the TempDir it shares with the
    // parent.
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Write permission must return before td is cleaned up, or a user other than root could not
  // delete cfg.
  chmod(ro.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(List(ro), std::vector<std::string>{"cfg"});
  EXPECT_EQ(ReadFile(ro + "/cfg"), "old");
}

TEST(Files, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir td;
  std::string p = td.Join("shared.json");
  const size_t size = 64 * 1024;
  // The first version exists before any writer starts, so the reader finds a complete file from
  // its first pass on.
  WriteFileAtomic(p, std::string(size, 'a'), 0600);
  std::vector<pid_t> kids;
  // The writers are processes, not threads, so a lock held in memory could not keep them apart.
  for (char c : {'a', 'b'}) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string data(size, c);
      try {
        for (int i = 0; i < 1000; i++) WriteFileAtomic(p, data, 0600);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Read while they write: every read sees one whole version.
  int bad = 0, reads = 0;
  std::atomic<int> done{0};
  for (;;) {
    std::string got = ReadFile(p);
    reads++;
    // A whole version has the full length and repeats one byte. The length is compared first, so
    // got[0] is a real byte when it is used.
    if (got.size() != size || got.find_first_not_of(got[0]) != std::string::npos) bad++;
    int status;
    for (auto& k : kids) {
      // WNOHANG returns 0 while the child still runs. A reaped child is marked -1, and the k > 0
      // test keeps that away from waitpid, where -1 means any child and could swallow the other
      // one's status.
      if (k > 0 && waitpid(k, &status, WNOHANG) == k) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        k = -1;
        done++;
      }
    }
    if (done == 2) break;
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(List(td.path()), std::vector<std::string>{"shared.json"});
}

TEST(Files, ErrorsUseGoTexts) {
  TempDir td;
  struct Case {
    std::function<void()> f;
    std::string want;
  } cases[] = {
      {[&] { ReadFile(td.Join("nope")); }, "open " + td.Join("nope") + ": no such file or directory"},
      {[&] { ReadFile(td.path()); }, "read " + td.path() + ": is a directory"},
      {[&] { Stat(td.Join("nope")); }, "stat " + td.Join("nope") + ": no such file or directory"},
      {[&] {
         // The next case needs this file too, so the order of the cases matters. The error names
         // f, the part that is no directory, not f/sub.
         WriteFile(td.Join("f"), "", 0644);
         MkdirAll(td.Join("f/sub"), 0755);
       },
       "mkdir " + td.Join("f") + ": not a directory"},
      {[&] { MkdirAll(td.Join("f"), 0755); }, "mkdir " + td.Join("f") + ": not a directory"},
      {[&] { Remove(td.Join("nope")); }, "remove " + td.Join("nope") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      c.f();
      ADD_FAILURE() << "no error, want " << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  try {
    ReadFile(td.Join("nope"));
  } catch (...) {
    EXPECT_TRUE(IsNotExist(std::current_exception()));
  }
  EXPECT_FALSE(StatIfExists(td.Join("nope")).has_value());
}

TEST(Files, MkdirAllRemoveAllAndPredicates) {
  TempDir td;
  std::string deep = td.Join("a/b/c/");
  MkdirAll(deep, 0755);
  MkdirAll(deep, 0755);  // existing is fine
  EXPECT_TRUE(IsDir(td.Join("a/b/c")));
  WriteFile(td.Join("a/b/c/f"), "x", 0644);
  // The link points back at td, so a removal that followed it would delete the test's own
  // directory.
  ASSERT_EQ(symlink(td.path().c_str(), td.Join("a/loop").c_str()), 0);
  EXPECT_TRUE(IsRegular(td.Join("a/b/c/f")));
  EXPECT_FALSE(IsRegular(td.Join("a/b")));
  EXPECT_TRUE(Exists(td.Join("a/loop")));
  EXPECT_TRUE(Lstat(td.Join("a/loop")).is_symlink());
  RemoveAll(td.Join("a"));  // does not follow the link back into td
  EXPECT_FALSE(Exists(td.Join("a")));
  EXPECT_TRUE(IsDir(td.path()));
  RemoveAll(td.Join("a"));  // missing is fine
}

TEST(Files, PrivateDirsBelowAParent) {
  TempDir d;
  std::string parent = d.Join("cache/vux");
  // Neither cache nor vux exists yet: the missing parent is made as well, and the path of the
  // deepest level is returned.
  EXPECT_EQ(EnsurePrivateDirs(parent, {"motion", "fonts"}), parent + "/motion/fonts");
  EXPECT_TRUE(IsDir(parent));
  EXPECT_EQ(Stat(parent + "/motion").perm(), 0700u);
  EXPECT_EQ(Stat(parent + "/motion/fonts").perm(), 0700u);
  // Each level is checked: a link one level down is refused.
  TempDir theirs;
  // The target belongs to the same user and is private, so being a link is the only ground for
  // refusal.
  ASSERT_EQ(::symlink(theirs.path().c_str(), (parent + "/motion/media").c_str()), 0);
  try {
    EnsurePrivateDirs(parent, {"motion", "media"});
    ADD_FAILURE() << "a link was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), parent + "/motion/media is not a private directory of this user (a link, "
                                               "another owner, or writable by others)");
  }
}

TEST(Files, StatAndCopy) {
  TempDir td;
  std::string src = td.Join("src.bin");
  std::string data(200000, '\0');
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values, zero and newline included; i =
  // 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  WriteFile(src, data, 0640);
  FileInfo fi = Stat(src);
  EXPECT_EQ(fi.name, "src.bin");
  EXPECT_EQ(fi.size, 200000);
  EXPECT_TRUE(fi.is_regular());
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - fi.mtime), std::chrono::minutes(5));

  // A hard link is a second name for the same inode, while the copy made below gets an inode of
  // its own.
  ASSERT_EQ(link(src.c_str(), td.Join("hard").c_str()), 0);
  EXPECT_TRUE(fi.SameFile(Stat(td.Join("hard"))));

  CopyFile(src, td.Join("copy"), 0600);
  EXPECT_EQ(ReadFile(td.Join("copy")), data);
  EXPECT_EQ(Perm(td.Join("copy")), 0600u);
  EXPECT_FALSE(fi.SameFile(Stat(td.Join("copy"))));
  CopyFile(src, td.Join("plain"), 0644, false);
  EXPECT_EQ(ReadFile(td.Join("plain")), data);
  EXPECT_THROW(CopyFile(td.Join("nope"), td.Join("x")), Error);
  EXPECT_FALSE(Exists(td.Join("x")));
}

TEST(Files, TempFileAndDirByPattern) {
  TempDir base;
  std::string kept;
  {
    TempFile f(base.path(), "vux-*.mp4");
    std::string name = filepath::Base(f.path());
    EXPECT_EQ(name.rfind("vux-", 0), 0u);
    EXPECT_EQ(filepath::Ext(name), ".mp4");
    EXPECT_GT(name.size(), std::string("vux-.mp4").size());
    EXPECT_EQ(filepath::Dir(f.path()), base.path());
    EXPECT_EQ(Perm(f.path()), 0600u);
    f.Write("abc");
    f.Close();
    EXPECT_EQ(ReadFile(f.path()), "abc");

    // Ownership moves along, so f must no longer delete the file when the block ends.
    TempFile moved = std::move(f);
    TempFile g(base.path(), "vux-keep-*");
    // Release returns the path and gives up the deletion, which makes this the one file left after
    // the block.
    kept = g.Release();
    TempFile nostar(base.path(), "vux-");
    EXPECT_EQ(filepath::Base(nostar.path()).rfind("vux-", 0), 0u);
  }
  EXPECT_EQ(List(base.path()), std::vector<std::string>{filepath::Base(kept)});

  std::string dir_path;
  {
    TempDir d(base.path(), "vux-*-work");
    dir_path = d.path();
    EXPECT_EQ(Perm(dir_path), 0700u);
    EXPECT_TRUE(filepath::Base(dir_path).ends_with("-work"));
    MkdirAll(d.Join("x/y"), 0755);
    // Content inside the directory makes its destructor remove a whole tree, not just an empty
    // directory.
    WriteFile(d.Join("x/y/z"), "1", 0644);
  }
  EXPECT_FALSE(Exists(dir_path));
  EXPECT_THROW(TempFile(base.path(), "a/b*"), Error);
  EXPECT_THROW(TempFile(base.Join("missing"), "vux-*"), Error);

  // Names differ between calls.
  EXPECT_NE(RandomName("vux-*.txt"), RandomName("vux-*.txt"));
}

TEST(FilesTest, HiddenTempNamesFitTheNameLimit) {
  // Short names keep their whole name; long ones are cut (never inside a
  // UTF-8 character) so that the name fits 255 bytes with its suffix kept.
  const std::string shortName = HiddenTempName("clip", ".partial-", ".mp4");
  EXPECT_EQ(shortName.rfind(".clip.partial-", 0), 0u) << shortName;
  EXPECT_TRUE(shortName.ends_with(".mp4"));
  // The 250-byte name needs 1 + 250 + 5 + 4 = 260 bytes even before a random part, so it must be
  // cut. The second name has two-byte characters from byte 249 on, where a careless cut would
  // leave half of one.
  for (const std::string& name :
       {std::string(250, 'n'), std::string(249, 'n') + "\u00e9\u00e9", std::string(300, 'x')}) {
    const std::string t = HiddenTempName(name, ".vux-", ".tmp");
    EXPECT_LE(t.size(), 255u);
    EXPECT_TRUE(t.ends_with(".tmp"));
    EXPECT_EQ(t.rfind("." + name.substr(0, 200), 0), 0u);
    EXPECT_TRUE(ValidUTF8(t)) << t;
  }
  // A file of a 250-byte name is written through such a temporary file.
  TempDir d("vux-long-*");
  const std::string p = d.Join(std::string(250, 'n'));
  WriteFileAtomic(p, "data", 0600);
  EXPECT_EQ(ReadFile(p), "data");
}

}  // namespace
}  // namespace vux::base
