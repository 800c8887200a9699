// vux media concat, mix and visualize: local ffmpeg tools that build their
// own argument vectors and filter graphs.
#include "cmd/media_tools.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "audiomix/audiomix.h"
#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/media.h"
#include "cmd/media_images.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "mp4info/mp4info.h"
#include "output/output.h"
#include "vuro/transcript.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- shared

void runToolFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args) {
  base::RunOptions run;
  run.argv = {ffmpeg};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.inherit_stderr = true;
  run.discard_stdout = true;
  run.ctx = ctx;
  try {
    base::Run(run);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "ffmpeg failed");
  }
}

namespace {

// Halves away from zero, as the results report measurements.
double round2(double x) { return std::round(x * 100) / 100; }

// The tool's own flag value, a stat of it wrapped as "<flag>: <cause>".
void statInput(const std::string& path, std::string_view flag) {
  try {
    base::Stat(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), flag);
  }
}

}  // namespace

// ---------------------------------------------------------------- concat

std::string writeConcatListFile(const std::vector<std::string>& clips) {
  std::string text;
  for (const std::string& clip : clips) {
    // The list is read line by line: a line break would end the entry and
    // start a directive of the file name's choosing.
    if (clip.find_first_of("\n\r") != std::string::npos) {
      throw Errorf("input clip {}: a path holding a line break cannot go into the concat list", base::Quote(clip));
    }
    std::string path = base::FFmpegFile(clip);
    std::string quoted;
    for (char c : path) {
      if (c == '\'')
        quoted += "'\\''";
      else
        quoted += c;
    }
    text += "file '" + quoted + "'\n";
  }
  std::optional<base::TempFile> f;
  try {
    f.emplace("", "vux-concat-*.txt");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "creating concat list file");
  }
  try {
    f->Write(text);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "writing concat list file");
  }
  f->Close();
  return f->Release();
}

std::vector<std::string> buildConcatArgs(const std::string& list, const std::string& audio,
                                         const std::string& output, bool reencode, double audioSeconds) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats",
                                   "-f", "concat", "-safe", "0", "-i", base::FFmpegFile(list)};
  if (audio.empty()) {
    if (reencode) {
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"});
    } else {
      args.insert(args.end(), {"-c", "copy"});
    }
  } else {
    args.insert(args.end(), {"-i", base::FFmpegFile(audio), "-map", "0:v:0", "-map", "1:a:0"});
    if (reencode) {
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    } else {
      args.insert(args.end(), {"-c:v", "copy"});
    }
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest"});
    if (reencode && audioSeconds > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", audioSeconds)});
  }
  args.insert(args.end(), {"-movflags", "+faststart"});
  const std::vector<std::string> out = base::FFmpegVideoOutput(output);
  args.insert(args.end(), out.begin(), out.end());
  return args;
}

namespace {

std::string describeTrack(const mp4info::Track& t) {
  if (t.Handler == "vide") return fmt::format("{} {}x{}", t.Codec, t.Width, t.Height);
  return fmt::format("{} {} ch {} Hz", t.Codec, t.Channels, t.SampleRate);
}

// How clip b's streams differ from clip a's ("" when they match).
std::string trackDifference(const std::vector<mp4info::Track>& a, const std::vector<mp4info::Track>& b) {
  auto kinds = [](const std::vector<mp4info::Track>& ts) {
    std::string k;
    for (const auto& t : ts) k += t.Handler == "vide" ? "video " : "audio ";
    return k.empty() ? std::string("no streams") : std::string(base::TrimSpace(k));
  };
  if (a.size() != b.size()) return fmt::format("{} against {}", kinds(b), kinds(a));
  for (size_t i = 0; i < a.size(); i++) {
    const mp4info::Track& x = a[i];
    const mp4info::Track& y = b[i];
    if (x == y) continue;
    if (x.Handler != y.Handler) return fmt::format("{} against {}", kinds(b), kinds(a));
    if (describeTrack(x) != describeTrack(y)) return fmt::format("{} against {}", describeTrack(y), describeTrack(x));
    if (x.Matrix != y.Matrix) return "a different rotation";
    return fmt::format("other {} codec settings", x.Handler == "vide" ? "video" : "audio");
  }
  return "";
}

std::string describeProbe(const vuro::MediaProbe& p, bool withAudio) {
  std::string d = fmt::format("{} {}x{} {} {} fps", p.VideoCodec, p.W, p.H, p.PixFmt, base::FormatFloatG(p.FPS));
  if (p.Rotated) d += " rotated";
  if (withAudio) d += p.HasAudio ? " with " + p.AudioCodec + " audio" : " without audio";
  return d;
}

}  // namespace

