// A folder of mixed files, the argument and album checks, HEIF photos and
// the table form.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "contenthash/contenthash.h"
#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

// Real media, made once per test binary.
struct Fixtures {
  // Holds the media for as long as the Fixtures object lives; the strings below are paths inside
  // it.
  vux::base::TempDir dir{"vux-uploadcli-fx-*"};
  std::string png, jpg, tinyVideo, video, heic;
  Fixtures() {
    png = media::Image(dir.path(), "a.png", 64, 36);
    jpg = media::Image(dir.path(), "b.jpg", 64, 36);
    // A fifth of a second at 64x36 without sound keeps this clip under kLargeVideo, while the
    // default clip made below has to come out above it. The folder test asserts both before it
    // relies on them.
    media::VideoSpec tiny;
    tiny.seconds = 0.2;
    tiny.width = 64;
    tiny.height = 36;
    tiny.audio = false;
    tinyVideo = media::Video(dir.path(), tiny, "tiny.mp4");
    video = media::Video(dir.path());
    heic = dir.Join("IMG_0001.HEIC");
    // The HEIC is encoded from the PNG, so png has to be written first.
    vux::base::Run({.argv = {"heif-enc", "-q", "60", "-o", heic, png}});
  }
};
// Built on the first call and shared by later ones. The object is never deleted, so the paths stay
// valid until the process ends.
Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

// Copies a fixture to a path under the Env's work directory and returns the full path. Parent
// directories are made first, so "shoot/sub/b.jpg" needs no set-up, and a test works on its own
// copy rather than on the shared fixture.
std::string Place(Env& e, const std::string& src, const std::string& rel) {
  std::string dst = e.work.Join(rel);
  vux::base::MkdirAll(fp::Dir(dst), 0755);
  vux::base::CopyFile(src, dst, 0644, false);
  return dst;
}

