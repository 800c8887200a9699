/*
 * Runs the HTTP server and router end to end over loopback, from routing and body limits to
 * streaming, time-outs, shutdown and load. A handler, often a Router turned into one, goes into a
 * Server; Start leaves the test free to act as the client, with Do for a plain exchange, Curl for
 * a real client, and RawConn where exact bytes or timing matter. Handlers run on other threads
 * than the test, so the state they change is atomic or guarded by a mutex. Where a test must know
 * how far a handler has got, the two signal each other through flags polled by WaitTrue.
 */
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

TEST(HttpdServer, SmokeRouterAndQuery) {
  Router r;
  r.Get("/api/projects/{id}/clips/{n}", [](Request& req, ResponseWriter& w) {
    w.WriteJSON(200, "{\"id\":\"" + req.PathValue("id") + "\",\"n\":\"" + req.PathValue("n") + "\",\"q\":\"" +
                         req.Query("q") + "\",\"h\":\"" + req.Header("x-test") + "\"}");
  });
  Server s(r.AsHandler());
  s.Start();
  // Checks decoding along the way: %20 in the path and + in the query both become spaces, the
  // first of two q values wins, and X-Test is found under its lower-case name.
  auto res = Do(s.Port(), "GET", "/api/projects/p%201/clips/3?q=a+b&q=c", {{"X-Test", "yes"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("content-type"), "application/json");
  EXPECT_EQ(res.body, "{\"id\":\"p 1\",\"n\":\"3\",\"q\":\"a b\",\"h\":\"yes\"}\n");
}


// Waits (bounded) for a flag another thread sets.
bool WaitTrue(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Reads the flag once more, so a flag set just as the limit passes still counts.
  return flag;
}

TEST(HttpdRouter, NotFoundAndMethodNotAllowedAsServeMux) {
  Router r;
  r.Get("/x", [](Request&, ResponseWriter& w) { w.WriteText(200, "get"); });
  r.Post("/x", [](Request&, ResponseWriter& w) { w.WriteText(200, "post"); });
  Server s(r.AsHandler());
  s.Start();

  auto nf = Do(s.Port(), "GET", "/missing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.header.Get("X-Content-Type-Options"), "nosniff");

  auto na = Do(s.Port(), "DELETE", "/x");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "Method Not Allowed\n");
  // HEAD is listed although it was never registered, because the GET route brings it along.
  EXPECT_EQ(na.header.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(na.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // A GET route serves HEAD: the header with the length, no body.
  auto head = Do(s.Port(), "HEAD", "/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "3");
  EXPECT_EQ(head.body, "");
}

TEST(HttpdRouter, MostSpecificPatternWins) {
  Router r;
  // Builds a handler that answers with its own name and the path values it captured, so the body
  // shows which pattern won. The inner lambda copies t, since the parameter is gone by the time a
  // request arrives.
  auto tag = [](std::string t) {
    return [t](Request& req, ResponseWriter& w) {
      std::string out = t;
      for (const char* k : {"id", "n", "rest"}) {
        if (!req.PathValue(k).empty()) out += std::string(" ") + k + "=" + req.PathValue(k);
      }
      w.WriteText(200, out);
    };
  };
  // Registered before the literal pattern it overlaps, so the result for /api/projects/new cannot
  // come from registration order alone.
  r.Get("/api/projects/{id}", tag("param"));
  r.Get("/api/projects/new", tag("literal"));
  r.Get("/api/projects/{id}/clips/{n}", tag("clip"));
  // {rest...} takes the remaining segments with their slashes, so /files/a/b/c.mp4 gives
  // a/b/c.mp4.
  r.Get("/files/{rest...}", tag("files"));
  r.Get("/static/", tag("subtree"));
  r.Get("/static/special", tag("special"));
  r.Handle("", "/any", tag("any"));
  // {$} matches the root path alone; with a plain "/" pattern, /nothing/here would land here and
  // not answer 404.
  r.Get("/{$}", tag("root"));
  Server s(r.AsHandler());
  s.Start();

  // The path is split into segments before it is decoded, so a%2Fb stays one segment and gives the
  // id "a/b". /api/projects/p7/clips is one segment too long for the first pattern and one too
  // short for the clip pattern, so it is not found.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/projects/new", 200, "literal"},
      {"GET", "/api/projects/p7", 200, "param id=p7"},
      {"GET", "/api/projects/a%2Fb", 200, "param id=a/b"},
      {"GET", "/api/projects/p7/clips/2", 200, "clip id=p7 n=2"},
      {"GET", "/api/projects/p7/clips", 404, "404 page not found\n"},
      {"GET", "/files/a/b/c.mp4", 200, "files rest=a/b/c.mp4"},
      {"GET", "/static/x/y", 200, "subtree"},
      {"GET", "/static/special", 200, "special"},
      {"PATCH", "/any", 200, "any"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Do(s.Port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // "/static" without the slash is redirected to the subtree.
  auto red = Do(s.Port(), "GET", "/static?q=1");
  EXPECT_EQ(red.status, 301);
  // The query string has to survive the redirect.
  EXPECT_EQ(red.header.Get("Location"), "/static/?q=1");
}

TEST(HttpdRouter, MiddlewareGuardsEveryPathBeforeRouting) {
  Router r;
  r.Get("/open", [](Request&, ResponseWriter& w) { w.WriteText(200, "open"); });
  std::vector<std::string> order;
  std::mutex mu;
  // Middleware runs in the order it was added, so this one sees a request before the guard does.
  r.Use([&](Request& req, ResponseWriter& w, const Handler& next) {
    {
      // The lock covers only the push. It is released before next runs, so requests do not wait
      // for each other's handlers.
      std::lock_guard<std::mutex> lk(mu);
      order.push_back("outer " + req.Path());
    }
    next(req, w);
  });
  r.Use([](Request& req, ResponseWriter& w, const Handler& next) {
    if (req.Header("Authorization") != "Bearer ok") {
      // Returning without calling next ends the chain, so neither the router nor a handler sees
      // the request.
      w.WriteJSON(401, "{\"error\":\"unauthorized\"}");
      return;
    }
    next(req, w);
  });
  Server s(r.AsHandler());
  s.Start();
  // An unmatched path is refused by the guard, not answered 404.
  EXPECT_EQ(Do(s.Port(), "GET", "/nowhere").status, 401);
  EXPECT_EQ(Do(s.Port(), "GET", "/open").status, 401);
  EXPECT_EQ(Do(s.Port(), "GET", "/open", {{"Authorization", "Bearer ok"}}).body, "open");
  EXPECT_EQ(Do(s.Port(), "GET", "/nowhere", {{"Authorization", "Bearer ok"}}).status, 404);
  std::lock_guard<std::mutex> lk(mu);
  // Four requests were made, and the outer middleware recorded the two that the guard refused as
  // well.
  EXPECT_EQ(order.size(), 4u);
}

TEST(HttpdServer, RequestBodyLimitsAndStreaming) {
  Router r;
  r.Post("/small", [](Request& req, ResponseWriter& w) {
    // The limit is inclusive: ten bytes come back as a body, and eleven give an empty optional.
    auto body = req.ReadBody(10);
    if (!body) {
      w.WriteText(413, "too large");
      return;
    }
    w.WriteText(200, "got " + *body);
  });
  r.Post("/upload", [](Request& req, ResponseWriter& w) {
    uint64_t sum = 0, chunks = 0;
    // StreamBody hands over the body piece by piece and returns the total number of bytes; the
    // count of pieces shows whether it was really streamed.
    uint64_t n = req.StreamBody([&](std::string_view c) {
      chunks++;
      // Summed as unsigned char because plain char may be signed, which would make bytes from 128
      // up negative. The test computes its expected sum the same way.
      for (unsigned char ch : c) sum += ch;
    });
    w.WriteText(200, std::to_string(n) + " " + std::to_string(sum) + " " + (chunks > 1 ? "chunked" : "single"));
  });
  Server s(r.AsHandler());
  s.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(s.Port());

  EXPECT_EQ(Curl({"--data-binary", "0123456789", url + "/small"}).out, "got 0123456789");
  auto big = Curl({"-w", " %{http_code}", "--data-binary", "0123456789A", url + "/small"});
  EXPECT_EQ(big.out, "too large 413");
  // A body sent chunked (no length) is read to its end, over the limit or not.
  EXPECT_EQ(Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "abc", url + "/small"}).out, "got abc");
  // Twelve bytes without a declared length, so the server can only find the excess while reading.
  EXPECT_EQ(Curl({"-w", " %{http_code}", "-H", "Transfer-Encoding: chunked", "--data-binary", "0123456789AB",
                  url + "/small"})
                .out,
            "too large 413");

  // A long body refused unread: the 413 still reaches a client that keeps
  // sending (no reset destroys it).
  {
    RawConn c(s.Port());
    std::string big_body(4 << 20, 'x');
    c.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n");
    // Sent from a second thread, because 4 MiB can fill the socket buffers and block the sender
    // while this thread has to read the response.
    std::thread sender([&] { c.Send(big_body); });
    auto res = ParseResponse(c.ReadResponse(10s));
    sender.join();
    EXPECT_EQ(res.status, 413);
    // The rest of the body was not consumed by the handler, so the connection cannot carry another
    // request.
    EXPECT_EQ(res.header.Get("Connection"), "close");
  }

  // 3 MiB from stdin, chunked and with Expect: 100-continue: streamed in
  // pieces, every byte seen.
  std::string data(3 << 20, '\0');
  uint64_t want = 0;
  for (size_t i = 0; i < data.size(); i++) {
    // 7 is odd, so the pattern runs through all 256 byte values, zero and newline included, before
    // it repeats.
    data[i] = static_cast<char>(i * 7);
    want += static_cast<unsigned char>(data[i]);
  }
  // "@-" makes curl read the body from standard input, which the data argument supplies.
  auto up = Curl({"-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue", "--data-binary", "@-",
                  url + "/upload"},
                 data);
  EXPECT_EQ(up.out, std::to_string(data.size()) + " " + std::to_string(want) + " chunked") << up.err;
}

TEST(HttpdServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Numbers the requests across the connection, so each body shows that it was answered once and
  // in order.
  std::atomic<int> n{0};
  Server s([&](Request& req, ResponseWriter& w) {
    auto body = req.ReadBody(1 << 20);
    w.WriteText(200, std::to_string(++n) + ":" + req.Path() + ":" + body.value_or("?"));
  });
  s.Start();
  RawConn c(s.Port());
  // Two pipelined requests, one with a body, then a third; one with a body
  // the handler ignores is drained so the next request still works.
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "1:/a:abc");
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "2:/b:");
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto third = ParseResponse(c.ReadResponse());
  EXPECT_EQ(third.body, "3:/c:");
  // A connection that stays open is not announced; the header appears only on the last response,
  // where the client asked for a close.
  EXPECT_EQ(third.header.Get("Connection"), "");
  c.Send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(c.ReadToClose(5s, &rest));
  auto last = ParseResponse(rest);
  EXPECT_EQ(last.body, "4:/d:");
  EXPECT_EQ(last.header.Get("Connection"), "close");
}

TEST(HttpdServer, ResponseFramingAndFailures) {
  Router r;
  r.Get("/big", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/octet-stream");
    // 100 blocks of 1000 bytes, each filled with one letter, so an offset in the body tells which
    // block it came from.
    for (int i = 0; i < 100; i++) w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
  });
  r.Get("/sniff", [](Request&, ResponseWriter& w) { w.Write("<html><body>hi</body></html>"); });
  // Nothing has been written when this throws, so the server can still answer with a complete 500.
  r.Get("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  r.Get("/empty", [](Request&, ResponseWriter& w) { w.WriteHeader(204); });
  // Declared before the server because its log callback refers to both logs and mu, which
  // therefore outlive it.
  std::vector<std::string> logs;
  std::mutex mu;
  ServerOptions o;
  o.log = [&](const LogEntry& e) {
    std::lock_guard<std::mutex> lk(mu);
    logs.push_back(e.line);
  };
  o.access_log = true;
  Server s(r.AsHandler(), o);
  s.Start();

  // A body beyond the buffer goes out chunked and arrives whole.
  auto big = Do(s.Port(), "GET", "/big");
  EXPECT_EQ(big.header.Get("Transfer-Encoding"), "chunked");
  ASSERT_EQ(big.body.size(), 100000u);
  // Offset 99000 starts block 99, and 99 % 26 = 21 makes its letter v.
  EXPECT_EQ(big.body.substr(99000, 3), "vvv");
  auto sniff = Do(s.Port(), "GET", "/sniff");
  EXPECT_EQ(sniff.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The 28 bytes fit in the buffer, so the length is known before the header goes out and chunking
  // is not needed.
  EXPECT_EQ(sniff.header.Get("Content-Length"), "28");
  EXPECT_FALSE(sniff.header.Get("Date").empty());
  auto thrown = Do(s.Port(), "GET", "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "Internal Server Error\n");
  auto empty = Do(s.Port(), "GET", "/empty");
  EXPECT_EQ(empty.status, 204);
  // A 204 has no body, so it must not carry a length either.
  EXPECT_EQ(empty.header.Get("Content-Length"), "");

  // Malformed requests get 400 and too large headers 431, then a close.
  RawConn bad(s.Port());
  bad.Send("NOT A REQUEST\r\n\r\n");
  std::string got;
  EXPECT_TRUE(bad.ReadToClose(5s, &got));
  EXPECT_EQ(ParseResponse(got).status, 400);

  // The callback may still run on a server thread. This lock is declared after the server and so
  // is released before the server is destroyed, which lets late log calls finish.
  std::lock_guard<std::mutex> lk(mu);
  bool saw_error = false, saw_access = false;
  for (const auto& l : logs) {
    if (l.find("boom") != std::string::npos) saw_error = true;
    if (l.find("GET /sniff 200 28B") != std::string::npos) saw_access = true;
  }
  EXPECT_TRUE(saw_error);
  EXPECT_TRUE(saw_access);
}

TEST(HttpdServer, HeaderLimits) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Server s([](Request&, ResponseWriter& w) { w.WriteText(200, "ok"); }, o);
  s.Start();
  // The 2000-byte value alone is over the limit of 1024.
  auto res = Do(s.Port(), "GET", "/", {{"X-Big", std::string(2000, 'a')}});
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(Do(s.Port(), "GET", "/", {{"X-Small", "a"}}).status, 200);
}

TEST(HttpdServer, EventsArriveOneByOne) {
  std::atomic<bool> first_seen{false};
  std::atomic<bool> done{false};
  Server s([&](Request& req, ResponseWriter& w) {
    // A failed ASSERT leaves only this lambda, not the test; the client side would then fail at
    // its own reads.
    ASSERT_TRUE(w.StartSSE({.ping_interval = 50ms, .ping_text = "keep-alive"}));
    w.SendEvent("progress", "{\"pct\":10}");
    // The second event only goes once the client has shown it read the
    // first: a buffered stream would deadlock here and time out.
    if (!WaitTrue(first_seen, 5s)) return;
    w.SendEvent("", "line one\nline two");
    // Returning would end the stream, so the handler stays here while the client waits for a ping.
    WaitTrue(done, 5s);
  });
  s.Start();
  RawConn c(s.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Stops at the blank line that ends the header, so the header can be checked before the events
  // are read.
  std::string head = c.ReadSome(5s, "\r\n\r\n");
  auto res = ParseResponse(head);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-cache");
  std::string first = c.ReadSome(5s, "data: {\"pct\":10}\n\n");
  EXPECT_NE(first.find("event: progress\ndata: {\"pct\":10}\n\n"), std::string::npos) << first;
  first_seen = true;
  std::string second = c.ReadSome(5s, "data: line two\n\n");
  EXPECT_NE(second.find("data: line one\ndata: line two\n\n"), std::string::npos) << second;
  // Pings keep coming while the stream is idle.
  std::string ping = c.ReadSome(5s, ": keep-alive\n\n");
  EXPECT_NE(ping.find(": keep-alive\n\n"), std::string::npos);
  // Lets the handler return now instead of waiting out its 5 s.
  done = true;
}

TEST(HttpdServer, ClientHangingUpCancelsTheHandlersContext) {
  std::atomic<bool> started{false}, cancelled{false};
  Server s([&](Request& req, ResponseWriter& w) {
    started = true;
    // A long poll: waits for up to 20 s unless the client leaves.
    if (req.Ctx().WaitFor(20s)) cancelled = true;
  });
  s.Start();
  {
    RawConn c(s.Port());
    c.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client may hang up only once the handler is running; otherwise the test might close the
    // connection before there is anything to cancel.
    ASSERT_TRUE(WaitTrue(started, 5s));
  }  // closed here
  // 3 s is far below the handler's 20 s, so success here cannot come from the wait running out.
  EXPECT_TRUE(WaitTrue(cancelled, 3s));

  // A client that dies mid-body: the body read fails instead of hanging.
  std::atomic<bool> body_failed{false};
  Server s2([&](Request& req, ResponseWriter& w) {
    try {
      req.ReadBody(1 << 20);
    } catch (const BodyError&) {
      body_failed = true;
    }
  });
  s2.Start();
  {
    RawConn c(s2.Port());
    // Promises 1000 bytes but sends the 7 of "partial". A body cut short throws BodyError, unlike
    // one over the limit, which gives an empty optional.
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WaitTrue(body_failed, 3s));
}

TEST(HttpdServer, TimeOutsCloseSlowClients) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.body_read_timeout = 300ms;
  std::atomic<bool> body_timed_out{false};
  Server s(
      [&](Request& req, ResponseWriter& w) {
        try {
          req.ReadBody(1 << 20);
          w.WriteText(200, "ok");
        } catch (const BodyError& e) {
          // The text of the error tells a time-out from a client that hung up, since both arrive
          // as BodyError.
          body_timed_out = std::string(e.what()).find("timeout") != std::string::npos;
        }
      },
      o);
  s.Start();
  // Slowloris: half a header, then silence.
  RawConn slow(s.Port());
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ReadToClose(5s));
  // The read above would itself give up after 5 s; this bound requires the close to come clearly
  // earlier, though well after the 300 ms set, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A connection that never sends anything is closed too.
  RawConn silent(s.Port());
  EXPECT_TRUE(silent.ReadToClose(5s));
  // A body that stalls.
  RawConn stall(s.Port());
  // 3 of the 100 promised bytes arrive and then nothing more, so the body time-out has to fire,
  // not the header one.
  stall.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(stall.ReadToClose(5s));
  EXPECT_TRUE(body_timed_out);

  // The header time-out does not cut an idle keep-alive connection: only
  // the idle time-out does, when set.
  RawConn idle(s.Port());
  idle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ParseResponse(idle.ReadResponse()).body, "ok");
  // Twice the header time-out of 300 ms, so a server that applied it between requests would have
  // closed the connection by now.
  std::this_thread::sleep_for(600ms);
  idle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ParseResponse(idle.ReadResponse()).body, "ok");

  o.idle_timeout = 200ms;
  Server s2([](Request&, ResponseWriter& w) { w.WriteText(200, "ok"); }, o);
  s2.Start();
  RawConn idle2(s2.Port());
  idle2.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseResponse(idle2.ReadResponse()).body, "ok");
  // With the idle time-out at 200 ms, the server closes the connection by itself after the reply.
  EXPECT_TRUE(idle2.ReadToClose(5s));
}

