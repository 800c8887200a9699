// The client against local servers: wire format, redirects, time-outs,
// cancellation, sinks, streams and error texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.h"
#include "net/net.h"
#include "net/raw_server.h"

namespace vux::net {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RawRequest;
using testing::RawServer;

using Clock = std::chrono::steady_clock;

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Runs f, which must throw E; returns the caught exception.
template <typename E, typename F>
std::exception_ptr Catch(F f) {
  try {
    f();
  } catch (const E&) {
    return std::current_exception();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return nullptr;
  }
  ADD_FAILURE() << "no exception";
  return nullptr;
}

std::string TempFile(std::string_view data) {
  char name[] = "/tmp/vux-net-test-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return name;
}

TEST(net_transfer, ReplyStatusHeadersAndBody) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target == "/custom") {
      c.Write("HTTP/1.1 299 Quite Fine\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (req.target == "/noreason") {
      c.Write("HTTP/1.1 404\r\nContent-Length: 2\r\n\r\nno");
      return;
    }
    c.Reply(200, "OK", "hello",
            {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Thing", "  spaced  "}});
  });

  Response r = Do(Get(srv.URL() + "/x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Status(), "200 OK");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.headers.Get("x-thing"), "spaced");
  EXPECT_EQ(r.effective_url, srv.URL() + "/x");

  // The reason phrase as the server sent it; the table when it sent none.
  EXPECT_EQ(Do(Get(srv.URL() + "/custom")).Status(), "299 Quite Fine");
  Response nr = Do(Get(srv.URL() + "/noreason"));
  EXPECT_EQ(nr.Status(), "404 Not Found");
  EXPECT_EQ(nr.body, "no");
}

TEST(net_transfer, RequestWireFormat) {
  RawServer srv;
  Request post;
  post.method = "POST";
  post.url = srv.URL() + "/p";
  post.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}, {"X-B", "2"}};
  post.body = Body::String("{\"a\":1}");
  Do(post);

  Request empty_post;
  empty_post.method = "POST";
  empty_post.url = srv.URL() + "/e";
  Do(empty_post);

  Request del;
  del.method = "DELETE";
  del.url = srv.URL() + "/d";
  Do(del);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const RawRequest& p = reqs[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.body, "{\"a\":1}");
  EXPECT_EQ(p.Header("Content-Length"), "7");
  EXPECT_EQ(p.Header("Authorization"), "Bearer t");
  EXPECT_TRUE(p.HasHeader("X-Empty"));
  // Nothing the caller did not ask for: no Expect, Accept, Content-Type,
  // Accept-Encoding or User-Agent.
  for (const char* h : {"Expect", "Accept", "Content-Type", "Accept-Encoding", "User-Agent"}) {
    EXPECT_FALSE(p.HasHeader(h)) << h;
  }
  // Caller's order kept.
  EXPECT_LT(p.head.find("Authorization"), p.head.find("X-Empty"));
  EXPECT_LT(p.head.find("X-Empty"), p.head.find("X-B"));

  // A POST without body still says Content-Length: 0 (servers answer 411
  // otherwise); a DELETE without body sends none.
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_FALSE(reqs[2].HasHeader("Content-Length"));
}

TEST(net_transfer, PutFilePartSendsExactlyThoseBytes) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  std::string path = TempFile(content);
  RawServer srv;

  Request put;
  put.method = "PUT";
  put.url = srv.URL() + "/obj?X-Amz-Signature=abc";
  put.body = Body::FilePart(path, 1000, 200000);
  EXPECT_EQ(Do(put).status, 200);

  Request whole;
  whole.method = "PUT";
  whole.url = srv.URL() + "/whole";
  whole.headers = {{"Content-Type", "video/mp4"}};
  whole.body = Body::File(path);
  Do(whole);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, content.substr(1000, 200000));
  EXPECT_EQ(reqs[0].Header("Content-Length"), "200000");
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].body, content);
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(reqs[1].Header("Content-Type"), "video/mp4");

  // A range beyond the file and a missing file fail before anything is sent,
  // as local errors rather than transport errors.
  put.body = Body::FilePart(path, content.size() - 10, 11);
  auto e1 = Catch<Error>([&] { Do(put); });
  EXPECT_EQ(errors::As<TransportError>(e1), nullptr);
  put.body = Body::File(path + ".missing");
  auto e2 = Catch<Error>([&] { Do(put); });
  EXPECT_TRUE(base::IsNotExist(e2));
  EXPECT_EQ(errors::As<TransportError>(e2), nullptr);
  EXPECT_EQ(srv.Requests().size(), 2u);
  unlink(path.c_str());
}

