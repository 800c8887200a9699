// Media made once per test binary with the real ffmpeg, and stand-in ffmpeg
// wrappers that count their runs or hide filters from the listing.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux::highlight::testing {

inline void ffmpegRun(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"});
  base::RunOptions o;
  o.argv = args;
  base::Run(o);
}

// The shared media folder of this test binary.
struct Media {
  testsupport::ProcessTempDir dir{"vux-hl-*"};
  std::string video, silentVideo, mute, rotated, still, tone, silence, music, mp3Cover;

  Media() {
    namespace m = testsupport::media;
    video = m::Video(dir.path(), {}, "video.mp4");
    testsupport::media::VideoSpec noAudio;
    noAudio.audio = false;
    mute = m::Video(dir.path(), noAudio, "mute.mp4");
    still = m::Image(dir.path(), "still.png");
    tone = m::Tone(dir.path(), 2, 440, "tone.wav");
    silence = m::Silence(dir.path(), 2, "silence.wav");
    music = m::Music(dir.path(), 3, "music.wav");
    rotated = dir.Join("rotated.mp4");
    ffmpegRun({"-i", video, "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated});
    silentVideo = dir.Join("silent-video.mp4");
    ffmpegRun({"-i", mute, "-i", silence, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-shortest",
               silentVideo});
    mp3Cover = dir.Join("cover.mp3");
    ffmpegRun({"-i", tone, "-i", still, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg",
               "-disposition:v", "attached_pic", mp3Cover});
  }
};

// The background context the calls under test run with.
inline const Context& bg() {
  static Context c = Context::Background();
  return c;
}

inline Media& media() {
  static Media* m = new Media();
  return *m;
}

// A wrapper around the real ffmpeg that appends one line per run to
// <path>.log; filters named in `hide` are dropped from its -filters listing.
inline std::string wrapper(const base::TempDir& dir, const std::string& name, const std::string& hide = "") {
  std::string path = dir.Join(name);
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + path + ".log'\n";
  if (!hide.empty()) {
    script += "if [ \"$2\" = \"-filters\" ]; then ffmpeg \"$@\" | grep -v -w -E '" + hide + "'; exit 0; fi\n";
  }
  script += "exec ffmpeg \"$@\"\n";
  base::WriteFile(path, script, 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::vector<std::string> wrapperRuns(const std::string& path) {
  std::vector<std::string> lines;
  if (!base::Exists(path + ".log")) return lines;
  std::string s = base::ReadFile(path + ".log");
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace vux::highlight::testing
