/*
 * Runs an in-process HTTP server that answers the Gemini REST calls for content generation,
 * long-running video, uploads and files from scripted replies. Tests build answers with the gemini
 * helpers and the GeminiReply factories, then load them through the FakeGemini setters. Each route
 * first runs the key check, then reads or changes the state in Impl, and toReply turns a scripted
 * answer into the HTTP one. Setters, getters and server handlers share that state under one mutex,
 * which is released for delays and responder callbacks. The getters return copies of what has been
 * recorded.
 */
#include "support/fake_gemini.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "support/replace.h"

namespace vux::testsupport {

// ---------------------------------------------------------------- replies

namespace gemini {

json::Value TextPart(const std::string& text, bool thought) {
  json::Value p{{"text", text}};
  if (thought) p["thought"] = true;
  return p;
}

json::Value InlinePart(const std::string& bytes, const std::string& mime, bool thought) {
  json::Value p{{"inlineData", {{"mimeType", mime}, {"data", base::EncodeBase64(bytes)}}}};
  if (thought) p["thought"] = true;
  return p;
}

// An empty finishReason leaves the field out, while "content" is present even when parts is empty.
// NoContent below gives the case with no "content" at all.
json::Value Candidate(const std::vector<json::Value>& parts, const std::string& finishReason) {
  json::Value list = json::Value::array();
  for (const auto& p : parts) list.push_back(p);
  json::Value c{{"content", {{"role", "model"}, {"parts", list}}}};
  if (!finishReason.empty()) c["finishReason"] = finishReason;
  return c;
}

std::string Response(const std::vector<json::Value>& candidates, const json::Value& grounding) {
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(c);
  // Grounding goes on the first candidate only. With no candidates it is dropped, since there is
  // no element 0 to hold it.
  if (!grounding.is_null() && !list.empty()) list[0]["groundingMetadata"] = grounding;
  return json::Marshal(json::Value{{"candidates", list}});
}

// The record is marked finished in every case. An empty speaker or language leaves its field out
// instead of sending an empty string, so a reader can tell "not given" by the missing key.
json::Value TranscriptionPart(const std::string& text, const std::vector<Word>& words, const std::string& speaker,
                              const std::string& language) {
  json::Value list = json::Value::array();
  for (const Word& w : words) list.push_back(json::Value{{"word", w.word}, {"startOffset", w.start}, {"endOffset", w.end}});
  json::Value rec{{"text", text}, {"finished", true}, {"words", list}};
  if (!speaker.empty()) rec["speakerLabel"] = speaker;
  if (!language.empty()) rec["languageCode"] = language;
  return json::Value{{"audioTranscription", rec}};
}

json::Value Grounding(const std::vector<std::string>& queries,
                      const std::vector<std::pair<std::string, std::string>>& chunks) {
  json::Value q = json::Value::array();
  for (const auto& s : queries) q.push_back(s);
  json::Value ch = json::Value::array();
  // Each pair is (uri, title). An empty half is left out, so a chunk with neither still appears,
  // as {"web": {}}, and the chunk positions keep matching the input.
  for (const auto& [uri, title] : chunks) {
    json::Value web = json::Value::object();
    if (!uri.empty()) web["uri"] = uri;
    if (!title.empty()) web["title"] = title;
    ch.push_back(json::Value{{"web", web}});
  }
  return json::Value{{"webSearchQueries", q}, {"groundingChunks", ch}};
}

}  // namespace gemini

GeminiReply GeminiReply::Raw(int status, std::string body) {
  GeminiReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

GeminiReply GeminiReply::Text(const std::string& text) { return Parts({gemini::TextPart(text)}); }

// The value is marshalled into the text of a text part, so the client has to parse twice: {"a":1}
// arrives as a string inside the response JSON.
GeminiReply GeminiReply::JSON(const json::Value& v) { return Text(json::Marshal(v)); }

// toReply looks at reset before anything else, so status and body have no effect here. A hold_ms
// set on the reply is still waited out by generate.
GeminiReply GeminiReply::Reset() {
  GeminiReply r;
  r.reset = true;
  return r;
}

GeminiReply GeminiReply::Parts(const std::vector<json::Value>& parts, const std::string& finishReason) {
  return Raw(200, gemini::Response({gemini::Candidate(parts, finishReason)}));
}

GeminiReply GeminiReply::Image(const std::string& bytes, const std::string& mime) {
  return Parts({gemini::InlinePart(bytes, mime)});
}

// The bytes go out exactly as given with no audio header added; only the MIME type tells the
// reader the format and rate.
GeminiReply GeminiReply::Speech(const std::string& pcm) {
  return Parts({gemini::InlinePart(pcm, "audio/L16;codec=pcm;rate=24000")});
}

// A text part comes before the audio, so a reader must look past the first part to find the inline
// data.
GeminiReply GeminiReply::Music(const std::string& bytes, const std::string& mime) {
  return Parts({gemini::TextPart("[verse]"), gemini::InlinePart(bytes, mime)});
}

GeminiReply GeminiReply::NoCandidates() { return Raw(200, R"({"candidates":[]})"); }

// The single candidate has no "content" key; with an empty finishReason it is a bare {}. This
// differs from NoCandidates, where the list itself is empty.
GeminiReply GeminiReply::NoContent(const std::string& finishReason) {
  json::Value c = json::Value::object();
  if (!finishReason.empty()) c["finishReason"] = finishReason;
  return Raw(200, json::Marshal(json::Value{{"candidates", json::Value::array({c})}}));
}

GeminiReply GeminiReply::Error(int status, const std::string& statusName, const std::string& message,
                               const json::Value& details) {
  return Raw(status, json::Marshal(json::Value{
                         {"error", {{"code", status}, {"message", message}, {"status", statusName}, {"details", details}}}}));
}

GeminiReply GeminiReply::RateLimited() {
  return Error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota).");
}

GeminiReply GeminiReply::ServerError() {
  return Error(500, "INTERNAL", "An internal error has occurred. Please retry or report.");
}

GeminiReply GeminiReply::Refusal(int status, const std::string& reason,
                                 const std::map<std::string, std::string>& metadata) {
  json::Value md = json::Value::object();
  for (const auto& [k, v] : metadata) md[k] = v;
  json::Value detail{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", reason}};
  if (!md.empty()) detail["metadata"] = md;
  // The {{key}} mark stays in the stored body and is filled in by toReply when the answer is sent,
  // so one scripted refusal names whichever key the request carried.
  return Error(status, "FAILED_PRECONDITION", "request refused for token {{key}}", json::Value::array({detail}));
}

// Amounts travel as decimal strings in the metadata: 1500000 becomes "1500000". The total is added
// only when above zero, so passing 0 gives a reply without total_balance_micros.
GeminiReply GeminiReply::CreditsExhausted(int64_t requiredMicros, int64_t balanceMicros, int64_t totalMicros) {
  std::map<std::string, std::string> md{{"required_micros", std::to_string(requiredMicros)},
                                        {"balance_micros", std::to_string(balanceMicros)}};
  if (totalMicros > 0) md["total_balance_micros"] = std::to_string(totalMicros);
  return Refusal(402, "AI_CREDITS_EXHAUSTED", md);
}

GeminiReply GeminiReply::CreditsPaused() { return Refusal(503, "AI_CREDITS_PAUSED"); }

GeminiReply GeminiReply::TokenStale() { return Refusal(401, "AI_PROXY_TOKEN_STALE"); }

// ---------------------------------------------------------------- server

namespace {


// Turns a scripted answer into an HTTP one, putting key in place of every {{key}} in the body. It
// takes no lock, so it may be called with mu held. Callers whose body has no mark pass an empty
// key.
Reply toReply(const GeminiReply& g, const std::string& key) {
  if (g.reset) return Reply::Reset();
  Reply r = Reply::JSON(g.status, ReplaceAll(g.body, "{{key}}", key));
  return r;
}

// One file held by the server, either uploaded by the client or made for a video operation.
// Entries are marked deleted rather than erased, so their bytes stay readable to the test.
struct StoredFile {
  std::string name;
  std::string displayName;
  std::string mime;
  std::string bytes;
  // Metadata reads so far; downloads and deletes do not count.
  int queries = 0;
  // The number of metadata reads at which the state changes from PROCESSING to finalState; 0 means
  // ready at once.
  int processing = 0;
  std::string finalState = "ACTIVE";
  bool deleted = false;
};

struct Operation {
  std::string name;
  // Status polls still to come before the operation reports done.
  int remaining = 0;
  // A copy taken at the start, so a later ScriptVideo call changes only operations started after
  // it.
  VideoScript script;
  std::string videoFile;
};

}  // namespace

struct FakeGemini::Impl {
  FakeServer server;
  // Guards the fields below. It is not recursive, so a handler must let checkKey return before
  // taking it, and the helpers called with it held must not lock it again.
  mutable std::mutex mu;
  // When empty, any non-empty key is accepted.
  std::vector<std::string> accepted;
  std::map<std::string, GeminiReply> refusedKeys;
  // Keyed by model, with "" serving as the fallback for models whose own queue is missing or used
  // up. The same "" rule holds for defaults and responders.
  std::map<std::string, std::deque<GeminiReply>> queues;
  std::map<std::string, GeminiReply> defaults;
  std::map<std::string, std::function<GeminiReply(const json::Value&)>> responders;
  std::vector<std::pair<std::string, std::string>> bodies;  // (model, body)
  int inflight = 0;
  int maxInflight = 0;
  VideoScript video;
  std::vector<json::Value> videoBodies;
  std::map<std::string, Operation> ops;
  int polls = 0;
  std::map<std::string, StoredFile> files;
  // Finished client uploads in order. Files made for videos are not listed here, though they are
  // in files.
  std::vector<std::string> uploadOrder;
  std::map<std::string, std::string> pendingUploads;  // upload id -> mime|display
  std::vector<std::string> deleted;
  // Settings for the next uploads: each file copies processing and finalState when its bytes
  // arrive, so changing them leaves earlier files alone.
  int processing = 0;
  std::string finalState = "ACTIVE";
  std::optional<GeminiReply> uploadFailure;
  int uploadHoldMS = 0;
  std::vector<std::string> keysSeen;
  std::vector<std::string> keyInURL;
  // Shared by operations and uploads so ids never collide. An upload after op1 gets id 2 and
  // becomes files/up2.
  int counter = 0;

  // The credential check every route makes first; an answer when refused.
  std::optional<Reply> checkKey(const RecordedRequest& r) {
    std::string key = r.Header("x-goog-api-key");
    std::lock_guard<std::mutex> lk(mu);
    // Recorded before any decision, so refused and missing keys (as "") are listed too, one entry
    // per request.
    keysSeen.push_back(key);
    // A key in the URL is only recorded, not refused. The target is searched for a "key=" in the
    // query, for each accepted key and for the key in this request's header, which also catches a
    // key placed in the path.
    bool inURL = r.raw_query.find("key=") != std::string::npos;
    for (const auto& k : accepted)
      if (!k.empty() && r.target.find(k) != std::string::npos) inURL = true;
    if (!key.empty() && r.target.find(key) != std::string::npos) inURL = true;
    if (inURL) keyInURL.push_back(r.target);
    // Refusals come before the accepted list, so a key present in both is refused.
    if (auto it = refusedKeys.find(key); it != refusedKeys.end()) return toReply(it->second, key);
    bool ok = !key.empty() && (accepted.empty() || std::find(accepted.begin(), accepted.end(), key) != accepted.end());
    if (ok) return std::nullopt;
    json::Value detail{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", "API_KEY_INVALID"}};
    return toReply(GeminiReply::Error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                                      json::Value::array({detail})),
                   key);
  }

  // Needs mu held by the caller. The size is sent as a decimal string, so 5 bytes give "5", and
  // the uri is one that FileBytesByURI can map back to the stored name.
  json::Value fileRecord(const StoredFile& f, const std::string& state) const {
    return json::Value{{"name", f.name},
                       {"displayName", f.displayName},
                       {"mimeType", f.mime},
                       {"sizeBytes", std::to_string(f.bytes.size())},
                       {"state", state},
                       {"uri", server.URL() + "/v1beta/" + f.name}};
  }

  // With processing = 2 the upload reply and the first metadata read say PROCESSING; the second
  // read brings queries to 2 and gives finalState.
  std::string stateOf(const StoredFile& f) const {
    return f.queries >= f.processing ? f.finalState : "PROCESSING";
  }

  // Picks the answer in this order: the model's queue, the "" queue, the model's responder, the
  // model's default, the "" responder, the "" default, and last a plain "ok". Queued answers are
  // used up; the others stay. The choice is made under mu, but the responder and the hold run
  // outside it, so other requests can overlap and a responder may call the FakeGemini getters.
  Reply generate(const RecordedRequest& r, const std::string& model) {
    std::string key = r.Header("x-goog-api-key");
    std::optional<GeminiReply> reply;
    std::function<GeminiReply(const json::Value&)> responder;
    {
      std::lock_guard<std::mutex> lk(mu);
      bodies.emplace_back(model, r.body);
      inflight++;
      maxInflight = std::max(maxInflight, inflight);
      auto q = queues.find(model);
      // A used-up queue stays in the map as an empty deque, so finding the model is not enough to
      // stop the fallback to "".
      if (q == queues.end() || q->second.empty()) q = queues.find("");
      if (q != queues.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.pop_front();
      } else if (auto rs = responders.find(model); rs != responders.end()) {
        responder = rs->second;
      } else if (auto d = defaults.find(model); d != defaults.end()) {
        reply = d->second;
      } else if (auto rs2 = responders.find(""); rs2 != responders.end()) {
        responder = rs2->second;
      } else if (auto d2 = defaults.find(""); d2 != defaults.end()) {
        reply = d2->second;
      } else {
        reply = GeminiReply::Text("ok");
      }
    }
    // No reply yet means a responder was chosen. A request body that is not JSON reaches it as a
    // null value.
    if (!reply) {
      json::Value body;
      try {
        body = json::Parse(r.body);
      } catch (const std::exception&) {
      }
      reply = responder(body);
    }
    if (reply->hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply->hold_ms));
    {
      // The count drops only after the responder and the hold, so InFlight and MaxConcurrent see a
      // held request as still running.
      std::lock_guard<std::mutex> lk(mu);
      inflight--;
    }
    return toReply(*reply, key);
  }

  // Three outcomes: no_videos gives an empty sample list, empty_sample gives one {} without a
  // video, and otherwise one sample links to the stored file. A set uri_base replaces this
  // server's address in that link.
  json::Value videoResponse(const Operation& op) const {
    json::Value samples = json::Value::array();
    if (!op.script.no_videos) {
      if (op.script.empty_sample) {
        samples.push_back(json::Value::object());
      } else {
        std::string base = op.script.uri_base.empty() ? server.URL() : op.script.uri_base;
        samples.push_back(json::Value{{"video", {{"uri", base + "/v1beta/" + op.videoFile + ":download?alt=media"}}}});
      }
    }
    return json::Value{{"@type", "type.googleapis.com/google.ai.generativelanguage.v1beta.PredictLongRunningResponse"},
                       {"generateVideoResponse", {{"generatedSamples", samples}}}};
  }

  // Needs mu held by the caller. The response is attached only once remaining has reached 0, so
  // polls_until_done = 0 makes the start reply itself done.
  json::Value opValue(const Operation& op) const {
    json::Value v{{"name", op.name}};
    if (op.remaining > 0) {
      v["done"] = false;
    } else {
      v["done"] = true;
      v["response"] = videoResponse(op);
    }
    return v;
  }

  // The body is recorded first, as a plain string when it is not JSON, so VideoBodies also shows
  // requests answered by start_reply. Such a scripted reply creates neither an operation nor a
  // file.
  Reply startVideo(const RecordedRequest& r, const std::string& model) {
    std::lock_guard<std::mutex> lk(mu);
    try {
      videoBodies.push_back(json::Parse(r.body));
    } catch (const std::exception&) {
      videoBodies.push_back(json::Value(r.body));
    }
    if (video.start_reply) return toReply(*video.start_reply, r.Header("x-goog-api-key"));
    Operation op;
    op.name = "models/" + model + "/operations/op" + std::to_string(++counter);
    op.remaining = video.polls_until_done;
    op.script = video;
    StoredFile f;
    f.name = "files/vid" + std::to_string(counter);
    f.mime = "video/mp4";
    f.bytes = video.video;
    // The video file exists from the start, before the operation is done, and has no processing
    // phase.
    files[f.name] = f;
    op.videoFile = f.name;
    ops[op.name] = op;
    return Reply::JSON(200, json::Marshal(opValue(op)));
  }

  Reply pollVideo(const RecordedRequest& r, const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    polls++;
    auto it = ops.find(name);
    if (it == ops.end()) return toReply(GeminiReply::Error(404, "NOT_FOUND", "operation not found"), "");
    if (it->second.script.poll_reply) return toReply(*it->second.script.poll_reply, r.Header("x-goog-api-key"));
    // Counted down before answering: with polls_until_done = 2 the first poll leaves 1 and says
    // not done, the second leaves 0 and carries the response. A scripted poll_reply returns
    // earlier and leaves the countdown untouched.
    if (it->second.remaining > 0) it->second.remaining--;
    return Reply::JSON(200, json::Marshal(opValue(it->second)));
  }

  // The delay sits here because uploadLocked gives up mu on return; sleeping inside it would block
  // every other route and getter. The file is already stored while the reply is held.
  Reply upload(const RecordedRequest& r) {
    int hold = 0;
    Reply rep = uploadLocked(r, hold);
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    return rep;
  }

  // Handles both steps of a resumable upload. "start" opens a session and returns its URL in a
  // header; any other command is taken as the transfer of the whole file in one body. A set
  // uploadFailure answers either step. hold is changed only when a file has been stored.
  Reply uploadLocked(const RecordedRequest& r, int& hold) {
    std::string command = r.Header("X-Goog-Upload-Command");
    std::lock_guard<std::mutex> lk(mu);
    if (uploadFailure) return toReply(*uploadFailure, r.Header("x-goog-api-key"));
    if (command == "start") {
      std::string id = std::to_string(++counter);
      std::string display;
      try {
        json::Value meta = json::Parse(r.body);
        display = meta["file"].value("displayName", "");
      } catch (const std::exception&) {
      }
      pendingUploads[id] = r.Header("X-Goog-Upload-Header-Content-Type") + "|" + display;
      Reply rep = Reply::JSON(200, "{}");
      rep.Header("X-Goog-Upload-URL", server.URL() + "/upload/v1beta/files?upload_id=" + id);
      rep.Header("X-Goog-Upload-Status", "active");
      return rep;
    }
    std::string id = r.Query("upload_id");
    auto p = pendingUploads.find(id);
    if (p == pendingUploads.end()) return toReply(GeminiReply::Error(400, "INVALID_ARGUMENT", "no upload session"), "");
    StoredFile f;
    f.name = "files/up" + id;
    // The first '|' splits the pair, so a display name may contain more of them: "image/png|a|b"
    // gives mime "image/png" and name "a|b".
    f.mime = p->second.substr(0, p->second.find('|'));
    f.displayName = p->second.substr(p->second.find('|') + 1);
    f.bytes = r.body;
    f.processing = processing;
    f.finalState = finalState;
    // A session serves one transfer; a second one with the same id gets the 400 above.
    pendingUploads.erase(p);
    files[f.name] = f;
    uploadOrder.push_back(f.name);
    Reply rep = Reply::JSON(200, json::Marshal(json::Value{{"file", fileRecord(f, stateOf(f))}}));
    rep.Header("X-Goog-Upload-Status", "final");
    hold = uploadHoldMS;
    return rep;
  }

  // Serves metadata, download and delete for one file. A deleted file answers 404 like an unknown
  // one, so a repeated delete is not recorded twice. A suffix other than ":download" is cut off
  // and the request handled as if it were not there.
  Reply fileRoute(const RecordedRequest& r) {
    std::string rest = r.path.substr(std::string("/v1beta/").size());  // "files/x" or "files/x:download"
    bool download = false;
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
      download = rest.substr(colon) == ":download";
      rest = rest.substr(0, colon);
    }
    std::lock_guard<std::mutex> lk(mu);
    auto it = files.find(rest);
    if (it == files.end() || it->second.deleted) {
      return toReply(GeminiReply::Error(404, "NOT_FOUND", "File " + rest + " not found"), "");
    }
    StoredFile& f = it->second;
    if (r.method == "DELETE") {
      f.deleted = true;
      deleted.push_back(f.name);
      return Reply::JSON(200, "{}");
    }
    if (download) {
      Reply rep;
      rep.status = 200;
      rep.body = f.bytes;
      rep.Header("Content-Type", f.mime.empty() ? "application/octet-stream" : f.mime);
      return rep;
    }
    // Counted before the state is worked out, so this read itself can be the one that reports
    // finalState.
    f.queries++;
    return Reply::JSON(200, json::Marshal(fileRecord(f, stateOf(f))));
  }
};

