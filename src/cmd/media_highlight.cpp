// vux media highlight: one long video into a short highlight reel in one
// run. The video is transcribed (or its cached transcript reused), Gemini is
// asked once for a highlight edit over the numbered transcript, the
// transcript, the edit script and the model's raw operations are written
// beside the output, and the edit is rendered with ffmpeg.
#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_upload.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/highlight.h"
#include "output/output.h"
#include "vuro/script.h"

namespace vux::cmd {

namespace {

// Builds one command whose run callback works in a fixed order: checks on paths and settings, the
// media probe, the transcript, the model's edit, the side files, the render, then the optional
// upload and project export. The edit document g.Doc links the steps: it is made from the
// transcript, gains the music bed, is printed to the script file and is then rendered. The plan
// that comes back from the render supplies the reported figures and the exported project. An
// uncaught error ends the run but leaves the files already written in place. The struct collects
// the answer printed at the end.
struct highlightResult {
  std::string album;
  double durationSec = 0;
  std::string input;
  std::string model;
  std::string opsJson;
  std::string output;
  json::Value project;
  std::vector<std::string> repairs;
  int64_t segments = 0;
  std::string transcript;
  bool transcriptCached = false;
  std::string transition;
  std::string vuro;
  std::vector<std::string> warnings;
};
// Readers of the JSON must treat the four kOmitEmpty keys as optional: album and project depend on
// flags, repairs and warnings on what the run met. The other fields are assigned in any run that
// reaches the final print.
VUX_JSON_RECORD(highlightResult, json::Field("album", &highlightResult::album, json::kOmitEmpty),
                json::Field("durationSec", &highlightResult::durationSec),
                json::Field("input", &highlightResult::input), json::Field("model", &highlightResult::model),
                json::Field("opsJson", &highlightResult::opsJson), json::Field("output", &highlightResult::output),
                json::Field("project", &highlightResult::project, json::kOmitEmpty),
                json::Field("repairs", &highlightResult::repairs, json::kOmitEmpty),
                json::Field("segments", &highlightResult::segments),
                json::Field("transcript", &highlightResult::transcript),
                json::Field("transcriptCached", &highlightResult::transcriptCached),
                json::Field("transition", &highlightResult::transition), json::Field("vuro", &highlightResult::vuro),
                json::Field("warnings", &highlightResult::warnings, json::kOmitEmpty));

// Relies on Stat throwing for a path it cannot read and drops the result, so files and directories
// are not told apart. With an empty flag the error passes unchanged, which suits the positional
// input; otherwise it is wrapped with the flag's name so the user sees which path was wrong.
void mustExist(const std::string& path, std::string_view flag) {
  try {
    base::Stat(path);
  } catch (const std::exception&) {
    if (flag.empty()) throw;
    throw Wrap(std::current_exception(), flag);
  }
}

}  // namespace

// The callback captures nothing and fetches its values through LookupFlag by name, so renaming a
// flag here means renaming it in the callback too.
std::unique_ptr<cli::Command> newMediaHighlightCmd() {
  auto c = std::make_unique<cli::Command>("highlight <video>",
                                          "One-shot AI highlight reel: transcribe \u2192 generate edit \u2192 render");
  c->longHelp =
      "Turn one long video into a short highlight reel in one run.\n\n"
      "The video is transcribed with Gemini, Gemini is asked for a highlight edit as a .vuro script (cuts chosen "
      "by transcript segment, titles, a transition, a grade and fades), and the result is rendered with ffmpeg. "
      "This is the same as running `vux media transcribe`, `vux media edit generate` and `vux media edit render` "
      "in sequence.\n\n"
      "The intermediate files <out>.transcript.json, <out>.vuro and <out>.ops.json (the raw model answer) are "
      "always written next to the output, so the edit can be inspected, tuned and rendered again with `vux media "
      "edit render`.\n\n"
      "Transcripts are cached under ~/.vux/transcripts, so a second run on the same file skips the paid "
      "transcription. --music lays an audio file under the edit with the same ducking as `vux media mix`.\n\n"
      "Requires a Gemini API key and a local ffmpeg (--ffmpeg, then $FFMPEG, then the PATH).";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "o", "", "Output video path (.mp4)");
  f.String("brief", "", "", "Editorial brief (default: \"an engaging highlight reel\")");
  f.Float64("target-duration", "", 120, "Target output length in seconds");
  f.Int("max-segments", "", 12, "Maximum number of kept ranges");
  f.String("model", "", "",
           "Gemini model for transcription + edit generation (default: gemini-3-flash-preview)");
  f.String("language", "", "", "Spoken-language hint for transcription");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (overrides $FFMPEG and PATH)");
  f.String("font", "", "", "Font file for title texts (default: a system font)");
  f.String("music", "", "", "Audio file to layer under the edit as a ducked music bed");
  // Read only when --music is given; without music the style has no effect.
  f.String("music-style", "", "podcast", "Music bed style: podcast, documentary, promo, or ambient");
  f.Bool("force-transcribe", "", false, "Re-transcribe even when a cached transcript exists (~/.vux/transcripts)");
  f.String("export-project", "", "",
           "Also export the edit as a web video-editor project with this name (needs "
           "--upload-album/--new-upload-album)");
  f.String("upload-album", "", "", "Upload the result into this album (ID or name)");
  f.String("new-upload-album", "", "", "Create/reuse an album with this name and upload the result into it");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    Context ctx = base::RootContext();
    const std::string& input = args[0];
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string brief = cmd.LookupFlag("brief")->String();

