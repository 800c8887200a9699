// The object store client: the signer against published known answers,
// puts of every body kind into a real S3-compatible server behind a front
// that checks signatures and payload hashes, read back byte for byte, keys
// sent as written, retries and the deadline against a scripted store.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include <re2/re2.h>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/fake_server.h"
#include "support/s3store.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

const SigV4Key kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sigOf(const std::string& auth) { return auth.substr(auth.find("Signature=") + 10); }

// The examples of the S3 Signature Version 4 documentation.
TEST(SigV4, PublishedKnownAnswers) {
  struct Case {
    std::string name;
    SigV4Request r;
    std::string want;
  };
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  std::vector<Case> cases = {
      {"GET object",
       {"GET", "/test.txt", "", {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}}, kEmptyHash},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        escapeKey("/test$file.text"),
        "",
        {{"Host", host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", base::SHA256Hex("Welcome to Amazon S3.")}},
        base::SHA256Hex("Welcome to Amazon S3.")},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", "lifecycle=", {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}}, kEmptyHash},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list",
       {"GET", "/", "max-keys=2&prefix=J", {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}}, kEmptyHash},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    std::string auth = sigV4Authorization(c.r, kExampleKey, date);
    EXPECT_EQ(sigOf(auth), c.want) << c.name;
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                         "SignedHeaders=",
                         0),
              0u);
  }
  EXPECT_EQ(escapeKey("u1/a b/../%x\xc3\xa9~.-_"), "u1/a%20b/../%25x%C3%A9~.-_");
}

using testsupport::S3Front;
using testsupport::S3Store;

R2Client clientFor(const std::string& endpoint) {
  R2Client::Options o;
  o.endpoint = endpoint;
  o.bucket = "media-bucket";
  o.accessKeyID = S3Store::kAccessKeyID;
  o.secretAccessKey = S3Store::kSecretAccessKey;
  o.minDelay = 10ms;
  o.maxDelay = 50ms;
  return R2Client(o);
}

// What the signature covers is what goes on the wire: the Host header as
// the HTTP client writes it (no port when it is the scheme's own) and the
// whole path, an endpoint's own path included, in the canonical encoding.
TEST(SigV4, SignsTheHostAndPathAsSent) {
  struct Case {
    std::string url, host, path;
  };
  const std::vector<Case> cases = {
      {"http://store.test:80/pfx/b/k.txt", "store.test", "/pfx/b/k.txt"},
      {"https://store.test:443/b/k", "store.test", "/b/k"},
      {"https://store.test/b/k", "store.test", "/b/k"},
      {"https://store.test:8443/b/k", "store.test:8443", "/b/k"},
      {"http://store.test:443/b/k", "store.test:443", "/b/k"},
      {"http://[::1]:9000/a/b/k", "[::1]:9000", "/a/b/k"},
      {"http://store.test/p%7Eq/b/a%20b", "store.test", "/p~q/b/a%20b"},
  };
  for (const Case& c : cases) {
    sentTarget t = sentTargetOf(c.url);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.canonicalURI, c.path) << c.url;
  }
}

TEST(ObjectStore, RealStoreReadsBackByteForByte) {
  S3Store store;
  R2Client c = clientFor(store.url());
  // Every byte value, from memory and streamed from a file.
  std::string bytes;
  for (int i = 0; i < 256 * 64; i++) bytes.push_back(static_cast<char>(i & 0xff));
  storedArtifact a = storeArtifact(c, "user_1", "sess-2", "notes.txt", "text/plain", bytes);
  EXPECT_EQ(a.SizeBytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(a.Filename, "notes.txt");
  EXPECT_EQ(a.MIMEType, "text/plain");
  std::string prefix = a.StoragePath.substr(std::string("user_1/playground/sess-2/").size(), 32);
  EXPECT_TRUE(RE2::FullMatch(prefix, "[0-9a-f]{32}")) << a.StoragePath;
  EXPECT_EQ(a.StoragePath, "user_1/playground/sess-2/" + prefix + "_notes.txt");
  EXPECT_EQ(a.MediaURL, "/api/playground/media/user_1/sess-2/" + prefix + "_notes.txt");
  EXPECT_EQ(store.get("/media-bucket/" + a.StoragePath), bytes);

  base::TempDir dir("vux-r2-*");
  std::string file = dir.Join("render.bin");
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 40; i++) f << bytes;
  }
  // A key with characters that need escaping reaches the store under
  // exactly that name.
  const std::string key = "u1/odd name+&%\xc3\xa9/render.bin";
  c.PutReader(Context::Background(), key, "video/mp4", net::Body::File(file));
  std::string back = store.get("/media-bucket/" + escapeKey(key));
  EXPECT_EQ(back.size(), bytes.size() * 40);
  EXPECT_EQ(base::SHA256Hex(back), base::SHA256File(file));
  int status = 0;
  store.get("/media-bucket/u1/odd%20name/render.bin", &status);
  EXPECT_EQ(status, 404);

  storedArtifact col = storeCollage(c, "user_1", "m1", "collage.mp4", "video/mp4", "mp4 bytes");
  EXPECT_EQ(col.StoragePath, "user_1/collages/m1_collage.mp4");
  EXPECT_EQ(col.MediaURL, "/api/images/original/user_1/collages/m1_collage.mp4");
  EXPECT_EQ(store.get("/media-bucket/user_1/collages/m1_collage.mp4"), "mp4 bytes");
  storedArtifact noID = storeCollage(c, "user_1", "", "collage.mp4", "video/mp4", "x");
  EXPECT_TRUE(RE2::FullMatch(noID.StoragePath, "user_1/collages/[0-9a-f]{32}_collage.mp4")) << noID.StoragePath;
  storedArtifact music = storePublicMusic(c, "music.mp3", "audio/mpeg", "mp3");
  EXPECT_TRUE(RE2::FullMatch(music.StoragePath, "public_music/[0-9a-f]{32}_music.mp3"));
  EXPECT_EQ(music.MediaURL, "/api/images/background-music/" + music.StoragePath.substr(13));
}

