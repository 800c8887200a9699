// The clip cast: video files and library videos made into clip entries with
// the size, length and sound that Chrome sees, asked of the runtime itself;
// a clip this Chrome cannot play is copied once with ffmpeg into a proxy it
// does play, cached by the file's path, size, time and codec.
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/library.h"
#include "cmd/media.h"
#include "cmd/motion_films.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

// Looked up on first need and remembered, so a cast whose clips all play does not require ffmpeg
// to be installed. A failed lookup stores nothing and is tried again on the next call.
std::string motionClipTools::ffmpegBinary() {
  if (!ffmpegPath.empty()) return ffmpegPath;
  try {
    ffmpegPath = resolveFFmpegBinary(ffmpeg);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "a clip this browser cannot decode needs a proxy made with ffmpeg");
  }
  return ffmpegPath;
}

namespace {

// What the browser can decode in general, apart from any one clip. It decides which codec a proxy
// is made in.
struct probeCodecs {
  bool h264 = false;
  bool vp9 = false;
};
VUX_JSON_RECORD(probeCodecs, json::Field("h264", &probeCodecs::h264), json::Field("vp9", &probeCodecs::vp9));

// The runtime's answer has the shape {"clips":[...],"codecs":{"h264":true,"vp9":true}}.
struct probeReply {
  std::vector<motionClipProbe> clips;
  probeCodecs codecs;
};
VUX_JSON_RECORD(probeReply, json::Field("clips", &probeReply::clips), json::Field("codecs", &probeReply::codecs));

// The reason is set inside parentheses in the middle of a progress line, where a closing full stop
// would read badly. Only one is removed.
std::string withoutTrailingStop(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A silent clip needs only a working picture. One with sound must have that sound decode as well,
// or it goes the way of a clip that cannot play and gets a proxy.
bool playable(const motionClipProbe& p) { return p.ok && (!p.audio || p.audioDecodes); }

}  // namespace

// Asks about all the clips, a map of id to file path, in one browser session. An id the runtime
// does not answer for is simply absent from the result, and callers must allow for that.
motionClipProbes probeMotionClips(const Context& ctx, motionClipTools& tools,
                                  const std::map<std::string, std::string>& clips) {
  motionrt::motionRequest req;
  req["action"] = motionrt::motionValue(std::string("probe"));
  req["clips"] = motionrt::motionValue(clips);
  if (!tools.browser.empty()) req["browser"] = motionrt::motionValue(tools.browser);
  json::RawMessage raw =
      motionrt::runMotionSession(ctx, tools.host.runtime, tools.host.node, req, motionrt::kMotionShortTimeout);
  probeReply reply;
  try {
    // Empty text is not valid JSON, so an empty reply is parsed as null.
    json::Unmarshal(raw.empty() ? "null" : raw.text, reply);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "motion runtime returned an unexpected probe");
  }
  motionClipProbes out;
  for (const motionClipProbe& p : reply.clips) out.probes[p.id] = p;
  out.h264 = reply.codecs.h264;
  out.vp9 = reply.codecs.vp9;
  return out;
}

// Works in two passes: probe the originals, make proxies for those that cannot play, then probe
// the proxies together in a second session. On return every requested id has both a path and a
// playable probe; a clip that cannot be brought that far throws instead.
motionPlayableClips decodableMotionClips(const Context& ctx, const motionCastEnv& env, motionClipTools& tools,
                                         const std::map<std::string, std::string>& clips) {
  motionPlayableClips out;
  if (clips.empty()) return out;
  motionClipProbes first = probeMotionClips(ctx, tools, clips);
  std::map<std::string, std::string> proxies;
  for (const auto& [id, path] : clips) {
    // A default probe has ok false, so a clip missing from the reply is handled as unplayable.
    motionClipProbe p;
    if (auto it = first.probes.find(id); it != first.probes.end()) p = it->second;
    if (playable(p)) {
      out.paths[id] = path;
      out.probes[id] = p;
      continue;
    }
    std::string codec;
    // H.264 is taken when the browser decodes both. Some Chromium builds come without it, and VP9
    // covers those.
    if (first.h264) {
      codec = "h264";
    } else if (first.vp9) {
      codec = "vp9";
    } else {
      throw Errorf("clip {}: this Chrome decodes neither H.264 nor VP9 video ({})", id, p.error);
    }
    std::string reason = withoutTrailingStop(p.error.empty() ? "its sound does not decode" : p.error);
    output::Progressf("Clip {} cannot play in Chrome as it is ({}); making a {} copy...", id, reason,
                      codec == "h264" ? "H.264" : "VP9");
    try {
      proxies[id] = motionClipProxy(ctx, env.cacheDir, tools, path, codec);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "clip {}", id);
    }
  }
  if (!proxies.empty()) {
    // A finished ffmpeg run does not prove that this browser plays the result, and the size and
    // length must describe the file actually used, so the proxies are probed like the originals.
    motionClipProbes second = probeMotionClips(ctx, tools, proxies);
    for (const auto& [id, path] : proxies) {
      motionClipProbe p;
      if (auto it = second.probes.find(id); it != second.probes.end()) p = it->second;
      if (!playable(p)) {
        throw Errorf("clip {} does not play in Chrome even as a proxy: {}", id,
                     p.error.empty() ? "its sound does not decode" : p.error);
      }
      out.paths[id] = path;
      out.probes[id] = p;
    }
  }
  return out;
}

