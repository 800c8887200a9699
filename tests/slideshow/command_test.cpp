// vux media slideshow run as a user runs it: the browser is a stub that
// records the address, the test then talks to the server and stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "slideshow/show.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeMedia;
using vux::testsupport::FakePlatform;
using vux::testsupport::Reply;
using vux::testsupport::slideshow::Show;
namespace net = vux::net;

// Blocks in the calling thread until the program ends, so it suits runs that fail by themselves. A
// run that starts serving needs Show, which runs it on a thread of its own and can stop it.
BlackBoxResult RunNow(BlackBox& box, const std::vector<std::string>& args) {
  std::vector<std::string> a{"media", "slideshow"};
  a.insert(a.end(), args.begin(), args.end());
  return box.Run(a);
}

TEST(slideshowCommand, RefusesBadSetups) {
  BlackBox box;
  // The folder is not empty: it holds a directory with a media extension, a file of another type
  // and a hidden image. Each must be passed over for its own reason before the "no supported media
  // found" case can come out.
  std::string dir = box.Home() + "/nothing";
  vux::base::MkdirAll(dir + "/sub.jpg", 0755);
  vux::base::WriteFile(dir + "/notes.txt", "x", 0644);
  vux::base::WriteFile(dir + "/.hidden.jpg", "x", 0644);
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "must specify either --folder or --album"},
      {{"--folder", dir, "--album", "x"}, "--folder and --album are mutually exclusive"},
      {{"--folder", dir}, "no supported media found"},
      {{"--folder", dir + "/missing"}, "failed to read folder: open " + dir + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    BlackBoxResult r = RunNow(box, c.args);
    EXPECT_NE(r.exit_code, 0);
    // The needle holds both quotes around the value, so the whole message must match and not just
    // its start. The text goes in unescaped: a new case whose message has a quote or backslash
    // must spell it the way JSON does.
    EXPECT_NE(r.err.find("\"error\": \"" + c.error + "\""), std::string::npos) << r.err;
  }
}

// Three files that may be served, among entries that must each be left out. The box is declared
// before dir because dir's initializer calls box.Home().
struct Folder {
  BlackBox box;
  std::string dir = box.Home() + "/pics";
  Folder() {
    vux::base::MkdirAll(dir + "/album.mp4", 0755);  // a folder, skipped
    vux::base::WriteFile(dir + "/Photo.JPG", "jpeg bytes", 0644);
    // Each digit equals its own byte offset, so a range reply shows at once which bytes were sent.
    // The space in the name tests the escaping in the item's address.
    vux::base::WriteFile(dir + "/b clip.mp4", "0123456789", 0644);
    vux::base::WriteFile(dir + "/c.ogg", "ogg", 0644);
    vux::base::WriteFile(dir + "/readme.txt", "text", 0644);
    vux::base::WriteFile(dir + "/.secret.png", "hidden", 0644);
    vux::base::WriteFile(box.Home() + "/outside.jpg", "outside", 0644);
    // The link has a listed extension and lies inside the folder, but its target lies outside.
    // Only the handling of links can keep it out of the list.
    EXPECT_EQ(::symlink((box.Home() + "/outside.jpg").c_str(), (dir + "/link.jpg").c_str()), 0);
  }
};

