// motion generate and motion revise: the cast prepared, then a short
// exchange in which the runtime asks for one Gemini call (two when its
// layout needs a repair) and this program makes each call with the user's
// Gemini access, until the runtime hands back the finished film.
#include <unistd.h>

#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/motion_films.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiclient/geminiclient.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- shared

std::string motionBriefText(const std::string& inline_, const std::string& file, const std::string& label) {
  // Generate, revise and narrate share this, and label names the text in each error. With neither
  // source given, text stays empty and is refused at the trimmed check below.
  if (!inline_.empty() && !file.empty()) throw Errorf("pass the {} or a file, not both", label);
  std::string text = inline_;
  if (!file.empty()) {
    if (file == "-") {
      // Reading from stdin stops at 1 MiB (1 << 20 bytes), so an endless pipe cannot grow the text
      // without bound.
      constexpr size_t kMax = 1 << 20;
      text.clear();
      char buf[65536];
      while (text.size() < kMax) {
        // The smaller of the two sizes keeps the total at or under kMax: with 1,000,000 bytes
        // held, 48,576 more are asked for, not 65,536.
        ssize_t n = ::read(0, buf, std::min(sizeof(buf), kMax - text.size()));
        // A read interrupted by a signal is tried again; otherwise the next line would take it for
        // the end of the input.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
    } else {
      text = base::ReadFile(file);
    }
  }
  // Whitespace alone counts as empty, and the caller gets the text without its surrounding blanks.
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) throw Errorf("the {} is empty", label);
  return trimmed;
}

// The commands call this before they start the runtime or contact Gemini, so a name already taken
// costs no model call. It creates and reserves nothing.
void motionOutputFree(const std::string& output, bool overwrite) {
  if (output.empty()) throw Error("pass --output (-o) for the film file");
  if (overwrite) return;
  bool exists = false;
  try {
    // If the stat itself fails, exists stays false and the run goes on; the write at the end gets
    // the same overwrite setting and has the last word.
    exists = base::StatIfExists(output).has_value();
  } catch (const std::exception&) {
  }
  if (exists) throw Errorf("{} exists (pass --overwrite to replace it)", output);
}

// One POST whose reply comes back as raw text. It throws unless the status is 2xx and the body is
// valid JSON within the limit, so callers can parse or embed the result without checking again.
// Callers run it inside geminiaccess::Run, which supplies the access, and redact what it throws.
std::string requestMotionGeneration(const Context& ctx, const std::string& model, const std::string& body,
                                    const geminiaccess::Access& a) {
  // The check hands back an exception pointer instead of throwing, so it must be rethrown here,
  // before the credential is put into a request.
  if (std::exception_ptr bad = geminiclient::ValidateBaseURL(a.BaseURL)) std::rethrow_exception(bad);
  constexpr int64_t kMax = 8 << 20;
  net::Request req;
  req.method = "POST";
  req.url = geminiclient::GenerateContentURL(a.BaseURL, model);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-goog-api-key", a.Credential);
  req.body = net::Body::String(body);
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(300);
  // With no hop followed, the key header goes only to the URL built above, and a 302 ends as an
  // API error at the status check.
  req.max_redirects = 0;  // a redirect comes back as the reply
  // One byte more than the limit is let in, so that a body of exactly 8 MiB (8,388,608 bytes)
  // passes while one of 8,388,609 is seen to be too long.
  req.sink = net::Sink::Whole(kMax + 1, true);
  net::Response resp = net::Do(std::move(req));
  // Size comes before status: an oversized error reply is reported as too large and is not handed
  // on as an API error.
  if (static_cast<int64_t>(resp.body.size()) > kMax || resp.truncated) {
    throw Error("the model's answer exceeds the size limit");
  }
  if (resp.status < 200 || resp.status > 299) {
    throw geminiclient::APIErrorFromResponse(resp.status, resp.Status(), resp.body);
  }
  // The generate loop parses this text and narrate places it raw inside a runtime request, so
  // broken JSON has to stop here.
  if (!json::Valid(resp.body)) throw Error("the model returned invalid JSON");
  return resp.body;
}