TEST(net_transfer, ReaderBodies) {
  RawServer srv;
  std::string data(100000, 'z');
  auto reader = [&data](size_t* pos) {
    return [&data, pos](char* buf, size_t n) {
      size_t k = std::min(n, data.size() - *pos);
      std::memcpy(buf, data.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  size_t pos1 = 0, pos2 = 0, pos3 = 0;
  Request chunked;
  chunked.method = "POST";
  chunked.url = srv.URL() + "/c";
  chunked.body = Body::Reader(reader(&pos1));
  Do(chunked);
  Request sized = chunked;
  sized.body = Body::Reader(reader(&pos2), static_cast<int64_t>(data.size()));
  Do(sized);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, data);
  EXPECT_FALSE(reqs[1].chunked);
  EXPECT_EQ(reqs[1].Header("Content-Length"), "100000");
  EXPECT_EQ(reqs[1].body, data);

  // A reader that ends before its declared length fails the request.
  Request short_body = chunked;
  short_body.body = Body::Reader(reader(&pos3), static_cast<int64_t>(data.size()) + 5);
  auto e = Catch<Error>([&] { Do(short_body); });
  EXPECT_NE(ErrorText(e).find("ContentLength=100005"), std::string::npos) << ErrorText(e);
}

TEST(net_transfer, GzipBodiesArriveAsSent) {
  // A gzip stream of "hello\n" (bytes as gzip writes them).
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00"
                       "\x20\x30\x3a\x36\x06\x00\x00\x00",
                       26);
  RawServer srv;
  srv.Handle([&](const RawRequest&, Conn& c) {
    c.Reply(200, "OK", gz, {{"Content-Encoding", "gzip"}});
  });
  Response r = Do(Get(srv.URL()));
  EXPECT_EQ(r.body, gz);
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(srv.Requests()[0].HasHeader("Accept-Encoding"));
}

// Credentials stay with their origin: every redirect status, in every form
// a Location can take, keeps them for the request's own scheme, host and
// port and drops them for another host or another port of the same host
// (a user-info part in front of the host changes nothing).
TEST(net_transfer, RedirectsKeepCredentialsOnTheSameOriginOnly) {
  RawServer a("127.0.0.1");
  RawServer port("127.0.0.1");
  RawServer host("127.0.0.2");
  for (RawServer* s : {&a, &port, &host}) {
    s->Handle([](const RawRequest&, Conn& c) { c.Reply(200, "OK", "final"); });
  }
  auto hostPort = [](const RawServer& s) { return s.URL().substr(std::string("http://").size()); };
  struct Target {
    const char* name;
    RawServer* server;
    std::string location;
    bool sensitive_sent;
  };
  const std::vector<Target> targets = {
      {"same origin, path only", &a, "/dest", true},
      {"same origin, absolute", &a, a.URL() + "/dest", true},
      {"same origin, scheme-relative", &a, "//" + hostPort(a) + "/dest", true},
      {"other port, absolute", &port, port.URL() + "/dest", false},
      {"other port, scheme-relative", &port, "//" + hostPort(port) + "/dest", false},
      {"other port behind user info", &port,
       "http://" + hostPort(a) + "@" + hostPort(port) + "/dest", false},
      {"other host", &host, host.URL() + "/dest", false},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& tc : targets) {
      const std::string what = std::to_string(status) + " " + tc.name;
      a.Handle([&](const RawRequest& req, Conn& c) {
        if (req.target == "/start") {
          c.Reply(status, "Moved", "", {{"Location", tc.location}});
        } else {
          c.Reply(200, "OK", "final");
        }
      });
      size_t before = tc.server->Requests().size();
      Request r = Get(a.URL() + "/start");
      r.headers = {{"Authorization", "Bearer secret"},
                   {"x-goog-api-key", "k"},
                   {"Cookie", "c=1"},
                   {"X-Session", "s"},
                   {"X-Plain", "p"}};
      r.sensitive_headers = {"x-session"};
      Response resp = Do(r);
      EXPECT_EQ(resp.body, "final") << what;
      EXPECT_EQ(resp.redirects, 1) << what;
      ASSERT_GT(tc.server->Requests().size(), before) << what;
      RawRequest got = tc.server->Requests().back();
      EXPECT_EQ(got.target, "/dest") << what;
      // A user-info part is the target's own (sent as Basic by the client
      // library); our bearer never goes with it.
      EXPECT_EQ(got.Header("Authorization") == "Bearer secret", tc.sensitive_sent) << what;
      for (const char* h : {"X-Goog-Api-Key", "Cookie", "X-Session"}) {
        EXPECT_EQ(got.HasHeader(h), tc.sensitive_sent) << what << " " << h;
      }
      EXPECT_EQ(got.head.find("secret") != std::string::npos, tc.sensitive_sent) << what;
      EXPECT_EQ(got.Header("X-Plain"), "p") << what;
    }
  }
}