TEST(HttpdServer, ShutdownClosesEverythingAtOnce) {
  std::atomic<bool> in_handler{false}, handler_cancelled{false};
  // Held by pointer so that the destructor can be timed together with Shutdown below.
  auto s = std::make_unique<Server>([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/wait") {
      in_handler = true;
      if (req.Ctx().WaitFor(30s)) handler_cancelled = true;
      return;
    }
    w.WriteText(200, "ok");
  });
  s->Start();
  // Kept because the port is still needed after the server object is gone.
  int port = s->Port();
  RawConn idle(port);
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseResponse(idle.ReadResponse()).body, "ok");  // now idle in keep-alive
  RawConn busy(port);
  busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Shutdown has to meet a handler that is really waiting, so the test goes on only once the
  // handler has been entered.
  ASSERT_TRUE(WaitTrue(in_handler, 5s));
  // The idle connection and the one inside a handler both count as open.
  EXPECT_EQ(s->OpenConnections(), 2u);

  auto start = std::chrono::steady_clock::now();
  s->Shutdown();
  EXPECT_TRUE(idle.ReadToClose(2s));
  EXPECT_TRUE(busy.ReadToClose(2s));
  EXPECT_TRUE(WaitTrue(handler_cancelled, 2s));
  s.reset();
  // Shutdown, both closes and the destruction share 2 s, although the handler would have waited 30
  // s if left alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The listener is gone.
  EXPECT_THROW(RawConn again(port), std::runtime_error);
}

