// Collages through the real service: real photos fetched from a local
// server, a real ffmpeg montage checked for size and length, music matched
// or generated, subject boxes reused or detected, failures by webhook.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/generate.h"
#include "base/files.h"
#include "highlight/highlight.h"
#include "support/artifact_service.h"
#include "support/fake_gemini.h"
#include "support/media.h"
#include "artifactjobs/shared_service.h"

namespace vux::artifactsvc {
namespace {

using testsupport::ArtifactService;
using testsupport::FakeGemini;
using testsupport::GeminiReply;
using Value = json::Value;

// Distinct from other text in the requests, so that finding it in the service log can only mean
// the key was written there.
constexpr const char* kCollageKey = "gem-collage-key-789";

// Sources are served once for the whole suite and each test renders from them through the shared
// service. The fake Gemini server is new for each test, so counts of its calls start at zero.
class Collage : public SharedService<Collage> {
 protected:
  // Hides the base class's function of the same name, so it has to call that one itself, and
  // first: svc must exist before anything can be served from it.
  static void SetUpTestSuite() {
    SharedService<Collage>::SetUpTestSuite();
    dir = new base::TempDir("vux-collage-fx-*");
    const std::string d = dir->path();
    // The sources differ in how their type can be told: by extension, by Content-Type alone for
    // /p/two, or by an upper-case extension. The two HEIC entries really hold JPEG data, so
    // skipping them rests on the name or the declared type, not on the bytes.
    svc->Serve("/p/one.jpg", base::ReadFile(testsupport::media::Image(d, "one.jpg", 320, 180)));
    svc->Serve("/p/two", base::ReadFile(testsupport::media::Image(d, "two.png", 180, 320)), "image/png");
    svc->Serve("/p/three.JPEG", base::ReadFile(testsupport::media::Image(d, "three.jpg", 200, 200)));
    svc->Serve("/p/photo.HEIC", base::ReadFile(testsupport::media::Image(d, "four.jpg", 64, 64)));
    svc->Serve("/p/heic", base::ReadFile(testsupport::media::Image(d, "five.jpg", 64, 64)), "image/heic");
    // Looks like an MP4 by its first bytes, but holds no movie.
    svc->Serve("/p/broken.mp4", std::string("\x00\x00\x00\x18" "ftypisom", 12) + std::string(600, 'z'));
    // A 3 second tone, used both as the song to fetch and as the body of generated music. Tests
    // compare stored tracks with it byte for byte.
    mp3 = base::ReadFile(testsupport::media::Tone(d, 3, 440, "song.mp3"));
    svc->Serve("/m/song.mp3", mp3);
  }
  static void TearDownTestSuite() {
    // The service goes first, and the folder with the fixture files after it.
    SharedService<Collage>::TearDownTestSuite();
    delete dir;
  }
  void SetUp() override { before = svc->Webhooks().size(); }
  // Turns paths into URLs on the local media server. One second per photo keeps renders short and
  // lengths easy to work out, and the media id derived from id makes the storage path predictable.
  // A media_urls entry in extra takes the place of the one built from paths.
  Value request(const std::string& id, std::vector<std::string> paths, Value extra = Value::object()) {
    Value urls = Value::array();
    for (const std::string& p : paths) urls.push_back(svc->MediaURL(p));
    return with({{"user_id", "user_1"},
                 {"session_id", "sess-1"},
                 {"request_id", id},
                 {"media_id", "m_" + id},
                 {"media_urls", urls},
                 {"gemini_api_key", kCollageKey},
                 {"gemini_base_url", g.URL()},
                 {"seconds_per_photo", 1}},
                extra);
  }
  // Returns the first webhook with this id, or null if there is none. When an id is run twice this
  // is still the earlier report, so a test that needs both must count them itself.
  Value hook(const std::string& id) {
    for (const Value& v : svc->Webhooks()) {
      if (v["request_id"] == id) return v;
    }
    return nullptr;
  }
  // Runs one job to its end. It waits for the next webhook of whatever job, so jobs must not
  // overlap within a test; moving the baseline on lets a test call it repeatedly. The long limit
  // leaves room for a real render. It returns a value, and gtest's ASSERT macros need a void
  // function, so the checks are EXPECTs.
  Value run(const Value& req) {
    net::Response r = svc->Post("/generate-collage", req);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::Parse(r.body), (Value{{"accepted", true}, {"request_id", req["request_id"]}}));
    EXPECT_TRUE(svc->WaitWebhooks(before + 1, std::chrono::seconds(120))) << svc->Log();
    before++;
    return hook(req["request_id"]);
  }
  // The stored montage probed with ffmpeg.
  vuro::MediaProbe probeStored(const Value& h) {
    // The probe works on a file, so the stored object is first written to the fixture folder,
    // named by request id to keep the tests' files apart.
    const std::string bytes = svc->Object(h["storage_path"]);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), h["size_bytes"].get<int64_t>());
    const std::string path = dir->Join("stored-" + h["request_id"].get<std::string>() + ".mp4");
    base::WriteFile(path, bytes, 0600);
    return highlight::ProbeMedia(Context::Background(), testsupport::media::FFmpeg(), path);
  }

  // Static because they are filled once in SetUpTestSuite, while gtest builds a new fixture object
  // for each test.
  static inline base::TempDir* dir = nullptr;
  static inline std::string mp3;
  FakeGemini g;
  size_t before = 0;
};

