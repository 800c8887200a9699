// --describe: photos classified, videos and recordings summarised with the
// fake Gemini, the words sent with each upload's completion; a failed
// description never fails the file.
#include <unistd.h>

#include "support/fake_gemini.h"
#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

using vux::testsupport::FakeGemini;
using vux::testsupport::GeminiReply;

// One constant serves both the environment and the searches in the destructor, so a leak into the
// output can be found as plain text.
const char* kKey = "AIza-uploadcli-SECRET-1c2d";

// The base Env is built first, so box is ready when the constructor points the program at the fake
// Gemini. On the way out this destructor runs before the base one, while the recorded runs still
// exist, and Env then makes its own sweep of them.
struct DescribeEnv : Env {
  FakeGemini g;
  DescribeEnv() {
    box.SetEnv("GEMINI_API_KEY", kKey);
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", g.URL());
  }
  ~DescribeEnv() {
    for (const auto& r : runs) {
      EXPECT_EQ(r.err.find(kKey), std::string::npos);
      EXPECT_EQ(r.out.find(kKey), std::string::npos);
    }
  }
};

TEST(MediaUploadDescribe, PhotosVideosAndRecordings) {
  DescribeEnv e;
  std::string photo = media::Image(e.work.path(), "photo.png", 64, 36);
  media::VideoSpec talk;
  talk.seconds = 0.5;
  talk.width = 64;
  talk.height = 36;
  std::string talking = media::Video(e.work.path(), talk, "talk.mp4");
  talk.audio = false;
  std::string silent = media::Video(e.work.path(), talk, "silent.mp4");
  // The reply is wrapped in a Markdown code fence and its description is padded with spaces. The
  // completion checked below must show neither.
  e.g.Queue("gemini-3.1-flash-lite", GeminiReply::Text("```json\n{\"categories\":[\"Birds\",\"Nature\"],"
                                                        "\"isLowValue\":false,\"description\":\"  A heron on a "
                                                        "rock. \"}\n```"));
  // Both clips ask this model, so it gets a standing reply instead of a queued one.
  e.g.Default("gemini-3-flash-preview", GeminiReply::Text(" A short summary. "));

  // One worker keeps the requests in the order of the arguments, which the comparison of the two
  // summary types below depends on.
  BlackBoxResult r = e.Run({"media", "upload", photo, talking, silent, "--album", "Trip", "--describe",
                            "--concurrency", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& x : out) {
    EXPECT_EQ(x.value("status", ""), "ok") << x;
    EXPECT_TRUE(x.value("described", false)) << x;
  }
  auto p = e.UploadOf(out[0]);
  EXPECT_EQ(p->completion["aiDescription"], "A heron on a rock.");
  // The list of categories becomes one string, joined with a comma and a space.
  EXPECT_EQ(p->completion["categoryTags"], "Birds, Nature");
  EXPECT_EQ(e.UploadOf(out[1])->completion["aiDescription"], "A short summary.");
  EXPECT_EQ(e.UploadOf(out[2])->completion["aiDescription"], "A short summary.");
  EXPECT_NE(r.err.find("[photo.png] generating AI description..."), std::string::npos);
  EXPECT_NE(r.err.find("[vux] extracting audio..."), std::string::npos);

  // The photo went inline with the classification schema; the video with
  // sound as its audio track, the silent one as itself.
  auto bodies = e.g.GenerateBodies("gemini-3.1-flash-lite");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["contents"][0]["role"], "user");
  EXPECT_EQ(bodies[0]["contents"][0]["parts"][0]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(bodies[0]["generationConfig"]["maxOutputTokens"], 512);
  EXPECT_EQ(bodies[0]["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(bodies[0]["generationConfig"]["responseSchema"]["required"],
            vux::json::Parse(R"(["categories","isLowValue","description"])"));
  auto summaries = e.g.GenerateBodies("gemini-3-flash-preview");
  ASSERT_EQ(summaries.size(), 2u);
  std::vector<std::string> mimes;
  for (const auto& b : summaries) {
    // Unlike the classification request, the summary requests carry no role. They also refer to
    // their media through fileData, which is why two files were uploaded to Gemini, one for each
    // clip, and none for the inline photo.
    EXPECT_FALSE(b["contents"][0].contains("role"));
    mimes.push_back(b["contents"][0]["parts"][0]["fileData"]["mimeType"]);
  }
  EXPECT_EQ(mimes, (std::vector<std::string>{"audio/mp4", "video/mp4"}));
  // Every file sent to Gemini was deleted, and no temporary audio is left.
  EXPECT_EQ(e.g.UploadedFiles().size(), 2u);
  // This needs the count above it: an empty list of live uploads would also result if nothing had
  // been sent at all.
  EXPECT_TRUE(e.g.LiveUploads().empty());
  // Env points TMPDIR at this directory, so an extracted audio track left behind would show up
  // here.
  EXPECT_TRUE(DirNames(e.Tmp()).empty());
}

TEST(MediaUploadDescribe, PhotosOver15MiBGoThroughTheFilesAPI) {
  DescribeEnv e;
  // Sparse photos: the describer reads only their sizes and bytes.
  auto sized = [&](const std::string& name, int64_t size) {
    std::string p = fp::Join(e.work.path(), name);
    // The file has to exist before truncate can set its size. Growing it that way yields zero
    // bytes without writing 15 MiB.
    vux::base::WriteFile(p, "", 0644);
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  };
  // The limit is 15728640 bytes and is inclusive: a photo of exactly this size goes inline, one
  // byte more takes the Files API.
  const int64_t limit = 15 * 1024 * 1024;
  std::string inlined = sized("inline.jpg", limit);
  std::string sent = sized("sent.jpg", limit + 1);
  e.g.Queue("gemini-3.1-flash-lite",
            GeminiReply::Text(R"({"categories":["Nature"],"isLowValue":false,"description":"A field."})"));
  // Queued replies are used in order, and with one worker inline.jpg asks first. So the valid
  // reply belongs to inline.jpg and this one to sent.jpg.
  e.g.Queue("gemini-3.1-flash-lite", GeminiReply::Text("not json"));
  BlackBoxResult r = e.Run({"media", "upload", inlined, sent, "--album", "Trip", "--describe", "--concurrency", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].value("described", false)) << out[0];
  // An unreadable reply costs only the description; the upload stands.
  EXPECT_EQ(out[1].value("status", ""), "ok") << out[1];
  // A false flag is left out of the JSON, so the test looks for a missing key, not for the value
  // false.
  EXPECT_FALSE(out[1].contains("described"));
  EXPECT_NE(r.err.find("[sent.jpg] warning: AI description failed (parsing classification JSON: "), std::string::npos)
      << r.err;

  auto bodies = e.g.GenerateBodies("gemini-3.1-flash-lite");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0]["contents"][0]["parts"][0].contains("inlineData"));
  // The type still follows the name on this road, as the file holds nothing but zero bytes.
  EXPECT_EQ(bodies[1]["contents"][0]["parts"][0]["fileData"]["mimeType"], "image/jpeg");
  EXPECT_NE(r.err.find("[vux] uploading media to Gemini..."), std::string::npos);
  // The one upload to Gemini was deleted although its reply did not parse.
  EXPECT_EQ(e.g.UploadedFiles().size(), 1u);
  EXPECT_TRUE(e.g.LiveUploads().empty());
}

