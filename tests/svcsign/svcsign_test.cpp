// The signed-call scheme: the signature itself, the receiving check in its
// order on a real loopback server, and the body and clock rules.
#include "svcsign/svcsign.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

namespace vux::svcsign {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Beyond the known digest, this pins that Verify compares the hex text exactly. Upper case names
// the same digest and is still refused, as are 63 or 65 characters. One trailing space in the
// message or one changed letter case in the key also breaks the match.
TEST(Sign, KnownAnswerAndStrictComparison) {
  // RFC 4231 test case 2.
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(Sign("what do ya want for nothing?", "Jefe"), want);
  EXPECT_TRUE(Verify(want, "what do ya want for nothing?", "Jefe"));
  std::string upper = want;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Verify(upper, "what do ya want for nothing?", "Jefe"));
  EXPECT_FALSE(Verify(want.substr(0, 63), "what do ya want for nothing?", "Jefe"));
  EXPECT_FALSE(Verify(want + "0", "what do ya want for nothing?", "Jefe"));
  EXPECT_FALSE(Verify(want, "what do ya want for nothing? ", "Jefe"));
  EXPECT_FALSE(Verify(want, "what do ya want for nothing?", "jefe"));
}

// CheckBody returns an empty optional when the body passes and otherwise the status and message to
// answer with. Malformed input gives 400 and a well-formed timestamp outside the window gives 401.
TEST(CheckBody, JSONAndTimestampRules) {
  // A fixed clock makes the window's edges exact: with 300 seconds of tolerance, 1799999700 and
  // 1800000300 pass, while 1799999699 and 1800000301 don't.
  const auto now = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::string body;
    int status;  // 0: passes
    std::string message;
  };
  // The key matches in any letter case, and the last duplicate counts: the leading 1 alone would
  // be far outside the window. 1800000000.0 and 1.8e9 equal the accepted number but aren't written
  // as integers, so they are invalid. 9223372036854775808 is one above the signed 64-bit maximum
  // and fails to parse, whereas the maximum and minimum themselves parse and fall outside the
  // window, which also tries the time arithmetic for overflow. An absent, null or zero timestamp,
  // or a null body, counts as missing.
  const std::vector<Case> cases = {
      {R"({"timestamp":1800000000})", 0, ""},
      {R"({"timestamp":1800000000,"other":[1,2,{"x":null}]})", 0, ""},
      {R"({"TimeStamp":1800000000})", 0, ""},
      {R"({"timestamp":1,"timestamp":1800000000})", 0, ""},
      {"not json", 400, "invalid JSON body"},
      {"[1,2]", 400, "invalid JSON body"},
      {R"("text")", 400, "invalid JSON body"},
      {R"({"timestamp":"1800000000"})", 400, "invalid JSON body"},
      {R"({"timestamp":1800000000.0})", 400, "invalid JSON body"},
      {R"({"timestamp":1.8e9})", 400, "invalid JSON body"},
      {R"({"timestamp":9223372036854775808})", 400, "invalid JSON body"},
      {R"({"timestamp":1800000000} x)", 400, "invalid JSON body"},
      {"{}", 400, "missing timestamp"},
      {"null", 400, "missing timestamp"},
      {R"({"timestamp":0})", 400, "missing timestamp"},
      {R"({"timestamp":null})", 400, "missing timestamp"},
      {R"({"timestamp":1799999700})", 0, ""},
      {R"({"timestamp":1800000300})", 0, ""},
      {R"({"timestamp":1799999699})", 401, "request timestamp outside tolerance"},
      {R"({"timestamp":1800000301})", 401, "request timestamp outside tolerance"},
      {R"({"timestamp":-9223372036854775808})", 401, "request timestamp outside tolerance"},
      {R"({"timestamp":9223372036854775807})", 401, "request timestamp outside tolerance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = CheckBody(c.body, now, kDefaultTolerance);
    if (c.status == 0) {
      // The streamed message is evaluated only when the check fails, which is when r holds a
      // value.
      EXPECT_FALSE(r.has_value()) << r->message;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference r.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->message, c.message);
    }
  }
}