namespace {

// What the runtime returns once the film is finished. doc stays raw text, so the film that
// motionResult checks is the very text handed to writeMotionFilm.
struct motionGenerated {
  json::RawMessage doc;
  std::vector<std::string> warnings;
  std::vector<motionIssue> issues;
  bool repaired = false;
  std::vector<std::string> tidied;
  std::string model;
  int64_t calls = 0;
};
VUX_JSON_RECORD(motionGenerated, json::Field("doc", &motionGenerated::doc),
                json::Field("warnings", &motionGenerated::warnings), json::Field("issues", &motionGenerated::issues),
                json::Field("repaired", &motionGenerated::repaired), json::Field("tidied", &motionGenerated::tidied),
                json::Field("model", &motionGenerated::model), json::Field("calls", &motionGenerated::calls));

// The runtime's request for one model call. call counts from 1 and must be one more than the
// answers collected so far; body is posted to the model as it stands.
struct motionNeed {
  std::string model;
  int64_t call = 0;
  json::RawMessage body;
};
VUX_JSON_RECORD(motionNeed, json::Field("model", &motionNeed::model), json::Field("call", &motionNeed::call),
                json::Field("body", &motionNeed::body));

// One turn of the exchange. done ends it and wins if both are set; with neither set,
// runMotionGeneration treats the turn as an error.
struct motionStep {
  std::optional<motionGenerated> done;
  std::optional<motionNeed> need;
};
VUX_JSON_RECORD(motionStep, json::Field("done", &motionStep::done, json::kOmitEmpty),
                json::Field("need", &motionStep::need, json::kOmitEmpty));

// The record that generate and revise print, filled by motionResult partly from the film itself
// and partly from motionGenerated.
struct motionGenerateResult {
  std::string output;
  std::string title;
  std::string format;
  double duration = 0;
  // Scenes and photos are reported as counts, not as lists.
  int64_t scenes = 0;
  int64_t photos = 0;
  std::string model;
  int64_t calls = 0;
  bool repaired = false;
  std::vector<std::string> tidied;
  // How many entries of issues have the level "fix"; issues itself keeps the entries of every
  // level.
  int64_t fixes = 0;
  std::vector<motionIssue> issues;
  std::vector<std::string> warnings;
};
VUX_JSON_RECORD(motionGenerateResult, json::Field("output", &motionGenerateResult::output),
                json::Field("title", &motionGenerateResult::title),
                json::Field("format", &motionGenerateResult::format),
                json::Field("duration", &motionGenerateResult::duration),
                json::Field("scenes", &motionGenerateResult::scenes),
                json::Field("photos", &motionGenerateResult::photos),
                json::Field("model", &motionGenerateResult::model),
                json::Field("calls", &motionGenerateResult::calls),
                json::Field("repaired", &motionGenerateResult::repaired),
                json::Field("tidied", &motionGenerateResult::tidied),
                json::Field("fixes", &motionGenerateResult::fixes),
                json::Field("issues", &motionGenerateResult::issues),
                json::Field("warnings", &motionGenerateResult::warnings));

// What the result reads of the film.
struct filmSummary {
  std::string title;
  std::string format;
  double duration = 0;
  // The elements of both lists stay raw because only their number is used.
  std::vector<json::RawMessage> scenes;
  std::vector<json::RawMessage> photos;
};
VUX_JSON_RECORD(filmSummary, json::Field("title", &filmSummary::title), json::Field("format", &filmSummary::format),
                json::Field("duration", &filmSummary::duration), json::Field("scenes", &filmSummary::scenes),
                json::Field("photos", &filmSummary::photos));

// The cast of an existing film.
struct filmCast {
  // When revise gets no new photos or clips, these are carried over to the new film's folder;
  // otherwise they go along as the earlier cast, against which new files are matched.
  std::vector<motionPhotoRef> photos;
  std::vector<motionClipRef> clips;
};
VUX_JSON_RECORD(filmCast, json::Field("photos", &filmCast::photos), json::Field("clips", &filmCast::clips));

// Nothing is remembered between sessions here, so each turn sends the whole input again with all
// answers so far. A film that needs a repair takes three sessions: no answers, then one, then two.
// A third request for a call is refused, so the loop always ends.
motionGenerated runMotionGeneration(const Context& ctx, const motionHost& host, const std::string& model,
                                    const json::Value& input) {
  std::vector<json::Value> responses;
  // Stays null until the runtime first asks for a call. The error path below also uses it to tell
  // whether a credential has been in play.
  std::shared_ptr<geminiaccess::Source> src;
  while (true) {
    motionrt::motionRequest req;
    req["action"] = motionrt::motionValue(std::string("generate"));
    req["input"] = motionrt::motionValue(input);
    req["responses"] = motionrt::motionValue(responses);
    // An empty name is left out, which leaves the choice of model to the runtime.
    if (!model.empty()) req["model"] = motionrt::motionValue(model);
    json::RawMessage raw;
    try {
      raw = motionrt::runMotionSession(ctx, host.runtime, host.node, req, motionrt::kMotionShortTimeout);
    } catch (const std::exception&) {
      // Before the first call there is no credential to hide, so the error passes unchanged. After
      // it, the request carries text that came back from the API, so the error is redacted first.
      if (!src) throw;
      std::rethrow_exception(src->RedactError(std::current_exception()));
    }
    motionStep step;
    try {
      // An empty reply is read as JSON null, so it meets the same error handling as any other step
      // without content.
      json::Unmarshal(raw.empty() ? "null" : raw.text, step);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "motion runtime returned an unexpected step");
    }
    if (step.done) return *step.done;
    // The runtime chooses what is sent on the user's access, so its request is held to narrow
    // bounds. The call number must follow the answers (with one answer only 2 is accepted), the
    // model name must match the pattern before it becomes part of a URL, and the body must not be
    // empty.
    if (!step.need || step.need->call != static_cast<int64_t>(responses.size()) + 1 || step.need->call > 2 ||
        !RE2::FullMatch(step.need->model, geminiModelPattern()) || step.need->body.empty()) {
      throw Error("motion runtime asked for an unexpected model call");
    }
    const motionNeed& need = *step.need;
    if (!src) {
      src = sharedGeminiSource();
      // The result is dropped: the call is made here so that a failure to get access shows before
      // the progress line announces a model call.
      src->Get(ctx);
    }
    if (need.call == 1) {
      output::Progressf("Composing the film with {}...", need.model);
    } else {
      output::Progressf("Repairing its layout (one more call)...");
    }
    std::string reply;
    try {
      geminiaccess::Run(ctx, src.get(), [&](const Context& c, const geminiaccess::Access& a) {
        // The reply is assigned, not appended, so if the callback runs more than once only the
        // last answer counts.
        reply = requestMotionGeneration(c, need.model, need.body.text, a);
      });
    } catch (const std::exception&) {
      std::exception_ptr clean = src->RedactError(std::current_exception());
      // Without a first answer there is no film, so that failure ends the run. A failed repair is
      // passed on instead: the runtime then sees a response followed by an error entry and decides
      // what to return.
      if (need.call == 1) std::rethrow_exception(clean);
      json::Value answer = json::Value::object();
      // The text is taken from the redacted error, since it goes into the next runtime request.
      answer["error"] = ErrorText(clean);
      responses.push_back(std::move(answer));
      continue;
    }
    json::Value answer = json::Value::object();
    // requestMotionGeneration has already validated the reply. The key "response" marks a success,
    // where a failed repair has "error".
    answer["response"] = json::Parse(reply);
    responses.push_back(std::move(answer));
  }
}

