// If-Match and If-None-Match lists against the reply's entity tag.
#include <gtest/gtest.h>

#include <cstring>

#include "client_util.h"
#include "httpd/httpd.h"

namespace vux::httpd {
namespace {

using testing::Do;

const std::string kBody = "0123456789";

TEST(HttpdETagConditions, ListsOfTags) {
  Router r;
  // The path picks the form of the tag, weak or strong, with the same value "v1". The empty method
  // lets the POST case reach this handler as well.
  r.Handle("", "/tag/{kind}", [](Request& req, ResponseWriter& w) {
    w.Header().Set("Etag", req.PathValue("kind") == "weak" ? "W/\"v1\"" : "\"v1\"");
    w.ServeContent(req, "x.txt", SysTime{}, kBody.size(), [](uint64_t off, char* buf, size_t n) {
      // Copies no more than what is left after off, so a read near the end returns a short count.
      size_t k = std::min<size_t>(n, kBody.size() - off);
      memcpy(buf, kBody.data() + off, k);
      return k;
    });
  });
  Server s(r.AsHandler());
  s.Start();

  // Each row sends one conditional header. If-Match compares strongly, so a weak tag on either
  // side gives 412, while If-None-Match ignores the weak mark. A matching If-None-Match gives 304
  // on GET but 412 on POST. Parsing stops at the first malformed element: in `bogus, "v1"` the
  // valid tag is never reached, which means 412 for If-Match and 200 for If-None-Match.
  struct Case {
    std::string name, method, path, header, value;
    int status;
  } cases[] = {
      {"if-match the tag", "GET", "/tag/strong", "If-Match", "\"v1\"", 200},
      {"if-match later in a list", "GET", "/tag/strong", "If-Match", "\"a\", \"b\",\"v1\"", 200},
      {"if-match empty elements skipped", "GET", "/tag/strong", "If-Match", " , ,\t\"v1\" ", 200},
      {"if-match star", "GET", "/tag/strong", "If-Match", "*", 200},
      {"if-match no tag matches", "GET", "/tag/strong", "If-Match", "\"a\", \"b\"", 412},
      {"if-match stops at a non-tag", "GET", "/tag/strong", "If-Match", "bogus, \"v1\"", 412},
      {"if-match weak tags never match", "GET", "/tag/weak", "If-Match", "W/\"v1\"", 412},
      {"if-match weak form of a strong tag", "GET", "/tag/strong", "If-Match", "W/\"v1\"", 412},
      {"if-none-match the tag", "GET", "/tag/strong", "If-None-Match", "\"v1\"", 304},
      {"if-none-match weak comparison", "GET", "/tag/strong", "If-None-Match", "W/\"v1\"", 304},
      {"if-none-match weak reply tag", "GET", "/tag/weak", "If-None-Match", "\"v1\"", 304},
      {"if-none-match later in a list", "GET", "/tag/strong", "If-None-Match", "\"a\",, W/\"v1\"", 304},
      {"if-none-match star", "GET", "/tag/strong", "If-None-Match", "*", 304},
      {"if-none-match no tag matches", "GET", "/tag/strong", "If-None-Match", "\"a\", \"b\"", 200},
      {"if-none-match stops at a non-tag", "GET", "/tag/strong", "If-None-Match", "bogus, \"v1\"", 200},
      {"if-none-match unterminated tag", "GET", "/tag/strong", "If-None-Match", "\"v1", 200},
      {"if-none-match match on POST", "POST", "/tag/strong", "If-None-Match", "\"v1\"", 412},
  };
  for (const auto& c : cases) {
    // Every case uses a fresh connection, so no row depends on the one before it.
    auto res = Do(s.Port(), c.method, c.path, {{c.header, c.value}});
    EXPECT_EQ(res.status, c.status) << c.name;
    // Only a 200 carries the content; 304 and 412 must both arrive with an empty body.
    EXPECT_EQ(res.body, c.status == 200 ? kBody : "") << c.name;
  }
}

}  // namespace
}  // namespace vux::httpd