    // Path checks come before the probe and the Gemini calls, so a bad argument costs neither time
    // nor money.
    refuseUnfitVideoOutput(out);
    // The absolute form is what the edit works with, so the saved script does not depend on the
    // current directory. The spelling the user typed stays in input for messages and the result.
    const std::string video = base::filepath::Abs(input);
    mustExist(video, "");
    std::string music = cmd.LookupFlag("music")->String();
    if (!music.empty()) {
      music = base::filepath::Abs(music);
      mustExist(music, "--music");
    }
    // The edit script names both by these paths.
    refuseUnscriptablePath(video, "input");
    if (!music.empty()) refuseUnscriptablePath(music, "--music");
    // The intermediate files beside the output, and the output itself, are
    // never one of the inputs.
    const std::string base = withoutExtension(out);
    // With -o reel.mp4 the side files are reel.transcript.json, reel.vuro and reel.ops.json. A
    // second run with the same output replaces them.
    const std::string transcriptPath = base + ".transcript.json";
    const std::string scriptPath = base + ".vuro";
    const std::string opsPath = base + ".ops.json";
    std::vector<std::string> inputs = {input};
    if (!music.empty()) inputs.push_back(cmd.LookupFlag("music")->String());
    // Has to run before the first write: with talk.mp4 as both input and output, the render would
    // replace its own source.
    for (const std::string& written : {out, transcriptPath, scriptPath, opsPath})
      refuseOverwritingInputs(written, inputs);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const std::string model = checkTextModel(cmd.LookupFlag("model")->String());
    std::shared_ptr<geminiaccess::Source> gemini = sharedGeminiSource();
    // The returned access is not used here. Asking now lets a source that cannot supply one stop
    // the run before the probe and the transcription.
    gemini->Get(ctx);

    const vuro::MediaProbe probe = highlight::ProbeMedia(ctx, ffmpeg, video);
    // A width below 1 is read as having no picture, as for a plain audio file.
    if (probe.W < 1) throw Errorf("{} has no video stream", base::Quote(input));
    if (!probe.HasAudio) {
      throw Errorf("{} has no audio stream \u2014 highlight selection needs a transcript", base::Quote(input));
    }
    // Besides the transcript this returns Cached, which later tells the user whether the paid
    // transcription was skipped.
    highlight::ResolvedTranscript tr =
        resolveTranscript(ctx, ffmpeg, video, cmd.LookupFlag("language")->String(),
                          cmd.LookupFlag("force-transcribe")->Bool(), model, probe);

