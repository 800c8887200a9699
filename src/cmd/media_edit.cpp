// vux media edit and vux media edit render: a .vuro script probed, planned,
// resolved (font, grading, ducking, loudness, libass titles), compiled into
// one ffmpeg run and rendered.
#include <algorithm>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "base/cleanups.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/media.h"
#include "cmd/media_tools.h"
#include "cmd/media_upload.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "output/output.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::cmd {

namespace {

// What the render command reports when it has finished. The run handler fills it from the plan
// that was rendered, so size, frame rate and duration are planned values and are not measured from
// the written file.
struct editRenderResult {
  std::string album;
  double durationSec = 0;
  double fps = 0;
  int64_t height = 0;
  std::string input;
  std::string output;
  int64_t segments = 0;
  std::string transition;
  std::vector<std::string> warnings;
  int64_t width = 0;
};
// album stays empty unless an upload took place, and it and an empty warnings list are then left
// out of the JSON. The other fields are written even when they are zero.
VUX_JSON_RECORD(editRenderResult, json::Field("album", &editRenderResult::album, json::kOmitEmpty),
                json::Field("durationSec", &editRenderResult::durationSec),
                json::Field("fps", &editRenderResult::fps), json::Field("height", &editRenderResult::height),
                json::Field("input", &editRenderResult::input), json::Field("output", &editRenderResult::output),
                json::Field("segments", &editRenderResult::segments),
                json::Field("transition", &editRenderResult::transition),
                json::Field("warnings", &editRenderResult::warnings, json::kOmitEmpty),
                json::Field("width", &editRenderResult::width));

// ffmpeg would overwrite a source in place (and then read garbage from it):
// an existing output that is the same file as one of the plan's inputs is
// refused before anything runs.
void refuseOverwritingInput(const vuro::Plan& plan, const std::string& outPath) {
  std::vector<std::string> inputs;
  for (const vuro::Source& s : plan.Sources) inputs.push_back(s.Path);
  refuseOverwritingInputs(outPath, inputs);
}

// Some title holds Chinese, Japanese or Korean script (the wide runes but
// the pictographs, which no CJK font draws either).
bool titlesNeedCJK(const vuro::Plan& plan) {
  // One matching rune in one title settles it for the whole plan. A title with U+4E2D returns
  // true, while one whose only wide rune is U+1F600 does not, because that lies between 0x1F300
  // and 0x1FAFF.
  for (const auto& t : plan.Texts)
    for (char32_t r : base::Runes(t.Text))
      if (vuro::isWideRune(r) && !(r >= 0x1F300 && r <= 0x1FAFF)) return true;
  return false;
}

}  // namespace

// Finds the canvas for a script built from stills alone, for render and export alike. {0, 0} means
// that this function has no size to offer, and the callers hand it on to Normalize as it is.
std::pair<int64_t, int64_t> stillsCanvas(const vuro::Doc& doc, const vuro::ProbeMap& probes) {
  const vuro::StillOp* first = nullptr;
  for (const vuro::Op& op : doc.Ops) {
    // A source or clip anywhere in the script ends the search, even after a still has been found.
    // That is why the loop runs through all ops before first is used.
    if (std::holds_alternative<vuro::SourceOp>(op) || std::holds_alternative<vuro::ClipOp>(op)) return {0, 0};
    if (const auto* st = std::get_if<vuro::StillOp>(&op); st && !first) first = st;
  }
  if (!first) return {0, 0};
  // The probes are looked up by the path held in the op, so relative paths must have been resolved
  // before probing and not changed since. A still without a probe gives {0, 0}.
  auto it = probes.find(first->Path);
  if (it == probes.end()) return {0, 0};
  // Rounds down to an even side but never below 2: 1081 becomes 1080, 1920 stays, and 1 would
  // become 0 and is lifted to 2.
  auto even = [](int64_t v) { return std::max<int64_t>(2, v - v % 2); };
  return {even(it->second.W), even(it->second.H)};
}

