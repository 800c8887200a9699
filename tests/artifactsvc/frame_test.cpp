// The service frame: signed routes behind the check, the failure catch, the
// route table's exact paths, and the real service process (start-up,
// settings, health, stop).
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/media.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;

// Requests go in from outside, either to a server object with three small handlers in this process
// or to the real program run as a daemon with its own home and settings. This helper attaches a
// signature only when one is given, gives a POST a body even if it is empty, and returns the
// answer whatever its status. The daemon tests pick a free port, wait for the listening line on
// the error stream and only then send. Start-up failures never get that far and are judged by exit
// code and final JSON envelope.
net::Response send(const std::string& method, const std::string& url, const std::string& body = "",
                   std::optional<std::string> sig = std::nullopt) {
  net::Request req;
  req.method = method;
  req.url = url;
  if (sig) req.headers.Add("vux-Signature", *sig);
  if (!body.empty() || method == "POST") req.body = net::Body::String(body);
  req.sink = net::Sink::Whole();
  return net::Do(std::move(req));
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.SharedSecret = "frame secret";
    srv.Route("/echo", [this](httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
      // Counts the requests that got past the checks; atomic because the handler may run on a
      // server thread while the test reads it.
      calls++;
      // Returning the body as the request id lets a test compare what the handler received with
      // what was sent.
      WriteJSON(w, 200, acceptedResponse{true, body});
    });
    srv.Route("/boom", [](httpd::Request&, httpd::ResponseWriter&, const std::string&) {
      // Thrown before anything is written, so a 500 can still be sent; "/half" throws after its
      // status has gone out.
      throw std::out_of_range("vector::at");
    });
    srv.Route("/half", [](httpd::Request&, httpd::ResponseWriter& w, const std::string&) {
      w.WriteHeader(202);
      throw std::runtime_error("late");
    });
    setLogger([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      logs += l + "\n";
    });
    // Port 0 lets the system choose, so the number can be read only after Start.
    srv.Start("127.0.0.1:0");
    base = fmt::format("http://127.0.0.1:{}", srv.Port());
  }
  void TearDown() override {
    // The server closes first: its handlers and the logger both use this fixture's members.
    srv.Close();
    setLogger(nullptr);
  }
  // The time is taken on each call because signed requests are accepted only within 300 s. The
  // doubled braces are fmt's escape for single ones, and x holds the characters that the answer
  // must escape.
  std::string signedBody() { return fmt::format(R"({{"timestamp":{},"x":"<&>"}})", svcsign::NowUnix()); }

  Server srv;
  std::string base;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string logs;
};

