// Asynchronous music and video jobs through the real service: 202 at once,
// claims with the backend, results in the real object store and one signed
// webhook per job, failures reported by webhook.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/generate.h"
#include "base/files.h"
#include "support/artifact_service.h"
#include "support/fake_gemini.h"
#include "support/media.h"
#include "artifactjobs/shared_service.h"
#include "svcsign/svcsign.h"

namespace vux::artifactsvc {
namespace {

using testsupport::ArtifactService;
using testsupport::FakeGemini;
using testsupport::GeminiReply;
using testsupport::VideoScript;
using Value = json::Value;

// Sent as gemini_api_key in the jobs below. The failure tests search webhook errors and the
// service log for this exact text, so it must stay distinctive enough not to turn up there by
// chance.
constexpr const char* kKey = "gem-async-key-456";

// The service is shared by the tests of the suite, so its webhooks, claims and log also hold what
// earlier tests caused. Tests therefore pick out their own entries by request_id and count
// webhooks from a baseline. The fake Gemini server is a plain member, so each test gets a fresh
// one with no queued replies or recorded calls.
class Async : public SharedService<Async> {
 protected:
  // Tests wait for before + n webhooks. That count is only right if each earlier test waited for
  // all of its own jobs to report; a late webhook would be taken for one of this test's.
  void SetUp() override { before = svc->Webhooks().size(); }
  // Webhooks of this test whose request_id is id.
  std::vector<Value> hooksFor(const std::string& id) {
    std::vector<Value> out;
    for (const Value& v : svc->Webhooks()) {
      if (v["request_id"] == id) out.push_back(v);
    }
    return out;
  }
  // Builds a complete, valid music request. Fields in extra are laid over the defaults, which the
  // refusal cases use to spoil one field at a time.
  Value music(const std::string& id, const Value& extra = Value::object()) {
    return with({{"user_id", "user_1"},
                 {"session_id", "sess-1"},
                 {"prompt", "upbeat synth"},
                 {"gemini_api_key", kKey},
                 {"gemini_base_url", g.URL()},
                 {"request_id", id},
                 {"media_id", "media_9"},
                 {"reel_project_id", "proj 7"}},
                extra);
  }
  FakeGemini g;
  size_t before = 0;
};

TEST_F(Async, MusicJobClaimsGeneratesStoresAndReports) {
  base::TempDir dir("vux-async-*");
  const std::string mp3 = base::ReadFile(testsupport::media::Tone(dir.path(), 1.2, 330, "t.mp3"));
  g.Queue("lyria-3-clip-preview", GeminiReply::Music(mp3));
  // Taken before the request is posted, so the webhook's timestamp cannot be lower, even when both
  // fall in the same second.
  const int64_t start = svcsign::NowUnix();
  net::Response r = svc->Post("/generate-music-async", music("mus-1"));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "{\"accepted\":true,\"request_id\":\"mus-1\"}\n");
  ASSERT_TRUE(svc->WaitWebhooks(before + 1)) << svc->Log();
  std::vector<Value> hooks = hooksFor("mus-1");
  ASSERT_EQ(hooks.size(), 1u);
  const Value& h = hooks[0];
  std::vector<Value> claims;
  // The claim list spans the whole suite, so it is filtered by id before it is counted.
  for (const Value& c : svc->Claims()) {
    if (c["request_id"] == "mus-1") claims.push_back(c);
  }
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["kind"], "music_claim");
  EXPECT_EQ(claims[0]["reel_project_id"], "proj 7");
  EXPECT_EQ(claims[0]["user_id"], "user_1");
  // The same token must appear in the claim and in the result; it is what ties the webhook to the
  // claim that was granted.
  EXPECT_EQ(h["executor_token"], claims[0]["executor_token"]);
  EXPECT_EQ(h["kind"], "music");
  EXPECT_EQ(h["status"], "completed");
  EXPECT_EQ(h["media_id"], "media_9");
  EXPECT_EQ(h["reel_project_id"], "proj 7");
  EXPECT_EQ(h["session_id"], "sess-1");
  EXPECT_EQ(h["filename"], "music.mp3");
  EXPECT_EQ(h["mime_type"], "audio/mpeg");
  EXPECT_EQ(h["music_prompt"], "upbeat synth");
  // The request names no model, so this is the service's default, and it matches the model the
  // reply was queued for.
  EXPECT_EQ(h["music_model"], "lyria-3-clip-preview");
  // MP3 audio comes in whole frames with encoder padding, so the measured length is close to 1.2 s
  // but not exact.
  EXPECT_NEAR(h["duration_sec"].get<double>(), 1.2, 0.1);
  EXPECT_GE(h["timestamp"].get<int64_t>(), start);
  EXPECT_FALSE(h.contains("error"));
  const std::string key = h["storage_path"];
  EXPECT_TRUE(RE2::FullMatch(key, "user_1/playground/sess-1/[0-9a-f]{32}_music\\.mp3")) << key;
  EXPECT_EQ(h["size_bytes"], static_cast<int64_t>(mp3.size()));
  EXPECT_EQ(svc->Object(key), mp3);
}

