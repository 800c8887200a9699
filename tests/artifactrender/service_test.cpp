// Renders through the real service process: signed requests to `vux serve
// artifact-service`, sources fetched from a local media server, real ffmpeg
// renders stored in a real S3-compatible store and read back, result
// webhooks and execution claims answered by a fake platform.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <thread>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/fake_server.h"
#include "support/media.h"
#include "support/process_watch.h"
#include "support/s3store.h"
#include "svcsign/svcsign.h"

namespace vux {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

const std::string kHook = "/api/webhook/playground/artifacts";
const std::string kSecret = "render secret";
// The font must be installed at this path. Its embedded family name, DejaVu Sans, is what the
// music video test looks for in the warning and the script, so another font here needs other
// expected text there.
const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The service with its peers, once per test process.
struct Service {
  testsupport::S3Store s3;
  FakeServer platform;
  FakeServer media;
  // Three separate folders: dir holds the source files made for the media server, tmp becomes the
  // service's TMPDIR and cache its user cache. Keeping them apart lets tests list what the service
  // itself left in each.
  base::TempDir dir{"vux-artrender-*"};
  base::TempDir tmp{"vux-artrender-tmp-*"};
  base::TempDir cache{"vux-artrender-cache-*"};
  testsupport::BlackBox box;
  // Members are destroyed in reverse order, so the daemon, declared after the store, the fake
  // servers and the folders, goes before everything it talks to or writes in.
  std::unique_ptr<testsupport::Daemon> daemon;
  std::string url;

  Service() {
    // Claims and result webhooks arrive on the same path and are told apart by kind. A
    // render_claim gets a JSON answer, granted for every id but "not-mine"; anything else is a
    // result and gets an empty 204.
    platform.OnDynamic("POST", kHook, [](const RecordedRequest& r) {
      json::Value v = json::Parse(r.body);
      if (v.value("kind", "") != "render_claim") return Reply::Status(204);
      bool mine = v["request_id"] != "not-mine";
      return Reply::JSON(200, mine ? R"({"claimed":true})" : R"({"claimed":false})");
    });
    namespace m = testsupport::media;
    serve("/p/a.png", m::Image(dir.path(), "a.png", 320, 180), "image/png");
    serve("/p/noext", m::Image(dir.path(), "b.png", 240, 160), "application/octet-stream");
    serve("/v/clip.mp4", m::Video(dir.path(), {2, 320, 180, 25, true}, "clip.mp4"), "video/mp4");
    // The URL ends in .mov while the bytes come from a file made as .mp4, so a render that uses it
    // works with a name that does not match the container.
    serve("/v/other.mov", m::Video(dir.path(), {2, 320, 180, 25, false}, "other.mp4"), "video/mp4");
    serve("/a/music.wav", m::Music(dir.path(), 4, "music.wav"), "audio/wav");
    // A wave header over bytes no decoder reads.
    serve("/a/noise.wav", writeBytes("noise.wav", std::string("RIFF\x10\0\0\0WAVE", 12) + std::string(4096, 'x')), "audio/wav");
    serve("/f/font", kFont, "font/ttf");
    // A HEIC header over nothing a decoder reads.
    serve("/p/broken.heic",
          writeBytes("broken.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(2048, 'z')),
          "image/heic");
    box.SetEnv("TOR_VAN_WEBHOOK_SHARED_SECRET", kSecret);
    box.SetEnv("R2_ACCOUNT_ID", "acct");
    box.SetEnv("R2_ACCESS_KEY_ID", testsupport::S3Store::kAccessKeyID);
    box.SetEnv("R2_SECRET_ACCESS_KEY", testsupport::S3Store::kSecretAccessKey);
    box.SetEnv("R2_BUCKET_NAME", s3.bucket());
    box.SetEnv("R2_ENDPOINT", s3.url());
    box.SetEnv("TOR_VAN_API_URL", platform.URL());
    box.SetEnv("ARTIFACT_MEDIA_HOSTS", "127.0.0.1");
    box.SetEnv("ARTIFACT_MEDIA_ALLOW_HTTP", "1");
    box.SetEnv("ARTIFACT_MEDIA_ALLOW_LOOPBACK", "1");
    box.SetEnv("TMPDIR", tmp.path());
    box.SetEnv("XDG_CACHE_HOME", cache.path());
    // The environment is given to the process when it starts, so this comes after the last SetEnv.
    // start also fills in url, which post uses when no other address is given.
    daemon = start(url);
  }

  // One more service process with this environment (or another's); at gets
  // its address.
  std::unique_ptr<testsupport::Daemon> start(std::string& at, const testsupport::BlackBox* env = nullptr) {
    // Binding port 0 makes the system pick a free port. The probe is shut down before the daemon
    // starts, because the daemon has to bind that same number itself.
    httpd::Server probe([](httpd::Request&, httpd::ResponseWriter&) {});
    probe.Listen("127.0.0.1:0");
    int port = probe.Port();
    probe.Shutdown();
    auto d = std::make_unique<testsupport::Daemon>(
        env ? *env : box, std::vector<std::string>{"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg",
                                      base::LookPath(testsupport::media::FFmpeg())});
    // Waiting for the log line means the caller can post at once. A failed wait is recorded with
    // the daemon's output, but the object is still returned.
    EXPECT_TRUE(d->WaitErr("listening on")) << d->Err();
    at = fmt::format("http://127.0.0.1:{}", port);
    return d;
  }

  std::string writeBytes(const std::string& name, const std::string& bytes) {
    std::string p = dir.Join(name);
    base::WriteFile(p, bytes, 0644);
    return p;
  }
  // The file is read once, when the route is set up, and the bytes are kept in the reply. Changing
  // the file afterwards does not change what the media server sends.
  void serve(const std::string& path, const std::string& file, const std::string& type) {
    Reply r;
    r.body = base::ReadFile(file);
    r.headers = {{"Content-Type", type}};
    media.On("GET", path, r);
  }
  std::string src(const std::string& path) const { return media.URL() + path; }

  // A signed POST with the current timestamp added to the body (to another
  // process of the service when at is given).
  net::Response post(const std::string& path, json::Value body, const std::string& at = "") {
    // The timestamp has to be in the body before it is dumped, because the signature covers the
    // text as sent. The body is serialised once and the same string is signed and posted; a second
    // dump after a change would not match its signature.
    body["timestamp"] = svcsign::NowUnix();
    std::string text = body.dump();
    net::Request req;
    req.method = "POST";
    req.url = (at.empty() ? url : at) + path;
    req.headers.Add(std::string(svcsign::kHeader), svcsign::Sign(text, kSecret));
    req.body = net::Body::String(text);
    req.sink = net::Sink::Whole();
    // The time limit is long because /render-canary replies with the figures of its finished
    // render, unlike the other render routes, which answer 202 and report by webhook.
    req.timeout = 600s;
    return net::Do(std::move(req));
  }

  // Every call to the backend about one request.
  std::vector<json::Value> calls(const std::string& requestID) {
    std::vector<json::Value> out;
    for (const RecordedRequest& r : platform.RequestsTo(kHook)) {
      if (r.body_cut) continue;  // its sender ended mid-request
      // The signature is checked on every complete call seen, not just those of the request asked
      // about, so one badly signed call fails whichever test happens to look. A body cut off
      // mid-request is skipped first, as it could be neither verified nor parsed.
      EXPECT_TRUE(svcsign::Verify(r.Header("vux-Signature"), r.body, kSecret));
      json::Value v = json::Parse(r.body);
      if (v["request_id"] == requestID) out.push_back(v);
    }
    return out;
  }
  // The result webhook of a request (claims carry no status).
  json::Value webhook(const std::string& requestID, std::chrono::seconds wait = 300s) {
    // Polls the recorded calls every 100 ms and returns the first one with a status. Where two
    // renders share a request id, that may be the result of either, so such callers have to look
    // at kind as well.
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      for (const json::Value& v : calls(requestID)) {
        if (v.contains("status")) return v;
      }
      std::this_thread::sleep_for(100ms);
    }
    // After the wait the failure is recorded together with the daemon's output, and an empty
    // object is returned, so the caller's own check of status fails next.
    ADD_FAILURE() << "no webhook for " << requestID << "\n" << daemon->Err();
    return json::Value::object();
  }
};

// The service outlives each test, so its end is no test's end: every test
// after the service started fails at its own end for each request of that
// test that the object store refused.
class StoreRefusals : public ::testing::EmptyTestEventListener {
 public:
  explicit StoreRefusals(const testsupport::S3Front& front) : front_(front) {}
  // checked_ carries the position reached so far from one test to the next, so a refused store
  // request is reported once, at the end of the test during which it came in.
  void OnTestEnd(const ::testing::TestInfo&) override { checked_ = front_.ExpectNoneRefused(checked_); }

