// The upload to the Gemini file store and the wait until it is usable, and
// the list of supported text models, against the fake Gemini.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "geminiclient/geminiclient.h"
#include "highlight/gemini.h"
#include "support/fake_gemini.h"

namespace {

namespace gc = vux::geminiclient;
namespace hl = vux::highlight;
using vux::testsupport::FakeGemini;
using vux::testsupport::GeminiReply;

// Overrides the two global upload wait settings for one scope. The member initialisers copy the
// old values before the constructor body overwrites them, and the destructor puts them back, so a
// test cannot leak its timing into the next one.
struct FastPolls {
  std::chrono::milliseconds poll = hl::UploadPollInterval, limit = hl::UploadWaitLimit;
  FastPolls(std::chrono::milliseconds p, std::chrono::milliseconds l) {
    hl::UploadPollInterval = p;
    hl::UploadWaitLimit = l;
  }
  ~FastPolls() {
    hl::UploadPollInterval = poll;
    hl::UploadWaitLimit = limit;
  }
};

// One upload set-up per instance, with its own fake server. Member order matters: path is built
// from dir and client from g.URL(), so both must be declared after the member they read.
struct Upload {
  FakeGemini g;
  vux::base::TempDir dir;
  std::string path = dir.Join("talk.m4a");
  gc::Client client{"upload-key", g.URL()};
  std::vector<std::string> progress;
  Upload() { vux::base::WriteFile(path, "AUDIO-BYTES", 0600); }
  gc::File Run(const vux::Context& ctx = vux::Context::Background()) {
    return hl::UploadToGeminiAndWait(ctx, client, path, "audio/mp4",
                                     [this](const std::string& s) { progress.push_back(s); });
  }
  // Turns a throw from Run into its text. An empty string means the upload returned normally, so
  // comparing with an exact message also proves that it failed.
  std::string ErrorOf(const vux::Context& ctx = vux::Context::Background()) {
    try {
      Run(ctx);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST(highlight_GeminiUpload, ActiveAtOnceNeedsNoStateQuery) {
  Upload u;
  gc::File f = u.Run();
  EXPECT_EQ(f.State, "ACTIVE");
  EXPECT_EQ(f.DisplayName, "talk.m4a");
  EXPECT_EQ(f.MIMEType, "audio/mp4");
  EXPECT_EQ(u.g.FileBytes(f.Name), "AUDIO-BYTES");
  EXPECT_EQ(u.progress, std::vector<std::string>{"[vux] uploading media to Gemini..."});
  // The upload reply already says ACTIVE, so the file's own path must never have been requested.
  EXPECT_EQ(u.g.Server().Count("/v1beta/" + f.Name), 0u);
}

TEST(highlight_GeminiUpload, WaitsWhileProcessing) {
  FastPolls fast(std::chrono::milliseconds(5), std::chrono::seconds(30));
  Upload u;
  u.g.SetFileProcessing(3);
  gc::File f = u.Run();
  EXPECT_EQ(f.State, "ACTIVE");
  // The count matches the 3 given to SetFileProcessing: the wait stops querying as soon as the
  // file turns ACTIVE.
  EXPECT_EQ(u.g.Server().Count("/v1beta/" + f.Name), 3u);
  EXPECT_TRUE(u.g.DeletedFiles().empty());
}

TEST(highlight_GeminiUpload, FailuresDeleteTheUploadedFile) {
  // With 5 ms polls, a 200 ms limit allows about 40 queries, far below the 1000000 of the second
  // block, so there the limit has to end the wait.
  FastPolls fast(std::chrono::milliseconds(5), std::chrono::milliseconds(200));
  {
    Upload u;
    u.g.SetFileProcessing(1, "FAILED");
    EXPECT_EQ(u.ErrorOf(), "Gemini could not process the uploaded media");
    EXPECT_TRUE(u.g.LiveUploads().empty());
  }
  {
    Upload u;
    u.g.SetFileProcessing(1000000);
    EXPECT_EQ(u.ErrorOf(), "timed out waiting for Gemini to process the uploaded media");
    EXPECT_TRUE(u.g.LiveUploads().empty());
  }
  {
    Upload u;
    u.g.FailUploads(GeminiReply::RateLimited());
    EXPECT_EQ(u.ErrorOf(), "uploading to Gemini: Error 429, Message: Resource has been exhausted (e.g. check quota)., "
                           "Status: RESOURCE_EXHAUSTED");
    // The upload itself was refused here, so no file was ever stored, unlike the two blocks above
    // where one was stored and then removed.
    EXPECT_TRUE(u.g.UploadedFiles().empty());
  }
}

TEST(highlight_GeminiUpload, CancelledWaitStillDeletes) {
  // The 30-second poll is much longer than the delay before Cancel, so the test ends quickly only
  // if cancelling interrupts the pause between queries.
  FastPolls slow(std::chrono::seconds(30), std::chrono::minutes(10));
  Upload u;
  u.g.SetFileProcessing(1000000);
  vux::Context ctx = vux::Context::Background().WithCancel();
  std::thread t([&] {
    // Waits for two requests on the upload path and then a little longer, so that the cancel lands
    // in the wait for processing and not in the transfer.
    u.g.Server().WaitFor("/upload/v1beta/files", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  EXPECT_EQ(u.ErrorOf(ctx), "context canceled");
  t.join();
  // The delete has to reach the server even though ctx is already cancelled by then.
  EXPECT_EQ(u.g.DeletedFiles().size(), 1u);
  EXPECT_TRUE(u.g.LiveUploads().empty());
}

TEST(highlight_TextModels, ExactNamesOnly) {
  EXPECT_EQ(hl::TextModels().front(), "gemini-3-flash-preview");
  EXPECT_TRUE(hl::IsTextModel("gemini-3.1-pro-preview"));
  // Neither letter case nor surrounding space is normalised before the comparison.
  EXPECT_FALSE(hl::IsTextModel("Gemini-3-flash-preview"));
  EXPECT_FALSE(hl::IsTextModel(" gemini-3-flash-preview"));
  EXPECT_EQ(hl::TextModelList(),
            "gemini-3-flash-preview, gemini-3.7-flash, gemini-3.8-flash, gemini-3.5-flash-lite, "
            "gemini-3.1-flash-lite, gemini-3.1-pro-preview");
}

}  // namespace
