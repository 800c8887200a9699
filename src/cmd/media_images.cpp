// vux media convert and resize: their flags and help, over the conversion
// and the resizing of imagetools.
#include "cmd/media_images.h"

#include <algorithm>

#include "base/errors.h"
#include "base/files.h"
#include "cmd/media.h"
#include "output/output.h"

namespace vux::cmd {

// ---- convert ------------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaConvertCmd() {
  auto c = std::make_unique<cli::Command>("convert <input>... ",
                                          "Convert local images between PNG, JPEG, WebP, and HEIF");
  c->longHelp =
      "Convert local still images between PNG, JPEG and WebP, and read HEIF/HEIC photos. No ffmpeg is needed.\n"
      "\n"
      "Single-file mode: one input and --output; the target format is inferred from --output's extension.\n"
      "  vux media convert photo.heic --output photo.jpg\n"
      "\n"
      "Batch mode (several inputs, a folder, or -r): needs both --output-dir and --to. Each output is named\n"
      "<basename>.<target-ext> inside --output-dir. Per-file failures are reported in the JSON manifest while\n"
      "the other workers continue.\n"
      "  vux media convert ~/Pictures -r --include '*.heic' --output-dir out --to jpg\n"
      "\n"
      "HEIF input needs the platform's HEIF decoder (on Linux the libheif command-line tools, e.g. apt install\n"
      "libheif-examples). HEIF output is not offered. WebP output is lossless (the encoder has no lossy mode) and\n"
      "ignores --quality. Conversions to JPEG flatten transparency onto white. --quality (1-100, default 90)\n"
      "applies to JPEG only.";
  // At least one input is demanded here, so the run handler can read args[0] without testing for
  // an empty list.
  c->args = cli::MinimumNArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Single-file mode: output file path (extension determines target format)");
  f.String("output-dir", "", "", "Batch mode: directory to write converted files into (created if missing)");
  f.String("to", "", "", "Batch mode: target format — jpg|jpeg|png|webp");
  f.Int("quality", "", 90, "JPEG quality 1–100 (ignored for PNG and WebP output)");
  f.Int("concurrency", "", 4, "Batch mode: parallel workers");
  f.Bool("recursive", "r", false, "Batch mode: walk directory args recursively");
  f.String("include", "", "", "Batch mode: comma-separated basename globs to include (e.g. '*.heic,*.png')");
  f.String("exclude", "", "", "Batch mode: comma-separated basename globs to exclude");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string output = cmd.LookupFlag("output")->String();
    const std::string outDir = cmd.LookupFlag("output-dir")->String();
    const std::string to = cmd.LookupFlag("to")->String();
    const int quality = cli::ClampToInt(cmd.LookupFlag("quality")->Int());
    const bool recursive = cmd.LookupFlag("recursive")->Bool();
    const std::string include = cmd.LookupFlag("include")->String();
    const std::string exclude = cmd.LookupFlag("exclude")->String();
    if (quality < 1 || quality > 100) throw Error("--quality must be between 1 and 100");
    // The mode is inferred, not asked for: one batch-only flag or a second input is enough. "a.png
    // b.png --output c.jpg" counts as batch because args.size() is 2, and then fails below on
    // --output. --concurrency and --quality leave the choice untouched.
    const bool batch =
        !outDir.empty() || !to.empty() || recursive || !include.empty() || !exclude.empty() || args.size() > 1;
    if (!batch) {
      if (output.empty()) throw Error("--output is required (or pass --output-dir + --to for batch mode)");
      // The target is settled from the output path before the input is opened, so an error about
      // the extension comes up before any decoding.
      const std::string target = imagetools::targetFormatFromPath(output);
      // This has to come before convertOne. Once the output has been written over its own source,
      // the original picture is gone.
      refuseOverwritingInputs(output, {args[0]});
      json::Value rec = imagetools::convertOne(args[0], output, target, quality);
      output::Print(rec);
      return;
    }
    // From here on the flags of the two modes exclude each other. Each missing or misplaced one
    // stops the run before a folder is walked or created.
    if (!output.empty()) throw Error("--output is for single-file mode; use --output-dir + --to for batch");
    if (outDir.empty()) throw Error("batch mode requires --output-dir");
    if (to.empty()) throw Error("batch mode requires --to (jpg|jpeg|png|webp)");
    const std::string target = imagetools::normalizeTargetFlag(to);
    std::vector<std::string> inc, exc;
    // The patterns are parsed in two separate blocks so that an error carries the name of the flag
    // it came from.
    try {
      inc = splitGlobs(include);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--include");
    }
    try {
      exc = splitGlobs(exclude);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--exclude");
    }
    // Directories, glob arguments and plain files become one flat list. The filters apply to
    // walked and globbed names, while a file named outright is kept whatever they say.
    std::vector<std::string> files = expandPaths(args, recursive, inc, exc);
    // Tested before the output directory is made, so a run that matches nothing leaves no empty
    // folder behind.
    if (files.empty()) throw Error("no files matched");
    try {
      base::MkdirAll(outDir, 0755);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "create --output-dir");
    }
    // Zero and negative values become one worker: --concurrency 0 and --concurrency -3 both run
    // the files one after another.
    const int workers = std::max(1, cli::ClampToInt(cmd.LookupFlag("concurrency")->Int()));
    // A file that fails inside the batch becomes a record in the printed manifest; the errors
    // thrown above end the command with no manifest at all.
    output::Print(imagetools::runBatchConvert(files, outDir, target, quality, workers));
  };
  return c;
}