std::string concatCopyMismatch(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& clips,
                               bool ownAudio) {
  if (clips.size() < 2) return "";
  std::vector<std::vector<mp4info::Track>> read;
  for (const std::string& clip : clips) {
    auto tracks = mp4info::ReadTracks(clip);
    if (!tracks) break;
    if (ownAudio) std::erase_if(*tracks, [](const mp4info::Track& t) { return t.Handler != "vide"; });
    read.push_back(std::move(*tracks));
  }
  if (read.size() == clips.size()) {
    for (size_t i = 1; i < clips.size(); i++) {
      std::string diff = trackDifference(read[0], read[i]);
      if (!diff.empty()) return fmt::format("{}: {}", base::Quote(clips[i]), diff);
    }
    return "";
  }
  // Not all of them are MP4 or QuickTime files: what ffmpeg reports.
  std::vector<std::string> described;
  for (const std::string& clip : clips) {
    try {
      described.push_back(describeProbe(highlight::ProbeMedia(ctx, ffmpeg, clip), !ownAudio));
    } catch (const std::exception&) {
      return "";
    }
  }
  for (size_t i = 1; i < clips.size(); i++) {
    if (described[i] != described[0])
      return fmt::format("{}: {} against {}", base::Quote(clips[i]), described[i], described[0]);
  }
  return "";
}

namespace {

struct concatResult {
  std::string audio;
  std::string ffmpeg;
  std::vector<std::string> inputs;
  std::string mode;
  std::string output;
};
VUX_JSON_RECORD(concatResult, json::Field("audio", &concatResult::audio), json::Field("ffmpeg", &concatResult::ffmpeg),
                json::Field("inputs", &concatResult::inputs), json::Field("mode", &concatResult::mode),
                json::Field("output", &concatResult::output));

}  // namespace

std::unique_ptr<cli::Command> newMediaConcatCmd() {
  auto c = std::make_unique<cli::Command>("concat <clip1> <clip2> [clip3 ...]",
                                          "Join multiple video clips into one MP4 (with optional audio track)");
  c->longHelp =
      "Join two or more local video clips into a single MP4 with a local ffmpeg.\n\n"
      "Built for stitching the short clips of `vux media generate video` (about 8 s each from the Veo model) "
      "into one longer video. By default the clips are joined by stream copy: lossless and near-instant, since "
      "clips of one Veo model share codec and time base. Clips that do not match (different models or "
      "resolutions) are re-encoded instead, and when a stream-copy join fails the command retries with a "
      "re-encode by itself; --reencode re-encodes from the start.\n\n"
      "--audio <file> lays an audio track (a podcast WAV, for example) over the joined video, replacing the "
      "clips' own audio; the output is trimmed to the shorter of the video and the audio.\n\n"
      "A local ffmpeg is required: --ffmpeg, then $FFMPEG, then ffmpeg on the PATH. Install it with `brew "
      "install ffmpeg` (macOS), `apt install ffmpeg` (Debian/Ubuntu) or `winget install ffmpeg` (Windows).";
  c->args = cli::MinimumNArgs(2);
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Output MP4 path (required)");
  f.String("audio", "", "", "Audio track laid over the joined video (replaces the clips' audio)");
  f.Bool("reencode", "", false, "Re-encode instead of stream-copying (slower, normalises mismatched clips)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (defaults to $FFMPEG, then a PATH lookup)");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& clips) {
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string audio = cmd.LookupFlag("audio")->String();
    const bool yes = cmd.LookupFlag("yes")->Bool();
    bool reencode = cmd.LookupFlag("reencode")->Bool();
    if (out.empty()) throw Error("--output is required");
    refuseUnfitVideoOutput(out);
    for (const std::string& clip : clips) {
      try {
        base::Stat(clip);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "input clip {}", base::Quote(clip));
      }
    }
    if (!audio.empty()) statInput(audio, "--audio");
    refuseExistingOutput(out, yes);
    std::vector<std::string> inputs = clips;
    if (!audio.empty()) inputs.push_back(audio);
    refuseOverwritingInputs(out, inputs);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const Context ctx = base::RootContext();
    // ffmpeg's concat reader skips a clip it cannot open and still exits 0,
    // with the rest of the join missing: such a clip is refused first.
    for (const std::string& clip : clips) {
      try {
        highlight::ProbeMedia(ctx, ffmpeg, clip);
      } catch (const std::exception&) {
        if (ctx.Done()) throw;
        throw Wrapf(std::current_exception(), "input clip {}", base::Quote(clip));
      }
    }

    // A stream copy of clips that differ exits 0 and writes a file whose
    // later clips play wrongly (other sizes, other parameter sets): such
    // clips go straight to the re-encode.
    if (!reencode) {
      if (std::string diff = concatCopyMismatch(ctx, ffmpeg, clips, !audio.empty()); !diff.empty()) {
        output::Progressf("[vux] the clips differ ({}) — joining them with a re-encode instead of a stream copy...",
                          diff);
        reencode = true;
      }
    }

    const std::string list = writeConcatListFile(clips);
    struct Remove {
      std::string path;
      ~Remove() {
        try {
          base::Remove(path);
        } catch (const std::exception&) {
        }
      }
    } removeList{list};
    // A re-encode with an audio track is cut at the track's length.
    auto args = [&](bool re) {
      double seconds = 0;
      if (re && !audio.empty()) {
        try {
          seconds = highlight::ProbeMedia(ctx, ffmpeg, audio).Duration;
        } catch (const std::exception&) {
          seconds = 0;
        }
      }
      return buildConcatArgs(list, audio, out, re, seconds);
    };
    try {
      runToolFFmpeg(ctx, ffmpeg, args(reencode));
    } catch (const std::exception&) {
      if (reencode) throw;
      output::Progressf("[vux] stream-copy concat failed, retrying with re-encode...");
      reencode = true;
      runToolFFmpeg(ctx, ffmpeg, args(true));
    }
    output::Notify("vux — concat ready", out);
    output::Print(concatResult{audio, ffmpeg, clips, reencode ? "reencode" : "copy", out});
  };
  return c;
}