// Whether two URLs share an origin: scheme, host (without regard to case)
// and port, the scheme's default standing in for a port not written.
TEST(net_transfer, SameOriginComparesSchemeHostAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://api.example.com/x", "https://api.example.com/y?q=1", true},
      {"https://api.example.com/x", "https://API.Example.COM/y", true},
      {"https://api.example.com/x", "https://api.example.com:443/y", true},
      {"http://127.0.0.1/x", "http://127.0.0.1:80/y", true},
      {"HTTPS://api.example.com/x", "https://api.example.com/y", true},
      {"https://api.example.com/x", "https://user:pw@api.example.com/y", true},
      {"https://api.example.com/x", "http://api.example.com/y", false},
      {"http://api.example.com/x", "https://api.example.com/y", false},
      {"https://api.example.com:443/x", "http://api.example.com:443/y", false},
      {"https://api.example.com/x", "https://api.example.com:8443/y", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/y", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080@127.0.0.1:8081/y", false},
      {"https://api.example.com/x", "https://api.example.com.evil.example/y", false},
      {"https://api.example.com/x", "https://evil.example/api.example.com", false},
      {"https://api.example.com/x", "not a url", false},
      {"", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(SameOrigin(tc.a, tc.b), tc.same) << tc.a << " vs " << tc.b;
}

TEST(net_transfer, RedirectMethodRules) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target == "/303") return c.Reply(303, "See Other", "", {{"Location", "/to"}});
    if (req.target == "/307") return c.Reply(307, "Temporary Redirect", "", {{"Location", "to"}});
    c.Reply(200, "OK", req.method + ":" + req.body);
  });
  Request post;
  post.method = "POST";
  post.url = srv.URL() + "/303";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = Body::String("data");
  Response r = Do(post);
  EXPECT_EQ(r.body, "GET:");
  RawRequest followed = srv.Requests().back();
  EXPECT_FALSE(followed.HasHeader("Content-Type"));
  EXPECT_FALSE(followed.HasHeader("Content-Length"));

  Request put = post;
  put.method = "PUT";
  put.url = srv.URL() + "/307";
  EXPECT_EQ(Do(put).body, "PUT:data");
  EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "application/json");

  // A reader body cannot be sent again: the 307 comes back as it is.
  put.body = Body::Reader([](char*, size_t) -> size_t { return 0; }, 0);
  EXPECT_EQ(Do(put).status, 307);

  // max_redirects 0 returns the redirect itself.
  Request no_follow = Get(srv.URL() + "/303");
  no_follow.max_redirects = 0;
  Response nf = Do(no_follow);
  EXPECT_EQ(nf.status, 303);
  EXPECT_EQ(nf.headers.Get("Location"), "/to");
}

