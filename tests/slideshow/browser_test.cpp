// The slideshow page played by a real headless Chromium against the real
// server: the browser loads the page, clicks the start overlay like a user,
// and a screenshot of the window must show the first slide. Chromium is
// driven over its DevTools pipe (fd 3 in, fd 4 out, NUL-separated JSON).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/media.h"
#include "slideshow/show.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::FakeMedia;
using vux::testsupport::FakePlatform;
using vux::testsupport::Reply;
using vux::testsupport::slideshow::Show;
namespace images = vux::testsupport::images;

// The install check in SetUp and the execv in Browser both use this path, so the two cannot
// disagree. execv does not search PATH, which is why the path is absolute.
const char* const kChromium = "/usr/bin/chromium";
// The window flag, the emulated page size, the click point and the decoding of the screenshot all
// use these two numbers. The centre pixel is found only while they agree.
constexpr int kWidth = 320, kHeight = 240;

// One headless Chromium with a DevTools session on one page.
class Browser {
 public:
  // Builds both pipes and the argument strings before the fork, so that the child has little left
  // to do but wire up its descriptors and exec. The constructor does not wait for Chromium to come
  // up: the first Call does that by waiting for its reply.
  explicit Browser(const std::string& profile) {
    int toChrome[2], fromChrome[2];
    // The pipe ends the parent keeps must not live on in Chromium. If it held a copy of its own
    // input's write end, closing out_ in the destructor would never reach it as end of file.
    if (::pipe2(toChrome, O_CLOEXEC) != 0 || ::pipe2(fromChrome, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string size = "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight);
    std::string dataDir = "--user-data-dir=" + profile;
    // --remote-debugging-pipe is what makes Chromium talk on descriptors 3 and 4 instead of a
    // port. --no-sandbox lets it start as root, and the autoplay policy lets a video start without
    // a user gesture.
    std::vector<std::string> args{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--remote-debugging-pipe", "--autoplay-policy=no-user-gesture-required",
                                  "--hide-scrollbars", "--mute-audio", "--no-first-run",
                                  size, dataDir, "about:blank"};
    pid_ = ::fork();
    // In the child. If exec fails it leaves through _exit, so none of the test program's own
    // cleanup or remaining tests run a second time in the copy.
    if (pid_ == 0) {
      ::dup2(toChrome[0], 3);
      ::dup2(fromChrome[1], 4);
      // Opened after 3 and 4 are in place, since open takes the lowest free number and could
      // otherwise land on one of them. Chromium's own chatter goes here and stays out of the test
      // log.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // execv wants writable pointers and a null at the end. The pointers lead into args, which
      // must stay unchanged from here to the exec.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kChromium, argv.data());
      ::_exit(127);
    }
    ::close(toChrome[0]);
    ::close(fromChrome[1]);
    // The child's ends are closed in the parent by now. With no write end of the reply pipe left
    // here, a read gives end of file when Chromium dies, and Call can report that at once instead
    // of waiting out its limit.
    out_ = toChrome[1];
    in_ = fromChrome[0];
  }
  // Closing the pipes comes first, because that is what asks Chromium to quit. It then has 100
  // checks of 50 ms, about five seconds, before it is killed. Both ways reap the process, so no
  // zombie is left behind.
  ~Browser() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Opens url in a new page and attaches to it.
  void Open(const std::string& url) {
    // createTarget and attachToTarget go to the browser itself, so they carry no session. session_
    // has to be set before the first call with inPage true, which copies it into the message.
    std::string target = Call("Target.createTarget", {{"url", "about:blank"}})["targetId"].get<std::string>();
    // With flatten, messages for the page travel on the same pipe as the browser's and are told
    // apart by their sessionId, which is why one Call serves both.
    session_ = Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"].get<std::string>();
    // A new page has a default size of its own: give it the window's.
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}}, true);
    // The reply to navigate does not mean that the page's scripts have run. Callers follow Open
    // with WaitFor on something the page itself produces.
    Call("Page.navigate", {{"url", url}}, true);
  }
  // Evaluates a JavaScript expression in the page; its value.
  vux::json::Value Eval(const std::string& expr) {
    // returnByValue makes the browser send the value as JSON rather than a handle to an object. An
    // undefined result has no value field, and the caller then gets a default Value.
    vux::json::Value r = Call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}}, true);
    return r["result"].value("value", vux::json::Value());
  }
  // Waits until the expression is true in the page.
  bool WaitFor(const std::string& expr, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The limit is tested between evaluations, so one slow Eval can overrun it. An exception from
    // Call is not caught here and ends the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      vux::json::Value v = Eval(expr);
      // Anything but a boolean true means "not yet". An expression may therefore touch things the
      // page has not defined so far, such as window.__slideshow: it fails in the page and is tried
      // again 100 ms later.
      if (v.is_boolean() && v.get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A real mouse click at x, y of the window.
  void Click(int x, int y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Call("Input.dispatchMouseEvent",
           {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}, true);
    }
  }
  // A key press, as the keyboard sends it.
  void Key(const std::string& key, int code) {
    // The same text is sent as key and as code, which suits keys whose two names are equal, such
    // as ArrowRight. A letter key would need them apart, "a" and "KeyA".
    for (const char* type : {"keyDown", "keyUp"}) {
      Call("Input.dispatchKeyEvent", {{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}},
           true);
    }
  }
  // The window as PNG bytes.
  std::string Screenshot() {
    return vux::base::DecodeBase64(Call("Page.captureScreenshot", {{"format", "png"}}, true)["data"].get<std::string>());
  }

 private:
  // Sends one command and blocks until the reply with its id arrives, up to 30 seconds. Commands
  // never overlap, so a reply with another id can be dropped. Throws when the pipe ends, the time
  // runs out or the browser answers with an error.
  vux::json::Value Call(const std::string& method, vux::json::Value params, bool inPage = false) {
    int id = ++next_;
    vux::json::Value msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (inPage) msg["sessionId"] = session_;
    std::string text = msg.dump();
    text.push_back('\0');
    // A pipe may take only part of a long message, so the rest is sent from off. The NUL added
    // above is part of text and must go out too, as it ends the message for Chromium.
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("the browser's pipe is closed");
      off += size_t(n);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t zero;
      // Messages already in buf_ are used up before the pipe is read again: one read may have
      // brought several, and polling first could wait for data that is already here.
      while ((zero = buf_.find('\0')) != std::string::npos) {
        vux::json::Value reply = vux::json::Parse(buf_.substr(0, zero));
        buf_.erase(0, zero + 1);
        // Events have no id and count as 0, which no command uses because next_ is raised before
        // its first use.
        if (reply.value("id", 0) != id) continue;  // events and other replies
        if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
        return reply["result"];
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) throw std::runtime_error(method + ": no answer from the browser");
      pollfd p{in_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left is worked out
      // afresh and ends the wait once it is used up.
      if (::poll(&p, 1, left) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error(method + ": the browser went away");
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int next_ = 0;
  // buf_ outlives a single Call, as a read can end in the middle of a message whose rest comes
  // with the next one.
  std::string session_, buf_;
};

// A solid-colour PNG made with ffmpeg.
std::string SolidPNG(const std::string& dir, const std::string& name, const std::string& colour) {
  // The colour source never ends by itself, hence the single frame. 64x48 has the same 4:3 shape
  // as the 320x240 window.
  return images::FFmpegStill(dir, name, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=64x48", "-frames:v", "1"});
}

// Plays the page at url: waits for the list, clicks the start overlay,
// waits for the first slide, and returns the centre pixel of a screenshot.
// then, if given, goes on playing in the same browser.
std::array<int, 3> FirstSlideCentre(const std::string& url, const std::string& work,
                                    const std::function<void(Browser&)>& then = {}) {
  Browser b(work + "/chromium-profile");
  b.Open(url);
  EXPECT_TRUE(b.WaitFor("document.querySelectorAll('.slide').length > 0")) << "the page never listed the media";
  // The centre of the window, which the start overlay covers. The list must be there before the
  // click, or there would be no slide to start with.
  b.Click(kWidth / 2, kHeight / 2);
  EXPECT_TRUE(b.WaitFor("window.__slideshow.current() === 0")) << "the click did not start the show";
  // The first slide fades in over a second; wait until it is fully shown.
  EXPECT_TRUE(b.WaitFor("getComputedStyle(document.querySelector('.slide.active')).opacity === '1' && "
                        "getComputedStyle(document.getElementById('start')).display === 'none'"));
  std::string shot = work + "/shot.png";
  vux::base::WriteFile(shot, b.Screenshot(), 0644);
  images::Pixels px = images::DecodeWithFFmpeg(shot, kWidth, kHeight, 3);
  // Rows are packed with three bytes to a pixel: (120 * 320 + 160) * 3 = 115680 is the red byte of
  // the centre pixel, followed by green and blue.
  size_t at = (size_t(kHeight / 2) * kWidth + kWidth / 2) * 3;
  // Runs after the screenshot is taken and decoded, so whatever it does to the show cannot change
  // the colour returned. The browser closes when this function returns, so b must not be kept.
  if (then) then(b);
  return {px.pix[at], px.pix[at + 1], px.pix[at + 2]};
}

void ExpectColour(const std::array<int, 3>& got, const std::array<int, 3>& want) {
  for (int c = 0; c < 3; c++) {
    // A margin of 8 allows for small rounding in colour conversion: a wanted 255 accepts 247 and
    // up, a wanted 0 accepts up to 8.
    EXPECT_NEAR(got[c], want[c], 8) << "channel " << c << ": got " << got[0] << "," << got[1] << "," << got[2];
  }
}

class SlideshowInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no server is started on a machine
    // without the browser.
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  }
};

TEST_F(SlideshowInBrowser, FolderModeShowsTheFirstSlide) {
  BlackBox box;
  std::string dir = box.Home() + "/show";
  vux::base::MkdirAll(dir, 0755);
  SolidPNG(dir, "a-red.png", "red");
  // The prefixes a, b and c fix the order of the slides: red is 0, blue is 1 and the clip is 2.
  SolidPNG(dir, "b-blue.png", "blue");
  vux::testsupport::media::Video(dir, {.seconds = 1, .width = 64, .height = 48, .fps = 10, .audio = false}, "c-clip.mp4");
  // The long delay keeps the show from moving on by itself while the first slide is checked and
  // the keys are sent.
  Show s(box, {"--folder", dir, "--delay", "60s"});
  ASSERT_FALSE(s.url.empty()) << "the server printed no address";
  ExpectColour(FirstSlideCentre(s.url, box.Home(),
                                [](Browser& b) {
                                  // On to the video: it starts by itself and plays.
                                  b.Key("ArrowRight", 39);
                                  // The second press goes from slide 1 to slide 2, the clip. A
                                  // currentTime above 0 then proves that it plays and was not
                                  // merely shown.
                                  b.Key("ArrowRight", 39);
                                  EXPECT_TRUE(b.WaitFor("window.__slideshow.current() === 2 && "
                                                        "document.querySelector('.slide.active video').currentTime > 0"))
                                      << "the video slide did not play";
                                }),
               {255, 0, 0});
}

TEST_F(SlideshowInBrowser, AlbumModeShowsTheFirstSlideThroughTheRelay) {
  FakePlatform p;
  BlackBox box;
  // The box is tied to the fake platform before Show starts the server in it.
  p.UseWith(box);
  p.AddAlbum(vux::json::Parse(R"({"id":"a1","name":"Trip"})"));
  std::string dir = box.Home() + "/fixtures";
  vux::base::MkdirAll(dir, 0755);
  // Lime is the pure 0,255,0 expected below; the colour named green is only half as bright.
  const struct {
    const char* id;
    const char* colour;
  } photos[] = {{"m1", "lime"}, {"m2", "blue"}};
  for (const auto& ph : photos) {
    std::string id = ph.id;
    FakeMedia m;
    m.id = id;
    m.albumId = "a1";
    // The listing offers a large variant and an original. Both addresses are given the same bytes
    // below, so the test holds whichever one the server picks.
    m.listing = vux::json::Parse(R"({"id":")" + id + R"(","album_id":"a1","fileName":")" + id +
                                 R"(.png","mediaType":"","imageVariants":{"large":{"png":{"path":")" + id +
                                 R"(.png"}}},"original_url":"/api/images/)" + id + R"(/original.png"})");
    p.AddMedia(m);
    std::string bytes = vux::base::ReadFile(SolidPNG(dir, id + ".png", ph.colour));
    p.Server().On("GET", "/api/images/variant/" + id + ".png", Reply::Text(200, bytes).Header("Content-Type", "image/png"));
    p.Server().On("GET", "/api/images/" + id + "/original.png", Reply::Text(200, bytes).Header("Content-Type", "image/png"));
  }
  // The album is asked for as "trip" though it is named "Trip", so the lookup must not depend on
  // case. The cache directory is inside the box, which keeps the run away from a real user's
  // cache.
  Show s(box, {"--album", "trip", "--delay", "60s", "--cache-dir", box.Home() + "/cache"});
  ASSERT_FALSE(s.url.empty()) << "the server printed no address";
  ExpectColour(FirstSlideCentre(s.url, box.Home()), {0, 255, 0});
  // Fails only if neither address was asked for; a request to one of the two is enough.
  EXPECT_FALSE(p.Server().RequestsTo("/api/images/variant/m1.png").empty() &&
               p.Server().RequestsTo("/api/images/m1/original.png").empty())
      << "the page's first image came from the platform through the server";
}

}  // namespace
