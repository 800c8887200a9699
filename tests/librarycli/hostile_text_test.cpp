// Names, ids and error texts from the platform that carry control
// characters (terminal escape sequences, bells, tabs, line breaks, C1 codes,
// line separators) reach the terminal only in a visible escaped form: the
// tables keep one row per item and their columns, the progress lines stay
// one line each, and the JSON output is the platform's text, JSON-escaped.
#include <string>
#include <vector>

#include "librarycli/helpers.h"
#include "support/terminal_text.h"

namespace librarycli {
namespace {

using vux::testsupport::ExpectNoRawControls;

// A run whose standard output is a table (or nothing) or JSON.
void ExpectClean(const BlackBoxResult& r, const std::string& what, bool jsonOut = false) {
  // Only standard output can be JSON here. Standard error is checked by the plain rule even in
  // JSON runs, because progress lines, prompts and errors go there.
  ExpectNoRawControls(r.out, what + " (stdout)", jsonOut);
  ExpectNoRawControls(r.err, what + " (stderr)");
}

using namespace vux::testsupport::hostile;

TEST(hostile_Text, MediaListTableAndJSON) {
  Env e;
  // Each text column of this row carries a different kind of control: an escape sequence in the id
  // and the type, a tab and a line break in the file name, and a Unicode line separator in the
  // album name. A column that skipped the escaping would show up on its own.
  e.p.AddMedia(FakeMedia{.id = "x",
                         .listing = Value{{"id", "m1" + kTitle},
                                          {"fileName", "a\tb\nc.jpg"},
                                          {"mediaType", "image" + kClear},
                                          {"albumName", "Trip" + kLS + "Oslo"},
                                          {"fileSize", 10}}});
  // The carriage return and line break in the album name would start a row reading "forged" if
  // they were printed raw.
  e.p.AddMedia(FakeMedia{.id = "y",
                         .listing = Value{{"id", "m2"},
                                          {"fileName", kClip + ".png"},
                                          {"mediaType", "video"},
                                          {"albumName", kCSI + "31mred\r\nforged"},
                                          {"fileSize", 2048}}});
  // The counterpart to the hostile rows: accented and CJK letters are ordinary text and must come
  // through unescaped. This item also has no fileSize, which the table shows as 0.
  e.p.AddMedia(FakeMedia{.id = "z",
                         .listing = Value{{"id", "m3"},
                                          {"fileName", "caf\xC3\xA9 \xE6\x97\xA5.jpg"},
                                          {"mediaType", "image"},
                                          {"albumName", "plain"}}});

  BlackBoxResult r = e.Run({"media", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "media list --pretty");
  EXPECT_EQ(r.out,
            "ID                  TYPE          FILENAME                    SIZE  ALBUM\n"
            "m1\\x1b]0;pwned\\x07  image\\x1b[2J  a\\tb\\nc.jpg                 10    Trip\\u2028Oslo\n"
            "m2                  video         \\x1b]52;c;ZXZpbA==\\x07.png  2048  \\u009b31mred\\r\\nforged\n"
            "m3                  image         caf\xC3\xA9 \xE6\x97\xA5.jpg                  0     plain\n");

  // JSON carries the platform's text unchanged, escaped by the encoder.
  r = e.Run({"media", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "media list", true);
  Value items = Parse(r.out);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "m1" + kTitle);
  EXPECT_EQ(items[0]["fileName"], "a\tb\nc.jpg");
  EXPECT_EQ(items[0]["albumName"], "Trip" + kLS + "Oslo");
  EXPECT_EQ(items[1]["albumName"], kCSI + "31mred\r\nforged");
  EXPECT_NE(r.out.find(R"("id": "m1\u001b]0;pwned\u0007")"), std::string::npos) << r.out;
}

TEST(hostile_Text, AlbumTablesKeepTheirRows) {
  Env e;
  // The name holds a line break and a tab as well as a title sequence, so one cell tries to break
  // both the row and the column layout.
  e.p.AddAlbum(Value{{"id", "a1" + kClear},
                     {"name", "Trip" + kTitle + "\r\nforged\tcell"},
                     {"mediaCount", 3},
                     {"ownerEmail", "o" + kPS + "@x"}});
  e.p.AddAlbum(Value{{"id", "a2"}, {"name", "\xE6\x97\xA5\xE6\x9C\xAC"}, {"mediaCount", 1}, {"ownerEmail", "me@x"}});
  // The access, currency and payment fields are the platform's text too, so they carry controls
  // like the names do.
  e.p.AddSharedAlbum(Value{{"id", "s1"},
                           {"name", "Shared" + kClip},
                           {"isOwned", false},
                           {"mediaCount", 2},
                           {"ownerEmail", "o@x"},
                           {"shareAccessControl", "read\x1b[5m"},
                           {"sharePrice", 2},
                           {"shareCurrency", "EU\aR"},
                           {"sharePaymentStatus", "paid\n"}});
  // Has no access, price or payment fields, to pin what the table prints in their place: "read",
  // "free" and "n/a".
  e.p.AddSharedAlbum(Value{{"id", "s2"}, {"name", "Free"}, {"isOwned", false}, {"mediaCount", 1}, {"ownerEmail", "o@x"}});

  BlackBoxResult r = e.Run({"albums", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "albums list --pretty");
  // The first name is 36 characters after escaping and sets the column width. The two CJK letters
  // in the next row count as two characters, whatever width a terminal gives them.
  EXPECT_EQ(r.out,
            "ID         NAME                                  MEDIA  OWNER\n"
            "a1\\x1b[2J  Trip\\x1b]0;pwned\\x07\\r\\nforged\\tcell  3      o\\u2029@x\n"
            "a2         \xE6\x97\xA5\xE6\x9C\xAC                                    1      me@x\n");

  r = e.Run({"albums", "list-shared", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "albums list-shared --pretty");
  // The last cell of s1 ends in a visible \n, followed by the real line break that ends the row.
  // The price is formatted with two decimals before the currency, and the bell inside the currency
  // is escaped like the rest.
  EXPECT_EQ(r.out,
            "ID  NAME                          MEDIA  OWNER  ACCESS       PRICE         PAYMENT\n"
            "s1  Shared\\x1b]52;c;ZXZpbA==\\x07  2      o@x    read\\x1b[5m  2.00 EU\\x07R  paid\\n\n"
            "s2  Free                          1      o@x    read         free          n/a\n");
}

TEST(hostile_Text, DownloadProgressLinesStayOneLineEach) {
  Env e;
  e.p.AddMedia(FakeMedia{"d1", "alb", "ok" + kClear + ".jpg", "image", "one"});
  e.p.AddMedia(FakeMedia{"d2", "alb", "n" + kCSI + "2J" + kLS + ".jpg", "image", "two"});
  // A refused item is reported by its id, not its file name, so here the title sequence sits in
  // the id.
  FakeMedia refused{"d3" + kTitle, "alb", "x.jpg", "image", "three"};
  refused.downloadStatus = 404;
  e.p.AddMedia(refused);
  e.p.AddMedia(FakeMedia{"d4", "alb", "y.jpg", "image", "four"});
  // Takes over the download of d4 to return an error whose text, once decoded, contains a line
  // break and a made-up "[9/9]" progress line. Printed raw, it would look like one more finished
  // item.
  e.p.Server().On("GET", "/api/images/download/d4",
                  Reply::JSON(500, R"({"error":"boom\u001b]52;c;ZXZpbA==\u0007\r\n[9/9] forged.jpg ok\u2028"})"));

  // One download at a time makes the items finish in order, which the exact comparison of the
  // progress lines needs.
  BlackBoxResult r = e.Run({"albums", "download", "alb", "--output", "out", "--concurrency", "1"});
  // Two of the four items fail, yet the run exits 0: failures of single items are reported in the
  // progress lines and in the result list.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "albums download", true);
  // Two treatments meet here. Saved files are shown by their name on disk, where each control or
  // separator has become an underscore, so "n", U+009B, "2J", U+2028 gives n_2J_.jpg. Ids and
  // error texts keep their content in escaped form.
  EXPECT_EQ(r.err,
            "downloading 4 item(s) from album alb to out\n"
            "[1/4] ok_[2J.jpg ok\n"
            "[2/4] n_2J_.jpg ok\n"  // the name on disk has lost its C1 control and separator
            "[3/4] d3\\x1b]0;pwned\\x07 ERROR: HTTP 404 download refused\n"
            "[4/4] d4 ERROR: HTTP 500 boom\\x1b]52;c;ZXZpbA==\\x07\\r\\n[9/9] forged.jpg ok\\u2028\n");
  Value results = Parse(r.out);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2]["id"], "d3" + kTitle) << "the result keeps the id as it is";
  // The JSON result carries the error with its controls intact after decoding; only the progress
  // line shows them escaped.
  EXPECT_EQ(results[3]["error"], "HTTP 500 boom" + kClip + "\r\n[9/9] forged.jpg ok" + kLS);
}

TEST(hostile_Text, PromptsShowTheTextEscaped) {
  Env e;
  // The answer is no, so the run ends after the prompt and the prompt is all that standard error
  // holds.
  BlackBoxResult r = e.RunIn({"albums", "delete", "a" + kTitle}, "n\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectClean(r, "albums delete");
  EXPECT_EQ(r.err, "Delete album a\\x1b]0;pwned\\x07? [y/N]: ");
  // Declining exits 0, so the exit code alone does not show that nothing was deleted. The request
  // log does.
  EXPECT_EQ(e.p.RequestsTo("DELETE", "/api/albums/").size(), 0u);
}

}  // namespace
}  // namespace librarycli