TEST(net_transfer, TenRedirectsAreFollowedTheEleventhFails) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    int n = std::stoi(req.target.substr(1));
    if (n == 0) return c.Reply(200, "OK", "done");
    c.Reply(302, "Found", "", {{"Location", "/" + std::to_string(n - 1)}});
  });
  Response ok = Do(Get(srv.URL() + "/10"));
  EXPECT_EQ(ok.body, "done");
  EXPECT_EQ(ok.redirects, 10);

  size_t before = srv.Requests().size();
  auto e = Catch<TransportError>([&] { Do(Get(srv.URL() + "/11?sig=secret")); });
  const auto* te = errors::As<TransportError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), ErrorKind::kTooManyRedirects);
  EXPECT_EQ(ErrorText(e), "Get " + srv.URL() + ": stopped after 10 redirects");
  EXPECT_EQ(srv.Requests().size() - before, 11u);
}

TEST(net_transfer, OverallTimeoutGivesTheDeadlineError) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target == "/body") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    }
    c.WaitGone(30s);
    c.CloseAfter();
  });
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/head", ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"/body",
       ": context deadline exceeded (Client.Timeout or context cancellation while reading "
       "body)"},
  };
  for (const auto& tc : cases) {
    Client client(ClientOptions{.timeout = 300ms});
    auto start = Clock::now();
    auto e = Catch<TransportError>([&] { client.Do(Get(srv.URL() + tc.path)); });
    EXPECT_LT(Clock::now() - start, 10s) << tc.path;
    EXPECT_NE(errors::As<DeadlineExceededError>(e), nullptr) << tc.path;
    EXPECT_TRUE(errors::As<TransportError>(e)->IsTimeout());
    EXPECT_EQ(ErrorText(e), "Get " + srv.URL() + tc.text);
  }

  // The request's own time-out wins over the client's; a context deadline
  // gives the plain context error.
  Client slow(ClientOptions{.timeout = 60s});
  Request r = Get(srv.URL() + "/head");
  r.timeout = 200ms;
  EXPECT_NE(errors::As<DeadlineExceededError>(Catch<TransportError>([&] { slow.Do(r); })),
            nullptr);
  Request c = Get(srv.URL() + "/head");
  c.ctx = Context::Background().WithTimeout(200ms);
  auto ce = Catch<TransportError>([&] { Do(c); });
  EXPECT_NE(errors::As<DeadlineExceededError>(ce), nullptr);
  EXPECT_EQ(ErrorText(ce), "Get " + srv.URL() + ": context deadline exceeded");
}