// Collects what the compiler needs besides the plan: the font, the grading filters this ffmpeg
// offers, and the ducking and loudness results. The plan is only read. Warnings about grading come
// before those about ducking, and the caller puts the plan's own ahead of both.
EditCompileOpts resolveEditCompileOpts(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan,
                                       const std::string& outPath, const std::string& fontPath) {
  EditCompileOpts r;
  r.Opts.OutPath = outPath;
  if (!fontPath.empty()) {
    // The result of Stat is not used. The call is there to throw, so that an unusable font path is
    // reported under its flag name before the render starts.
    try {
      base::Stat(fontPath);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--font");
    }
    r.Opts.FontPath = fontPath;
  } else {
    // Only this branch swaps fonts. A font named with --font is kept even if the titles hold CJK
    // script.
    r.Opts.FontPath = findSystemFont();
    // drawtext draws with its one font file and falls back to no other, so
    // titles in Chinese, Japanese or Korean take a font that has them.
    if (titlesNeedCJK(plan)) {
      // Without a CJK font on the system the general system font stays in place, and the render
      // goes on.
      if (std::string cjk = findCJKFont(); !cjk.empty()) r.Opts.FontPath = cjk;
    }
  }
  highlight::GradeCaps caps = highlight::GradeCapabilities(ffmpeg, plan);
  r.Opts.HasExposure = caps.HasExposure;
  r.Opts.HasHueSaturation = caps.HasHueSaturation;
  highlight::DuckResolution duck = highlight::ResolveDuck(
      ctx, ffmpeg, plan, nullptr, [](const std::string& msg) { output::WriteProgressLine(msg); });
  r.Opts.Duck = duck.Duck;
  r.Opts.Loudness = duck.Loudness;
  r.Warnings = caps.Warnings;
  r.Warnings.insert(r.Warnings.end(), duck.Warnings.begin(), duck.Warnings.end());
  return r;
}