TEST(slideshowCommand, FolderModeServesOnlyTheListedFiles) {
  Folder f;
  Show s(f.box, {"--folder", f.dir, "--delay", "1500ms", "--metadata"});
  // Stop joins the run before it returns the result, so the error text is complete. Reading
  // s.result directly here would race with the runner thread that assigns it.
  ASSERT_FALSE(s.url.empty()) << s.Stop().err;
  EXPECT_EQ(s.url.rfind("http://127.0.0.1:", 0), 0u) << s.url;
  EXPECT_EQ(s.url.find('?'), std::string::npos) << "a loopback bind needs no secret";

  net::Response data = s.Call("/api/data", "POST");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.headers.Get("Content-Type"), "application/json");
  // The comparison is exact, so it also fixes the order: "P" (0x50) sorts before "b" (0x62), where
  // an order that ignores case would put the clip first. The space is escaped in url and kept in
  // filename.
  EXPECT_EQ(data.body,
            R"({"items":[)"
            R"({"url":"/local/Photo.JPG","filename":"Photo.JPG","desc":"","date":"","type":"image"},)"
            R"({"url":"/local/b%20clip.mp4","filename":"b clip.mp4","desc":"","date":"","type":"video"},)"
            R"({"url":"/local/c.ogg","filename":"c.ogg","desc":"","date":"","type":"audio"}],)"
            R"("delay":1500,"metadata":true})"
            "\n");

  net::Response page = s.Call("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html");
  EXPECT_NE(page.body.find("<title>VUX Slideshow</title>"), std::string::npos);

  // Both ends of a byte range are inclusive, so 2-4 means offsets 2, 3 and 4: three bytes, not
  // two.
  net::Response clip = s.Call("/local/b%20clip.mp4", "GET", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(clip.status, 206);
  EXPECT_EQ(clip.body, "234");
  EXPECT_EQ(clip.headers.Get("Content-Type"), "video/mp4");
  EXPECT_FALSE(clip.headers.Get("Last-Modified").empty());

  for (const char* path : {"/local/readme.txt", "/local/.secret.png", "/local/link.jpg", "/local/",
                           "/local/..%2Foutside.jpg", "/local/../outside.jpg", "/local/album.mp4", "/api/images/x.jpg",
                           "/index.html", "/api/data/x", "/local/Photo.JPG%00", "/local/Photo.JPG%00.txt"}) {
    // Files that exist but are not listed get the same status and body as paths that do not exist,
    // so the reply does not tell them apart. The %00 forms would name Photo.JPG again if the
    // decoded name were cut at its NUL.
    net::Response r = s.Call(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }

  // A page on another name (DNS rebinding) does not reach the server.
  for (const std::string& host : {std::string("evil.example:") + s.Origin().substr(s.Origin().rfind(':') + 1),
                                   std::string("127.0.0.1:1")}) {
    // The first host has the right port with a wrong name, the second the right name with a wrong
    // port, so both parts have to match.
    EXPECT_EQ(s.Call("/api/data", "GET", {{"Host", host}}).status, 403) << host;
  }
  EXPECT_EQ(s.Call("/api/data", "GET", {{"Host", "localhost:" + s.Origin().substr(s.Origin().rfind(':') + 1)}}).status,
            200);

  const BlackBoxResult& r = s.Stop();
  EXPECT_NE(r.err.find("Found 3 media items. Starting slideshow...\nServer running at " + s.url +
                       "\nPress Ctrl+C to stop the server.\n"),
            std::string::npos)
      << r.err;
}

TEST(slideshowCommand, HostsAndTheirSecrets) {
  Folder f;
  {
    // The end of the block destroys this Show and so stops its server before the next one starts
    // in the same box, where both use the same browser.url file.
    Show s(f.box, {"--folder", f.dir, "--host", "::1", "--delay", "0s"});
    if (s.url.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(s.url.rfind("http://[::1]:", 0), 0u) << s.url;
    EXPECT_EQ(s.url.find('?'), std::string::npos);
    net::Response data = s.Call("/api/data");
    // Zero is kept as a value of its own and not replaced by the 5000 that a run without --delay
    // reports.
    EXPECT_NE(data.body.find("\"delay\":0,"), std::string::npos) << data.body;
  }
  {
    // A bind beyond loopback: every route wants this run's secret.
    Show s(f.box, {"--folder", f.dir, "--host", "0.0.0.0"});
    ASSERT_FALSE(s.url.empty());
    size_t at = s.url.find("/?key=");
    ASSERT_NE(at, std::string::npos) << s.url;
    std::string key = s.url.substr(at + 6);
    EXPECT_EQ(key.size(), 64u);
    for (const char* path : {"/", "/api/data", "/local/Photo.JPG"}) {
      EXPECT_EQ(s.Call(path).status, 403) << path;
      EXPECT_EQ(s.Call(std::string(path) + "?key=" + std::string(64, '0')).status, 403) << path;
    }
    net::Response page = s.Call("/?key=" + key);
    EXPECT_EQ(page.status, 200);
    std::string cookie = page.headers.Get("Set-Cookie");
    ASSERT_NE(cookie.find(key), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    // A Cookie header carries only the name and value, so the attributes after the first semicolon
    // are cut: "n=v; HttpOnly" becomes "n=v".
    std::string pair = cookie.substr(0, cookie.find(';'));
    // The cookie alone is enough here, so the page can load its media without the key in each
    // address.
    EXPECT_EQ(s.Call("/local/Photo.JPG", "GET", {{"Cookie", pair}}).body, "jpeg bytes");
    EXPECT_EQ(s.Call("/api/data?key=" + key).status, 200);
  }
}

TEST(slideshowCommand, AlbumModeRelaysOnlyTheListedMedia) {
  // Declared before the Show, so that on every way out, a failed ASSERT included, the slideshow is
  // stopped while its platform still exists.
  FakePlatform p;
  BlackBox box;
  p.UseWith(box);
  p.AddAlbum(vux::json::Parse(R"({"id":"a1","name":"Trip"})"));
  auto add = [&](const std::string& id, const std::string& listing) {
    FakeMedia m;
    m.id = id;
    m.albumId = "a1";
    m.listing = vux::json::Parse(listing);
    p.AddMedia(m);
  };
  // This item has both a variant and an original, and the list must give the variant. Its empty
  // mediaType must still come out as "image". The next item has no variant and falls back to
  // original_url.
  add("m1", R"({"id":"m1","album_id":"a1","fileName":"one.jpg","mediaType":"","imageVariants":{"large":{"jpeg":{"path":"m1.jpg"}}},
               "original_url":"/api/images/m1/original.jpg","ai_description":"A fjord","date_taken":"2026-05-01T10:00:00Z"})");
  add("m2", R"({"id":"m2","album_id":"a1","fileName":"two.mp4","mediaType":"video","original_url":"/api/images/m2/original.mp4"})");
  // The odd content type is deliberate: the browser must get image/jpeg, which shows that the
  // platform's header is not passed through.
  p.Server().On("GET", "/api/images/variant/m1.jpg", Reply::Text(200, "image bytes").Header("Content-Type", "x/y"));
  p.Server().On("HEAD", "/api/images/m2/original.mp4", Reply::Text(200, "").Header("Content-Length", "5"));
  std::string cacheDir = box.Home() + "/cache";
  // The album is named "Trip" and its id is "a1", so "trip" can only match by name with case
  // ignored.
  Show s(box, {"--album", "trip", "--cache-dir", cacheDir});
  ASSERT_FALSE(s.url.empty()) << s.Stop().err;

  net::Response data = s.Call("/api/data");
  EXPECT_EQ(data.body,
            R"({"items":[)"
            R"({"url":"/api/images/variant/m1.jpg","filename":"one.jpg","desc":"A fjord","date":"2026-05-01T10:00:00Z","type":"image"},)"
            R"({"url":"/api/images/m2/original.mp4","filename":"two.mp4","desc":"","date":"","type":"video"}],)"
            R"("delay":5000,"metadata":false})"
            "\n");

  net::Response img = s.Call("/api/images/variant/m1.jpg?w=2048", "GET", {{"Cookie", "session=browser-secret"}});
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "image bytes");
  EXPECT_EQ(img.headers.Get("Content-Type"), "image/jpeg");
  auto got = p.Server().RequestsTo("/api/images/variant/m1.jpg");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + p.AccessToken());
  EXPECT_EQ(got[0].Header("Cookie"), "");
  // Stored: a second load is answered from disk.
  for (int i = 0; i < 100 && std::filesystem::is_empty(cacheDir); i++) {
    // The reply can arrive before the file is stored. Without this wait of up to 2 seconds (100
    // times 20 ms), the next load could go to the platform again and make the count 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(s.Call("/api/images/variant/m1.jpg").body, "image bytes");
  // Still one request, although the first load had ?w=2048 and the second had no query: the stored
  // copy serves both.
  EXPECT_EQ(p.Server().RequestsTo("/api/images/variant/m1.jpg").size(), 1u);

  // HEAD goes to the relay even with the cache on; only allowed headers pass.
  net::Response head = s.Call("/api/images/m2/original.mp4", "HEAD",
                              {{"Cookie", "a=b"}, {"Range", "bytes=0-1"}, {"X-Other", "1"}});
  EXPECT_EQ(head.status, 200);
  auto heads = p.Server().RequestsTo("/api/images/m2/original.mp4");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "HEAD");
  EXPECT_EQ(heads[0].Header("Range"), "bytes=0-1");
  EXPECT_EQ(heads[0].Header("Cookie"), "");
  EXPECT_EQ(heads[0].Header("X-Other"), "");
  EXPECT_EQ(heads[0].Header("Authorization"), "Bearer " + p.AccessToken());

  // The path is not listed either, yet the answer is 405 and not 404, so the method is checked
  // before the list.
  EXPECT_EQ(s.Call("/api/images/x", "POST").status, 405);
  EXPECT_EQ(s.Call("/api/images/x", "POST").body, "method not allowed\n");
  // Taken after the earlier calls and counting requests to any path, so a lookup made anywhere on
  // the platform for a refused path would show.
  size_t before = p.Server().Count();
  for (const char* path : {"/api/images/", "/api/images/m3/original.jpg", "/api/images/?albumId=a1", "/local/one.jpg",
                           "/api/images/variant/m1.jpg%00", "/api/images/variant/m1.jpg%00.x"}) {
    EXPECT_EQ(s.Call(path).status, 404) << path;
  }
  EXPECT_EQ(p.Server().Count(), before) << "unlisted paths never reach the platform";

  const BlackBoxResult& r = s.Stop();
  EXPECT_NE(r.err.find("Media cache: " + cacheDir + "\n"), std::string::npos) << r.err;
}

TEST(slideshowCommand, PageScriptParses) {
  std::string node = "/usr/bin/node";
  if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node is not installed";
  Folder f;
  Show s(f.box, {"--folder", f.dir});
  ASSERT_FALSE(s.url.empty());
  std::string page = s.Call("/").body;
  size_t a = page.find("<script>"), b = page.find("</script>");
  ASSERT_NE(a, std::string::npos);
  std::string script = f.box.Home() + "/page.js";
  // The tag "<script>" is 8 characters long. With a = 100 and b = 150 the script starts at 108 and
  // has 42 characters.
  vux::base::WriteFile(script, page.substr(a + 8, b - a - 8), 0644);
  // With --check node only parses the script, so browser objects such as document need not exist.
  // Syntax errors are sent to the test's own output.
  std::string cmd = node + " --check " + script + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  for (const char* must : {"Click anywhere to start", "Powered by VUX", "No media found.", "/api/data"}) {
    EXPECT_NE(page.find(must), std::string::npos) << must;
  }
}

}  // namespace
