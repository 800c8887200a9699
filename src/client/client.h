// The platform API client: the one road from the program to the platform's
// HTTP API.
//
// A Client trades the personal access token (PAT) for a short-lived access
// token (POST /api/cli-tokens/exchange), reuses it until 60 seconds before its
// expiry, stamps every request with the bearer token and the identification
// headers, encodes bodies and decodes replies as JSON, turns replies of 400
// and above into APIError, and repeats a request once when the reply shows
// that the access token went stale (only with a PAT). There is no other retry.
// A Client is safe for concurrent use; one token exchange runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/urlesc.h"
#include "client/account.h"
#include "client/characters.h"
#include "client/flexint.h"
#include "client/library.h"
#include "client/messaging.h"
#include "client/playground.h"
#include "net/net.h"

namespace vux::client {

// The program's version, fixed at build time: the release version of the
// VERSION file, or what the build asked for with -DVUX_VERSION (such as
// "dev").
std::string_view Version();
// Operating system and processor architecture of the build: "linux/amd64".
std::string_view Platform();

// The running command's path without the program name ("media highlight");
// set once by the root pre-run hook, empty for server modes. Sent as
// X-vux-CLI-Command when non-empty.
extern std::string CLICommand;

// Told of every new access token (with its expiry in Unix seconds) and of
// every dropped one (empty token, expiry 0). May throw.
using TokenSink = std::function<void(const std::string& token, int64_t expiry)>;

// A refused platform call.
class APIError : public Error {
 public:
  APIError(int status, std::string message, std::string code, std::string required,
           std::string body);

  int Status = 0;
  std::string Message;   // "error" (or "message") of the reply, else the reason phrase
  std::string Code;      // "code"
  std::string Required;  // "required": the token scope the call needs
  std::string Body;      // the reply body as received (bounded)

  // 401/403 → 2, other 4xx → 3, 5xx → 5, anything else 1.
  int ExitCode() const;

  // "HTTP %d %s (required scope: %s)", "HTTP %d %s" or "HTTP %d".
  static std::string Text(int status, std::string_view message, std::string_view required);
};

// How much of a refused reply's body is read and kept.
inline constexpr size_t kMaxErrorBody = 1 << 20;
// Reads a refused reply (status >= 400) into an APIError.
APIError parseAPIError(int status, std::string_view body);

struct ExchangeResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::vector<std::string> Scopes;
  WhoamiUser User;
};

VUX_JSON_RECORD(ExchangeResponse, json::Field("access_token", &ExchangeResponse::AccessToken),
                json::Field("token_type", &ExchangeResponse::TokenType),
                json::Field("expires_in", &ExchangeResponse::ExpiresIn),
                json::Field("scopes", &ExchangeResponse::Scopes),
                json::Field("user", &ExchangeResponse::User));

// The Unix time expiresIn seconds after now, as an access token's expiry,
// without overflow: a lifetime past the end of the 64-bit range gives the
// range's end, and one of 0 or below a time already past (never 0 or
// below, which would read as "no known expiry").
int64_t ExpiryAfter(int64_t now, int64_t expiresIn);

// Receives the body of DownloadURL chunk by chunk. Throwing stops the
// transfer.
using BodyWriter = std::function<void(std::string_view chunk)>;

