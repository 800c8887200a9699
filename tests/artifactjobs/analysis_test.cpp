// Beat analysis through the real service: a click track of known tempo made
// by ffmpeg, windows cut to the track, refusals; and the answer's shifting
// and rounding.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/files.h"
#include "base/process.h"
#include "support/artifact_service.h"
#include "support/media.h"
#include "artifactjobs/shared_service.h"

namespace vux::artifactsvc {
namespace {

using testsupport::ArtifactService;
using Value = json::Value;

TEST(AnalysisAnswer, ShiftsFiltersAndRounds) {
  beatdetect::Result r;
  r.BPM = 119.996;
  r.Beats = {0.5, 1.0, 2.0, 2.5};  // window of 2 s: the beat at 2.0 and after are dropped
  r.Grid = beatdetect::Grid{0.5, -0.1, 120.004, 0.87654321};
  r.Energy.StartSec = 30.00049;
  r.Energy.Values = {0.0005, 1, 0.12345};
  analyzeMusicResponse a = analyzeResponseFor(r, 30, 2, 240.12345);
  EXPECT_EQ(a.BPM, 120);
  EXPECT_EQ(a.Beats, (std::vector<double>{30.5, 31}));
  ASSERT_TRUE(a.Grid);
  EXPECT_DOUBLE_EQ(a.Grid->PhaseSec, 30.4);
  EXPECT_DOUBLE_EQ(a.Grid->PeriodSec, 0.5);
  EXPECT_DOUBLE_EQ(a.Grid->BPM, 120);
  EXPECT_DOUBLE_EQ(a.Grid->Confidence, 0.87654321);
  EXPECT_EQ(a.Energy.Values, (std::vector<double>{0.001, 1, 0.123}));
  EXPECT_DOUBLE_EQ(a.Energy.StartSec, 30);
  EXPECT_DOUBLE_EQ(a.TrackDurationSec, 240.123);
  EXPECT_DOUBLE_EQ(a.Analyzed.StartSec, 30);
  EXPECT_DOUBLE_EQ(a.Analyzed.EndSec, 32);
  // A phase past one period wraps into it.
  r.Grid->PhaseSec = 1.2;
  EXPECT_DOUBLE_EQ(analyzeResponseFor(r, 10, 2, 20).Grid->PhaseSec, 10.2);
  EXPECT_EQ(roundTo(-0.0005, 3), -0.001);
  EXPECT_EQ(roundTo(0.0005, 3), 0.001);
  // Nothing found: an empty list and a null grid, never nulls for lists.
  beatdetect::Result silent;
  silent.Energy.Values = {0, 0};
  EXPECT_EQ(json::Marshal(analyzeResponseFor(silent, 0, 1, 1)),
            R"({"bpm":0,"beats":[],"grid":null,"energy":{"start_sec":0,"hop":0.25,"values":[0,0]},)"
            R"("track_duration_sec":1,"analyzed":{"start_sec":0,"end_sec":1}})");
}

// A click every half second (120 beats per minute) for 12 s.
std::string clickTrack(const std::string& dir) {
  const std::string out = dir + "/click.wav";
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "aevalsrc='if(lt(mod(t,0.5),0.03),sin(2*PI*1500*t)*0.9,0)':s=22050:d=12", "-ac", "1", out};
  base::Run(o);
  return out;
}

class Analysis : public SharedService<Analysis> {
 protected:
  static void SetUpTestSuite() {
    SharedService<Analysis>::SetUpTestSuite();
    dir = new base::TempDir("vux-analysis-fx-*");
    svc->Serve("/s/click.WAV", base::ReadFile(clickTrack(dir->path())));
    testsupport::media::VideoSpec silent;
    silent.audio = false;
    silent.seconds = 1;
    svc->Serve("/s/mute.mp4", base::ReadFile(testsupport::media::Video(dir->path(), silent, "mute.mp4")));
    svc->Serve("/s/still", base::ReadFile(testsupport::media::Image(dir->path(), "x.png", 32, 32)));
  }
  static void TearDownTestSuite() {
    SharedService<Analysis>::TearDownTestSuite();
    delete dir;
  }
  Value request(const Value& extra) {
    return with({{"user_id", "user_1"},
                 {"request_id", "an-1"},
                 {"song_url", svc->MediaURL("/s/click.WAV")},
                 {"start_sec", 2},
                 {"duration_sec", 600}},
                extra);
  }
  static inline base::TempDir* dir = nullptr;
};

TEST_F(Analysis, ClickTrackBeatsInSecondsOfTheTrack) {
  net::Response r = svc->Post("/analyze-music", request({}));
  ASSERT_EQ(r.status, 200) << r.body << svc->Log();
  Value v = json::Parse(r.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "beats", "grid", "energy", "track_duration_sec", "analyzed"}));
  EXPECT_NEAR(v["track_duration_sec"].get<double>(), 12, 0.05);
  // The window is cut to the track's end: 2 .. 12.
  EXPECT_EQ(v["analyzed"], (Value{{"start_sec", 2}, {"end_sec", v["track_duration_sec"]}}));
  EXPECT_NEAR(v["bpm"].get<double>(), 120, 2);
  const std::vector<double> beats = v["beats"];
  ASSERT_GE(beats.size(), 16u) << r.body;
  for (double b : beats) {
    EXPECT_GE(b, 2);
    EXPECT_LT(b, 12);
    // Every beat sits on a click (a multiple of 0.5 s), within 60 ms.
    EXPECT_LT(std::abs(b - std::round(b * 2) / 2), 0.06) << b;
  }
  ASSERT_TRUE(v["grid"].is_object()) << r.body;
  EXPECT_NEAR(v["grid"]["period_sec"].get<double>(), 0.5, 0.01);
  const double phase = v["grid"]["phase_sec"];
  EXPECT_GE(phase, 2);
  EXPECT_LT(phase, 2 + v["grid"]["period_sec"].get<double>());
  EXPECT_EQ(v["energy"]["start_sec"], 2);
  EXPECT_EQ(v["energy"]["hop"], 0.25);
  EXPECT_NEAR(static_cast<double>(v["energy"]["values"].size()), 40, 2);

  // A short window from 5 s: beats only inside 5 .. 7.
  net::Response w = svc->Post("/analyze-music", request({{"start_sec", 5}, {"duration_sec", 2}}));
  ASSERT_EQ(w.status, 200) << w.body;
  Value wv = json::Parse(w.body);
  EXPECT_EQ(wv["analyzed"], (Value{{"start_sec", 5}, {"end_sec", 7}}));
  for (double b : wv["beats"].get<std::vector<double>>()) {
    EXPECT_GE(b, 5);
    EXPECT_LT(b, 7);
  }
}

