// The program's own small REST client of the Gemini API, and the reading of
// the errors it (and direct HTTP calls to Gemini) produce.
//
// A Client is made for one credential (the user's key or a proxy token of the
// AI-credits proxy) and one base URL. The credential always travels in the
// x-goog-api-key header, never in a URL. Replies of 400 and above become
// APIError, whose details keep the refusal detail the AI-credits proxy adds.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"

namespace vux::geminiclient {

// ---------------------------------------------------------------- errors

// The refusal of a base URL: one value, made once; compare with errors::Is.
extern const errors::Sentinel errInvalidBaseURL;

// The error record of the Gemini API.
class APIError : public Error {
 public:
  APIError(int code, std::string message, std::string status, std::vector<json::Value> details);

  int Code = 0;
  std::string Message;
  std::string Status;
  std::vector<json::Value> Details;

  // "Error <code>, Message: <message>, Status: <status>[, Details: <details>]"
  static std::string Text(int code, std::string_view message, std::string_view status,
                          const std::vector<json::Value>& details);
};

// nullptr when the base URL is acceptable, else the one errInvalidBaseURL
// value (always the same exception_ptr).
std::exception_ptr ValidateBaseURL(std::string_view baseURL);

// The first "AI_" refusal reason in the details of the Gemini API error in
// the chain, "" when none.
std::string ErrorReason(const std::exception_ptr& err);
// The metadata of that same detail with every value as text; none when it is
// missing, not an object or empty.
std::optional<std::map<std::string, std::string>> ErrorMetadata(const std::exception_ptr& err);

// A Gemini API error from a raw reply (status 400 and above).
APIError APIErrorFromResponse(int statusCode, std::string_view statusText, std::string_view body);

// True for the two reasons that ask for a new proxy token.
bool IsTokenReason(std::string_view reason);

// The public endpoint used when a base URL is empty (a setting).
extern std::string PublicEndpoint;

// base (or PublicEndpoint) without trailing "/" + "/v1beta/models/<model>:generateContent".
std::string GenerateContentURL(std::string_view baseURL, std::string_view model);

// ---------------------------------------------------------------- requests

struct Blob {
  std::string MIMEType;
  std::string Data;  // raw bytes (sent as base64)
};

struct FileData {
  std::string MIMEType;
  std::string FileURI;
};

// One timed word of a speech transcription; offsets are decimal seconds
// with a trailing "s", as the service writes them.
struct TranscribedWord {
  std::string Word;
  std::string StartOffset;
  std::string EndOffset;
};

// What the speech-to-text model returns for one stretch of audio.
struct AudioTranscription {
  std::string Text;
  bool Finished = false;
  std::string LanguageCode;
  std::string SpeakerLabel;
  std::vector<TranscribedWord> Words;
};

// One part of a content: text, inline bytes or a reference to an uploaded
// file (the first one set is sent).
struct Part {
  std::string Text;
  bool Thought = false;  // a part of the model's thinking (replies only)
  std::optional<Blob> InlineData;
  std::optional<geminiclient::FileData> FileData;
  std::optional<geminiclient::AudioTranscription> AudioTranscription;  // replies only
  // How the service processes an uploaded video ("AGENTIC", "STATIC");
  // "" sends no setting.
  std::string MediaProcessing;