// A stop can come between Listen and Serve, or before Listen: Serve then
// returns at once, as after a Shutdown while serving, and nothing listens.
TEST(HttpdServer, ShutdownBeforeServeEndsServeQuietly) {
  auto ok = [](Request&, ResponseWriter& w) { w.WriteText(200, "ok"); };
  Server listened(ok);
  // Port 0 lets the system choose a free port, which Port() then reports.
  listened.Listen("127.0.0.1:0");
  int port = listened.Port();
  listened.Shutdown();
  // Serve is called on the test's own thread, so if the earlier stop were lost the test would hang
  // here.
  EXPECT_NO_THROW(listened.Serve());
  EXPECT_THROW(RawConn again(port), std::runtime_error);

  Server early(ok);
  // The stop has to be remembered by a server that has no listener yet; the Listen that follows
  // must not undo it.
  early.Shutdown();
  early.Listen("127.0.0.1:0");
  port = early.Port();
  EXPECT_NO_THROW(early.Serve());
  EXPECT_THROW(RawConn again(port), std::runtime_error);
}

TEST(HttpdServer, ServesTwoHundredConcurrentConnections) {
  constexpr int kClients = 200;
  std::atomic<int> inside{0}, saw_all{0};
  // Every handler waits until all are inside at once: only a server running
  // them concurrently gets there before the shared deadline.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  Server s([&](Request& req, ResponseWriter& w) {
    // The count is never lowered, so a handler that wakes late still sees 200 after others have
    // already answered.
    inside++;
    while (inside < kClients && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (inside == kClients) saw_all++;
    w.WriteText(200, req.Path());
  });
  s.Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  // All the requests are sent before the first response is read, since no handler answers until
  // the last client has arrived.
  for (int i = 0; i < kClients; i++) {
    conns.push_back(std::make_unique<RawConn>(s.Port()));
    conns.back()->Send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int ok = 0;
  for (int i = 0; i < kClients; i++) {
    // Longer than the handlers' 30 s deadline, so even a failing run gets its replies and reports
    // counts.
    auto res = ParseResponse(conns[i]->ReadResponse(40s));
    // The echoed path shows that each connection received the answer to its own request.
    if (res.status == 200 && res.body == "/c" + std::to_string(i)) ok++;
  }
  EXPECT_EQ(ok, kClients);
  EXPECT_EQ(saw_all.load(), kClients);
}

TEST(HttpdServer, ListenAddresses) {
  Server s([](Request&, ResponseWriter& w) { w.WriteText(200, "ok"); });
  // Listen alone binds the port, so it is taken for the second server without Serve being called.
  s.Listen("127.0.0.1:0");
  EXPECT_GT(s.Port(), 0);
  EXPECT_EQ(s.Addr(), "127.0.0.1:" + std::to_string(s.Port()));
  Server taken([](Request&, ResponseWriter&) {});
  try {
    taken.Listen("127.0.0.1:" + std::to_string(s.Port()));
    // Reached only if the second Listen did not throw.
    ADD_FAILURE() << "a bound port was bound twice";
  } catch (const vux::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "listen tcp 127.0.0.1:" + std::to_string(s.Port()) + ": bind: address already in use");
  }
  Server bad([](Request&, ResponseWriter&) {});
  // An address without a port is refused.
  EXPECT_THROW(bad.Listen("127.0.0.1"), vux::Error);
  // Names under .invalid are reserved and never resolve, so this tests a failed lookup.
  EXPECT_THROW(bad.Listen("nohost.invalid:1"), vux::Error);
}

}  // namespace
}  // namespace vux::httpd
