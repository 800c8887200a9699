// vux studio: the real server process on a loopback port, driven by HTTP
// clients: pairing and the guard's refusals, the project routes, local
// files, clip files, progress events, restore and sweeps after a restart,
// and project files that survive a kill.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/urlesc.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_platform.h"
#include "support/media.h"

namespace {

using vux::base::filepath::Join;
using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::Daemon;
using vux::testsupport::FakePlatform;
using vux::testsupport::Reply;
using namespace std::chrono_literals;

constexpr const char* kOwnID = "u-own";
constexpr const char* kOwnEmail = "own@example.com";
// Session strings that the fake account endpoint recognises. The first belongs to the same account
// as the logged-in user, the second to a different one, so one must pass the guard and the other
// must be refused. The guard test also searches the server log for the first, so it has to be text
// that would not turn up there by chance.
constexpr const char* kBrowser = "browser-session-own";
constexpr const char* kOtherBrowser = "browser-session-other";
// The guard answers several different failures with this one text, and the tests compare it byte
// for byte. The three escaped bytes are the UTF-8 form of an em dash.
constexpr const char* kUnauthorized =
    "unauthorized \xE2\x80\x94 pair first (POST /pair with your vux.example session)";

// Sets both the access and the modification time back by whole days, so 30 days is 2,592,000
// seconds. On a folder, call it after the last file has been put inside, because adding an entry
// renews the folder's modification time.
void touchOld(const std::string& path, int days) {
  utimbuf t{};
  t.actime = t.modtime = time(nullptr) - days * 86400;
  utime(path.c_str(), &t);
}

// The platform with a logged-in user and its account endpoint, which knows
// two browser sessions.
struct Platform {
  FakePlatform p;
  Platform() {
    // The address returned here is the one Studio::Start waits for in the server's listening line,
    // so the two have to change together.
    p.Route("GET", "/api/cli-tokens/whoami", [](const auto&, const auto&) {
      return Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com","name":"Own"},"auth_method":"pat","scopes":[]})");
    });
    // Chooses the reply by comparing the whole Authorization value, so a missing header, another
    // scheme spelling or an unknown session all end in the 401 at the bottom. That 401 is what the
    // studio reports as "backend rejected the session (HTTP 401)".
    p.Server().OnDynamic("GET", "/api/auth/user/account", [](const vux::testsupport::RecordedRequest& r) {
      std::string auth = r.Header("Authorization");
      if (auth == std::string("Bearer ") + kBrowser)
        return Reply::JSON(200, R"({"user":{"id":"u-own","email":"own@example.com"},"plan":"pro"})");
      if (auth == std::string("Bearer ") + kOtherBrowser)
        return Reply::JSON(200, R"({"user":{"id":"u-other","email":"other@example.com"}})");
      return Reply::JSON(401, R"({"error":"invalid session"})");
    });
  }
  // Total of account requests seen so far. Tests read it before and after a request to show that
  // an answer was given without asking the platform.
  size_t AccountCalls() { return p.Server().Count("/api/auth/user/account"); }
};

// Test fixture around one server process. A test first puts its files into the box's home, then
// calls Start, then sends requests with Do or Raw. The daemon is declared after the platform and
// the box, so it is destroyed before them, and the destructor has already stopped it by then.
struct Studio {
  Platform plat;
  BlackBox box;
  // Picked once when the fixture is built, so that Start and URL agree on it without reading the
  // port back from the server.
  int port = vux::testsupport::FreePort();
  // Null until Start. It stays set after Stop, which lets a test read the collected stderr once
  // the process has ended.
  std::unique_ptr<Daemon> d;
  // Studio token from the first pairing, empty until Token is first called.
  std::string token;