// Both ends of the window are inclusive, and the comparison must not be rounded to seconds: 300 s
// and 1 ns cut down to whole seconds would be 300 and pass.
TEST(CheckBody, ToleranceEndsToTheNanosecond) {
  const auto base = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string body = R"({"timestamp":1800000000})";
  EXPECT_FALSE(CheckBody(body, base + 300s, kDefaultTolerance));
  EXPECT_TRUE(CheckBody(body, base + 300s + 1ns, kDefaultTolerance));
  EXPECT_FALSE(CheckBody(body, base - 300s, kDefaultTolerance));
  EXPECT_TRUE(CheckBody(body, base - 300s - 1ns, kDefaultTolerance));
}

// A loopback server whose one route is wrapped in the check.
class Receiving : public ::testing::Test {
 protected:
  // The port is known only once the server has started, so url is built last. The handler runs
  // only for requests that pass the check, which makes calls a count of accepted requests.
  void SetUp() override {
    Receiver r;
    r.secret = secret;
    r.max_body = 1024;
    server = std::make_unique<httpd::Server>(
        Require(r, [this](httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
          calls++;
          last = body;
          w.WriteJSON(200, R"({"ok":true})");
        }));
    server->Start();
    url = fmt::format("http://127.0.0.1:{}/route", server->Port());
  }
  // No value for sig sends no header, while an empty string sends an empty one, so a test can try
  // both. The header name is in capitals here and "vux-Signature" elsewhere, so the receiver has
  // to match it in any letter case.
  net::Response post(const std::string& body, std::optional<std::string> sig, std::string method = "POST") {
    net::Request req;
    req.method = method;
    req.url = url;
    if (sig) req.headers.Add("VUX-SIGNATURE", *sig);
    if (method != "GET") req.body = net::Body::String(body);
    req.sink = net::Sink::Whole();
    return net::Do(std::move(req));
  }
  // The job value holds characters that some JSON encoders escape. Encoding the body again on the
  // way could change its bytes and break the signature.
  std::string fresh() { return fmt::format(R"({{"timestamp":{},"job":"a<b>&c"}})", NowUnix()); }

  const std::string secret = "s3cret value";
  std::unique_ptr<httpd::Server> server;
  std::string url;
  std::atomic<int> calls{0};
  std::string last;
};

