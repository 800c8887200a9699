// vux media generate image|video|music|audio|text, run as a user runs them,
// against the fake Gemini (and the fake platform and OpenAI where they take
// part). Every run is swept for the credentials involved.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"
#include "support/fake_openai.h"
#include "support/fake_server.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux {
namespace {

using json::Value;
using testsupport::BlackBox;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;
using testsupport::FakeGemini;
using testsupport::FakeOpenAI;
using testsupport::FakeServer;
using testsupport::GeminiReply;
using testsupport::Reply;
using testsupport::VideoScript;
namespace gm = testsupport::gemini;

// These five values are odd enough that a plain substring search finds them wherever they leak.
// Env::secrets lists all of them, and Env::Run searches both output streams for each, so a new
// credential added here has to be added there as well.
const char* kKey = "AIza-blackbox-SECRET-7f3a";
const char* kPAT = "pat-SECRET-91b2";
const char* kProxyToken1 = "pxy-SECRET-one-5521";
const char* kProxyToken2 = "pxy-SECRET-two-8830";
const char* kOpenAIKey = "sk-openai-SECRET-44d1";

// Real image bytes, made once.
struct Fixtures {
  testsupport::ProcessTempDir dir{"vux-generate-*"};
  // The tests compare and send these bytes directly. Both pictures are 64 by 36, and the two
  // formats let a test tell whether a name or MIME type follows the content or the requested
  // extension.
  std::string png, jpg;
  Fixtures() {
    png = base::ReadFile(testsupport::media::Image(dir.path(), "still.png", 64, 36));
    jpg = base::ReadFile(testsupport::media::Image(dir.path(), "still.jpg", 64, 36));
  }
};
Fixtures& fixtures() {
  // Built on first use and deliberately never deleted, so tests that need no pictures don't make
  // them and no destructor runs at exit. C++ makes the initialisation of a local static happen
  // once, even with several threads.
  static Fixtures* f = new Fixtures();
  return *f;
}

// Key order does not matter: compare the encoded forms (keys sorted).
std::string J(const Value& v) { return vux::json::Marshal(v); }

// The envelope printed last on standard error.
Value Envelope(const BlackBoxResult& r) { return testsupport::LastEnvelope(r); }

// Bad JSON is recorded as a test failure and replaced by an empty object, so the caller's own
// comparison still runs and reports instead of an exception ending the test.
Value Parse(const std::string& s) {
  try {
    return json::Parse(s);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << s;
    return Value::object();
  }
}

// A user with GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL pointing at the fake,
// working in a folder of their own.
struct Env {
  FakeGemini gemini;
  BlackBox box;
  std::string work;
  // Every secret is searched for on every run, including those the current test never hands to the
  // program.
  std::vector<std::string> secrets{kKey, kPAT, kProxyToken1, kProxyToken2, kOpenAIKey};

  Env() {
    // The proxy tokens are accepted next to the direct key because
    // AccountProxyTokenRenewedOnceAndNeverShown uses this same fake as the account's proxy.
    gemini.AcceptKeys({kKey, kProxyToken1, kProxyToken2});
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("GEMINI_API_KEY", kKey);
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    // The folder lies under the box's own home. Run starts the program here, so bare names such as
    // "out.png" in the arguments and Path("out.png") in the checks mean the same file.
    work = box.Home() + "/work";
    base::MkdirAll(work, 0755);
  }
  std::string Path(const std::string& name) const { return work + "/" + name; }
  BlackBoxResult Run(const std::vector<std::string>& args, BlackBoxOptions o = {}) {
    // Overrides any folder the caller put in the options, since the relative names in the tests
    // depend on it.
    o.dir = work;
    BlackBoxResult r = box.Run(args, o);
    // The sweep uses EXPECT rather than ASSERT: a leak fails the test, but the result still goes
    // back to the caller for its own checks. Runs started directly on another BlackBox don't pass
    // through here.
    for (const auto& s : secrets) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s << " in stdout: " << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in stderr: " << r.err;
    }
    EXPECT_TRUE(gemini.KeyInURL().empty()) << "a credential travelled in a URL";
    return r;
  }
  // Runs a command that must fail; returns the envelope's error text.
  std::string Fails(const std::vector<std::string>& args, int code = 1, BlackBoxOptions o = {}) {
    BlackBoxResult r = Run(args, o);
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.out, "");
    return Envelope(r).value("error", "");
  }
};

// ---------------------------------------------------------------- image

