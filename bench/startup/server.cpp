// The platform fake of the start-up benchmark: answers the token exchange
// and whoami on 127.0.0.1, prints its URL on standard output, and serves until
// standard input closes; then prints how many whoami and exchange requests it
// saw, so the script can tell that the timed runs used the cached token.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/fake_server.h"

using vux::testsupport::FakeServer;
using vux::testsupport::Reply;

int main() {
  FakeServer server;
  const std::string user = R"({"id":"u1","email":"bench@example.com","name":"Bench"})";
  server.On("POST", "/api/cli-tokens/exchange",
            Reply::JSON(200, R"({"access_token":"bench-access","token_type":"Bearer",)"
                             R"("expires_in":86400,"scopes":["media:read"],"user":)" +
                                 user + "}"));
  server.On("GET", "/api/cli-tokens/whoami",
            Reply::JSON(200, R"({"user":)" + user + R"(,"auth_method":"pat","scopes":["media:read"]})"));
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::printf("whoami %zu exchange %zu\n", server.Count("/api/cli-tokens/whoami"),
              server.Count("/api/cli-tokens/exchange"));
  return 0;
}