// Every body kind the client takes reaches a store that checks the payload
// hash against the bytes it received: the hash signed is the hash of exactly
// the bytes sent.
TEST(ObjectStore, EveryBodyKindIsSignedWithTheHashOfItsBytes) {
  S3Store store;
  R2Client c = clientFor(store.url());
  base::TempDir dir("vux-r2-*");
  std::string bytes;
  for (int i = 0; i < 300000; i++) bytes.push_back(static_cast<char>((i * 31) & 0xff));
  const std::string file = dir.Join("render.mp4");
  base::WriteFile(file, bytes, 0600);
  struct Case {
    std::string name;
    net::Body body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"string", net::Body::String("cover bytes"), "cover bytes"},
      {"empty string", net::Body::String(""), ""},
      {"no body", net::Body::None(), ""},
      {"whole file", net::Body::File(file), bytes},
      {"file part from the start", net::Body::FilePart(file, 0, 200000), bytes.substr(0, 200000)},
      {"file part inside", net::Body::FilePart(file, 4097, 70001), bytes.substr(4097, 70001)},
      {"empty file part", net::Body::FilePart(file, 10, 0), ""},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& k = cases[i];
    const std::string key = fmt::format("u1/reels/k{}_{}.bin", i, base::SHA256Hex(k.name).substr(0, 6));
    EXPECT_EQ(payloadSHA256(k.body), base::SHA256Hex(k.want)) << k.name;
    EXPECT_NO_THROW(c.PutReader(Context::Background(), key, "video/mp4", k.body)) << k.name;
    const S3Front::Seen seen = store.Front().Requests().back();
    EXPECT_EQ(seen.refusal, "") << k.name;
    EXPECT_EQ(seen.headers.Get("x-amz-content-sha256"), base::SHA256Hex(k.want)) << k.name;
    EXPECT_EQ(seen.bodySHA256, base::SHA256Hex(k.want)) << k.name;
    int status = 0;
    const std::string back = store.object(key, &status);
    EXPECT_EQ(back.size(), k.want.size()) << k.name;
    EXPECT_EQ(base::SHA256Hex(back), base::SHA256Hex(k.want)) << k.name;
    EXPECT_EQ(status, 200) << k.name;
  }
  EXPECT_TRUE(store.Front().Refused().empty());

  // A reader can be neither hashed ahead nor replayed: refused before any
  // byte is sent.
  const size_t before = store.Front().Requests().size();
  try {
    c.PutReader(Context::Background(), "u1/reels/stream.bin", "video/mp4",
                net::Body::Reader([](char*, size_t) { return size_t(0); }, 0));
    ADD_FAILURE() << "a reader body was sent";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "R2 PutObject u1/reels/stream.bin: a streamed body cannot be stored; pass the bytes or a file");
  }
  // A part beyond the end of its file is refused before sending too.
  try {
    c.PutReader(Context::Background(), "u1/reels/short.bin", "video/mp4",
                net::Body::FilePart(file, 1, static_cast<int64_t>(bytes.size())));
    ADD_FAILURE() << "a part past the end was sent";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("R2 PutObject u1/reels/short.bin: read {}: file ends before byte {}",
                                                 file, bytes.size() + 1));
  }
  EXPECT_EQ(store.Front().Requests().size(), before);
}

