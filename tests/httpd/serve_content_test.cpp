/*
 * Checks how content is served under range and conditional headers, together with the content type
 * and date helpers. The fixture offers the same 26 letters twice, from a callback at /content and
 * from a real file below /file/, both with one fixed modification time, so the same expected
 * headers fit either route. Its requests pass through a real Server and Router on loopback. The
 * tests after the fixture's own call the helpers, or a handler with a recording writer, without a
 * socket.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>

#include "base/files.h"
#include "client_util.h"
#include "httpd/httpd.h"

namespace vux::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using testing::Response;

// No letter repeats, so a body shows which offsets were served: c is at offset 2 and z at offset
// 25.
const std::string kAlpha = "abcdefghijklmnopqrstuvwxyz";
// A fixed modification time with a fraction of a second, which the
// conditional checks must ignore.
const SysTime kModTime = std::chrono::system_clock::from_time_t(1700000000) + 250ms;
// The same instant as kModTime, in whole seconds, which is all an HTTP date can carry. If the 250
// ms were kept in the comparison, the content would look newer than this date and the 304 cases
// would answer 200.
const std::string kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Owns the directory, router and server for one test; SetUp fills the directory and registers the
// routes before it starts the server.
class HttpdServeContent : public ::testing::Test {
 protected:
  void SetUp() override {
    base::WriteFile(dir_.Join("alpha.txt"), kAlpha, 0644);
    base::WriteFile(dir_.Join("blob"), "\x89PNG\x0D\x0A\x1A\x0A rest of a png", 0644);
    // The first entry is the access time and the second the modification time. 250000 microseconds
    // equal the 250 ms of kModTime, so the file and the callback carry the same time.
    struct timeval tv[2] = {{1700000000, 250000}, {1700000000, 250000}};
    ::utimes(dir_.Join("alpha.txt").c_str(), tv);
    router_.Handle("", "/content", [](Request& req, ResponseWriter& w) {
      // The callback copies what is left from off, at most n bytes, and returns the count. It
      // needs off to be no larger than the content, because the subtraction is unsigned.
      w.ServeContent(req, "alpha.txt", kModTime, kAlpha.size(), [](uint64_t off, char* buf, size_t n) {
        size_t k = std::min<size_t>(n, kAlpha.size() - off);
        memcpy(buf, kAlpha.data() + off, k);
        return k;
      });
    });
    router_.Get("/file/{name}", [this](Request& req, ResponseWriter& w) {
      w.ServeFile(req, dir_.Join(req.PathValue("name")));
    });
    server_.Start();
  }
  // The method defaults to GET, but tests pass HEAD and POST through here as well.
  Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
               const std::string& method = "GET") {
    return Do(server_.Port(), method, target, h);
  }

  // The order of these members matters: server_ is built from router_, and it is destroyed first,
  // while the directory and router its handlers use still exist.
  base::TempDir dir_;
  Router router_;
  Server server_{router_.AsHandler()};
};

TEST_F(HttpdServeContent, RangesAndConditions) {
  // An empty content_range means the response must carry no Content-Range value. A suffix counts
  // from the end, so bytes=-3 starts at 26 - 3 = 23, and an end past the content is cut to 25.
  // Both 416 texts matter: one is for ranges that parse but miss the content, the other for ranges
  // that do not parse. The ranges 0-20 and 5-25 ask for 21 + 21 = 42 bytes, more than the 26 there
  // are, so the whole content is sent instead.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", {}, 200, kAlpha, ""},
      {"one range", {{"Range", "bytes=2-5"}}, 206, "cdef", "bytes 2-5/26"},
      {"open end", {{"Range", "bytes=20-"}}, 206, "uvwxyz", "bytes 20-25/26"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "xyz", "bytes 23-25/26"},
      {"end past size", {{"Range", "bytes=24-100"}}, 206, "yz", "bytes 24-25/26"},
      {"suffix longer than content", {{"Range", "bytes=-100"}}, 206, kAlpha, "bytes 0-25/26"},
      {"start past end", {{"Range", "bytes=26-"}}, 416, "invalid range: failed to overlap\n", "bytes */26"},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */26"},
      {"garbage", {{"Range", "bytes=x-y"}}, 416, "invalid range\n", "bytes */26"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */26"},
      {"wrong unit", {{"Range", "items=0-1"}}, 416, "invalid range\n", "bytes */26"},
      {"ranges summing past size", {{"Range", "bytes=0-20,5-25"}}, 200, kAlpha, ""},
      {"not modified", {{"If-Modified-Since", kModText}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, kAlpha, ""},
      {"bad date is ignored", {{"If-Modified-Since", "yesterday"}}, 200, kAlpha, ""},
      {"if-range matches", {{"Range", "bytes=0-1"}, {"If-Range", kModText}}, 206, "ab", "bytes 0-1/26"},
      {"if-range differs", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 22:13:20 GMT"}}, 200, kAlpha,
       ""},
      {"if-range etag without etag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, kAlpha, ""},
      {"unmodified since fails", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", ""},
      {"unmodified since holds", {{"If-Unmodified-Since", kModText}}, 200, kAlpha, ""},
  };
  for (const auto& c : cases) {
    auto res = Get("/content", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.header.Get("Content-Range"), c.content_range) << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.header.Get("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(res.header.Get("Last-Modified"), kModText) << c.name;
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      // For a 206 this is the length of the part, not of the whole content: "cdef" gives 4.
      EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
    }
    // A 304 has no body to describe, so it drops the type but keeps the modification time.
    if (c.status == 304) {
      EXPECT_EQ(res.header.Get("Content-Type"), "") << c.name;
      EXPECT_EQ(res.header.Get("Last-Modified"), kModText) << c.name;
    }
  }
}

TEST_F(HttpdServeContent, MultipleRangesAreMultipart) {
  // The two ranges ask for 2 + 2 = 4 bytes, fewer than 26, so they are honoured. The space after
  // the comma must be accepted.
  auto res = Get("/content", {{"Range", "bytes=0-1, 24-"}});
  ASSERT_EQ(res.status, 206);
  std::string ct = res.header.Get("Content-Type");
  // rfind with position 0 tests for a prefix only.
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The server picks the boundary, so it is taken from the header. The prefix checked above
  // guarantees that the first "=" is the one after "boundary".
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(res.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab\r\n--" +
                          b + "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz"
                              "\r\n--" +
                          b + "--\r\n");
  // The length has to include the part headers and boundaries, not just the four content bytes.
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
}

TEST_F(HttpdServeContent, HeadAndOtherMethods) {
  // HEAD reports the length the range would have, offsets 0 to 9 giving 10, without sending the
  // bytes.
  auto head = Get("/content", {{"Range", "bytes=0-9"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // A POST download honours ranges but never answers 304.
  auto post = Get("/content", {{"Range", "bytes=1-2"}, {"If-Modified-Since", kModText}}, "POST");
  EXPECT_EQ(post.status, 206);
  EXPECT_EQ(post.body, "bc");
}

TEST_F(HttpdServeContent, ServeFile) {
  auto whole = Get("/file/alpha.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kAlpha);
  EXPECT_EQ(whole.header.Get("Last-Modified"), kModText);
  EXPECT_EQ(Get("/file/alpha.txt", {{"If-Modified-Since", kModText}}).status, 304);
  EXPECT_EQ(Get("/file/alpha.txt", {{"Range", "bytes=25-"}}).body, "z");
  // No extension: the type is sniffed from the content.
  EXPECT_EQ(Get("/file/blob").header.Get("Content-Type"), "image/png");
  auto missing = Get("/file/nope.mp4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A directory answers 404 like a missing file.
  base::MkdirAll(dir_.Join("sub"), 0755);
  EXPECT_EQ(Get("/file/sub").status, 404);
  // Range over a curl download, as a video element would.
  auto r = testing::Curl({"-r", "3-6", "http://127.0.0.1:" + std::to_string(server_.Port()) + "/file/alpha.txt"});
  EXPECT_EQ(r.out, "defg");
}

TEST(HttpdContentTypes, ByExtensionAndBySniffing) {
  EXPECT_EQ(TypeByExtension(".MP4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  // An unknown extension gives an empty string, not a default type.
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  using namespace std::string_literals;
  // "<a href>" counts as HTML but "<ab>" does not, so a tag name must end where the known tag
  // ends. Literals with zero bytes carry the s suffix, since conversion from a plain literal would
  // stop at the first zero and lose the rest. The MP4 literal is split after \x18 because the f of
  // "ftyp" would otherwise be read as another hex digit.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<a href>", "text/html; charset=utf-8"},
      {"<ab>", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A...", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x04", "audio/mpeg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"PK\x03\x04", "application/zip"},
      {"\x01\x02\x03", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(HttpdDates, FormatAndParse) {
  // The fraction of a second is dropped when formatting.
  EXPECT_EQ(FormatHTTPDate(kModTime), kModText);
  auto want = std::chrono::system_clock::from_time_t(1700000000);
  // The three date forms HTTP accepts, all naming the same second; the two-digit year 23 is read
  // as 2023.
  for (const char* s : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // Impossible values such as 31 February or hour 25 are refused, not carried over into the next
  // month or day.
  for (const char* s : {"", "Tue, 14 Nov 2023 22:13:20 UTC", "Tue, 31 Feb 2023 22:13:20 GMT", "Tue, 14 Foo 2023 22:13:20 GMT",
                        "Tue, 14 Nov 2023 25:13:20 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(s).has_value()) << s;
  }
}

TEST(HttpdRecorder, HandlersCanBeTestedWithoutASocket) {
  auto req = Request::ForTest("GET", "/x?a=1", {}, "");
  auto w = ResponseWriter::ForTest();
  Router r;
  r.Get("/x", [](Request& q, ResponseWriter& rw) { rw.WriteJSON(201, "{\"a\":\"" + q.Query("a") + "\"}"); });
  r.ServeHTTP(*req, *w);
  // The recording is taken after ServeHTTP has returned, when the handler has written its whole
  // response.
  auto rec = w->Recording();
  EXPECT_EQ(rec.status, 201);
  EXPECT_EQ(rec.header.Get("Content-Type"), "application/json");
  // WriteJSON ends the body with a newline that the handler did not pass.
  EXPECT_EQ(rec.body, "{\"a\":\"1\"}\n");
}

}  // namespace
}  // namespace vux::httpd
