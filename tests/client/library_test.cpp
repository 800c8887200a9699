// The library endpoints against a scripted server: the listing shapes that
// decodeMediaList reads, paging of whole albums, request bodies of edits and
// upload handshakes, and streamed downloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "client/scripted.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

using library = ScriptedPlatform;

// Both arrays given means data wins, a null data falls back to images, and array elements that are
// not objects (5 and "y") are skipped without an error. A top-level null, string or number is
// refused, and the message names its type, with every JSON number called float64.
TEST_F(library, ListMediaReadsEveryShapeAndRefusesOthers) {
  struct Case {
    const char* reply;
    std::vector<std::string> ids;
    const char* error;
  } cases[] = {
      {R"({"data": null, "images": [{"id": "a"}]})", {"a"}, ""},
      {R"({"data": [{"id": "d"}], "images": [{"id": "i"}]})", {"d"}, ""},
      {R"([{"id": "x"}, 5, "y", {"id": "z"}])", {"x", "z"}, ""},
      {R"({"items": []})", {}, "unexpected media list response shape: missing data or images array"},
      {"null", {}, "unexpected media list response type <nil>"},
      {R"("text")", {}, "unexpected media list response type string"},
      {"12", {}, "unexpected media list response type float64"},
  };
  // Each row scripts the same route again, so its reply has to replace the one of the row before.
  for (const auto& tc : cases) {
    srv_.On("GET", "/api/images/", Reply::JSON(200, tc.reply));
    MediaList got;
    // The assignment happens only if ListMedia returns. In the error rows got stays empty, which
    // is why their expected ids are empty too.
    std::string err = ErrorOf([&] { got = c_.ListMedia(ctx_, {}); });
    EXPECT_EQ(err, tc.error) << tc.reply;
    std::vector<std::string> ids;
    for (const auto& m : got) ids.push_back(m.ID);
    EXPECT_EQ(ids, tc.ids) << tc.reply;
  }
}

// A default input must give a request with no query at all. In the filled one, unset fields leave
// no key behind.
TEST_F(library, ListMediaSendsOnlyWhatIsSet) {
  srv_.On("GET", "/api/images/", Reply::JSON(200, "[]"));
  c_.ListMedia(ctx_, {});
  EXPECT_EQ(srv_.Last().raw_query, "");
  ListMediaInput in;
  in.AlbumID = "a b";
  in.Type = "video";
  in.Search = "x&y";
  in.Limit = 5;
  // The negative offset is dropped from the query like an unset one, so the expected text has no
  // offset key.
  in.Offset = -1;
  in.Page = 2;
  in.AddedAfter = "2026-08-01";
  c_.ListMedia(ctx_, in);
  // Keys come out in alphabetical order whatever the order of assignment, and Type travels as
  // mediaType. Values are form-encoded: the space in "a b" becomes + and the & in "x&y" becomes
  // %26, which keeps it from starting another parameter.
  EXPECT_EQ(srv_.Last().raw_query, "addedAfter=2026-08-01&albumId=a+b&limit=5&mediaType=video&page=2&search=x%26y");
}