TEST(net_transfer, CancelFromAnotherThreadStopsAtOnce) {
  RawServer srv;
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  srv.Handle([&](const RawRequest&, Conn& c) {
    if (!once.exchange(true)) arrived.set_value();
    c.WaitGone(30s);
    c.CloseAfter();
  });
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    arrived.get_future().wait_for(10s);
    ctx.Cancel();
  });
  Request r = Get(srv.URL() + "/stall");
  r.ctx = ctx;
  auto start = Clock::now();
  auto e = Catch<TransportError>([&] { Do(r); });
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(errors::As<CanceledError>(e), nullptr);
  EXPECT_EQ(errors::As<TransportError>(e)->kind(), ErrorKind::kCanceled);
  EXPECT_EQ(ErrorText(e), "Get " + srv.URL() + ": context canceled");

  // An already cancelled context sends nothing.
  size_t before = srv.Requests().size();
  EXPECT_NE(errors::As<CanceledError>(Catch<TransportError>([&] { Do(r); })), nullptr);
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(net_transfer, HeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
  RawServer srv;
  struct Case {
    Header header;
    std::string text;
  } cases[] = {
      {{"Authorization", "Bearer t\r\nX-Injected: 1"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", "Bearer t\nX-Injected: 1"}, "invalid header field value for \"Authorization\""},
      {{"X-Api-Key", std::string("k\0ey", 4)}, "invalid header field value for \"X-Api-Key\""},
      {{"X-Bell", "a\x07" "b"}, "invalid header field value for \"X-Bell\""},
      {{"X-Evil\r\nHost", "x"}, "invalid header field name \"X-Evil\\r\\nHost\""},
      {{"X Space", "x"}, "invalid header field name \"X Space\""},
      {{"", "x"}, "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request post;
    post.method = "POST";
    post.url = srv.URL() + "/p?sig=secret";
    post.headers.Add(c.header.name, c.header.value);
    post.body = Body::String("{}");
    auto e = Catch<TransportError>([&] { Do(post); });
    ASSERT_NE(errors::As<TransportError>(e), nullptr);
    EXPECT_EQ(errors::As<TransportError>(e)->kind(), ErrorKind::kInvalidHeader);
    EXPECT_EQ(ErrorText(e), "Post " + srv.URL() + ": net/http: " + c.text);
    EXPECT_EQ(ErrorText(e).find("Bearer"), std::string::npos) << "the value may be a secret";

    // Streams and a client's default headers are checked the same way.
    Request get = Get(srv.URL() + "/s");
    get.headers.Add(c.header.name, c.header.value);
    EXPECT_NE(Catch<TransportError>([&] { Open(get); }), nullptr);
    Client with_default(ClientOptions{.default_headers = {c.header}});
    EXPECT_NE(Catch<TransportError>([&] { with_default.Do(Get(srv.URL() + "/d")); }), nullptr);
  }
  EXPECT_TRUE(srv.Requests().empty()) << "nothing reached the server";

  // A tab and any byte from the space up (UTF-8 included) are fine.
  Request ok = Get(srv.URL() + "/ok");
  ok.headers.Add("X-Tab", "a\tb \xc3\xa9");
  Do(ok);
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("X-Tab"), "a\tb \xc3\xa9");
}

TEST(net_transfer, ErrorTextsNameTheOriginButNoPathOrQuery) {
  const std::string secret = "X-Amz-Signature=deadbeefsecret";
  int port = testing::ClosedPort();
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/bucket/obj?" + secret;

  auto e = Catch<TransportError>([&] { Do(Get(url)); });
  const auto* te = errors::As<TransportError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), ErrorKind::kConnectRefused);
  EXPECT_TRUE(te->IsNetwork());
  EXPECT_EQ(ErrorText(e), "Get " + origin + ": connect: connection refused");
  EXPECT_EQ(te->op(), "Get");
  EXPECT_EQ(te->url(), url);  // kept for callers that label it themselves

  Request with_url = Get(url);
  with_url.include_url = true;
  auto e2 = Catch<TransportError>([&] { Do(with_url); });
  EXPECT_EQ(ErrorText(e2), "Get \"" + url + "\": connect: connection refused");

  // A reset after the request, and an orderly close without a reply.
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target.rfind("/reset", 0) == 0) {
      c.Reset();
    } else {
      c.CloseAfter();
    }
  });
  Request put;
  put.method = "PUT";
  put.url = srv.URL() + "/reset?" + secret;
  put.body = Body::String("x");
  auto e3 = Catch<TransportError>([&] { Do(put); });
  EXPECT_EQ(errors::As<TransportError>(e3)->kind(), ErrorKind::kReset);
  EXPECT_TRUE(errors::As<TransportError>(e3)->IsNetwork());
  EXPECT_EQ(ErrorText(e3), "Put " + srv.URL() + ": read: connection reset by peer");
  auto e4 = Catch<TransportError>([&] { Do(Get(srv.URL() + "/close?" + secret)); });
  EXPECT_EQ(ErrorText(e4), "Get " + srv.URL() + ": EOF");
  for (const auto& err : {e, e3, e4}) {
    for (const char* hidden : {"/bucket", "/reset", "/close", "deadbeef", "user:", "pw@"}) {
      EXPECT_EQ(ErrorText(err).find(hidden), std::string::npos) << ErrorText(err);
    }
  }

  // The port appears only when the URL names one; IPv6 hosts keep their
  // brackets; a URL that does not parse gives no origin.
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://api.example.com/v1/x?sig=1", "https://api.example.com"},
      {"HTTPS://api.example.com:8443", "https://api.example.com:8443"},
      {"http://[::1]:9/p", "http://[::1]:9"},
      {"http://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin(c.url), c.origin) << c.url;
}

