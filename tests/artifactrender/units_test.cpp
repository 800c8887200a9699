// The render helpers in process: source names, media lists of plans and
// documents, local file names, the parallel downloader, transcripts and
// fonts of music videos, admission answers, and the canary's photo,
// memory limit and libass collector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "artifactsvc/render.h"
#include "base/digest.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/files.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "imaging/imaging.h"
#include "support/env_guard.h"
#include "support/fake_server.h"
#include "support/s3front.h"
#include "support/media.h"
#include "vuro/script.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

// FontsDirectoryStoresCheckedFontsUnderItsOwnNames reads this file from the host, so it must be
// installed there, and its expected warning relies on the file carrying the family "DejaVu Sans".
const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// This process fetches from the loopback fake over plain HTTP.
const bool kLoopbackSources = [] {
  ::setenv("ARTIFACT_MEDIA_HOSTS", "127.0.0.1", 1);
  ::setenv("ARTIFACT_MEDIA_ALLOW_HTTP", "1", 1);
  ::setenv("ARTIFACT_MEDIA_ALLOW_LOOPBACK", "1", 1);
  // The lambda runs while the namespace-scope constant is initialised, which puts the three
  // variables in the environment before a test body starts. The returned value merely gives the
  // constant something to hold.
  return true;
}();

TEST(Names, BareSourceNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit sits between 200 and 201 bytes. Two dots in a row are refused even without a
  // slash, as in "a..b.mp4", and so are tab, 0x7f and NUL, while bytes that are not valid UTF-8
  // pass. The NUL case passes its length of 3 explicitly; from the bare literal the string would
  // stop at "a", which is a good name.
  std::vector<Case> cases = {
      {"a.mp4", true},           {"a.b.mp4", true},          {std::string(200, 'x'), true},
      {"caf\xC3\xA9.png", true}, {"\xff\xfe.png", true},     {"", false},
      {".", false},              {"..", false},              {"../a.mp4", false},
      {"a..b.mp4", false},       {"clips/a.mp4", false},     {"/a.mp4", false},
      {"a\\b.mp4", false},       {std::string(201, 'x'), false}, {"a\tb.mp4", false},
      {"a\x7f.mp4", false},      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validSourceName(c.name), c.ok) << base::Quote(c.name);
  for (auto [u, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://h/a", true}, {"http://h/a", true}, {"HTTPS://h/a", false}, {"ftp://h/a", false},
           {"https:/h", false}, {"concat:a|b", false}, {"", false}}) {
    EXPECT_EQ(isHTTPURL(u), ok) << u;
  }
}

// Covers the three steps of a music video's files: musicVideoDownloads lists what to fetch and
// where to put it, mediaExt picks each clip's extension, and musicVideoPlanWithLocal points a copy
// of the plan at the local files.
TEST(Names, LocalFileNamesOfAMusicVideo) {
  vuro::MusicVideoPlan p;
  // Each source takes another path to its extension. "a.MP4" uses its own, lowered, over the URL's
  // .webm; "intro" has none and takes .webm from the URL's path, not the ".b" in its query;
  // "long.abcdefg" has one that is too long and a URL without any, so it falls back to .mp4.
  p.Sources = {{"b.mov", "https://h/x"}, {"a.MP4", "https://h/y.webm"}, {"intro", "https://h/v/clip.WEBM?sig=a.b"},
               {"long.abcdefg", "https://h/noext"}};
  p.Song = vuro::MusicVideoSong{"https://h/track", 0, "", std::nullopt};
  p.Fonts = {{"One", "https://h/one.otf", ""}, {"Two", "https://h/two", ""}};
  musicVideoFiles f = musicVideoDownloads(p, "/w/in");
  std::vector<std::string> labels, paths;
  for (const renderDownload& d : f.downloads) {
    labels.push_back(d.label);
    paths.push_back(d.path);
  }
  // Clips come in the order of their names, not as written above: "a.MP4" sorts before "b.mov" and
  // so becomes clip_00. The song follows the clips, and the fonts follow the song in plan order.
  EXPECT_EQ(labels, (std::vector<std::string>{"clip a.MP4", "clip b.mov", "clip intro", "clip long.abcdefg", "the song",
                                              "the font One", "the font Two"}));
  // The song's URL has no extension, hence .bin. Fonts are stored as .ttf whatever their URL says:
  // one.otf becomes font_00.ttf.
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/in/clip_00.mp4", "/w/in/clip_01.mov", "/w/in/clip_02.webm",
                                             "/w/in/clip_03.mp4", "/w/in/song.bin", "/w/in/font_00.ttf",
                                             "/w/in/font_01.ttf"}));
  // Four clips take indexes 0 to 3, so 4 is the song and 5 the first font.
  EXPECT_EQ(f.downloads[4].kind, mediaKind::mediaAudio);
  EXPECT_EQ(f.downloads[5].kind, mediaKind::mediaFont);
  EXPECT_EQ(f.clipPaths.at("intro"), "/w/in/clip_02.webm");
  EXPECT_EQ(f.songPath, "/w/in/song.bin");
  // Nothing of a URL but a short plain extension reaches a local name.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/a.JPG", ".jpg"}, {"https://h/a.jpeg?x=1.png", ".jpeg"}, {"https://h/a.%2e%2e", ".bin"},
           {"https://h.x/a", ".bin"}, {"https://h/a.tar.gz", ".gz"}, {"https://h/a.", ".bin"},
           {"https://h/a.mp4#f", ".bin"}}) {
    // The extension is what follows the last dot of the last path segment, lowered, with the query
    // cut off first. A dot in the host does not count, "a.tar.gz" gives .gz, and a fragment is not
    // cut, so ".mp4#f" is not plain and the fallback is used.
    EXPECT_EQ(mediaExt(in, ".bin"), want) << in;
  }
  // The local plan: clips and song renamed, the plan passed in unchanged.
  vuro::MusicVideoPlan local = musicVideoPlanWithLocal(p, f.clipPaths, f.songPath);
  EXPECT_EQ(local.Sources.at("b.mov"), "/w/in/clip_01.mov");
  EXPECT_EQ(local.Song->Path, "/w/in/song.bin");
  EXPECT_EQ(p.Song->Path, "https://h/track");
}