TEST(ObjectStore, IdsInKeysFollowTheIdRule) {
  struct Case {
    std::string user, session, want;
  };
  for (const Case& c : std::vector<Case>{{"u.1", "s", "user_id contains invalid characters"},
                                         {"u.1", "", "user_id and session_id are required"},
                                         {"", "s", "user_id and session_id are required"},
                                         {"u1", "../x", "session_id contains invalid characters"},
                                         {"u/1", "s", "user_id contains invalid characters"},
                                         {"A-z_9", "s\n", "session_id contains invalid characters"}}) {
    try {
      validateIDs(c.user, c.session);
      ADD_FAILURE() << c.user << "/" << c.session;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  EXPECT_NO_THROW(validateIDs("A-z_9", "0"));
  R2Client c = clientFor("http://127.0.0.1:1");
  EXPECT_THROW(storeCollage(c, "u1", "../m", "collage.mp4", "video/mp4", "x"), Error);
  EXPECT_THROW(storeArtifact(c, "u1", "s/../t", "a.txt", "text/plain", "x"), Error);
}

class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogger([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      logs += l + "\n";
    });
  }
  void TearDown() override { setLogger(nullptr); }
  std::string Logs() {
    std::lock_guard<std::mutex> lk(mu);
    return logs;
  }
  std::mutex mu;
  std::string logs;
};

TEST_F(Logged, RetriesTransportFaultsAndServerErrorsThenSucceeds) {
  FakeServer fake;
  fake.On("PUT", "/media-bucket/k1", {Reply::Reset(), Reply::Status(503), Reply::Status(200)});
  R2Client c = clientFor(fake.URL());
  c.PutObject("k1", "text/plain", "hello");
  ASSERT_EQ(fake.Count("/media-bucket/k1"), 3u);
  auto reqs = fake.RequestsTo("/media-bucket/k1");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(r.Header("x-amz-content-sha256"), base::SHA256Hex("hello"));
    EXPECT_TRUE(RE2::PartialMatch(r.Header("Authorization"),
                                  R"(^AWS4-HMAC-SHA256 Credential=S3RVER/\d{8}/auto/s3/aws4_request, )"));
  }
  EXPECT_NE(Logs().find("[r2] PutObject k1 finished after 3 attempts (success=true)"), std::string::npos) << Logs();

  // Keys are sent as written: escaped, dot segments kept.
  fake.On("PUT", "/media-bucket/u1/a b/../k.bin", Reply::Status(200));
  c.PutObject("u1/a b/../k.bin", "video/mp4", "v");
  EXPECT_EQ(fake.Last().target, "/media-bucket/u1/a%20b/../k.bin");

  // A refusal is not repeated; one attempt logs nothing.
  fake.On("PUT", "/media-bucket/k2", Reply::Text(403, "<Error>AccessDenied</Error>"));
  try {
    c.PutObject("k2", "text/plain", "x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("R2 PutObject k2: status code: 403", 0), 0u) << e.what();
  }
  EXPECT_EQ(fake.Count("/media-bucket/k2"), 1u);
  EXPECT_EQ(Logs().find("PutObject k2"), std::string::npos);

  // Four attempts at most.
  fake.On("PUT", "/media-bucket/k3", Reply::Status(500));
  EXPECT_THROW(c.PutObject("k3", "text/plain", "x"), Error);
  EXPECT_EQ(fake.Count("/media-bucket/k3"), 4u);
  EXPECT_NE(Logs().find("[r2] PutObject k3 finished after 4 attempts (success=false)"), std::string::npos);
}

TEST_F(Logged, DeadlineDuringBackOffStopsRetrying) {
  FakeServer fake;
  fake.On("PUT", "/media-bucket/slow", Reply::Status(500));
  R2Client::Options o = clientFor(fake.URL()).options();
  o.deadline = 300ms;
  o.minDelay = 1000ms;
  o.maxDelay = 1000ms;
  R2Client c(o);
  auto start = std::chrono::steady_clock::now();
  try {
    c.PutObject("slow", "text/plain", "x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "R2 PutObject slow: context deadline exceeded");
    EXPECT_TRUE(errors::As<DeadlineExceededError>(std::current_exception()) != nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(fake.Count("/media-bucket/slow"), 1u);
}

TEST(ObjectStore, SettingsFromTheEnvironment) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
    Env(const char* n, const std::string& v) : name(n), old(base::LookupEnv(n)) { ::setenv(n, v.c_str(), 1); }
    ~Env() {
      if (old) ::setenv(name, old->c_str(), 1);
      else ::unsetenv(name);
    }
  };
  Env a("R2_ACCOUNT_ID", "acct"), b("R2_ACCESS_KEY_ID", "k"), s("R2_SECRET_ACCESS_KEY", "s"),
      bk("R2_BUCKET_NAME", "bk");
  {
    Env e("R2_ENDPOINT", "   ");
    EXPECT_EQ(NewR2Client()->options().endpoint, "https://acct.r2.cloudflarestorage.com");
  }
  {
    Env e("R2_ENDPOINT", " http://127.0.0.1:9000/ ");
    EXPECT_EQ(NewR2Client()->objectURL("a b"), "http://127.0.0.1:9000/bk/a%20b");
  }
  Env empty("R2_BUCKET_NAME", "");
  try {
    NewR2Client();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "R2_ACCOUNT_ID, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET_NAME must all be set");
  }
}

}  // namespace
}  // namespace vux::artifactsvc
