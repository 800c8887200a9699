// characters webhooks listen: a real vux process registers a connection,
// verifies signed deliveries from a test client, prints the accepted ones
// and removes the connection when stopped; and the receiver's own checks.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <re2/re2.h>

#include "characterscli/helpers.h"
#include "listener/listener.h"
#include "net/net.h"
#include "support/daemon.h"
#include "support/errors.h"

namespace characterscli {
namespace {

using vux::testsupport::Daemon;
using vux::testsupport::ErrorOf;
using namespace std::chrono_literals;

// One request to the listener. The defaults make a valid delivery, so a case states only what it
// changes. Cases use designated initializers, which must follow the order of declaration: moving a
// field here can stop them compiling.
struct Delivery {
  std::string method = "POST";
  std::string path = "/hook";
  std::string body = R"({"event":"chat.completed","n":1})";
  std::string ts;         // "" = now
  std::string signature;  // "" = the right one under secret
  std::string event = "chat.completed";
  std::string eventID;
  bool dropTimestamp = false;
};

// Unix time in whole seconds, shifted by the offset; a negative offset lies in the past.
std::string Now(int64_t offset = 0) { return std::to_string(static_cast<int64_t>(std::time(nullptr)) + offset); }

// Takes its own copy of the delivery to fill in the blanks. The time has to be set before the
// signature, because the signature covers both the time and the body.
vux::net::Response Send(int port, const std::string& secret, Delivery d) {
  if (d.ts.empty()) d.ts = Now();
  if (d.signature.empty()) d.signature = vux::listener::computeHMAC(d.ts, d.body, secret);
  vux::net::Request req;
  req.method = d.method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + d.path;
  if (!d.dropTimestamp) req.headers.Add("X-vux-Timestamp", d.ts);
  // The odd capitals are deliberate input: the listener has to find its headers whatever their
  // case.
  req.headers.Add("x-VUX-signature", d.signature);
  // An empty event or event id leaves the header out altogether instead of sending it blank.
  if (!d.event.empty()) req.headers.Add("X-vux-Event", d.event);
  if (!d.eventID.empty()) req.headers.Add("X-vux-Event-Id", d.eventID);
  if (d.method == "POST") req.body = vux::net::Body::String(d.body);
  req.timeout = 20s;
  return vux::net::Do(std::move(req));
}

TEST(webhooks_Listen, VerifiesPrintsAndDeletesOnInterrupt) {
  Env e;
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
  Daemon d(e.box, {"characters", "webhooks", "listen", "c1", "--url", "https://pub.example///", "--path", "hook",
                   "--events", "chat"},
           SIGINT);
  // The command line names no port, so the test reads it from the startup line. Waiting for that
  // line also makes sure the process is up before anything is sent.
  std::string port = d.WaitErrCapture(R"(\[vux\] listening on :(\d+) \(path=/hook\))");
  ASSERT_NE(port, "") << d.Err();
  std::string connID = d.WaitErrCapture(R"(\[vux\] webhook (\S+) registered at https://pub\.example/hook\n)");
  ASSERT_NE(connID, "") << d.Err();
  EXPECT_TRUE(d.WaitErr("\\[vux\\] events: chat\n\\[vux\\] press Ctrl\\+C to stop and delete the connection\n"));

  Doc created = LastBody(e, "POST", "/api/ai-characters/c1/connections");
  EXPECT_EQ(created["connection_type"], "webhook");
  EXPECT_TRUE(RE2::FullMatch(created["connection_name"].get<std::string>(), R"(vux-cli-listen-\d+)"));
  EXPECT_EQ(created["connection_config"], J(R"({"url":"https://pub.example/hook","auth":{"type":"none"}})"));
  EXPECT_EQ(created["allowed_actions"], J(R"(["chat"])"));
  auto conn = e.p.Characters().Connection("c1", connID);
  ASSERT_TRUE(conn.has_value());
  // The secret comes from the connection stored on the fake platform, so the test signs with the
  // same key the listener was given at registration.
  std::string secret = (*conn)["access_token"].get<std::string>();
  int p = std::stoi(port);

  // One byte over the limit. Send signs the full body, yet the listener has to answer with a
  // signature mismatch.
  std::string big(vux::listener::kMaxBodyBytes + 1, 'a');
  std::string good = vux::listener::computeHMAC("1700000000", "x", secret);
  // An empty reply means the text is not compared with a fixed string. The table also pins the
  // order of checks: a timestamp of 17e8 with a wrong signature gives bad_timestamp, so the time
  // is parsed before the signature is verified.
  struct Case {
    const char* what;
    Delivery d;
    int status;
    std::string reply;
  } cases[] = {
      {"signed object with id", {.body = R"({"z":1,"a":"<b>","n":2.50})", .eventID = "ev-1"}, 200, R"({"ok":true})"},
      {"sha256= prefix, no id", {.body = "[1, 2]", .event = "skill.executed"}, 200, R"({"ok":true})"},
      {"not JSON", {.body = "plain text"}, 200, R"({"ok":true})"},
      {"upper-case hex", {.signature = "UPPER"}, 401, "signature_mismatch\n"},
      {"another secret's signature", {.ts = "1700000000", .signature = good}, 401, ""},
      {"wrong signature", {.signature = std::string(64, '0')}, 401, "signature_mismatch\n"},
      {"no event header", {.event = ""}, 400, "missing_headers\n"},
      {"no timestamp header", {.dropTimestamp = true}, 400, "missing_headers\n"},
      {"non-numeric timestamp", {.ts = "17e8", .signature = "x"}, 400, "bad_timestamp\n"},
      {"stale", {.ts = Now(-301)}, 401, ""},
      // Two seconds past the limit: the listener's clock may have moved on
      // a whole second since the test read its own.
      {"future", {.ts = Now(302)}, 401, ""},
      {"GET", {.method = "GET"}, 405, "method_not_allowed\n"},
      {"other path", {.path = "/other"}, 404, "404 page not found\n"},
      {"over 8 MiB", {.body = big}, 401, "signature_mismatch\n"},
  };
  for (auto& tc : cases) {
    Delivery del = tc.d;
    // The marker is replaced by the correct digest in capitals, which is refused: only lower-case
    // hex is accepted.
    if (del.signature == "UPPER") {
      del.ts = Now();
      std::string sig = vux::listener::computeHMAC(del.ts, del.body, secret);
      // The cast matters because toupper is undefined for a negative char.
      for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      del.signature = sig;
    }
    if (std::string(tc.what) == "sha256= prefix, no id") {
      // The time is fixed here because the signature below depends on it. Left blank, Send would
      // fill it in later, possibly a second on, and the signature would no longer match.
      del.ts = Now();
      del.signature = "sha256=" + vux::listener::computeHMAC(del.ts, del.body, secret);
    }
    vux::net::Response r = Send(p, secret, del);
    EXPECT_EQ(r.status, tc.status) << tc.what;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply) << tc.what;
    }
    if (std::string(tc.what) == "stale" || std::string(tc.what) == "future") {
      // The limit is 300 s, so a drift of 301 s reads 5m1s. Only the 5m is compared because the
      // seconds depend on how long the earlier cases took.
      EXPECT_TRUE(r.body.starts_with("timestamp_outside_tolerance (drift=5m")) << r.body;
    }
  }

  // A repeat of an accepted delivery is answered alike but handled once.
  Delivery once{.body = R"({"once":true})", .ts = Now(), .eventID = "ev-2"};
  // Signed once, outside the loop, so both requests carry the same time, signature and event id.
  once.signature = vux::listener::computeHMAC(once.ts, once.body, secret);
  for (int i = 0; i < 2; i++) {
    vux::net::Response r = Send(p, secret, once);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }

  // The process is stopped first, so the output compared below is complete.
  vux::base::RunResult r = d.Stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Accepted bodies in order of arrival. An object is reprinted with sorted keys and an indent of
  // two, 2.50 becomes 2.5 and <b> stays as it is; the array and the plain text pass through
  // unchanged. The repeated delivery appears once, and no refused one appears.
  EXPECT_EQ(d.Out(),
            "{\n  \"a\": \"<b>\",\n  \"n\": 2.5,\n  \"z\": 1\n}\n"
            "[1, 2]\n"
            "plain text\n"
            "{\n  \"once\": true\n}\n");
  std::string err = d.Err();
  EXPECT_NE(err.find("[vux] chat.completed id=ev-1 ts="), std::string::npos) << err;
  // A delivery without an event id is still logged, with the id left blank.
  EXPECT_NE(err.find("[vux] skill.executed id= ts="), std::string::npos) << err;
  EXPECT_NE(err.find("[vux] rejected delivery: method_not_allowed (status=405)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[vux] rejected delivery: signature_mismatch (status=401)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[vux] rejected delivery: timestamp_outside_tolerance (drift=5m"), std::string::npos) << err;
  // A delivery to another path is answered by the router, never reported.
  EXPECT_EQ(err.find("status=404"), std::string::npos) << err;
  EXPECT_EQ(err.find("/other"), std::string::npos) << err;
  EXPECT_NE(err.find("[vux] shutting down...\n[vux] deleted connection " + connID + "\n"), std::string::npos) << err;
  EXPECT_FALSE(e.p.Characters().Connection("c1", connID).has_value());
}

TEST(webhooks_Listen, JSONModeAndKeep) {
  Env e;
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
  // An empty path is served as /, and the registered URL ends in that slash.
  Daemon d(e.box, {"characters", "webhooks", "listen", "c1", "--url", "http://plain.example", "--json", "--keep",
                   "--name", "mine", "--path", ""});
  std::string port = d.WaitErrCapture(R"(listening on :(\d+) \(path=/\))");
  ASSERT_NE(port, "") << d.Err();
  std::string connID = d.WaitErrCapture(R"(webhook (\S+) registered at http://plain\.example/\n)");
  auto conn = e.p.Characters().Connection("c1", connID);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)["connection_name"], "mine");
  std::string secret = (*conn)["access_token"].get<std::string>();
  std::string body = "{ \"b\":1,  \"a\":[2] }";
  EXPECT_EQ(Send(std::stoi(port), secret, {.path = "/", .body = body}).status, 200);
  EXPECT_EQ(d.Stop().exit_code, 0);
  // With --json the body is printed byte for byte, odd spacing included, followed by a line break.
  // The reprinting seen in the other mode does not happen.
  EXPECT_EQ(d.Out(), body + "\n");
  // The line per delivery on standard error is dropped in this mode too.
  EXPECT_EQ(d.Err().find("chat.completed id="), std::string::npos);
  EXPECT_NE(d.Err().find("[vux] keeping connection " + connID + " (--keep)\n"), std::string::npos) << d.Err();
  EXPECT_TRUE(e.p.Characters().Connection("c1", connID).has_value());
}

