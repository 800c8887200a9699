// The platform's credentials stay with the platform's origin: a redirect
// from the platform to another port of the same host (written as an
// absolute URL, a scheme-relative one or one with a user-info part) is
// followed without the access token and the PAT, whatever the redirect
// status; a redirect within the platform keeps them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "helpers.h"
#include "support/fake_characters.h"
#include "support/fake_server.h"

namespace librarycli {
namespace {

using vux::testsupport::FakeServer;
using vux::testsupport::RecordedRequest;

// What the other port received carries none of the platform's credentials.
void ExpectNoCredentials(const RecordedRequest& got, const FakePlatform& p, const std::string& what) {
  // (A user-info part of the Location is the target's own, sent as Basic.)
  EXPECT_EQ(got.Header("Authorization").find("Bearer"), std::string::npos) << what;
  for (const auto& [name, value] : got.headers.All()) {
    EXPECT_EQ(value.find(p.AccessToken()), std::string::npos) << what << ": " << name;
    EXPECT_EQ(value.find(FakePlatform::kPAT), std::string::npos) << what << ": " << name;
  }
}

// The ways a Location can name the other port of the same host.
std::vector<std::pair<std::string, std::string>> OtherPortTargets(const FakePlatform& p, const FakeServer& other,
                                                                  const std::string& path) {
  const std::string platform = p.URL().substr(std::string("http://").size());
  const std::string elsewhere = other.URL().substr(std::string("http://").size());
  return {{"absolute", other.URL() + path},
          {"scheme-relative", "//" + elsewhere + path},
          {"behind user info", "http://" + platform + "@" + elsewhere + path}};
}

// The platform's download route answers with the redirect set last.
struct Redirecting {
  std::mutex mu;
  int status = 302;
  std::string location;
  void Set(int s, std::string l) {
    std::lock_guard<std::mutex> lk(mu);
    status = s;
    location = std::move(l);
  }
};

void RedirectDownloads(FakePlatform& p, const std::string& id, std::shared_ptr<Redirecting> to) {
  p.Server().OnDynamic("GET", "/api/images/download/" + id, [to](const RecordedRequest&) {
    std::lock_guard<std::mutex> lk(to->mu);
    return Reply::Status(to->status).Header("Location", to->location);
  });
}

TEST(redirect_Credentials, MediaDownloadFollowsToAnotherPortWithoutTheToken) {
  Env e;
  e.p.AddMedia(FakeMedia{.id = "m2", .albumId = "a1", .fileName = "b.jpg", .bytes = "PLATFORM"});
  auto to = std::make_shared<Redirecting>();
  RedirectDownloads(e.p, "m1", to);
  FakeServer other;
  other.OnPrefix("GET", "/", Reply{200, {{"Content-Type", "image/png"}}, "ELSEWHERE"});
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& [shape, location] : OtherPortTargets(e.p, other, "/landing")) {
      const std::string what = std::to_string(status) + " " + shape;
      to->Set(status, location);
      const size_t before = other.Count();
      BlackBoxResult r = e.Run({"media", "download", "m1", "--output", "out.bin"});
      ASSERT_EQ(r.exit_code, 0) << what << "\n" << r.err;
      EXPECT_EQ(vux::base::ReadFile(e.box.Home() + "/out.bin"), "ELSEWHERE") << what;
      ASSERT_EQ(other.Count(), before + 1) << what;
      ExpectNoCredentials(other.Last(), e.p, what);
    }
  }
  // A redirect that stays with the platform keeps the token (the platform
  // refuses the second request without it).
  to->Set(307, e.p.URL() + "/api/images/download/m2");
  BlackBoxResult r = e.Run({"media", "download", "m1", "--output", "same.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::base::ReadFile(e.box.Home() + "/same.bin"), "PLATFORM");
}

TEST(redirect_Credentials, JSONCallsPoolDownloadsAndChatMediaToo) {
  Env e;
  FakeServer other;
  other.OnPrefix("GET", "/", Reply{200, {{"Content-Type", "application/json"}},
                                   R"({"user":{"id":"u9","email":"x@example.com","name":"X"},"auth_method":"pat",)"
                                   R"("scopes":["read"]})"});

  // An ordinary JSON call.
  e.p.FailNext("GET", "/api/cli-tokens/whoami", Reply::Status(302).Header("Location", other.URL() + "/who"));
  BlackBoxResult r = e.Run({"whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["user"]["id"], "u9");
  ASSERT_EQ(other.Count("/who"), 1u);
  ExpectNoCredentials(other.Last(), e.p, "whoami");

  // The album download pool.
  e.p.AddAlbum(Parse(R"({"id":"a1","name":"Trip"})"));
  e.p.AddMedia(FakeMedia{.id = "m1", .albumId = "a1", .fileName = "a.jpg", .bytes = "PLATFORM"});
  auto to = std::make_shared<Redirecting>();
  to->Set(308, OtherPortTargets(e.p, other, "/pool")[2].second);
  RedirectDownloads(e.p, "m1", to);
  r = e.Run({"albums", "download", "a1", "--output", "dl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(other.Count("/pool"), 1u);
  ExpectNoCredentials(other.Last(), e.p, "albums download");

  // A chat reply's platform media path.
  e.p.Characters().AddCharacter(Parse(R"({"id":"c1","name":"Ada"})"));
  e.p.Route("POST", "/api/ai-characters/{id}/chat", [](const auto&, const auto&) {
    return Reply{200, {{"Content-Type", "application/json"}},
                 R"({"response":"pics","is_safe":true,"media_urls":[{"type":"image","url":"/media/a.png"}]})"};
  });
  e.p.Server().On("GET", "/media/a.png",
                  Reply::Status(301).Header("Location", OtherPortTargets(e.p, other, "/chat.png")[1].second));
  r = e.Run({"characters", "chat", "c1", "show", "--no-save", "--download-media", "--download-dir", "media"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(other.Count("/chat.png"), 1u) << r.err;
  ExpectNoCredentials(other.Last(), e.p, "chat media");
}

}  // namespace
}  // namespace librarycli
