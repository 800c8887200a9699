/*
 * Plays the upload API and the object store behind it, over state shared under one mutex. A create
 * route records an upload and hands out a signed /storage/ URL; a PUT to that URL is streamed,
 * hashed and filed as a whole object or as one numbered part; the matching complete route then
 * checks what was stored. Derivative uploads do not join the library, other completed ones do.
 * Parts become an object only when their completion is accepted, so the order is create, sign,
 * PUT, complete. Accept feeds the same bookkeeping for bodies that another front end has read.
 */
#include "support/fake_storage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "base/urlesc.h"
#include "httpd/httpd.h"
#include "support/fake_platform.h"
#include "support/fake_platform_internal.h"

namespace vux::testsupport {

using json::Value;
using fakeplatform::ErrorReply;
using fakeplatform::JSONReply;

namespace {

// The request's JSON object ({} when the body is not one).
Value BodyOf(const RecordedRequest& r) {
  // Handlers read fields with defaults, so a body that is a list, a string or not JSON at all acts
  // like a request with every field left out.
  Value v = fakeplatform::ParseBody(r);
  return v.is_object() ? v : Value::object();
}

// SHA-256 fed as the bytes arrive.
class Hasher {
 public:
  // The context belongs to this object and is freed with it. One Hasher makes one digest: Hex
  // finalises the context, so call it once, after the last Update.
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return HexOf(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A stored body: its bytes (when kept), size and digest.
struct Piece {
  std::string bytes;
  int64_t size = 0;
  std::string sha256;
  // Holds the double quotes as part of the value. Assemble compares it verbatim, so a completion
  // has to send the quotes back too.
  std::string etag;
  std::string contentType;
};

// The state of one multipart upload between create and complete. The key fixed at create must
// match the key of every part PUT, and a part sent again replaces the earlier one of the same
// number.
struct Multipart {
  std::string key;
  std::map<int64_t, Piece> parts;
  // Set by the abort route: signing, completing and further part PUTs then answer 404.
  bool aborted = false;
  // Looked at by Store alone, so it turns part PUTs into 404 while sign-part goes on handing out
  // URLs.
  bool forgotten = false;
};

}  // namespace

// Begin, End and Store take mu themselves and must be called without it. NewID, URLFor,
// FindUpload, CompleteWhole, JoinLibrary and Assemble take no lock and expect the caller to hold
// it. The mutex is not recursive, so mixing the two groups up deadlocks.
struct FakeStorage::Impl {
  FakeServer& server;
  Hooks hooks;
  // Guards every field below it. The server reference and the hooks are set at construction and
  // used without it.
  mutable std::mutex mu;
  int nextID = 1;
  StorageFaultFunc fault;
  bool keepBytes = true;
  std::map<std::string, std::string> presignHeaders;
  std::string derivativeMode = "single";
  std::string urlBase;  // "" = this server
  std::map<std::string, FakeObject> objects;
  std::map<std::string, Multipart> multiparts;  // by upload id
  std::vector<FakeUpload> uploads;
  std::vector<StoragePut> puts;
  // Part 0 stands for a whole-object PUT, so its retries are counted under "key#0".
  std::map<std::string, int> attempts;  // key#part → PUTs so far
  int inFlight = 0;
  int maxInFlight = 0;
  int64_t bytesReceived = 0;

  Impl(FakeServer& s, Hooks h) : server(s), hooks(std::move(h)) {}

  // One counter serves all prefixes: the first single upload gets "up-1" and "m-2", the next one
  // "up-3" and "m-4".
  std::string NewID(const char* prefix) { return prefix + std::to_string(nextID++); }

