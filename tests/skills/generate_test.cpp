// The generation skills against local fakes of Gemini, the OpenAI Images API
// and the platform: where the bytes land, what is sent, and which troubles
// come back as results and which fail the call.
#include <chrono>

#include "auth/auth.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/process.h"
#include "client/client.h"
#include "media/media.h"
#include "skills/helpers.h"
#include "support/fake_gemini.h"
#include "support/fake_openai.h"
#include "support/fake_server.h"

namespace vux::skills::testing {
namespace {

using testsupport::FakeGemini;
using testsupport::FakeOpenAI;
using testsupport::FakeServer;
using testsupport::GeminiReply;
using testsupport::Reply;
using testsupport::VideoScript;

// Runs each generation skill through its handler against local servers, then checks the result,
// the written file and the request that was sent. A test queues replies on a fake, calls run()
// with JSON arguments and reads the recorded bodies back. Trouble has two forms that must not be
// mixed up: a result with an "error" field, checked through run(), and an exception, checked
// through failure(). The environment set in SetUp() steers the skills to the fakes, so it has to
// be in place before the first call.
class Generate : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // HOME and the configuration directory point into the workspace, so lookups based on them do
    // not reach the settings of whoever runs the tests.
    env.Set("HOME", ws.Join("home"));
    env.Set("XDG_CONFIG_HOME", ws.Join("home/.config"));
    env.Set("VUX_DISABLE_KEYRING", "1");
    env.Set("GEMINI_API_KEY", "gem-key");
    env.Set("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    env.Set("OPENAI_BASE_URL", openai.URL());
    // Answers the exchange of the client's "pat" for an access token that lasts an hour, far
    // longer than a test. Tests that need the account's keys then have just the api-keys route to
    // script.
    platform.On("POST", "/api/cli-tokens/exchange",
                Reply::JSON(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"scopes":[]})"));
    // Each test has a client of its own, so the access cached per client
    // is this test's.
    client = std::make_shared<client::Client>(platform.URL(), "pat");
  }

  // Looks the skill up by name in the built-in list and calls its handler, so registration is
  // tested along with the behaviour. The context has no deadline.
  Result run(std::string_view skill, const json::Value& a) {
    std::vector<LocalSkill> all = GetLocalSkills();
    return find(all, skill).Handler(Context::Background(), client, a);
  }
  // Gives the message of a thrown error. The result of run() is discarded, so one that merely
  // holds an "error" field does not count as a failure here.
  std::string failure(std::string_view skill, const json::Value& a) {
    return errorOf([&] { run(skill, a); });
  }

  // The test framework builds a new fixture for every test, so queued replies, recorded requests
  // and counts do not carry over from one test to the next.
  FakeGemini gemini;
  FakeOpenAI openai;
  FakeServer platform;
  std::shared_ptr<client::Client> client;
};

TEST_F(Generate, ImageWithGeminiNeverReplacesAnExistingFile) {
  write("ref.PNG", "png-bytes");
  gemini.Queue("gemini-3-pro-image", GeminiReply::Image("IMG1", "image/png"));
  gemini.Queue("gemini-3-pro-image", GeminiReply::Image("IMG2", "image/png"));
  // The 7 and the empty string in reference_images must be skipped without an error, which is why
  // the request below has two parts: the prompt and one image.
  json::Value a = args(R"({"prompt": "a cat", "path": "cats/a.png", "model": "gemini-3-pro-image",
                           "aspect_ratio": "16:9", "resolution": "2K", "reference_images": ["ref.PNG", 7, ""],
                           "grounding": true})");
  EXPECT_JSON(run("local_generate_image", a), args(R"({"success": true, "path": "cats/a.png", "actual_path": "cats/a.png"})"));
  // The same arguments a second time find cats/a.png taken, so the bytes go to a_1.png. Both path
  // fields name the file really written, not the one asked for.
  EXPECT_JSON(run("local_generate_image", a),
              args(R"({"success": true, "path": "cats/a_1.png", "actual_path": "cats/a_1.png"})"));
  EXPECT_EQ(base::ReadFile("cats/a.png"), "IMG1");
  EXPECT_EQ(base::ReadFile("cats/a_1.png"), "IMG2");
  EXPECT_EQ(base::Stat("cats/a_1.png").perm(), 0644u);

