// `vux media image-edit generate`: the runtime prepares the Interactions
// request, vux sends it with the user's Gemini key to a fake endpoint, the
// runtime turns the reply into a recipe.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_server.h"
#include "support/standin_runtime.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::Reply;
using testsupport::StandinRuntime;

// Drives recipe generation from the brief to the written file. The runtime first prepares a
// request, the command posts it with the user's key to a fake endpoint, the runtime then turns the
// answer into recipe text, and the command writes that text. SetUp arranges a run that succeeds at
// each stage, so a test replaces only the stage it is about, through runtimeReplies() or a new
// endpoint reply, before calling generate().
constexpr const char* kKey = "AIzaTestKey-0123456789";
const char* const kInteraction = "{\"outputs\":[{\"type\":\"text\",\"text\":\"recipe\"}]}";

class Generate : public ::testing::Test {
 protected:
  BlackBox box;
  StandinRuntime rt;
  testsupport::FakeServer gemini;
  // Built from box, so it must be declared after it: members are initialised in the order of
  // declaration. The command is given the relative name sky.iedl, which lands here because the box
  // runs it in its home.
  std::string out = box.Home() + "/sky.iedl";

  void SetUp() override {
    box.SetEnv("GEMINI_API_KEY", kKey);
    // The slash at the end checks that the base address and the path are joined without a double
    // slash, which would miss the route below.
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL() + "/");
    gemini.On("POST", "/v1beta/interactions", Reply::JSON(200, kInteraction));
    runtimeReplies(json::Parse("{\"text\":\"sky recipe\\n\\n\",\"operations\":3}"));
  }
  void runtimeReplies(const json::Value& finish,
                      const json::Value& prepare = json::Parse(
                          "{\"generationProtocol\":1,\"request\":{\"model\":\"other\",\"stream\":true,\"input\":\"x\"}}")) {
    json::Value s;
    // The prepare default names another model and turns streaming on, so that a test can see the
    // command override both.
    s["edit"]["generate-prepare"]["result"] = prepare;
    s["edit"]["generate-finish"]["result"] = finish;
    rt.Script(s);
  }
  BlackBoxResult generate(const std::string& brief, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"media", "image-edit", "generate", "--brief", brief, "-o", "sky.iedl",
                                     "--runtime", rt.EditRunner()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args);
  }
  static std::string error(const BlackBoxResult& r) { return testsupport::LastEnvelope(r)["error"].get<std::string>(); }
};

TEST_F(Generate, WritesTheValidatedRecipe) {
  auto r = generate("Moody sky, warm foreground");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"model\":\"gemini-3.8-flash\",\"operations\":3,\"output\":\"sky.iedl\"}\n");
  EXPECT_EQ(base::ReadFile(out), "sky recipe\n\n");
  // The runtime's request, with the model and the three switches set here.
  auto calls = gemini.RequestsTo("/v1beta/interactions");
  ASSERT_EQ(calls.size(), 1u);
  // Of the runtime's request only input is kept as it was: the model changes from "other", stream
  // goes from true to false, and background and store are added.
  EXPECT_EQ(calls[0].body, "{\"background\":false,\"input\":\"x\",\"model\":\"gemini-3.8-flash\",\"store\":false,\"stream\":false}");
  EXPECT_EQ(calls[0].Header("x-goog-api-key"), kKey);
  // The key travels in its own header, and the headers meant for the platform are not sent to this
  // endpoint.
  EXPECT_EQ(calls[0].Header("Authorization"), "");
  EXPECT_EQ(calls[0].Header("X-vux-CLI-Version"), "");
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["request"], json::Parse("{\"generation\":{\"brief\":\"Moody sky, warm foreground\"},\"protocol\":1,"
                                            "\"action\":\"generate-prepare\",\"recipe\":\"\",\"timeout\":120000,"
                                            "\"overwrite\":false}"));
  // The endpoint's answer is handed to the second runtime run as parsed JSON, inside the
  // generation object.
  EXPECT_EQ(runs[1]["request"]["generation"]["response"], json::Parse(kInteraction));
  // The runtime never sees the key.
  EXPECT_FALSE(runs[1]["env"].contains("GEMINI_API_KEY"));
  // The raw text is searched so that the key would be found in whatever field it appeared.
  EXPECT_EQ(runs[1]["rawRequest"].get<std::string>().find(kKey), std::string::npos);
}