  // Escapes the key one segment at a time so that the slashes between segments stay separators;
  // KeyOf undoes this when the PUT arrives. The key "u-1/m-2/a.jpg" gives the path
  // "/storage/u-1/m-2/a.jpg". With part 0 the URL carries neither partNumber nor uploadId, which
  // is how ServePut recognises a whole object.
  std::string URLFor(const std::string& key, const std::string& uploadId, int64_t part) const {
    std::string path;
    size_t start = 0;
    for (;;) {
      size_t slash = key.find('/', start);
      std::string seg = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      path += "/" + base::url::PathEscape(seg);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    std::string url = (urlBase.empty() ? server.URL() : urlBase) + "/storage" + path + "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" +
                      kSignature;
    if (part > 0) url += "&partNumber=" + std::to_string(part) + "&uploadId=" + uploadId;
    return url;
  }

  // The pointer goes into the uploads vector, so it is good only while mu is held: a later
  // push_back may move the elements.
  FakeUpload* FindUpload(const std::string& uploadId) {
    for (auto& u : uploads)
      if (u.uploadId == uploadId) return &u;
    return nullptr;
  }

  // The album a request settles on: its albumId, else a new album made from
  // newAlbumName.
  std::string AlbumFor(const Value& body, bool* created) {
    std::string id = body.value("albumId", "");
    *created = false;
    // An albumId wins over newAlbumName. With neither, the id stays empty and no album is made.
    if (id.empty() && !body.value("newAlbumName", "").empty()) {
      id = hooks.createAlbum(body.value("newAlbumName", ""));
      *created = true;
    }
    return id;
  }

  // The object must be in the objects map before this runs, or the library entry gets no bytes.
  // The addMedia hook is called with mu held, so it must not call back into this storage.
  void JoinLibrary(const FakeUpload& u, const std::string& fileName, const std::string& contentType) {
    FakeMedia m;
    m.id = u.mediaId;
    m.albumId = u.albumId;
    m.fileName = fileName;
    // rfind with position 0 is a prefix test. Whatever is neither video nor audio is filed as an
    // image, an empty content type included.
    m.mediaType = contentType.rfind("video/", 0) == 0 ? "video" : contentType.rfind("audio/", 0) == 0 ? "audio" : "image";
    m.contentType = contentType;
    auto it = objects.find(u.filePath);
    if (it != objects.end()) m.bytes = it->second.bytes;
    hooks.addMedia(std::move(m));
  }

  // Completes a whole-object upload of that kind: its object must be stored
  // with the announced size. The refusal, or none (u is then the upload).
  std::optional<Reply> CompleteWhole(const Value& body, const std::string& kind, FakeUpload** u) {
    *u = FindUpload(body.value("uploadId", ""));
    // The kind test keeps an upload from being completed through another API's route, for example
    // a "v2" upload through the "single" one.
    if (!*u || (*u)->kind != kind) return ErrorReply(404, "upload not found");
    auto obj = objects.find((*u)->filePath);
    if (obj == objects.end()) return ErrorReply(400, "object not stored");
    // A missing fileSize reads as -1, which no streamed body can match, so it is refused like a
    // wrong size.
    if (obj->second.size != body.value("fileSize", int64_t{-1})) return ErrorReply(400, "object size mismatch");
    (*u)->completion = body;
    (*u)->completed = true;
    JoinLibrary(**u, body.value("fileName", ""), body.value("contentType", ""));
    return std::nullopt;
  }

  // Joins the parts named by the completion, in order, into an object.
  std::optional<std::string> Assemble(Multipart& mp, const Value& parts, FakeObject* out) {
    // A returned string is the reason for a refusal. The object is built in a local and moved to
    // out only at the end, so a refusal leaves out and the stored parts as they were.
    if (!parts.is_array() || parts.empty()) return "no parts";
    Hasher h;
    FakeObject obj;
    obj.key = mp.key;
    int64_t want = 1;
    for (const auto& p : parts) {
      int64_t number = p.value("PartNumber", int64_t{0});
      std::string etag = p.value("ETag", "");
      // The list must run 1, 2, 3 without gaps or repeats. For the list 1, 3 the second entry
      // meets want = 2 and the answer is that part 2 is missing.
      if (number != want) return "part " + std::to_string(want) + " is missing from the list";
      auto it = mp.parts.find(number);
      if (it == mp.parts.end()) return "part " + std::to_string(number) + " was never stored";
      if (it->second.etag != etag) return "part " + std::to_string(number) + ": ETag mismatch";
      obj.size += it->second.size;
      obj.bytes += it->second.bytes;
      // The digest runs over the joined bytes, not over the part digests, so it can be compared
      // directly with the SHA-256 of the source file.
      h.Update(it->second.bytes);
      obj.contentType = it->second.contentType;
      want++;
    }
    // By now parts 1 to want - 1 are known to be stored, so a different count means extra ones.
    // With parts 1, 2 and 3 stored and 1, 2 listed, want ends at 3 and 3 != 2 refuses the
    // completion.
    if (static_cast<int64_t>(mp.parts.size()) != want - 1) return "stored parts left out of the list";
    obj.parts = want - 1;
    obj.sha256 = keepBytes ? h.Hex() : "";
    *out = std::move(obj);
    return std::nullopt;
  }

  StoragePut Begin(const std::string& key, const std::string& uploadId, const std::string& part);
  void End();
  int Store(const StoragePut& put, Piece piece);
  void ServePut(httpd::Request& req, httpd::ResponseWriter& w);
  void InstallRoutes();
};

namespace {

// The object key of a raw "/storage/..." path.
std::string KeyOf(const std::string& rawPath) {
  // The path must start with "/storage/": the route prefix ensures it for ServePut, and Accept
  // checks it first.
  std::string raw = rawPath.substr(std::string("/storage/").size());
  std::string key;
  size_t start = 0;
  for (;;) {
    size_t slash = raw.find('/', start);
    std::string seg = raw.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Unescaping comes after the split, so an escaped slash does not cut a segment in two. A
    // segment that cannot be unescaped is kept as it was sent.
    key += httpd::UnescapePath(seg).value_or(seg);
    if (slash == std::string::npos) break;
    key += "/";
    start = slash + 1;
  }
  return key;
}

// An absent number gives 0, a whole-object PUT. Text that is no number gives -1, which Store
// answers with 404 instead of mistaking it for a whole object.
int64_t PartOf(const std::string& value) {
  try {
    return value.empty() ? 0 : std::stoll(value);
  } catch (...) {
    return -1;
  }
}

}  // namespace

// Stores a received body; the status to answer (0 = stored).
int FakeStorage::Impl::Store(const StoragePut& put, Piece piece) {
  std::lock_guard<std::mutex> lk(mu);
  // Counted before the checks, so the bytes of a part that is then refused with 404 are part of
  // the total as well.
  bytesReceived += piece.size;
  if (put.partNumber != 0) {
    auto it = multiparts.find(put.uploadId);
    if (it == multiparts.end() || it->second.aborted || it->second.forgotten || it->second.key != put.key ||
        put.partNumber < 1) {
      return 404;
    }
    // Assignment by number lets a retried part replace the earlier try, and its new ETag is then
    // the one a completion must name.
    it->second.parts[put.partNumber] = std::move(piece);
  } else {
    FakeObject obj;
    obj.key = put.key;
    obj.size = piece.size;
    obj.sha256 = piece.sha256;
    obj.bytes = std::move(piece.bytes);
    obj.contentType = piece.contentType;
    objects[put.key] = std::move(obj);
  }
  return 0;
}

// Records the PUT before its outcome is known, so puts and attempts include those that later fail,
// stall or are reset. Each call needs one End to balance inFlight.
StoragePut FakeStorage::Impl::Begin(const std::string& key, const std::string& uploadId, const std::string& part) {
  StoragePut put;
  put.key = key;
  put.uploadId = uploadId;
  put.partNumber = PartOf(part);
  std::lock_guard<std::mutex> lk(mu);
  put.attempt = ++attempts[key + "#" + std::to_string(put.partNumber)];
  puts.push_back(put);
  inFlight++;
  maxInFlight = std::max(maxInFlight, inFlight);
  return put;
}

void FakeStorage::Impl::End() {
  std::lock_guard<std::mutex> lk(mu);
  inFlight--;
}

void FakeStorage::Impl::ServePut(httpd::Request& req, httpd::ResponseWriter& w) {
  if (req.Method() != "PUT") {
    w.WriteJSON(405, R"({"error":"method not allowed"})");
    return;
  }
  // Refused requests return before Begin, so a wrong method or signature leaves no trace in the
  // recorded PUTs or attempt counts.
  if (req.Query("X-Amz-Signature") != kSignature) {
    w.WriteText(403, "SignatureDoesNotMatch");
    return;
  }
  StoragePut put = Begin(KeyOf(req.RawPath()), req.Query("uploadId"), req.Query("partNumber"));
  // Calls End on every way out from here, the early returns for resets, stalls and broken bodies
  // included; otherwise inFlight would stay too high and spoil the maximum.
  struct Leave {
    Impl* s;
    ~Leave() { s->End(); }
  } leave{this};
  StorageFault fault;
  StorageFaultFunc f;
  bool keep = true;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The fault function is copied under the lock but called after its release, so it may use the
    // public methods of this storage. Taking keepBytes once keeps a PUT consistent if the setting
    // changes while its body streams.
    f = this->fault;
    keep = keepBytes;
  }
  if (f) fault = f(put);
  if (fault.reset) {
    w.Abort(true);
    return;
  }
  if (fault.stallMs != 0) {
    // A negative stall waits up to 24 hours. When WaitFor returns true the handler ends without
    // reading the body or replying.
    auto wait = fault.stallMs < 0 ? std::chrono::hours(24) : std::chrono::milliseconds(fault.stallMs);
    if (req.Ctx().WaitFor(wait)) return;
  }

