// The artifact upload: the three requests, the size cap, content types and
// every refusal.
#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "support/errors.h"
#include "workflowrunner/helpers.h"

namespace workflowrunner_test {
namespace {

using vux::testsupport::ErrorOf;

// Calls the upload code directly, with no process in between, so a refusal reaches the test as an
// error whose text ErrorOf returns. The configuration takes its address from p in the base, which
// is built before these members.
struct ArtifactEnv : Env {
  vux::base::TempDir dir{"vux-art-*"};
  wr::ArtifactConfig acfg{"run-1", p.URL(), FakeWorkflows::kRunToken};

  std::string File(const std::string& name, const std::string& data) {
    std::string path = dir.Join(name);
    vux::base::WriteFile(path, data, 0644);
    return path;
  }
  // A file of size bytes that takes no room on disk.
  std::string Sparse(const std::string& name, int64_t size) {
    std::string path = dir.Join(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Extending the empty file sets its length without writing data, so tests at the size cap need
    // neither the space nor the time of a real file.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  wr::ArtifactResult Put(const std::string& path, const std::string& label = "") {
    return wr::PutArtifact(vux::Context::Background(), acfg, path, label);
  }
};

TEST(Artifact, AsksForAnAddressStreamsTheFileAndCompletes) {
  ArtifactEnv e;
  std::string data = "week,views\n1,200\n";
  std::string path = e.File("report.csv", data);
  wr::ArtifactResult r = e.Put(path, "weekly <numbers>");
  EXPECT_EQ(r.ArtifactID, "art-1");
  EXPECT_EQ(r.FileName, "srv-report.csv") << "the name the server chose";
  EXPECT_EQ(r.SizeBytes, int64_t(data.size()));
  EXPECT_EQ(r.Label, "weekly <numbers>");

  auto ask = e.wf.ArtifactRequests("upload-url");
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].target, "/api/workflows/runs/run-1/artifacts/upload-url");
  // The body is compared as text, so the order of the fields is fixed too. The declared size is
  // 17: 11 bytes for the first line and 6 for the second, newlines included.
  EXPECT_EQ(ask[0].body,
            "{\"file_name\":\"report.csv\",\"content_type\":\"text/csv; charset=utf-8\",\"declared_bytes\":17,"
            "\"label\":\"weekly \\u003cnumbers\\u003e\"}");
  EXPECT_EQ(ask[0].Header("Content-Type"), "application/json");
  auto stored = e.wf.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].bytes, int64_t(data.size()));
  EXPECT_EQ(stored[0].sha256, vux::testsupport::SHA256Hex(data));
  EXPECT_EQ(stored[0].contentType, "text/csv; charset=utf-8");
  EXPECT_EQ(stored[0].contentLength, "17");
  EXPECT_EQ(stored[0].authorization, "") << "the presigned upload carries no token";
  auto done = e.wf.ArtifactRequests("complete");
  ASSERT_EQ(done.size(), 1u);
  // The key comes from the reply to the first request and ties the completion to the stored
  // object. The content type is sent again, here under the name mime_type.
  EXPECT_EQ(done[0].body,
            "{\"r2_key\":\"r2/obj-1\",\"label\":\"weekly \\u003cnumbers\\u003e\",\"mime_type\":\"text/csv; "
            "charset=utf-8\"}");
}

TEST(Artifact, WithoutALabelTheLabelIsSentEmptyAndLeftOutOfTheResult) {
  ArtifactEnv e;
  wr::ArtifactResult r = e.Put(e.File("report", "plain"));
  // The result drops an empty label altogether, whereas both requests below still send the field
  // with an empty value.
  EXPECT_EQ(vux::json::Marshal(r), R"({"artifact_id":"art-1","file_name":"srv-report","size_bytes":5})");
  Value ask = vux::json::Parse(e.wf.ArtifactRequests("upload-url").at(0).body);
  EXPECT_EQ(ask["label"], "");
  EXPECT_EQ(ask["content_type"], "application/octet-stream") << "no extension";
  EXPECT_EQ(vux::json::Parse(e.wf.ArtifactRequests("complete").at(0).body)["label"], "");
}

TEST(Artifact, ContentTypesByExtension) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"a.PNG", "image/png"},      {"notes.md", "text/markdown; charset=utf-8"},
      {"x.tar.gz", "application/gzip"}, {"clip.mp4", "video/mp4"},
      {"data.json", "application/json"}, {"archive.weird", "application/octet-stream"},
      {"report", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
  };
  // The cases show that case is ignored ("a.PNG"), that only the last extension counts ("x.tar.gz"
  // goes by "gz"), and that an unknown, missing or empty extension falls back to
  // application/octet-stream.
  for (const auto& tc : cases) EXPECT_EQ(wr::artifactContentType(tc.name), tc.type) << tc.name;
}