  // The environment has to be complete before Start, since the child process gets it at launch.
  // The key is what the health check later reports as geminiKeyOk. TMPDIR points inside the test's
  // home so that the restart test can look there for leftover export files.
  Studio() {
    plat.p.UseWith(box);
    box.SetEnv("GEMINI_API_KEY", "test-gemini-key");
    box.SetEnv("TMPDIR", Join(box.Home(), "tmp"));
    vux::base::MkdirAll(Join(box.Home(), "tmp"), 0700);
    vux::base::MkdirAll(Join(box.Home(), "Movies"), 0755);
  }
  ~Studio() { Stop(); }
  // A local source: its bytes are never decoded by these routes.
  std::string FakeVideo() const {
    // Writes the same file again on each call and returns its path. Movies is one of the folders
    // the server allows without a --dir option, so the path is accepted as a sourcePath.
    std::string p = Join(box.Home(), "Movies", "talk.mp4");
    vux::base::WriteFile(p, "not really a video", 0644);
    return p;
  }
  // Tests use this folder on disk in two ways: to plant project folders before Start, and to check
  // what the server wrote or removed.
  std::string Projects() const { return Join(box.Home(), ".vux", "studio", "snipwright-projects"); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Returns once the server has printed its listening line, so requests may follow at once and the
  // start-up restore can be checked. ASSERT_TRUE needs a void function, and its failure leaves
  // Start alone, not the calling test. The stop signal is handed to the daemon here and takes
  // effect at Stop.
  void Start(std::vector<std::string> extra = {}, int stopSignal = SIGINT) {
    std::vector<std::string> args = {"studio", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    d = std::make_unique<Daemon>(box, args, stopSignal);
    ASSERT_TRUE(d->WaitErr(R"(\[studio\] listening on http://127\.0\.0\.1:\d+ \(account own@example\.com\))"))
        << d->Err();
  }
  // May be called before Start, and a second time: tests stop the server themselves and the
  // destructor then calls this again.
  void Stop() {
    if (d) d->Stop();
  }

  // Sends one request and waits for the full response. The studio token is set first and the
  // caller's headers after it. An empty body means no body and no Content-Type. With auth on, the
  // first call also pairs, through Token; Token itself goes through Raw, which turns auth off, and
  // that keeps the two from calling each other without end.
  vux::net::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) {
    vux::net::Request req;
    req.method = method;
    req.url = URL(path);
    if (auth) req.headers.Set("Authorization", "Bearer " + Token());
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    if (!body.empty()) {
      req.body = vux::net::Body::String(body);
      req.headers.Set("Content-Type", "application/json");
    }
    // Keeps a server that never answers from hanging the whole test run.
    req.timeout = 20s;
    return vux::net::Do(std::move(req));
  }
  vux::net::Response Raw(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Sends no studio token of its own, so the credentials are exactly what the caller puts in the
    // headers or the query. Used for pairing, for the guard's refusals and for tokens passed in
    // the URL.
    return Do(method, path, "", std::move(headers), false);
  }
  // Pairs with the own browser session on first use and returns the stored token from then on. The
  // member is written without a lock, so a test with several threads has to call this once before
  // it starts them.
  std::string Token() {
    if (token.empty()) {
      auto r = Raw("POST", "/pair", {{"Authorization", std::string("Bearer ") + kBrowser}});
      EXPECT_EQ(r.status, 200) << r.body;
      token = vux::json::Parse(r.body)["token"].get<std::string>();
    }
    return token;
  }
  Value JSON(const vux::net::Response& r) { return vux::json::Parse(r.body); }
  // For refusals: expects a JSON object whose "error" is a string.
  std::string Err(const vux::net::Response& r) { return JSON(r)["error"].get<std::string>(); }
  // Makes a project without starting a run, so it stays in state "draft" until a test cancels,
  // runs or deletes it. The returned id also works in the /jobs routes.
  std::string NewDraft(const std::string& src) {
    auto r = Do("POST", "/projects", Value{{"sourcePath", src}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r)["projectId"].get<std::string>();
  }
};

// ---- pairing and the guard --------------------------------------------------------

TEST(StudioGuard, PairingHealthAndRefusals) {
  Studio s;
  // Two special origins. The one with a trailing slash must match a browser's Origin header, which
  // has no slash, and the preflight loop below checks that. The literal "null" must stay refused
  // even though it is given here as an option.
  s.Start({"--origin", "http://dev.example:8080/", "--origin", "null"});

  // Health answers without a token, but then leaves the email out. The same route is asked again
  // with a token further down.
  Value h = s.JSON(s.Raw("GET", "/health"));
  EXPECT_EQ(h["paired"], false);
  EXPECT_FALSE(h.contains("email"));
  EXPECT_EQ(h["ffmpegOk"], true);
  EXPECT_EQ(h["geminiKeyOk"], true);
  EXPECT_EQ(h["geminiMode"], "byok");
  EXPECT_EQ(h["features"], vux::json::Parse(R"({"look":true,"previewFrame":true})"));
  EXPECT_EQ(h["version"], s.JSON(s.Raw("POST", "/pair", {{"Authorization", std::string("Bearer ") + kBrowser}}))["version"]);

  // The order of the rows matters. The first "unknown-session" row reaches the platform and
  // reports its HTTP status; the second repeats the same session and must get the shorter text
  // from the remembered refusal. Moving them apart or swapping them breaks both expectations.
  struct PairCase {
    std::string auth;
    int status;
    std::string error;
  } pairs[] = {
      {"", 401, "send your vux.example session as an Authorization bearer token"},
      {"bearer browser-session-own", 401, "send your vux.example session as an Authorization bearer token"},
      {"Bearer vux_pat_abcdef", 403, "pair with your vux.example browser session, not a personal access token"},
      {"Bearer unknown-session", 401, "backend rejected the session (HTTP 401)"},
      {"Bearer unknown-session", 401, "backend rejected the session"},  // refused for 30 s without a call
      {std::string("Bearer ") + kOtherBrowser, 403, "account_mismatch"},
  };
  for (const auto& c : pairs) {
    // Taken anew for each row, so the comparison covers this row's request and not the calls of
    // the rows before it.
    size_t before = s.plat.AccountCalls();
    std::vector<std::pair<std::string, std::string>> hdr;
    // The row with an empty string sends no Authorization header at all, not an empty one.
    if (!c.auth.empty()) hdr.push_back({"Authorization", c.auth});
    auto r = s.Raw("POST", "/pair", hdr);
    EXPECT_EQ(r.status, c.status) << c.auth << " " << r.body;
    EXPECT_EQ(s.Err(r), c.error) << c.auth;
    // Two kinds of row must be answered locally: a personal access token, known by its prefix, and
    // the repeated session. The repeated one is recognised here by its exact error text, so
    // changing that text in the table also switches this check off.
    if (c.auth.find("vux_pat_") != std::string::npos || c.error == "backend rejected the session") {
      EXPECT_EQ(s.plat.AccountCalls(), before) << "no platform call for " << c.auth;
    }
    if (c.error == "account_mismatch") {
      // The reply names the account the studio is logged in as, not the account of the browser
      // that tried to pair.
      EXPECT_EQ(s.JSON(r)["email"], kOwnEmail);
      EXPECT_NE(s.JSON(r)["hint"].get<std::string>().find("signed in as own@example.com"), std::string::npos);
    }
  }

  auto paired = s.Raw("POST", "/pair", {{"Authorization", std::string("Bearer ") + kBrowser}});
  ASSERT_EQ(paired.status, 200);
  Value pj = s.JSON(paired);
  EXPECT_EQ(pj["email"], kOwnEmail);
  std::string tok = pj["token"].get<std::string>();
  // Sixty-four lower-case hex digits, which is 32 bytes.
  EXPECT_TRUE(RE2::FullMatch(tok, "[0-9a-f]{64}"));
  h = s.JSON(s.Raw("GET", "/health", {{"Authorization", "Bearer " + tok}}));
  EXPECT_EQ(h["paired"], true);
  EXPECT_EQ(h["email"], kOwnEmail);
  // Health takes the token from the query as well, unlike the record and POST routes in the table
  // below.
  h = s.JSON(s.Raw("GET", "/health?token=" + tok));
  EXPECT_EQ(h["paired"], true);
  h = s.JSON(s.Raw("GET", "/health", {{"Authorization", std::string("Bearer ") + kBrowser}}));
  EXPECT_EQ(h["paired"], false) << "a browser session is not a studio token";
  EXPECT_FALSE(h.contains("email"));

  // NewDraft pairs a second time through Token, since the first pairing was done by hand. The
  // "studio token" row below then expects the earlier token to work still, so a new pairing must
  // not cancel an older one.
  std::string id = s.NewDraft(s.FakeVideo());
  std::string bearerTok = "Bearer " + tok;
  // One request per row, with the listed headers as its whole set of credentials. The rows cover
  // bearer values, tokens in the query, Host and Origin. Two orders are fixed here: a wrong bearer
  // is refused even beside a good query token, and the Host check comes before authentication, so
  // a foreign host without a token gets 403 and not 401. An unknown path without a token gets 401,
  // not 404.
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // "" = not checked
  } cases[] = {
      {"no token", "GET", "/projects", {}, 401, kUnauthorized},
      {"unknown path without token", "GET", "/nope", {}, 401, kUnauthorized},
      {"lower-case bearer", "GET", "/projects", {{"Authorization", "bearer " + tok}}, 401, kUnauthorized},
      {"studio token", "GET", "/projects", {{"Authorization", bearerTok}}, 200, ""},
      {"own browser session", "GET", "/projects", {{"Authorization", std::string("Bearer ") + kBrowser}}, 200, ""},
      {"other user's session", "GET", "/projects", {{"Authorization", std::string("Bearer ") + kOtherBrowser}}, 401,
       kUnauthorized},
      {"personal access token", "GET", "/projects", {{"Authorization", "Bearer vux_pat_x"}}, 401, kUnauthorized},
      {"query token on a record", "GET", "/jobs/" + id + "?token=" + tok, {}, 401, kUnauthorized},
      {"query token with POST", "POST", "/jobs/" + id + "/cancel?token=" + tok, {}, 401, kUnauthorized},
      {"wrong bearer beside a good query token", "GET", "/jobs/" + id + "/events?token=" + tok,
       {{"Authorization", "Bearer wrong"}}, 401, kUnauthorized},
      {"browser session through the query", "GET", std::string("/media?token=") + kBrowser, {}, 401, kUnauthorized},
      {"foreign host", "GET", "/health", {{"Host", "evil.example"}}, 403, "forbidden host"},
      {"127.0.0.2", "GET", "/health", {{"Host", "127.0.0.2:5117"}}, 403, "forbidden host"},
      {"LOCALHOST with a port", "GET", "/health", {{"Host", "LOCALHOST:5117"}}, 200, ""},
      {"[::1]", "GET", "/health", {{"Host", "[::1]:5117"}}, 200, ""},
      {"foreign origin", "GET", "/health", {{"Origin", "https://evil.example"}}, 403, "origin not allowed"},
      {"null origin", "GET", "/health", {{"Origin", "null"}}, 403, "origin not allowed"},
      {"foreign origin preflight", "OPTIONS", "/projects", {{"Origin", "https://evil.example"}}, 403,
       "origin not allowed"},
      {"foreign host before auth", "GET", "/projects", {{"Host", "evil.example"}}, 403, "forbidden host"},
  };
  for (const auto& c : cases) {
    auto r = s.Raw(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      // Reads "error" from the body, so it is skipped for the rows that succeed, which leave the
      // text empty.
      EXPECT_EQ(s.Err(r), c.error) << c.name;
    }
  }

  // Preflights from allowed origins: 204, CORS headers, no authentication.
  for (const std::string& origin : std::vector<std::string>{"https://vux.example", "http://localhost:3000",
                                                            "http://dev.example:8080", s.plat.p.URL()}) {
    // Sent without any token, because a browser does not attach credentials to a preflight. The
    // origins cover the product site, localhost on some port, the --origin option and the platform
    // address this run is configured with.
    auto r = s.Raw("OPTIONS", "/jobs", {{"Origin", origin}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(r.status, 204) << origin;
    EXPECT_EQ(r.body, "");
    // The origin is echoed back instead of a wildcard, so the reply differs by caller; the Vary
    // header checked below tells caches so.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(r.headers.Get("Vary"), "Origin");
  }
  auto noPNA = s.Raw("OPTIONS", "/jobs", {{"Origin", "https://vux.example"}});
  // The private network header is sent back when the preflight asks for it, and this one did not.
  EXPECT_EQ(noPNA.headers.Get("Access-Control-Allow-Private-Network"), "");
  auto plain = s.Raw("GET", "/health");
  EXPECT_EQ(plain.headers.Get("Access-Control-Allow-Origin"), "") << "no Origin, no CORS headers";

  // Stops the process before reading its log, so that lines written during shutdown are searched
  // too.
  s.Stop();
  std::string log = s.d->Err();
  EXPECT_EQ(log.find(tok), std::string::npos) << "a studio token reached the log";
  EXPECT_EQ(log.find(kBrowser), std::string::npos) << "a browser session reached the log";
}

// Verification draws on a limited supply of attempts. Ten strangers use it up, the eleventh is
// refused without a platform call, and a short wait makes one more attempt possible.
TEST(StudioGuard, VerificationIsRateLimited) {
  Studio s;
  s.Start();
  int limited = 0, rejected = 0;
  for (int i = 0; i < 11; ++i) {
    // A new session name each time, because a repeated one would be answered from the remembered
    // refusal and would not count as an attempt. Both outcomes have status 401, so the texts tell
    // them apart.
    auto r = s.Raw("POST", "/pair", {{"Authorization", "Bearer stranger-" + std::to_string(i)}});
    EXPECT_EQ(r.status, 401);
    std::string e = s.Err(r);
    if (e == "too many verification attempts \xE2\x80\x94 retry shortly") ++limited;
    if (e == "backend rejected the session (HTTP 401)") ++rejected;
  }
  // Ten rejections and one refusal account for the eleven requests, and the call count confirms
  // that the eleventh did not reach the platform. This relies on the loop finishing before an
  // attempt is given back.
  EXPECT_EQ(rejected, 10);
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(s.plat.AccountCalls(), 10u);
  // A little more than the half second in which one attempt returns. The own session has not been
  // used in this test, so pairing it needs that attempt.
  std::this_thread::sleep_for(600ms);
  auto r = s.Raw("POST", "/pair", {{"Authorization", std::string("Bearer ") + kBrowser}});
  EXPECT_EQ(r.status, 200) << "a token came back after half a second: " << r.body;
  // Elsewhere the refusal carries the generic text.
  auto g = s.Raw("GET", "/projects", {{"Authorization", "Bearer stranger-99"}});
  // Whether this stranger is rejected by the platform or held back by the limit, the guard of the
  // other routes gives the same reply.
  EXPECT_EQ(g.status, 401);
  EXPECT_EQ(s.Err(g), kUnauthorized);
}

// ---- projects ------------------------------------------------------------------------

TEST(StudioProjects, CreateListShowCancelDelete) {
  Studio s;
  std::string movies = Join(s.box.Home(), "Movies");
  std::string video = s.FakeVideo();
  std::string outside = Join(s.box.Home(), "elsewhere");
  vux::base::MkdirAll(outside, 0755);
  vux::base::WriteFile(Join(outside, "secret.mp4"), "x", 0644);
  // The link's own path lies inside an allowed folder and its target does not, so the server has
  // to judge the resolved path.
  symlink(Join(outside, "secret.mp4").c_str(), Join(movies, "link.mp4").c_str());
  s.Start();

  // A draft takes settings unchecked: this unknown subtitle style is stored, whereas POST /jobs
  // refuses one. The name is trimmed at both ends, and its inner space stays.
  auto r = s.Do("POST", "/projects", Value{{"sourcePath", video}, {"subtitleStyle", "nope"}, {"name", "  My talk "}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  Value p = s.JSON(r);
  EXPECT_EQ(p["state"], "draft");
  EXPECT_EQ(p["progress"], 0);
  EXPECT_EQ(p["name"], "My talk");
  // A project without clips must give an empty array, not null or a missing field.
  EXPECT_EQ(p["clips"], Value::array());
  EXPECT_EQ(p["message"], "");
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["request"]["subtitleStyle"], "nope") << "settings are stored as sent";
  EXPECT_TRUE(RE2::FullMatch(p["createdAt"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  std::string id = p["projectId"].get<std::string>();
  // One id under two names, which is why the /jobs routes below take the projectId.
  EXPECT_EQ(p["jobId"], id);
  // The HTTP body ends with a newline, while the file checked next must not.
  EXPECT_TRUE(r.body.ends_with("}\n"));

  // project.json: two-space indentation, no final newline, private mode.
  std::string file = Join(s.Projects(), id, "project.json");
  std::string text = vux::base::ReadFile(file);
  // Comparing the start of the text also fixes the field order, id before name, which a check on
  // the parsed JSON would miss.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + id + "\",\n  \"name\": \"My talk\""));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(vux::base::Stat(file).perm(), 0600u);
  EXPECT_EQ(vux::base::Stat(Join(s.Projects(), id)).perm(), 0700u);

  // Bodies that must not create a project. The NUL rows use raw strings, so the server receives a
  // JSON escape and decodes it into a real NUL; what stands before it is a path or id that would
  // be accepted, so a check that stops at the NUL would let it through. The large body is 8 MiB of
  // text plus 12 bytes of JSON around it, 8,388,620 bytes in all.
  struct Bad {
    std::string name, body;
    int status;
    std::string error;
  } bad[] = {
      {"neither source", "{}", 400, "pass exactly one of sourcePath (a local file) or sourceMediaId (a library video)"},
      {"both sources", Value{{"sourcePath", video}, {"sourceMediaId", "abc"}}.dump(), 400,
       "pass exactly one of sourcePath (a local file) or sourceMediaId (a library video)"},
      {"outside", Value{{"sourcePath", Join(outside, "secret.mp4")}}.dump(), 403,
       "sourcePath is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"symlink out", Value{{"sourcePath", Join(movies, "link.mp4")}}.dump(), 403,
       "sourcePath is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"dot-dot out", Value{{"sourcePath", movies + "/../elsewhere/secret.mp4"}}.dump(), 403,
       "sourcePath is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"NUL in the path", R"({"sourcePath":")" + video + R"(\u0000.txt"})", 403,
       "sourcePath is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"bad library id", Value{{"sourceMediaId", "a/b"}}.dump(), 400, "sourceMediaId is not a valid library id"},
      {"NUL in the library id", R"({"sourceMediaId":"abc\u0000"})", 400, "sourceMediaId is not a valid library id"},
      {"not JSON", "{", 400, "invalid JSON: unexpected end of JSON input"},
      {"body too large", "{\"brief\":\"" + std::string(8 << 20, 'a') + "\"}", 413, "body too large"},
  };
  for (const auto& c : bad) {
    auto b = s.Do("POST", "/projects", c.body);
    EXPECT_EQ(b.status, c.status) << c.name << ": " << b.body;
    EXPECT_EQ(s.Err(b), c.error) << c.name;
  }
  // Without a name, the project takes sourceName minus its last extension, so "talk.final.mp4"
  // becomes "talk.final". The id shows that underscore, digits and hyphen are allowed.
  auto lib = s.Do("POST", "/projects", Value{{"sourceMediaId", "media_1-x"}, {"sourceName", "talk.final.mp4"}}.dump());
  ASSERT_EQ(lib.status, 201);
  EXPECT_EQ(s.JSON(lib)["name"], "talk.final");

  Value list = s.JSON(s.Do("GET", "/projects"));
  // The draft and the library project. A larger number would mean that one of the refused bodies
  // above had left a project behind.
  ASSERT_EQ(list["projects"].size(), 2u);
  // Finds the local project by its id, since the test does not depend on the order of the list.
  Value first = list["projects"][1]["projectId"] == id ? list["projects"][1] : list["projects"][0];
  EXPECT_EQ(first["sourceName"], vux::base::filepath::Base(video));
  EXPECT_EQ(first["clipCount"], 0);
  EXPECT_EQ(first["state"], "draft");

  auto got = s.Do("GET", "/jobs/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(s.JSON(got)["request"]["sourcePath"], video);
  EXPECT_EQ(s.Do("GET", "/jobs/nope").status, 404);
  EXPECT_EQ(s.Err(s.Do("GET", "/jobs/nope")), "job not found");
  // A known path with the wrong method gives 405, unlike the 404 for an unknown job.
  EXPECT_EQ(s.Do("PUT", "/projects").status, 405);

  // Cancel a draft, then again (terminal: unchanged).
  auto c1 = s.Do("POST", "/jobs/" + id + "/cancel");
  // A draft has no run to wait for, so the reply already carries the final state.
  EXPECT_EQ(s.JSON(c1), vux::json::Parse(R"({"state":"cancelled"})"));
  EXPECT_EQ(s.JSON(s.Do("GET", "/jobs/" + id))["message"], "cancelled");
  EXPECT_EQ(s.JSON(s.Do("POST", "/jobs/" + id + "/cancel"))["state"], "cancelled");

  // Clip routes of a project without clips.
  EXPECT_EQ(s.Err(s.Do("GET", "/jobs/" + id + "/clips/0/media")), "clip not found");
  // The index is parsed before the clip is looked up: -1 and "x" are malformed and get a 400 or
  // "bad clip index", while 0 is well formed and fails because this project has no clips.
  EXPECT_EQ(s.Do("GET", "/jobs/" + id + "/clips/-1/media").status, 400);
  EXPECT_EQ(s.Err(s.Do("GET", "/jobs/" + id + "/clips/x/srt")), "bad clip index");

  auto del = s.Do("DELETE", "/jobs/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Deleting removes the folder on disk as well as the entry in the list; the library project
  // stays.
  EXPECT_FALSE(vux::base::Exists(Join(s.Projects(), id)));
  EXPECT_EQ(s.JSON(s.Do("GET", "/projects"))["projects"].size(), 1u);
}

TEST(StudioProjects, RunRequestsAreChecked) {
  Studio s;
  std::string video = s.FakeVideo();
  s.Start();
  Value base = {{"sourcePath", video}};
  // Copies the valid body and replaces whole top-level keys, so each case differs from an accepted
  // request by its own settings and nested objects are not merged.
  auto with = [&](Value extra) {
    Value b = base;
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b.dump();
  };
  // Settings that POST /jobs must refuse before it creates anything. Subtitle styles are matched
  // by case, so "None" fails where "none" passes further down, while selectBy is accepted there in
  // capitals.
  struct Case {
    std::string name;
    Value extra;
    std::string error;
  } cases[] = {
      {"clipCount 11", {{"clipCount", 11}}, "clipCount must be 1-10"},
      {"clipCount -1", {{"clipCount", -1}}, "clipCount must be 1-10"},
      {"None", {{"subtitleStyle", "None"}}, "unknown subtitleStyle"},
      {"aspect", {{"aspect", "4:3"}}, "unknown aspect \"4:3\" (use source, 9:16, 1:1, or 16:9)"},
      {"selectBy", {{"selectBy", "faces"}}, "selectBy must be \"speech\" or \"visual\""},
      {"treatment", {{"treatment", {{"brand", {{"accent", "notacolor"}}}}}}, ""},
      {"treatment logo outside",
       {{"treatment", {{"brand", {{"logo", {{"path", "/etc/hostname"}}}}}}}},
       "brand logo is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"treatment music id", {{"treatment", {{"music", {{"mediaId", "a b"}}}}}}, "music is not a valid library id"},
  };
  for (const auto& c : cases) {
    auto r = s.Do("POST", "/jobs", with(c.extra));
    // The expected status comes from the row's name: one containing "outside" means 403, others
    // mean 400. Renaming a row can therefore change what it expects.
    EXPECT_EQ(r.status, c.name.find("outside") != std::string::npos ? 403 : 400) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.Err(r), c.error) << c.name;
    } else {
      // For the row without an error text only the prefix is checked, so the wording after it may
      // change freely.
      EXPECT_TRUE(s.Err(r).starts_with("treatment: ")) << r.body;
    }
  }
  EXPECT_EQ(s.JSON(s.Do("GET", "/projects"))["projects"].size(), 0u) << "refused runs leave no project";

  // Accepted: 202 with the ids; without the clip runner of this build the
  // run ends failed instead of hanging in the queue.
  auto ok = s.Do("POST", "/jobs", with({{"clipCount", 0}, {"subtitleStyle", "none"}, {"selectBy", "VISUAL"}}));
  ASSERT_EQ(ok.status, 202) << ok.body;
  std::string id = s.JSON(ok)["jobId"].get<std::string>();
  EXPECT_EQ(s.JSON(ok)["projectId"], id);
  Value job;
  // Polls for up to about five seconds, 100 tries of 50 ms. If the job never leaves the queue, the
  // last state read is "queued" and the check below shows it.
  for (int i = 0; i < 100; ++i) {
    job = s.JSON(s.Do("GET", "/jobs/" + id));
    if (job["state"] != "queued") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(job["state"], "failed");

  // Generate on the failed project: allowed, stores the body's settings and
  // keeps the stored source and selectBy.
  auto g = s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":3,"selectBy":"speech","subtitleStyle":"none"})");
  EXPECT_EQ(g.status, 202) << g.body;
  Value after = s.JSON(s.Do("GET", "/jobs/" + id));
  // The stored request is merged, not replaced: clipCount goes from 0 to 3, while selectBy stays
  // as first sent, capitals included, although this body asked for "speech".
  EXPECT_EQ(after["request"]["clipCount"], 3);
  EXPECT_EQ(after["request"]["selectBy"], "VISUAL");
  EXPECT_EQ(after["request"]["sourcePath"], video);
  // A refused generate puts everything back.
  for (int i = 0; i < 100 && s.JSON(s.Do("GET", "/jobs/" + id))["state"] == "queued"; ++i)
    std::this_thread::sleep_for(50ms);
  // Taken after the wait above, because the accepted generate has put the project back in the
  // queue. A snapshot from that moment could differ from the later one just through the run's own
  // progress.
  Value before = s.JSON(s.Do("GET", "/jobs/" + id));
  auto refused = s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":12})");
  EXPECT_EQ(refused.status, 400);
  Value back = s.JSON(s.Do("GET", "/jobs/" + id));
  // These fields must read as if the refused request had not been made, including the old
  // clipCount of 3 in "request".
  for (const char* k : {"state", "progress", "message", "error", "request"}) EXPECT_EQ(back[k], before[k]) << k;
}

// A source that could not make a working project is refused when the
// project is made: a name with a line break, which a clip's edit script
// cannot hold, and a pipe, which would hold the single worker for good. A
// pipe named like a video is not listed either.
TEST(StudioProjects, SourcesThatCannotMakeAProjectAreRefused) {
  Studio s;
  const std::string movies = Join(s.box.Home(), "Movies");
  const std::string lf = Join(movies, "two\nlines.mp4");
  const std::string cr = Join(movies, "carriage\rreturn.mp4");
  // A line feed in a folder name spoils the full path just as one in the file name does, so both
  // are tried.
  const std::string folderLF = Join(movies, "odd\nfolder");
  vux::base::WriteFile(lf, "v", 0644);
  vux::base::WriteFile(cr, "v", 0644);
  vux::base::MkdirAll(folderLF, 0755);
  vux::base::WriteFile(Join(folderLF, "inside.mp4"), "v", 0644);
  const std::string fifo = Join(movies, "pipe.mp4");
  // Nothing writes to this pipe, so a plain open for reading would block. Its name ends in .mp4 so
  // that a check of the extension alone would let it through.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string plain = s.FakeVideo();
  s.Start();
  // Shared by the two line feed rows, since the message speaks of the file or its folder without
  // telling which one is at fault.
  const std::string lfText =
      "sourcePath contains a line feed, which a clip's edit script cannot hold \xE2\x80\x94 rename the file or its "
      "folder";
  struct Case {
    std::string path, error;
  } cases[] = {
      {lf, lfText},
      {Join(folderLF, "inside.mp4"), lfText},
      {cr,
       "sourcePath contains a carriage return, which a clip's edit script cannot hold \xE2\x80\x94 rename the file "
       "or its folder"},
      {fifo, "sourcePath is not a regular file"},
  };
  for (const auto& c : cases) {
    // Both ways to make a project have to refuse, the draft route and the one that starts a run.
    // The subtitle style is one that the run route accepts, so the source is what gets refused.
    for (const char* route : {"/projects", "/jobs"}) {
      auto r = s.Do("POST", route, Value{{"sourcePath", c.path}, {"subtitleStyle", "none"}}.dump());
      EXPECT_EQ(r.status, 400) << route << " " << c.path << ": " << r.body;
      EXPECT_EQ(s.Err(r), c.error) << route << " " << c.path;
    }
  }
  // Four sources on two routes make eight refused requests, and none may leave a project.
  EXPECT_EQ(s.JSON(s.Do("GET", "/projects"))["projects"].size(), 0u);
  Value listed = s.JSON(s.Do("GET", "/videos"));
  for (const auto& v : listed["videos"]) EXPECT_NE(v["name"], "pipe.mp4");
  // Without this, an empty listing would pass the loop above and prove nothing about the pipe.
  EXPECT_NE(listed.dump().find("talk.mp4"), std::string::npos) << listed.dump();
  // A regular file still makes a project.
  s.NewDraft(plain);
}

// ---- restore, sweeps, clip files -------------------------------------------------------

std::string projectFile(const std::string& id, const std::string& state, const std::string& updated,
                        const std::string& clips) {
  // Builds a project.json as text, so a test can plant states that it could not reach through the
  // API, such as a run cut off halfway. The arguments are pasted in without escaping, and clips
  // must already be a JSON array. The creation time has a fraction and a zone offset, so restoring
  // has to read that form too. The source path need not exist.
  return R"({"id":")" + id + R"(","req":{"sourcePath":"/nowhere/talk.mp4"},"state":")" + state +
         R"(","progress":0.45,"message":"Rendering clip 1 of 2…","clips":)" + clips +
         R"(,"createdAt":"2026-01-01T10:00:00.5+01:00","updatedAt":")" + updated + R"("})";
}

// One entry for that array. The index counts from zero, while clip file names count from one, so
// index 0 belongs to clip-01.mp4. The URLs are left empty and versions is null.
std::string clipJSON(int idx, const std::string& state) {
  return R"({"index":)" + std::to_string(idx) + R"(,"title":"T","hook":"H","startSec":1,"endSec":2,"durationSec":1,"width":320,"height":180,"fileSizeBytes":5,"state":")" +
         state + R"(","stale":false,"version":2,"versions":null,"mediaUrl":"","srtUrl":"","vuroUrl":""})";
}

// Plants a home folder as an earlier run could have left it, starts the server once, and checks
// what was restored, what was removed and which clip files can be fetched.
TEST(StudioRestart, RestoresSweepsAndServesClipFiles) {
  Studio s;
  std::string projects = s.Projects();
  // A date far in the future, so no sweep can take these projects for old.
  std::string now = "2099-01-01T00:00:00Z";
  auto put = [&](const std::string& dir, const std::string& text) {
    vux::base::MkdirAll(Join(projects, dir), 0700);
    vux::base::WriteFile(Join(projects, dir, "project.json"), text, 0600);
  };
  // Interrupted run: one clip finished, the other still rendering when the process ended.
  put("running", projectFile("running", "rendering", now, "[" + clipJSON(0, "ready") + "," + clipJSON(1, "rendering") + "]"));
  // The folder name and the id in the file differ on purpose, to show which of them the routes
  // use.
  put("folder-name", projectFile("real-id", "done", now, "[" + clipJSON(0, "ready") + "," + clipJSON(1, "failed") + "]"));
  // The folder itself is new, since touchOld is not called on it, so the draft's age must come
  // from the time written in its file.
  put("old-draft", projectFile("old-draft", "draft", "2020-01-01T00:00:00Z", "[]"));
  put("broken", "{not json");
  // Old enough to be swept, but it holds a project.json, though an unreadable one. The empty
  // folder made next has the same age and no such file, which isolates that difference.
  touchOld(Join(projects, "broken"), 30);
  vux::base::MkdirAll(Join(projects, "orphan"), 0700);
  touchOld(Join(projects, "orphan"), 30);
  vux::base::MkdirAll(Join(projects, "young-orphan"), 0700);
  std::string sources = Join(s.box.Home(), ".vux", "studio", "sources");
  vux::base::MkdirAll(sources, 0700);
  vux::base::WriteFile(Join(sources, "old.mp4"), "x", 0600);
  touchOld(Join(sources, "old.mp4"), 30);
  // Clip files of the done project.
  std::string dir = Join(projects, "folder-name");
  // The contents differ so that a response body shows which file was served. They lie in the
  // folder named "folder-name", though requests use "real-id", so the server has to remember where
  // a project came from. The second clip has a file even though its state is "failed".
  vux::base::WriteFile(Join(dir, "clip-01.mp4"), "current-bytes", 0600);
  vux::base::WriteFile(Join(dir, "clip-01.v1.mp4"), "version-1", 0600);
  vux::base::WriteFile(Join(dir, "clip-02.mp4"), "failed-bytes", 0600);
  // Comes after everything is planted, because restoring and the first sweep happen during
  // start-up.
  s.Start();

  Value running = s.JSON(s.Do("GET", "/jobs/running"));
  EXPECT_EQ(running["state"], "failed");
  EXPECT_EQ(running["error"], "interrupted \xE2\x80\x94 the studio was stopped mid-run; start the job again");
  // The interrupted run keeps its last progress and message; state and error are what change.
  // Likewise the finished clip stays ready and the one being rendered becomes failed.
  EXPECT_EQ(running["progress"], 0.45);
  EXPECT_EQ(running["message"], "Rendering clip 1 of 2\xE2\x80\xA6");
  EXPECT_EQ(running["clips"][0]["state"], "ready");
  EXPECT_EQ(running["clips"][1]["state"], "failed");
  // The planted text has no space after its colons and no failed state, so this match can come
  // only from a file the server has rewritten.
  EXPECT_NE(vux::base::ReadFile(Join(projects, "running", "project.json")).find("\"state\": \"failed\""),
            std::string::npos)
      << "the interrupted state is written at once";
  EXPECT_TRUE(s.d->WaitErr(R"(\[studio\] restored job running \(failed, 2 clips\))"));

  EXPECT_EQ(s.Do("GET", "/jobs/real-id").status, 200) << "registered under the id in its file";
  EXPECT_EQ(s.Do("GET", "/jobs/folder-name").status, 404);
  EXPECT_EQ(s.Do("GET", "/jobs/old-draft").status, 404);
  EXPECT_FALSE(vux::base::Exists(Join(projects, "old-draft"))) << "abandoned draft swept";
  EXPECT_TRUE(s.d->WaitErr(R"(\[studio\] sweeping abandoned draft project old-draft)"));
  EXPECT_FALSE(vux::base::Exists(Join(projects, "orphan")));
  EXPECT_TRUE(vux::base::Exists(Join(projects, "broken"))) << "a folder with a project.json is kept";
  // Also lacks a project.json, but it is new, so age counts as well as the missing file.
  EXPECT_TRUE(vux::base::Exists(Join(projects, "young-orphan")));
  EXPECT_TRUE(vux::base::Exists(Join(sources, "old.mp4"))) << "sources are swept from the first hourly sweep on";

  // Clip files.
  auto media = s.Do("GET", "/jobs/real-id/clips/0/media");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, "current-bytes");
  EXPECT_EQ(media.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(media.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(media.headers.Get("Cache-Control"), "no-cache");
  // Version 1 has a file of its own, clip-01.v1.mp4. The values tried next are zero, not a number,
  // negative or without a file, and they fall back to the current clip instead of failing.
  EXPECT_EQ(s.Do("GET", "/jobs/real-id/clips/0/media?version=1").body, "version-1");
  for (std::string v : {"0", "abc", "-1", "7"})
    EXPECT_EQ(s.Do("GET", "/jobs/real-id/clips/0/media?version=" + v).body, "current-bytes") << v;
  // Both ends of a byte range are included, so 0-6 is seven bytes, "current".
  auto ranged = s.Do("GET", "/jobs/real-id/clips/0/media", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "current");
  // Clip media accepts the token in the URL, which the guard test shows to be refused for the job
  // record itself.
  auto viaQuery = s.Raw("GET", "/jobs/real-id/clips/0/media?token=" + s.Token());
  EXPECT_EQ(viaQuery.status, 200);
  // The clip exists but no subtitle file was planted; in the next line the index is past the
  // project's two clips. The two cases have different texts.
  EXPECT_EQ(s.Err(s.Do("GET", "/jobs/real-id/clips/0/srt")), "artifact not found");
  EXPECT_EQ(s.Err(s.Do("GET", "/jobs/real-id/clips/2/media")), "clip not found");

  // Downloads: ready clips only, from a snapshot removed afterwards.
  auto dl = s.Do("POST", "/jobs/real-id/clips/0/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "current-bytes");
  // The download name uses the number counted from one, so index 0 becomes clip-01.mp4.
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"clip-01.mp4\"");
  EXPECT_EQ(dl.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(dl.headers.Get("Cache-Control"), "no-store");
  // "current-" takes up offsets 0 to 7, so a range from 8 gives "bytes".
  EXPECT_EQ(s.Do("POST", "/jobs/real-id/clips/0/download", "", {{"Range", "bytes=8-"}}).body, "bytes");
  // State is checked as well as the file: clip-02.mp4 is there, but the clip failed, so the answer
  // is 409. The next request is the reverse, a ready clip with no file, and gets 404.
  auto notReady = s.Do("POST", "/jobs/real-id/clips/1/download");
  EXPECT_EQ(notReady.status, 409);
  EXPECT_EQ(s.Err(notReady), "Clip is not ready to export");
  auto gone = s.Do("POST", "/jobs/running/clips/0/download");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(s.Err(gone), "Rendered clip is not available");
  // The snapshot is removed after the response has been sent, so the server gets a moment before
  // the folder is searched. That folder is the TMPDIR the fixture sets.
  std::this_thread::sleep_for(200ms);
  for (const auto& n : std::vector<std::string>{"tmp"}) {
    std::string out = vux::base::Output({"ls", "-A", Join(s.box.Home(), n)});
    EXPECT_EQ(out.find("vux-clip-export-"), std::string::npos) << out;
  }

  // Cancel of a terminal project answers its state unchanged.
  EXPECT_EQ(s.JSON(s.Do("POST", "/jobs/real-id/cancel")), vux::json::Parse(R"({"state":"done"})"));
}

// --keep-days is the age at which the start-up sweep removes leftover
// project folders. A limit longer than any age keeps them all: it is neither
// cut to 32 bits (4294967297 is 1 plus 2^32) nor turned into a duration that
// overflows (150000 days of nanoseconds wrap below zero, which would sweep
// everything).
TEST(StudioRestart, KeepDaysBeyondAnyAgeSweepsNothing) {
  // One limit and whether a folder 30 days old must be gone after start-up with it.
  struct Case {
    std::string keepDays;
    bool oldSwept;
  };
  // The first row shows that the sweep works at all; without it the other rows would pass with no
  // sweep. 150000 days are about 1.296e19 nanoseconds, above the signed 64-bit maximum of about
  // 9.22e18, and the last value is that maximum itself, taken as days.
  const Case cases[] = {{"1", true}, {"4294967297", false}, {"150000", false}, {"9223372036854775807", false}};
  for (const Case& c : cases) {
    // A new home and server for each limit, since the first row deletes the folder that the others
    // need.
    Studio s;
    const std::string projects = s.Projects();
    vux::base::MkdirAll(Join(projects, "old-orphan"), 0700);
    touchOld(Join(projects, "old-orphan"), 30);
    vux::base::MkdirAll(Join(projects, "young-orphan"), 0700);
    s.Start({"--keep-days", c.keepDays});
    // Can be checked as soon as Start returns, because the start-up sweep is over before the
    // listening line appears.
    EXPECT_EQ(vux::base::Exists(Join(projects, "old-orphan")), !c.oldSwept) << "--keep-days " << c.keepDays;
    EXPECT_TRUE(vux::base::Exists(Join(projects, "young-orphan"))) << "--keep-days " << c.keepDays;
    s.Stop();
  }
}

// ---- local files ------------------------------------------------------------------------

TEST(StudioFiles, ListingStreamingAndPreviews) {
  Studio s;
  std::string home = s.box.Home();
  std::string movies = Join(home, "Movies");
  std::string sub = Join(movies, "sub");
  // Three folders below Movies and two below sub, which is itself given as a root. The file in it
  // is too deep for the listing from either one, yet streaming it by its path has to work.
  std::string deep = Join(sub, "deeper", "deepest");
  vux::base::MkdirAll(deep, 0755);
  vux::base::MkdirAll(Join(movies, ".hidden"), 0755);
  vux::base::WriteFile(Join(movies, "a.mp4"), "aaaa", 0644);
  vux::base::WriteFile(Join(movies, "CLIP.MOV"), "mov", 0644);
  vux::base::WriteFile(Join(movies, ".secret.mp4"), "h", 0644);
  vux::base::WriteFile(Join(movies, ".hidden", "h.mp4"), "h", 0644);
  vux::base::WriteFile(Join(movies, "notes.txt"), "t", 0644);
  // The name begins with two dots but is not a step to the parent folder. A check that merely
  // looks for a leading ".." in the relative path would wrongly refuse it.
  vux::base::WriteFile(Join(movies, "..twodots.mp4"), "d", 0644);
  vux::base::WriteFile(Join(sub, "b.webm"), "bb", 0644);
  vux::base::WriteFile(Join(deep, "c.mkv"), "deep-bytes", 0644);
  // A folder that looks like a video by its name. It passes the folder and extension checks and
  // must then fail as "file not found".
  vux::base::MkdirAll(Join(movies, "folder.mp4"), 0755);
  // Real images, because previews look at the content and not just the extension. The next files
  // break that on purpose: JPEG data under a .png name, and an empty .gif.
  std::string png = vux::testsupport::media::Image(movies, "photo.png", 32, 18);
  std::string jpg = vux::testsupport::media::Image(movies, "real.jpg", 32, 18);
  vux::base::CopyFile(jpg, Join(movies, "fake.png"), 0644, false);
  vux::base::WriteFile(Join(movies, "empty.gif"), "", 0644);
  std::string outside = Join(home, "outside");
  vux::base::MkdirAll(outside, 0755);
  vux::base::WriteFile(Join(outside, "o.mp4"), "o", 0644);
  symlink(Join(outside, "o.mp4").c_str(), Join(movies, "escape.mp4").c_str());
  // One --dir lies inside the default Movies folder, so its files can be reached from two roots;
  // the other does not exist and must not stop the server.
  s.Start({"--dir", sub, "--dir", Join(home, "missing")});

  Value all = s.JSON(s.Do("GET", "/videos"));
  std::vector<std::string> names;
  for (auto& v : all["videos"]) names.push_back(v["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "b.webm"), 1) << "a --dir inside Movies lists once";
  EXPECT_EQ(std::count(names.begin(), names.end(), "CLIP.MOV"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "c.mkv"), 0) << "two levels only";
  EXPECT_EQ(std::count(names.begin(), names.end(), ".secret.mp4"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "h.mp4"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 0);
  // The default folder comes first, then the options in use. The parentheses keep the comma inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(all["roots"], (Value{movies, sub})) << "missing --dir dropped silently";
  int total = all["total"].get<int>();
  EXPECT_EQ(static_cast<int>(all["videos"].size()), total);
  Value first = all["videos"][0];
  EXPECT_TRUE(first.contains("sizeBytes") && first.contains("modifiedAt") && first.contains("path"));

  // Limits that are zero, too large or not a number fall back to the default, which covers the few
  // files here. A negative offset counts as zero. An offset past the end gives an empty array, not
  // null, and the total stays the number of files before paging.
  struct Page {
    std::string query;
    size_t size;
  } pages[] = {{"limit=0", size_t(total)}, {"limit=1001", size_t(total)}, {"limit=abc", size_t(total)},
               {"limit=2", 2},           {"offset=-5", size_t(total)},   {"offset=1&limit=1", 1},
               {"offset=999", 0}};
  for (const auto& p : pages) {
    Value v = s.JSON(s.Do("GET", "/videos?" + p.query));
    EXPECT_EQ(v["videos"].size(), p.size) << p.query;
    EXPECT_TRUE(v["videos"].is_array()) << p.query;
    EXPECT_EQ(v["total"], total) << p.query;
  }

  // The folder check comes before the file type check: the outside video asked for as an image
  // gets the folder message, while a video inside Movies gets the type message. A missing file is
  // answered like one outside the folders. The rows with image bytes that do not fit are refused
  // with 415.
  struct Media {
    std::string route, path;
    int status;
    std::string want;  // body on success, else the error
  } media[] = {
      {"/media", Join(deep, "c.mkv"), 200, "deep-bytes"},
      {"/media", Join(movies, "..twodots.mp4"), 200, "d"},
      {"/media", Join(sub, "../a.mp4"), 200, "aaaa"},
      {"/media", "", 400, "path is required"},
      {"/media", Join(outside, "o.mp4"), 403,
       "path is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"/media", Join(movies, "escape.mp4"), 403,
       "path is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"/media", Join(movies, "gone.mp4"), 403,
       "path is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"/media", Join(movies, "notes.txt"), 403, "only video files can be previewed"},
      // A NUL would cut the name at the system call and serve a.mp4.
      {"/media", Join(movies, "a.mp4") + std::string(1, '\0') + ".txt", 403,
       "path is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"/media", Join(movies, "a.mp4") + std::string(1, '\0'), 403,
       "path is outside the allowed folders (add it with `vux studio --dir <folder>`)"},
      {"/image-preview", png + std::string(1, '\0') + "x", 403, "path is outside the allowed folders"},
      {"/media", Join(movies, "folder.mp4"), 404, "file not found"},
      {"/image-preview", png, 200, ""},
      {"/image-preview", "", 400, "path is required"},
      {"/image-preview", Join(outside, "o.mp4"), 403, "path is outside the allowed folders"},
      {"/image-preview", Join(movies, "a.mp4"), 403, "only PNG, JPEG, GIF and WebP images can be previewed"},
      {"/image-preview", Join(movies, "fake.png"), 415, "file is not a supported image"},
      {"/image-preview", Join(movies, "empty.gif"), 415, "file is not a supported image"},
  };
  for (const auto& m : media) {
    // Escaping carries slashes and NUL bytes through the query unchanged. An empty path leaves the
    // parameter out altogether.
    std::string q = m.path.empty() ? "" : "?path=" + vux::base::url::QueryEscape(m.path);
    auto r = s.Do("GET", m.route + q);
    EXPECT_EQ(r.status, m.status) << m.route << " " << m.path << ": " << r.body;
    // The image row that succeeds leaves its text empty; its bytes are compared after the loop.
    if (m.status == 200 && !m.want.empty()) {
      EXPECT_EQ(r.body, m.want) << m.path;
    }
    if (m.status != 200) {
      EXPECT_EQ(s.Err(r), m.want) << m.path;
    }
  }
  auto img = s.Raw("GET", "/image-preview?path=" + vux::base::url::QueryEscape(png) + "&token=" + s.Token());
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(img.headers.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(img.body, vux::base::ReadFile(png));
  // "deep-" is five bytes long, so a range from offset 5 gives "bytes".
  auto ranged = s.Do("GET", "/media?path=" + vux::base::url::QueryEscape(Join(deep, "c.mkv")), "", {{"Range", "bytes=5-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "bytes");
}

// ---- events -------------------------------------------------------------------------------

TEST(StudioEvents, FirstStateThenChangesAndPings) {
  Studio s;
  std::string video = s.FakeVideo();
  s.Start();
  std::string id = s.NewDraft(video);
  vux::net::Request req;
  // Uses Open and not Do, because the response does not end and has to be read line by line as it
  // arrives. The token goes in the query, as a browser's EventSource cannot set headers.
  req.url = s.URL("/jobs/" + id + "/events?token=" + s.Token());
  auto st = vux::net::Open(std::move(req));
  ASSERT_EQ(st->response().status, 200);
  EXPECT_EQ(st->response().headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(st->response().headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(st->response().headers.Get("X-Accel-Buffering"), "no");
  // Returns a marker at the end of the stream, so that a closed connection cannot be mistaken for
  // the blank line that ends an event.
  auto line = [&] {
    std::string l;
    return st->ReadLine(&l) ? l : std::string("<eof>");
  };
  // The current state arrives at once, before anything has changed, so a client that connects late
  // needs no separate request for it.
  EXPECT_EQ(line(), "event: state");
  std::string data = line();
  ASSERT_TRUE(data.starts_with("data: "));
  // Skips the six characters of "data: " to reach the JSON.
  Value first = vux::json::Parse(data.substr(6));
  EXPECT_EQ(first["state"], "draft");
  EXPECT_EQ(first["projectId"], id);
  EXPECT_EQ(line(), "");
  // Taken before the cancel, so the wait measured below runs from the last change to the first
  // ping.
  auto start = std::chrono::steady_clock::now();
  s.Do("POST", "/jobs/" + id + "/cancel");
  EXPECT_EQ(line(), "event: state");
  EXPECT_EQ(vux::json::Parse(line().substr(6))["state"], "cancelled");
  EXPECT_EQ(line(), "");
  // A line that starts with a colon is a comment in an event stream, which clients ignore. Its
  // arrival also shows that the stream stays open after the project has reached a final state.
  EXPECT_EQ(line(), ": ping");
  EXPECT_EQ(line(), "");
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that pings come after a quiet spell and not right behind an event; the
  // upper bound leaves room for a slow machine.
  EXPECT_GT(waited, 13s);
  EXPECT_LT(waited, 20s);
}

// ---- start-up and crashes -------------------------------------------------------------------

TEST(StudioStart, RefusalsAtStart) {
  // The fixture provides just the environment here. Start is not called, because these processes
  // are expected to exit on their own.
  Studio s;
  // Differs from a supported name by its capital G alone, so model names must match by case.
  auto r = s.box.Run({"studio", "--model", "Gemini-3-flash-preview"});
  EXPECT_EQ(r.exit_code, 1);
  // The extra backslashes are part of the text searched for: on stderr the quotes around the name
  // appear escaped.
  EXPECT_NE(r.err.find("studio: --model \\\"Gemini-3-flash-preview\\\" is not a supported text model (choose one of: "
                       "gemini-3-flash-preview, gemini-3.7-flash"),
            std::string::npos)
      << r.err;

  // A taken port: the banner, then the bind error.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at zero, so the system picks a free one, and getsockname below reads which it
  // was.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto taken = s.box.Run({"studio", "--port", std::to_string(port)});
  // Closed after the studio has exited, so the port was taken for its whole run.
  close(fd);
  EXPECT_EQ(taken.exit_code, 1);
  size_t banner = taken.err.find("[vux] VUX Studio running \xE2\x80\x94 open " + s.plat.p.URL() + "/snipwright");
  size_t bindErr = taken.err.find("studio: cannot bind 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(banner, std::string::npos) << taken.err;
  EXPECT_NE(bindErr, std::string::npos) << taken.err;
  // Checks the order in the output and not just that both texts are there.
  EXPECT_LT(banner, bindErr);
}

// Kills the server while several clients make it write project files, then checks that whatever is
// on disk under the final name is complete JSON.
TEST(StudioCrash, KillMidWriteLeavesWholeProjectFiles) {
  Studio s;
  std::string video = s.FakeVideo();
  // Makes the later Stop send SIGKILL, which a process cannot catch, so no shutdown code can
  // finish a write.
  s.Start({}, SIGKILL);
  // Pairs before the threads start. From then on they only read the stored token, which has no
  // lock.
  std::string tok = s.Token();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      // Each round writes a project and then changes it by cancelling, so both new files and
      // rewrites are under way. The long brief brings a file to over 20,000 bytes, so a partial
      // write has more room to show.
      while (!stop) {
        // Requests fail once the server is killed. An exception that left the thread function
        // would end the whole test process.
        try {
          auto r = s.Do("POST", "/projects", Value{{"sourcePath", video}, {"brief", std::string(20000, 'b')}}.dump());
          if (r.status == 201) s.Do("POST", "/jobs/" + vux::json::Parse(r.body)["projectId"].get<std::string>() + "/cancel");
        } catch (const std::exception&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  s.d->Stop();  // SIGKILL while the writers are busy
  // Set after the kill and not before, so the writers are still sending when the signal arrives.
  stop = true;
  for (auto& t : writers) t.join();
  int whole = 0;
  std::string listing = vux::base::Output({"ls", s.Projects()});
  std::istringstream names(listing);
  for (std::string name; std::getline(names, name);) {
    if (name.empty()) continue;
    std::string file = Join(s.Projects(), name, "project.json");
    // The kill may fall between making the folder and putting its file in place. A missing file is
    // acceptable, a partial one is not.
    if (!vux::base::Exists(file)) continue;
    EXPECT_NO_THROW(vux::json::Parse(vux::base::ReadFile(file))) << file;
    ++whole;
  }
  // Makes sure the loop really checked several files; with none written it would pass without
  // proving anything.
  EXPECT_GT(whole, 3);
}

}  // namespace