TEST(MediaUploadDescribe, AFailedDescriptionUploadsWithoutOne) {
  DescribeEnv e;
  std::string photo = media::Image(e.work.path(), "photo.png", 64, 36);
  // This reply parses, but its description is blank once trimmed. That counts as a failed
  // description, just as unreadable JSON does.
  e.g.Queue("gemini-3.1-flash-lite", GeminiReply::Text("{\"categories\":[],\"description\":\"   \"}"));
  BlackBoxResult r = e.Run({"media", "upload", photo, "--album", "Trip", "--describe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  EXPECT_EQ(out[0].value("status", ""), "ok");
  EXPECT_FALSE(out[0].contains("described"));
  EXPECT_NE(r.err.find("[photo.png] warning: AI description failed (Gemini returned an empty description) — "
                       "uploading without one"),
            std::string::npos)
      << r.err;
  // The completion must lack the key entirely, so that no empty description is sent in its place.
  EXPECT_FALSE(e.UploadOf(out[0])->completion.contains("aiDescription"));
}

TEST(MediaUploadDescribe, NoGeminiAccessStopsBeforeAnyUpload) {
  Env e;  // no key, and the platform has no AI access for this account
  std::string photo = media::Image(e.work.path(), "photo.png", 64, 36);
  BlackBoxResult r = e.Run({"media", "upload", photo, "--album", "Trip", "--describe"});
  // Missing access fails the whole command, whereas a failed description of one file leaves the
  // exit code at 0.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e.p.RequestsTo("POST", "/api/v2/").empty());
  // Not even the albums have been asked for, so access to Gemini is checked before the album name
  // is looked up.
  EXPECT_TRUE(e.p.RequestsTo("GET", "/api/albums/").empty());
}

}  // namespace
}  // namespace uploadcli
