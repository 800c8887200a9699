// The collage job: photos and videos named by URL made into one montage
// video, with optional music (a matched song or a generated track) and
// optional framing around each photo's subject, stored in the object store
// and reported by one webhook.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/unicode.h"
#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/gotime.h"
#include "base/process.h"
#include "base/text.h"
#include "ffmpegcap/ffmpegcap.h"
#include "geminiclient/geminiclient.h"
#include "montage/montage.h"

namespace vux::artifactsvc {

using montage::BuildCollageArgs;
using montage::ClassifyCollageSource;
using montage::CollageClass;
using montage::CollageSource;
using montage::SubjectBoxes;

namespace {

// Fourteen minutes for the work itself. runCollageJob starts this clock only once it holds a media
// slot, so waiting in the queue does not count against it.
constexpr auto kCollageDeadline = std::chrono::seconds(840);
constexpr int kDownloadWorkers = 4;
constexpr int kDetectWorkers = 4;

// A failure that ends the job with a text for the webhook.
struct collageFailure {
  // Becomes the webhook's error word for word, so technical detail belongs in the log instead.
  std::string text;
};

std::string boxText(const media::SubjectBox& b) {
  return fmt::format("box={{x:{:.3f} y:{:.3f} w:{:.3f} h:{:.3f}}} center=({:.3f},{:.3f})", b.X, b.Y, b.W, b.H,
                     b.CenterX(), b.CenterY());
}

// An absolute form of a local path, so that ffmpeg never reads it as a
// protocol (the system's temporary directory may be given relative).
std::string localPath(const std::string& p) { return base::filepath::IsAbs(p) ? p : base::filepath::Abs(p); }

}  // namespace

// Anything but the two named ratios, an empty string included, gives the square canvas.
std::pair<int, int> collageCanvas(std::string_view aspect) {
  if (aspect == "16:9") return {1280, 720};
  if (aspect == "9:16") return {1080, 1920};
  return {1080, 1080};
}

// Length of n clips of s seconds where neighbours overlap by t. Five clips of 4 s with 0.5 s
// transitions give 20 - 4 * 0.5 = 18 s. Long transitions can push the sum below zero, as with
// three clips of 1 s and t = 2 (3 - 4 = -1), and the result is then 0.
double collageDuration(int n, double s, double t) {
  double d = n * s;
  if (n > 1 && t > 0) d -= (n - 1) * t;
  return d < 0 ? 0 : d;
}

double collageSeconds(double requested) { return requested <= 0 ? 4 : requested; }

// Unlike in collageSeconds, zero and negative differ here: 0 picks the default of half a second,
// and a negative number is the way to ask for no transition.
double collageTransition(double requested) {
  if (requested < 0) return 0;
  if (requested == 0) return 0.5;
  return requested;
}

// Lower-cased extension with its dot, the query left out: "a/Pic.JPG?x=1" gives ".jpg". A dot
// before the last slash belongs to a folder or the host, so "v1.2/photo" gives an empty string.
// The result cannot hold a slash, which matters because downloadCollageSource builds a file name
// from it.
std::string urlExt(std::string_view url) {
  std::string p = pathFromURL(url);
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return base::ToLower(p.substr(dot));
}

// One source into the work directory: its name from the URL's extension,
// else from the answer's type; HEIF and unknown kinds are skipped (empty
// path, nothing read).
std::pair<std::string, CollageSource> downloadCollageSource(const Context& ctx, const std::string& url,
                                                            const std::string& dir, int index, byteBudget* budget) {
  CollageSource src;
  // The lambda runs inside downloadMediaAs once the response headers are in and before the body is
  // read, so it can name the file from the headers or still drop the source by returning an empty
  // path.
  downloadResult r = downloadMediaAs(ctx, url, mediaKind::mediaImageOrVideo, budget,
                                     [&](const net::Response& resp, int64_t) -> std::string {
                                       std::string ext = urlExt(url);
                                       if (ext.empty()) ext = extForContentType(resp.headers.Get("Content-Type"));
                                       // The index keeps names apart when URLs end alike: source 7
                                       // with ".png" becomes "src_007.png". A repeated name would
                                       // fail, because the downloader refuses to open a file that
                                       // exists.
                                       const std::string target =
                                           base::filepath::Join({dir, fmt::format("src_{:03d}{}", index, ext)});
                                       CollageClass c = ClassifyCollageSource(target);
                                       if (c.HEIF) {
                                         logLine(fmt::format(
                                             "[generate-collage] skipping HEIC source {} (convert upstream)", index));
                                         return "";
                                       }
                                       if (!c.Usable) {
                                         logLine(fmt::format(
                                             "[generate-collage] skipping unsupported source {} (ext {})", index,
                                             base::Quote(ext)));
                                         return "";
                                       }
                                       src = c.Source;
                                       return target;
                                     });
  if (r.path.empty()) return {"", CollageSource{}};
  return {r.path, src};
}

// Returns one still as a small JPEG, taken straight from ffmpeg's stdout without a temporary file.
// The scale filter sets the longer side to 512 and lets -1 work out the other: 4000x3000 becomes
// 512x384, 3000x4000 becomes 384x512, and a square takes the second branch to 512x512.
std::string collageThumbnail(const Context& ctx, const std::string& ffmpeg, const std::string& image) {
  base::RunOptions o;
  o.argv = {ffmpeg, "-y", "-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> demuxer = base::FFmpegStillInput(image);
  o.argv.insert(o.argv.end(), demuxer.begin(), demuxer.end());
  o.argv.insert(o.argv.end(), {"-i", base::FFmpegFile(image), "-frames:v", "1", "-vf",
                               "scale='if(gt(iw,ih),512,-1)':'if(gt(iw,ih),-1,512)'", "-f", "image2pipe", "-vcodec",
                               "mjpeg", "pipe:1"});
  o.ctx = ctx;
  o.output_cap = 16 << 20;
  base::RunResult r;
  try {
    r = base::Run(o);
  } catch (const base::ExitError& e) {
    throw Errorf("ffmpeg failed: {} (stderr: {})", e.what(), e.result().err);
  }
  if (r.out.empty()) throw Errorf("ffmpeg produced no thumbnail for {} (stderr: {})", image, r.err);
  return r.out;
}

// Asks ffmpeg once per process and keeps the answer, so the path in the first completed call
// decides for later ones. Other threads wait in call_once meanwhile. If HasFilter throws, the flag
// stays unset and the next call asks again.
bool serviceHasPerspective(const std::string& ffmpeg) {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [&] {
    has = ffmpegcap::HasFilter(ffmpeg, "perspective");
    if (!has) {
      logLine("[generate-collage] this ffmpeg lacks the `perspective` filter; Ken Burns falls back to static hold");
    }
  });
  return has;
}

// Boxes found for the stills, by local path; a still without a found box
// has no entry. At most four detections run at once.
SubjectBoxes detectCollageSubjects(const Context& ctx, const std::string& ffmpeg, const std::string& key,
                                   const std::string& baseURL, const std::vector<std::string>& stills) {
  SubjectBoxes found;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> tasks;
  for (const std::string& path : stills) {
    {
      // The launching loop itself waits for a free place before it starts another thread. Finished
      // threads stay in tasks until they are joined; only running counts the active ones.
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return running < kDetectWorkers; });
      running++;
    }
    tasks.emplace_back([&, path] {
      // Gives the place back in its destructor, so the early returns below free it too; otherwise
      // the launching loop would wait for ever once four places were lost. The destructor locks
      // mu, so it has to run after the lock_guard at the end of the task is gone, which declaring
      // it first ensures.
      struct done {
        std::mutex& mu;
        std::condition_variable& cv;
        int& running;
        ~done() {
          std::lock_guard<std::mutex> lk(mu);
          running--;
          cv.notify_all();
        }
      } d{mu, cv, running};
      std::string thumb;
      try {
        thumb = collageThumbnail(ctx, ffmpeg, path);
      } catch (const std::exception&) {
        logLine(fmt::format("[generate-collage] smart-crop thumbnail {} failed: {}", path,
                            ErrorText(std::current_exception())));
        return;
      }
      media::SubjectBox box;
      try {
        box = media::DetectSubject(ctx, key, thumb, "image/jpeg", baseURL);
      } catch (const std::exception&) {
        logLine(fmt::format("[generate-collage] smart-crop detect {} failed: {}", path,
                            genErrText(std::current_exception(), key)));
        return;
      }
      if (!box.Found) {
        logLine(fmt::format("[generate-collage] smart-crop detect {}: no clear subject (found=false) \xE2\x86\x92 "
                            "heuristic crop",
                            path));
        return;
      }
      std::lock_guard<std::mutex> lk(mu);
      found[path] = box;
    });
  }
  for (std::thread& t : tasks) t.join();
  return found;
}

