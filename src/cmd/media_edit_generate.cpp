// vux media edit generate: a .vuro highlight edit made by Gemini from a
// timestamped transcript. The model answers with edit operations that name
// transcript segments by index; the operations are repaired into an edit
// document whose cuts land on transcript boundaries. An unusable answer is
// asked for once more, with the reason appended to the prompt.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/highlight.h"
#include "output/output.h"
#include "vuro/docs/prompt_lines.h"
#include "vuro/script.h"

namespace vux::cmd {

namespace gc = geminiclient;

// Marks failures of the model's answer, as opposed to failures of the request. throwUnusable
// attaches it and generateEditDoc looks for it: only errors that carry it earn a second attempt.
const errors::Sentinel errUnusableGeneration("unusable generation result");

namespace {

constexpr int64_t kPromptBudget = 700'000;  // bytes of transcript lines in the prompt
constexpr const char* kDefaultBrief = "an engaging highlight reel";
constexpr std::size_t kResponseHead = 200;  // bytes of an unreadable answer quoted back

// What the generate command reports at the end. The segment count and kept seconds are taken from
// the cut operations of the final document, and the warnings are the repairs made to the model's
// answer.
struct editGenerateResult {
  std::string model;
  std::string output;
  int64_t segments = 0;
  double totalKeptSec = 0;
  std::vector<std::string> warnings;
};
VUX_JSON_RECORD(editGenerateResult, json::Field("model", &editGenerateResult::model),
                json::Field("output", &editGenerateResult::output),
                json::Field("segments", &editGenerateResult::segments),
                json::Field("totalKeptSec", &editGenerateResult::totalKeptSec),
                json::Field("warnings", &editGenerateResult::warnings, json::kOmitEmpty));

// A file name in a header comment: line breaks would end the comment and
// let the rest read as statements.
std::string oneLine(std::string s) {
  // Each line break character becomes one space, so the length stays the same and "a\r\nb" ends up
  // with two spaces.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The sentinel is passed on as the cause, which is how errors::Is recognizes the error later.
// Being noreturn, it can end a catch block in a function that must return a value.
[[noreturn]] void throwUnusable(const std::string& detail) {
  throw Error(fmt::format("{}: {}", errUnusableGeneration.message(), detail), errUnusableGeneration.Ptr());
}

// Builds the whole prompt: brief, target length, numbered transcript, rules and, on a second
// attempt, the reason the first one failed. The rules are requests in words only. What the answer
// really holds is dealt with afterwards, by OpsToDoc and the parse check in generateEditDoc.
std::string editPrompt(const std::string& lines, const std::string& brief, int64_t maxSegments, double targetS,
                       const std::string& previousFailure) {
  std::string p = "You are a video editor building a highlight reel from a transcript.\n\n";
  // Trimming serves only to detect a blank brief. Any other brief goes in unchanged, line breaks
  // included, unlike in the script header, where briefComment flattens it.
  p += "BRIEF: " + (base::TrimSpace(brief).empty() ? std::string(kDefaultBrief) : brief) + "\n";
  p += fmt::format("TARGET LENGTH: about {:.0f} seconds total.\n\n", targetS);
  p += "TRANSCRIPT (numbered segments, [index] start\u2013end):\n";
  // The heading "Rules:" follows directly, so lines has to end with a line break of its own.
  p += lines;
  p += "Rules:\n";
  p += fmt::format(
      "- Choose 3 to {} cut ranges by segment index (start_segment..end_segment, inclusive, op \"cut\").\n",
      maxSegments);
  p += "- EVERY cut needs BOTH start_segment and end_segment \u2014 equal when the range is one segment.\n";
  p += "- Ranges must be strictly chronological and non-overlapping.\n";
  p += "- Each range should run at least 4 seconds and at most 60 seconds.\n";
  p += "- Prefer complete thoughts: never start or end a range mid-sentence.\n";
  p += "- Give each cut a one-sentence editorial \"why\" (under 15 words) that never quotes the transcript.\n";
  p += "- Optionally add up to 3 short titles: op \"text\" with anchor_segment inside a kept range and content "
       "under 40 characters.\n";
  p += "- Optionally add ONE transition: op \"transition\" with type xfade, fadeblack or wipe and duration_s 0.3 "
       "to 1.\n";
  p += "- Optionally add one subtle grade, a fade_in and/or a fade_out, and op \"normalize\" when the loudness "
       "should be standardized (always for a speech-heavy edit).\n";
  // Empty on the first attempt. The reason is set into a sentence that adds its own full stop.
  if (!previousFailure.empty()) {
    p += "\nYour previous attempt failed validation: " + previousFailure + ". Fix that this time.\n";
  }
  return p;
}

}  // namespace

// Puts the brief on one line for the script's header comment by splitting at white space and
// joining with single spaces: "fast\n  cuts" becomes "fast cuts". Without this, the text after a
// line break would fall outside the comment. A blank brief gives the same default wording as the
// prompt.
std::string briefComment(const std::string& brief) {
  std::string out;
  for (std::string_view word : base::Fields(brief)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out.empty() ? std::string(kDefaultBrief) : out;
}

// The extension picks the parser, with case ignored, so talk.SRT and talk.vtt both go to ParseSRT.
// Any other file is read as transcript JSON, and if that fails the error names the accepted
// formats and keeps the parser's message.
vuro::Transcript loadTranscript(const std::string& path) {
  const std::string data = base::ReadFile(path);
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  if (ext == ".srt" || ext == ".vtt") return vuro::ParseSRT(data);
  try {
    return vuro::TranscriptFromJSON(data);
  } catch (const std::exception& e) {
    throw Error(fmt::format("parsing {} as a transcript JSON: {} (pass an .srt/.vtt, or the .json from `vux media "
                            "transcribe`)",
                            base::Quote(path), e.what()),
                std::current_exception());
  }
}

// Describes the answer as an object with one array, ops, whose items share a single flat shape.
// Every segment index is limited to 0 through maxIdx, so a transcript of 40 segments needs 39
// here.
json::Value genOpsSchema(int64_t maxIdx) {
  const json::Value index = {{"type", "INTEGER"}, {"minimum", 0}, {"maximum", maxIdx}};
  // Takes its value by copy, so the three index fields can start from the same base and still
  // carry different descriptions.
  auto described = [](json::Value v, const char* description) {
    v["description"] = description;
    return v;
  };
  auto number = [](const char* description, double lo, double hi) {
    return json::Value{{"type", "NUMBER"}, {"description", description}, {"minimum", lo}, {"maximum", hi}};
  };
  json::Value props = {
      {"op",
       {{"type", "STRING"},
        {"enum", json::Value::array({"cut", "text", "transition", "grade", "fade_in", "fade_out", "normalize"})}}},
      {"start_segment", described(index, "cut: first kept transcript segment (inclusive)")},
      {"end_segment", described(index, "cut: last kept transcript segment (inclusive)")},
      {"why", {{"type", "STRING"}, {"description", "cut: one-sentence editorial reason"}}},
      {"content", {{"type", "STRING"}, {"description", "text: the title to display, under 40 characters"}}},
      {"anchor_segment", described(index, "text: transcript segment the title appears at")},
      {"duration_s", number("text/transition/fade: duration in seconds", 0.1, 15)},
      {"pos",
       {{"type", "STRING"},
        {"enum", json::Value::array({"top", "bottom", "center", "top-left", "top-right", "bottom-left",
                                     "bottom-right"})}}},
      {"size", {{"type", "INTEGER"}, {"description", "text: font size at 1080p (default 48)"}}},
      {"type",
       {{"type", "STRING"},
        {"description", "transition type"},
        {"enum", json::Value::array({"xfade", "fadeblack", "wipe"})}}},
      {"exposure", number("grade: exposure in stops", -3, 3)},
      {"brightness", number("grade: additive brightness", -1, 1)},
      {"contrast", number("grade: contrast multiplier, 1 = unchanged", 0, 3)},
      {"saturation", number("grade: saturation multiplier, 1 = unchanged", 0, 3)},
      {"target", number("normalize: loudness target in LUFS (default -16)", -36, -8)},
  };
  // Only op is required, because the other fields depend on the kind of operation. The schema
  // therefore accepts a cut without its end segment, which is why the prompt insists on both in
  // words.
  json::Value item = {{"type", "OBJECT"}, {"properties", props}, {"required", json::Value::array({"op"})}};
  return json::Value{{"type", "OBJECT"},
                     {"properties", {{"ops", {{"type", "ARRAY"}, {"items", item}}}}},
                     {"required", json::Value::array({"ops"})}};
}

// Makes one request and reads one answer. An empty or unreadable answer is thrown as unusable and
// can be retried by generateEditDoc. A failed request is only wrapped with context and passes
// through there without another attempt.
vuro::JSONOps generateEditOpsClient(const Context& ctx, gc::Client& client, const std::string& model,
                                    const vuro::Transcript& t, const std::string& brief, int64_t maxSegments,
                                    double targetS, const std::string& previousFailure) {
  // Long transcripts may be condensed to fit the budget, so there can be fewer lines than
  // segments.
  const std::vector<vuro::PromptLine> lines = vuro::BuildPromptLines(t, kPromptBudget);
  if (lines.size() < t.Segments.size()) {
    output::Progressf("[vux] transcript condensed for the prompt ({} \u2192 {} lines)", t.Segments.size(),
                      lines.size());
  }
  const std::string prompt =
      editPrompt(vuro::FormatPromptLines(lines), brief, maxSegments, targetS, previousFailure);
  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  // The limit comes from the transcript, not from the condensed lines, since the answer's indexes
  // refer to the transcript's segments. An empty transcript gives 0 instead of -1.
  config.ResponseSchema = genOpsSchema(t.Segments.empty() ? 0 : static_cast<int64_t>(t.Segments.size()) - 1);
  config.ThinkingLevel = highlight::ThinkingLevelFor(model);
  output::Progressf("[vux] generating edit with {}...", model);
  gc::GenerateContentResponse resp;
  try {
    resp = client.GenerateContent(ctx, model, {gc::Content{"user", {gc::Part::FromText(prompt)}}}, config);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "generating edit");
  }
  auto [raw, finish] = highlight::CollectResponseText(resp);
  const std::string text = highlight::StripJSONFences(raw);
  // The finish reason goes into the message because with an empty text it is the only hint at why
  // the model stopped.
  if (text.empty()) throwUnusable(fmt::format("{} returned no ops JSON (finish reason: {})", model, finish));
  try {
    return vuro::JSONOpsFromJSON(text);
  } catch (const std::exception& e) {
    // Only the start of a long answer is quoted: 500 bytes are cut to the first 200 and an
    // ellipsis. This keeps the message short, which matters twice, as it also becomes part of the
    // retry prompt.
    std::string head = text.size() > kResponseHead ? text.substr(0, kResponseHead) + "\u2026" : text;
    throwUnusable(fmt::format("parsing the model's ops JSON (finish reason: {}): {} \u2014 response began: {}", finish,
                              e.what(), base::Quote(head)));
  }
}

// Runs the request with a client supplied by geminiaccess::Do. The callback returns nothing, so
// the answer leaves through the captured out, which is assigned as a whole.
vuro::JSONOps generateEditOps(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                              const vuro::Transcript& t, const std::string& brief, int64_t maxSegments,
                              double targetS, const std::string& previousFailure) {
  vuro::JSONOps out;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    out = generateEditOpsClient(ctx, client, model, t, brief, maxSegments, targetS, previousFailure);
  });
  return out;
}

