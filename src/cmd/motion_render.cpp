// motion render, stills and sheet: the film prepared as the runtime will
// draw it (inspected, every font, photo, clip and narration take made a
// local file), then one runtime session; a render is gated on the film's
// hash, staged in a private folder and placed at -o whole.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/motion_films.h"
#include "highlight/highlight.h"
#include "output/output.h"
#include "upload/upload.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- options

void motionRenderOptions::bind(cli::Command& cmd) {
  // The flags write straight into this object's members, so it must outlive the command. Preview,
  // render, stills and sheet all bind the same set and add their own flags beside it.
  cli::FlagSet& f = cmd.Flags();
  host.bind(f);
  f.StringVar(&format, "format", "", "", "Re-lay the film out for 16:9, 9:16 or 1:1 (default: its own)");
  f.Float64Var(&duration, "duration", "", 0, "Retime the film to this many seconds, 6 to 60 (default: its own)");
  f.IntVar(&fps, "fps", "", 60, "Frame rate: 60 or 30");
  f.StringVar(&resolution, "resolution", "", "1080p", "Size by the short side: 1080p or 1440p");
  f.IntVar(&workers, "workers", "", 0, "Browser pages drawing in parallel (default: from the CPU count, at most 4)");
  f.StringVar(&ffmpeg, "ffmpeg", "", "", "Path to ffmpeg (overrides $FFMPEG and PATH)");
  f.StringVar(&browser, "browser", "", "", "Path to Chrome or Chromium (default: CHROME_PATH, then the usual places)");
  f.StringVar(&narration, "narration", "", "", "A narration take (.narration.json) other than the film's own");
  f.BoolVar(&noNarrate, "no-narration", "", false, "Leave the film's narration out");
}

// Holds the fields common to the inspect, preview, render and stills actions; callers add assets,
// ffmpeg and their own keys. The film and the take go in as raw JSON, so they are nested documents
// in the request and not quoted strings.
motionrt::motionRequest motionRenderOptions::request(cli::Command& cmd, const std::string& action,
                                                     const std::string& film) const {
  motionrt::motionRequest r;
  r["action"] = motionrt::motionValue(action);
  r["doc"] = json::RawMessage(film);
  r["fps"] = motionrt::motionValue(fps);
  r["resolution"] = motionrt::motionValue(resolution);
  if (!format.empty()) r["format"] = motionrt::motionValue(format);
  // prepareFilmWith fills take, so a request built before preparation lacks the narration or, on a
  // preview reload, carries the previous one.
  if (!take.empty()) r["narration"] = json::RawMessage(take);
  // Tested by whether the flag was given and not by its value, so an explicit --duration 0 reaches
  // the runtime instead of passing for "use the film's own".
  if (cmd.Changed("duration")) r["duration"] = motionrt::motionValue(duration);
  return r;
}

// ---------------------------------------------------------------- preparation

