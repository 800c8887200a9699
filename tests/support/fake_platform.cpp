/*
 * Plays the platform's HTTP API in memory, so that tests can seed albums, media and conversations,
 * run a client against it and look at what changed. Requests under /api/ go through Dispatch,
 * which handles the token exchange, the bearer check, scripted failures and then the first route
 * that fits; media and attachment downloads write their responses themselves. InstallRoutes
 * registers the built-in handlers, and FakeCharacters and FakeStorage add theirs through
 * callbacks. The handlers and the public setters work on the same Impl fields under one mutex, so
 * a test can change the data between requests.
 */
#include "support/fake_platform.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "httpd/httpd.h"
#include "support/fake_characters.h"
#include "support/fake_platform_internal.h"

namespace vux::testsupport {

using vux::json::Value;

namespace {

using fakeplatform::ErrorReply;
using fakeplatform::JSONReply;
using fakeplatform::ParseBody;

// The segments of a raw path, each percent-decoded ("/a/b%2Fc" → "", "a", "b/c").
std::vector<std::string> Segments(std::string_view rawPath) {
  // A trailing slash leaves an empty last segment: "/api/albums/" gives four segments and
  // "/api/albums" three, so the two never match the same pattern. A segment that can't be decoded
  // is kept as it came.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = rawPath.find('/', start);
    std::string_view s = rawPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out.push_back(httpd::UnescapePath(s).value_or(std::string(s)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Without a '?' find returns npos, and substr then keeps the whole target.
std::string RawPathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Compares segment by segment; a "{name}" segment takes whatever stands in its place, even an
// empty string. The params are written only on a full match, so a failed try leaves the caller's
// map as it was.
bool MatchPattern(const std::vector<std::string>& pattern, const std::vector<std::string>& path, FakeParams* params) {
  if (pattern.size() != path.size()) return false;
  FakeParams got;
  for (size_t i = 0; i < pattern.size(); i++) {
    const std::string& p = pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      got[p.substr(1, p.size() - 2)] = path[i];
    } else if (p != path[i]) {
      return false;
    }
  }
  *params = std::move(got);
  return true;
}

// Falls back to def when the parameter is empty, isn't a number or doesn't fit. stoll stops at the
// first non-digit, so "12abc" counts as 12.
int64_t QueryInt(const RecordedRequest& r, const char* key, int64_t def) {
  std::string v = r.Query(key);
  if (v.empty()) return def;
  try {
    return std::stoll(v);
  } catch (...) {
    return def;
  }
}

// The byte depends on its offset alone, so a test can compute the expected body without storing
// it. Offset 0 gives 7, offset 1 gives 38, and offset 9 gives 286 & 255 = 30; the sequence repeats
// after 256 bytes.
char PatternByte(int64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

struct PatternRoute {
  std::string method;
  std::vector<std::string> pattern;
  FakeRouteHandler handler;
};

}  // namespace

// Writes the high half of each byte first, so 0xAF becomes "af" and n bytes give 2n lowercase
// digits.
std::string HexOf(const unsigned char* d, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

// Sorts the requested hashes by whether known has them, keeping the request's order in both lists.
// A hash named twice is reported twice.
std::string CheckBackedUpReply(const std::string& requestBody, const std::map<std::string, std::string>& known) {
  const Value body = vux::json::Parse(requestBody);
  Value out = {{"backed_up", Value::array()}, {"not_found", Value::array()}};
  for (const Value& h : body["content_hashes"]) {
    auto it = known.find(h.get<std::string>());
    if (it == known.end())
      out["not_found"].push_back(h);
    else
      out["backed_up"].push_back({{"content_hash", h}, {"media_id", it->second}});
  }
  return out.dump();
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexOf(d, sizeof d);
}

// The whole state behind FakePlatform. The server's handlers hold a raw pointer to this object, so
// the server has to be stopped before the object goes away.
struct FakePlatform::Impl {
  FakeServer server;
  // Not recursive: the route handlers, Authorized and the storage hooks lock it themselves, so
  // none of them may be called with it held.
  mutable std::mutex mu;
  std::string accessToken = "at-fake-1";
  int tokenGeneration = 1;
  // Routes added by tests, tried before the built-in ones below. They can change while requests
  // run, so they are read under mu.
  std::vector<PatternRoute> userRoutes;
  std::vector<PatternRoute> routes;

  std::vector<Value> albums;
  std::vector<Value> sharedAlbums;
  std::vector<std::string> knownUsers;
  std::map<std::string, Value> directShares;   // album id → array
  std::map<std::string, Value> pendingShares;  // album id → array
  std::map<std::string, Value> publicTokens;   // album id → text or null
  // One counter numbers new albums, shares, public tokens and sent messages, so the ids of one
  // kind can have gaps.
  int nextID = 1;

  std::vector<FakeMedia> media;
  FakeListShape shape = FakeListShape::DataPagination;
  int pageSize = 20;
  bool runaway = false;
  bool ignoreDeletes = false;
  Value batchReply;

  Value igStatus;
  std::vector<Value> conversations;
  std::map<std::string, std::vector<Value>> messages;
  std::vector<FakeAttachment> attachments;
  std::map<std::string, Value> receipts;

  FakeCharacters characters;

  std::map<std::string, std::vector<Reply>> failNext;  // "METHOD path" → replies
  std::unique_ptr<FakeStorage> storage;

  Impl();
  Reply Dispatch(const RecordedRequest& r);
  bool Authorized(const std::string& header) const {
    std::lock_guard<std::mutex> lk(mu);
    return header == "Bearer " + accessToken;
  }
  // Takes no lock, and Dispatch reads routes without one, so routes may be added here only before
  // requests arrive. Earlier entries win.
  void Add(const std::string& method, const std::string& pattern, FakeRouteHandler h) {
    routes.push_back(PatternRoute{method, Segments(pattern), std::move(h)});
  }

  // Builds the listing entry of one medium; a listing object set on the medium replaces the built
  // one entirely. The caller must hold mu, since albums is searched for the name, and albumName is
  // left out when no album has the id.
  Value MediaJSON(const FakeMedia& m) const {
    if (m.listing.is_object()) return m.listing;
    Value v = Value::object();
    v["id"] = m.id;
    v["fileName"] = m.fileName;
    v["mediaType"] = m.mediaType;
    v["albumId"] = m.albumId;
    for (const auto& a : albums) {
      if (a.value("id", "") == m.albumId) v["albumName"] = a.value("name", "");
    }
    v["fileSize"] = static_cast<int64_t>(m.bytes.size());
    v["createdAt"] = "2025-01-02T03:04:05Z";
    v["src"] = "/media/" + m.id;
    return v;
  }

  // The pointer goes into the albums vector: it is good only while mu is held and until an album
  // is added or erased.
  Value* FindAlbum(const std::string& id) {
    for (auto& a : albums) {
      if (a.value("id", "") == id) return &a;
    }
    return nullptr;
  }

  void ServeMediaDownload(httpd::Request& req, httpd::ResponseWriter& w);
  void ServeAttachment(httpd::Request& req, httpd::ResponseWriter& w);
  void InstallRoutes();
};

FakePlatform::Impl::Impl() {
  igStatus = vux::json::Parse(
      R"({"success":true,"connected":true,"can_read_messages":true,"account":{"id":"ig-1","username":"shop"},"reply_window_hours":24})");
  batchReply = vux::json::Parse(
      R"({"batch_job_ids":["batch-1"],"summaries_triggered":2,"summaries_failed":0,"estimated_cost_usd":0.0123,"nothing_to_do":false})");
  // Runs before FakeStorage is created, so on equal patterns the routes installed here come ahead
  // of those of the storage.
  InstallRoutes();
  FakeStorage::Hooks hooks;
  hooks.route = [this](const std::string& method, const std::string& pattern, FakeRouteHandler h) {
    Add(method, pattern, std::move(h));
  };
  // Lets the storage create an album as the POST route does. It returns the new id, by which the
  // album can be found in the listings at once.
  hooks.createAlbum = [this](const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    Value a = Value::object();
    a["id"] = "alb-new-" + std::to_string(nextID++);
    a["name"] = name;
    a["user_id"] = "u-1";
    a["isOwned"] = true;
    a["mediaCount"] = 0;
    albums.push_back(a);
    return a.value("id", "");
  };
  hooks.addMedia = [this](FakeMedia m) {
    std::lock_guard<std::mutex> lk(mu);
    media.push_back(std::move(m));
  };
  storage = std::make_unique<FakeStorage>(server, std::move(hooks));
  // The method is left open here because Dispatch compares methods itself; that is how it can tell
  // a wrong method (405) from an unknown path (404).
  server.OnDynamic("", "/api/", [this](const RecordedRequest& r) { return Dispatch(r); }, true);
  // The two download routes need the response writer to delay, stream or break off a body. They
  // don't pass through Dispatch, so they check the token themselves, and FailNext and Route have
  // no effect on them.
  server.OnRaw("GET", "/api/images/download/",
               [this](httpd::Request& req, httpd::ResponseWriter& w) { ServeMediaDownload(req, w); }, true);
  server.OnRaw("GET", "/api/instagram/messaging/messages/",
               [this](httpd::Request& req, httpd::ResponseWriter& w) { ServeAttachment(req, w); }, true);
}

// Answers one API request. The order matters: exchange, bearer check, scripted failure, test
// routes, built-in routes. A request with a stale token is therefore refused without using up a
// scripted failure.
Reply FakePlatform::Impl::Dispatch(const RecordedRequest& r) {
  // The segments come from the raw target, so an encoded slash inside an id doesn't split it into
  // two segments.
  std::vector<std::string> path = Segments(RawPathOf(r.target));
  // Comes before the bearer check because the client has no access token yet: this request carries
  // kPAT instead. FailNext and Route can't override it.
  if (r.method == "POST" && r.path == "/api/cli-tokens/exchange") {
    if (r.Header("Authorization") != std::string("Bearer ") + kPAT) return ErrorReply(401, "invalid token");
    Value v = Value::object();
    {
      std::lock_guard<std::mutex> lk(mu);
      v["access_token"] = accessToken;
    }
    v["token_type"] = "Bearer";
    v["expires_in"] = 3600;
    v["scopes"] = Value::array({"media:read", "media:write", "admin"});
    v["user"] = vux::json::Parse(R"({"id":"u-1","email":"owner@example.com","name":"Owner"})");
    return JSONReply(200, v);
  }
  if (!Authorized(r.Header("Authorization"))) return ErrorReply(401, "invalid or expired token");
  {
    std::lock_guard<std::mutex> lk(mu);
    // The key must equal method and path exactly, with no patterns. Each matching request takes
    // the oldest reply, and once the list is empty requests reach the routes again.
    auto it = failNext.find(r.method + " " + r.path);
    if (it != failNext.end() && !it->second.empty()) {
      Reply rep = it->second.front();
      it->second.erase(it->second.begin());
      return rep;
    }
  }
  FakeParams params;
  std::vector<PatternRoute> candidates;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Copied so that the handler runs without mu, which it may lock itself, and so that Route can
    // change the list in the meantime.
    candidates = userRoutes;
  }
  candidates.insert(candidates.end(), routes.begin(), routes.end());
  bool pathKnown = false;
  for (const PatternRoute& rt : candidates) {
    // A match with the wrong method doesn't end the search. GET /api/images/semantic-search first
    // fits DELETE /api/images/{id} with "semantic-search" as the id, and the loop goes on to the
    // GET route.
    if (!MatchPattern(rt.pattern, path, &params)) continue;
    pathKnown = true;
    if (rt.method == r.method) return rt.handler(r, params);
  }
  return pathKnown ? ErrorReply(405, "method not allowed") : ErrorReply(404, "not found");
}

void FakePlatform::Impl::ServeMediaDownload(httpd::Request& req, httpd::ResponseWriter& w) {
  if (!Authorized(req.Header("Authorization"))) {
    w.WriteJSON(401, R"({"error":"invalid or expired token"})");
    return;
  }
  std::vector<std::string> path = Segments(req.RawPath());
  // "/api/images/download/m1" splits into "", "api", "images", "download" and "m1", so the id is
  // segment 4. Any other length leaves the id empty.
  std::string id = path.size() == 5 ? path[4] : "";
  // The medium is copied under the lock, so that the delay and the write below don't block other
  // requests and a deletion meanwhile can't pull the bytes away.
  std::optional<FakeMedia> m;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& x : media) {
      if (x.id == id) m = x;
    }
  }
  if (!m) {
    w.WriteJSON(404, R"({"error":"media not found"})");
    return;
  }
  // The wait is tied to the request's context; when it reports true the handler leaves without a
  // reply. The delay comes before the status check, so refusals are held back too.
  if (m->downloadDelayMs > 0 && req.Ctx().WaitFor(std::chrono::milliseconds(m->downloadDelayMs))) return;
  if (m->downloadStatus != 200) {
    w.WriteJSON(m->downloadStatus, R"({"error":"download refused"})");
    return;
  }
  w.Header().Set("Content-Type", m->contentType);
  w.Header().Set("Content-Length", std::to_string(m->bytes.size()));
  w.WriteHeader(200);
  w.Write(m->bytes);
}

// Serves an attachment in one of several forms: stored bytes or a generated body, with or without
// a length, with a chosen digest, or cut off early. The FakeAttachment's fields select the form.
void FakePlatform::Impl::ServeAttachment(httpd::Request& req, httpd::ResponseWriter& w) {
  if (!Authorized(req.Header("Authorization"))) {
    w.WriteJSON(401, R"({"error":"invalid or expired token"})");
    return;
  }
  // /api/instagram/messaging/messages/{mid}/attachments/{aid}/download
  std::vector<std::string> path = Segments(req.RawPath());
  // The leading slash makes segment 0 empty, which puts the message id at 5 and the attachment id
  // at 7.
  if (path.size() != 9 || path[6] != "attachments" || path[8] != "download") {
    w.WriteJSON(404, R"({"error":"not found"})");
    return;
  }
  std::optional<FakeAttachment> a;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& x : attachments) {
      if (x.messageId == path[5] && x.attachmentId == path[7]) a = x;
    }
  }
  if (!a) {
    w.WriteJSON(404, R"({"error":"attachment not found"})");
    return;
  }
  if (a->status != 200) {
    w.WriteJSON(a->status, R"({"error":"attachment refused"})");
    return;
  }
  // A generatedSize of 0 or more selects a computed body, so that a large download needs no stored
  // bytes; a negative one means the stored bytes are sent.
  const bool generated = a->generatedSize >= 0;
  const int64_t size = generated ? a->generatedSize : static_cast<int64_t>(a->bytes.size());
  w.Header().Set("Content-Type", a->contentType);
  // A digest set by the test is sent as it is, even when it doesn't fit the body. A generated body
  // has no digest unless one is set, and an empty digest leaves the header out.
  std::string digest = a->sha256 ? *a->sha256 : (generated ? "" : SHA256Hex(a->bytes));
  if (!digest.empty()) w.Header().Set("X-Content-SHA256", digest);
  // contentLength replaces the real size in the header only. With 60 stored bytes and a
  // contentLength of 100, the client is promised 100 and the connection ends after 60.
  if (!a->chunked) w.Header().Set("Content-Length", std::to_string(a->contentLength.value_or(size)));
  w.WriteHeader(200);
  if (!generated) {
    if (a->contentLength && *a->contentLength != size) {
      // The header goes out first; then the body ends the connection early.
      if (!w.Flush() || !w.Write(a->bytes) || !w.Flush()) return;
      w.Abort(false);
      return;
    }
    w.Write(a->bytes);
    return;
  }
  // The body goes out in blocks of 64 KiB, so memory use doesn't grow with the size. A size of
  // 100000 is sent as 65536 and then 34464 bytes.
  std::string chunk(1 << 16, '\0');
  for (int64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - sent));
    // Counting from the start of the body, not of the block, makes the content independent of the
    // block size.
    for (size_t i = 0; i < n; i++) chunk[i] = PatternByte(sent + static_cast<int64_t>(i));
    // A failed write ends the loop, as the rest could not be delivered either.
    if (!w.Write(std::string_view(chunk.data(), n))) return;
    sent += static_cast<int64_t>(n);
  }
}

