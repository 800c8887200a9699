// The Playground endpoints and the live event stream: the line rules of the
// event reader, and a real stream from a local server delivering events one
// at a time, a line at the 1 MiB cap and one past it, a stream cut in the
// middle of a block, a broken connection, a refused stream, a stalled
// stream ended by its context, and the request the reader sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "client/scripted.h"
#include "httpd/httpd.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::Reply;
using testsupport::SSEEvent;

using playground = ScriptedPlatform;

// The events the lines give, as "name|raw|data" texts.
std::vector<std::string> Parse(const std::vector<std::string>& lines) {
  // One parser takes all lines in turn, because it keeps the name and data of the open block
  // between calls and gives an event only at the blank line.
  PlaygroundEventParser p;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (auto ev = p.Line(l)) out.push_back(ev->Event + "|" + ev->Raw + "|" + json::Marshal(ev->Data));
  }
  return out;
}

// Data lines are joined with a newline, but only once there is text to join to. "data: ", "data:
// a", "data: " thus gives "a\n": the first adds nothing, the second sets "a", the third appends a
// newline and an empty line. Data is filled only from a JSON object; arrays, numbers, plain text
// and broken JSON leave it as {} while Raw keeps the text.
TEST(playground_EventLines, BlocksBecomeEventsOnlyWhenNamedPlayground) {
  // The field markers count only with the space after the colon. "event:playground-x" names
  // nothing, so its block is lost, whereas "data:{}" merely leaves the event without data.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  } cases[] = {
      {"object data", {"event: playground-x", R"(data: {"a":1})", ""}, {R"(playground-x|{"a":1}|{"a":1})"}},
      {"two data lines", {"event: playground-x", "data: one", "data: two", ""}, {"playground-x|one\ntwo|{}"}},
      {"other name", {"event: message", "data: {}", ""}, {}},
      {"data without name", {"data: {}", ""}, {}},
      {"no space after colon", {"event:playground-x", "data: {}", ""}, {}},
      {"data without space is ignored", {"event: playground-x", "data:{}", ""}, {"playground-x||{}"}},
      {"comments, ids and retries", {": ping", "id: 7", "retry: 10", "event: playground-y", ""}, {"playground-y||{}"}},
      {"second name wins", {"event: playground-a", "event: playground-b", "data: 1", ""}, {"playground-b|1|{}"}},
      {"empty data line first adds nothing", {"event: playground-x", "data: ", "data: a", "data: ", ""},
       {"playground-x|a\n|{}"}},
      {"non-object data", {"event: playground-x", "data: [1]", ""}, {"playground-x|[1]|{}"}},
      {"broken JSON", {"event: playground-x", R"(data: {"a":)", ""}, {R"(playground-x|{"a":|{})"}},
      {"bare prefix is a name", {"event: playground-", ""}, {"playground-||{}"}},
      {"blocks are independent", {"event: playground-a", "data: 1", "", "data: 2", "", "event: playground-b", ""},
       {"playground-a|1|{}", "playground-b||{}"}},
      {"unended block yields nothing", {"event: playground-a", "data: 1"}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Parse(tc.lines), tc.events) << tc.name;
}

// Collects events from the callback, from the reader's thread.
struct Sink {
  // Guards events, which the reading thread appends to while the test thread polls Size(). The
  // mutex also makes a Sink impossible to copy, so the tests pass a lambda that refers to it.
  std::mutex mu;
  std::vector<PlaygroundEvent> events;
  void operator()(const PlaygroundEvent& e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return events.size();
  }
};

TEST_F(playground, StreamDeliversEventsOneByOneAndOnlyPlaygroundOnes) {
  // The number in front of an event is its delay in milliseconds, and the final true keeps the
  // stream open after the last one. The "message" event and the keep-alive comment must not reach
  // the sink.
  srv_.On("GET", "/api/sse",
          Reply::SSE({SSEEvent{0, "playground-started", R"({"subtask":"plan"})", ""},
                      SSEEvent{0, "message", R"({"x":1})", ""},
                      SSEEvent{0, "", "", ": keep-alive\n\n"},
                      SSEEvent{400, "playground-delegated", R"({"specialist_name":"Ada"})", ""}},
                     true));
  Context ctx = ctx_.WithCancel();
  Sink sink;
  // An exception leaving a thread's function would end the process, so the reader stores it here
  // for the test thread to examine.
  std::exception_ptr err;
  std::thread reader([&] {
    try {
      c_.SubscribePlaygroundEvents(ctx, [&](const PlaygroundEvent& e) { sink(e); });
    } catch (...) {
      err = std::current_exception();
    }
  });
  // The first event arrives while the second is still being held back.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Both waiting loops share one deadline, so a stream that delivers nothing fails the checks
  // after five seconds and does not hang.
  while (sink.Size() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This relies on the 400 ms gap: polling every 5 ms sees the first event well before the second
  // is sent.
  EXPECT_EQ(sink.Size(), 1u) << "the first event is handed on before the next one is sent";
  while (sink.Size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The server keeps the stream open, so without the cancellation the join would wait for a reader
  // that is still reading.
  ctx.Cancel();
  reader.join();
  // Reading events without the lock is allowed from here on, since the only thread that writes
  // them has been joined.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].Event, "playground-started");
  EXPECT_EQ(sink.events[0].Data.at("subtask"), "plan");
  EXPECT_EQ(sink.events[1].Raw, R"({"specialist_name":"Ada"})");
  // This has to be an ASSERT, because rethrowing a null exception_ptr below is undefined.
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(err); }), "sse stream: context canceled")
      << "the stream's end by its context is a read failure";
  // The added "sse stream: " text must not hide the cause: callers can still find the cancellation
  // by its type.
  EXPECT_TRUE(errors::As<CanceledError>(err));

  testsupport::RecordedRequest r = srv_.Last();
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("Authorization"), "Bearer at-1");
  EXPECT_FALSE(r.Header("X-vux-CLI-Version").empty());
}

