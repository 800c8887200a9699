// characters skills: the catalogue and its table, a character's tools, and
// skill runs with inline, file and standard-input JSON.
#include <string>
#include <vector>

#include "base/files.h"
#include "characterscli/helpers.h"

namespace characterscli {
namespace {

TEST(skills_Available, JSONTableAndTools) {
  Env e;
  e.p.Characters().SetAvailableSkills(vux::json::Parse(R"([
    {"name":"web_search","displayName":"Web search","category":"research","description":"Searches the web",
     "requiredGrants":["read"],"defaultConfig":{"max":3}},
    {"name":"image_gen","description":"Makes images"}])"));
  BlackBoxResult r = e.Run({"characters", "skills", "available", "extra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out), vux::json::Parse(R"([{"name":"web_search","displayName":"Web search",
      "description":"Searches the web","category":"research","requiredGrants":["read"],"defaultConfig":{"max":3}},
      {"name":"image_gen","description":"Makes images"}])"));
  r = e.Run({"characters", "skills", "available", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME        DISPLAY     CATEGORY  DESCRIPTION\n"
            "web_search  Web search  research  Searches the web\n"
            "image_gen                         Makes images\n");

  e.p.Characters().AddCharacter(
      vux::json::Parse(R"({"id":"c1","name":"Ada","skills":[{"name":"web_search","enabled":true}]})"));
  r = e.Run({"characters", "skills", "tools", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"character_id\": \"c1\",\n  \"character_name\": \"Ada\",\n  \"tools\": [\n    {\n"
            "      \"description\": \"Runs web_search\",\n      \"name\": \"web_search\"\n    }\n  ]\n}\n");
}

TEST(skills_Execute, InputSources) {
  Env e;
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
  std::string file = e.box.Home() + "/in.json";
  vux::base::WriteFile(file, R"({"query": "tea", "n": 2})", 0600);
  const std::string path = "/api/ai-characters/c1/skills/execute";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    const char* input;
  } cases[] = {
      {"neither flag", {}, "", "{}"},
      {"inline", {"--input", R"({"q":1})"}, "", R"({"q":1})"},
      {"blank inline", {"--input", "  \n "}, "", "{}"},
      {"null", {"--input", "null"}, "", "null"},
      {"file", {"--input-file", file}, "", R"({"query":"tea","n":2})"},
      {"empty stdin", {"--input-file", "-"}, "", "{}"},
      {"stdin", {"--input-file", "-"}, R"({"from":"stdin"})", R"({"from":"stdin"})"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"characters", "skills", "execute", "c1", "web_search"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    BlackBoxResult r = e.RunIn(args, tc.stdin_data);
    ASSERT_EQ(r.exit_code, 0) << tc.name << ": " << r.err;
    Doc body = LastBody(e, "POST", path);
    EXPECT_EQ(body["tool_name"], "web_search") << tc.name;
    EXPECT_EQ(body["tool_input"], J(tc.input)) << tc.name;
    EXPECT_TRUE(body.contains("tool_input")) << tc.name;
  }

  size_t before = Calls(e, "POST", path);
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"--input", "[1,2]"}, "parse JSON input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {{"--input", "{"}, "parse JSON input: unexpected end of JSON input"},
      {{"--input", "{}", "--input-file", "-"}, "--input and --input-file are mutually exclusive"},
      {{"--input-file", e.box.Home() + "/none.json"},
       "read input file: open " + e.box.Home() + "/none.json: no such file or directory"},
  };
  for (const auto& tc : refusals) {
    std::vector<std::string> args = {"characters", "skills", "execute", "c1", "web_search"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    // Standard input holds a valid object: the mutual-exclusion check comes
    // before it is read.
    ExpectRefused(e.RunIn(args, R"({"ok":1})"), 1, "error", tc.error);
  }
  EXPECT_EQ(Calls(e, "POST", path), before);
}

TEST(skills_Execute, ScopeDenialIsAResult) {
  Env e;
  e.p.Characters().AddCharacter(vux::json::Parse(R"({"id":"c1","name":"Ada"})"));
  e.p.Characters().SetExecuteReply(
      vux::json::Parse(R"({"error":"insufficient_scope","required":"write","reason":"token is read-only"})"));
  BlackBoxResult r = e.Run({"characters", "skills", "execute", "c1", "image_gen"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["error"], "insufficient_scope");
  ExpectRefused(e.Run({"characters", "skills", "execute", "c1"}), 1, "error", "accepts 2 arg(s), received 1");
}

}  // namespace
}  // namespace characterscli
