// A fake of the platform's HTTP API for tests, on 127.0.0.1, built on
// FakeServer: the token exchange, the library (albums, sharing, media
// listings in the shapes the client decodes, paging with hasMore, edits,
// deletion, byte downloads, search, summaries), the Instagram messaging
// service, and the AI characters, server agents and Playground
// (support/fake_characters.h), with state held in memory and seeded by the
// test. Every request is recorded by the underlying FakeServer.
//
// Authentication is checked as the platform does: the exchange wants
// "Bearer <PAT>", every other call "Bearer <current access token>" (else 401).
//
// The upload handshakes and the object storage behind the presigned URLs
// are in Storage() (fake_storage.h).
//
// Extending it: Route() adds a handler for a method and a path pattern
// ("/api/uploads/{id}/parts") that runs ahead of the built-in routes, with
// the same token check; Server() gives the FakeServer itself for scripted
// routes (exact paths and longer prefixes win over the platform's "/api/"
// catch-all) and for OnRaw streaming handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_server.h"
#include "support/fake_storage.h"

namespace vux::testsupport {

// One library item.
struct FakeMedia {
  std::string id;
  std::string albumId;
  std::string fileName;
  std::string mediaType = "image";
  std::string bytes;                        // what the download route serves
  std::string contentType = "image/jpeg";   // its Content-Type
  int downloadStatus = 200;                 // e.g. 404: the download is refused
  int downloadDelayMs = 0;                  // wait before answering the download
  // When an object, listed exactly as given instead of the object built from
  // the fields above (for decoding cases).
  vux::json::Value listing;
};

// How GET /api/images/ wraps a page.
enum class FakeListShape {
  DataPagination,  // {"data": [...], "pagination": {"hasMore": b, "page": n}}
  ImagesHasMore,   // {"images": [...], "hasMore": b}
  BareArray,       // [...]
};

// One Instagram attachment served by the verified download route.
struct FakeAttachment {
  std::string messageId;
  std::string attachmentId;
  std::string bytes;
  // When >= 0, this many bytes are generated while sending (never held).
  int64_t generatedSize = -1;
  std::string contentType = "image/png";
  // X-Content-SHA256: the bytes' lower-case digest unless set; "" omits it.
  std::optional<std::string> sha256;
  // Content-Length: the real length unless set; chunked sends none.
  std::optional<int64_t> contentLength;
  bool chunked = false;
  int status = 200;
};

class FakeCharacters;

// Path parameters of a pattern ("{id}" → params["id"]), decoded.
using FakeParams = std::map<std::string, std::string>;
using FakeRouteHandler = std::function<Reply(const RecordedRequest&, const FakeParams&)>;

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  static constexpr const char* kPAT = "pat-fake-platform";

  std::string URL() const;
  FakeServer& Server();
  // AI characters, their connections, skills and tasks, server agents and
  // the Playground (support/fake_characters.h).
  FakeCharacters& Characters();
  // Points a black box at this platform: VUX_BASE_URL, VUX_TOKEN (the PAT)
  // and VUX_DISABLE_KEYRING=1.
  void UseWith(BlackBox& box) const;

  // The access token the exchange hands out now.
  std::string AccessToken() const;
  // Issues a new access token: requests with the old one get 401.
  void RotateAccessToken();
  size_t Exchanges() const;

  // Adds a handler ahead of the built-in routes.
  void Route(const std::string& method, const std::string& pattern, FakeRouteHandler h);

  // The next request to method + exact path gets this reply instead of its
  // route's (queued: one reply per request, in order).
  void FailNext(const std::string& method, const std::string& path, Reply r);
  // Drops the replies FailNext queued that no request has taken.
  void ClearFailNext();

  // The upload handshakes and the storage behind their presigned URLs.
  FakeStorage& Storage();

  // Requests whose method matches and whose decoded path starts with prefix
  // (the exchange included when it matches).
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& pathPrefix) const;

  // ---- albums
  // An owned album: an object with at least "id" and "name"; "isOwned" and
  // "mediaCount" are filled in when missing.
  void AddAlbum(vux::json::Value album);
  void AddSharedAlbum(vux::json::Value album);
  std::optional<vux::json::Value> Album(const std::string& id) const;
  // Addresses that have an account: sharing with them makes a direct share,
  // with anyone else a pending invitation.
  void AddKnownUser(const std::string& email);
  // The album's direct and pending shares as GET .../shares lists them.
  vux::json::Value Shares(const std::string& albumID) const;

  // ---- media
  void AddMedia(FakeMedia m);
  bool HasMedia(const std::string& id) const;
  size_t MediaCount() const;
  void SetListShape(FakeListShape s);
  // Items per page when the request names no limit (default 20).
  void SetPageSize(int n);
  // Every page of GET /api/images/ holds one new item and says more follow.
  void SetRunawayPaging(bool on);
  // DELETE /api/images/{id} answers 200 but the item stays listed.
  void SetIgnoreDeletes(bool on);
  void SetBatchDescribeReply(vux::json::Value reply);

  // ---- Instagram
  void SetInstagramStatus(vux::json::Value status);
  // Conversations are listed in the order added.
  void AddConversation(vux::json::Value conversation);
  void AddMessage(const std::string& conversationID, vux::json::Value message);
  void AddAttachment(FakeAttachment a);
  std::optional<vux::json::Value> Receipt(const std::string& requestID) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);

// The body of an answer to POST /api/images/check-backed-up for the request
// body: every content key that known maps to a media id is backed up under
// it, the others are not found. For tests that route the check themselves.
std::string CheckBackedUpReply(const std::string& requestBody, const std::map<std::string, std::string>& known);
// Lower-case hex of n bytes.
std::string HexOf(const unsigned char* d, size_t n);

}  // namespace vux::testsupport