// Checks the film as well as summing it up, and must run before the film is written. A failure in
// any of the checks is reported as an unreadable film, with the cause attached.
motionGenerateResult motionResult(const std::string& output, const motionGenerated& g) {
  filmSummary film;
  try {
    // A film is one JSON object that readMotionFilm reads back, its size
    // as written included.
    if (g.doc.empty() || !json::Parse(g.doc.text).is_object()) throw Error("not a MotionDoc JSON object");
    // The returned text is dropped; the call is made only for the check it performs.
    motionrt::motionFilmFileText(g.doc.text);
    json::Unmarshal(g.doc.text, film);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "motion runtime returned an unreadable film");
  }
  motionGenerateResult r;
  r.output = output;
  r.title = film.title;
  r.format = film.format;
  r.duration = film.duration;
  r.scenes = static_cast<int64_t>(film.scenes.size());
  r.photos = static_cast<int64_t>(film.photos.size());
  r.model = g.model;
  r.calls = g.calls;
  r.repaired = g.repaired;
  r.tidied = g.tidied;
  r.issues = g.issues;
  r.warnings = g.warnings;
  // Issues of other levels add nothing: of three issues with two at "fix", fixes becomes 2.
  for (const motionIssue& i : g.issues) r.fixes += i.level == "fix" ? 1 : 0;
  return r;
}

