// The slideshow's media cache against a scripted platform: fills, ranges,
// pass-through, short and stalled downloads, hang-ups, eviction and sweep.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "httpd/httpd.h"
#include "net/net.h"
#include "slideshow/cache.h"
#include "slideshow/internal.h"
#include "support/fake_server.h"

namespace {

using vux::slideshow::slideshowCache;
using vux::testsupport::FakeServer;
using vux::testsupport::Reply;
namespace httpd = vux::httpd;
namespace net = vux::net;

// True for whatever stat can reach, directories included. Where a directory may hold the name, the
// tests ask IsRegular instead.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The stored file appears once the download is renamed, just after the
// browser got its last byte.
bool WaitExists(const std::string& p) {
  // Up to 250 checks of 20 ms, about five seconds, then one last look for the result.
  for (int i = 0; i < 250 && !Exists(p); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Exists(p);
}

// Lists downloads still in progress: they carry a ".dl-" prefix until they are renamed to the
// stored name. rfind with position 0 tests the prefix only. The directory must exist, or the
// iterator throws.
std::vector<std::string> DownloadFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(".dl-", 0) == 0) out.push_back(n);
  }
  return out;
}

// A cache in a temporary directory, behind a local server of its own.
struct Env {
  FakeServer platform;
  vux::base::TempDir tmp{"vux-ss-*"};
  std::string dir;
  std::shared_ptr<vux::client::Client> api;
  std::unique_ptr<slideshowCache> cache;
  std::unique_ptr<httpd::Server> server;