 private:
  const testsupport::S3Front& front_;
  size_t checked_ = 0;
};

Service& svc() {
  // Started by the first test that asks for it and kept for the rest of the process. The Service
  // is held by pointer, so returning it from the lambda does not move the object, and the
  // listener's reference to the store front stays valid.
  static std::unique_ptr<Service> s = [] {
    auto made = std::make_unique<Service>();
    // Owned by the test framework, which calls it before its own printer.
    ::testing::UnitTest::GetInstance()->listeners().Append(new StoreRefusals(made->s3.Front()));
    return made;
  }();
  return *s;
}

struct Probe {
  double duration = 0;
  int width = 0, height = 0;
  int64_t frames = 0;
  bool audio = false;
};
// Writes the bytes to a temporary file and measures them with ffprobe. With -count_frames the
// stream is decoded, so nb_read_frames is the number of frames really read and not a figure taken
// from the header.
Probe probeBytes(const std::string& bytes) {
  base::TempDir d("vux-artrender-probe-*");
  std::string path = d.Join("x.mp4");
  base::WriteFile(path, bytes, 0600);
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
            "stream=codec_type,width,height,nb_read_frames:format=duration", "-of", "json", path};
  json::Value v = json::Parse(base::Run(o).out);
  Probe p;
  // ffprobe's JSON gives the duration and the frame count as strings but width and height as
  // numbers, hence the two ways of reading them. Output without a duration makes this throw, which
  // fails the test.
  p.duration = std::stod(v["format"]["duration"].get<std::string>());
  for (const auto& s : v["streams"]) {
    if (s["codec_type"] == "video") {
      p.width = s["width"].get<int>();
      p.height = s["height"].get<int>();
      p.frames = std::stoll(s["nb_read_frames"].get<std::string>());
    } else if (s["codec_type"] == "audio") {
      p.audio = true;
    }
  }
  return p;
}

json::Value ids(const std::string& requestID, const std::string& mediaID = "m1") {
  json::Value v = {{"user_id", "u1"}, {"session_id", "s1"}, {"request_id", requestID}};
  // An empty mediaID leaves the field out. The service then makes up its own base name for the
  // stored files, which the edit script test checks.
  if (!mediaID.empty()) v["media_id"] = mediaID;
  return v;
}

json::Value reelScene(const std::string& url, double seconds, const std::string& role = "") {
  return {{"asset_url", url}, {"duration_s", seconds}, {"role", role}};
}

// A tiny portrait reel of one-second scenes from the given URLs.
json::Value smallReel(const std::string& requestID, const std::string& mediaID, const std::string& mood,
                      const std::vector<std::string>& urls) {
  json::Value reel = ids(requestID, mediaID);
  reel["reel_project_id"] = "rp";
  reel["width"] = 96;
  reel["height"] = 160;
  json::Value scenes = json::Value::array();
  // One second per scene, so the planned length in seconds equals the number of URLs. The small
  // canvas keeps these renders cheap for tests that look at the webhook and not at the picture.
  for (const std::string& u : urls) scenes.push_back(reelScene(u, 1));
  reel["plan"] = {{"mood", mood}, {"scenes", scenes}};
  return reel;
}

// ---- refusals

struct Refusal {
  std::string name;
  std::string path;
  // Applied to a fresh body made for the row's route, so no row sees the change of another. It may
  // also replace the body outright, as the canary rows do.
  std::function<void(json::Value&)> edit;
  int status;
  std::string error;
};

// The starting body for the reel rows, in which a row changes the part it is about. Its request id
// is shared by the refused rows, so a request that wrongly got through would show up as a call to
// the backend under that id.
json::Value goodReel() {
  json::Value v = ids("refused-reel");
  v["reel_project_id"] = "rp1";
  v["plan"] = {{"mood", "calm"}, {"scenes", json::Value::array({reelScene("https://m.test/a.jpg", 2)})}};
  return v;
}
json::Value goodVuro() {
  json::Value v = ids("refused-vuro");
  // The script names just one file, and sources maps that bare name to its URL. The path rows
  // change the script alone, so the name they use is missing from sources as well, yet the answer
  // must be about the path.
  v["vuro"] = "source \"a.mp4\"\n";
  v["sources"] = {{"a.mp4", "https://m.test/a.mp4"}};
  return v;
}
json::Value goodMusicVideo() {
  json::Value v = ids("refused-mv");
  v["project_id"] = "p1";
  v["plan"] = {{"fps", 24},
               {"sources", {{"a", "https://m.test/a.mp4"}}},
               {"segments", json::Value::array({{{"source", "a"}, {"nominal_frames", 24}}})},
               {"song", {{"path", "https://m.test/song.mp3"}, {"start_sec", 0}}}};
  return v;
}
json::Value transcriptOf(size_t lines, size_t chars, size_t wordsPerLine) {
  json::Value segs = json::Value::array();
  for (size_t i = 0; i < lines; i++) {
    json::Value words = json::Value::array();
    for (size_t k = 0; k < wordsPerLine; k++) words.push_back({{"start_s", 0}, {"end_s", 0.1}, {"text", "w"}});
    json::Value s = {{"start_s", 0}, {"end_s", 1}, {"text", std::string(i == 1 ? chars : 1, 'a')}};
    // With no words wanted the field is left out, not sent as an empty array.
    if (wordsPerLine) s["words"] = words;
    segs.push_back(s);
  }
  return {{"segments", segs}};
}

