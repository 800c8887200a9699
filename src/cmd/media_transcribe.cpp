// vux media transcribe: a timestamped transcript of the speech in a video or
// audio file, written as transcript JSON, SRT or WebVTT. The transcription
// itself (cache, audio extraction, Gemini) belongs to the highlight pipeline.
#include <mutex>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "highlight/highlight.h"
#include "highlight/transcribe/transcribe.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Turns the speech of one media file into a transcript on disk and a JSON record on the output.
// The run settles the format and the output path, refuses to overwrite the input, probes the file
// and checks its length, and only then asks the highlight pipeline for the transcript, so local
// failures come before the slow Gemini work. The resolved transcript is rendered in the chosen
// format, written, announced and at last summed up in this record, which therefore describes a
// file that already exists.
struct transcribeResult {
  bool cached = false;
  double durationSec = 0;
  std::string format;
  std::string input;
  std::string language;
  std::string output;
  int64_t segments = 0;
};
// The quoted names are the keys a script reads from the printed record. They are separate from the
// member names, so changing one breaks readers even though the code still compiles.
VUX_JSON_RECORD(transcribeResult, json::Field("cached", &transcribeResult::cached),
                json::Field("durationSec", &transcribeResult::durationSec),
                json::Field("format", &transcribeResult::format), json::Field("input", &transcribeResult::input),
                json::Field("language", &transcribeResult::language),
                json::Field("output", &transcribeResult::output),
                json::Field("segments", &transcribeResult::segments));

}  // namespace

// The progress printer of the media commands: one line on standard error per
// message, whole lines even when chunk workers report at once.
highlight::Progressf stderrProgress() {
  // The mutex is a function-local static, so every printer handed out shares the same lock and the
  // lambda needs no capture. A mutex made per call would let two printers write at the same
  // moment.
  static std::mutex mu;
  return [](const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    output::WriteProgressLine(line);
  };
}

// The flag wins over the --output extension, and json is the last resort. With no flag, "talk.SRT"
// gives "srt", while "talk.txt" gives "txt" and is refused just as a typed --format txt would be.
// A typed format is not compared with the extension.
std::string resolveTranscriptFormat(const std::string& formatFlag, const std::string& outputFlag) {
  std::string format = base::ToLower(base::TrimSpace(formatFlag));
  if (format.empty() && !outputFlag.empty()) {
    std::string ext = base::filepath::Ext(outputFlag);
    // The extension carries its leading dot, which substr(1) drops. If only the dot is there, the
    // format stays empty and becomes json below.
    if (!ext.empty()) format = base::ToLower(ext.substr(1));
  }
  if (format.empty()) format = "json";
  if (format != "json" && format != "srt" && format != "vtt") {
    throw Errorf("--format {} is not supported (use json, srt, or vtt)", base::Quote(format));
  }
  return format;
}

std::string transcribeLengthWarning(double durationS) {
  const double hours = durationS / 3600;
  if (hours > 8) {
    throw Errorf(
        "input is {:.1f} hours long — beyond Gemini's audio context (~{}h). Split it first, e.g. with `vux media "
        "edit render` cut ranges",
        hours, 8);
  }
  if (hours > 2) {
    return fmt::format("[vux] warning: {:.1f} hours of audio — transcription may be slow and less accurate toward the "
                       "end",
                       hours);
  }
  return "";
}

// Packs the caller's choices into the pipeline's options, adding the shared Gemini source and the
// locked progress printer. The probe must belong to the same input, since both are handed on
// together.
highlight::ResolvedTranscript resolveTranscript(const Context& ctx, const std::string& ffmpeg,
                                                const std::string& input, const std::string& language, bool force,
                                                const std::string& model, const vuro::MediaProbe& probe) {
  highlight::TranscribeOpts opts;
  opts.FFmpeg = ffmpeg;
  opts.Input = input;
  opts.Language = language;
  opts.Model = model;
  opts.Gemini = sharedGeminiSource();
  opts.Probe = probe;
  opts.Force = force;
  opts.Progress = stderrProgress();
  return highlight::ResolveTranscript(ctx, opts);
}

