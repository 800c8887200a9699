// A client against a scripted server that answers the token exchange.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "support/errors.h"
#include "support/fake_server.h"

namespace vux::client {

// Gives each test a fresh fake server and a client pointed at it, with the token exchange already
// answered when the test body starts.
class ScriptedPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.On("POST", "/api/cli-tokens/exchange",
            testsupport::Reply::JSON(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,)"
                                          R"("scopes":[],"user":{"id":"u","email":"e","name":"n"}})"));
  }
  testsupport::FakeServer srv_;
  // Built from srv_.URL(), so srv_ has to stay declared above it.
  Client c_{srv_.URL(), "pat"};
  Context ctx_ = Context::Background();
};

using testsupport::ErrorOf;

}  // namespace vux::client
