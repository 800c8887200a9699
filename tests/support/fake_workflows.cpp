/*
 * Plays the server side of workflow runs for tests, keeping all its state in one Impl behind one
 * mutex. The code, webhook and artifact handlers share an order: record the request, authenticate
 * it, apply a reply set by the test, and only then do the normal work. An artifact takes three
 * calls in sequence: upload-url hands out a key and address, the PUT to that address stores size
 * and hash, and complete looks the key up among the stored objects. Tests script replies before
 * the calls and read copies of what was recorded afterwards.
 */
#include "support/fake_workflows.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace vux::testsupport {

namespace {

using vux::json::Value;

// The raw (still escaped) segments of a request target's path.
std::vector<std::string> RawSegments(const std::string& target) {
  // With no '?' find gives npos and substr keeps the whole target.
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  size_t start = 1;
  // Starting at 1 skips the leading slash. "/a/b?x=1" gives "a", "b"; a trailing slash adds one
  // empty segment, so "/a/" gives "a", "" and fails the exact segment counts that Runs checks.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Reply EscapedJSONReply(int status, const Value& v) {
  vux::json::Writer w;
  w.Write(v);
  return Reply::JSON(status, w.Take());
}

}  // namespace

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return HexOf(mac, len);
}

// mu guards the mutable state below it. It is not recursive, so a helper called from a handler
// must not lock it again.
struct FakeWorkflows::Impl {
  FakePlatform& platform;
  mutable std::mutex mu;
  std::map<std::string, std::string> code;
  std::optional<Reply> codeReply;
  std::map<std::string, std::deque<int>> failures;
  std::vector<RecordedRequest> codeRequests;
  std::vector<RecordedRequest> webhookRequests;
  std::map<std::string, std::vector<Value>> delivered;
  int badSignatures = 0;
  std::map<std::string, Reply> artifactReplies;
  std::map<std::string, std::vector<RecordedRequest>> artifactRequests;
  std::map<std::string, std::string> keyNames;  // r2 key → file name asked for
  int storageStatus = 200;
  std::vector<FakeStoredObject> stored;
  int nextKey = 1;

  explicit Impl(FakePlatform& p) : platform(p) {}

  // The refusal of a call whose signature or timestamp does not check out
  // (counted), else nothing and the parsed body. Called under mu.
  std::optional<Reply> RefuseUnsigned(const RecordedRequest& r, Value* body) {
    if (SignedAndFresh(r, body)) return std::nullopt;
    badSignatures++;
    return Reply::JSON(401, R"({"error":"invalid signature"})");
  }

  // The signature matches the body and the timestamp is within 300 s.
  bool SignedAndFresh(const RecordedRequest& r, Value* body) {
    // The signature covers the body's raw bytes, so it is compared before parsing; a re-serialized
    // body could differ in spacing or key order.
    if (r.Header("vux-Signature") != HMACSHA256Hex(kSecret, r.body)) return false;
    try {
      *body = vux::json::Parse(r.body);
    } catch (...) {
      return false;
    }
    // The object test comes first so that the key lookup is not tried on an array or a plain
    // value.
    if (!body->is_object() || !(*body)["timestamp"].is_number_integer()) return false;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t ts = (*body)["timestamp"].get<int64_t>();
    // Both ends are inclusive: with now = 1000, timestamps 700 to 1300 pass and 699 is refused.
    return ts >= now - 300 && ts <= now + 300;
  }

  Reply Runs(const RecordedRequest& r) {
    // /api/workflows/runs/<run>/code, /api/workflows/runs/<run>/artifacts/<step>
    std::vector<std::string> seg = RawSegments(r.target);
    // Unescaping comes after the split, so a run id holding an escaped slash stays one segment:
    // "r%2F1" becomes "r/1". An id that cannot be unescaped becomes "".
    std::string run = seg.size() > 3 ? httpd::UnescapePath(seg[3]).value_or("") : "";
    if (seg.size() == 5 && seg[4] == "code") return Code(r, run);
    if (seg.size() == 6 && seg[4] == "artifacts") return Artifact(r, seg[5]);
    return Reply::JSON(404, R"({"error":"not found"})");
  }

  Reply Code(const RecordedRequest& r, const std::string& run) {
    std::lock_guard<std::mutex> lk(mu);
    codeRequests.push_back(r);
    Value body;
    if (auto refused = RefuseUnsigned(r, &body)) return *refused;
    // A set reply wins even for a run without code, because it is returned before the lookup.
    if (codeReply) return *codeReply;
    auto it = code.find(run);
    // The run id in the signed body must equal the one in the path; a valid signature for one run
    // does not fetch another's code.
    if (it == code.end() || body.value("run_id", "") != run) return Reply::JSON(404, R"({"error":"run not found"})");
    Value v = Value::object();
    v["code"] = it->second;
    return EscapedJSONReply(200, v);
  }

  Reply Webhook(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lk(mu);
    webhookRequests.push_back(r);
    Value body;
    if (auto refused = RefuseUnsigned(r, &body)) return *refused;
    std::string kind = body.value("kind", "");
    // A refused call never gets here, so it uses up no scripted status. With {500, 204} the first
    // signed call fails with 500 and is not delivered; the second takes the 204, falls through, is
    // delivered and is answered 200.
    auto& script = failures[kind];
    if (!script.empty()) {
      int status = script.front();
      script.pop_front();
      if (status < 200 || status > 299) return Reply::JSON(status, R"({"error":"scripted failure"})");
    }
    delivered[kind].push_back(body);
    return Reply::JSON(200, R"({"ok":true})");
  }

