// media list, download, update, delete, generate-summary and semantic-search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "librarycli/helpers.h"
#include "support/blackbox.h"

namespace librarycli {
namespace {

// The length is given because the text contains a zero byte, at which a plain C string would end.
// With the 8-byte signature this makes 20 bytes, the size shown for m-2 in the table below.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("png-bytes\0\x01\x02", 12);

// One album with two images and a video. Their sizes, 10, 20 and 1234 bytes, follow from the
// contents and appear again in the listings.
void Seed(FakePlatform& p) {
  p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Trip","ownerEmail":"owner@example.com"})"));
  p.AddMedia(FakeMedia{"m-1", "alb-1", "beach.jpg", "image", "JPEG-BYTES"});
  FakeMedia png{"m-2", "alb-1", "photo.jpg", "image", kPNG};
  png.contentType = "image/png";
  p.AddMedia(png);
  p.AddMedia(FakeMedia{"m-3", "alb-1", "clip.mp4", "video", std::string(1234, 'v')});
}

TEST(media_List, JSONTableAndQuery) {
  Env e;
  Seed(e.p);
  // A limit or offset of 0 means not given and is left out of the query. The album is passed on as
  // an id without looking up its name, so "Trip" matches nothing and the list is empty, although
  // an album of that name exists.
  BlackBoxResult r = e.Run({"media", "list", "--limit", "0", "--offset", "0", "--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/").back().raw_query, "albumId=Trip")
      << "no limit, no offset, the name sent as an id";
  EXPECT_EQ(r.out, "[]\n");

  r = e.Run({"media", "list", "--type", "video", "--search", "clip", "--added-after", "2026-08-01", "--limit", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Parameters are in alphabetical order, whatever the order of the flags.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/").back().raw_query,
            "addedAfter=2026-08-01&limit=5&mediaType=video&search=clip");
  // Compared as text, not parsed, so that the order of the keys, their spelling and the
  // indentation are fixed as well.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"id\": \"m-3\",\n"
            "    \"fileName\": \"clip.mp4\",\n"
            "    \"mediaType\": \"video\",\n"
            "    \"album_id\": \"alb-1\",\n"
            "    \"albumName\": \"Trip\",\n"
            "    \"file_size\": 1234,\n"
            "    \"created_at\": \"2025-01-02T03:04:05Z\",\n"
            "    \"original_url\": \"/media/m-3\",\n"
            "    \"date_taken\": \"2025-01-02T03:04:05Z\"\n"
            "  }\n"
            "]\n");

  r = e.Run({"media", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   TYPE   FILENAME   SIZE  ALBUM\n"
            "m-1  image  beach.jpg  10    Trip\n"
            "m-2  image  photo.jpg  20    Trip\n"
            "m-3  video  clip.mp4   1234  Trip\n");
}

TEST(media_List, NeedsAToken) {
  Env e;
  // Emptying the variable is how these tests take the token away.
  BlackBoxResult r = e.Run({"media", "list"}, {.env = {{"VUX_TOKEN", ""}}});
  ExpectRefused(r, 2, "auth", "no token configured", "run 'vux login' or set VUX_TOKEN");
}

TEST(media_Download, StdoutOrFileAsNamed) {
  Env e;
  Seed(e.p);
  // Leaving out --output and passing "-" must do the same. The content has a zero byte and other
  // non-text bytes, so output that was treated as text would differ.
  for (std::vector<std::string> args : {std::vector<std::string>{"media", "download", "m-2"},
                                        std::vector<std::string>{"media", "download", "m-2", "--output", "-"}}) {
    BlackBoxResult r = e.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPNG) << "only the bytes";
  }
  BlackBoxResult r = e.Run({"media", "download", "m-2", "--output", "photo.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The path is printed as it was given, not as a full path. With a named file, standard output is
  // free for this summary.
  EXPECT_EQ(r.out, "{\n  \"contentType\": \"image/png\",\n  \"id\": \"m-2\",\n  \"path\": \"photo.jpg\"\n}\n");
  EXPECT_EQ(vux::base::ReadFile(e.box.Home() + "/photo.jpg"), kPNG);

  r = e.Run({"media", "download", "nope", "--output", "x.bin"});
  ExpectRefused(r, 3, "validation", "HTTP 404 media not found");
  r = e.Run({"media", "download", "m-1", "--output", "no/such/dir/x.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "open no/such/dir/x.bin: no such file or directory");
}

// Names in dir that a download leaves beside its output (".dl-*").
std::vector<std::string> PartialFiles(const std::string& dir) {
  // Collects names by prefix only, so the tests need not know the rest of a temporary name. A
  // directory that cannot be opened gives an empty list, the same as one without partial files.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* x = ::readdir(d))
      if (std::string(x->d_name).rfind(".dl-", 0) == 0) out.push_back(x->d_name);
    ::closedir(d);
  }
  return out;
}

// The file takes its name only once the transfer is complete: a cut-off
// transfer or an unreachable platform leaves nothing new at the name and a
// file already there intact.
TEST(media_Download, OnlyACompleteTransferTakesTheName) {
  Env e;
  Seed(e.p);
  const std::string home = e.box.Home();
  const std::string out = home + "/photo.jpg";
  // Puts known content at the name first, so the test can tell an untouched file from an emptied
  // or half-written one.
  vux::base::WriteFile(out, "the previous photo", 0644);

  // The platform sends half the announced bytes, then closes.
  const std::string whole(64 * 1024, 'x');
  // Adds a download for m-9, which Seed does not create. The handler keeps its own copy of the
  // data because it runs later, when the server gets the request.
  e.p.Server().OnRaw("GET", "/api/images/download/m-9", [whole](vux::httpd::Request&, vux::httpd::ResponseWriter& w) {
    w.Header().Set("Content-Type", "image/jpeg");
    // Announces all 65536 bytes although only 32768 follow. This length is what lets the client
    // see that the transfer was cut off.
    w.Header().Set("Content-Length", std::to_string(whole.size()));
    w.WriteHeader(200);
    w.Write(std::string_view(whole).substr(0, whole.size() / 2));
    w.Flush();
    w.Abort(false);
  });
  BlackBoxResult r = e.Run({"media", "download", "m-9", "--output", "photo.jpg"});
  // The command has to notice the short transfer, fail, remove its partial file and leave the
  // previous photo alone. Each of the checks below covers one of these.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(vux::base::ReadFile(out), "the previous photo");
  EXPECT_EQ(PartialFiles(home), std::vector<std::string>{});

  // Nothing listening: no file is made.
  r = e.Run({"media", "download", "m-1", "--output", "never.jpg"}, {.env = {{"VUX_BASE_URL", "http://127.0.0.1:1"}}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(vux::base::Exists(home + "/never.jpg"));
  EXPECT_EQ(PartialFiles(home), std::vector<std::string>{});

  // A complete transfer replaces the previous file; a directory at the name
  // is refused before any transfer.
  r = e.Run({"media", "download", "m-2", "--output", "photo.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vux::base::ReadFile(out), kPNG);
  EXPECT_EQ(PartialFiles(home), std::vector<std::string>{});
  // A directory cannot be replaced by a file, so the command has to find this out before it asks
  // the platform for anything.
  vux::base::MkdirAll(home + "/album", 0755);
  // Counts the server's requests before the run; the same number afterwards proves that no
  // transfer was started.
  const size_t before = e.p.Server().Count();
  r = e.Run({"media", "download", "m-2", "--output", "album"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "open album: is a directory");
  EXPECT_EQ(e.p.Server().Count(), before);
}

// A symbolic link at the name keeps leading to its file, which gets the
// bytes; a pipe or a device at the name is written into, not replaced by a
// file.
TEST(media_Download, ThroughALinkAndIntoAPipeOrADevice) {
  Env e;
  Seed(e.p);
  const std::string home = e.box.Home();
  vux::base::MkdirAll(home + "/photos", 0755);
  vux::base::WriteFile(home + "/photos/p.jpg", "the previous photo", 0644);
  // The target is relative, so it is resolved from the directory of the link, the box's home.
  ASSERT_EQ(::symlink("photos/p.jpg", (home + "/latest.jpg").c_str()), 0);
  BlackBoxResult r = e.Run({"media", "download", "m-2", "--output", "latest.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looks at the link itself. Renaming a finished file over latest.jpg would have replaced the
  // link and left photos/p.jpg with its old content.
  EXPECT_TRUE(vux::base::Lstat(home + "/latest.jpg").is_symlink());
  EXPECT_EQ(vux::base::ReadFile(home + "/photos/p.jpg"), kPNG);
  // Checks the directory of the link's target for partial files as well, not only the one that
  // holds the link.
  EXPECT_EQ(PartialFiles(home + "/photos"), std::vector<std::string>{});

  const std::string fifo = home + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a pipe blocks until the other end is open too, so the reader has to run in a thread of
  // its own and start before the command.
  std::thread reader([&] { got = vux::base::ReadFile(fifo); });
  r = e.Run({"media", "download", "m-2", "--output", "pipe"});
  // Let a reader still waiting for a writer see the end.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  // Must come before got is read: until the thread has ended, it may still be writing to it.
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(got, kPNG);
  // The name must still be a pipe; a finished file moved over it would also hold the right bytes.
  EXPECT_TRUE(S_ISFIFO(vux::base::Lstat(fifo).mode));

  // A null device of the test's own where it may make one, then /dev/null.
  auto intoDevice = [&](const std::string& dir, const std::string& dev) {
    // Reuses r from the test. A download to a device must succeed, keep the node a character
    // device and leave no partial file in the directory around it.
    r = e.Run({"media", "download", "m-2", "--output", dev});
    EXPECT_EQ(r.exit_code, 0) << dev << ": " << r.err;
    EXPECT_TRUE(S_ISCHR(vux::base::Lstat(dev).mode)) << dev << " is still the device";
    EXPECT_EQ(PartialFiles(dir), std::vector<std::string>{}) << dev;
  };
  // Making a device node usually needs special rights. If the call fails, this part is skipped and
  // the test does not fail.
  const bool own = ::mknod((home + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (own) intoDevice(home, home + "/null");
  // A fault would replace the machine's /dev/null where /dev is writable:
  // there it is only tried once the test's own device was kept.
  if (!HasFailure() && (own || ::access("/dev", W_OK) != 0)) intoDevice("/dev", "/dev/null");
}

TEST(media_Update, FlagRefusals) {
  Env e;
  // Giving a flag is what counts, not its value: --tags with an empty text still conflicts with
  // --clear-tags. Where two pairs conflict, the one for the description is reported. An empty
  // value, or one of only white space, is never taken as a wish to clear a field; the hint names
  // the flag for that, or says that the field is required.
  struct Case {
    std::vector<std::string> flags;
    std::string error, hint;
  } cases[] = {
      {{"--tags", "", "--clear-tags"}, "--tags and --clear-tags are mutually exclusive", ""},
      {{"--description", "x", "--clear-description", "--date-taken", "d", "--clear-date-taken"},
       "--description and --clear-description are mutually exclusive",
       ""},
      {{"--description", ""}, "--description cannot be empty", "pass --clear-description to remove it"},
      {{"--name", "   "}, "--name cannot be empty", "a media item must have a name"},
      {{"--date-taken", " \t"}, "--date-taken cannot be empty", "pass --clear-date-taken to remove it"},
      {{}, "nothing to update", "pass at least one of --name, --description, --tags, --date-taken (or a --clear-* flag)"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"media", "update", "m-1"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    // Mistakes in the flags exit 3 with the category "flags" here, unlike the instagram commands,
    // where they exit 1 with "error".
    ExpectRefused(e.Run(args), 3, "flags", tc.error, tc.hint);
  }
  EXPECT_TRUE(e.p.RequestsTo("PATCH", "/api/").empty()) << "nothing reached the platform";
}

TEST(media_Update, SendsOnlyWhatWasGiven) {
  Env e;
  Seed(e.p);
  BlackBoxResult r = e.Run({"media", "update", "m-1", "--clear-tags"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Clearing is sent as an empty string, not as null, and the fields that were not mentioned are
  // left out, so the platform does not change them. The answer then shows the tags as null.
  EXPECT_EQ(e.p.RequestsTo("PATCH", "/api/images/m-1").back().body, R"({"category_tags":""})");
  EXPECT_EQ(r.out,
            "{\n  \"media\": {\n    \"id\": \"m-1\",\n    \"file_name\": \"beach.jpg\",\n    \"ai_description\": null,\n"
            "    \"category_tags\": null,\n    \"date_taken\": null,\n    \"album_id\": \"alb-1\"\n  },\n"
            "  \"reembedding\": false\n}\n");

  r = e.Run({"media", "update", "m-1", "--description", "  sunset, waves  ", "--name", "b.jpg", "--date-taken",
             "2024-05-06T07:08:09Z"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The fields have a fixed order, with file_name first although --name came second. The
  // description keeps its outer spaces; trimming only serves to decide whether a value is empty.
  EXPECT_EQ(e.p.RequestsTo("PATCH", "/api/images/m-1").back().body,
            R"({"file_name":"b.jpg","ai_description":"  sunset, waves  ","date_taken":"2024-05-06T07:08:09Z"})");
  // Changing the description makes the platform report a new embedding, whereas clearing the tags
  // above did not.
  EXPECT_EQ(Parse(r.out)["reembedding"], true);
}

TEST(media_Delete, AsksFirst) {
  Env e;
  Seed(e.p);
  // A plain Enter counts as no, as the capital N in the prompt promises. Declining is not an
  // error: the exit code is 0 and standard output stays empty.
  for (const char* answer : {"no\n", "\n", "nope\n"}) {
    BlackBoxResult r = e.RunIn({"media", "delete", "m-1"}, answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Delete media m-1? [y/N]: "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(e.p.HasMedia("m-1"));
  // Checks the request log as well as the media item, so a delete that was sent but had no effect
  // would also be caught.
  EXPECT_TRUE(e.p.RequestsTo("DELETE", "/api/").empty());

  // The answer is accepted in upper case too.
  BlackBoxResult r = e.RunIn({"media", "delete", "m-1"}, "Y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"m-1\",\n  \"status\": \"deleted\"\n}\n");
  EXPECT_FALSE(e.p.HasMedia("m-1"));

  r = e.Run({"media", "delete", "m-2", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--yes never asks";
  EXPECT_FALSE(e.p.HasMedia("m-2"));
}

TEST(media_Delete, MissingScopeExitsTwo) {
  Env e;
  // Replaces the platform's delete with a fixed refusal, so the test needs no seeded media. The
  // scope named under "required" must appear in both the error and the hint.
  e.p.Route("DELETE", "/api/images/{id}", [](const vux::testsupport::RecordedRequest&, const vux::testsupport::FakeParams&) {
    return Reply::JSON(403, R"({"error":"insufficient scope","required":"admin"})");
  });
  // A 403 for a missing scope exits 2 like a missing token, not 3 like the 404 refusals.
  ExpectRefused(e.Run({"media", "delete", "m-1", "--yes"}), 2, "auth",
                "HTTP 403 insufficient scope (required scope: admin)", "this operation requires the 'admin' scope");
}

TEST(media_Summaries, GenerateSummaryAndSemanticSearch) {
  Env e;
  Seed(e.p);
  BlackBoxResult r = e.Run({"media", "generate-summary", "m-3", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/images/m-3/generate-description").back().body, R"({"force":true})");
  // The flag is sent as asked, and the platform's remark that it was ignored is passed on to the
  // user, not dropped.
  EXPECT_EQ(r.out, "{\n  \"force_ignored\": true,\n  \"id\": \"m-3\",\n  \"status\": \"accepted\"\n}\n");

  r = e.Run({"media", "semantic-search", "sunny beach", "--limit", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // As in media list, a limit of 0 is left out. The space in the search text is encoded as a plus
  // sign.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/semantic-search").back().raw_query, "q=sunny+beach");
  r = e.Run({"media", "semantic-search", "x", "--album", "alb-1", "--limit", "1", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The album goes out as album_id here, while media list sends albumId. The two endpoints differ,
  // so the name cannot be shared between the commands.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/images/semantic-search").back().raw_query, "album_id=alb-1&limit=1&q=x");
  EXPECT_EQ(r.out,
            "{\n  \"query\": \"x\",\n  \"total_count\": 1,\n  \"matches\": [\n    {\n      \"media_id\": \"m-1\",\n"
            "      \"file_name\": \"beach.jpg\",\n      \"ai_description\": \"about beach.jpg\",\n"
            "      \"album_id\": \"alb-1\",\n      \"album_name\": \"\",\n      \"media_type\": \"image\",\n"
            "      \"similarity\": 0.875\n    }\n  ]\n}\n")
      << "no table form: --pretty prints JSON";
}

}  // namespace
}  // namespace librarycli