// Returns the cached proxy of a clip, making it on a miss. The codec "h264" gives an MP4; any
// other value takes the VP9 and WebM branch.
std::string motionClipProxy(const Context& ctx, const std::string& cacheDir, motionClipTools& tools,
                            const std::string& clip, const std::string& codec) {
  base::FileInfo st = base::Stat(clip);
  std::string abs = fp::Abs(clip);
  int64_t mtime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(st.mtime.time_since_epoch()).count();
  // Stands for the clip without reading the whole video: a change of size or modification time
  // gives a new key. The codec is part of it, so a browser that needs VP9 does not pick up an
  // H.264 proxy of the same clip.
  std::string key =
      base::SHA256Hex(fmt::format("{}|{}|{}|{}", abs, st.size, mtime, codec)).substr(0, 24);
  std::string ext = codec == "h264" ? ".mp4" : ".webm";
  std::string dir = motionrt::motionCacheSubdir(cacheDir, "proxies");
  std::string proxy = fp::Join(dir, key + ext);
  if (motionrt::motionCacheEntryPresent(proxy)) return proxy;

  // Asked for only after the cache lookup failed, so a cached proxy can be used on a machine
  // without ffmpeg.
  std::string ffmpeg = tools.ffmpegBinary();
  // ffmpeg writes a working file, under a fresh name whose extension names
  // the container (it would write through whatever it found under a name
  // known in advance); only a finished proxy takes the cache name.
  std::string working = fp::Join(dir, base::RandomName(key + ext + ".partial-*" + ext));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      // An exception leaving a destructor during unwinding would end the process, so a failed
      // removal is swallowed. After the rename there is nothing left under this name.
      try {
        base::Remove(path);
      } catch (const std::exception&) {
      }
    }
  } cleanup{working};
  base::RunOptions run;
  // Takes the first video stream and, if there is one, the first audio stream; the question mark
  // keeps silent clips from failing. The scale filter caps the longer side at 2560 and lets -2
  // derive the other as an even number in proportion: 3840x2160 becomes 2560x1440, 2160x3840
  // becomes 1440x2560, and 1280x720 stays as it is.
  run.argv = {ffmpeg,     "-hide_banner", "-loglevel", "error", "-nostdin", "-y",      "-i",
              base::FFmpegFile(clip), "-map",         "0:v:0",     "-map",  "0:a:0?",   "-vf",
              "scale=w='if(gte(iw,ih),min(2560,iw),-2)':h='if(gte(iw,ih),-2,min(2560,ih))',format=yuv420p"};
  if (codec == "h264") {
    // The faststart flag moves the MP4 index to the front of the file, so a player need not reach
    // the end before starting.
    for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-c:a", "aac", "-b:a", "192k",
                          "-movflags", "+faststart"})
      run.argv.emplace_back(a);
  } else {
    // For libvpx-vp9 a video bitrate of 0 is what makes -crf a pure quality target; with another
    // bitrate it would act as a limit.
    for (const char* a : {"-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "8",
                          "-c:a", "libopus", "-b:a", "160k"})
      run.argv.emplace_back(a);
  }
  // ffmpeg applies output options to the file that follows them, so the output name has to come
  // last.
  run.argv.push_back(base::FFmpegFile(working));
  run.discard_stdout = true;
  run.ctx = ctx;
  base::RunResult r = base::RunUnchecked(run);
  // The exit status is examined here so that the error can carry ffmpeg's own message from stderr.
  if (!r.success()) {
    throw Errorf("making a proxy: {}: {}", r.StatusText(), base::TrimSpace(r.err));
  }
  base::Rename(working, proxy);
  return proxy;
}

