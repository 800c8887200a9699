// characters webhooks: the receiver URL rule, the auth object, the bodies of
// create and update, the table, the prompts of delete and rotate-secret, and
// that signing secrets and auth tokens stay out of every error text.
#include <string>
#include <vector>

#include "characterscli/helpers.h"
#include "cmd/characters.h"
#include "support/errors.h"

namespace characterscli {
namespace {

using vux::testsupport::ErrorOf;

TEST(webhooks_URL, HttpsOrLoopbackHttp) {
  const std::string https = "--url must start with https://";
  const std::string loop = "--url must use https:// (http:// is only allowed for localhost)";
  struct Case {
    const char* url;
    std::string error;
  } cases[] = {
      {"https://hooks.example.com/x?a=1#f", ""},
      {"HTTPS://EXAMPLE.COM/HOOK", ""},
      {"https:opaque", ""},
      {"http://localhost:8080/hook", ""},
      {"http://localhost", ""},
      {"http://127.0.0.5/h", ""},
      {"http://127.0.0.1:9", ""},
      {"http://[::1]:8080/h", ""},
      {"http://[::1]/h", ""},
      {"http://[::ffff:127.0.0.1]/h", ""},
      {"HTTP://localhost/", ""},
      {"http://LOCALHOST/h", loop},
      {"http://localhost.example.com/h", loop},
      {"http://127.000.0.1/h", loop},
      {"http://10.0.0.1/h", loop},
      {"http://[::2]/h", loop},
      {"http://example.com/h", loop},
      {"http:opaque", loop},
      {"ftp://example.com/h", https},
      {"example.com/hook", https},
      {"//example.com/hook", https},
      {"", https},
      {"ws://localhost/h", https},
      {"https://exa mple.com/", "--url is not a valid URL: invalid character \" \" in host name"},
      {"http://[::1/h", "--url is not a valid URL: missing ']' in host"},
      {"https://example.com:80a/", "--url is not a valid URL: invalid port \":80a\" after host"},
      {"https://example.com/%zz", "--url is not a valid URL: invalid URL escape \"%zz\""},
      {"://x", "--url is not a valid URL: missing protocol scheme"},
      {"a:b/c:d", https},
      {"1http://x:y", "--url is not a valid URL: first path segment in URL cannot contain colon"},
      {"https://exa\tmple.com/", "--url is not a valid URL: net/url: invalid control character in URL"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ErrorOf([&] { vux::cmd::validateOutboundWebhookURL(tc.url); }), tc.error) << tc.url;
}

TEST(webhooks_Auth, KindsAndEvents) {
  using vux::cmd::buildAuthConfig;
  EXPECT_EQ(vux::json::Marshal(buildAuthConfig("", "tok", "h", "v")), R"({"type":"none"})");
  EXPECT_EQ(vux::json::Marshal(buildAuthConfig("none", "tok", "", "")), R"({"type":"none"})");
  EXPECT_EQ(vux::json::Marshal(buildAuthConfig("bearer", "tok", "", "")), R"({"token":"tok","type":"bearer"})");
  EXPECT_EQ(vux::json::Marshal(buildAuthConfig("header", "", "X-Key", "v")),
            R"({"header_name":"X-Key","header_value":"v","type":"header"})");
  struct Case {
    const char* kind;
    const char* token;
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"Bearer", "secret-1", "", "", "--auth must be one of: none, bearer, header (got \"Bearer\")"},
      {"bearer", "", "", "", "--bearer-token required when --auth=bearer"},
      {"header", "", "X-Key", "", "--header-name and --header-value required when --auth=header"},
      {"header", "", "", "secret-2", "--header-name and --header-value required when --auth=header"},
      {"basic", "", "", "", "--auth must be one of: none, bearer, header (got \"basic\")"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ErrorOf([&] { buildAuthConfig(tc.kind, tc.token, tc.name, tc.value); }), tc.error) << tc.kind;
  }
  EXPECT_EQ(vux::cmd::parseEvents(""), std::vector<std::string>{});
  EXPECT_EQ(vux::cmd::parseEvents(" chat , ,skill,"), (std::vector<std::string>{"chat", "skill"}));
}

void SeedOneCharacter(Env& e) {
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
}

TEST(webhooks_Create, Bodies) {
  Env e;
  SeedOneCharacter(e);
  const std::string path = "/api/ai-characters/c1/connections";
  struct Case {
    std::vector<std::string> args;
    const char* body;
  } cases[] = {
      {{"--url", "https://h.example/x"},
       R"({"connection_type":"webhook","connection_name":"ops","connection_config":{"auth":{"type":"none"},
           "url":"https://h.example/x"},"allowed_actions":["chat","skill"]})"},
      {{"--url", "http://localhost:9000/x", "--events", "", "--timeout-ms", "0", "--auth", "none", "--bearer-token",
        "dropped"},
       R"({"connection_type":"webhook","connection_name":"ops","connection_config":{"auth":{"type":"none"},
           "url":"http://localhost:9000/x"}})"},
      {{"--url", "https://h.example/x", "--events", "skill", "--timeout-ms", "-5", "--auth", "bearer",
        "--bearer-token", "tok"},
       R"({"connection_type":"webhook","connection_name":"ops","connection_config":{"auth":{"token":"tok",
           "type":"bearer"},"url":"https://h.example/x"},"allowed_actions":["skill"]})"},
      {{"--url", "https://h.example/x", "--timeout-ms", "5000", "--auth", "header", "--header-name", "X-Key",
        "--header-value", "v"},
       R"({"connection_type":"webhook","connection_name":"ops","connection_config":{"auth":{"header_name":"X-Key",
           "header_value":"v","type":"header"},"url":"https://h.example/x"},"allowed_actions":["chat","skill"],
           "response_timeout_ms":5000})"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "webhooks", "create", "c1", "--name", "ops"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    BlackBoxResult r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(LastBody(e, "POST", path), J(tc.body)) << tc.body;
  }
  // The created connection is printed with the signing secret the platform
  // generated.
  BlackBoxResult r = e.Run({"characters", "webhooks", "create", "c1", "--name", "n", "--url", "https://a.example/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["access_token"].get<std::string>().rfind("whsec-", 0), 0u);

  size_t before = Calls(e, "POST", path);
  ExpectRefused(e.Run({"characters", "webhooks", "create", "c1", "--name", "n"}), 1, "error",
                "required flag(s) \"url\" not set");
  ExpectRefused(e.Run({"characters", "webhooks", "create", "c1", "--url", "https://a.example/"}), 1, "error",
                "required flag(s) \"name\" not set");
  ExpectRefused(e.Run({"characters", "webhooks", "create", "c1", "--name", "n", "--url", "http://example.com/"}), 1,
                "error", "--url must use https:// (http:// is only allowed for localhost)");
  EXPECT_EQ(Calls(e, "POST", path), before);
}

TEST(webhooks_Update, TargetIsOneUnit) {
  Env e;
  SeedOneCharacter(e);
  e.p.Characters().AddConnection("c1", vux::json::Parse(R"({"id":"k1","character_id":"c1","connection_type":"webhook",
      "connection_name":"ops","is_active":true,"allowed_actions":["chat"],"access_token":"whsec-old",
      "connection_config":{"url":"https://old.example/","auth":{"type":"bearer","token":"t"}}})"));
  const std::string path = "/api/ai-characters/c1/connections/k1";
  struct Case {
    std::vector<std::string> args;
    const char* body;
  } cases[] = {
      {{}, "{}"},
      {{"--url", "https://new.example/"}, R"({"connection_config":{"auth":{"type":"none"},"url":"https://new.example/"}})"},
      {{"--bearer-token", "t2"}, R"({"connection_config":{"auth":{"type":"none"}}})"},
      {{"--auth", "bearer", "--bearer-token", "t2"}, R"({"connection_config":{"auth":{"token":"t2","type":"bearer"}}})"},
      {{"--events", ""}, R"({"allowed_actions":[]})"},
      {{"--events", "chat,skill", "--timeout-ms", "0"}, R"({"allowed_actions":["chat","skill"],"response_timeout_ms":0})"},
      {{"--active", "false", "--name", ""}, R"({"connection_name":"","is_active":false})"},
      {{"--active", "1"}, R"({"is_active":true})"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "webhooks", "update", "c1", "k1"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    BlackBoxResult r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(LastBody(e, "PUT", path), J(tc.body)) << tc.body;
  }
  size_t before = Calls(e, "PUT", path);
  ExpectRefused(e.Run({"characters", "webhooks", "update", "c1", "k1", "--auth", "header"}), 1, "error",
                "--header-name and --header-value required when --auth=header");
  ExpectRefused(e.Run({"characters", "webhooks", "update", "c1", "k1", "--url", "ftp://x/"}), 1, "error",
                "--url must start with https://");
  ExpectRefused(e.Run({"characters", "webhooks", "update", "c1", "k1", "--active", "on"}), 1, "error",
                "invalid argument \"on\" for \"--active\" flag: invalid bool \"on\" (use true|false)");
  EXPECT_EQ(Calls(e, "PUT", path), before);
}

TEST(webhooks_List, TableTestDeleteAndRotate) {
  Env e;
  SeedOneCharacter(e);
  FakeCharacters& fc = e.p.Characters();
  fc.AddConnection("c1", vux::json::Parse(R"({"id":"k1","character_id":"c1","connection_type":"webhook",
      "connection_name":"Ops hook","is_active":true,"allowed_actions":["chat","skill"],"access_token":"whsec-1",
      "connection_config":{"url":"https://h.example/x","auth":{"type":"none"}}})"));
  fc.AddConnection("c1", vux::json::Parse(R"({"id":"k22","character_id":"c1","connection_type":"webhook",
      "connection_name":"n","is_active":false,"allowed_actions":null,"connection_config":{"url":7}})"));
  BlackBoxResult r = e.Run({"characters", "webhooks", "list", "c1", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   NAME      TYPE     ACTIVE  EVENTS      URL\n"
            "k1   Ops hook  webhook  yes     chat,skill  https://h.example/x\n"
            "k22  n         webhook  no      (none)      \n");
  r = e.Run({"characters", "webhooks", "list", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value list = Parse(r.out);
  EXPECT_EQ(list[0]["access_token"], "whsec-1") << "the list shows signing secrets for the receiver's side";
  EXPECT_TRUE(list[1]["allowed_actions"].is_null());

  r = e.Run({"characters", "webhooks", "test", "c1", "k1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"ok\": true,\n  \"connection_type\": \"webhook\",\n  \"url\": \"https://h.example/x\",\n"
            "  \"status\": 204,\n  \"duration_ms\": 12,\n  \"timestamp\": 1767323045,\n"
            "  \"signature\": \"sha256=00ff\"\n}\n");

  // Declined prompts print nothing and change nothing.
  r = e.RunIn({"characters", "webhooks", "rotate-secret", "c1", "k1"}, "no\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Rotate signing secret for connection k1? Old secret stops working immediately. [y/N]: ");
  EXPECT_EQ(fc.Connection("c1", "k1")->value("access_token", ""), "whsec-1");
  r = e.RunIn({"characters", "webhooks", "delete", "c1", "k1"}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Delete connection k1? [y/N]: ");

  // The new secret is printed on standard output only.
  r = e.RunIn({"characters", "webhooks", "rotate-secret", "c1", "k1"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string secret = fc.Connection("c1", "k1")->value("access_token", "");
  EXPECT_EQ(Parse(r.out), vux::json::Parse(R"({"access_token":")" + secret +
                                           R"(","connection":{"id":"k1","updated_at":"2026-01-02T03:04:05Z"}})"));
  EXPECT_EQ(r.err.find(secret), std::string::npos);

  r = e.Run({"characters", "webhooks", "delete", "c1", "k1", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"k1\",\n  \"status\": \"deleted\"\n}\n");
  EXPECT_FALSE(fc.Connection("c1", "k1").has_value());
}

TEST(webhooks_Secrets, NeverInErrorTexts) {
  Env e;
  SeedOneCharacter(e);
  // Tokens of the auth flags and credentials inside a refused URL are not
  // echoed by any refusal.
  const std::vector<std::vector<std::string>> runs = {
      {"create", "c1", "--name", "n", "--url", "https://user:pw-SECRET@h.example/%zz?token=SECRET", "--auth",
       "bearer", "--bearer-token", "SECRET"},
      {"create", "c1", "--name", "n", "--url", "http://h.example/?token=SECRET", "--auth", "header",
       "--header-name", "X", "--header-value", "SECRET"},
      {"create", "c1", "--name", "n", "--url", "https://h.example/", "--auth", "header", "--header-value", "SECRET"},
      {"update", "c1", "k-missing", "--auth", "bearer", "--bearer-token", "SECRET"},
      {"update", "c1", "k1", "--url", "https://h.example/\x01SECRET"},
  };
  for (const auto& args : runs) {
    std::vector<std::string> full = {"characters", "webhooks"};
    full.insert(full.end(), args.begin(), args.end());
    BlackBoxResult r = e.Run(full);
    EXPECT_NE(r.exit_code, 0) << args[4];
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    EXPECT_FALSE(Envelope(r).value("error", "").empty()) << r.err;
  }
}

}  // namespace
}  // namespace characterscli