TEST(Requests, RefusedInOrderWithNothingQueued) {
  Service& s = svc();
  // Repeating one URL lets the row with 21 scenes exceed the scene count without also naming many
  // different files. The distinct form is for rows that count URLs or need to tell the scenes
  // apart.
  auto scenes = [](size_t n, bool distinct) {
    json::Value a = json::Value::array();
    for (size_t i = 0; i < n; i++) a.push_back(reelScene(distinct ? fmt::format("https://m.test/{}.jpg", i) : "https://m.test/a.jpg", 1));
    return a;
  };
  auto photos = [](size_t n) {
    json::Value a = json::Value::array();
    for (size_t i = 0; i < n; i++) a.push_back({{"asset_url", fmt::format("https://m.test/p{}.jpg", i)}});
    return a;
  };
  // One byte over the longest accepted file name. The test of accepted edges uses a name of
  // exactly 200.
  const std::string name201(201, 'n');
  std::vector<Refusal> cases = {
      {"reel not json", "/render-reel", [](json::Value& v) { v["plan"] = "x"; }, 400, "invalid JSON body"},
      {"reel no user", "/render-reel", [](json::Value& v) { v["user_id"] = ""; }, 400, "user_id and session_id are required"},
      {"reel bad session", "/render-reel", [](json::Value& v) { v["session_id"] = "a/b"; }, 400, "session_id contains invalid characters"},
      {"reel long request id", "/render-reel", [](json::Value& v) { v["request_id"] = std::string(201, 'r'); }, 400,
       "request_id is required and must be at most 200 bytes"},
      {"reel bad media id", "/render-reel", [](json::Value& v) { v["media_id"] = "m.1"; }, 400,
       "media_id may only contain letters, digits, '_' and '-'"},
      {"reel no project", "/render-reel", [](json::Value& v) { v.erase("reel_project_id"); }, 400, "reel_project_id is required"},
      {"reel fractional fps", "/render-reel", [](json::Value& v) { v["fps"] = 29.97; }, 400, "fps must be a whole number"},
      {"reel odd canvas", "/render-reel", [](json::Value& v) { v["width"] = 181; v["height"] = 320; }, 400, "width and height must be even"},
      {"reel mood", "/render-reel", [](json::Value& v) { v["plan"]["mood"] = "Calm"; }, 400,
       "mood must be one of dramatic, exciting, calm"},
      {"reel caption style", "/render-reel", [](json::Value& v) { v["plan"]["caption_style"] = "Bold"; }, 400,
       "caption_style must be one of clean, bold, minimal, karaoke, pop, none"},
      {"reel no scenes", "/render-reel", [](json::Value& v) { v["plan"]["scenes"] = json::Value::array(); }, 400,
       "plan.scenes must have 1..20 scenes"},
      {"reel 21 scenes", "/render-reel", [&](json::Value& v) { v["plan"]["scenes"] = scenes(21, false); }, 400,
       "plan.scenes must have 1..20 scenes"},
      {"reel prop url", "/render-reel",
       [](json::Value& v) { v["plan"]["scenes"][0]["props"] = json::Value::array({{{"asset_url", "ftp://x/p.png"}}}); }, 400,
       "prop asset_url must be an http(s) URL"},
      {"reel photo url", "/render-reel",
       [](json::Value& v) { v["plan"]["scenes"][0]["photos"] = json::Value::array({{{"asset_url", "HTTPS://m.test/a.jpg"}}}); },
       400, "photo asset_url must be an http(s) URL"},
      {"reel subject url", "/render-reel",
       [](json::Value& v) { v["plan"]["scenes"][0]["subject"] = {{"asset_url", "file:///etc/passwd"}}; }, 400,
       "subject asset_url must be an http(s) URL"},
      {"reel 17 photos", "/render-reel", [&](json::Value& v) { v["plan"]["scenes"][0]["photos"] = photos(17); }, 400,
       "too many composition photos"},
      {"reel 33 urls", "/render-reel",
       [&](json::Value& v) {
         v["plan"]["scenes"] = scenes(2, true);
         v["plan"]["scenes"][0]["photos"] = photos(16);
         json::Value more = photos(16);
         // The suffix makes the second set of photos different from the first. No scene then has
         // more than sixteen photos, but the body names 2 + 16 + 16 = 34 different URLs, so the
         // refusal comes from the total across scenes.
         for (auto& p : more) p["asset_url"] = p["asset_url"].get<std::string>() + "?2";
         v["plan"]["scenes"][1]["photos"] = more;
       },
       400, "too many composition photos"},
      {"reel scene ftp", "/render-reel", [](json::Value& v) { v["plan"]["scenes"][0]["asset_url"] = "ftp://m.test/a.jpg"; }, 400,
       "scene 1: asset_url must be an http(s) URL"},
      {"reel second scene upper case", "/render-reel",
       [&](json::Value& v) {
         v["plan"]["scenes"] = scenes(2, true);
         // The first scene stays valid, so the message has to count to scene 2, starting from one.
         // It also fixes that the scheme is compared in lower case only.
         v["plan"]["scenes"][1]["asset_url"] = "HTTPS://m.test/a.jpg";
       },
       400, "scene 2: asset_url must be an http(s) URL"},
      {"reel background", "/render-reel", [](json::Value& v) { v["plan"]["background_url"] = "/bg.jpg"; }, 400,
       "background_url must be an http(s) URL"},
      {"reel document", "/render-reel", [](json::Value& v) { v["plan"]["scenes"][0]["kind"] = "gif"; }, 400, ""},
      {"vuro blank", "/render-vuro", [](json::Value& v) { v["vuro"] = " \n\t"; }, 400, "vuro is required"},
      {"vuro canvas", "/render-vuro", [](json::Value& v) { v["width"] = 320; }, 400,
       "width and height must be set together, each 16..2160"},
      {"vuro 33 sources", "/render-vuro",
       [](json::Value& v) {
         // These 32 entries join "a.mp4", which makes 33. They all share one URL, so what is
         // counted is the names in sources and not the different downloads behind them.
         for (int i = 0; i < 32; i++) v["sources"][fmt::format("x{}.mp4", i)] = "https://m.test/x.mp4";
       },
       400, "at most 32 sources"},
      {"vuro parse", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"a.mp4\"\nwobble 3\n"; }, 400, "render.vuro:2:"},
      {"vuro climbs", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"../a.mp4\"\n"; }, 400,
       "document path \"../a.mp4\" must be a bare file name listed in sources"},
      {"vuro folder", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"clips/a.mp4\"\n"; }, 400,
       "document path \"clips/a.mp4\" must be a bare file name listed in sources"},
      {"vuro absolute", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"/a.mp4\"\n"; }, 400,
       "document path \"/a.mp4\" must be a bare file name listed in sources"},
      {"vuro backslash", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"a\\\\b.mp4\"\n"; }, 400,
       "document path \"a\\\\b.mp4\" must be a bare file name listed in sources"},
      {"vuro two dots", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"a..b.mp4\"\n"; }, 400,
       "document path \"a..b.mp4\" must be a bare file name listed in sources"},
      {"vuro 201 bytes", "/render-vuro", [&](json::Value& v) { v["vuro"] = "source \"" + name201 + "\"\n"; }, 400,
       "document path \"" + name201 + "\" must be a bare file name listed in sources"},
      {"vuro missing url", "/render-vuro", [](json::Value& v) { v["vuro"] = "source \"a.mp4\"\nmusic \"b.mp3\"\n"; }, 400,
       "sources is missing a download URL for \"b.mp3\""},
      {"vuro protocol url", "/render-vuro", [](json::Value& v) { v["sources"]["a.mp4"] = "concat:a|b"; }, 400,
       "sources is missing a download URL for \"a.mp4\""},
      {"mv project", "/render-music-video", [](json::Value& v) { v["project_id"] = "p 1"; }, 400,
       "project_id is required and may only contain letters, digits, '_' and '-'"},
      {"mv fps", "/render-music-video", [](json::Value& v) { v["fps"] = 30; }, 400,
       "fps must equal plan.fps (clips render at the output frame rate)"},
      {"mv 31 clips", "/render-music-video",
       [](json::Value& v) {
         // The names c0 to c30 are 31 clips on top of the plan's own "a". No segment uses them, so
         // the limit is on the clips listed and not on those shown.
         for (int i = 0; i < 31; i++) v["plan"]["sources"][fmt::format("c{}", i)] = "https://m.test/c.mp4";
       },
       400, "at most 30 clips"},
      {"mv clip name", "/render-music-video", [](json::Value& v) { v["plan"]["sources"]["../x"] = "https://m.test/x.mp4"; }, 400,
       "clip name \"../x\" must be a bare file name"},
      {"mv clip url", "/render-music-video", [](json::Value& v) { v["plan"]["sources"]["a"] = "ftp://m.test/a.mp4"; }, 400,
       "clip \"a\" needs an http(s) download URL"},
      {"mv no song", "/render-music-video", [](json::Value& v) { v["plan"].erase("song"); }, 400,
       "plan.song.path must be the song's http(s) download URL"},
      {"mv 1001 lines", "/render-music-video", [](json::Value& v) { v["transcript"] = transcriptOf(1001, 1, 0); }, 400,
       "transcript: at most 1000 lines"},
      {"mv 501 chars", "/render-music-video", [](json::Value& v) { v["transcript"] = transcriptOf(2, 501, 0); }, 400,
       "transcript line 2: finite times and at most 500 characters"},
      {"mv 5001 words", "/render-music-video",
       [](json::Value& v) {
         // Five lines of 1000 words are exactly 5000, and the word added to the first line makes
         // 5001. The limit therefore runs over the whole transcript, not over one line.
         v["transcript"] = transcriptOf(5, 1, 1000);
         v["transcript"]["segments"][0]["words"].push_back({{"start_s", 0}, {"end_s", 0.1}, {"text", "w"}});
       },
       400, "transcript: at most 5000 words"},
      {"mv plan fps", "/render-music-video", [](json::Value& v) { v["plan"]["fps"] = 25; }, 400,
       "a music video renders at 24 or 30 fps"},
      {"canary user", "/render-canary", [](json::Value& v) { v = {{"user_id", "a/b"}}; }, 400,
       "user_id is required (a label for the log)"},
      {"canary scenes", "/render-canary", [](json::Value& v) { v = {{"user_id", "ops"}, {"scenes", 21}}; }, 400,
       "scenes must be 1..20"},
      {"canary seconds", "/render-canary", [](json::Value& v) { v = {{"user_id", "ops"}, {"scene_seconds", 0.5}}; }, 400,
       "scene_seconds must be 1..4"},
      {"canary megapixels", "/render-canary", [](json::Value& v) { v = {{"user_id", "ops"}, {"megapixels", 40}}; }, 400,
       "megapixels must be 1..32"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The canary rows fall through to the music video body, which does not matter because their
    // edits replace it completely.
    json::Value body = c.path == "/render-reel" ? goodReel() : c.path == "/render-vuro" ? goodVuro() : goodMusicVideo();
    c.edit(body);
    net::Response r = s.post(c.path, body);
    EXPECT_EQ(r.status, c.status);
    json::Value v = json::Parse(r.body);
    EXPECT_EQ(v["success"], false);
    std::string err = v["error"].get<std::string>();
    if (c.name == "reel document") EXPECT_FALSE(err.empty());
    else if (c.name == "vuro parse") EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    else EXPECT_EQ(err, c.error);
  }
  // Nothing was claimed, queued or fetched.
  EXPECT_EQ(s.platform.Count(), 0u);
  EXPECT_EQ(s.media.Count(), 0u);
}

