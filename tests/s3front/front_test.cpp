// The verifying front of the test object store: what it lets through to the
// store behind it and what it refuses, with the production store's codes
// and messages.
#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/digest.h"
#include "net/net.h"
#include "support/fake_server.h"
#include "support/s3front.h"

namespace vux::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "front-key";
const std::string kSecret = "front-secret";

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The text of one element of an error document.
std::string element(const std::string& xml, const std::string& name) {
  size_t a = xml.find("<" + name + ">");
  size_t b = xml.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "";
  a += name.size() + 2;
  return xml.substr(a, b - a);
}

class Front : public ::testing::Test {
 protected:
  Front() : front(options()) {}
  S3Front::Options options() {
    S3Front::Options o;
    o.upstream = store.URL();
    o.accessKeyID = kKey;
    o.secretAccessKey = kSecret;
    return o;
  }

  // A PUT to path, signed as the client signs it; mutate changes the
  // request after signing.
  struct Put {
    std::string path = "/bucket/u1/reels/m1_reel.mp4";
    std::string body = "video bytes";
    std::string payloadHash;  // "" = the hash of body
    std::string contentType = "video/mp4";
    std::string keyID = kKey;
    std::string secret = kSecret;
    std::string region = "auto";
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
    std::function<void(net::Request&)> mutate;
  };

  net::Response send(const Put& p) {
    const std::string hash = p.payloadHash.empty() ? base::SHA256Hex(p.body) : p.payloadHash;
    const std::string date = amzDate(p.when);
    const std::string host = "127.0.0.1:" + std::to_string(net::ParseURL(front.url()).port);
    artifactsvc::SigV4Request sr;
    sr.method = "PUT";
    sr.canonicalURI = p.path;
    sr.headers = {{"host", host}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}, {"content-type", p.contentType}};
    sr.payloadHash = hash;
    net::Request req;
    req.method = "PUT";
    req.url = front.url() + p.path;
    req.path_as_is = true;
    req.headers.Add("Content-Type", p.contentType);
    req.headers.Add("x-amz-content-sha256", hash);
    req.headers.Add("x-amz-date", date);
    req.headers.Add("Authorization", artifactsvc::sigV4Authorization(sr, {p.keyID, p.secret, p.region, "s3"}, date));
    req.body = net::Body::String(p.body);
    req.sink = net::Sink::Whole();
    if (p.mutate) p.mutate(req);
    return net::Do(std::move(req));
  }

  FakeServer store;
  S3Front front;
};

TEST_F(Front, ACorrectRequestReachesTheStoreWithoutItsSignature) {
  store.OnPrefix("PUT", "/bucket/", Reply::Text(200, "").Header("ETag", "\"e1\""));
  net::Response r = send({});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("ETag"), "\"e1\"");
  ASSERT_EQ(store.Count(), 1u);
  RecordedRequest up = store.Last();
  EXPECT_EQ(up.target, "/bucket/u1/reels/m1_reel.mp4");
  EXPECT_EQ(up.body, "video bytes");
  EXPECT_EQ(up.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(up.Header("Authorization"), "");
  ASSERT_EQ(front.Requests().size(), 1u);
  EXPECT_EQ(front.Requests()[0].refusal, "");
  EXPECT_EQ(front.Requests()[0].bodySHA256, base::SHA256Hex("video bytes"));

  // Keys with escaped bytes, an empty body, and a payload sent unsigned as
  // the production store allows.
  for (const Put& p : {Put{"/bucket/u1/odd%20name%2B%26%25%C3%A9/x.bin", "v", "", "video/mp4"},
                       Put{"/bucket/empty", "", "", "text/plain"},
                       Put{"/bucket/unsigned", "anything", "UNSIGNED-PAYLOAD", "text/plain"}}) {
    net::Response ok = send(p);
    EXPECT_EQ(ok.status, 200) << p.path << "\n" << ok.body;
    EXPECT_EQ(store.Last().target, p.path);
  }
  EXPECT_TRUE(front.Refused().empty());
}

// The published example of the signing documentation, sent byte for byte:
// the front's own canonical request and signature agree with it.
TEST(FrontKnownAnswer, PublishedPutExamplePasses) {
  FakeServer store;
  store.OnPrefix("PUT", "/", Reply::Status(200));
  S3Front::Options o;
  o.upstream = store.URL();
  o.accessKeyID = "AKIAIOSFODNN7EXAMPLE";
  o.secretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  o.region = "us-east-1";
  std::tm tm{};
  tm.tm_year = 113;
  tm.tm_mon = 4;
  tm.tm_mday = 24;
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  o.now = [when] { return when + 1min; };
  S3Front front(o);
  auto put = [&](const std::string& signature) {
    net::Request req;
    req.method = "PUT";
    req.url = front.url() + "/test%24file.text";
    req.path_as_is = true;
    req.headers.Add("Host", "examplebucket.s3.amazonaws.com");
    req.headers.Add("Date", "Fri, 24 May 2013 00:00:00 GMT");
    req.headers.Add("x-amz-date", "20130524T000000Z");
    req.headers.Add("x-amz-storage-class", "REDUCED_REDUNDANCY");
    req.headers.Add("x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    req.headers.Add("Authorization",
                    "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                    "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,Signature=" +
                        signature);
    req.body = net::Body::String("Welcome to Amazon S3.");
    req.sink = net::Sink::Whole();
    return net::Do(std::move(req));
  };
  EXPECT_EQ(put("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd").status, 200);
  EXPECT_EQ(store.Count(), 1u);
  net::Response bad = put("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108be");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(element(bad.body, "Code"), "SignatureDoesNotMatch");
  EXPECT_EQ(store.Count(), 1u);
}