    // Returns three things used separately below: Doc is the edit to render, Answer the raw
    // operations for the .ops.json file, Repairs the notes on adjustments. An empty brief is
    // passed on as it is.
    GeneratedEdit g =
        generateEditDoc(ctx, gemini.get(), model, tr.Transcript, video,
                        cmd.LookupFlag("max-segments")->Int(),
                        cmd.LookupFlag("target-duration")->Float64(), brief);
    // Shown now as well as in the final result, so the notes are seen even if the render fails.
    for (const std::string& note : g.Repairs) output::Progressf("[vux] repair: {}", note);
    // Must come before PrintDoc below, so that the saved script holds the music bed too and
    // rendering it again gives the same sound.
    if (!music.empty()) appendMusicBed(g.Doc, music, cmd.LookupFlag("music-style")->String());

    // The intermediate files, each replaced whole or not at all.
    std::string transcriptJSON;
    try {
      transcriptJSON = tr.Transcript.ToJSON();
    } catch (const std::exception&) {
      // A transcript that cannot be encoded is not written.
    }
    // An empty string means the encoding above failed, and the file is skipped. A failed write is
    // not caught here and ends the run.
    if (!transcriptJSON.empty()) base::WriteFileAtomic(transcriptPath, transcriptJSON, 0644);
    // Written ahead of the render because the render's error message sends the user to this file.
    // The brief goes into a "#" line above the script.
    base::WriteFileAtomic(scriptPath,
                          fmt::format("# generated by `vux media highlight` \u2014 brief: {}\n\n", briefComment(brief)) +
                              vuro::PrintDoc(g.Doc),
                          0644);
    // The try covers both encoding and writing, so neither a bad value nor a full disk stops the
    // render over this file.
    try {
      base::WriteFileAtomic(opsPath, json::MarshalIndent(g.Answer, "", "  "), 0644);
    } catch (const std::exception&) {
      // The raw answer is for inspection only.
    }

    EditRender r;
    try {
      r = renderEditDoc(ctx, ffmpeg, g.Doc, 0, 0, out, cmd.LookupFlag("font")->String());
    } catch (const std::exception&) {
      std::exception_ptr err = std::current_exception();
      // By now the transcript and edit may have been paid for, so the message names the script to
      // continue from. The original error is passed along as the cause.
      throw Error(fmt::format("{} (the generated edit is at {} \u2014 fix and re-render with `vux media edit render`)",
                              ErrorText(err), scriptPath),
                  err);
    }

    highlightResult res;
    res.input = input;
    res.output = out;
    // Length, segment count and transition are taken from the rendered plan, not from the flags:
    // --target-duration 120 is a request, and the reel may come out shorter or longer.
    res.durationSec = r.Plan.OutputDuration();
    res.segments = static_cast<int64_t>(r.Plan.Segments.size());
    res.transition = r.Plan.Transition.Type;
    res.model = model;
    res.transcript = transcriptPath;
    res.transcriptCached = tr.Cached;
    res.vuro = scriptPath;
    res.opsJson = opsPath;
    res.warnings = r.Warnings;
    res.repairs = g.Repairs;

    // An upload or export failure leaves the render and the files beside it.
    const std::string uploadAlbum = cmd.LookupFlag("upload-album")->String();
    const std::string newUploadAlbum = cmd.LookupFlag("new-upload-album")->String();
    if (!uploadAlbum.empty() || !newUploadAlbum.empty()) {
      try {
        // With both flags the new album wins.
        res.album = uploadCollageResult(ctx, out, uploadAlbum, newUploadAlbum);
      } catch (const std::exception&) {
        // Says that the video exists, so the user can upload it by hand instead of running
        // everything again.
        throw Wrapf(std::current_exception(), "rendered {} but upload failed", out);
      }
    }
    const std::string projectName = cmd.LookupFlag("export-project")->String();
    if (!projectName.empty()) {
      std::shared_ptr<client::Client> client = resolveClient(true);
      std::string albumID;
      try {
        albumID = resolveExportAlbum(*client, uploadAlbum, newUploadAlbum).first;
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(),
                   "--export-project needs --upload-album or --new-upload-album for the media");
      }
      try {
        // Uses the same plan as the render, so the project matches the finished video.
        res.project = exportEditPlan(ctx, *client, r.Plan, projectName, albumID);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "rendered {} but the project export failed", out);
      }
    }
    // Reached only when the requested upload and export have succeeded as well.
    output::Notify("vux media highlight", "Highlight reel ready: " + out);
    output::Print(res);
  };
  return c;
}

}  // namespace vux::cmd