// Asks for an edit at most twice and returns the first one that converts into a document and also
// parses. The result holds the raw answer, the document and the notes on what was repaired. The
// transcript must be the same one throughout, since the answer refers to its segments by position.
GeneratedEdit generateEditDoc(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                              const vuro::Transcript& t, const std::string& sourcePath, int64_t maxSegments,
                              double targetS, const std::string& brief) {
  std::string previous;
  // Needs no end condition: a pass returns, throws, or as the first one records its reason and
  // goes round again.
  for (int attempt = 1;; ++attempt) {
    try {
      GeneratedEdit g;
      g.Answer = generateEditOps(ctx, src, model, t, brief, maxSegments, targetS, previous);
      try {
        // A cap beyond the int range keeps every range, as the int's end does.
        vuro::OpsDoc d = vuro::OpsToDoc(g.Answer, t, sourcePath, cli::ClampToInt(maxSegments), 0, targetS);
        g.Doc = std::move(d.Document);
        g.Repairs = std::move(d.Notes);
      } catch (const std::exception& e) {
        throwUnusable(e.what());
      }
      // Whatever the answer held reaches the script only as the parser
      // reads it back: a document it refuses is an unusable answer.
      try {
        // The parsed document is thrown away; only the absence of an exception counts. The text
        // tested is what PrintDoc makes of the document, the same function that later writes the
        // script.
        vuro::ParseText(vuro::PrintDoc(g.Doc), g.Doc.Name);
      } catch (const std::exception& e) {
        throwUnusable(fmt::format("the edit does not parse: {}", e.what()));
      }
      return g;
    } catch (const std::exception&) {
      std::exception_ptr err = std::current_exception();
      // Errors without the sentinel, such as a failed request, leave unchanged at once.
      if (!errors::Is(err, errUnusableGeneration)) throw;
      if (attempt == 2) throw Wrap(err, "the model could not produce a usable edit");
      // Feeds the reason to editPrompt on the next pass, so the second request differs from the
      // first.
      previous = ErrorText(err);
      output::Progressf("[vux] attempt unusable ({}) \u2014 retrying once...", previous);
    }
  }
}

