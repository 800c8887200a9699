// The client against the shared fake server (the product's own server
// layer): event streams, stalls and resets as the platform fakes script them.
#include <gtest/gtest.h>

#include <chrono>

#include "net/net.h"
#include "support/fake_server.h"

namespace vux::net {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;
using testsupport::SSEEvent;

TEST(net_fake_server, EventStreamLinesInOrder) {
  FakeServer srv;
  srv.On("GET", "/api/sse",
         Reply::SSE({{0, "playground-a", "{\"n\":1}", ""},
                     {50, "", "plain", ""},
                     {50, "playground-b", "one\ntwo", ""}}));
  std::vector<std::string> lines;
  Request r;
  r.url = srv.URL() + "/api/sse";
  r.headers = {{"Authorization", "Bearer tok"}, {"Accept", "text/event-stream"}};
  // Each view is copied into a string, so the list does not depend on the client's buffer after
  // the call.
  r.sink = Sink::Lines([&](std::string_view l) { lines.emplace_back(l); });
  Response resp = Do(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(srv.Last().Header("Authorization"), "Bearer tok");
  std::vector<std::string> data;
  // Keeps only the field lines, so the blank lines that separate events do not matter here.
  for (const auto& l : lines) {
    if (l.rfind("data: ", 0) == 0 || l.rfind("event: ", 0) == 0) data.push_back(l);
  }
  // The sink sees raw lines, not assembled events: "one\ntwo" arrives as two data lines, and the
  // event without a name has no "event: " line.
  EXPECT_EQ(data, (std::vector<std::string>{"event: playground-a", "data: {\"n\":1}",
                                            "data: plain", "event: playground-b", "data: one",
                                            "data: two"}));
}

TEST(net_fake_server, StallTimesOutAndResetIsANetworkError) {
  FakeServer srv;
  srv.On("GET", "/stall", Reply::Stall(20000, Reply::Text(200, "late")));
  srv.On("GET", "/reset", Reply::Reset());
  srv.On("GET", "/teapot", Reply::Text(418, "short and stout"));

  Request stall;
  stall.url = srv.URL() + "/stall";
  // Much shorter than the 20 s stall, so the reply cannot arrive first.
  stall.timeout = 300ms;
  try {
    Do(stall);
    FAIL() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.IsTimeout());
    // The time-out must also be found as a DeadlineExceededError. std::current_exception has a
    // value only while the exception is being handled, so this belongs inside the catch.
    EXPECT_NE(errors::As<DeadlineExceededError>(std::current_exception()), nullptr);
  }

  Request reset;
  reset.url = srv.URL() + "/reset";
  try {
    Do(reset);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.IsNetwork()) << e.what();
  }

  Request tea;
  tea.url = srv.URL() + "/teapot";
  // An error status is an ordinary response and does not throw; only transport failures do.
  Response t = Do(tea);
  EXPECT_EQ(t.Status(), "418 I'm a teapot");
  EXPECT_EQ(t.body, "short and stout");
}

}  // namespace
}  // namespace vux::net
