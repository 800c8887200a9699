// Expected values come from Go's net/url.
#include "base/urlesc.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace vux::base::url {
namespace {

// Each input is escaped both ways and must come back through the matching unescaper.
TEST(URL, Escape) {
  struct Case {
    // std::string can hold the NUL byte of the last case, which is built with an explicit length
    // because a plain literal would end there.
    std::string in, path, query;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"a+b&c=d", "a+b&c=d", "a%2Bb%26c%3Dd"},
      {"$&+,:;=@", "$&+%2C:%3B=@", "%24%26%2B%2C%3A%3B%3D%40"},
      {"~-_.", "~-_.", "~-_."},
      {"é", "%C3%A9", "%C3%A9"},
      {"100%", "100%25", "100%25"},
      {"a#b", "a%23b", "a%23b"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(QueryUnescape(c.query), c.in);
    EXPECT_EQ(PathUnescape(c.path), c.in);
  }
}

TEST(URL, Unescape) {
  EXPECT_EQ(QueryUnescape("a+b"), "a b");
  EXPECT_EQ(PathUnescape("a+b"), "a+b");
  // Unescaping yields raw bytes and does not require them to be valid UTF-8.
  EXPECT_EQ(QueryUnescape("%e9x"), "\xe9x");
  struct Bad {
    const char *in, *err;
  } bad[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"%4", "invalid URL escape \"%4\""},
      {"abc%", "invalid URL escape \"%\""},
  };
  // The message quotes at most three characters starting at the percent sign, so "abc%" reports
  // only "%".
  for (const auto& b : bad) {
    try {
      QueryUnescape(b.in);
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining inputs.
      ADD_FAILURE() << b.in;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), b.err);
    }
  }
}

TEST(URL, ValuesEncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("z", "1");
  v.Add("a", "x y");
  v.Add("a", "&");
  v.Add("m", "");
  v.Add("é", "ü");
  // Keys sort by their raw bytes, before escaping: é starts with 0xC3 and follows z, whereas "%C3"
  // would have sorted first.
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&m=&z=1&%C3%A9=%C3%BC");
  EXPECT_EQ(Values().Encode(), "");

  Values p = ParseQuery("a=x+y&a=%26&m=&z=1&%C3%A9=%C3%BC");
  EXPECT_EQ(p.Encode(), v.Encode());
  EXPECT_EQ(p.Get("a"), "x y");
  EXPECT_THROW(ParseQuery("a=%zz&b=1"), Error);
  // A semicolon is rejected, not taken as a separator.
  EXPECT_THROW(ParseQuery("a=1;b=2"), Error);
}

}  // namespace
}  // namespace vux::base::url
