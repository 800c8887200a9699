// Token lifetimes at the ends of the 64-bit range: the stored expiry of an
// exchanged access token neither wraps around nor turns a token the
// platform gave no lifetime into one that never expires.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakePlatform;
using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;

// The exchange hands out the platform's token with this lifetime.
void ExchangeWithLifetime(FakePlatform& p, const std::string& expiresIn) {
  p.Server().OnDynamic("POST", "/api/cli-tokens/exchange", [&p, expiresIn](const RecordedRequest&) {
    return Reply::JSON(200, R"({"access_token":")" + p.AccessToken() + R"(","token_type":"Bearer","expires_in":)" +
                                expiresIn + R"(,"scopes":[],"user":{"id":"u-1","email":"o@example.com","name":"O"}})");
  });
}

// The stored expiry of the cached access token (config.toml, file store).
std::string StoredExpiry(const BlackBox& box) {
  std::string toml = vux::base::ReadFile(box.ConfigDir() + "/vux/config.toml");
  std::string v;
  RE2::PartialMatch(toml, R"((?m)^\s*access_token_expires_at\s*=\s*(-?\d+))", &v);
  return v;
}

TEST(cli_TokenExpiry, LifetimesAtTheEndsOfTheRangeDoNotWrap) {
  struct Case {
    std::string expiresIn;
    bool exchangedAgain;  // by the next command
  } cases[] = {
      {"9223372036854775807", false},   // as good as forever: kept
      {"-9223372036854775808", true},   // already over: exchanged anew
      {"0", true},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    BlackBox box;
    p.UseWith(box);
    ExchangeWithLifetime(p, c.expiresIn);
    BlackBoxResult r = box.Run({"login", "--token", FakePlatform::kPAT});
    ASSERT_EQ(r.exit_code, 0) << c.expiresIn << ": " << r.err;
    const std::string stored = StoredExpiry(box);
    ASSERT_FALSE(stored.empty()) << c.expiresIn;
    EXPECT_GT(std::stoll(stored), 0) << c.expiresIn << ": a stored expiry of " << stored;
    if (c.expiresIn == "9223372036854775807") {
      EXPECT_EQ(stored, "9223372036854775807");
    }

    const size_t before = p.Exchanges();
    r = box.Run({"albums", "list"});
    ASSERT_EQ(r.exit_code, 0) << c.expiresIn << ": " << r.err;
    EXPECT_EQ(p.Exchanges() - before, c.exchangedAgain ? 1u : 0u) << c.expiresIn;
  }
}

}  // namespace
