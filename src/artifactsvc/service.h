// The artifact service: a signed HTTP service that the backend calls to
// produce media, under fixed admission limits, storing every result in an
// S3-compatible object store and reporting long work by signed webhooks.
//
// This header holds the frame (settings, routes, the signed-request check,
// JSON answers, health), the object store client, admission, execution
// claims and result webhooks, the media fetcher and still normalisation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "httpd/httpd.h"
#include "media/media.h"
#include "net/net.h"
#include "svcsign/svcsign.h"
#include "vuro/reels/reel_json.h"

namespace vux::artifactsvc {

// ---------------------------------------------------------------- logging

// Where the service's log lines go (the process logger unless replaced by
// a test). Lines carry their bracketed prefix.
void setLogger(std::function<void(const std::string&)> log);
void logLine(const std::string& line);
// Text from a request (ids, names) made safe for one log line: control
// characters are written as escapes.
std::string logSafe(std::string_view s);

// The service's clock in Unix seconds: the timestamp of every signed body it
// sends. Replaceable for tests.
extern std::function<int64_t()> nowUnix;

// ---------------------------------------------------------------- object store

// AWS Signature Version 4 of one request. headers are the signed headers
// (names in any case; values trimmed as sent). Returns the Authorization
// header value.
struct SigV4Request {
  std::string method;
  std::string canonicalURI;    // already percent-encoded, as sent
  std::string canonicalQuery;  // already in canonical form ("" for none)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;     // hex SHA-256 of the body
};
struct SigV4Key {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string region;
  std::string service;
};
std::string sigV4Authorization(const SigV4Request& r, const SigV4Key& k, std::string_view amzDate);
// The key as a URL path: every byte but A-Z a-z 0-9 - . _ ~ and "/" is
// percent-encoded.
std::string escapeKey(std::string_view key);

class R2Client {
 public:
  struct Options {
    std::string endpoint;  // scheme://host[:port][/path], no trailing "/"
    std::string bucket;
    std::string accessKeyID;
    std::string secretAccessKey;
    // Bounds of the back-off between attempts.
    std::chrono::milliseconds minDelay{500};
    std::chrono::milliseconds maxDelay{5000};
    int maxRetries = 3;
    std::chrono::milliseconds deadline{120000};
  };
  explicit R2Client(Options o) : o_(std::move(o)) {}
  const Options& options() const { return o_; }

  // Writes one object; a retry sends the body again from its start. body is
  // a string, a whole file or a part of a file (both streamed from disk),
  // signed with the SHA-256 of exactly the bytes sent; a reader body is
  // refused before anything is sent.
  void PutReader(const Context& ctx, const std::string& key, const std::string& contentType, net::Body body) const;
  void PutObject(const std::string& key, const std::string& contentType, std::string bytes) const;
  // The object's URL (path-style) as sent.
  std::string objectURL(const std::string& key) const;

