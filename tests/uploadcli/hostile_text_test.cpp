// A media id and an error text from the platform that carry terminal escape
// sequences and line breaks, and a local file name that does: the upload's
// progress lines and its table show them escaped, one line and one row per
// file, while the JSON result keeps them as they came.
#include "support/terminal_text.h"
#include "uploadcli/helpers.h"

namespace uploadcli {
namespace {

using vux::testsupport::ExpectNoRawControls;
using vux::testsupport::FakeParams;
using vux::testsupport::RecordedRequest;

const std::string kHostileID = "m-1\x1b]0;pwned\x07\xE2\x80\xA8";
const char kHostileError[] = R"({"error":"quota\u001b]52;c;ZXZpbA==\u0007\r\n[2/2] forged.bin ok\u0085"})";

// The single-upload handshake with a hostile media id for ok.bin and a
// hostile refusal for every other file.
void RouteHostileHandshake(Env& e) {
  e.p.Route("POST", "/api/images/generate-upload-url", [&e](const RecordedRequest& r, const FakeParams&) {
    Value body = vux::json::Parse(r.body);
    if (body.value("fileName", "") != "ok.bin") return Reply::JSON(400, kHostileError);
    Value v{{"uploadUrl", e.p.Storage().PresignedURL("u-1/h/ok.bin")},
            {"uploadId", "up-h"},
            {"mediaId", kHostileID},
            {"filePath", "u-1/h/ok.bin"}};
    return Reply::JSON(200, vux::json::Marshal(v));
  });
  e.p.Route("POST", "/api/images/upload-complete", [](const RecordedRequest&, const FakeParams&) {
    return Reply::JSON(200, vux::json::Marshal(Value{{"id", kHostileID}, {"fileName", "ok.bin"}}));
  });
}

TEST(MediaUpload, PlatformTextInProgressLinesAndTheTableIsEscaped) {
  Env e;
  RouteHostileHandshake(e);
  std::string ok = e.File("ok.bin", 10), bad = e.File("bad\x1b[2J.bin", 10, 2);

  BlackBoxResult r = e.Run({"media", "upload", ok, bad, "--album", "Trip", "--concurrency", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectNoRawControls(r.out, "stdout", true);
  ExpectNoRawControls(r.err, "stderr");
  EXPECT_NE(r.err.find("[1/2] ok.bin ok (mediaId=m-1\\x1b]0;pwned\\x07\\u2028)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[2/2] bad\\x1b[2J.bin ERROR: generate-upload-url: HTTP 400 quota\\x1b]52;c;ZXZpbA==\\x07\\r\\n[2/2] forged.bin "
                       "ok\\u0085\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nFinished: 1/2 uploaded successfully\n"), std::string::npos) << r.err;
  Value out = Parse(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value("mediaId", ""), kHostileID) << "JSON keeps the id as it came";

  r = e.Run({"media", "upload", ok, bad, "--album", "Trip", "--concurrency", "1", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectNoRawControls(r.out, "table");
  EXPECT_EQ(r.out,
            "FILE            STATUS  MEDIAID                    ERROR\n"
            "ok.bin          ok      m-1\\x1b]0;pwned\\x07\\u2028  \n"
            "bad\\x1b[2J.bin  error                              "
            "generate-upload-url: HTTP 400 quota\\x1b]52;c;ZXZpbA==\\x07\\r\\n[2/2] forged.bin ok\\u0085\n"
            "\n"
            "Finished: 1/2 uploaded successfully\n");
}

}  // namespace
}  // namespace uploadcli