json::Value resolveMotionAssets(const Context& ctx, const motionCastEnv& env, const motionInspection& in,
                                const std::string& filmDir, motionClipTools& tools) {
  // The result has four maps keyed by id: baseFonts, fonts, photos and clips. The first item that
  // fails ends the whole preparation, and each error is wrapped with the name of the font, photo
  // or clip so the user knows which one to mend.
  json::Value assets = json::Value::object();
  json::Value base = json::Value::object();
  for (const motionFont& f : in.baseFonts) {
    try {
      base[f.id] = env.font(ctx, f);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "the {} font", f.family);
    }
  }
  json::Value fonts = json::Value::object();
  for (const motionFont& f : in.fonts) {
    try {
      fonts[f.id] = env.font(ctx, f);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "the {} font", f.label);
    }
  }
  json::Value photos = json::Value::object();
  for (const json::RawMessage& raw : in.photos) {
    motionPhotoRef p = json::Unmarshal<motionPhotoRef>(raw.text);
    // A src that yields a file path is used from disk; an empty path sends the photo down the
    // library branch, which needs a media id as well as a src under /api/images/ before anything
    // is downloaded.
    std::string path = motionrt::motionFilePath(filmDir, p.src);
    if (!path.empty()) {
      try {
        // Called only for its exception: a missing photo is reported here by id, before any
        // conversion is tried.
        base::Stat(path);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "photo {}", p.id);
      }
    } else {
      if (p.mediaId.empty()) throw Errorf("photo {} has no file or library media the CLI can read", p.id);
      if (!motionrt::platformPathWithin(p.src, "/api/images/")) {
        throw Errorf("photo {} has no library path to download", p.id);
      }
      try {
        path = cachedMotionMedia(ctx, *env.client(), env.cacheDir, p.mediaId, p.src);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "photo {} (media {})", p.id, p.mediaId);
      }
    }
    try {
      // Local and downloaded photos both pass through here, and the map stores the path that comes
      // back, which need not be the one passed in.
      photos[p.id] = motionDecodablePhoto(ctx, env.cacheDir, path);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "photo {}", p.id);
    }
  }
  // Clips take two passes: every source is located first, with errors named by clip, then the
  // whole set goes to decodableMotionClips in one call. With no clips that call is skipped.
  std::map<std::string, std::string> sources;
  for (const json::RawMessage& raw : in.clips) {
    motionClipRef c = json::Unmarshal<motionClipRef>(raw.text);
    try {
      sources[c.id] = motionClipSource(ctx, env, filmDir, c);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "clip {}", c.id);
    }
  }
  json::Value clips = json::Value::object();
  if (!sources.empty()) {
    for (const auto& [id, path] : decodableMotionClips(ctx, env, tools, sources).paths) clips[id] = path;
  }
  // All four keys are set even when their maps are empty, so the object has the same shape for
  // every film.
  assets["baseFonts"] = base;
  assets["fonts"] = fonts;
  assets["photos"] = photos;
  assets["clips"] = clips;
  return assets;
}

// The steps depend on each other: the take must be stored before the inspect request is built, and
// the inspection lists the fonts, photos and clips to fetch. An empty ffmpeg, as preview passes,
// is handed on as it is.
motionPreparedFilm prepareFilmWith(motionRenderOptions& o, cli::Command& cmd, const Context& ctx,
                                   const std::string& path, const std::string& ffmpeg) {
  motionPreparedFilm p;
  p.ffmpeg = ffmpeg;
  p.film = motionrt::readMotionFilm(path);
  motionrt::motionNarration take = motionrt::motionNarrationFor(path, o.narration, o.noNarrate);
  // Assigned even when there is no take, so when preview prepares the film again an earlier take
  // does not linger in the options.
  o.take = take.take;
  // A first, short runtime session that only inspects. The caller opens a second one with the
  // assets found here.
  json::RawMessage raw = motionrt::runMotionSession(ctx, o.host.runtime, o.host.node, o.request(cmd, "inspect", p.film),
                                                    motionrt::kMotionShortTimeout);
  p.inspection = motionrt::decodeMotionInspection(raw);
  // Made absolute before Dir is taken, so a bare "film.motion.json" gives the full working folder
  // as the base for the film's relative media paths.
  std::string filmDir = fp::Dir(fp::Abs(path));
  motionClipTools tools{o.host, o.browser, o.ffmpeg, ffmpeg};
  p.assets = resolveMotionAssets(ctx, motionCast(), p.inspection, filmDir, tools);
  if (!take.empty()) {
    // Only the path of the sound goes into the assets; the take's JSON travels separately, through
    // request().
    p.assets["narration"] = take.wav;
    output::Progressf("With the narration in {} ({:.1f}s).", take.wav, motionrt::motionNarrationSeconds(p.inspection));
  }
  return p;
}

