// requireMotion against the fake platform.
#include <gtest/gtest.h>

#include "client/client.h"
#include "motionrt/motionrt.h"
#include "support/errors.h"
#include "support/fake_platform.h"

namespace vux::motionrt {
namespace {

using testsupport::FakeParams;
using testsupport::RecordedRequest;
using testsupport::Reply;

// A case with an empty error expects success, and then its video value is compared as well. A
// reply without the video member must read as false, and enabled false is refused even when video
// is true.
TEST(RequireMotion, PlatformAnswers) {
  testsupport::FakePlatform platform;
  client::Client c(platform.URL(), testsupport::FakePlatform::kPAT);
  struct Case {
    Reply reply;
    std::string error;
    bool video = false;
  } cases[] = {
      {Reply::JSON(200, "{\"enabled\":true,\"video\":true}"), "", true},
      {Reply::JSON(200, "{\"enabled\":true}"), "", false},
      {Reply::JSON(200, "{\"enabled\":false,\"video\":true}"), "Kinetyard is not enabled on this server"},
      {Reply::JSON(403, "{\"error\":\"cli_token_not_allowed_here\"}"),
       "this server does not accept CLI tokens for Kinetyard yet (its backend predates `vux motion`)"},
      {Reply::JSON(500, "{\"error\":\"boom\"}"), "HTTP 500 boom"},
  };
  for (const auto& k : cases) {
    // The route is registered again for each case, so the same client meets a new reply under one
    // path. The handler holds k by reference, which is sound because the cases array outlives the
    // loop.
    platform.Route("GET", "/api/studio/motion/features",
                   [&](const RecordedRequest&, const FakeParams&) { return k.reply; });
    motionFeatures f;
    // f is assigned only if the call returns, so its fields are checked only for cases that expect
    // no error.
    std::string err = testsupport::ErrorOf([&] { f = requireMotion(Context::Background(), c); });
    EXPECT_EQ(err, k.error);
    if (k.error.empty()) {
      EXPECT_TRUE(f.enabled);
      EXPECT_EQ(f.video, k.video);
    }
  }
  // The refusal by status keeps its type, so the shell keeps its exit code.
  platform.Route("GET", "/api/studio/motion/features",
                 [](const RecordedRequest&, const FakeParams&) { return Reply::JSON(404, "{\"error\":\"nope\"}"); });
  // ErrorOf keeps just the message, so a plain try block is needed to see the exception's type.
  // Reaching ADD_FAILURE means nothing was thrown.
  try {
    requireMotion(Context::Background(), c);
    ADD_FAILURE();
  } catch (const client::APIError& e) {
    EXPECT_EQ(e.Status, 404);
  }
}

}  // namespace
}  // namespace vux::motionrt