TEST_F(InProcess, SignedRouteChecksThenHandsOverTheBody) {
  // Kept in a variable because the signature covers these exact bytes; a second call could fall in
  // the next second and give another body.
  std::string body = signedBody();
  net::Response ok = send("POST", base + "/echo", body, svcsign::Sign(body, srv.SharedSecret));
  EXPECT_EQ(ok.status, 200);
  // The body reaches the handler as sent; the answer escapes <, >, &.
  EXPECT_EQ(ok.body, "{\"accepted\":true,\"request_id\":" + json::QuoteString(body) + "}\n");
  // The comparison above would also pass if both sides left these characters plain, so the escaped
  // form is checked by itself.
  EXPECT_NE(ok.body.find("\\u003c\\u0026\\u003e"), std::string::npos);

  struct Case {
    std::string method, body;
    std::optional<std::string> sig;
    int status;
    std::string msg;
  };
  // One second past the limit is enough here, since any delay only makes the request older.
  std::string stale = fmt::format(R"({{"timestamp":{}}})", svcsign::NowUnix() - 301);
  std::string future = fmt::format(R"({{"timestamp":{}}})", svcsign::NowUnix() + 310);  // clear of the 300 s limit even on a slow run
  std::string big(svcsign::kDefaultMaxBody + 1, ' ');
  // The stale, future and oversized bodies carry correct signatures, so only the rule under test
  // can refuse them. A GET without a signature gets 405 rather than 401, so the method is judged
  // before the signature.
  std::vector<Case> cases = {
      {"GET", "", std::nullopt, 405, "method not allowed"},
      {"POST", body, std::nullopt, 401, "missing vux-Signature header"},
      {"POST", body, svcsign::Sign(body, "other"), 401, "invalid signature"},
      {"POST", stale, svcsign::Sign(stale, srv.SharedSecret), 401, "request timestamp outside tolerance"},
      {"POST", future, svcsign::Sign(future, srv.SharedSecret), 401, "request timestamp outside tolerance"},
      {"POST", big, svcsign::Sign(big, srv.SharedSecret), 413, "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    net::Response r = send(c.method, base + "/echo", c.body, c.sig);
    EXPECT_EQ(r.status, c.status);
    // Each refusal has the same JSON shape and ends with a newline.
    EXPECT_EQ(r.body, fmt::format("{{\"success\":false,\"error\":\"{}\"}}\n", c.msg));
  }
  // Just the first request reached the handler; every refused one was stopped before it.
  EXPECT_EQ(calls, 1);
  // A body of exactly the limit passes the size step (and then fails later
  // steps, here the JSON one).
  std::string atLimit(svcsign::kDefaultMaxBody, ' ');
  // The 400 instead of 413 shows that the limit is inclusive.
  EXPECT_EQ(send("POST", base + "/echo", atLimit, svcsign::Sign(atLimit, srv.SharedSecret)).status, 400);
}

TEST_F(InProcess, FailureCatchAnswersOnceAndKeepsServing) {
  std::string body = signedBody();
  // The signature depends on the body and the secret, not on the path, so one serves all three
  // routes.
  std::string sig = svcsign::Sign(body, srv.SharedSecret);
  net::Response r = send("POST", base + "/boom", body, sig);
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed text; the exception's own words appear only in the log line checked
  // below.
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"internal error\"}\n");
  // Something was written already: nothing more is added.
  net::Response half = send("POST", base + "/half", body, sig);
  // The 202 was already set when the handler threw, so it can no longer turn into a 500.
  EXPECT_EQ(half.status, 202);
  EXPECT_EQ(half.body, "");
  EXPECT_EQ(send("POST", base + "/echo", body, sig).status, 200);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_NE(logs.find("[artifact-service] PANIC in POST /boom: vector::at"), std::string::npos) << logs;
}

TEST_F(InProcess, ExactPathsOnly) {
  // A trailing slash is neither removed nor redirected. These posts are unsigned and still get 404
  // rather than 401, so the path is matched before any signature check.
  for (std::string path : {"/health/", "/echo/", "/nothing", "/"}) {
    SCOPED_TRACE(path);
    net::Response r = send("POST", base + path, "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // Health answers each of these methods without a signature.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    net::Response h = send(method, base + "/health");
    EXPECT_EQ(h.status, 200) << method;
    EXPECT_NE(h.body.find("\"status\":\"healthy\""), std::string::npos);
  }
  // Only "1" and "true" ask for the deep report.
  net::Response upper = send("GET", base + "/health?deep=TRUE");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body.find("checks"), std::string::npos);
}

TEST(Answers, GenerationErrorCarriesItsReasonOnlyWhenThereIsOne) {
  auto w = httpd::ResponseWriter::ForTest();
  // A plain Error is not meant for the caller, so its "upstream 500" must not appear in the
  // answer.
  writeGenErr(*w, 502, "music generation failed", std::make_exception_ptr(Error("upstream 500")));
  EXPECT_EQ(w->Recording().body, "{\"success\":false,\"error\":\"music generation failed\"}\n");
  EXPECT_EQ(w->Recording().status, 502);
}

TEST(Settings, PortAndFFmpegLookup) {
  struct PortCase {
    std::string text;
    int want;
  };
  // 7 is the fallback, and no row contains it as input, so a 7 in the result can only mean a
  // refused value. Accepted ports run from 1 to 65535, and the whole text must be a number: "80x"
  // is not read as 80.
  for (const PortCase& c : std::vector<PortCase>{{"", 7}, {"0", 7}, {"abc", 7}, {"70000", 7}, {"-5", 7},
                                                 {"8080", 8080}, {"65535", 65535}, {"1", 1}, {"80x", 7}}) {
    EXPECT_EQ(parsePort(c.text, 7), c.want) << c.text;
  }
  // An existing path comes back unchanged.
  EXPECT_EQ(ResolveFFmpeg("/bin/sh"), "/bin/sh");
  try {
    ResolveFFmpeg("/no/such/ffmpeg");
    // Reached only if the missing path was accepted, which must fail the test.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "--ffmpeg \"/no/such/ffmpeg\" not found: stat /no/such/ffmpeg: no such file or directory");
  }
}