// ---- resize -------------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaResizeCmd() {
  auto c = std::make_unique<cli::Command>("resize <input>",
                                          "Resize a local PNG, JPEG, or WebP image, preserving aspect ratio");
  c->longHelp =
      "Write a resized copy of a local PNG, JPEG or WebP image in the same format.\n"
      "\n"
      "Set exactly one of --width or --height; the other side is derived from the source's aspect ratio, so the\n"
      "image is never distorted. The output format comes from the file's header, not its extension. HEIF/HEIC\n"
      "input is refused: convert it first with `vux media convert`. Upscaling is allowed (handy for thumbnails\n"
      "from generated images that came out small). Scaling uses a high-quality Catmull-Rom filter.\n"
      "  vux media resize photo.jpg --width 1080 --output photo-1080.jpg";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("output", "", "", "Output file path (required)");
  f.Int("width", "", 0, "Target width in pixels (height derived from aspect ratio)");
  f.Int("height", "", 0, "Target height in pixels (width derived from aspect ratio)");
  c->MarkFlagRequired("output");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string output = cmd.LookupFlag("output")->String();
    // Zero is the flag's default and stands for "not given", so an explicit --width 0 is treated
    // like a missing --width.
    const int64_t width = cmd.LookupFlag("width")->Int();
    const int64_t height = cmd.LookupFlag("height")->Int();
    // A second look at the required flag, for an --output that was given but is an empty string.
    if (output.empty()) throw Error("--output is required");
    if (width < 0 || height < 0) throw Error("--width and --height must be positive");
    // The test is true when both sides agree, which covers two mistakes at once. 0 and 0 gives
    // false == false, 800 and 600 gives true == true, and both are refused; 1080 and 0 differ and
    // pass. Negative values must be gone by now, since they would count as unset here.
    if ((width > 0) == (height > 0)) throw Error("exactly one of --width or --height must be set");
    // Checked before runResize is called, so that resizing a picture onto itself is refused while
    // the source is still intact.
    refuseOverwritingInputs(output, {args[0]});
    // Both values are passed on, and exactly one of them is above zero; the zero marks the side to
    // derive from the aspect ratio.
    output::Print(imagetools::runResize(args[0], output, width, height));
  };
  return c;
}

}  // namespace vux::cmd
