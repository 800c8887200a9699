// vux media collage: a photo and video montage rendered by one ffmpeg run
// from the compiler's argument vector, with the sources collected from paths,
// a folder or a library album and an optional music track.
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/cleanups.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_generate.h"
#include "cmd/media_tools.h"
#include "cmd/media_upload.h"
#include "ffmpegcap/ffmpegcap.h"
#include "geminiaccess/geminiaccess.h"
#include "imagetools/imagetools.h"
#include "montage/montage.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Gathers media and an optional track, settles crop and motion, and has ffmpeg render the whole
// montage. The command first refuses bad flag combinations and an unsuitable output, since those
// checks cost nothing, then collects the sources, resolves the music and, if asked, finds the
// subjects of the stills. Downloads and generated music may sit in temporary places, so each
// helper returns its cleanup together with its paths, and the run holds these until it ends.
// Upload and the printed result come after the render. The limit below counts usable sources: 100
// pass and 101 are refused.
constexpr int kMaxCollageSources = 100;
// Used here only in the progress line; the call that generates the music is not passed this name.
constexpr const char* kMusicModel = "lyria-3-clip-preview";

}  // namespace

// Takes the first source kind that is set, in the order paths, folder, album; the command has
// already made sure that exactly one is. The returned paths may lie inside a temporary folder, so
// the caller must run cleanup, and only after the last use of the sources.
collectedSources collectCollageSources(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::string& folder, const std::string& album) {
  collectedSources out;
  // The holder is shared, so every copy of the cleanup function refers to the same folder, and
  // running it a second time does nothing. For paths and folders it stays empty and cleanup has no
  // effect.
  auto tmp = std::make_shared<std::optional<base::TempDir>>();
  out.cleanup = [tmp] { tmp->reset(); };
  std::vector<std::string> list;
  if (!paths.empty()) {
    list = paths;
  } else if (!folder.empty()) {
    try {
      list = imagetools::folderSources(folder);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--folder");
    }
  } else if (!album.empty()) {
    std::shared_ptr<client::Client> cl = resolveClient(true);
    imagetools::albumDownload got = imagetools::downloadAlbumSources(ctx, *cl, resolveAlbumID(*cl, album), album);
    // The folder is handed to the holder before the list is used, because the paths in the list
    // point into it and must not outlive it.
    tmp->emplace(std::move(got.dir));
    list = std::move(got.paths);
  }
  try {
    out.sources = imagetools::usableCollageSources(list);
  } catch (const std::exception&) {
    // When this throws, the caller never receives the cleanup function, so the downloads are
    // released here before the error goes on.
    out.cleanup();
    throw;
  }
  return out;
}

// Returns the track's path and a function that removes it. A given file wins over a prompt and
// comes back with a function that does nothing, so the user's own track is never deleted. With
// neither, the path is empty and the montage is silent.
std::pair<std::string, std::function<void()>> resolveCollageMusic(const Context& ctx, const std::string& prompt,
                                                                  const std::string& file) {
  auto none = [] {};
  if (!file.empty()) {
    try {
      // Checked here so that a mistyped path is reported under its flag and not later as an ffmpeg
      // failure.
      base::Stat(file);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--music-file");
    }
    return {file, none};
  }
  if (prompt.empty()) return {"", none};
  std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
  try {
    // Access to Gemini is tested before the progress line is shown. On failure the message adds
    // the two ways to go on without it, and the original error is kept as the cause.
    src->Get(ctx);
  } catch (const std::exception&) {
    throw Error(ErrorText(std::current_exception()) +
                    " — or pass --music-file <track>, or omit --music for a silent montage",
                std::current_exception());
  }
  output::Progressf("[vux] generating music with {}...", kMusicModel);
  std::string bytes;
  try {
    bytes = generateMusicBytes(ctx, src.get(), prompt);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "generate music");
  }
  // The bytes become a file that ffmpeg can read; its remover is passed straight on to the caller.
  return imagetools::keepCollageMusic(bytes);
}