TEST_F(Generate, RecipeEndings) {
  struct Case {
    // A newline is added only when the text does not end in one: "a" becomes "a\n", but "a\n\n" is
    // not trimmed.
    std::string text, file;
  } cases[] = {{"a\n\n", "a\n\n"}, {"a\n", "a\n"}, {"a", "a\n"}};
  for (const auto& c : cases) {
    runtimeReplies({{"text", c.text}, {"operations", 1}});
    // From the second round on the file of the round before exists, so the command would refuse
    // without --overwrite.
    auto r = generate("brief", {"--overwrite"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(base::ReadFile(out), c.file);
  }
}

TEST_F(Generate, BriefAndOutputChecks) {
  // Exactly 16000 is still accepted; the next brief is one longer.
  auto r = generate(std::string(16000, 'b'));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The third brief has 6000 characters of three bytes each. It is refused with 18000 bytes, so
  // the limit counts bytes.
  for (const std::string& brief : {std::string(16001, 'b'), std::string(""), [] {
         std::string s;
         for (int i = 0; i < 6000; i++) s += "\xE2\x82\xAC";  // 18000 bytes
         return s;
       }()}) {
    // The accepted run above left a recipe behind; without --overwrite its presence could be
    // reported in place of the brief's error.
    r = generate(brief, {"--overwrite"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(error(r), "provide --brief (up to 16000 characters) and --output");
  }
  // An existing recipe is kept unless --overwrite, and nothing runs.
  size_t before = rt.EditRuns().size();
  base::WriteFile(out, "old recipe that is longer\n", 0644);
  r = generate("brief");
  EXPECT_EQ(error(r), "output exists");
  EXPECT_EQ(base::ReadFile(out), "old recipe that is longer\n");
  // The count is unchanged, so the existing file was noticed before the prepare step.
  EXPECT_EQ(rt.EditRuns().size(), before);
  r = generate("brief", {"--overwrite"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::ReadFile(out), "sky recipe\n\n");
}

TEST_F(Generate, EndpointFailures) {
  struct Case {
    Reply reply;
    std::string want;  // the error contains this
    // Text that must not occur on the error output, or empty if there is none. The first case has
    // the endpoint repeat the key in its message, where it must come out redacted.
    std::string absent;
  } cases[] = {
      {Reply::JSON(400, std::string("{\"error\":{\"code\":400,\"message\":\"API key ") + kKey +
                            " not valid\",\"status\":\"INVALID_ARGUMENT\"}}"),
       "API key [redacted] not valid", kKey},
      {Reply::Status(307).Header("Location", "/elsewhere"), "307", ""},
      {Reply::Text(200, "not json"), "image generation returned invalid JSON", ""},
      {Reply::JSON(200, "{\"x\":\"" + std::string(1000000, 'a') + "\"}"), "image generation response exceeds size limit",
       ""},
  };
  for (const auto& c : cases) {
    gemini.On("POST", "/v1beta/interactions", c.reply);
    auto r = generate("brief", {"--overwrite"});
    EXPECT_NE(r.exit_code, 0);
    std::string e = error(r);
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
    // find reports an empty string as present at position 0, so cases without a forbidden text
    // have to skip this check.
    if (!c.absent.empty()) {
      EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
  }
  // The 307 is reported as an error and not followed, so the request and its key went to no second
  // address.
  EXPECT_EQ(gemini.RequestsTo("/elsewhere").size(), 0u);
  EXPECT_FALSE(base::Exists(out));
}

TEST_F(Generate, RuntimeFailures) {
  // Empty text and a count of zero operations are refused alike. These runs need no --overwrite
  // because a failed one leaves no file, as the last check confirms.
  runtimeReplies({{"text", ""}, {"operations", 3}});
  auto r = generate("brief");
  EXPECT_EQ(error(r), "image runtime returned no validated recipe");
  runtimeReplies({{"text", "a"}, {"operations", 0}});
  EXPECT_EQ(error(generate("brief")), "image runtime returned no validated recipe");
  // The second argument replaces the prepare result. Each of these two is wrong in one respect
  // only: first protocol 2 with a filled request, then protocol 1 with an empty one.
  runtimeReplies({{"text", "a"}, {"operations", 1}}, {{"generationProtocol", 2}, {"request", {{"a", 1}}}});
  EXPECT_EQ(error(generate("brief")), "incompatible image generation runtime; update CLI and runtime together");
  runtimeReplies({{"text", "a"}, {"operations", 1}}, {{"generationProtocol", 1}, {"request", json::Value::object()}});
  EXPECT_EQ(error(generate("brief")), "incompatible image generation runtime; update CLI and runtime together");
  // Built by hand because runtimeReplies() sets successful results only, and this case needs a
  // reply with ok false.
  json::Value s;
  s["edit"]["generate-prepare"]["reply"] = {{"protocol", 1}, {"ok", false}, {"error", "unknown action"}};
  rt.Script(s);
  EXPECT_EQ(error(generate("brief")), "could not prepare generation (update CLI and runtime together): unknown action");
  EXPECT_FALSE(base::Exists(out));
}

}  // namespace
}  // namespace vux
