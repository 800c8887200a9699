// The Instagram endpoints: page queries, reply routing, and the checks of the
// verified attachment download.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "client/scripted.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"

namespace vux::client {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// The ids in this route must match the "m1" and "a1" that the fixture's Download passes, or the
// scripted reply would not be found.
const char* kDownload = "/api/instagram/messaging/messages/m1/attachments/a1/download";

class messaging : public ScriptedPlatform {
 protected:
  // Downloads kDownload; the error text, or "" with *out filled.
  std::string Download(InstagramAttachmentDownload* out = nullptr, std::string* bytes = nullptr) {
    // Gathers the bytes as the callback receives them, so that they can be looked at even when the
    // call throws later.
    std::string got;
    try {
      InstagramAttachmentDownload d =
          c_.DownloadInstagramAttachment(ctx_, "m1", "a1", [&](std::string_view s) { got.append(s); });
      if (out) *out = d;
    } catch (const std::exception& e) {
      // On failure the bytes received so far are still handed out, but *out is left untouched.
      if (bytes) *bytes = got;
      return e.what();
    }
    if (bytes) *bytes = got;
    return "";
  }
};

TEST_F(messaging, PageQueriesAndPaths) {
  // The reply has to be a JSON object, because these calls fail on other shapes.
  srv_.OnPrefix("", "/api/instagram/", Reply::JSON(200, R"({"success":true})"));
  c_.InstagramConversations(ctx_, 20, "abc");
  EXPECT_EQ(srv_.Last().target, "/api/instagram/messaging/conversations?after=abc&limit=20");
  // An empty cursor leaves the after key out.
  c_.InstagramConversations(ctx_, 20, "");
  EXPECT_EQ(srv_.Last().target, "/api/instagram/messaging/conversations?limit=20");
  c_.InstagramConversations(ctx_, 5, "a b&c");
  EXPECT_EQ(srv_.Last().target, "/api/instagram/messaging/conversations?after=a+b%26c&limit=5");
  // A limit of 0 is sent as given and not treated as unset. The slash in the thread id is escaped
  // to keep it in one segment.
  c_.InstagramMessages(ctx_, "t/1", 0);
  EXPECT_EQ(srv_.Last().target, "/api/instagram/messaging/conversations/t%2F1/messages?limit=0");

  // The last argument picks the route: false asks for a preview, true sends the reply. The request
  // id appears in the body only when it is not empty.
  c_.InstagramReply(ctx_, {"mid", "hi", ""}, false);
  EXPECT_EQ(srv_.Last().path, "/api/instagram/messaging/replies/preview");
  EXPECT_EQ(srv_.Last().body, R"({"reply_to_message_id":"mid","text":"hi"})");
  c_.InstagramReply(ctx_, {"mid", "hi", "req-12345"}, true);
  EXPECT_EQ(srv_.Last().path, "/api/instagram/messaging/replies");
  EXPECT_EQ(srv_.Last().body, R"({"reply_to_message_id":"mid","text":"hi","request_id":"req-12345"})");

  // A missing context is sent as an explicit null, so the key is always present in this body.
  c_.InstagramDraft(ctx_, {"ch", "be nice", std::nullopt});
  EXPECT_EQ(srv_.Last().body, R"({"character_id":"ch","instructions":"be nice","context":null})");
  c_.InstagramReceipt(ctx_, "r 1");
  EXPECT_EQ(srv_.Last().target, "/api/instagram/messaging/replies/r%201");
}

TEST_F(messaging, RepliesThatAreNoObjectFail) {
  // Status 200 is not enough: an array where an object is expected is an error as well.
  srv_.On("GET", "/api/instagram/messaging/status", Reply::JSON(200, "[1]"));
  EXPECT_THROW(c_.InstagramStatus(ctx_), Error);
  srv_.On("GET", "/api/instagram/messaging/status", Reply::JSON(403, R"({"error":"no messaging permission"})"));
  try {
    c_.InstagramStatus(ctx_);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_EQ(e.Status, 403);
    // A 403 maps to exit code 2.
    EXPECT_EQ(e.ExitCode(), 2);
  }
}

TEST_F(messaging, AttachmentChecks) {
  // The text is the eight-byte PNG signature followed by "pixels", 14 bytes in all.
  const std::string png = "\x89PNG\r\n\x1a\npixels";
  const std::string sum = testsupport::SHA256Hex(png);
  auto reply = [&](int status, std::string body, std::string type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r.Header("Content-Type", std::move(type));
  };
  std::string upper = sum;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The content type is compared without its parameters and regardless of case, but the digest
  // must match in lower case exactly. Status 206 fails even with a good type and digest, since a
  // partial body is not the whole attachment.
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"accepted, type normalised", reply(200, png, "Image/PNG; charset=binary").Header("X-Content-SHA256", sum), ""},
      {"upper-case digest", reply(200, png, "image/png").Header("X-Content-SHA256", upper), "attachment_integrity_failed"},
      {"missing digest", reply(200, png, "image/png"), "attachment_integrity_failed"},
      {"wrong digest", reply(200, png, "image/png").Header("X-Content-SHA256", std::string(64, 'a')),
       "attachment_integrity_failed"},
      {"image/jpg", reply(200, png, "image/jpg").Header("X-Content-SHA256", sum), "unsupported_attachment_type"},
      {"octet-stream", reply(200, png, "application/octet-stream").Header("X-Content-SHA256", sum),
       "unsupported_attachment_type"},
      {"204", Reply::Status(204), "HTTP 204 No Content"},
      {"206", reply(206, png, "image/png").Header("X-Content-SHA256", sum), "HTTP 206 Partial Content"},
      {"404", Reply::JSON(404, R"({"error":"attachment expired"})"), "HTTP 404 attachment expired"},
  };
  for (auto& tc : cases) {
    srv_.On("GET", kDownload, tc.reply);
    InstagramAttachmentDownload d;
    EXPECT_EQ(Download(&d), tc.error) << tc.name;
    // The result is filled in only on success, so its fields are checked for the accepted row
    // alone.
    if (tc.error.empty()) {
      EXPECT_EQ(d.Bytes, static_cast<int64_t>(png.size()));
      EXPECT_EQ(d.ContentType, "image/png");
      EXPECT_EQ(d.SHA256, sum);
    }
  }
}