TEST(net_transfer, LinesArriveOneByOne) {
  RawServer srv;
  std::promise<void> first_seen;
  srv.Handle([&](const RawRequest& req, Conn& c) {
    if (req.target == "/long") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      c.Write("data: short\n");
      c.Write(std::string(3000, 'x') + "\n");
      c.WaitGone(30s);
      c.CloseAfter();
      return;
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    c.Write("event: playground-x\r\ndata: {\"a\":1}\r\n");
    // The rest only after the client has seen the first lines: a client that
    // waits for more data before handing lines out would hang here.
    first_seen.get_future().wait_for(10s);
    c.Write("\r\n: comment\n");
    c.Write("last line without newline");
    c.CloseAfter();
  });

  std::vector<std::string> lines;
  Request r = Get(srv.URL() + "/sse");
  r.sink = Sink::Lines([&](std::string_view l) {
    lines.emplace_back(l);
    if (lines.size() == 2) first_seen.set_value();
  });
  Response resp = Do(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"event: playground-x", "data: {\"a\":1}", "",
                                             ": comment", "last line without newline"}));

  // An over-long line fails cleanly, after the lines before it.
  std::vector<std::string> got;
  Request l = Get(srv.URL() + "/long");
  l.sink = Sink::Lines([&](std::string_view s) { got.emplace_back(s); }, 1024);
  Catch<LineTooLongError>([&] { Do(l); });
  EXPECT_EQ(got, std::vector<std::string>{"data: short"});

  // A line of exactly the limit passes; "\r" before "\n" does not count.
  std::vector<std::string> exact;
  RawServer srv2;
  srv2.Handle([](const RawRequest&, Conn& c) {
    c.Reply(200, "OK", std::string(8, 'a') + "\r\n" + std::string(8, 'b'));
  });
  Request e = Get(srv2.URL());
  e.sink = Sink::Lines([&](std::string_view s) { exact.emplace_back(s); }, 8);
  Do(e);
  EXPECT_EQ(exact, (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
}

TEST(net_transfer, SinksAndErrorBodies) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target == "/missing") return c.Reply(404, "Not Found", "{\"error\":\"nope\"}");
    c.Reply(200, "OK", std::string(50000, 'd'));
  });

  // A writer gets a good body; an error body is kept in the reply instead.
  std::string written;
  Request w = Get(srv.URL() + "/file");
  w.sink = Sink::Writer([&](std::string_view s) { written.append(s); });
  Response ok = Do(w);
  EXPECT_EQ(written.size(), 50000u);
  EXPECT_TRUE(ok.body.empty());
  written.clear();
  w.url = srv.URL() + "/missing";
  Response nf = Do(w);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"nope\"}");
  EXPECT_TRUE(written.empty());

  // Size limits: fail, or truncate.
  Request big = Get(srv.URL() + "/file");
  big.sink = Sink::Whole(1000);
  Catch<BodyTooLargeError>([&] { Do(big); });
  big.sink = Sink::Whole(1000, true);
  Response cut = Do(big);
  EXPECT_EQ(cut.body.size(), 1000u);
  EXPECT_TRUE(cut.truncated);

  // A callback's own exception comes back unchanged.
  struct DiskFull : Error {
    DiskFull() : Error("write: no space left on device") {}
  };
  Request bad = Get(srv.URL() + "/file");
  bad.sink = Sink::Writer([](std::string_view) { throw DiskFull(); });
  Catch<DiskFull>([&] { Do(bad); });

  // Progress sees the whole download.
  int64_t last_dl = 0;
  Request prog = Get(srv.URL() + "/file");
  prog.progress = [&](int64_t dl, int64_t, int64_t, int64_t) { last_dl = dl; };
  Do(prog);
  EXPECT_EQ(last_dl, 50000);

  // The connection is still good for the next request after all of that.
  EXPECT_EQ(Do(Get(srv.URL() + "/file")).body.size(), 50000u);
}

