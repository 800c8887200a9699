// The local ffmpeg tools: concat (clips joined by stream copy, or
// re-encoded), mix (a voice over ducked music, staged to a loudness target)
// and visualize (an audio file as a video with an animated waveform). Each
// tool plans its ffmpeg argument vectors and filter graphs here and runs
// ffmpeg once (mix: three times, two of them loudness measurements).
//
// A tool's run takes the ffmpeg to use and inputs the caller has already
// checked, and returns the result record that the command prints. Progress
// lines go to the shell's standard-error writer; ffmpeg's own standard
// error passes through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audiomix/audiomix.h"
#include "base/context.h"
#include "base/json.h"
#include "vuro/compile.h"

namespace vux::mediatools {

// Runs ffmpeg with args under ctx, its standard error passed through and its
// standard output discarded; a failure is "ffmpeg failed: <cause>".
void runToolFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args);

// A file named by a flag, stat'ed: a failure is "<flag>: <cause>".
void statFlagFile(const std::string& path, std::string_view flag);

// ---- concat

// Writes the concat demuxer's list ("file '<absolute path>'" per clip, a
// quote written '\''): a new "vux-concat-*.txt" in the temporary directory.
// A path holding a line break is refused (it would start a directive of its
// own). The caller removes the file.
std::string writeConcatListFile(const std::vector<std::string>& clips);
// audioSeconds (re-encoding with an audio track): the audio's length, at
// which the output is cut; 0 for unknown. -shortest alone lets a re-encoded
// picture run on past a shorter track by what the encoder holds back.
std::vector<std::string> buildConcatArgs(const std::string& list, const std::string& audio,
                                         const std::string& output, bool reencode, double audioSeconds = 0);
// Why copying the clips' streams would not make one valid stream ("" when it
// would): the picture (and, without an audio track of its own, the sound)
// must have the same codec, size, display matrix and codec settings in every
// clip. MP4 and QuickTime clips are read in place; others are probed with
// ffmpeg. A clip that cannot be read leaves the choice to the copy attempt.
std::string concatCopyMismatch(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& clips,
                               bool ownAudio);
// Every clip stat'ed, in order: "input clip %q: <cause>".
void statConcatClips(const std::vector<std::string>& clips);

struct ConcatJob {
  std::vector<std::string> Clips;  // as typed, two or more
  std::string Audio;               // a track laid over the joined video, or ""
  std::string Output;
  bool Reencode = false;
};

struct ConcatResult {
  std::string audio;
  std::string ffmpeg;
  std::vector<std::string> inputs;
  std::string mode;  // "copy" or "reencode"
  std::string output;
};
VUX_JSON_RECORD(ConcatResult, json::Field("audio", &ConcatResult::audio), json::Field("ffmpeg", &ConcatResult::ffmpeg),
                json::Field("inputs", &ConcatResult::inputs), json::Field("mode", &ConcatResult::mode),
                json::Field("output", &ConcatResult::output));

// Joins the clips: each must be readable by ffmpeg ("input clip %q: ..."),
// clips that differ go straight to a re-encode, and a failed stream copy is
// retried once with a re-encode. The list file is removed on every road.
ConcatResult concatClips(const Context& ctx, const std::string& ffmpeg, const ConcatJob& job);

// ---- mix

struct mixOpts {
  std::string VoicePath;
  std::string MusicPath;
  std::string OutPath;
  vuro::DuckParams Duck;  // gains, thresholds, ratio, attack, release, limit, fade, pocket, bands
  double VoiceDurationSec = 0;
  std::vector<std::string> OutputArgs;
};

// .mp4 .m4v .mov .mkv .webm .avi .mts .m2ts .wmv, in any letter case.
bool isRejectedVideoExt(const std::string& path);
// The --voice or --music file: not named like a video, and there.
void checkMixInput(const std::string& path, std::string_view flag);
// Encoder arguments for .m4a, .mp3, .wav or .flac (any letter case).
std::vector<std::string> mixOutputArgs(const std::string& ext);
std::string buildMixFilter(const mixOpts& o);
std::vector<std::string> buildMixArgs(const mixOpts& o);

struct MixJob {
  std::string Voice;
  std::string Music;
  std::string Output;
  std::string Style;  // the preset named, as given
  audiomix::Params Params;
  std::vector<std::string> OutputArgs;  // mixOutputArgs of the output's extension
};

