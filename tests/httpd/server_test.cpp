#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client_util.h"
#include "httpd/httpd.h"

namespace vux::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::Do;
using testing::ParseResponse;
using testing::RawConn;

TEST(Server, SmokeRouterAndQuery) {
  Router r;
  r.Get("/api/projects/{id}/clips/{n}", [](Request& req, ResponseWriter& w) {
    w.WriteJSON(200, "{\"id\":\"" + req.PathValue("id") + "\",\"n\":\"" + req.PathValue("n") + "\",\"q\":\"" +
                         req.Query("q") + "\",\"h\":\"" + req.Header("x-test") + "\"}");
  });
  Server s(r.AsHandler());
  s.Start();
  auto res = Do(s.Port(), "GET", "/api/projects/p%201/clips/3?q=a+b&q=c", {{"X-Test", "yes"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("content-type"), "application/json");
  EXPECT_EQ(res.body, "{\"id\":\"p 1\",\"n\":\"3\",\"q\":\"a b\",\"h\":\"yes\"}\n");
}

}  // namespace
}  // namespace vux::httpd