 private:
  Options o_;
};

// What a request to url sends that its signature must cover as sent: the
// Host header (without the scheme's own port, which the HTTP client leaves
// out) and the path in canonical form, an endpoint's own path included
// ("http://h:80/pfx" + "/b/k" → host "h", path "/pfx/b/k").
struct sentTarget {
  std::string host;
  std::string canonicalURI;
};
sentTarget sentTargetOf(const std::string& url);

// The x-amz-content-sha256 of a body: the SHA-256 of the bytes it sends.
// Throws for a reader body, which cannot be hashed before it is sent.
std::string payloadSHA256(const net::Body& body);

// Builds the client from R2_* settings.
std::shared_ptr<R2Client> NewR2Client();

// The fixed domain under which each account's endpoint lies.
inline constexpr std::string_view kR2Domain = "r2.cloudflarestorage.com";
// What a crash log line says in place of a stack trace, which C++ cannot give.
inline constexpr std::string_view kNoStack = "(no stack trace available)";

struct storedArtifact {
  std::string StoragePath;
  std::string MediaURL;
  std::string Filename;
  std::string MIMEType;
  int64_t SizeBytes = 0;
};

std::string randomID();
// n bytes from the system's cryptographic random source as lower-case hex.
std::string randomHex(size_t n);
// Throws vux::Error with the message the route answers with (400).
void validateIDs(const std::string& userID, const std::string& sessionID);
bool validID(std::string_view id);
// The media id of a collage, a segment of its key: empty, or of the id rule
// ("media_id contains invalid characters").
void validateCollageMediaID(const std::string& mediaID);
storedArtifact storeArtifact(const R2Client& c, const std::string& userID, const std::string& sessionID,
                             const std::string& filename, const std::string& mimeType, std::string bytes);
storedArtifact storeCollage(const R2Client& c, const std::string& userID, const std::string& mediaID,
                            const std::string& filename, const std::string& mimeType, std::string bytes);
storedArtifact storePublicMusic(const R2Client& c, const std::string& filename, const std::string& mimeType,
                                std::string bytes);

// ---------------------------------------------------------------- admission

// A bounded queue of tokens: putting waits while it is full, waiters are
// served in the order they began to wait.
class tokenQueue {
 public:
  explicit tokenQueue(int capacity) : cap_(capacity) {}
  bool tryPut();
  // Waits until the deadline; false when it passed (nothing held then).
  bool put(std::chrono::steady_clock::time_point deadline);
  void take();
  int len() const;
  // Callers waiting in put().
  int waiting() const;
  int cap() const { return cap_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int cap_;
  int n_ = 0;
  std::list<uint64_t> waiters_;
  uint64_t next_ = 0;
};

tokenQueue& renderQueue();
tokenQueue& mediaSlots();
tokenQueue& slotTurnstile();
tokenQueue& musicLanes();
tokenQueue& analysisSlots();

inline constexpr std::chrono::seconds kRenderSlotWait{600};
inline constexpr std::chrono::seconds collageSlotWait{600};
inline constexpr std::chrono::seconds kCanarySlotWait{60};
inline constexpr std::chrono::seconds musicLaneWait{300};
inline constexpr std::chrono::seconds kAnalysisSlotWait{20};
inline constexpr int soloAfterScenes = 5;
inline constexpr std::string_view kRenderBusy = "the render service is busy; please try again in a few minutes";

class requestClaims {
 public:
  using Clock = std::chrono::steady_clock;
  requestClaims(Clock::duration ttl, size_t maxKeys) : ttl_(ttl), max_(maxKeys) {}
  bool claim(const std::string& key, Clock::time_point now);
  void release(const std::string& key);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  Clock::duration ttl_;
  size_t max_;
  std::map<std::string, Clock::time_point> claims_;
};
requestClaims& renderClaims();

enum class admission { admitted, duplicate, busy };
admission admitRender(const std::string& kind, const std::string& requestID);
// The same with the table, queue and instant given.
admission admitRenderWith(requestClaims& claims, tokenQueue& queue, const std::string& kind,
                          const std::string& requestID, requestClaims::Clock::time_point now);
// Runs job in a task of its own and gives back one render-queue token when
// it ends, however it ends.
void startRender(std::function<void()> job);

// A release function that gives back what was taken, once.
using releaseFunc = std::function<void()>;
std::optional<releaseFunc> acquireMediaSlots(int count, std::chrono::steady_clock::duration wait);
std::optional<releaseFunc> acquireMediaSlotsFrom(tokenQueue& slots, tokenQueue& turnstile, int count,
                                                 std::chrono::steady_clock::duration wait);
// Throws vux::Error with the message (400) when the canvas is not allowed.
void validateRenderCanvas(int width, int height, bool wholeFPS, double fps);

// The 202 answer of the asynchronous routes.
struct acceptedResponse {
  bool Accepted = true;
  std::string RequestID;
};
VUX_JSON_RECORD(acceptedResponse, json::Field("accepted", &acceptedResponse::Accepted),
                json::Field("request_id", &acceptedResponse::RequestID));

// ---------------------------------------------------------------- backend calls

struct videoWebhookPayload {
  std::string ExecutorToken;
  std::string RequestID;
  std::string UserID;
  std::string SessionID;
  std::string CharacterID;
  std::string Status;
  std::string MediaURL;
  std::string Filename;
  std::string MIMEType;
  int64_t SizeBytes = 0;
  std::string Error;
  std::string Reason;
  int64_t Timestamp = 0;
  std::string Kind;
  std::string MediaID;
  std::string MemoryID;
  std::string AlbumID;
  double DurationSec = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::map<std::string, media::SubjectBox> SubjectBoxes;
  std::string StoragePath;
  std::string MusicMediaURL;
  std::string MusicStoragePath;
  std::string MusicPrompt;
  std::string MusicModel;
  double MusicDurationSec = 0;
  std::string CoverStoragePath;
  std::string Vuro;
  std::string ReelProjectID;
  std::string ProjectID;
  int64_t Revision = 0;
  std::vector<std::string> Warnings;
  std::optional<vuro::ReelBeatTiming> BeatTiming;
  std::string TimingKey;
};
VUX_JSON_RECORD(videoWebhookPayload, json::Field("executor_token", &videoWebhookPayload::ExecutorToken, json::kOmitEmpty),
                json::Field("request_id", &videoWebhookPayload::RequestID),
                json::Field("user_id", &videoWebhookPayload::UserID),
                json::Field("session_id", &videoWebhookPayload::SessionID),
                json::Field("character_id", &videoWebhookPayload::CharacterID, json::kOmitEmpty),
                json::Field("status", &videoWebhookPayload::Status),
                json::Field("media_url", &videoWebhookPayload::MediaURL, json::kOmitEmpty),
                json::Field("filename", &videoWebhookPayload::Filename, json::kOmitEmpty),
                json::Field("mime_type", &videoWebhookPayload::MIMEType, json::kOmitEmpty),
                json::Field("size_bytes", &videoWebhookPayload::SizeBytes, json::kOmitEmpty),
                json::Field("error", &videoWebhookPayload::Error, json::kOmitEmpty),
                json::Field("reason", &videoWebhookPayload::Reason, json::kOmitEmpty),
                json::Field("timestamp", &videoWebhookPayload::Timestamp),
                json::Field("kind", &videoWebhookPayload::Kind, json::kOmitEmpty),
                json::Field("media_id", &videoWebhookPayload::MediaID, json::kOmitEmpty),
                json::Field("memory_id", &videoWebhookPayload::MemoryID, json::kOmitEmpty),
                json::Field("album_id", &videoWebhookPayload::AlbumID, json::kOmitEmpty),
                json::Field("duration_sec", &videoWebhookPayload::DurationSec, json::kOmitEmpty),
                json::Field("width", &videoWebhookPayload::Width, json::kOmitEmpty),
                json::Field("height", &videoWebhookPayload::Height, json::kOmitEmpty),
                json::Field("subject_boxes", &videoWebhookPayload::SubjectBoxes, json::kOmitEmpty),
                json::Field("storage_path", &videoWebhookPayload::StoragePath, json::kOmitEmpty),
                json::Field("music_media_url", &videoWebhookPayload::MusicMediaURL, json::kOmitEmpty),
                json::Field("music_storage_path", &videoWebhookPayload::MusicStoragePath, json::kOmitEmpty),
                json::Field("music_prompt", &videoWebhookPayload::MusicPrompt, json::kOmitEmpty),
                json::Field("music_model", &videoWebhookPayload::MusicModel, json::kOmitEmpty),
                json::Field("music_duration_sec", &videoWebhookPayload::MusicDurationSec, json::kOmitEmpty),
                json::Field("cover_storage_path", &videoWebhookPayload::CoverStoragePath, json::kOmitEmpty),
                json::Field("vuro", &videoWebhookPayload::Vuro, json::kOmitEmpty),
                json::Field("reel_project_id", &videoWebhookPayload::ReelProjectID, json::kOmitEmpty),
                json::Field("project_id", &videoWebhookPayload::ProjectID, json::kOmitEmpty),
                json::Field("revision", &videoWebhookPayload::Revision, json::kOmitEmpty),
                json::Field("warnings", &videoWebhookPayload::Warnings, json::kOmitEmpty),
                json::Field("beat_timing", &videoWebhookPayload::BeatTiming, json::kOmitEmpty),
                json::Field("timing_key", &videoWebhookPayload::TimingKey, json::kOmitEmpty));

// The log tag of a webhook by its kind.
std::string webhookTag(std::string_view kind);
// The backend endpoint of claims and webhooks under a base URL.
std::string artifactsEndpoint(std::string_view apiBaseURL);

// Removes from the temporary folder what the service's jobs left there in a
// process that ended without removing it (a crash, a kill -9). Run at start.
void sweepLeftovers();

// Marks the service as stopping, before the stop kills the jobs' child
// processes: from then on no job sends the backend anything (no claim, no
// webhook), so a job that the stop cut short never reports it as failed.
void beginStop();
bool stopping();

// Pause unit between webhook attempts (2 s; tests shorten it).
extern std::chrono::milliseconds webhookPauseUnit;
// Posts a signed result webhook body to the backend: up to 3 attempts with
// pauses of 1, 2 and 3 units, logged under the tag ("delivered for job
// <id><deliveredNote>").
void deliverWebhook(const std::string& apiBaseURL, const std::string& secret, const std::string& tag,
                    const std::string& requestID, const std::string& body, const std::string& deliveredNote);

// ---------------------------------------------------------------- media fetcher

enum class mediaKind { mediaImage = 0, mediaVideo = 1, mediaAudio = 2, mediaImageOrVideo = 3, mediaFont = 4 };
std::string kindString(mediaKind k);
std::string kindArticle(mediaKind k);

// A refusal meant for end users.
class mediaError : public Error {
 public:
  using Error::Error;
};

struct mediaHostPolicy {
  bool allowHTTP = false;
  std::vector<std::string> patterns;
  // Loopback addresses are refused after resolution unless this is set
  // (tests run their sources on 127.0.0.1).
  bool allowLoopback = false;
  bool allows(std::string_view host) const;
  // The URL rules; throws mediaError.
  struct checked {
    net::URL url;      // as the HTTP client reads the URL
    std::string host;  // the host as written (no brackets): what was judged
  };
  checked check(const std::string& url) const;
};
// The host of an absolute URL exactly as written: after "scheme://" and any
// user information, before the port; an IPv6 address without its brackets.
// "" when the URL has no "//" authority. Numeric forms are not rewritten
// ("2130706433" stays as it is).
std::string writtenHost(std::string_view url);
mediaHostPolicy parseMediaHosts(std::string_view text);
const std::vector<std::string>& builtinMediaHosts();

struct mediaPolicy {
  mediaHostPolicy hosts;
  std::map<mediaKind, int64_t> caps;
  int64_t jobBudget = 0;
};
mediaPolicy mediaPolicyFromEnv();
const mediaPolicy& currentMediaPolicy();
int64_t envMiB(const char* name, int64_t defMiB);

class byteBudget {
 public:
  explicit byteBudget(int64_t n) : total_(n), remaining_(n) {}
  bool take(int64_t n);
  void give(int64_t n);
  int64_t left() const;
  int64_t total() const { return total_; }
  mediaError exceeded() const;