TEST(Artifact, TheFileIsCheckedBeforeAnyRequest) {
  ArtifactEnv e;
  std::string missing = e.dir.Join("missing.txt");
  EXPECT_EQ(ErrorOf([&] { e.Put(missing); }),
            "cannot read " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_EQ(ErrorOf([&] { e.Put(e.dir.path()); }), e.dir.path() + " is a directory — upload files individually");
  // 600 shifted by 20 bits is reported as 600 MB, so the messages count in units of 1048576 bytes.
  std::string big = e.Sparse("big.bin", int64_t(600) << 20);
  EXPECT_EQ(ErrorOf([&] { e.Put(big); }), big + " is 600 MB; artifacts are capped at 512 MB");
  // One byte too many is refused, though the message still says 512 MB because the size is shown
  // in whole units.
  std::string over = e.Sparse("over.bin", wr::kMaxArtifactBytes + 1);
  EXPECT_EQ(ErrorOf([&] { e.Put(over); }), over + " is 512 MB; artifacts are capped at 512 MB");
  // Has to come before the upload below, which does send this request.
  EXPECT_TRUE(e.wf.ArtifactRequests("upload-url").empty());

  // Exactly 512 MiB passes the check (the platform then refuses it here).
  e.wf.SetArtifactReply("upload-url", Reply::JSON(403, R"({"message":"the run is no longer active"})"));
  std::string edge = e.Sparse("edge.bin", wr::kMaxArtifactBytes);
  // The refusal arrives at the first request, so the 512 MiB themselves are never sent.
  EXPECT_EQ(ErrorOf([&] { e.Put(edge); }), "the run is no longer active");
  Value ask = vux::json::Parse(e.wf.ArtifactRequests("upload-url").at(0).body);
  EXPECT_EQ(ask["declared_bytes"], wr::kMaxArtifactBytes);
}

TEST(Artifact, RefusalsAndUnusableReplies) {
  // For an error status, a non-empty message is used as it stands, else a non-empty error with the
  // status added, else a general text with the status. A 200 reply must hold both url and r2_key;
  // lacking either gives the same error.
  struct Case {
    std::string step;
    Reply reply;
    std::string error;
  } cases[] = {
      {"upload-url", Reply::JSON(403, R"({"message":"run is not active","error":"forbidden"})"), "run is not active"},
      {"complete", Reply::JSON(409, R"({"error":"already completed"})"), "already completed (status 409)"},
      {"complete", Reply::Text(502, "<html>bad gateway</html>"), "request failed with status 502"},
      {"upload-url", Reply::JSON(401, R"({"message":"","error":""})"), "request failed with status 401"},
      {"upload-url", Reply::JSON(200, R"({"url":"","r2_key":"k"})"), "the server did not return an upload URL"},
      {"upload-url", Reply::JSON(200, R"({"url":"http://127.0.0.1:1/x"})"), "the server did not return an upload URL"},
      {"upload-url", Reply::Text(200, "not json"),
       "malformed upload-url response: invalid character 'o' in literal null (expecting 'u')"},
      {"complete", Reply::JSON(200, R"({"size_bytes":"many"})"),
       "malformed completion response: json: cannot unmarshal string into Go struct field ArtifactResult.size_bytes "
       "of type int64"},
      // The token is not carried to wherever a redirect points.
      {"upload-url", Reply::Status(307).Header("Location", "/elsewhere"), "request failed with status 307"},
  };
  for (const auto& tc : cases) {
    // The prepared reply stays in place for one step, so each case needs its own Env to leave the
    // other steps answering normally.
    ArtifactEnv e;
    e.wf.SetArtifactReply(tc.step, tc.reply);
    EXPECT_EQ(ErrorOf([&] { e.Put(e.File("a.txt", "hello")); }), tc.error) << tc.step;
  }

  ArtifactEnv bad;
  bad.acfg.Token = "wrong";
  EXPECT_EQ(ErrorOf([&] { bad.Put(bad.File("a.txt", "hello")); }), "invalid token (status 401)");
}

TEST(Artifact, StorageRefusalQuotesItsReply) {
  ArtifactEnv e;
  e.wf.SetStorageStatus(403);
  EXPECT_EQ(ErrorOf([&] { e.Put(e.File("a.txt", "hello")); }),
            "upload rejected with status 403: <Error>SignatureDoesNotMatch</Error>");
  // A refused upload ends the sequence: the platform must not be told that an object is complete
  // when storage did not take it.
  EXPECT_TRUE(e.wf.ArtifactRequests("complete").empty());

  ArtifactEnv gone;
  // The address points at a loopback port where normally nothing listens, so the connection itself
  // fails and there is no status to report.
  gone.wf.SetArtifactReply("upload-url", Reply::JSON(200, R"({"url":"http://127.0.0.1:1/x","r2_key":"k"})"));
  std::string err = ErrorOf([&] { gone.Put(gone.File("a.txt", "hello")); });
  // Compares only the start, since the rest of the text depends on how the connection failed.
  EXPECT_EQ(err.rfind("upload failed: Put", 0), 0u) << err;
}

}  // namespace
}  // namespace workflowrunner_test