// reelSources and docSources list the media to fetch with the kind expected of each, and
// reelPlanFromWire builds the plan by passing each URL through a mapper. The two sides have to
// agree on which fields hold media.
TEST(Lists, ReelAndDocumentSources) {
  reelPlanWire w;
  renderScene a;
  a.AssetURL = "https://h/a.jpg";
  a.Subject = renderSubject{"https://h/plate.mp4", 30, 30};
  renderProp pr;
  pr.AssetURL = "https://h/prop.png";
  pr.Path = "/etc/passwd";
  pr.ID = "p1";
  a.Props = {pr};
  a.Photos = {renderPhoto{"https://h/a.jpg", vuro::Point{0.2, 0.3}, "fit", "pan"}};
  renderScene b;
  b.AssetURL = "https://h/v.mp4";
  // The scene's kind decides how its asset is listed: this one becomes a video, while scene a,
  // with no kind set, yields an image.
  b.Kind = "video";
  w.Scenes = {a, b};
  w.BackgroundURL = "https://h/bg.mp4";
  w.Presentation = vuro::Presentation{"video", "full", "", "", 0, ""};
  w.MusicURL = "https://h/m.mp3";
  w.MusicStartS = 12;
  w.Brand = renderBrand{"Acme", "#fff", "Inter", "https://h/logo.png"};
  std::vector<std::pair<std::string, mediaKind>> got;
  for (const docSource& d : reelSources(w)) got.emplace_back(d.Path, d.Kind);
  using K = mediaKind;
  // Within a scene the order is subject plate, asset, props, photos; background, music and logo
  // come after the scenes. a.jpg is listed twice, as asset and as photo, because repeats are not
  // merged here.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, mediaKind>>{
                     {"https://h/plate.mp4", K::mediaVideo}, {"https://h/a.jpg", K::mediaImage},
                     {"https://h/prop.png", K::mediaImage}, {"https://h/a.jpg", K::mediaImage},
                     {"https://h/v.mp4", K::mediaVideo}, {"https://h/bg.mp4", K::mediaVideo},
                     {"https://h/m.mp3", K::mediaAudio}, {"https://h/logo.png", K::mediaImage}}));
  // The plan names whatever the mapper gives; a path sent with a prop is
  // never kept.
  vuro::ReelPlan p = reelPlanFromWire(w, [](const std::string& u) { return "L:" + u.substr(10); });
  EXPECT_EQ(p.Scenes[0].Path, "L:a.jpg");
  EXPECT_EQ(p.Scenes[0].Subject->Path, "L:plate.mp4");
  EXPECT_EQ(p.Scenes[0].Props[0].Path, "L:prop.png");
  EXPECT_EQ(p.Scenes[0].Props[0].ID, "p1");
  EXPECT_EQ(p.Scenes[0].Photos[0].Motion, "pan");
  // The wire holds the background URL beside the presentation, while the plan holds its path
  // inside it.
  EXPECT_EQ(p.Presentation->BackgroundPath, "L:bg.mp4");
  EXPECT_EQ(p.MusicPath, "L:m.mp3");
  EXPECT_EQ(p.MusicStart, 12);
  EXPECT_EQ(p.Brand->LogoPath, "L:logo.png");
  // This wire plan leaves the frame rate and the name at their zero values in the result.
  EXPECT_EQ(p.FPS, 0);
  EXPECT_EQ(p.Name, "");
  // Without a music URL the start stays 0.
  w.MusicURL.clear();
  // w.MusicStartS is still 12 at this point, so the 0 comes from the conversion and not from the
  // input.
  EXPECT_EQ(reelPlanFromWire(w, [](const std::string& u) { return u; }).MusicStart, 0);
  // The prop record reads every prop key at one level with its URL.
  renderProp back = json::Unmarshal<renderProp>(
      R"({"id":"x","path":"/etc/passwd","action":"pop","frames":12,"x":0.5,"card":true,"asset_url":"https://h/p.png"})");
  EXPECT_EQ(back.AssetURL, "https://h/p.png");
  EXPECT_EQ(back.Frames, 12);
  EXPECT_TRUE(back.Card);

  // This one document feeds three checks: the source list, the path count and the beat window. The
  // window of 3.5 seconds is 2 from the still plus 1.5 from the clip; the overlay's one second
  // adds nothing, and neither do the two uses of a.mp4, whose length cannot be read without
  // ffmpeg.
  vuro::Doc doc = vuro::ParseText(
      "source \"a.mp4\"\n"
      "still \"p.png\" for 2\n"
      "overlay \"o.png\" from 0 for 1\n"
      "music \"m.wav\"\n"
      "brand logo=\"l.png\"\n"
      "append \"a.mp4\"\n"
      "clip \"c.mp4\" 0 1.5\n",
      "render.vuro");
  std::vector<std::pair<std::string, mediaKind>> doclist;
  for (const docSource& d : docSources(doc)) doclist.emplace_back(d.Path, d.Kind);
  // The list keeps statement order, and the statement sets the kind, not the extension: "o.png" in
  // an overlay may still turn out to be an image or a video.
  EXPECT_EQ(doclist, (std::vector<std::pair<std::string, mediaKind>>{
                         {"a.mp4", K::mediaVideo}, {"p.png", K::mediaImage}, {"o.png", K::mediaImageOrVideo},
                         {"m.wav", K::mediaAudio}, {"l.png", K::mediaImage}, {"a.mp4", K::mediaVideo},
                         {"c.mp4", K::mediaVideo}}));
  // Seven statements name media, and a.mp4 counts twice.
  EXPECT_EQ(docPaths(doc).size(), 7u);
  // Without readable media the beat window is the stills' and clips' time.
  EXPECT_DOUBLE_EQ(beatWindowSeconds(Context::Background(), "/no/ffmpeg", doc, 320, 180, "cover", 30), 3.5);
}