// Lengths that only the real server layer can send: declared sizes at and
// past the limit, bodies shorter than announced, empty and chunked bodies.
TEST(messagingPlatform, AttachmentLengths) {
  testsupport::FakePlatform p;
  Client c(p.URL(), testsupport::FakePlatform::kPAT);
  // Serves the attachment, downloads it and returns the error text, or "" on success. The cases
  // share the ids "m" and "a", so the attachment added last must be the one served.
  auto run = [&](testsupport::FakeAttachment a, int64_t* written) {
    a.messageId = "m";
    a.attachmentId = "a";
    p.AddAttachment(a);
    std::string err;
    int64_t n = 0;
    try {
      c.DownloadInstagramAttachment(Context::Background(), "m", "a", [&](std::string_view s) {
        n += static_cast<int64_t>(s.size());
      });
    } catch (const std::exception& e) {
      err = e.what();
    }
    // The count is handed out after failures too, which lets the cases below check how much was
    // read before the refusal.
    if (written) *written = n;
    return err;
  };
  testsupport::FakeAttachment a;
  // One byte more than 100 MiB, that is 100 × 1048576 + 1. The declared length alone is enough to
  // refuse it.
  a.generatedSize = 104857601;
  int64_t n = -1;
  EXPECT_EQ(run(a, &n), "attachment_too_large");
  EXPECT_EQ(n, 0) << "refused before reading";

  a = {};
  a.bytes = "";
  // A chunked body announces no length, so that it is empty shows only at its end.
  a.chunked = true;
  EXPECT_EQ(run(a, nullptr), "attachment_integrity_failed") << "empty body";

  a = {};
  a.bytes = "0123456789";
  a.contentLength = 12;
  // Twelve bytes are announced and ten sent. Only the failure is checked here, not its wording.
  EXPECT_NE(run(a, nullptr), "") << "a body shorter than announced";

  a = {};
  a.generatedSize = 104857600;
  a.sha256 = "";
  EXPECT_EQ(run(a, &n), "attachment_integrity_failed") << "exactly 100 MiB passes the size step, fails the digest";
  // The callback has received the full 100 MiB by the time the digest fails. Bytes it gets are
  // therefore provisional until the call returns.
  EXPECT_EQ(n, 104857600);

  a = {};
  a.generatedSize = 104857600 + 4096;
  // Without a declared length the limit can act only while reading. Of the 104861696 bytes the
  // callback gets 104857601, and the error is the integrity one, not attachment_too_large.
  a.chunked = true;
  EXPECT_EQ(run(a, &n), "attachment_integrity_failed");
  EXPECT_EQ(n, 104857601) << "reading stops one byte past the limit";
}

}  // namespace
}  // namespace vux::client