TEST(Requests, EdgesAcceptedAndDuplicatesAnsweredOnce) {
  Service& s = svc();
  // The 16-photo scene, one URL used everywhere, a bare name of exactly 200
  // bytes with an inner dot: accepted. Sources point at nothing: the job
  // fails at download and says so by webhook.
  json::Value reel = goodReel();
  reel["request_id"] = "edge-reel";
  json::Value ph = json::Value::array();
  // Nothing is expected to listen on port 1, so the download fails quickly. One URL in all sixteen
  // photos and the scene itself keeps the request within the URL limit while the scene has its
  // full number of photos.
  for (int i = 0; i < 16; i++) ph.push_back({{"asset_url", "http://127.0.0.1:1/a.jpg"}});
  reel["plan"]["scenes"][0]["asset_url"] = "http://127.0.0.1:1/a.jpg";
  reel["plan"]["scenes"][0]["photos"] = ph;
  reel["plan"]["scenes"][0]["layout"] = "beat-sheet";
  // Unlike the asset URLs, an ftp music URL does not get the request refused: the answer is still
  // 202.
  reel["plan"]["music_url"] = "ftp://m.test/song.mp3";
  net::Response first = s.post("/render-reel", reel);
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.body, "{\"accepted\":true,\"request_id\":\"edge-reel\"}\n");
  // A second delivery of the same request: accepted again, rendered once.
  EXPECT_EQ(s.post("/render-reel", reel).body, first.body);
  // The same id as an edit script is another render.
  json::Value vuro = goodVuro();
  // The reel and the script now share a request id, and both must run. A duplicate is therefore
  // recognised by the kind of render and the id together.
  vuro["request_id"] = "edge-reel";
  // 196 letters and ".mp4" are exactly 200 bytes, the longest bare name accepted.
  std::string name200 = std::string(196, 'n') + ".mp4";
  vuro["vuro"] = "source \"a.b.mp4\"\nappend \"" + name200 + "\"\n";
  vuro["sources"] = {{"a.b.mp4", s.src("/missing.mp4")}, {name200, s.src("/v/clip.mp4")}, {"unused.mp4", s.src("/v/other.mov")}};
  // An edit script takes a fractional frame rate, while the same value in a reel is refused
  // because it must be a whole number.
  vuro["fps"] = 29.97;
  EXPECT_EQ(s.post("/render-vuro", vuro).status, 202);

  json::Value hook = s.webhook("edge-reel");
  // Leaves time for a second claim or webhook of the repeated reel to arrive before the calls are
  // copied. Without the pause, a count of one could just mean that the copy was taken too early.
  std::this_thread::sleep_for(300ms);
  std::vector<json::Value> all = s.calls("edge-reel");
  int reelClaims = 0, reelHooks = 0, vuroHooks = 0;
  for (const json::Value& v : all) {
    // Claims name the render in render_kind and results name it in kind, so the two are counted by
    // different fields.
    if (v.value("render_kind", "") == "reel") reelClaims++;
    if (v.contains("status") && v["kind"] == "reel") reelHooks++;
  }
  json::Value vuroHook;
  // Up to 3000 turns of 100 ms, the same 300 seconds that webhook allows. webhook itself cannot be
  // used here, because it may keep returning the reel's result under the shared id.
  for (int i = 0; i < 3000 && vuroHooks == 0; i++) {
    for (const json::Value& v : s.calls("edge-reel")) {
      if (v.contains("status") && v["kind"] == "vuro") {
        vuroHooks++;
        vuroHook = v;
      }
    }
    if (!vuroHooks) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reelClaims, 1);
  EXPECT_EQ(reelHooks, 1);
  ASSERT_EQ(vuroHooks, 1);
  // The first result may have been the script's, so it is taken only if its kind fits. The loop
  // below then looks for the reel's result among all the calls.
  json::Value reelHook = hook["kind"] == "reel" ? hook : json::Value();
  for (const json::Value& v : all) {
    if (v.contains("status") && v["kind"] == "reel") reelHook = v;
  }
  EXPECT_EQ(reelHook["status"], "failed");
  // A source that cannot be reached: the message names the item and never
  // the URL.
  EXPECT_EQ(reelHook["error"], "failed to download source media");
  EXPECT_EQ(reelHook["reel_project_id"], "rp1");
  // A token for the executor must not be repeated in the result that is sent to the backend.
  EXPECT_FALSE(reelHook.contains("executor_token"));
  EXPECT_EQ(vuroHook["status"], "failed");
  EXPECT_EQ(vuroHook["error"], "failed to download a.b.mp4: source returned HTTP 404");
  // Only files the script names are fetched.
  EXPECT_EQ(s.media.Count("/v/other.mov"), 0u);
}