// Checks the request while the caller waits, then answers 202 and leaves the work to a detached
// thread. From then on the outcome, good or bad, travels only by webhook.
void handleGenerateCollage(Server& s, httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  collageRequest in;
  if (!acceptRequest<collageRequest>(w, body, in, [](const collageRequest& r) {
        validateIDs(r.UserID, r.SessionID);
        if (r.RequestID.empty()) throw Error("request_id is required");
        // The media id names the stored montage: refused here, not after
        // the render.
        validateCollageMediaID(r.MediaID);
        if (r.MediaURLs.empty()) throw Error("media_urls is required (at least one source)");
        if (r.MediaURLs.size() > kMaxCollageSources) throw Error("a collage can contain at most 25 media files");
        if (!r.MusicPrompt.empty() && r.GeminiAPIKey.empty()) {
          throw Error("gemini_api_key is required when music_prompt is set");
        }
        if (r.SmartCrop && r.GeminiAPIKey.empty()) throw Error("gemini_api_key is required when smart_crop is set");
        if (std::exception_ptr e = geminiclient::ValidateBaseURL(r.GeminiBaseURL)) std::rethrow_exception(e);
        // Lengths become frame counts: bounded where they enter.
        if (r.SecondsPerPhoto > kMaxCollageSeconds) {
          throw Errorf("seconds_per_photo must be at most {:.0f}", kMaxCollageSeconds);
        }
        if (r.Transition > kMaxCollageSeconds) throw Errorf("transition must be at most {:.0f}", kMaxCollageSeconds);
      })) {
    return;
  }
  if (s.APIBaseURL.empty()) {
    writeErr(w, 500, "TOR_VAN_API_URL not configured \xE2\x80\x94 cannot deliver async result");
    return;
  }
  // The thread outlives this call. The request is copied into it, but the server is only pointed
  // to, so the Server object has to live until running jobs end.
  const Server* srv = &s;
  std::thread([srv, in] { runCollageJob(*srv, in); }).detach();
  WriteJSON(w, 202, acceptedResponse{true, in.RequestID});
}

