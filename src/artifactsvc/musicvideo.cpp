// Music-video render requests: the whole request checked before it is
// admitted (clips, song, transcript, the plan through the music-video
// builder), and what the render job needs of a music video: the download
// list, the parallel downloader and the fonts directory with the plan's own
// fonts stored under the service's names.
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/render.h"
#include "base/digest.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"

namespace vux::artifactsvc {

namespace {

// Checks a music-video request in full before admitting it, and supplies the steps that turn its
// URLs into local files. The handler validates ids, canvas, clips, song and transcript, may swap
// the caption font for one that fits the transcript's script, and tries the plan through the
// document builder before it starts the job. For the files, musicVideoDownloads lists what to
// fetch and where, downloadParallel fetches a list, musicVideoFontsDir verifies and installs the
// fonts, and musicVideoPlanWithLocal puts paths where the URLs were. Font paths are matched to
// plan.Fonts by position, so their order must be kept throughout.
constexpr size_t kMaxClips = 30;
constexpr size_t kMaxTranscriptLines = 1000;
constexpr size_t kMaxLineChars = 500;
constexpr size_t kMaxWordChars = 64;
constexpr size_t kMaxTranscriptWords = 5000;

bool finite(double v) { return std::isfinite(v); }

// The families withScriptFont may replace. The match is exact, case included; any other non-empty
// caption font is left alone.
bool builtinFamily(std::string_view f) {
  return f == "Inter" || f == "Instrument Serif" || f == "Lalezar" || f == "Rounded Mplus 1c Bold";
}

struct renderMusicVideoRequest {
  int64_t Timestamp = 0;
  std::string UserID, SessionID, RequestID, MediaID, ProjectID;
  vuro::MusicVideoPlan Plan;
  std::optional<vuro::Transcript> Transcript;
  int64_t Width = 0, Height = 0;
  // 0 when not sent; any other value has to equal the plan's own rate.
  double FPS = 0;
};
VUX_JSON_RECORD(renderMusicVideoRequest, json::Field("timestamp", &renderMusicVideoRequest::Timestamp),
                json::Field("user_id", &renderMusicVideoRequest::UserID),
                json::Field("session_id", &renderMusicVideoRequest::SessionID),
                json::Field("request_id", &renderMusicVideoRequest::RequestID),
                json::Field("media_id", &renderMusicVideoRequest::MediaID),
                json::Field("project_id", &renderMusicVideoRequest::ProjectID),
                json::Field("plan", &renderMusicVideoRequest::Plan),
                json::Field("transcript", &renderMusicVideoRequest::Transcript, json::kOmitEmpty),
                json::Field("width", &renderMusicVideoRequest::Width, json::kOmitEmpty),
                json::Field("height", &renderMusicVideoRequest::Height, json::kOmitEmpty),
                json::Field("fps", &renderMusicVideoRequest::FPS, json::kOmitEmpty));

}  // namespace

// Returns a lower-case extension with its dot, or the fallback. "clip.MP4" gives ".mp4"; a name
// without a dot, or with an ending longer than five characters, gives the fallback.
std::string mediaExt(std::string_view text, std::string_view fallback) {
  std::string p = pathFromURL(text);
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string(fallback);
  std::string ext = base::ToLower(std::string_view(p).substr(dot));
  // The result becomes part of a local file name, so only a dot and one to five letters or digits
  // get through.
  static const RE2 re("^\\.[a-z0-9]{1,5}$");
  return RE2::FullMatch(ext, re) ? ext : std::string(fallback);
}

// Builds a checked copy and leaves the argument as it was. No transcript gives nullopt, which is
// not an error.
std::optional<vuro::Transcript> musicVideoTranscript(const std::optional<vuro::Transcript>& t, double seconds) {
  if (!t) return std::nullopt;
  if (t->Segments.size() > kMaxTranscriptLines) throw Errorf("transcript: at most {} lines", kMaxTranscriptLines);
  vuro::Transcript out;
  out.Language = t->Language;
  size_t words = 0;
  for (size_t i = 0; i < t->Segments.size(); i++) {
    const vuro::TranscriptSegment& s = t->Segments[i];
    // Text limits count characters, not bytes, so scripts with multi-byte letters get the same
    // room.
    if (!finite(s.StartS) || !finite(s.EndS) || base::RuneCount(s.Text) > kMaxLineChars) {
      // Lines are numbered from 1 in messages, hence i + 1.
      throw Errorf("transcript line {}: finite times and at most {} characters", i + 1, kMaxLineChars);
    }
    for (const vuro::WordTiming& w : s.Words) {
      if (!finite(w.StartS) || !finite(w.EndS) || base::RuneCount(w.Text) > kMaxWordChars) {
        throw Errorf("transcript line {}: words need finite times and at most {} characters", i + 1, kMaxWordChars);
      }
    }
    // A single line has no word limit of its own; the sum over all lines is held to
    // kMaxTranscriptWords after the loop.
    words += s.Words.size();
    // The speaker stays behind: names never reach the render.
    out.Segments.push_back({s.StartS, s.EndS, "", s.Text, s.Words});
  }
  if (words > kMaxTranscriptWords) throw Errorf("transcript: at most {} words", kMaxTranscriptWords);
  // Runs last, so it only ever sees finite times and text within the limits.
  out.Sanitize(seconds);
  return out;
}

// The first line for which ScriptFamily names a font decides for the whole transcript; empty means
// that no line did.
std::string transcriptScriptFamily(const std::optional<vuro::Transcript>& t) {
  if (!t) return "";
  for (const vuro::TranscriptSegment& s : t->Segments) {
    std::string f = brandfonts::ScriptFamily(s.Text);
    if (!f.empty()) return f;
  }
  return "";
}

// Changes the caption font only when it is empty or built in. If the script family is F, "Inter"
// becomes F, while a font of the plan's own choosing stays. The change is made on a copy.
vuro::MusicVideoPlan withScriptFont(const std::optional<vuro::Transcript>& t, const vuro::MusicVideoPlan& plan) {
  if (!plan.Captions) return plan;
  std::string family = transcriptScriptFamily(t);
  if (family.empty() || family == plan.Captions->Font) return plan;
  if (!plan.Captions->Font.empty() && !builtinFamily(plan.Captions->Font)) return plan;
  vuro::MusicVideoPlan out = plan;
  out.Captions->Font = family;
  return out;
}

musicVideoFiles musicVideoDownloads(const vuro::MusicVideoPlan& plan, const std::string& dir) {
  musicVideoFiles f;
  size_t j = 0;
  // std::map walks its keys in byte order.
  for (const auto& [name, url] : plan.Sources) {
    // The clip's name is asked first, then its URL, then ".mp4": a clip "beach" from a URL ending
    // in "/a.mov" is saved with ".mov".
    std::string ext = mediaExt(name, mediaExt(url, ".mp4"));
    // Files are numbered, as in clip_00.mp4 and clip_01.mov, so a clip's name adds no more than
    // its checked extension to the path. clipPaths keeps the link from name to file.
    std::string path = base::filepath::Join(dir, fmt::format("clip_{:02d}{}", j++, ext));
    f.downloads.push_back({"clip " + name, url, path, mediaKind::mediaVideo});
    f.clipPaths[name] = path;
  }
  std::string songURL = plan.Song ? plan.Song->Path : "";
  f.songPath = base::filepath::Join(dir, "song" + mediaExt(songURL, ".bin"));
  f.downloads.push_back({"the song", songURL, f.songPath, mediaKind::mediaAudio});
  // fontPaths[k] belongs to plan.Fonts[k]; musicVideoFontsDir pairs them by that index.
  for (size_t k = 0; k < plan.Fonts.size(); k++) {
    std::string path = base::filepath::Join(dir, fmt::format("font_{:02d}.ttf", k));
    f.downloads.push_back({"the font " + plan.Fonts[k].Family, plan.Fonts[k].Path, path, mediaKind::mediaFont});
    f.fontPaths.push_back(path);
  }
  return f;
}

// Returns the index and error of the first item in order that failed, or -1 and a null pointer
// when all completed. It blocks until the workers have ended; the byte budget is shared by all
// items.
std::pair<int, std::exception_ptr> downloadParallel(const Context& ctx, const std::vector<renderDownload>& items,
                                                   byteBudget* budget, int workers) {
  // Items are handed out in order. A failure stops the hand-out and cancels
  // the items after it that are in flight, while those before it run to their
  // end: so every item before the one reported has completed, and the one
  // reported is the first in order that did not, whatever the timing of the
  // workers. An item's failure counts only when it is earlier than any seen.
  std::mutex mu;
  // The mutex guards this and the next three variables; workers touch them only while holding it.
  size_t next = 0;
  int failedAt = -1;
  std::exception_ptr failure;
  std::map<size_t, Context> running;
  auto failed = [&](size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    running.erase(i);
    // Say 2 and 5 are in flight and 5 fails first: failedAt is 5. If 2 then fails it takes over,
    // but an error from 5 after 2 has failed, perhaps just from being cancelled, is dropped.
    if (failedAt >= 0 && static_cast<int>(i) > failedAt) return;
    failedAt = static_cast<int>(i);
    failure = std::move(e);
    for (auto& [j, c] : running) {
      if (j > i) c.Cancel();
    }
  };
  auto work = [&] {
    for (;;) {
      size_t i;
      std::optional<Context> ictx;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Taking an index and registering its context happen under one lock. Otherwise a failure
        // could fall between the two and miss an item it should cancel.
        if (failedAt >= 0 || next >= items.size()) return;
        i = next++;
        ictx = ctx.WithCancel();
        running.emplace(i, *ictx);
      }
      try {
        // A context already ended from outside (the job's download deadline)
        // is this item's failure, never a success with files missing.
        ictx->ThrowIfDone();
        downloadMedia(*ictx, items[i].url, items[i].path, items[i].kind, budget);
      } catch (const std::exception&) {
        // Called without the lock held, because failed() takes the mutex itself and std::mutex
        // can't be locked twice by one thread.
        failed(i, std::current_exception());
        continue;
      }
      std::lock_guard<std::mutex> lk(mu);
      running.erase(i);
    }
  };
  // At least one worker, and no more than there are items: 8 workers for 3 items start 3 threads,
  // 0 workers start one, and an empty list starts none.
  size_t n = std::min(static_cast<size_t>(std::max(workers, 1)), items.size());
  std::vector<std::thread> pool;
  for (size_t k = 0; k < n; k++) pool.emplace_back(work);
  // The threads use this function's locals by reference, so they must end before it returns. After
  // the joins the result can be read without the lock.
  for (std::thread& t : pool) t.join();
  return {failedAt, failure};
}