// The decoder takes camelCase and snake_case spellings of a field. The four items show when it
// moves on to the other spelling and when it keeps what it found.
TEST_F(library, DecodeMediaListPrefersAndTruncates) {
  json::Value items = json::Parse(R"([
    {"id": 7, "fileName": "", "file_name": "a.jpg", "fileSize": 0, "file_size": 10, "width": 1920.9, "height": -3.7},
    {"id": "b", "created_at": "2025-03-04T05:06:07+02:00", "media_type": "video", "album_id": "al",
     "convertedUrl": "/c", "original_url": "/o", "aiDescription": "d"},
    {"id": "c", "createdAt": "yesterday", "dateTaken": "2020", "fileSize": "12", "file_size": 3},
    {"id": "v", "imageVariants": {"xlarge": {"webp": {"path": ""}}, "large": {"jpeg": {"path": "k/l.jpg"}, "webp": 3}}}
  ])");
  MediaList got = decodeMediaList(items);
  ASSERT_EQ(got.size(), 4u);
  // The numeric id 7 is not converted to text; the ID is left empty and the item still stays in
  // the list.
  EXPECT_EQ(got[0].ID, "");
  // An empty string counts as missing, so file_name is used. That differs from numbers, where a 0
  // is kept.
  EXPECT_EQ(got[0].FileName, "a.jpg");
  EXPECT_EQ(got[0].FileSize, 0) << "the first number wins, even 0";
  // Fractions are cut toward zero, not rounded: 1920.9 gives 1920 and -3.7 gives -3.
  EXPECT_EQ(got[0].Width, 1920);
  EXPECT_EQ(got[0].Height, -3);
  // Writing drops the zero file size, yet the empty id is still written.
  EXPECT_EQ(json::MarshalNoEscape(got[0]), R"({"id":"","fileName":"a.jpg","width":1920,"height":-3})");

  EXPECT_EQ(got[1].DateTaken, "2025-03-04T05:06:07+02:00") << "created_at stands in for the date taken";
  EXPECT_TRUE(got[1].HasCreatedAt);
  // The written keys do not follow the spelling that was read: convertedUrl comes back as
  // converted_url and media_type as mediaType. The date_taken filled in from created_at is written
  // as well, although the input had no such key.
  EXPECT_EQ(json::MarshalNoEscape(got[1]),
            R"({"id":"b","mediaType":"video","album_id":"al","created_at":"2025-03-04T05:06:07+02:00",)"
            R"("original_url":"/o","converted_url":"/c","ai_description":"d","date_taken":"2025-03-04T05:06:07+02:00"})");

  EXPECT_FALSE(got[2].HasCreatedAt) << "no RFC 3339 instant";
  // The date taken is kept as plain text, so a bare year passes where createdAt needs a full
  // instant.
  EXPECT_EQ(got[2].DateTaken, "2020");
  EXPECT_EQ(got[2].FileSize, 3) << "a quoted size is no number";

  // The empty xlarge path is passed over, and so is the large webp entry, which is a number and
  // not an object. That leaves the large jpeg path, appended to the variant route with its slash
  // intact.
  EXPECT_EQ(got[3].DisplayURL, "/api/images/variant/k/l.jpg");
}

// Each row gives the replies page by page, the number of requests expected and the number of items
// gathered over them.
TEST_F(library, ListAlbumMediaAllFollowsHasMore) {
  struct Case {
    std::vector<const char*> pages;
    size_t requests;
    size_t items;
  } cases[] = {
      // An empty images array wins over data and ends the listing.
      {{R"({"images": [], "data": [{"id": "a"}]})"}, 1, 0},
      // A top-level hasMore counts only without a pagination object.
      {{R"({"images": [{"id": "a"}], "hasMore": true})", R"({"images": [{"id": "b"}]})"}, 2, 2},
      {{R"({"images": [{"id": "a"}], "pagination": {}, "hasMore": true})"}, 1, 1},
      {{R"({"data": [{"id": "a"}], "pagination": {"hasMore": true}})", R"({"data": [{"id": "b"}], "pagination": {"hasMore": "true"}})"}, 2, 2},
      // A bare array is one page.
      {{R"([{"id": "a"}, {"id": "b"}])"}, 1, 2},
      // Neither array: no items and no error.
      {{R"({"pagination": {"hasMore": true}})"}, 1, 0},
  };
  // Only a real boolean true asks for another page. In the fourth row page 1 has hasMore true and
  // page 2 has the string "true", so the listing ends after two requests with two items.
  for (const auto& tc : cases) {
    std::vector<Reply> replies;
    for (const char* p : tc.pages) replies.push_back(Reply::JSON(200, p));
    srv_.On("GET", "/api/images/", replies);
    // Count below covers the requests since this call, so without it the earlier rows would be
    // added in.
    srv_.ClearRequests();
    MediaList got = c_.ListAlbumMediaAll(ctx_, "alb 1", "video");
    EXPECT_EQ(srv_.Count("/api/images/"), tc.requests) << tc.pages[0];
    EXPECT_EQ(got.size(), tc.items) << tc.pages[0];
  }
  // The log holds just the last row's requests here, and the first of them asks for page 1. The
  // media type goes out under the key type, while ListMedia sends it as mediaType.
  EXPECT_EQ(srv_.RequestsTo("/api/images/").at(0).raw_query, "albumId=alb+1&page=1&type=video");
}

