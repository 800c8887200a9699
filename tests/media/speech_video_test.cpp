// Speech (the direct call and the WAV header), video through a long-running
// operation, and subject boxes, against the fake Gemini.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "media/helpers.h"

namespace {

using namespace mediatest;

// Checks speech, video and subject detection through the requests they send and the results they
// build from scripted replies. Speech is one call whose raw samples gain a WAV header. Video
// starts an operation, polls it until it is done and then downloads the file, so its tests also
// shorten or lengthen the shared poll interval and count polls and downloads. Subject detection
// reads a box from JSON text and clamps it. Where a second server appears, it must receive no
// request.
const char* kSpeechVideoKey = "AIza-speech-video-KEY";

// Reads four bytes with the lowest first, as WAV stores its numbers, starting from the highest
// byte and shifting. The bytes E4 12 00 00 give 0x12E4, which is 4836. The cast to uint8_t matters
// where char is signed: E4 would otherwise widen to a negative number and spoil the upper bits.
// The string must hold at least at + 4 bytes.
uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
// The same byte order for two bytes; the casts again prevent sign extension.
uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Shortens the poll interval of video operations for one test.
struct PollInterval {
  // Saved by the member initializer, which runs before the constructor body overwrites the global.
  // The interval is shared by the whole process, so a test that left it changed would slow down or
  // speed up the ones after it.
  std::chrono::milliseconds saved = md::VideoPollInterval;
  explicit PollInterval(std::chrono::milliseconds d) { md::VideoPollInterval = d; }
  ~PollInterval() { md::VideoPollInterval = saved; }
};

// ---------------------------------------------------------------- speech

TEST(media_Wav, HeaderFields) {
  std::string pcm(4800, '\x01');
  std::string wav = md::AddWavHeader(pcm, 24000, 1, 16);
  // 44 bytes of header and 4800 of samples.
  ASSERT_EQ(wav.size(), 4844u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 4844 - 8 = 4836.
  EXPECT_EQ(U32(wav, 4), 4836u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(wav, 16), 16u);
  // Format 1 is plain PCM; the next field is the number of channels.
  EXPECT_EQ(U16(wav, 20), 1);
  EXPECT_EQ(U16(wav, 22), 1);
  EXPECT_EQ(U32(wav, 24), 24000u);
  // Bytes per second: 24000 samples of 1 channel at 16 / 8 = 2 bytes make 48000. The next field is
  // the size of one frame, 1 * 2 = 2.
  EXPECT_EQ(U32(wav, 28), 48000u);
  EXPECT_EQ(U16(wav, 32), 2);
  EXPECT_EQ(U16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(U32(wav, 40), 4800u);
  EXPECT_EQ(wav.substr(44), pcm);

  // Other values show that the derived fields are computed: a frame is 2 channels * 3 bytes = 6,
  // and 44100 * 6 = 264600 bytes per second. The samples are a mere four bytes, since these fields
  // do not depend on them.
  std::string stereo = md::AddWavHeader("abcd", 44100, 2, 24);
  EXPECT_EQ(U32(stereo, 28), 264600u);
  EXPECT_EQ(U16(stereo, 32), 6);
}

TEST(media_Speech, RequestVoicesAndWav) {
  FakeGemini g;
  g.AcceptKeys({kSpeechVideoKey});
  g.Default("", GeminiReply::Speech(std::string(4800, '\x02')));
  // An empty voice becomes the default, and "Aoide" is mapped to the spelling "Aoede". An unknown
  // name is sent as it stands, which leaves the refusal to the service.
  struct Case {
    const char* voice;
    const char* sent;
  } cases[] = {{"", "Puck"}, {"Aoide", "Aoede"}, {"Kore", "Kore"}, {"Nobody", "Nobody"}};
  for (const auto& c : cases) {
    // The two trailing slashes must be removed before the path is added; the target checked below
    // would otherwise contain them.
    md::genResult r = md::GenAudioBytes(Ctx(), kSpeechVideoKey, "hello there", c.voice, g.URL() + "//");
    EXPECT_EQ(r.Ext, ".wav");
    EXPECT_EQ(r.Data.size(), 4844u);
    Value b = g.GenerateBodies().back();
    EXPECT_EQ(b["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], c.sent);
  }
  Value b = g.GenerateBodies().back();
  // The whole body of the last call is compared, so an extra field would fail here. Unlike the
  // text requests, this one carries the model in the body and no role in its content.
  EXPECT_EQ(J(b), J(Value::parse(R"({"contents":[{"parts":[{"text":"hello there"}]}],"generationConfig":{)"
                            R"("responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{)"
                            R"("voiceName":"Nobody"}}}},"model":"gemini-3.1-flash-tts-preview"})")));
  auto reqs = g.Server().Requests();
  ASSERT_FALSE(reqs.empty());
  // No doubled slash from a base URL with trailing slashes; the key only in its header.
  EXPECT_EQ(reqs.back().target, "/v1beta/models/gemini-3.1-flash-tts-preview:generateContent");
  EXPECT_EQ(reqs.back().Header("x-goog-api-key"), kSpeechVideoKey);
  EXPECT_EQ(reqs.back().Header("Authorization"), "");
  EXPECT_TRUE(g.KeyInURL().empty());
}

TEST(media_Speech, Failures) {
  FakeGemini g;
  auto speak = [&] { md::GenAudioBytes(Ctx(), kSpeechVideoKey, "t", "", g.URL()); };

  g.Queue("", GeminiReply::CreditsExhausted(4000, 1000));
  try {
    speak();
    FAIL();
  } catch (const std::exception& e) {
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Gemini API error: ", 0), 0u) << e.what();
    EXPECT_EQ(gc::ErrorReason(std::current_exception()), "AI_CREDITS_EXHAUSTED");
  }
  // This body is not JSON, so the message is the raw text with the spaces around it trimmed, and
  // the code comes from the HTTP status.
  g.Queue("", GeminiReply::Raw(402, "  payment required  "));
  try {
    speak();
    FAIL();
  } catch (const std::exception&) {
    // The APIError is looked up through As and not caught by type, so the check does not depend on
    // which exception type is on the outside.
    const auto* api = vux::errors::As<gc::APIError>(std::current_exception());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Message, "payment required");
    EXPECT_EQ(api->Code, 402);
  }

  // The last reply starts with four valid base64 characters, "QUJD", so the decoder must name byte
  // 4, the exclamation mark, instead of returning the three bytes decoded so far.
  struct Case {
    GeminiReply reply;
    std::string want;
  } cases[] = {
      {GeminiReply::NoCandidates(), "no candidates returned from gemini-3.1-flash-tts-preview"},
      {GeminiReply::Parts({gm::TextPart("no audio")}), "no audio data found in response"},
      {GeminiReply::Raw(200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"QUJD!"}}]}}]})"),
       "failed to decode audio data: illegal base64 data at input byte 4"},
  };
  for (auto& c : cases) {
    g.Queue("", c.reply);
    EXPECT_EQ(ErrorOf(speak), c.want);
  }
  // The count covers every request to the fake, and the refused address must not add to it.
  size_t before = g.Server().Count();
  EXPECT_EQ(ErrorOf([] { md::GenAudioBytes(Ctx(), kSpeechVideoKey, "t", "", "http://tts.example.com"); }),
            "gemini_base_url must be an absolute https:// URL (or http://localhost for development)");
  EXPECT_EQ(g.Server().Count(), before);
}

