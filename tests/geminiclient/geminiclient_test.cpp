// The Gemini client against a local fake of the Gemini API, the base-URL
// rule and the reading of refusal details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "geminiclient/geminiclient.h"
#include "support/fake_server.h"

namespace gc = vux::geminiclient;
using vux::testsupport::FakeServer;
using vux::testsupport::Reply;

namespace {

// Copies the error into an exception_ptr, the form that ErrorReason and ErrorMetadata take.
std::exception_ptr Throwing(const gc::APIError& e) { return std::make_exception_ptr(e); }

TEST(geminiclient_BaseURL, AcceptedAndRefused) {
  const char* accepted[] = {
      "",
      "https://generativelanguage.example.com",
      "https://proxy.example.com/gemini/v1",
      "HTTPS://proxy.example.com",
      "http://localhost",
      "http://localhost:8080/path",
      "http://127.0.0.1:9000",
      "http://[::1]",
      "http://[::1]:8443/x",
  };
  for (const char* u : accepted) EXPECT_EQ(gc::ValidateBaseURL(u), nullptr) << u;

  const char* refused[] = {
      "http://example.com",           // http to another host
      "http://LOCALHOST:8080",        // host names compare exactly
      "ftp://localhost",              // other scheme
      "https://",                     // no host
      "https:///path",                // no host, a path
      "https://user@proxy.example.com",
      "https://user:pw@proxy.example.com",
      "https://proxy.example.com/?",  // empty query
      "https://proxy.example.com/?a=1",
      "https://proxy.example.com/#frag",
      "https:proxy.example.com",      // opaque
      "localhost:8080",               // no scheme
      "127.0.0.1:8080",
      "http://localhost:port",
  };
  // Kept for comparison by identity: two exception_ptr values are equal only if they refer to the
  // same exception object, so this checks for one shared error and not just for equal texts.
  std::exception_ptr first = gc::ValidateBaseURL(refused[0]);
  ASSERT_NE(first, nullptr);
  for (const char* u : refused) {
    std::exception_ptr e = gc::ValidateBaseURL(u);
    // Stops here on an accepted URL, because the checks below need an error to look at.
    ASSERT_NE(e, nullptr) << u;
    EXPECT_EQ(e, first) << "every refusal is the same value: " << u;
    EXPECT_TRUE(vux::errors::Is(e, gc::errInvalidBaseURL));
    // The text is fixed and does not repeat the URL, so a password in the user part never reaches
    // the message.
    EXPECT_EQ(vux::ErrorText(e),
              "gemini_base_url must be an absolute https:// URL (or http://localhost for development)");
  }
}

TEST(geminiclient_Errors, ReasonAndMetadataSkipOtherDetails) {
  // The details are read in order. "QUOTA" and the numeric reason 7 are passed over, and the third
  // entry is taken with its metadata.
  gc::APIError api = gc::APIErrorFromResponse(
      402, "402 Payment Required",
      R"({"error":{"code":402,"message":"no credits","status":"FAILED_PRECONDITION","details":[)"
      R"({"@type":"x","reason":"QUOTA"},{"reason":7},)"
      R"({"reason":"AI_CREDITS_EXHAUSTED","metadata":{"required_micros":2500000,"balance_micros":"999",)"
      R"("flag":true,"ratio":1.5}}]}})");
  EXPECT_EQ(api.Code, 402);
  EXPECT_EQ(api.Message, "no credits");
  // Wrapped: the chain is searched.
  std::exception_ptr wrapped = std::make_exception_ptr(vux::Wrap(Throwing(api), "Gemini API error"));
  EXPECT_EQ(gc::ErrorReason(wrapped), "AI_CREDITS_EXHAUSTED");
  auto md = gc::ErrorMetadata(wrapped);
  ASSERT_TRUE(md.has_value());
  // Values that are not strings are turned into text: the number 2500000, the flag true and the
  // ratio 1.5 all come back as strings.
  std::map<std::string, std::string> want{
      {"required_micros", "2500000"}, {"balance_micros", "999"}, {"flag", "true"}, {"ratio", "1.5"}};
  EXPECT_EQ(*md, want);

  // Not a Gemini error at all.
  std::exception_ptr plain = std::make_exception_ptr(vux::Error("boom"));
  // Both readers accept an unrelated error and answer with an empty string or no value; they do
  // not throw.
  EXPECT_EQ(gc::ErrorReason(plain), "");
  EXPECT_FALSE(gc::ErrorMetadata(plain).has_value());
}

TEST(geminiclient_Errors, MetadataOnlyFromTheChosenDetail) {
  // The first usable reason wins, here AI_RATE_LIMITED. It has no metadata, and the amounts of the
  // later entry must not be borrowed for it.
  gc::APIError api = gc::APIErrorFromResponse(
      429, "429 Too Many Requests",
      R"({"error":{"code":429,"message":"m","details":[{"reason":"AI_RATE_LIMITED"},)"
      R"({"reason":"AI_CREDITS_EXHAUSTED","metadata":{"required_micros":"1"}}]}})");
  EXPECT_EQ(gc::ErrorReason(Throwing(api)), "AI_RATE_LIMITED");
  EXPECT_FALSE(gc::ErrorMetadata(Throwing(api)).has_value());
  // An empty metadata object counts as no metadata, so a caller that gets a map can rely on at
  // least one entry.
  gc::APIError empty = gc::APIErrorFromResponse(
      429, "429", R"({"error":{"details":[{"reason":"AI_X","metadata":{}}]}})");
  EXPECT_FALSE(gc::ErrorMetadata(Throwing(empty)).has_value());
}

TEST(geminiclient_Errors, FromResponse) {
  // Without an error object in the body, the trimmed body becomes the message and the HTTP status
  // is kept; {"error":null} falls in this group. With an error object its fields take over: code
  // 404 replaces HTTP 400, and a missing code keeps the HTTP one, as with 403. A missing status
  // becomes empty and does not fall back to the HTTP status line.
  struct Case {
    int status;
    std::string statusText, body;
    int code;
    std::string message, wantStatus;
  } cases[] = {
      {429, "429 Too Many Requests", "  slow down \n", 429, "slow down", "429 Too Many Requests"},
      {500, "500 Internal Server Error", "", 500, "", "500 Internal Server Error"},
      {400, "400 Bad Request", R"({"error":null})", 400, R"({"error":null})", "400 Bad Request"},
      {403, "403 Forbidden", R"({"error":{"message":"denied","status":"PERMISSION_DENIED"}})", 403, "denied",
       "PERMISSION_DENIED"},
      {400, "400 Bad Request", R"({"error":{"code":404,"message":"gone"}})", 404, "gone", ""},
  };
  for (const auto& c : cases) {
    gc::APIError e = gc::APIErrorFromResponse(c.status, c.statusText, c.body);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.Status, c.wantStatus) << c.body;
    EXPECT_TRUE(e.Details.empty());
  }
}