// Adds the music line behind the operations that are already there. A normalize with default
// settings follows only if the document has none, so a target chosen by the model is kept and not
// doubled.
void appendMusicBed(vuro::Doc& doc, const std::string& musicPath, const std::string& style) {
  vuro::MusicOp music;
  music.Path = musicPath;
  music.Style = style;
  bool hasNormalize = false;
  for (const vuro::Op& op : doc.Ops) hasNormalize = hasNormalize || std::holds_alternative<vuro::NormalizeOp>(op);
  doc.Ops.emplace_back(std::move(music));
  if (!hasNormalize) doc.Ops.emplace_back(vuro::NormalizeOp{});
}

// An empty flag selects the first model of the supported list, and that choice passes through the
// same check as a name typed by the user.
std::string checkTextModel(const std::string& flag) {
  std::string model = flag.empty() ? highlight::TextModels().front() : flag;
  if (!highlight::IsTextModel(model)) {
    throw Errorf("--model {} is not a supported text model (choose one of: {})", base::Quote(model),
                 highlight::TextModelList());
  }
  return model;
}

// Keeps the directory: /v/talk.mp4 becomes /v/talk. A path without an extension comes back
// unchanged.
std::string withoutExtension(const std::string& path) {
  const std::string ext = base::filepath::Ext(path);
  return path.substr(0, path.size() - ext.size());
}