motionPreparedFilm prepareFilm(motionRenderOptions& o, cli::Command& cmd, const Context& ctx,
                               const std::string& path) {
  // As an argument, the ffmpeg lookup finishes before the film is read or any runtime session
  // starts.
  return prepareFilmWith(o, cmd, ctx, path, resolveFFmpegBinary(o.ffmpeg));
}

// ---------------------------------------------------------------- placing the video

void placeMotionVideo(const std::string& staged, const std::string& output, bool overwrite) {
  // The render command already passes the output through motionOutputFree at its start. This check
  // catches a file that appeared during the render.
  if (!overwrite && base::Exists(output)) throw Errorf("{} exists (pass --overwrite to replace it)", output);
  // On one file system this puts the finished video in place in a single step. Any failure, not
  // just a crossing of file systems, falls through to the copy, which raises its own error if it
  // cannot succeed.
  if (::rename(staged.c_str(), output.c_str()) == 0) return;
  // Another file system: copy next to the output, then rename over it.
  base::TempFile tmp(fp::Dir(output), ".motion-*.mp4");
  {
    int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw base::PathError("open", staged, errno);
    // Closes the descriptor on every way out of the block, including a throw from read or Write.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(in, buf, sizeof(buf));
      // A signal can interrupt read before any data arrives; that is no failure, so the read is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::PathError("read", staged, errno);
      if (n == 0) break;
      tmp.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // Closed before the rename, so the output name never points at a file that is still being
  // written.
  tmp.Close();
  base::Rename(tmp.path(), output);
  tmp.Release();
  // The staged video goes last, so a copy that fails leaves it for the caller's own cleanup.
  base::Remove(staged);
}

namespace {

// The private folder of renders in progress; staged files older than a day
// (left by a run that crashed) are removed.
std::string motionStagingDir() {
  std::string dir = motionrt::motionCacheSubdir("renders");
  // The sweep is best effort: an error ends it early, and the folder is still returned so the
  // render can go on.
  try {
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
    for (const std::string& name : listDirNames(dir)) {
      std::string p = fp::Join(dir, name);
      auto st = base::StatIfExists(p);
      // Age is taken from the last write: a file last written 25 hours ago goes and one from 23
      // hours ago stays, so another render that is still writing keeps its file. Folders and other
      // entries that are not regular files are left alone.
      if (st && st->is_regular() && st->mtime < cutoff) base::Remove(p);
    }
  } catch (const std::exception&) {
  }
  return dir;
}

// Printed for dry runs and real renders alike. Fields marked kOmitEmpty drop out while unset, so a
// dry run shows no output, bytes, seconds or ids, and a real render shows no dryRun.
struct motionRenderResult {
  std::string output;
  bool dryRun = false;
  std::string format;
  double duration = 0;
  int64_t fps = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frames = 0;
  bool audio = false;
  int64_t bytes = 0;
  double seconds = 0;
  std::string hash;
  std::string mediaId;
  std::string albumId;
};
VUX_JSON_RECORD(motionRenderResult, json::Field("output", &motionRenderResult::output, json::kOmitEmpty),
                json::Field("dryRun", &motionRenderResult::dryRun, json::kOmitEmpty),
                json::Field("format", &motionRenderResult::format),
                json::Field("duration", &motionRenderResult::duration), json::Field("fps", &motionRenderResult::fps),
                json::Field("width", &motionRenderResult::width), json::Field("height", &motionRenderResult::height),
                json::Field("frames", &motionRenderResult::frames), json::Field("audio", &motionRenderResult::audio),
                json::Field("bytes", &motionRenderResult::bytes, json::kOmitEmpty),
                json::Field("seconds", &motionRenderResult::seconds, json::kOmitEmpty),
                json::Field("hash", &motionRenderResult::hash),
                json::Field("mediaId", &motionRenderResult::mediaId, json::kOmitEmpty),
                json::Field("albumId", &motionRenderResult::albumId, json::kOmitEmpty));

// The runtime's final answer to a render. The defaults describe a render that never began, so an
// answer without "started" is treated as a failure.
struct renderReply {
  bool started = false;
  bool audio = false;
  double seconds = 0;
};
VUX_JSON_RECORD(renderReply, json::Field("started", &renderReply::started), json::Field("audio", &renderReply::audio),
                json::Field("seconds", &renderReply::seconds));

// What the runtime left at the staging file must be a video: a plain file
// with something in it, read by ffmpeg as a picture with a length.
void checkMotionVideo(const Context& ctx, const std::string& ffmpeg, const std::string& staged) {
  // lstat does not follow links, so a symbolic link at the staged path fails the regular file test
  // even when it points at a real video.
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("the render reported success but wrote no video");
  }
  if (st.st_size == 0) throw Error("the render reported success but wrote an empty video");
  vuro::MediaProbe probe;
  try {
    probe = highlight::ProbeMedia(ctx, ffmpeg, staged);
    // Thrown into the catch just below on purpose, so a file without a picture gets the same
    // wrapping as one ffmpeg cannot read.
    if (probe.W <= 0 || probe.H <= 0) throw Error("it holds no picture");
  } catch (const std::exception&) {
    // After a cancel the probe's failure says nothing about the video, so the error goes on
    // unwrapped.
    if (ctx.Done()) throw;
    throw Wrap(std::current_exception(), "the render reported success but wrote no video ffmpeg can read");
  }
}

// With both names empty nothing is uploaded.
struct motionAlbum {
  std::string album;
  std::string newAlbum;
  void bind(cli::FlagSet& f) {
    f.StringVar(&album, "album", "", "", "Also upload the MP4 to this album (id or name)");
    f.StringVar(&newAlbum, "new-album", "", "", "Also upload the MP4 to an album of this name (created if missing)");
  }
};

// When both flags are given, --new-album wins and --album is not looked at.
std::string motionUploadAlbum(client::Client& c, const motionAlbum& a) {
  if (!a.newAlbum.empty()) return resolveOrCreateAlbum(c, a.newAlbum);
  return resolveAlbumID(c, a.album);
}

// Copies what the inspection foretold. A dry run prints this almost as it is; a real render then
// fills in or replaces some fields from the runtime's reply.
motionRenderResult inspectionResult(const motionInspection& in) {
  motionRenderResult r;
  r.format = in.format;
  r.duration = in.duration;
  r.fps = in.fps;
  r.width = in.width;
  r.height = in.height;
  r.frames = in.frames;
  r.audio = in.audio;
  r.hash = in.hash;
  return r;
}

// The video is placed before the album is looked up or anything is uploaded, so a server failure
// still leaves the finished file at output. That is why the later errors say it "was rendered
// but".
motionRenderResult deliverMotionExport(const Context& ctx, client::Client& c, const std::string& staged,
                                       const std::string& output, bool overwrite, const motionInspection& in,
                                       const renderReply& reply, const motionAlbum& album) {
  placeMotionVideo(staged, output, overwrite);
  motionRenderResult r = inspectionResult(in);
  r.output = output;
  // What the render reports about sound replaces the inspection's forecast.
  r.audio = reply.audio;
  r.seconds = reply.seconds;
  // Measured at the final place. If the file is not found there, bytes stays 0 and is left out of
  // the JSON.
  if (auto st = base::StatIfExists(output)) r.bytes = st->size;
  if (album.album.empty() && album.newAlbum.empty()) return r;
  std::string albumID;
  try {
    albumID = motionUploadAlbum(c, album);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "{} was rendered but its album could not be found or made", output);
  }
  // A single file is sent, so only the first result matters, and an empty list counts as a failed
  // upload.
  upload::Results res = upload::RunWithOptions(ctx, c, albumID, {output}, 1, upload::Options{});
  if (res.empty() || res[0].Status != "ok") {
    throw Errorf("{} was rendered but did not upload: {}", output, res.empty() ? "no result" : res[0].Err);
  }
  r.mediaId = res[0].MediaID;
  r.albumId = albumID;
  return r;
}

}  // namespace