 private:
  mutable std::mutex mu_;
  const int64_t total_;
  int64_t remaining_;
};
std::shared_ptr<byteBudget> renderJobByteBudget();

std::string humanBytes(int64_t n);
std::string redactErr(std::exception_ptr e);
std::string userSafeDownloadError(std::string_view label, std::exception_ptr e);
std::string pathFromURL(std::string_view url);
std::string extForContentType(std::string_view ct);
// The extension of a URL's path (query cut off) when it is 1 to 5
// lower-case letters or digits after the dot, else ".bin".
std::string safeExtFromURL(std::string_view url);
// Throws mediaError when head is not of the kind.
void sniffMedia(std::string_view head, mediaKind kind);

// An open answer with status 200; the body is read through it.
std::unique_ptr<net::Stream> fetchMedia(const Context& ctx, const std::string& url);
std::unique_ptr<net::Stream> fetchMediaWith(const mediaPolicy& p, const Context& ctx, const std::string& url);

struct downloadResult {
  std::string path;
  int64_t bytes = 0;
};
// Chooses the target path from the answer and the cap ("" skips the source).
using chooseFunc = std::function<std::string(const net::Response& resp, int64_t cap)>;
// On failure throws; *copied (when given) gets the bytes copied before it.
downloadResult downloadMediaAs(const Context& ctx, const std::string& url, mediaKind kind, byteBudget* budget,
                               const chooseFunc& choose);
downloadResult downloadMediaAsWith(const mediaPolicy& p, const Context& ctx, const std::string& url,
                                   mediaKind kind, byteBudget* budget, const chooseFunc& choose,
                                   int64_t* copied = nullptr);
int64_t downloadMedia(const Context& ctx, const std::string& url, const std::string& path, mediaKind kind,
                      byteBudget* budget);

// ---------------------------------------------------------------- stills

extern const errors::Sentinel errUnreadablePhoto;
std::string classifyStill(std::string_view head);
std::string sniffStill(const std::string& path);
struct normalizedStill {
  std::string path;
  std::string format;
  std::string converter;
};
// Throws (wrapping errUnreadablePhoto when every converter failed; the
// downloaded file then stays).
normalizedStill normalizeStill(const Context& ctx, const std::string& ffmpeg, const std::string& path);

// ---------------------------------------------------------------- the service

class Server {
 public:
  std::string SharedSecret;
  std::shared_ptr<R2Client> R2;
  std::string APIBaseURL;
  std::string PyExecURL;
  std::string PyExecSecret;
  std::string FFmpeg;

