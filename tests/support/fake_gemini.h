// A fake of the Gemini API (and of the AI-credits proxy in front of it) on
// 127.0.0.1, built on FakeServer:
//
//  - generateContent for any model, answered from a queue of scripted
//    replies per model (text, JSON, inline images, speech PCM, music, no
//    candidates, no content, 429, 500, the proxy's AI-credit refusals), with
//    a count of the requests in flight at once;
//  - long-running video operations that finish after a number of polls and
//    whose video is downloaded through the Files API;
//  - the Files API: resumable upload, state queries (PROCESSING for a number
//    of queries, then ACTIVE or FAILED), deletion and download.
//
// The credential must come in the x-goog-api-key header: a request without an
// accepted key is refused as the real service does, and a key found in a URL
// is recorded (KeyInURL) so that tests can assert it never happens. In reply
// bodies "{{key}}" stands for the credential of the request, so that tests
// can check that error texts are cleaned of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_server.h"

namespace vux::testsupport {

// Parts of a generateContent reply.
namespace gemini {
json::Value TextPart(const std::string& text, bool thought = false);
json::Value InlinePart(const std::string& bytes, const std::string& mime, bool thought = false);
json::Value Candidate(const std::vector<json::Value>& parts, const std::string& finishReason = "STOP");
// The reply body: the candidates and, when given, the first one's grounding
// metadata.
std::string Response(const std::vector<json::Value>& candidates, const json::Value& grounding = nullptr);
// A part of the speech-to-text model's reply: one transcription record with
// its timed words (offsets as the service writes them, e.g. "1.25s").
struct Word {
  std::string word;
  std::string start;
  std::string end;
};
json::Value TranscriptionPart(const std::string& text, const std::vector<Word>& words,
                              const std::string& speaker = "", const std::string& language = "");
// Grounding metadata: search queries and (uri, title) web chunks.
json::Value Grounding(const std::vector<std::string>& queries,
                      const std::vector<std::pair<std::string, std::string>>& chunks);
}  // namespace gemini

struct GeminiReply {
  int status = 200;
  std::string body;  // "{{key}}" is replaced by the request's credential
  int hold_ms = 0;   // kept in flight this long before answering
  bool reset = false;

  static GeminiReply Raw(int status, std::string body);
  static GeminiReply Text(const std::string& text);
  // A text part holding the compact JSON (a structured answer).
  static GeminiReply JSON(const json::Value& v);
  // The connection is reset without a reply.
  static GeminiReply Reset();
  static GeminiReply Parts(const std::vector<json::Value>& parts, const std::string& finishReason = "STOP");
  static GeminiReply Image(const std::string& bytes, const std::string& mime);
  // 16-bit mono PCM as the speech model sends it (audio/L16, 24 kHz).
  static GeminiReply Speech(const std::string& pcm);
  static GeminiReply Music(const std::string& bytes, const std::string& mime = "audio/mpeg");
  static GeminiReply NoCandidates();
  static GeminiReply NoContent(const std::string& finishReason);
  // An error in the API's form {"error":{code,message,status,details}}.
  static GeminiReply Error(int status, const std::string& statusName, const std::string& message,
                           const json::Value& details = json::Value::array());
  static GeminiReply RateLimited();  // 429 RESOURCE_EXHAUSTED
  static GeminiReply ServerError();  // 500 INTERNAL
  // A refusal of the AI-credits proxy: the detail {"reason", "metadata"};
  // its message repeats the credential ("{{key}}").
  static GeminiReply Refusal(int status, const std::string& reason,
                             const std::map<std::string, std::string>& metadata = {});
  static GeminiReply CreditsExhausted(int64_t requiredMicros, int64_t balanceMicros, int64_t totalMicros = 0);
  static GeminiReply CreditsPaused();
  static GeminiReply TokenStale();

  GeminiReply& Hold(int ms) {
    hold_ms = ms;
    return *this;
  }
};

struct VideoScript {
  int polls_until_done = 0;  // status queries that still answer done:false
  std::string video = "fake-mp4-bytes";
  std::string uri_base;      // the origin the reply names for the video ("" = this fake)
  bool no_videos = false;    // done without generated samples
  bool empty_sample = false; // a sample without its video
  std::optional<GeminiReply> start_reply;  // answers the start request instead
  std::optional<GeminiReply> poll_reply;   // answers every status query instead
};

class FakeGemini {
 public:
  FakeGemini();
  ~FakeGemini();
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;

  std::string URL() const;
  FakeServer& Server();

  // Credentials accepted in x-goog-api-key; none set: any non-empty one.
  void AcceptKeys(const std::vector<std::string>& keys);
  // Every request that carries this credential gets this reply (a proxy
  // that no longer takes a token: GeminiReply::TokenStale()).
  void RefuseKey(const std::string& key, GeminiReply r);

  // generateContent replies of a model ("" = every model without a queue
  // of its own), taken in order; an empty queue answers with the default
  // (Default, else the text "ok").
  void Queue(const std::string& model, GeminiReply r);
  void Default(const std::string& model, GeminiReply r);

  // Answers a model's requests (after its queue runs dry) from the request
  // body; called outside the fake's lock, from several threads at once when
  // requests overlap.
  void Respond(const std::string& model, std::function<GeminiReply(const json::Value& body)> fn);
  // The bytes of the uploaded file a request names by URI ("" when unknown).
  std::string FileBytesByURI(const std::string& uri) const;

  // The next video operations follow this script.
  void ScriptVideo(VideoScript s);

  // Uploaded files stay PROCESSING for this many state queries, then take
  // finalState.
  void SetFileProcessing(int queries, const std::string& finalState = "ACTIVE");
  // Keep each finished upload's reply back this long after the file is
  // stored (a reply still on its way when the client gives up).
  void HoldUploads(int ms);
  // Refuse the next uploads with this reply (nullopt: accept again).
  void FailUploads(std::optional<GeminiReply> r);

  // Observations.
  std::vector<json::Value> GenerateBodies(const std::string& model = "") const;
  std::vector<std::string> GenerateModels() const;
  int MaxConcurrent() const;
  int InFlight() const;
  std::vector<std::string> UploadedFiles() const;  // names, in upload order
  std::string FileBytes(const std::string& name) const;
  std::vector<std::string> DeletedFiles() const;
  std::vector<std::string> LiveUploads() const;    // uploaded and not deleted
  std::vector<std::string> KeysSeen() const;       // x-goog-api-key of every request
  std::vector<std::string> KeyInURL() const;       // request targets that carried a key
  std::vector<json::Value> VideoBodies() const;    // predictLongRunning request bodies
  int OperationPolls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::testsupport