  Piece piece;
  piece.contentType = req.Header("Content-Type");
  Hasher h;
  try {
    piece.size = static_cast<int64_t>(req.StreamBody([&](std::string_view chunk) {
      if (keep) {
        piece.bytes.append(chunk);
        h.Update(chunk);
      }
    }));
  } catch (const std::exception&) {
    // A body that breaks off is neither stored nor counted in bytesReceived, though its PUT stays
    // recorded.
    return;
  }
  piece.sha256 = keep ? h.Hex() : "";
  // With bytes kept, the ETag is the first 32 of the digest's 64 hex digits. Without them there is
  // no digest and the size stands in: 5242880 bytes give "e5242880" in quotes.
  piece.etag = "\"" + (keep ? piece.sha256.substr(0, 32) : "e" + std::to_string(piece.size)) + "\"";
  // Copied because piece is moved into Store before the header is written.
  const std::string etag = piece.etag;
  // The scripted status comes after the whole body was read: the bytes count as received, but
  // nothing is stored, so a retry starts from a clean slate.
  if (fault.status != 0) {
    std::lock_guard<std::mutex> lk(mu);
    bytesReceived += piece.size;
    w.WriteText(fault.status, "scripted failure\n");
    return;
  }
  if (int status = Store(put, std::move(piece)); status != 0) {
    w.WriteText(status, "NoSuchUpload");
    return;
  }
  // Without the header the part is still stored under its ETag, so a completion that names an
  // empty one is refused as a mismatch.
  if (!fault.noETag) w.Header().Set("ETag", etag);
  w.WriteHeader(200);
}

void FakeStorage::Impl::InstallRoutes() {
  auto& route = hooks.route;

  route("POST", "/api/images/generate-upload-url", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload u;
    u.kind = "single";
    u.uploadId = NewID("up-");
    u.mediaId = NewID("m-");
    u.filePath = "u-1/" + u.mediaId + "/" + body.value("fileName", "");
    u.albumId = body.value("albumId", "");
    u.request = body;
    Value v = Value::object();
    // The upload is known only by its path here: the PUT carries no uploadId, and upload-complete
    // later finds the object through filePath.
    v["uploadUrl"] = URLFor(u.filePath, "", 0);
    v["uploadId"] = u.uploadId;
    v["mediaId"] = u.mediaId;
    v["filePath"] = u.filePath;
    if (!presignHeaders.empty()) {
      Value hs = Value::object();
      for (const auto& [k, val] : presignHeaders) hs[k] = val;
      v["headers"] = hs;
    }
    uploads.push_back(u);
    return JSONReply(200, v);
  });
  route("POST", "/api/images/upload-complete", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload* u = nullptr;
    if (auto refused = CompleteWhole(body, "single", &u)) return *refused;
    Value v = Value::object();
    v["id"] = u->mediaId;
    v["fileName"] = body.value("fileName", "");
    return JSONReply(200, v);
  });