// The client of the cast environment, with the film feature checked.
motionrt::motionFeatures requireMotionFilms(const Context& ctx, bool clips) {
  // The film feature is required first, and video on top of it when clips is true. Callers pass
  // true only when --clip is given, so a revision that merely keeps the film's own clips does not
  // ask for video.
  motionrt::motionFeatures f = motionrt::requireMotion(ctx, *motionCast().client());
  if (clips && !f.video) throw Error("video clips in Motion films are not enabled on this server");
  return f;
}

// Flag values common to generate and revise. The defaults set when the flags are bound differ:
// generate has 16:9 and 15 seconds, revise an empty format and 0, which mean the film's own.
struct castFlags {
  std::vector<std::string> photos;
  std::vector<std::string> clips;
  std::string browser;
  std::string ffmpeg;
  bool noDescribe = false;
  std::string model;
  std::string output;
  bool overwrite = false;
  std::string sound;
  std::string format;
  double duration = 0;
};

const char* const kModelHelp = "Gemini model (default: the web studio's, gemini-3.8-flash)";

}  // namespace

// The run goes from cheap to costly: brief and output name, then the runtime and the server's
// features, then the cast, whose photos may be described with Gemini, and last the film itself.
std::unique_ptr<cli::Command> newMotionGenerateCmd() {
  auto c = std::make_unique<cli::Command>("generate", "Generate a film from a brief (writes a .motion.json)");
  c->longHelp =
      "Gemini composes the film as a MotionDoc with the web studio's own prompt, lint, repair and tidy. It "
      "spends your Gemini access (your own key or AI credits): one call, two when the layout needs a repair. "
      "Rendering is a separate step (vux motion render).\n\n"
      "--photo takes a local JPEG, PNG, WebP, GIF or HEIC file or media:<id>, up to 12; local photos are "
      "described with Gemini once (cached) unless --no-describe.\n"
      "--clip takes a video file or media:<id>, up to 4; clips are probed in Chrome and copied once with "
      "ffmpeg when Chrome cannot decode the file itself.";
  c->args = cli::NoArgs();
  // The flag set stores plain pointers into these objects, and this function returns before the
  // flags are parsed. The copies captured by the run lambda keep them alive as long as the
  // command.
  auto f = std::make_shared<castFlags>();
  auto brief = std::make_shared<std::string>();
  auto briefFile = std::make_shared<std::string>();
  auto tempo = std::make_shared<int64_t>(0);
  auto host = std::make_shared<motionHost>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(brief.get(), "brief", "", "", "What the film should be");
  fs.StringVar(briefFile.get(), "brief-file", "", "", "Read the brief from a file (- for stdin)");
  fs.StringVar(&f->format, "format", "", "16:9", "16:9, 9:16 or 1:1");
  fs.Float64Var(&f->duration, "duration", "", 15, "Length in seconds (6 to 60)");
  fs.StringVar(&f->sound, "sound", "", "",
               "Music bed: pulse, house, ambient, minimal or none (default: the model picks)");
  fs.IntVar(tempo.get(), "tempo", "", 0, "Target BPM, 84 to 160 (default: the model picks)");
  fs.StringArrayVar(&f->photos, "photo", "", {}, "A photo for the film: a file path or media:<id> (repeat, up to 12)");
  fs.StringArrayVar(&f->clips, "clip", "", {},
                    "A video clip for the film: a file path or media:<id> (repeat, up to 4)");
  fs.StringVar(&f->browser, "browser", "", "",
               "Path to Chrome or Chromium, to probe clips (default: CHROME_PATH, then the usual places)");
  fs.StringVar(&f->ffmpeg, "ffmpeg", "", "", "Path to ffmpeg, for clips Chrome cannot decode as they are");
  fs.BoolVar(&f->noDescribe, "no-describe", "", false,
             "Do not describe local photos with Gemini (the model then knows only their shape)");
  fs.StringVar(&f->model, "model", "", "", kModelHelp);
  fs.StringVar(&f->output, "output", "o", "", "Film file to write (.motion.json)");
  fs.BoolVar(&f->overwrite, "overwrite", "", false, "Replace an existing film file");
  host->bind(fs);
  c->run = [f, brief, briefFile, tempo, host](cli::Command&, const std::vector<std::string>&) {
    const Context ctx = base::RootContext();
    std::string text = motionBriefText(*brief, *briefFile, "brief");
    motionOutputFree(f->output, f->overwrite);
    // The result is not used; a runtime that cannot be had should fail here, before photos are
    // described or clips copied.
    motionrt::motionRuntime(host->runtime);
    requireMotionFilms(ctx, !f->clips.empty());
    // The path is made absolute first, so that a bare name such as film.motion.json gives the full
    // current folder and not a dot.
    std::string filmDir = fp::Dir(fp::Abs(f->output));
    // The empty list and empty folder stand for the earlier cast, which a new film does not have.
    std::vector<motionPhotoRef> photos =
        buildMotionPhotos(ctx, motionCast(), f->photos, {}, "", filmDir, !f->noDescribe);
    motionClipTools tools{*host, f->browser, f->ffmpeg, ""};
    std::vector<motionClipRef> clips = buildMotionClips(ctx, motionCast(), tools, f->clips, {}, "", filmDir);
    json::Value input = json::Value::object();
    input["brief"] = text;
    input["format"] = f->format;
    input["duration"] = f->duration;
    // Options left at their empty or zero default stay out of the input, so the model picks:
    // --tempo 120 sends 120, no flag sends no tempo at all.
    if (!f->sound.empty()) input["sound"] = f->sound;
    if (*tempo != 0) input["tempo"] = *tempo;
    if (!photos.empty()) input["photos"] = json::ToValue(photos);
    if (!clips.empty()) input["clips"] = json::ToValue(clips);
    motionGenerated g = runMotionGeneration(ctx, *host, f->model, input);
    // The film is read before it is written: an unreadable one leaves no
    // file behind to block the next run.
    motionGenerateResult result = motionResult(f->output, g);
    // The overwrite setting is passed again because a file may have taken the name since the check
    // at the start, with model calls in between.
    motionrt::writeMotionFilm(f->output, g.doc.text, f->overwrite);
    output::Print(result);
  };
  return c;
}