TEST_F(playground, LineCapAndCutStreams) {
  // A line of exactly 1 MiB is read; one byte more, or 2 MiB, ends the read
  // after the events before it were delivered.
  struct Case {
    size_t line;
    const char* error;
  } cases[] = {{1 << 20, ""}, {(1 << 20) + 1, "sse stream: token too long"}, {2 << 20, "sse stream: token too long"}};
  for (const auto& tc : cases) {
    // Eight characters of the line are not filler: six for "data: " and two for the quotes. For
    // the 1 MiB case that makes 1048568 times x and a line of exactly 1048576 bytes.
    std::string data = "\"" + std::string(tc.line - 8, 'x') + "\"";
    srv_.On("GET", "/api/sse",
            Reply::SSE({SSEEvent{0, "playground-a", "1", ""}, SSEEvent{0, "playground-big", data, ""},
                        SSEEvent{0, "playground-after", "2", ""}}));
    Sink sink;
    EXPECT_EQ(ErrorOf([&] { c_.SubscribePlaygroundEvents(ctx_, [&](const PlaygroundEvent& e) { sink(e); }); }),
              tc.error)
        << tc.line;
    if (*tc.error) {
      // Only playground-a arrives. The line that is too long ends the read, so playground-after is
      // lost along with it.
      EXPECT_EQ(sink.events.size(), 1u) << tc.line;
    } else {
      ASSERT_EQ(sink.events.size(), 3u);
      // Raw leaves out the six characters of "data: " but keeps the quotes, so it is 1048570 bytes
      // long for the 1 MiB line.
      EXPECT_EQ(sink.events[1].Raw.size(), tc.line - 6);
    }
  }

  // The server ends the stream in the middle of a block: no error, and the
  // unfinished block is dropped.
  srv_.On("GET", "/api/sse",
          Reply::SSE({SSEEvent{0, "playground-a", "1", ""}, SSEEvent{0, "", "", "event: playground-b\ndata: {\"x\""}}));
  Sink cut;
  EXPECT_EQ(ErrorOf([&] { c_.SubscribePlaygroundEvents(ctx_, [&](const PlaygroundEvent& e) { cut(e); }); }), "");
  ASSERT_EQ(cut.events.size(), 1u);
  EXPECT_EQ(cut.events[0].Event, "playground-a");
}

TEST_F(playground, BrokenConnectionIsAReadFailure) {
  // The handler writes to the connection by hand, because it has to break off after half a block
  // and not end the stream in an orderly way.
  srv_.OnRaw("GET", "/api/sse", [](httpd::Request&, httpd::ResponseWriter& w) {
    if (!w.StartSSE() || !w.SendEvent("playground-a", "1")) return;
    w.SendRaw("event: playground-b\ndata: 2");
    // Pushes out what was written before the abort, so that the first event has left the server
    // when the connection breaks.
    w.Flush();
    w.Abort(true);
  });
  Sink sink;
  std::string err = ErrorOf([&] { c_.SubscribePlaygroundEvents(ctx_, [&](const PlaygroundEvent& e) { sink(e); }); });
  // Only the prefix is compared, as the rest of the text depends on how the broken connection is
  // reported.
  EXPECT_EQ(err.rfind("sse stream: ", 0), 0u) << err;
  ASSERT_EQ(sink.events.size(), 1u);
}