struct MixResult {
  double attackMs = 0;
  double bedLevelDb = 0;
  double duckDepthDb = 0;
  double fadeOutSec = 0;
  std::string ffmpeg;
  std::string format;
  bool multiband = false;
  std::string music;
  double musicDurationSec = 0;
  double musicGainDb = 0;
  bool musicLooped = false;
  double musicLufs = 0;
  std::string output;
  double pocketDepthDb = 0;
  double ratio = 0;
  double releaseMs = 0;
  std::string style;
  double targetLufs = 0;
  double truePeakDb = 0;
  std::string voice;
  double voiceDurationSec = 0;
  double voiceGainDb = 0;
  double voiceLufs = 0;
  double voiceTruePeakDb = 0;
};
VUX_JSON_RECORD(MixResult, json::Field("attackMs", &MixResult::attackMs),
                json::Field("bedLevelDb", &MixResult::bedLevelDb), json::Field("duckDepthDb", &MixResult::duckDepthDb),
                json::Field("fadeOutSec", &MixResult::fadeOutSec), json::Field("ffmpeg", &MixResult::ffmpeg),
                json::Field("format", &MixResult::format), json::Field("multiband", &MixResult::multiband),
                json::Field("music", &MixResult::music),
                json::Field("musicDurationSec", &MixResult::musicDurationSec),
                json::Field("musicGainDb", &MixResult::musicGainDb),
                json::Field("musicLooped", &MixResult::musicLooped), json::Field("musicLufs", &MixResult::musicLufs),
                json::Field("output", &MixResult::output), json::Field("pocketDepthDb", &MixResult::pocketDepthDb),
                json::Field("ratio", &MixResult::ratio), json::Field("releaseMs", &MixResult::releaseMs),
                json::Field("style", &MixResult::style), json::Field("targetLufs", &MixResult::targetLufs),
                json::Field("truePeakDb", &MixResult::truePeakDb), json::Field("voice", &MixResult::voice),
                json::Field("voiceDurationSec", &MixResult::voiceDurationSec),
                json::Field("voiceGainDb", &MixResult::voiceGainDb), json::Field("voiceLufs", &MixResult::voiceLufs),
                json::Field("voiceTruePeakDb", &MixResult::voiceTruePeakDb));

// Checks that ffmpeg has the filters the mix needs (a pocket without
// acrossover falls back to one band with a line on standard error),
// measures the voice and the music, and mixes: three ffmpeg runs.
MixResult mixVoiceOverMusic(const Context& ctx, const std::string& ffmpeg, const MixJob& job);

// ---- visualize

// showwaves, showfreqs, showcqt, showspectrum.
bool isVisualizationStyle(const std::string& style);
// The style's filter drawing a strip of size ("1280x180").
std::string visualizationFilter(const std::string& style, const std::string& size);
// "[in]ass=filename=<path as one filter value>[out]".
std::string subtitleChain(const std::string& in, const std::string& out, const std::string& assPath);
// .srt or .vtt, any letter case.
bool isAllowedSubtitleFormat(const std::string& path);
// The --subtitles file: there, and .srt or .vtt.
void checkSubtitlesFile(const std::string& path);
// The subtitles as an ASS script in a new "vux-viz-subs-*.ass" of the
// temporary directory, and the action that removes it.
std::pair<std::string, std::function<void()>> convertSubtitlesToASS(const std::string& path);
std::vector<std::string> buildVisualizeArgs(const std::string& audio, const std::string& cover,
                                            const std::string& ass, const std::string& output,
                                            const std::string& style, int64_t W, int64_t H);

struct VisualizeJob {
  std::string Audio;
  std::string Cover;      // "" for the plain background
  std::string Subtitles;  // "" for none
  std::string Output;
  std::string Style;
  std::string Aspect;     // as the result reports it
  int64_t Width = 0;
  int64_t Height = 0;
};

struct VisualizeResult {
  std::string aspect;
  std::string cover;
  std::string ffmpeg;
  int64_t height = 0;
  std::string input;
  std::string output;
  std::string style;
  std::string subtitles;
  int64_t width = 0;
};
VUX_JSON_RECORD(VisualizeResult, json::Field("aspect", &VisualizeResult::aspect),
                json::Field("cover", &VisualizeResult::cover), json::Field("ffmpeg", &VisualizeResult::ffmpeg),
                json::Field("height", &VisualizeResult::height), json::Field("input", &VisualizeResult::input),
                json::Field("output", &VisualizeResult::output), json::Field("style", &VisualizeResult::style),
                json::Field("subtitles", &VisualizeResult::subtitles), json::Field("width", &VisualizeResult::width));

// Converts the subtitles (when given) and renders the video; the ASS file
// is removed on every road.
VisualizeResult visualizeAudio(const Context& ctx, const std::string& ffmpeg, const VisualizeJob& job);

}  // namespace vux::mediatools
