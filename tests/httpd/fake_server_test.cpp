/*
 * Tests the scripted HTTP server that stands in for real services, talking to it over real
 * connections. Each test builds its own FakeServer, registers replies by method and path, sends
 * requests through the curl command line or a raw connection, and then compares what the client
 * got with what the server recorded. Replies are registered before the request that needs them,
 * because a path without a script answers 404.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "client_util.h"

namespace vux::testsupport {
namespace {

using namespace std::chrono_literals;
using httpd::testing::Curl;
using httpd::testing::RawConn;

TEST(SupportFakeServer, ScriptRunsInOrderThenRepeatsTheLast) {
  FakeServer fs;
  fs.On("GET", "/v1/x", {Reply::JSON(503, "{\"e\":1}"), Reply::JSON(200, "{\"ok\":true}")});
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    // curl's -w prints the status after the body, so one string checks both, as in {"ok":true}
    // 200.
    auto r = Curl({"-w", " %{http_code}", fs.URL() + "/v1/x"});
    got.push_back(r.out);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"e\":1} 503", "{\"ok\":true} 200", "{\"ok\":true} 200"}));
  EXPECT_EQ(fs.Count("/v1/x"), 3u);
  // Unscripted paths answer the default 404.
  auto r = Curl({"-w", " %{http_code}", fs.URL() + "/nope"});
  EXPECT_EQ(r.out, "404 page not found\n 404");
}

TEST(SupportFakeServer, RecordsMethodPathQueryHeadersAndBody) {
  FakeServer fs;
  // The method "*" matches the PUT sent below.
  fs.OnPrefix("*", "/api/", Reply::Status(204));
  auto r = Curl({"-X", "PUT", "-H", "X-Thing: abc", "--data-binary", "payload\x01", fs.URL() + "/api/items/7?a=1&b=x+y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An ASSERT, because Last() only makes sense once a request has been recorded.
  ASSERT_TRUE(fs.WaitFor(1));
  auto req = fs.Last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/api/items/7");
  // The recorded raw query keeps its "+", while Query("b") decodes it to a space.
  EXPECT_EQ(req.raw_query, "a=1&b=x+y");
  EXPECT_EQ(req.Query("b"), "x y");
  EXPECT_EQ(req.Header("x-thing"), "abc");
  EXPECT_EQ(req.body, "payload\x01");
  EXPECT_EQ(fs.RequestsTo("/api/items/7").size(), 1u);
}

TEST(SupportFakeServer, ExactRoutesBeatPrefixesAndLongestPrefixWins) {
  FakeServer fs;
  // The shorter prefix is registered first, so a plain first-match rule would answer "short" for
  // /a/b/x and fail the test.
  fs.OnPrefix("", "/a/", Reply::Text(200, "short"));
  fs.OnPrefix("", "/a/b/", Reply::Text(200, "long"));
  fs.On("GET", "/a/b/c", Reply::Text(200, "exact"));
  EXPECT_EQ(Curl({fs.URL() + "/a/x"}).out, "short");
  EXPECT_EQ(Curl({fs.URL() + "/a/b/x"}).out, "long");
  EXPECT_EQ(Curl({fs.URL() + "/a/b/c"}).out, "exact");
  // A route for another method does not match.
  EXPECT_EQ(Curl({"-X", "POST", fs.URL() + "/a/b/c"}).out, "long");
}

TEST(SupportFakeServer, ResetAndCloseEndTheConnectionWithoutReply) {
  FakeServer fs;
  fs.On("GET", "/reset", Reply::Reset());
  fs.On("GET", "/close", Reply::Close());
  auto r1 = Curl({fs.URL() + "/reset"});
  EXPECT_NE(r1.exit_code, 0);
  EXPECT_NE(r1.err.find("reset"), std::string::npos) << r1.err;
  auto r2 = Curl({fs.URL() + "/close"});
  EXPECT_EQ(r2.exit_code, 52) << r2.err;  // empty reply from server
  // Both requests were recorded although neither got a reply.
  EXPECT_EQ(fs.Count(), 2u);
}

TEST(SupportFakeServer, StallsBeforeReplyAndMidBody) {
  FakeServer fs;
  fs.On("GET", "/slow", Reply::Stall(3000, Reply::Text(200, "late")));
  Reply mid = Reply::Text(200, "0123456789");
  // The first four bytes, "0123", go out before the 3 s pause, so they are what curl has printed
  // when it gives up at 0.5 s.
  mid.mid_body_at = 4;
  mid.mid_body_delay_ms = 3000;
  fs.On("GET", "/mid", mid);
  // A client with a short time-out gives up on both; the second has seen
  // the first bytes of the body.
  auto r1 = Curl({"--max-time", "0.5", fs.URL() + "/slow"});
  // 28 is curl's exit code for a time-out.
  EXPECT_EQ(r1.exit_code, 28);
  EXPECT_EQ(r1.out, "");
  auto r2 = Curl({"--max-time", "0.5", fs.URL() + "/mid"});
  EXPECT_EQ(r2.exit_code, 28);
  EXPECT_EQ(r2.out, "0123");
}

TEST(SupportFakeServer, StreamsScriptedEvents) {
  FakeServer fs;
  // An empty name leaves out the event line, a newline in the data gives a second data line, and
  // the text in the last field is sent as it stands.
  fs.On("GET", "/events", Reply::SSE({{0, "progress", "50", ""}, {50, "", "line1\nline2", ""},
                                      {0, "", "", "event: done\ndata: {}\n\n"}}));
  auto r = Curl({"-N", fs.URL() + "/events"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "event: progress\ndata: 50\n\ndata: line1\ndata: line2\n\nevent: done\ndata: {}\n\n");
}

TEST(SupportFakeServer, DynamicRepliesSeeTheRequest) {
  FakeServer fs;
  fs.OnDynamic("POST", "/echo", [](const RecordedRequest& req) {
    return Reply::Text(201, req.method + " " + req.body);
  });
  auto r = Curl({"-w", " %{http_code}", "--data-binary", "hello", fs.URL() + "/echo"});
  EXPECT_EQ(r.out, "POST hello 201");
}

TEST(SupportFakeServer, WaitForSeesRequestsFromOtherThreads) {
  FakeServer fs;
  fs.On("", "/ping", Reply::Status(200));
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    Curl({fs.URL() + "/ping"});
    Curl({fs.URL() + "/ping"});
  });
  EXPECT_TRUE(fs.WaitFor("/ping", 2, 10s));
  t.join();
  // The thread has been joined, so the count stays at two and the wait for a third request has to
  // run out.
  EXPECT_FALSE(fs.WaitFor(3, 100ms));
  fs.ClearRequests();
  EXPECT_EQ(fs.Count(), 0u);
}

TEST(SupportFakeServer, StopEndsAHeldOpenStream) {
  // Held by pointer so that the server can be destroyed while the client connection is still open.
  auto fs = std::make_unique<FakeServer>();
  fs->On("GET", "/hold", Reply::SSE({{0, "hello", "x", ""}}, /*hold_open=*/true));
  RawConn c(fs->Port());
  c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the event first proves the stream is running before the server is stopped.
  EXPECT_NE(c.ReadSome(5s, "data: x\n\n").find("event: hello"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  fs.reset();  // Stop + destroy: must not wait for the stream to end by itself
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(c.ReadToClose(2s));
}

}  // namespace
}  // namespace vux::testsupport