  Reply Artifact(const RecordedRequest& r, const std::string& step) {
    std::lock_guard<std::mutex> lk(mu);
    artifactRequests[step].push_back(r);
    if (r.Header("Authorization") != std::string("Bearer ") + kRunToken) {
      return Reply::JSON(401, R"({"error":"invalid token"})");
    }
    // The replacement applies after the token check but before the body is parsed, so it also
    // answers a body that is not JSON.
    auto over = artifactReplies.find(step);
    if (over != artifactReplies.end()) return over->second;
    Value body;
    try {
      body = vux::json::Parse(r.body);
    } catch (...) {
      return Reply::JSON(400, R"({"message":"bad json"})");
    }
    if (step == "upload-url") {
      // The key is also the tail of the upload address: "r2/obj-1" is served at /storage/r2/obj-1,
      // and Storage strips the prefix to get the same key back.
      std::string key = "r2/obj-" + std::to_string(nextKey++);
      keyNames[key] = body.value("file_name", "");
      Value v = Value::object();
      v["url"] = platform.URL() + "/storage/" + key;
      v["r2_key"] = key;
      return EscapedJSONReply(200, v);
    }
    if (step == "complete") {
      std::string key = body.value("r2_key", "");
      // Only a PUT answered 2xx adds to stored, so completing earlier gives 409. If a key was
      // uploaded twice, the first upload is reported.
      for (const auto& o : stored) {
        if (o.key != key) continue;
        Value v = Value::object();
        // "r2/obj-7" gives "art-7". The returned file name gets a prefix, so it differs from the
        // one asked for in upload-url.
        v["artifact_id"] = "art-" + key.substr(key.rfind('-') + 1);
        v["file_name"] = "srv-" + keyNames[key];
        v["size_bytes"] = o.bytes;
        return EscapedJSONReply(200, v);
      }
      return Reply::JSON(409, R"({"error":"nothing was uploaded"})");
    }
    return Reply::JSON(404, R"({"error":"not found"})");
  }

  // Hashes the body chunk by chunk and keeps only its size and digest. The lock is taken after
  // streaming, so a long upload does not hold up the other handlers. Authorization is recorded,
  // not checked.
  void Storage(httpd::Request& req, httpd::ResponseWriter& w) {
    FakeStoredObject o;
    o.key = req.Path().substr(std::string("/storage/").size());
    o.contentType = req.Header("Content-Type");
    o.contentLength = req.Header("Content-Length");
    o.authorization = req.Header("Authorization");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    try {
      o.bytes = static_cast<int64_t>(req.StreamBody([&](std::string_view chunk) {
        EVP_DigestUpdate(md, chunk.data(), chunk.size());
      }));
    } catch (...) {
      EVP_MD_CTX_free(md);
      return;
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, d, &n);
    EVP_MD_CTX_free(md);
    o.sha256 = HexOf(d, n);
    int status;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Copied under the lock so that the reply can be written after releasing it.
      status = storageStatus;
      if (status >= 200 && status <= 299) stored.push_back(o);
    }
    if (status >= 200 && status <= 299) {
      w.WriteHeader(status);
    } else {
      w.WriteText(status, "  <Error>SignatureDoesNotMatch</Error>\n");
    }
  }
};

// The handlers capture this, so the object must stay alive while the server can still receive
// these requests.
FakeWorkflows::FakeWorkflows(FakePlatform& p) : impl_(std::make_unique<Impl>(p)) {
  FakeServer& s = p.Server();
  s.OnDynamic("POST", "/api/workflows/runs/", [this](const RecordedRequest& r) { return impl_->Runs(r); }, true);
  s.OnDynamic("POST", "/api/webhook/workflows/runs", [this](const RecordedRequest& r) { return impl_->Webhook(r); });
  s.OnRaw("PUT", "/storage/", [this](httpd::Request& req, httpd::ResponseWriter& w) { impl_->Storage(req, w); }, true);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeWorkflows::~FakeWorkflows() = default;

void FakeWorkflows::SetCode(const std::string& runID, const std::string& code) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->code[runID] = code;
}

void FakeWorkflows::SetCodeReply(Reply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->codeReply = std::move(r);
}

void FakeWorkflows::FailWebhook(const std::string& kind, std::vector<int> statuses) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Replaces what is left of an earlier script; an empty list clears it.
  impl_->failures[kind] = std::deque<int>(statuses.begin(), statuses.end());
}

std::vector<RecordedRequest> FakeWorkflows::CodeRequests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->codeRequests;
}

std::vector<RecordedRequest> FakeWorkflows::WebhookRequests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->webhookRequests;
}

std::vector<vux::json::Value> FakeWorkflows::Delivered(const std::string& kind) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->delivered.find(kind);
  return it == impl_->delivered.end() ? std::vector<vux::json::Value>{} : it->second;
}

std::vector<FakeLogLine> FakeWorkflows::Lines() const {
  std::vector<FakeLogLine> out;
  // Delivered takes the lock and returns a copy; locking here as well would deadlock.
  for (const auto& batch : Delivered("log")) {
    for (const auto& e : batch["entries"]) {
      out.push_back({e.value("seq", int64_t(0)), e.value("stream", ""), e.value("chunk", "")});
    }
  }
  return out;
}

int FakeWorkflows::BadSignatures() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->badSignatures;
}

void FakeWorkflows::SetArtifactReply(const std::string& step, Reply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->artifactReplies[step] = std::move(r);
}

void FakeWorkflows::SetStorageStatus(int status) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Stays in force for later PUTs until set again, unlike the webhook scripts, which are used up.
  impl_->storageStatus = status;
}

std::vector<RecordedRequest> FakeWorkflows::ArtifactRequests(const std::string& step) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->artifactRequests.find(step);
  return it == impl_->artifactRequests.end() ? std::vector<RecordedRequest>{} : it->second;
}

std::vector<FakeStoredObject> FakeWorkflows::Stored() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->stored;
}

}  // namespace vux::testsupport