TEST(geminiclient_URL, GenerateContentURLAndTokenReasons) {
  EXPECT_EQ(gc::GenerateContentURL("", "gemini-2.5-flash"),
            gc::PublicEndpoint + "/v1beta/models/gemini-2.5-flash:generateContent");
  // All trailing slashes are removed from the base, not just one, and its path /g is kept.
  EXPECT_EQ(gc::GenerateContentURL("https://p.example.com/g///", "m"),
            "https://p.example.com/g/v1beta/models/m:generateContent");
  EXPECT_TRUE(gc::IsTokenReason("AI_PROXY_TOKEN_STALE"));
  EXPECT_TRUE(gc::IsTokenReason("AI_PROXY_TOKEN_INVALID"));
  EXPECT_FALSE(gc::IsTokenReason("AI_CREDITS_EXHAUSTED"));
  EXPECT_FALSE(gc::IsTokenReason(""));
}

TEST(geminiclient_Client, NewRefusesABadBaseURLUnchanged) {
  try {
    gc::New(vux::Context::Background(), "k", "http://example.com");
    // FAIL() returns from the test and does not throw, so the catch below cannot mistake it for
    // the expected error.
    FAIL() << "no error";
  } catch (const vux::errors::SentinelError& e) {
    // The tag is compared by address, which ties the error to errInvalidBaseURL whatever its
    // wording.
    EXPECT_EQ(e.tag(), &gc::errInvalidBaseURL);
  }
}