TEST_F(library, ListAlbumMediaAllErrors) {
  EXPECT_EQ(ErrorOf([&] { c_.ListAlbumMediaAll(ctx_, "", ""); }), "albumId is required");
  // The empty album id is refused before anything is sent.
  EXPECT_EQ(srv_.Count("/api/images/"), 0u);

  // Page 1 has to announce more, or page 2 with its bad reply would never be fetched. The error
  // then names the page that failed.
  srv_.On("GET", "/api/images/", std::vector<Reply>{Reply::JSON(200, R"({"images":[{"id":"a"}],"hasMore":true})"),
                                                    Reply::JSON(200, "42")});
  EXPECT_EQ(ErrorOf([&] { c_.ListAlbumMediaAll(ctx_, "a", ""); }), "page 2: unexpected response type float64");

  // An HTTP failure on a later page gets the same page prefix in front of the server's own error
  // text.
  srv_.On("GET", "/api/images/", std::vector<Reply>{Reply::JSON(200, R"({"images":[{"id":"a"}],"hasMore":true})"),
                                                    Reply::JSON(502, R"({"error":"bad gateway"})")});
  EXPECT_EQ(ErrorOf([&] { c_.ListAlbumMediaAll(ctx_, "a", ""); }), "page 2: HTTP 502 bad gateway");
}

TEST(libraryPlatform, PageCapStopsAfterAThousandPages) {
  testsupport::FakePlatform p;
  p.SetRunawayPaging(true);
  Client c(p.URL(), testsupport::FakePlatform::kPAT);
  // The exception is caught by type because it carries the items gathered so far, which an error
  // text alone could not show.
  try {
    c.ListAlbumMediaAll(Context::Background(), "alb", "");
    FAIL() << "no error";
  } catch (const MediaPageCapError& e) {
    EXPECT_STREQ(e.what(), "aborted after 1000 pages — backend never returned hasMore=false");
    // The fake server gives one item per page, so 1000 pages make 1000 items and the last id
    // carries the number of the last page.
    EXPECT_EQ(e.Items.size(), 1000u);
    EXPECT_EQ(e.Items.back().ID, "runaway-1000");
  }
  auto reqs = p.RequestsTo("GET", "/api/images/");
  EXPECT_EQ(reqs.size(), 1000u) << "page 1001 is never requested";
}

