// mix: the encoder arguments by output format, the ducking filter graph and
// argument vector, and the three passes (two measurements and the mix).
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/unicode.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "mediatools/mediatools.h"
#include "output/output.h"

namespace vux::mediatools {

// Mixes a voice over looped music in three ffmpeg passes: two loudness measurements, then the mix
// itself. mixVoiceOverMusic checks the filters, measures both files, turns the readings into duck
// parameters and runs the arguments of buildMixArgs, which embed the graph of buildMixFilter. The
// measurements must come first, because the gains depend on both. checkMixInput and mixOutputArgs
// are not called by the run: they check the inputs and choose the encoder arguments that the job
// carries.
bool isRejectedVideoExt(const std::string& path) {
  static const std::set<std::string> rejected = {".mp4", ".m4v", ".mov", ".mkv", ".webm",
                                                 ".avi", ".mts", ".m2ts", ".wmv"};
  return rejected.count(base::ToLower(base::filepath::Ext(path))) > 0;
}

void checkMixInput(const std::string& path, std::string_view flag) {
  // The name is tested before the file is looked up, so a video name gets the advice on extracting
  // audio even when no such file exists.
  if (isRejectedVideoExt(path)) {
    throw Errorf("{} {} looks like a video file — extract the audio first, e.g. `ffmpeg -i {} -vn audio.m4a`", flag,
                 base::Quote(path), path);
  }
  statFlagFile(path, flag);
}

std::vector<std::string> mixOutputArgs(const std::string& ext) {
  // The extension is expected with its dot, and case is ignored: .MP3 selects the MP3 encoder. An
  // empty one ends in the error below.
  const std::string e = base::ToLower(ext);
  if (e == ".m4a") return {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
  if (e == ".mp3") return {"-c:a", "libmp3lame", "-b:a", "192k"};
  if (e == ".wav") return {"-c:a", "pcm_s16le"};
  if (e == ".flac") return {"-c:a", "flac"};
  throw Errorf("unsupported --output extension {} (use .wav, .mp3, .m4a, or .flac)", base::Quote(ext));
}

std::string buildMixFilter(const mixOpts& o) {
  std::string g;
  vuro::DuckParams p = o.Duck;
  // Cleared on a copy, leaving the caller's options alone: this graph has a voice as input 0.
  p.NoVoice = false;
  // The voice is brought to 48 kHz stereo float before the chain. The label out must stay the same
  // as the one buildMixArgs maps.
  vuro::writeDuckChain(g, "[0:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,", 1, p,
                       o.VoiceDurationSec, 0, vuro::DuckChainText{"out", true});
  // The chain may end in a separator, but no further chain follows here.
  if (!g.empty() && g.back() == ';') g.pop_back();
  return g;
}

std::vector<std::string> buildMixArgs(const mixOpts& o) {
  // -stream_loop stands after the voice's -i and so applies to the music only, repeating it
  // without end. No -t or -shortest is given here, so the graph, which receives the voice's
  // duration, has to bound the output.
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-i", base::FFmpegFile(o.VoicePath),
                                   "-stream_loop", "-1", "-i", base::FFmpegFile(o.MusicPath), "-filter_complex", buildMixFilter(o),
                                   "-map", "[out]"};
  args.insert(args.end(), o.OutputArgs.begin(), o.OutputArgs.end());
  args.push_back(base::FFmpegFile(o.OutPath));
  return args;
}

namespace {

// Halves away from zero, as the result reports measurements.
double round2(double x) { return std::round(x * 100) / 100; }

}  // namespace

MixResult mixVoiceOverMusic(const Context& ctx, const std::string& ffmpeg, const MixJob& job) {
  const audiomix::Params& p = job.Params;
  // Tested before the measurements, so that an unsuitable ffmpeg fails before two full passes are
  // spent.
  if (!ffmpegcap::HasFilter(ffmpeg, "sidechaincompress")) {
    throw Error(
        "this ffmpeg build lacks the `sidechaincompress` filter — install a full build with `apt install ffmpeg` "
        "(Debian/Ubuntu) or your distro equivalent");
  }
  bool multiband = false;
  // Without a pocket the split into bands is not needed, so a missing acrossover causes no
  // message.
  if (p.PocketDepthDb > 0) {
    multiband = ffmpegcap::HasFilter(ffmpeg, "acrossover");
    if (!multiband) {
      output::Progressf(
          "[vux] this ffmpeg build lacks `acrossover` — using a full-band duck with a static EQ pocket instead.");
    }
  }
  output::Progressf("[vux] measuring voice loudness (pass 1/3)...");
  const highlight::Loudness lv = highlight::ProbeLoudness(ctx, ffmpeg, job.Voice);
  output::Progressf("[vux] measuring music loudness (pass 2/3)...");
  const highlight::Loudness lm = highlight::ProbeLoudness(ctx, ffmpeg, job.Music);

  mixOpts m;
  m.VoicePath = job.Voice;
  m.MusicPath = job.Music;
  m.OutPath = job.Output;
  // Takes the multiband choice and the unrounded loudness of both inputs; rounding happens only in
  // the result below.
  m.Duck = audiomix::DuckParamsFor(multiband, p, lv.InputI, lm.InputI);
  m.VoiceDurationSec = lv.DurationSec;
  m.OutputArgs = job.OutputArgs;
  output::Progressf("[vux] mixing (pass 3/3)...");
  runToolFFmpeg(ctx, ffmpeg, buildMixArgs(m));

  MixResult r;
  r.voice = job.Voice;
  r.music = job.Music;
  r.output = job.Output;
  // Drops the dot, so mix.MP3 reports mp3. The output name must therefore have an extension.
  r.format = base::ToLower(base::filepath::Ext(job.Output).substr(1));
  r.style = job.Style;
  r.voiceLufs = round2(lv.InputI);
  r.voiceTruePeakDb = round2(lv.InputTP);
  r.voiceDurationSec = round2(lv.DurationSec);
  r.musicLufs = round2(lm.InputI);
  r.musicDurationSec = round2(lm.DurationSec);
  // Compares the unrounded durations: a 95 s voice over 60 s of music counts as looped, equal
  // lengths do not.
  r.musicLooped = lv.DurationSec > lm.DurationSec;
  // The gains are those actually used in the graph, while the fields from bedLevelDb to fadeOutSec
  // repeat the requested parameters.
  r.voiceGainDb = round2(m.Duck.VoiceGainDb);
  r.musicGainDb = round2(m.Duck.MusicGainDb);
  r.bedLevelDb = p.BedLevelDb;
  r.duckDepthDb = p.DuckDepthDb;
  r.pocketDepthDb = p.PocketDepthDb;
  r.ratio = p.Ratio;
  r.attackMs = p.AttackMs;
  r.releaseMs = p.ReleaseMs;
  r.targetLufs = p.TargetLufs;
  r.truePeakDb = p.TruePeakDb;
  r.fadeOutSec = p.FadeOutSec;
  r.multiband = multiband;
  r.ffmpeg = ffmpeg;
  return r;
}

}  // namespace vux::mediatools
