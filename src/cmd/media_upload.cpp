// vux media upload: files and folders into an album through the parallel
// upload pool, with AI descriptions on request; and the one-file upload the
// render commands use for their results.
#include <fmt/format.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_upload.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/highlight.h"
#include "highlight/transcribe/transcribe.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Sends files into one album through the upload pool, either a whole selection from the command
// line or a single finished result. The command settles the file list, ffmpeg, the client, the
// optional describer and the album before the pool starts, so a bad argument stops it before any
// transfer. The describer is a callback given to the pool in its options, and it picks a Gemini
// request by the kind of media. A missing ffmpeg is carried along as an empty path and becomes an
// error only when a large video, or a video or audio file to be described, needs it.
const char* const kFFmpegInstallAdvice = "`apt install ffmpeg` (Debian/Ubuntu) or your distro equivalent";

// The two prompts differ in what Gemini receives: this one asks about visual content because the
// picture is sent, while the audio prompt leaves that out.
const char* const kVideoSummaryPrompt =
    "Please provide a comprehensive summary of this video. Include the main topics, key points, visual content, "
    "and any important conclusions or takeaways.";
const char* const kAudioSummaryPrompt =
    "Please provide a comprehensive summary of this audio clip. Include the main topics discussed, key points, "
    "and any important conclusions or takeaways.";

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned. "image/png" has the prefix "image/", and an empty prefix matches everything.
bool hasPrefix(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

// The callback owns what it captures: the shared pointer keeps the Gemini source alive for as long
// as the pool holds the callback, and the ffmpeg path is its own string. Exceptions are not caught
// here and reach whoever calls it.
upload::DescribeFunc buildUploadDescriber(std::shared_ptr<geminiaccess::Source> src, std::string ffmpeg) {
  return [src = std::move(src), ffmpeg = std::move(ffmpeg)](const Context& ctx, const upload::DescribeInput& in) {
    upload::DescribeResult out;
    // Images return before the probe, which is why ffmpeg may be empty when there are only images.
    // This is also the one route that fills in category tags.
    if (hasPrefix(in.ContentType, "image/")) {
      ImageClassification c = classifyImageWithGemini(ctx, src.get(), in.Path, in.ContentType);
      out.Description = c.Description;
      out.CategoryTags = c.Categories;
      return out;
    }
    vuro::MediaProbe probe = highlight::ProbeMedia(ctx, ffmpeg, in.Path);
    // A positive width tells a silent video from a file with neither sound nor picture, which goes
    // on to the audio route. A 1920-wide video with sound also goes there and is described from
    // its sound.
    if (!probe.HasAudio && probe.W > 0) {
      std::string chosen = pickSilentVideoCandidate(in.Path, in.Name, in.ContentType, in.ProxyPath);
      // The type is worked out from the chosen file, not from the input's, because the candidate
      // may be the proxy. A name that does not map to a video type is sent as video/mp4.
      std::string mime = upload::ContentTypeFor(base::filepath::Base(chosen));
      if (!hasPrefix(mime, "video/")) mime = "video/mp4";
      out.Description = summarizeWithGemini(ctx, src.get(), chosen, mime, kVideoSummaryPrompt);
      return out;
    }
    highlight::PreparedAudio audio =
        highlight::PrepareTranscribeAudio(ctx, ffmpeg, in.Path, stderrProgress(), nullptr, probe);
    // The destructor runs the cleanup both on return and when the summary throws. It holds a
    // reference, so audio must be declared first in order to be destroyed last. The cleanup must
    // not throw, because destructors are noexcept by default and an escaping exception would end
    // the process.
    struct cleanupOnExit {
      highlight::Cleanup& fn;
      ~cleanupOnExit() {
        if (fn) fn();
      }
    } cleanup{audio.Cleanup};
    out.Description = summarizeWithGemini(ctx, src.get(), audio.Path, audio.MIMEType, kAudioSummaryPrompt);
    return out;
  };
}

// A new album name takes precedence over a reference. The file goes through the same pool as the
// command's uploads, as a list of one with one worker.
std::string uploadCollageResult(const Context& ctx, const std::string& path, const std::string& albumRef,
                                const std::string& newAlbum) {
  auto c = resolveClient(true);
  std::string albumID, label;
  if (!newAlbum.empty()) {
    label = std::string(base::TrimSpace(newAlbum));
    // A name of spaces passes the emptiness test above but trims to nothing, so it is refused
    // before an album is looked up or created.
    if (label.empty()) throw Error("--new-upload-album requires a non-empty name");
    albumID = resolveOrCreateAlbum(*c, label);
  } else if (!albumRef.empty()) {
    albumID = resolveAlbumID(*c, albumRef);
    label = albumRef;
  }
  output::Progressf("[vux] uploading collage to album {}...", base::Quote(label));
  upload::Results results = upload::RunWithOptions(ctx, *c, albumID, {path}, 1, upload::Options{});
  // The pool records a file's failure in its result, so it has to be turned into an exception
  // here. Without this loop a failed upload would return the label as if it had worked.
  for (const upload::Result& r : results) {
    if (r.Status != "ok") throw Errorf("{}: {}", r.File, r.Err);
  }
  return label;
}

std::unique_ptr<cli::Command> newMediaUploadCmd() {
  auto c = std::make_unique<cli::Command>("upload <paths...>", "Upload files or directories (parallel; uses presigned URLs)");
  c->longHelp =
      "Upload files or directories (parallel; uses presigned URLs).\n\n"
      "Arguments are files, directories or file-name patterns. Directories are walked with -r/--recursive "
      "(hidden files and folders are skipped). --include and --exclude take comma-separated base-name patterns "
      "such as '*.jpg,*.mp4'.\n\n"
      "Every upload needs an album: --album for an existing one (id or name), or --new-album to create one (an "
      "album of the same name, in any letter case, is reused).\n\n"
      "Files of 64 MiB and more go up in parts and resume where they stopped when the same command runs again. "
      "Videos over 2 GB get a poster and a playback proxy made locally with ffmpeg.";
  c->args = cli::MinimumNArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("album", "", "",
           "Target album: ID or case-insensitive name. Required for image uploads (V2). Mutually exclusive with "
           "--new-album.");
  f.String("new-album", "", "",
           "Create a new album with this name and upload into it. Reuses an existing album if one with the same "
           "case-insensitive name exists.");
  f.Int("concurrency", "", 4, "Parallel uploads");
  f.Int("part-concurrency", "", 4,
        "Parallel multipart parts per file (memory ≈ concurrency × part-concurrency × 16MB)");
  f.String("ffmpeg", "", "", "Path to ffmpeg (default: $FFMPEG, then PATH); required for videos over 2GB");
  f.Bool("describe", "", false,
         "Generate an AI description for each upload with your Gemini key (requires ffmpeg for video/audio)");
  f.Bool("recursive", "r", false, "Walk directories recursively");
  f.String("include", "", "", "Comma-separated basename globs to include (e.g. '*.jpg,*.mp4')");
  f.String("exclude", "", "", "Comma-separated basename globs to exclude");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string album = cmd.LookupFlag("album")->String();
    const std::string newAlbum = cmd.LookupFlag("new-album")->String();
    if (!album.empty() && !newAlbum.empty()) {
      throw Error("--album and --new-album are mutually exclusive; pass one or the other");
    }
    std::vector<std::string> include, exclude;
    // Both pattern lists go through the same parser, so each call is wrapped separately to put the
    // name of the failing flag on the error.
    try {
      include = splitGlobs(cmd.LookupFlag("include")->String());
    } catch (...) {
      throw Wrap(std::current_exception(), "--include");
    }
    try {
      exclude = splitGlobs(cmd.LookupFlag("exclude")->String());
    } catch (...) {
      throw Wrap(std::current_exception(), "--exclude");
    }
    std::vector<std::string> files = expandPaths(args, cmd.LookupFlag("recursive")->Bool(), include, exclude);
    if (files.empty()) throw Error("no files matched");

    std::string ffmpeg;
    // Failing to find ffmpeg is not yet an error, since many uploads do not need it. The empty
    // string is what the checks below test for.
    try {
      ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    } catch (const std::exception&) {
      ffmpeg.clear();
    }

    // More file workers than files would only start threads that find no
    // work.
    int concurrency = cli::ClampToInt(
        std::min<int64_t>(cmd.LookupFlag("concurrency")->Int(), static_cast<int64_t>(files.size())));
    // One large video is enough to decide both the need for ffmpeg and the default concurrency, so
    // the loop stops at the first.
    for (const std::string& file : files) {
      std::optional<base::FileInfo> fi;
      try {
        fi = base::Stat(file);
      } catch (const std::exception&) {
        // A file that cannot be examined is only passed over by this check; it stays in the list
        // given to the pool.
        continue;
      }
      // The limit is exclusive: a video of exactly LargeVideoMin bytes is treated as an ordinary
      // one.
      if (fi->is_dir() || fi->size <= upload::Tuning().LargeVideoMin) continue;
      if (!hasPrefix(upload::ContentTypeFor(base::filepath::Base(file)), "video/")) continue;
      if (ffmpeg.empty()) {
        throw Errorf(
            "this upload includes a video over 2 GB — those are processed locally and require ffmpeg.\n{}",
            kFFmpegInstallAdvice);
      }
      // Changed separates a typed --concurrency 4 from the default 4. The typed value stands,
      // while the default drops to one file at a time.
      if (!cmd.Changed("concurrency")) concurrency = 1;
      break;
    }

    auto client = resolveClient(true);

    upload::Options opts;
    // By the flag's formula, the defaults of 4 files, 4 parts and 16 MB come to about 256 MB. With
    // just two files the worker cap above halves that to 128 MB.
    opts.PartConcurrency = cli::ClampToInt(cmd.LookupFlag("part-concurrency")->Int());
    opts.FFmpegPath = ffmpeg;
    if (cmd.LookupFlag("describe")->Bool()) {
      if (ffmpeg.empty()) {
        for (const std::string& file : files) {
          std::string type = upload::ContentTypeFor(base::filepath::Base(file));
          if (hasPrefix(type, "video/") || hasPrefix(type, "audio/")) {
            throw Errorf("--describe requires ffmpeg for video/audio files.\n{}", kFFmpegInstallAdvice);
          }
        }
      }
      std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
      // The returned value is dropped. Asking now lets a failure to obtain Gemini access stop the
      // command before an album is created or a file is sent.
      src->Get(base::RootContext());
      opts.DescribeMedia = buildUploadDescriber(src, ffmpeg);
    }

    // The album comes last because this step may create one; an earlier failure then leaves no
    // empty album behind.
    std::string albumID;
    if (!newAlbum.empty()) {
      std::string name(base::TrimSpace(newAlbum));
      if (name.empty()) throw Error("--new-album requires a non-empty name");
      albumID = resolveOrCreateAlbum(*client, name);
    } else if (album.empty()) {
      throw needsAlbumError(*client);
    } else {
      albumID = resolveAlbumID(*client, album);
    }

    Context ctx = base::RootContext();
    upload::Results results = upload::RunWithOptions(ctx, *client, albumID, files, concurrency, opts);
    output::Print(results);
    // Stopped by a signal: what completed is printed, and the stop is the
    // command's outcome, so that a script can tell the run was cut short.
    if (ctx.Done()) throw Wrap(ctx.Err(), "upload interrupted");
  };
  return c;
}

}  // namespace vux::cmd
