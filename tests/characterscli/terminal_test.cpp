// Text from outside shown where a person reads it: the signed bodies that
// `characters webhooks listen --json` prints reach a terminal with their
// control characters escaped (and a pipe byte for byte), and the "[media]"
// lines of a chat reply keep each link on its one line.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <re2/re2.h>

#include "characterscli/helpers.h"
#include "listener/listener.h"
#include "net/net.h"
#include "support/daemon.h"
#include "support/pty.h"
#include "support/terminal_text.h"

namespace characterscli {
namespace {

using namespace std::chrono_literals;
using vux::testsupport::ExpectNoRawControls;

// Signs and posts body to the listener on port; the status, 0 when nothing
// answered.
int Deliver(int port, const std::string& secret, const std::string& body) {
  const std::string ts = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  vux::net::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  req.headers.Add("X-vux-Timestamp", ts);
  req.headers.Add("X-vux-Signature", vux::listener::computeHMAC(ts, body, secret));
  req.headers.Add("X-vux-Event", "chat.completed");
  req.body = vux::net::Body::String(body);
  req.timeout = 5s;
  try {
    return vux::net::Do(std::move(req)).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// The signing secret of the one connection the listener registered, once
// it has.
std::string WaitForSecret(const Env& e) {
  for (int i = 0; i < 200; i++) {
    vux::net::Request req;
    req.url = e.p.URL() + "/api/ai-characters/c1/connections";
    req.headers.Add("Authorization", "Bearer " + e.p.AccessToken());
    vux::net::Response r = vux::net::Do(std::move(req));
    Value list = Parse(r.body);
    if (list.is_array() && !list.empty()) return list[0].value("access_token", "");
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST(webhooks_Terminal, JSONBodiesAreEscapedOnATerminalAndExactInAPipe) {
  const std::string body = std::string("not json \x1b]52;c;ZXZpbA==\x07\x07\r") + vux::testsupport::hostile::kCSI +
                           vux::testsupport::hostile::kRLO + "end\tcol";
  Env e;
  e.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  const int port = vux::testsupport::FreePort();
  const std::vector<std::string> args = {"characters", "webhooks", "listen", "c1",   "--url", "https://pub.example",
                                         "--path",     "hook",     "--port", std::to_string(port), "--json"};
  vux::base::RunOptions o = e.box.Options(args);
  std::vector<std::string> env = o.env;
  for (const auto& kv : o.env_set) env.push_back(kv);
  int status = -1;
  vux::testsupport::TerminalRun how;
  how.during = [&](pid_t pid) {
    const std::string secret = WaitForSecret(e);
    for (int i = 0; i < 100 && status != 200; i++) {
      status = Deliver(port, secret, body);
      if (status != 200) std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGINT);
  };
  how.timeout = 60s;
  vux::testsupport::PtyResult t = vux::testsupport::RunWithTerminalOutput(o.argv, env, e.box.Home(), how);
  ASSERT_EQ(status, 200) << t.err;
  EXPECT_EQ(t.out, "not json \\x1b]52;c;ZXZpbA==\\x07\\x07\\r\\u009b\\u202eend\tcol\n");
  std::string shown = t.out;
  std::replace(shown.begin(), shown.end(), '\t', ' ');  // tabs are kept on purpose
  ExpectNoRawControls(shown, "listen --json on a terminal");

  // Into a pipe the body comes as it was signed.
  Env piped;
  piped.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  const int port2 = vux::testsupport::FreePort();
  vux::testsupport::Daemon d(piped.box,
                             {"characters", "webhooks", "listen", "c1", "--url", "https://pub.example", "--path", "hook",
                              "--port", std::to_string(port2), "--json"},
                             SIGINT);
  const std::string secret = WaitForSecret(piped);
  int got = 0;
  for (int i = 0; i < 100 && got != 200; i++) {
    got = Deliver(port2, secret, body);
    if (got != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got, 200) << d.Err();
  vux::base::RunResult r = d.Stop();
  EXPECT_EQ(r.out, body + "\n");
}

TEST(chat_MediaLines, EachLinkStaysOnItsOwnLine) {
  Env e;
  e.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  e.p.Route("POST", "/api/ai-characters/{id}/chat", [](const auto&, const auto&) {
    Value reply = {{"response", "pics"},
                   {"is_safe", true},
                   {"media_urls",
                    {{{"type", "image"}, {"url", "https://cdn.example/a.png\n  video https://forged.example/b.mp4\x1b[2J"}},
                     {{"type", "vid\teo"}, {"url", "/media/c.mp4"}}}}};
    return Reply{200, {{"Content-Type", "application/json"}}, reply.dump()};
  });
  const std::string want =
      "pics\n\n[media]\n"
      "  image https://cdn.example/a.png\\n  video https://forged.example/b.mp4\\x1b[2J\n"
      "  vid\\teo /media/c.mp4\n";
  BlackBoxResult r = e.Run({"characters", "chat", "c1", "show", "--no-save"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);

  vux::base::RunOptions o = e.box.Options({"characters", "chat", "c1", "show", "--no-save"});
  std::vector<std::string> env = o.env;
  for (const auto& kv : o.env_set) env.push_back(kv);
  vux::testsupport::PtyResult t = vux::testsupport::RunWithTerminalOutput(o.argv, env, e.box.Home());
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.out, want);
}

}  // namespace
}  // namespace characterscli
