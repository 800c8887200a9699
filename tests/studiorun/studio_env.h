// The real `vux studio` process against the fake platform and the fake
// Gemini, with a paired HTTP client and a reader of a project's progress
// events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_gemini.h"
#include "support/fake_platform.h"

namespace vux::studiorun {

using json::Value;
using namespace std::chrono_literals;

inline constexpr const char* kKey = "AIza-studio-SECRET-5c91";
inline constexpr const char* kSTT = "gemini-3.5-transcribe";
inline constexpr const char* kText = "gemini-3-flash-preview";
inline constexpr const char* kBrowser = "browser-session-own";

// What ffprobe counts in a rendered file.
struct Measured {
  double duration = 0;
  int frames = 0;
  int width = 0;
  int height = 0;
  double fps = 0;
};

// Runs ffprobe on the first video stream and the container, and reads its JSON report. The counted
// frames and the duration arrive as JSON strings, so they go through stoi and stod, while width
// and height are JSON numbers.
inline Measured ffprobe(const std::string& path) {
  base::RunOptions o;
  // -count_frames makes ffprobe decode the stream, so nb_read_frames is what can really be read
  // and not what a header claims. v:0 keeps one stream in the report, which is why streams[0] is
  // the video even in a file that also has sound.
  o.argv = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=nb_read_frames,width,height,avg_frame_rate:format=duration", "-of", "json", path};
  base::RunResult r = base::Run(o);
  Value v = json::Parse(r.out);
  Measured m;
  m.duration = std::stod(v["format"]["duration"].get<std::string>());
  m.frames = std::stoi(v["streams"][0]["nb_read_frames"].get<std::string>());
  m.width = v["streams"][0]["width"].get<int>();
  m.height = v["streams"][0]["height"].get<int>();
  // The rate comes as a fraction: "30000/1001" has its slash at index 5 and gives 30000 / 1001,
  // about 29.97.
  const std::string rate = v["streams"][0]["avg_frame_rate"].get<std::string>();
  const size_t slash = rate.find('/');
  m.fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  return m;
}

// One server-sent event: its name and decoded data.
struct Event {
  std::string name;
  Value data;
};

// Reads a project's event stream on a thread of its own.
class EventLog {
 public:
  // The stream is opened on the caller's thread, so a refused request shows up here as a failed
  // expectation. The reader starts in the body, when mu_, cv_ and events_ are already built,
  // although they are declared after thread_.
  EventLog(const std::string& url) {
    net::Request req;
    req.url = url;
    req.ctx = ctx_;
    stream_ = net::Open(std::move(req));
    EXPECT_EQ(stream_->response().status, 200);
    thread_ = std::thread([this] { read(); });
  }
  ~EventLog() {
    // The cancel has to come before the join: read() may be blocked in ReadLine, and the join
    // would otherwise last as long as the server kept the stream open.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until an event satisfies pred; false on time-out.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = 120s) {
    // The scan starts at the first event each time, so one that arrived before the call counts,
    // and a match is not consumed: the same event satisfies a second wait. pred runs with mu_ held
    // and must not call back into this log.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const Event& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  // Waits for a "state" or "done"/"failed" event that shows one of the end
  // states.
  bool WaitEnd(std::chrono::seconds limit = 120s) {
    return WaitFor(
        [](const Event& e) {
          // Progress events carry a state too but do not count here. Since past events are scanned
          // as well, a log that has already seen one run end returns at once for the next run;
          // open a new log for that.
          if (e.name != "state" && e.name != "done" && e.name != "failed") return false;
          std::string st = e.data.value("state", "");
          return st == "done" || st == "failed" || st == "cancelled";
        },
        limit);
  }
  std::vector<Event> All() {
    // Hands out a copy, so the caller can walk it while the reader goes on appending.
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }

 private:
  void read() {
    // Runs on thread_ until the stream ends. An exception, from a broken stream or from data that
    // is not JSON, also ends it quietly, because one that left the thread function would terminate
    // the test process; waiters then run into their time-out.
    std::string line, name;
    try {
      while (stream_->ReadLine(&line)) {
        // The name is kept until the data line that follows: "event: state" and then "data:
        // {"state":"draft"}" become one Event named "state". Blank lines match neither prefix and
        // are passed over.
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) {
          Event e{name, json::Parse(line.substr(6))};
          {
            std::lock_guard<std::mutex> lk(mu_);
            events_.push_back(std::move(e));
          }
          cv_.notify_all();
        }
      }
    } catch (const std::exception&) {
    }
  }
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<net::Stream> stream_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Sets up the fakes and the environment in its constructor, but launches nothing until Start().
// Requests then go through Do(), which pairs on first use. The daemon is declared after the fakes
// and the box, so these outlive it.
struct Studio {
  testsupport::FakePlatform plat;
  testsupport::FakeGemini gemini;
  testsupport::BlackBox box;
  int port = vux::testsupport::FreePort();
  std::unique_ptr<testsupport::Daemon> d;
  std::string token;