TEST_F(Async, DuplicateMusicDeliveryRunsOnce) {
  base::TempDir dir("vux-async-*");
  // A default reply serves repeated calls, so a second job that wrongly ran would succeed and show
  // up in the counts below.
  g.Default("", GeminiReply::Music(base::ReadFile(testsupport::media::Tone(dir.path(), 0.5, 440, "t.mp3"))));
  std::mutex mu;
  std::set<std::string> seen;
  // The handler may be called from more than one job at a time, hence the lock. insert().second is
  // true for the first claim of an id and false for a repeat, so the second delivery is refused.
  svc->ClaimWith([&](const Value& c) {
    std::lock_guard<std::mutex> lk(mu);
    return seen.insert(c["request_id"].get<std::string>()).second;
  });
  ASSERT_EQ(svc->Post("/generate-music-async", music("dup-1")).status, 202);
  // The repeat is also answered with 202: the duplicate is found by the claim, after the request
  // was accepted.
  ASSERT_EQ(svc->Post("/generate-music-async", music("dup-1")).status, 202);
  ASSERT_TRUE(svc->WaitLog(R"(\[generate-music\] request dup-1 not claimed \(duplicate or unavailable\))"));
  ASSERT_TRUE(svc->WaitWebhooks(before + 1));
  // Give a wrongly started second job time to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(hooksFor("dup-1").size(), 1u);
  EXPECT_EQ(g.GenerateBodies().size(), 1u);
  // The service outlives this test and the handler above refers to mu and seen, so it must be
  // replaced before they go out of scope.
  svc->ClaimWith([](const Value&) { return true; });
}