TEST_F(Front, RefusalsCarryTheStoresCodesAndNothingReachesTheStore) {
  store.OnPrefix("PUT", "/", Reply::Status(200));
  const std::string kSigMismatch =
      "The request signature we calculated does not match the signature you provided. Check your key and signing "
      "method.";
  struct Case {
    std::string name;
    Put put;
    int status;
    std::string code, message;
  };
  auto with = [](std::function<void(Put&)> f) {
    Put p;
    f(p);
    return p;
  };
  std::vector<Case> cases = {
      {"hash of other bytes than the body",
       with([](Put& p) { p.payloadHash = base::SHA256Hex(""); }),
       400,
       "XAmzContentSHA256Mismatch",
       "The provided 'x-amz-content-sha256' header does not match what was computed."},
      {"body changed after signing",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.body = net::Body::String("video bytez"); }; }),
       400,
       "XAmzContentSHA256Mismatch",
       "The provided 'x-amz-content-sha256' header does not match what was computed."},
      {"signed with another secret", with([](Put& p) { p.secret = "not-the-secret"; }), 403, "SignatureDoesNotMatch",
       kSigMismatch},
      {"a signed header changed",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.headers.Set("Content-Type", "text/html"); }; }),
       403,
       "SignatureDoesNotMatch",
       kSigMismatch},
      {"the key changed",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.url += "-other"; }; }),
       403,
       "SignatureDoesNotMatch",
       kSigMismatch},
      {"the hash header changed with the body",
       with([](Put& p) {
         p.mutate = [](net::Request& r) {
           r.body = net::Body::String("other");
           r.headers.Set("x-amz-content-sha256", base::SHA256Hex("other"));
         };
       }),
       403,
       "SignatureDoesNotMatch",
       kSigMismatch},
      {"an unsigned x-amz header",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.headers.Add("x-amz-meta-owner", "u2"); }; }),
       403,
       "AccessDenied",
       "There were headers present in the request which were not signed"},
      {"no authorization",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.headers.Del("Authorization"); }; }),
       403,
       "AccessDenied",
       "Access Denied"},
      {"an unknown access key", with([](Put& p) { p.keyID = "someone-else"; }), 403, "InvalidAccessKeyId",
       "The AWS Access Key Id you provided does not exist in our records."},
      {"another region", with([](Put& p) { p.region = "us-east-1"; }), 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; the region 'us-east-1' is wrong; expecting 'auto'"},
      {"a date 20 minutes old", with([](Put& p) { p.when -= 20min; }), 403, "RequestTimeTooSkewed",
       "The difference between the request time and the current time is too large."},
      {"no payload hash",
       with([](Put& p) { p.mutate = [](net::Request& r) { r.headers.Del("x-amz-content-sha256"); }; }),
       400,
       "InvalidRequest",
       "Missing required header for this request: x-amz-content-sha256"},
      {"a payload hash that is no hash", with([](Put& p) { p.payloadHash = "E3B0"; }), 400, "InvalidArgument",
       "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD, or a valid sha256 "
       "value."},
  };
  for (const Case& c : cases) {
    const size_t before = front.Requests().size();
    net::Response r = send(c.put);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml") << c.name;
    EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>", 0), 0u) << c.name;
    EXPECT_EQ(element(r.body, "Code"), c.code) << c.name;
    EXPECT_EQ(element(r.body, "Message"), c.message) << c.name;
    ASSERT_EQ(front.Requests().size(), before + 1) << c.name;
    EXPECT_EQ(front.Requests().back().refusal, c.code) << c.name;
  }
  EXPECT_EQ(store.Count(), 0u);

  // A mismatch names both hashes, as the production store does.
  net::Response r = send(with([](Put& p) { p.payloadHash = base::SHA256Hex(""); }));
  EXPECT_EQ(element(r.body, "ClientComputedContentSHA256"), base::SHA256Hex(""));
  EXPECT_EQ(element(r.body, "S3ComputedContentSHA256"), base::SHA256Hex("video bytes"));
}

}  // namespace
}  // namespace vux::testsupport