// ---------------------------------------------------------------- video

TEST(media_Video, OptionConflictsFailBeforeAnyRequest) {
  FakeGemini g;
  md::RefImage img{"I", "image/png"};
  // The first two cases pin the rules for frames: a last frame needs a first one, and reference
  // images exclude both. The other two show that extending a video excludes references and frames
  // alike.
  struct Case {
    md::VideoGenOptions opts;
    std::string want;
  };
  std::vector<Case> cases;
  md::VideoGenOptions last;
  last.LastFrame = img;
  cases.push_back({last, "last frame requires an initial image"});
  md::VideoGenOptions refsAndFirst;
  refsAndFirst.FirstFrame = img;
  refsAndFirst.ReferenceImages = {img};
  cases.push_back({refsAndFirst, "reference images cannot be combined with an initial or last frame image"});
  md::VideoGenOptions extendAndRefs;
  extendAndRefs.Extend = md::FileRef{"u", "video/mp4"};
  extendAndRefs.ReferenceImages = {img};
  cases.push_back({extendAndRefs, "video extension cannot be combined with frame or reference images"});
  md::VideoGenOptions extendAndFirst;
  extendAndFirst.Extend = md::FileRef{"u", "video/mp4"};
  extendAndFirst.FirstFrame = img;
  cases.push_back({extendAndFirst, "video extension cannot be combined with frame or reference images"});
  for (auto& c : cases) {
    // The base URL is valid, so the conflict between the options is the one thing left to fail on.
    c.opts.BaseURL = g.URL();
    EXPECT_EQ(ErrorOf([&] { md::GenVideoBytes(Ctx(), kSpeechVideoKey, "p", c.opts); }), c.want);
  }
  EXPECT_EQ(g.Server().Count(), 0u);
}