// Finds the file to probe for a clip. A source that resolves to a local path wins; otherwise the
// clip needs both a media id and a path below the library's images, because that path is
// downloaded with the user's client.
std::string motionClipSource(const Context& ctx, const motionCastEnv& env, const std::string& filmDir,
                             const motionClipRef& clip) {
  std::string path = motionrt::motionFilePath(filmDir, clip.src);
  if (!path.empty()) {
    // Called for its exception alone: a missing file is reported here, before a browser is started
    // for it.
    base::Stat(path);
    return path;
  }
  if (!clip.mediaId.empty() && motionrt::platformPathWithin(clip.src, "/api/images/")) {
    output::Progressf("Downloading clip {} from the library...", clip.id);
    return cachedMotionMedia(ctx, *env.client(), env.cacheDir, clip.mediaId, clip.src);
  }
  throw Error("no file or library media the CLI can read");
}

namespace {

std::string clipKey(const std::string& dir, const motionClipRef& c) {
  if (!c.mediaId.empty()) return "media:" + c.mediaId;
  return "file:" + motionrt::motionFilePath(dir, c.src);
}

}  // namespace

// Assigns ids as buildMotionPhotos does, with the prefix "v". Files are first gathered for the
// whole cast and only then probed together, so one browser session serves all clips instead of one
// each.
std::vector<motionClipRef> buildMotionClips(const Context& ctx, const motionCastEnv& env, motionClipTools& tools,
                                            const std::vector<std::string>& args,
                                            const std::vector<motionClipRef>& existing,
                                            const std::string& existingDir, const std::string& filmDir) {
  constexpr size_t kMax = 4;
  if (args.size() > kMax) throw Errorf("a film can use up to {} video clips (got {})", kMax, args.size());
  std::map<std::string, std::string> ids;
  int64_t highest = 0;
  for (const motionClipRef& c : existing) {
    ids[clipKey(existingDir, c)] = c.id;
    if (auto n = motionCastNumber(c.id, 'v')) highest = std::max(highest, *n);
  }
  std::vector<motionClipRef> out;
  std::set<std::string> seen;
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    output::Progressf("Preparing clip {} of {}: {}", i + 1, args.size(), arg);
    motionClipRef c;
    if (arg.rfind("media:", 0) == 0) {
      std::string id(base::TrimSpace(std::string_view(arg).substr(6)));
      client::MediaDetails item;
      try {
        item = env.client()->GetMediaDetails(ctx, id);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "clip {}", arg);
      }
      if (item.MediaType != "video") throw Errorf("clip {} is a {}; --clip takes videos", arg, item.MediaType);
      c.mediaId = id;
      // The library's converted copy is preferred, and the uploaded original is used when there is
      // none.
      c.src = item.ConvertedSrc.empty() ? item.Src : item.ConvertedSrc;
      c.description = motionDescription(item.AIDescription);
    } else {
      std::string abs = fp::Abs(arg);
      base::FileInfo st;
      try {
        st = base::Stat(abs);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "clip {}", arg);
      }
      if (!st.is_regular()) throw Errorf("clip {}: not a file", arg);
      c.src = motionrt::motionFileSrc(filmDir, abs);
    }
    std::string key = clipKey(filmDir, c);
    if (!seen.insert(key).second) throw Errorf("clip {} is listed twice", arg);
    if (auto it = ids.find(key); it != ids.end()) {
      c.id = it->second;
    } else {
      c.id = "v" + std::to_string(++highest);
    }
    try {
      // Runs after the id is settled, since the id keys the map handed to the probe, and before
      // the entry is moved into the result.
      files[c.id] = motionClipSource(ctx, env, filmDir, c);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "clip {}", arg);
    }
    out.push_back(std::move(c));
  }
  motionPlayableClips playable = decodableMotionClips(ctx, env, tools, files);
  for (motionClipRef& c : out) {
    // The figures come from the file that will play. A 3840x2160 clip that needed a proxy is
    // recorded as 2560x1440, although its source still names the original.
    const motionClipProbe& p = playable.probes[c.id];
    c.width = p.width;
    c.height = p.height;
    c.duration = p.duration;
    c.audio = p.audio;
  }
  return out;
}

std::vector<motionClipRef> rebaseMotionClips(const std::vector<motionClipRef>& clips, const std::string& oldDir,
                                             const std::string& newDir) {
  return rebaseMotionRefs(clips, oldDir, newDir);
}

}  // namespace vux::cmd
