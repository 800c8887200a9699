// What the black-box tests of the media tools share: the media made once
// per test binary, a box with its own temporary directory, the error
// envelope's message, ffprobe and level measurements, and ffmpeg wrappers
// that fail or hide filters on purpose.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "support/blackbox.h"

namespace vux::toolstest {

using testsupport::BlackBox;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;

// Media made on first use (each file when first asked for) in one
// directory that lives as long as the test process.
struct Media {
  std::string clip() const;      // 320x180, 25 fps, 1 s, with a 440 Hz tone
  std::string clipMute() const;  // 320x180, 25 fps, 1 s, no sound
  std::string small() const;     // 160x90, 25 fps, 1 s, no sound
  std::string tone3() const;     // 3 s of 440 Hz (WAV)
  std::string tone05() const;    // 0.5 s of 440 Hz (WAV)
  std::string voice() const;     // 2 s of silence, then 4 s of a 3 kHz tone (WAV, mono)
  std::string music() const;     // 4 s of 440 Hz in stereo (WAV)
  std::string speech() const;    // a spoken sentence (espeak-ng, WAV)
  std::string cover() const;     // 300x200 PNG
};
const Media& media();

// A black box whose TMPDIR is a directory of its own (to find leftovers).
struct Box {
  BlackBox box;
  std::string tmp;
  Box();
  BlackBoxResult Run(const std::vector<std::string>& args, const BlackBoxOptions& opts = {}) const {
    return box.Run(args, opts);
  }
  const std::string& Home() const { return box.Home(); }
  // Names in TMPDIR.
  std::vector<std::string> TempFiles() const;
};

// The "error" of the envelope on standard error ("" when there is none).
std::string errorOf(const BlackBoxResult& r);

struct Probe {
  int64_t frames = 0;  // counted
  int64_t width = 0;
  int64_t height = 0;
  double videoDuration = 0;
  double audioDuration = 0;
  std::string videoCodec;
  std::string audioCodec;
  int64_t channels = 0;
};
Probe probe(const std::string& path);

// RMS level (dBFS) of the sound between two times, after a narrow band
// pass around hz (0: the whole band).
double rmsLevel(const std::string& path, double from, double to, double hz);
// Integrated loudness (LUFS) of the whole file.
double loudness(const std::string& path);

// An ffmpeg in dir that runs the real one, except: "fail" fails every run
// but the filter listing and probes; "failcopy" fails runs that copy streams; "bare"
// lists no filter named in hide (space separated).
std::string wrappedFFmpeg(const std::string& dir, const std::string& mode, const std::string& hide = "");

}  // namespace vux::toolstest