TEST(Requests, NotClaimedEndsSilently) {
  Service& s = svc();
  json::Value reel = goodReel();
  reel["request_id"] = "not-mine";
  EXPECT_EQ(s.post("/render-reel", reel).status, 202);
  ASSERT_TRUE(s.daemon->WaitErr(R"(\[render-reel\] request not-mine not claimed \(duplicate or unavailable\))"));
  // The claim has been turned down by now. The pause gives a wrongly started job time to show
  // itself by a download or a second call before the counts are read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.calls("not-mine").size(), 1u);  // the claim alone
  EXPECT_EQ(s.media.Count(), 0u);
}

// ---- renders

TEST(Renders, ReelWithScenesMusicAndBeatSync) {
  // Runs one reel through every stage: downloads, render, storage, webhook and cleanup. The
  // expected keys come from user u1 and media id m1, and the stored video is probed to check that
  // the webhook's figures describe the real file.
  Service& s = svc();
  json::Value reel = ids("reel-1");
  reel["reel_project_id"] = "rp1";
  reel["revision"] = 3;
  reel["width"] = 180;
  reel["height"] = 320;
  reel["fps"] = 24;
  // The first and last scenes share a URL, so three scenes need two picture downloads. The middle
  // URL has no extension, and its working file must get .bin.
  json::Value scenes = json::Value::array({reelScene(s.src("/p/a.png"), 1, "hook"), reelScene(s.src("/p/noext"), 1.2),
                                           reelScene(s.src("/p/a.png"), 1, "close")});
  scenes[0]["caption"] = "Arrival";
  reel["plan"] = {{"mood", "calm"}, {"scenes", scenes}, {"music_url", s.src("/a/music.wav")},
                  {"beat_sync", true}, {"timing_key", "tk-9"}, {"title", "Trip"}};
  ASSERT_EQ(s.post("/render-reel", reel).status, 202);
  json::Value hook = s.webhook("reel-1");
  ASSERT_EQ(hook["status"], "completed") << hook.dump();
  EXPECT_EQ(hook["kind"], "reel");
  EXPECT_EQ(hook["revision"], 3);
  EXPECT_EQ(hook["storage_path"], "u1/reels/m1_reel.mp4");
  EXPECT_EQ(hook["media_url"], "/api/images/original/u1/reels/m1_reel.mp4");
  EXPECT_EQ(hook["filename"], "reel.mp4");
  EXPECT_EQ(hook["mime_type"], "video/mp4");
  EXPECT_EQ(hook["cover_storage_path"], "u1/reels/m1_cover.jpg");
  EXPECT_EQ(hook["width"], 180);
  EXPECT_EQ(hook["height"], 320);
  EXPECT_EQ(hook["timing_key"], "tk-9");
  EXPECT_TRUE(hook["beat_timing"].contains("status")) << hook.dump();
  // The reel's script names the working files: src_000.png twice (one
  // download), src_001.bin for the URL without an extension.
  std::string vuro = hook["vuro"].get<std::string>();
  EXPECT_NE(vuro.find("/in/src_000.png"), std::string::npos) << vuro;
  EXPECT_NE(vuro.find("/in/src_001.bin"), std::string::npos) << vuro;
  EXPECT_NE(vuro.find("/in/src_002.wav"), std::string::npos) << vuro;
  EXPECT_EQ(s.media.Count("/p/a.png"), 1u);
  int status = 0;
  std::string video = s.s3.object("u1/reels/m1_reel.mp4", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(hook["size_bytes"], video.size());
  Probe p = probeBytes(video);
  EXPECT_EQ(p.width, 180);
  EXPECT_EQ(p.height, 320);
  EXPECT_TRUE(p.audio);
  // The scenes add up to 3.2 seconds, but beat sync may move their changes, so the reported length
  // is taken as the reference. The file must last that long within 0.1 s and hold that many
  // seconds at 24 frames each, give or take 1.5 frames.
  double d = hook["duration_sec"].get<double>();
  EXPECT_NEAR(p.duration, d, 0.1);
  EXPECT_NEAR(static_cast<double>(p.frames), d * 24, 1.5);
  std::string cover = s.s3.object("u1/reels/m1_cover.jpg", &status);
  EXPECT_EQ(status, 200);
  // These three bytes open a JPEG file, so the cover is a real picture in the format its name
  // promises.
  EXPECT_EQ(cover.substr(0, 3), "\xFF\xD8\xFF");
  // The working folder is gone.
  ASSERT_TRUE(s.daemon->WaitErr(R"(\[render-reel\] job reel-1 stored u1/reels/m1_reel.mp4 \(\d+ bytes, [0-9.]+s, 1 slot\(s\)\) in )"));
  for (const auto& e : std::filesystem::directory_iterator(s.tmp.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("vux-render-", 0), std::string::npos) << e.path();
  }
}

TEST(Renders, EditScriptsAcrossCanvasesFitsAndRates) {
  Service& s = svc();
  // The cut takes 1.5 seconds of the clip and the still adds one, so both cases must last 2.5
  // seconds whatever their canvas, fit or rate.
  const std::string script = "source \"clip.mp4\"\ncut 0 1.5\nstill \"pic.png\" for 1\nmusic \"bed.wav\"\n";
  struct Case {
    std::string id, media, fit;
    int w, h;
    double fps;
  };
  std::vector<Case> cases = {{"vuro-1", "m2", "contain", 160, 90, 12.5}, {"vuro-2", "", "cover", 96, 160, 25}};
  for (const Case& c : cases) {
    json::Value v = ids(c.id, c.media);
    v["vuro"] = script;
    v["sources"] = {{"clip.mp4", s.src("/v/clip.mp4")}, {"pic.png", s.src("/p/a.png")}, {"bed.wav", s.src("/a/music.wav")}};
    v["width"] = c.w;
    v["height"] = c.h;
    v["fps"] = c.fps;
    v["fit"] = c.fit;
    // Both scripts are sent before either result is awaited, so the service has the two jobs at
    // the same time and each result has to be matched to its own id.
    ASSERT_EQ(s.post("/render-vuro", v).status, 202);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json::Value hook = s.webhook(c.id);
    ASSERT_EQ(hook["status"], "completed") << hook.dump();
    // The script exactly as sent, and no reel timing.
    EXPECT_EQ(hook["vuro"], script);
    EXPECT_FALSE(hook.contains("beat_timing"));
    EXPECT_FALSE(hook.contains("timing_key"));
    std::string key = hook["storage_path"].get<std::string>();
    std::string cover = hook["cover_storage_path"].get<std::string>();
    if (!c.media.empty()) {
      EXPECT_EQ(key, "u1/reels/m2_vuro.mp4");
      EXPECT_EQ(cover, "u1/reels/m2_cover.jpg");
    } else {
      // Two different random bases.
      EXPECT_TRUE(RE2::FullMatch(key, "u1/reels/[0-9a-f]{32}_vuro\\.mp4")) << key;
      EXPECT_TRUE(RE2::FullMatch(cover, "u1/reels/[0-9a-f]{32}_cover\\.jpg")) << cover;
      // "u1/reels/" is nine characters long, so the 32 after it are the random part of the name.
      // Without a media id the video and its cover must not share that part.
      EXPECT_NE(key.substr(9, 32), cover.substr(9, 32));
    }
    Probe p = probeBytes(s.s3.object(key));
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_NEAR(hook["duration_sec"].get<double>(), 2.5, 0.05);
    EXPECT_NEAR(p.duration, 2.5, 0.15);
    // The frame count follows the requested rate, fractional or not: 2.5 seconds give 31.25 frames
    // at 12.5 and 62.5 at 25, so a tolerance of 1.5 covers rounding to whole frames.
    EXPECT_NEAR(static_cast<double>(p.frames), 2.5 * c.fps, 1.5);
  }
}

TEST(Renders, MusicVideoWithFontsAndTranscript) {
  Service& s = svc();
  // Hashed from the installed file when the test runs, so the test does not depend on one
  // particular release of the font.
  const std::string fontHash = base::SHA256Hex(base::ReadFile(kFont));
  json::Value v = ids("mv-1");
  v["project_id"] = "proj_1";
  v["width"] = 180;
  v["height"] = 320;
  v["plan"] = {
      {"fps", 24},
      {"sources", {{"b.mov", s.src("/v/other.mov")}, {"intro", s.src("/v/clip.mp4?sig=1")}}},
      {"segments", json::Value::array({{{"source", "intro"}, {"nominal_frames", 24}},
                                       {{"source", "b.mov"}, {"nominal_frames", 12}}})},
      {"song", {{"path", s.src("/a/music.wav")}, {"start_sec", 0.5}}},
      {"title", {{"text", "Hello"}, {"seconds", 1}, {"font", "Plan Sans"}}},
      {"captions", {{"style", "pop"}, {"font", "Plan Sans"}}},
      {"fonts", json::Value::array({{{"family", "Plan Sans"}, {"path", s.src("/f/font")}, {"sha256", fontHash}}})}};
  v["transcript"] = {{"segments", json::Value::array({{{"start_s", 0}, {"end_s", 1.2}, {"speaker", "Ann"}, {"text", "la la"}}})}};
  ASSERT_EQ(s.post("/render-music-video", v).status, 202);
  // The same plan with a font whose bytes hash differently fails the job.
  json::Value bad = v;
  // Only the request id and the expected hash differ from the first job, so the font check is what
  // separates success from failure. The media id is shared as well, which is why the failed result
  // must not carry a storage path.
  bad["request_id"] = "mv-2";
  bad["plan"]["fonts"][0]["sha256"] = std::string(64, 'a');
  ASSERT_EQ(s.post("/render-music-video", bad).status, 202);

  json::Value hook = s.webhook("mv-1");
  ASSERT_EQ(hook["status"], "completed") << hook.dump();
  EXPECT_EQ(hook["project_id"], "proj_1");
  EXPECT_EQ(hook["storage_path"], "u1/music-videos/m1_music-video.mp4");
  EXPECT_EQ(hook["filename"], "music-video.mp4");
  // The plan's family is not the file's: warned, and title and captions
  // take the real name.
  std::string warnings = hook["warnings"].dump();
  // warnings is searched in its dumped JSON form, where the quotes inside a message are escaped.
  // That is why the expected text has backslashes in front of them.
  EXPECT_NE(warnings.find("the font \\\"Plan Sans\\\" carries the family \\\"DejaVu Sans\\\""), std::string::npos)
      << warnings;
  // The script names clips by their names and the song as "song".
  std::string vuro = hook["vuro"].get<std::string>();
  EXPECT_NE(vuro.find("clip \"intro\""), std::string::npos) << vuro;
  EXPECT_NE(vuro.find("clip \"b.mov\""), std::string::npos) << vuro;
  EXPECT_NE(vuro.find("music \"song\""), std::string::npos) << vuro;
  EXPECT_NE(vuro.find("DejaVu Sans"), std::string::npos) << vuro;
  // The script sent back must not show the service's working paths, and the next check keeps the
  // transcript's speaker name out of it.
  EXPECT_EQ(vuro.find("/in/"), std::string::npos) << vuro;
  EXPECT_EQ(vuro.find("Ann"), std::string::npos);
  Probe p = probeBytes(s.s3.object("u1/music-videos/m1_music-video.mp4"));
  EXPECT_EQ(p.width, 180);
  EXPECT_EQ(p.height, 320);
  // The two segments ask for 24 and 12 frames, and the count must be exact: 36 frames at 24 per
  // second last 1.5 seconds.
  EXPECT_EQ(p.frames, 36);
  EXPECT_NEAR(p.duration, 1.5, 0.1);
  EXPECT_NEAR(hook["duration_sec"].get<double>(), 1.5, 0.01);

  json::Value failed = s.webhook("mv-2");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "the font Plan Sans is not the file the plan names (its hash differs)");
  EXPECT_FALSE(failed.contains("storage_path"));
  // Each job fetched each file once.
  EXPECT_EQ(s.media.Count("/f/font"), 2u);
  EXPECT_EQ(s.media.Count("/a/music.wav"), 2u);
}

