// Videos over 2 GiB: the platform does not transcode files this large, so
// the poster and, for a source that is not web-safe, a 1080p H.264 playback
// proxy are made here with ffmpeg and uploaded as derivatives of the new
// media item before the video itself goes up in parts. The resume file
// remembers that the derivatives are up, so a resumed run does not
// transcode again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "upload/internal.h"

namespace vux::upload {

// An empty path means that this set holds no such file, so a second call does nothing and the
// guard's destructor can run on a set that was never filled.
void LocalDerivatives::cleanup() {
  if (!PosterPath.empty()) ::unlink(PosterPath.c_str());
  if (!ProxyPath.empty()) ::unlink(ProxyPath.c_str());
  PosterPath.clear();
  ProxyPath.clear();
}

namespace {

// Makes an empty file with a unique name and keeps only its path. Release gives up ownership, so
// the caller has to unlink the file. Because it already exists, the ffmpeg commands that write to
// it need -y, and its size stays 0 until ffmpeg writes something.
std::string emptyTemp(std::string_view pattern) {
  base::TempFile t("", pattern);
  t.Close();
  return t.Release();
}

// Runs ffmpeg under the upload's context with its standard error captured.
base::RunResult runFFmpeg(const Context& ctx, const std::string& ffmpeg, std::vector<std::string> args) {
  base::RunOptions o;
  o.argv = {ffmpeg};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.ctx = ctx;
  o.discard_stdout = true;
  o.output_cap = 64 * 1024;
  return base::Run(o);
}

// Only an ExitError carries ffmpeg's own words; any other failure gives an empty string, and the
// caller's message then ends in "()".
std::string stderrOf(const std::exception& e) {
  if (const auto* ee = dynamic_cast<const base::ExitError*>(&e)) return std::string(base::TrimSpace(ee->stderr_text()));
  return "";
}

// A missing file counts as 0 bytes, so the callers treat "no file" and "nothing written" alike.
int64_t sizeOf(const std::string& path) {
  auto fi = base::StatIfExists(path);
  return fi ? fi->size : 0;
}

// The extension keeps its dot: "clip.MP4" gives ".mp4". A slash after the last dot means that the
// dot belongs to a directory, so "a.b/clip" gives an empty string.
std::string lowerExt(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  return base::ToLower(std::string_view(name).substr(dot));
}

// Both sides must exceed 1080, which makes the test independent of orientation: 3840x2160 is
// scaled down, while 1920x1080 and 1080x1920 are kept as they are.
bool needsDownscale(const vuro::MediaProbe& p) { return p.W > 1080 && p.H > 1080; }

bool is8BitYUV420(const std::string& pixfmt) {
  return pixfmt == "yuv420p" || pixfmt == "yuvj420p" || pixfmt == "nv12";
}

double gigabytes(int64_t size) { return static_cast<double>(size) / 1073741824.0; }

}  // namespace

// Reads the stream details from the text ffmpeg prints on standard error about its input, so the
// exit status says nothing here and is not checked.
vuro::MediaProbe probeVideo(const Context& ctx, const std::string& ffmpeg, const std::string& src) {
  base::RunOptions o;
  o.argv = {ffmpeg, "-hide_banner", "-i", base::FFmpegFile(src)};
  o.ctx = ctx;
  o.discard_stdout = true;
  o.output_cap = 1 << 20;
  // ffmpeg ends with an error when it is given no output: expected.
  base::RunResult r = base::RunUnchecked(o);
  // Without this check a canceled run would hand parseProbe cut-off text, and the caller would
  // report missing dimensions instead of the cancellation.
  if (r.canceled || ctx.Done()) std::rethrow_exception(ctx.Err() ? ctx.Err() : std::make_exception_ptr(CanceledError()));
  return vuro::parseProbe(r.err, false);
}

// Tries the frame at one second first and falls back to the very start, which covers videos
// shorter than a second. On success the caller owns the returned file; on failure it is removed
// and the error of the last try is thrown.
std::string extractPoster(const Context& ctx, const std::string& ffmpeg, const std::string& src) {
  const std::string poster = emptyTemp("vux-poster-*.jpg");
  std::exception_ptr last;
  for (const char* pos : {"1", "0"}) {
    try {
      runFFmpeg(ctx, ffmpeg,
                {"-hide_banner", "-loglevel", "error", "-ss", pos, "-i", base::FFmpegFile(src), "-frames:v", "1", "-q:v", "2", "-y",
                 base::FFmpegFile(poster)});
    } catch (const std::exception& e) {
      // After a cancellation the second position must not be tried, and the original exception
      // goes up unchanged.
      if (ctx.Done()) {
        ::unlink(poster.c_str());
        throw;
      }
      last = std::make_exception_ptr(Errorf("ffmpeg -ss {}: {} ({})", pos, e.what(), stderrOf(e)));
      continue;
    }
    // ffmpeg can succeed without writing a frame when the seek lands past the end, so the file
    // size decides, not the exit status.
    if (sizeOf(poster) > 0) return poster;
    last = std::make_exception_ptr(Errorf("ffmpeg -ss {} wrote no frames", pos));
  }
  ::unlink(poster.c_str());
  std::rethrow_exception(last);
}

// One failed condition is enough to ask for a proxy. An H.264/AAC file named .mov needs one
// because of its extension, and so does a 3840x2160 .mp4 because of its size. A video without
// sound passes the audio test.
bool needsProxy(const std::string& name, const vuro::MediaProbe& p) {
  const std::string ext = lowerExt(name);
  const bool webSafe = (ext == ".mp4" || ext == ".m4v") && p.VideoCodec == "h264" && is8BitYUV420(p.PixFmt) &&
                       (!p.HasAudio || p.AudioCodec == "aac") && !needsDownscale(p);
  return !webSafe;
}

std::vector<std::string> proxyArgs(const std::string& src, const vuro::MediaProbe& p, const std::string& out) {
  // Only the first video and the first audio stream are taken. The question mark in "0:a:0?" makes
  // the audio optional, so a silent source does not fail the mapping.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-i",   base::FFmpegFile(src),    "-map", "0:v:0",   "-map",
                                "0:a:0?",       "-c:v",      "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt",
                                "yuv420p"};
  if (needsDownscale(p)) {
    a.push_back("-vf");
    // The shorter side becomes 1080 and -2 derives the other from the aspect ratio, rounded to an
    // even number as yuv420p needs. 2160x3840 takes the first form and becomes 1080x1920;
    // 3840x2160 takes the second and becomes 1920x1080. A square source also takes the second.
    a.push_back(p.W < p.H ? "scale=1080:-2" : "scale=-2:1080");
  }
  if (p.HasAudio) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k"});
  } else {
    a.push_back("-an");
  }
  // The faststart flag moves the index to the front of the file, so playback can begin before the
  // whole proxy is downloaded. The output path has to come last, after the options that apply to
  // it.
  a.insert(a.end(), {"-movflags", "+faststart", "-y", base::FFmpegFile(out)});
  return a;
}