  // A limit of 0 means no limit. cacheDir replaces the temporary directory when a test needs the
  // cache on a disk of its own.
  explicit Env(int64_t limit = 0, const std::string& cacheDir = "")
      : dir(cacheDir.empty() ? tmp.Join("cache") : cacheDir) {
    api = std::make_shared<vux::client::Client>(platform.URL(), "");
    api->SetAccessToken("tok");
    cache = vux::slideshow::newSlideshowCache(dir, limit, api);
    // The handler keeps a pointer to this Env and looks up cache through it, so an Env has to stay
    // where it was built.
    server = std::make_unique<httpd::Server>(
        [this](httpd::Request& r, httpd::ResponseWriter& w) { cache->ServeHTTP(r, w); });
    // Port 0 lets the system pick a free one, which Get and Send then read from the server.
    server->Start("127.0.0.1:0");
  }
  net::Response Get(const std::string& path, const std::string& range = "", const std::string& method = "GET") {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    if (!range.empty()) req.headers.Set("Range", range);
    req.divert_status = 0;
    return net::Do(std::move(req));
  }
  // Like Get, but with a free choice of headers, for conditional requests that need more than a
  // Range.
  net::Response Send(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    req.divert_status = 0;
    return net::Do(std::move(req));
  }
  // Waits until the request for path has ended its fill (its place in the
  // fill set is free again).
  bool WaitFillEnded(const std::string& path) {
    // Tries for up to two seconds to take the place itself and hands it straight back. It also
    // fails while four other paths are being filled, since beginFill then refuses any path. Tests
    // wait on this rather than on the file when they check what comes after the rename, such as
    // eviction.
    for (int i = 0; i < 100; i++) {
      if (cache->beginFill(path)) {
        cache->endFill(path);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST(slideshowCache, FillsOnceThenServesRangesFromDisk) {
  Env e;
  e.platform.On("GET", "/api/images/a.jpg", Reply::Text(200, "0123456789").Header("ETag", "\"e1\""));
  // No range and a range from 0 to the end ask for the same whole object, in any case and spacing.
  // Each form must lead to a full 200 reply and a stored file, not to a pass-through.
  for (const char* range : {"", "BYTES=0-", " bytes = 0- "}) {
    SCOPED_TRACE(range);
    // Drops the file stored by the round before; otherwise the second and third forms would be
    // hits and never show how a miss is handled.
    vux::base::RemoveAll(e.cache->entryPath("/api/images/a.jpg"));
    size_t before = e.platform.Count("/api/images/a.jpg");
    net::Response r = e.Get("/api/images/a.jpg", range);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.headers.Get("ETag"), "\"e1\"");
    EXPECT_EQ(e.platform.Count("/api/images/a.jpg"), before + 1);
    // The platform got no Range header: the whole object fills the cache.
    EXPECT_EQ(e.platform.Last().Header("Range"), "");
    // The reply can be complete before the rename has happened, so reading the file straight away
    // could fail.
    ASSERT_TRUE(WaitExists(e.cache->entryPath("/api/images/a.jpg")));
    EXPECT_EQ(vux::base::ReadFile(e.cache->entryPath("/api/images/a.jpg")), "0123456789");
  }
  struct stat st {};
  ASSERT_EQ(::stat(e.cache->entryPath("/api/images/a.jpg").c_str(), &st), 0);
  // Stored media is for the owner alone: 0600 on the file and 0700 on the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(e.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  size_t fetched = e.platform.Count("/api/images/a.jpg");
  // The query is not part of the stored name, so ?w=2 finds the file fetched without it. Both ends
  // of a range count: 2-5 of "0123456789" is the four bytes "2345".
  net::Response part = e.Get("/api/images/a.jpg?w=2", "bytes=2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(part.headers.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(e.Get("/api/images/a.jpg?other=1").body, "0123456789");
  EXPECT_EQ(e.platform.Count("/api/images/a.jpg"), fetched) << "hits never reach the platform";
  EXPECT_TRUE(DownloadFiles(e.dir).empty());
}

TEST(slideshowCache, PartialRangesAndFailuresStoreNothing) {
  Env e;
  e.platform.On("GET", "/api/images/v.mp4",
                Reply::Text(206, "89").Header("Content-Range", "bytes 100-101/102").Header("Content-Type", "x/y"));
  // A range that starts past 0 cannot fill the cache, so it goes to the platform as it came and
  // its 206 comes back. The type is still taken from the .mp4 in the path and not from the
  // platform's x/y.
  net::Response r = e.Get("/api/images/v.mp4", "bytes=100-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "89");
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 100-101/102");
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(e.platform.Last().Header("Range"), "bytes=100-");
  EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/v.mp4")));

  e.platform.On("GET", "/api/images/gone.png", Reply::Text(404, "no such media"));
  r = e.Get("/api/images/gone.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such media");
  EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/gone.png")));

  // A body that ends before its declared length.
  e.platform.OnRaw("GET", "/api/images/short.jpg", [](httpd::Request&, httpd::ResponseWriter& w) {
    // Promises 100 bytes, sends 10 and drops the connection, so the cache can tell that the body
    // is short only by comparing it with the declared length.
    w.Header().Set("Content-Length", "100");
    w.WriteHeader(200);
    w.Write("only ten b");
    w.Flush();
    w.Abort();
  });
  // Whether the client throws or returns the short body does not matter here. What counts is that
  // no stored file results.
  try {
    e.Get("/api/images/short.jpg");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/short.jpg")));

  // No length given: stored once the body ends.
  e.platform.OnRaw("GET", "/api/images/chunked.jpg", [](httpd::Request&, httpd::ResponseWriter& w) {
    // Without a length there is nothing to compare with, so the proper end of the body is what
    // marks the download as complete.
    w.WriteHeader(200);
    w.Write("part one,");
    w.Flush();
    w.Write("part two");
  });
  EXPECT_EQ(e.Get("/api/images/chunked.jpg").body, "part one,part two");
  ASSERT_TRUE(WaitExists(e.cache->entryPath("/api/images/chunked.jpg")));
  EXPECT_EQ(vux::base::ReadFile(e.cache->entryPath("/api/images/chunked.jpg")), "part one,part two");

  // An empty body is never stored.
  e.platform.On("GET", "/api/images/empty.jpg", Reply::Text(200, ""));
  EXPECT_EQ(e.Get("/api/images/empty.jpg").status, 200);
  EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/empty.jpg")));

  // The platform cannot be reached.
  e.platform.On("GET", "/api/images/reset.jpg", Reply::Reset());
  // With no reply to pass on, the cache answers 502 with a text of its own.
  r = e.Get("/api/images/reset.jpg");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "failed to fetch media\n");
  // The browser may have its answer before the temporary file is removed, so the check allows
  // about a second for that.
  for (int i = 0; i < 50 && !DownloadFiles(e.dir).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(DownloadFiles(e.dir).empty());
}

TEST(slideshowCache, DownloadOutlivesTheBrowserButNotAStall) {
  Env e;
  // Longer than the 250 ms pause in the long video and far shorter than the silence of the stalled
  // one, so the first must survive and the second must not.
  e.cache->idleTimeout = std::chrono::milliseconds(400);
  std::string big(600000, 'v');
  // Sends 200000 bytes, pauses while the browser leaves, then sends the other 400000. The stored
  // file can be complete only if the cache goes on reading with nobody listening.
  e.platform.OnRaw("GET", "/api/images/long.mp4", [&](httpd::Request&, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    w.WriteHeader(200);
    w.Write(big.substr(0, 200000));
    w.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    w.Write(big.substr(200000));
  });
  {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(e.server->Port()) + "/api/images/long.mp4";
    // Open gives the body as a stream, so the client can leave after the first bytes. Get would
    // read it to the end.
    auto s = net::Open(std::move(req));
    char buf[1000];
    EXPECT_GT(s->Read(buf, sizeof buf), 0u);
    s->Close();  // the tab is closed mid-video
  }
  std::string stored = e.cache->entryPath("/api/images/long.mp4");
  ASSERT_TRUE(WaitExists(stored));
  EXPECT_EQ(vux::base::ReadFile(stored), big);

  // A platform that stops sending: the download is abandoned and removed.
  e.platform.OnRaw("GET", "/api/images/stall.mp4", [](httpd::Request& r, httpd::ResponseWriter& w) {
    // Three bytes of 1000, then silence for up to ten seconds or until the request is cancelled.
    w.Header().Set("Content-Length", "1000");
    w.WriteHeader(200);
    w.Write("abc");
    w.Flush();
    r.Ctx().WaitFor(std::chrono::seconds(10));
  });
  auto t0 = std::chrono::steady_clock::now();
  try {
    e.Get("/api/images/stall.mp4");
  } catch (const std::exception&) {
  }
  // Five seconds lies between the 400 ms idle limit and the platform's ten, so passing shows that
  // the cache gave up first and did not just wait for the platform.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/stall.mp4")));
  for (int i = 0; i < 50 && !DownloadFiles(e.dir).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(DownloadFiles(e.dir).empty());
}

// A small tmpfs of its own; tests that need one skip where mounting is not
// permitted.
struct SmallDisk {
  // An empty path means that nothing is mounted. The caller must check it before use, and err then
  // says why.
  std::string path;
  std::string err;
  SmallDisk(const std::string& dir, const char* size) : path(dir) {
    vux::base::MkdirAll(path, 0700);
    std::string opts = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      // Taken at once, before another call can change errno.
      err = vux::base::ErrnoText(errno);
      path.clear();
    }
  }
  ~SmallDisk() {
    // A lazy unmount works even if a file in it is still open; a plain one would fail as busy and
    // leave the mount behind.
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  uint64_t Used() const {
    struct statvfs v {};
    ::statvfs(path.c_str(), &v);
    // Total less free blocks, in units of f_frsize. Whole blocks are counted, so a small file uses
    // a little more than its length.
    return uint64_t(v.f_blocks - v.f_bfree) * v.f_frsize;
  }
};

TEST(slideshowCache, AFullDiskStoresNothingAndStillServes) {
  vux::base::TempDir tmp("vux-ss-disk-*");
  // 256k is 262144 bytes, less than half of the 600000-byte video but ample for the 20000-byte
  // picture. Declared between tmp and the Env, so it is unmounted after the cache is gone and
  // before the directory is removed.
  SmallDisk disk(tmp.Join("disk"), "256k");
  if (disk.path.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.err;
  Env e(0, disk.path + "/cache");
  // Measured once the cache directory exists, so that its own blocks are not charged to the stored
  // files later.
  const uint64_t empty = disk.Used();
  std::string big(600000, '\0');
  // The letters repeat every 26 bytes, which does not divide 50000, so a lost or swapped piece
  // would change the body.
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  // Sent in pieces, as a video arrives: the disk fills part way through.
  e.platform.OnRaw("GET", "/api/images/big.mp4", [&](httpd::Request&, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    w.WriteHeader(200);
    // Twelve pieces of 50000. The sixth brings the total to 300000 and is the first that cannot
    // fit on the disk, with half of the body still to come.
    for (size_t at = 0; at < big.size(); at += 50000) {
      w.Write(big.substr(at, 50000));
      w.Flush();
    }
  });
  e.platform.On("GET", "/api/images/small.jpg", Reply::Text(200, std::string(20000, 's')));

  // The second round shows that the first failure left nothing behind: the video is fetched and
  // dropped again, while the picture is already stored.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The browser still gets the whole video; nothing of it stays on disk.
    net::Response r = e.Get("/api/images/big.mp4");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 600000 bytes.
    EXPECT_TRUE(r.body == big);
    for (int i = 0; i < 100 && !DownloadFiles(e.dir).empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(DownloadFiles(e.dir).empty());
    EXPECT_FALSE(Exists(e.cache->entryPath("/api/images/big.mp4")));

    // The space is free again: a request that fits is stored and served.
    net::Response s = e.Get("/api/images/small.jpg");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, std::string(20000, 's'));
    ASSERT_TRUE(WaitExists(e.cache->entryPath("/api/images/small.jpg")));
    EXPECT_EQ(vux::base::ReadFile(e.cache->entryPath("/api/images/small.jpg")), std::string(20000, 's'));
    // The picture needs about 20000 bytes. Anything near 64k would mean that part of the video
    // still takes up space, even under no visible name.
    EXPECT_LT(disk.Used() - empty, 64u * 1024);
  }
  EXPECT_EQ(e.platform.Count("/api/images/small.jpg"), 1u) << "the second round is a hit";
  EXPECT_EQ(e.platform.Count("/api/images/big.mp4"), 2u);
}

TEST(slideshowCache, AtMostFourFillsAndOnePerPath) {
  Env e;
  // Holds the platform's replies open after their first byte, so that all the requests are in
  // progress together when the files are counted.
  std::atomic<bool> release{false};
  e.platform.OnRaw("GET", "/api/images/", [&](httpd::Request&, httpd::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("x");
    w.Flush();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w.Write("yz");
  }, true);
  std::vector<std::thread> clients;
  // Six requests for five paths. One of the two for 1.jpg cannot fill because its path is taken,
  // and of the five paths left one finds all four places in use.
  std::vector<std::string> paths{"/api/images/1.jpg", "/api/images/1.jpg", "/api/images/2.jpg", "/api/images/3.jpg",
                                 "/api/images/4.jpg", "/api/images/5.jpg"};
  for (const auto& p : paths) {
    clients.emplace_back([&e, p] { e.Get(p); });
  }
  // All six reach the platform: a request without a place is passed through at once and does not
  // queue for one.
  ASSERT_TRUE(e.platform.WaitFor(paths.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The short sleep above gives the cache time to create its files. Four of them for six open
  // requests is the limit at work.
  EXPECT_EQ(DownloadFiles(e.dir).size(), 4u);
  // Must come before the joins, as the clients cannot finish while the platform holds their
  // replies.
  release = true;
  for (auto& t : clients) t.join();
  for (int i = 0; i < 100 && !DownloadFiles(e.dir).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int stored = 0;
  for (int i = 1; i <= 5; i++) stored += Exists(e.cache->entryPath("/api/images/" + std::to_string(i) + ".jpg"));
  // Which path misses out depends on the order of arrival, so the files are counted and not named.
  EXPECT_EQ(stored, 4);
  EXPECT_TRUE(DownloadFiles(e.dir).empty());

  // The fill set itself.
  EXPECT_TRUE(e.cache->beginFill("/a"));
  // Refused because "/a" is already being filled, though three places are free.
  EXPECT_FALSE(e.cache->beginFill("/a"));
  for (const char* p : {"/b", "/c", "/d"}) EXPECT_TRUE(e.cache->beginFill(p));
  // Refused for lack of a place: /a, /b, /c and /d hold all four. Ending /b makes room and "/e"
  // succeeds.
  EXPECT_FALSE(e.cache->beginFill("/e"));
  e.cache->endFill("/b");
  EXPECT_TRUE(e.cache->beginFill("/e"));
}

// Writes a file and sets its time back by age. Eviction and the sweep go by the file's time, so
// tests can order files without waiting.
void WriteAged(const std::string& path, size_t size, std::chrono::seconds age) {
  vux::base::WriteFile(path, std::string(size, 'x'), 0644);
  auto t = std::chrono::system_clock::now() - age;
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(slideshowCache, EvictsOldestFirstAndSweepsDayOldDownloads) {
  vux::base::TempDir tmp("vux-ss-*");
  std::string dir = tmp.Join("c");
  vux::base::MkdirAll(dir, 0700);
  using std::chrono::hours;
  WriteAged(dir + "/old", 400, std::chrono::seconds(500));
  WriteAged(dir + "/mid", 400, std::chrono::seconds(300));
  WriteAged(dir + "/new", 400, std::chrono::seconds(100));
  // One download on each side of the one-day mark: 25 hours is swept when the cache is opened, 23
  // hours may still be in progress and stays.
  WriteAged(dir + "/.dl-123", 5000, hours(25));
  WriteAged(dir + "/.dl-456", 5000, hours(23));
  // No client is needed, since this test never requests media.
  auto c = vux::slideshow::newSlideshowCache(dir, 900, nullptr);
  EXPECT_FALSE(Exists(dir + "/.dl-123"));
  EXPECT_TRUE(Exists(dir + "/.dl-456"));
  c->evictIfNeeded();  // 1200 bytes stored against 900: the oldest goes; downloads do not count
  EXPECT_FALSE(Exists(dir + "/old"));
  // Removing "old" leaves 800 bytes, which is within 900, so eviction stops there.
  EXPECT_TRUE(Exists(dir + "/mid"));
  EXPECT_TRUE(Exists(dir + "/new"));

  // A second cache on the same directory with limit 0, which never evicts: 100000 bytes more
  // change nothing.
  auto unbounded = vux::slideshow::newSlideshowCache(dir, 0, nullptr);
  WriteAged(dir + "/big", 100000, std::chrono::seconds(1));
  unbounded->evictIfNeeded();
  EXPECT_TRUE(Exists(dir + "/big"));
  c->evictIfNeeded();  // larger than the limit on its own: every file goes
  // With big there are 100800 bytes. Dropping mid and new still leaves 100000, so the newest file
  // has to go as well.
  EXPECT_FALSE(Exists(dir + "/big"));
  EXPECT_FALSE(Exists(dir + "/mid"));
}

TEST(slideshowCache, OpensOnlyItsOwnRealDirectory) {
  vux::base::TempDir tmp("vux-ss-*");
  // Missing parent directories are created along with the last one.
  auto c = vux::slideshow::newSlideshowCache(tmp.Join("a/b/cache"), 0, nullptr);
  EXPECT_TRUE(vux::base::IsDir(tmp.Join("a/b/cache")));
  // The stored name here has 64 characters and sits directly in the cache directory. The slashes
  // of the media path do not become directories.
  EXPECT_EQ(c->entryPath("/api/images/x.jpg").size(), tmp.Join("a/b/cache/").size() + 64);
  EXPECT_EQ(c->entryPath("/x"), c->entryPath("/x"));
  EXPECT_NE(c->entryPath("/x"), c->entryPath("/y"));

  // The link leads to a real directory made above, so it is refused for being a link and not for a
  // missing target.
  ASSERT_EQ(::symlink(tmp.Join("a").c_str(), tmp.Join("link").c_str()), 0);
  try {
    vux::slideshow::newSlideshowCache(tmp.Join("link"), 0, nullptr);
    ADD_FAILURE() << "a symbolic link was accepted";
  } catch (const std::exception& e) {
    // rfind at position 0 checks how the message starts; the rest of it is free to differ.
    EXPECT_EQ(std::string(e.what()).rfind("create cache dir: ", 0), 0u) << e.what();
  }
  vux::base::WriteFile(tmp.Join("file"), "x", 0644);
  EXPECT_THROW(vux::slideshow::newSlideshowCache(tmp.Join("file"), 0, nullptr), vux::Error);
  // Giving a directory to another user takes root, so this part is left out for anyone else.
  if (::geteuid() == 0) {
    vux::base::MkdirAll(tmp.Join("theirs"), 0777);
    ASSERT_EQ(::chown(tmp.Join("theirs").c_str(), 65534, 65534), 0);
    EXPECT_THROW(vux::slideshow::newSlideshowCache(tmp.Join("theirs"), 0, nullptr), vux::Error);
  }
}

// A stored file answers every kind of request from disk, under the decoded
// path whatever the query; the platform is asked once.
TEST(slideshowCache, StoredFilesAnswerRangesAndConditionsFromDisk) {
  Env e;
  e.platform.On("GET", "/api/images/a.jpg", Reply::Text(200, "0123456789"));
  // The eight-byte PNG signature and four filler bytes: enough to name the type, though not a
  // picture that could be decoded.
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  e.platform.On("GET", "/api/images/raw", Reply::Text(200, png).Header("Content-Type", "x/y"));
  // Each path is loaded once and its file awaited, so that every request in the table below is a
  // hit.
  for (const char* p : {"/api/images/a.jpg", "/api/images/raw"}) {
    ASSERT_EQ(e.Get(p).status, 200) << p;
    ASSERT_TRUE(WaitExists(e.cache->entryPath(p))) << p;
  }
  // Stored at a known time: the file's own date is the reply's, and serving
  // leaves it as it is (eviction goes by the order of storing).
  const std::string stored = e.cache->entryPath("/api/images/a.jpg");
  // The number of seconds that stands for the date in lastModified. The fraction is zero because
  // HTTP dates carry whole seconds only.
  struct timeval tv[2] = {{1577934245, 0}, {1577934245, 0}};
  ASSERT_EQ(::utimes(stored.c_str(), tv), 0);
  const std::string lastModified = "Thu, 02 Jan 2020 03:04:05 GMT";
  EXPECT_EQ(e.Get("/api/images/a.jpg").headers.Get("Last-Modified"), lastModified);
  // A null body or type is not checked, while an empty contentRange means the header must be
  // absent. Of ten bytes, "-3" is the last three, 7-9, and "20-" starts past the end and gives
  // 416. "0-" gives 206 from disk, although the same range gives 200 while the cache is being
  // filled. %61 is an encoded "a", so it finds the same file.
  struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* contentRange;
    const char* type;
  } cases[] = {
      {"/api/images/a.jpg", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10", "image/jpeg"},
      {"/api/images/a.jpg", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10", "image/jpeg"},
      {"/api/images/a.jpg", {{"Range", "bytes=0-"}}, 206, "0123456789", "bytes 0-9/10", "image/jpeg"},
      {"/api/images/a.jpg", {{"Range", "bytes=20-"}}, 416, nullptr, "bytes */10", nullptr},
      {"/api/images/a.jpg", {{"If-Modified-Since", lastModified}}, 304, "", "", nullptr},
      {"/api/images/a.jpg", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01", "bytes 0-1/10", nullptr},
      {"/api/images/a.jpg?w=2048", {}, 200, "0123456789", "", "image/jpeg"},
      {"/api/images/%61.jpg", {}, 200, "0123456789", "", "image/jpeg"},
      // No type from the path: named from the first bytes, not the
      // platform's header of the first load.
      {"/api/images/raw", {}, 200, nullptr, "", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + (c.headers.empty() ? "" : c.headers[0].second));
    net::Response r = e.Send(c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.headers.Get("Content-Range"), c.contentRange);
    if (c.type) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    }
    // The caching header is checked for 200, 206 and 304; the refused range is left out.
    if (c.status != 416) {
      EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=86400");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The date is still the one set above, so none of the hits touched the file. If reading renewed
  // it, eviction would follow use and not storing.
  EXPECT_EQ(st.st_mtime, 1577934245);
  EXPECT_EQ(e.platform.Count("/api/images/a.jpg"), 1u);
  EXPECT_EQ(e.platform.Count("/api/images/raw"), 1u);
  EXPECT_EQ(e.platform.Count(), 2u) << "hits never reach the platform";
}

// Which replies take the stored file's name, and that the fill set and the
// disk are left clean whatever happened.
TEST(slideshowCache, OnlyACompleteDownloadTakesTheStoredName) {
  Env e;
  // Chosen against the replies below: longer than the 120 ms between pieces, shorter than the
  // whole 600 ms of the trickle and far below the silent reply's 3000 ms.
  e.cache->idleTimeout = std::chrono::milliseconds(300);
  // Data every 120 ms for 600 ms: the idle timer restarts with each chunk.
  e.platform.OnRaw("GET", "/api/images/trickle.mp4", [](httpd::Request&, httpd::ResponseWriter& w) {
    w.Header().Set("Content-Length", "10");
    w.WriteHeader(200);
    // A timer over the whole download would cut this off at 300 ms, after about three pieces. The
    // full ten bytes arrive only if each piece starts it again.
    for (const char* part : {"01", "23", "45", "67", "89"}) {
      w.Write(part);
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  });
  // No reply at all within the idle time: the wait for it is bounded too.
  e.platform.On("GET", "/api/images/silent.jpg", Reply::Stall(3000, Reply::Text(200, "late")));
  // A size-0 file under the stored name counts as absent and is replaced.
  e.platform.On("GET", "/api/images/zero.jpg", Reply::Text(200, "refilled"));
  // Put there by hand, since the cache itself never stores an empty body.
  vux::base::WriteFile(e.cache->entryPath("/api/images/zero.jpg"), "", 0600);
  // Something that is not a plain file holds the stored name: the browser
  // is served, the download is dropped.
  e.platform.On("GET", "/api/images/taken.jpg", Reply::Text(200, "bytes"));
  // A file cannot be renamed over a directory, so the last step of this download fails after the
  // browser has been served.
  vux::base::MkdirAll(e.cache->entryPath("/api/images/taken.jpg"), 0700);
  // A failure first, then success: the failed fill gave its place back.
  e.platform.On("GET", "/api/images/again.jpg", {Reply::Text(500, "busy"), Reply::Text(200, "second")});

  // Run in order, and the order counts for again.jpg: its first request gets the 500, its second
  // the 200 and the stored file.
  struct {
    const char* path;
    int status;
    std::string body;
    bool stored;
  } cases[] = {
      {"/api/images/trickle.mp4", 200, "0123456789", true},
      {"/api/images/silent.jpg", 502, "failed to fetch media\n", false},
      {"/api/images/zero.jpg", 200, "refilled", true},
      {"/api/images/taken.jpg", 200, "bytes", false},
      {"/api/images/again.jpg", 500, "busy", false},
      {"/api/images/again.jpg", 200, "second", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t0 = std::chrono::steady_clock::now();
    net::Response r = e.Get(c.path);
    // Two seconds leaves room for the 600 ms trickle but not for the silent platform's three, so
    // it shows that the idle limit ended that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // From here on the fill has done its renaming and cleaning up, so the disk can be checked
    // without further waiting.
    EXPECT_TRUE(e.WaitFillEnded(c.path));
    EXPECT_TRUE(DownloadFiles(e.dir).empty());
    std::string stored = e.cache->entryPath(c.path);
    if (c.stored) {
      ASSERT_TRUE(Exists(stored));
      EXPECT_EQ(vux::base::ReadFile(stored), c.body);
    } else {
      // IsRegular and not Exists, because the directory made for taken.jpg is still there and
      // should be.
      EXPECT_FALSE(vux::base::IsRegular(stored));
    }
    if (c.status != 200) {
      EXPECT_EQ(r.headers.Get("Cache-Control"), "") << "a failure is not kept by the browser";
    }
  }
  // Every fill above ended, the failed ones included: all four places are free.
  for (const char* p : {"/1", "/2", "/3", "/4"}) EXPECT_TRUE(e.cache->beginFill(p)) << p;
}

// Eviction runs after each store, counting the file just stored.
TEST(slideshowCache, StoringEvictsTheOldest) {
  // Fifteen bytes hold one ten-byte file but not two, so the second store has to push out the
  // first.
  Env e(15);
  e.platform.OnPrefix("GET", "/api/images/", Reply::Text(200, "0123456789"));
  const std::string first = "/api/images/first.jpg", second = "/api/images/second.jpg";
  EXPECT_EQ(e.Get(first).body, "0123456789");
  // The file must have its stored name before its time can be set below.
  ASSERT_TRUE(e.WaitFillEnded(first));
  // Stored a while ago, so that the order does not hang on the clock's grain.
  struct timeval tv[2] = {{1577934245, 0}, {1577934245, 0}};
  ASSERT_EQ(::utimes(e.cache->entryPath(first).c_str(), tv), 0);
  EXPECT_EQ(e.Get(second).body, "0123456789");
  ASSERT_TRUE(e.WaitFillEnded(second));
  // The two files make 20 bytes against 15. Removing the older one leaves 10, so the one just
  // stored stays.
  EXPECT_FALSE(Exists(e.cache->entryPath(first)));
  EXPECT_TRUE(Exists(e.cache->entryPath(second)));

  // Larger than the limit on its own: served whole, then removed.
  Env small(5);
  small.platform.On("GET", "/api/images/big.jpg", Reply::Text(200, "0123456789"));
  EXPECT_EQ(small.Get("/api/images/big.jpg").body, "0123456789");
  // The file is stored for a moment and then evicted. Checking before the fill has ended could
  // catch it in between.
  ASSERT_TRUE(small.WaitFillEnded("/api/images/big.jpg"));
  EXPECT_FALSE(Exists(small.cache->entryPath("/api/images/big.jpg")));
  EXPECT_TRUE(DownloadFiles(small.dir).empty());
}

TEST(slideshowCache, Helpers) {
  // Only a single open range from byte 0 counts as the whole object. "0-1023" does not, as the
  // object may be longer, and neither does a list of ranges or another unit.
  struct {
    const char* range;
    bool full;
  } ranges[] = {{"", true},          {"   ", true},          {"bytes=0-", true}, {"BYTES=0-", true},
                {" bytes = 0- ", true}, {"bytes=0-1023", false}, {"bytes=100-", false}, {"items=0-", false},
                {"bytes=0-,5-", false}};
  for (const auto& r : ranges) EXPECT_EQ(vux::slideshow::isFullObjectRange(r.range), r.full) << r.range;

  // The ending is matched without regard to case and only in the last part of the path, so
  // /dir.jpg/file has no type. An unknown ending gives an empty string.
  struct {
    const char* path;
    const char* type;
  } types[] = {{"/a/b.JPG", "image/jpeg"}, {"/x.jpeg", "image/jpeg"}, {"/x.m4v", "video/mp4"},
               {"/x.mov", "video/quicktime"}, {"/x.wav", "audio/wav"}, {"/x.m4a", "audio/mp4"},
               {"/x.txt", ""},            {"/dir.jpg/file", ""},     {"/noext", ""}};
  for (const auto& t : types) EXPECT_EQ(vux::slideshow::contentTypeForPath(t.path), t.type) << t.path;

  struct {
    const char* host;
    bool loop;
  } hosts[] = {{"localhost", true}, {"127.0.0.1", true}, {"127.8.9.10", true},   {"::1", true},
               {"", false},         {"0.0.0.0", false},  {"192.168.1.2", false}, {"LOCALHOST", false},
               {"localhost.evil.com", false}, {"::", false}, {"128.0.0.1", false}};
  for (const auto& h : hosts) EXPECT_EQ(vux::slideshow::isLoopbackHost(h.host), h.loop) << h.host;

  ::setenv("HOME", "/home/someone", 1);
  // The home directory comes first, then TMPDIR, then /tmp. A variable that is set but empty
  // counts as missing, which the next two steps use to reach the fallbacks.
  EXPECT_EQ(vux::slideshow::defaultSlideshowCacheDir(), "/home/someone/.vux/slideshow-cache");
  ::setenv("HOME", "", 1);
  ::setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(vux::slideshow::defaultSlideshowCacheDir(), "/scratch/vux-slideshow-cache");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(vux::slideshow::defaultSlideshowCacheDir(), "/tmp/vux-slideshow-cache");
}

}  // namespace