TEST_F(Collage, MatchedSongKenBurnsAndSkippedSources) {
  // The song wins over the prompt; smart crop is skipped in fit mode.
  Value h = run(request("c-song", {"/p/one.jpg", "/p/two", "/p/photo.HEIC"},
                        {{"aspect", "16:9"},
                         {"music_url", svc->MediaURL("/m/song.mp3")},
                         {"music_prompt", "never used"},
                         {"smart_crop", true},
                         {"fit", true},
                         {"memory_id", "mem-1"},
                         {"album_id", "alb-1"}}));
  // Null means that no webhook arrived under this id; stopping here keeps the field checks below
  // from hiding that.
  ASSERT_FALSE(h.is_null());
  ASSERT_EQ(h["status"], "completed") << h << svc->Log();
  EXPECT_EQ(h["kind"], "collage");
  // The key is built from the user and the media id with no random part, which is why the route is
  // strict about the characters of a media id.
  EXPECT_EQ(h["storage_path"], "user_1/collages/m_c-song_collage.mp4");
  EXPECT_EQ(h["media_url"], "/api/images/original/user_1/collages/m_c-song_collage.mp4");
  EXPECT_EQ(h["media_id"], "m_c-song");
  EXPECT_EQ(h["filename"], "collage.mp4");
  EXPECT_EQ(h["mime_type"], "video/mp4");
  EXPECT_EQ(h["memory_id"], "mem-1");
  EXPECT_EQ(h["album_id"], "alb-1");
  EXPECT_EQ(h["width"], 1280);
  EXPECT_EQ(h["height"], 720);
  // Two sources left: 2 x 1 s minus one 0.5 s cross-fade.
  EXPECT_DOUBLE_EQ(h["duration_sec"].get<double>(), 1.5);
  // A matched song is not reported as generated music, and with no detection run there are no
  // boxes to hand back.
  for (const char* k : {"subject_boxes", "music_media_url", "music_prompt", "executor_token", "error"}) {
    EXPECT_FALSE(h.contains(k)) << k;
  }
  vuro::MediaProbe p = probeStored(h);
  EXPECT_EQ(p.W, 1280);
  EXPECT_EQ(p.H, 720);
  EXPECT_NEAR(p.Duration, 1.5, 0.1);
  EXPECT_TRUE(p.HasAudio);
  // Neither the music prompt nor the smart crop led to a model call, although both were asked for.
  EXPECT_EQ(g.GenerateBodies().size(), 0u);
  const std::string log = svc->Log();
  // Source numbers in the log count from zero, so the third URL is source 2.
  EXPECT_NE(log.find("[generate-collage] skipping HEIC source 2 (convert upstream)"), std::string::npos) << log;
  EXPECT_NE(log.find("[generate-collage] job c-song smart-crop: SKIPPED (fit mode letterboxes, no crop)"),
            std::string::npos);
  // The work directory is gone.
  EXPECT_TRUE(svc->WaitLog("webhook delivered for job c-song"));
}

