// vux media edit render with --upload-album / --new-upload-album: the
// rendered file goes into the album and the result names it.
#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

// A script over a real two-second clip, beside it.
std::string Script(Env& e) {
  media::VideoSpec s;
  s.seconds = 1;
  s.width = 160;
  s.height = 90;
  media::Video(e.work.path(), s, "src.mp4");
  std::string script = e.work.Join("edit.vuro");
  vux::base::WriteFile(script, "source \"src.mp4\"\ncut 0 1\n", 0644);
  return script;
}

// Real sizes: the render's result is an ordinary upload.
BlackBoxOptions RealSizes() {
  BlackBoxOptions o;
  o.env = {{"VUX_TEST_UPLOAD_LARGE_VIDEO_MIN", ""}, {"VUX_TEST_UPLOAD_MULTIPART_MIN", ""}};
  return o;
}

TEST(EditRenderUpload, UploadsTheResultIntoTheAlbum) {
  Env e;
  std::string script = Script(e);
  std::string out = e.work.Join("out.mp4");
  BlackBoxResult r = e.Run({"media", "edit", "render", script, "-o", out, "--upload-album", "trip"}, RealSizes());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value res = Parse(r.out);
  EXPECT_EQ(res.value("album", ""), "trip");
  EXPECT_NE(r.err.find("[vux] uploading collage to album \"trip\"..."), std::string::npos) << r.err;
  auto uploads = e.p.Storage().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].albumId, "alb-1");
  EXPECT_TRUE(uploads[0].completed);
  EXPECT_EQ(uploads[0].request["fileName"], "out.mp4");
  EXPECT_EQ(e.p.Storage().Object(uploads[0].filePath)->sha256, Sha(out));

  // A new album by name, created once and named in the result as trimmed.
  r = e.Run({"media", "edit", "render", script, "-o", out, "--new-upload-album", " Renders "}, RealSizes());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out).value("album", ""), "Renders");
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/albums/").size(), 1u);

  // Without upload flags there is no album key.
  r = e.Run({"media", "edit", "render", script, "-o", out}, RealSizes());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Parse(r.out).contains("album"));
}

TEST(EditRenderUpload, FlagConflictsAndFailedUploads) {
  Env e;
  std::string script = Script(e);
  std::string out = e.work.Join("out.mp4");
  BlackBoxResult r =
      e.Run({"media", "edit", "render", script, "-o", out, "--upload-album", "a", "--new-upload-album", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "--upload-album and --new-upload-album are mutually exclusive");
  EXPECT_FALSE(vux::base::Exists(out));

  // The render stands when its upload fails.
  e.p.FailNext("POST", "/api/images/generate-upload-url",
               Reply::JSON(403, R"({"error":"Forbidden","code":"storage_quota_exceeded"})"));
  r = e.Run({"media", "edit", "render", script, "-o", out, "--upload-album", "Trip"}, RealSizes());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Envelope(r).value("error", ""), "rendered " + out + " but upload failed: " + out +
                                                ": generate-upload-url: HTTP 403 Forbidden");
  EXPECT_TRUE(vux::base::Exists(out));
}

}  // namespace
}  // namespace uploadcli