std::unique_ptr<cli::Command> newMotionReviseCmd() {
  auto c = std::make_unique<cli::Command>("revise <film.motion.json> [request]",
                                          "Revise a film in plain language (\"make it warmer\", \"shorter headline\")");
  c->longHelp =
      "The film and the request are sent to Gemini as the web studio's Revise does.\n\n"
      "The film keeps its photos unless --photo is given, which replaces them; a photo already in the film "
      "keeps its id so that its layers still find it. A new file is written with -o, or the film is replaced "
      "with --in-place.";
  // The request is optional as an argument because it can come from --request-file;
  // motionBriefText insists on exactly one of them.
  c->args = cli::RangeArgs(1, 2);
  auto f = std::make_shared<castFlags>();
  auto requestFile = std::make_shared<std::string>();
  auto inPlace = std::make_shared<bool>(false);
  auto host = std::make_shared<motionHost>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(requestFile.get(), "request-file", "", "", "Read the revision request from a file (- for stdin)");
  fs.StringVar(&f->format, "format", "", "", "Re-lay the film out for 16:9, 9:16 or 1:1 (default: its own)");
  fs.Float64Var(&f->duration, "duration", "", 0, "Retime the film to this many seconds, 6 to 60 (default: its own)");
  fs.StringVar(&f->sound, "sound", "", "",
               "Music bed: pulse, house, ambient, minimal or none (default: the model decides)");
  fs.StringArrayVar(&f->photos, "photo", "", {},
                    "Replace the film's photos: a file path or media:<id> (repeat, up to 12)");
  fs.StringArrayVar(&f->clips, "clip", "", {},
                    "Replace the film's video clips: a file path or media:<id> (repeat, up to 4)");
  fs.StringVar(&f->browser, "browser", "", "", "Path to Chrome or Chromium, to probe clips");
  fs.StringVar(&f->ffmpeg, "ffmpeg", "", "", "Path to ffmpeg, for clips Chrome cannot decode as they are");
  fs.BoolVar(&f->noDescribe, "no-describe", "", false, "Do not describe new local photos with Gemini");
  fs.StringVar(&f->model, "model", "", "", kModelHelp);
  fs.StringVar(&f->output, "output", "o", "", "Write the revised film here");
  fs.BoolVar(inPlace.get(), "in-place", "", false, "Replace the film file with the revision");
  fs.BoolVar(&f->overwrite, "overwrite", "", false, "Replace an existing --output file");
  host->bind(fs);
  // The command is needed here, unlike in generate, to ask whether --duration was typed.
  c->run = [f, requestFile, inPlace, host](cli::Command& cmd, const std::vector<std::string>& args) {
    const Context ctx = base::RootContext();
    const std::string& filmArg = args[0];
    std::string text = motionBriefText(args.size() > 1 ? args[1] : "", *requestFile, "revision request");
    // Exactly one target is allowed: with both given the comparison is true == true, with neither
    // false == false, and both cases throw.
    if (*inPlace == !f->output.empty()) throw Error("pass either --output (-o) or --in-place");
    std::string target = *inPlace ? filmArg : f->output;
    // In place the target is the film being revised and is expected to exist, so the check for a
    // free name applies only to -o.
    if (!*inPlace) motionOutputFree(f->output, f->overwrite);
    // The whole film is in memory before anything is written, so target may be the same file.
    std::string current = motionrt::readMotionFilm(filmArg);
    filmCast cast;
    try {
      json::Unmarshal(current, cast);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "{}", filmArg);
    }
    motionrt::motionRuntime(host->runtime);
    requireMotionFilms(ctx, !f->clips.empty());
    // In place both folders are the same. A film in /work/a revised into /work/b gives those two,
    // and the cast's file references have to follow the move.
    std::string oldDir = fp::Dir(fp::Abs(filmArg));
    std::string newDir = fp::Dir(fp::Abs(target));
    // Photos and clips are decided separately: --photo alone replaces the photos and leaves the
    // clips. The film's photos are passed in both cases, so that one already in the film can keep
    // its id.
    std::vector<motionPhotoRef> photos =
        f->photos.empty()
            ? rebaseMotionPhotos(cast.photos, oldDir, newDir)
            : buildMotionPhotos(ctx, motionCast(), f->photos, cast.photos, oldDir, newDir, !f->noDescribe);
    motionClipTools tools{*host, f->browser, f->ffmpeg, ""};
    std::vector<motionClipRef> clips =
        f->clips.empty() ? rebaseMotionClips(cast.clips, oldDir, newDir)
                         : buildMotionClips(ctx, motionCast(), tools, f->clips, cast.clips, oldDir, newDir);
    json::Value input = json::Value::object();
    input["brief"] = text;
    // Generate and revise send the same runtime action; the film under "current" is what sets a
    // revision apart.
    input["current"] = json::Parse(current);
    if (!f->format.empty()) input["format"] = f->format;
    // The default 0 means the film's own length and must not be sent, so the test is whether the
    // flag was given, not what its value is.
    if (cmd.Changed("duration")) input["duration"] = f->duration;
    if (!f->sound.empty()) input["sound"] = f->sound;
    if (!photos.empty()) input["photos"] = json::ToValue(photos);
    if (!clips.empty()) input["clips"] = json::ToValue(clips);
    motionGenerated g = runMotionGeneration(ctx, *host, f->model, input);
    // Read before written: an unreadable film never replaces the one revised.
    motionGenerateResult result = motionResult(target, g);
    // --in-place is itself the consent to replace the film, so it works without --overwrite.
    motionrt::writeMotionFilm(target, g.doc.text, *inPlace || f->overwrite);
    if (*inPlace) {
      // The first path is the JSON sidecar. Narration paths are derived from the film's path, so a
      // film replaced in place still finds its old take. The take is only mentioned, never
      // changed.
      std::string take = motionrt::motionNarrationPaths(target).first;
      if (base::Exists(take)) {
        output::Progressf(
            "Note: {} was spoken for the previous cut and still plays with this one. Run `vux motion narrate "
            "--overwrite` for a new take, or render with --no-narration.",
            take);
      }
    }
    output::Print(result);
  };
  return c;
}

}  // namespace vux::cmd