TEST(Renders, BeatSyncThatCannotMoveAnythingSaysWhy) {
  Service& s = svc();
  struct Case {
    std::string id;
    size_t scenes;
    bool music;
    std::string reason;
  };
  // Each row lacks one thing beat sync needs: the first has music but a single scene, the second
  // has two scenes but no music. Both still complete and give the reason twice, in beat_timing and
  // as the first warning.
  std::vector<Case> cases = {{"sync-one", 1, true, "Beat sync needs at least two scenes."},
                             {"sync-quiet", 2, false, "Add music to sync the scene changes."}};
  for (const Case& c : cases) {
    json::Value reel = smallReel(c.id, "", "calm", std::vector<std::string>(c.scenes, s.src("/p/a.png")));
    reel["plan"]["beat_sync"] = true;
    reel["plan"]["timing_key"] = c.id;
    if (c.music) reel["plan"]["music_url"] = s.src("/a/music.wav");
    ASSERT_EQ(s.post("/render-reel", reel).status, 202);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json::Value hook = s.webhook(c.id);
    ASSERT_EQ(hook["status"], "completed") << hook.dump();
    EXPECT_EQ(hook["beat_timing"]["status"], "unchanged");
    EXPECT_EQ(hook["beat_timing"]["reason"], c.reason);
    EXPECT_EQ(hook["warnings"][0], c.reason);
    EXPECT_EQ(hook["timing_key"], c.id);
    // Scenes last one second each, so the length is about the number of scenes. The margin is wide
    // because what matters here is that the pacing was left alone.
    EXPECT_NEAR(hook["duration_sec"].get<double>(), static_cast<double>(c.scenes), 0.6);
  }
  // The one-scene reel skipped the analysis of its music.
  EXPECT_EQ(s.daemon->Err().find("beat analysis"), std::string::npos);
}