TEST(MediaUpload, AFolderOfMixedFilesTakesEveryRoad) {
  fx();
  Env e;
  std::string dir = e.work.Join("shoot");
  Place(e, fx().png, "shoot/a.png");
  Place(e, fx().jpg, "shoot/sub/b.jpg");
  Place(e, fx().tinyVideo, "shoot/small.mp4");
  Place(e, fx().video, "shoot/big.mov");
  // Size decides the road of these two: 102400 bytes go up in seven parts, as the "part 7/7" line
  // below confirms, while 300 bytes fit a single PUT.
  e.File("shoot/data.bin", 100 * 1024, 3);
  e.File("shoot/notes.txt", 300, 4);
  // One hidden file and one plain name inside a hidden directory. If the walk took either, the
  // file list would differ and the progress total would no longer be 6.
  e.File("shoot/.hidden.jpg", 10, 5);
  e.File("shoot/.cache/c.png", 10, 6);
  // Guards the fixtures: if a clip fell on the wrong side of the threshold, the roads below would
  // be checked for the wrong reason.
  ASSERT_GT(vux::base::Stat(fx().video).size, kLargeVideo);
  ASSERT_LT(vux::base::Stat(fx().tinyVideo).size, kLargeVideo);

  BlackBoxResult r = e.Run({"media", "upload", dir, "-r", "--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_TRUE(out.is_array());
  // Lexical walk order, hidden entries skipped.
  std::vector<std::string> files;
  for (const auto& x : out) files.push_back(x.value("file", ""));
  // A directory is sorted among its sibling files: "small.mp4" precedes "sub", so b.jpg comes
  // last.
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/a.png", dir + "/big.mov", dir + "/data.bin", dir + "/notes.txt",
                                             dir + "/small.mp4", dir + "/sub/b.jpg"}));
  // Keyed by base name, which works because the six names differ even across directories.
  std::map<std::string, std::string> roads;
  for (const auto& x : out) {
    ASSERT_EQ(x.value("status", ""), "ok") << x;
    std::string name = fp::Base(x.value("file", ""));
    auto u = e.UploadOf(x);
    ASSERT_TRUE(u) << name;
    roads[name] = u->kind;
    // Comparing hashes of the stored object and the local file also shows that multipart pieces
    // were joined whole and in order.
    EXPECT_EQ(e.StoredSha(x), Sha(x.value("file", ""))) << name;
    EXPECT_EQ(u->albumId, "alb-1");
  }
  EXPECT_EQ(roads, (std::map<std::string, std::string>{{"a.png", "v2"},
                                                       {"b.jpg", "v2"},
                                                       {"big.mov", "multipart"},
                                                       {"data.bin", "multipart"},
                                                       {"notes.txt", "single"},
                                                       {"small.mp4", "single"}}));
  // The very large video came with its poster and proxy.
  auto big = e.UploadOf(out[1]);
  // out[1] is big.mov by the walk order checked above, and the loop has already asserted that its
  // upload exists.
  EXPECT_TRUE(big->completion["clientProcessing"].contains("convertedPath"));
  EXPECT_EQ(big->completion["clientProcessing"]["dimensions"], "320x180");
  EXPECT_NE(r.err.find("[big.mov] encoding 1080p playback proxy locally"), std::string::npos) << r.err;

  // A very large video and no --concurrency: one file at a time, so the
  // progress lines come in file order.
  std::string want;
  for (size_t i = 0; i < out.size(); i++) {
    want = fmt::format("[{}/6] {} ok (mediaId={})\n", i + 1, fp::Base(files[i]), out[i].value("mediaId", ""));
    EXPECT_NE(r.err.find(want), std::string::npos) << want << r.err;
  }
  // Each prefix is located by its first occurrence in stderr, and the positions must rise: "[2/6]
  // " after "[1/6] ", and so on. The first has no predecessor to compare with.
  size_t last = 0;
  for (size_t i = 0; i < out.size(); i++) {
    size_t at = r.err.find(fmt::format("[{}/6] ", i + 1));
    ASSERT_NE(at, std::string::npos);
    if (i > 0) {
      EXPECT_GT(at, last);
    }
    last = at;
  }
  EXPECT_NE(r.err.find("Finished: 6/6 uploaded successfully\n"), std::string::npos);
  EXPECT_NE(r.err.find("[data.bin] part 7/7 uploaded"), std::string::npos);
  // The poster and the proxy are gone; nothing is left to resume.
  EXPECT_TRUE(DirNames(e.Tmp()).empty());
  EXPECT_TRUE(DirNames(e.ResumeDir()).empty());
}