TEST(net_transfer, StreamReadsPulledByTheCaller) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) {
    if (req.target == "/r") return c.Reply(302, "Found", "", {{"Location", "/s"}});
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    c.Write("one\r\ntwo\n");
    c.Write(std::string(100, 'x') + "\n");
    c.CloseAfter();
  });
  Request r = Get(srv.URL() + "/r");
  r.headers = {{"Accept", "text/event-stream"}};
  auto s = Open(r);
  EXPECT_EQ(s->response().status, 200);
  EXPECT_EQ(s->response().headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(s->response().effective_url, srv.URL() + "/s");
  std::string line;
  ASSERT_TRUE(s->ReadLine(&line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(s->ReadLine(&line));
  EXPECT_EQ(line, "two");
  EXPECT_THROW(s->ReadLine(&line, 50), LineTooLongError);
  s->Close();

  auto all = Open(Get(srv.URL() + "/s"));
  EXPECT_EQ(all->ReadAll(), "one\r\ntwo\n" + std::string(100, 'x') + "\n");
  char buf[8];
  EXPECT_EQ(all->Read(buf, sizeof buf), 0u);
}

TEST(net_transfer, StreamKeepsWhatArrivedBeforeAFailure) {
  // Head, body and reset in one burst: Open still returns, the body read
  // so far is delivered, and the failure comes with the read past it.
  RawServer srv;
  srv.Handle([](const RawRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\nsecond\n");
    c.Reset();
  });
  std::unique_ptr<Stream> s;
  for (int i = 0; i < 20; i++) {
    s = Open(Get(srv.URL()));
    EXPECT_EQ(s->response().status, 200);
    std::string line;
    ASSERT_TRUE(s->ReadLine(&line));
    EXPECT_EQ(line, "first");
    ASSERT_TRUE(s->ReadLine(&line));
    EXPECT_EQ(line, "second");
    Catch<TransportError>([&] { s->ReadLine(&line); });
  }
}

TEST(net_transfer, StreamHonoursCancel) {
  RawServer srv;
  srv.Handle([](const RawRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nfirst\n");
    c.WaitGone(30s);
    c.CloseAfter();
  });
  Context ctx = Context::Background().WithCancel();
  Request r = Get(srv.URL());
  r.ctx = ctx;
  auto s = Open(r);
  std::string line;
  ASSERT_TRUE(s->ReadLine(&line));
  EXPECT_EQ(line, "first");
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto e = Catch<TransportError>([&] { s->ReadLine(&line); });
  t.join();
  EXPECT_NE(errors::As<CanceledError>(e), nullptr);
}

TEST(net_transfer, EnvironmentProxyIsNeverUsedForLoopback) {
  RawServer proxy;
  proxy.Handle([](const RawRequest&, Conn& c) { c.Reply(200, "OK", "via proxy"); });
  RawServer direct;
  direct.Handle([](const RawRequest&, Conn& c) { c.Reply(200, "OK", "direct"); });
  setenv("http_proxy", proxy.URL().c_str(), 1);
  setenv("no_proxy", "example.invalid", 1);
  Response d = Do(Get(direct.URL() + "/x"));
  // A non-loopback name goes to the proxy (which answers itself; nothing
  // leaves the machine).
  Response p = Do(Get("http://media.test/x"));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_EQ(d.body, "direct");
  EXPECT_EQ(p.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://media.test/x");
}

TEST(net_transfer, ConcurrentRequestsFromManyThreads) {
  RawServer srv;
  srv.Handle([](const RawRequest& req, Conn& c) { c.Reply(200, "OK", req.target); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        if (Do(Get(srv.URL() + path)).body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace vux::net
