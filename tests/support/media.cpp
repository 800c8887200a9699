/*
 * Generates video, image and audio fixtures with ffmpeg and reuses them within a test process.
 * Each public maker only builds an argument list from its parameters and the extension; Make turns
 * that list into a cache key, Cache runs ffmpeg the first time the key is seen, and Place puts the
 * result in the caller's directory under the wanted name. The cached files live in a temporary
 * directory owned by one static object.
 */
#include "support/media.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"

namespace vux::testsupport::media {

namespace {

// Returns the extension lower-cased with its dot, so "A.MP4" gives ".mp4"; a name without a dot
// gives "".
std::string Ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = name.substr(dot);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Uses %g to drop trailing zeros: 2.0 becomes "2" and 1.5 stays "1.5".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Audio codec arguments by the output's extension.
std::vector<std::string> AudioCodec(const std::string& ext) {
  if (ext == ".mp3") return {"-c:a", "libmp3lame", "-b:a", "128k"};
  if (ext == ".m4a" || ext == ".aac" || ext == ".mp4") return {"-c:a", "aac", "-b:a", "128k"};
  if (ext == ".ogg" || ext == ".opus") return {"-c:a", "libopus", "-b:a", "96k"};
  if (ext == ".flac") return {"-c:a", "flac"};
  // Other extensions, .wav among them, get 16-bit PCM.
  return {"-c:a", "pcm_s16le"};
}

// Makes each distinct fixture once per process, in a private directory
// removed at exit, then gives every caller its own link or copy.
class Cache {
 public:
  std::string Get(const std::string& key, const std::string& name, const std::vector<std::string>& args) {
    // Held while ffmpeg runs, so two threads asking for the same fixture make it once; requests
    // for other fixtures wait too.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    if (!dir_) dir_ = std::make_unique<base::TempDir>("vux-media-*");
    // The map only grows, so its size gives each new file a distinct prefix: "0-fixture.mp4", then
    // "1-fixture.png".
    std::string out = dir_->Join(std::to_string(made_.size()) + "-" + name);
    base::RunOptions ro;
    ro.argv = {FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    ro.argv.insert(ro.argv.end(), args.begin(), args.end());
    ro.argv.push_back(out);
    ro.combined_output = true;
    ro.timeout = std::chrono::seconds(120);
    base::RunResult r = base::RunUnchecked(ro);
    if (!r.success()) {
      throw Errorf("making fixture {}: ffmpeg {}: {}", name, r.StatusText(), r.out);
    }
    // Entered only after success. A failed fixture is tried again on the next call, under the same
    // file name, which -y lets ffmpeg overwrite.
    made_[key] = out;
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<base::TempDir> dir_;
  std::map<std::string, std::string> made_;
};

Cache& TheCache() {
  static Cache c;  // its directory goes when the test binary exits
  return c;
}

std::string Place(const std::string& cached, const std::string& dir, const std::string& name) {
  std::string dst = dir + "/" + name;
  ::unlink(dst.c_str());
  // The old file is unlinked first because link fails on an existing name. Linking also fails
  // across file systems, hence the copy. A linked fixture shares its data with the cache, so a
  // test must replace it and not modify it in place.
  if (::link(cached.c_str(), dst.c_str()) != 0) base::CopyFile(cached, dst, 0644, false);
  return dst;
}

std::string Make(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
  std::string key = Ext(name);
  // The separator keeps {"a", "bc"} and {"ab", "c"} apart. The caller's file name is not part of
  // the key beyond its extension, so "x.mp4" and "y.mp4" with equal arguments share one encode.
  for (const auto& a : args) key += "\x1f" + a;
  return Place(TheCache().Get(key, "fixture" + Ext(name), args), dir, name);
}

}  // namespace

std::string FFmpeg() {
  const char* f = std::getenv("FFMPEG");
  // An FFMPEG variable that is set but empty counts as unset.
  return f && *f ? f : "ffmpeg";
}

std::string Video(const std::string& dir, const VideoSpec& spec, const std::string& name) {
  std::string ext = Ext(name);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
          ":rate=" + std::to_string(spec.fps) + ":duration=" + Num(spec.seconds)};
  if (spec.audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + Num(spec.seconds)});
  }
  // WebM does not carry H.264 or AAC, so it gets VP9 and Opus.
  if (ext == ".webm") {
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "300k"});
    if (spec.audio) args.insert(args.end(), {"-c:a", "libopus"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (spec.audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k"});
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") args.insert(args.end(), {"-movflags", "+faststart"});
  }
  // Ends the output with the shorter stream, so sound and picture stop together.
  args.push_back("-shortest");
  return Make(dir, name, args);
}

std::string Image(const std::string& dir, const std::string& name, int width, int height) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
                                   "-frames:v", "1"};
  std::string ext = Ext(name);
  if (ext == ".jpg" || ext == ".jpeg") args.insert(args.end(), {"-q:v", "3"});
  // Tells ffmpeg's image writer that the name is one file, not a numbered sequence pattern.
  args.insert(args.end(), {"-update", "1"});
  return Make(dir, name, args);
}

std::string Silence(const std::string& dir, double seconds, const std::string& name) {
  // The silent source has no end of its own; -t is what stops it.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", Num(seconds)};
  auto codec = AudioCodec(Ext(name));
  args.insert(args.end(), codec.begin(), codec.end());
  return Make(dir, name, args);
}

std::string Tone(const std::string& dir, double seconds, int hz, const std::string& name) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=" + Num(seconds)};
  auto codec = AudioCodec(Ext(name));
  args.insert(args.end(), codec.begin(), codec.end());
  return Make(dir, name, args);
}

std::string Music(const std::string& dir, double seconds, const std::string& name) {
  // An A-minor chord swelling on every beat at 120 bpm, with a low kick.
  const std::string chord =
      "0.25*(sin(2*PI*220*t)+sin(2*PI*261.63*t)+sin(2*PI*329.63*t))/3*(0.35+0.65*exp(-6*mod(t,0.5)))"
      "+0.5*sin(2*PI*55*t)*exp(-25*mod(t,0.5))";
  // The expression appears twice, split by "|", once per stereo channel. The inner quotes keep its
  // commas from being read as filter separators. mod(t,0.5) restarts both envelopes every half
  // second, and the peak stays within 0.25 + 0.5 = 0.75, so nothing clips.
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "aevalsrc=exprs='" + chord + "|" + chord + "':s=44100:d=" + Num(seconds) + ":c=stereo"};
  auto codec = AudioCodec(Ext(name));
  args.insert(args.end(), codec.begin(), codec.end());
  return Make(dir, name, args);
}

}  // namespace vux::testsupport::media
