// vux media concat, mix and visualize: the flags of the local ffmpeg tools,
// checked and handed to their runs in mediatools.
#include "cmd/media_tools.h"

#include <optional>
#include <tuple>

#include "audiomix/audiomix.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/media.h"
#include "cmd/media_images.h"
#include "mediatools/mediatools.h"
#include "output/output.h"

namespace vux::cmd {

// ---------------------------------------------------------------- concat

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
  // One clip leaves nothing to join, so the argument count is checked before the run function is
  // entered.
  c->args = cli::MinimumNArgs(2);
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Output MP4 path (required)");
  f.String("audio", "", "", "Audio track laid over the joined video (replaces the clips' audio)");
  f.Bool("reencode", "", false, "Re-encode instead of stream-copying (slower, normalises mismatched clips)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (defaults to $FFMPEG, then a PATH lookup)");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("output");
  // Works through the checks from cheap to costly: the output name, then the inputs, then the
  // clash between them, and only then the search for ffmpeg. A mistyped path is thus reported even
  // on a machine without ffmpeg.
  c->run = [](cli::Command& cmd, const std::vector<std::string>& clips) {
    mediatools::ConcatJob job;
    job.Clips = clips;
    job.Output = cmd.LookupFlag("output")->String();
    job.Audio = cmd.LookupFlag("audio")->String();
    // Passes on a request, not a decision: when it is false, the help allows concatClips to
    // re-encode anyway if the clips do not match or the stream copy fails.
    job.Reencode = cmd.LookupFlag("reencode")->Bool();
    // Marking the flag as required only makes sure it is present; --output "" still gets this far
    // and is stopped here.
    if (job.Output.empty()) throw Error("--output is required");
    refuseUnfitVideoOutput(job.Output);
    mediatools::statConcatClips(clips);
    if (!job.Audio.empty()) mediatools::statFlagFile(job.Audio, "--audio");
    // Comes after the input checks, so a missing clip is reported before the user is told to add
    // --yes.
    refuseExistingOutput(job.Output, cmd.LookupFlag("yes")->Bool());
    // The audio track is read as well, so it joins the clips in the list of files that must not be
    // overwritten. It is added only when given, which keeps an empty path out of the comparison.
    std::vector<std::string> inputs = clips;
    if (!job.Audio.empty()) inputs.push_back(job.Audio);
    refuseOverwritingInputs(job.Output, inputs);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    mediatools::ConcatResult r = mediatools::concatClips(base::RootContext(), ffmpeg, job);
    output::Notify("vux — concat ready", job.Output);
    output::Print(r);
  };
  return c;
}

// ---------------------------------------------------------------- mix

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
  // The zeros registered for this and the following numeric flags are not the real defaults. They
  // are used only if the user passes the flag; otherwise the style supplies the number. Reading
  // these flags without asking Changed first would set every one of them to 0.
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
    mediatools::MixJob job;
    job.Voice = cmd.LookupFlag("voice")->String();
    job.Music = cmd.LookupFlag("music")->String();
    job.Output = cmd.LookupFlag("output")->String();
    job.Style = cmd.LookupFlag("style")->String();
    if (job.Output.empty()) throw Error("--output is required");
    // Keeps "not given" apart from zero. With --pocket-depth 0 the result holds 0, which switches
    // the pocket off; without the flag it is nullopt and the style's own depth stays.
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
    // Combines the style with the overrides into one full set of parameters.
    job.Params = audiomix::Resolve(job.Style, o);
    // Runs on the combined parameters, so it must follow Resolve: before that, a value left to the
    // style is not yet filled in.
    audiomix::Validate(job.Params);
    // Both inputs go through the same check, and the flag name is passed along so that a message
    // can say which of the two is meant.
    mediatools::checkMixInput(job.Voice, "--voice");
    mediatools::checkMixInput(job.Music, "--music");
    // The extension alone decides the output arguments: mix.flac hands ".flac" to mixOutputArgs.
    // The check for video outputs used by the other two tools is left out on purpose, as it would
    // refuse .wav, .mp3, .m4a and .flac.
    job.OutputArgs = mediatools::mixOutputArgs(base::filepath::Ext(job.Output));
    refuseExistingOutput(job.Output, cmd.LookupFlag("yes")->Bool());
    // Neither the voice nor the music may be the output, even with --yes, because ffmpeg would be
    // writing to a file it still has to read.
    refuseOverwritingInputs(job.Output, {job.Voice, job.Music});
    // Looked up last, after the flags and files have passed their checks.
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    mediatools::MixResult r = mediatools::mixVoiceOverMusic(base::RootContext(), ffmpeg, job);
    output::Notify("vux — mix ready", job.Output);
    output::Print(r);
  };
  return c;
}

