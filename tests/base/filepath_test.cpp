// Expected values come from Go's path/filepath on Linux.
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/osenv.h"

namespace vux::base::filepath {
namespace {

// Clean works on the text alone. In "abc/def/../../.." the first two ".." cancel def and abc, and
// the third has nothing left to cancel, so it stays. After a leading slash such a surplus ".." is
// dropped, as in "/../a", and an empty path becomes ".".
TEST(Filepath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/../c/", "a/c"},
      {"/../a", "/a"},
      {"../../a/..", "../.."},
      {"a/./b", "a/b"},
      {"/a/b/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"./a/../../b", "../b"},
      {"a/b/c/../../../x", "x"},
      {"/.", "/"},
      {"///a///", "/a"},
      {"a/..", "."},
      {"../a/../..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Filepath, Join) {
  // Joining nothing, or only empty parts, gives "" and not the "." that Clean would return.
  EXPECT_EQ(Join(std::initializer_list<std::string_view>{}), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  // A slash at the start of a later part does not restart the path: "a/" and "/b/" are put
  // together and then cleaned to "a/b".
  EXPECT_EQ(Join("a/", "/b/"), "a/b");
  EXPECT_EQ(Join("", "", "a", "", "b"), "a/b");
  EXPECT_EQ(Join("/a", "../../x"), "/x");
  EXPECT_EQ(Join("a", "..", ".."), "..");
  std::string s = "dir";
  EXPECT_EQ(Join(s, std::string("f.txt")), "dir/f.txt");
  EXPECT_EQ(JoinList({"", "x", "", "y/"}), "x/y");
}

// A trailing slash splits the functions: for "a/b/" Base drops it and gives "b", while Dir cuts
// after the last slash and gives "a/b". Ext looks only at the last element, so "a.b/c" has none,
// and the whole of ".hidden" counts as extension.
TEST(Filepath, BaseDirExt) {
  struct Case {
    const char *in, *base, *dir, *ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"a/b", "b", "a", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a", "a", "/", ""},
      {"a.tar.gz", "a.tar.gz", ".", ".gz"},
      {"a/.hidden", ".hidden", "a", ".hidden"},
      {"a.b/c", "c", "a.b", ""},
      {"dir/", "dir", "dir", ""},
      {".", ".", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  // The directory part keeps its slash, so the two parts together give back the input.
  EXPECT_EQ(Split("a/b/c.txt"), std::make_pair(std::string("a/b/"), std::string("c.txt")));
  EXPECT_EQ(Split("c.txt"), std::make_pair(std::string(""), std::string("c.txt")));
}

// Rel compares the cleaned paths as text. From "a/b/c" to "a/x" they share "a"; two steps up leave
// c and b, giving "../../x". It fails when only one path is rooted, and when the base climbs above
// the target's start, because the name of the directory to come back down into is not known.
TEST(Filepath, Rel) {
  struct Case {
    const char *base, *targ, *want, *err;
  } cases[] = {
      {"a/b", "a/b", ".", ""},
      {"a/b", "a/b/c/d", "c/d", ""},
      {"a/b/c", "a/x", "../../x", ""},
      {"/a", "/b/c", "../b/c", ""},
      {"/", "/a/b", "a/b", ""},
      {".", "a/b", "a/b", ""},
      {"a", "/a", "", "Rel: can't make /a relative to a"},
      {"/a", "a", "", "Rel: can't make a relative to /a"},
      {"../a", "b", "", "Rel: can't make b relative to ../a"},
      {"a", "../b", "../../b", ""},
      {"a/b/../c", "a/c/d", "d", ""},
      {"/a/b", "/", "../..", ""},
      {"..", ".", "", "Rel: can't make . relative to .."},
      {"a/..", "b", "b", ""},
  };
  for (const auto& c : cases) {
    // A non-empty error text marks a row that must throw; its wanted result is not used.
    if (*c.err) {
      try {
        Rel(c.base, c.targ);
        ADD_FAILURE() << c.base << " " << c.targ << " did not fail";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.err);
      }
    } else {
      EXPECT_EQ(Rel(c.base, c.targ), c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(Filepath, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // Marks a malformed pattern, which is reported apart from a plain mismatch; in these rows the
    // match result is false too.
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[^a][^a][^a]b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"[a-", "a", false, true},
      // A malformed chunk after the one that failed is still reported.
      {"a*[", "xyz", false, true},
      {"*", "", true, false},
      {"", "", true, false},
      {"", "a", false, false},
      {"a\\", "a", false, true},
      {"[\\", "a", false, true},
      {"[a\\", "a", false, true},
      {"*.mp4", "clip.mp4", true, false},
      {"*.mp4", "dir/clip.mp4", false, false},
      {"vux-*.json", "vux-123.json", true, false},
  };
  for (const auto& c : cases) {
    // Starts afresh for each row so that a malformed pattern cannot colour the next one.
    bool bad = false;
    EXPECT_EQ(MatchNoThrow(c.pattern, c.name, &bad), c.match) << c.pattern << " " << c.name;
    EXPECT_EQ(bad, c.bad) << c.pattern << " " << c.name;
    if (c.bad) {
      try {
        // The throwing form must agree with the flag, and its error must be recognisable by the
        // sentinel as well as by its text.
        Match(c.pattern, c.name);
        ADD_FAILURE() << c.pattern << " did not throw";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "syntax error in pattern");
        EXPECT_TRUE(errors::Is(std::current_exception(), kErrBadPattern));
      }
    }
  }
}

TEST(Filepath, GlobAndSymlinks) {
  TempDir td;
  const std::string d = td.path();
  // Written out of order, b before a, so the sorted results below do not merely repeat the order
  // of creation.
  for (const char* f : {"b.mp4", "a.mp4", "c.txt", "sub/x.mp4", "sub/y.mp4", "other/z.mp4"}) {
    MkdirAll(Dir(Join(d, f)), 0755);
    WriteFile(Join(d, f), "x", 0644);
  }
  EXPECT_EQ(Glob(d + "/*.mp4"), (std::vector<std::string>{d + "/a.mp4", d + "/b.mp4"}));
  // Each "*" stands for one path level, so the two files directly in d are not in this list.
  EXPECT_EQ(Glob(d + "/*/*.mp4"),
            (std::vector<std::string>{d + "/other/z.mp4", d + "/sub/x.mp4", d + "/sub/y.mp4"}));
  // A pattern without wildcards returns the path itself if it exists; a missing one gives an empty
  // list and no error, unlike the malformed pattern further down.
  EXPECT_EQ(Glob(d + "/c.txt"), std::vector<std::string>{d + "/c.txt"});
  EXPECT_TRUE(Glob(d + "/missing").empty());
  EXPECT_TRUE(Glob(d + "/nope/*.mp4").empty());
  EXPECT_THROW(Glob(d + "/["), Error);

  // link -> sub, sub/rel -> ../c.txt
  ASSERT_EQ(::symlink("sub", Join(d, "link").c_str()), 0);
  // A relative link target counts from the directory that holds the link, so "../c.txt" in sub
  // means c.txt in d.
  ASSERT_EQ(::symlink("../c.txt", Join(d, "sub/rel").c_str()), 0);
  std::string real = EvalSymlinks(d);  // the temp dir itself may lie behind a link
  EXPECT_EQ(EvalSymlinks(d + "/link/x.mp4"), real + "/sub/x.mp4");
  // Two links in a row: link leads to sub, and rel in there leads back up to c.txt.
  EXPECT_EQ(EvalSymlinks(d + "/link/rel"), real + "/c.txt");
  EXPECT_EQ(EvalSymlinks(d + "/link/../c.txt"), real + "/c.txt");
  try {
    EvalSymlinks(d + "/link/nope");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(IsNotExist(std::current_exception())) << e.what();
  }

  // The working directory belongs to the whole process, so it is saved here and put back below for
  // the tests that follow.
  std::string wd = Getwd();
  ASSERT_EQ(::chdir(d.c_str()), 0);
  // A relative path gives a relative result; the working directory is not put in front.
  EXPECT_EQ(EvalSymlinks("link/rel"), "c.txt");
  // Compared with Getwd() and not with d, because the two can differ when the temp directory lies
  // behind a link.
  EXPECT_EQ(Abs("x/../y"), Getwd() + "/y");
  ASSERT_EQ(::chdir(wd.c_str()), 0);
  // A rooted path is only cleaned, so the working directory has no bearing on it.
  EXPECT_EQ(Abs("/a/../b/"), "/b");
}

TEST(Filepath, SplitList) {
  // An empty list has no elements at all, whereas an empty entry between two colons is kept.
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_EQ(SplitList("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
}

}  // namespace
}  // namespace vux::base::filepath
