// Asynchronous music and video generation: the routes answer 202 at once,
// the jobs run in tasks of their own and report by one signed webhook.
#include <thread>

#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/unicode.h"
#include "base/gotime.h"
#include "base/text.h"
#include "geminiclient/geminiclient.h"

namespace vux::artifactsvc {

namespace {

// Each route validates the request, checks that a backend is configured, hands a copy of the
// request to a detached thread and replies. The music job first has to win a claim from the
// backend, then a music lane, before it generates; the video job starts generating directly. Both
// then name the file, store it and send the result. The ids are put into one payload at the start,
// and the later exits send that same payload as either completed or failed. The thread uses the
// Server through a pointer, so the Server must outlive its jobs.
constexpr auto kClaimDeadline = std::chrono::seconds(120);
constexpr auto kMusicJobDeadline = std::chrono::seconds(420);
constexpr auto kVideoJobDeadline = std::chrono::seconds(840);
// Checked before a job starts: the webhook is the only way to report a result, so without a
// backend the work would be lost.
constexpr std::string_view kNoBackend = "TOR_VAN_API_URL not configured \xE2\x80\x94 cannot deliver async result";

void accepted(httpd::ResponseWriter& w, const std::string& requestID) {
  WriteJSON(w, 202, acceptedResponse{true, requestID});
}

// Sends the payload as a failure with text; reason read from the cause.
void sendFailure(const Server& s, videoWebhookPayload& p, const std::string& text, const std::exception_ptr& cause) {
  // Changes the caller's payload in place, so the ids set earlier travel with the failure and a
  // status set before is overwritten.
  p.Status = "failed";
  p.Error = text;
  // Without a cause the reason is empty. Only failed generation passes one; busy, naming and
  // storage failures pass nullptr.
  p.Reason = cause ? geminiclient::ErrorReason(cause) : "";
  p.Timestamp = nowUnix();
  s.postVideoWebhook(p);
}

}  // namespace

void handleGenerateMusicAsync(Server& s, httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  musicAsyncRequest in;
  if (!acceptRequest<musicAsyncRequest>(w, body, in, [](const musicAsyncRequest& r) {
        validateMusicRequest(r);
        if (r.RequestID.empty()) throw Error("request_id is required");
        if (r.MediaID.empty() || !validID(r.MediaID)) {
          throw Error("media_id is required (letters, digits, '_' and '-')");
        }
        if (r.ReelProjectID.empty()) throw Error("reel_project_id is required");
      })) {
    return;
  }
  if (s.APIBaseURL.empty()) return writeErr(w, 500, kNoBackend);
  const Server* srv = &s;
  // The request is captured by value because in ends with this handler, while the job goes on
  // after the reply.
  std::thread([srv, in] { runMusicJob(*srv, in); }).detach();
  // Says only that the job was started. Whether the claim is won is decided later, in the thread.
  accepted(w, in.RequestID);
}

void handleGenerateVideo(Server& s, httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  generateRequest in;
  if (!acceptRequest<generateRequest>(w, body, in, [](const generateRequest& r) {
        validateIDs(r.UserID, r.SessionID);
        if (base::TrimSpace(r.Prompt).empty()) throw Error("prompt is required");
        if (r.GeminiAPIKey.empty()) throw Error("gemini_api_key is required");
        // ValidateBaseURL returns its error instead of throwing it, so it is rethrown here to be
        // handled like the other checks.
        if (std::exception_ptr e = geminiclient::ValidateBaseURL(r.GeminiBaseURL)) std::rethrow_exception(e);
        if (r.RequestID.empty()) throw Error("request_id is required");
      })) {
    return;
  }
  if (s.APIBaseURL.empty()) return writeErr(w, 500, kNoBackend);
  const Server* srv = &s;
  std::thread([srv, in] { runVideoJob(*srv, in); }).detach();
  accepted(w, in.RequestID);
}

// Runs on the detached thread, with nobody to return an error to. Losing the claim ends the job
// silently; after that, each handled outcome goes to the backend as a webhook.
void runMusicJob(const Server& s, const musicAsyncRequest& r) {
  const std::string id = logSafe(r.RequestID);
  Server::claimResult claim;
  try {
    claim = s.claimMusic(Context::Background().WithTimeout(kClaimDeadline), r.RequestID, r.UserID, r.ReelProjectID);
  } catch (const std::exception&) {
    // A claim that could not be made counts as one refused: without the backend's consent the job
    // must not run, since another may hold the same request.
    claim.claimed = false;
  }
  if (!claim.claimed) {
    logLine(fmt::format("[generate-music] request {} not claimed (duplicate or unavailable)", id));
    return;
  }
  videoWebhookPayload p;
  p.Kind = "music";
  // The token that won the claim goes back with the result, tying the webhook to this run.
  p.ExecutorToken = claim.token;
  p.RequestID = r.RequestID;
  p.UserID = r.UserID;
  p.SessionID = r.SessionID;
  p.MediaID = r.MediaID;
  p.ReelProjectID = r.ReelProjectID;
  // Stays empty until a lane is won, so the guard below, which exists before the wait, gives
  // nothing back when the wait times out.
  std::optional<releaseFunc> lane;
  try {
    // The lane is given back however the job ends.
    struct laneGuard {
      std::optional<releaseFunc>& l;
      ~laneGuard() {
        if (l) (*l)();
      }
    } guard{lane};
    if (!musicLanes().put(std::chrono::steady_clock::now() + musicLaneWait)) {
      logLine(fmt::format("[generate-music] job {}: no music lane within {}", id, base::FormatDuration(musicLaneWait)));
      // The webhook is sent before the guard runs. On the exits that hold a lane, it therefore
      // stays taken until delivery has succeeded or given up.
      return sendFailure(s, p, "the music service is busy; please try again in a few minutes", nullptr);
    }
    lane = [] { musicLanes().take(); };
    media::genResult g;
    try {
      // The deadline is set here, after the wait for a lane, so the full 420 s are left for
      // generating.
      g = generateMusic(s, Context::Background().WithTimeout(kMusicJobDeadline), r);
    } catch (const musicReferenceError&) {
      // Handled ahead of the general case so the backend gets a fixed sentence. Details go to the
      // log only, with the request's API key removed.
      logLine(fmt::format("[generate-music] job {}: references: {}", id,
                          base::HideSecret(redactErr(std::current_exception()), r.GeminiAPIKey)));
      return sendFailure(s, p, "could not load music reference photos", nullptr);
    } catch (const std::exception&) {
      std::exception_ptr e = std::current_exception();
      // The same text goes to the log and into the webhook, so the key is passed along for
      // genErrText to deal with.
      const std::string text = genErrText(e, r.GeminiAPIKey);
      logLine(fmt::format("[generate-music] job {} failed: {}", id, text));
      return sendFailure(s, p, "music generation failed: " + text, e);
    }
    coercedName n;
    try {
      n = coerceFilename("music" + g.Ext, generatedMIME(g.Ext));
    } catch (const std::exception&) {
      logLine(fmt::format("[generate-music] job {}: internal filename error: {}", id,
                          ErrorText(std::current_exception())));
      return sendFailure(s, p, "internal error during music generation", nullptr);
    }
    storedArtifact a;
    try {
      // The track's bytes are moved out of g here, so only its other fields, such as DurationSec,
      // may be used afterwards.
      a = storeArtifact(*s.R2, r.UserID, r.SessionID, n.Filename, n.MIMEType, std::move(g.Data));
    } catch (const std::exception&) {
      logLine(fmt::format("[generate-music] job {} R2 upload failed: {}", id, ErrorText(std::current_exception())));
      return sendFailure(s, p, "failed to store the track", nullptr);
    }
    logLine(fmt::format("[generate-music] job {} stored {} ({} bytes, {:.1f}s)", id, logSafe(a.StoragePath),
                        a.SizeBytes, g.DurationSec));
    p.Status = "completed";
    p.StoragePath = a.StoragePath;
    p.MediaURL = a.MediaURL;
    p.Filename = a.Filename;
    p.MIMEType = a.MIMEType;
    p.SizeBytes = a.SizeBytes;
    p.DurationSec = g.DurationSec;
    p.MusicPrompt = r.Prompt;
    // Reports the default model's name when the request named none, so the backend learns which
    // model was meant.
    p.MusicModel = r.Model.empty() ? std::string(kDefaultMusicModel) : r.Model;
    p.Timestamp = nowUnix();
    s.postVideoWebhook(p);
  } catch (const std::exception& e) {
    // The last stop for standard exceptions, which would otherwise leave the thread and end the
    // process. sendFailure replaces any status already filled in.
    logLine(fmt::format("[generate-music] PANIC in job {}: {}\n{}", id, e.what(), kNoStack));
    sendFailure(s, p, "internal error during music generation", nullptr);
  }
}

void runVideoJob(const Server& s, const generateRequest& r) {
  const std::string id = logSafe(r.RequestID);
  // This deadline is handed to the generation call only; storing and the webhook do not receive
  // it.
  Context ctx = Context::Background().WithTimeout(kVideoJobDeadline);
  // Kind is not set for video, so webhookTag falls through to its last case and logs under
  // generate-video.
  videoWebhookPayload p;
  p.RequestID = r.RequestID;
  p.UserID = r.UserID;
  p.SessionID = r.SessionID;
  p.CharacterID = r.CharacterID;
  try {
    media::genResult g;
    try {
      media::VideoGenOptions o;
      o.BaseURL = r.GeminiBaseURL;
      g = media::GenVideoBytes(ctx, r.GeminiAPIKey, r.Prompt, o);
    } catch (const std::exception&) {
      std::exception_ptr e = std::current_exception();
      const std::string text = genErrText(e, r.GeminiAPIKey);
      logLine(fmt::format("[generate-video] job {} failed: {}", id, text));
      // Unlike the music job, the text goes out without a prefix. The exception goes along so a
      // reason can be read from it.
      return sendFailure(s, p, text, e);
    }
    coercedName n;
    try {
      n = coerceFilename("video" + g.Ext, generatedMIME(g.Ext));
    } catch (const std::exception&) {
      return sendFailure(s, p, "internal filename error", nullptr);
    }
    storedArtifact a;
    try {
      a = storeArtifact(*s.R2, r.UserID, r.SessionID, n.Filename, n.MIMEType, std::move(g.Data));
    } catch (const std::exception&) {
      // The storage error is kept in the log, and the backend is told only that storing failed.
      logLine(fmt::format("[generate-video] job {} R2 upload failed: {}", id, ErrorText(std::current_exception())));
      return sendFailure(s, p, "failed to store video", nullptr);
    }
    logLine(fmt::format("[generate-video] job {} stored {} ({} bytes)", id, logSafe(a.StoragePath), a.SizeBytes));
    p.Status = "completed";
    p.MediaURL = a.MediaURL;
    p.Filename = a.Filename;
    p.MIMEType = a.MIMEType;
    p.SizeBytes = a.SizeBytes;
    p.Timestamp = nowUnix();
    s.postVideoWebhook(p);
  } catch (const std::exception& e) {
    logLine(fmt::format("[generate-video] PANIC in job {}: {}\n{}", id, e.what(), kNoStack));
    sendFailure(s, p, "internal error during video generation", nullptr);
  }
}

}  // namespace vux::artifactsvc