TEST_F(library, RequestBodiesSendGivenFields) {
  // One reply covers the whole /api/ prefix, since this test looks at the requests and not at the
  // answers.
  srv_.OnPrefix("", "/api/", Reply::JSON(200, "{}"));
  UpdateAlbumInput ua;
  ua.Name = "Trip";
  // The slash in the id must be escaped, or "a/b" would turn into two path segments. Album fields
  // that were not set stay out of the body.
  c_.UpdateAlbum(ctx_, "a/b", ua);
  EXPECT_EQ(srv_.Last().target, "/api/albums/a%2Fb/details");
  EXPECT_EQ(srv_.Last().body, R"({"name":"Trip"})");

  ShareAlbumInput share;
  // The flag is optional: an explicit false is sent, and after the reset below the key is gone.
  // Dropping false values would leave no way to switch sharing off.
  share.EnablePublicSharing = false;
  c_.ShareAlbum(ctx_, "a", share);
  EXPECT_EQ(srv_.Last().body, R"({"enablePublicSharing":false})");
  // A price of 0 is sent, while the two empty strings of the share are left out.
  share.Shares.push_back({"x@y.z", 0.0, "", ""});
  share.EnablePublicSharing.reset();
  c_.ShareAlbum(ctx_, "a", share);
  EXPECT_EQ(srv_.Last().body, R"({"shares":[{"email":"x@y.z","price":0}]})");

  UpdateMediaInput um;
  // An empty string that was set is sent, so a caller can tell "make it empty" from "leave it
  // alone".
  um.CategoryTags = "";
  c_.UpdateMedia(ctx_, "m", um);
  EXPECT_EQ(srv_.Last().method, "PATCH");
  EXPECT_EQ(srv_.Last().body, R"({"category_tags":""})");

  // In a path a space becomes %20, not the + used in queries. The false is written out as well.
  c_.GenerateMediaSummary(ctx_, "m 1", false);
  EXPECT_EQ(srv_.Last().target, "/api/images/m%201/generate-description");
  EXPECT_EQ(srv_.Last().body, R"({"force":false})");

  // The search term is sent even when empty, unlike the search field of ListMedia.
  c_.SearchMedia(ctx_, {});
  EXPECT_EQ(srv_.Last().raw_query, "q=");

  // Dot segments are sent escaped, never resolved into another path.
  c_.DeleteMedia(ctx_, "..");
  EXPECT_EQ(srv_.Last().target, "/api/images/%2E%2E");
  c_.DeleteAlbum(ctx_, ".");
  EXPECT_EQ(srv_.Last().target, "/api/albums/%2E");
  // After clearing, Last() can only show the download's request and not the album deletion before
  // it.
  srv_.ClearRequests();
  try {
    // Whether the download itself succeeds does not matter here, so any exception is swallowed and
    // only the target is checked.
    c_.DownloadMedia(ctx_, "..", [](std::string_view) {});
  } catch (...) {
  }
  EXPECT_EQ(srv_.Last().target, "/api/images/download/%2E%2E");
  // Three dots are an ordinary name and no dot segment, so they go out unescaped.
  c_.DeleteMedia(ctx_, "...");
  EXPECT_EQ(srv_.Last().target, "/api/images/...");

  c_.CreateAlbum(ctx_, {"n", "", ""});
  EXPECT_EQ(srv_.Last().body, R"({"name":"n"})");
}

TEST_F(library, UploadHandshakeBodies) {
  srv_.OnPrefix("", "/api/", Reply::JSON(200, R"({"url":"https://store/part"})"));
  // An empty album id leaves the albumId key out. With an album, as in the next call, the key
  // comes last in the body.
  EXPECT_EQ(c_.MultipartSignPart(ctx_, "up", "p/f.mp4", "", 3), "https://store/part");
  EXPECT_EQ(srv_.Last().body, R"({"uploadId":"up","filePath":"p/f.mp4","partNumber":3})");
  c_.MultipartSignPart(ctx_, "up", "p", "alb", 1);
  EXPECT_EQ(srv_.Last().body, R"({"uploadId":"up","filePath":"p","partNumber":1,"albumId":"alb"})");
  c_.MultipartAbort(ctx_, "up", "p", "");
  EXPECT_EQ(srv_.Last().body, R"({"uploadId":"up","filePath":"p"})");

  V2GenerateUploadURLInput v2;
  v2.FileName = "a.jpg";
  v2.FileSize = 9;
  v2.ContentType = "image/jpeg";
  // This endpoint sends albumId even when it is empty, unlike the part signing above.
  c_.V2GenerateUploadURL(ctx_, v2);
  EXPECT_EQ(srv_.Last().path, "/api/v2/images/generate-upload-url");
  EXPECT_EQ(srv_.Last().body, R"({"fileName":"a.jpg","fileSize":9,"contentType":"image/jpeg","albumId":""})");

  MultipartCompleteInput mc;
  // The quotes belong to the ETag and must survive, so they show up escaped in the JSON. Part keys
  // are written as PartNumber and ETag with capitals, and the fields left unset here are sent as
  // empty strings.
  mc.Parts = {{1, "\"e1\""}, {2, "\"e2\""}};
  c_.MultipartComplete(ctx_, mc);
  EXPECT_EQ(srv_.Last().body,
            R"({"uploadId":"","mediaId":"","filePath":"","fileName":"","contentType":"","albumId":"",)"
            R"("parts":[{"PartNumber":1,"ETag":"\"e1\""},{"PartNumber":2,"ETag":"\"e2\""}]})");

  c_.DerivativesComplete(ctx_, "u", "f", {{1, "e"}});
  EXPECT_EQ(srv_.Last().body, R"({"uploadId":"u","filePath":"f","parts":[{"PartNumber":1,"ETag":"e"}]})");
  c_.CheckBackedUp(ctx_, {"h1", "h2"});
  EXPECT_EQ(srv_.Last().body, R"({"content_hashes":["h1","h2"]})");
  // The project data is nested as a JSON object, not as a quoted string.
  c_.CreateVideoEditorProject(ctx_, "P", json::Parse(R"({"tracks":[]})"));
  EXPECT_EQ(srv_.Last().body, R"({"name":"P","project_data":{"tracks":[]}})");
}