namespace {

// The job's steps from the slot on; fills p and throws collageFailure.
void collageSteps(const Server& s, const collageRequest& r, const std::string& ffmpeg, const std::string& dir,
                  const Context& ctx, videoWebhookPayload& p) {
  const std::string id = logSafe(r.RequestID);
  // One budget for the whole job: the source workers draw on it together, and the matched song
  // later takes from what they left.
  std::shared_ptr<byteBudget> budget = renderJobByteBudget();

  // Sources, four at a time, each result at its own position.
  const int n = static_cast<int>(r.MediaURLs.size());
  // Three outcomes: err set means the download failed, an empty local without err means the source
  // was skipped, and otherwise local and src are both filled.
  struct result {
    std::string local;
    CollageSource src;
    std::exception_ptr err;
  };
  // Sized before the workers start and not resized after, so each can write its own element
  // without a lock.
  std::vector<result> results(n);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < std::min(n, kDownloadWorkers); k++) {
    workers.emplace_back([&] {
      // next++ hands each index to exactly one worker, so a long video holds up one worker while
      // the others go on.
      for (int i = next++; i < n; i = next++) {
        try {
          auto [local, src] = downloadCollageSource(ctx, r.MediaURLs[i], dir, i, budget.get());
          results[i].local = local;
          results[i].src = src;
        } catch (...) {
          // Kept for the loop after the joins, since an exception that leaves a thread's function
          // ends the process.
          results[i].err = std::current_exception();
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();

  std::vector<CollageSource> sources;
  std::map<std::string, std::string> mediaIDOf;
  for (int i = 0; i < n; i++) {
    const result& res = results[i];
    // Failures are read in request order after the workers are done: if sources 3 and 1 both
    // failed, number 1 is reported. One failed source ends the job, while a skipped one is passed
    // over.
    if (res.err) {
      logLine(fmt::format("[generate-collage] job {}: download {} failed: {}", id, i, redactErr(res.err)));
      throw collageFailure{userSafeDownloadError("a source media item", res.err)};
    }
    if (res.local.empty()) continue;
    sources.push_back(res.src);
    // i counts the request's URLs, not the kept sources: if source 1 is skipped, source 2 becomes
    // sources[1] but still takes MediaIDs[2]. URLs beyond the end of the id list get no entry. The
    // later lookups use CollageSource's Path as the key, so it must equal res.local.
    if (static_cast<size_t>(i) < r.MediaIDs.size()) mediaIDOf[res.local] = r.MediaIDs[i];
  }
  if (sources.empty()) throw collageFailure{"no usable photos or videos in the sources"};

  const double secs = collageSeconds(r.SecondsPerPhoto);
  const double trans = collageTransition(r.Transition);
  const int count = static_cast<int>(sources.size());

  // Music: a matched song wins over a prompt.
  std::string musicPath;
  if (!r.MusicURL.empty()) {
    std::string ext = urlExt(r.MusicURL);
    // Only a plain extension becomes part of the local name.
    if (ext.empty() || ext.find_first_not_of(".abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos ||
        ext.size() > 6) {
      ext = ".bin";
    }
    const std::string target = base::filepath::Join({dir, "music_matched" + ext});
    try {
      downloadMedia(ctx, r.MusicURL, target, mediaKind::mediaAudio, budget.get());
      musicPath = target;
    } catch (const std::exception&) {
      logLine(fmt::format("[generate-collage] job {}: matched music download failed (continuing silent): {}", id,
                          redactErr(std::current_exception())));
    }
  } else if (!r.MusicPrompt.empty()) {
    const std::string model = r.TargetModel.empty() ? std::string(kDefaultMusicModel) : r.TargetModel;
    media::genResult g;
    bool generated = false;
    try {
      g = media::GenMusicBytes(ctx, r.GeminiAPIKey, r.MusicPrompt, model, r.GeminiBaseURL);
      generated = true;
    } catch (const std::exception&) {
      logLine(fmt::format("[generate-collage] job {}: music gen failed (continuing silent): {}", id,
                          genErrText(std::current_exception(), r.GeminiAPIKey)));
    }
    if (generated) {
      const std::string target = base::filepath::Join({dir, "music.mp3"});
      try {
        base::WriteFile(target, g.Data, 0644);
        musicPath = target;
      } catch (const std::exception&) {
      }
      // If the local file could not be written, the track is neither rendered nor stored, so the
      // webhook does not name music the montage lacks.
      if (!musicPath.empty()) {
        // Stored ahead of the render, and a failed upload is only logged. The music fields remain
        // in p if a later step fails, because fail in runCollageJob changes just Status and Error.
        try {
          storedArtifact m = storePublicMusic(*s.R2, "music.mp3", "audio/mpeg", g.Data);
          p.MusicMediaURL = m.MediaURL;
          p.MusicStoragePath = m.StoragePath;
          p.MusicPrompt = r.MusicPrompt;
          p.MusicModel = model;
          // Worked out, not measured: this one model is credited with the montage's own length,
          // the others with 30 seconds.
          p.MusicDurationSec = model == "lyria-3-pro-preview" ? collageDuration(count, secs, trans) : 30;
        } catch (const std::exception&) {
          logLine(fmt::format("[generate-collage] job {}: music upload failed: {}", id,
                              ErrorText(std::current_exception())));
        }
      }
    }
  }

  // Subject boxes of the stills.
  std::vector<std::string> stills;
  for (const CollageSource& c : sources) {
    if (!c.IsVideo) stills.push_back(c.Path);
  }
  // No value and an empty map differ: without a value the render gets a null pointer, while smart
  // crop passes a map even if no subject was found.
  std::optional<SubjectBoxes> boxes;
  if (!r.SmartCrop) {
    logLine(fmt::format("[generate-collage] job {} smart-crop: OFF (smart_crop not requested) \xE2\x80\x94 {} stills "
                        "use heuristic crop",
                        id, stills.size()));
  } else if (r.Fit) {
    logLine(fmt::format("[generate-collage] job {} smart-crop: SKIPPED (fit mode letterboxes, no crop)", id));
  } else {
    logLine(fmt::format("[generate-collage] job {} smart-crop: ON, {} stills, {} boxes provided by backend", id,
                        stills.size(), r.MediaSubjectBoxes.size()));
    boxes.emplace();
    std::vector<std::string> toDetect;
    int reused = 0;
    for (const std::string& path : stills) {
      const std::string mid = mediaIDOf.count(path) ? mediaIDOf[path] : "";
      auto it = r.MediaSubjectBoxes.find(mid);
      // A supplied box counts only if its Found is set; otherwise the still goes to detection as
      // if none had been sent.
      if (it != r.MediaSubjectBoxes.end() && it->second.Found) {
        (*boxes)[path] = it->second;
        reused++;
        logLine(fmt::format("[generate-collage] job {}   reuse  media={} {}", id, logSafe(mid), boxText(it->second)));
        continue;
      }
      toDetect.push_back(path);
    }
    SubjectBoxes found = detectCollageSubjects(ctx, ffmpeg, r.GeminiAPIKey, r.GeminiBaseURL, toDetect);
    for (const auto& [path, box] : found) {
      (*boxes)[path] = box;
      const std::string mid = mediaIDOf.count(path) ? mediaIDOf[path] : "";
      // Only newly detected boxes go back in the webhook, and only for stills with a media id. A
      // box without an id is still used in the render.
      if (!mid.empty()) p.SubjectBoxes[mid] = box;
      logLine(fmt::format("[generate-collage] job {}   detect media={} {}", id, logSafe(mid), boxText(box)));
    }
    // found has at most one entry per path in toDetect, so the subtraction cannot wrap: 10 stills
    // with 4 reused leave 6 to detect, and 5 found means 1 without a box.
    logLine(fmt::format("[generate-collage] job {} smart-crop: {} reused, {} detected, {} no-box\xE2\x86\x92heuristic "
                        "(of {} stills)",
                        id, reused, found.size(), toDetect.size() - found.size(), stills.size()));
  }

  auto [W, H] = collageCanvas(r.Aspect);
  bool kenBurns = !r.NoKenBurns;
  if (kenBurns && !serviceHasPerspective(ffmpeg)) {
    logLine(fmt::format(
        "[generate-collage] job {}: ffmpeg has no `perspective` filter; rendering static hold (no Ken Burns)", id));
    kenBurns = false;
  }
  const std::string out = base::filepath::Join({dir, "collage.mp4"});
  base::RunOptions o;
  o.argv = BuildCollageArgs(sources, musicPath, out, W, H, secs, trans, kenBurns, r.Fit,
                            boxes ? &*boxes : nullptr, "");
  o.argv.insert(o.argv.begin(), ffmpeg);
  o.ctx = ctx;
  o.discard_stdout = true;
  o.inherit_stderr = true;
  try {
    base::Run(o);
  } catch (const std::exception&) {
    logLine(fmt::format("[generate-collage] job {}: ffmpeg failed: {}", id, ErrorText(std::current_exception())));
    throw collageFailure{"collage render failed"};
  }
  std::string bytes;
  try {
    bytes = base::ReadFile(out);
  } catch (const std::exception&) {
    throw collageFailure{"could not read rendered collage"};
  }
  storedArtifact a;
  try {
    a = storeCollage(*s.R2, r.UserID, r.MediaID, "collage.mp4", "video/mp4", std::move(bytes));
  } catch (const std::exception&) {
    logLine(fmt::format("[generate-collage] job {}: R2 upload failed: {}", id, ErrorText(std::current_exception())));
    throw collageFailure{"failed to store collage"};
  }
  logLine(fmt::format("[generate-collage] job {} stored {} ({} bytes)", id, logSafe(a.StoragePath), a.SizeBytes));
  p.Status = "completed";
  p.MediaURL = a.MediaURL;
  p.StoragePath = a.StoragePath;
  p.Filename = a.Filename;
  p.MIMEType = a.MIMEType;
  p.SizeBytes = a.SizeBytes;
  p.MediaID = r.MediaID;
  // Computed rather than read from the rendered file. It counts kept sources, not requested URLs,
  // and gives a video the same seconds as a photo.
  p.DurationSec = collageDuration(count, secs, trans);
  p.Width = W;
  p.Height = H;
}

}  // namespace

// Success, collageFailure and unexpected exceptions all fall through to the one webhook post at
// the end. The ids are put into p before the first step that can fail, so that even an early
// failure can be matched to its request.
void runCollageJob(const Server& s, const collageRequest& r) {
  const std::string id = logSafe(r.RequestID);
  videoWebhookPayload p;
  p.Kind = "collage";
  p.RequestID = r.RequestID;
  p.UserID = r.UserID;
  p.SessionID = r.SessionID;
  p.MemoryID = r.MemoryID;
  p.AlbumID = r.AlbumID;
  auto fail = [&](const std::string& text) {
    p.Status = "failed";
    p.Error = text;
  };
  std::optional<releaseFunc> slot;
  std::optional<base::TempDir> dir;
  try {
    std::string ffmpeg;
    try {
      ffmpeg = s.ffmpegBin();
    } catch (const std::exception& e) {
      logLine(fmt::format("[generate-collage] job {}: {}", id, e.what()));
      throw collageFailure{e.what()};
    }
    slot = acquireMediaSlots(1, collageSlotWait);
    if (!slot) {
      logLine(fmt::format("[generate-collage] job {}: no media job slot within {}", id,
                          base::FormatDuration(collageSlotWait)));
      throw collageFailure{"the collage service is busy; please try again in a few minutes"};
    }
    Context ctx = Context::Background().WithTimeout(kCollageDeadline);
    try {
      dir.emplace("", "vux-collage-*");
    } catch (const std::exception&) {
      throw collageFailure{"internal temp error"};
    }
    collageSteps(s, r, ffmpeg, localPath(dir->path()), ctx, p);
  } catch (const collageFailure& f) {
    fail(f.text);
  } catch (const std::exception& e) {
    logLine(fmt::format("[generate-collage] PANIC in job {}: {}\n{}", id, e.what(), kNoStack));
    fail("internal error during collage generation");
  } catch (...) {
    logLine(fmt::format("[generate-collage] PANIC in job {}: {}\n{}", id, "unknown failure", kNoStack));
    fail("internal error during collage generation");
  }
  p.Timestamp = nowUnix();
  s.postVideoWebhook(p);
  // The directory object is released while the slot is still held, so a job waiting for this slot
  // cannot start first.
  dir.reset();
  if (slot) (*slot)();
}

}  // namespace vux::artifactsvc
