// motion narrate: the runtime turns a script into a speech request, Gemini
// speaks it on the user's access, the runtime writes the WAV (refusing a
// take longer than the film) and the sidecar is written beside the film.
#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/motion_films.h"
#include "geminiaccess/geminiaccess.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

namespace {

// The runtime's answer to narrate-prepare. body is posted to Gemini as it stands; voice and mood
// are the values the runtime settled on, and the later steps use these in place of the flags.
struct narratePrepared {
  std::string model;
  std::string voice;
  std::string mood;
  json::RawMessage body;
};
VUX_JSON_RECORD(narratePrepared, json::Field("model", &narratePrepared::model),
                json::Field("voice", &narratePrepared::voice), json::Field("mood", &narratePrepared::mood),
                json::Field("body", &narratePrepared::body));

// The answer to narrate-finish, once the WAV is written: the length of the take and the model to
// record for it.
struct narrateFinished {
  double duration = 0;
  std::string model;
};
VUX_JSON_RECORD(narrateFinished, json::Field("duration", &narrateFinished::duration),
                json::Field("model", &narrateFinished::model));

// The content of the sidecar. The command fills it by position, so a change in field order must be
// made there too: most fields are strings, and a swap would still compile.
struct narrationTake {
  double duration = 0;
  std::string model;
  std::string mood;
  std::string script;
  std::string src;
  std::string voice;
};
VUX_JSON_RECORD(narrationTake, json::Field("duration", &narrationTake::duration),
                json::Field("model", &narrationTake::model), json::Field("mood", &narrationTake::mood),
                json::Field("script", &narrationTake::script), json::Field("src", &narrationTake::src),
                json::Field("voice", &narrationTake::voice));

// Also filled by position. output is the sidecar and audio the WAV; the two durations let a reader
// compare, say, a take of 12.5 seconds with a film of 30.
struct motionNarrateResult {
  std::string output;
  std::string audio;
  double duration = 0;
  double filmDuration = 0;
  std::string voice;
  std::string mood;
  std::string model;
};
VUX_JSON_RECORD(motionNarrateResult, json::Field("output", &motionNarrateResult::output),
                json::Field("audio", &motionNarrateResult::audio),
                json::Field("duration", &motionNarrateResult::duration),
                json::Field("filmDuration", &motionNarrateResult::filmDuration),
                json::Field("voice", &motionNarrateResult::voice), json::Field("mood", &motionNarrateResult::mood),
                json::Field("model", &motionNarrateResult::model));

struct narrateFlags {
  std::string script;
  std::string scriptFile;
  std::string voice;
  std::string mood;
  bool overwrite = false;
  motionHost host;
};

}  // namespace