std::unique_ptr<cli::Command> newMotionRenderCmd() {
  auto c = std::make_unique<cli::Command>("render <film.motion.json> -o film.mp4", "Render a film to MP4");
  c->longHelp =
      "Every frame is drawn in headless Chrome as the web studio's export does, with motion blur and grain, and "
      "encoded as H.264 with AAC by ffmpeg. --dry-run checks every font and photo and renders nothing.\n\n"
      "Needs Node.js 20 or later, Chrome and ffmpeg.";
  c->args = cli::ExactArgs(1);
  auto o = std::make_shared<motionRenderOptions>();
  auto album = std::make_shared<motionAlbum>();
  auto out = std::make_shared<std::string>();
  auto dryRun = std::make_shared<bool>(false);
  auto overwrite = std::make_shared<bool>(false);
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(out.get(), "output", "o", "", "MP4 file to write");
  fs.BoolVar(dryRun.get(), "dry-run", "", false,
             "Check the film, its fonts, photos, clips and the runtime's readiness, and render nothing");
  fs.BoolVar(overwrite.get(), "overwrite", "", false, "Replace an existing output file");
  album->bind(fs);
  o->bind(*c);
  c->run = [o, album, out, dryRun, overwrite](cli::Command& cmd, const std::vector<std::string>& args) {
    const Context ctx = base::RootContext();
    // The output, the runtime and the server's Motion feature are looked at first, so a refusal
    // there comes before the inspection and any download.
    motionOutputFree(*out, *overwrite);
    motionrt::motionRuntime(o->host.runtime);
    std::shared_ptr<client::Client> client = motionCast().client();
    motionrt::motionFeatures features = motionrt::requireMotion(ctx, *client);
    motionPreparedFilm film = prepareFilm(*o, cmd, ctx, args[0]);
    // This has to wait for the preparation, because only the inspection tells whether the film
    // uses clips.
    if (!film.inspection.clips.empty() && !features.video) {
      throw Error("video clips in Motion films are not enabled on this server");
    }
    // A fresh UUID per run keeps renders that run at the same time from writing to one staged
    // file.
    std::string staged = fp::Join(motionStagingDir(), base::NewUUID() + ".mp4");

    motionrt::motionRequest req = o->request(cmd, "render", film.film);
    // Asks the runtime to stop at its "ready" event until onEvent answers with go true or false.
    req["gate"] = motionrt::motionValue(true);
    req["output"] = motionrt::motionValue(staged);
    const char* pixels = std::getenv("TORVAN_MOTION_PIXELS");
    // Only the exact value "rgba" is passed on; anything else in the variable is ignored.
    if (pixels != nullptr && std::string(pixels) == "rgba") req["pixels"] = motionrt::motionValue(std::string("rgba"));
    req["ffmpeg"] = motionrt::motionValue(film.ffmpeg);
    req["assets"] = motionrt::motionValue(film.assets);
    if (!o->browser.empty()) req["browser"] = motionrt::motionValue(o->browser);
    // The default of 0 is not sent, which leaves the number of pages to the runtime.
    if (o->workers > 0) req["workers"] = motionrt::motionValue(o->workers);

    // Turns true only when the runtime is told to go. Before that no staged file is expected, and
    // dropStaged does nothing.
    bool went = false;
    std::exception_ptr refused;
    int lastTenth = -1;
    // Runs for each runtime event. A returned string is sent back as the answer, and nullopt sends
    // none; only "ready" gets an answer.
    auto onEvent = [&](const motionrt::motionEvent& e) -> std::optional<std::string> {
      if (e.event == "ready") {
        if (e.hash != film.inspection.hash) {
          // Stored rather than thrown, so the runtime still receives its "go": false and the
          // session can end in order. It is rethrown after the session, whether that returned or
          // threw.
          refused = std::make_exception_ptr(
              Error("the runtime is about to render a different film than the one inspected; update the CLI "
                    "and the runtime together (vux update --runtime-only)"));
          return std::string(R"({"go":false})");
        }
        // Comes after the hash comparison, so a dry run also reports a runtime that disagrees
        // about the film.
        if (*dryRun) return std::string(R"({"go":false})");
        output::Progressf("Rendering {} frames at {}x{} with {} browser pages...", e.frames, e.width, e.height,
                          e.workers);
        went = true;
        return std::string(R"({"go":true})");
      }
      if (e.event == "stage" && e.stage == "audio") output::Progressf("Composing the sound...");
      if (e.event == "progress" && e.total > 0) {
        // Prints only when a new tenth begins. With 600 frames, 59 done gives 0 and 60 done gives
        // 1, so frames 60 to 119 share one line. Starting lastTenth at -1 lets the first event
        // print as well.
        int tenth = static_cast<int>(e.done * 10 / e.total);
        if (tenth != lastTenth) {
          output::Progressf("Rendered {} of {} frames", e.done, e.total);
          lastTenth = tenth;
        }
      }
      return std::nullopt;
    };
    // Errors while removing are swallowed, because each caller is about to throw the error that
    // really matters.
    auto dropStaged = [&] {
      if (!went) return;
      try {
        base::Remove(staged);
      } catch (const std::exception&) {
      }
    };
    json::RawMessage raw;
    try {
      raw = motionrt::runMotionSession(ctx, o->host.runtime, o->host.node, req, motionrt::kMotionRenderTimeout,
                                       onEvent);
    } catch (const std::exception&) {
      dropStaged();
      // The gate's refusal is the error, whatever the runtime then said.
      if (refused) std::rethrow_exception(refused);
      throw;
    }
    // The runtime may also end normally after being refused, so a session that did not throw still
    // needs this test.
    if (refused) {
      dropStaged();
      std::rethrow_exception(refused);
    }
    renderReply reply;
    try {
      // An empty reply is read as JSON null, so it takes the same path as a reply with no fields.
      json::Unmarshal(raw.empty() ? "null" : raw.text, reply);
    } catch (const std::exception&) {
      dropStaged();
      throw Wrap(std::current_exception(), "motion runtime returned an unexpected result");
    }
    // Must come before the test of started and went: a dry run answers go false, so it would
    // otherwise be reported as a render that stopped.
    if (*dryRun) {
      motionRenderResult r = inspectionResult(film.inspection);
      r.dryRun = true;
      output::Print(r);
      return;
    }
    // Both sides must agree: went says this command allowed the render, started says the runtime
    // began it.
    if (!reply.started || !went) {
      dropStaged();
      throw Error("the render stopped before its first frame");
    }
    // The video is checked while still staged, so a bad one never reaches the output path. If the
    // upload fails after placing, dropStaged touches only the staged path and the placed film
    // stays.
    try {
      checkMotionVideo(ctx, film.ffmpeg, staged);
      output::Print(deliverMotionExport(ctx, *client, staged, *out, *overwrite, film.inspection, reply, *album));
    } catch (const std::exception&) {
      dropStaged();
      throw;
    }
  };
  return c;
}

