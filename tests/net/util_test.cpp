// Pure helpers: headers, status texts, URLs, multipart.
#include <gtest/gtest.h>

#include "net/net.h"

namespace vux::net {
namespace {

// Names match without regard to case but keep the spelling they were added with. Get answers with
// the first value added, here a=1, while Values returns each match in insertion order.
TEST(net_headers, CaseInsensitiveMultiValuedAndOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("content-type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));

  // Set keeps the first position and drops the other values.
  h.Set("Set-Cookie", "c=3");
  // ASSERT rather than EXPECT, because the lines below index entries 0 and 1 and would read past
  // the end of a shorter list.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.All()[0].name, "Set-Cookie");
  EXPECT_EQ(h.All()[0].value, "c=3");
  EXPECT_EQ(h.All()[1].name, "content-type");

  h.Del("CONTENT-TYPE");
  EXPECT_EQ(h.size(), 1u);
  // Set on a name that isn't there yet appends it at the end.
  h.Set("X-New", "v");
  EXPECT_EQ(h.All().back().name, "X-New");
}

// The first letter and each letter after a hyphen become upper case and the rest lower case, so
// ETAG turns into Etag.
TEST(net_headers, CanonicalKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"x-goog-api-key", "X-Goog-Api-Key"},
      {"ETAG", "Etag"},
      {"x-vux-cli-version", "X-Vux-Cli-Version"},
      {"-leading", "-Leading"},
      {"has space", "has space"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// A code without an entry gives empty text rather than an error.
TEST(net_status_text, GoTable) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(StatusText(0), "");

  Response r;
  r.status = 404;
  r.reason = "Not Found";
  EXPECT_EQ(r.Status(), "404 Not Found");
  // With an empty reason Status() leaves out the separating space too, giving "599" and not "599
  // ".
  r.status = 599;
  r.reason = "";
  EXPECT_EQ(r.Status(), "599");
}

TEST(net_url, Parse) {
  // Parts come back without their delimiters (?, #, @) and still escaped: %20 stays %20 in the
  // path.
  URL u = ParseURL("https://user:pw@Example.COM:8443/a/b%20c?x=1&y=2#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.userinfo, "user:pw");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path, "/a/b%20c");
  EXPECT_EQ(u.query, "x=1&y=2");
  EXPECT_EQ(u.fragment, "frag");

  // The brackets are stripped from the host, and only the colon after them introduces the port. A
  // missing path stays empty and isn't turned into "/".
  URL v6 = ParseURL("http://[::1]:9000");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 9000);
  EXPECT_EQ(v6.path, "");

  // Port 0 means the URL named none; EffectivePort then falls back on the scheme, whose case
  // doesn't matter.
  URL plain = ParseURL("http://localhost");
  EXPECT_EQ(plain.port, 0);
  EXPECT_EQ(plain.EffectivePort(), 80);
  EXPECT_EQ(ParseURL("HTTPS://h/").EffectivePort(), 443);
  EXPECT_EQ(ParseURL("https://h/").path, "/");

  for (const char* bad : {"", "no scheme here", "http://", "http://a b/"}) {
    try {
      ParseURL(bad);
      ADD_FAILURE() << "parsed: " << bad;
    } catch (const Error& e) {
      // rfind with position 0 can match only at the very start, so this is a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind("parse URL: ", 0), 0u) << e.what();
    }
  }
}

TEST(net_url, Loopback) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},  {"LocalHost", true},   {"127.0.0.1", true},
      {"127.1.2.3", true},  {"::1", true},         {"[::1]", true},
      {"127.0.0.256", false}, {"127.0.0", false},  {"128.0.0.1", false},
      {"localhost.evil", false}, {"", false},      {"1.2.3.4", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

TEST(net_url, Resolve) {
  // A relative reference replaces the last path segment and drops the base's query: /a/b?q=1 with
  // "c" gives /a/c. A leading slash replaces the whole path, and a leading double slash keeps only
  // the scheme.
  EXPECT_EQ(ResolveURL("http://h:1/a/b?q=1", "c"), "http://h:1/a/c");
  EXPECT_EQ(ResolveURL("http://h:1/a/b", "/x?y=2"), "http://h:1/x?y=2");
  EXPECT_EQ(ResolveURL("http://h:1/a/b", "//other/p"), "http://other/p");
  EXPECT_EQ(ResolveURL("http://h:1/a/b", "https://z/"), "https://z/");
}

TEST(net_multipart, Layout) {
  // A fixed boundary makes the body predictable byte for byte. The quote in the file name must
  // come out escaped, or it would end the filename parameter early, and the empty content type
  // falls back to application/octet-stream.
  Multipart m("BOUND");
  m.AddField("name", "value");
  m.AddFile("file", "a\"b.txt", "", "DATA");
  EXPECT_EQ(m.ContentType(), "multipart/form-data; boundary=BOUND");
  EXPECT_EQ(m.Finish(),
            "--BOUND\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nDATA\r\n"
            "--BOUND--\r\n");
  // Without a given boundary each form makes its own, so two forms must differ.
  Multipart r1, r2;
  EXPECT_NE(r1.ContentType(), r2.ContentType());
}

}  // namespace
}  // namespace vux::net