TEST(Renders, MusicThatCannotBeDecodedKeepsThePacing) {
  Service& s = svc();
  json::Value reel = smallReel("reel-noise", "", "exciting", {s.src("/p/a.png"), s.src("/p/noext")});
  reel["plan"]["music_url"] = s.src("/a/noise.wav");
  reel["plan"]["beat_sync"] = true;
  ASSERT_EQ(s.post("/render-reel", reel).status, 202);
  json::Value hook = s.webhook("reel-noise");
  // Whether or not the render then reads the bed, the webhook carries the
  // warning and the unchanged timing.
  if (hook["status"] == "failed") {
    // A failed render is accepted only with this cause, so some other failure cannot pass as the
    // unreadable music.
    EXPECT_EQ(hook["error"].get<std::string>().rfind("a source could not be read: ", 0), 0u) << hook.dump();
  }
  EXPECT_EQ(hook["warnings"][0],
            "The music could not be decoded for beat analysis, so the original pacing was kept.");
  EXPECT_EQ(hook["beat_timing"]["status"], "unchanged");
  EXPECT_TRUE(s.daemon->WaitErr(R"(\[render-reel\] beat analysis: decode music for beat analysis)"));
}

TEST(Renders, FailuresAreReportedByWebhookAndStoreNothing) {
  Service& s = svc();
  // The first photo is good and the second cannot be decoded, so one bad source is enough to fail
  // the whole reel. The job log names it src_001.heic, counted from zero, while the user's message
  // speaks only of a photo.
  json::Value reel = smallReel("reel-heic", "m9", "calm", {s.src("/p/a.png"), s.src("/p/broken.heic")});
  ASSERT_EQ(s.post("/render-reel", reel).status, 202);
  // A script longer than the cap fails before ffmpeg runs.
  json::Value vuro = ids("vuro-long", "m9");
  // 120 + 80 = 200 seconds against a cap of 180. Each still is below the cap, so the sum over the
  // script is what has to be checked.
  vuro["vuro"] = "still \"pic.png\" for 120\nstill \"pic.png\" for 80\n";
  vuro["sources"] = {{"pic.png", s.src("/p/a.png")}};
  vuro["width"] = 96;
  vuro["height"] = 160;
  ASSERT_EQ(s.post("/render-vuro", vuro).status, 202);

  json::Value heic = s.webhook("reel-heic");
  EXPECT_EQ(heic["status"], "failed");
  EXPECT_EQ(heic["error"],
            "a photo in this reel is in a format the renderer cannot read; open it in your library and try again");
  EXPECT_TRUE(s.daemon->WaitErr(R"(\[render-reel\] job reel-heic: src_001\.heic arrived as \S+ and could not be converted: )"))
      << s.daemon->Err();
  json::Value tooLong = s.webhook("vuro-long");
  EXPECT_EQ(tooLong["status"], "failed");
  EXPECT_EQ(tooLong["error"], "the document is 200s long; renders are capped at 180s");
  // Both jobs use media id m9, so these are the keys they would have written, with one cover name
  // between them. The 404 shows that neither the video nor its cover was stored on failure.
  for (const std::string key : {"u1/reels/m9_reel.mp4", "u1/reels/m9_cover.jpg", "u1/reels/m9_vuro.mp4"}) {
    int status = 0;
    s.s3.object(key, &status);
    EXPECT_EQ(status, 404) << key;
  }
}

// ---- stopping

// The processes whose command line names something under dir.
std::vector<pid_t> processesUsing(const std::string& dir) {
  std::vector<pid_t> out;
  // Reads the command line of every process in /proc. The service itself is not found this way,
  // since it gets its folder through the environment; its ffmpeg is, because the working files are
  // among its arguments.
  for (const std::string& name : base::filepath::Glob("/proc/[0-9]*")) {
    std::string cmdline;
    try {
      cmdline = base::ReadFile(name + "/cmdline");
    } catch (const std::exception&) {
      // A process can end between the listing and the read, so one that can no longer be read is
      // passed over.
      continue;
    }
    // The slash keeps a folder whose name merely begins with dir from matching. "/proc/" is six
    // characters long, so what follows it is the process id.
    if (cmdline.find(dir + "/") != std::string::npos) out.push_back(std::stoi(name.substr(6)));
  }
  return out;
}

std::vector<std::string> renderFolders(const std::string& tmp) {
  std::vector<std::string> out;
  // Only the base names are returned, so tests can compare the list with names they know without
  // the random temporary path in front.
  for (const std::string& p : base::filepath::Glob(tmp + "/vux-render-*")) out.push_back(base::filepath::Base(p));
  return out;
}

// Four renders of long stills at once: their ffmpeg runs for a while.
std::vector<std::string> startRenders(Service& s, const std::string& at, const std::string& tag) {
  std::vector<std::string> sent;
  for (int k = 0; k < 4; k++) {
    json::Value v = ids(fmt::format("{}-{}", tag, k), "");
    // A still of 60 seconds takes long enough to encode that the caller can act while ffmpeg runs.
    // The four ids are returned so that the caller can look up what the backend heard about each.
    v["vuro"] = "still \"pic.png\" for 60\n";
    v["sources"] = {{"pic.png", s.src("/p/a.png")}};
    v["width"] = 96;
    v["height"] = 160;
    EXPECT_EQ(s.post("/render-vuro", v, at).status, 202);
    sent.push_back(v["request_id"].get<std::string>());
  }
  return sent;
}