  Studio() {
    plat.Route("GET", "/api/cli-tokens/whoami", [](const auto&, const auto&) {
      return testsupport::Reply::JSON(
          200, R"({"user":{"id":"u-own","email":"own@example.com","name":"Own"},"auth_method":"pat","scopes":[]})");
    });
    // Unlike whoami above, this answer depends on the caller: the browser session that Token()
    // presents gets the account, and any other bearer gets a 401.
    plat.Server().OnDynamic("GET", "/api/auth/user/account", [](const testsupport::RecordedRequest& r) {
      if (r.Header("Authorization") == std::string("Bearer ") + kBrowser)
        return testsupport::Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com"}})");
      return testsupport::Reply::JSON(401, R"({"error":"invalid session"})");
    });
    plat.UseWith(box);
    gemini.AcceptKeys({kKey});
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    // Must be the key given to AcceptKeys.
    box.SetEnv("GEMINI_API_KEY", kKey);
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    box.SetEnv("TMPDIR", Home("tmp"));
    // TMPDIR names this folder, so it has to exist before the process is started.
    base::MkdirAll(Home("tmp"), 0700);
    base::MkdirAll(Home("Movies"), 0755);
  }
  ~Studio() {
    if (d) d->Stop();
  }
  std::string Home(const std::string& rel) const { return base::filepath::Join(box.Home(), rel); }
  std::string Projects() const { return Home(".vux/studio/snipwright-projects"); }
  std::string Sources() const { return Home(".vux/studio/sources"); }
  std::string Dir(const std::string& id) const { return base::filepath::Join(Projects(), id); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void Start() {
    // The new Daemon is built before the old one is released, and both would use the same port. To
    // restart, stop d first.
    d = std::make_unique<testsupport::Daemon>(box, std::vector<std::string>{"studio", "--port", std::to_string(port)},
                                              SIGINT);
    ASSERT_TRUE(d->WaitErr(R"(\[studio\] listening on)")) << d->Err();
  }
  std::string Token() {
    // Pairs once and keeps the token for later calls. Clear the field to pair anew.
    if (token.empty()) {
      net::Request req;
      req.method = "POST";
      req.url = URL("/pair");
      req.headers.Set("Authorization", std::string("Bearer ") + kBrowser);
      auto r = net::Do(std::move(req));
      EXPECT_EQ(r.status, 200) << r.body;
      token = json::Parse(r.body)["token"].get<std::string>();
    }
    return token;
  }
  net::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.url = URL(path);
    // The first call pairs through Token(), so the studio must be listening by now.
    req.headers.Set("Authorization", "Bearer " + Token());
    if (!body.empty()) {
      req.body = net::Body::String(body);
      req.headers.Set("Content-Type", "application/json");
    }
    req.timeout = 30s;
    return net::Do(std::move(req));
  }
  Value Job(const std::string& id) { return json::Parse(Do("GET", "/jobs/" + id).body); }
  // A draft project of the body; its id.
  std::string Draft(const Value& body) {
    auto r = Do("POST", "/projects", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::Parse(r.body)["projectId"].get<std::string>();
  }
  std::unique_ptr<EventLog> Events(const std::string& id) {
    // The token travels in the query here, not in a header.
    auto log = std::make_unique<EventLog>(URL("/jobs/" + id + "/events?token=" + Token()));
    // Waiting for the opening "state" event proves that the subscription stands. A caller that
    // starts a run after this cannot miss the run's first events.
    EXPECT_TRUE(log->WaitFor([](const Event& e) { return e.name == "state"; }, 10s));
    return log;
  }
};

}  // namespace vux::studiorun
