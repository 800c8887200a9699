// vux media clips run as a user runs it, on a real talking video, against
// the fake Gemini: a portrait clip with captions, a music bed and its
// manifest; a clip that fails to render without losing the one before it;
// the clips uploaded into an album of the fake platform; and the refusals
// before any work.
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "highlight/highlight.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"
#include "support/fake_platform.h"
#include "support/gemini_cli.h"
#include "support/media.h"
#include "support/speech.h"
#include "support/tempdir.h"

namespace vux {
namespace {

using json::Value;
using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::FakeGemini;
using testsupport::FakePlatform;
using testsupport::GeminiReply;
namespace gm = testsupport::gemini;

// The environment is built with this key. The agentic analysis test also puts it into a server
// error and then searches both output streams for it, so it has to be a string that ordinary
// output would not hold by chance.
const char* kKey = "AIza-clips-SECRET-7a31";
// Replies are queued per model name, so these three have to match the models the command asks for:
// kSTT for the transcript, kText for picking clips from it, kVisual for picking clips with
// --visual.
const char* kSTT = "gemini-3.5-transcribe";
const char* kText = "gemini-3-flash-preview";
const char* kVisual = "gemini-3.7-flash";

// The video is made on the first call and shared by the later ones in the same process. The
// directory is declared before the path because the path is built inside it; as statics both
// outlive the tests, so the returned reference stays valid.
const std::string& talkVideo() {
  static const testsupport::ProcessTempDir d("vux-clipscli-fix-*");
  static const std::string v = testsupport::speech::Video(d.path(), 1, "talk.mp4");
  return v;
}

// Two long stretches of speech, two voices.
GeminiReply talkReply() {
  // Cuts the span from start to end into n equal words that touch each other. With words(0.1, 5.3,
  // 4) the step is 1.3, which gives the boundaries 0.10s, 1.40s, 2.70s, 4.00s and 5.30s.
  auto words = [](double start, double end, int n) {
    std::vector<gm::Word> out;
    const double step = (end - start) / n;
    for (int i = 0; i < n; i++) {
      // The last word is "demo.", which the caption check in the first test looks for. The count
      // passed in has to agree with the transcript text beside it: four words, the last one
      // "demo.".
      out.push_back({i == n - 1 ? "demo." : "word", fmt::format("{:.2f}s", start + step * i),
                     fmt::format("{:.2f}s", start + step * (i + 1))});
    }
    return out;
  };
  // Each part has its own speaker, and 0.3 seconds lie between them (5.3 to 5.6). The clip answers
  // refer to the two stretches as segments 0 and 1.
  return GeminiReply::Parts({gm::TranscriptionPart("word word word demo.", words(0.1, 5.3, 4), "spk_0", "en-US"),
                             gm::TranscriptionPart("word word word demo.", words(5.6, 10.9, 4), "spk_1", "en-US")});
}

// Builds the text model's answer. Each pair is the first and last segment of a clip, both
// included, so {0, 0} is a clip of the first segment alone and {{0, 0}, {1, 1}} gives two clips.
Value clipsAnswer(std::vector<std::array<int, 2>> ranges) {
  Value clips = Value::array();
  for (const auto& r : ranges) {
    // The title holds a line feed on purpose: it has to come out as a space in the one-line
    // heading of the edit script, which the first test checks.
    clips.push_back(Value{{"start_segment", r[0]},
                          {"end_segment", r[1]},
                          {"title", "The\ndemo"},
                          {"hook", "It ships."},
                          {"keywords", Value::array({"demo"})}});
  }
  return Value{{"clips", clips}};
}

// Each test builds its own environment with its own copy of the video, so output folders and
// queued replies do not carry over from one test to the next.
struct Env : testsupport::GeminiCLI {
  Env() : GeminiCLI(kKey) { Copy(talkVideo(), "talk.mp4"); }
};

TEST(clipscli, PortraitCaptionedClipWithMusicAndManifest) {
  Env e;
  testsupport::media::Music(e.work, 4, "bed.wav");
  // A run asks two models in turn, first for the transcript and then for the clips. Both replies
  // have to be queued before Run, since the command talks to the fake while it runs.
  e.gemini.Queue(kSTT, talkReply());
  e.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 0}})));
  BlackBoxResult r = e.Run({"media", "clips", "talk.mp4", "--count", "1", "--style", "bold", "--no-titles",
                            "--music", "bed.wav", "--brand-name", "Show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value res = json::Parse(r.out);
  EXPECT_EQ(res["clips"], 1);
  EXPECT_EQ(res["model"], kText);
  EXPECT_EQ(res["outDir"], "talk-clips");
  EXPECT_EQ(res["transcriptCached"], false);
  EXPECT_FALSE(res.contains("album"));
  // Key order is checked on the raw text. If the second key were absent, find would return npos
  // and the comparison would still hold, but the lookups above already require both keys.
  EXPECT_LT(r.out.find("\"clips\""), r.out.find("\"model\""));
  EXPECT_LT(r.out.find("\"outDir\""), r.out.find("\"transcriptCached\""));

  const std::string dir = e.Path("talk-clips");
  const std::string manifestText = base::ReadFile(dir + "/manifest.json");
  const Value m = json::Parse(manifestText);
  EXPECT_EQ(base::Stat(dir + "/manifest.json").perm(), 0644u);
  // Keys are collected in iteration order. The clip's keys below are not alphabetical, so this
  // also relies on the parsed value keeping the order of the file.
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clips", "model", "source", "transcript"}));
  // The source is recorded as a full path, while the transcript and the clip's files are bare
  // names inside the output folder.
  EXPECT_EQ(m["source"], e.Path("talk.mp4"));
  EXPECT_EQ(m["transcript"], "transcript.json");
  ASSERT_EQ(m["clips"].size(), 1u);
  const Value& c = m["clips"][0];
  std::vector<std::string> clipKeys;
  for (auto it = c.begin(); it != c.end(); ++it) clipKeys.push_back(it.key());
  EXPECT_EQ(clipKeys, (std::vector<std::string>{"index", "title", "hook", "startSec", "endSec", "durationSec", "file",
                                                "srt", "vuro", "width", "height"}));
  // The index counts from 0 but the file names count from 1, so index 0 belongs to clip-01.
  EXPECT_EQ(c["index"], 0);
  EXPECT_EQ(c["file"], "clip-01.mp4");
  EXPECT_EQ(c["srt"], "clip-01.srt");
  EXPECT_EQ(c["vuro"], "clip-01.vuro");
  // No --aspect is passed in this run, so the portrait size is what the command picks by default.
  EXPECT_EQ(c["width"], 1080);
  EXPECT_EQ(c["height"], 1920);

  // Probes the rendered file itself, so the size and length in the manifest are compared with the
  // real video and not only with each other.
  const vuro::MediaProbe out = highlight::ProbeMedia(Context::Background(), testsupport::media::FFmpeg(),
                                                     dir + "/clip-01.mp4");
  EXPECT_EQ(out.W, 1080);
  EXPECT_EQ(out.H, 1920);
  // The margin is 0.1 seconds between the encoded file and the manifest, and a tighter 0.05
  // between the manifest's own duration and its end minus start.
  EXPECT_NEAR(out.Duration, c["durationSec"].get<double>(), 0.1);
  EXPECT_NEAR(c["durationSec"].get<double>(), c["endSec"].get<double>() - c["startSec"].get<double>(), 0.05);
  EXPECT_TRUE(out.HasAudio);
  // Captions in the bold style, the music bed and its loudness measurement.
  const std::string script = base::ReadFile(dir + "/clip-01.vuro");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the script begins with this heading. The same idiom checks prefixes in the tests below.
  EXPECT_EQ(script.rfind("# clip-01 — The demo\n", 0), 0u) << script;
  EXPECT_NE(script.find("music"), std::string::npos) << script;
  EXPECT_NE(script.find("brand"), std::string::npos) << script;
  base::Stat(dir + "/loudness.json");
  base::Stat(dir + "/transcript.json");
  EXPECT_NE(base::ReadFile(dir + "/clip-01.srt").find("demo."), std::string::npos);
}

// The two clips are rendered one after the other and the second is made to fail. The run has to
// end with an error that names clip-02 and still leave the first clip's video, its script and the
// transcript on disk.
TEST(clipscli, AFailingClipKeepsTheOneBefore) {
  Env e;
  e.gemini.Queue(kSTT, talkReply());
  e.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 0}, {1, 1}})));
  // Where the second video should go lies a directory: ffmpeg cannot write it.
  base::MkdirAll(e.Path("out/clip-02.mp4"), 0755);
  const std::string err = e.Fails({"media", "clips", "talk.mp4", "-o", "out", "--aspect", "source", "--count", "2"});
  EXPECT_EQ(err.rfind("rendering clip-02: ", 0), 0u) << err;
  EXPECT_GT(base::Stat(e.Path("out/clip-01.mp4")).size, 0);
  base::Stat(e.Path("out/clip-01.vuro"));
  base::Stat(e.Path("out/transcript.json"));
}