  std::vector<json::Value> bodies = gemini.GenerateBodies("gemini-3-pro-image");
  ASSERT_EQ(bodies.size(), 2u);
  const json::Value& parts = bodies[0]["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], "a cat");
  // The type comes from the file's extension with case ignored, since the reference is called
  // ref.PNG.
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(base::DecodeBase64(parts[1]["inlineData"]["data"].get<std::string>()), "png-bytes");
  EXPECT_EQ(bodies[0]["generationConfig"]["imageConfig"]["aspectRatio"], "16:9");
  EXPECT_EQ(bodies[0]["generationConfig"]["imageConfig"]["imageSize"], "2K");
  EXPECT_TRUE(bodies[0].contains("tools")) << bodies[0].dump();
  EXPECT_EQ(gemini.KeysSeen().front(), "gem-key");
}

TEST_F(Generate, ImageTroublesReportedToTheCharacter) {
  // The file has to exist so that the .gif row fails on its type and not because it cannot be
  // opened.
  write("x.gif", "gif");
  struct Case {
    const char* argsJSON;
    std::string error;
  };
  // These are mistakes the caller can correct, so they come back as results, and most messages
  // name the valid choices or the file at fault. An unknown provider gets the general text
  // instead.
  const Case cases[] = {
      {R"({"prompt": "p", "path": "o.png", "provider": "dalle"})", "Generation failed"},
      {R"({"prompt": "p", "path": "o.png", "model": "imagen-9"})",
       "unsupported model \"imagen-9\" — choose one of: gemini-3.1-flash-image, gemini-3-pro-image, "
       "gemini-2.5-flash-image"},
      {R"({"prompt": "p", "path": "o.png", "reference_images": ["x.gif"]})",
       "unsupported reference image type \".gif\" — use .png, .jpg, or .webp"},
      {R"({"prompt": "p", "path": "o.png", "reference_images": ["nope.png"]})",
       "reading reference image \"nope.png\": open nope.png: no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_JSON(run("local_generate_image", args(c.argsJSON)), json::Value({{"error", c.error}}));
  EXPECT_FALSE(base::Exists("o.png"));
  // Every row must be refused before a request goes out, since a generation that is sent may cost
  // money.
  EXPECT_EQ(gemini.GenerateBodies().size(), 0u);

  // A failure of the generation itself fails the call.
  gemini.Queue("", GeminiReply::ServerError());
  EXPECT_NE(failure("local_generate_image", args(R"({"prompt": "p", "path": "o.png"})")), "");
  EXPECT_FALSE(base::Exists("o.png"));
}

TEST_F(Generate, NoGeminiAccessIsAResult) {
  // Both sources of a key are closed: the variable is removed, and the account's reply contains no
  // key.
  env.Unset("GEMINI_API_KEY");
  platform.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({})"));
  for (const char* skill : {"local_generate_image", "local_generate_video", "local_generate_music"}) {
    Result r = run(skill, args(R"({"prompt": "p", "path": "o.bin"})"));
    ASSERT_TRUE(r.contains("error")) << skill << " " << r.dump();
    EXPECT_NE(r["error"].get<std::string>(), "") << skill;
  }
  // Called outside the loop because speech takes its input as "text" where the other skills take
  // "prompt".
  Result r = run("local_generate_audio", args(R"({"text": "hi", "path": "o.wav"})"));
  EXPECT_TRUE(r.contains("error"));
  EXPECT_FALSE(base::Exists("o.bin"));
  EXPECT_FALSE(base::Exists("o.wav"));
}

TEST_F(Generate, SpeechAsWavOrRawPCM) {
  std::string pcm(4800, '\x01');  // 0.1 s of 16-bit mono at 24 kHz
  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::Speech(pcm));
  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::Speech(pcm));
  // The extension decides the format, with case ignored: .WAV gets a header in front of the
  // samples, while .pcm below receives the bytes exactly as they came.
  EXPECT_JSON(run("local_generate_audio", args(R"({"text": "hello", "path": "voice/talk.WAV"})")),
              args(R"({"success": true, "path": "voice/talk.WAV", "actual_path": "voice/talk.WAV"})"));
  EXPECT_JSON(run("local_generate_audio", args(R"({"text": "hello", "path": "talk.pcm", "voice": "Kore"})")),
              args(R"({"success": true, "path": "talk.pcm", "actual_path": "talk.pcm"})"));

  std::string wav = base::ReadFile("voice/talk.WAV");
  // A plain WAV header is 44 bytes long. "RIFF" stands at offset 0, a four-byte size follows, and
  // "WAVE" starts at offset 8.
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(44), pcm);
  // An independent reader checks the header fields. A wrong rate or sample width would leave the
  // length and the markers intact but play at the wrong speed or as noise.
  std::string probe = base::Output({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,bits_per_sample",
                                    "-of", "default=nw=1", "voice/talk.WAV"});
  EXPECT_EQ(probe, "sample_rate=24000\nchannels=1\nbits_per_sample=16\n");
  EXPECT_EQ(base::ReadFile("talk.pcm"), pcm);

