// Library paths that a film names are fetched with the user's token only
// while they stay below /api/images/, however the server decodes them.
#include <mutex>

#include "motionfilms/film_env.h"

namespace vux {
namespace {

using namespace filmtest;

// Paths that leave /api/images/ once decoded and resolved, or carry a query,
// a fragment, a backslash or a control character.
const std::vector<std::string> kEscaping = {
    "/api/images/../../api/secret",
    "/api/images/variant/../../secret",
    "/api/images/%2e%2e/%2e%2e/api/secret",
    "/api/images/%2E%2E/secret",
    "/api/images/x/..%2f..%2f..%2fapi%2fsecret",
    "/api/images/%252e%252e/%252e%252e/api/secret",
    "/api/images/%25252e%25252e/%25252e%25252e/api/secret",
    "/api/images/..;/..;/api/secret",
    "/api/images/.",
    "/api/images/secret?x=1",
    "/api/images/secret%3fx=1",
    "/api/images/secret#f",
    "/api/images/a%5c..%5c..%5capi%5csecret",
    "/api/images/a\\..\\..\\api\\secret",
    "/api/images/a%00b",
    "/api/images/a%zz",
};

// No request went outside /api/images/ but the token exchange and the
// feature check, and nothing reached the route that holds secrets.
void onlyImageRoutes(FakePlatform& platform) {
  for (const testsupport::RecordedRequest& r : platform.Server().Requests()) {
    EXPECT_EQ(r.path.find("secret"), std::string::npos) << r.method << " " << r.target;
    EXPECT_TRUE(r.path == "/api/studio/motion/features" || r.path.rfind("/api/images/", 0) == 0 ||
                r.path == "/api/cli-tokens/exchange")
        << r.method << " " << r.target;
  }
}

struct Paths : ::testing::Test {
  Env e;
  void SetUp() override {
    e.platform.Route("GET", "/api/secret", [](const testsupport::RecordedRequest&, const auto&) {
      return Reply::Text(200, "the account's secrets");
    });
    e.platform.Route("GET", "/api/images/variant/m1/p.jpg", [](const testsupport::RecordedRequest&, const auto&) {
      return Reply::Text(200, base::ReadFile(media().oriented[0]));
    });
    e.WriteFilm("f.motion.json", kFilm);
  }
  std::string render(const Value& inspected) {
    e.rt.Script({{"motion", {{"inspect", {{"result", inspected}}}, {"render", renderBehaviour("h1")}}}});
    return e.Fails({"motion", "render", "f.motion.json", "-o", "f.mp4", "--dry-run"});
  }
};

TEST_F(Paths, PhotoSourcesThatLeaveTheLibraryAreRefused) {
  for (const std::string& src : kEscaping) {
    Value in = inspection("h1");
    in["photos"] = Value::array({{{"id", "p1"}, {"mediaId", "m1"}, {"src", src}, {"width", 4}, {"height", 3}}});
    EXPECT_EQ(render(in), "photo p1 has no library path to download") << src;
  }
  onlyImageRoutes(e.platform);
  EXPECT_TRUE(e.Requests("render").empty());

  // A library path that stays where it belongs is fetched.
  Value in = inspection("h1");
  in["photos"] = Value::array(
      {{{"id", "p1"}, {"mediaId", "m1"}, {"src", "/api/images/variant/m1/p.jpg"}, {"width", 4}, {"height", 3}}});
  e.rt.Script({{"motion", {{"inspect", {{"result", in}}}, {"render", renderBehaviour("h1")}}}});
  Value r = e.Ok({"motion", "render", "f.motion.json", "-o", "f.mp4", "--dry-run"});
  EXPECT_EQ(r["dryRun"], true);
  EXPECT_EQ(e.platform.RequestsTo("GET", "/api/images/variant/m1/p.jpg").size(), 1u);
}

TEST_F(Paths, ClipSourcesThatLeaveTheLibraryAreRefused) {
  for (const std::string& src : kEscaping) {
    Value in = inspection("h1");
    in["clips"] = Value::array({{{"id", "v1"}, {"mediaId", "m1"}, {"src", src}}});
    EXPECT_EQ(render(in), "clip v1: no file or library media the CLI can read") << src;
  }
  onlyImageRoutes(e.platform);
  EXPECT_TRUE(e.Requests("probe").empty());
}

// The library photo road of generate: the details reply names the path,
// through a placeable variant or the item's own src.
TEST_F(Paths, LibraryPhotoPathsThatLeaveTheLibraryAreRefused) {
  // Set by the test, read by the fake's threads.
  struct Details {
    std::mutex mu;
    Value v;
    void set(Value d) {
      std::lock_guard<std::mutex> lk(mu);
      v = std::move(d);
    }
  };
  auto details = std::make_shared<Details>();
  e.platform.Route("GET", "/api/images/{id}/details", [details](const testsupport::RecordedRequest&, const auto&) {
    std::lock_guard<std::mutex> lk(details->mu);
    return Reply::JSON(200, json::Marshal(details->v));
  });
  e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}});
  auto generate = [&] {
    return e.Run({"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--no-describe", "--photo", "media:m1"});
  };
  constexpr size_t kPrefix = sizeof("/api/images/") - 1;
  for (const std::string& shape : kEscaping) {
    // The same shape as the item's src, and as a variant path (which is
    // read below /api/images/variant/: one "../" brings it to the shape).
    Value bySrc = {{"id", "m1"}, {"mediaType", "image"}, {"src", shape}};
    Value byVariant = {{"id", "m1"},
                       {"mediaType", "image"},
                       {"src", "/api/images/variant/m1/p.jpg"},
                       {"imageVariants", {{"large", {{"jpeg", {{"path", "../" + shape.substr(kPrefix)}}}}}}}};
    for (const Value& d : {bySrc, byVariant}) {
      details->set(d);
      BlackBoxResult r = generate();
      EXPECT_EQ(r.exit_code, 1) << d.dump();
      std::string msg = testsupport::LastEnvelope(r).value("error", "");
      EXPECT_EQ(msg.rfind("photo media:m1: the library gave no image path to download (", 0), 0u) << msg;
    }
  }
  onlyImageRoutes(e.platform);
  EXPECT_TRUE(e.Requests("generate").empty());
  EXPECT_FALSE(base::Exists(e.Path("g.motion.json")));

  // A path that stays below /api/images/ is fetched and written into the film.
  details->set({{"id", "m1"}, {"mediaType", "image"}, {"src", "/api/images/variant/m1/p.jpg"}});
  BlackBoxResult r = generate();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.Requests("generate")[0]["request"]["input"]["photos"][0]["src"], "/api/images/variant/m1/p.jpg");
  EXPECT_EQ(e.platform.RequestsTo("GET", "/api/images/variant/m1/p.jpg").size(), 1u);
}

}  // namespace
}  // namespace vux