// Runs the command twice against one fake platform. The first run uploads both clips; in the
// second the first upload is refused. The upload list belongs to the platform, so it still holds
// the first run's two entries during the second.
TEST(clipscli, UploadsEveryClipInOrderAndStopsAtTheFirstFailure) {
  Env e;
  FakePlatform p;
  // The fake has to be connected and the album added before Run: the command gets only the name
  // "Shorts" and must find the id alb-1 that the uploads are checked against.
  p.UseWith(e.box);
  p.AddAlbum(json::Parse(R"({"id":"alb-1","name":"Shorts"})"));
  e.gemini.Queue(kSTT, talkReply());
  e.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 0}, {1, 1}})));
  BlackBoxResult r = e.Run({"media", "clips", "talk.mp4", "-o", "out", "--aspect", "source", "--count", "2",
                            "--style", "none", "--upload-album", "Shorts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value res = json::Parse(r.out);
  EXPECT_EQ(res["clips"], 2);
  EXPECT_EQ(res["album"], "Shorts");
  EXPECT_LT(r.out.find("\"album\""), r.out.find("\"clips\""));
  auto uploads = p.Storage().Uploads();
  // An assert and not an expectation, because the loop below indexes both entries and must not run
  // on a shorter list.
  ASSERT_EQ(uploads.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const std::string name = fmt::format("clip-0{}.mp4", i + 1);
    EXPECT_EQ(uploads[i].request["fileName"], name) << "in clip order";
    EXPECT_EQ(uploads[i].albumId, "alb-1");
    EXPECT_TRUE(uploads[i].completed);
    // Comparing the hash of the stored object with that of the file on disk shows that the right
    // clip arrived under this name with its bytes unchanged.
    EXPECT_EQ(p.Storage().Object(uploads[i].filePath)->sha256,
              testsupport::SHA256Hex(base::ReadFile(e.Path("out/" + name))));
  }

  // The first failed upload ends the run; the clips stay on disk and no
  // later clip is sent. (The transcript normally comes from the cache.)
  e.gemini.Queue(kSTT, talkReply());
  e.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 0}, {1, 1}})));
  // The refusal hits the request for an upload address, so it comes before an upload of clip-01 is
  // recorded.
  p.FailNext("POST", "/api/images/generate-upload-url",
             testsupport::Reply::JSON(403, R"({"error":"Forbidden","code":"storage_quota_exceeded"})"));
  const std::string err = e.Fails({"media", "clips", "talk.mp4", "-o", "again", "--aspect", "source", "--count",
                                   "2", "--style", "none", "--new-upload-album", "Shorts"});
  // Only the start of the message is fixed here. The platform's own error follows it, and of that
  // just the HTTP status is checked.
  const std::string prefix = "rendered 2 clip(s) but uploading clip-01.mp4 failed: ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_NE(err.find("HTTP 403"), std::string::npos) << err;
  // Still the two uploads of the first run: the second run added none. That clip-02 exists on disk
  // as well shows that rendering was finished before uploading began.
  EXPECT_EQ(p.Storage().Uploads().size(), 2u);
  EXPECT_TRUE(base::Exists(e.Path("again/clip-02.mp4")));
}