  std::vector<json::Value> bodies = gemini.GenerateBodies("gemini-3.1-flash-tts-preview");
  ASSERT_EQ(bodies.size(), 2u);
  // The whole body is compared, so an extra field would fail the test as well. No voice was given,
  // which makes Puck the default.
  EXPECT_JSON(bodies[0], args(R"({"contents": [{"parts": [{"text": "hello"}]}],
      "generationConfig": {"responseModalities": ["AUDIO"],
                           "speechConfig": {"voiceConfig": {"prebuiltVoiceConfig": {"voiceName": "Puck"}}}},
      "model": "gemini-3.1-flash-tts-preview"})"));
  EXPECT_EQ(bodies[1]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Kore");

  // A first part without inline data gives empty audio: a bare header.
  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::Text("no audio"));
  run("local_generate_audio", args(R"({"text": "x", "path": "empty.wav"})"));
  EXPECT_EQ(base::ReadFile("empty.wav").size(), 44u);

  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::NoCandidates());
  // A well-formed reply without candidates is a result, while the rate limit and the unreadable
  // body that follow are thrown. The 429 must survive into the message so that a caller can
  // recognise it.
  EXPECT_JSON(run("local_generate_audio", args(R"({"text": "x", "path": "none.wav"})")),
              args(R"({"error": "Failed to generate audio"})"));
  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::RateLimited());
  EXPECT_NE(failure("local_generate_audio", args(R"({"text": "x", "path": "none.wav"})")).find("429"),
            std::string::npos);
  gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::Raw(200, "<html>"));
  EXPECT_NE(failure("local_generate_audio", args(R"({"text": "x", "path": "none.wav"})")), "");
  // Three calls in a row asked for this path, and none may leave even an empty file behind.
  EXPECT_FALSE(base::Exists("none.wav"));
}

TEST_F(Generate, MusicTakesTheFirstInlinePart) {
  gemini.Queue("lyria-3-clip-preview", GeminiReply::Music("MP3DATA"));
  EXPECT_JSON(run("local_generate_music", args(R"({"prompt": "calm piano", "path": "tune.mp3"})")),
              args(R"({"success": true, "path": "tune.mp3", "actual_path": "tune.mp3"})"));
  EXPECT_EQ(base::ReadFile("tune.mp3"), "MP3DATA");
  json::Value body = gemini.GenerateBodies("lyria-3-clip-preview").at(0);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  EXPECT_EQ(body["contents"][0]["parts"], args(R"([{"text": "calm piano"}])"));
  // Unlike speech, music is requested without any generation settings.
  EXPECT_FALSE(body.contains("generationConfig"));

  // Three different shapes of an empty reply, namely no candidates, a candidate without content,
  // and text alone, must all end in the same message.
  for (GeminiReply empty : {GeminiReply::NoCandidates(), GeminiReply::NoContent("SAFETY"), GeminiReply::Text("words")}) {
    gemini.Queue("lyria-3-clip-preview", empty);
    EXPECT_JSON(run("local_generate_music", args(R"({"prompt": "x", "path": "tune.mp3"})")),
                args(R"({"error": "No audio data found"})"));
  }
  // tune.mp3 already exists from the first call, so a mistaken write would have landed in
  // tune_1.mp3. Checking tune.mp3 would prove nothing.
  EXPECT_FALSE(base::Exists("tune_1.mp3"));
}