TEST_F(Receiving, StepsInOrderWithTheirAnswers) {
  const std::string good = fresh();
  const std::string goodSig = Sign(good, secret);
  std::string upper = goodSig;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // One byte over the fixture's max_body of 1024.
  const std::string big(1025, 'x');
  // 400 seconds is 100 beyond the window on either side. The future timestamp needs that margin,
  // since it comes closer to the window while the test runs.
  const std::string stale = fmt::format(R"({{"timestamp":{}}})", NowUnix() - 400);
  const std::string future = fmt::format(R"({{"timestamp":{}}})", NowUnix() + 400);
  // The same fields with other spacing. Sent with the signature of good, it must fail, because the
  // signature covers the bytes and not the parsed value.
  const std::string respaced = fmt::format(R"({{ "timestamp": {}, "job": "a<b>&c" }})", NowUnix());
  struct Case {
    std::string name, method, body;
    std::optional<std::string> sig;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The method is refused before anything else is looked at.
      {"get", "GET", "", std::nullopt, 405, "method not allowed"},
      {"put", "PUT", good, goodSig, 405, "method not allowed"},
      // Size is checked before the signature.
      {"too big", "POST", big, std::nullopt, 413, "request body too large"},
      {"missing", "POST", good, std::nullopt, 401, "missing vux-Signature header"},
      {"empty", "POST", good, std::string(), 401, "missing vux-Signature header"},
      {"wrong", "POST", good, Sign(good, "other"), 401, "invalid signature"},
      {"upper-case", "POST", good, upper, 401, "invalid signature"},
      {"re-spaced body", "POST", respaced, goodSig, 401, "invalid signature"},
      // An unsigned body is never parsed: garbage with a wrong signature is
      // a signature failure, not a JSON one.
      {"garbage unsigned", "POST", "{{{", Sign("x", secret), 401, "invalid signature"},
      {"garbage signed", "POST", "{{{", Sign("{{{", secret), 400, "invalid JSON body"},
      {"no timestamp", "POST", "{}", Sign("{}", secret), 400, "missing timestamp"},
      {"stale", "POST", stale, Sign(stale, secret), 401, "request timestamp outside tolerance"},
      {"future", "POST", future, Sign(future, secret), 401, "request timestamp outside tolerance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response resp = post(c.body, c.sig, c.method);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, fmt::format("{{\"success\":false,\"error\":\"{}\"}}\n", c.message));
  }
  // None of the refused requests may have reached the handler.
  EXPECT_EQ(calls, 0);

  // A good request reaches the handler with the exact bytes; the same body
  // again passes again (nothing is remembered).
  for (int i = 0; i < 2; i++) {
    net::Response resp = post(good, goodSig);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last, good);
}

TEST_F(Receiving, BodyAtTheLimitPasses) {
  std::string body = fmt::format(R"({{"timestamp":{},"pad":")", NowUnix());
  // Pads to exactly 1024 bytes, leaving 2 for the closing quote and brace. With a ten-digit
  // timestamp the start is 31 bytes, so 991 letters are added: 31 + 991 + 2 = 1024.
  body += std::string(1024 - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 1024u);
  EXPECT_EQ(post(body, Sign(body, secret)).status, 200);
  // Goes in before the closing quote, so the body is still valid JSON and is signed afresh. At
  // 1025 bytes, only its size can be the reason for the refusal.
  body.insert(body.size() - 2, "p");
  EXPECT_EQ(post(body, Sign(body, secret)).status, 413);
}

// Joins the two halves of the scheme: what SignRequest puts into the request must satisfy Require,
// and the handler must see the very bytes that were signed.
TEST_F(Receiving, SignedRequestFromTheSendingSide) {
  net::Request req;
  std::string body = fresh();
  SignRequest(req, url, body, secret);
  req.sink = net::Sink::Whole();
  net::Response resp = net::Do(std::move(req));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(last, body);
}

TEST(Refusals, ServiceChoosesItsOwnErrorBodyAndLimit) {
  Receiver r;
  r.secret = "k";
  r.max_body = 8;
  // Replaces the clock so that the constant timestamp used below stays within the window whenever
  // the test runs.
  r.now = [] { return SysClock::time_point(std::chrono::seconds(1'800'000'000)); };
  r.refuse = [](httpd::ResponseWriter& w, int status, std::string_view msg) {
    w.WriteJSON(status, fmt::format("{{\"e\":{}}}", json::QuoteString(msg)));
  };
  auto h = Require(r, [](httpd::Request&, httpd::ResponseWriter& w, const std::string&) { w.WriteText(200, "ok"); });
  // Calls the wrapped handler directly, with no server or socket. It holds h by reference, so
  // after h is assigned again below, run uses the new handler.
  auto run = [&](std::string body) {
    httpd::Headers hd;
    hd.Set("vux-Signature", Sign(body, "k"));
    auto req = httpd::Request::ForTest("POST", "/x", hd, body);
    auto w = httpd::ResponseWriter::ForTest();
    h(*req, *w);
    return w->Recording();
  };
  // Nine bytes against a limit of eight. The signature is right, so the size alone causes the
  // refusal, and the body shows that r.refuse wrote it.
  auto big = run("123456789");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"e\":\"request body too large\"}\n");
  // With the injected clock a fixed timestamp is current.
  std::string ok = R"({"timestamp":1800000000})";
  // The timestamp body is 24 bytes, too long for the first limit, so the handler is built again
  // with a larger one.
  r.max_body = 64;
  h = Require(r, [](httpd::Request&, httpd::ResponseWriter& w, const std::string&) { w.WriteText(200, "ok"); });
  EXPECT_EQ(run(ok).status, 200);
}

TEST(WriteJSON, EscapesMarkupAndEndsWithNewline) {
  auto w = httpd::ResponseWriter::ForTest();
  WriteErr(*w, 500, "a <b> & c");
  auto rec = w->Recording();
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body, "{\"success\":false,\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  auto w2 = httpd::ResponseWriter::ForTest();
  // With a third value set the body gains a "reason" member, which the WriteErr answer above
  // doesn't have.
  WriteJSON(*w2, 400, ErrorResponse{false, "x", "AI_SAFETY"});
  EXPECT_EQ(w2->Recording().body, "{\"success\":false,\"error\":\"x\",\"reason\":\"AI_SAFETY\"}\n");
}

}  // namespace
}  // namespace vux::svcsign