// Returns a copy of the plan whose caption and title fonts use the names found inside the files,
// with a warning for each name that differs.
fontsDirResult musicVideoFontsDir(const std::vector<std::string>& fontPaths, const std::string& dir,
                                  const vuro::MusicVideoPlan& plan) {
  brandfonts::EnsureDir(dir);
  fontsDirResult r;
  r.plan = plan;
  for (size_t i = 0; i < plan.Fonts.size(); i++) {
    const vuro::MusicVideoFont& font = plan.Fonts[i];
    std::string data;
    try {
      // A missing path is reported with the same message as an unreadable file.
      if (i >= fontPaths.size()) throw Error("no file");
      data = base::ReadFile(fontPaths[i]);
    } catch (const std::exception&) {
      throw Errorf("the font {} could not be read", font.Family);
    }
    std::string want = base::ToLower(font.Sha256);
    // Compared before anything is written, so a file with another hash never lands in the fonts
    // directory. A match also proves that want is a full hex digest, so its first 16 characters
    // exist and suit a file name.
    if (base::SHA256Hex(data) != want) {
      throw Errorf("the font {} is not the file the plan names (its hash differs)", font.Family);
    }
    // The service's own name: the plan's checked hash, never a sent name.
    std::string target = base::filepath::Join(dir, "plan-" + want.substr(0, 16) + ".ttf");
    base::WriteFile(target, data, 0644);
    std::string family;
    try {
      // The family is read from the file, as the plan's label for it may differ.
      family = highlight::FontFamilyName(target);
    } catch (const std::exception&) {
      throw Errorf("the font {} is not a usable font file", font.Family);
    }
    if (family != font.Family) {
      r.warnings.push_back(fmt::format("the font {} carries the family {}; the captions and title use that name",
                                       base::Quote(font.Family), base::Quote(family)));
      // Only uses of this font's label are renamed; captions or a title set in another family keep
      // theirs.
      if (r.plan.Captions && r.plan.Captions->Font == font.Family) r.plan.Captions->Font = family;
      if (r.plan.Title && r.plan.Title->Font == font.Family) r.plan.Title->Font = family;
    }
  }
  return r;
}