// Registers the built-in handlers. Each one that touches the state locks mu for itself, most often
// after parsing the body, and returns a finished reply, so nothing points into the state once the
// lock is released.
void FakePlatform::Impl::InstallRoutes() {
  characters.Install([this](const std::string& method, const std::string& pattern, FakeRouteHandler h) {
    Add(method, pattern, std::move(h));
  });
  // ------------------------------------------------------------ albums
  Add("GET", "/api/albums/", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    Value arr = Value::array();
    for (const auto& a : albums) arr.push_back(a);
    return JSONReply(200, arr);
  });
  Add("GET", "/api/albums/shared-albums-with-me", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    Value arr = Value::array();
    for (const auto& a : sharedAlbums) arr.push_back(a);
    return JSONReply(200, arr);
  });
  Add("GET", "/api/albums/{id}/details", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* a = FindAlbum(p.at("id"));
    return a ? JSONReply(200, *a) : ErrorReply(404, "album not found");
  });
  Add("POST", "/api/albums/", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    // Checked before the id is drawn, so a refused request uses up no number.
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    Value a = Value::object();
    a["id"] = "alb-new-" + std::to_string(nextID++);
    a["name"] = body.value("name", "");
    a["user_id"] = "u-1";
    if (body.contains("description")) a["description"] = body["description"];
    if (body.contains("location")) a["location"] = body["location"];
    a["isOwned"] = true;
    a["mediaCount"] = 0;
    albums.push_back(a);
    return JSONReply(201, a);
  });
  Add("PUT", "/api/albums/{id}/details", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    std::lock_guard<std::mutex> lk(mu);
    Value* a = FindAlbum(p.at("id"));
    if (!a) return ErrorReply(404, "album not found");
    // Only fields present in the body are overwritten; the others keep their values. A body that
    // isn't an object changes nothing and still gets the success reply.
    for (const char* k : {"name", "description", "location"}) {
      if (body.is_object() && body.contains(k)) (*a)[k] = body[k];
    }
    Value v = Value::object();
    v["success"] = true;
    v["album"] = *a;
    return JSONReply(200, v);
  });
  Add("DELETE", "/api/albums/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = std::find_if(albums.begin(), albums.end(), [&](const Value& a) { return a.value("id", "") == p.at("id"); });
    if (it == albums.end()) return ErrorReply(404, "album not found");
    // Only the album's entry goes. Its media and share lists stay, so Shares can still report
    // them.
    albums.erase(it);
    return JSONReply(200, vux::json::Parse(R"({"success":true})"));
  });
  Add("POST", "/api/albums/{id}/share", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    const std::string id = p.at("id");
    std::lock_guard<std::mutex> lk(mu);
    if (!FindAlbum(id)) return ErrorReply(404, "album not found");
    Value& direct = directShares[id];
    Value& pending = pendingShares[id];
    // operator[] has just created a null value for an album that was never shared; it must become
    // an array before entries are added.
    if (direct.is_null()) direct = Value::array();
    if (pending.is_null()) pending = Value::array();
    int added = 0, invited = 0;
    if (body.is_object() && body.contains("shares") && body["shares"].is_array()) {
      for (const auto& s : body["shares"]) {
        std::string email = s.value("email", "");
        // The address decides the list: a known user gets a direct share at once, while any other
        // address becomes a pending invitation, with "email" renamed to "target_email".
        bool known = std::find(knownUsers.begin(), knownUsers.end(), email) != knownUsers.end();
        Value e = s;
        if (known) {
          e["id"] = "ds-" + std::to_string(nextID++);
          direct.push_back(e);
          added++;
        } else {
          e.erase("email");
          e["target_email"] = email;
          e["id"] = "ps-" + std::to_string(nextID++);
          pending.push_back(e);
          invited++;
        }
      }
    }
    Value& token = publicTokens[id];
    std::string message = "Album shared";
    if (body.is_object() && body.contains("enablePublicSharing")) {
      if (body["enablePublicSharing"] == true) {
        // Looks at the direct list after this request's own shares were added, so a paid share in
        // the same body also rules out the public link. A price of 0 doesn't.
        for (const auto& d : direct) {
          if (d.contains("price") && d["price"].is_number() && d["price"].get<double>() > 0) {
            return ErrorReply(400, "public links are not available on albums with paid shares");
          }
        }
        // An existing token is kept, so enabling twice returns the same link. Disabling sets it to
        // null, and enabling after that draws a new token.
        if (!token.is_string()) token = "tok-" + std::to_string(nextID++);
        message = "Public link enabled";
      } else {
        token = Value();
        message = "Public link disabled";
      }
    }
    Value v = Value::object();
    v["message"] = message;
    v["publicShareToken"] = token;
    v["results"] = Value::object({{"direct", added}, {"pending", invited}});
    return JSONReply(200, v);
  });
  Add("GET", "/api/albums/{id}/shares", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    const std::string id = p.at("id");
    if (!FindAlbum(id)) return ErrorReply(404, "album not found");
    Value v = Value::object();
    // The lookup creates a null entry for an album without shares, which is shown as an empty
    // list. The public token stays null in the reply when there is none.
    v["directShares"] = directShares[id].is_null() ? Value::array() : directShares[id];
    v["pendingShares"] = pendingShares[id].is_null() ? Value::array() : pendingShares[id];
    v["publicShareToken"] = publicTokens[id];
    return JSONReply(200, v);
  });
  auto removeShare = [this](std::map<std::string, Value>& lists, const std::string& album, const std::string& shareID) {
    // An empty album searches the lists of all albums, as the pending-share route has no album id
    // in its path. The caller must hold mu. Returning right after the erase matters, because the
    // erase invalidates the iterator.
    for (auto& [albumID, list] : lists) {
      if (!album.empty() && albumID != album) continue;
      if (!list.is_array()) continue;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->value("id", "") == shareID) {
          list.erase(it);
          return true;
        }
      }
    }
    return false;
  };
  // The lambda is captured by copy, since the local removeShare is gone when InstallRoutes
  // returns.
  Add("DELETE", "/api/albums/{id}/share/{shareId}", [this, removeShare](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!removeShare(directShares, p.at("id"), p.at("shareId"))) return ErrorReply(404, "share not found");
    return JSONReply(200, vux::json::Parse(R"({"success":true})"));
  });
  Add("DELETE", "/api/albums/pending-shares/{shareId}", [this, removeShare](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!removeShare(pendingShares, "", p.at("shareId"))) return ErrorReply(404, "share not found");
    return JSONReply(200, vux::json::Parse(R"({"success":true})"));
  });

  // ------------------------------------------------------------ media
  Add("GET", "/api/images/", [this](const RecordedRequest& r, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    int64_t page = QueryInt(r, "page", 0);
    // Every page brings one item with a new id and says that more follow, so a client ends only by
    // its own limit or check.
    if (runaway) {
      Value item = Value::object();
      item["id"] = "runaway-" + std::to_string(page);
      Value v = Value::object();
      v["images"] = Value::array({item});
      v["hasMore"] = true;
      return JSONReply(200, v);
    }
    std::string album = r.Query("albumId");
    std::string type = r.Query("type").empty() ? r.Query("mediaType") : r.Query("type");
    std::string search = r.Query("search");
    // Pointers into media, which stay good because mu is held until the reply is built.
    std::vector<const FakeMedia*> hits;
    for (const auto& m : media) {
      if (!album.empty() && album != "all" && m.albumId != album) continue;
      if (!type.empty() && m.mediaType != type) continue;
      if (!search.empty() && m.fileName.find(search) == std::string::npos) continue;
      hits.push_back(&m);
    }
    int64_t limit = QueryInt(r, "limit", 0);
    // A positive limit in the request goes before the configured page size.
    int64_t size = limit > 0 ? limit : pageSize;
    // Pages count from 1: page 3 with size 20 starts at 40. Without a page the offset parameter
    // gives the start.
    int64_t start = page > 0 ? (page - 1) * size : QueryInt(r, "offset", 0);
    Value items = Value::array();
    for (int64_t i = start; i < start + size && i < static_cast<int64_t>(hits.size()); i++) {
      items.push_back(MediaJSON(*hits[static_cast<size_t>(i)]));
    }
    // With 45 hits and size 20, page 2 ends at 40, which is below 45, so more is true; page 3
    // would end at 60, so it is false.
    bool more = start + size < static_cast<int64_t>(hits.size());
    Value v = Value::object();
    // The same items in three envelopes. The bare array has no field for more, so the client has
    // to work out the end of the list itself.
    switch (shape) {
      case FakeListShape::DataPagination:
        v["data"] = items;
        v["pagination"] = Value::object({{"hasMore", more}, {"page", page}});
        break;
      case FakeListShape::ImagesHasMore:
        v["images"] = items;
        v["hasMore"] = more;
        break;
      case FakeListShape::BareArray:
        v = items;
        break;
    }
    return JSONReply(200, v);
  });
  Add("DELETE", "/api/images/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = std::find_if(media.begin(), media.end(), [&](const FakeMedia& m) { return m.id == p.at("id"); });
    if (it == media.end()) return ErrorReply(404, "media not found");
    // With ignoreDeletes on, the client is told of success while the medium stays, so a test can
    // see whether the client verifies the deletion.
    if (!ignoreDeletes) media.erase(it);
    return JSONReply(200, vux::json::Parse(R"({"success":true})"));
  });
  Add("PATCH", "/api/images/{id}", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    std::lock_guard<std::mutex> lk(mu);
    auto it = std::find_if(media.begin(), media.end(), [&](const FakeMedia& m) { return m.id == p.at("id"); });
    if (it == media.end()) return ErrorReply(404, "media not found");
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    // Only the file name is stored. The fields below are echoed from the request, with null for
    // one that is absent or an empty string, and a later read doesn't show them.
    if (body.contains("file_name")) it->fileName = body.value("file_name", "");
    Value m = Value::object();
    m["id"] = it->id;
    m["file_name"] = it->fileName;
    for (const char* k : {"ai_description", "category_tags", "date_taken"}) {
      m[k] = body.contains(k) && body[k] != "" ? body[k] : Value();
    }
    m["album_id"] = it->albumId;
    Value v = Value::object();
    v["media"] = m;
    // Follows from the presence of the field alone, so clearing the description with an empty
    // string sets it too.
    v["reembedding"] = body.contains("ai_description");
    return JSONReply(200, v);
  });
  Add("GET", "/api/images/{id}/details", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& m : media) {
      if (m.id != p.at("id")) continue;
      Value v = Value::object();
      v["id"] = m.id;
      v["mediaType"] = m.mediaType;
      v["src"] = "/media/" + m.id;
      v["convertedSrc"] = "";
      v["duration"] = Value();
      v["dimensions"] = "320x180";
      v["ai_description"] = "";
      v["imageVariants"] = Value::object();
      return JSONReply(200, v);
    }
    return ErrorReply(404, "media not found");
  });
  Add("POST", "/api/images/{id}/generate-description", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& m : media) {
      if (m.id != p.at("id")) continue;
      Value v = Value::object();
      v["id"] = m.id;
      // An image is described in the reply itself; other types are only accepted. For those, a
      // force flag is answered with force_ignored.
      if (m.mediaType == "image") {
        v["status"] = "described";
        v["ai_description"] = "A test description of " + m.fileName;
      } else {
        v["status"] = "accepted";
        if (body.value("force", false)) v["force_ignored"] = true;
      }
      return JSONReply(200, v);
    }
    return ErrorReply(404, "media not found");
  });
  Add("GET", "/api/images/semantic-search", [this](const RecordedRequest& r, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    int64_t limit = QueryInt(r, "limit", 10);
    std::string album = r.Query("album_id");
    Value matches = Value::array();
    // There is no ranking: the media come in the order they were added, all with the same
    // similarity, and the query is only echoed.
    for (const auto& m : media) {
      if (!album.empty() && m.albumId != album) continue;
      if (static_cast<int64_t>(matches.size()) >= limit) break;
      Value x = Value::object();
      x["media_id"] = m.id;
      x["file_name"] = m.fileName;
      x["ai_description"] = "about " + m.fileName;
      x["album_id"] = m.albumId;
      x["album_name"] = "";
      x["media_type"] = m.mediaType;
      x["similarity"] = 0.875;
      matches.push_back(x);
    }
    Value v = Value::object();
    v["query"] = r.Query("q");
    // Counts the matches returned, after the limit has cut the list, not all that would fit.
    v["total_count"] = matches.size();
    v["matches"] = matches;
    return JSONReply(200, v);
  });
  Add("POST", "/api/images/generate-descriptions/batch", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, batchReply);
  });

  // ------------------------------------------------------------ Instagram
  const std::string ig = "/api/instagram/messaging";
  Add("GET", ig + "/status", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, igStatus);
  });
  Add("GET", ig + "/conversations", [this](const RecordedRequest& r, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    int64_t limit = QueryInt(r, "limit", 25);
    std::string after = r.Query("after");
    size_t start = 0;
    if (!after.empty()) {
      if (after.rfind("cur-", 0) != 0) return ErrorReply(400, "bad cursor");
      // The cursor holds the index of the first conversation not yet sent. With 30 conversations
      // and limit 25 the first reply gives "cur-25"; the second sends the last five, with a null
      // cursor and has_more false.
      start = static_cast<size_t>(std::stoul(after.substr(4)));
    }
    Value data = Value::array();
    size_t i = start;
    for (; i < conversations.size() && static_cast<int64_t>(data.size()) < limit; i++) data.push_back(conversations[i]);
    bool more = i < conversations.size();
    Value v = Value::object();
    v["success"] = true;
    v["data"] = data;
    v["paging"] = Value::object({{"after", more ? Value("cur-" + std::to_string(i)) : Value()}, {"has_more", more}});
    return JSONReply(200, v);
  });
  Add("GET", ig + "/conversations/{id}/messages", [this](const RecordedRequest& r, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = messages.find(p.at("id"));
    // A conversation without messages isn't an error: AddConversation creates its empty list, so
    // only an unknown id gets 404.
    if (it == messages.end()) return ErrorReply(404, "conversation not found");
    int64_t limit = QueryInt(r, "limit", 20);
    Value data = Value::array();
    // Takes the first messages in the order the test added them, so a test that wants the newest
    // first must add them that way.
    for (const auto& m : it->second) {
      if (static_cast<int64_t>(data.size()) >= limit) break;
      data.push_back(m);
    }
    Value v = Value::object();
    v["success"] = true;
    v["conversation_id"] = p.at("id");
    v["data"] = data;
    v["history_limit"] = 20;
    v["history_note"] = "Only the latest 20 messages have retrievable details.";
    return JSONReply(200, v);
  });
  Add("GET", ig + "/conversations/{id}/attachments", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (messages.find(p.at("id")) == messages.end()) return ErrorReply(404, "conversation not found");
    Value data = Value::array();
    for (const auto& a : attachments) {
      Value x = Value::object();
      x["attachment_id"] = a.attachmentId;
      x["message_id"] = a.messageId;
      // Everything that isn't video/ is listed as an image, whatever its content type.
      x["type"] = a.contentType.rfind("video/", 0) == 0 ? "video" : "image";
      x["available"] = true;
      x["source_link"] = Value();
      data.push_back(x);
    }
    Value v = Value::object();
    v["success"] = true;
    v["conversation_id"] = p.at("id");
    v["data"] = data;
    return JSONReply(200, v);
  });
  Add("POST", ig + "/drafts", [](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    Value v = Value::object();
    v["success"] = true;
    v["status"] = "draft";
    v["text"] = "Draft by " + body.value("character_id", std::string());
    v["isolated"] = true;
    v["tokens_used"] = 42;
    return JSONReply(200, v);
  });
  Add("POST", ig + "/replies/preview", [](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    Value v = Value::object();
    v["success"] = true;
    v["status"] = "preview";
    v["text"] = body.value("text", std::string());
    v["recipient"] = Value::object({{"id", "cust-1"}, {"username", "customer"}});
    return JSONReply(200, v);
  });
  Add("POST", ig + "/replies", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    std::string id = body.value("request_id", std::string());
    // The request id is what makes a repeat recognisable, so a reply without one is refused before
    // anything is stored.
    if (id.empty()) return ErrorReply(400, "request_id is required");
    std::lock_guard<std::mutex> lk(mu);
    Value v = Value::object();
    v["success"] = true;
    v["status"] = "sent";
    v["request_id"] = id;
    v["text"] = body.value("text", std::string());
    auto it = receipts.find(id);
    // A repeated request id sends nothing new: it gets the first message id with replayed true,
    // and the counter stays. If "r1" was sent as mid-1, a second "r1" returns mid-1 again. The
    // text comes from the repeat's own body.
    if (it != receipts.end()) {
      v["message_id"] = it->second["result"]["message_id"];
      v["replayed"] = true;
      return JSONReply(200, v);
    }
    std::string mid = "mid-" + std::to_string(nextID++);
    v["message_id"] = mid;
    v["replayed"] = false;
    Value receipt = Value::object();
    receipt["success"] = true;
    receipt["request_id"] = id;
    receipt["status"] = "sent";
    receipt["result"] = Value::object({{"message_id", mid}, {"recipient_id", "cust-1"}, {"error", ""}});
    // Stored under the same lock as the lookup above, so two requests with one id at the same
    // moment can't both be sent.
    receipts[id] = receipt;
    return JSONReply(200, v);
  });
  Add("GET", ig + "/replies/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = receipts.find(p.at("id"));
    if (it == receipts.end()) return ErrorReply(404, "no receipt for this request id");
    return JSONReply(200, it->second);
  });
}

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {}
// The server stops while Impl is still whole. It is Impl's first member and would otherwise be
// destroyed last, when the mutex and data its handlers use are already gone.
FakePlatform::~FakePlatform() { impl_->server.Stop(); }

