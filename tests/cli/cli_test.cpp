// The real program as a user or an agent runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/fake_server.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeServer;
using vux::testsupport::Reply;

// The one envelope on standard error.
vux::json::Value Envelope(const BlackBoxResult& r) {
  vux::json::Value v;
  EXPECT_NO_THROW(v = vux::json::Parse(r.err)) << r.err;
  return v;
}

// The version the program reports: "vux version <version> (...)".
std::string BuildVersion() {
  BlackBox box;
  std::string out = box.Run({"--version"}).out;
  std::string prefix = "vux version ";
  if (out.rfind(prefix, 0) != 0) return "";
  return out.substr(prefix.size(), out.find(' ', prefix.size()) - prefix.size());
}

std::string ExchangeReply() {
  return R"({"access_token":"at-123","token_type":"Bearer","expires_in":3600,"scopes":["media:read"],)"
         R"("user":{"id":"u1","email":"ann@example.com","name":"Ann"}})";
}

// A platform fake that accepts any token.
struct Platform {
  FakeServer server;
  Platform() {
    server.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, ExchangeReply()));
    server.On("GET", "/api/cli-tokens/whoami",
              Reply::JSON(200, R"({"user":{"id":"u1","email":"ann@example.com","name":"Ann"},)"
                               R"("auth_method":"pat","scopes":["media:read"]})"));
    server.On("GET", "/api/auth/user/account",
              Reply::JSON(200, R"({"user":{"id":"u1","email":"ann@example.com","name":"Ann"},)"
                               R"("plan":{"id":"pro","subscription_status":"active","cancel_at_period_end":false},)"
                               R"("storage":{"usage_bytes":1024,"allowance_bytes":2048,"remaining_bytes":1024,)"
                               R"("used_fraction":0.5}})"));
  }
};