std::unique_ptr<cli::Command> newMediaEditGenerateCmd() {
  auto c = std::make_unique<cli::Command>("generate", "Generate a .vuro highlight edit from a transcript with Gemini");
  c->longHelp =
      "Generate a .vuro highlight edit from a timestamped transcript with Gemini.\n\n"
      "The transcript (the .json of `vux media transcribe`, or an .srt/.vtt file) is read and Gemini is asked "
      "for a highlight edit: which segments to keep, optional titles, a transition, a grade and fades. The model "
      "chooses transcript segment indexes, never raw timestamps, so every cut point lands on a real transcript "
      "boundary. The result is a .vuro script for `vux media edit render`, with the model's reasoning written as "
      "# comments.\n\n"
      "--music adds a ducked background music bed: the file is referenced by the script, not chosen by the "
      "model.\n\n"
      "A Gemini key is required. ffmpeg is only used to probe the source's duration.";
  cli::FlagSet& f = c->Flags();
  f.String("transcript", "", "", "Timestamped transcript: .json from `vux media transcribe`, or .srt/.vtt");
  f.String("source", "", "", "The source video the transcript belongs to");
  f.String("brief", "", "", "Editorial brief (default: \"an engaging highlight reel\")");
  f.Float64("target-duration", "", 120, "Target output length in seconds");
  f.Int("max-segments", "", 12, "Maximum number of kept ranges");
  f.String("model", "", "", "Gemini model (default: gemini-3-flash-preview)");
  f.String("output", "o", "", "Output .vuro path (default: <source>.vuro)");
  f.String("ops-json", "", "", "Also dump the raw Gemini ops JSON here (debugging)");
  f.String("music", "", "", "Add this audio file as a ducked background music bed");
  f.String("music-style", "", "podcast", "Music bed style: podcast, documentary, promo, or ambient");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (probing only)");
  c->MarkFlagRequired("transcript");
  c->MarkFlagRequired("source");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    const std::string transcriptPath = cmd.LookupFlag("transcript")->String();
    const std::string source = cmd.LookupFlag("source")->String();
    const std::string music = cmd.LookupFlag("music")->String();
    // Covers flags that are present but empty, such as --source "", before their values are used
    // as paths.
    if (transcriptPath.empty() || source.empty()) throw Error("--transcript and --source are required");
    try {
      base::Stat(source);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--source");
    }
    if (!music.empty()) {
      try {
        base::Stat(music);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "--music");
      }
    }
    // Both are written into the script.
    refuseUnscriptablePath(source, "--source");
    if (!music.empty()) refuseUnscriptablePath(music, "--music");
    std::string out = cmd.LookupFlag("output")->String();
    // By default the script lands beside the video, /v/talk.mp4 giving /v/talk.vuro.
    if (out.empty()) out = withoutExtension(source) + ".vuro";
    // The files that neither the script nor the optional ops dump may replace. Both targets are
    // checked here, ahead of probing and the model request, so a clash costs no generation.
    std::vector<std::string> inputs = {transcriptPath, source};
    if (!music.empty()) inputs.push_back(music);
    refuseOverwritingInputs(out, inputs);
    if (const std::string opsPath = cmd.LookupFlag("ops-json")->String(); !opsPath.empty())
      refuseOverwritingInputs(opsPath, inputs);
    vuro::Transcript t = loadTranscript(transcriptPath);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const vuro::MediaProbe probe = highlight::ProbeMedia(ctx, ffmpeg, source);
    // A length ffmpeg only estimated (a VBR MP3 without a length header)
    // may be far shorter than the speech: the sound's real length instead.
    double length = highlight::TranscriptBound(probe);
    // Measuring needs a sound track. An estimated length without audio keeps the value from
    // TranscriptBound.
    if (probe.DurationEstimated && probe.HasAudio) length = highlight::MeasureSoundLength(ctx, ffmpeg, source);
    // Has to happen before the prompt is built. Segment indexes are positions in this list, and
    // the prompt, the schema and OpsToDoc must all see the same numbering.
    if (int dropped = t.Sanitize(length); dropped > 0) {
      output::Progressf("[vux] warning: dropped {} transcript segment(s) outside the media", dropped);
    }
    if (t.Segments.empty()) throw Errorf("transcript has no usable segments for {}", base::Quote(source));
    std::shared_ptr<geminiaccess::Source> gemini = sharedGeminiSource();
    // The result is dropped. The call is made here so that trouble getting Gemini access shows
    // before a prompt is built.
    gemini->Get(ctx);
    const std::string model = checkTextModel(cmd.LookupFlag("model")->String());
    const std::string brief = cmd.LookupFlag("brief")->String();
    const double target = cmd.LookupFlag("target-duration")->Float64();
    GeneratedEdit g = generateEditDoc(ctx, gemini.get(), model, t, source,
                                      cmd.LookupFlag("max-segments")->Int(), target, brief);
    // Dumps the answer as the model gave it, without the repairs and without the music bed added
    // below.
    if (const std::string opsPath = cmd.LookupFlag("ops-json")->String(); !opsPath.empty()) {
      try {
        base::WriteFileAtomic(opsPath, json::MarshalIndent(g.Answer, "", "  ") + "\n", 0644);
      } catch (const std::exception&) {
        // A debugging dump that cannot be written does not end the command.
      }
    }
    for (const std::string& note : g.Repairs) output::Progressf("[vux] repair: {}", note);
    // Done after generateEditDoc, so the music line is neither seen by the model nor covered by
    // the parse check there. The path was tested above for use in a script.
    if (!music.empty()) appendMusicBed(g.Doc, music, cmd.LookupFlag("music-style")->String());
    // The header is made of # lines followed by a blank one. Brief and file names are each
    // flattened to one line, and only base names are written, so the header shows no directories.
    const std::string script =
        fmt::format("# generated by `vux media edit generate` \u2014 brief: {}\n# source: {} | transcript: {}\n\n",
                    briefComment(brief), oneLine(base::filepath::Base(source)),
                    oneLine(base::filepath::Base(transcriptPath))) +
        vuro::PrintDoc(g.Doc);
    base::WriteFileAtomic(out, script, 0644);

    editGenerateResult res;
    res.model = model;
    res.output = out;
    // Counts the kept ranges and adds up their lengths in source time: cuts of 10 to 25 and 40 to
    // 52.5 seconds give 2 segments and 27.5 seconds. Transitions are not taken into account, so
    // the rendered length can differ.
    for (const vuro::Op& op : g.Doc.Ops) {
      if (const auto* cut = std::get_if<vuro::CutOp>(&op)) {
        res.segments++;
        res.totalKeptSec += cut->End - cut->Start;
      }
    }
    res.warnings = g.Repairs;
    output::Notify("vux media edit", "Edit script ready: " + out);
    output::Print(res);
  };
  return c;
}

}  // namespace vux::cmd