std::string FakePlatform::URL() const { return impl_->server.URL(); }
FakeServer& FakePlatform::Server() { return impl_->server; }
FakeCharacters& FakePlatform::Characters() { return impl_->characters; }

// Hands over kPAT, which is taken only at the exchange; for everything else the client needs the
// access token it gets there.
void FakePlatform::UseWith(BlackBox& box) const {
  box.SetEnv("VUX_BASE_URL", URL());
  box.SetEnv("VUX_TOKEN", kPAT);
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
}

std::string FakePlatform::AccessToken() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->accessToken;
}

// From "at-fake-1" to "at-fake-2" and so on. The old token gets 401 from the next request on,
// until the client exchanges kPAT again.
void FakePlatform::RotateAccessToken() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accessToken = "at-fake-" + std::to_string(++impl_->tokenGeneration);
}

size_t FakePlatform::Exchanges() const { return impl_->server.Count("/api/cli-tokens/exchange"); }

void FakePlatform::Route(const std::string& method, const std::string& pattern, FakeRouteHandler h) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Inserted at the front, so the newest route wins over older ones and over a built-in route for
  // the same method and path. It still runs behind the bearer check.
  impl_->userRoutes.insert(impl_->userRoutes.begin(), PatternRoute{method, Segments(pattern), std::move(h)});
}