TEST_F(library, PlaybackURL) {
  // The base URL ends in a slash and the src begins with one; the result must hold only one of
  // them.
  Client c(srv_.URL() + "/", "pat");
  MediaDetails d;
  d.ID = "m1";
  EXPECT_EQ(ErrorOf([&] { c.PlaybackURL(d); }), "media m1 has no src");
  d.Src = "/media/a.mp4";
  EXPECT_EQ(c.PlaybackURL(d), srv_.URL() + "/media/a.mp4");
  // With both sources set, the converted one wins over the original.
  d.ConvertedSrc = "/media/a-conv.mp4";
  EXPECT_EQ(c.PlaybackURL(d), srv_.URL() + "/media/a-conv.mp4");
}

TEST_F(library, MediaDetailsKeepsVariantsByteForByte) {
  srv_.On("GET", "/api/images/m/details",
          Reply::JSON(200, R"({"id":"m","duration":"12.5","imageVariants":{"large":{"jpeg":{"path":"a b"}}}})"));
  MediaDetails d = c_.GetMediaDetails(ctx_, "m");
  EXPECT_EQ(d.Duration, "12.5");
  // The variants are kept as the JSON text received and not rebuilt from decoded fields.
  EXPECT_EQ(d.ImageVariants.text, R"({"large":{"jpeg":{"path":"a b"}}})");
}

TEST_F(library, DownloadMediaStreamsAndRetriesOnceWhenStale) {
  Reply bytes;
  bytes.body = "BYTES";
  // The first reply refuses the token and the second delivers the file, so the download has to be
  // sent twice to succeed.
  srv_.On("GET", "/api/images/download/m/1",
          std::vector<Reply>{Reply::Text(401, "stale"), bytes.Header("Content-Type", "image/png")});
  std::string got;
  std::string type = c_.DownloadMedia(ctx_, "m/1", [&](std::string_view s) { got.append(s); });
  // The body of the refused attempt must not reach the callback, or "stale" would stand in front
  // of the file's bytes.
  EXPECT_EQ(got, "BYTES");
  EXPECT_EQ(type, "image/png");
  // One exchange fetched the first token, the other followed the 401.
  EXPECT_EQ(srv_.Count("/api/cli-tokens/exchange"), 2u) << "the stale token was replaced";

  srv_.On("GET", "/api/images/download/gone", Reply::JSON(404, R"({"error":"media not found"})"));
  // An error reply is turned into an exception with the server's text; it is not handed on as file
  // content.
  EXPECT_EQ(ErrorOf([&] { c_.DownloadMedia(ctx_, "gone", [](std::string_view) {}); }), "HTTP 404 media not found");

  Reply font;
  font.body = "FONTDATA";
  srv_.On("GET", "/api/workflows/fonts/f1/download", font.Header("Content-Type", "font/ttf"));
  std::string fontBytes;
  // The second value is the number of bytes delivered, 8 for "FONTDATA".
  auto [ct, n] = c_.DownloadWorkflowAttachment(ctx_, "f1", [&](std::string_view s) { fontBytes.append(s); });
  EXPECT_EQ(ct, "font/ttf");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(fontBytes, "FONTDATA");
}

}  // namespace
}  // namespace vux::client