TEST_F(Async, AtMostThreeMusicJobsGenerateAtOnce) {
  base::TempDir dir("vux-async-*");
  const std::string mp3 = base::ReadFile(testsupport::media::Tone(dir.path(), 0.3, 440, "t.mp3"));
  // Each reply is held back so that the jobs overlap. With quick replies one job could end before
  // the next began, and the peak would say nothing about the limit.
  for (int i = 0; i < 4; i++) g.Queue("", GeminiReply::Music(mp3).Hold(700));
  for (int i = 0; i < 4; i++) ASSERT_EQ(svc->Post("/generate-music-async", music(fmt::format("lane-{}", i))).status, 202);
  ASSERT_TRUE(svc->WaitWebhooks(before + 4)) << svc->Log();
  // Exactly 3 shows both sides: the fourth job had to wait, and the first three did run in
  // parallel.
  EXPECT_EQ(g.MaxConcurrent(), 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(hooksFor(fmt::format("lane-{}", i)).at(0)["status"], "completed");
}

TEST_F(Async, MusicFailuresAreReportedByWebhook) {
  g.Queue("", GeminiReply::CreditsExhausted(100, 0));
  ASSERT_EQ(svc->Post("/generate-music-async", music("fail-gen")).status, 202);
  ASSERT_EQ(svc->Post("/generate-music-async",
                      music("fail-ref", {{"image_urls", {svc->MediaURL("/missing.jpg")}}}))
                .status,
            202);
  g.Queue("", GeminiReply::Error(500, "INTERNAL", "backend failed for {{key}}"));
  ASSERT_TRUE(svc->WaitWebhooks(before + 2));
  // Posted only after the first two jobs have reported, so fail-gen has already taken the first
  // queued reply and this job gets the 500. The job fail-ref takes none, as it fails while loading
  // its photo.
  ASSERT_EQ(svc->Post("/generate-music-async", music("fail-key")).status, 202);
  ASSERT_TRUE(svc->WaitWebhooks(before + 3));

  Value gen = hooksFor("fail-gen").at(0);
  EXPECT_EQ(gen["status"], "failed");
  EXPECT_EQ(gen["kind"], "music");
  EXPECT_EQ(gen["reason"], "AI_CREDITS_EXHAUSTED");
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it.
  EXPECT_EQ(gen["error"].get<std::string>().rfind("music generation failed: ", 0), 0u) << gen;
  EXPECT_FALSE(gen.contains("storage_path"));
  EXPECT_FALSE(gen.contains("music_model"));
  EXPECT_TRUE(RE2::FullMatch(gen["executor_token"].get<std::string>(), "[0-9a-f]{48}"));

  Value ref = hooksFor("fail-ref").at(0);
  // The webhook carries a general message, while the cause, HTTP 404, is looked for in the log.
  EXPECT_EQ(ref["error"], "could not load music reference photos");
  EXPECT_FALSE(ref.contains("reason"));
  EXPECT_TRUE(svc->WaitLog(R"(\[generate-music\] job fail-ref: references: source returned HTTP 404)"));

  Value key = hooksFor("fail-key").at(0);
  EXPECT_EQ(key["status"], "failed");
  EXPECT_EQ(key["error"].get<std::string>().find(kKey), std::string::npos) << key;
  EXPECT_EQ(svc->Log().find(kKey), std::string::npos);
}

TEST_F(Async, RouteRefusals) {
  struct Case {
    std::string path;
    Value body;
    std::string err;
  };
  Value noReq = music("x");
  noReq.erase("request_id");
  Value video = {{"user_id", "u"}, {"session_id", "s"}, {"prompt", "p"}, {"gemini_api_key", "k"}};
  // This copy lacks request_id as well, yet the expected error is about the prompt: the video
  // route checks the prompt first, and a prompt of blanks counts as missing.
  Value videoNoPrompt = video;
  videoNoPrompt["prompt"] = "  ";
  // The first body is valid JSON but an array; the route needs an object and answers as for
  // unreadable JSON.
  std::vector<Case> cases = {
      {"/generate-music-async", Value::array(), "invalid JSON body"},
      {"/generate-music-async", noReq, "request_id is required"},
      {"/generate-music-async", music("x", {{"media_id", "a/b"}}), "media_id is required (letters, digits, '_' and '-')"},
      {"/generate-music-async", music("x", {{"media_id", ""}}), "media_id is required (letters, digits, '_' and '-')"},
      {"/generate-music-async", music("x", {{"reel_project_id", ""}}), "reel_project_id is required"},
      {"/generate-music-async", music("x", {{"model", "lyria-4"}}), "unsupported music model"},
      {"/generate-video", video, "request_id is required"},
      {"/generate-video", videoNoPrompt, "prompt is required"},
  };
  for (const Case& c : cases) {
    net::Response r = svc->Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.err;
    EXPECT_EQ(json::Parse(r.body)["error"], c.err);
  }
  // Without a backend to report to, nothing starts.
  ArtifactService::Options o;
  o.backendURL = false;
  ArtifactService bare(o);
  // With an id and the fake's URL the video request is complete, so only the lack of a backend can
  // refuse it, and a job started by mistake would reach g.
  video["request_id"] = "v-bare";
  video["gemini_base_url"] = g.URL();
  for (const auto& [path, body] : std::vector<std::pair<std::string, Value>>{{"/generate-music-async", music("m-bare")},
                                                                             {"/generate-video", video}}) {
    net::Response r = bare.Post(path, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::Parse(r.body)["error"], "TOR_VAN_API_URL not configured \xE2\x80\x94 cannot deliver async result");
  }
  // A wrongly started job would call the fake in the background, so it gets a moment to do so
  // before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g.GenerateBodies().size(), 0u);
  EXPECT_TRUE(g.VideoBodies().empty());
}

TEST_F(Async, VideoJobsRunPerRequestAndReportWithoutStoragePath) {
  VideoScript vs;
  vs.video = std::string("\x00\x00\x00\x18" "ftypmp42 video bytes", 24);
  g.ScriptVideo(vs);
  // The same body is posted twice. Unlike music, video jobs are not claimed, so both run and each
  // stores its own object and sends its own webhook.
  Value req = {{"user_id", "user_2"},  {"session_id", "sess-2"}, {"prompt", "a fox"},     {"gemini_api_key", kKey},
               {"gemini_base_url", g.URL()}, {"request_id", "vid-1"}, {"character_id", "chr-1"},
               {"model", "veo-2"},     {"image_urls", {"https://x.test/a.jpg"}}};
  ASSERT_EQ(svc->Post("/generate-video", req).status, 202);
  ASSERT_EQ(svc->Post("/generate-video", req).status, 202);
  ASSERT_TRUE(svc->WaitWebhooks(before + 2)) << svc->Log();
  std::vector<Value> hooks = hooksFor("vid-1");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_NE(hooks[0]["media_url"], hooks[1]["media_url"]);
  for (const Value& h : hooks) {
    EXPECT_EQ(h["status"], "completed");
    EXPECT_EQ(h["filename"], "video.mp4");
    EXPECT_EQ(h["mime_type"], "video/mp4");
    EXPECT_EQ(h["character_id"], "chr-1");
    EXPECT_EQ(h["size_bytes"], 24);
    for (const char* k : {"kind", "executor_token", "storage_path", "duration_sec"}) EXPECT_FALSE(h.contains(k)) << k;
    // The media URL names the object under the user's playground folder.
    std::string url = h["media_url"];
    const std::string prefix = "/api/playground/media/user_2/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // Maps the public URL back to the object key: /api/playground/media/user_2/sess-2/x_video.mp4
    // becomes user_2/playground/sess-2/x_video.mp4.
    const std::string key = "user_2/playground/" + url.substr(prefix.size());
    EXPECT_EQ(svc->Object(key), vs.video);
    EXPECT_EQ(svc->Store().contentType("/media-bucket/" + key), "video/mp4");
  }
  // The request's model and reference images play no part.
  ASSERT_EQ(g.VideoBodies().size(), 2u);
  EXPECT_FALSE(g.VideoBodies()[0].contains("parameters")) << g.VideoBodies()[0];
  EXPECT_FALSE(g.VideoBodies()[0]["instances"][0].contains("referenceImages"));
  EXPECT_TRUE(svc->WaitLog(R"(\[generate-video\] job vid-1 stored user_2/playground/sess-2/[0-9a-f]{32}_video\.mp4 \(24 bytes\))"));

  // A refused generation reports the error's text as it is, with its reason.
  vs.start_reply = GeminiReply::CreditsPaused();
  g.ScriptVideo(vs);
  // A new id keeps this job's webhook apart from the two reported for vid-1.
  req["request_id"] = "vid-2";
  ASSERT_EQ(svc->Post("/generate-video", req).status, 202);
  ASSERT_TRUE(svc->WaitWebhooks(before + 3));
  Value f = hooksFor("vid-2").at(0);
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["reason"], "AI_CREDITS_PAUSED");
  EXPECT_EQ(f["error"].get<std::string>().find("music generation"), std::string::npos);
  EXPECT_EQ(f["error"].get<std::string>().find(kKey), std::string::npos);
  EXPECT_FALSE(f.contains("media_url"));
}

}  // namespace
}  // namespace vux::artifactsvc
