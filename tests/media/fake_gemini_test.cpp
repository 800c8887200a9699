// The fake Gemini's own promises that other suites rely on: it refuses
// requests without an accepted key, records a key sent in a URL, and counts
// the generation requests in flight at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/helpers.h"
#include "net/net.h"

namespace {

using namespace mediatest;

// Sends small generation requests to the fake server and checks how it treats their keys and how
// it counts them. The key goes in a header, and an empty key sends no header at all. The one test
// runs in order on a single server: refusals first, then an accepted key, then overlapping calls,
// and last a refusal scripted for a key that was good until then.
vux::net::Response Post(const std::string& url, const std::string& key) {
  vux::net::Request req;
  req.method = "POST";
  req.url = url;
  if (!key.empty()) req.headers.Set("x-goog-api-key", key);
  req.body = vux::net::Body::String(R"({"contents":[]})");
  return vux::net::Do(std::move(req));
}

TEST(media_FakeGemini, KeysAndConcurrency) {
  FakeGemini g;
  g.AcceptKeys({"good"});
  std::string url = g.URL() + "/v1beta/models/m:generateContent";

  vux::net::Response bad = Post(url, "wrong");
  EXPECT_EQ(bad.status, 400);
  // The body names API_KEY_INVALID, yet ErrorReason gives an empty string for it, unlike the stale
  // token further down.
  EXPECT_EQ(gc::ErrorReason(std::make_exception_ptr(gc::APIErrorFromResponse(400, "", bad.body))), "");
  EXPECT_NE(bad.body.find("API_KEY_INVALID"), std::string::npos);
  EXPECT_EQ(Post(url, "").status, 400);
  EXPECT_TRUE(g.GenerateBodies().empty()) << "refused requests never reach the scripts";

  // The header carries the good key, so the call succeeds, but the copy in the query is still
  // recorded.
  EXPECT_EQ(Post(url + "?key=good", "good").status, 200);
  ASSERT_EQ(g.KeyInURL().size(), 1u);

  // Holding the replies makes the three requests overlap; quick replies could finish one by one
  // and leave the maximum below 3.
  g.Default("m", GeminiReply::Text("slow").Hold(300));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) threads.emplace_back([&] { EXPECT_EQ(Post(url, "good").status, 200); });
  // The threads use url by reference, and the in-flight count is back at 0 only once they have
  // finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.MaxConcurrent(), 3);
  EXPECT_EQ(g.InFlight(), 0);

  g.RefuseKey("good", GeminiReply::TokenStale());
  vux::net::Response stale = Post(url, "good");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(gc::ErrorReason(std::make_exception_ptr(gc::APIErrorFromResponse(401, "", stale.body))),
            "AI_PROXY_TOKEN_STALE");
  EXPECT_NE(stale.body.find("request refused for token good"), std::string::npos);
}

}  // namespace