namespace {

// The settings of the finished render, mostly as given by the flags. Only the album label is left
// out when empty; music and musicFile are printed even for a silent montage.
struct collageResult {
  std::string aspect;
  std::string ffmpeg;
  bool fit = false;
  int64_t height = 0;
  std::vector<montage::CollageSource> inputs;
  bool kenBurns = false;
  std::string music;
  // The value of --music-file. A generated track is not named here, since its file is removed when
  // the command ends.
  std::string musicFile;
  std::string output;
  double secondsPerPhoto = 0;
  bool smartCrop = false;
  double transition = 0;
  std::string uploadedToAlbum;
  int64_t width = 0;
};
VUX_JSON_RECORD(collageResult, json::Field("aspect", &collageResult::aspect),
                json::Field("ffmpeg", &collageResult::ffmpeg), json::Field("fit", &collageResult::fit),
                json::Field("height", &collageResult::height), json::Field("inputs", &collageResult::inputs),
                json::Field("kenBurns", &collageResult::kenBurns), json::Field("music", &collageResult::music),
                json::Field("musicFile", &collageResult::musicFile), json::Field("output", &collageResult::output),
                json::Field("secondsPerPhoto", &collageResult::secondsPerPhoto),
                json::Field("smartCrop", &collageResult::smartCrop),
                json::Field("transition", &collageResult::transition),
                json::Field("uploadedToAlbum", &collageResult::uploadedToAlbum, json::kOmitEmpty),
                json::Field("width", &collageResult::width));

// The subject boxes of the stills, from the shared cache or from Gemini.
// Detection problems are warnings: a still without a box keeps the default
// crop.
montage::SubjectBoxes detectCollageSubjects(const Context& ctx, const std::vector<montage::CollageSource>& sources,
                                                const std::string& cacheFlag) {
  std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
  try {
    // Gemini access is required before the cache is consulted, so without it the command fails
    // here under the name of the flag, unlike the later detection problems.
    src->Get(ctx);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "--smart-crop");
  }
  const std::string cachePath = cacheFlag.empty() ? imagetools::defaultSubjectCachePath() : cacheFlag;
  return imagetools::resolveSubjectBoxes(ctx, sources, src.get(), cachePath, imagetools::nowStamp(), "");
}

}  // namespace