// Swaps each clip's URL for its entry in clips and the song's for songPath, on a copy. A clip
// missing from the map gets an empty path, so no URL is left among the sources.
vuro::MusicVideoPlan musicVideoPlanWithLocal(const vuro::MusicVideoPlan& plan,
                                             const std::map<std::string, std::string>& clips,
                                             const std::string& songPath) {
  vuro::MusicVideoPlan out = plan;
  for (auto& [name, path] : out.Sources) {
    auto it = clips.find(name);
    path = it == clips.end() ? "" : it->second;
  }
  if (out.Song) out.Song->Path = songPath;
  return out;
}

// Answers 202 once the job is started; the render's outcome is not part of this response. Each
// broken rule in the request is a 400 sent before admission.
void Server::handleRenderMusicVideo(httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  renderMusicVideoRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    return writeErr(w, 400, "invalid JSON body");
  }
  vuro::MusicVideoPlan plan;
  std::optional<vuro::Transcript> transcript;
  try {
    validateRenderCommon(in.UserID, in.SessionID, in.RequestID, in.MediaID);
    if (in.ProjectID.empty() || !validID(in.ProjectID)) {
      throw Error("project_id is required and may only contain letters, digits, '_' and '-'");
    }
    if (in.FPS != 0 && in.FPS != static_cast<double>(in.Plan.FPS)) {
      throw Error("fps must equal plan.fps (clips render at the output frame rate)");
    }
    validateRenderCanvas(canvasSide(in.Width), canvasSide(in.Height), true, static_cast<double>(in.Plan.FPS));
    if (in.Plan.Sources.size() > kMaxClips) throw Errorf("at most {} clips", kMaxClips);
    for (const auto& [name, url] : in.Plan.Sources) {
      if (!validSourceName(name)) throw Errorf("clip name {} must be a bare file name", base::Quote(name));
      if (!isHTTPURL(url)) throw Errorf("clip {} needs an http(s) download URL", base::Quote(name));
    }
    if (!in.Plan.Song || !isHTTPURL(in.Plan.Song->Path)) {
      throw Error("plan.song.path must be the song's http(s) download URL");
    }
    // 900 frames at 30 fps make 30 seconds. The max keeps the divisor from being zero.
    double seconds = static_cast<double>(in.Plan.TotalFrames()) / static_cast<double>(std::max<int64_t>(in.Plan.FPS, 1));
    transcript = musicVideoTranscript(in.Transcript, seconds);
    // Done before the trial build, so the plan that is checked is the one that will be rendered.
    plan = withScriptFont(transcript, in.Plan);
    // Each clip name stands for its own path, which lets the builder run before any file is
    // downloaded.
    std::map<std::string, std::string> names;
    for (const auto& [name, url] : plan.Sources) names[name] = name;
    vuro::MusicVideoPlan check = musicVideoPlanWithLocal(plan, names, "song");
    check.Name = "music-video.vuro";
    // Called only for its exceptions; the document it builds is dropped.
    vuro::MusicVideoDoc(check);
  } catch (const std::exception& e) {
    return writeErr(w, 400, e.what());
  }
  // A missing setting is the server's fault, hence 500. It is tested after the request, so a bad
  // request still gets its 400, and before admission.
  if (APIBaseURL.empty()) {
    return writeErr(w, 500, kNoAPIBase);
  }
  if (!admitRenderRequest(w, "music-video", in.RequestID)) return;
  renderJob job;
  job.kind = "music-video";
  job.userID = in.UserID;
  job.sessionID = in.SessionID;
  job.requestID = in.RequestID;
  job.mediaID = in.MediaID;
  job.projectID = in.ProjectID;
  job.width = in.Width;
  job.height = in.Height;
  // Taken from the plan, because the request's own fps may be 0.
  job.fps = static_cast<double>(plan.FPS);
  job.mv = std::move(plan);
  job.transcript = std::move(transcript);
  // The lambda owns the job and is mutable so that the job can be moved on. It also holds this, so
  // the Server must outlive the render.
  startRender([this, job = std::move(job)]() mutable { runRenderJob(*this, std::move(job)); });
  WriteJSON(w, 202, acceptedResponse{true, in.RequestID});
}

}  // namespace vux::artifactsvc