// Returns a non-empty file that the caller must remove. Each failing path unlinks the temporary
// file before it throws.
std::string encodeProxy(const Context& ctx, const std::string& ffmpeg, const std::string& src,
                        const vuro::MediaProbe& p) {
  const std::string proxy = emptyTemp("vux-proxy-*.mp4");
  try {
    runFFmpeg(ctx, ffmpeg, proxyArgs(src, p, proxy));
  } catch (const std::exception& e) {
    ::unlink(proxy.c_str());
    // A cancellation is passed on as it came; other failures get ffmpeg's standard error added to
    // the message, with the original exception kept as the cause.
    if (ctx.Done()) throw;
    throw Error(fmt::format("{} ({})", e.what(), stderrOf(e)), std::current_exception());
  }
  if (sizeOf(proxy) > 0) return proxy;
  ::unlink(proxy.c_str());
  throw Error("proxy encode produced no output");
}

// Normalizes the time to UTC, so 10:00 at offset +02:00 becomes 08:00. Missing or unreadable text
// gives an empty string, because a bad creation time must not stop the upload.
std::string parseCreationTime(const std::string& text) {
  if (text.empty()) return "";
  try {
    return base::FormatRFC3339(base::ParseRFC3339(text).UTC());
  } catch (const std::exception&) {
    return "";
  }
}