TEST(webhooks_Listen, RefusalsLeaveNoConnection) {
  Env e;
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
  // The scheme is checked before the platform is contacted, so there is no connection to clean up.
  ExpectRefused(e.Run({"characters", "webhooks", "listen", "c1", "--url", "ftp://x.example/"}), 1, "error",
                "--url must start with http:// or https://");
  EXPECT_EQ(PlatformCalls(e), 0u);

  // A port already taken: the fresh connection is removed again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at 0, which lets the system choose a free one; getsockname then tells which.
  // The socket has to stay open until the command has run, or the port would be free again.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busy = std::to_string(ntohs(a.sin_port));
  BlackBoxResult r = e.Run({"characters", "webhooks", "listen", "c1", "--url", "https://x.example", "--port", busy});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Envelope(r).value("error", "").starts_with("listen on :" + busy + ": ")) << r.err;
  EXPECT_NE(r.err.find("[vux] deleted connection conn-"), std::string::npos) << r.err;
  // The connection is registered before the port is opened, so this failure does leave one behind
  // unless the command deletes it; the empty list below shows that it did.
  EXPECT_EQ(Calls(e, "POST", "/api/ai-characters/c1/connections"), 1u);
  EXPECT_EQ(vux::json::Marshal(vux::json::Parse(e.Run({"characters", "webhooks", "list", "c1"}).out)), "[]");

  // A reply without a signing secret: deleted at once, and refused.
  e.p.Route("POST", "/api/ai-characters/{id}/connections", [](const auto&, const auto&) {
    // The reply has an id but no access_token. The id is what lets the command delete the
    // connection again.
    return vux::testsupport::Reply{201, {{"Content-Type", "application/json"}}, R"({"id":"k9","is_active":true})"};
  });
  // k9 exists only in the scripted reply above, so its deletion is scripted as well.
  e.p.Route("DELETE", "/api/ai-characters/{id}/connections/{connId}", [](const auto&, const auto&) {
    return vux::testsupport::Reply{200, {{"Content-Type", "application/json"}}, R"({"success":true})"};
  });
  ExpectRefused(e.Run({"characters", "webhooks", "listen", "c1", "--url", "https://x.example"}), 1, "error",
                "connection created but signing secret missing in response (cannot verify HMAC)");
  EXPECT_EQ(Calls(e, "DELETE", "/api/ai-characters/c1/connections/k9"), 1u);
}