// ---------------------------------------------------------------- mix

bool isRejectedVideoExt(const std::string& path) {
  static const std::set<std::string> rejected = {".mp4", ".m4v", ".mov", ".mkv", ".webm",
                                                 ".avi", ".mts", ".m2ts", ".wmv"};
  return rejected.count(base::ToLower(fp::Ext(path))) > 0;
}

std::vector<std::string> mixOutputArgs(const std::string& ext) {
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
  p.NoVoice = false;
  vuro::writeDuckChain(g, "[0:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,", 1, p,
                       o.VoiceDurationSec, 0, vuro::DuckChainText{"out", true});
  if (!g.empty() && g.back() == ';') g.pop_back();
  return g;
}

std::vector<std::string> buildMixArgs(const mixOpts& o) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-i", base::FFmpegFile(o.VoicePath),
                                   "-stream_loop", "-1", "-i", base::FFmpegFile(o.MusicPath), "-filter_complex", buildMixFilter(o),
                                   "-map", "[out]"};
  args.insert(args.end(), o.OutputArgs.begin(), o.OutputArgs.end());
  args.push_back(base::FFmpegFile(o.OutPath));
  return args;
}

namespace {

struct mixResult {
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
VUX_JSON_RECORD(mixResult, json::Field("attackMs", &mixResult::attackMs),
                json::Field("bedLevelDb", &mixResult::bedLevelDb), json::Field("duckDepthDb", &mixResult::duckDepthDb),
                json::Field("fadeOutSec", &mixResult::fadeOutSec), json::Field("ffmpeg", &mixResult::ffmpeg),
                json::Field("format", &mixResult::format), json::Field("multiband", &mixResult::multiband),
                json::Field("music", &mixResult::music),
                json::Field("musicDurationSec", &mixResult::musicDurationSec),
                json::Field("musicGainDb", &mixResult::musicGainDb),
                json::Field("musicLooped", &mixResult::musicLooped), json::Field("musicLufs", &mixResult::musicLufs),
                json::Field("output", &mixResult::output), json::Field("pocketDepthDb", &mixResult::pocketDepthDb),
                json::Field("ratio", &mixResult::ratio), json::Field("releaseMs", &mixResult::releaseMs),
                json::Field("style", &mixResult::style), json::Field("targetLufs", &mixResult::targetLufs),
                json::Field("truePeakDb", &mixResult::truePeakDb), json::Field("voice", &mixResult::voice),
                json::Field("voiceDurationSec", &mixResult::voiceDurationSec),
                json::Field("voiceGainDb", &mixResult::voiceGainDb), json::Field("voiceLufs", &mixResult::voiceLufs),
                json::Field("voiceTruePeakDb", &mixResult::voiceTruePeakDb));

// The --voice or --music file: not a video, and there.
void checkMixInput(const std::string& path, std::string_view flag) {
  if (isRejectedVideoExt(path)) {
    throw Errorf("{} {} looks like a video file — extract the audio first, e.g. `ffmpeg -i {} -vn audio.m4a`", flag,
                 base::Quote(path), path);
  }
  statInput(path, flag);
}

}  // namespace

std::unique_ptr<cli::Command> newMediaMixCmd() {
  auto c = std::make_unique<cli::Command>("mix", "Mix a voice track over background music with automatic ducking");
  c->longHelp =
      "Mix a voice recording over background music into one finished audio file.\n\n"
      "The music is staged at a broadcast bed level under the voice and ducked by a side-chain compressor keyed "
      "from the voice, just enough to keep every word on top; on ffmpeg builds with the `acrossover` filter it "
      "is ducked deeper in the 250 Hz to 4 kHz speech band. The output is as long as the voice: shorter music is "
      "looped, and the music fades out at the end.\n\n"
      "Styles (--style):\n"
      "  podcast      voice is king: strong duck, tight moves (the default)\n"
      "  documentary  gentler riding, slower recovery\n"
      "  promo        music-forward and punchy, ducks just enough\n"
      "  ambient      barely-there bed, very slow moves\n"
      "Every number of a style can be changed with its own flag.\n\n"
      "The output lands near the style's loudness target with a peak limiter on top. The true-peak ceiling is "
      "approximate because the limiter acts on sample peaks; the presets keep at least 1 dB of margin.\n\n"
      "The output's extension picks its format: .wav, .mp3, .m4a or .flac. ffmpeg 4.4 or later is required: "
      "--ffmpeg, then $FFMPEG, then ffmpeg on the PATH.";
  c->args = cli::NoArgs();
  cli::FlagSet& f = c->Flags();
  f.String("voice", "", "", "Dialogue/voice audio file (required)");
  f.String("music", "", "", "Background-music audio file (required)");
  f.String("output", "", "", "Output audio file (required); the extension picks the format: .wav, .mp3, .m4a, .flac");
  f.String("style", "", "podcast", "Mix preset: podcast, documentary, promo, ambient");
  f.Float64("bed-level", "", 0, "Music bed level relative to the voice, dB (-40..0; default from --style)");
  f.Float64("duck-depth", "", 0, "Gain reduction on the music while the voice speaks, dB (0..30; default from --style)");
  f.Float64("pocket-depth", "", 0,
            "Extra duck on the speech band, dB; 0 disables the pocket (0..24; default from --style)");
  f.Float64("ratio", "", 0, "Duck compressor ratio (1..20; default from --style)");
  f.Float64("attack", "", 0, "Duck attack, ms (0.01..2000; default from --style)");
  f.Float64("release", "", 0, "Duck release, ms (0.01..9000; default from --style)");
  f.Float64("target-lufs", "", 0, "Output integrated loudness, LUFS (-36..-8; default from --style)");
  f.Float64("true-peak", "", 0, "Output peak ceiling, dBTP (-9..0; default from --style)");
  f.Float64("fade-out", "", 0, "Music fade-out length at the end, s; 0 disables (0..30; default from --style)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (defaults to $FFMPEG, then a PATH lookup)");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("voice");
  c->MarkFlagRequired("music");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    const std::string voice = cmd.LookupFlag("voice")->String();
    const std::string music = cmd.LookupFlag("music")->String();
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string style = cmd.LookupFlag("style")->String();
    if (out.empty()) throw Error("--output is required");
    auto given = [&](const char* name) -> std::optional<double> {
      if (!cmd.Changed(name)) return std::nullopt;
      return cmd.LookupFlag(name)->Float64();
    };
    audiomix::Overrides o;
    o.BedLevelDb = given("bed-level");
    o.DuckDepthDb = given("duck-depth");
    o.PocketDepthDb = given("pocket-depth");
    o.Ratio = given("ratio");
    o.AttackMs = given("attack");
    o.ReleaseMs = given("release");
    o.TargetLufs = given("target-lufs");
    o.TruePeakDb = given("true-peak");
    o.FadeOutSec = given("fade-out");
    const audiomix::Params p = audiomix::Resolve(style, o);
    audiomix::Validate(p);
    checkMixInput(voice, "--voice");
    checkMixInput(music, "--music");
    const std::string ext = fp::Ext(out);
    std::vector<std::string> outputArgs = mixOutputArgs(ext);
    refuseExistingOutput(out, cmd.LookupFlag("yes")->Bool());
    refuseOverwritingInputs(out, {voice, music});
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    if (!ffmpegcap::HasFilter(ffmpeg, "sidechaincompress")) {
      throw Error(
          "this ffmpeg build lacks the `sidechaincompress` filter — install a full build with `apt install ffmpeg` "
          "(Debian/Ubuntu) or your distro equivalent");
    }
    bool multiband = false;
    if (p.PocketDepthDb > 0) {
      multiband = ffmpegcap::HasFilter(ffmpeg, "acrossover");
      if (!multiband) {
        output::Progressf(
            "[vux] this ffmpeg build lacks `acrossover` — using a full-band duck with a static EQ pocket instead.");
      }
    }
    const Context ctx = base::RootContext();
    output::Progressf("[vux] measuring voice loudness (pass 1/3)...");
    const highlight::Loudness lv = highlight::ProbeLoudness(ctx, ffmpeg, voice);
    output::Progressf("[vux] measuring music loudness (pass 2/3)...");
    const highlight::Loudness lm = highlight::ProbeLoudness(ctx, ffmpeg, music);

    mixOpts m;
    m.VoicePath = voice;
    m.MusicPath = music;
    m.OutPath = out;
    m.Duck = audiomix::DuckParamsFor(multiband, p, lv.InputI, lm.InputI);
    m.VoiceDurationSec = lv.DurationSec;
    m.OutputArgs = std::move(outputArgs);
    output::Progressf("[vux] mixing (pass 3/3)...");
    runToolFFmpeg(ctx, ffmpeg, buildMixArgs(m));
    output::Notify("vux — mix ready", out);

    mixResult r;
    r.voice = voice;
    r.music = music;
    r.output = out;
    r.format = base::ToLower(ext.substr(1));
    r.style = style;
    r.voiceLufs = round2(lv.InputI);
    r.voiceTruePeakDb = round2(lv.InputTP);
    r.voiceDurationSec = round2(lv.DurationSec);
    r.musicLufs = round2(lm.InputI);
    r.musicDurationSec = round2(lm.DurationSec);
    r.musicLooped = lv.DurationSec > lm.DurationSec;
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
    output::Print(r);
  };
  return c;
}

}  // namespace vux::cmd

