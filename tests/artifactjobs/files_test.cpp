// Written files and generated speech and music, through the real service:
// the name rules, refusals, Gemini failures and objects read back byte for
// byte from the real object store.
#include <gtest/gtest.h>

#include <iostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/generate.h"
#include "base/files.h"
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

// A row with an empty err must succeed and one with a message must throw exactly that message. The
// check works both ways: a refusal row that returns normally fails on c.err being non-empty, and a
// success row that throws fails in the catch, where its empty err is compared with what().
TEST(FileNames, CoercionTable) {
  struct Case {
    std::string name, mime, wantName, wantMIME, err;
  };
  // 197 letters and ".md" make 200 bytes. The expected result keeps 117 letters and the extension,
  // 120 bytes in all, so a cut shortens the stem and leaves the extension whole.
  const std::string longMD = std::string(197, 'a') + ".md";
  std::string twoByte;
  // 130 two-byte characters give a stem of 260 bytes. With ".txt" taking four of the 120 bytes,
  // 116 remain, which is 58 whole characters, so the expected substr(0, 116) does not split one.
  for (int i = 0; i < 130; i++) twoByte += "\xc3\xa9";
  std::vector<Case> cases = {
      {"report.TXT", "", "report.TXT", "text/plain", ""},
      {"notes", "text/markdown", "notes.md", "text/markdown", ""},
      {"notes", "", "", "", "filename \"notes\" has no extension and mime_type \"\" is unknown"},
      {"notes", " Image/PNG ", "", "", "filename \"notes\" has no extension and mime_type \" Image/PNG \" is unknown"},
      {"../../etc/passwd", "text/plain", "passwd.txt", "text/plain", ""},
      {"../../etc/passwd", "", "", "", "filename \"../../etc/passwd\" has no extension and mime_type \"\" is unknown"},
      {"a/b/", "text/csv", "b.csv", "text/csv", ""},
      {"  \t\x01\x7f ", "text/plain", "", "", "filename is empty or invalid"},
      {"..", "text/plain", "", "", "filename is empty or invalid"},
      {"///", "text/plain", "", "", "filename is empty or invalid"},
      {"a\x00z\n.json", "", std::string("az.json"), "application/json", ""},
      {"a.csv", " Text/Plain ", "a.csv", "text/plain", ""},
      {"lut.CUBE", "", "lut.CUBE", "text/plain", ""},
      {"data.bin", "", "data.bin", "application/octet-stream", ""},
      {"x.csv", "application/x-custom", "x.csv", "application/x-custom", ""},
      {longMD, "", std::string(117, 'a') + ".md", "text/markdown", ""},
      {twoByte + ".txt", "", twoByte.substr(0, 116) + ".txt", "text/plain", ""},
      {std::string(130, 'b') + ".TXT", "", std::string(116, 'b') + ".txt", "text/plain", ""},
      // An invalid byte counts as U+FFFD (three bytes once written).
      {std::string(118, 'c') + "\xff" + ".md", "", std::string(117, 'c') + ".md", "text/markdown", ""},
  };
  // The literal in the table stops at its NUL when it becomes a std::string, so that row is given
  // its real nine-byte name here. The index counts rows from zero: a row added or removed above
  // this one must change it too.
  cases[10].name = std::string("a\0z\n.json", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      coercedName n = coerceFilename(c.name, c.mime);
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(n.Filename, c.wantName);
      EXPECT_EQ(n.MIMEType, c.wantMIME);
      EXPECT_LE(n.Filename.size(), 120u);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
  // The extension is looked up without regard to case, and an extension it does not cover gives an
  // empty string rather than an error or a general type.
  EXPECT_EQ(generatedMIME(".MP3"), "audio/mpeg");
  EXPECT_EQ(generatedMIME(".wav"), "audio/wav");
  EXPECT_EQ(generatedMIME(".mp4"), "video/mp4");
  EXPECT_EQ(generatedMIME(".ogg"), "");
}

// Passing the class itself as the template argument gives this suite its own static svc pointer.
// One process then serves all tests of the suite, so stored objects and log text from earlier
// tests are still there in later ones.
class Service : public SharedService<Service> {};

// An empty mime leaves mime_type out of the body altogether instead of sending an empty string.
// The result is a plain Value, so a test can drop or replace fields before posting it.
Value fileRequest(const std::string& name, const std::string& content, const std::string& mime = "") {
  Value v = {{"user_id", "user_1"}, {"session_id", "sess-1"}, {"filename", name}, {"content", content}};
  if (!mime.empty()) v["mime_type"] = mime;
  return v;
}

// Sends one body at the size limit and follows it through the reply, the stored object, its
// content type and the log. The name with parent folders must come back as its last element, with
// the extension taken from the MIME type.
TEST_F(Service, WriteFileStoresTheContentUnderItsCoercedName) {
  // Exactly the size limit: every ASCII byte and some multi-byte text.
  std::string content;
  // The 128 ASCII values include NUL and the control characters, which JSON has to escape. The
  // nine bytes after them are one two-byte, one three-byte and one four-byte character, so the
  // later byte comparison covers each UTF-8 length above one.
  for (int i = 0; i < 128; i++) content.push_back(static_cast<char>(i));
  content += "\xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xb5";
  // The padding fills what is left after 128 + 9 = 137 bytes. The limit applies to the decoded
  // content, since the escaped JSON text of the same content is longer than kMaxWriteFileBytes and
  // is still accepted.
  content.resize(kMaxWriteFileBytes, 'x');
  net::Response r = svc->Post("/write-file", fileRequest("../../etc/passwd", content, "text/plain"));
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = json::Parse(r.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so this fixes the order in which the reply's fields are
  // written as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "media_url", "storage_path", "filename", "mime_type",
                                            "size_bytes"}));
  EXPECT_EQ(v["filename"], "passwd.txt");
  EXPECT_EQ(v["mime_type"], "text/plain");
  EXPECT_EQ(v["size_bytes"], kMaxWriteFileBytes);
  const std::string key = v["storage_path"];
  EXPECT_TRUE(RE2::FullMatch(key, "user_1/playground/sess-1/[0-9a-f]{32}_passwd\\.txt")) << key;
  // The media URL is the key with its "user_1/playground/" start removed and the user put back
  // behind the route, so user_1/playground/sess-1/X becomes /api/playground/media/user_1/sess-1/X.
  EXPECT_EQ(v["media_url"], "/api/playground/media/user_1/" + key.substr(std::string("user_1/playground/").size()));
  EXPECT_EQ(svc->Object(key), content);
  EXPECT_EQ(svc->Store().contentType("/media-bucket/" + key), "text/plain");
  // The service is another process and its log may lag behind the reply, so the line is waited
  // for. The byte count is written out here and in the refusal table, so a new limit has to be
  // changed in both places.
  EXPECT_TRUE(svc->WaitLog(R"(\[write-file\] stored user_1/playground/sess-1/[0-9a-f]{32}_passwd\.txt \(5242880 bytes\))"));
}