TEST(listener_Server, SettingsAndDriftText) {
  // The handler is checked before the secret, so each call to Start names the first setting still
  // missing.
  vux::listener::Server none;
  EXPECT_EQ(ErrorOf([&] { none.Start(0); }), "listener: Handler is required");
  none.Handler = [](const vux::listener::Event&) {};
  EXPECT_EQ(ErrorOf([&] { none.Start(0); }), "listener: SigningSecret is required");
  none.Stop();  // never started: nothing to do

  vux::listener::Server s;
  s.SigningSecret = "k";
  s.ReplayTolerance = 400s;
  std::vector<std::pair<std::string, int>> refused;
  s.OnInvalid = [&](const std::string& reason, int status) { refused.emplace_back(reason, status); };
  int handled = 0;
  s.Handler = [&](const vux::listener::Event& ev) {
    handled++;
    EXPECT_EQ(ev.Timestamp, 1000);
  };
  // The clock stands 400.5 s after the delivery: just outside; at 400 s exactly, inside.
  auto at = [](std::chrono::nanoseconds t) { return [t] { return std::chrono::system_clock::time_point(t); }; };
  // 1400.5 s against a delivery at 1000 s is a drift of 400.5 s, printed as 6m40.5s.
  s.Now = at(1000s + 400500ms);
  int port = s.Start(0);
  EXPECT_EQ(s.Path, "/hook");
  EXPECT_EQ(Send(port, "k", {.ts = "1000"}).body, "timestamp_outside_tolerance (drift=6m40.5s)\n");
  // The clock now stands at 600 s, so the delivery lies exactly 400 s in the future: the limit is
  // inclusive and holds in both directions. The leading plus sign in the timestamp is accepted.
  s.Now = at(1000s - 400s);
  EXPECT_EQ(Send(port, "k", {.ts = "+1000"}).status, 200);
  s.Now = at(0s);
  // The lowest 64-bit value parses, but its distance from 0 does not fit in 64-bit nanoseconds.
  // The drift stops at the largest such value, 9223372036.854775807 s, instead of wrapping round
  // to a small one that might be let in.
  EXPECT_EQ(Send(port, "k", {.ts = "-9223372036854775808"}).body,
            "timestamp_outside_tolerance (drift=2562047h47m16.854775807s)\n");
  // One more than the highest 64-bit value does not parse at all, so it counts as a bad timestamp
  // and not as a drift.
  EXPECT_EQ(Send(port, "k", {.ts = "9223372036854775808"}).body, "bad_timestamp\n");
  EXPECT_EQ(handled, 1);
  // The three refusals are the drift of 400.5 s, the capped drift and the bad timestamp; the one
  // accepted delivery is not reported here.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].second, 401);
  s.Stop();
  // Once stopped, the server no longer answers on the port, so the client throws.
  EXPECT_THROW(Send(port, "k", {}), vux::Error);
}

}  // namespace
}  // namespace characterscli