TEST(geminiclient_Client, GenerateContentSendsKeyInHeaderOnly) {
  FakeServer fake;
  // The reply mixes two text parts with an image, so the test can tell whether each accessor picks
  // out only its own kind.
  fake.On("POST", "/v1beta/models/gemini-x:generateContent",
          Reply::JSON(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{"text":"lo"},)"
                           R"({"inlineData":{"mimeType":"image/png","data":"AAEC"}}]},"finishReason":"STOP"}],)"
                           R"("usageMetadata":{"totalTokenCount":5}})"));
  // The extra slash must not end up doubled in the request path, or the route above would not
  // match.
  auto cl = gc::New(vux::Context::Background(), "secret-key-1", fake.URL() + "/");
  gc::GenerateContentConfig cfg;
  cfg.ResponseMIMEType = "application/json";
  cfg.ResponseSchema = vux::json::Parse(R"({"type":"OBJECT"})");
  // The true flag is what makes the googleSearch entry appear in the request's tools.
  cfg.Tools.push_back(gc::Tool{true});
  cfg.Temperature = 0.5;
  // The three parts cover the three ways to send content: plain text, raw bytes and a reference to
  // a file. Their order matters, because the body is checked by index below.
  auto resp = cl->GenerateContent(vux::Context::Background(), "gemini-x",
                                  {gc::Content{"user", {gc::Part::FromText("hi"), gc::Part::FromBytes("\x01\x02", "image/png"),
                                                        gc::Part::FromURI("files/f1", "video/mp4")}}},
                                  cfg);
  // Text() joins "Hel" and "lo" with nothing between them and skips the image.
  EXPECT_EQ(resp.Text(), "Hello");
  ASSERT_EQ(resp.InlineData().size(), 1u);
  // The length is given because the data starts with a zero byte; built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(resp.InlineData()[0].Data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(resp.Candidates[0].FinishReason, "STOP");

  auto req = fake.Last();
  EXPECT_EQ(req.Header("x-goog-api-key"), "secret-key-1");
  // The target is where a key sent as a query parameter would show up.
  EXPECT_EQ(req.target.find("secret-key-1"), std::string::npos);
  auto body = vux::json::Parse(req.body);
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "hi");
  // Raw bytes travel as base64 with padding, so two bytes become four characters.
  EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["data"], "AQI=");
  EXPECT_EQ(body["contents"][0]["parts"][2]["fileData"]["fileUri"], "files/f1");
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(body["generationConfig"]["responseSchema"]["type"], "OBJECT");
  EXPECT_TRUE(body["tools"][0].contains("googleSearch"));
}

TEST(geminiclient_Client, RefusalBecomesAPIErrorWithDetails) {
  FakeServer fake;
  fake.On("POST", "/v1beta/models/m:generateContent",
          Reply::JSON(402, R"({"error":{"code":402,"message":"used up","status":"FAILED_PRECONDITION",)"
                           R"("details":[{"reason":"AI_CREDITS_EXHAUSTED"}]}})"));
  auto cl = gc::New(vux::Context::Background(), "k", fake.URL());
  try {
    cl->GenerateContent(vux::Context::Background(), "m", {gc::Content{"", {gc::Part::FromText("x")}}});
    FAIL() << "no error";
  } catch (const gc::APIError& e) {
    EXPECT_EQ(e.Code, 402);
    // ErrorReason takes an exception_ptr, and current_exception() supplies one for the error being
    // handled, with the details from the reply intact.
    EXPECT_EQ(gc::ErrorReason(std::current_exception()), "AI_CREDITS_EXHAUSTED");
  }
}