// ---------------------------------------------------------------- stills and sheet

namespace {

// Both stills and sheet print this. output and files are left out when empty, so only what the
// runtime filled in is shown.
struct motionStillsResult {
  std::string output;
  std::vector<std::string> files;
  std::vector<int64_t> frames;
  int64_t fps = 0;
  int64_t width = 0;
  int64_t height = 0;
};
VUX_JSON_RECORD(motionStillsResult, json::Field("output", &motionStillsResult::output, json::kOmitEmpty),
                json::Field("files", &motionStillsResult::files, json::kOmitEmpty),
                json::Field("frames", &motionStillsResult::frames), json::Field("fps", &motionStillsResult::fps),
                json::Field("width", &motionStillsResult::width), json::Field("height", &motionStillsResult::height));

// Stills and sheet share the "stills" action and differ only in the keys that addKeys puts in.
void runMotionStills(cli::Command& cmd, motionRenderOptions& o, const std::string& film,
                     const std::function<void(motionrt::motionRequest&)>& addKeys) {
  const Context ctx = base::RootContext();
  motionPreparedFilm p = prepareFilm(o, cmd, ctx, film);
  motionrt::motionRequest req = o.request(cmd, "stills", p.film);
  req["ffmpeg"] = motionrt::motionValue(p.ffmpeg);
  req["assets"] = motionrt::motionValue(p.assets);
  if (!o.browser.empty()) req["browser"] = motionrt::motionValue(o.browser);
  if (o.workers > 0) req["workers"] = motionrt::motionValue(o.workers);
  // Called last, so its keys win over the common ones, and before this function returns, so the
  // callers' lambdas may capture by reference.
  addKeys(req);
  json::RawMessage raw =
      motionrt::runMotionSession(ctx, o.host.runtime, o.host.node, req, motionrt::kMotionStillsTimeout);
  motionStillsResult r;
  try {
    json::Unmarshal(raw.empty() ? "null" : raw.text, r);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "motion runtime returned an unexpected result");
  }
  output::Print(r);
}

