// Content types, failure recording with platform codes and advice, and the
// result table.
#include "upload/helpers.h"

namespace uploadtest {
namespace {

// The extension is what follows the last dot of the last path element, whatever its case. So
// archive.tar.gz is judged by gz alone, dir.mp4/file has none because the dot belongs to the
// directory, and .mp3 counts although nothing stands before its dot. A name with no known
// extension falls back to application/octet-stream.
TEST(ContentTypeFor, ByTheLastExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"PHOTO.JPG", "image/jpeg"},           {"photo.Jpeg", "image/jpeg"},
      {"a.png", "image/png"},                {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},              {"clip.HEIF", "image/heic"},
      {"x.heic", "image/heic"},              {"x.hif", "image/heic"},
      {"v.mp4", "video/mp4"},                {"v.m4v", "video/mp4"},
      {"v.MOV", "video/quicktime"},          {"v.mkv", "video/x-matroska"},
      {"v.webm", "video/webm"},              {".mp3", "audio/mpeg"},
      {"s.m4a", "audio/mp4"},                {"s.wav", "audio/wav"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"dir.mp4/file", "application/octet-stream"},
      {"/some/dir/clip.mp4", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(up::ContentTypeFor(c.name), c.want) << c.name;
}

// Wraps a platform refusal in an exception_ptr, the form recordError takes. The last two arguments
// stay empty, since the cases vary only status, message and code.
std::exception_ptr Refusal(int status, const std::string& message, const std::string& code) {
  return std::make_exception_ptr(vux::client::APIError(status, message, code, "", ""));
}

TEST(RecordError, CodesAndAdvice) {
  const std::string quota = "storage limit reached. Upgrade at " + vux::output::WebSubscriptionURL;
  // The cases with an empty code mark out which messages may replace it: a capital letter, a
  // space, a dot or a hyphen rules a message out, and so does a length of 65, while 64 letters
  // still pass. The network advice is expected for a failed put of a part but not for signing or
  // reading one, and the quota code brings its own advice even on a put.
  struct Case {
    std::string step;
    std::exception_ptr err;
    std::string code, hint;
  } cases[] = {
      {"upload-complete", Refusal(403, "Forbidden", "storage_quota_exceeded"), "storage_quota_exceeded", quota},
      // A message that looks like a machine code stands in for a missing code.
      {"upload-complete", Refusal(403, "storage_quota_exceeded", ""), "storage_quota_exceeded", quota},
      {"generate-upload-url", Refusal(400, "Bad_request", ""), "", ""},
      {"generate-upload-url", Refusal(400, "no album", ""), "", ""},
      {"generate-upload-url", Refusal(400, "v1.2", ""), "", ""},
      {"generate-upload-url", Refusal(400, "album-missing", ""), "", ""},
      {"generate-upload-url", Refusal(400, std::string(65, 'a'), ""), "", ""},
      {"generate-upload-url", Refusal(400, std::string(64, 'a'), ""), std::string(64, 'a'), ""},
      {"put part 2/5", std::make_exception_ptr(vux::Error("reset")), "", up::kNetworkPartHint},
      {"put part 2/5", Refusal(403, "storage_quota_exceeded", ""), "storage_quota_exceeded", quota},
      {"sign part 2/5", std::make_exception_ptr(vux::Error("reset")), "", ""},
      {"read part 2/5", std::make_exception_ptr(vux::Error("EOF")), "", ""},
  };
  for (const auto& c : cases) {
    up::Result r;
    r.Status = "error";
    // Set beforehand so that the cases with an empty hint show that recordError clears an old one
    // instead of leaving the field alone.
    r.Hint = "stale";
    up::recordError(r, c.step, c.err);
    EXPECT_EQ(r.Err, c.step + ": " + vux::ErrorText(c.err));
    EXPECT_EQ(r.Code, c.code) << c.step << " " << r.Err;
    EXPECT_EQ(r.Hint, c.hint) << c.step << " " << r.Err;
    EXPECT_EQ(r.Status, "error");
  }
  // A refusal wrapped by context keeps its code.
  up::Result r;
  // The refusal sits one level down here, so its code can be found only by searching the chain of
  // wrapped errors, not by looking at the outermost one.
  up::recordError(r, "multipart-create",
                  std::make_exception_ptr(vux::Wrap(Refusal(402, "x", "plan_required"), "create")));
  EXPECT_EQ(r.Code, "plan_required");
}

TEST(Results, TableAndJSON) {
  up::Results rs;
  // The fields are positional: file, media id, status, error text, two that stay empty here, and
  // the described flag last.
  rs.push_back(up::Result{"/in/a.jpg", "m-1", "ok", "", "", "", true});
  // A failure that already has a media id: the table leaves the id out, the JSON keeps it.
  rs.push_back(up::Result{"/in/long-name.mp4", "m-2", "error", "put: after 3 attempts: PUT failed: 403 Forbidden",
                          "", "", false});
  // A result that was not filled in. The table shows it as an error under the name ".", the base
  // name of an empty path, while the JSON keeps its status empty.
  rs.push_back(up::Result{});
  std::ostringstream out;
  rs.PrettyTable(out);
  // Columns are padded to their longest cell plus two spaces: long-name.mp4 has 13 characters, so
  // STATUS starts after 15. The media id column is padded even when no error follows, so rows may
  // end in spaces that must stay in the expected text.
  EXPECT_EQ(out.str(),
            "FILE           STATUS  MEDIAID  ERROR\n"
            "a.jpg          ok      m-1      \n"
            "long-name.mp4  error            put: after 3 attempts: PUT failed: 403 Forbidden\n"
            ".              error            \n"
            "\nFinished: 1/3 uploaded successfully\n");
  // File and status are written even when empty. The media id and the error are left out when
  // empty, and described when false.
  EXPECT_EQ(vux::json::Marshal(rs),
            R"([{"file":"/in/a.jpg","mediaId":"m-1","status":"ok","described":true},)"
            R"({"file":"/in/long-name.mp4","mediaId":"m-2","status":"error","error":"put: after 3 attempts: PUT failed: 403 Forbidden"},)"
            R"({"file":"","status":""}])");
}

}  // namespace
}  // namespace uploadtest