// ---------------------------------------------------------------- visualize

namespace vux::cmd {

namespace {

constexpr const char* kVizBackground = "0x020617";
const char* const kVizStyles[] = {"showwaves", "showfreqs", "showcqt", "showspectrum"};

// White Arial captions in a translucent black box, bottom centre, lifted
// above the waveform strip on the 384 x 288 script canvas.
std::string vizSubtitleStyle() {
  return fmt::format(
      "Style: Default,Arial,{},&H00FFFFFF,&H00FFFFFF,&H00000000,&H99000000,0,0,0,0,100,100,0,0,4,0,0,2,10,10,{},-1",
      12, 78);
}

// An odd side raised by one.
int64_t evenUp(int64_t v) { return v % 2 != 0 ? v + 1 : v; }

}  // namespace

std::string visualizationFilter(const std::string& style, const std::string& size) {
  if (style == "showfreqs") return fmt::format("showfreqs=s={}:mode=bar:colors=teal@0.9:rate=30", size);
  if (style == "showcqt") return fmt::format("showcqt=s={}:fps=30", size);
  if (style == "showspectrum") return fmt::format("showspectrum=s={}:slide=scroll:mode=combined:color=intensity", size);
  return fmt::format("showwaves=s={}:mode=cline:colors=teal@0.9:rate=30", size);
}

std::string subtitleChain(const std::string& in, const std::string& out, const std::string& assPath) {
  return in + "ass=filename=" + vuro::FilterPath(assPath) + out;
}

bool isAllowedSubtitleFormat(const std::string& path) {
  const std::string ext = base::ToLower(fp::Ext(path));
  return ext == ".srt" || ext == ".vtt";
}

std::pair<std::string, std::function<void()>> convertSubtitlesToASS(const std::string& path) {
  std::string text;
  try {
    text = base::ReadFile(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "--subtitles");
  }
  vuro::Transcript transcript;
  try {
    transcript = vuro::ParseSRT(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "--subtitles {}", base::Quote(path));
  }
  base::TempFile f("", "vux-viz-subs-*.ass");
  f.Write(highlight::BuildSubtitleASSScript(transcript, vizSubtitleStyle()));
  f.Close();
  // The script's path reaches the filter quoted and escaped (FilterPath),
  // whatever it holds.
  std::string kept = f.Release();
  return {kept, [kept] {
            try {
              base::Remove(kept);
            } catch (const std::exception&) {
            }
          }};
}

std::vector<std::string> buildVisualizeArgs(const std::string& audio, const std::string& cover,
                                            const std::string& ass, const std::string& output,
                                            const std::string& style, int64_t W, int64_t H) {
  int64_t S = std::max<int64_t>(1, H / 4);
  // showcqt refuses a picture of an odd height ("invalid dimension").
  if (style == "showcqt") S = std::max<int64_t>(2, S - S % 2);
  const std::string wave = visualizationFilter(style, fmt::format("{}x{}", W, S));
  const std::string last = ass.empty() ? "[v]" : "[vm]";
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats"};
  // The background never ends: the overlay ends with the waveform, that is
  // with the audio (-shortest alone lets the picture run on for up to about
  // two seconds).
  std::string graph;
  if (!cover.empty()) {
    const std::vector<std::string> demuxer = base::FFmpegStillInput(cover);
    args.insert(args.end(), demuxer.begin(), demuxer.end());
    args.insert(args.end(), {"-loop", "1", "-i", base::FFmpegFile(cover), "-i", base::FFmpegFile(audio)});
    graph = fmt::format(
        "[0:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color={},setsar=1,"
        "fps=30[bg];[1:a]{}[wave];[bg][wave]overlay=0:H-h:format=auto:shortest=1{}",
        evenUp(W * 9 / 10), evenUp(H * 9 / 10), W, H, kVizBackground, wave, last);
  } else {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r=30", kVizBackground, W, H), "-i", base::FFmpegFile(audio)});
    graph = fmt::format("[1:a]{}[wave];[0:v][wave]overlay=0:H-h:format=auto:shortest=1{}", wave, last);
  }
  if (!ass.empty()) graph += ";" + subtitleChain("[vm]", "[v]", ass);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                           "-shortest"});
  const std::vector<std::string> out = base::FFmpegVideoOutput(output);
  args.insert(args.end(), out.begin(), out.end());
  return args;
}

