// The local ffmpeg tools of the media group: concat (clips joined by stream
// copy, or re-encoded), mix (a voice over ducked music, staged to a loudness
// target), visualize (an audio file as a video with an animated waveform)
// and collage (a photo montage with pan-and-zoom). Each builds its ffmpeg
// argument vectors here and runs ffmpeg once (mix: three times).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "artifactsvc/collage.h"
#include "base/context.h"
#include "cli/cli.h"
#include "vuro/compile.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaVisualizeCmd();
std::unique_ptr<cli::Command> newMediaConcatCmd();
std::unique_ptr<cli::Command> newMediaCollageCmd();
std::unique_ptr<cli::Command> newMediaMixCmd();

// Runs ffmpeg with args under ctx, its standard error passed through and its
// standard output discarded; a failure is "ffmpeg failed: <cause>".
void runToolFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args);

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
// Encoder arguments for .m4a, .mp3, .wav or .flac (any letter case).
std::vector<std::string> mixOutputArgs(const std::string& ext);
std::string buildMixFilter(const mixOpts& o);
std::vector<std::string> buildMixArgs(const mixOpts& o);

// ---- visualize

// The style's filter drawing a strip of size ("1280x180").
std::string visualizationFilter(const std::string& style, const std::string& size);
// "[in]ass=filename=<path as one filter value>[out]".
std::string subtitleChain(const std::string& in, const std::string& out, const std::string& assPath);
// .srt or .vtt, any letter case.
bool isAllowedSubtitleFormat(const std::string& path);
// The subtitles as an ASS script in a new "vux-viz-subs-*.ass" of the
// temporary directory, and the action that removes it.
std::pair<std::string, std::function<void()>> convertSubtitlesToASS(const std::string& path);
std::vector<std::string> buildVisualizeArgs(const std::string& audio, const std::string& cover,
                                            const std::string& ass, const std::string& output,
                                            const std::string& style, int64_t W, int64_t H);

// ---- collage

// The sources of exactly one of: paths (as typed), a folder (one level,
// sorted), an album (downloaded into a temporary "vux-collage-src-*" folder,
// sorted); HEIF files are skipped with a line on standard error, other
// unusable names silently. cleanup removes what was made; it is always set.
struct collectedSources {
  std::vector<artifactsvc::CollageSource> sources;
  std::function<void()> cleanup;
};
collectedSources collectCollageSources(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::string& folder, const std::string& album);

// The music track: the file as given, a track generated from the prompt
// (a temporary file that the returned action removes), or "" for none.
std::pair<std::string, std::function<void()>> resolveCollageMusic(const Context& ctx, const std::string& prompt,
                                                                  const std::string& file);

}  // namespace vux::cmd