// Control characters, NUL among them, are taken out of a name; the name is
// never cut short at a NUL.
TEST_F(Service, WriteFileNameWithANulIsNotCutShort) {
  // The explicit length of 14 carries the NUL and the eight characters after it into the string.
  // Built from the literal alone it would be just "report", which has no extension and would be
  // refused.
  net::Response r = svc->Post("/write-file", fileRequest(std::string("report\0.exe.md", 14), "# hi"));
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = json::Parse(r.body);
  EXPECT_EQ(v["filename"], "report.exe.md");
  EXPECT_EQ(v["mime_type"], "text/markdown");
  EXPECT_EQ(svc->Object(v["storage_path"]), "# hi");
}

// Each row is answered with 400 and one message. The row with both a blank content and a bad name
// fixes the order of the two checks, so swapping them in the service changes an answer that
// callers see.
TEST_F(Service, WriteFileRefusals) {
  struct Case {
    Value body;
    std::string err;
  };
  Value noUser = fileRequest("a.txt", "x");
  noUser.erase("user_id");
  Value badSession = fileRequest("a.txt", "x");
  badSession["session_id"] = "../s";
  std::vector<Case> cases = {
      {Value::array(), "invalid JSON body"},
      {{{"user_id", 5}}, "invalid JSON body"},
      {noUser, "user_id and session_id are required"},
      {badSession, "session_id contains invalid characters"},
      {fileRequest("a.txt", " \n\t "), "content is empty"},
      // Blank content is refused before a bad name.
      {fileRequest("..", "  "), "content is empty"},
      {fileRequest("a.txt", std::string(kMaxWriteFileBytes + 1, 'x')), "content exceeds 5242880 bytes"},
      {fileRequest("\x01\x02", "x"), "filename is empty or invalid"},
      {fileRequest("notes", "x"), "filename \"notes\" has no extension and mime_type \"\" is unknown"},
  };
  for (const Case& c : cases) {
    net::Response r = svc->Post("/write-file", c.body);
    EXPECT_EQ(r.status, 400) << c.err;
    // The whole body is compared, so a refusal may carry success and error and no further field.
    EXPECT_EQ(json::Parse(r.body), (Value{{"success", false}, {"error", c.err}})) << r.body;
  }
}