std::unique_ptr<cli::Command> newMediaCollageCmd() {
  auto c = std::make_unique<cli::Command>(
      "collage [paths...]", "Build a Ken Burns montage video from photos/videos with optional Lyria music");
  c->longHelp =
      "Build a montage (a \"memory collage\") from local photos and/or videos with a local ffmpeg.\n\n"
      "Sources: positional paths, a --folder of photos and videos, or a remote --album (id or name) whose media "
      "are downloaded first. Stills get a slow pan/zoom (Ken Burns) and cross-fade into each other; videos are "
      "normalised to the canvas and joined inline.\n\n"
      "Music: --music \"<prompt>\" generates a background track with Gemini's music model (lyria-3-clip-preview); "
      "--music-file uses your own track (no Gemini key needed); with neither the montage is silent. The track is "
      "looped and trimmed to the montage's length.\n\n"
      "Aspect shortcuts: 16:9 (1280x720, the default), 1:1 (1080x1080) and 9:16 (1080x1920). Explicit --width "
      "and --height override the preset; one of them alone derives the other from it.\n\n"
      "--upload-album <id|name> or --new-upload-album <name> uploads the finished MP4 into an album after "
      "rendering.\n\n"
      "A local ffmpeg is required: --ffmpeg, then $FFMPEG, then ffmpeg on the PATH. Install it with `brew "
      "install ffmpeg` (macOS), `apt install ffmpeg` (Debian/Ubuntu) or `winget install ffmpeg` (Windows).";
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Output MP4 path (required)");
  f.String("folder", "", "", "Local folder of photos/videos to use as the source (exclusive with --album and paths)");
  f.String("album", "", "", "Library album (id or name) to use as the source; its media are downloaded first");
  f.String("music", "", "", "Prompt for a generated background track (Lyria); empty for a silent montage");
  f.String("music-file", "", "", "Existing audio file to use as the track instead of generating one");
  f.String("aspect", "", "16:9", "Aspect preset: 16:9, 1:1 or 9:16 (overridden by explicit --width/--height)");
  f.Int("width", "", 0, "Output width in pixels (overrides --aspect; derived from it when only --height is given)");
  f.Int("height", "", 0, "Output height in pixels (overrides --aspect; derived from it when only --width is given)");
  f.Float64("seconds-per-photo", "", 4, "Seconds each still is held on screen");
  f.Float64("transition", "", 0.5, "Cross-fade seconds between consecutive items (0 for hard cuts)");
  f.Bool("no-kenburns", "", false, "Hold each still static instead of the pan/zoom");
  f.Bool("fit", "", false, "Fit each item inside the canvas (letterbox/pillarbox) instead of filling and cropping");
  f.Bool("smart-crop", "", false,
         "Detect the main subject of each still with Gemini and centre the fill crop on it (stills only; ignored "
         "with --fit; boxes are cached locally)");
  f.String("smart-crop-cache", "", "", "Subject-box cache file (default ~/.vux/collage-subjects.json)");
  f.String("upload-album", "", "", "Upload the finished video into this existing album (id or name)");
  f.String("new-upload-album", "", "", "Create (or reuse by name) an album and upload the finished video into it");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (defaults to $FFMPEG, then a PATH lookup)");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  // This makes the flag itself mandatory; an empty value given to it is caught by the first check
  // of the run.
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& paths) {
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string folder = cmd.LookupFlag("folder")->String();
    const std::string album = cmd.LookupFlag("album")->String();
    const std::string music = cmd.LookupFlag("music")->String();
    const std::string musicFile = cmd.LookupFlag("music-file")->String();
    const std::string aspect = cmd.LookupFlag("aspect")->String();
    const std::string uploadAlbum = cmd.LookupFlag("upload-album")->String();
    const std::string newUploadAlbum = cmd.LookupFlag("new-upload-album")->String();
    const double seconds = cmd.LookupFlag("seconds-per-photo")->Float64();
    const double transition = cmd.LookupFlag("transition")->Float64();
    const bool kenBurns = !cmd.LookupFlag("no-kenburns")->Bool();
    const bool fit = cmd.LookupFlag("fit")->Bool();
    const bool smartCrop = cmd.LookupFlag("smart-crop")->Bool();

    // Reached by --output with an empty value, which counts as a given flag.
    if (out.empty()) throw Error("--output is required");
    refuseUnfitVideoOutput(out);
    // Counts the kinds of source, not the files: three positional paths count as 1, and the same
    // paths with --folder count as 2 and are refused.
    const int given = (paths.empty() ? 0 : 1) + (folder.empty() ? 0 : 1) + (album.empty() ? 0 : 1);
    if (given == 0) throw Error("provide source media: positional paths, --folder <dir>, or --album <id|name>");
    if (given > 1) {
      throw Error("--folder, --album, and positional paths are mutually exclusive — pass exactly one source");
    }
    if (!music.empty() && !musicFile.empty()) {
      throw Error("--music and --music-file are mutually exclusive; pass one or the other");
    }
    if (!uploadAlbum.empty() && !newUploadAlbum.empty()) {
      throw Error("--upload-album and --new-upload-album are mutually exclusive; pass one or the other");
    }
    // NaN passes neither comparison: it is refused with the same words.
    if (!(seconds > 0)) throw Error("--seconds-per-photo must be positive");
    // Zero is allowed and means hard cuts. The negated comparison refuses NaN here as well.
    if (!(transition >= 0)) throw Error("--transition must be >= 0");
    // Whether each side was typed is passed separately, because the flags' default of 0 alone
    // cannot tell a missing side from a given 0.
    auto [W, H] = resolveDimensions(aspect, cmd.LookupFlag("width")->Int(), cmd.LookupFlag("height")->Int(),
                                    cmd.Changed("width"), cmd.Changed("height"));
    // Checked before anything is downloaded or generated, so a forgotten --yes costs no time.
    refuseExistingOutput(out, cmd.LookupFlag("yes")->Bool());
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const Context ctx = base::RootContext();

    collectedSources collected = collectCollageSources(ctx, paths, folder, album);
    base::Cleanups cleanups;
    // Registered right after collecting, so the downloads are released on the error paths below
    // too.
    cleanups.Add(collected.cleanup);
    // A reference into collected, which lives until the end of the run.
    const std::vector<montage::CollageSource>& sources = collected.sources;
    if (sources.empty()) throw Error("no usable photos or videos found in the source");
    // Counted after unusable files were filtered out, so a folder may hold more than the limit as
    // long as the usable ones fit. For an album the download has already happened by now.
    if (sources.size() > kMaxCollageSources) {
      throw Errorf("a collage can contain at most {} media files (got {})", kMaxCollageSources, sources.size());
    }
    // ffmpeg truncates its output before it reads the inputs: an output that
    // is one of them is refused whatever --yes says.
    std::vector<std::string> inputs;
    for (const auto& s : sources) inputs.push_back(s.Path);
    // Only the user's own track can clash with the output; a generated one does not exist yet. The
    // check stands before the music step so that a refused output costs no generation.
    if (!musicFile.empty()) inputs.push_back(musicFile);
    refuseOverwritingInputs(out, inputs);

    auto [musicPath, removeMusic] = resolveCollageMusic(ctx, music, musicFile);
    cleanups.Add(removeMusic);

    // Stays empty without smart cropping, and a null pointer is then passed to the argument
    // builder.
    std::optional<montage::SubjectBoxes> boxes;
    if (smartCrop) {
      // With --fit nothing is cropped, so detection is skipped with a notice and no Gemini call is
      // spent on it.
      if (fit) {
        output::Progressf("[vux] --smart-crop has no effect with --fit (nothing is cropped) — ignoring it");
      } else {
        boxes = detectCollageSubjects(ctx, sources, cmd.LookupFlag("smart-crop-cache")->String());
      }
    }
    // A separate copy of the setting: the fallback below changes only what is rendered, while the
    // printed result keeps what the flags asked for.
    bool motion = kenBurns;
    // The filter is looked up only when motion is wanted. Lacking it is no error: the stills are
    // held static instead.
    if (motion && !ffmpegcap::HasFilter(ffmpeg, "perspective")) {
      output::Progressf(
          "[vux] this ffmpeg lacks the `perspective` filter — rendering a static hold (no Ken Burns zoom). Install "
          "a GPL ffmpeg build (e.g. `brew install ffmpeg`) to enable it.");
      motion = false;
    }
    const std::vector<std::string> args = montage::BuildCollageArgs(
        sources, musicPath, out, static_cast<int>(W), static_cast<int>(H), seconds, transition, motion,
        fit, boxes ? &*boxes : nullptr, "");
    output::Progressf("[vux] rendering collage ({} items, {}x{})...", sources.size(), W, H);
    runToolFFmpeg(ctx, ffmpeg, args);

    collageResult r;
    // The video is already complete here. If the upload fails, the error is thrown and no result
    // is printed, but nothing in this command removes the rendered file.
    if (!uploadAlbum.empty() || !newUploadAlbum.empty()) {
      try {
        r.uploadedToAlbum = uploadCollageResult(ctx, out, uploadAlbum, newUploadAlbum);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "upload");
      }
    }
    output::Notify("vux — collage ready", out);
    r.inputs = sources;
    r.output = out;
    r.width = W;
    r.height = H;
    r.aspect = aspect;
    r.secondsPerPhoto = seconds;
    r.transition = transition;
    r.kenBurns = kenBurns;
    r.fit = fit;
    // Reports false when --fit made the flag void, so the result tells whether detection was
    // really used.
    r.smartCrop = smartCrop && !fit;
    r.music = music;
    r.musicFile = musicFile;
    r.ffmpeg = ffmpeg;
    output::Print(r);
  };
  return c;
}

}  // namespace vux::cmd