TEST_F(Generate, VideoThroughALongRunningOperation) {
  // Has to be set before the run, which waits this long between polls. With two polls until the
  // script is done, the waiting comes to roughly 20 ms.
  media::VideoPollInterval = std::chrono::milliseconds(10);
  VideoScript script;
  script.polls_until_done = 2;
  script.video = "MP4DATA";
  gemini.ScriptVideo(script);
  Result r = run("local_generate_video", args(R"({"prompt": "waves", "path": "clips/sea.mp4", "duration": 6.9,
                                                   "aspect_ratio": "9:16", "negative_prompt": "boats",
                                                   "model": "veo-3.1-fast-generate-preview"})"));
  EXPECT_JSON(r, args(R"({"success": true, "path": "clips/sea.mp4", "actual_path": "clips/sea.mp4"})"));
  EXPECT_EQ(base::ReadFile("clips/sea.mp4"), "MP4DATA");
  json::Value body = gemini.VideoBodies().at(0);
  // The fraction is cut off, not rounded: 6.9 is sent as 6.
  EXPECT_EQ(body["parameters"]["durationSeconds"], 6) << body.dump();
  EXPECT_EQ(body["parameters"]["aspectRatio"], "9:16");
  EXPECT_EQ(body["parameters"]["negativePrompt"], "boats");

  // An unknown model is a result that lists the choices, just as it is for images.
  EXPECT_JSON(run("local_generate_video", args(R"({"prompt": "p", "path": "v.mp4", "model": "sora"})")),
              json::Value({{"error", "unsupported model \"sora\" — choose one of: veo-3.1-generate-preview, "
                                     "veo-3.1-fast-generate-preview, veo-3.1-lite-generate-preview"}}));
}

TEST_F(Generate, OpenAIImageWithTheAccountsKey) {
  platform.On("GET", "/api/auth/user/api-keys", Reply::JSON(200, R"({"openai_api_key": "sk-account"})"));
  // Filled beforehand so that saving the account's OpenAI key later has something it could
  // overwrite. The check for "stored-gemini" below shows that the Gemini key survives.
  auth::SaveAPIKeys("stored-gemini", "");
  openai.AcceptKey("sk-account");
  // The three replies are used in order by the three runs of the same arguments below: an image,
  // an error status with a JSON body, and a plain-text 502.
  openai.Queue(FakeOpenAI::Image("PNGDATA"));
  openai.Queue(FakeOpenAI::Error(400, "content policy"));
  openai.Queue(Reply::Text(502, "bad gateway"));

  json::Value a = args(R"({"prompt": "a fox", "path": "fox.png", "provider": "openai"})");
  EXPECT_JSON(run("local_generate_image", a), args(R"({"success": true, "path": "fox.png", "actual_path": "fox.png"})"));
  EXPECT_EQ(base::ReadFile("fox.png"), "PNGDATA");
  testsupport::RecordedRequest req = openai.Server().Last();
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-account");
  EXPECT_JSON(json::Parse(req.body), args(R"({"model": "gpt-image-2", "prompt": "a fox", "response_format": "b64_json"})"));
  // The account's key is kept locally, beside the stored Gemini key.
  auth::APIKeys stored = auth::LoadAPIKeys();
  EXPECT_EQ(stored.openai, "sk-account");
  EXPECT_EQ(stored.gemini, "stored-gemini");

  // An error status with a JSON body is an empty generation; a body that is
  // not JSON fails the call.
  EXPECT_JSON(run("local_generate_image", a), args(R"({"error": "Generation failed"})"));
  EXPECT_NE(failure("local_generate_image", a), "");
  // fox.png is taken by the first run, so anything written by the two failed ones would have
  // appeared as fox_1.png.
  EXPECT_FALSE(base::Exists("fox_1.png"));
  EXPECT_EQ(platform.Count("/api/auth/user/api-keys"), 1u);  // then read from the store
}

TEST_F(Generate, OpenAIWithoutAKey) {
  // A failed key lookup is treated like having no key: the platform's 500 turns into a result
  // about the key and is not thrown.
  platform.On("GET", "/api/auth/user/api-keys", Reply::JSON(500, R"({"error": "down"})"));
  EXPECT_JSON(run("local_generate_image", args(R"({"prompt": "p", "path": "o.png", "provider": "openai"})")),
              args(R"({"error": "OpenAI API key not set"})"));
  // Without a key the skill has to stop before it contacts the image service.
  EXPECT_EQ(openai.Server().Count(), 0u);
}

}  // namespace
}  // namespace vux::skills::testing