FakeGemini::FakeGemini() : impl_(std::make_unique<Impl>()) {
  // The handlers capture the raw Impl pointer, which stays valid until the destructor has stopped
  // the server.
  Impl* impl = impl_.get();
  impl->server.OnDynamic(
      "POST", "/v1beta/models/",
      [impl](const RecordedRequest& r) -> Reply {
        if (auto refused = impl->checkKey(r)) return *refused;
        std::string rest = r.path.substr(std::string("/v1beta/models/").size());
        // The last colon separates the method, so a model name may itself contain one:
        // "a:b:generateContent" gives model "a:b". Without a colon the method is empty and the
        // answer is 404.
        size_t colon = rest.rfind(':');
        std::string model = rest.substr(0, colon);
        std::string method = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (method == "generateContent") return impl->generate(r, model);
        if (method == "predictLongRunning") return impl->startVideo(r, model);
        return toReply(GeminiReply::Error(404, "NOT_FOUND", "unknown method " + method), "");
      },
      true);
  impl->server.OnDynamic(
      "GET", "/v1beta/models/",
      [impl](const RecordedRequest& r) -> Reply {
        if (auto refused = impl->checkKey(r)) return *refused;
        // What remains of the path, such as "models/m/operations/op1", is the same string
        // startVideo used as the key in ops.
        return impl->pollVideo(r, r.path.substr(std::string("/v1beta/").size()));
      },
      true);
  impl->server.OnDynamic(
      "POST", "/upload/v1beta/files",
      [impl](const RecordedRequest& r) -> Reply {
        if (auto refused = impl->checkKey(r)) return *refused;
        return impl->upload(r);
      },
      false);
  auto files = [impl](const RecordedRequest& r) -> Reply {
    if (auto refused = impl->checkKey(r)) return *refused;
    return impl->fileRoute(r);
  };
  impl->server.OnDynamic("GET", "/v1beta/files/", files, true);
  impl->server.OnDynamic("DELETE", "/v1beta/files/", files, true);
}