TEST(generatecli_Image, GeminiImageSavedUnderTheExtensionOfItsBytes) {
  Env e;
  // The reply is JPEG while the command below asks for out.png, which sets up the mismatch between
  // name and bytes that this test is about.
  e.gemini.Queue("", GeminiReply::Image(fixtures().jpg, "image/jpeg"));
  base::WriteFile(e.Path("ref1.png"), fixtures().png, 0644);
  // The upper-case extension is intended: parts[2] must still be sent as image/jpeg, so the
  // extension is matched without regard to case.
  base::WriteFile(e.Path("ref2.JPG"), fixtures().jpg, 0644);
  BlackBoxResult r = e.Run({"media", "generate", "image", "--prompt", "a red fox", "--output", "out.png", "--image",
                            "ref1.png", "--image", "ref2.JPG", "--aspect-ratio", "16:9", "--grounding-images"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as exact text, which also fixes the two-space indent, the key order and the final
  // newline. The reported name is out.jpg, the file really written, so a script that reads
  // "output" finds it.
  EXPECT_EQ(r.out, "{\n  \"model\": \"gemini-3.1-flash-image\",\n  \"output\": \"out.jpg\"\n}\n");
  EXPECT_NE(r.err.find("[vux] generating image with gemini-3.1-flash-image...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vux] provider returned jpg, not png — saving as out.jpg instead of out.png\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[vux] wrote image to out.jpg\n"), std::string::npos);
  EXPECT_EQ(base::ReadFile(e.Path("out.jpg")), fixtures().jpg);
  // The name asked for must not exist either as a copy or as an empty file.
  EXPECT_FALSE(base::Exists(e.Path("out.png")));

  auto bodies = e.gemini.GenerateBodies("gemini-3.1-flash-image");
  ASSERT_EQ(bodies.size(), 1u);
  // The order of the parts matters: the prompt comes first, then the reference images in the order
  // of their flags.
  const Value& parts = bodies[0]["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["text"], "a red fox");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/jpeg");
  // The whole imageConfig is compared, so a default for an option the user didn't give would fail
  // here.
  EXPECT_EQ(J(bodies[0]["generationConfig"]["imageConfig"]), J(Value::parse(R"({"aspectRatio":"16:9"})")));
  // The single flag --grounding-images turns on both kinds of search, web and image.
  EXPECT_EQ(J(bodies[0]["tools"][0]["googleSearch"]["searchTypes"]), J(Value::parse(R"({"imageSearch":{},"webSearch":{}})")));

  // PNG bytes asked for as PNG in another letter case keep the name; an
  // existing file is replaced without asking.
  e.gemini.Queue("", GeminiReply::Image(fixtures().png, "image/png"));
  base::WriteFile(e.Path("keep.Png"), "old", 0644);
  r = e.Run({"media", "generate", "image", "--prompt", "p", "--output", "keep.Png", "--model", "gemini-3-pro-image"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["output"], "keep.Png");
  EXPECT_EQ(Parse(r.out)["model"], "gemini-3-pro-image");
  EXPECT_EQ(base::ReadFile(e.Path("keep.Png")), fixtures().png);
  // No renaming note may appear, because the bytes are PNG and "Png" counts as the same extension.
  EXPECT_EQ(r.err.find("provider returned"), std::string::npos);
}

TEST(generatecli_Image, ChecksBeforeAnyGeneration) {
  Env e;
  // Fifteen is one more than the limit of 14. None of these files exists, so getting the "too
  // many" message rather than a reading error shows that the count is checked before a file is
  // opened.
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; i++) {
    fifteen.push_back("--image");
    fifteen.push_back("missing" + std::to_string(i) + ".png");
  }
  std::vector<std::string> tooMany = {"media", "generate", "image", "--prompt", "p"};
  tooMany.insert(tooMany.end(), fifteen.begin(), fifteen.end());
  // This file does exist, so its row can fail only on the type and not on a missing file.
  base::WriteFile(e.Path("anim.gif"), "GIF89a", 0644);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {tooMany, "too many --image inputs (15) — the model accepts at most 14 reference images"},
      {{"media", "generate", "image", "--prompt", "p", "--model", "gemini-9-image"},
       "unsupported model \"gemini-9-image\" — choose one of: gemini-3.1-flash-image, gemini-3-pro-image, "
       "gemini-2.5-flash-image"},
      {{"media", "generate", "image", "--prompt", "p", "--provider", "OpenAI"}, "unsupported provider: OpenAI"},
      {{"media", "generate", "image", "--prompt", "p", "--image", "anim.gif"},
       "unsupported image type \".gif\" — use .png, .jpg, or .webp"},
      {{"media", "generate", "image", "--prompt", "p", "--image", "nope.png"},
       "reading image \"nope.png\": open nope.png: no such file or directory"},
      {{"media", "generate", "image", "--output", "x.png"}, "required flag(s) \"prompt\" not set"},
  };
  // Each row goes through Fails, so it also demands exit code 1 and an empty standard output.
  for (const auto& c : cases) EXPECT_EQ(e.Fails(c.args), c.want);
  // One check after the loop covers all the rows: if one of them had reached the model, its body
  // would be recorded here.
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
}

// The platform for OpenAI keys and for AI-credits access from the account.
struct Platform {
  FakeServer server;
  // The api-keys handler reads openaiKey and proxyURL when a request arrives, so a test can change
  // what the account holds between two runs without registering the handler again.
  std::string openaiKey;
  std::string proxyURL;
  // Counts the proxy tokens handed out. It is atomic so that the handler and the test may touch it
  // from different threads. It also makes Platform impossible to copy, which suits the handler's
  // captured this pointer.
  std::atomic<int> issued{0};
  Platform() {
    // The access token comes from this exchange; the tests give the program only VUX_TOKEN and
    // this server's address.
    server.On("POST", "/api/cli-tokens/exchange",
              Reply::JSON(200, R"({"access_token":"at-SECRET-1","token_type":"Bearer","expires_in":3600,)"
                               R"("scopes":["media:write"],"user":{"id":"u1","email":"a@example.com","name":"A"}})"));
    server.On("PUT", "/api/auth/user/gemini-api-key", Reply::JSON(200, "{}"));
    server.OnDynamic("GET", "/api/auth/user/api-keys", [this](const testsupport::RecordedRequest&) {
      Value v{{"gemini_api_key", ""}, {"openai_api_key", openaiKey}};
      // Without a proxyURL the answer has no gemini_access field at all, which is how a test
      // describes an account that gives no Gemini access.
      if (!proxyURL.empty()) {
        // The first request gets token 1 and each later one gets token 2. Setting issued back to 0
        // makes the next answer carry token 1 again.
        int n = ++issued;
        v["gemini_access"] = Value{{"mode", "credits"},
                                   {"proxy_token", n == 1 ? kProxyToken1 : kProxyToken2},
                                   {"proxy_base_url", proxyURL},
                                   {"expires_at", "2099-01-01T00:00:00Z"}};
      }
      return Reply::JSON(200, json::Marshal(v));
    });
  }
};

TEST(generatecli_Image, OpenAIWithTheAccountKeyThenTheStoredOne) {
  Env e;
  Platform p;
  FakeOpenAI openai;
  openai.AcceptKey(kOpenAIKey);
  openai.Queue(FakeOpenAI::Image(fixtures().png));
  // The key is known only to the account at this point. The first run has to fetch it from there,
  // as the request count further down confirms.
  p.openaiKey = kOpenAIKey;
  e.box.SetEnv("VUX_TOKEN", kPAT);
  e.box.SetEnv("VUX_BASE_URL", p.server.URL());
  e.box.SetEnv("OPENAI_BASE_URL", openai.URL());
  // Replaces the key that Env put in the environment, so that the "keys list" check at the end
  // reports on the key stored locally.
  e.box.SetEnv("GEMINI_API_KEY", "");

  // A Gemini key stored locally stays in place when the OpenAI key is stored.
  ASSERT_EQ(e.Run({"keys", "set", "gemini", "g-local-key"}).exit_code, 0);

  // Three arguments here are not followed literally: "--model ignored" still yields gpt-image-2,
  // art.webp is saved as art.png because the bytes are PNG, and the aspect ratio is not sent.
  BlackBoxResult r = e.Run({"media", "generate", "image", "--provider", "openai", "--prompt", "a <b> & c",
                            "--output", "art.webp", "--model", "ignored", "--aspect-ratio", "1:1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"model\": \"gpt-image-2\",\n  \"output\": \"art.png\"\n}\n");
  EXPECT_NE(r.err.find("[vux] generating image with openai gpt-image-2...\n"), std::string::npos) << r.err;
  EXPECT_EQ(base::ReadFile(e.Path("art.png")), fixtures().png);
  auto reqs = openai.Server().RequestsTo("/v1/images/generations");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kOpenAIKey);
  // The whole body is compared, so an additional field, for example one carrying the aspect ratio,
  // would fail the test. Both sides are parsed and encoded again, which makes spacing and key
  // order irrelevant.
  EXPECT_EQ(J(Parse(reqs[0].body)), J(Value::parse(R"({"model":"gpt-image-2","prompt":"a <b> & c","response_format":"b64_json"})")));
  EXPECT_EQ(p.server.Count("/api/auth/user/api-keys"), 1u);

  // The account's key was stored: the next run does not ask the account.
  p.openaiKey = "sk-other";
  // The account would now answer "sk-other". If this run asked it, both the request count and the
  // Authorization header below would differ.
  r = e.Run({"media", "generate", "image", "--provider", "openai", "--prompt", "again", "--output", "b.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(p.server.Count("/api/auth/user/api-keys"), 1u);
  EXPECT_EQ(openai.Server().Last().Header("Authorization"), std::string("Bearer ") + kOpenAIKey);

  r = e.Run({"keys", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // GEMINI_API_KEY is blank and the account offers no Gemini key, so the source reported must be
  // the key stored at the start. Storing the OpenAI key must not have overwritten it. The label
  // reads "keychain" even though VUX_DISABLE_KEYRING is set for this box.
  EXPECT_EQ(Parse(r.out)["gemini_access"]["source"], "keychain") << r.out;
}

TEST(generatecli_Image, OpenAIRefusalsKeepTheKeyOut) {
  Env e;
  Platform p;
  FakeOpenAI openai;
  openai.AcceptKey(kOpenAIKey);
  p.openaiKey = kOpenAIKey;
  e.box.SetEnv("VUX_TOKEN", kPAT);
  e.box.SetEnv("VUX_BASE_URL", p.server.URL());
  e.box.SetEnv("OPENAI_BASE_URL", openai.URL());
  const std::vector<std::string> args = {"media", "generate", "image", "--provider", "openai", "--prompt", "p"};

  // The provider's message quotes the key. The expected text has [redacted] in that place, so the
  // message is masked before it goes into the envelope, and Env::Run searches the output for the
  // real key as well.
  openai.Queue(FakeOpenAI::Error(400, "prompt refused for key {{key}}"));
  std::string err = e.Fails(args);
  // rfind with position 0 is a test for a prefix: it returns 0 only if the text starts with these
  // words. The provider's JSON follows the brace.
  EXPECT_EQ(err.rfind("OpenAI API error: {", 0), 0u) << err;
  EXPECT_NE(err.find("prompt refused for key [redacted]"), std::string::npos) << err;
  // This is the default name when --output is not given, as in args. A refused request must not
  // leave a file there.
  EXPECT_FALSE(base::Exists(e.Path("generated_image.png")));

  openai.Queue(Reply::JSON(200, R"({"data":[]})"));
  EXPECT_EQ(e.Fails(args), "no image data returned from OpenAI");
  // An asterisk is not in the base64 alphabet, so decoding stops at the first character, which is
  // why the message names byte 0.
  openai.Queue(Reply::JSON(200, R"({"data":[{"b64_json":"***"}]})"));
  EXPECT_EQ(e.Fails(args), "failed to decode OpenAI b64_json: illegal base64 data at input byte 0");

  // The key goes only to https endpoints or the loopback interface.
  e.box.SetEnv("OPENAI_BASE_URL", "http://openai.example.com");
  EXPECT_EQ(e.Fails(args), "OPENAI_BASE_URL must be an absolute https:// URL (or http://localhost for development)");
  e.box.SetEnv("OPENAI_BASE_URL", openai.URL());

  p.openaiKey = "";
  // e.box can't be used for this case, because its first run already stored the account's key and
  // it would go on working after the account lost its own.
  BlackBox fresh;  // nothing stored, and the account has no key
  fresh.SetEnv("VUX_DISABLE_KEYRING", "1");
  fresh.SetEnv("VUX_TOKEN", kPAT);
  fresh.SetEnv("VUX_BASE_URL", p.server.URL());
  BlackBoxResult r = fresh.Run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r)["error"], "OpenAI API key not set. Run 'vux keys set openai <key>' first");

  BlackBox noToken;
  noToken.SetEnv("VUX_DISABLE_KEYRING", "1");
  r = noToken.Run(args);
  // A missing login exits with 2, while a missing provider key, just above, exits with 1. Scripts
  // can tell the two apart by the code alone.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Envelope(r)["error"], "no token configured");
}

// ---------------------------------------------------------------- video

TEST(generatecli_Video, FlagChecksComeBeforeAnyWork) {
  Env e;
  // first.png must exist so that the row pairing it with missing.png gets past the first frame and
  // fails on the last one.
  base::WriteFile(e.Path("first.png"), fixtures().png, 0644);
  base::WriteFile(e.Path("taken.mp4"), "old", 0644);
  using V = std::vector<std::string>;
  V base = {"media", "generate", "video", "--prompt", "p"};
  // Copies the common arguments and appends the row's own, leaving base unchanged for the next
  // row.
  auto with = [&](V extra) {
    V a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Several rows name files that don't exist, such as a.png and clip.mp4, yet expect a message
  // about the combination of flags. That fixes the order: conflicts between flags are reported
  // before files are looked at. The later rows pass a new output name, n.mp4, so the overwrite
  // check can't answer first.
  struct Case {
    V args;
    std::string want;
  } cases[] = {
      {with({"--model", "veo-2"}),
       "unsupported model \"veo-2\" — choose one of: veo-3.1-generate-preview, veo-3.1-fast-generate-preview, "
       "veo-3.1-lite-generate-preview"},
      {with({"--last-frame", "missing.png"}), "--last-frame requires --image (interpolation needs a first frame)"},
      {with({"--reference-image", "a.png", "--image", "first.png"}),
       "--reference-image cannot be combined with --image/--last-frame"},
      {with({"--extend", "clip.mp4", "--reference-image", "a.png"}),
       "--extend cannot be combined with --image/--last-frame/--reference-image"},
      {with({"--extend", "clip.mp4", "--resolution", "1080p"}),
       "--extend only supports 720p (the Veo API limits video extension to 720p) — drop --resolution or set it to "
       "720p"},
      {with({"--output", "taken.mp4"}), "--output \"taken.mp4\" already exists — pass --yes to overwrite"},
      {with({"--image", "first.png", "--last-frame", "missing.png", "--output", "n.mp4"}),
       "reading image \"missing.png\": open missing.png: no such file or directory"},
      {with({"--extend", "clip.mkv", "--output", "n.mp4"}),
       "--extend \"clip.mkv\": unsupported video type (use .mp4, .mov, or .webm)"},
      {with({"--extend", "gone.mp4", "--output", "n.mp4"}),
       "--extend: stat gone.mp4: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.Fails(c.args), c.want);
  EXPECT_TRUE(e.gemini.VideoBodies().empty());
  EXPECT_TRUE(e.gemini.UploadedFiles().empty());
  // The refused overwrite must leave the old content as it was, not truncate it.
  EXPECT_EQ(base::ReadFile(e.Path("taken.mp4")), "old");
}

TEST(generatecli_Video, GeneratedAndReplacedOnlyWithYes) {
  Env e;
  std::string video = base::ReadFile(testsupport::media::Video(e.work, {1, 160, 90, 10, false}, "src.mp4"));
  VideoScript s;
  // The reply is a real clip that differs from the word "previous" already in out.mp4, so the
  // comparison below shows that --yes replaced the file.
  s.video = video;
  e.gemini.ScriptVideo(s);
  base::WriteFile(e.Path("out.mp4"), "previous", 0644);
  base::WriteFile(e.Path("first.png"), fixtures().png, 0644);
  base::WriteFile(e.Path("last.jpg"), fixtures().jpg, 0644);
  BlackBoxResult r = e.Run({"media", "generate", "video", "--prompt", "waves at dusk", "--output", "out.mp4", "--yes",
                            "--image", "first.png", "--last-frame", "last.jpg", "--duration", "0", "--aspect-ratio",
                            "16:9", "--model", "veo-3.1-lite-generate-preview"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"model\": \"veo-3.1-lite-generate-preview\",\n  \"output\": \"out.mp4\",\n  \"prompt\": \"waves at "
            "dusk\"\n}\n");
  EXPECT_NE(r.err.find("[vux] generating video with veo-3.1-lite-generate-preview (this may take minutes)...\n"),
            std::string::npos);
  // EXPECT_TRUE with == is used instead of EXPECT_EQ, because a mismatch there would print both
  // binary files into the log.
  EXPECT_TRUE(base::ReadFile(e.Path("out.mp4")) == video);
  auto bodies = e.gemini.VideoBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(J(bodies[0]["parameters"]), J(Value::parse(R"({"aspectRatio":"16:9"})"))) << "a duration of 0 is not sent";
  // The two frames have different formats on purpose: if they were swapped, the MIME types would
  // be swapped too.
  EXPECT_EQ(bodies[0]["instances"][0]["image"]["mimeType"], "image/png");
  EXPECT_EQ(bodies[0]["instances"][0]["lastFrame"]["mimeType"], "image/jpeg");
}

// The operation runs through two status queries, ten seconds apart, as the
// real one does; the whole video arrives.
TEST(generatecli_Video, SlowOperationIsPolledAndDownloadedWhole) {
  Env e;
  std::string video;
  // A fixed seed gives the same 2,097,152 bytes on every run. Unsigned arithmetic wraps at 32
  // bits, and the top byte is used because the low bits of such a generator repeat quickly. From
  // 12345 the first step gives 3554416254, whose top byte is 211. A lost, repeated or misplaced
  // block would therefore break the comparison. The bytes are no real video, so the command has to
  // save what it gets without looking inside.
  uint32_t x = 12345;
  for (int i = 0; i < (2 << 20); i++) {
    x = x * 1103515245 + 12345;
    video.push_back(static_cast<char>(x >> 24));
  }
  VideoScript s;
  s.polls_until_done = 2;
  s.video = video;
  e.gemini.ScriptVideo(s);
  BlackBoxResult r = e.Run({"media", "generate", "video", "--prompt", "slow", "--output", "slow.mp4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Equal to polls_until_done: the program neither gives up early nor asks again once the
  // operation is done.
  EXPECT_EQ(e.gemini.OperationPolls(), 2);
  EXPECT_TRUE(base::ReadFile(e.Path("slow.mp4")) == video);
  // No --model was passed, so this fixes the default video model.
  EXPECT_EQ(Parse(r.out)["model"], "veo-3.1-generate-preview");
}

TEST(generatecli_Video, ExtendUploadsTheClipAndDeletesItAfter) {
  Env e;
  // The upper-case extension must still be recognised and become video/quicktime. The content is
  // not a real movie, so the type can come only from the name.
  base::WriteFile(e.Path("earlier.MOV"), "MOVBYTES", 0644);
  e.gemini.SetFileProcessing(0);
  BlackBoxResult r = e.Run({"media", "generate", "video", "--prompt", "go on", "--extend", "earlier.MOV",
                            "--resolution", "720p", "--duration", "4", "--output", "more.mp4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto uploads = e.gemini.UploadedFiles();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(e.gemini.FileBytes(uploads[0]), "MOVBYTES");
  // The same list of names in the same order, so exactly what was uploaded was deleted.
  EXPECT_EQ(e.gemini.DeletedFiles(), uploads);
  EXPECT_NE(r.err.find("[vux] uploading media to Gemini...\n"), std::string::npos);
  Value inst = e.gemini.VideoBodies().at(0)["instances"][0];
  EXPECT_EQ(inst["video"]["mimeType"], "video/quicktime");
  // The request refers to the uploaded clip by address instead of carrying its bytes, so the
  // upload has to come before the generation and the deletion after it.
  EXPECT_EQ(inst["video"]["uri"], e.gemini.URL() + "/v1beta/" + uploads[0]);
  // 720p is the one resolution accepted together with --extend, and it is passed on. The duration
  // is sent as a JSON number, not as a string.
  EXPECT_EQ(J(e.gemini.VideoBodies().at(0)["parameters"]), J(Value::parse(R"({"durationSeconds":4,"resolution":"720p"})")));

  // A failed generation still deletes the uploaded clip.
  VideoScript refused;
  refused.no_videos = true;
  e.gemini.ScriptVideo(refused);
  EXPECT_EQ(e.Fails({"media", "generate", "video", "--prompt", "go on", "--extend", "earlier.MOV", "--output",
                     "again.mp4"}),
            "video generation failed: no videos in response");
  // Checks that nothing uploaded is left over, on the path where generation fails after the upload
  // has succeeded.
  EXPECT_TRUE(e.gemini.LiveUploads().empty());
  EXPECT_FALSE(base::Exists(e.Path("again.mp4")));
}

// ---------------------------------------------------------------- music and speech

TEST(generatecli_Music, BytesWrittenAsPassed) {
  Env e;
  // The bytes, the declared type and the requested name disagree on purpose: ID3 content,
  // audio/wav and song.mp3. Unlike the image command, the music command keeps the user's name and
  // writes the bytes untouched.
  e.gemini.Queue("lyria-3-clip-preview", GeminiReply::Music("ID3-music-bytes", "audio/wav"));
  BlackBoxResult r = e.Run({"media", "generate", "music", "--prompt", "lofi beat", "--output", "song.mp3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"model\": \"lyria-3-clip-preview\",\n  \"output\": \"song.mp3\"\n}\n");
  EXPECT_EQ(base::ReadFile(e.Path("song.mp3")), "ID3-music-bytes");
  EXPECT_NE(r.err.find("[vux] generating music with lyria-3-clip-preview...\n"), std::string::npos);
  EXPECT_NE(r.err.find("[vux] wrote music to song.mp3\n"), std::string::npos);
}

// 16-bit mono PCM of a tone at 24 kHz.
std::string TonePCM(double seconds) {
  std::string pcm;
  // The count is truncated to whole samples. For 1.5 seconds it is 36000 samples, which makes
  // 72000 bytes.
  int n = static_cast<int>(24000 * seconds);
  for (int i = 0; i < n; i++) {
    // A 440 Hz sine with a peak of 8000, well inside the 16-bit range of -32768 to 32767, so the
    // cast can't overflow.
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 24000.0));
    // Low byte first, the order that pcm_s16le in the ffprobe check stands for. Sample 1 is 919,
    // or 0x0397, and is stored as 0x97 and then 0x03.
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return pcm;
}

TEST(generatecli_Audio, SpeechIsAWavThatFFprobeReads) {
  Env e;
  // The fake returns bare samples with no header. The command has to add the WAV header itself,
  // and ffprobe checks the result.
  e.gemini.Queue("gemini-3.1-flash-tts-preview", GeminiReply::Speech(TonePCM(1.5)));
  BlackBoxResult r =
      e.Run({"media", "generate", "audio", "--text", "Hello there", "--voice", "Aoide", "--output", "hi.mp3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The name hi.mp3 is kept although the content is WAV. The "format" field is what tells the
  // caller the real type.
  EXPECT_EQ(r.out,
            "{\n  \"format\": \"wav\",\n  \"model\": \"gemini-3.1-flash-tts-preview\",\n  \"output\": \"hi.mp3\"\n}\n");
  EXPECT_NE(r.err.find("[vux] wrote audio to hi.mp3\n"), std::string::npos);
  Value body = e.gemini.GenerateBodies("gemini-3.1-flash-tts-preview").at(0);
  // The command was given "Aoide" but the request must say "Aoede", so the voice name is mapped to
  // the provider's spelling before it is sent.
  EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Aoede");

  base::RunOptions o;
  // Needs ffprobe on the PATH. The file is named by its full path because this process does not
  // run in the work folder.
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,bits_per_sample:format=duration,format_name",
            "-of", "json", e.Path("hi.mp3")};
  base::RunResult pr = base::Run(o);
  ASSERT_EQ(pr.exit_code, 0) << pr.err;
  Value v = json::Parse(pr.out);
  ASSERT_EQ(v["streams"].size(), 1u) << pr.out;
  const Value& st = v["streams"][0];
  EXPECT_EQ(v["format"]["format_name"], "wav");
  EXPECT_EQ(st["codec_name"], "pcm_s16le");
  // ffprobe writes the sample rate and the duration as JSON strings but the channels and bits as
  // numbers, hence the different kinds of comparison and the std::stod below.
  EXPECT_EQ(st["sample_rate"], "24000");
  EXPECT_EQ(st["channels"], 1);
  EXPECT_EQ(st["bits_per_sample"], 16);
  // The 36000 samples at 24000 per second last 1.5 seconds. The tolerance of 0.001 is 24 samples,
  // so a wrong length in the header would show.
  EXPECT_NEAR(std::stod(v["format"]["duration"].get<std::string>()), 1.5, 0.001);
}

// ---------------------------------------------------------------- text

TEST(generatecli_Text, DeliveredRawToStdoutAFileOrAnEnvelope) {
  Env e;
  // The Markdown fence around the answer has to be removed and a single newline added at the end.
  // The characters <, > and & must come out as they are, not as escapes.
  e.gemini.Queue("", GeminiReply::Text("```json\n{\"a\": \"<b> & c\"}\n```"));
  BlackBoxResult r = e.Run({"media", "generate", "text", "--prompt", "  keep my blanks  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a\": \"<b> & c\"}\n");
  EXPECT_NE(r.err.find("[vux] generating text with gemini-3-flash-preview...\n"), std::string::npos);
  // A prompt given on the command line is sent with its outer blanks. One read from standard input
  // is trimmed, as PromptFromStdinAndSchemaFiles checks.
  EXPECT_EQ(e.gemini.GenerateBodies().back()["contents"][0]["parts"][0]["text"], "  keep my blanks  ");

  // Both sources have the same URL but different titles. The expected output has one citation,
  // titled "Paris", so repeats are dropped by URL and the first title wins.
  e.gemini.Queue("", GeminiReply::Raw(200, gm::Response({gm::Candidate({gm::TextPart("Paris <capital> & more")})},
                                                        gm::Grounding({"capital of france"},
                                                                      {{"https://en.example/paris", "Paris"},
                                                                       {"https://en.example/paris", "dup"}}))));
  // The envelope is still expected on one line although --pretty is given.
  r = e.Run({"media", "generate", "text", "--prompt", "capital?", "--grounding", "--response-json", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"text\":\"Paris <capital> & more\",\"citations\":[{\"title\":\"Paris\",\"url\":\"https://en.example/"
            "paris\"}],\"search_queries\":[\"capital of france\"]}\n");
  EXPECT_EQ(J(e.gemini.GenerateBodies().back()["tools"]), J(Value::parse(R"([{"googleSearch":{}}])")));

  e.gemini.Queue("", GeminiReply::Text("just text"));
  r = e.Run({"media", "generate", "text", "--prompt", "p", "--response-json"});
  // With no grounding in the reply, "citations" and "search_queries" are left out altogether
  // instead of appearing as empty lists.
  EXPECT_EQ(r.out, "{\"text\":\"just text\"}\n");

  e.gemini.Queue("", GeminiReply::Text("to a file"));
  r = e.Run({"media", "generate", "text", "--prompt", "p", "--output", "answer.txt", "--model", "gemini-3.7-flash"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With --output, standard output stays empty: the text goes only to the file and the note about
  // it to standard error.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[vux] wrote text to answer.txt\n"), std::string::npos);
  EXPECT_EQ(base::ReadFile(e.Path("answer.txt")), "to a file\n");
  EXPECT_EQ(e.gemini.GenerateModels().back(), "gemini-3.7-flash");

  e.gemini.Queue("", GeminiReply::Text("replaced"));
  // answer.txt exists from the run before, so --yes is needed here. Without it the command
  // refuses, as ChecksAndTheirOrder shows.
  r = e.Run({"media", "generate", "text", "--prompt", "p", "--output", "answer.txt", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::ReadFile(e.Path("answer.txt")), "replaced\n");
}

TEST(generatecli_Text, PromptFromStdinAndSchemaFiles) {
  Env e;
  BlackBoxOptions piped;
  piped.feed_stdin = true;
  // Only the outer white space goes: the leading newline and blanks and the trailing ones are cut,
  // while the quotes and the newline inside the prompt must survive.
  piped.stdin_data = "\n  a long \"quoted\"\nprompt  \n\n";
  base::WriteFile(e.Path("schema.json"), R"({"type":"object","properties":{"n":{"type":"integer"}}})", 0644);
  e.gemini.Queue("", GeminiReply::Text(R"({"n": 3})"));
  BlackBoxResult r = e.Run({"media", "generate", "text", "--prompt", "-", "--schema-file", "schema.json"}, piped);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The answer keeps the model's own spacing, with the blank after the colon, so it is passed on
  // as text and not parsed and written again.
  EXPECT_EQ(r.out, "{\"n\": 3}\n");
  Value body = e.gemini.GenerateBodies().back();
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "a long \"quoted\"\nprompt");
  // The user gave only a schema. The command must ask for a JSON answer by itself.
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(J(body["generationConfig"]["responseJsonSchema"]), J(Value::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})")));
}

TEST(generatecli_Text, ChecksAndTheirOrder) {
  Env e;
  base::WriteFile(e.Path("taken.txt"), "keep", 0644);
  base::WriteFile(e.Path("array.json"), "[1,2]", 0644);
  base::WriteFile(e.Path("broken.json"), "{", 0644);
  base::WriteFile(e.Path("notes.txt"), "notes", 0644);
  BlackBoxOptions blank;
  blank.feed_stdin = true;
  // White space alone counts as nothing piped in, so the trimming has to come before the test for
  // an empty prompt.
  blank.stdin_data = " \n\t ";
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string want;
    BlackBoxOptions o;
  } cases[] = {
      {{"--model", "gemini-1.0-pro"},
       "unsupported model \"gemini-1.0-pro\" — choose one of: gemini-3-flash-preview, gemini-3.7-flash, "
       "gemini-3.8-flash, gemini-3.5-flash-lite, gemini-3.1-flash-lite, gemini-3.1-pro-preview"},
      // The existing output is refused before stdin is read.
      {{"--prompt", "-", "--output", "taken.txt"}, "--output \"taken.txt\" already exists — pass --yes to overwrite",
       blank},
      {{"--response-json", "--output", "new.txt"},
       "--response-json writes its result to stdout and cannot be combined with --output"},
      {{"--schema-file", "array.json"}, "--schema-file must contain a JSON object"},
      {{"--schema-file", "broken.json"}, "parsing --schema-file as JSON: unexpected end of JSON input"},
      {{"--schema-file", "none.json"}, "reading --schema-file: open none.json: no such file or directory"},
      {{"--prompt", "-"}, "--prompt - reads the prompt from stdin, but nothing was piped in", blank},
      {{"--file", "notes.txt"},
       "--file \"notes.txt\": unsupported type (use audio .mp3/.wav/.m4a/.aac/.flac/.ogg, video .mp4/.mov/.webm, or "
       ".pdf; plain text goes in --prompt)"},
      {{"--file", "gone.pdf"}, "--file: stat gone.pdf: no such file or directory"},
      {{"--image", "pic.bmp"}, "reading image \"pic.bmp\": open pic.bmp: no such file or directory"},
  };
  // Where a row has both a missing file and a doubtful type, the expected text shows which check
  // comes first: pic.bmp is reported as missing, not as an unsupported type. notes.txt does exist,
  // so that row can fail only on its type.
  for (const auto& c : cases) {
    // The rows are appended after "--prompt p". A row with "--prompt -" therefore gives the flag
    // twice and relies on the last value winning.
    V args = {"media", "generate", "text", "--prompt", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each row carries its own options. Only the rows that set blank feed standard input; the
    // others use the defaults.
    EXPECT_EQ(e.Fails(args, 1, c.o), c.want);
  }
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
  EXPECT_TRUE(e.gemini.UploadedFiles().empty());
  EXPECT_EQ(base::ReadFile(e.Path("taken.txt")), "keep");
}

TEST(generatecli_Text, FilesAreUploadedThenDeleted) {
  Env e;
  // None of these three files has real media content. The types checked below follow from the
  // extensions, again without regard to case.
  base::WriteFile(e.Path("talk.M4A"), "M4A", 0644);
  base::WriteFile(e.Path("doc.pdf"), "%PDF", 0644);
  base::WriteFile(e.Path("pic.webp"), "RIFFxxxxWEBP", 0644);
  e.gemini.Queue("", GeminiReply::Text("summary"));
  BlackBoxResult r = e.Run({"media", "generate", "text", "--prompt", "summarise", "--file", "talk.M4A", "--file",
                            "doc.pdf", "--image", "pic.webp"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "summary\n");
  auto uploads = e.gemini.UploadedFiles();
  // Two uploads for three attachments: --file goes through the upload service, while --image
  // travels inside the request.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(e.gemini.DeletedFiles().size(), 2u);
  EXPECT_TRUE(e.gemini.LiveUploads().empty());
  Value parts = e.gemini.GenerateBodies().back()["contents"][0]["parts"];
  // The prompt, the image and then the two files. The image comes before the files although
  // --image was the last flag on the command line.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/webp");
  EXPECT_EQ(J(parts[2]["fileData"]), J(Value({{"mimeType", "audio/mp4"}, {"fileUri", e.gemini.URL() + "/v1beta/" + uploads[0]}})));
  EXPECT_EQ(parts[3]["fileData"]["mimeType"], "application/pdf");

  // A failed generation still deletes the uploads.
  e.gemini.Queue("", GeminiReply::ServerError());
  EXPECT_NE(e.Fails({"media", "generate", "text", "--prompt", "s", "--file", "doc.pdf"}).find("Error 500"),
            std::string::npos);
  // The 500 arrives after the upload, so this shows that the deletion doesn't depend on a
  // successful answer.
  EXPECT_TRUE(e.gemini.LiveUploads().empty());
}

// ---------------------------------------------------------------- refusals

TEST(generatecli_Refusals, EnvelopeAndExitCodePerKind) {
  Env e;
  struct Case {
    const char* name;
    // Kept by value so that the same reply can be queued again for each of the four commands.
    GeminiReply reply;
    int code;
    std::string category;
    std::string error;
  } cases[] = {
      {"rate limited", GeminiReply::RateLimited(), 1, "error",
       "Error 429, Message: Resource has been exhausted (e.g. check quota)., Status: RESOURCE_EXHAUSTED"},
      {"server error naming the key", GeminiReply::Error(500, "INTERNAL", "backend failed for {{key}}"), 1, "error",
       "Error 500, Message: backend failed for [redacted], Status: INTERNAL"},
      {"credits exhausted", GeminiReply::CreditsExhausted(2500000, 999), 3, "credits",
       "not enough AI credits: this needs about 2,500 credits and you have less than 1 credit: buy credits with "
       "'vux credits buy' (or at "},
      {"credits paused", GeminiReply::CreditsPaused(), 5, "credits",
       "AI credits are paused right now (your balance is safe): add your own Gemini key with 'vux keys set gemini "
       "<key>' to keep working, or try again later"},
      {"other proxy refusal", GeminiReply::Refusal(403, "AI_MODEL_NOT_ALLOWED"), 1, "error",
       "AI credits refused the request (AI_MODEL_NOT_ALLOWED): request refused for token [redacted]"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"media", "generate", "text", "--prompt", "p"},
      {"media", "generate", "image", "--prompt", "p", "--output", "i.png"},
      {"media", "generate", "audio", "--text", "t", "--output", "a.wav"},
      {"media", "generate", "music", "--prompt", "p", "--output", "m.mp3"},
  };
  for (const auto& c : cases) {
    for (const auto& args : commands) {
      // One reply is queued just before each run, giving 20 runs for five kinds of refusal and
      // four commands. Exit code and category must depend on the refusal, not on the command.
      e.gemini.Queue("", c.reply);
      BlackBoxResult r = e.Run(args);
      EXPECT_EQ(r.exit_code, c.code) << c.name << " " << args[2] << ": " << r.err;
      EXPECT_EQ(r.out, "");
      Value env = Envelope(r);
      EXPECT_EQ(env["category"], c.category) << c.name;
      std::string err = env.value("error", "");
      if (c.code == 3) {
        // Compared as a prefix, because the message goes on with an address after "(or at ".
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        // The amounts in the reply are thousandths of a credit: 2500000 becomes 2500, and 999 is
        // rounded down to 0, which the message words as "less than 1 credit".
        EXPECT_EQ(J(env["credits"]), J(Value::parse(R"({"reason":"exhausted","needed":2500,"available":0})")));
      } else if (args[2] == "audio" && c.code == 1 && c.category == "error" && c.error.rfind("Error", 0) == 0) {
        // The audio command puts its own prefix before plain provider errors, here the 429 and the
        // two kinds of 500-style text that start with "Error". The credit and proxy messages have
        // no prefix in any command.
        EXPECT_EQ(err, "Gemini API error: " + c.error) << c.name;
      } else {
        EXPECT_EQ(err, c.error) << c.name << " " << args[2];
      }
    }
  }
  // Checked once after all the runs: no refusal may leave behind an output file, not even an empty
  // one.
  for (const char* f : {"i.png", "a.wav", "m.mp3"}) EXPECT_FALSE(base::Exists(e.Path(f))) << f;
}

TEST(generatecli_Refusals, AccountProxyTokenRenewedOnceAndNeverShown) {
  Env e;
  Platform p;
  // The account's proxy is the same fake that plays Gemini, so KeysSeen records which token each
  // request carried.
  p.proxyURL = e.gemini.URL();
  // Both settings from Env have to go. Otherwise the program would have a direct key and address
  // and no reason to ask the account for a proxy token.
  e.box.SetEnv("GEMINI_API_KEY", "");
  e.box.SetEnv("GOOGLE_GEMINI_BASE_URL", "");
  e.box.SetEnv("VUX_TOKEN", kPAT);
  e.box.SetEnv("VUX_BASE_URL", p.server.URL());

  // Only token 1 is refused as stale. The command must ask the account again, receive token 2 and
  // repeat the request without the user noticing.
  e.gemini.RefuseKey(kProxyToken1, GeminiReply::TokenStale());
  e.gemini.Queue("", GeminiReply::Text("fresh answer"));
  BlackBoxResult r = e.Run({"media", "generate", "text", "--prompt", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fresh answer\n");
  EXPECT_EQ(p.issued.load(), 2);
  // The exact list shows the order and the number of attempts: one with the stale token and one
  // with the new one.
  EXPECT_EQ(e.gemini.KeysSeen(), (std::vector<std::string>{kProxyToken1, kProxyToken2}));

  // A proxy that keeps refusing: the session text, with neither token in it.
  p.issued = 0;
  // Token 1 is still refused from before, so now neither token works. The command must stop with
  // this message instead of renewing without end.
  e.gemini.RefuseKey(kProxyToken2, GeminiReply::Refusal(401, "AI_PROXY_TOKEN_INVALID"));
  EXPECT_EQ(e.Fails({"media", "generate", "audio", "--text", "t"}),
            "your AI credits session expired and could not be renewed: run the command again");
  // The default name for speech when --output is not given.
  EXPECT_FALSE(base::Exists(e.Path("generated_audio.wav")));
}

TEST(generatecli_Refusals, NoGeminiAccessFailsBeforeWork) {
  Env e;
  // With proxyURL and openaiKey unset, the account answers normally but has nothing to offer, so
  // the failure is about access and not about the connection.
  Platform p;
  e.box.SetEnv("GEMINI_API_KEY", "");
  e.box.SetEnv("VUX_TOKEN", kPAT);
  e.box.SetEnv("VUX_BASE_URL", p.server.URL());
  // The file exists and --yes is not given, so an overwrite error would appear if the flag checks
  // ran first. Getting the message about the key instead fixes the order.
  base::WriteFile(e.Path("taken.mp4"), "old", 0644);
  // No access: the video command stops at once, before its flag checks.
  EXPECT_EQ(e.Fails({"media", "generate", "video", "--prompt", "p", "--output", "taken.mp4"}),
            "Gemini API key not set — run 'vux keys set gemini <key>'");
  // The text command checks its flags first.
  EXPECT_EQ(e.Fails({"media", "generate", "text", "--prompt", "p", "--model", "x"}).rfind("unsupported model", 0), 0u);

  BlackBox noToken;
  noToken.SetEnv("VUX_DISABLE_KEYRING", "1");
  BlackBoxResult r = noToken.Run({"media", "generate", "music", "--prompt", "p"});
  // The same exit code and text as for an image without a login, so the music command shares that
  // behaviour.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Envelope(r)["error"], "no token configured");
}

}  // namespace
}  // namespace vux