// ---- the real process

struct ServiceEnv {
  testsupport::BlackBox box;
  int port = 0;
  // Sets what the service needs to start, and leaves the backend URL out so that the health report
  // can show it as missing. Tests add or override variables before they launch the program.
  ServiceEnv() {
    box.SetEnv("TOR_VAN_WEBHOOK_SHARED_SECRET", "s");
    box.SetEnv("R2_ACCOUNT_ID", "acct");
    box.SetEnv("R2_ACCESS_KEY_ID", "key");
    box.SetEnv("R2_SECRET_ACCESS_KEY", "secret");
    box.SetEnv("R2_BUCKET_NAME", "bucket");
    // The service sweeps its temporary folder at start: a private one.
    base::MkdirAll(box.Home() + "/tmp", 0700);
    box.SetEnv("TMPDIR", box.Home() + "/tmp");
  }
};

// Lets the system pick a port and returns its number. The listener is destroyed on return, which
// frees the port for the daemon, so call this shortly before starting one.
int freePort() {
  httpd::Server s([](httpd::Request&, httpd::ResponseWriter&) {});
  s.Listen("127.0.0.1:0");
  return s.Port();
}

TEST(Process, StartsServesAndStopsOnSignal) {
  ServiceEnv e;
  int port = freePort();
  // 0 is not a usable port, so the service must pass over PORT and take SERVER_PORT.
  e.box.SetEnv("PORT", "0");
  e.box.SetEnv("SERVER_PORT", std::to_string(port));
  // A bad path from the environment gives a warning and the service still starts, whereas the same
  // mistake in --ffmpeg stops it, as StartupFailures shows.
  e.box.SetEnv("FFMPEG", "/no/such/ffmpeg");
  testsupport::Daemon d(e.box, {"serve", "artifact-service"});
  // The text is a pattern, hence the escaped brackets. Waiting for this line ensures that the port
  // is open before the first request.
  ASSERT_TRUE(d.WaitErr(fmt::format(R"(\[artifact-service\] listening on :{})", port))) << d.Err();
  EXPECT_NE(d.Err().find("[artifact-service] WARNING: ffmpeg not found"), std::string::npos);
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  net::Response h = send("GET", url + "/health");
  EXPECT_EQ(h.status, 200);
  json::Value v = json::Parse(h.body);
  EXPECT_EQ(v["status"], "healthy");
  // A UTC time in whole seconds, such as YYYY-MM-DDThh:mm:ssZ, has 20 characters.
  EXPECT_EQ(v["time"].get<std::string>().size(), 20u);
  // Position 1 is right after the opening brace, so status is the first member.
  EXPECT_EQ(h.body.find("\"status\""), 1u);  // status before time
  // Deep health without ffmpeg: every required check fails, 503.
  net::Response deep = send("GET", url + "/health?deep=1");
  EXPECT_EQ(deep.status, 503);
  json::Value dv = json::Parse(deep.body);
  EXPECT_EQ(dv["status"], "degraded");
  for (const char* c : {"ffmpeg", "libass", "fonts"}) {
    EXPECT_EQ(dv["checks"][c]["ok"], false);
    EXPECT_EQ(dv["checks"][c]["detail"], "ffmpeg unavailable on this instance (set $FFMPEG or pass --ffmpeg)");
  }
  // The family is still listed when it could not be measured, with an empty face.
  EXPECT_EQ(dv["fonts"]["Lalezar"], "");
  // Settings are reported as true or false, never as their values.
  EXPECT_EQ(dv["settings"]["shared_secret"], true);
  EXPECT_EQ(dv["settings"]["backend_url"], false);
  EXPECT_FALSE(dv["media_hosts"].empty());
  vux::base::RunResult r = d.Stop();
  EXPECT_EQ(r.exit_code, 0) << d.Err();
  // The secret is never logged.
  EXPECT_EQ(d.Err().find("secret"), std::string::npos) << d.Err();
}