// The explicit stop matters because server is Impl's first member and so is destroyed last, after
// the mutex and maps its handlers use.
FakeGemini::~FakeGemini() { impl_->server.Stop(); }

std::string FakeGemini::URL() const { return impl_->server.URL(); }
FakeServer& FakeGemini::Server() { return impl_->server; }

// Replaces the whole list; an empty one goes back to accepting any non-empty key.
void FakeGemini::AcceptKeys(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accepted = keys;
}

void FakeGemini::RefuseKey(const std::string& key, GeminiReply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->refusedKeys[key] = std::move(r);
}

void FakeGemini::Queue(const std::string& model, GeminiReply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->queues[model].push_back(std::move(r));
}

void FakeGemini::Default(const std::string& model, GeminiReply r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->defaults[model] = std::move(r);
}

void FakeGemini::Respond(const std::string& model, std::function<GeminiReply(const json::Value& body)> fn) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->responders[model] = std::move(fn);
}

// Takes no lock itself, since FileBytes locks mu. Returns "" for a uri of another server and for a
// video's download link, whose ":download?alt=media" ending matches no stored name.
std::string FakeGemini::FileBytesByURI(const std::string& uri) const {
  const std::string prefix = impl_->server.URL() + "/v1beta/";
  if (uri.rfind(prefix, 0) != 0) return "";
  return FileBytes(uri.substr(prefix.size()));
}