// Gemini fakes for the generation routes; the key must never come back.
constexpr const char* kFilesKey = "gem-secret-key-123";

// The fields in extra are laid over the base request, so a case can blank the key or replace the
// base URL by naming that field again. The base URL points at the fake given, which lets every
// test have its own queue of replies.
Value genRequest(const FakeGemini& g, const Value& extra) {
  return SharedService<Service>::with(
      {{"user_id", "user_1"}, {"session_id", "sess-1"}, {"gemini_api_key", kFilesKey}, {"gemini_base_url", g.URL()}},
      extra);
}

// One stored speech file is checked first, then requests refused with 400, then upstream failures
// passed on as 502. All use the same fake, whose replies are queued just before the request meant
// to take them.
TEST_F(Service, SpeechIsStoredAsWav) {
  FakeGemini g;
  std::string pcm;
  // Each step adds one two-byte sample, with the length given because its second byte is NUL. The
  // 4800 samples make 9600 bytes, so the stored file must be 9644 bytes with its header.
  for (int i = 0; i < 4800; i++) pcm += std::string("\x10\x00", 2);
  g.Queue("", GeminiReply::Speech(pcm));
  net::Response r = svc->Post("/generate-audio", genRequest(g, {{"text", "hello there"}, {"voice", "Aoide"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = json::Parse(r.body);
  EXPECT_EQ(v["filename"], "speech.wav");
  EXPECT_EQ(v["mime_type"], "audio/wav");
  EXPECT_FALSE(v.contains("duration_sec"));
  std::string stored = svc->Object(v["storage_path"]);
  // A WAV header of 44 bytes goes in front and the samples follow unchanged. The size is asserted
  // before the substr calls because substr(44) throws on a shorter string.
  ASSERT_EQ(stored.size(), 44 + pcm.size());
  EXPECT_EQ(stored.substr(0, 4), "RIFF");
  EXPECT_EQ(stored.substr(44), pcm);
  ASSERT_EQ(g.GenerateBodies().size(), 1u);
  // The request asked for "Aoide" and the upstream call carries "Aoede", so the service maps the
  // voice name before it calls Gemini instead of passing the caller's spelling through.
  EXPECT_EQ(g.GenerateBodies()[0]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]
                                 ["voiceName"],
            "Aoede");

  struct Case {
    Value extra;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {{{"text", "  "}}, 400, "text is required"},
      {{{"text", "t"}, {"gemini_api_key", ""}}, 400, "gemini_api_key is required"},
      {{{"text", "t"}, {"gemini_base_url", "http://example.com"}},
       400,
       "gemini_base_url must be an absolute https:// URL (or http://localhost for development)"},
  };
  for (const Case& c : cases) {
    net::Response bad = svc->Post("/generate-audio", genRequest(g, c.extra));
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(json::Parse(bad.body)["error"], c.err);
  }
  // A refusal of the credits proxy: 502 with its reason, the key hidden.
  g.Queue("", GeminiReply::CreditsPaused());
  net::Response refused = svc->Post("/generate-audio", genRequest(g, {{"text", "t"}}));
  EXPECT_EQ(refused.status, 502);
  Value e = json::Parse(refused.body);
  EXPECT_EQ(e["reason"], "AI_CREDITS_PAUSED");
  // rfind with position 0 can match only at the start, so this is a prefix test: the reason given
  // upstream follows the fixed text and is left open.
  EXPECT_EQ(e["error"].get<std::string>().rfind("audio generation failed: Gemini API error: ", 0), 0u) << e;
  g.Queue("", GeminiReply::Error(500, "INTERNAL", "backend failed for {{key}}"));
  net::Response leaked = svc->Post("/generate-audio", genRequest(g, {{"text", "t"}}));
  EXPECT_EQ(leaked.status, 502);
  EXPECT_EQ(leaked.body.find(kFilesKey), std::string::npos) << leaked.body;
  // Finding the marker shows that the upstream message was passed on with the key replaced.
  // Without this line, a reply that dropped the message entirely would also pass the check above.
  EXPECT_NE(leaked.body.find("[redacted]"), std::string::npos) << leaked.body;
  EXPECT_EQ(svc->Log().find(kFilesKey), std::string::npos);
}

// Makes real media files in its own temporary folder and hands back their bytes, so what it
// returns stays usable after the object and its folder are gone.
class Photos {
 public:
  Photos() : dir_("vux-refs-*") {}
  std::string file(const std::string& name, int w = 64, int h = 36) {
    return base::ReadFile(testsupport::media::Image(dir_.path(), name, w, h));
  }
  std::string tone(double seconds, const std::string& name) {
    return base::ReadFile(testsupport::media::Tone(dir_.path(), seconds, 440, name));
  }

 private:
  base::TempDir dir_;
};

TEST_F(Service, MusicWithReferencePhotosIsMeasuredAndStored) {
  FakeGemini g;
  Photos p;
  const std::string mp3 = p.tone(1.5, "t.mp3");
  const std::string jpg = p.file("r.jpg"), png = p.file("r.png");
  svc->Serve("/refs/a", jpg);
  // The first photo has no extension in its URL and this one is declared as plain bytes. Neither
  // fact names the right type for its photo, so the types expected below have to come from the
  // content.
  svc->Serve("/refs/b.png", png, "application/octet-stream");
  g.Queue("lyria-3.5", GeminiReply::Music(mp3, "audio/mpeg"));
  net::Response r = svc->Post(
      "/generate-music", genRequest(g, {{"prompt", "calm piano"},
                                        {"model", "lyria-3.5"},
                                        {"image_urls", {svc->MediaURL("/refs/a"), svc->MediaURL("/refs/b.png")}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = json::Parse(r.body);
  EXPECT_EQ(v["filename"], "music.mp3");
  EXPECT_EQ(v["mime_type"], "audio/mpeg");
  // The tolerance allows for MP3 framing and encoder padding, which make a decoded track differ
  // slightly from the 1.5 seconds asked for.
  EXPECT_NEAR(v["duration_sec"].get<double>(), 1.5, 0.1);
  EXPECT_EQ(svc->Object(v["storage_path"]), mp3);
  // The photos went inline after the prompt, in order, typed by their bytes.
  auto bodies = g.GenerateBodies("lyria-3.5");
  ASSERT_EQ(bodies.size(), 1u);
  const Value& parts = bodies[0]["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["text"], "calm piano");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/png");

  // A track that cannot be probed is stored without a length; the default
  // model is used for an empty one.
  g.Queue("lyria-3-clip-preview", GeminiReply::Music("not audio at all", "audio/wav"));
  // No model is given, so the reply is queued under the default one. The bytes cannot be measured,
  // and the reply then leaves duration_sec out instead of reporting zero, while name and type
  // still follow the declared audio/wav.
  net::Response unmeasured = svc->Post("/generate-music", genRequest(g, {{"prompt", "p"}}));
  ASSERT_EQ(unmeasured.status, 200) << unmeasured.body;
  Value u = json::Parse(unmeasured.body);
  EXPECT_EQ(u["filename"], "music.wav");
  EXPECT_EQ(u["mime_type"], "audio/wav");
  EXPECT_FALSE(u.contains("duration_sec"));
  EXPECT_TRUE(svc->WaitLog(R"(\[generate-music\] duration unavailable: )"));
}

TEST_F(Service, MusicRefusals) {
  FakeGemini g;
  Photos p;
  // A photo of exactly 4 MiB, 4194304 bytes: the JPEG overwrites the first bytes and zeros fill
  // the rest, so the total stays the same. It is accepted in the last row, while the same bytes
  // with one more are refused.
  std::string exact(4 << 20, '\0');
  const std::string jpg = p.file("big.jpg");
  exact.replace(0, jpg.size(), jpg);
  svc->Serve("/refs/exact.jpg", exact);
  svc->Serve("/refs/over.jpg", exact + "x");
  svc->Serve("/refs/anim.gif", "GIF89a" + std::string(100, '\0'));
  // A standing reply for every model means a request that wrongly got past the checks would end in
  // 200 and fail its row, not be hidden behind a fake with nothing to answer.
  g.Default("", GeminiReply::Music(p.tone(0.5, "m.mp3")));
  const std::string u = svc->MediaURL("/refs/exact.jpg");
  struct Case {
    Value extra;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {{{"prompt", " "}}, 400, "prompt is required"},
      {{{"prompt", "p"}, {"gemini_api_key", ""}}, 400, "gemini_api_key is required"},
      {{{"prompt", "p"}, {"model", "Lyria-3.5"}}, 400, "unsupported music model"},
      {{{"prompt", "p"}, {"image_urls", {u, u, u, u}}}, 400, "music accepts at most three reference images"},
      {{{"prompt", "p"}, {"image_urls", {"ftp://127.0.0.1/a.jpg"}}}, 400, "music image_urls must be http(s) URLs"},
      {{{"prompt", "p"}, {"image_urls", {"http://user:pw@127.0.0.1/a.jpg"}}},
       400,
       "music image_urls must be http(s) URLs"},
      // A NUL does not end the URL early: refused, not fetched as cut.
      {{{"prompt", "p"}, {"image_urls", {u + std::string("\0/x.gif", 7)}}}, 400, "music image_urls must be http(s) URLs"},
      {{{"prompt", "p"}, {"image_urls", {svc->MediaURL("/refs/over.jpg")}}}, 502,
       "could not load music reference photos"},
      {{{"prompt", "p"}, {"image_urls", {svc->MediaURL("/refs/anim.gif")}}}, 502,
       "could not load music reference photos"},
      {{{"prompt", "p"}, {"image_urls", {svc->MediaURL("/refs/missing.jpg")}}}, 502,
       "could not load music reference photos"},
      {{{"prompt", "p"}, {"image_urls", {"https://not-allowed.example/a.jpg"}}}, 502,
       "could not load music reference photos"},
      {{{"prompt", "p"}, {"image_urls", {u}}}, 200, ""},
  };
  // Faults in the request itself give 400, and photos that cannot be loaded give 502 with one
  // message for every cause. Comparing the call count around the loop shows that the photo
  // failures, too, end before Gemini is called.
  const size_t before = g.GenerateBodies().size();
  for (const Case& c : cases) {
    net::Response r = svc->Post("/generate-music", genRequest(g, c.extra));
    EXPECT_EQ(r.status, c.status) << c.extra << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::Parse(r.body), (Value{{"success", false}, {"error", c.err}})) << r.body;
    }
  }
  // Only the accepted request reached Gemini.
  EXPECT_EQ(g.GenerateBodies().size(), before + 1);
  // The queued reply is used ahead of the standing one set above, so this otherwise valid request
  // fails upstream.
  g.Queue("", GeminiReply::CreditsExhausted(100, 0));
  net::Response refused = svc->Post("/generate-music", genRequest(g, {{"prompt", "p"}}));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(json::Parse(refused.body)["reason"], "AI_CREDITS_EXHAUSTED");
  EXPECT_EQ(json::Parse(refused.body)["error"].get<std::string>().rfind("music generation failed: ", 0), 0u);
}

// The object store reached below a path (a store mounted under /s3/store)
// and on the scheme's own port, where the HTTP client leaves the port out of
// the Host header: the front verifies the signature over the path and Host
// as they arrive, as the production store does, and every write lands.
TEST(ObjectStoreEndpoint, BelowAPathAndOnTheSchemesPort) {
  struct Case {
    std::string listen, prefix;
  };
  // The first row leaves the port to the fixture and puts the store below a path; the second has
  // no path and uses port 80. Each one builds its own service, since the shared one has its store
  // address fixed at start.
  for (const Case& c : std::vector<Case>{{"", "/s3/store"}, {"127.0.0.1:80", ""}}) {
    SCOPED_TRACE(c.listen + c.prefix);
    if (!c.listen.empty()) {
      // Port 80 needs the privilege to bind it.
      httpd::Server probe([](httpd::Request&, httpd::ResponseWriter&) {});
      try {
        probe.Listen(c.listen);
      } catch (const std::exception& e) {
        std::cerr << "skipping " << c.listen << ": " << e.what() << "\n";
        continue;
      }
    }
    testsupport::ArtifactService::Options o;
    o.storeListen = c.listen;
    o.storePrefix = c.prefix;
    testsupport::ArtifactService svc(o);
    net::Response r = svc.Post("/write-file", fileRequest("notes.md", "# stored"));
    EXPECT_EQ(r.status, 200) << r.body << "\n" << svc.Log();
    if (r.status != 200) continue;
    const std::string key = json::Parse(r.body)["storage_path"];
    EXPECT_EQ(svc.Object(key), "# stored");
    ASSERT_FALSE(svc.StoreFront().Requests().empty());
    const auto put = svc.StoreFront().Requests().back();
    // The key must follow the prefix and the bucket in the target as it arrived, which shows that
    // the prefix was kept in the signed request and not only in the configured URL.
    EXPECT_EQ(put.target.rfind(c.prefix + "/media-bucket/", 0), 0u) << put.target;
    EXPECT_EQ(put.headers.Get("Host"), "127.0.0.1" + (c.listen.empty() ? svc.StoreFront().url().substr(16) : ""));
  }
}

}  // namespace
}  // namespace vux::artifactsvc
