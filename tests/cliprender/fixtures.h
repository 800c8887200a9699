// Shared pieces of the clip renderer's tests: media made once per test binary
// (a black clip with a tone, so that anything lit in a frame was drawn by an
// overlay, and a moving test pattern), the brand fonts directory, stand-in
// ffmpeg wrappers that record what a render left beside its output while
// ffmpeg ran, and frame and file inspection.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"
#include "highlight/render/render.h"
#include "support/media.h"
#include "support/tempdir.h"
#include "vuro/docs/clip_doc.h"

namespace vux::highlight::testing {

inline std::string ffmpeg() { return testsupport::media::FFmpeg(); }

inline void ffmpegRun(std::vector<std::string> args) {
  args.insert(args.begin(), {ffmpeg(), "-y", "-hide_banner", "-loglevel", "error"});
  base::RunOptions o;
  o.argv = args;
  base::Run(o);
}

// Each file is made on first use (test cases run as processes of their own).
class Media {
 public:
  // 320x180, 25 fps, 3 s, black picture, 440 Hz tone.
  std::string black() {
    return made(black_, [&](const std::string& path) {
      ffmpegRun({"-f", "lavfi", "-i", "color=black:s=320x180:r=25:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
    }, "black.mp4");
  }
  // testsrc2 320x180, 25 fps, 2 s, tone.
  std::string pattern() {
    return made(pattern_, [&](const std::string&) { testsupport::media::Video(dir_.path(), {}, "pattern.mp4"); },
                "pattern.mp4");
  }
  // A 4 s bed.
  std::string music() {
    return made(music_, [&](const std::string&) { testsupport::media::Music(dir_.path(), 4, "music.wav"); },
                "music.wav");
  }
  // The brand fonts.
  std::string fonts() {
    return made(fonts_, [&](const std::string& path) { brandfonts::EnsureDir(path); }, "fonts");
  }

 private:
  template <typename F>
  std::string made(std::string& slot, F make, const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    if (slot.empty()) {
      std::string path = dir_.Join(name);
      make(path);
      slot = path;
    }
    return slot;
  }
  std::mutex mu_;
  testsupport::ProcessTempDir dir_{"vux-cliprender-*"};
  std::string black_, pattern_, music_, fonts_;
};

inline Media& media() {
  static Media* m = new Media();
  return *m;
}

// The names in a directory, sorted ("." and ".." left out).
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A stand-in ffmpeg for renders. Each run appends its arguments to
// <path>.log. A render run (one with -filter_complex and no loudnorm) also
// writes the directory of its output, with modes ("600 sub-x.ass"), to
// <path>.seen, copies the overlay scripts to <path>.keep/ and then does what
// `render` says: "ffmpeg" runs the real ffmpeg, "fail" exits 1, "empty"
// leaves an empty output and exits 0, "hang" sleeps (its pid in <path>.pid)
// until it is killed. Other runs (filter listings, loudness) go to the real
// ffmpeg unless `failLoudness` is set.
inline std::string renderWrapper(const base::TempDir& dir, const std::string& name, const std::string& render,
                                 bool failLoudness = false) {
  const std::string path = dir.Join(name);
  base::MkdirAll(path + ".keep", 0755);
  std::string s = "#!/bin/bash\n";
  s += "printf '%s\\n' \"$*\" >> '" + path + ".log'\n";
  s += "out=\"${@: -1}\"\n";
  s += "case \"$*\" in *loudnorm*) " + std::string(failLoudness ? "echo 'no loudness today' >&2; exit 1" : "exec " + ffmpeg() + " \"$@\"") + ";; esac\n";
  s += "case \"$*\" in *-filter_complex*) ;; *) exec " + ffmpeg() + " \"$@\";; esac\n";
  s += "d=$(dirname \"$out\")\n";
  s += "(cd \"$d\" && for f in *; do [ -e \"$f\" ] && stat -c '%a %n' -- \"$f\"; done) > '" + path + ".seen'\n";
  s += "cp \"$d\"/*.ass \"$d\"/chapters-*.txt '" + path + ".keep/' 2>/dev/null\n";
  if (render == "ffmpeg") s += "exec " + ffmpeg() + " \"$@\"\n";
  if (render == "fail") s += "echo 'the render went wrong' >&2; exit 1\n";
  if (render == "empty") s += ": > \"$out\"; exit 0\n";
  if (render == "hang") s += "echo $$ > '" + path + ".pid'\nexec sleep 60\n";
  base::WriteFile(path, s, 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

inline std::vector<std::string> readLines(const std::string& path) {
  return base::Exists(path) ? lines(base::ReadFile(path)) : std::vector<std::string>{};
}

// One frame of a video as 8-bit gray pixels (width x height bytes).
struct Frame {
  int64_t w = 0, h = 0;
  std::string px;
  // Pixels brighter than 60 inside [x0, x1) x [y0, y1).
  int64_t lit(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
    int64_t n = 0;
    for (int64_t y = std::max<int64_t>(0, y0); y < std::min(h, y1); y++)
      for (int64_t x = std::max<int64_t>(0, x0); x < std::min(w, x1); x++)
        n += static_cast<unsigned char>(px[static_cast<size_t>(y * w + x)]) > 60;
    return n;
  }
  int64_t litRows(int64_t y0, int64_t y1) const { return lit(0, y0, w, y1); }
  int64_t litAll() const { return lit(0, 0, w, h); }
};

inline Frame grayFrame(const std::string& path, double t, int64_t w, int64_t h) {
  base::RunOptions o;
  o.argv = {ffmpeg(), "-hide_banner", "-loglevel", "error", "-ss", std::to_string(t), "-i", path,
            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"};
  Frame f;
  f.w = w;
  f.h = h;
  f.px = base::Run(o).out;
  if (static_cast<int64_t>(f.px.size()) != w * h) throw Error("unexpected frame size at " + std::to_string(t));
  return f;
}

struct OutputInfo {
  int64_t w = 0, h = 0, frames = 0;
  double duration = 0;
  bool audio = false;
  std::string comment;
  int64_t chapters = 0;
};

inline OutputInfo probeOutput(const std::string& path) {
  auto out = base::Output({"ffprobe", "-v", "error", "-count_frames", "-show_chapters", "-show_entries",
                           "stream=codec_type,nb_read_frames,width,height:format=duration:format_tags=comment", "-of",
                           "json", path});
  auto j = nlohmann::json::parse(out);
  OutputInfo info;
  for (const auto& s : j["streams"]) {
    if (s["codec_type"] == "video") {
      info.frames = std::stoll(s["nb_read_frames"].get<std::string>());
      info.w = s["width"];
      info.h = s["height"];
    } else if (s["codec_type"] == "audio") {
      info.audio = true;
    }
  }
  info.duration = std::stod(j["format"]["duration"].get<std::string>());
  if (j["format"].contains("tags") && j["format"]["tags"].contains("comment"))
    info.comment = j["format"]["tags"]["comment"];
  info.chapters = static_cast<int64_t>(j["chapters"].size());
  return info;
}

inline vuro::TranscriptSegment segment(double start, double end, std::string text, std::string speaker = "") {
  vuro::TranscriptSegment s;
  s.StartS = start;
  s.EndS = end;
  s.Text = std::move(text);
  s.Speaker = std::move(speaker);
  // Words spread evenly over the segment.
  std::vector<std::string_view> words = base::Fields(s.Text);
  for (size_t i = 0; i < words.size(); i++) {
    double a = start + (end - start) * static_cast<double>(i) / static_cast<double>(words.size());
    double b = start + (end - start) * static_cast<double>(i + 1) / static_cast<double>(words.size());
    s.Words.push_back(vuro::WordTiming{a, b, std::string(words[i])});
  }
  return s;
}

// A probe table of one 100-second 320x180 video "talk.mp4" that does not
// exist, for plans that never reach ffmpeg.
inline vuro::ProbeMap fakeProbes() {
  vuro::MediaProbe p;
  p.Duration = 100;
  p.W = 320;
  p.H = 180;
  p.FPS = 25;
  p.HasAudio = true;
  return {{"talk.mp4", p}};
}

inline vuro::ClipSpec spec(double start, double end, std::string title = "") {
  vuro::ClipSpec s;
  s.StartS = start;
  s.EndS = end;
  s.Title = std::move(title);
  s.StartIdx = -1;
  s.EndIdx = -1;
  return s;
}

}  // namespace vux::highlight::testing