// Repeated calls for one path queue up: with a 500 and then a 429 scripted, the first two requests
// get them in that order and the third is served normally.
void FakePlatform::FailNext(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->failNext[method + " " + path].push_back(std::move(r));
}

void FakePlatform::ClearFailNext() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->failNext.clear();
}

FakeStorage& FakePlatform::Storage() { return *impl_->storage; }

std::vector<RecordedRequest> FakePlatform::RequestsTo(const std::string& method, const std::string& pathPrefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->server.Requests()) {
    // Compares the start of the path, so a prefix also finds the deeper paths below it; a path
    // shorter than the prefix doesn't match.
    if (r.method == method && r.path.compare(0, pathPrefix.size(), pathPrefix) == 0) out.push_back(std::move(r));
  }
  return out;
}

void FakePlatform::AddAlbum(Value album) {
  if (!album.contains("isOwned")) album["isOwned"] = true;
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!album.contains("mediaCount")) {
    int64_t n = 0;
    // Counted once, from the media present now. Media added later don't change the number, so add
    // them first or set mediaCount.
    for (const auto& m : impl_->media) n += m.albumId == album.value("id", "") ? 1 : 0;
    album["mediaCount"] = n;
  }
  impl_->albums.push_back(std::move(album));
}

// Kept apart from the owned albums: it appears in the shared-with-me listing only, and the routes
// that look up an album by id don't find it.
void FakePlatform::AddSharedAlbum(Value album) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->sharedAlbums.push_back(std::move(album));
}

