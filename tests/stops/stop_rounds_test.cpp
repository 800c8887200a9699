// Stop rounds: every server mode of the real program is stopped (SIGTERM,
// or Ctrl+C's SIGINT for the slideshow) at moments across its life: as soon
// as the program takes signals, a few moments into its start-up, during a
// start-up step that a fake peer holds, while it serves, and with work in
// flight. Each round must end with status 0, no error envelope, nothing
// left in its temporary folder, and nothing a peer should not have got.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_gemini.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"
#include "support/media.h"
#include "support/process_watch.h"
#include "svcsign/svcsign.h"

namespace vux {
namespace {

using namespace std::chrono_literals;
using testsupport::BlackBox;
using testsupport::Eventually;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// ---- one process of the program, started the way a supervisor does

class Proc {
 public:
  // With holdErr, standard error is a pipe that is full from the start, so
  // the process stops at its first line of output until Release.
  Proc(const BlackBox& box, const std::vector<std::string>& args, bool holdErr = false) {
    static std::atomic<int> serial{0};
    const std::string base = box.Home() + "/.stop-" + std::to_string(++serial);
    err_ = base + ".err";
    base::RunOptions ro = box.Options(args);
    base::StartOptions so;
    so.argv = ro.argv;
    so.env = ro.env;
    so.clear_env = ro.clear_env;
    so.dir = ro.dir;
    so.stdout_fd = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (holdErr) {
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      ::fcntl(p[1], F_SETPIPE_SZ, 4096);
      ::fcntl(p[1], F_SETFL, O_NONBLOCK);
      const std::string fill(512, '.');
      for (ssize_t n; (n = ::write(p[1], fill.data(), fill.size())) > 0;) prefill_ += static_cast<size_t>(n);
      ::fcntl(p[1], F_SETFL, 0);
      pipe_ = p[0];
      so.stderr_fd = p[1];
    } else {
      so.stderr_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    child_ = base::Start(so);
    ::close(so.stdout_fd);
    ::close(so.stderr_fd);
  }
  ~Proc() {
    if (child_.running()) {
      child_.Kill();
      child_.Wait();
    }
    Release();
    if (drain_.joinable()) drain_.join();
    if (pipe_ >= 0) ::close(pipe_);
  }
  pid_t pid() const { return child_.pid(); }
  std::string Err() const {
    if (pipe_ >= 0) {
      std::lock_guard<std::mutex> lk(mu_);
      return held_.size() > prefill_ ? held_.substr(prefill_) : "";
    }
    try {
      return base::ReadFile(err_);
    } catch (const std::exception&) {
      return "";
    }
  }
  // A thread of the process is writing to its (full) standard error.
  bool BlockedOnErr() const {
    for (const std::string& task : base::filepath::Glob("/proc/" + std::to_string(pid()) + "/task/*")) {
      try {
        if (base::ReadFile(task + "/syscall").rfind("1 0x2 ", 0) == 0) return true;
      } catch (const std::exception&) {
      }
    }
    return false;
  }
  // Lets a held standard error flow again.
  void Release() {
    if (pipe_ < 0 || drain_.joinable()) return;
    drain_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> lk(mu_);
        held_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  bool Ended() {
    if (!result_) result_ = child_.TryWait();
    return result_.has_value();
  }
  // The program blocks its stop signals in every thread as its first act
  // and takes them on a thread of its own: from then on a signal is its to
  // handle. (Before that, nothing of it runs that a signal could cut.)
  bool TakesSignals(int sig) const {
    std::ifstream f("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
    return false;
  }
  bool WaitErr(const std::string& pattern, std::chrono::milliseconds limit = 30s) {
    return Eventually([&] { return RE2::PartialMatch(Err(), pattern) || Ended(); }, limit) &&
           RE2::PartialMatch(Err(), pattern);
  }
  // The way the process ended; nullopt when it did not within the limit (it
  // is then killed).
  std::optional<base::RunResult> WaitEnd(std::chrono::milliseconds limit) {
    Eventually([&] { return Ended(); }, limit);
    if (!result_) {
      child_.Kill();
      child_.Wait();
    }
    return result_;
  }

 private:
  base::Child child_;
  std::string err_;
  std::optional<base::RunResult> result_;
  int pipe_ = -1;
  size_t prefill_ = 0;
  mutable std::mutex mu_;
  std::string held_;
  std::thread drain_;
};

int freePort() { return testsupport::FreePort(); }

// A connection that sends the start of a request and then nothing more: a
// request in flight at the server. -1 when the connection failed.
int partialRequest(int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// ---- the modes

enum class Moment { kSignals, kStartup, kHeldStartup, kHeldOutput, kServing, kWork };

std::string momentName(Moment m) {
  switch (m) {
    case Moment::kSignals: return "as soon as it takes signals";
    case Moment::kStartup: return "during start-up";
    case Moment::kHeldStartup: return "during a held start-up step";
    case Moment::kHeldOutput: return "while its first line of output waits (standard error full)";
    case Moment::kServing: return "while serving";
    case Moment::kWork: return "with work in flight";
  }
  return "";
}

// One server mode with the peers it needs. A round calls Begin, runs the
// process to the moment, stops it, then calls Check.
class Mode {
 public:
  virtual ~Mode() {
    for (int fd : open_) ::close(fd);
    for (auto& t : clients_) t.join();
  }
  BlackBox box;
  int stopSignal = SIGTERM;

  // The program's arguments for a round that listens on port.
  virtual std::vector<std::string> Args(int port) = 0;
  // A standard error line that shows the mode serving.
  virtual std::string Ready() const = 0;
  // Makes the start-up step the mode holds wait (false: it has none).
  virtual bool HoldStartup(bool) { return false; }
  // Whether the held step has been reached.
  virtual bool AtHeldStartup() { return false; }
  // Starts work against the serving process; true once it is in flight.
  virtual bool StartWork(int port, Proc& p) = 0;
  // What must hold once the process has ended.
  virtual void Check() {}

  std::string Tmp() const { return box.Home() + "/tmp"; }
  void Prepare() {
    base::MkdirAll(Tmp(), 0700);
    box.SetEnv("TMPDIR", Tmp());
  }
  // A request a background client keeps waiting on; it fails when the
  // server goes.
  void Client(net::Request req) {
    clients_.emplace_back([r = std::move(req)]() mutable {
      try {
        net::Do(std::move(r));
      } catch (const std::exception&) {
      }
    });
  }
  void Keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
  }

 private:
  std::vector<int> open_;
  std::vector<std::thread> clients_;
};

constexpr const char* kGeminiKey = "AIza-stop-rounds-5c91";
constexpr const char* kBrowser = "browser-session-stop";

class Studio : public Mode {
 public:
  testsupport::FakePlatform plat;
  testsupport::FakeGemini gemini;
  std::atomic<bool> holdWhoami{false}, holdAccount{false};
  std::atomic<int> whoamis{0}, accounts{0};

  Studio() {
    Prepare();
    plat.Route("GET", "/api/cli-tokens/whoami", [this](const auto&, const auto&) {
      whoamis++;
      Reply r = Reply::JSON(
          200, R"({"user":{"id":"u-own","email":"own@example.com","name":"Own"},"auth_method":"pat","scopes":[]})");
      if (holdWhoami) r.delay_ms = 4000;
      return r;
    });
    plat.Server().OnDynamic("GET", "/api/auth/user/account", [this](const RecordedRequest&) {
      accounts++;
      Reply r = Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com"}})");
      if (holdAccount) r.delay_ms = 4000;
      return r;
    });
    plat.UseWith(box);
    gemini.AcceptKeys({kGeminiKey});
    box.SetEnv("GEMINI_API_KEY", kGeminiKey);
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    base::MkdirAll(box.Home() + "/Movies", 0755);
  }
  std::vector<std::string> Args(int port) override { return {"studio", "--port", std::to_string(port)}; }
  std::string Ready() const override { return R"(\[studio\] listening on)"; }
  bool HoldStartup(bool on) override {
    holdWhoami = on;
    whoamis = 0;
    return true;
  }
  bool AtHeldStartup() override { return whoamis > 0; }
  bool StartWork(int port, Proc&) override {
    // A pairing whose check with the platform is still running.
    holdAccount = true;
    accounts = 0;
    net::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/pair", port);
    req.headers.Set("Authorization", std::string("Bearer ") + kBrowser);
    req.timeout = 10s;
    Client(std::move(req));
    return Eventually([&] { return accounts > 0; }, 10s);
  }
  void Check() override {
    holdAccount = false;
    // No project was made, so none may be left half-made.
    EXPECT_TRUE(entries(box.Home() + "/.vux/studio/snipwright-projects").empty());
  }
};

constexpr const char* kArtifactSecret = "stop-rounds-secret";
constexpr const char* kHook = "/api/webhook/playground/artifacts";

class ArtifactService : public Mode {
 public:
  FakeServer backend, media;
  std::atomic<bool> holdClaims{false};
  std::string ffmpeg = base::LookPath(testsupport::media::FFmpeg());
  int renders = 0;

  ArtifactService() {
    Prepare();
    backend.OnDynamic("POST", kHook, [this](const RecordedRequest& r) {
      Reply out = Reply::JSON(200, R"({"claimed":true})");
      if (holdClaims && r.body.find("_claim\"") != std::string::npos) out.delay_ms = 4000;
      return out;
    });
    Reply png;
    png.body = base::ReadFile(testsupport::media::Image(box.Home(), "a.png", 96, 160));
    png.headers = {{"Content-Type", "image/png"}};
    media.On("GET", "/p/a.png", png);
    box.SetEnv("TOR_VAN_WEBHOOK_SHARED_SECRET", kArtifactSecret);
    box.SetEnv("R2_ACCOUNT_ID", "acct");
    box.SetEnv("R2_ACCESS_KEY_ID", "key");
    box.SetEnv("R2_SECRET_ACCESS_KEY", "secret");
    box.SetEnv("R2_BUCKET_NAME", "bucket");
    // Nothing is stored in these rounds: no store answers there.
    box.SetEnv("R2_ENDPOINT", "http://127.0.0.1:9");
    box.SetEnv("TOR_VAN_API_URL", backend.URL());
    box.SetEnv("ARTIFACT_MEDIA_HOSTS", "127.0.0.1");
    box.SetEnv("ARTIFACT_MEDIA_ALLOW_HTTP", "1");
    box.SetEnv("ARTIFACT_MEDIA_ALLOW_LOOPBACK", "1");
  }
  std::vector<std::string> Args(int port) override {
    return {"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg", ffmpeg};
  }
  std::string Ready() const override { return R"(\[artifact-service\] listening on)"; }
  bool StartWork(int port, Proc&) override {
    // A render whose execution claim the backend is still answering.
    holdClaims = true;
    size_t before = backend.Count(kHook);
    json::Value v = {{"user_id", "u1"},
                     {"session_id", "s1"},
                     {"request_id", fmt::format("stop-{}", ++renders)},
                     {"vuro", "still \"pic.png\" for 4\n"},
                     {"sources", {{"pic.png", media.URL() + "/p/a.png"}}},
                     {"width", 96},
                     {"height", 160},
                     {"timestamp", svcsign::NowUnix()}};
    const std::string text = v.dump();
    net::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/render-vuro", port);
    req.headers.Add("vux-Signature", svcsign::Sign(text, kArtifactSecret));
    req.headers.Add("Content-Type", "application/json");
    req.body = net::Body::String(text);
    req.sink = net::Sink::Whole();
    req.timeout = 10s;
    net::Response r = net::Do(std::move(req));
    EXPECT_EQ(r.status, 202) << r.body;
    return Eventually([&] { return backend.Count(kHook) > before; }, 10s);
  }
  void Check() override {
    holdClaims = false;
    // A job the stop cut short reports nothing: only claims reached the
    // backend.
    for (const RecordedRequest& r : backend.RequestsTo(kHook)) {
      EXPECT_NE(r.body.find("_claim\""), std::string::npos) << "a webhook after the stop: " << r.body;
    }
  }
};

class PyExecService : public Mode {
 public:
  int port = 0;
  PyExecService() {
    Prepare();
    // Sandbox users pass through the folder that holds the run folders.
    ::chmod(Tmp().c_str(), 0755);
    std::random_device rd;
    const uint32_t first = (1u << 20) + std::uniform_int_distribution<uint32_t>(0, (1u << 15) - 32)(rd) * 65536u;
    box.SetEnv("PYEXEC_SHARED_SECRET", "stop-rounds-py");
    box.SetEnv("PYTHON_BIN", base::Exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    box.SetEnv("PYEXEC_SANDBOX_UIDS", fmt::format("{}-{}", first, first + 63));
  }
  std::vector<std::string> Args(int p) override {
    port = p;
    box.SetEnv("PORT", std::to_string(p));
    return {"serve", "pyexec-service"};
  }
  std::string Ready() const override { return R"(\[pyexec-service\] listening on)"; }
  bool StartWork(int p, Proc&) override {
    // An execution request whose body is still arriving.
    int fd = partialRequest(p, "POST /execute HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 4000\r\nvux-Signature: 00\r\n\r\n{\"code\":\"");
    Keep(fd);
    return fd >= 0;
  }
};

class WebhookListener : public Mode {
 public:
  testsupport::FakePlatform plat;
  std::atomic<bool> holdCreate{false};
  std::atomic<int> created{0}, deleted{0};

  WebhookListener() {
    Prepare();
    plat.Route("POST", "/api/ai-characters/{id}/connections", [this](const auto&, const auto&) {
      Reply r = Reply::JSON(200, R"({"id":"conn-stop","access_token":"hook-secret","connection_type":"webhook"})");
      if (holdCreate) r.delay_ms = 1500;
      created++;
      return r;
    });
    plat.Route("DELETE", "/api/ai-characters/{id}/connections/{conn}", [this](const auto&, const auto&) {
      deleted++;
      return Reply::JSON(200, "{}");
    });
    plat.UseWith(box);
  }
  std::vector<std::string> Args(int port) override {
    return {"characters", "webhooks", "listen", "c1", "--url", "https://pub.example", "--port", std::to_string(port)};
  }
  std::string Ready() const override { return R"(\[vux\] press Ctrl\+C)"; }
  bool HoldStartup(bool on) override {
    holdCreate = on;
    return true;
  }
  bool AtHeldStartup() override { return created > deleted; }
  bool StartWork(int port, Proc&) override {
    // A delivery whose body is still arriving.
    int fd = partialRequest(port, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\nX-vux-Event: chat\r\n\r\n{");
    Keep(fd);
    return fd >= 0;
  }
  void Check() override {
    // A connection made on the platform is never left there.
    EXPECT_EQ(created.load(), deleted.load());
    created = deleted = 0;
  }
};

class Slideshow : public Mode {
 public:
  std::string folder = box.Home() + "/pics";
  Slideshow() {
    Prepare();
    stopSignal = SIGINT;  // the page says: press Ctrl+C
    base::MkdirAll(folder, 0755);
    base::WriteFile(folder + "/a.jpg", "jpeg bytes", 0644);
    // Large enough that its reply cannot be sent to a reader that takes
    // nothing.
    base::WriteFile(folder + "/big.mp4", std::string(16 << 20, '\0'), 0644);
    const std::string bin = box.Home() + "/bin";
    base::MkdirAll(bin, 0755);
    base::WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > \"$HOME/browser.url\"\n", 0755);
    box.SetEnv("PATH", bin + ":" + std::string(::getenv("PATH")));
  }
  std::vector<std::string> Args(int) override {
    ::unlink((box.Home() + "/browser.url").c_str());
    return {"media", "slideshow", "--folder", folder};
  }
  std::string Ready() const override { return "Press Ctrl\\+C to stop the server"; }
  bool StartWork(int, Proc&) override {
    std::string url;
    Eventually([&] {
      std::ifstream u(box.Home() + "/browser.url");
      return std::getline(u, url) && !url.empty();
    });
    std::string port;
    if (!RE2::PartialMatch(url, R"(:(\d+))", &port)) return false;
    // A video sent to a reader that takes nothing.
    int fd = partialRequest(std::stoi(port), "GET /local/big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Keep(fd);
    return fd >= 0;
  }
};

struct Round {
  Moment moment;
  std::chrono::milliseconds delay{0};  // into start-up, for kStartup
};

// Runs the rounds of one mode.
void stopRounds(Mode& m, const std::string& name) {
  const std::vector<Round> rounds = {
      {Moment::kSignals},       {Moment::kStartup, 1ms},  {Moment::kStartup, 5ms}, {Moment::kStartup, 20ms},
      {Moment::kStartup, 60ms}, {Moment::kHeldStartup},   {Moment::kHeldOutput},   {Moment::kServing},
      {Moment::kWork},          {Moment::kSignals},       {Moment::kStartup, 10ms}, {Moment::kWork},
  };
  for (const Round& r : rounds) {
    if (r.moment == Moment::kHeldStartup && !m.HoldStartup(true)) continue;
    SCOPED_TRACE(fmt::format("{}: stopped {} (+{} ms)", name, momentName(r.moment), r.delay.count()));
    const int port = freePort();
    Proc p(m.box, m.Args(port), r.moment == Moment::kHeldOutput);
    ASSERT_TRUE(Eventually([&] { return p.TakesSignals(m.stopSignal) || p.Ended(); }, 20s)) << p.Err();
    switch (r.moment) {
      case Moment::kSignals:
        break;
      case Moment::kStartup:
        std::this_thread::sleep_for(r.delay);
        break;
      case Moment::kHeldStartup:
        EXPECT_TRUE(Eventually([&] { return m.AtHeldStartup() || p.Ended(); }, 20s)) << p.Err();
        break;
      case Moment::kHeldOutput:
        EXPECT_TRUE(Eventually([&] { return p.BlockedOnErr() || p.Ended(); }, 20s));
        break;
      case Moment::kServing:
        ASSERT_TRUE(p.WaitErr(m.Ready())) << p.Err();
        break;
      case Moment::kWork:
        ASSERT_TRUE(p.WaitErr(m.Ready())) << p.Err();
        EXPECT_TRUE(m.StartWork(port, p)) << p.Err();
        break;
    }
    ASSERT_FALSE(p.Ended()) << "the process ended before the stop\n" << p.Err();
    ::kill(p.pid(), m.stopSignal);
    if (r.moment == Moment::kHeldOutput) {
      // The stop is taken (on the process's own signal thread) while the
      // line still waits; then the output flows again.
      std::this_thread::sleep_for(100ms);
      p.Release();
    }
    std::optional<base::RunResult> res = p.WaitEnd(30s);
    m.HoldStartup(false);
    ASSERT_TRUE(res.has_value()) << "still running 30 s after the stop\n" << p.Err();
    const std::string err = p.Err();
    EXPECT_EQ(res->signal, 0) << "ended by signal " << res->signal << "\n" << err;
    EXPECT_EQ(res->exit_code, 0) << err;
    EXPECT_EQ(err.find("\"error\":"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    for (const std::string& left : entries(m.Tmp())) {
      ADD_FAILURE() << "left in the temporary folder: " << left;
    }
    m.Check();
  }
}

TEST(StopRounds, Studio) {
  Studio m;
  stopRounds(m, "studio");
}

TEST(StopRounds, ArtifactService) {
  ArtifactService m;
  stopRounds(m, "artifact-service");
}

TEST(StopRounds, PyExecService) {
  PyExecService m;
  stopRounds(m, "pyexec-service");
}

TEST(StopRounds, WebhookListener) {
  WebhookListener m;
  stopRounds(m, "characters webhooks listen");
}

TEST(StopRounds, Slideshow) {
  Slideshow m;
  stopRounds(m, "media slideshow");
}

}  // namespace
}  // namespace vux