  static Part FromText(std::string text);
  static Part FromBytes(std::string data, std::string mimeType);
  static Part FromURI(std::string uri, std::string mimeType);
};

struct Content {
  std::string Role;  // "user", "model" or "" (left out)
  std::vector<Part> Parts;
};

// Google Search as a tool; with WebSearch or ImageSearch it names the
// search types it may use.
struct Tool {
  bool GoogleSearch = false;
  bool WebSearch = false;
  bool ImageSearch = false;
};

struct ImageConfig {
  std::string AspectRatio;
  std::string ImageSize;
};

// The settings of the speech-to-text model.
struct AudioTranscriptionConfig {
  bool Diarization = false;
  bool WordTimestamp = false;
  std::string Mode;                        // "VERBATIM", ...
  std::vector<std::string> LanguageCodes;  // empty: detect the language
};

struct GenerateContentConfig {
  std::optional<Content> SystemInstruction;
  std::optional<double> Temperature;
  std::optional<int64_t> MaxOutputTokens;
  std::string ResponseMIMEType;
  std::optional<json::Value> ResponseSchema;      // the API's typed schema
  std::optional<json::Value> ResponseJSONSchema;  // a JSON Schema, sent as given
  std::vector<std::string> ResponseModalities;
  std::optional<ImageConfig> Image;
  std::vector<Tool> Tools;
  std::string ThinkingLevel;  // "LOW", ...; "" sends no thinking setting
  std::optional<geminiclient::AudioTranscriptionConfig> AudioTranscription;
};

// The request body of generateContent (exposed for direct HTTP callers).
json::Value GenerateContentBody(const std::vector<Content>& contents, const GenerateContentConfig& config);

// ---------------------------------------------------------------- replies

struct Candidate {
  geminiclient::Content Content;
  bool HasContent = false;  // the reply carried a content object
  std::string FinishReason;
  json::Value GroundingMetadata;  // as received, null when absent
};

struct GenerateContentResponse {
  std::vector<Candidate> Candidates;
  json::Value UsageMetadata;   // as received, null when absent
  json::Value PromptFeedback;  // as received, null when absent
  json::Value Raw;             // the whole reply

  // The text parts of the first candidate, joined.
  std::string Text() const;
  // The inline data parts of the first candidate.
  std::vector<Blob> InlineData() const;
};

// Reads a generateContent reply body.
GenerateContentResponse ParseGenerateContentResponse(std::string_view body);

// A long-running operation.
struct Operation {
  std::string Name;
  bool Done = false;
  std::optional<APIError> Error;  // set when the operation failed
  json::Value Response;           // the result when done, null otherwise
};

// An uploaded file.
struct File {
  std::string Name;  // "files/abc"
  std::string DisplayName;
  std::string MIMEType;
  int64_t SizeBytes = 0;
  std::string State;  // "PROCESSING", "ACTIVE", "FAILED"
  std::string URI;
  std::string DownloadURI;
};

// ---------------------------------------------------------------- client

class Client {
 public:
  Client(std::string apiKey, std::string baseURL);

  // The endpoint in use: the base URL without trailing "/", or PublicEndpoint.
  const std::string& Endpoint() const { return endpoint_; }
  // Whether url belongs to the endpoint's scheme, host and port (the key is
  // only ever sent there).
  bool sameOrigin(const std::string& url) const;
  // text with this client's key blanked out, for a line shown to the user
  // (a proxy may echo the key in its error text).
  std::string Redact(std::string text) const;

  GenerateContentResponse GenerateContent(const Context& ctx, std::string_view model,
                                          const std::vector<Content>& contents,
                                          const GenerateContentConfig& config = {});

  // POST models/<model>:predictLongRunning with the given body.
  Operation GenerateVideos(const Context& ctx, std::string_view model, const json::Value& body);
  // GET the operation by name ("models/x/operations/y" or "operations/y").
  Operation GetOperation(const Context& ctx, std::string_view name);

  // Uploads a file from disk (resumable protocol: start, then upload and
  // finalize in one request).
  File UploadFile(const Context& ctx, const std::string& path, std::string_view mimeType,
                  std::string_view displayName = "");
  File GetFile(const Context& ctx, std::string_view name);
  void DeleteFile(const Context& ctx, std::string_view name);
  // Streams a file's bytes (a generated video's URI or an uploaded file's
  // name) into the writer.
  void Download(const Context& ctx, std::string_view uriOrName,
                const std::function<void(std::string_view)>& writer);

 private:
  std::string key_;
  std::string endpoint_;

  std::string call(const Context& ctx, std::string_view method, const std::string& url,
                   const std::optional<std::string>& body);
};

// Makes a client for a credential and a base URL; a refused base URL throws
// errInvalidBaseURL unchanged.
std::shared_ptr<Client> New(const Context& ctx, const std::string& apiKey, const std::string& baseURL);

}  // namespace vux::geminiclient
