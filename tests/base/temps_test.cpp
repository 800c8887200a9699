// The registry of temporary files and folders in use, and the sweep of
// what ended processes left: what counts as ours, what is held, and what
// is never touched.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/atomic_write.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/temps.h"

namespace vux::base {
namespace {

using namespace std::chrono_literals;

bool tracked(const std::string& path) {
  std::vector<std::string> all = TrackedTemps();
  return std::find(all.begin(), all.end(), path) != all.end();
}

// Every temporary entry is registered while it exists and forgotten when
// its maker removes or keeps it; an atomic write's temporary file only for
// the write.
TEST(Temps, MadeEntriesAreTrackedUntilRemovedOrKept) {
  TempDir base;
  EXPECT_TRUE(tracked(base.path()));
  std::string file, dir, kept;
  {
    TempFile f(base.path(), "vux-*.txt");
    TempDir d(base.path(), "vux-*");
    TempFile k(base.path(), "vux-keep-*");
    file = f.path();
    dir = d.path();
    EXPECT_TRUE(tracked(file));
    EXPECT_TRUE(tracked(dir));
    kept = k.Release();
    EXPECT_FALSE(tracked(kept));
    TempFile moved = std::move(f);
    EXPECT_TRUE(tracked(file));
  }
  EXPECT_FALSE(tracked(file));
  EXPECT_FALSE(tracked(dir));
  EXPECT_TRUE(Exists(kept));
  std::string during;
  WriteFileAtomicWith(base.Join("out.txt"), 0600, [&](int fd, const std::string& tmp) {
    during = tmp;
    EXPECT_TRUE(tracked(tmp));
    WriteAll(fd, "x", tmp);
  });
  EXPECT_FALSE(during.empty());
  EXPECT_FALSE(tracked(during));
}

// What the sweep takes: entries of its patterns that no process holds and
// that have rested for the grace time. What it never takes: a held entry
// (this process holds its own temporary files), a fresh one, a link (nor
// what it points at), a pipe, a name of no pattern.
TEST(Temps, SweepTakesOnlyUnheldRestedEntriesOfItsPatterns) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.Join("keep"), "k", 0600);
  const std::string d = dir.path();
  MkdirAll(d + "/vux-render-1/in/deeper", 0700);
  WriteFile(d + "/vux-render-1/in/deeper/frame.png", "x", 0600);
  ASSERT_EQ(::symlink(outside.path().c_str(), (d + "/vux-render-1/in/link").c_str()), 0);
  WriteFile(d + "/vux-render-2.tmp", "x", 0600);
  TempDir held(d, "vux-render-*");
  WriteFile(held.Join("x"), "x", 0600);
  ASSERT_EQ(::symlink(outside.path().c_str(), (d + "/vux-render-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/vux-render-pipe").c_str(), 0600), 0);
  WriteFile(d + "/other-file", "x", 0600);

  // Everything is fresh: nothing goes while the grace lasts.
  EXPECT_EQ(SweepStaleTemps(d, {"vux-render-*"}, 1h), 0);
  EXPECT_TRUE(Exists(d + "/vux-render-1"));

  EXPECT_EQ(SweepStaleTemps(d, {"vux-render-*"}, 0ms), 2);
  EXPECT_FALSE(Exists(d + "/vux-render-1"));
  EXPECT_FALSE(Exists(d + "/vux-render-2.tmp"));
  EXPECT_TRUE(Exists(held.Join("x")));
  EXPECT_TRUE(Exists(outside.Join("keep")));
  EXPECT_EQ(::access((d + "/vux-render-link").c_str(), F_OK), 0);
  EXPECT_TRUE(Exists(d + "/vux-render-pipe"));
  EXPECT_TRUE(Exists(d + "/other-file"));
  // A missing folder sweeps nothing.
  EXPECT_EQ(SweepStaleTemps(d + "/missing", {"*"}, 0ms), 0);
}

// Another process's lock keeps its entry; once that process has ended (as
// after a kill -9) the entry is free to take.
TEST(Temps, AnEntryIsHeldExactlyAsLongAsItsProcessLives) {
  TempDir dir;
  const std::string path = dir.Join("vux-render-9");
  MkdirAll(path, 0700);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ::flock(fd, LOCK_SH);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(SweepStaleTemps(dir.path(), {"vux-render-*"}, 0ms), 0);
  EXPECT_TRUE(Exists(path));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(SweepStaleTemps(dir.path(), {"vux-render-*"}, 0ms), 1);
  EXPECT_FALSE(Exists(path));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vux::base