TEST(Job, CanvasOptionsAndTimes) {
  renderJob j;
  j.kind = "vuro";
  // A job with no size, rate or fit gets the portrait defaults.
  renderJob::canvasSize c = j.canvas();
  EXPECT_EQ(c.W, 1080);
  EXPECT_EQ(c.H, 1920);
  EXPECT_EQ(c.FPS, 30);
  EXPECT_EQ(c.Fit, "cover");
  j.width = 320;
  j.height = 0;
  j.fps = 12.5;
  j.fit = "contain";
  // Width is 320 but height is 0, and a size counts when both are set, so the default width stays.
  EXPECT_EQ(j.canvas().W, 1080);
  j.height = 180;
  highlight::RenderClipOpts o = j.renderOpts("/ff", "/fonts", "/out.mp4", true);
  EXPECT_EQ(o.W, 320);
  EXPECT_EQ(o.H, 180);
  EXPECT_EQ(o.FPS, 12.5);
  EXPECT_EQ(o.Fit, "contain");
  // The cap is three minutes less one frame: at 12.5 fps a frame lasts 0.08 s, which gives 179.92
  // s.
  EXPECT_DOUBLE_EQ(o.MaxSeconds, 180 - 1 / 12.5);
  EXPECT_TRUE(o.TitlesViaASS);
  EXPECT_EQ(o.FontsDir, "/fonts");
  EXPECT_EQ(j.storageFolder(), "reels");
  j.kind = "music-video";
  EXPECT_EQ(j.storageFolder(), "music-videos");
  // The fit is compared exactly, so a capital letter turns "contain" into the default.
  j.fit = "Contain";
  EXPECT_EQ(j.canvas().Fit, "cover");

  renderTimes t;
  // A fixed start makes the summary depend on the differences alone, not on the clock.
  t.start = renderTimes::Clock::time_point{};
  t.slots = t.start + 1500ms;
  t.media = t.slots + 2s;
  t.prepared = t.media + 250ms;
  t.rendered = t.prepared + 10s;
  // The total is 1.5 + 2 + 0.25 + 10 + 1.04 = 14.79 s, printed as 14.8. The 0.25 s of preparation
  // prints as 0.2, because an exact half rounds to the even digit.
  EXPECT_EQ(t.summary(t.rendered + 1040ms),
            "in 14.8s: slots 1.5s, media 2.0s, prep 0.2s, render 10.0s, store 1.0s");
}

TEST(Job, RenderedObjectsAreNamedByTheService) {
  FakeServer store;
  store.OnPrefix("PUT", "/b/", Reply::Status(200));
  // The store checks signatures and payload hashes as the production one.
  testsupport::S3Front::Options fo;
  // The client talks to the front, which passes requests on to the fake store. Both sides need the
  // same key pair, or the uploads would end up in Refused(), which is expected to be empty below.
  fo.upstream = store.URL();
  fo.accessKeyID = "k";
  fo.secretAccessKey = "s";
  testsupport::S3Front front(fo);
  R2Client::Options o;
  o.endpoint = front.url();
  o.bucket = "b";
  o.accessKeyID = "k";
  o.secretAccessKey = "s";
  R2Client c(o);
  // A render is sent as the part of its file that was measured.
  base::TempDir dir("vux-artrender-units-*");
  // The file holds 14 bytes but only the first 5 are sent, so the stored body must be "bytes" and
  // the reported size 5.
  base::WriteFile(dir.Join("out.mp4"), "bytes and more", 0600);
  storedArtifact a = storeRenderBody(c, "u1", "music-videos", "m1", "music-video.mp4", "video/mp4",
                                     net::Body::FilePart(dir.Join("out.mp4"), 0, 5), 5);
  // The storage path is user, folder, then media id and file name joined by an underscore. The
  // media URL is the same path behind a fixed prefix.
  EXPECT_EQ(a.StoragePath, "u1/music-videos/m1_music-video.mp4");
  EXPECT_EQ(a.MediaURL, "/api/images/original/u1/music-videos/m1_music-video.mp4");
  EXPECT_EQ(a.Filename, "music-video.mp4");
  EXPECT_EQ(a.SizeBytes, 5);
  // With an empty media id two uploads of the same file name must still get different paths, or
  // the second would overwrite the first.
  storedArtifact r1 = storeRenderBody(c, "u1", "reels", "", "cover.jpg", "image/jpeg", net::Body::String("x"), 1);
  storedArtifact r2 = storeRenderBody(c, "u1", "reels", "", "cover.jpg", "image/jpeg", net::Body::String("x"), 1);
  EXPECT_NE(r1.StoragePath, r2.StoragePath);
  EXPECT_EQ(store.Count("/b/u1/music-videos/m1_music-video.mp4"), 1u);
  EXPECT_EQ(store.RequestsTo("/b/u1/music-videos/m1_music-video.mp4")[0].body, "bytes");
  EXPECT_TRUE(front.Refused().empty());
}

