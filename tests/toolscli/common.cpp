/*
 * Builds the inputs for the media tool tests and measures what the tools write. Each Media getter
 * passes a recipe to once(), which runs it on the first request and afterwards hands back the
 * remembered path under the shared mediaDir(). Tests run a tool through Box, then read its error
 * text with errorOf() or measure its output with probe(), rmsLevel() and loudness(). These last
 * three run ffprobe or ffmpeg and pick the numbers out of what it prints, so they depend on the
 * wording of that output.
 */
#include "toolscli/common.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/media.h"

namespace vux::toolstest {

namespace m = testsupport::media;

namespace {

// The output path goes last because ffmpeg applies the options before a file name to that file;
// args therefore holds the inputs and the output options, without a destination.
std::string make(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
  const std::string out = dir + "/" + name;
  base::RunOptions o;
  o.argv = {m::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(out);
  o.timeout = std::chrono::seconds(120);
  base::Run(o);
  return out;
}

}  // namespace

namespace {

const std::string& mediaDir() {
  static base::TempDir dir("vux-toolscli-*");
  return dir.path();
}

// Each file once per process, whoever asks first.
std::string once(const std::string& key, const std::function<std::string()>& makeIt) {
  // The lock is held while makeIt runs, so a second thread waits for the finished file. A recipe
  // must not call once() itself, because this mutex is not recursive.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lk(mu);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  // Since C++17 the right side is evaluated first, so a recipe that throws leaves no empty path in
  // the map and the next caller tries again.
  return made[key] = makeIt();
}

}  // namespace

std::string Media::clip() const {
  return once("clip", [] { return m::Video(mediaDir(), {1, 320, 180, 25, true}, "clip.mp4"); });
}
std::string Media::clipMute() const {
  return once("mute", [] { return m::Video(mediaDir(), {1, 320, 180, 25, false}, "mute.mp4"); });
}
std::string Media::small() const {
  return once("small", [] { return m::Video(mediaDir(), {1, 160, 90, 25, false}, "small.mp4"); });
}
std::string Media::tone3() const {
  return once("tone3", [] { return m::Tone(mediaDir(), 3, 440, "tone3.wav"); });
}
std::string Media::tone05() const {
  return once("tone05", [] { return m::Tone(mediaDir(), 0.5, 440, "tone05.wav"); });
}
std::string Media::voice() const {
  return once("voice", [] {
    // gte(t,2) is 0 before 2 s and 1 from then on, so it gates the sine: of d=6 seconds, the first
    // 2 are silent and the last 4 sound.
    return make(mediaDir(), "voice.wav", {"-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*3000*t)*gte(t,2)':d=6:s=48000"});
  });
}
std::string Media::music() const {
  return once("music", [] {
    // The bar separates the expressions of the channels, so writing the same sine twice makes the
    // file stereo.
    return make(mediaDir(), "music.wav",
                {"-f", "lavfi", "-i", "aevalsrc='0.4*sin(2*PI*440*t)|0.4*sin(2*PI*440*t)':d=4:s=48000"});
  });
}
std::string Media::speech() const {
  return once("speech", [] {
    const std::string out = mediaDir() + "/speech.wav";
    base::RunOptions es;
    es.argv = {"espeak-ng", "-w", out, "Every word stays on top of the music bed."};
    base::Run(es);
    return out;
  });
}
std::string Media::cover() const {
  return once("cover", [] {
    // testsrc2 has no end of its own, so the frame limit stops it; -update 1 lets the image writer
    // take a plain name instead of a numbered pattern.
    return make(mediaDir(), "cover.png",
                {"-f", "lavfi", "-i", "testsrc2=size=300x200:rate=1", "-frames:v", "1", "-update", "1"});
  });
}

const Media& media() {
  static const Media m;
  return m;
}

Box::Box() {
  tmp = box.Home() + "/tmp";
  base::MkdirAll(tmp, 0700);
  box.SetEnv("TMPDIR", tmp);
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// just like one without leftovers.
std::vector<std::string> Box::TempFiles() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string errorOf(const BlackBoxResult& r) {
  // Progress lines may come before the envelope, so parsing starts at the last brace that ends a
  // line. This needs an indented envelope with no nested object opening after it.
  size_t at = r.err.rfind("{\n");
  if (at == std::string::npos) return "";
  try {
    return json::Parse(r.err.substr(at)).value("error", "");
  } catch (const std::exception&) {
    return "";
  }
}

Probe probe(const std::string& path) {
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
            "stream=codec_type,codec_name,width,height,nb_read_frames,duration,channels", "-of", "json", path};
  json::Value v = json::Parse(base::Run(o).out);
  Probe p;
  for (const auto& s : v["streams"]) {
    // ffprobe prints durations and frame counts as JSON strings, but sizes and channels as
    // numbers, hence the two ways of reading. A stream without a duration counts as 0.
    const double dur = s.contains("duration") ? std::stod(s["duration"].get<std::string>()) : 0;
    if (s["codec_type"] == "video") {
      p.videoCodec = s["codec_name"].get<std::string>();
      p.width = s["width"].get<int64_t>();
      p.height = s["height"].get<int64_t>();
      p.frames = std::stoll(s["nb_read_frames"].get<std::string>());
      p.videoDuration = dur;
    } else if (s["codec_type"] == "audio") {
      p.audioCodec = s["codec_name"].get<std::string>();
      p.channels = s["channels"].get<int64_t>();
      p.audioDuration = dur;
    }
  }
  return p;
}

double rmsLevel(const std::string& path, double from, double to, double hz) {
  std::string af = "atrim=" + std::to_string(from) + ":" + std::to_string(to);
  if (hz > 0) {
    // With Q 4 the band is a quarter of its centre frequency wide, 110 Hz at 440 Hz. Applying the
    // filter twice steepens its slopes, so a tone outside leaks less into the level.
    const std::string band = ",bandpass=f=" + std::to_string(hz) + ":width_type=q:w=4";
    af += band + band;
  }
  af += ",astats=measure_overall=RMS_level:measure_perchannel=none";
  base::RunOptions o;
  o.argv = {m::FFmpeg(), "-hide_banner", "-nostats", "-i", path, "-af", af, "-f", "null", "-"};
  std::string err = base::Run(o).err;
  size_t at = err.rfind("RMS level dB:");
  if (at == std::string::npos) return -1000;
  // 13 is the length of the label searched for; stod skips the space after it.
  return std::stod(err.substr(at + 13));
}

double loudness(const std::string& path) {
  base::RunOptions o;
  o.argv = {m::FFmpeg(), "-hide_banner", "-nostats", "-i", path, "-af", "loudnorm=print_format=json", "-f", "null",
            "-"};
  std::string err = base::Run(o).err;
  // input_i is the loudness measured before the filter's own normalization, thus that of the file
  // itself.
  size_t at = err.rfind("\"input_i\" : \"");
  if (at == std::string::npos) return 0;
  return std::stod(err.substr(at + 13));
}

std::string wrappedFFmpeg(const std::string& dir, const std::string& mode, const std::string& hide) {
  // The name depends on the mode alone, so a second call with the same dir and mode replaces the
  // first wrapper, even if hide differs.
  const std::string path = dir + "/ffmpeg-" + mode;
  const std::string real = m::FFmpeg();
  std::string body = "#!/bin/sh\n";
  // The listing check comes first in the script, so the filter listing still works in the failing
  // modes.
  body += "for a; do if [ \"$a\" = \"-filters\" ]; then\n";
  if (mode == "bare") {
    // Every line holding one of the hidden words goes.
    body += "  \"" + real + "\" \"$@\" | awk -v hide=\" " + hide +
            " \" '{ s = 0; for (i = 1; i <= NF; i++) if (index(hide, \" \" $i \" \")) s = 1; if (!s) print }'; "
            "exit 0\n";
  } else {
    body += "  exec \"" + real + "\" \"$@\"\n";
  }
  body += "fi; done\n";
  // A probe (-hide_banner -i FILE, no output) runs: the work fails.
  if (mode == "fail")
    body += "if [ \"$#\" = 3 ] && [ \"$1\" = -hide_banner ] && [ \"$2\" = -i ]; then exec \"" + real +
            "\" \"$@\"; fi\nexit 1\n";
  // Only an argument that is exactly "copy" matches, as in "-c copy"; a path merely containing the
  // word does not.
  if (mode == "failcopy") body += "for a; do if [ \"$a\" = \"copy\" ]; then exit 1; fi; done\n";
  body += "exec \"" + real + "\" \"$@\"\n";
  base::WriteFile(path, body, 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace vux::toolstest