std::optional<Value> FakePlatform::Album(const std::string& id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (const auto& a : impl_->albums) {
    if (a.value("id", "") == id) return a;
  }
  return std::nullopt;
}

void FakePlatform::AddKnownUser(const std::string& email) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Matters for later share requests only; an invitation already pending for this address stays
  // pending.
  impl_->knownUsers.push_back(email);
}

Value FakePlatform::Shares(const std::string& albumID) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Value v = Value::object();
  // Uses find, because operator[] would add entries and can't be used on a const map. Null entries
  // left behind by the shares route are shown as empty lists too.
  auto d = impl_->directShares.find(albumID);
  auto p = impl_->pendingShares.find(albumID);
  v["directShares"] = d == impl_->directShares.end() || d->second.is_null() ? Value::array() : d->second;
  v["pendingShares"] = p == impl_->pendingShares.end() || p->second.is_null() ? Value::array() : p->second;
  return v;
}

void FakePlatform::AddMedia(FakeMedia m) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Ids aren't checked for duplicates. Deletion takes the first entry with an id and download the
  // last, so keep them unique.
  impl_->media.push_back(std::move(m));
}

bool FakePlatform::HasMedia(const std::string& id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return std::any_of(impl_->media.begin(), impl_->media.end(), [&](const FakeMedia& m) { return m.id == id; });
}

