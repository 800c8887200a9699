// Small media fixtures made with the real ffmpeg (lavfi sources), made once
// per test binary and copied (hard-linked when possible) into the directory
// a test asks for. argv only, never a shell. Each function returns the path
// of the new file in dir; failures throw vux::Error with ffmpeg's output.
#pragma once

#include <string>

namespace vux::testsupport::media {

// The ffmpeg to use: $FFMPEG, else "ffmpeg".
std::string FFmpeg();

struct VideoSpec {
  double seconds = 2;
  int width = 320;
  int height = 180;
  int fps = 25;
  bool audio = true;  // a 440 Hz sine track (AAC)
};

// testsrc2 (+ sine) as H.264/AAC MP4: "video.mp4" by default.
std::string Video(const std::string& dir, const VideoSpec& spec = {},
                  const std::string& name = "video.mp4");
// A still image: ".png" or ".jpg" by the name's extension (testsrc2 frame).
std::string Image(const std::string& dir, const std::string& name = "still.png", int width = 320,
                  int height = 180);
// Silence (anullsrc), mono 44.1 kHz: ".wav" / ".mp3" / ".m4a" by extension.
std::string Silence(const std::string& dir, double seconds = 2, const std::string& name = "silence.wav");
// A sine tone.
std::string Tone(const std::string& dir, double seconds = 2, int hz = 440,
                 const std::string& name = "tone.wav");
// A music-like bed: a chord with a steady beat (about 120 bpm) in stereo.
std::string Music(const std::string& dir, double seconds = 4, const std::string& name = "music.wav");

}  // namespace vux::testsupport::media