void FakeGemini::ScriptVideo(VideoScript s) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->video = std::move(s);
}

void FakeGemini::SetFileProcessing(int queries, const std::string& finalState) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->processing = queries;
  impl_->finalState = finalState;
}

void FakeGemini::HoldUploads(int ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->uploadHoldMS = ms;
}

// Passing nullopt lets uploads succeed again.
void FakeGemini::FailUploads(std::optional<GeminiReply> r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->uploadFailure = std::move(r);
}

// An empty model selects all requests. Bodies are stored on arrival, so requests still being held
// are included; one that is not JSON comes back as a JSON string.
std::vector<json::Value> FakeGemini::GenerateBodies(const std::string& model) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<json::Value> out;
  for (const auto& [m, b] : impl_->bodies) {
    if (!model.empty() && m != model) continue;
    try {
      out.push_back(json::Parse(b));
    } catch (const std::exception&) {
      out.push_back(json::Value(b));
    }
  }
  return out;
}

std::vector<std::string> FakeGemini::GenerateModels() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [m, b] : impl_->bodies) out.push_back(m);
  return out;
}

// The highest number of generate requests open at once since construction. Video, upload and file
// requests are not counted.
int FakeGemini::MaxConcurrent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->maxInflight;
}

int FakeGemini::InFlight() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->inflight;
}

std::vector<std::string> FakeGemini::UploadedFiles() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->uploadOrder;
}

// Still returns the bytes after a DELETE; an unknown name gives "", the same as an empty file.
std::string FakeGemini::FileBytes(const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->files.find(name);
  return it == impl_->files.end() ? "" : it->second.bytes;
}

std::vector<std::string> FakeGemini::DeletedFiles() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->deleted;
}

// Uploads not yet deleted, in upload order. The at() lookup cannot throw, because each name in
// uploadOrder was stored in files first and entries there are never erased.
std::vector<std::string> FakeGemini::LiveUploads() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& n : impl_->uploadOrder)
    if (!impl_->files.at(n).deleted) out.push_back(n);
  return out;
}

std::vector<std::string> FakeGemini::KeysSeen() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->keysSeen;
}

std::vector<std::string> FakeGemini::KeyInURL() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->keyInURL;
}

std::vector<json::Value> FakeGemini::VideoBodies() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->videoBodies;
}

int FakeGemini::OperationPolls() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->polls;
}

}  // namespace vux::testsupport