// The probe and the poster are required and their failures are thrown; the proxy is optional. The
// caller owns the files named in the result and has to call cleanup.
LocalDerivatives processLocalVideo(const Context& ctx, const std::string& ffmpeg, const std::string& src,
                                   const std::string& name) {
  vuro::MediaProbe p;
  try {
    p = probeVideo(ctx, ffmpeg, src);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "probe");
  }
  // Dimensions of zero would make the later size decisions meaningless, so the work stops before
  // any temporary file is made.
  if (p.W == 0 || p.H == 0) throw Errorf("probe: no video stream dimensions found in {}", name);
  LocalDerivatives d;
  try {
    d.PosterPath = extractPoster(ctx, ffmpeg, src);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "poster");
  }
  d.Dimensions = fmt::format("{}x{}", p.W, p.H);
  d.DateTaken = parseCreationTime(p.CreationTime);
  d.Duration = p.Duration;
  if (needsProxy(name, p)) {
    progressf("[{}] encoding 1080p playback proxy locally (source is {}/{} {} — not web-safe)", name,
              p.VideoCodec.empty() ? "unknown" : p.VideoCodec, p.PixFmt.empty() ? "unknown" : p.PixFmt, d.Dimensions);
    try {
      d.ProxyPath = encodeProxy(ctx, ffmpeg, src, p);
    } catch (const std::exception& e) {
      // Only a cancellation ends the work here, and the poster is removed first because the caller
      // will not receive its path. After any other encoding error ProxyPath stays empty, which
      // tells the caller that there is no proxy to upload.
      if (ctx.Done()) {
        d.cleanup();
        throw;
      }
      progressf("[{}] warning: local proxy encode failed ({}) — uploading without a playback proxy", name, e.what());
    }
  }
  return d;
}

// The server chooses between one PUT and a multipart upload. Both ways end with the storage path
// that the server assigned, which the caller puts into the media item's processing data.
std::string uploadDerivative(const Context& ctx, client::Client& c, const std::string& mediaID,
                             const std::string& sourceFilePath, const std::string& albumID, const std::string& kind,
                             const std::string& localPath, const std::string& contentType, const std::string& name,
                             int partConcurrency) {
  const int64_t size = base::Stat(localPath).size;
  client::DerivativesCreateResponse dr =
      c.DerivativesCreate(ctx, client::DerivativesCreateInput{mediaID, sourceFilePath, kind, name, size, contentType});
  if (dr.Mode == "single") {
    putFile(ctx, dr.URL, localPath, contentType, {});
  } else if (dr.Mode == "multipart") {
    int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::PathError("open", localPath, errno);
    PartSettings s;
    // No onPart is set, so a derivative's parts are not recorded in the resume file. If one part
    // fails for good, the derivative as a whole has failed.
    s.albumID = albumID;
    s.contentType = contentType;
    s.name = name + " (" + kind + ")";
    s.concurrency = partConcurrency;
    PartsOutcome out = uploadParts(ctx, c, fd, size, dr.UploadID, dr.FilePath, s);
    ::close(fd);
    if (out.err) throw Wrap(out.err, out.step);
    // A cancellation between parts makes the workers stop without setting out.err, so the stored
    // parts are counted before completion is requested.
    if (countWithETag(out.parts) != partCountFor(size)) {
      throw Error("not every part of the derivative was stored", ctx.Err());
    }
    c.DerivativesComplete(ctx, dr.UploadID, dr.FilePath, out.parts);
  } else {
    throw Errorf("derivatives/create returned unknown mode {}", base::Quote(dr.Mode));
  }
  return dr.FilePath;
}