  route("POST", "/api/v2/images/generate-upload-url", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    bool created = false;
    std::string album;
    // The album is made before mu is taken, so the createAlbum hook never runs under the lock.
    // Unlike the other create routes, this one refuses a request that ends up without an album.
    if (body.value("albumId", "").empty() && !body.value("newAlbumName", "").empty()) {
      album = hooks.createAlbum(body.value("newAlbumName", ""));
      created = true;
    } else {
      album = body.value("albumId", "");
    }
    if (album.empty()) return ErrorReply(400, "albumId is required");
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload u;
    u.kind = "v2";
    u.uploadId = NewID("up-");
    u.mediaId = NewID("m-");
    u.filePath = "u-1/" + u.mediaId + "/" + body.value("fileName", "");
    u.albumId = album;
    u.request = body;
    Value v = Value::object();
    v["uploadUrl"] = URLFor(u.filePath, "", 0);
    v["uploadId"] = u.uploadId;
    v["mediaId"] = u.mediaId;
    v["jobId"] = "job-" + u.mediaId;
    v["filePath"] = u.filePath;
    v["albumId"] = album;
    v["mediaType"] = "image";
    v["wasNewAlbumCreated"] = created;
    v["processingOptions"] = body.contains("processingOptions") ? body["processingOptions"] : Value::object();
    uploads.push_back(u);
    return JSONReply(200, v);
  });
  route("POST", "/api/v2/images/upload-complete", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload* u = nullptr;
    if (auto refused = CompleteWhole(body, "v2", &u)) return *refused;
    Value v = Value::object();
    v["id"] = u->mediaId;
    v["mediaType"] = "image";
    v["fileName"] = body.value("fileName", "");
    v["albumId"] = u->albumId;
    v["processingStatus"] = "queued";
    v["jobId"] = "job-" + u->mediaId;
    return JSONReply(200, v);
  });

  route("POST", "/api/images/multipart/create", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    bool created = false;
    std::string album = AlbumFor(body, &created);
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload u;
    u.kind = "multipart";
    u.uploadId = NewID("mpu-");
    u.mediaId = NewID("m-");
    u.filePath = "u-1/" + u.mediaId + "/" + body.value("fileName", "");
    u.albumId = album;
    u.request = body;
    // Creates the record that part PUTs are checked against; Store answers 404 for an uploadId
    // that has none.
    multiparts[u.uploadId].key = u.filePath;
    Value v = Value::object();
    v["uploadId"] = u.uploadId;
    v["mediaId"] = u.mediaId;
    v["filePath"] = u.filePath;
    v["albumId"] = album;
    v["mediaType"] = body.value("contentType", "").rfind("video/", 0) == 0 ? "video" : "file";
    v["wasNewAlbumCreated"] = created;
    uploads.push_back(u);
    return JSONReply(200, v);
  });
  route("POST", "/api/images/multipart/sign-part", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    std::string id = body.value("uploadId", "");
    auto it = multiparts.find(id);
    if (it == multiparts.end() || it->second.aborted) return ErrorReply(404, "upload not found");
    if (it->second.key != body.value("filePath", "")) return ErrorReply(400, "filePath does not match the upload");
    Value v = Value::object();
    v["url"] = URLFor(it->second.key, id, body.value("partNumber", int64_t{0}));
    return JSONReply(200, v);
  });
  // Shared by the multipart and derivative routes, with kind keeping them apart. A derivative made
  // in another mode than "multipart" has an empty uploadId and no multipart record, so completing
  // it answers 404.
  auto complete = [this](const RecordedRequest& r, const std::string& kind) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    std::string id = body.value("uploadId", "");
    FakeUpload* u = FindUpload(id);
    auto it = multiparts.find(id);
    if (!u || u->kind != kind || it == multiparts.end() || it->second.aborted) return ErrorReply(404, "upload not found");
    FakeObject obj;
    if (auto problem = Assemble(it->second, body.value("parts", Value::array()), &obj)) return ErrorReply(400, *problem);
    // Stored before JoinLibrary, which looks the object up by path to copy its bytes.
    objects[obj.key] = std::move(obj);
    u->completion = body;
    u->completed = true;
    if (kind == "multipart") JoinLibrary(*u, body.value("fileName", ""), body.value("contentType", ""));
    return JSONReply(200, Value::object({{"success", true}, {"mediaId", u->mediaId}}));
  };
  route("POST", "/api/images/multipart/complete",
        [complete](const RecordedRequest& r, const FakeParams&) { return complete(r, "multipart"); });
  route("POST", "/api/images/multipart/abort", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    std::string id = body.value("uploadId", "");
    FakeUpload* u = FindUpload(id);
    auto it = multiparts.find(id);
    if (!u || it == multiparts.end()) return ErrorReply(404, "upload not found");
    u->aborted = true;
    it->second.aborted = true;
    // The parts are dropped but the record stays with its flag, so a late PUT or completion gets
    // 404 and a repeated abort still succeeds.
    it->second.parts.clear();
    return JSONReply(200, Value::object({{"success", true}}));
  });

  route("POST", "/api/images/derivatives/create", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = BodyOf(r);
    std::lock_guard<std::mutex> lk(mu);
    FakeUpload u;
    u.kind = "derivative";
    u.mediaId = body.value("mediaId", "");
    // The path is the original's plus a dot and the kind: "u-1/m-2/a.jpg" with kind "thumb" gives
    // "u-1/m-2/a.jpg.thumb".
    u.filePath = body.value("originalFilePath", "") + "." + body.value("kind", "");
    u.request = body;
    Value v = Value::object();
    v["mode"] = derivativeMode;
    v["filePath"] = u.filePath;
    // Any mode but "multipart" gets a plain URL and no uploadId, while the answer repeats the mode
    // text unchanged.
    if (derivativeMode == "multipart") {
      u.uploadId = NewID("dpu-");
      multiparts[u.uploadId].key = u.filePath;
      v["uploadId"] = u.uploadId;
    } else {
      v["url"] = URLFor(u.filePath, "", 0);
    }
    uploads.push_back(u);
    return JSONReply(200, v);
  });
  route("POST", "/api/images/derivatives/complete",
        [complete](const RecordedRequest& r, const FakeParams&) { return complete(r, "derivative"); });

  // Registered for any method, so ServePut answers 405 itself. The raw route leaves the body
  // unread, which lets faults act before it and lets it be hashed chunk by chunk.
  server.OnRaw("", "/storage/", [this](httpd::Request& req, httpd::ResponseWriter& w) { ServePut(req, w); }, true);
}

