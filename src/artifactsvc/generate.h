// The artifact service's generation routes and jobs: written text files,
// speech and music from Gemini (answered at once), asynchronous music and
// video jobs, photo montages (collages) and the beat analysis of a song.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artifactsvc/service.h"
#include "beatdetect/beatdetect.h"
#include "media/media.h"
#include "montage/montage.h"

namespace vux::artifactsvc {

// Decodes a route's body into out, then runs the checks (each throws
// vux::Error with the message to answer). The first failure is answered 400
// ("invalid JSON body" for a body that does not decode) and false returned.
template <class T>
bool acceptRequest(httpd::ResponseWriter& w, const std::string& body, T& out,
                   const std::function<void(const T&)>& checks = nullptr) {
  try {
    json::Unmarshal(body, out);
  } catch (const std::exception&) {
    writeErr(w, 400, "invalid JSON body");
    return false;
  }
  try {
    if (checks) checks(out);
  } catch (const std::exception& e) {
    writeErr(w, 400, e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- files and generated media

struct writeFileRequest {
  int64_t Timestamp = 0;
  std::string UserID;
  std::string SessionID;
  std::string Filename;
  std::string MIMEType;
  std::string Content;
};
VUX_JSON_RECORD(writeFileRequest, json::Field("timestamp", &writeFileRequest::Timestamp),
                json::Field("user_id", &writeFileRequest::UserID),
                json::Field("session_id", &writeFileRequest::SessionID),
                json::Field("filename", &writeFileRequest::Filename),
                json::Field("mime_type", &writeFileRequest::MIMEType),
                json::Field("content", &writeFileRequest::Content));

struct generateRequest {
  int64_t Timestamp = 0;
  std::string UserID;
  std::string SessionID;
  std::string Prompt;
  std::string Model;
  std::vector<std::string> ImageURLs;
  std::string Text;
  std::string Voice;
  std::string GeminiAPIKey;
  std::string GeminiBaseURL;
  std::string RequestID;
  std::string CharacterID;
};
#define VUX_GENERATE_FIELDS(T)                                                                             \
  json::Field("timestamp", &T::Timestamp), json::Field("user_id", &T::UserID),                            \
      json::Field("session_id", &T::SessionID), json::Field("prompt", &T::Prompt, json::kOmitEmpty),      \
      json::Field("model", &T::Model, json::kOmitEmpty),                                                  \
      json::Field("image_urls", &T::ImageURLs, json::kOmitEmpty),                                         \
      json::Field("text", &T::Text, json::kOmitEmpty), json::Field("voice", &T::Voice, json::kOmitEmpty), \
      json::Field("gemini_api_key", &T::GeminiAPIKey, json::kOmitEmpty),                                  \
      json::Field("gemini_base_url", &T::GeminiBaseURL, json::kOmitEmpty),                                \
      json::Field("request_id", &T::RequestID, json::kOmitEmpty),                                         \
      json::Field("character_id", &T::CharacterID, json::kOmitEmpty)
VUX_JSON_RECORD(generateRequest, VUX_GENERATE_FIELDS(generateRequest));

// The asynchronous music request: every key of generateRequest, then the
// media id and reel project of the result.
struct musicAsyncRequest : generateRequest {
  std::string MediaID;
  std::string ReelProjectID;
};
VUX_JSON_RECORD(musicAsyncRequest, VUX_GENERATE_FIELDS(musicAsyncRequest),
                json::Field("media_id", &musicAsyncRequest::MediaID),
                json::Field("reel_project_id", &musicAsyncRequest::ReelProjectID));

struct artifactResponse {
  bool Success = true;
  std::string MediaURL;
  std::string StoragePath;
  std::string Filename;
  std::string MIMEType;
  int64_t SizeBytes = 0;
  double DurationSec = 0;
};
VUX_JSON_RECORD(artifactResponse, json::Field("success", &artifactResponse::Success),
                json::Field("media_url", &artifactResponse::MediaURL),
                json::Field("storage_path", &artifactResponse::StoragePath),
                json::Field("filename", &artifactResponse::Filename),
                json::Field("mime_type", &artifactResponse::MIMEType),
                json::Field("size_bytes", &artifactResponse::SizeBytes),
                json::Field("duration_sec", &artifactResponse::DurationSec, json::kOmitEmpty));

struct sanitizedFile {
  std::string Filename;
  std::string MIMEType;
  std::string Content;
};

// The largest text a written file may hold.
inline constexpr int64_t kMaxWriteFileBytes = 5 << 20;

// Throws vux::Error with the message the route answers (400).
sanitizedFile coerceWriteFile(const std::string& filename, const std::string& mimeType, const std::string& content);
// A safe, non-empty last path element with an extension, and its MIME type.
struct coercedName {
  std::string Filename;
  std::string MIMEType;
};
coercedName coerceFilename(const std::string& filename, const std::string& mimeType);
// ".mp3", ".mp4", ".wav" (any case) -> their type; "" otherwise.
std::string generatedMIME(std::string_view ext);

// A failure while loading the reference photos of a music request: its text
// is the cause's, and it wraps the cause.
class musicReferenceError : public Error {
 public:
  using Error::Error;
};

// Throw vux::Error with the message the route answers (400).
void validateMusicRequest(const generateRequest& r);
void validateMusicReferences(const std::vector<std::string>& urls);
// The photos in list order, each at most 4 MiB and JPEG, PNG or WebP by
// their bytes.
std::vector<media::RefImage> downloadMusicReferences(const Context& ctx, const std::vector<std::string>& urls);
// References, generation and the measured length; a reference failure is
// thrown as musicReferenceError.
media::genResult generateMusic(const Server& s, const Context& ctx, const generateRequest& r);
// The track's length in seconds by probing it; 0 when unknown.
double musicDuration(const Server& s, const Context& ctx, const media::genResult& g);
// The text of a generation failure with the request's Gemini key hidden (a
// proxy may echo the credential it was given).
std::string genErrText(const std::exception_ptr& e, const std::string& apiKey);
inline constexpr std::string_view kDefaultMusicModel = "lyria-3-clip-preview";

void handleWriteFile(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
void handleGenerateAudio(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
void handleGenerateMusic(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);

// ---------------------------------------------------------------- asynchronous music and video

void handleGenerateMusicAsync(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
void handleGenerateVideo(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
void runMusicJob(const Server& s, const musicAsyncRequest& r);
void runVideoJob(const Server& s, const generateRequest& r);

// ---------------------------------------------------------------- collages

struct collageRequest {
  int64_t Timestamp = 0;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  std::string MediaID;
  std::string GeminiAPIKey;
  std::string GeminiBaseURL;
  std::vector<std::string> MediaURLs;
  std::vector<std::string> MediaIDs;
  std::map<std::string, media::SubjectBox> MediaSubjectBoxes;
  std::string MusicPrompt;
  std::string MusicURL;
  std::string TargetModel;
  std::string Aspect;
  double SecondsPerPhoto = 0;
  double Transition = 0;
  bool NoKenBurns = false;
  bool Fit = false;
  bool SmartCrop = false;
  std::string MemoryID;
  std::string AlbumID;
};
VUX_JSON_RECORD(collageRequest, json::Field("timestamp", &collageRequest::Timestamp),
                json::Field("user_id", &collageRequest::UserID), json::Field("session_id", &collageRequest::SessionID),
                json::Field("request_id", &collageRequest::RequestID),
                json::Field("media_id", &collageRequest::MediaID),
                json::Field("gemini_api_key", &collageRequest::GeminiAPIKey),
                json::Field("gemini_base_url", &collageRequest::GeminiBaseURL),
                json::Field("media_urls", &collageRequest::MediaURLs),
                json::Field("media_ids", &collageRequest::MediaIDs, json::kOmitEmpty),
                json::Field("media_subject_boxes", &collageRequest::MediaSubjectBoxes, json::kOmitEmpty),
                json::Field("music_prompt", &collageRequest::MusicPrompt, json::kOmitEmpty),
                json::Field("music_url", &collageRequest::MusicURL, json::kOmitEmpty),
                json::Field("target_model", &collageRequest::TargetModel, json::kOmitEmpty),
                json::Field("aspect", &collageRequest::Aspect, json::kOmitEmpty),
                json::Field("seconds_per_photo", &collageRequest::SecondsPerPhoto, json::kOmitEmpty),
                json::Field("transition", &collageRequest::Transition, json::kOmitEmpty),
                json::Field("no_ken_burns", &collageRequest::NoKenBurns, json::kOmitEmpty),
                json::Field("fit", &collageRequest::Fit, json::kOmitEmpty),
                json::Field("smart_crop", &collageRequest::SmartCrop, json::kOmitEmpty),
                json::Field("memory_id", &collageRequest::MemoryID, json::kOmitEmpty),
                json::Field("album_id", &collageRequest::AlbumID, json::kOmitEmpty));

inline constexpr int kMaxCollageSources = 25;
// The longest hold or cross-fade a request may ask for, in seconds (far
// beyond what the job's deadline can render).
inline constexpr double kMaxCollageSeconds = 3600;

void handleGenerateCollage(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
void runCollageJob(const Server& s, const collageRequest& r);
std::pair<int, int> collageCanvas(std::string_view aspect);
double collageDuration(int n, double secondsPerPhoto, double transition);
// Seconds per photo and cross-fade length as the job uses them.
double collageSeconds(double requested);
double collageTransition(double requested);
// The extension of a URL's last path element (query cut off), lower-cased,
// dot included; "" when it has none.
std::string urlExt(std::string_view url);

// ---------------------------------------------------------------- beat analysis

struct analyzeMusicRequest {
  int64_t Timestamp = 0;
  std::string UserID;
  std::string RequestID;
  std::string SongURL;
  double StartSec = 0;
  double DurationSec = 0;
};
VUX_JSON_RECORD(analyzeMusicRequest, json::Field("timestamp", &analyzeMusicRequest::Timestamp),
                json::Field("user_id", &analyzeMusicRequest::UserID),
                json::Field("request_id", &analyzeMusicRequest::RequestID),
                json::Field("song_url", &analyzeMusicRequest::SongURL),
                json::Field("start_sec", &analyzeMusicRequest::StartSec),
                json::Field("duration_sec", &analyzeMusicRequest::DurationSec));

struct analyzeGrid {
  double BPM = 0;
  double PeriodSec = 0;
  double PhaseSec = 0;
  double Confidence = 0;
};
VUX_JSON_RECORD(analyzeGrid, json::Field("bpm", &analyzeGrid::BPM), json::Field("period_sec", &analyzeGrid::PeriodSec),
                json::Field("phase_sec", &analyzeGrid::PhaseSec),
                json::Field("confidence", &analyzeGrid::Confidence));
struct analyzeEnergy {
  double StartSec = 0;
  double Hop = 0;
  std::vector<double> Values;
};
VUX_JSON_RECORD(analyzeEnergy, json::Field("start_sec", &analyzeEnergy::StartSec),
                json::Field("hop", &analyzeEnergy::Hop), json::Field("values", &analyzeEnergy::Values));
struct analyzeWindow {
  double StartSec = 0;
  double EndSec = 0;
};
VUX_JSON_RECORD(analyzeWindow, json::Field("start_sec", &analyzeWindow::StartSec),
                json::Field("end_sec", &analyzeWindow::EndSec));
struct analyzeMusicResponse {
  double BPM = 0;
  std::vector<double> Beats;
  std::optional<analyzeGrid> Grid;
  analyzeEnergy Energy;
  double TrackDurationSec = 0;
  analyzeWindow Analyzed;
};
VUX_JSON_RECORD(analyzeMusicResponse, json::Field("bpm", &analyzeMusicResponse::BPM),
                json::Field("beats", &analyzeMusicResponse::Beats), json::Field("grid", &analyzeMusicResponse::Grid),
                json::Field("energy", &analyzeMusicResponse::Energy),
                json::Field("track_duration_sec", &analyzeMusicResponse::TrackDurationSec),
                json::Field("analyzed", &analyzeMusicResponse::Analyzed));

// Rounds to n decimals, halves away from zero.
double roundTo(double v, int n);
analyzeMusicResponse analyzeResponseFor(const beatdetect::Result& r, double start, double window, double track);
void handleAnalyzeMusic(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);

}  // namespace vux::artifactsvc