TEST(geminiclient_Client, OperationsAndFiles) {
  FakeServer fake;
  fake.On("POST", "/v1beta/models/veo:predictLongRunning", Reply::JSON(200, R"({"name":"models/veo/operations/op1"})"));
  // The replies are served in turn, so the first poll sees an unfinished operation and the second
  // a finished one.
  fake.On("GET", "/v1beta/models/veo/operations/op1",
          std::vector<Reply>{Reply::JSON(200, R"({"name":"models/veo/operations/op1","done":false})"),
                             Reply::JSON(200, R"({"name":"models/veo/operations/op1","done":true,)"
                                              R"("response":{"video":"files/v1"}})")});
  fake.On("POST", "/upload/v1beta/files",
          Reply::JSON(200, "{}").Header("X-Goog-Upload-URL", "/upload/v1beta/files?upload_id=u1"));
  fake.On("GET", "/v1beta/files/abc",
          Reply::JSON(200, R"({"name":"files/abc","mimeType":"video/mp4","sizeBytes":"3","state":"ACTIVE","uri":"u"})"));
  fake.On("DELETE", "/v1beta/files/abc", Reply::JSON(200, "{}"));
  fake.On("GET", "/v1beta/files/abc:download", Reply::Text(200, "bytes"));

  vux::Context ctx = vux::Context::Background();
  auto cl = gc::New(ctx, "key-9", fake.URL());
  gc::Operation op = cl->GenerateVideos(ctx, "veo", vux::json::Parse(R"({"instances":[{"prompt":"p"}]})"));
  EXPECT_EQ(op.Name, "models/veo/operations/op1");
  // This call uses up the "not done" reply. Another poll added before it would shift the results
  // of the checks that follow.
  EXPECT_FALSE(cl->GetOperation(ctx, op.Name).Done);
  gc::Operation done = cl->GetOperation(ctx, op.Name);
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.Response["video"], "files/v1");

  vux::base::TempDir dir;
  std::string path = dir.Join("clip.mp4");
  vux::base::WriteFile(path, "abc", 0600);
  // The finalize step answers on the same route with the file record.
  fake.On("POST", "/upload/v1beta/files",
          std::vector<Reply>{
              Reply::JSON(200, "{}").Header("X-Goog-Upload-URL", "/upload/v1beta/files?upload_id=u1"),
              Reply::JSON(200, R"({"file":{"name":"files/abc","mimeType":"video/mp4","state":"PROCESSING"}})")});
  // An upload takes two requests: "start" returns the upload address in a header, then the bytes
  // go to that address. The address here is only a path, so it has to be resolved against the
  // server. The call returns while the file is still PROCESSING; it does not wait for ACTIVE.
  gc::File f = cl->UploadFile(ctx, path, "video/mp4", "clip");
  EXPECT_EQ(f.Name, "files/abc");
  EXPECT_EQ(f.State, "PROCESSING");
  auto uploads = fake.RequestsTo("/upload/v1beta/files");
  // Both requests count for the same path although the second carries an upload_id query. The
  // check also guards the indexing below.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Header("X-Goog-Upload-Command"), "start");
  EXPECT_EQ(uploads[1].Header("X-Goog-Upload-Command"), "upload, finalize");
  EXPECT_EQ(uploads[1].body, "abc");
  // The upload address is on the same server as the base URL, so the key goes along with the
  // bytes.
  EXPECT_EQ(uploads[1].Header("x-goog-api-key"), "key-9");

  gc::File got = cl->GetFile(ctx, "files/abc");
  // The size arrives as the JSON string "3" and is read as a number.
  EXPECT_EQ(got.SizeBytes, 3);
  EXPECT_EQ(got.State, "ACTIVE");
  std::string data;
  // The body is handed over piece by piece, so the callback appends; assigning would keep only the
  // last piece.
  cl->Download(ctx, "files/abc", [&](std::string_view c) { data.append(c); });
  EXPECT_EQ(data, "bytes");
  cl->DeleteFile(ctx, "files/abc");
  EXPECT_EQ(fake.Last().method, "DELETE");
  // Covers each request made so far, including the one to the upload address, where a key in the
  // query would be easy to miss.
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.target.find("key-9"), std::string::npos);
}

TEST(geminiclient_Client, KeyNeverSentToAnotherOrigin) {
  // Two servers on different ports are two different origins, even on the same host.
  FakeServer gemini, other;
  other.On("GET", "/video.mp4", Reply::Text(200, "v"));
  other.On("POST", "/up", Reply::JSON(200, R"({"file":{"name":"files/z"}})"));
  // The upload address is absolute and points to the second server, so only the "start" request
  // goes to the first.
  gemini.On("POST", "/upload/v1beta/files", Reply::JSON(200, "{}").Header("X-Goog-Upload-URL", other.URL() + "/up"));
  vux::Context ctx = vux::Context::Background();
  auto cl = gc::New(ctx, "key-7", gemini.URL());
  std::string data;
  // A full URL is fetched as given and not joined to the base URL.
  cl->Download(ctx, other.URL() + "/video.mp4", [&](std::string_view c) { data.append(c); });
  EXPECT_EQ(data, "v");
  vux::base::TempDir dir;
  vux::base::WriteFile(dir.Join("a"), "x", 0600);
  // The name files/z comes only from the second server, which proves that the bytes really went
  // there.
  EXPECT_EQ(cl->UploadFile(ctx, dir.Join("a"), "text/plain").Name, "files/z");
  // A header that was not sent reads as an empty string. The loop covers the download and the
  // upload, which differ from the same-origin upload above, where the key is sent.
  for (const auto& r : other.Requests()) EXPECT_EQ(r.Header("x-goog-api-key"), "") << r.path;
}

}  // namespace