// ---------------------------------------------------------------- the road

namespace {

// The local poster and proxy of one attempt, removed when the attempt ends
// whatever its outcome.
struct DerivativesGuard {
  LocalDerivatives d;
  ~DerivativesGuard() { d.cleanup(); }
};

Result largeVideoAttempt(Road& road, Result result, const base::FileInfo& info, std::unique_ptr<resumeState> state,
                         bool& restart) {
  restart = false;
  // Must be read before beginMultipart, which fills state for a new upload too; afterwards the two
  // cases could not be told apart.
  const bool loaded = state != nullptr;
  client::MultipartCreateResponse ids;
  if (!beginMultipart(road, result, info, state, ids)) return result;
  // Ends the upload for good: the server side is aborted and the resume file discarded. A failure
  // before the video's parts start, a cancellation included, therefore means that the next run
  // begins anew.
  auto giveUp = [&](std::string_view step, const std::exception_ptr& err) {
    giveUpMultipart(road, result, ids, state.get(), step, err);
  };

  DerivativesGuard local;
  std::optional<client::ClientProcessing> processing;
  if (loaded) {
    std::lock_guard<std::mutex> lk(state->mu);
    processing = state->data.clientProcessing;
  }
  if (!processing) {
    progressf("[{}] {:.1f} GB — processing locally before upload (the server does not transcode files this large)",
              road.name, gigabytes(road.size));
    try {
      local.d = processLocalVideo(road.ctx, road.opts.FFmpegPath, road.path, road.name);
    } catch (const std::exception&) {
      giveUp("local processing", std::current_exception());
      return result;
    }
    client::ClientProcessing cp;
    try {
      cp.ThumbnailPath = uploadDerivative(road.ctx, *road.c, ids.MediaID, ids.FilePath, ids.AlbumID, "thumbnail",
                                          local.d.PosterPath, "image/jpeg", road.name, road.opts.PartConcurrency);
    } catch (const std::exception&) {
      giveUp("upload poster", std::current_exception());
      return result;
    }
    // A proxy that could not be encoded is tolerated, but one that exists and cannot be uploaded
    // ends the attempt.
    if (!local.d.ProxyPath.empty()) {
      progressf("[{}] uploading playback proxy", road.name);
      try {
        cp.ConvertedPath = uploadDerivative(road.ctx, *road.c, ids.MediaID, ids.FilePath, ids.AlbumID, "converted",
                                            local.d.ProxyPath, "video/mp4", road.name, road.opts.PartConcurrency);
      } catch (const std::exception&) {
        giveUp("upload proxy", std::current_exception());
        return result;
      }
    }
    cp.Duration = local.d.Duration;
    cp.Dimensions = local.d.Dimensions;
    cp.DateTaken = local.d.DateTaken;
    // Stored only after the derivatives are up, so a resumed run finds the complete set or
    // nothing. A set without a proxy is remembered too, and the encode is not tried again.
    if (state) state->setClientProcessing(cp);
    processing = cp;
  } else {
    progressf("[{}] reusing the previously uploaded poster/proxy (no re-transcode)", road.name);
  }
  // The describer reads the proxy; it is stopped inside, before the guard
  // removes the files.
  return sendPartsAndComplete(road, result, ids, state.get(), loaded, local.d.ProxyPath, processing, restart);
}

}  // namespace

Result uploadLargeVideo(Road& road, Result result) {
  // Checked before anything is created on the server, so there is nothing to abort here.
  if (road.opts.FFmpegPath.empty()) {
    result.Err = fmt::format(
        "{} is {:.1f} GB — videos over 2 GB are processed locally (poster + playback proxy) and require ffmpeg; "
        "install it or point --ffmpeg/$FFMPEG at the binary",
        road.name, gigabytes(road.size));
    return result;
  }
  return runResumable(road, std::move(result), largeVideoAttempt);
}

}  // namespace vux::upload