namespace {

struct visualizeResult {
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
VUX_JSON_RECORD(visualizeResult, json::Field("aspect", &visualizeResult::aspect),
                json::Field("cover", &visualizeResult::cover), json::Field("ffmpeg", &visualizeResult::ffmpeg),
                json::Field("height", &visualizeResult::height), json::Field("input", &visualizeResult::input),
                json::Field("output", &visualizeResult::output), json::Field("style", &visualizeResult::style),
                json::Field("subtitles", &visualizeResult::subtitles), json::Field("width", &visualizeResult::width));

}  // namespace

std::unique_ptr<cli::Command> newMediaVisualizeCmd() {
  auto c = std::make_unique<cli::Command>(
      "visualize <audio>", "Render an MP4 from a local audio file with a classic music-player waveform overlay");
  c->longHelp =
      "Render an MP4 from a local audio file with an animated visualisation.\n\n"
      "Any audio that ffmpeg reads (WAV, MP3, M4A, FLAC, OGG and others) becomes an MP4 with the audio embedded "
      "and an animated visualisation running as a strip along the bottom of the frame. Without --cover the "
      "background is the solid dark colour of the podcast page's studio; a --cover image (PNG, JPEG or WebP) is "
      "letterboxed into the canvas, never cropped or distorted.\n\n"
      "--subtitles burns timestamp-synced captions (.srt or .vtt, for example the transcript exported from the "
      "Murmurdeck), styled for legibility on the dark canvas and placed just above the waveform.\n\n"
      "Aspect shortcuts: 16:9 (1280x720, the default), 1:1 (1080x1080) for square social feeds and 9:16 "
      "(1080x1920) for vertical short-video feeds. --width and --height together override the preset; one of "
      "them alone follows the preset's proportions.\n\n"
      "Styles: showwaves (an oscilloscope-style scrolling line, the default), showfreqs, showcqt, showspectrum.\n\n"
      "A local ffmpeg is required: --ffmpeg, then $FFMPEG, then ffmpeg on the PATH.";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Output MP4 file path (required)");
  f.String("cover", "", "", "Optional cover image (PNG, JPEG or WebP), letterboxed into the canvas, never distorted");
  f.String("subtitles", "", "",
           "Optional transcript to burn in as captions (.srt or .vtt), placed above the waveform strip");
  f.String("style", "", "showwaves", "Visualization style: showwaves, showfreqs, showcqt, showspectrum");
  f.String("aspect", "", "16:9",
           "Aspect-ratio preset: 16:9 (1280x720), 1:1 (1080x1080), or 9:16 (1080x1920). Overridden by explicit "
           "--width and --height.");
  f.Int("width", "", 0, "Output width in pixels (with --height overrides --aspect; alone, the height follows it)");
  f.Int("height", "", 0, "Output height in pixels (with --width overrides --aspect; alone, the width follows it)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (defaults to $FFMPEG, then a PATH lookup)");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string& audio = args[0];
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string cover = cmd.LookupFlag("cover")->String();
    const std::string subtitles = cmd.LookupFlag("subtitles")->String();
    const std::string style = cmd.LookupFlag("style")->String();
    const std::string aspect = cmd.LookupFlag("aspect")->String();
    if (out.empty()) throw Error("--output is required");
    refuseUnfitVideoOutput(out);
    if (std::find(std::begin(kVizStyles), std::end(kVizStyles), style) == std::end(kVizStyles)) {
      throw Errorf("--style {} is not supported (choose one of: showwaves, showfreqs, showcqt, showspectrum)",
                   base::Quote(style));
    }
    auto [W, H] = resolveDimensions(aspect, cmd.LookupFlag("width")->Int(), cmd.LookupFlag("height")->Int(),
                                    cmd.Changed("width"), cmd.Changed("height"));
    if (!cover.empty()) {
      statInput(cover, "--cover");
      std::string format;
      try {
        format = sniffInputFormat(cover);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "--cover");
      }
      if (format == "heif") {
        throw Error(
            "--cover: HEIF/HEIC input is not supported — convert to PNG or JPEG first with `vux media convert`");
      }
    }
    if (!subtitles.empty()) {
      statInput(subtitles, "--subtitles");
      if (!isAllowedSubtitleFormat(subtitles)) {
        throw Errorf(
            "--subtitles {}: only .srt and .vtt are supported (the Murmurdeck's .json transcript is not a subtitle "
            "format — download the .srt or .vtt instead)",
            base::Quote(subtitles));
      }
    }
    try {
      base::Stat(audio);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "input audio");
    }
    refuseExistingOutput(out, cmd.LookupFlag("yes")->Bool());
    std::vector<std::string> inputs = {audio};
    if (!cover.empty()) inputs.push_back(cover);
    if (!subtitles.empty()) inputs.push_back(subtitles);
    refuseOverwritingInputs(out, inputs);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());

    std::string ass;
    std::function<void()> removeASS = [] {};
    if (!subtitles.empty()) std::tie(ass, removeASS) = convertSubtitlesToASS(subtitles);
    struct Cleanup {
      std::function<void()>& f;
      ~Cleanup() { f(); }
    } cleanup{removeASS};
    runToolFFmpeg(base::RootContext(), ffmpeg,
                  buildVisualizeArgs(audio, cover, ass, out, style, W, H));
    output::Notify("vux — visualization ready", out);
    output::Print(visualizeResult{cmd.Changed("aspect") ? aspect : "", cover, ffmpeg, H, audio, out, style,
                                  subtitles, W});
  };
  return c;
}

}  // namespace vux::cmd