// A stop signal while renders run ends the process at once: the jobs' own
// failure paths (their ffmpeg killed, their folders removed, a webhook to
// sign and send) race the process's exit, which must never crash under
// them, and never report the stop to the backend as a failed render. The
// renders' folders go with the process.
TEST(Stop, DuringRendersTheProcessExitsWithoutACrashOrAWebhook) {
  Service& s = svc();
  base::TempDir tmp("vux-artrender-stop-*");
  testsupport::BlackBox box;
  // The new process gets all the settings of the shared one, and so the same store, platform and
  // media server, but its own temporary folder. Folders and processes found there can then belong
  // only to the service under test.
  for (const auto& [key, value] : s.box.Env()) box.SetEnv(key, value);
  box.SetEnv("TMPDIR", tmp.path());
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    std::string at;
    std::unique_ptr<testsupport::Daemon> d = s.start(at, &box);
    std::vector<std::string> sent = startRenders(s, at, fmt::format("stop-{}", round));
    // Every job claimed, and the renders under way.
    ASSERT_TRUE(testsupport::Eventually([&] { return !s.calls(sent.back()).empty(); }, 20s));
    // The claim comes before the render, so seeing it is not enough. The signal must arrive when
    // ffmpeg is really running, or the round would test the stop of a nearly idle service.
    ASSERT_TRUE(testsupport::Eventually([&] { return !processesUsing(tmp.path()).empty(); }, 20s)) << d->Err();
    // The delay grows from 20 ms in the first round to 300 ms in the last, so the signal meets the
    // renders at different stages.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * round));
    base::RunResult r = d->Stop();
    // A crash during exit would show up as a signal here, and a reported error as a non-zero exit
    // code. The stop must give neither.
    EXPECT_EQ(r.signal, 0) << "the service ended on signal " << r.signal << "\n" << d->Err();
    EXPECT_EQ(r.exit_code, 0) << d->Err();
    // The backend heard of each render once, for its claim.
    std::this_thread::sleep_for(100ms);
    for (const std::string& id : sent) {
      for (const json::Value& v : s.calls(id)) {
        EXPECT_FALSE(v.contains("status")) << "a webhook after the stop: " << v.dump();
      }
    }
    EXPECT_EQ(renderFolders(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(processesUsing(tmp.path()), std::vector<pid_t>{});
  }
}

// After a kill -9 nothing of the service runs on (its ffmpeg dies with it);
// what it left in the temporary folder is removed when it starts again.
// What is not its own stays: an entry another live process holds, a link,
// a name of no pattern of the service.
TEST(Stop, AfterAKillTheNextStartSweepsWhatWasLeft) {
  Service& s = svc();
  base::TempDir tmp("vux-artrender-kill-*");
  base::TempDir outside("vux-artrender-outside-*");
  // Sits in the folder that the link below points to. If the sweep followed the link instead of
  // leaving it alone, this file would be gone at the end.
  base::WriteFile(outside.Join("keep.txt"), "keep", 0600);
  testsupport::BlackBox box;
  for (const auto& [key, value] : s.box.Env()) box.SetEnv(key, value);
  box.SetEnv("TMPDIR", tmp.path());
  // With no grace period, the second start can remove folders that are only seconds old.
  box.SetEnv("VUX_TEST_TEMP_SWEEP_GRACE_MS", "0");
  // Held by this process, as a render of another instance would be.
  base::TempDir held(tmp.path(), "vux-render-*");
  base::WriteFile(held.Join("frame.png"), "x", 0600);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp.path() + "/vux-render-link").c_str()), 0);
  base::WriteFile(tmp.path() + "/other-tool-file", "x", 0600);

  const int port = testsupport::FreePort();
  // Built directly and not through start, because the signal used to stop it has to be SIGKILL.
  // The process then gets no chance to remove its folders or stop its ffmpeg itself.
  auto killed = std::make_unique<testsupport::Daemon>(
      box,
      std::vector<std::string>{"serve", "artifact-service", "--port", std::to_string(port), "--ffmpeg",
                               base::LookPath(testsupport::media::FFmpeg())},
      SIGKILL);
  ASSERT_TRUE(killed->WaitErr("listening on")) << killed->Err();
  std::string at = fmt::format("http://127.0.0.1:{}", port);
  std::vector<std::string> sent = startRenders(s, at, "killed");
  ASSERT_TRUE(testsupport::Eventually([&] { return !processesUsing(tmp.path()).empty(); }, 20s)) << killed->Err();
  killed->Stop();
  // The children end just after the service does and not at the same instant, so they are given up
  // to five seconds. They must be gone before the next start, or the folders could still be in
  // use.
  EXPECT_TRUE(testsupport::Eventually([&] { return processesUsing(tmp.path()).empty(); }, 5s))
      << "a child of the killed service still runs";
  const size_t left = renderFolders(tmp.path()).size();
  EXPECT_GE(left, 2u) << "the killed renders' folders (and the held one)";

  std::unique_ptr<testsupport::Daemon> again = s.start(at, &box);
  EXPECT_TRUE(again->WaitErr(R"(\[artifact-service\] removed \d+ temporary entries left by an earlier process)"))
      << again->Err();
  // The two names left are the held folder and the link; the killed renders' folders are gone. The
  // checks after it look inside, since a folder could survive with its contents removed.
  EXPECT_EQ(renderFolders(tmp.path()), (std::vector<std::string>{base::filepath::Base(held.path()), "vux-render-link"}));
  EXPECT_TRUE(base::Exists(held.Join("frame.png")));
  EXPECT_TRUE(base::Exists(outside.Join("keep.txt")));
  EXPECT_TRUE(base::Exists(tmp.path() + "/other-tool-file"));
  for (const std::string& id : sent) {
    // The first process died before it could report, and the new one must not send a result for
    // those renders either.
    for (const json::Value& v : s.calls(id)) EXPECT_FALSE(v.contains("status")) << v.dump();
  }
  again->Stop();
}

// ---- canary

TEST(Canary, SmallRenderReportsItsCostAndKeepsItsPhotoPrivate) {
  Service& s = svc();
  net::Response r = s.post("/render-canary", {{"user_id", "ops"}, {"scenes", 2}, {"scene_seconds", 1}, {"megapixels", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = json::Parse(r.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The list is not in alphabetical order, so it fixes the order of the reply's fields as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "layout", "photo", "scenes", "seconds", "frames", "width", "height",
                                            "ffmpeg_ms", "total_ms", "peak_rss_bytes", "memory_limit_bytes",
                                            "media_job_slots", "solo_after_scenes", "job_source_budget_bytes",
                                            "output_bytes", "libass_messages"}));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["layout"], "push-drift");
  // 1224 x 816 is 998784 pixels, the one megapixel asked for, in a 3:2 shape. The size is also
  // part of the cached file's name, which is used below.
  EXPECT_EQ(v["photo"], "1224x816");
  EXPECT_EQ(v["scenes"], 2);
  EXPECT_EQ(v["width"], 1080);
  EXPECT_EQ(v["height"], 1920);
  // The frame count follows from the reported length at 30 frames a second. The length itself may
  // differ from the two scenes of one second by up to half a second.
  EXPECT_EQ(v["frames"], std::llround(v["seconds"].get<double>() * 30));
  EXPECT_NEAR(v["seconds"].get<double>(), 2, 0.5);
  EXPECT_GT(v["output_bytes"].get<int64_t>(), 0);
  EXPECT_GT(v["peak_rss_bytes"].get<int64_t>(), 0);
  EXPECT_GE(v["total_ms"].get<int64_t>(), v["ffmpeg_ms"].get<int64_t>());
  EXPECT_EQ(v["media_job_slots"], 2);
  EXPECT_EQ(v["solo_after_scenes"], 5);
  // 512 shifted left by 20 is 536870912 bytes, or 512 MiB. The cast comes first so that the shift
  // is done in 64 bits.
  EXPECT_EQ(v["job_source_budget_bytes"], int64_t(512) << 20);
  EXPECT_TRUE(v["libass_messages"].is_array());
  // The photo lives in a private folder of the user's cache, not under a
  // shared name in the temporary directory, and later canaries of the same
  // size reuse it, in this process and in the next one.
  for (const auto& e : std::filesystem::directory_iterator(s.tmp.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("vux-render-canary", 0), std::string::npos) << e.path();
  }
  const std::string dir = s.cache.Join("vux/render-canary");
  const std::string photo = dir + "/vux-render-canary-1224x816.jpg";
  ASSERT_TRUE(base::Exists(photo)) << photo;
  EXPECT_EQ(base::Lstat(dir).perm(), 0700u);
  // The file's identity is kept, not just its name. A photo made again and put in the same place
  // could look alike, but SameFile would then tell them apart.
  const base::FileInfo before = base::Lstat(photo);
  const json::Value one = {{"user_id", "ops"}, {"scenes", 1}, {"scene_seconds", 1}, {"megapixels", 1}};
  ASSERT_EQ(s.post("/render-canary", one).status, 200);
  EXPECT_TRUE(base::Lstat(photo).SameFile(before));
  {
    std::string at;
    // The second process shares the cache folder through the same environment but starts with
    // empty memory, so reusing the photo shows that it is found on disk.
    std::unique_ptr<testsupport::Daemon> next = s.start(at);
    net::Response again = s.post("/render-canary", one, at);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(base::Lstat(photo).SameFile(before));
    // The single entry shows that no second photo and no half-written helper file was left beside
    // the cached one.
    EXPECT_EQ(base::filepath::Glob(dir + "/*").size(), 1u);
  }
  EXPECT_TRUE(s.daemon->WaitErr(R"(\[render-canary\] ops: 1 x 1\.0s 1224x816 stills at push-drift, 30 frames, ffmpeg \d+ ms)"));
  // Nothing stored, no webhook.
  EXPECT_EQ(s.platform.Count(), 0u);
}

}  // namespace
}  // namespace vux