// The visual model gets two replies, a refusal and then a usable answer. The command has to report
// the refusal on standard error, ask again and finish with exit code 0.
TEST(clipscli, ARejectedAgenticAnalysisIsReportedWithoutTheKey) {
  Env e;
  e.gemini.Queue(kSTT, talkReply());
  // A proxy in front of the service echoes the key in its error text.
  e.gemini.Queue(kVisual, GeminiReply::Error(400, "INVALID_ARGUMENT",
                                             std::string("agentic processing is not supported for key=") + kKey));
  // The answer to the second request. Visual clips are given as times in seconds, here 0.5 to 6.5,
  // and not as segment numbers.
  e.gemini.Queue(kVisual, GeminiReply::JSON(Value{
                              {"clips", Value::array({Value{{"start_s", 0.5}, {"end_s", 6.5}, {"title", "Look"},
                                                            {"hook", "It moves."}}})}}));
  BlackBoxResult r = e.Run({"media", "clips", "talk.mp4", "--visual", "--count", "1", "--aspect", "source"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[vux] agentic video analysis was rejected (generating visual clips: Error 400, Message: "
                       "agentic processing is not supported for key=[redacted], Status: INVALID_ARGUMENT)"),
            std::string::npos)
      << r.err;
  // Both streams are searched, since the key could leak through the warning or through the JSON
  // result.
  EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(json::Parse(r.out)["clips"], 1);
}

// A count past 32 bits reaches the clip request as given.
TEST(clipscli, ACountPast32BitsReachesThePromptAsGiven) {
  Env e;
  e.gemini.Queue(kSTT, talkReply());
  // An empty clip list leaves nothing to render. The run is expected to fail, and what counts is
  // the request it sent before that.
  e.gemini.Queue(kText, GeminiReply::JSON(Value{{"clips", Value::array()}}));
  // Cut down to 32 bits this number would become 1215752191, a believable count, so the prompt
  // text is compared digit by digit.
  e.Fails({"media", "clips", "talk.mp4", "--count", "99999999999"});
  const std::vector<Value> bodies = e.gemini.GenerateBodies(kText);
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies[0].dump().find("CLIP COUNT: exactly 99999999999 clips"), std::string::npos) << bodies[0].dump();
}