TEST(Process, DeepReportWithFFmpegIsMeasuredOnceWhenHealthy) {
  ServiceEnv e;
  int port = freePort();
  e.box.SetEnv("TOR_VAN_API_URL", "http://127.0.0.1:1");
  e.box.SetEnv("ARTIFACT_MEDIA_HOSTS", "*.media.test");
  // Resolved to a full path first, so that the log line can be compared with exactly the path
  // passed in.
  const std::string ffmpeg = base::LookPath(testsupport::media::FFmpeg());
  testsupport::Daemon d(e.box, {"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg", ffmpeg});
  ASSERT_TRUE(d.WaitErr("listening on")) << d.Err();
  EXPECT_NE(d.Err().find("[artifact-service] ffmpeg: " + ffmpeg), std::string::npos);
  std::string url = fmt::format("http://127.0.0.1:{}/health?deep=true", port);
  net::Response first = send("GET", url);
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value a = json::Parse(first.body);
  EXPECT_EQ(a["status"], "healthy");
  // The report stays healthy with a backend URL on port 1, so this flag tells that the URL is set,
  // not that it answers.
  EXPECT_EQ(a["settings"]["backend_url"], true);
  EXPECT_EQ(a["settings"]["r2"], true);
  EXPECT_EQ(a["settings"]["pyexec"], false);
  // The pattern appears as it is stored, without its star.
  EXPECT_EQ(a["media_hosts"], json::Parse(R"([".media.test"])"));
  // Only its presence is checked, since whether this optional part works depends on the machine's
  // ffmpeg.
  EXPECT_TRUE(a["optional"].contains("libheif"));
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "time", "checks", "optional", "fonts", "settings", "media_hosts"}));
  // Asks again with the other accepted spelling. Only the measured parts are compared, because the
  // time may differ between the two answers.
  json::Value b = json::Parse(send("GET", fmt::format("http://127.0.0.1:{}/health?deep=1", port)).body);
  EXPECT_EQ(a["checks"], b["checks"]);
  EXPECT_EQ(a["fonts"], b["fonts"]);
}

// The probe's caption script is written in the temporary folder and its
// fonts in HOME's fonts folder; both names go into ffmpeg's filter graph,
// where ; [ ] , : ' and \ cut or quote the text. Folders named with them
// still give a healthy report, but for a single quote in the temporary
// folder, which captioned renders refuse (libass cannot take it): the
// report says so rather than prove a road that will refuse.
TEST(Process, DeepReportWithFoldersNamedLikeFilterGraphSyntax) {
  {
    ServiceEnv e;
    // The single quote is the only special character here, so it alone explains the failed checks.
    const std::string tmp = e.box.Home() + "/tmp it's";
    base::MkdirAll(tmp, 0700);
    e.box.SetEnv("TMPDIR", tmp);
    int port = freePort();
    const std::string ffmpeg = base::LookPath(testsupport::media::FFmpeg());
    testsupport::Daemon d(e.box, {"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg", ffmpeg});
    ASSERT_TRUE(d.WaitErr("listening on")) << d.Err();
    net::Response deep = send("GET", fmt::format("http://127.0.0.1:{}/health?deep=1", port));
    EXPECT_EQ(deep.status, 503) << deep.body;
    json::Value v = json::Parse(deep.body);
    EXPECT_EQ(v["status"], "degraded") << deep.body;
    // ffmpeg itself passes; only the two checks that need the caption script in this folder fail.
    EXPECT_EQ(v["checks"]["ffmpeg"]["ok"], true) << deep.body;
    for (const char* c : {"libass", "fonts"}) {
      EXPECT_EQ(v["checks"][c]["ok"], false) << c << ": " << deep.body;
      EXPECT_EQ(v["checks"][c]["detail"],
                "the temp directory path contains a single quote, which libass cannot consume \xE2\x80\x94 set "
                "TMPDIR to a plain path")
          << deep.body;
    }
    // No probe folder may be left even when the checks fail; -A lists hidden entries too.
    EXPECT_EQ(base::Output({"ls", "-A", tmp}).find("vux-health-"), std::string::npos);
  }
  ServiceEnv e;
  // HOME gets the single quote as well, but the temporary folder has the same characters without
  // it, since a quote there is refused.
  const std::string odd = "a;b[in]c,d:e'f\\g";
  const std::string tmp = e.box.Home() + "/tmp a;b[in]c,d:ef\\g";
  const std::string home = e.box.Home() + "/home " + odd;
  base::MkdirAll(tmp, 0700);
  base::MkdirAll(home, 0700);
  e.box.SetEnv("TMPDIR", tmp);
  e.box.SetEnv("HOME", home);
  int port = freePort();
  const std::string ffmpeg = base::LookPath(testsupport::media::FFmpeg());
  testsupport::Daemon d(e.box, {"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg", ffmpeg});
  ASSERT_TRUE(d.WaitErr("listening on")) << d.Err();
  net::Response deep = send("GET", fmt::format("http://127.0.0.1:{}/health?deep=1", port));
  EXPECT_EQ(deep.status, 200) << deep.body;
  json::Value v = json::Parse(deep.body);
  EXPECT_EQ(v["status"], "healthy") << deep.body;
  for (const char* c : {"ffmpeg", "libass", "fonts"}) EXPECT_EQ(v["checks"][c]["ok"], true) << c << ": " << deep.body;
  // A reported face must be one that embeddedFace accepts, so a font substituted from the system
  // would fail even though text was drawn.
  for (const char* fam : {"Inter", "Instrument Serif", "Lalezar", "Rounded Mplus 1c Bold"}) {
    EXPECT_TRUE(embeddedFace(v["fonts"][fam].get<std::string>())) << fam << ": " << deep.body;
  }
  // The fonts came from the odd folder, and the probe's folder is gone.
  EXPECT_TRUE(base::Exists(home + "/.vux/fonts")) << "the fonts folder is HOME's";
  EXPECT_EQ(base::Output({"ls", "-A", tmp}).find("vux-health-"), std::string::npos);
}