size_t FakePlatform::MediaCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->media.size();
}

void FakePlatform::SetListShape(FakeListShape s) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->shape = s;
}

void FakePlatform::SetPageSize(int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Applies to requests without a positive limit of their own.
  impl_->pageSize = n;
}

void FakePlatform::SetRunawayPaging(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->runaway = on;
}

void FakePlatform::SetIgnoreDeletes(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->ignoreDeletes = on;
}

void FakePlatform::SetBatchDescribeReply(Value reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->batchReply = std::move(reply);
}

void FakePlatform::SetInstagramStatus(Value status) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->igStatus = std::move(status);
}

void FakePlatform::AddConversation(Value conversation) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::string id = conversation.value("id", "");
  // Keeps messages that were added before the conversation. The id is read first, because the
  // conversation is moved from below.
  impl_->messages.try_emplace(id);
  impl_->conversations.push_back(std::move(conversation));
}

void FakePlatform::AddMessage(const std::string& conversationID, Value message) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Creates the list when the id is new, so its messages can be fetched even though the
  // conversation isn't listed until AddConversation is called.
  impl_->messages[conversationID].push_back(std::move(message));
}

void FakePlatform::AddAttachment(FakeAttachment a) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->attachments.push_back(std::move(a));
}

// Returns a copy of what the replies route stored for this request id. Drafts and previews store
// nothing, so nullopt shows that no reply was sent under it.
std::optional<Value> FakePlatform::Receipt(const std::string& requestID) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->receipts.find(requestID);
  if (it == impl_->receipts.end()) return std::nullopt;
  return it->second;
}

}  // namespace vux::testsupport