  Server();
  ~Server();

  // Builds the service from the environment.
  static std::unique_ptr<Server> NewServer();

  void ListenAndServe(int port);
  // Listens on addr ("127.0.0.1:0") and serves in the background (tests).
  void Start(const std::string& addr);
  int Port() const;
  void Close();

  std::string ffmpegBin() const;

  // The route table: the unsigned health entry and every signed route
  // (one line each in registerRoutes), wrapped in the failure catch.
  httpd::Handler Handler();
  // Adds a signed POST route before the service listens.
  void Route(std::string path, svcsign::BodyHandler h);

  // Claims and webhooks (backend calls).
  struct claimResult {
    std::string token;
    bool claimed = false;
  };
  claimResult claimExecution(const Context& ctx, std::map<std::string, std::string> fields) const;
  claimResult claimMusic(const Context& ctx, const std::string& requestID, const std::string& userID,
                         const std::string& reelProjectID) const;
  claimResult claimRender(const Context& ctx, const std::string& renderKind, const std::string& requestID,
                          const std::string& userID) const;
  void postVideoWebhook(videoWebhookPayload payload) const;

  // The signed-request check's clock (the system clock unless replaced).
  std::function<std::chrono::system_clock::time_point()> Now;

  void handleHealth(httpd::Request& req, httpd::ResponseWriter& w);
  void handleRunPython(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
  void handleDeepHealth(httpd::Request& req, httpd::ResponseWriter& w);
  // Renders (reels, edit scripts, music videos) and the render canary.
  void handleRenderReel(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
  void handleRenderVuro(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
  void handleRenderMusicVideo(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);
  void handleRenderCanary(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body);

 private:
  void registerRoutes(httpd::Router& r);
  // A signed POST route.
  void signedRoute(httpd::Router& r, std::string_view path, svcsign::BodyHandler h);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string ResolveFFmpeg(const std::string& flagPath);
int ResolvePort();
int parsePort(std::string_view text, int fallback);

// Writers of the service's answers.
using svcsign::WriteJSON;
void writeErr(httpd::ResponseWriter& w, int status, std::string_view message);
// writeErr with the Gemini refusal reason of err ("AI_..."), when it has one.
void writeGenErr(httpd::ResponseWriter& w, int status, std::string_view message, const std::exception_ptr& err);

// ---------------------------------------------------------------- deep health

struct healthCheck {
  bool Ok = false;
  std::string Detail;
};
VUX_JSON_RECORD(healthCheck, json::Field("ok", &healthCheck::Ok), json::Field("detail", &healthCheck::Detail));

struct deepHealthReport {
  std::string Status;
  std::string Time;
  std::map<std::string, healthCheck> Checks;
  std::map<std::string, healthCheck> Optional;
  std::map<std::string, std::string> Fonts;
  std::map<std::string, bool> Settings;
  std::vector<std::string> MediaHosts;
};
VUX_JSON_RECORD(deepHealthReport, json::Field("status", &deepHealthReport::Status),
                json::Field("time", &deepHealthReport::Time), json::Field("checks", &deepHealthReport::Checks),
                json::Field("optional", &deepHealthReport::Optional), json::Field("fonts", &deepHealthReport::Fonts),
                json::Field("settings", &deepHealthReport::Settings),
                json::Field("media_hosts", &deepHealthReport::MediaHosts));

struct deepChecks {
  std::map<std::string, healthCheck> checks;
  std::map<std::string, std::string> fonts;
};
deepChecks runDeepHealth(const Context& ctx, const std::string& ffmpeg, const std::string& fontsDir);
std::string probeASS(const std::vector<std::string>& families);
std::map<std::string, std::string> parseFontSelect(std::string_view output);
bool embeddedFace(std::string_view face);
healthCheck libheifCheck();

}  // namespace vux::artifactsvc