TEST(media_Video, RequestCarriesOnlyWhatIsSet) {
  EXPECT_FALSE(md::buildVideoConfig({}).has_value());
  md::VideoGenOptions zero;
  // With the duration dropped nothing else is set, so there is no configuration object at all, not
  // an empty one.
  zero.DurationSeconds = -3;
  EXPECT_FALSE(md::buildVideoConfig(zero).has_value()) << "a duration of 0 or below is not sent";

  FakeGemini g;
  // The operations below may need polling; a millisecond keeps the three calls short.
  PollInterval fast(std::chrono::milliseconds(1));
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  o.AspectRatio = "9:16";
  o.DurationSeconds = 6;
  o.NegativePrompt = "blur";
  o.FirstFrame = md::RefImage{"F", "image/png"};
  o.LastFrame = md::RefImage{"L", "image/jpeg"};
  md::GenVideoBytes(Ctx(), kSpeechVideoKey, "a cat", o);

  md::VideoGenOptions refs;
  refs.BaseURL = g.URL();
  refs.Model = "veo-3.1-fast-generate-preview";
  refs.ReferenceImages = {{"R1", "image/png"}, {"R2", "image/webp"}};
  md::GenVideoBytes(Ctx(), kSpeechVideoKey, "a dog", refs);

  md::VideoGenOptions ext;
  ext.BaseURL = g.URL();
  ext.Extend = md::FileRef{"https://x/v1beta/files/abc", "video/mp4"};
  ext.Resolution = "720p";
  md::GenVideoBytes(Ctx(), kSpeechVideoKey, "more", ext);

  auto bodies = g.VideoBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Frames belong to the instance and the remaining options to the parameters. The duration is
  // sent as a number, and the one-byte images "F" and "L" appear as "Rg==" and "TA==".
  EXPECT_EQ(J(bodies[0]), J(Value::parse(R"({"instances":[{"prompt":"a cat",)"
                                    R"("image":{"bytesBase64Encoded":"Rg==","mimeType":"image/png"},)"
                                    R"("lastFrame":{"bytesBase64Encoded":"TA==","mimeType":"image/jpeg"}}],)"
                                    R"("parameters":{"aspectRatio":"9:16","durationSeconds":6,"negativePrompt":"blur"}})")));
  EXPECT_EQ(J(bodies[1]["instances"][0]["referenceImages"]), J(Value::parse(R"([{"image":{"bytesBase64Encoded":"UjE=","mimeType":"image/png"},"referenceType":"ASSET"},)"
                         R"({"image":{"bytesBase64Encoded":"UjI=","mimeType":"image/webp"},"referenceType":"ASSET"}])")));
  // The second call set a model and references but no parameter, so the key is left out entirely.
  EXPECT_FALSE(bodies[1].contains("parameters"));
  EXPECT_EQ(J(bodies[2]), J(Value::parse(R"({"instances":[{"prompt":"more","video":{"uri":"https://x/v1beta/files/abc",)"
                                    R"("mimeType":"video/mp4"}}],"parameters":{"resolution":"720p"}})")));
  auto paths = g.Server().Requests();
  // The first request the server saw is the start of the operation, with the default model in its
  // path.
  EXPECT_EQ(paths[0].path, "/v1beta/models/veo-3.1-generate-preview:predictLongRunning");
}