// Takes a parsed document to a finished file: probe, plan, check the output, resolve the options,
// compile, run, rename. Media paths in the document must already be resolved. A width or height
// below 1 means no canvas was asked for. The returned plan is the one compiled, so its Texts are
// empty when libass drew the titles.
EditRender renderEditDoc(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc, int64_t width,
                         int64_t height, const std::string& outPath, const std::string& fontPath) {
  base::Cleanups tmp;
  output::Progressf("[vux] probing media...");
  vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, ffmpeg, doc);
  // One missing side discards both, so 1280 by 0 is not completed to a matching height but
  // replaced by the still's size or by {0, 0}.
  if (width < 1 || height < 1) std::tie(width, height) = stillsCanvas(doc, probes);
  EditRender res;
  res.Plan = vuro::Normalize(doc, probes, width, height, "", 0);
  // A reference, not a copy: clearing the titles below also changes the plan that is returned.
  vuro::Plan& plan = res.Plan;

  // ffmpeg gets the output as an absolute path, so a name that begins with
  // "-" can never read as an option.
  std::string absOut = base::filepath::Abs(outPath);
  refuseOverwritingInput(plan, absOut);

  EditCompileOpts resolved = resolveEditCompileOpts(ctx, ffmpeg, plan, absOut, fontPath);
  // ffmpeg writes a hidden sibling with the same extension (so the same
  // container) that replaces the output only once the render succeeded: a
  // failed or interrupted render never leaves an existing output half-written.
  const std::string outExt = base::filepath::Ext(absOut);
  // For /v/cut.mp4 the extension is .mp4 and the stem is cut. The temporary file is placed in /v
  // too, so the final rename stays within one directory.
  const std::string stem = base::filepath::Base(absOut.substr(0, absOut.size() - outExt.size()));
  const std::string partial =
      base::filepath::Join(base::filepath::Dir(absOut), base::HiddenTempName(stem, ".partial-", outExt));
  resolved.Opts.OutPath = partial;
  // Registered before ffmpeg starts, so a partial file is covered however the render fails. After
  // a successful rename nothing exists under this name and the check makes the cleanup do nothing.
  tmp.Add([partial] {
    if (base::StatIfExists(partial)) base::Remove(partial);
  });
  // If this ffmpeg has the ass filter, the titles are drawn from a subtitle script. Otherwise they
  // stay in the plan and CompileArgs receives them together with the chosen font.
  if (!plan.Texts.empty() && ffmpegcap::HasFilter(ffmpeg, "ass")) {
    std::string script = highlight::BuildTitleASS(plan.W, plan.H, plan.Texts);
    highlight::LibassOverlay overlay = highlight::LibassSegment(absOut, "title-*.ass", script);
    tmp.Add(overlay.Cleanup);
    // The overlay filter sits between two labelled pads, [vsin] going in and [vsub] coming out.
    // The compiled graph has to join it by these labels, so they can't be renamed here alone.
    resolved.Opts.SubtitlesGraph = "[vsin]" + overlay.Filter + "[vsub]";
    // Cleared only after the script was built from them. Left in place, the same titles would
    // reach CompileArgs a second time.
    plan.Texts.clear();
  }
  res.Warnings = plan.Warnings;
  res.Warnings.insert(res.Warnings.end(), resolved.Warnings.begin(), resolved.Warnings.end());
  // Shown before the render starts, so the warnings are seen even when ffmpeg then fails.
  for (const std::string& w : res.Warnings) output::Progressf("[vux] warning: {}", w);

  std::vector<std::string> args = vuro::CompileArgs(plan, resolved.Opts);
  // From here on ext.Args is the command line to run, not args. The cleanup is handed to tmp
  // because whatever the graph was moved to must last until ffmpeg has ended.
  vuro::ExternalizedGraph ext = vuro::ExternalizeFilterGraph(args, base::filepath::Dir(absOut));
  tmp.Add(ext.Cleanup);

  output::Progressf("[vux] rendering {} segment(s), {:.1f}s output...", plan.Segments.size(),
                    plan.OutputDuration());
  runToolFFmpeg(ctx, ffmpeg, ext.Args);
  // A run that raised no error is not enough: a missing or empty partial file counts as a failure
  // too. The message names the path the user asked for, not the temporary one.
  auto info = base::StatIfExists(partial);
  if (!info || info->size == 0) throw Errorf("render produced no output at {}", base::Quote(outPath));
  base::Rename(partial, absOut);
  return res;
}

// Turns the size flags into a canvas, with {0, 0} leaving the choice to the render. It asks
// whether a flag was given, not whether it is nonzero, so --width 0 --height 0 is refused instead
// of passing for the default. One side alone is accepted only together with --aspect.
std::pair<int64_t, int64_t> resolveEditCanvas(cli::Command& cmd, const std::string& aspect, int64_t width,
                                              int64_t height) {
  bool wGiven = cmd.Changed("width"), hGiven = cmd.Changed("height");
  if (!wGiven && !hGiven && aspect.empty()) return {0, 0};
  if (wGiven && hGiven && aspect.empty()) {
    if (width <= 0 || height <= 0) throw Error("--width and --height must be positive");
    return {evenSide(width), evenSide(height)};
  }
  if (aspect.empty()) throw Error("pass both --width and --height, or pair one of them with --aspect");
  return resolveDimensions(aspect, width, height, wGiven, hGiven);
}