// Runs admitRenderRequest against the process-wide queue and claims. Places taken here must be
// handed back before the test ends, since other tests in this process use the same queue.
TEST(Admission, DuplicatesAndAFullQueue) {
  std::vector<std::string> logs;
  std::mutex mu;
  setLogger([&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    logs.push_back(l);
  });
  auto w1 = httpd::ResponseWriter::ForTest();
  EXPECT_TRUE(admitRenderRequest(*w1, "reel", "adm-1"));
  // An admitted request leaves the response untouched, so the caller still has to write the
  // answer.
  EXPECT_FALSE(w1->WroteHeader());
  auto w2 = httpd::ResponseWriter::ForTest();
  EXPECT_FALSE(admitRenderRequest(*w2, "reel", "adm-1"));
  // A repeat is answered as accepted, although false tells the caller not to start a render.
  EXPECT_EQ(w2->Recording().status, 202);
  EXPECT_EQ(w2->Recording().body, "{\"accepted\":true,\"request_id\":\"adm-1\"}\n");
  // Another kind with the same id is another render.
  auto w3 = httpd::ResponseWriter::ForTest();
  EXPECT_TRUE(admitRenderRequest(*w3, "vuro", "adm-1"));
  // Fill the queue: the ninth waits for nothing and is refused, and its
  // claim is released so a retry gets in once a place is free.
  int held = 2;
  while (renderQueue().tryPut()) held++;
  // held is now 8: the two admissions above plus the six places the loop could still take. The
  // refusal logged below names the same number.
  auto w4 = httpd::ResponseWriter::ForTest();
  EXPECT_FALSE(admitRenderRequest(*w4, "music-video", "adm-2"));
  EXPECT_EQ(w4->Recording().status, 503);
  EXPECT_EQ(w4->Recording().body,
            "{\"success\":false,\"error\":\"the render service is busy; please try again in a few minutes\"}\n");
  renderQueue().take();
  held--;
  auto w5 = httpd::ResponseWriter::ForTest();
  // Had the refused request kept its claim, this retry would be taken for a duplicate and return
  // false even with a place free.
  EXPECT_TRUE(admitRenderRequest(*w5, "music-video", "adm-2"));
  held++;
  for (int i = 0; i < held; i++) renderQueue().take();
  // The logger refers to logs and mu on this stack, so it has to be removed before they go away.
  setLogger(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  // Exactly two lines: the duplicate and the refusal. Successful admissions log nothing here.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[render-reel] request adm-1 already accepted; not starting a second render");
  EXPECT_EQ(logs[1], "[render-music-video] request adm-2 refused: 8 renders already queued");
  // The step from one slot to two lies between five and six scenes.
  EXPECT_EQ(reelRenderSlots(reelPlanWire{.Scenes = std::vector<renderScene>(5)}), 1);
  EXPECT_EQ(reelRenderSlots(reelPlanWire{.Scenes = std::vector<renderScene>(6)}), 2);
}

// A service without ffmpeg or a backend address, in process.
TEST(Job, WithoutFFmpegTheClaimedJobReportsItAndWithoutABackendNothingIsAdmitted) {
  FakeServer platform;
  // The same endpoint receives claims and results. A body that mentions render_claim is granted
  // the claim; whatever else arrives gets an empty 204.
  platform.OnDynamic("POST", "/api/webhook/playground/artifacts", [](const testsupport::RecordedRequest& r) {
    return r.body.find("render_claim") != std::string::npos ? Reply::JSON(200, R"({"claimed":true})") : Reply::Status(204);
  });
  Server srv;
  srv.SharedSecret = "x";
  std::string body =
      R"({"user_id":"u","session_id":"s","request_id":"no-api","reel_project_id":"r",)"
      R"("plan":{"mood":"calm","scenes":[{"asset_url":"https://h/a.jpg","duration_s":2}]}})";
  auto w = httpd::ResponseWriter::ForTest();
  auto req = httpd::Request::ForTest("POST", "/render-reel");
  srv.handleRenderReel(*req, *w, body);
  EXPECT_EQ(w->Recording().status, 500);
  EXPECT_EQ(w->Recording().body,
            "{\"success\":false,\"error\":\"TOR_VAN_API_URL not configured \u2014 cannot deliver async result\"}\n");
  // Nothing was claimed: the same id is admitted later.
  auto again = httpd::ResponseWriter::ForTest();
  EXPECT_TRUE(admitRenderRequest(*again, "reel", "no-api"));
  // No render was started for this admission, so its place is given back by hand.
  renderQueue().take();

  srv.APIBaseURL = platform.URL();
  renderJob job;
  job.kind = "vuro";
  job.userID = "u";
  job.sessionID = "s";
  job.requestID = "no-ffmpeg";
  // Called directly, without going through admission, so no queue place is involved.
  runRenderJob(srv, job);
  auto calls = platform.RequestsTo("/api/webhook/playground/artifacts");
  // The first call is the claim and the second the result, which is why calls[1] is read as the
  // failure report.
  ASSERT_EQ(calls.size(), 2u);
  json::Value hook = json::Parse(calls[1].body);
  EXPECT_EQ(hook["status"], "failed");
  EXPECT_EQ(hook["error"], "ffmpeg unavailable on the render service (set $FFMPEG or pass --ffmpeg)");
  EXPECT_EQ(hook["kind"], "vuro");
  EXPECT_FALSE(hook.contains("media_id"));
}

TEST(MusicVideo, ParallelDownloadsStopAtTheFirstFailure) {
  FakeServer media;
  Reply ok = Reply::Text(200, "ID3 not really music");
  ok.headers = {{"Content-Type", "audio/mpeg"}};
  // The delay keeps item 1 running when item 2's 404 arrives; without it the order of events would
  // be left to chance.
  ok.delay_ms = 300;
  media.On("GET", "/1", ok);
  media.On("GET", "/2", Reply::Status(404));
  media.On("GET", "/3", ok);
  media.On("GET", "/4", ok);
  media.On("GET", "/5", ok);
  base::TempDir d("vux-artrender-dl-*");
  std::vector<renderDownload> items;
  for (int i = 1; i <= 5; i++) {
    items.push_back({fmt::format("item {}", i), fmt::format("{}/{}", media.URL(), i), d.Join(std::to_string(i)),
                     mediaKind::mediaAudio});
  }
  byteBudget budget(1 << 20);
  // Two workers: items 1 and 2 start, 2 fails at once; 1 runs to its end
  // (it comes before the failure), 3..5 are never started.
  auto [idx, err] = downloadParallel(Context::Background(), items, &budget, 2);
  // The index counts from 0, so 1 means item 2.
  EXPECT_EQ(idx, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorText(err), "source returned HTTP 404");
  EXPECT_EQ(media.Count("/1"), 1u);
  EXPECT_EQ(media.Count("/2"), 1u);
  for (const char* later : {"/3", "/4", "/5"}) EXPECT_EQ(media.Count(later), 0u) << later;
  EXPECT_TRUE(base::Exists(items[0].path) && base::ReadFile(items[0].path) == "ID3 not really music");
  // The 20 bytes of item 1 are charged to the shared budget, leaving 1048556, and the failed item
  // costs nothing.
  EXPECT_EQ(budget.left(), (1 << 20) - static_cast<int64_t>(std::string("ID3 not really music").size()));
  // Item 1 fails later than item 2: the failure reported is still the first
  // in order, however the workers are timed.
  Reply slowGone = Reply::Status(410);
  slowGone.delay_ms = 200;
  media.On("GET", "/1", slowGone);
  // New paths keep files from the previous run from passing for results of this one.
  for (auto& it : items) it.path += "-slow";
  // Three workers start items 1 to 3 together. The 404 of item 2 comes at once and the 410 of item
  // 1 after 200 ms, yet index 0 must be returned.
  auto [firstIdx, firstErr] = downloadParallel(Context::Background(), items, &budget, 3);
  EXPECT_EQ(firstIdx, 0);
  ASSERT_TRUE(firstErr);
  EXPECT_EQ(ErrorText(firstErr), "source returned HTTP 410");
  media.On("GET", "/1", ok);
  // All five succeed with four workers.
  media.On("GET", "/2", ok);
  for (auto& it : items) it.path += "-again";
  auto [okIdx, okErr] = downloadParallel(Context::Background(), items, &budget, 4);
  // An index of -1 with no error means that everything was fetched.
  EXPECT_EQ(okIdx, -1);
  EXPECT_FALSE(okErr);
  for (const auto& it : items) EXPECT_EQ(base::ReadFile(it.path), "ID3 not really music");
  // A download deadline that has passed is a failure of the first item it
  // kept from starting.
  Context expired = Context::Background().WithTimeout(0s);
  // Clears the requests of the earlier runs, so the counts of 0 below speak for the expired
  // context alone.
  media.ClearRequests();
  auto [lateIdx, lateErr] = downloadParallel(expired, items, &budget, 4);
  EXPECT_EQ(lateIdx, 0);
  ASSERT_TRUE(lateErr);
  EXPECT_TRUE(errors::As<DeadlineExceededError>(lateErr));
  EXPECT_EQ(media.Count(), 0u);
  // Whichever worker sees the deadline first, the failure reported is the
  // first item's.
  std::vector<renderDownload> many(32, items[0]);
  // With 16 workers racing over 32 items, a result that depended on timing could pass a single
  // run; the many rounds make it likely to show.
  for (int round = 0; round < 200; round++) {
    auto [manyIdx, manyErr] = downloadParallel(expired, many, &budget, 16);
    ASSERT_EQ(manyIdx, 0) << "round " << round;
    ASSERT_TRUE(errors::As<DeadlineExceededError>(manyErr)) << "round " << round;
  }
  EXPECT_EQ(media.Count(), 0u);
  auto [none, noErr] = downloadParallel(Context::Background(), {}, &budget, 4);
  // An empty list gives the same answer as full success.
  EXPECT_EQ(none, -1);
  EXPECT_FALSE(noErr);
}

TEST(MusicVideo, TranscriptChecks) {
  // Lines start 10 ms apart and last half a second, so they overlap. The words of a line all share
  // its start time.
  auto make = [](size_t lines, size_t chars, size_t words) {
    vuro::Transcript t;
    t.Language = "en";
    for (size_t i = 0; i < lines; i++) {
      vuro::TranscriptSegment s{double(i) * 0.01, double(i) * 0.01 + 0.5, "Speaker", std::string(chars, 'a'), {}};
      for (size_t k = 0; k < words; k++) s.Words.push_back({s.StartS, s.StartS + 0.01, "w"});
      t.Segments.push_back(s);
    }
    return t;
  };
  // Turns the outcome into text: the exception's message, or an empty string when the transcript
  // is accepted.
  auto err = [](const vuro::Transcript& t) {
    try {
      musicVideoTranscript(t, 100);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // Meets three limits exactly: 1000 lines, 500 characters in each, and 1000 x 5 = 5000 words.
  EXPECT_EQ(err(make(1000, 500, 5)), "");
  EXPECT_EQ(err(make(1001, 1, 0)), "transcript: at most 1000 lines");
  // All ten lines are too long; the message names the first, counting from 1.
  EXPECT_EQ(err(make(10, 501, 0)), "transcript line 1: finite times and at most 500 characters");
  EXPECT_EQ(err(make(2, 1, 2500)), "");
  vuro::Transcript over = make(2, 1, 2500);
  // Makes 5001 words in all. The limit is on the sum over lines, as 2500 words in one line passed
  // just before.
  over.Segments[1].Words.push_back({0.01, 0.02, "w"});
  EXPECT_EQ(err(over), "transcript: at most 5000 words");
  vuro::Transcript nan = make(3, 1, 0);
  nan.Segments[2].EndS = std::nan("");
  EXPECT_EQ(err(nan), "transcript line 3: finite times and at most 500 characters");
  vuro::Transcript longWord = make(2, 1, 1);
  longWord.Segments[1].Words[0].Text = std::string(65, 'w');
  EXPECT_EQ(err(longWord), "transcript line 2: words need finite times and at most 64 characters");
  // Multi-byte characters count as one each.
  vuro::Transcript wide = make(1, 0, 0);
  std::string e500;
  for (int i = 0; i < 500; i++) e500 += "\xC3\xA9";
  // 500 characters of two bytes each make 1000 bytes, which would fail if bytes were counted.
  wide.Segments[0].Text = e500;
  EXPECT_EQ(err(wide), "");
  // The copy drops speakers and is sanitised against the length.
  vuro::Transcript t = make(3, 2, 1);
  // The third line now starts at 50 s, beyond the 10 s length given below, so two of the three
  // lines remain.
  t.Segments[2].StartS = 50;
  t.Segments[2].EndS = 51;
  std::optional<vuro::Transcript> c = musicVideoTranscript(t, 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Language, "en");
  ASSERT_EQ(c->Segments.size(), 2u);
  for (const auto& s : c->Segments) EXPECT_EQ(s.Speaker, "");
  EXPECT_FALSE(musicVideoTranscript(std::nullopt, 10));
}

// withScriptFont returns a copy of the plan whose caption font can draw the transcript's script.
// It replaces an empty or built-in font and leaves other names alone.
TEST(MusicVideo, CaptionFontForTheTranscriptsScript) {
  vuro::Transcript arabic;
  // The first line is plain Latin, so the script has to be found in the second.
  arabic.Segments = {{0, 1, "", "hello", {}}, {1, 2, "", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", {}}};
  vuro::MusicVideoPlan p;
  p.Captions = vuro::MusicVideoCaptions{"pop", 0, "Inter", "", ""};
  EXPECT_EQ(transcriptScriptFamily(arabic), "Lalezar");
  EXPECT_EQ(withScriptFont(arabic, p).Captions->Font, "Lalezar");
  EXPECT_EQ(p.Captions->Font, "Inter");
  p.Captions->Font = "";
  EXPECT_EQ(withScriptFont(arabic, p).Captions->Font, "Lalezar");
  p.Captions->Font = "My Own";
  EXPECT_EQ(withScriptFont(arabic, p).Captions->Font, "My Own");
  p.Captions->Font = "inter";  // not a built-in name: kept
  EXPECT_EQ(withScriptFont(arabic, p).Captions->Font, "inter");
  vuro::Transcript japanese;
  japanese.Segments = {{0, 1, "", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF", {}}};
  p.Captions->Font = "Instrument Serif";
  p.Title = vuro::MusicVideoTitle{"T", 1, "Inter"};
  vuro::MusicVideoPlan j = withScriptFont(japanese, p);
  // The built-in caption font is replaced for Japanese, while the title keeps its own: the choice
  // is made from the transcript, which the title is not part of.
  EXPECT_EQ(j.Captions->Font, "Rounded Mplus 1c Bold");
  EXPECT_EQ(j.Title->Font, "Inter");
  vuro::MusicVideoPlan none;
  // A plan without captions comes back equal to what went in.
  EXPECT_EQ(withScriptFont(arabic, none), none);
  EXPECT_EQ(transcriptScriptFamily(std::nullopt), "");
}

TEST(MusicVideo, FontsDirectoryStoresCheckedFontsUnderItsOwnNames) {
  base::TempDir d("vux-artrender-fonts-*");
  const std::string bytes = base::ReadFile(kFont);
  const std::string hash = base::SHA256Hex(bytes);
  std::string downloaded = d.Join("font_00.ttf");
  base::WriteFile(downloaded, bytes, 0600);
  vuro::MusicVideoPlan p;
  // The hash is given in upper case to show that letter case does not matter when it is compared.
  p.Fonts = {{"Plan Sans", "https://h/f", base::ToUpper(hash)}};
  p.Captions = vuro::MusicVideoCaptions{"pop", 0, "Plan Sans", "", ""};
  p.Title = vuro::MusicVideoTitle{"Hi", 1, "Inter"};
  std::string dir = d.Join("fonts");
  // The downloaded paths pair up by position with p.Fonts. The returned plan is the one to render
  // with, since font names may change in it.
  fontsDirResult r = musicVideoFontsDir({downloaded}, dir, p);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "the font \"Plan Sans\" carries the family \"DejaVu Sans\"; the captions and title use that name"}));
  EXPECT_EQ(r.plan.Captions->Font, "DejaVu Sans");
  EXPECT_EQ(r.plan.Title->Font, "Inter");
  // The stored name comes from the content, "plan-" and the first 16 hex digits of the hash, so
  // nothing of the plan's own font name reaches the directory.
  EXPECT_EQ(base::ReadFile(dir + "/plan-" + hash.substr(0, 16) + ".ttf"), bytes);
  // The built-in fonts sit beside it.
  for (const brandfonts::EmbeddedFile& f : brandfonts::Embedded()) {
    std::string name(f.Name);
    if (!name.ends_with(".txt")) {
      EXPECT_TRUE(base::Exists(dir + "/" + name)) << name;
    }
  }

  struct Case {
    std::string file;  // content of the downloaded file ("" = missing)
    std::string sha;
    std::string want;
  };
  const std::string junk = "not a font at all";
  // The hash is checked before the font is parsed. The junk and the font cut at 2000 bytes
  // therefore carry their correct hashes, or they would stop at the hash message and not reach the
  // font check.
  std::vector<Case> cases = {
      {"", hash, "the font Plan Sans could not be read"},
      {bytes, std::string(64, '0'), "the font Plan Sans is not the file the plan names (its hash differs)"},
      {junk, base::SHA256Hex(junk), "the font Plan Sans is not a usable font file"},
      {bytes.substr(0, 2000), base::SHA256Hex(bytes.substr(0, 2000)), "the font Plan Sans is not a usable font file"},
  };
  for (const Case& c : cases) {
    std::string path = d.Join("case.ttf");
    ::unlink(path.c_str());
    // An empty content writes no file, and the previous case's file was just removed, so the first
    // case meets a missing path.
    if (!c.file.empty()) base::WriteFile(path, c.file, 0600);
    vuro::MusicVideoPlan q = p;
    q.Fonts[0].Sha256 = c.sha;
    try {
      musicVideoFontsDir({path}, dir, q);
      ADD_FAILURE() << c.want;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(Canary, PhotoPixelsSizesAndCache) {
  // Checks exact channel values on the pixel function itself, since JPEG is lossy and the encoded
  // photo could not be compared this closely.
  EXPECT_EQ(canaryPixel(0, 0, 6000, 4000), (std::array<uint8_t, 3>{80, 100, 130}));
  EXPECT_EQ(canaryPixel(50, 50, 6000, 4000), (std::array<uint8_t, 3>{41, 61, 91}));
  EXPECT_EQ(canaryPixel(5999, 3999, 6000, 4000)[0], 209);
  EXPECT_EQ(canaryPixel(97, 5, 6000, 4000)[1], 100);  // on a grid line
  base::TempDir home("vux-canary-cache-*");
  testsupport::EnvGuard env;
  // Points the cache into the temporary folder, so the photos are not drawn into the real cache of
  // whoever runs the tests.
  env.Set("XDG_CACHE_HOME", home.Join("ok"));
  canaryPhotoFile a = canaryPhoto(1);
  // The argument sets the area, in millions of pixels, not the side: 1224 x 816 is 998,784 pixels,
  // and 0.5 further down gives 866 x 578, or 500,548.
  EXPECT_EQ(a.path, home.Join("ok/vux/render-canary/vux-render-canary-1224x816.jpg"));
  EXPECT_EQ(a.W, 1224);
  EXPECT_EQ(a.H, 816);
  EXPECT_EQ(base::filepath::Base(a.path), "vux-render-canary-1224x816.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(base::filepath::Dir(a.path).c_str(), &st), 0);
  // The folder holding the photo must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string jpeg = base::ReadFile(a.path);
  imaging::Decoded dec = imaging::Decode(jpeg);
  EXPECT_EQ(dec.image.W, 1224);
  EXPECT_EQ(dec.image.H, 816);
  // Cached while the file exists; drawn again when it is gone.
  EXPECT_EQ(canaryPhoto(1).path, a.path);
  ::unlink(a.path.c_str());
  EXPECT_EQ(canaryPhoto(1).path, a.path);
  EXPECT_TRUE(base::Exists(a.path));

  // The folder must be this user's own, and a link planted at a photo's name
  // is replaced, never followed. (Each case draws a size not drawn before, so
  // the folder is looked at again.)
  const std::string outside = home.Join("outside");
  base::MkdirAll(outside, 0755);
  base::WriteFile(outside + "/keep.jpg", "not a photo", 0644);
  // Points the cache at a new home and creates its vux folder, but not render-canary itself, so
  // each case can put its own thing in that place. The call has to come before canaryPhoto, which
  // reads the variable.
  auto folder = [&](const std::string& name) {
    env.Set("XDG_CACHE_HOME", home.Join(name));
    base::MkdirAll(home.Join(name + "/vux"), 0700);
    return home.Join(name + "/vux/render-canary");
  };
  ASSERT_EQ(::symlink(outside.c_str(), folder("link").c_str()), 0);
  // The throw comes before anything is drawn, so size 0.5 still counts as new for the cases that
  // follow.
  EXPECT_THROW(canaryPhoto(0.5), Error);
  const std::string theirs = folder("theirs");
  base::MkdirPrivate(theirs);
  // Giving a folder to another user normally takes root. Where chown fails, or the test already
  // runs as user 65534 and would own the folder anyway, the case is left out.
  if (::geteuid() != 65534 && ::chown(theirs.c_str(), 65534, 65534) == 0) {
    EXPECT_THROW(canaryPhoto(0.5), Error);
  }
  const std::string mine = folder("planted");
  base::MkdirPrivate(mine);
  // The link must carry the exact name that size 0.5 produces, or canaryPhoto would write beside
  // it and the case would prove nothing.
  ASSERT_EQ(::symlink((outside + "/keep.jpg").c_str(), (mine + "/vux-render-canary-866x578.jpg").c_str()), 0);
  canaryPhotoFile b = canaryPhoto(0.5);
  EXPECT_EQ(b.path, mine + "/vux-render-canary-866x578.jpg");
  // Lstat looks at the name itself, not at what a link leads to, so a regular file here means the
  // link is gone.
  EXPECT_TRUE(base::Lstat(b.path).is_regular());
  EXPECT_EQ(base::ReadFile(outside + "/keep.jpg"), "not a photo");
  EXPECT_TRUE(base::Exists(outside + "/keep.jpg"));
}

TEST(Canary, MemoryLimitFiles) {
  base::TempDir d("vux-artrender-cg-*");
  // nullopt stands for a missing file and "" for an empty one. Both files are removed first, so no
  // case sees the content of the one before.
  auto limit = [&](std::optional<std::string> first, std::optional<std::string> second) {
    std::string a = d.Join("a"), b = d.Join("b");
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    if (first) base::WriteFile(a, *first, 0600);
    if (second) base::WriteFile(b, *second, 0600);
    return cgroupMemoryLimitFrom({a, b});
  };
  // The first file that exists decides; the 1 in the second is not read as the limit.
  EXPECT_EQ(limit("2147483648\n", "1"), 2147483648);
  // 0 means no limit. An existing first file ends the search even when it says "max" or is empty,
  // so 1024 is not picked up.
  EXPECT_EQ(limit("max\n", "1024"), 0);
  EXPECT_EQ(limit("", "1024"), 0);
  EXPECT_EQ(limit(std::nullopt, " 1024 "), 1024);
  // This is 2^63 - 4096, large enough to count as no limit, while 2^50 in the next check is still
  // taken as a real one.
  EXPECT_EQ(limit(std::nullopt, "9223372036854771712"), 0);  // "unlimited"
  EXPECT_EQ(limit(std::nullopt, std::to_string(int64_t(1) << 50)), int64_t(1) << 50);
  EXPECT_EQ(limit(std::nullopt, "0"), 0);
  EXPECT_EQ(limit(std::nullopt, "-5"), 0);
  // A number with a suffix is refused as a whole and not read as 12.
  EXPECT_EQ(limit(std::nullopt, "12k"), 0);
  EXPECT_EQ(limit(std::nullopt, std::nullopt), 0);
}

TEST(Canary, LibassCollector) {
  // Write takes log text in pieces of any cut, and Lines gives back the libass messages without
  // their prefix, each once, in order of first appearance.
  libassLog l;
  l.Write("[Parsed_ass_0 @ 0x55d1c0] fontselect: (Inter, 400, 0) -> Inter-Regular\r\n");
  l.Write("[Parsed_ass_0 @ 0x55d1c0] fontselect: (Inter, 400, 0) -> Inter-Regular\n");
  // This piece ends without a newline; the next one starts with it, and the two must be joined
  // into one line.
  l.Write("[Parsed_subtitles_3 @ 0xABCdef] Glyph 0x41 not found");
  // Three lines that must leave no trace: another filter's message, one without a prefix, and a
  // libass prefix followed by nothing but spaces.
  l.Write("\n[Parsed_scale_1 @ 0x1] not libass\nplain line\n[Parsed_ass_2 @ 0x1]    \n");
  // The line is still unfinished when Lines is called, yet it is reported, with its trailing space
  // trimmed.
  l.Write("[Parsed_ass_1 @ 0x2] partial ");
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"fontselect: (Inter, 400, 0) -> Inter-Regular",
                                                 "Glyph 0x41 not found", "partial"}));
  libassLog many;
  for (int i = 0; i < 25; i++) many.Write(fmt::format("[Parsed_ass_0 @ 0x1] message {}\n", i));
  std::vector<std::string> kept = many.Lines();
  ASSERT_EQ(kept.size(), 20u);
  // The collector stops at 20 messages and keeps the earliest: of 0 to 24, the last five are
  // dropped.
  EXPECT_EQ(kept.back(), "message 19");
  EXPECT_TRUE(libassLog().Lines().empty());
}

}  // namespace
}  // namespace vux::artifactsvc