TEST(media_Video, DoneAtStartIsNotWaitedOn) {
  FakeGemini g;
  // Zero polls until done: the reply to the start request already holds the finished video.
  g.ScriptVideo(VideoScript{0, "MP4DATA"});
  // With an hour between polls, a wait before the first look at the result would hang the test and
  // not just slow it down.
  PollInterval slow(std::chrono::hours(1));
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  md::genResult r = md::GenVideoBytes(Ctx(), kSpeechVideoKey, "p", o);
  EXPECT_EQ(r.Data, "MP4DATA");
  EXPECT_EQ(r.Ext, ".mp4");
  EXPECT_EQ(g.OperationPolls(), 0);
}

TEST(media_Video, SeveralPollsThenTheWholeVideoFromTheConfiguredHost) {
  FakeGemini g;
  FakeServer elsewhere;
  elsewhere.SetDefault(Reply::Text(200, "not the video"));
  // 3 MiB, with a letter at the start of each 4096-byte block that runs from a to z and begins
  // again. Neighbouring blocks therefore differ, and swapping two of them would show even though
  // the length stays right.
  std::string video(3 << 20, 'v');
  for (size_t i = 0; i < video.size(); i += 4096) video[i] = static_cast<char>('a' + (i / 4096) % 26);
  VideoScript s;
  s.polls_until_done = 3;
  s.video = video;
  s.uri_base = elsewhere.URL();  // the reply names another host for the file
  g.ScriptVideo(s);
  PollInterval fast(std::chrono::milliseconds(5));
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  md::genResult r = md::GenVideoBytes(Ctx(), kSpeechVideoKey, "p", o);
  EXPECT_EQ(g.OperationPolls(), 3);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 3 MiB strings on a
  // mismatch; the message gives the size instead.
  EXPECT_TRUE(r.Data == video) << "got " << r.Data.size() << " bytes";
  EXPECT_EQ(elsewhere.Count(), 0u) << "nothing, and no key, goes to a host the reply names";
  // The download is found on the configured server: the file name is taken from the reply's URI,
  // and its host is ignored.
  auto downloads = g.Server().RequestsTo("/v1beta/files/vid1:download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].Header("x-goog-api-key"), kSpeechVideoKey);
  EXPECT_TRUE(g.KeyInURL().empty());
}

TEST(media_Video, OperationOutcomes) {
  FakeGemini g;
  FakeServer elsewhere;
  PollInterval fast(std::chrono::milliseconds(1));
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  auto run = [&] { md::GenVideoBytes(Ctx(), kSpeechVideoKey, "p", o); };

  // Scripts that break the operation at different stages: the start, a poll, the list of videos,
  // the single sample and the downloaded bytes. An empty want means success, except for the
  // refused start, which is checked on its own in the loop.
  struct Case {
    VideoScript script;
    std::string want;
  };
  std::vector<Case> cases;
  VideoScript none;
  none.no_videos = true;
  cases.push_back({none, "video generation failed: no videos in response"});
  VideoScript emptySample;
  emptySample.empty_sample = true;
  cases.push_back({emptySample, "video generation returned an empty video"});
  VideoScript noBytes;
  noBytes.video = "";
  cases.push_back({noBytes, "video generation produced no data"});
  VideoScript pollFails;
  pollFails.polls_until_done = 1;
  pollFails.poll_reply = GeminiReply::ServerError();
  cases.push_back({pollFails, "failed to get operation status: Error 500, Message: An internal error has occurred. "
                              "Please retry or report., Status: INTERNAL"});
  VideoScript foreign;
  // The base has a path of its own as well as another host; neither may carry over into the
  // download address.
  foreign.uri_base = elsewhere.URL() + "/proxy";
  cases.push_back({foreign, ""});  // names files/<id>: fetched from the configured endpoint
  VideoScript refused;
  refused.start_reply = GeminiReply::CreditsPaused();
  cases.push_back({refused, ""});
  for (auto& c : cases) {
    g.ScriptVideo(c.script);
    std::string err = ErrorOf(run);
    // A refused start is recognised by a part of its message. The continue is needed because its
    // want is empty and the comparison below would take that for expected success.
    if (c.script.start_reply) {
      EXPECT_NE(err.find("Error 503"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(err, c.want);
  }
  EXPECT_EQ(elsewhere.Count(), 0u);
}

TEST(media_Video, AVideoOutsideTheEndpointWithoutAFileNameIsRefused) {
  FakeGemini g;
  FakeServer elsewhere;
  elsewhere.SetDefault(Reply::Text(200, "bytes"));
  // The operation answers with a URI on another host that names no file.
  g.Server().On("POST", "/v1beta/models/veo-3.1-generate-preview:predictLongRunning",
                Reply::JSON(200, R"({"name":"models/veo/operations/x","done":true,"response":{"generateVideoResponse":)"
                                 R"({"generatedSamples":[{"video":{"uri":")" +
                                     elsewhere.URL() + R"(/download/video.mp4"}}]}}})"));
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  EXPECT_EQ(ErrorOf([&] { md::GenVideoBytes(Ctx(), kSpeechVideoKey, "p", o); }),
            "failed to download video: the generated video is not on the configured Gemini endpoint");
  EXPECT_EQ(elsewhere.Count(), 0u);
}

