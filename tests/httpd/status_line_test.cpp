// The reason phrase the server writes on the status line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client_util.h"
#include "httpd/httpd.h"

namespace vux::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// Starts a server whose one route answers with whatever status code the path names, then reads the
// raw reply for each listed code, so that the phrase is compared as sent, before a client library
// could parse it away.
TEST(HttpdStatusLine, CarriesTheStandardPhraseOrNamesTheCode) {
  Router r;
  r.Get("/code/{n}", [](Request& req, ResponseWriter& w) {
    w.WriteHeader(std::stoi(req.PathValue("n")));
    w.Write("x");
  });
  Server s(r.AsHandler());
  s.Start();
  const std::pair<int, std::string> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {407, "HTTP/1.1 407 Proxy Authentication Required\r\n"},
      {421, "HTTP/1.1 421 Misdirected Request\r\n"},
      {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
  };
  for (const auto& [code, want] : cases) {
    RawConn c(s.Port());
    ASSERT_TRUE(c.Send("GET /code/" + std::to_string(code) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string raw = c.ReadResponse(10s);
    // Only the first want.size() bytes count, so headers and body may vary; as want ends in CRLF,
    // a longer phrase still fails.
    EXPECT_EQ(raw.substr(0, want.size()), want) << code;
  }
}

}  // namespace
}  // namespace vux::httpd
