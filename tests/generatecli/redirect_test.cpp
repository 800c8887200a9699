// The Gemini key stays with the endpoint's origin: a redirect from the
// configured endpoint to another port of the same host is followed without
// x-goog-api-key, whatever the redirect status; one within the endpoint
// keeps it.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "support/blackbox.h"
#include "support/fake_server.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

const char* kRedirectKey = "AIza-redirect-SECRET-2f61";
const char* kAnswer =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hello"}]},"finishReason":"STOP"}]})";

// Checks more than the header's name: the key could also travel as the value of a different header
// or inside the request target.
void ExpectNoKey(const RecordedRequest& got, const std::string& what) {
  EXPECT_FALSE(got.headers.Has("x-goog-api-key")) << what;
  for (const auto& [name, value] : got.headers.All()) EXPECT_EQ(value.find(kRedirectKey), std::string::npos) << what;
  EXPECT_EQ(got.target.find(kRedirectKey), std::string::npos) << what;
}

TEST(generatecli_Redirect, TheKeyDoesNotFollowARedirectToAnotherPort) {
  FakeServer endpoint;
  FakeServer other;
  // Answers whatever the method, because a client may turn the POST into a GET on 301, 302 or 303.
  other.OnPrefix("*", "/", Reply::JSON(200, kAnswer));
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("GEMINI_API_KEY", kRedirectKey);
  box.SetEnv("GOOGLE_GEMINI_BASE_URL", endpoint.URL());
  const std::string elsewhere = other.URL().substr(std::string("http://").size());
  const std::string here = endpoint.URL().substr(std::string("http://").size());
  for (int status : {301, 302, 303, 307, 308}) {
    // Three spellings of the same foreign target: an absolute URL, one that inherits the scheme,
    // and one with the endpoint's own address before the "@". In the last, that address is mere
    // user information and the host is what follows.
    for (const std::string& location :
         {other.URL() + "/gen", "//" + elsewhere + "/gen", "http://" + here + "@" + elsewhere + "/gen"}) {
      const std::string what = std::to_string(status) + " to " + location;
      endpoint.OnPrefix("POST", "/v1beta/", Reply::Status(status).Header("Location", location));
      // The other server counts across all fifteen rounds, so each round compares with its own
      // starting count.
      const size_t before = other.Count();
      BlackBoxResult r = box.Run({"media", "generate", "text", "--prompt", "hi"});
      EXPECT_EQ(other.Count(), before + 1) << what << "\n" << r.err;
      // Without a new request, Last() would not describe this round.
      if (other.Count() > before) ExpectNoKey(other.Last(), what);
      EXPECT_EQ(r.err.find(kRedirectKey), std::string::npos) << what;
    }
  }
  // A redirect within the endpoint keeps the key.
  endpoint.OnPrefix("POST", "/v1beta/", Reply::Status(307).Header("Location", endpoint.URL() + "/moved"));
  // A 307 preserves the method, so the target is registered for POST.
  endpoint.On("POST", "/moved", Reply::JSON(200, kAnswer));
  BlackBoxResult r = box.Run({"media", "generate", "text", "--prompt", "hi"});
  // Fatal, because the checks below make sense only after a successful run.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(endpoint.Last().path, "/moved");
  EXPECT_EQ(endpoint.Last().Header("x-goog-api-key"), kRedirectKey);
}

}  // namespace
}  // namespace vux