// The values of a comma-separated list flag, each read as a number.
template <typename T>
std::vector<T> numberList(const std::vector<std::string>& values, const char* flag) {
  std::vector<T> out;
  for (const std::string& v : values) {
    // Trimmed so that "0, 60" works as a list; the error message still quotes the value as typed.
    std::string s(base::TrimSpace(v));
    try {
      size_t used = 0;
      T n;
      if constexpr (std::is_integral_v<T>) {
        n = static_cast<T>(std::stoll(s, &used));
      } else {
        n = static_cast<T>(std::stod(s, &used));
      }
      // The whole text must be used: "12a" stops after 2 of 3 characters and is refused, as is
      // "1.5" for a whole number list. std::stod accepts "inf" and "nan", hence the finite test.
      // The thrown 0 only jumps to the catch below, which gives every bad value the same message.
      if (used != s.size() || (std::is_floating_point_v<T> && !std::isfinite(static_cast<double>(n)))) throw 0;
      out.push_back(n);
    } catch (...) {
      throw Errorf("invalid argument {} for \"--{}\" flag", base::Quote(v), flag);
    }
  }
  return out;
}

}  // namespace

// The frames of --frames, then one per --times value at fps (rounded half
// up, cut toward zero). A time whose frame number is beyond any frame
// number is refused.
std::vector<int64_t> motionStillFrames(const std::vector<int64_t>& frames, const std::vector<double>& times,
                                       int64_t fps) {
  std::vector<int64_t> out = frames;
  for (double t : times) {
    // At 30 fps, 0.25 s gives 7.5 + 0.5 = 8, so frame 8; at 60 fps, 1.5 s gives 90.5, cut to frame
    // 90. The range test is needed because converting a double that does not fit int64_t is
    // undefined, and its negated form also refuses NaN.
    const double frame = static_cast<double>(fps) * t + 0.5;
    // 2^63 is exactly representable; every double below it in magnitude fits.
    if (!(frame > -0x1p63 && frame < 0x1p63)) {
      throw Errorf("invalid argument {} for \"--times\" flag: no frame at {} fps", base::FormatFloatV(t), fps);
    }
    out.push_back(static_cast<int64_t>(frame));
  }
  // Frame numbers come first, then the times, in the order given. Nothing is sorted and repeats
  // are kept.
  return out;
}