// ---------------------------------------------------------------- visualize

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
    mediatools::VisualizeJob job;
    job.Audio = args[0];
    job.Output = cmd.LookupFlag("output")->String();
    job.Cover = cmd.LookupFlag("cover")->String();
    job.Subtitles = cmd.LookupFlag("subtitles")->String();
    job.Style = cmd.LookupFlag("style")->String();
    const std::string aspect = cmd.LookupFlag("aspect")->String();
    // The job records the aspect only when the user passed it, while the local variable keeps the
    // default "16:9" for working out the size. Code that receives the job can so tell a chosen
    // aspect from the preset.
    job.Aspect = cmd.Changed("aspect") ? aspect : "";
    if (job.Output.empty()) throw Error("--output is required");
    // Catches names such as talk.mp3, easily typed by mistake when the input is audio, and a
    // missing target folder, before any file is read.
    refuseUnfitVideoOutput(job.Output);
    if (!mediatools::isVisualizationStyle(job.Style)) {
      throw Errorf("--style {} is not supported (choose one of: showwaves, showfreqs, showcqt, showspectrum)",
                   base::Quote(job.Style));
    }
    // Whether each size flag was passed travels along with its value, because 0 is also the
    // registered default and would not show that the user typed it. By the help text, --width 640
    // alone with 16:9 follows the preset's proportions, which gives a height of 360.
    std::tie(job.Width, job.Height) = resolveDimensions(aspect, cmd.LookupFlag("width")->Int(),
                                                        cmd.LookupFlag("height")->Int(), cmd.Changed("width"),
                                                        cmd.Changed("height"));
    if (!job.Cover.empty()) {
      mediatools::statFlagFile(job.Cover, "--cover");
      std::string format;
      try {
        // Asks for the format of the file and does not go by its extension. The name is checked
        // first, so a missing cover is reported as a file problem and not as an unknown format.
        format = sniffInputFormat(job.Cover);
      } catch (const std::exception&) {
        // Adds the flag name, since an error about an image format would otherwise not say which
        // input it concerns.
        throw Wrap(std::current_exception(), "--cover");
      }
      // Refused here with a hint at the converter, before ffmpeg is looked up or started.
      if (format == "heif") {
        throw Error(
            "--cover: HEIF/HEIC input is not supported — convert to PNG or JPEG first with `vux media convert`");
      }
    }
    if (!job.Subtitles.empty()) mediatools::checkSubtitlesFile(job.Subtitles);
    mediatools::statFlagFile(job.Audio, "input audio");
    refuseExistingOutput(job.Output, cmd.LookupFlag("yes")->Bool());
    // Lists every file the render reads. Cover and subtitles are optional and are added only when
    // set, so that no empty path is compared with the output.
    std::vector<std::string> inputs = {job.Audio};
    if (!job.Cover.empty()) inputs.push_back(job.Cover);
    if (!job.Subtitles.empty()) inputs.push_back(job.Subtitles);
    // Runs after each input has passed its own check. The comparison skips inputs it cannot
    // examine, so it does not replace those checks.
    refuseOverwritingInputs(job.Output, inputs);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    // Blocks until the render has ended. The notification and the printed result follow only on a
    // normal return; an exception skips both.
    mediatools::VisualizeResult r = mediatools::visualizeAudio(base::RootContext(), ffmpeg, job);
    output::Notify("vux — visualization ready", job.Output);
    output::Print(r);
  };
  return c;
}

}  // namespace vux::cmd