TEST_F(Analysis, Refusals) {
  struct Case {
    Value extra;
    int status;
    std::string err;
  };
  Value noDuration = request({});
  std::vector<Case> cases = {
      {{{"user_id", "a.b"}}, 400, "user_id is required and may only contain letters, digits, '_' and '-'"},
      {{{"user_id", ""}}, 400, "user_id is required and may only contain letters, digits, '_' and '-'"},
      {{{"request_id", std::string(201, 'r')}}, 400, "request_id is required and must be at most 200 bytes"},
      {{{"song_url", "HTTPS://127.0.0.1/x.mp3"}}, 400, "song_url must be an http(s) URL"},
      {{{"song_url", "file:///etc/passwd"}}, 400, "song_url must be an http(s) URL"},
      {{{"start_sec", 86400.5}}, 400, "start_sec must be within 0..86400"},
      {{{"start_sec", -1}}, 400, "start_sec must be within 0..86400"},
      {{{"duration_sec", 0}}, 400, "duration_sec must be positive"},
      {{{"duration_sec", -3}}, 400, "duration_sec must be positive"},
      // 86400 passes the checks and is then past the end of the track.
      {{{"start_sec", 86400}}, 400, "start_sec is past the end of the 12.0 s track"},
      {{{"song_url", svc->MediaURL("/s/mute.mp4")}}, 422, "the song could not be read"},
      {{{"song_url", svc->MediaURL("/s/gone.mp3")}}, 422, "failed to download the song: source returned HTTP 404"},
      {{{"song_url", svc->MediaURL("/s/still")}},
       422,
       "failed to download the song: source is not an audio media (looks like image/png)"},
      // A NUL does not end the URL early: refused, not fetched as cut.
      {{{"song_url", svc->MediaURL("/s/click.WAV") + std::string("\0/x.mp3", 7)}},
       422,
       "failed to download the song: source must be an absolute http(s) URL"},
      {{{"song_url", "http://media.invalid/s.mp3"}},
       422,
       "failed to download the song: source host \"media.invalid\" is not an allowed media origin"},
  };
  for (const Case& c : cases) {
    net::Response r = svc->Post("/analyze-music", request(c.extra));
    EXPECT_EQ(r.status, c.status) << c.err << " " << r.body;
    EXPECT_EQ(json::Parse(r.body), (Value{{"success", false}, {"error", c.err}})) << r.body;
  }
  noDuration.erase("duration_sec");
  net::Response r = svc->Post("/analyze-music", noDuration);
  EXPECT_EQ(json::Parse(r.body)["error"], "duration_sec must be positive");

  // Without ffmpeg the request is refused before anything is fetched.
  ArtifactService::Options o;
  o.ffmpeg = false;
  ArtifactService bare(o);
  const size_t fetched = svc->Media().Count();
  net::Response nf = bare.Post("/analyze-music", request({}));
  EXPECT_EQ(nf.status, 500);
  EXPECT_EQ(json::Parse(nf.body)["error"], "ffmpeg unavailable on the render service (set $FFMPEG or pass --ffmpeg)");
  EXPECT_EQ(svc->Media().Count(), fetched);
}

}  // namespace
}  // namespace vux::artifactsvc