TEST(cli_Shell, NoCommandPrintsHelpAndVersionPrintsTheBuild) {
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = box.Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("vux is a CLI for managing media on the VUX platform."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      --base-url string   API base URL (overrides VUX_BASE_URL and config)"), std::string::npos);
  EXPECT_EQ(r.err, "");

  for (const char* flag : {"--version", "-v"}) {
    r = box.Run({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("vux version " + BuildVersion() + " (", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" build, default base URL: "), std::string::npos) << r.out;
  }
}

TEST(cli_Shell, PlainBuildCarriesTheReleaseVersion) {
  // The release version is held once, in the VERSION file; a build that
  // asked for no other version carries it, and so do its requests.
  const char* asked = std::getenv("VUX_ASKED_VERSION");
  if (asked != nullptr && *asked != 0) GTEST_SKIP() << "this build asked for version " << asked;
  std::string release = vux::base::ReadFile(std::string(std::getenv("VUX_SOURCE_DIR")) + "/VERSION");
  while (!release.empty() && (release.back() == '\n' || release.back() == '\r')) release.pop_back();
  EXPECT_EQ(release, "v1.5.1");
  EXPECT_EQ(BuildVersion(), release);

  Platform p;
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = box.Run({"whoami", "--token", "pat", "--base-url", p.server.URL()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(p.server.Last().Header("X-vux-CLI-Version"), release);
}

TEST(cli_Shell, ParserErrorsBecomeOneEnvelope) {
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"vux\""},
      {{"whoami", "--nope"}, "unknown flag: --nope"},
      {{"whoami", "extra"}, "unknown command \"extra\" for \"vux whoami\""},
      {{"--token"}, "flag needs an argument: --token"},
      // Under a group as at the root, also under a group whose commands
      // are not there yet.
      {{"keys", "lst"}, "unknown command \"lst\" for \"vux keys\"\n\nDid you mean this?\n\tlist\n\tset\n"},
      {{"keys", "--pretty", "bogus"}, "unknown command \"bogus\" for \"vux keys\""},
      {{"albums", "bogus"}, "unknown command \"bogus\" for \"vux albums\""},
      {{"serve", "anything"}, "unknown command \"anything\" for \"vux serve\""},
  };
  for (const auto& c : cases) {
    BlackBoxResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    vux::json::Value env = Envelope(r);
    EXPECT_EQ(env["error"], c.message);
    EXPECT_EQ(env["category"], "error");
    EXPECT_FALSE(env.contains("hint"));
  }

  // A group run without a word prints its help and succeeds.
  for (const char* group : {"keys", "albums", "serve"}) {
    BlackBoxResult r = box.Run({group});
    EXPECT_EQ(r.exit_code, 0) << group << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty()) << group;
  }
}

TEST(cli_Shell, NoTokenFailsBeforeAnyRequest) {
  Platform p;
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  for (const char* cmd : {"whoami", "account"}) {
    BlackBoxResult r = box.Run({cmd}, {.env = {{"VUX_BASE_URL", p.server.URL()}}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    vux::json::Value env = Envelope(r);
    EXPECT_EQ(env["error"], "no token configured");
    EXPECT_EQ(env["category"], "auth");
    EXPECT_EQ(env["hint"], "run 'vux login' or set VUX_TOKEN");
  }
  EXPECT_EQ(p.server.Count(), 0u);
}

TEST(cli_Shell, CommandHeaderTableModeAndTrailingSlashes) {
  Platform p;
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = box.Run({"whoami", "--pretty", "--base-url", p.server.URL() + "//", "--token", "pat-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::json::Parse(r.out)["user"]["email"], "ann@example.com") << "whoami has no table";
  auto reqs = p.server.RequestsTo("/api/cli-tokens/whoami");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-vux-CLI-Command"), "whoami");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer at-123");

  // Only "1" turns table mode on from the environment.
  for (const char* v : {"true", "yes", "0"}) {
    r = box.Run({"account"}, {.env = {{"VUX_PRETTY", v}, {"VUX_BASE_URL", p.server.URL()}, {"VUX_TOKEN", "pat"}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\n", 0), 0u) << v << ": " << r.out;
  }
  r = box.Run({"account", "--pretty=false"},
              {.env = {{"VUX_PRETTY", "1"}, {"VUX_BASE_URL", p.server.URL()}, {"VUX_TOKEN", "pat"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.rfind("{", 0), 0u) << "VUX_PRETTY=1 gives tables: " << r.out;
  EXPECT_NE(r.out.find("ann@example.com"), std::string::npos);
}

TEST(cli_Shell, PlatformRefusalsGetTheirExitCodes) {
  FakeServer s;
  s.On("POST", "/api/cli-tokens/exchange", Reply::JSON(200, ExchangeReply()));
  s.On("GET", "/api/cli-tokens/whoami", Reply::JSON(500, R"({"error":"database down"})"));
  s.On("GET", "/api/auth/user/account", Reply::JSON(403, R"({"error":"forbidden","required":"account:read"})"));
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("VUX_BASE_URL", s.URL());
  box.SetEnv("VUX_TOKEN", "pat");
  BlackBoxResult r = box.Run({"whoami"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Envelope(r)["error"], "HTTP 500 database down");
  EXPECT_EQ(Envelope(r)["category"], "server");

  r = box.Run({"account"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Envelope(r)["hint"], "this operation requires the 'account:read' scope");
}

TEST(cli_Shell, TokensThatWouldAddHeadersNeverLeaveOrStay) {
  const std::string injected = "X-Injected: 1";
  auto configFile = [](const BlackBox& box) { return box.ConfigDir() + "/vux/config.toml"; };

  // A token from the flag, the environment or the config file: refused
  // before anything is sent.
  {
    Platform p;
    BlackBox box;
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("VUX_BASE_URL", p.server.URL());
    for (const char* bad : {"pat\r\nX-Injected: 1", "pat\nX-Injected: 1"}) {
      BlackBoxResult r = box.Run({"whoami", "--token", bad});
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Envelope(r)["error"], "Post " + p.server.URL() +
                                          ": net/http: invalid header field value for \"Authorization\"");
      EXPECT_EQ(r.err.find(injected), std::string::npos) << "the value is not shown";
    }
    EXPECT_EQ(p.server.Count(), 0u);
  }

  // An exchange reply whose access token holds CR LF: refused, not saved.
  {
    FakeServer s;
    s.On("POST", "/api/cli-tokens/exchange",
         Reply::JSON(200, R"({"access_token":"at\r\nX-Injected: 1","token_type":"Bearer","expires_in":3600})"));
    BlackBox box;
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("VUX_BASE_URL", s.URL());
    BlackBoxResult r = box.Run({"login", "--token", "pat"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Envelope(r)["error"], "decode exchange response: access_token holds a control character");
    vux::base::MkdirAll(box.ConfigDir() + "/vux", 0700);
    vux::base::WriteFile(configFile(box), "[default]\n  token = \"pat\"\n", 0600);
    r = box.Run({"whoami"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(s.Count("/api/cli-tokens/whoami"), 0u);
    EXPECT_EQ(vux::base::ReadFile(configFile(box)).find("X-Injected"), std::string::npos)
        << vux::base::ReadFile(configFile(box));
  }

  // Such a token stored by an older build is left aside: the personal token
  // exchanges a fresh one, which replaces it.
  {
    Platform p;
    BlackBox box;
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("VUX_BASE_URL", p.server.URL());
    vux::base::MkdirAll(box.ConfigDir() + "/vux", 0700);
    vux::base::WriteFile(configFile(box),
                         "[default]\n  token = \"pat\"\n  access_token = \"old\\r\\nX-Injected: 1\"\n"
                         "  access_token_expires_at = 4000000000\n",
                         0600);
    BlackBoxResult r = box.Run({"whoami"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(p.server.Count("/api/cli-tokens/exchange"), 1u);
    EXPECT_EQ(p.server.RequestsTo("/api/cli-tokens/whoami").at(0).Header("Authorization"), "Bearer at-123");
    EXPECT_EQ(vux::base::ReadFile(configFile(box)).find("X-Injected"), std::string::npos);
  }
}

TEST(cli_Shell, BaseURLWithoutHTTPSchemeIsAConfigError) {
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  for (const char* base : {"api.example.com", "localhost:8080"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"whoami", "--token", "pat", "--base-url", base},
          std::vector<std::string>{"login", "--token", "pat", "--base-url", base}}) {
      BlackBoxResult r = box.Run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0] << " " << base;
      EXPECT_EQ(Envelope(r)["error"], "base URL \"" + std::string(base) + "\" must begin with http:// or https://");
    }
    BlackBoxResult r = box.Run({"whoami"}, {.env = {{"VUX_BASE_URL", base}, {"VUX_TOKEN", "pat"}}});
    EXPECT_EQ(Envelope(r)["category"], "config");
  }
  EXPECT_FALSE(vux::base::Exists(box.ConfigDir() + "/vux/config.toml")) << "a refused login saves nothing";
}

TEST(cli_Shell, NetworkErrorsNameTheHostButNotThePath) {
  int port = 0;
  {
    FakeServer gone;  // a port that was just free
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = box.Run({"whoami", "--token", "pat", "--base-url", base + "/prefix"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(Envelope(r)["error"], "Post " + base + ": connect: connection refused");
}

TEST(cli_Login, TokenSourcesAndTheSavedLogin) {
  Platform p;
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("VUX_BASE_URL", p.server.URL());
  BlackBoxResult r = box.Run({"login", "--token", "  pat-flag \n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  vux::json::Value out = vux::json::Parse(r.out);
  EXPECT_FALSE(out.contains("access_token"));
  EXPECT_EQ(out["token_type"], "Bearer");
  EXPECT_EQ(out["user"]["email"], "ann@example.com");
  auto ex = p.server.RequestsTo("/api/cli-tokens/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].Header("Authorization"), "Bearer pat-flag") << "the token is trimmed";

  // The saved login serves the next command without a token from outside,
  // reusing the cached access token.
  p.server.ClearRequests();
  r = box.Run({"whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(p.server.Count("/api/cli-tokens/exchange"), 0u);

  // Standard input that is not a terminal: the first word; blank VUX_TOKEN
  // counts as unset.
  p.server.ClearRequests();
  r = box.Run({"login"}, {.env = {{"VUX_TOKEN", "   "}}, .stdin_data = "  pat-stdin more\n", .feed_stdin = true});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Paste your vux access token: "), std::string::npos);
  EXPECT_EQ(p.server.Last().Header("Authorization"), "Bearer pat-stdin");

  r = box.Run({"login"}, {.stdin_data = "", .feed_stdin = true});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Paste your vux access token: {", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\"error\": \"no token provided\""), std::string::npos);

  r = box.Run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Local token cleared. Revoke the token in the web UI to invalidate it server-side.\n");
  r = box.Run({"whoami"});
  EXPECT_EQ(r.exit_code, 2);
}

TEST(cli_Login, PromptOnATerminalDoesNotEcho) {
  Platform p;
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  // python3's pty gives the program a real terminal; the driver types the
  // token once the prompt appears and reports everything the terminal shows.
  std::string driver = R"PY(
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "login"])
seen = b""
while b"token: " not in seen:
    seen += os.read(fd, 1024)
time.sleep(0.5)  # let the program turn echo off, as a person typing would
os.write(fd, b"pat-secret-xyz\n")
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode("utf-8", "replace"))
sys.exit(os.WEXITSTATUS(status))
)PY";
  std::string script = box.Home() + "/drive.py";
  vux::base::WriteFile(script, driver, 0644);
  vux::base::RunOptions opts;
  opts.argv = {"python3", script, BlackBox::Binary()};
  opts.env_set = {"HOME=" + box.Home(), "XDG_CONFIG_HOME=" + box.ConfigDir(), "VUX_NO_UPDATE_CHECK=1",
                  "VUX_DISABLE_KEYRING=1", "VUX_BASE_URL=" + p.server.URL()};
  opts.timeout = std::chrono::seconds(30);
  vux::base::RunResult res = vux::base::RunUnchecked(opts);
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("Paste your vux access token: "), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("pat-secret-xyz"), std::string::npos) << "the token is not echoed: " << res.out;
  EXPECT_EQ(p.server.Last().Header("Authorization"), "Bearer pat-secret-xyz");
}

TEST(cli_Completion, BashScriptRegistersTheCompleter) {
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = box.Run({"completion", "bash"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  vux::base::RunOptions opts;
  std::string dir = vux::base::filepath::Dir(BlackBox::Binary());
  opts.argv = {"bash", "-c", "source <(vux completion bash) && complete -p vux && "
                             "COMP_WORDS=(vux who) COMP_CWORD=1 && __vux_complete && echo ${COMPREPLY[@]}"};
  opts.env_set = {"PATH=" + dir + ":" + std::string(std::getenv("PATH")), "HOME=" + box.Home(),
                  "XDG_CONFIG_HOME=" + box.ConfigDir(), "VUX_NO_UPDATE_CHECK=1"};
  vux::base::RunResult res = vux::base::RunUnchecked(opts);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("-F __vux_complete vux"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("\nwhoami\n"), std::string::npos) << res.out;
}

// The test build beside the program: $VUX_VERSIONED_BIN, else its place in
// the build tree.
std::string VersionedBinary() {
  static const std::string path = [] {
    if (const char* p = std::getenv("VUX_VERSIONED_BIN"); p && *p) return std::string(p);
    return vux::base::filepath::Dir(BlackBox::Binary()) + "/tests/cli/vux_versioned";
  }();
  return path;
}

// The release checks, with a build that reports v1.5.1 and a local update
// host.
struct Release {
  FakeServer server;
  BlackBox box;
  Release() {
    VersionedBinary();
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("VUX_TEST_UPDATE_BASE_URL", server.URL());
    box.SetEnv("VUX_NO_UPDATE_CHECK", "");
  }
  BlackBoxResult Run(const std::vector<std::string>& args) {
    BlackBoxOptions o;
    std::string bin = VersionedBinary();
    std::vector<std::string> a = args;
    // BlackBox runs $VUX_BIN; point it at the versioned build for this run.
    setenv("VUX_BIN", bin.c_str(), 1);
    BlackBoxResult r = box.Run(a, o);
    return r;
  }
};

TEST(cli_ReleaseCheck, RefusalBelowTheMinimum) {
  Release rel;
  std::string saved = std::getenv("VUX_BIN");
  rel.server.On("GET", "/cli/latest/manifest.json",
                Reply::JSON(200, R"({"version":"1.6.0","minSupportedVersion":"1.5.2",)"
                                 R"("minSupportedReason":"uploads changed"})"));
  BlackBoxResult r = rel.Run({"logout"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.out, "");
  vux::json::Value env = Envelope(r);
  EXPECT_EQ(env["error"], "this CLI version (v1.5.1) is below the supported floor (1.5.2) — uploads changed");
  EXPECT_EQ(env["category"], "version");
  EXPECT_EQ(env["hint"], "run 'vux update' to upgrade");

  // help skips the check; a run from the cache refuses without a fetch.
  r = rel.Run({"help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(rel.server.Count(), 1u);
  r = rel.Run({"logout"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(rel.server.Count(), 1u);
  setenv("VUX_BIN", saved.c_str(), 1);
}

TEST(cli_ReleaseCheck, NoticeAfterSuccessAndTheSwitch) {
  Release rel;
  std::string saved = std::getenv("VUX_BIN");
  rel.server.On("GET", "/cli/latest/manifest.json", Reply::JSON(200, R"({"version":"v1.6.0"})"));
  BlackBoxResult r = rel.Run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Local token cleared. Revoke the token in the web UI to invalidate it server-side.\n"
            "\nvux: update available — v1.5.1 → v1.6.0. Run 'vux update' to upgrade. (set VUX_NO_UPDATE_CHECK=1 to "
            "silence)\n");
  EXPECT_EQ(rel.server.Count(), 1u);

  rel.box.SetEnv("VUX_NO_UPDATE_CHECK", "1");
  r = rel.Run({"logout"});
  EXPECT_EQ(r.err.find("update available"), std::string::npos);

  // A failed command prints its envelope and nothing after it.
  rel.box.SetEnv("VUX_NO_UPDATE_CHECK", "");
  r = rel.Run({"whoami"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.find("update available"), std::string::npos);
  setenv("VUX_BIN", saved.c_str(), 1);
}

}  // namespace