// No model reply is queued, because each of these runs has to stop at its own checks. One
// environment serves all the cases, so the single test at the end covers the requests of all of
// them.
TEST(clipscli, RefusalsBeforeAnyWork) {
  Env e;
  struct Case {
    // The arguments that follow "media clips", and the text the error has to start with.
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"missing.mp4"}, "stat missing.mp4: no such file or directory"},
      // Checked before ffmpeg is looked for.
      {{"talk.mp4", "--ffmpeg", "/no/ffmpeg", "--upload-album", "a", "--new-upload-album", "b"},
       "--upload-album and --new-upload-album are mutually exclusive"},
      {{"talk.mp4", "--font", "/no/font.ttf"}, "--font: stat /no/font.ttf: no such file or directory"},
      {{"talk.mp4", "--music-style", "promo"}, "--music-style needs --music"},
      {{"talk.mp4", "--speaker", "Ann"}, "--speaker wants \"Speaker 1=Name\", got \"Ann\""},
      {{"talk.mp4", "--accent", "teal"},
       "captions accent: bad color \"teal\" (want a name like white or hex like #rrggbb)"},
      {{"talk.mp4", "--style", "Bold"}, "unknown subtitle style \"Bold\""},
      // Every clip's edit script names these files: a line break cannot be
      // written there.
      {{"nl\nx.mp4"}, "source \"" + e.Path("nl\\nx.mp4") +
                           "\": a path holding a line feed (\\n) cannot be written into a clip's edit script"},
      {{"talk.mp4", "--music", "b\rc.wav"},
       "music \"" + e.Path("b\\rc.wav") +
           "\": a path holding a carriage return (\\r) cannot be written into a clip's edit script"},
  };
  // Both files must really exist under these odd names; otherwise a missing-file error like that
  // of the first case could hide the one about the line break. The expected messages show the
  // break as a backslash and a letter, not as a raw character.
  e.Copy(talkVideo(), "nl\nx.mp4");
  e.Copy(talkVideo(), "b\rc.wav");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"media", "clips"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string err = e.Fails(args);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
  }
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
}

}  // namespace
}  // namespace vux