// Bad arguments stop the whole run with an error envelope and an empty stdout, unlike the failure
// of single files, which is reported in the result array. The cases share one Env, so the request
// checks after the loop cover all of them.
TEST(MediaUpload, ArgumentsAndAlbumsAreCheckedBeforeAnyUpload) {
  Env e;
  std::string dir = e.work.Join("d");
  e.File("d/x.bin", 10);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"media", "upload", dir, "--album", "Trip"}, "\"" + dir + "\" is a directory — pass -r/--recursive to walk it"},
      {{"media", "upload", dir + "/*.none", "--album", "Trip"}, "no files matched"},
      {{"media", "upload", dir, "-r", "--album", "Trip", "--new-album", "X"},
       "--album and --new-album are mutually exclusive; pass one or the other"},
      {{"media", "upload", dir, "-r", "--new-album", "   "}, "--new-album requires a non-empty name"},
      {{"media", "upload", dir, "-r", "--include", "[x"}, "--include: invalid glob \"[x\": syntax error in pattern"},
      {{"media", "upload", dir, "-r"},
       "uploads require --album <id|name> or --new-album <name>.\nYour albums:\n  alb-1  Trip\n"},
      {{"media", "upload", dir, "-r", "--album", "Nope"},
       "no album named \"Nope\" (case-insensitive). Run 'vux albums list' to see your albums, or pass --new-album "
       "\"Nope\" to create one on upload"},
  };
  for (const auto& c : cases) {
    BlackBoxResult r = e.Run(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Envelope(r).value("error", ""), c.error);
  }
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/images/").empty());
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/v2/").empty());
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/albums/").empty());

  // --new-album reuses an album of the same name in any case.
  BlackBoxResult r = e.Run({"media", "upload", dir, "-r", "--new-album", " trip "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/albums/").empty());
  // The name is trimmed and matched without regard to case, so " trip " resolves to the existing
  // Trip.
  EXPECT_EQ(e.UploadOf(Parse(r.out)[0])->request["albumId"], "alb-1");
  // --new-album with a new name creates it once.
  r = e.Run({"media", "upload", dir + "/x.bin", "--new-album", "Fresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count spans every run in this Env; the reuse above sent no such request, so the single one
  // belongs to "Fresh".
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/").size(), 1u);
}

TEST(MediaUpload, EveryFileFailingStillPrintsTheArrayAndExitsZero) {
  Env e;
  std::string a = e.File("a.png", 10), b = e.File("b.bin", 10);
  // Refuses every PUT with a 403. The client still tries three times per file, as the error text
  // below shows.
  e.p.Storage().SetFault([](const StoragePut&) { return StorageFault{403}; });
  BlackBoxResult r = e.Run({"media", "upload", a, b, "--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& x : out) {
    EXPECT_EQ(x.value("status", ""), "error");
    EXPECT_EQ(x.value("error", ""), "put: after 3 attempts: PUT failed: 403 Forbidden");
    // The media id is handed out before the PUT, so a row keeps it even when the bytes never
    // arrive.
    EXPECT_FALSE(x.value("mediaId", "").empty());
  }
  EXPECT_NE(r.err.find("Finished: 0/2 uploaded successfully"), std::string::npos);

  // The table form.
  e.p.Storage().SetFault(nullptr);
  r = e.Run({"media", "upload", b, "--album", "Trip", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The storage also saw the uploads of the failed run, so the last one is taken as this run's.
  auto u = e.p.Storage().Uploads().back();
  // The column is as wide as the longer of the 7-letter header and the id, plus two spaces. A
  // 10-character id gives 12: five spaces after MEDIAID, two after the id. The row keeps that
  // padding although its ERROR cell is empty.
  const size_t width = std::max<size_t>(7, u.mediaId.size()) + 2;
  EXPECT_EQ(r.out, "FILE   STATUS  MEDIAID" + std::string(width - 7, ' ') + "ERROR\nb.bin  ok      " + u.mediaId +
                       std::string(width - u.mediaId.size(), ' ') + "\n\nFinished: 1/1 uploaded successfully\n");
}

TEST(MediaUpload, HEICGoesUpAsJPEG) {
  fx();
  Env e;
  std::string heic = Place(e, fx().heic, "IMG_0001.HEIC");
  BlackBoxResult r = e.Run({"media", "upload", heic, "--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 1u);
  // The result names the local file, while the request below carries the converted name and type.
  EXPECT_EQ(out[0].value("file", ""), heic);
  ASSERT_EQ(out[0].value("status", ""), "ok") << out;
  auto u = e.UploadOf(out[0]);
  EXPECT_EQ(u->kind, "v2");
  EXPECT_EQ(u->request["fileName"], "IMG_0001.jpeg");
  EXPECT_EQ(u->request["contentType"], "image/jpeg");
  // The content hash is the key of the original HEIC, not of the JPEG that is sent.
  EXPECT_EQ(u->completion["contentHash"], vux::contenthash::PreKey(heic));
  auto obj = e.p.Storage().Object(u->filePath);
  ASSERT_TRUE(obj);
  // These bytes open a JPEG stream, so the content was converted and not merely renamed.
  EXPECT_EQ(obj->bytes.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(obj->contentType, "image/jpeg");
  EXPECT_NE(r.err.find("[1/1] IMG_0001.HEIC ok"), std::string::npos);
  EXPECT_TRUE(DirNames(e.Tmp()).empty());
}

TEST(MediaUpload, AVeryLargeVideoNeedsFFmpeg) {
  fx();
  Env e;
  std::string big = Place(e, fx().video, "big.mov");
  std::string song = e.File("song.mp3", 100);
  // PATH points at an empty directory, so looking up ffmpeg there finds nothing.
  std::string empty = e.work.Join("empty-path");
  vux::base::MkdirAll(empty, 0755);
  BlackBoxOptions noFFmpeg;
  noFFmpeg.env = {{"PATH", empty}, {"FFMPEG", ""}};
  BlackBoxResult r = e.Run({"media", "upload", big, "--album", "Trip"}, noFFmpeg);
  EXPECT_EQ(r.exit_code, 1);
  // The message says 2 GB although kLargeVideo is far smaller here: a short clip already exceeds
  // it.
  EXPECT_EQ(Envelope(r).value("error", ""),
            "this upload includes a video over 2 GB — those are processed locally and require ffmpeg.\n`apt install "
            "ffmpeg` (Debian/Ubuntu) or your distro equivalent");
  // --describe with a recording and no ffmpeg stops before the album is read.
  r = e.Run({"media", "upload", song, "--album", "Trip", "--describe"}, noFFmpeg);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""),
            "--describe requires ffmpeg for video/audio files.\n`apt install ffmpeg` (Debian/Ubuntu) or your distro "
            "equivalent");
  // Both runs share this Env, so the refused large video did not read the albums either.
  EXPECT_TRUE(e.p.RequestsTo("GET", "/api/albums/").empty());
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/images/").empty());
  // A video of exactly the threshold is not very large.
  std::string edge = e.File("edge.mp4", kLargeVideo);
  r = e.Run({"media", "upload", edge, "--album", "Trip"}, noFFmpeg);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)[0].value("status", ""), "ok");
}

// With a very large video in the list the files go one at a time unless
// --concurrency is given: the small files' PUTs are held until the client
// leaves, so the number in flight is the number of file workers.
TEST(MediaUpload, AVeryLargeVideoSetsOneWorkerUnlessConcurrencyIsGiven) {
  Env e;
  std::vector<std::string> args = {"media", "upload"};
  // Five small files outnumber the four workers of the second case, so a fifth worker would have a
  // PUT to show.
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) args.push_back(e.File(n, 100));
  args.push_back(e.File("big.mov", kLargeVideo + 1));
  args.insert(args.end(), {"--album", "Trip"});
  e.p.Storage().SetFault([](const StoragePut&) {
    StorageFault f;
    f.stallMs = -1;
    return f;
  });
  struct Case {
    std::vector<std::string> extra;
    size_t workers;
  } cases[] = {{{}, 1}, {{"--concurrency", "4"}, 4}};
  for (const Case& c : cases) {
    // Without the reset the first case's PUT would count in the second, ending its wait early and
    // spoiling the total.
    e.p.Storage().ResetCounters();
    std::vector<std::string> a = args;
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    auto run = e.box.Start(a);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running into the deadline does not fail by itself; the count check below does, and prints
    // the client's stderr.
    while (std::chrono::steady_clock::now() < deadline && e.p.Storage().Puts().size() < c.workers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time for a worker too many to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(e.p.Storage().Puts().size(), c.workers) << run->ErrSoFar();
    EXPECT_EQ(e.p.Storage().MaxInFlight(), static_cast<int>(c.workers));
    // Held PUTs never finish, so the client has to be killed before it is waited for.
    run->Kill();
    e.runs.push_back(run->Wait());
  }
  e.p.Storage().SetFault(nullptr);
}

}  // namespace
}  // namespace uploadcli