std::unique_ptr<cli::Command> newMediaEditRenderCmd() {
  auto c = std::make_unique<cli::Command>("render <edit.vuro>", "Render a .vuro edit script to a video with ffmpeg");
  c->longHelp =
      "Render a .vuro edit script with a local ffmpeg.\n\n"
      "The script is parsed, every media file it references is probed, and the composed edit is rendered in one "
      "ffmpeg run: the kept segments joined with the script's transition, text and image overlays, colour "
      "grading and fades, and, when the script has `music` or `normalize` lines, the same measured ducking and "
      "loudness staging as `vux media mix`.\n\n"
      "Relative media paths in the script resolve against the script's own directory, so the script renders "
      "the same from any working directory. The canvas defaults to the source's own size (for a script of "
      "stills alone, the first still's size); set it with --width/--height or --aspect (16:9, 1:1, 9:16).\n\n"
      "A local ffmpeg is required: --ffmpeg, then $FFMPEG, then ffmpeg on the PATH.";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "o", "", "Output video path (.mp4)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (overrides $FFMPEG and PATH)");
  f.String("font", "", "", "Font file for text overlays (default: a system font)");
  f.Int("width", "", 0, "Output width (default: source width)");
  f.Int("height", "", 0, "Output height (default: source height)");
  f.String("aspect", "", "", "Output aspect preset: 16:9, 1:1, or 9:16 (default: source dimensions)");
  f.String("upload-album", "", "", "Upload the result into this album (ID or name)");
  f.String("new-upload-album", "", "", "Create/reuse an album with this name and upload the result into it");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string uploadAlbum = cmd.LookupFlag("upload-album")->String();
    const std::string newUploadAlbum = cmd.LookupFlag("new-upload-album")->String();
    // Checked along with the output name before the script is read, so a wrong combination doesn't
    // cost a whole render.
    if (!uploadAlbum.empty() && !newUploadAlbum.empty()) {
      throw Error("--upload-album and --new-upload-album are mutually exclusive");
    }
    const std::string& script = args[0];
    std::string out = cmd.LookupFlag("output")->String();
    refuseUnfitVideoOutput(out);
    std::string text = base::ReadFile(script);
    vuro::Doc doc = vuro::ParseText(text, script);
    std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    // Must come before renderEditDoc, which probes by these paths. With the script at /e/cut.vuro,
    // a relative a.mp4 means /e/a.mp4.
    highlight::ResolveEditDocPaths(doc, base::filepath::Dir(base::filepath::Abs(script)));
    auto [w, h] = resolveEditCanvas(cmd, cmd.LookupFlag("aspect")->String(), cmd.LookupFlag("width")->Int(),
                                    cmd.LookupFlag("height")->Int());
    EditRender r =
        renderEditDoc(base::RootContext(), ffmpeg, doc, w, h, out, cmd.LookupFlag("font")->String());
    editRenderResult res;
    res.input = script;
    res.output = out;
    res.durationSec = r.Plan.OutputDuration();
    res.segments = static_cast<int64_t>(r.Plan.Segments.size());
    res.transition = r.Plan.Transition.Type;
    res.width = r.Plan.W;
    res.height = r.Plan.H;
    res.fps = r.Plan.FPS;
    res.warnings = r.Warnings;
    if (!uploadAlbum.empty() || !newUploadAlbum.empty()) {
      // By now the video is in its final place, so a failed upload doesn't remove it. The error
      // says where it is, but no result record is printed.
      try {
        res.album = uploadCollageResult(base::RootContext(), out, uploadAlbum, newUploadAlbum);
      } catch (...) {
        throw Wrapf(std::current_exception(), "rendered {} but upload failed", out);
      }
    }
    output::Notify("vux media edit", "Render finished: " + out);
    output::Print(res);
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaEditCmd() {
  auto c = std::make_unique<cli::Command>("edit", "Work with .vuro edit scripts (render, generate, export)");
  c->longHelp =
      "Work with .vuro edit scripts.\n\n"
      "The .vuro language describes a composed video edit: the segments kept by cut and delete lines, "
      "transitions between them, text and image overlays, colour grading, a ducked music bed and loudness "
      "normalization. The commands below render, generate and export such scripts.";
  c->AddCommand(newMediaEditRenderCmd());
  c->AddCommand(newMediaEditGenerateCmd());
  c->AddCommand(newMediaEditExportCmd());
  return c;
}

}  // namespace vux::cmd