// The run makes three runtime sessions with one speech call among them: inspect for the film's
// length, prepare for the request, then Gemini, then finish for the WAV. The sidecar comes last,
// so a failure on the way leaves no new sidecar pointing at a take that was not made.
std::unique_ptr<cli::Command> newMotionNarrateCmd() {
  auto c = std::make_unique<cli::Command>(
      "narrate <film.motion.json> --script \"...\"",
      "Add a voice track to a film (writes <film>.narration.wav and .narration.json)");
  c->longHelp =
      "The script is spoken with the same voices and speech engine as the Sound tab of Kinetyard "
      "(gemini-3.8-flash-lite-tts), on your Gemini access. A take longer than the film is refused (shorten the "
      "script or retime the film), though the speech call is still made; about 45 to 65 words fill 30 seconds.\n\n"
      "render, stills, sheet and lint use the take from then on unless given --no-narration.";
  c->args = cli::ExactArgs(1);
  // Shared with the run lambda, because the flag set keeps pointers into it after this function
  // has returned.
  auto f = std::make_shared<narrateFlags>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->script, "script", "", "", "What the voice says");
  fs.StringVar(&f->scriptFile, "script-file", "", "", "Read the script from a file (- for stdin)");
  fs.StringVar(&f->voice, "voice", "", "Kore",
               "Voice: Kore, Puck, Charon, Zephyr, Aoede, Sulafat and the other Gemini voices");
  fs.StringVar(&f->mood, "mood", "", "", "How it is delivered (default: warm, clear and conversational)");
  fs.BoolVar(&f->overwrite, "overwrite", "", false, "Replace the film's existing take");
  f->host.bind(fs);
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    const Context ctx = base::RootContext();
    const std::string& filmArg = args[0];
    std::string script = motionBriefText(f->script, f->scriptFile, "script");
    auto [sidecar, wav] = motionrt::motionNarrationPaths(filmArg);
    if (!f->overwrite) {
      // Either file blocks the run, even a WAV without its sidecar, and it does so before the
      // speech call is spent.
      for (const std::string& p : {sidecar, wav}) {
        if (base::StatIfExists(p)) throw Errorf("{} exists (pass --overwrite to replace the take)", p);
      }
    }
    std::string film = motionrt::readMotionFilm(filmArg);
    motionrt::motionRuntime(f->host.runtime);
    // Only the film feature itself is needed, so the returned feature set is ignored.
    motionrt::requireMotion(ctx, *motionCast().client());

    // The session is run for the film's duration, which later limits the take. The film goes in as
    // raw JSON, not as a quoted string.
    motionrt::motionRequest inspect;
    inspect["action"] = motionrt::motionValue(std::string("inspect"));
    inspect["doc"] = json::RawMessage(film);
    motionInspection in = json::Unmarshal<motionInspection>(
        motionrt::runMotionSession(ctx, f->host.runtime, f->host.node, inspect, motionrt::kMotionShortTimeout).text);

    motionrt::motionRequest prepare;
    prepare["action"] = motionrt::motionValue(std::string("narrate-prepare"));
    prepare["script"] = motionrt::motionValue(script);
    prepare["voice"] = motionrt::motionValue(f->voice);
    prepare["mood"] = motionrt::motionValue(f->mood);
    json::RawMessage prepRaw =
        motionrt::runMotionSession(ctx, f->host.runtime, f->host.node, prepare, motionrt::kMotionShortTimeout);
    narratePrepared prep;
    // Unreadable JSON and a request that fails the checks below give the same fixed message; the
    // parser's own error is not passed on.
    try {
      json::Unmarshal(prepRaw.empty() ? "null" : prepRaw.text, prep);
    } catch (const std::exception&) {
      throw Error("motion runtime returned an unexpected speech request");
    }
    // The model name becomes part of the URL, so it must match the pattern before the user's
    // access is used.
    if (!RE2::FullMatch(prep.model, geminiModelPattern()) || prep.body.empty()) {
      throw Error("motion runtime returned an unexpected speech request");
    }

    std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
    // Called for its effect alone, so that a failure to get access shows before the progress line.
    src->Get(ctx);
    output::Progressf("Speaking the script with {} ({})...", prep.voice, prep.model);
    std::string reply;
    try {
      geminiaccess::Run(ctx, src.get(), [&](const Context& cx, const geminiaccess::Access& a) {
        reply = requestMotionGeneration(cx, prep.model, prep.body.text, a);
      });
    } catch (const std::exception&) {
      // There is no second attempt to fall back on as in generate, so any failure ends the run,
      // redacted first.
      std::rethrow_exception(src->RedactError(std::current_exception()));
    }

    // An absolute path means the same file whatever working folder the runtime has.
    std::string wavAbs = fp::Abs(wav);
    motionrt::motionRequest finish;
    finish["action"] = motionrt::motionValue(std::string("narrate-finish"));
    finish["script"] = motionrt::motionValue(script);
    finish["voice"] = motionrt::motionValue(prep.voice);
    finish["mood"] = motionrt::motionValue(prep.mood);
    // The reply is embedded unparsed; requestMotionGeneration has already made sure that it is
    // valid JSON.
    finish["response"] = json::RawMessage(reply);
    finish["output"] = motionrt::motionValue(wavAbs);
    // For a film of 30 seconds a take of 31 is refused in this session, after the speech call but
    // before the sidecar is written.
    finish["maxDuration"] = motionrt::motionValue(in.duration);
    finish["overwrite"] = motionrt::motionValue(f->overwrite);
    narrateFinished done = json::Unmarshal<narrateFinished>(
        motionrt::runMotionSession(ctx, f->host.runtime, f->host.node, finish, motionrt::kMotionShortTimeout).text);

    // Only the file name is stored, so the sidecar and its WAV can be moved together:
    // /films/intro.narration.wav becomes file:intro.narration.wav.
    narrationTake take{done.duration, done.model, prep.mood, script, "file:" + fp::Base(wav), prep.voice};
    // Written after the WAV, under the same overwrite setting that was checked at the start.
    motionrt::writeImageEditReport(sidecar, json::MarshalIndent(take, "", "  "), f->overwrite);
    output::Print(motionNarrateResult{sidecar, wav, done.duration, in.duration, prep.voice, prep.mood, done.model});
  };
  return c;
}

}  // namespace vux::cmd