TEST_F(playground, RefusedStreamIsNotRepeated) {
  // A stream refused with 401 is reported at once. No new token is fetched and the request is not
  // sent again, unlike in DownloadMedia.
  srv_.On("GET", "/api/sse", Reply::JSON(401, R"({"error":"token expired"})"));
  EXPECT_EQ(ErrorOf([&] { c_.SubscribePlaygroundEvents(ctx_, [](const PlaygroundEvent&) {}); }),
            "HTTP 401 token expired");
  EXPECT_EQ(srv_.Count("/api/sse"), 1u);
  EXPECT_EQ(srv_.Count("/api/cli-tokens/exchange"), 1u);

  // The second server refuses the token exchange itself, so the subscription fails before any
  // stream is requested. The "playground events: " prefix sets this failure apart from a refused
  // stream.
  testsupport::FakeServer down;
  Client noToken(down.URL(), "pat");
  down.On("POST", "/api/cli-tokens/exchange", Reply::JSON(403, R"({"error":"revoked"})"));
  EXPECT_EQ(ErrorOf([&] { noToken.SubscribePlaygroundEvents(ctx_, [](const PlaygroundEvent&) {}); }),
            "playground events: HTTP 403 revoked");
  EXPECT_EQ(down.Count("/api/sse"), 0u);
}

TEST_F(playground, StalledStreamEndsWithItsContext) {
  // The stream opens and then sends nothing, so the reader is blocked when the other thread
  // cancels. The cancellation itself has to wake it, as no further data will.
  srv_.On("GET", "/api/sse", Reply::SSE({}, true));
  Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string err = ErrorOf([&] { c_.SubscribePlaygroundEvents(ctx, [](const PlaygroundEvent&) {}); });
  canceller.join();
  EXPECT_EQ(err, "sse stream: context canceled");
  // The bound is far above the 300 ms delay, which leaves room for slow machines but still catches
  // a reader that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(playground, QueriesAndBodies) {
  srv_.On("GET", "/api/playground/sessions",
          Reply::JSON(200, R"([{"id":"s1","name":"n","orchestrator_character_id":"o","status":"active",)"
                           R"("message_count":"12"},{"id":"s2","message_count":null},{"id":"s3","message_count":""}])"));
  // An empty status, a zero limit and a zero offset all stay out of the query.
  std::vector<PlaygroundSession> s = c_.ListPlaygroundSessions(ctx_, "", 0, 0);
  EXPECT_EQ(srv_.Last().target, "/api/playground/sessions");
  ASSERT_EQ(s.size(), 3u);
  // The count may come as a quoted number. The null and the empty string of the other two sessions
  // are accepted as well.
  EXPECT_EQ(s[0].MessageCount.Value, 12);
  // A null count is left out when the session is written, but the empty text fields are kept.
  EXPECT_EQ(json::Marshal(s[1]), R"({"id":"s2","name":"","orchestrator_character_id":"","status":""})");
  c_.ListPlaygroundSessions(ctx_, "paused", 5, 10);
  EXPECT_EQ(srv_.Last().target, "/api/playground/sessions?limit=5&offset=10&status=paused");
  srv_.On("GET", "/api/playground/sessions", Reply::JSON(200, R"([{"id":"s","message_count":"many"}])"));
  // Text that is no number fails the whole list. The check stops at the prefix, since the wording
  // after it is the number parser's own.
  EXPECT_EQ(ErrorOf([&] { c_.ListPlaygroundSessions(ctx_, "", 0, 0); }).rfind("decode response: FlexInt: parse \"many\": ", 0),
            0u);

  // The route is registered under the unescaped path, while the recorded target shows the space as
  // %20.
  srv_.On("GET", "/api/playground/sessions/a b/messages", Reply::JSON(200, "[]"));
  c_.GetPlaygroundMessages(ctx_, "a b", 1, 0);
  EXPECT_EQ(srv_.Last().target, "/api/playground/sessions/a%20b/messages?limit=1");

  srv_.On("POST", "/api/playground/proposals/p1/reject", Reply::JSON(200, R"({"all_resolved":true})"));
  // An empty reason is still sent as a key, whereas the approval below has no body at all.
  EXPECT_TRUE(c_.RejectProposal(ctx_, "p1", "").AllResolved);
  EXPECT_EQ(srv_.Last().body, R"({"reason":""})");
  srv_.On("POST", "/api/playground/proposals/p1/approve", Reply::JSON(200, R"({"proposal":{"id":"p1"},"all_resolved":false})"));
  c_.ApproveProposal(ctx_, "p1");
  EXPECT_EQ(srv_.Last().body, "");
  // Status 202 counts as success too.
  srv_.On("POST", "/api/playground/sessions/s/task", Reply::JSON(202, R"({"status":"accepted"})"));
  c_.SubmitPlaygroundTask(ctx_, "s", "Plan a trip");
  EXPECT_EQ(srv_.Last().body, R"({"content":"Plan a trip"})");

  srv_.On("GET", "/api/playground/sessions/s/task-status", Reply::JSON(200, R"({"message_count":3,"last_message":null})"));
  PlaygroundTaskStatus st = c_.GetPlaygroundTaskStatus(ctx_, "s");
  // A null last message is read as no value and written back as null, so the key does not
  // disappear.
  EXPECT_FALSE(st.LastMessage.has_value());
  EXPECT_EQ(json::Marshal(st), R"({"message_count":3,"last_message":null})");
}

}  // namespace
}  // namespace vux::client
