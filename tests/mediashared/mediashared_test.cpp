// The shared functions of the media and album commands, in-process: album
// references (client), an upload's album, globs and filters, path expansion
// and directory walks (upload), share specs, public links and reply texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "cmd/cmd.h"
#include "cmd/library.h"
#include "cmd/media.h"
#include "support/errors.h"
#include "support/fake_platform.h"
#include "upload/upload.h"

namespace vux::cmd {
namespace {

using testsupport::FakePlatform;
using json::Value;

using testsupport::ErrorOf;

// ------------------------------------------------------------------ albums

struct Albums : ::testing::Test {
  FakePlatform p;
  // Members initialise in declaration order, so the fake platform has to stand above the client
  // that takes its URL.
  client::Client c{p.URL(), FakePlatform::kPAT};
  size_t Listings() { return p.RequestsTo("GET", "/api/albums/").size(); }
};

// a1 and a2 differ only in letter case, so "TRIP" fits both and list order decides. a3 is stored
// with leading blanks and asked for with a trailing one: both sides are trimmed before the
// comparison.
TEST_F(Albums, ResolveByIdAllOrName) {
  p.AddAlbum(json::Parse(R"({"id":"a1","name":"Trip"})"));
  p.AddAlbum(json::Parse(R"({"id":"a2","name":"trip"})"));
  p.AddAlbum(json::Parse(R"({"id":"a3","name":"   Beach day"})"));
  p.AddAlbum(json::Parse(R"({"id":"a4","name":"Straße"})"));
  EXPECT_EQ(client::resolveAlbumID(c, "  "), "");
  EXPECT_EQ(client::resolveAlbumID(c, " ALL "), "all");
  // Text shaped like a UUID is taken as an id without a lookup. Blanks are trimmed but its
  // capitals stay, while " ALL " comes back in lower case.
  EXPECT_EQ(client::resolveAlbumID(c, " 0F8FAD5B-D9CB-469F-A165-70867728950E "), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(Listings(), 0u) << "ids and all need no request";
  EXPECT_EQ(client::resolveAlbumID(c, "TRIP"), "a1") << "the first listed wins";
  EXPECT_EQ(client::resolveAlbumID(c, "beach day "), "a3");
  EXPECT_EQ(ErrorOf([&] { client::resolveAlbumID(c, "nope"); }),
            "no album named \"nope\" (case-insensitive). Run 'vux albums list' to see your albums, or pass "
            "--new-album \"nope\" to create one on upload");
  // Folding one character to one character cannot turn "ß" into "SS", so a4 does not match. The 14
  // characters compared are exactly "no album named".
  EXPECT_EQ(ErrorOf([&] { client::resolveAlbumID(c, "STRASSE"); }).substr(0, 14), "no album named")
      << "simple folding, no full case mapping";
}

TEST_F(Albums, ResolveOrCreate) {
  p.AddAlbum(json::Parse(R"({"id":"a1","name":"Trip"})"));
  EXPECT_EQ(upload::resolveOrCreateAlbum(c, " trip "), "a1");
  EXPECT_EQ(upload::resolveOrCreateAlbum(c, "all"), "all");
  EXPECT_EQ(upload::resolveOrCreateAlbum(c, "0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // This has to be checked before the next call, which does create an album; the three references
  // above must not.
  EXPECT_TRUE(p.RequestsTo("POST", "/api/albums/").empty());
  std::string id = upload::resolveOrCreateAlbum(c, " New one ");
  ASSERT_TRUE(p.Album(id));
  EXPECT_EQ(p.RequestsTo("POST", "/api/albums/").at(0).body, R"({"name":"New one"})");
  EXPECT_EQ(ErrorOf([&] { upload::resolveOrCreateAlbum(c, " "); }), "album name cannot be empty");

  // The listing now answers 500. Were that taken for an empty list, "Other" would be created and
  // might duplicate an existing album. The one POST counted below belongs to "New one".
  p.Server().On("GET", "/api/albums/", testsupport::Reply::JSON(500, R"({"error":"db down"})"));
  EXPECT_EQ(ErrorOf([&] { upload::resolveOrCreateAlbum(c, "Other"); }),
            "list albums to resolve --album=\"Other\": HTTP 500 db down");
  EXPECT_EQ(p.RequestsTo("POST", "/api/albums/").size(), 1u) << "a failed listing creates nothing";
}

TEST_F(Albums, NeedsAlbumErrorListsTen) {
  EXPECT_EQ(upload::needsAlbumError(c).message(),
            "uploads require --album <id|name> or --new-album <name>. Run 'vux albums create --name \"...\"' to make "
            "one");
  // Twelve albums exceed the ten that the message lists, so the tail has to say 12 - 10 = 2 more.
  for (int i = 1; i <= 12; i++) {
    p.AddAlbum(json::Parse(R"({"id":"id)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) + R"("})"));
  }
  std::string want = "uploads require --album <id|name> or --new-album <name>.\nYour albums:\n";
  for (int i = 1; i <= 10; i++) want += "  id" + std::to_string(i) + "  n" + std::to_string(i) + "\n";
  want += "  ... 2 more (run 'vux albums list' to see all)\n";
  EXPECT_EQ(upload::needsAlbumError(c).message(), want);
}

// ------------------------------------------------------------------ globs and paths

TEST(Globs, SplitAndMatch) {
  EXPECT_EQ(upload::splitGlobs(""), std::vector<std::string>{});
  // Items are trimmed and blank ones dropped, so stray commas add no empty pattern.
  EXPECT_EQ(upload::splitGlobs(" *.jpg , ,*.png,"), (std::vector<std::string>{"*.jpg", "*.png"}));
  EXPECT_EQ(ErrorOf([] { upload::splitGlobs("*.jpg,["); }), "invalid glob \"[\": syntax error in pattern");

  // An empty include list restricts nothing; otherwise one matching pattern is enough, as "a.*"
  // shows beside "*.png". Matching respects letter case.
  struct Case {
    const char* name;
    std::vector<std::string> include, exclude;
    bool pass;
  } cases[] = {
      {"a.jpg", {}, {}, true},
      {"a.jpg", {"*.png"}, {}, false},
      {"a.jpg", {"*.png", "a.*"}, {}, true},
      {"a.JPG", {"*.jpg"}, {}, false},
      {"a.jpg", {"*.jpg"}, {"a*"}, false},  // exclusion wins
      {"b.jpg", {"*.jpg"}, {"a*"}, true},
  };
  for (const auto& tc : cases) EXPECT_EQ(upload::matchFilters(tc.name, tc.include, tc.exclude), tc.pass) << tc.name;
}

// The tree the path tests walk, rebuilt for each test by SetUp. Beside plain files it has hidden
// names at two depths, links to a file and to a directory, and a named pipe.
struct Tree : ::testing::Test {
  base::TempDir dir{"vux-paths-*"};
  std::string P(const std::string& rel) { return dir.Join(rel); }
  void File(const std::string& rel) {
    base::MkdirAll(base::filepath::Dir(P(rel)), 0755);
    base::WriteFile(P(rel), "x", 0644);
  }
  void SetUp() override {
    File("photo.jpg");
    File("notes.txt");
    File(".hidden.jpg");
    File("sub/b.jpg");
    File("sub/a.png");
    File("sub/deeper/c.jpg");
    File(".secret/d.jpg");
    File("sub/.e.jpg");
    ASSERT_EQ(::symlink(P("sub").c_str(), P("link-dir").c_str()), 0);
    ASSERT_EQ(::symlink(P("photo.jpg").c_str(), P("sub/link.jpg").c_str()), 0);
    // The pipe has a .jpg name, so a name filter cannot tell it from a picture; that takes a look
    // at the file type.
    ASSERT_EQ(::mkfifo(P("sub/pipe.jpg").c_str(), 0644), 0);
  }
  // Cuts the root and the slash after it. Paths must begin with the exact root, so a result that
  // kept a doubled slash would fail the comparison.
  std::vector<std::string> Rel(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& x : paths) out.push_back(x.substr(dir.path().size() + 1));
    return out;
  }
};

TEST_F(Tree, WalkSkipsHiddenLinksAndSpecialFiles) {
  EXPECT_EQ(Rel(upload::walkDir(dir.path(), {}, {})),
            (std::vector<std::string>{"notes.txt", "photo.jpg", "sub/a.png", "sub/b.jpg", "sub/deeper/c.jpg"}));
  // The root is cleaned first: "//sub/" comes back as "/sub". Filters look at the last path
  // element, so "c*" drops deeper/c.jpg although its relative path begins with "d".
  EXPECT_EQ(Rel(upload::walkDir(dir.path() + "//sub/", {"*.jpg"}, {"c*"})), (std::vector<std::string>{"sub/b.jpg"}));
  EXPECT_EQ(Rel(upload::walkDir(P(".secret"), {}, {})), (std::vector<std::string>{".secret/d.jpg"}))
      << "a hidden root is walked";
  EXPECT_TRUE(upload::walkDir(P("link-dir"), {}, {}).empty()) << "a root that is a link yields nothing";
  EXPECT_EQ(ErrorOf([&] { upload::walkDir(P("nope"), {}, {}); }),
            "walk \"" + P("nope") + "\": lstat " + P("nope") + ": no such file or directory");
}

TEST_F(Tree, ExpandPaths) {
  // A named file passes whatever the filters say; a directory needs -r.
  EXPECT_EQ(Rel(upload::expandPaths({P("notes.txt")}, false, {"*.jpg"}, {})), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(ErrorOf([&] { upload::expandPaths({P("sub")}, false, {}, {}); }),
            "\"" + P("sub") + "\" is a directory — pass -r/--recursive to walk it");
  // A pattern: hidden matches skipped, directories walked only with -r.
  EXPECT_EQ(Rel(upload::expandPaths({P("*")}, false, {}, {})), (std::vector<std::string>{"notes.txt", "photo.jpg"}));
  // Filters do apply to what a pattern matches: notes.txt, accepted above as a named file, is
  // dropped by "*.jpg". sub is matched too and walked under the same filters.
  EXPECT_EQ(Rel(upload::expandPaths({P("*")}, true, {"*.jpg"}, {})),
            (std::vector<std::string>{"photo.jpg", "sub/b.jpg", "sub/deeper/c.jpg"}))
      << "link-dir is a root that is a link: nothing";
  EXPECT_EQ(Rel(upload::expandPaths({P("photo.jpg"), P("sub/*.jpg"), P("photo.jpg")}, false, {}, {"b*"})),
            (std::vector<std::string>{"photo.jpg", "sub/link.jpg", "sub/pipe.jpg", "photo.jpg"}))
      << "argument order kept, nothing de-duplicated; pattern matches are files however they got there";
  // Neither a pattern without matches nor a missing plain name is an error here, so a caller that
  // needs files has to check for an empty result.
  EXPECT_TRUE(upload::expandPaths({P("missing-*.jpg"), P("plain-missing")}, true, {}, {}).empty());
  EXPECT_EQ(ErrorOf([&] { upload::expandPaths({P("[")}, false, {}, {}); }), "glob \"" + P("[") + "\": syntax error in pattern");
}

// ------------------------------------------------------------------ shares

TEST(Shares, ParseShareSpec) {
  struct Case {
    const char* spec;
    const char* json;
    const char* error;
  } cases[] = {
      {"a@b.c", R"({"email":"a@b.c","access_control":"read"})", ""},
      {" a@b.c :9.99", R"({"email":"a@b.c","price":9.99,"currency":"EUR","access_control":"read"})", ""},
      {"a@b.c:0:read_and_write", R"({"email":"a@b.c","access_control":"read_and_write"})", ""},
      {"a@b.c: :read_and_write", R"({"email":"a@b.c","access_control":"read_and_write"})", ""},
      {"a@b.c:-2", R"({"email":"a@b.c","access_control":"read"})", ""},
      {"a@b.c:1:read:x", "", "invalid --share spec \"a@b.c:1:read:x\": access_control must be 'read' or 'read_and_write'"},
      {"a@b.c:abc", "", "invalid --share spec \"a@b.c:abc\": price \"abc\" is not a number"},
      {"a@b.c:Inf", "", "invalid --share spec \"a@b.c:Inf\": price \"Inf\" is not a number"},
      {"a@b.c:NaN:read", "", "invalid --share spec \"a@b.c:NaN:read\": price \"NaN\" is not a number"},
      {"a@b.c:1e400", "", "invalid --share spec \"a@b.c:1e400\": price \"1e400\" is not a number"},
      {"a@b.c:1:READ", "", "invalid --share spec \"a@b.c:1:READ\": access_control must be 'read' or 'read_and_write'"},
      {"ab.c", "", "invalid --share spec \"ab.c\": email is required and must contain '@'"},
      {" :5", "", "invalid --share spec \" :5\": email is required and must contain '@'"},
  };
  for (const auto& tc : cases) {
    // Declared outside the lambda so that the parsed target outlives the call to ErrorOf. After a
    // failure it holds no result, so its JSON is compared just on success.
    client::AlbumShareTarget t;
    std::string err = ErrorOf([&] { t = parseShareSpec(tc.spec, "EUR"); });
    EXPECT_EQ(err, tc.error) << tc.spec;
    if (err.empty()) {
      EXPECT_EQ(json::MarshalNoEscape(t), tc.json) << tc.spec;
    }
  }
}

TEST(Shares, SharesFile) {
  base::TempDir d("vux-shares-*");
  auto load = [&](const std::string& text) {
    base::WriteFile(d.Join("s.json"), text, 0644);
    std::string out;
    std::string err = ErrorOf([&] { out = json::MarshalNoEscape(loadSharesFile(d.Join("s.json"))); });
    return err.empty() ? out : "error: " + err;
  };
  // Text after the closing bracket is ignored, and entries stay as written: the blanks around the
  // email, the zero price and the absent currency all survive, unlike in parseShareSpec.
  EXPECT_EQ(load(R"([{"email":" a@b.c ","price":0},{"email":"x@y","price":5,"currency":"GBP","access_control":"read_and_write"}] trailing)"),
            R"([{"email":" a@b.c ","price":0},{"email":"x@y","price":5,"currency":"GBP","access_control":"read_and_write"}])");
  EXPECT_EQ(load(R"({"email":"a@b.c"})"),
            "error: parse --shares-file: json: cannot unmarshal object into Go value of type []AlbumShareTarget");
  // Entries are counted from zero, so "nobody", the third, is entry 2.
  EXPECT_EQ(load(R"([{"email":"a@b"},{"email":"c@d"},{"email":"nobody"}])"),
            "error: --shares-file entry 2: email is required and must contain '@'");
  EXPECT_EQ(load(R"([{"email":"a@b","access_control":"write"}])"),
            "error: --shares-file entry 0: access_control must be 'read' or 'read_and_write'");
  EXPECT_EQ(ErrorOf([&] { loadSharesFile(d.Join("none.json")); }),
            "open --shares-file: open " + d.Join("none.json") + ": no such file or directory");
}

TEST(Shares, FindShareByEmail) {
  Value shares = json::Parse(R"({
    "directShares": [{"email": "x@y.z", "id": 5}, "junk", {"email": "A@B.C", "id": "d1"}],
    "pendingShares": [{"target_email": "a@b.c", "id": "p1"}, {"target_email": "q@r.s", "id": "p2"}]})");
  client::JSONObject obj;
  for (auto it = shares.begin(); it != shares.end(); ++it) obj[it.key()] = it.value();
  EXPECT_EQ(findShareByEmail(obj, "a@b.c"), (std::pair<std::string, std::string>{"d1", ""}));
  EXPECT_EQ(findShareByEmail(obj, "Q@R.S"), (std::pair<std::string, std::string>{"", "p2"}));
  EXPECT_EQ(findShareByEmail(obj, "x@y.z"), (std::pair<std::string, std::string>{"", ""})) << "an id that is no text";
  EXPECT_EQ(findShareByEmail({}, "a@b.c"), (std::pair<std::string, std::string>{"", ""}));
}

TEST(Shares, PublicAlbumURL) {
  // The final slash of the base is dropped, so none is doubled. In the path "/" becomes %2F, or
  // "b/c" would read as two segments; in the query "+" becomes %2B, or it could decode to a space.
  EXPECT_EQ(publicAlbumURL("https://h.example/", "a b/c", "t+k=1"),
            "https://h.example/album/a%20b%2Fc?shareToken=t%2Bk%3D1");
  EXPECT_EQ(publicAlbumURL("https://h.example", "a", "t"), "https://h.example/album/a?shareToken=t");
  // A null, empty or numeric token gives null in place of a link that could not carry it.
  for (const Value& bad : {Value(), Value(""), Value(5)}) EXPECT_TRUE(publicAlbumURL("https://h", "a", bad).is_null());
}

// ------------------------------------------------------------------ browser

TEST(Browser, StartsTheOpenerWithoutWaiting) {
  base::TempDir d("vux-opener-*");
  const std::string seen = d.Join("seen.txt");
  // The fake opener records its argument count and first argument. It writes to a .tmp name and
  // renames it, so the loop below cannot read a half-written file. Then it sleeps 5 seconds,
  // longer than the 2 allowed below, so waiting for it would show.
  base::WriteFile(d.Join("xdg-open"),
                  "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + seen + ".tmp\nmv " + seen + ".tmp " + seen +
                      "\nsleep 5\n",
                  0755);
  const char* oldPath = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv; the copy restores PATH at the
  // end.
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (d.path() + ":/usr/bin:/bin").c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(openBrowser("https://example.com/pay?a=1&b=two words"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it does not wait for the opener";
  // The opener runs on its own and may write late: up to 100 polls of 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !base::Exists(seen); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(base::ReadFile(seen), "1|https://example.com/pay?a=1&b=two words") << "one argument, no shell";

  ::setenv("PATH", d.Join("empty").c_str(), 1);
  EXPECT_EQ(ErrorOf([] { openBrowser("https://example.com"); }),
            "exec: \"xdg-open\": executable file not found in $PATH");
  ::setenv("PATH", saved.c_str(), 1);
}

// ------------------------------------------------------------------ Instagram reply text

TEST(Instagram, ReplyText) {
  base::TempDir d("vux-reply-*");
  // The character takes three bytes in UTF-8, so 1000 of them make 3000 bytes: the limit counts
  // characters, and the 1001st is one too many.
  std::string thousand;
  for (int i = 0; i < 1000; i++) thousand += "字";
  // A lone 0xE9 byte starts a three-byte sequence that breaks off, so this is not valid UTF-8.
  base::WriteFile(d.Join("bad.txt"), "caf\xe9", 0644);
  base::WriteFile(d.Join("ok.txt"), "line 1\nline 2\n", 0644);
  const char* refused = "reply must contain 1–1000 UTF-8 characters";
  EXPECT_EQ(instagramReplyText(thousand, ""), thousand);
  EXPECT_EQ(ErrorOf([&] { instagramReplyText(thousand + "字", ""); }), refused);
  EXPECT_EQ(ErrorOf([&] { instagramReplyText(" \n\t ", ""); }), refused);
  EXPECT_EQ(ErrorOf([&] { instagramReplyText("", d.Join("bad.txt")); }), refused);
  EXPECT_EQ(instagramReplyText("", d.Join("ok.txt")), "line 1\nline 2\n");
  EXPECT_EQ(ErrorOf([&] { instagramReplyText("a", d.Join("ok.txt")); }), "provide exactly one of --text or --text-file");
  EXPECT_EQ(ErrorOf([&] { instagramReplyText("", ""); }), "provide exactly one of --text or --text-file");
}

}  // namespace
}  // namespace vux::cmd