std::unique_ptr<cli::Command> newMotionStillsCmd() {
  auto c = std::make_unique<cli::Command>("stills <film.motion.json> --frames 0,60,120 --out-dir stills",
                                          "Render chosen frames as PNGs");
  c->longHelp =
      "Frames are drawn exactly as the export would draw them and written as PNGs named <prefix><frame>.png, "
      "picked by number (--frames, at --fps) or by time (--times, in seconds); at most 48 frames.";
  c->args = cli::ExactArgs(1);
  auto o = std::make_shared<motionRenderOptions>();
  auto frames = std::make_shared<std::vector<std::string>>();
  auto times = std::make_shared<std::vector<std::string>>();
  auto outDir = std::make_shared<std::string>();
  auto prefix = std::make_shared<std::string>();
  auto overwrite = std::make_shared<bool>(false);
  cli::FlagSet& fs = c->Flags();
  fs.StringSliceVar(frames.get(), "frames", "", {}, "Frame numbers, comma-separated");
  fs.StringSliceVar(times.get(), "times", "", {}, "Times in seconds, comma-separated");
  fs.StringVar(outDir.get(), "out-dir", "", "", "Folder for the PNGs");
  fs.StringVar(prefix.get(), "prefix", "", "frame-", "File name prefix");
  fs.BoolVar(overwrite.get(), "overwrite", "", false, "Replace existing PNGs");
  o->bind(*c);
  c->run = [o, frames, times, outDir, prefix, overwrite](cli::Command& cmd, const std::vector<std::string>& args) {
    // The folder and the list are checked before runMotionStills, so a mistyped flag fails before
    // any runtime session starts.
    if (outDir->empty()) throw Error("pass --out-dir");
    // Made absolute so the path means the same folder whatever the runtime's working folder is.
    std::string dir = fp::Abs(*outDir);
    // Times become frame numbers at --fps, so --times 2 means frame 120 at the default 60 and
    // frame 60 at 30.
    std::vector<int64_t> list =
        motionStillFrames(numberList<int64_t>(*frames, "frames"), numberList<double>(*times, "times"), o->fps);
    if (list.empty()) throw Error("pass --frames or --times");
    runMotionStills(cmd, *o, args[0], [&](motionrt::motionRequest& r) {
      r["frames"] = motionrt::motionValue(list);
      r["dir"] = motionrt::motionValue(dir);
      r["prefix"] = motionrt::motionValue(*prefix);
      r["overwrite"] = motionrt::motionValue(*overwrite);
    });
  };
  return c;
}