std::unique_ptr<cli::Command> newMediaTranscribeCmd() {
  auto c = std::make_unique<cli::Command>("transcribe <video-or-audio>",
                                          "Transcribe speech to timestamped text with Gemini (json, srt, or vtt)");
  c->longHelp =
      "Transcribe the speech in a video or audio file.\n\n"
      "The audio track is extracted with ffmpeg and sent to Gemini, and a timestamped transcript comes back, "
      "segmented at natural sentence and speaker boundaries. Long recordings are transcribed in chunks cut at "
      "silences, and the transcript is cached (~/.vux/transcripts), so a second run on the same file is "
      "instant.\n\n"
      "Formats: json is the canonical format and feeds `vux media edit generate`; srt and vtt are subtitle "
      "files that can be burned in with `vux media visualize --subtitles`. The format defaults from the "
      "--output extension, else json; the output defaults to <input>.transcript.<format>.\n\n"
      "Requires a Gemini key (set it with `vux keys set gemini <key>`, or the account's stored key) and a local "
      "ffmpeg (--ffmpeg, then $FFMPEG, then the PATH).";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "o", "", "Output path (default: <input>.transcript.<format>)");
  f.String("format", "", "", "Output format: json, srt, or vtt (default: from --output extension, else json)");
  f.String("model", "", "", "Gemini model (default: gemini-3-flash-preview)");
  f.String("language", "", "", "Spoken-language hint (e.g. 'en', 'German'); default auto-detect");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (overrides $FFMPEG and PATH)");
  f.Bool("force", "", false, "Re-transcribe even when a cached transcript exists (~/.vux/transcripts)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    Context ctx = base::RootContext();
    const std::string& input = args[0];
    // The result is dropped; the call is made for its exception, so that a missing input is
    // reported before ffmpeg is looked for.
    base::Stat(input);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const std::string format =
        resolveTranscriptFormat(cmd.LookupFlag("format")->String(), cmd.LookupFlag("output")->String());
    std::string out = cmd.LookupFlag("output")->String();
    if (out.empty()) {
      // Only the last extension is replaced and the folder is kept: "a/talk.mp4" becomes
      // "a/talk.transcript.json". An input without an extension keeps its whole name.
      const std::string ext = base::filepath::Ext(input);
      out = input.substr(0, input.size() - ext.size()) + ".transcript." + format;
    }
    // This has to follow the default above, so that a derived path is checked as well as a typed
    // one.
    refuseOverwritingInputs(out, {input});
    const vuro::MediaProbe probe = highlight::ProbeMedia(ctx, ffmpeg, input);
    if (!probe.HasAudio) throw Errorf("{} has no audio stream — nothing to transcribe", base::Quote(input));
    // Past the upper limit this call throws, which ends the run before any audio is sent.
    const std::string warning = transcribeLengthWarning(probe.Duration);
    if (!warning.empty()) output::WriteProgressLine(warning);
    std::string model = cmd.LookupFlag("model")->String();
    if (model.empty()) model = "gemini-3-flash-preview";
    highlight::ResolvedTranscript r = resolveTranscript(ctx, ffmpeg, input, cmd.LookupFlag("language")->String(),
                                                        cmd.LookupFlag("force")->Bool(), model, probe);
    std::string data;
    if (format == "srt") {
      data = r.Transcript.ToSRT();
    } else if (format == "vtt") {
      data = r.Transcript.ToVTT();
    } else {
      // resolveTranscriptFormat lets through just three names, so this branch can only mean json.
      // A new format needs a branch here as well as a place in that check.
      data = r.Transcript.ToJSON();
    }
    // The mode is octal: the owner may write, others may read. Writing comes before the
    // notification, so a failed write is never announced as ready.
    base::WriteFile(out, data, 0644);
    output::Notify("vux media transcribe", "Transcript ready: " + out);
    transcribeResult res;
    res.cached = r.Cached;
    // A transcript without a positive duration falls back to the probe's: 0 from the transcript
    // and 90.5 from the probe reports 90.5.
    res.durationSec = r.DurationS > 0 ? r.DurationS : probe.Duration;
    res.format = format;
    res.input = input;
    res.language = r.Transcript.Language;
    res.output = out;
    res.segments = static_cast<int64_t>(r.Transcript.Segments.size());
    output::Print(res);
  };
  return c;
}

}  // namespace vux::cmd