class Client {
 public:
  Client(std::string baseURL, std::string pat, TokenSink sink = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // API base URL without a trailing "/" (the constructor strips them).
  const std::string BaseURL;
  // Personal access token; empty for a client that is handed access tokens.
  const std::string PAT;
  // Told of every new or dropped access token.
  TokenSink SaveAccessToken;
  // Overall time-out of ordinary requests, the exchange and DownloadURL.
  std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
  // Current Unix time in seconds (replaceable in tests).
  std::function<int64_t()> Now;

  // Trades the PAT for an access token, stores it and tells the sink.
  ExchangeResponse Exchange(const Context& ctx);

  void SetAccessToken(const std::string& token);
  // The expiry is set only when above 0.
  void SetAccessTokenWithExpiry(const std::string& token, int64_t expiry);

  // JSON request with the stale-token retry. body: JSON text or none; decode:
  // called with the reply body of a 2xx/3xx other than 204, or none.
  void DoRaw(const Context& ctx, std::string_view method, std::string_view path,
             const std::optional<std::string>& body,
             const std::function<void(std::string_view)>& decode);

  // DoRaw with a reply of at most maxBody bytes (a longer one fails the call
  // as soon as it passes the limit), for replies that carry model output.
  void DoRawLimited(const Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<std::string>& body,
                    const std::function<void(std::string_view)>& decode, int64_t maxBody);

  // Do without body or out.
  void Do(const Context& ctx, std::string_view method, std::string_view path) {
    DoRaw(ctx, method, path, std::nullopt, nullptr);
  }
  // Do with a body (any value with a JSON form) and no out.
  template <typename Body>
  void DoBody(const Context& ctx, std::string_view method, std::string_view path,
              const Body& body) {
    DoRaw(ctx, method, path, json::Marshal(body), nullptr);
  }
  // Do with an optional body and an out (a record, map, list or json::Value).
  template <typename Out>
  void Do(const Context& ctx, std::string_view method, std::string_view path, Out* out) {
    DoRaw(ctx, method, path, std::nullopt, decoderFor(out));
  }
  template <typename Body, typename Out>
  void Do(const Context& ctx, std::string_view method, std::string_view path, const Body& body,
          Out* out) {
    DoRaw(ctx, method, path, json::Marshal(body), decoderFor(out));
  }

  // GET path?query (keys sorted; no "?" when query is absent or empty).
  template <typename Out>
  void DoQuery(const Context& ctx, std::string_view path, const base::url::Values* query,
               Out* out) {
    doQueryRaw(ctx, path, query, false, decoderFor(out));
  }
  // As DoQuery with no time-out: the context bounds it. Its reply is held to
  // 16 MiB.
  template <typename Out>
  void DoLongPollQuery(const Context& ctx, std::string_view path,
                       const base::url::Values* query, Out* out) {
    doQueryRaw(ctx, path, query, true, decoderFor(out));
  }

  // GET with no time-out whose reply is returned whatever its status: the
  // caller checks the status (parseAPIError of the body for 400 and above),
  // reads the body and closes it. Extra headers are added; Authorization is
  // always the client's. A stale reply (401, or 403 that is not JSON) is
  // retried once when a PAT is set and repeatStale is on. No Accept header
  // is set.
  std::unique_ptr<net::Stream> StreamGet(const Context& ctx, std::string_view path,
                                         const net::Headers& headers = {}, bool repeatStale = true);

  // GET whose body is copied into the writer; the 60-second time-out, no
  // retry. Returns the reply's Content-Type. 400 and above: APIError.
  std::string DownloadURL(const Context& ctx, std::string_view path, const BodyWriter& writer);

  // "Bearer " + a usable access token (exchanging when needed).
  std::string AuthHeaderFor(const Context& ctx);

  // ---- account, key and credit endpoints (account.h declares the records)
  client::Whoami Whoami(const Context& ctx);
  client::Account Account(const Context& ctx);
  AICreditSummary GetAICreditSummary(const Context& ctx);
  AICreditPurchaseLink CreateAICreditPurchaseLink(const Context& ctx, const std::string& packID);
  APIKeys GetAPIKeys(const Context& ctx);
  void UpdateGeminiKey(const Context& ctx, const std::string& key);
  void DeleteGeminiKey(const Context& ctx);
  void UpdateOpenAIKey(const Context& ctx, const std::string& key);
  void DeleteOpenAIKey(const Context& ctx);

  // ---- library endpoints (library.h declares the records; library.cpp)
  client::Albums ListAlbums(const Context& ctx);
  client::SharedAlbums ListSharedAlbums(const Context& ctx);
  JSONObject GetAlbum(const Context& ctx, const std::string& albumID);
  client::Album CreateAlbum(const Context& ctx, const CreateAlbumInput& in);
  JSONObject UpdateAlbum(const Context& ctx, const std::string& albumID, const UpdateAlbumInput& in);
  void DeleteAlbum(const Context& ctx, const std::string& albumID);
  JSONObject ShareAlbum(const Context& ctx, const std::string& albumID, const ShareAlbumInput& in);
  JSONObject ListAlbumShares(const Context& ctx, const std::string& albumID);
  void UnshareAlbum(const Context& ctx, const std::string& albumID, const std::string& shareID);
  void DeletePendingShare(const Context& ctx, const std::string& shareID);

  // One page of media (GET /api/images/).
  MediaList ListMedia(const Context& ctx, const ListMediaInput& in);
  // Every page of an album, at most 1000; past the cap it throws
  // MediaPageCapError, which carries the items gathered.
  MediaList ListAlbumMediaAll(const Context& ctx, const std::string& albumID, const std::string& mediaType);
  JSONObject GenerateMediaSummary(const Context& ctx, const std::string& mediaID, bool force);
  SearchMediaResponse SearchMedia(const Context& ctx, const SearchMediaInput& in);
  BatchDescribeMediaResponse BatchDescribeMedia(const Context& ctx, const BatchDescribeMediaInput& in);
  void DeleteMedia(const Context& ctx, const std::string& mediaID);
  UpdateMediaResult UpdateMedia(const Context& ctx, const std::string& mediaID, const UpdateMediaInput& in);
  // Streams the item's bytes into the writer (no time-out, one stale-token
  // repeat); returns the reply's Content-Type.
  std::string DownloadMedia(const Context& ctx, const std::string& mediaID, const BodyWriter& writer);
  MediaDetails GetMediaDetails(const Context& ctx, const std::string& mediaID);
  // The absolute playback address of an item (no request).
  std::string PlaybackURL(const MediaDetails& details) const;

  // ---- upload handshakes (library.cpp)
  PresignedUploadResponse GenerateUploadURL(const Context& ctx, const GenerateUploadURLInput& in);
  UploadCompleteResponse UploadComplete(const Context& ctx, const UploadCompleteInput& in);
  MultipartCreateResponse MultipartCreate(const Context& ctx, const MultipartCreateInput& in);
  // The presigned address of one part.
  std::string MultipartSignPart(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                                const std::string& albumID, int64_t partNumber);
  JSONObject MultipartComplete(const Context& ctx, const MultipartCompleteInput& in);
  void MultipartAbort(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                      const std::string& albumID);
  DerivativesCreateResponse DerivativesCreate(const Context& ctx, const DerivativesCreateInput& in);
  void DerivativesComplete(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                           const std::vector<MultipartPart>& parts);
  V2PresignedUploadResponse V2GenerateUploadURL(const Context& ctx, const V2GenerateUploadURLInput& in);
  V2UploadCompleteResponse V2UploadComplete(const Context& ctx, const V2UploadCompleteInput& in);
  CheckBackedUpResponse CheckBackedUp(const Context& ctx, const std::vector<std::string>& contentHashes);

  // ---- video editor and workflows (library.cpp)
  VideoEditorProject CreateVideoEditorProject(const Context& ctx, const std::string& name,
                                              const json::Value& projectData);
  // Streams the attachment into the writer; returns its Content-Type and the
  // number of bytes written.
  std::pair<std::string, int64_t> DownloadWorkflowAttachment(const Context& ctx, const std::string& attachmentID,
                                                             const BodyWriter& writer);

  // ---- Instagram messaging (messaging.h declares the records; messaging.cpp)
  JSONObject InstagramStatus(const Context& ctx);
  JSONObject InstagramConversations(const Context& ctx, int64_t pageSize, const std::string& cursor);
  JSONObject InstagramMessages(const Context& ctx, const std::string& conversationID, int64_t pageSize);
  JSONObject InstagramDraft(const Context& ctx, const InstagramDraftInput& in);
  JSONObject InstagramReply(const Context& ctx, const InstagramReplyInput& in, bool send);
  JSONObject InstagramReceipt(const Context& ctx, const std::string& requestID);
  JSONObject InstagramAttachments(const Context& ctx, const std::string& conversationID);
  // Streams one attachment into the writer and verifies it: status 200, at
  // most 100 MiB, an allowed media type, the declared length and the
  // X-Content-SHA256 digest. The bytes reach the writer before the verdict.
  InstagramAttachmentDownload DownloadInstagramAttachment(const Context& ctx, const std::string& messageID,
                                                          const std::string& attachmentID, const BodyWriter& writer);

  // ---- characters, connections, skills, chat and scheduled tasks
  // (characters.h declares the records; characters.cpp)
  client::Characters ListCharacters(const Context& ctx);
  JSONObject GetCharacter(const Context& ctx, const std::string& characterID);
  JSONObject CreateCharacter(const Context& ctx, const CreateCharacterInput& in);
  JSONObject UpdateCharacter(const Context& ctx, const std::string& characterID, const UpdateCharacterInput& in);
  void DeleteCharacter(const Context& ctx, const std::string& characterID);
  client::Skills GetAvailableSkills(const Context& ctx);
  client::CharacterTools GetCharacterTools(const Context& ctx, const std::string& characterID);
  JSONObject ExecuteSkill(const Context& ctx, const std::string& characterID, const ExecuteSkillRequest& in);
  ChatResponse Chat(const Context& ctx, const std::string& characterID, const ChatRequest& in);

  client::Connections ListConnections(const Context& ctx, const std::string& characterID);
  client::Connection CreateConnection(const Context& ctx, const std::string& characterID,
                                      const CreateConnectionInput& in);
  client::Connection UpdateConnection(const Context& ctx, const std::string& characterID, const std::string& connID,
                                      const UpdateConnectionInput& in);
  void DeleteConnection(const Context& ctx, const std::string& characterID, const std::string& connID);
  // A signed synthetic connection.test delivery to the connection's receiver.
  TestConnectionResult TestConnection(const Context& ctx, const std::string& characterID, const std::string& connID);
  // A new signing secret; the old one stops verifying at once.
  RotateSecretResult RotateConnectionSecret(const Context& ctx, const std::string& characterID,
                                            const std::string& connID);

  // Scheduled tasks travel as JSON objects built by the callers.
  std::vector<JSONObject> ListScheduledTasks(const Context& ctx, const std::string& characterID);
  JSONObject CreateScheduledTask(const Context& ctx, const std::string& characterID, const JSONObject& task);
  JSONObject UpdateScheduledTask(const Context& ctx, const std::string& characterID, const std::string& taskID,
                                 const JSONObject& changes);
  JSONObject CancelScheduledTask(const Context& ctx, const std::string& characterID, const std::string& taskID);

  // ---- server agents (characters.cpp)
  // The reply's "agent" object (empty when the reply has none).
  ServerAgent RegisterAgent(const Context& ctx, const std::string& name, const std::vector<json::Value>& capabilities,
                            const std::string& agentVersion);
  // A long poll without a time-out of its own: the platform holds it for up
  // to waitSeconds and the caller's context bounds it. The reply's
  // "commands" list (empty when the reply has none).
  std::vector<AgentCommand> PollAgentCommands(const Context& ctx, const std::string& name, int64_t waitSeconds);
  void PostAgentCommandResult(const Context& ctx, const std::string& commandID, const AgentCommandResult& result);
  // The reply's "agents" list (empty when the reply has none).
  client::ServerAgents ListAgents(const Context& ctx);
  void RemoveAgent(const Context& ctx, const std::string& name);

  // ---- Playground (playground.h declares the records; playground.cpp)
  // status is sent when non-empty, limit and offset when above 0.
  std::vector<PlaygroundSession> ListPlaygroundSessions(const Context& ctx, const std::string& status, int64_t limit,
                                                        int64_t offset);
  JSONObject GetPlaygroundSession(const Context& ctx, const std::string& sessionID);
  PlaygroundSession CreatePlaygroundSession(const Context& ctx, const CreatePlaygroundSessionInput& in);
  void DeletePlaygroundSession(const Context& ctx, const std::string& sessionID);
  std::vector<Orchestrator> ListOrchestrators(const Context& ctx);
  std::vector<PlaygroundMessage> GetPlaygroundMessages(const Context& ctx, const std::string& sessionID, int64_t limit,
                                                       int64_t offset);
  PlaygroundTaskStatus GetPlaygroundTaskStatus(const Context& ctx, const std::string& sessionID);
  std::vector<JSONObject> ListPlaygroundProposals(const Context& ctx, const std::string& sessionID);
  // The platform queues the task and answers at once.
  JSONObject SubmitPlaygroundTask(const Context& ctx, const std::string& sessionID, const std::string& content);
  JSONObject ResumePlaygroundSession(const Context& ctx, const std::string& sessionID);
  ProposalApprovalResult ApproveProposal(const Context& ctx, const std::string& proposalID);
  // The reason is sent also when empty.
  ProposalApprovalResult RejectProposal(const Context& ctx, const std::string& proposalID, const std::string& reason);
  // Follows the account's event stream (GET /api/sse, no time-out, no
  // stale-token repeat) and hands each Playground event to f on this
  // thread, in stream order. Returns when the server ends the stream (a
  // block not yet ended is dropped); throws "sse stream: <cause>" for a read
  // failure (a line over kMaxEventLine, a broken connection, the context
  // ending), "playground events: <cause>" when no access token can be had,
  // and the APIError of a refused stream. Never reconnects.
  void SubscribePlaygroundEvents(const Context& ctx, const PlaygroundEventFunc& f);

  // ---- inside the package (public for tests)
  // The current access token ("" for none).
  std::string currentAccessToken() const;
  // The session hash of the current access token, "" when none can be made.
  std::string sessionHash() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

  template <typename Out>
  static std::function<void(std::string_view)> decoderFor(Out* out) {
    if (out == nullptr) return nullptr;
    return [out](std::string_view body) {
      requireValue(body);
      json::Unmarshal(body, *out, json::DecodeOptions{false, true});
    };
  }

  // Throws "EOF" for a body without any JSON value (as a stream decoder
  // reports an empty reply).
  static void requireValue(std::string_view body);

  void doQueryRaw(const Context& ctx, std::string_view path, const base::url::Values* query,
                  bool longPoll, const std::function<void(std::string_view)>& decode);

  friend struct ClientAccess;
};

// ListAlbumMediaAll stopped at its page cap: the error text, and the items
// of the pages read.
class MediaPageCapError : public Error {
 public:
  MediaPageCapError(std::string message, MediaList items) : Error(std::move(message)), Items(std::move(items)) {}
  MediaList Items;
};

// The page query of the Instagram listings: "?limit=N" and "&after=cursor"
// when the cursor is non-empty, keys sorted.
std::string instagramPage(int64_t pageSize, const std::string& cursor);

// The album id of an --album value: "" for none, "all" (any case) for every
// album, a UUID as typed, else the first of the user's albums whose trimmed
// name equals the value ignoring case.
std::string resolveAlbumID(Client& c, const std::string& value);

// Refuses a base URL that does not begin with http:// or https:// (in any
// letter case): "base URL %q must begin with http:// or https://".
void CheckBaseURL(std::string_view baseURL);

// The session hash of an access token: the first 16 hex digits of
// SHA-256("qxw-pjd:" + token_id) where token_id comes from the token's
// middle (base64url JSON) part; "" when the token has no such id.
std::string SessionHashOf(std::string_view accessToken);

// True for a refusal that shows a stale token on a JSON call.
bool isStaleTokenError(const APIError& e);

}  // namespace vux::client
