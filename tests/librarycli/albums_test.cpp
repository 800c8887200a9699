// The albums group: listings and tables, create and update, delete with the
// hidden force delete, the parallel download, indexing, sharing and links.
#include <re2/re2.h>

#include <map>
#include <set>

#include "base/filepath.h"
#include "base/files.h"
#include "librarycli/helpers.h"
#include "support/blackbox.h"

namespace librarycli {
namespace {

namespace fp = vux::base::filepath;

// The seed records vary in shape on purpose of the listing checks: a count as a string, as a
// number and as null, a missing currency, and prices that are whole, zero, null and fractional.
// The expected tables in albums_List depend on these exact values, so a change here changes that
// text too.
void SeedAlbums(FakePlatform& p) {
  p.AddAlbum(vux::json::Parse(
      R"({"id":"a1","name":"Trip to Oslo","mediaCount":"12","ownerEmail":"me@example.com","description":null,"albumCoverUrl":"/c.jpg"})"));
  p.AddAlbum(vux::json::Parse(R"({"id":"a22","name":"X","mediaCount":3,"sharedWithCount":2})"));
  p.AddSharedAlbum(vux::json::Parse(
      R"({"id":"s1","name":"Paid","isOwned":false,"mediaCount":1,"ownerEmail":"o@x","sharePrice":3})"));
  p.AddSharedAlbum(vux::json::Parse(
      R"({"id":"s2","name":"Free","isOwned":false,"mediaCount":1,"ownerEmail":"o@x","sharePrice":0,"shareCurrency":"EUR","shareAccessControl":"read_and_write","sharePaymentStatus":"paid"})"));
  p.AddSharedAlbum(vux::json::Parse(
      R"({"id":"s3","name":"Null","isOwned":false,"mediaCount":null,"ownerEmail":"o@x","sharePrice":null,"sharePaymentStatus":"pending"})"));
  p.AddSharedAlbum(vux::json::Parse(
      R"({"id":"s4","name":"Euro","isOwned":false,"mediaCount":9,"ownerEmail":"o@x","sharePrice":12.5,"shareCurrency":"EUR"})"));
}

TEST(albums_List, JSONAndTables) {
  Env e;
  SeedAlbums(e.p);
  BlackBoxResult r = e.Run({"albums", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The string count "12" comes out as the number 12 and the null description disappears. isOwned
  // is printed although neither seed record for an owned album sets it. The comparison is on exact
  // text, so key order and indentation count as well.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"id\": \"a1\",\n"
            "    \"name\": \"Trip to Oslo\",\n"
            "    \"isOwned\": true,\n"
            "    \"mediaCount\": 12,\n"
            "    \"albumCoverUrl\": \"/c.jpg\",\n"
            "    \"ownerEmail\": \"me@example.com\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"a22\",\n"
            "    \"name\": \"X\",\n"
            "    \"isOwned\": true,\n"
            "    \"mediaCount\": 3,\n"
            "    \"sharedWithCount\": 2\n"
            "  }\n"
            "]\n");

  r = e.Run({"albums", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each column is as wide as its longest cell plus two spaces: "Trip to Oslo" has 12 characters,
  // so the next column starts 14 further on. Album a22 has no owner, and its row still keeps the
  // padding after the count, hence the trailing spaces.
  EXPECT_EQ(r.out,
            "ID   NAME          MEDIA  OWNER\n"
            "a1   Trip to Oslo  12     me@example.com\n"
            "a22  X             3      \n");

  // The environment variable gives the table here without the --pretty flag.
  r = e.Run({"albums", "list-shared"}, {.env = {{"VUX_PRETTY", "1"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The defaults show row by row. A price of 3 without a currency prints as 3.00 USD; zero and
  // null both print as free, even when s2 names EUR. A null count becomes 0, a missing access
  // level becomes read, and a missing payment status becomes n/a.
  EXPECT_EQ(r.out,
            "ID  NAME  MEDIA  OWNER  ACCESS          PRICE      PAYMENT\n"
            "s1  Paid  1      o@x    read            3.00 USD   n/a\n"
            "s2  Free  1      o@x    read_and_write  free       paid\n"
            "s3  Null  0      o@x    read            free       pending\n"
            "s4  Euro  9      o@x    read            12.50 EUR  n/a\n");
}

TEST(albums_Get, CreateAndUpdate) {
  Env e;
  SeedAlbums(e.p);
  BlackBoxResult r = e.Run({"albums", "get", "a22"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["sharedWithCount"], 2);
  // A 404 from the platform gives exit code 3 and the kind "validation". Elsewhere in these tests
  // a 500 gives 5 and "server", and a refusal made locally gives 1 and "error".
  ExpectRefused(e.Run({"albums", "get", "zz"}), 3, "validation", "HTTP 404 album not found");

  r = e.Run({"albums", "create"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(Envelope(r).value("error", "").find("\"name\" not set"), std::string::npos) << r.err;

  // An empty name is accepted where a missing flag was refused just above, so what counts is
  // whether the flag was given, not whether its value is empty.
  r = e.Run({"albums", "create", "--name", "", "--location", "Oslo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/").back().body, R"({"name":"","location":"Oslo"})");
  Value created = Parse(r.out);
  EXPECT_EQ(created["name"], "");
  EXPECT_EQ(created["location"], "Oslo");

  r = e.Run({"albums", "update", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no flags the update is still sent, with an empty object, so no field is overwritten by a
  // default.
  EXPECT_EQ(e.p.RequestsTo("PUT", "/api/albums/a1/details").back().body, "{}");
  r = e.Run({"albums", "update", "a1", "--description", "", "--name", " New "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An empty description is sent because its flag was given, and the spaces around the name
  // survive. The body puts name before description although the flags came the other way round.
  EXPECT_EQ(e.p.RequestsTo("PUT", "/api/albums/a1/details").back().body, R"({"name":" New ","description":""})");
  EXPECT_EQ(Parse(r.out)["album"]["name"], " New ");
}

TEST(albums_Delete, ForceDeleteEmptiesThePagesFirst) {
  Env e;
  e.p.AddAlbum(vux::json::Parse(R"({"id":"big","name":"Big"})"));
  // Pages of two make the five items of the album span several listings. The sixth item belongs to
  // another album and must survive the forced delete.
  e.p.SetPageSize(2);
  for (int i = 0; i < 5; i++) e.p.AddMedia(FakeMedia{"m" + std::to_string(i), "big", "f.jpg", "image", "x"});
  e.p.AddMedia(FakeMedia{"other", "elsewhere", "g.jpg", "image", "y"});

  // Answering n is a normal outcome, not an error: exit code 0, nothing on stdout, and all six
  // items still present.
  BlackBoxResult r = e.RunIn({"albums", "delete", "big", "--force-delete"}, "n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e.p.MediaCount(), 6u) << "declined: nothing deleted";

  r = e.Run({"albums", "delete", "big", "--force-delete", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"big\",\n  \"status\": \"deleted\"\n}\n");
  EXPECT_EQ(e.p.MediaCount(), 1u);
  EXPECT_TRUE(e.p.HasMedia("other"));
  EXPECT_FALSE(e.p.Album("big"));
  // The listings return 2, 2, 1 and then 0 items, which makes four requests. The request log
  // covers both runs, so the declined run must not have listed anything.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/").size(), 4u) << "three pages of two, then an empty one";
  // The first listing carries no page number. Deleting a page moves the remaining items forward,
  // so asking for a second page by number after that would skip some of them.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/").at(0).raw_query, "albumId=big");
}

TEST(albums_Delete, ForceDeleteStopsWhenDeletedItemsStayListed) {
  Env e;
  e.p.AddAlbum(vux::json::Parse(R"({"id":"sticky","name":"Sticky"})"));
  for (int i = 0; i < 3; i++) e.p.AddMedia(FakeMedia{"s" + std::to_string(i), "sticky", "f.jpg", "image", "x"});
  // The platform goes on listing items after their delete requests, so a loop that waits for an
  // empty page would not end. The command has to notice that the listed items are ones it has
  // already deleted.
  e.p.SetIgnoreDeletes(true);
  BlackBoxResult r = e.Run({"albums", "delete", "sticky", "--force-delete", "--yes"}, {.timeout = std::chrono::seconds(30)});
  // This comes first because a run cut off by the 30 second limit would mean the loop did not stop
  // by itself, and the checks after it would only confuse the picture.
  ASSERT_FALSE(r.timed_out);
  ExpectRefused(r, 1, "error",
                "failed to list media for force delete: the album still lists 3 media item(s) already deleted");
  EXPECT_EQ(e.p.RequestsTo("DELETE", "/api/images/").size(), 3u) << "each item deleted once";
  EXPECT_TRUE(e.p.Album("sticky")) << "the album itself is kept";
}

TEST(albums_Delete, ForceDeleteFailureKeepsTheRest) {
  Env e;
  e.p.AddAlbum(vux::json::Parse(R"({"id":"b","name":"B"})"));
  for (int i = 0; i < 3; i++) e.p.AddMedia(FakeMedia{"d" + std::to_string(i), "b", "f.jpg", "image", "x"});
  // The override makes just the middle of the three deletes fail. Items go in listing order, so d0
  // is gone, d1 gives the error, and d2 is not reached.
  e.p.Route("DELETE", "/api/images/d1", [](const vux::testsupport::RecordedRequest&, const vux::testsupport::FakeParams&) {
    return Reply::JSON(500, R"({"error":"storage offline"})");
  });
  ExpectRefused(e.Run({"albums", "delete", "b", "--force-delete", "--yes"}), 5, "server",
                "HTTP 500 storage offline");
  EXPECT_FALSE(e.p.HasMedia("d0"));
  EXPECT_TRUE(e.p.HasMedia("d2"));
}

// 50 items through 4 workers: repeated names, names with directories, empty
// and hostile names and ids, one item the platform refuses.
TEST(albums_Download, FiftyItemsFourWorkers) {
  Env e;
  // What was put into the platform for one item, kept in item order so that results[i] can be
  // compared with seeded[i] later.
  struct Seeded {
    std::string id, name, bytes;
    bool refused = false;
  };
  std::vector<Seeded> seeded;
  const std::vector<std::string> hostileNames = {
      "../../escape.jpg", "/etc/passwd", "..", ".", "", "/", "\\", "sub/dir/deep.png", "a\nb.jpg",
      std::string("nul\0cut.jpg", 11), "x/../../up.gif", "..\\win.jpg", "~root", "-rf"};
  const std::vector<std::string> hostileIDs = {"../../../tmp/pwn", "a/b", "id with spaces", "%2e%2e", "..", "日本"};
  for (int i = 0; i < 50; i++) {
    Seeded s;
    s.id = "m" + std::to_string(i) + "-abcdefgh";
    // The index ranges are 0 to 11 for the repeated name, 12 to 25 for the 14 odd names, 26 to 31
    // for the 6 odd ids, and 32 to 49 for ordinary photos. The literal 26 is 12 + 14: with a
    // fifteenth name, index 26 would go to that name and the first id would be skipped. The file
    // checks further down also use fixed indexes.
    if (i < 12) {
      s.name = "dup.jpg";  // the same name again and again
    } else if (i < 12 + static_cast<int>(hostileNames.size())) {
      s.name = hostileNames[static_cast<size_t>(i - 12)];
    } else if (i < 26 + static_cast<int>(hostileIDs.size())) {
      s.id = hostileIDs[static_cast<size_t>(i - 26)];
      // Even indexes share one name, so the id has to tell the files apart; odd ones have no name,
      // so the file name must come from the id alone.
      s.name = i % 2 ? "" : "same.png";
    } else {
      // Eighteen items share five names, so collisions happen here as well as in the dup.jpg
      // group.
      s.name = "photo-" + std::to_string(i % 5) + ".jpg";
    }
    // Both the text and the length depend on the index, from no filler for item 0 to 48853 filler
    // bytes for item 49. Content swapped between two workers or cut short therefore shows up in
    // the comparison.
    s.bytes = "bytes of item " + std::to_string(i) + std::string(static_cast<size_t>(i) * 997, char('a' + i % 26));
    s.refused = i == 40;
    seeded.push_back(s);
    FakeMedia m{s.id, "alb", s.name, "image", s.bytes};
    if (s.refused) m.downloadStatus = 404;
    e.p.AddMedia(m);
  }
  e.p.SetPageSize(7);
  e.p.SetListShape(vux::testsupport::FakeListShape::ImagesHasMore);

  // The command is given a relative directory and reports relative paths, which resolve against
  // the home directory of the box. The checks on disk need the absolute form.
  const std::string out = e.box.Home() + "/library/out";
  BlackBoxResult r = e.Run({"albums", "download", "alb", "--output", "library/out"});
  // One refused item does not fail the whole command; the failure is reported in that item's own
  // result.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Seven full pages hold 49 items and the eighth holds the last one.
  EXPECT_EQ(e.p.Server().Count("/api/images/"), 8u) << "pages of 7 until hasMore is false";
  Value results = Parse(r.out);
  ASSERT_EQ(results.size(), 50u);

  std::set<std::string> paths;
  for (size_t i = 0; i < 50; i++) {
    const Value& res = results[i];
    EXPECT_EQ(res["id"], seeded[i].id) << "results keep the item order";
    std::string path = res.value("path", "");
    ASSERT_FALSE(path.empty()) << i;
    EXPECT_EQ(fp::Dir(path), "library/out") << "one element inside the directory: " << path;
    std::string base = fp::Base(path);
    EXPECT_TRUE(base != "." && base != ".." && base.find('\0') == std::string::npos &&
                base.find('\n') == std::string::npos)
        << base;
    // Inserting fails when the path is already in the set. The refused item is included, so its
    // path must be distinct too, although no file is left there.
    EXPECT_TRUE(paths.insert(path).second) << "two items share " << path;
    if (seeded[i].refused) {
      EXPECT_EQ(res["status"], "error");
      EXPECT_EQ(res["error"], "HTTP 404 download refused");
      EXPECT_FALSE(vux::base::Exists(e.box.Home() + "/" + path)) << "nothing at a failed item's name";
      continue;
    }
    EXPECT_EQ(res["status"], "ok") << res.value("error", "");
    // Comparing inside EXPECT_TRUE keeps a failure message to the path instead of dumping tens of
    // kilobytes of content.
    EXPECT_TRUE(vux::base::ReadFile(e.box.Home() + "/" + path) == seeded[i].bytes) << "bytes of " << path;
  }
  // Only the 49 files: no temporary file, nothing outside the directory.
  std::vector<std::string> files = fp::Glob(out + "/*");  // "*" matches names with a leading dot too
  // Fifty items less the refused one. An extra file, such as a leftover partial download, would
  // raise the count or fail the name check below.
  EXPECT_EQ(files.size(), 49u);
  for (const auto& f : files) {
    if (!paths.count("library/out/" + fp::Base(f))) ADD_FAILURE() << "unexpected file " << f;
  }
  EXPECT_FALSE(vux::base::Exists(e.box.Home() + "/escape.jpg"));
  EXPECT_FALSE(vux::base::Exists(e.box.Home() + "/library/escape.jpg"));
  EXPECT_FALSE(vux::base::Exists("/tmp/pwn.bin"));
  EXPECT_TRUE(vux::base::ReadFile(out + "/dup.jpg") == seeded[0].bytes) << "the first item keeps the plain name";
  // A later item with a taken name gets the first eight characters of its id before the extension:
  // "m1-abcdefgh" gives "m1-abcde".
  EXPECT_TRUE(vux::base::ReadFile(out + "/dup_m1-abcde.jpg") == seeded[1].bytes);
  // Index 19 is 12 + 7, the name "sub/dir/deep.png", of which the last element is kept. Index 21
  // is the name with the NUL, which becomes an underscore.
  EXPECT_TRUE(vux::base::ReadFile(out + "/deep.png") == seeded[19].bytes);
  EXPECT_TRUE(vux::base::ReadFile(out + "/nul_cut.jpg") == seeded[21].bytes);
  // Item 27 has no name, so the file is named after its id without the slash and gets the
  // extension .bin.
  EXPECT_TRUE(vux::base::ReadFile(out + "/ab.bin") == seeded[27].bytes) << "the id a/b reduced";
  EXPECT_TRUE(vux::base::ReadFile(out + "/media.bin") == seeded[31].bytes) << "an id with no safe character";
  // Item 30 is called same.png, a name item 26 has already taken, and its id leaves no usable
  // characters, so "media" stands in as the suffix. The content matters here because a ".."
  // segment in a URL path can be collapsed, which would ask for something else.
  EXPECT_TRUE(vux::base::ReadFile(out + "/same_media.png") == seeded[30].bytes)
      << "the id .. is fetched as itself: " << vux::base::ReadFile(out + "/same_media.png").substr(0, 40);

  // Progress: the opening line, then one line per item; n from 1 to 50, each once.
  EXPECT_NE(r.err.find("downloading 50 item(s) from album alb to library/out\n"), std::string::npos) << r.err;
  // Four workers finish in no fixed order, so the sequence of the lines is not checked. Fifty
  // distinct numbers with a minimum of 1 and a maximum of 50 can only be 1 to 50, each once.
  std::set<int> seen;
  // This is a view into r.err that moves forward past each match, so r must not be reassigned
  // while the loop runs.
  re2::StringPiece in(r.err);
  int n = 0, total = 0;
  std::string rest;
  while (RE2::FindAndConsume(&in, R"(\[(\d+)/(\d+)\] ([^\n]*)\n)", &n, &total, &rest)) {
    EXPECT_EQ(total, 50);
    EXPECT_TRUE(seen.insert(n).second) << "number used twice: " << n;
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 50);
  // The match starts at the closing bracket because the item's progress number depends on when its
  // worker finished.
  EXPECT_NE(r.err.find("] m40-abcdefgh ERROR: HTTP 404 download refused\n"), std::string::npos);
}

TEST(albums_Download, EmptyAlbumTypeCheckAndRunawayPaging) {
  Env e;
  BlackBoxResult r = e.Run({"albums", "download", "empty", "--output", "o", "--type", "video"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The empty result is still valid JSON on stdout, while the explanation goes to stderr, so a
  // script reading stdout needs no special case.
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "album empty has no media of type video\n");
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/").back().raw_query, "albumId=empty&page=1&type=video");

  // The type is case sensitive, so "Video" is refused. The token is blank to show that this check
  // happens before a credential is needed.
  r = e.Run({"albums", "download", "a", "--output", "made-first", "--type", "Video"}, {.env = {{"VUX_TOKEN", ""}}});
  ExpectRefused(r, 1, "error", "--type must be \"image\", \"video\", \"audio\", or empty");
  EXPECT_TRUE(vux::base::IsDir(e.box.Home() + "/made-first")) << "the directory is made before the check";

  r = e.Run({"albums", "download", "a", "--output", ""});
  ExpectRefused(r, 1, "error", "--output is required");
  vux::base::WriteFile(e.box.Home() + "/afile", "x", 0644);
  r = e.Run({"albums", "download", "a", "--output", "afile/sub"});
  // The message names afile, the element that blocks the path, rather than the full path that was
  // asked for.
  ExpectRefused(r, 1, "error", "create output dir: mkdir afile: not a directory");

  // The platform now keeps claiming that more pages follow. The limit of 1000 pages ends the
  // listing, and since the listing is completed before any download starts, no file is fetched.
  e.p.SetRunawayPaging(true);
  r = e.Run({"albums", "download", "a", "--output", "runaway"});
  ExpectRefused(r, 1, "error", "aborted after 1000 pages — backend never returned hasMore=false");
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/download/").size(), 0u) << "nothing is downloaded";
  EXPECT_TRUE(fp::Glob(e.box.Home() + "/runaway/*").empty());
}

TEST(albums_Summary, GenerateSummaryTable) {
  Env e;
  BlackBoxResult r = e.Run({"albums", "generate-summary", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/generate-descriptions/batch").back().body, R"({"album_id":"a1"})");
  EXPECT_EQ(r.out,
            "{\n  \"batch_job_ids\": [\n    \"batch-1\"\n  ],\n  \"summaries_triggered\": 2,\n"
            "  \"summaries_failed\": 0,\n  \"estimated_cost_usd\": 0.0123,\n  \"nothing_to_do\": false\n}\n");

  // This reply has several jobs, a failed summary and a note, so that each optional row of the
  // table appears.
  e.p.SetBatchDescribeReply(vux::json::Parse(
      R"({"batch_job_ids":["j1","j2"],"summaries_triggered":4,"summaries_failed":1,"summary_errors":["video v1: no key"],"estimated_cost_usd":0.01234,"nothing_to_do":false,"note":"half price"})"));
  r = e.Run({"albums", "generate-summary", "a1", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first row is the length of the job array, followed by one indented row per job; errors are
  // laid out the same way. The cost is rounded to four decimals, from 0.01234 to $0.0123.
  EXPECT_EQ(r.out,
            "Batch jobs submitted  2\n"
            "  job                 j1\n"
            "  job                 j2\n"
            "Summaries triggered   4\n"
            "Summaries failed      1\n"
            "  error               video v1: no key\n"
            "Estimated cost        $0.0123\n"
            "Note                  half price\n");

  // With nothing to do the table shrinks to one status row, and the counts and cost missing from
  // this reply are not needed.
  e.p.SetBatchDescribeReply(vux::json::Parse(R"({"batch_job_ids":[],"nothing_to_do":true})"));
  r = e.Run({"albums", "generate-summary", "a1", "--pretty"});
  EXPECT_EQ(r.out, "Status  Already indexed — nothing to do\n");
}

TEST(albums_Share, SpecsFilesAndLocalChecks) {
  Env e;
  e.p.AddAlbum(vux::json::Parse(R"({"id":"a1","name":"Trip"})"));
  e.p.AddKnownUser("friend@example.com");
  // A spec reads email:price:access, where the later parts may be left out or empty. Specs can be
  // joined with commas or given by repeating the flag, and both forms end up in one request in the
  // order typed.
  BlackBoxResult r =
      e.Run({"albums", "share", "a1", "--share", "friend@example.com:9.99,new@example.com::read_and_write", "--share",
             "third@example.com:0", "--currency", "NOK"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The currency goes with a price. The empty price and the price 0 both leave out price and
  // currency despite --currency NOK, and an access level that is not given becomes read.
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/a1/share").back().body,
            R"({"shares":[{"email":"friend@example.com","price":9.99,"currency":"NOK","access_control":"read"},)"
            R"({"email":"new@example.com","access_control":"read_and_write"},)"
            R"({"email":"third@example.com","access_control":"read"}]})");
  EXPECT_EQ(Parse(r.out)["results"]["pending"], 2);

  // A dash reads the shares from stdin. They are passed on as written: the price 0 stays and no
  // access level is added, unlike with --share.
  r = e.RunIn({"albums", "share", "a1", "--shares-file", "-"}, R"([{"email":"x@y.z","price":0}])");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/a1/share").back().body, R"({"shares":[{"email":"x@y.z","price":0}]})");

  // Local checks come before the client: they fail without a token too.
  std::map<std::string, std::string> noToken{{"VUX_TOKEN", ""}};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "pass at least one --share or --shares-file"},
      {{"--share", "a@b", "--shares-file", "f.json"}, "--share and --shares-file are mutually exclusive"},
      {{"--share", "a@b:Inf"}, "invalid --share spec \"a@b:Inf\": price \"Inf\" is not a number"},
      {{"--share", "a@b:nan"}, "invalid --share spec \"a@b:nan\": price \"nan\" is not a number"},
      {{"--share", "a@b,nobody"}, "invalid --share spec \"nobody\": email is required and must contain '@'"},
      {{"--shares-file", "missing.json"}, "open --shares-file: open missing.json: no such file or directory"},
  };
  // Two requests have been sent by now, so the check after the loop compares with this count
  // rather than with zero.
  size_t before = e.p.RequestsTo("POST", "/api/albums/a1/share").size();
  for (const auto& tc : cases) {
    std::vector<std::string> args{"albums", "share", "a1"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    ExpectRefused(e.Run(args, {.env = noToken}), 1, "error", tc.error);
  }
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/a1/share").size(), before);
}

TEST(albums_Share, SharesUnshareAndPublicLinks) {
  Env e;
  // The space and the slash in the id make each command below show that it escapes the id as one
  // path segment.
  e.p.AddAlbum(vux::json::Parse(R"({"id":"a b/1","name":"Trip"})"));
  e.p.AddKnownUser("Friend@Example.com");
  e.p.AddKnownUser("paid@example.com");
  BlackBoxResult r = e.Run({"albums", "share", "a b/1", "--share", "Friend@Example.com", "--share",
                            "friend@example.com", "--share", "pending@example.com"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = e.Run({"albums", "public-link", "get", "a b/1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"albumId\": \"a b/1\",\n  \"publicShareToken\": null,\n  \"publicUrl\": null\n}\n");

  // The base URL ends in a slash here, and the printed link must still have a single slash before
  // "album".
  r = e.Run({"albums", "public-link", "enable", "a b/1"}, {.env = {{"VUX_BASE_URL", e.p.URL() + "/"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value on = Parse(r.out);
  std::string token = on.value("publicShareToken", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(on["publicUrl"], e.p.URL() + "/album/a%20b%2F1?shareToken=" + token);
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/").back().body, R"({"enablePublicSharing":true})");

  r = e.Run({"albums", "shares", "a b/1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value shares = Parse(r.out);
  EXPECT_EQ(shares["publicUrl"], on["publicUrl"]);
  EXPECT_EQ(shares["directShares"].size(), 1u);
  EXPECT_EQ(shares["pendingShares"].size(), 2u);

  // The direct share wins over the pending one of the same address; the
  // address is printed as typed.
  r = e.RunIn({"albums", "unshare", "a b/1", "--user", "FRIEND@example.COM"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Revoke direct share for FRIEND@example.COM on album a b/1? [y/N]: "), std::string::npos);
  EXPECT_EQ(r.out,
            "{\n  \"albumId\": \"a b/1\",\n  \"email\": \"FRIEND@example.COM\",\n  \"status\": \"unshared\"\n}\n");
  r = e.Run({"albums", "unshare", "a b/1", "--user", "friend@example.com", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["status"], "revoked") << "then the pending one";
  r = e.RunIn({"albums", "unshare", "a b/1", "--user", "pending@example.com"}, "n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Two shares were pending, one was revoked above, and the declined one remains.
  EXPECT_EQ(e.p.Shares("a b/1")["pendingShares"].size(), 1u) << "declined";
  // There is no --yes and no answer on stdin, yet the result is the lookup error, so the share is
  // looked up before any confirmation matters.
  ExpectRefused(e.Run({"albums", "unshare", "a b/1", "--user", "who@example.com"}), 1, "error",
                "no share found for email \"who@example.com\"");
  // The blank token shows that the missing flag is reported before a credential is needed.
  ExpectRefused(e.Run({"albums", "unshare", "a b/1"}, {.env = {{"VUX_TOKEN", ""}}}), 1, "error",
                "--user <email> is required");
  ExpectRefused(e.Run({"albums", "unshare", "nope", "--user", "x@y"}), 3, "validation",
                "HTTP 404 album not found");

  r = e.Run({"albums", "public-link", "disable", "a b/1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value off = Parse(r.out);
  EXPECT_TRUE(off["publicShareToken"].is_null());
  EXPECT_TRUE(off["publicUrl"].is_null());
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/").back().body, R"({"enablePublicSharing":false})");

  // The order matters: the link was turned off first, and the paid share added now is what makes
  // the platform refuse to enable it again.
  r = e.Run({"albums", "share", "a b/1", "--share", "paid@example.com:5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectRefused(e.Run({"albums", "public-link", "enable", "a b/1"}), 3, "validation",
                "HTTP 400 public links are not available on albums with paid shares");
}

}  // namespace
}  // namespace librarycli