// The routes capture the Impl pointer and the destructor does not unregister them, so the server
// must not serve these paths once this object is gone.
FakeStorage::FakeStorage(FakeServer& server, Hooks hooks) : impl_(std::make_unique<Impl>(server, std::move(hooks))) {
  impl_->InstallRoutes();
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
FakeStorage::~FakeStorage() = default;

std::string FakeStorage::PresignedURL(const std::string& key, const std::string& uploadId, int64_t partNumber) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->URLFor(key, uploadId, partNumber);
}

void FakeStorage::SetFault(StorageFaultFunc f) {
  // PUTs that have already copied the previous function go on with it; the new one applies to
  // those that read it later.
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fault = std::move(f);
}

void FakeStorage::SetKeepBytes(bool keep) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->keepBytes = keep;
}

void FakeStorage::SetPresignHeaders(std::map<std::string, std::string> headers) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->presignHeaders = std::move(headers);
}

void FakeStorage::SetDerivativeMode(std::string mode) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->derivativeMode = std::move(mode);
}

void FakeStorage::ForgetMultipart(const std::string& uploadId) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->multiparts[uploadId].forgotten = true;
}

void FakeStorage::SetURLBase(std::string base) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->urlBase = std::move(base);
}

// Follows ServePut's path without a connection: the fault function is not asked, and no bytes,
// digest or content type are kept.
FakeStorage::Accepted FakeStorage::Accept(const std::string& target, int64_t size) {
  auto req = httpd::Request::ForTest("PUT", target);
  if (req->Query("X-Amz-Signature") != kSignature) return {403, ""};
  if (req->RawPath().rfind("/storage/", 0) != 0) return {404, ""};
  StoragePut put = impl_->Begin(KeyOf(req->RawPath()), req->Query("uploadId"), req->Query("partNumber"));
  // Ended at once because the body has already been read elsewhere, so MaxInFlight does not
  // measure the parallelism of that front end.
  impl_->End();
  Piece piece;
  piece.size = size;
  piece.etag = "\"e" + std::to_string(size) + "\"";
  Accepted a{200, piece.etag};
  if (int status = impl_->Store(put, std::move(piece)); status != 0) return {status, ""};
  return a;
}

std::optional<FakeObject> FakeStorage::Object(const std::string& key) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeObject> FakeStorage::Objects() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<FakeObject> out;
  // The map is ordered, so the objects come out sorted by key, not in the order of arrival.
  for (const auto& [k, o] : impl_->objects) out.push_back(o);
  return out;
}

std::vector<FakeUpload> FakeStorage::Uploads() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->uploads;
}

std::optional<FakeUpload> FakeStorage::UploadOf(const std::string& mediaId) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (const auto& u : impl_->uploads)
    if (u.mediaId == mediaId && u.kind != "derivative") return u;
  return std::nullopt;
}

std::vector<StoragePut> FakeStorage::Puts() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->puts;
}

int FakeStorage::MaxInFlight() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->maxInFlight;
}

void FakeStorage::ResetCounters() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // inFlight is left alone because PUTs still running will call End. With attempts cleared, the
  // next PUT of a key is attempt 1 again.
  impl_->maxInFlight = 0;
  impl_->puts.clear();
  impl_->attempts.clear();
  impl_->bytesReceived = 0;
}

int64_t FakeStorage::BytesReceived() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->bytesReceived;
}

}  // namespace vux::testsupport