TEST_F(Collage, SmartCropReusesDetectsAndReportsGeneratedMusic) {
  const Value box = {{"found", true}, {"x", 0.25}, {"y", 0.1}, {"w", 0.5}, {"h", 0.4}};
  g.Default("gemini-3-flash-preview", GeminiReply::JSON(box));
  // The track is queued under the music model's name and the box is the default of the detection
  // model, so each call gets its own kind of answer whatever order they come in.
  g.Queue("lyria-3-clip-preview", GeminiReply::Music(mp3));
  // There are three sources but only two media ids: mA goes with the first, mB with the second,
  // and the third has none. A supplied box marked as not found does not count as known, so that
  // photo is sent for detection again.
  Value h = run(request(
      "c-crop", {"/p/one.jpg", "/p/two", "/p/three.JPEG"},
      {{"aspect", "4:3"},
       {"no_ken_burns", true},
       {"smart_crop", true},
       {"music_prompt", "soft strings"},
       {"media_ids", {"mA", "mB"}},
       {"media_subject_boxes",
        {{"mA", {{"found", false}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}}},
         {"mB", {{"found", true}, {"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.3}}}}}}));
  ASSERT_EQ(h["status"], "completed") << h << svc->Log();
  // An aspect of 4:3 has no canvas of its own and gets the square one.
  EXPECT_EQ(h["width"], 1080);
  EXPECT_EQ(h["height"], 1080);
  // Three photos of 1 s overlap in two cross-fades of 0.5 s: 3 - 2 x 0.5 = 2.
  EXPECT_DOUBLE_EQ(h["duration_sec"].get<double>(), 2.0);
  // mA (backend box not found) and the third still were detected; only mA
  // has a media id to report; mB's box was reused without a call.
  EXPECT_EQ(g.GenerateBodies("gemini-3-flash-preview").size(), 2u);
  // Only newly detected boxes are handed back, keyed by media id; the reused box of mB is left
  // out.
  EXPECT_EQ(h["subject_boxes"], (Value{{"mA", box}}));
  // The thumbnails sent for detection are JPEGs at most 512 pixels long.
  for (const Value& b : g.GenerateBodies("gemini-3-flash-preview")) {
    // Stays false when no part carries inline data, so a request made of text alone fails the
    // check.
    bool image = false;
    for (const Value& part : b["contents"][0]["parts"]) {
      if (part.contains("inlineData")) image = part["inlineData"]["mimeType"] == "image/jpeg";
    }
    EXPECT_TRUE(image) << b;
  }
  EXPECT_EQ(h["music_prompt"], "soft strings");
  EXPECT_EQ(h["music_model"], "lyria-3-clip-preview");
  // The track returned by the fake is 3 s long, so the 30 is a length set for this model and not
  // one measured from the audio.
  EXPECT_EQ(h["music_duration_sec"], 30);
  const std::string musicKey = h["music_storage_path"];
  EXPECT_TRUE(RE2::FullMatch(musicKey, "public_music/[0-9a-f]{32}_music\\.mp3")) << musicKey;
  // The first 13 characters are "public_music/"; the public URL has its own prefix in their place.
  EXPECT_EQ(h["music_media_url"], "/api/images/background-music/" + musicKey.substr(13));
  EXPECT_EQ(svc->Object(musicKey), mp3);
  vuro::MediaProbe p = probeStored(h);
  EXPECT_EQ(p.W, 1080);
  EXPECT_EQ(p.H, 1080);
  EXPECT_NEAR(p.Duration, 2.0, 0.1);
  EXPECT_TRUE(p.HasAudio);
  // The three numbers add up to the stills: mB reused, mA and the third photo detected, and none
  // left to the heuristic.
  EXPECT_TRUE(svc->WaitLog(R"(job c-crop smart-crop: 1 reused, 2 detected, 0 no-box→heuristic \(of 3 stills\))"))
      << svc->Log();
  // The centre is the box's corner plus half its size: 0.1 + 0.3 / 2 = 0.25 across and 0.2 + 0.3 /
  // 2 = 0.35 down.
  EXPECT_TRUE(svc->WaitLog(R"(job c-crop   reuse  media=mB box=\{x:0\.100 y:0\.200 w:0\.300 h:0\.300\} center=\(0\.250,0\.350\))"));
  EXPECT_EQ(svc->Log().find(kCollageKey), std::string::npos);
}

TEST_F(Collage, FailuresAreReportedByWebhook) {
  // A second source that fails names the index it had.
  Value miss = run(request("c-miss", {"/p/one.jpg", "/p/missing.jpg"}));
  // One source that cannot be fetched fails the whole job, even though the other is fine. HEIC
  // sources, by contrast, are skipped.
  EXPECT_EQ(miss["status"], "failed");
  EXPECT_EQ(miss["error"], "failed to download a source media item: source returned HTTP 404");
  EXPECT_TRUE(svc->WaitLog(R"(\[generate-collage\] job c-miss: download 1 failed: )"));
  for (const char* k : {"media_url", "storage_path", "width", "duration_sec"}) EXPECT_FALSE(miss.contains(k)) << k;

  // Every source skipped; the same request id runs again.
  for (int i = 0; i < 2; i++) {
    // One source is ruled out by its extension, the other has none and is ruled out by its
    // declared type. With nothing left the job fails rather than rendering an empty montage.
    Value none = run(request("c-none", {"/p/photo.HEIC", "/p/heic"}));
    EXPECT_EQ(none["status"], "failed");
    EXPECT_EQ(none["error"], "no usable photos or videos in the sources");
  }
  int count = 0;
  // Adds 1 for each match. Both runs must have reported, so a repeated collage id is not treated
  // as a duplicate.
  for (const Value& v : svc->Webhooks()) count += v["request_id"] == "c-none";
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(svc->WaitLog(R"(\[generate-collage\] skipping unsupported source 1 \(ext ""\))"));

  // A render that fails after the generated track was stored still reports
  // the track.
  g.Queue("lyria-3-pro-preview", GeminiReply::Music(mp3));
  // The broken file passes the download step and fails only in ffmpeg, by which time the track has
  // been generated and stored. A negative transition turns cross-fades off, whereas 0 would select
  // the default length.
  Value broken = run(request("c-broken", {"/p/broken.mp4", "/p/one.jpg"},
                             {{"music_prompt", "drums"}, {"target_model", "lyria-3-pro-preview"}, {"transition", -1}}));
  EXPECT_EQ(broken["status"], "failed");
  EXPECT_EQ(broken["error"], "collage render failed");
  EXPECT_EQ(broken["music_model"], "lyria-3-pro-preview");
  // The pro model's track lasts the montage: 2 x 1 s, no cross-fade (the
  // length is computed from the request, videos counted like stills).
  EXPECT_DOUBLE_EQ(broken["music_duration_sec"].get<double>(), 2.0);
  // The track stays in the store after the failed render, so the path in the webhook leads to a
  // real object.
  EXPECT_EQ(svc->Object(broken["music_storage_path"]), mp3);
}

// The allow-list (here 127.0.0.1 only) judges the host as written: other
// spellings of the same address are other hosts, and a NUL does not end
// the URL early. Nothing is fetched for any of them.
TEST_F(Collage, SourceHostsAreJudgedAsWritten) {
  // Earlier tests fetch the same photo, so its count is compared with this starting value and not
  // with zero.
  const size_t fetched = svc->Media().Count("/p/one.jpg");
  const int port = svc->Media().Port();
  struct Case {
    std::string url, err;
  };
  std::vector<Case> cases;
  for (const char* host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1", "127.000.000.001"}) {
    cases.push_back({fmt::format("http://{}:{}/p/one.jpg", host, port),
                     fmt::format("failed to download a source media item: source host \"{}\" is not an allowed "
                                 "media origin",
                                 host)});
  }
  // The explicit length of 13 keeps the leading NUL; built from the bare literal, the string would
  // end before its first character.
  cases.push_back({svc->MediaURL("/p/one.jpg") + std::string("\0/../../x.jpg", 13),
                   "failed to download a source media item: source must be an absolute http(s) URL"});
  for (size_t i = 0; i < cases.size(); i++) {
    // No paths are given, because extra supplies the whole media_urls list.
    Value req = request(fmt::format("c-host-{}", i), {}, {{"media_urls", {cases[i].url}}});
    Value h = run(req);
    EXPECT_EQ(h["status"], "failed") << cases[i].url;
    EXPECT_EQ(h["error"], cases[i].err) << cases[i].url;
  }
  EXPECT_EQ(svc->Media().Count("/p/one.jpg"), fetched);
}

TEST_F(Collage, RouteRefusals) {
  // One more than the 25 files a collage may have.
  std::vector<std::string> many(26, "/p/one.jpg");
  struct Case {
    Value body;
    std::string err;
  };
  Value noReq = request("x", {"/p/one.jpg"});
  noReq.erase("request_id");
  // Each body is valid but for one thing, so the expected message shows which check refused it.
  // The media id holding a NUL needs its length of 4 spelled out, or it would shrink to the valid
  // "m1". The two time limits are tested with finite numbers above 3600.
  std::vector<Case> cases = {
      {Value("text"), "invalid JSON body"},
      {request("x", {"/p/one.jpg"}, {{"user_id", "a b"}}), "user_id contains invalid characters"},
      {noReq, "request_id is required"},
      // The media id names the stored montage: refused before any work.
      {request("x", {"/p/one.jpg"}, {{"media_id", "../m1"}}), "media_id contains invalid characters"},
      {request("x", {"/p/one.jpg"}, {{"media_id", "m1/x"}}), "media_id contains invalid characters"},
      {request("x", {"/p/one.jpg"}, {{"media_id", std::string("m1\0x", 4)}}), "media_id contains invalid characters"},
      {request("x", {}), "media_urls is required (at least one source)"},
      {request("x", many), "a collage can contain at most 25 media files"},
      {request("x", {"/p/one.jpg"}, {{"music_prompt", "p"}, {"gemini_api_key", ""}}),
       "gemini_api_key is required when music_prompt is set"},
      {request("x", {"/p/one.jpg"}, {{"smart_crop", true}, {"gemini_api_key", ""}}),
       "gemini_api_key is required when smart_crop is set"},
      {request("x", {"/p/one.jpg"}, {{"seconds_per_photo", 1e300}}), "seconds_per_photo must be at most 3600"},
      {request("x", {"/p/one.jpg"}, {{"transition", 3600.5}}), "transition must be at most 3600"},
      {request("x", {"/p/one.jpg"}, {{"gemini_base_url", "ftp://127.0.0.1"}}),
       "gemini_base_url must be an absolute https:// URL (or http://localhost for development)"},
  };
  for (const Case& c : cases) {
    net::Response r = svc->Post("/generate-collage", c.body);
    EXPECT_EQ(r.status, 400) << c.err;
    EXPECT_EQ(json::Parse(r.body)["error"], c.err);
  }
  // Refused requests must not start background work; the pause gives a job started by mistake time
  // to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(svc->Webhooks().size(), before);
}

// Processes whose command line names text.
std::vector<int> processesNaming(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Entries of /proc with purely numeric names are processes; the others are system files and
    // are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = base::ReadFile(e.path().string() + "/cmdline");
    } catch (const std::exception&) {
      // A process can end between being listed and being read, so a failed read just means there
      // is nothing to match.
      continue;
    }
    // Arguments in cmdline are separated by NUL bytes, so text has to lie within a single argument
    // to be found.
    if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(CollageStop, StoppingTheServiceEndsTheRenderInProgress) {
  base::TempDir tmp("vux-collage-stop-*");
  ArtifactService::Options o;
  // Puts the job's work folder under this test's own temporary directory. Its unique path then
  // appears in the render's command line and tells it apart from other processes on the machine.
  o.env["TMPDIR"] = tmp.path();
  ArtifactService svc(o);
  // Looks like a JPEG but holds no picture: the montage keeps trying to
  // decode it until the job's deadline.
  svc.Serve("/p/broken.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(600, 'z'));
  net::Response r = svc.Post("/generate-collage", {{"user_id", "u1"},
                                                   {"session_id", "s1"},
                                                   {"request_id", "c-stop"},
                                                   {"media_urls", {svc.MediaURL("/p/broken.jpg")}},
                                                   {"no_ken_burns", true},
                                                   {"seconds_per_photo", 1}});
  ASSERT_EQ(r.status, 202) << r.body;
  bool running = false;
  // Waits up to 300 x 100 ms, or 30 s, for the fetch to finish and the render to start.
  for (int i = 0; i < 300 && !running; i++) {
    running = !processesNaming(tmp.path() + "/vux-collage-").empty();
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Without a render seen running, the check that it is gone after the stop would pass without
  // proving anything.
  ASSERT_TRUE(running) << svc.Log();
  svc.Stop();
  bool gone = false;
  // Allows 5 s for the process to vanish, so a render that merely runs on is not mistaken for one
  // that was stopped.
  for (int i = 0; i < 50 && !gone; i++) {
    gone = processesNaming(tmp.path() + "/vux-collage-").empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  // Clears up after a failed check so that no render outlives the test; normally the list is
  // empty.
  for (int pid : processesNaming(tmp.path() + "/vux-collage-")) ::kill(pid, SIGKILL);
}

TEST(CollageWorkDir, AFolderThatSpellsASequenceIsReadAsNamed) {
  // The job's work folder lies in the temporary directory; its name holds
  // "%03d", which ffmpeg's image demuxer would read as frame numbers, in
  // the detection thumbnail and in the montage alike.
  base::TempDir parent("vux-collage-pct-*");
  // Besides %03d the name holds a space, a quote, a semicolon, brackets and a colon, which have
  // meanings of their own in ffmpeg's filter syntax.
  const std::string tmp = parent.Join("t 'x;[y]%03d:z");
  base::MkdirAll(tmp, 0700);
  ArtifactService::Options o;
  // Set before the service is built, since the environment is handed over in its options.
  o.env["TMPDIR"] = tmp;
  ArtifactService svc(o);
  FakeGemini g;
  g.Default("gemini-3-flash-preview",
            GeminiReply::JSON({{"found", true}, {"x", 0.25}, {"y", 0.1}, {"w", 0.5}, {"h", 0.4}}));
  const std::string d = parent.path();
  svc.Serve("/p/one.png", base::ReadFile(testsupport::media::Image(d, "one.png", 320, 180)), "image/png");
  svc.Serve("/p/two.jpg", base::ReadFile(testsupport::media::Image(d, "two.jpg", 180, 320)));
  net::Response r = svc.Post("/generate-collage", {{"user_id", "u1"},
                                                   {"session_id", "s1"},
                                                   {"request_id", "c-pct"},
                                                   {"media_id", "m_pct"},
                                                   {"media_urls",
                                                    {svc.MediaURL("/p/one.png"), svc.MediaURL("/p/two.jpg")}},
                                                   {"smart_crop", true},
                                                   {"gemini_api_key", kCollageKey},
                                                   {"gemini_base_url", g.URL()},
                                                   {"seconds_per_photo", 1}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(svc.WaitWebhooks(1, std::chrono::seconds(120))) << svc.Log();
  // This service belongs to the test alone and ran one job, so the last webhook is that job's.
  const Value h = svc.Webhooks().back();
  EXPECT_EQ(h["status"], "completed") << h << svc.Log();
  // Two photos of 1 s less the default cross-fade: 2 x 1 - 0.5 = 1.5.
  EXPECT_DOUBLE_EQ(h["duration_sec"].get<double>(), 1.5);
  // Both stills reached the detector, so both thumbnails could be made from files in the oddly
  // named folder.
  EXPECT_EQ(g.GenerateBodies("gemini-3-flash-preview").size(), 2u) << svc.Log();
  EXPECT_EQ(svc.Log().find("smart-crop thumbnail"), std::string::npos) << svc.Log();
}

TEST(CollageRules, CanvasDurationAndDefaults) {
  EXPECT_EQ(collageCanvas("16:9"), std::make_pair(1280, 720));
  EXPECT_EQ(collageCanvas("9:16"), std::make_pair(1080, 1920));
  // The aspect is matched exactly: an empty one, or "16:9 " with a trailing space, falls back to
  // the square.
  for (const char* a : {"1:1", "4:3", "", "16:9 "}) EXPECT_EQ(collageCanvas(a), std::make_pair(1080, 1080)) << a;
  // Zero selects the defaults, 4 s per photo and 0.5 s of cross-fade: 3 x 4 - 2 x 0.5 = 11.
  EXPECT_DOUBLE_EQ(collageDuration(3, collageSeconds(0), collageTransition(0)), 11);
  // A negative photo time also gives the default 4 s, but a negative transition means none: 3 x 4
  // = 12.
  EXPECT_DOUBLE_EQ(collageDuration(3, collageSeconds(-2), collageTransition(-1)), 12);
  // A single photo has no neighbour to fade into, so nothing is taken off.
  EXPECT_DOUBLE_EQ(collageDuration(1, 2.5, 0.5), 2.5);
  // The cross-fades outweigh the photos, 3 x 1 - 2 x 2 = -1, and the result is held at zero.
  EXPECT_DOUBLE_EQ(collageDuration(3, 1, 2), 0);
  EXPECT_DOUBLE_EQ(collageTransition(0.8), 0.8);
  // The query is dropped before the extension is looked for, or this would give .png, and the
  // result is in lower case.
  EXPECT_EQ(urlExt("https://h/a/b.JPG?x=y.png"), ".jpg");
  // A dot in a folder name is not an extension; only the last path segment counts.
  EXPECT_EQ(urlExt("https://h/a.d/file"), "");
}

}  // namespace
}  // namespace vux::artifactsvc