TEST(media_Video, CancelDuringAWaitEndsItWithoutAnotherQuery) {
  FakeGemini g;
  VideoScript s;
  s.polls_until_done = 100;
  g.ScriptVideo(s);
  // The interval is far longer than the limit checked below, so finishing in time proves that the
  // cancel interrupted the wait.
  PollInterval slow(std::chrono::seconds(30));
  vux::Context ctx = vux::Context::Background().WithCancel();
  md::VideoGenOptions o;
  o.BaseURL = g.URL();
  // The start request must have arrived before the pause begins. The pause then gives the caller
  // time to read the reply and enter its wait, so the cancel lands there and not in the first
  // request.
  std::thread canceller([&] {
    g.Server().WaitFor("/v1beta/models/veo-3.1-generate-preview:predictLongRunning", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string err = ErrorOf([&] { md::GenVideoBytes(ctx, kSpeechVideoKey, "p", o); });
  // Joined before the checks, since the thread uses ctx and the server by reference and both must
  // outlive it.
  canceller.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // No poll may follow the cancel, nor may one come before the first interval has passed.
  EXPECT_EQ(g.OperationPolls(), 0);
}

// ---------------------------------------------------------------- subject boxes

TEST(media_Subject, ClampedBoxes) {
  FakeGemini g;
  // Coordinates are clamped to 0..1 first, and a box without width or height then counts as not
  // found. In the third reply x -0.2 becomes 0, y 1.4 becomes 1, w 1.5 becomes 1 and h -1 becomes
  // 0, so Found turns false. The numbers are kept even when nothing was found.
  struct Case {
    const char* reply;
    md::SubjectBox want;
  } cases[] = {
      {R"({"found":true,"x":0.1,"y":0.2,"w":0.3,"h":0.4})", {true, 0.1, 0.2, 0.3, 0.4}},
      {R"({"found":true,"x":0.5,"y":0.5,"w":0,"h":0.4})", {false, 0.5, 0.5, 0, 0.4}},
      {R"({"found":true,"x":-0.2,"y":1.4,"w":1.5,"h":-1})", {false, 0, 1, 1, 0}},
      {R"({"found":false,"x":0.1,"y":0.1,"w":0.5,"h":0.5})", {false, 0.1, 0.1, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    g.Queue("", GeminiReply::Text(c.reply));
    md::SubjectBox b = md::DetectSubject(Ctx(), kSpeechVideoKey, "JPEGDATA", "image/jpeg", g.URL());
    EXPECT_EQ(b.Found, c.want.Found) << c.reply;
    EXPECT_DOUBLE_EQ(b.X, c.want.X) << c.reply;
    EXPECT_DOUBLE_EQ(b.Y, c.want.Y) << c.reply;
    EXPECT_DOUBLE_EQ(b.W, c.want.W) << c.reply;
    EXPECT_DOUBLE_EQ(b.H, c.want.H) << c.reply;
  }
  // The centre is the edge plus half the size, clamped: 0.9 + 0.4 / 2 = 1.1 gives 1, while 0.1 +
  // 0.2 / 2 = 0.2 stays.
  md::SubjectBox edge{true, 0.9, 0.1, 0.4, 0.2};
  EXPECT_DOUBLE_EQ(edge.CenterX(), 1);
  EXPECT_DOUBLE_EQ(edge.CenterY(), 0.2);
  EXPECT_EQ(vux::json::Marshal(md::SubjectBox{true, 0.25, 0, 0.5, 1}),
            R"({"found":true,"x":0.25,"y":0,"w":0.5,"h":1})");

  Value b = g.GenerateBodies().back();
  EXPECT_EQ(g.GenerateModels().back(), "gemini-3-flash-preview");
  EXPECT_EQ(b["contents"][0]["role"], "user");
  EXPECT_EQ(b["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(b["generationConfig"]["responseMimeType"], "application/json");
  const Value& schema = b["generationConfig"]["responseSchema"];
  // This schema goes under responseSchema with upper-case type names, whereas the text options
  // send the caller's schema under responseJsonSchema.
  EXPECT_EQ(schema["type"], "OBJECT");
  EXPECT_EQ(J(schema["required"]), J(Value::parse(R"(["found","x","y","w","h"])")));
  EXPECT_EQ(J(schema["properties"]["x"]), J(Value::parse(R"({"type":"NUMBER","description":"left edge of the subject box, 0..1","minimum":0,"maximum":1})")));
  EXPECT_EQ(schema["properties"]["found"]["type"], "BOOLEAN");
}

TEST(media_Subject, HintAndFailures) {
  EXPECT_EQ(md::subjectPrompt("").find("USER GUIDANCE"), std::string::npos);
  std::string hinted = md::subjectPrompt("the \"red\" car");
  // Quotes inside the hint are escaped, so the user's words stay within the quoted sentence of the
  // prompt.
  EXPECT_NE(hinted.find("\nUSER GUIDANCE: the user asked: \"the \\\"red\\\" car\"."), std::string::npos) << hinted;
  // The prompt without a hint is a prefix of the one with it: the hint is appended and changes
  // nothing before it.
  EXPECT_EQ(hinted.rfind(md::subjectPrompt(""), 0), 0u);

  FakeGemini g;
  auto detect = [&] { md::DetectSubjectWithHint(Ctx(), kSpeechVideoKey, "I", "image/png", "both people", g.URL()); };
  // The first text begins like the literal null, so the parser objects to its second character,
  // 'o', where it expects 'u'. An empty list of parts and a missing content are told apart by
  // their messages.
  struct Case {
    GeminiReply reply;
    std::string want;
  } cases[] = {
      {GeminiReply::Text("not json"),
       "parse subject JSON \"not json\": invalid character 'o' in literal null (expecting 'u')"},
      {GeminiReply::Parts({}), "gemini-3-flash-preview returned no text part"},
      {GeminiReply::NoCandidates(), "no candidates returned from gemini-3-flash-preview"},
      {GeminiReply::NoContent("OTHER"), "gemini-3-flash-preview returned no content (finish reason: OTHER)"},
  };
  for (auto& c : cases) {
    g.Queue("", c.reply);
    EXPECT_EQ(ErrorOf(detect), c.want);
  }
  // The last call failed, but its request was recorded, and it shows that the hint reaches the
  // text part ahead of the image.
  EXPECT_NE(g.GenerateBodies().back()["contents"][0]["parts"][0]["text"].get<std::string>().find(
                "USER GUIDANCE: the user asked: \"both people\"."),
            std::string::npos);
}

}  // namespace
