// The Instagram messaging endpoints: connection status, conversations,
// messages, drafts, replies and receipts, attachment listings and the
// verified attachment download.
#include "client/messaging.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/digest.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "client/client.h"

namespace vux::client {

namespace {

// Most calls here build a path under kBase, send it through one of the two instagramRequest
// helpers and hand back the JSON object that Do fills. The attachment download instead opens a
// stream, checks status and headers before the first byte reaches the writer, then hashes and
// counts each chunk as it passes it on. Size and digest are settled only after the last chunk, so
// what was written counts only once the call returns without throwing.
constexpr const char* kBase = "/api/instagram/messaging";


JSONObject instagramRequest(Client& c, const Context& ctx, std::string_view method, const std::string& suffix) {
  JSONObject out;
  c.Do(ctx, method, kBase + suffix, &out);
  return out;
}

// Overload for calls with a body; the records passed here take their JSON field names from
// VUX_JSON_RECORD in messaging.h.
template <class Body>
JSONObject instagramRequest(Client& c, const Context& ctx, std::string_view method, const std::string& suffix,
                            const Body& body) {
  JSONObject out;
  c.Do(ctx, method, kBase + suffix, body, &out);
  return out;
}

using base::SHA256Stream;

}  // namespace

// The result starts with "?" and is appended straight to a path: a page size of 20 with no cursor
// gives "?limit=20".
std::string instagramPage(int64_t pageSize, const std::string& cursor) {
  base::url::Values q;
  q.Set("limit", std::to_string(pageSize));
  if (!cursor.empty()) q.Set("after", cursor);
  return "?" + q.Encode();
}

std::string normaliseContentType(const std::string& contentType) {
  std::string_view v = contentType;
  // Cutting before trimming also drops blanks ahead of the ";": "Image/PNG ; q=1" ends as
  // "image/png".
  if (size_t semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  std::string out(base::TrimSpace(v));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The match is exact, so the type must already have gone through normaliseContentType; an empty
// type is refused.
bool instagramAttachmentTypeAllowed(const std::string& t) {
  static const char* const allowed[] = {"image/gif", "image/png",  "image/jpeg",     "image/webp",
                                        "video/mp4", "video/webm", "video/quicktime"};
  for (const char* a : allowed)
    if (t == a) return true;
  return false;
}

JSONObject Client::InstagramStatus(const Context& ctx) { return instagramRequest(*this, ctx, "GET", "/status"); }

JSONObject Client::InstagramConversations(const Context& ctx, int64_t pageSize, const std::string& cursor) {
  return instagramRequest(*this, ctx, "GET", "/conversations" + instagramPage(pageSize, cursor));
}

JSONObject Client::InstagramMessages(const Context& ctx, const std::string& conversationID, int64_t pageSize) {
  // The empty cursor leaves "after" out, so this asks for the first page only.
  return instagramRequest(*this, ctx, "GET",
                          "/conversations/" + escapeSegment(conversationID) + "/messages" + instagramPage(pageSize, ""));
}

JSONObject Client::InstagramDraft(const Context& ctx, const InstagramDraftInput& in) {
  return instagramRequest(*this, ctx, "POST", "/drafts", in);
}

JSONObject Client::InstagramReply(const Context& ctx, const InstagramReplyInput& in, bool send) {
  // Both paths get the same body; send alone decides between "/replies" and "/replies/preview".
  return instagramRequest(*this, ctx, "POST", send ? "/replies" : "/replies/preview", in);
}

JSONObject Client::InstagramReceipt(const Context& ctx, const std::string& requestID) {
  return instagramRequest(*this, ctx, "GET", "/replies/" + escapeSegment(requestID));
}

JSONObject Client::InstagramAttachments(const Context& ctx, const std::string& conversationID) {
  return instagramRequest(*this, ctx, "GET", "/conversations/" + escapeSegment(conversationID) + "/attachments");
}

InstagramAttachmentDownload Client::DownloadInstagramAttachment(const Context& ctx, const std::string& messageID,
                                                                const std::string& attachmentID,
                                                                const BodyWriter& writer) {
  auto s = StreamGet(ctx, fmt::format("{}/messages/{}/attachments/{}/download", kBase, escapeSegment(messageID),
                                      escapeSegment(attachmentID)));
  const net::Response& r = s->response();
  // Any status but 200 is an error, even another 2xx; its body goes to parseAPIError.
  if (r.status != 200) {
    std::string body = s->ReadAll(1 << 20);
    s->Close();
    throw parseAPIError(r.status, body);
  }
  // Stays empty without a Content-Length; the final check then skips the length comparison.
  std::optional<int64_t> declared;
  if (r.headers.Has("Content-Length")) {
    try {
      declared = base::ParseInt(base::TrimSpace(r.headers.Get("Content-Length")), 10, 64);
    } catch (const std::exception&) {
      throw Error("attachment_integrity_failed");
    }
    if (*declared < 0) throw Error("attachment_integrity_failed");
    if (*declared > kMaxInstagramAttachment) throw Error("attachment_too_large");
  }
  std::string type = normaliseContentType(r.headers.Get("Content-Type"));
  if (!instagramAttachmentTypeAllowed(type)) throw Error("unsupported_attachment_type");
  std::string wantDigest = r.headers.Get("X-Content-SHA256");

  SHA256Stream digest;
  std::string buf(64 << 10, '\0');
  // One byte over the maximum lets an overlong body show itself: after 104857600 bytes the loop
  // asks for one more, and if it comes, total exceeds the maximum and the check below fails.
  const int64_t limit = kMaxInstagramAttachment + 1;
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    size_t n = s->Read(buf.data(), want);
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    writer(chunk);
    digest.Update(chunk);
    total += static_cast<int64_t>(n);
  }
  s->Close();
  std::string got = digest.HexDigest();
  // An empty body fails too, and the digest is compared as text, so upper-case hex letters in the
  // header do not match.
  bool intact = total >= 1 && total <= kMaxInstagramAttachment && (!declared || *declared == total) &&
                wantDigest == got;
  if (!intact) throw Error("attachment_integrity_failed");
  return InstagramAttachmentDownload{total, type, got};
}

}  // namespace vux::client
