// The program's own Gemini generation routines: text (with a JSON schema,
// files and Google Search grounding), Python code for the sandbox, images,
// music, speech (with the WAV header writer), video through a long-running
// operation, and the subject box of a photo.
//
// Every routine takes a credential and a base URL, never an access source:
// commands call them inside geminiaccess::Run with the credential and base
// URL of the current access, so that proxy tokens are renewed and proxy
// refusals are read from the errors, which come back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::client {
class Client;
}
namespace vux::net {
class Client;
}

namespace vux::media {

// An image sent inline to a model.
struct RefImage {
  std::string Data;
  std::string MIMEType;
};

// A file the model reads from the Gemini Files API.
struct FileRef {
  std::string URI;
  std::string MIMEType;
};

// A web source that grounded a text answer.
struct TextCitation {
  std::string Title;
  std::string URL;
};

VUX_JSON_RECORD(TextCitation, json::Field("title", &TextCitation::Title, json::kOmitEmpty),
                json::Field("url", &TextCitation::URL));

struct TextGenResult {
  std::string Text;
  std::vector<TextCitation> Citations;
  std::vector<std::string> SearchQueries;
};
VUX_JSON_RECORD(TextGenResult, json::Field("text", &TextGenResult::Text),
                json::Field("citations", &TextGenResult::Citations, json::kOmitEmpty),
                json::Field("search_queries", &TextGenResult::SearchQueries, json::kOmitEmpty));

// Generated media: the bytes and the file extension with its dot.
struct genResult {
  std::string Data;
  std::string Ext;
  double DurationSec = 0;
};

struct TextGenOptions {
  std::string Model;  // "" = "gemini-3-flash-preview"
  std::vector<RefImage> Images;
  std::vector<FileRef> Files;
  std::string BaseURL;
  bool Search = false;
  std::optional<json::Value> ResponseSchema;  // any JSON Schema value
};

struct ImageGenOptions {
  std::string Model;  // "" = "gemini-3.1-flash-image"
  std::string AspectRatio;
  std::string ImageSize;
  std::vector<RefImage> Images;
  bool Search = false;
  bool ImageSearch = false;
  std::string BaseURL;
};

struct VideoGenOptions {
  std::string Model;  // "" = "veo-3.1-generate-preview"
  std::string AspectRatio;
  std::string Resolution;
  std::string NegativePrompt;
  int64_t DurationSeconds = 0;  // 0 or less: the model's default
  std::optional<RefImage> FirstFrame;
  std::optional<RefImage> LastFrame;
  std::vector<RefImage> ReferenceImages;
  std::optional<FileRef> Extend;  // an uploaded video to continue
  std::string BaseURL;
};

// The region of a photo to keep in view, as fractions of its size with the
// origin at the top left.
struct SubjectBox {
  bool Found = false;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;

  double CenterX() const;
  double CenterY() const;
};
VUX_JSON_RECORD(SubjectBox, json::Field("found", &SubjectBox::Found), json::Field("x", &SubjectBox::X),
                json::Field("y", &SubjectBox::Y), json::Field("w", &SubjectBox::W), json::Field("h", &SubjectBox::H));

// ---- text, code, images, music

TextGenResult GenTextDetailedWithOptions(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                                         const TextGenOptions& opts);
std::string GenPythonCode(const Context& ctx, const std::string& apiKey, const std::string& task,
                          const std::vector<std::string>& allowedHosts, const std::string& baseURL);
genResult GenImageBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const ImageGenOptions& opts);
genResult genMusicWithImages(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                             const std::string& model, const std::string& baseURL,
                             const std::vector<RefImage>& images);
genResult GenMusicBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const std::string& model, const std::string& baseURL);

// Trims; a text that starts with ``` loses its first line and a closing
// ``` line.
std::string stripCodeFences(const std::string& text);
// Adds the search queries and the distinct web sources of a candidate's
// grounding metadata (null: nothing).
void addGrounding(TextGenResult& r, const json::Value& metadata);

// The sandbox preamble of GenPythonCode around the allowed-hosts text.
std::string pythonCodePrompt(const std::vector<std::string>& allowedHosts, const std::string& task);

// ---- speech, video, subject boxes

// Text to speech: 16-bit mono PCM at 24 kHz in a WAV file (".wav").
genResult GenAudioBytes(const Context& ctx, const std::string& apiKey, const std::string& text,
                        const std::string& voice, const std::string& baseURL);

// One request to the speech model with the voice as given, through http:
// the base64 text of the inline data of each part of the first candidate, in
// order ("" for a part without any); nullopt when the reply has no
// candidates. A reply of 400 and above throws the Gemini API error its body
// describes; a body that is not such JSON throws.
std::optional<std::vector<std::string>> requestSpeech(const Context& ctx, const net::Client& http,
                                                      const std::string& apiKey, const std::string& text,
                                                      const std::string& voice, const std::string& baseURL);

// A Veo clip (".mp4"), polling the operation every VideoPollInterval until
// it is done or ctx ends.
genResult GenVideoBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const VideoGenOptions& opts);
// The time between two status queries of a video operation (10 s; tests
// shorten it).
extern std::chrono::milliseconds VideoPollInterval;

// The request of a video generation: the instance (prompt, first frame,
// video to extend, last frame, reference images) and the parameters, or no
// parameters when no option is set.
json::Value buildVideoInstance(const std::string& prompt, const VideoGenOptions& opts);
std::optional<json::Value> buildVideoConfig(const VideoGenOptions& opts);

SubjectBox DetectSubjectWithHint(const Context& ctx, const std::string& apiKey, const std::string& image,
                                 const std::string& mimeType, const std::string& hint,
                                 const std::string& baseURL);
SubjectBox DetectSubject(const Context& ctx, const std::string& apiKey, const std::string& image,
                         const std::string& mimeType, const std::string& baseURL);
// The instruction sent with the photo (hint "" = none).
std::string subjectPrompt(const std::string& hint);

// The 44-byte WAV header (PCM format) followed by the PCM bytes.
std::string AddWavHeader(const std::string& pcm, int sampleRate, int channels, int bitsPerSample);

// ---- shared by the generate commands and the local generation skills

// The Gemini image and Veo models users may name, default first.
const std::vector<std::string>& imageModels();
const std::vector<std::string>& videoModels();

// By extension, any letter case: .jpg/.jpeg, .png, .webp; "" otherwise.
std::string mimeForImagePath(const std::string& path);
// An image file read whole and typed by its extension; the failures name it
// with noun ("reading <noun> \"x.png\": ...", "unsupported <noun> type
// \".gif\" — use .png, .jpg, or .webp").
RefImage loadRefImage(const std::string& path, std::string_view noun);

// The OpenAI key: the stored one, else the account's (then stored, keeping
// the stored Gemini key); "" when neither has one or the account call fails.
std::string resolveOpenAIKey(const Context& ctx, const std::shared_ptr<client::Client>& client);
// The OpenAI API endpoint (a setting: $OPENAI_BASE_URL, else the public API),
// without trailing "/"; https, or http only on the loopback interface.
std::string openAIBaseURL();

}  // namespace vux::media