std::unique_ptr<cli::Command> newMotionSheetCmd() {
  auto c = std::make_unique<cli::Command>("sheet <film.motion.json> -o sheet.png",
                                          "Render a contact sheet of evenly spaced frames");
  c->args = cli::ExactArgs(1);
  auto o = std::make_shared<motionRenderOptions>();
  auto out = std::make_shared<std::string>();
  auto count = std::make_shared<int64_t>(24);
  auto overwrite = std::make_shared<bool>(false);
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(out.get(), "output", "o", "", "PNG file to write");
  fs.IntVar(count.get(), "count", "", 24, "Frames on the sheet (1 to 48)");
  fs.BoolVar(overwrite.get(), "overwrite", "", false, "Replace an existing file");
  o->bind(*c);
  c->run = [o, out, count, overwrite](cli::Command& cmd, const std::vector<std::string>& args) {
    // Refuses an output that is taken before the film is prepared and drawn.
    motionOutputFree(*out, *overwrite);
    std::string abs = fp::Abs(*out);
    runMotionStills(cmd, *o, args[0], [&](motionrt::motionRequest& r) {
      // The nested "sheet" object takes the place of the frames, dir and prefix keys that the
      // stills command sends.
      json::Value sheet = json::Value::object();
      sheet["output"] = abs;
      sheet["count"] = *count;
      r["sheet"] = motionrt::motionValue(sheet);
      r["overwrite"] = motionrt::motionValue(*overwrite);
    });
  };
  return c;
}

}  // namespace vux::cmd