TEST(Process, StartupFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  // An empty variable counts as unset. One missing R2 value gives a message naming all four, so
  // the text does not tell which is absent.
  std::vector<Case> cases = {
      {{{"TOR_VAN_WEBHOOK_SHARED_SECRET", ""}}, {}, "artifact-service startup failed: TOR_VAN_WEBHOOK_SHARED_SECRET is not set"},
      {{{"R2_BUCKET_NAME", ""}},
       {},
       "artifact-service startup failed: R2 client: R2_ACCOUNT_ID, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, "
       "R2_BUCKET_NAME must all be set"},
      {{}, {"--ffmpeg", "/no/ffmpeg"},
       "artifact-service startup failed: --ffmpeg \"/no/ffmpeg\" not found: stat /no/ffmpeg: no such file or directory"},
  };
  for (const Case& c : cases) {
    // A fresh environment per case, with the case's own variables laid over it, so no case
    // inherits another's gap.
    ServiceEnv e;
    testsupport::BlackBoxOptions o;
    o.env = c.env;
    // A service that started by mistake would keep running, and this limit ends the test instead.
    o.timeout = 20s;
    std::vector<std::string> args = {"serve", "artifact-service", "--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::BlackBoxResult r = e.box.Run(args, o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The reason is read from the final JSON envelope, so it must be exact, with no log text
    // around it.
    EXPECT_EQ(testsupport::LastEnvelope(r)["error"], c.want);
  }
}

TEST(Process, PortFallsBackTo8090AndFlagWins) {
  ServiceEnv e;
  // Neither value is a usable port, so both variables are passed over before the default applies.
  e.box.SetEnv("PORT", "abc");
  e.box.SetEnv("SERVER_PORT", "70000");
  {
    // The inner scope ends this daemon before the second one starts.
    testsupport::Daemon d(e.box, {"serve", "artifact-service"});
    // Another process may hold 8090 on a shared machine: the log line of the
    // chosen port is what is checked.
    ASSERT_TRUE(d.WaitErr(R"(listening on :8090|listen on :8090)")) << d.Err();
  }
  int port = freePort();
  // Both bad variables are still set, and the flag decides alone.
  testsupport::Daemon d(e.box, {"serve", "artifact-service", "--port", std::to_string(port)});
  ASSERT_TRUE(d.WaitErr(fmt::format("listening on :{}", port))) << d.Err();
  EXPECT_EQ(send("GET", fmt::format("http://127.0.0.1:{}/health", port)).status, 200);
}

}  // namespace
}  // namespace vux::artifactsvc
