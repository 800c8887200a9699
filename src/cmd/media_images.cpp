// vux media convert, resize and smartcrop: still images converted between
// PNG, JPEG and WebP (HEIF read through libheif's decoder), resized with the
// Catmull-Rom kernel, and cropped around the subject Gemini finds.
#include "cmd/media_images.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/cleanups.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "geminiaccess/geminiaccess.h"
#include "heif/heif.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

namespace {

std::string writtenExt(const std::string& target) {
  if (target == "jpeg") return ".jpg";
  return "." + target;
}

}  // namespace

// ---- convert ------------------------------------------------------------------------

std::string normalizeTargetFlag(const std::string& to) {
  const std::string t = base::ToLower(base::TrimSpace(to));
  if (t == "png") return "png";
  if (t == "jpg" || t == "jpeg") return "jpeg";
  if (t == "webp") return "webp";
  throw Errorf("--to: unsupported target {} (use jpg, jpeg, png, or webp)", base::Quote(to));
}

std::string targetFormatFromPath(const std::string& path) {
  const std::string ext = base::ToLower(fp::Ext(path));
  if (ext == ".png") return "png";
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
  if (ext == ".webp") return "webp";
  throw Errorf("cannot infer target format from --output extension {} (use .jpg, .jpeg, .png, or .webp)",
               base::Quote(ext));
}

json::Value convertOne(const std::string& input, const std::string& output, const std::string& target,
                       int quality) {
  const std::string from = sniffInputFormat(input);
  std::string readPath = input;
  std::string readFormat = from;
  base::Cleanups cleanups;
  if (from == "heif") {
    readPath = heif::ToPNG(input);
    cleanups.Add([readPath] { ::unlink(readPath.c_str()); });
    readFormat = "png";
  }
  imaging::Image img = decodeInputImage(readPath, readFormat);
  if (from == target) throw Errorf("input is already {} — nothing to convert", target);
  // JPEG has no transparency: what has an alpha channel goes onto white
  // (an opaque picture would come out of that unchanged).
  if (target == "jpeg" && img.Channels == 4) img = imaging::FlattenToWhite(img);
  const std::string bytes = encodeImageAs(img, target, quality);
  writeImageOutput(output, bytes);
  json::Value r = json::Value::object();
  r["input"] = input;
  r["output"] = output;
  r["from"] = from;
  r["to"] = target;
  r["quality"] = target == "jpeg" ? json::Value(quality) : json::Value(nullptr);
  r["sourceWidth"] = img.W;
  r["sourceHeight"] = img.H;
  return r;
}

json::Value runBatchConvert(const std::vector<std::string>& inputs, const std::string& outDir,
                            const std::string& target, int quality, int workers) {
  std::vector<std::string> outputs;
  for (const std::string& in : inputs) {
    const std::string base = fp::Base(in);
    outputs.push_back(fp::Join(outDir, base.substr(0, base.size() - fp::Ext(base).size()) + writtenExt(target)));
  }
  return runImageBatch(inputs, outputs, workers, "converted",
                       [&](size_t i) { return convertOne(inputs[i], outputs[i], target, quality); });
}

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
    const bool batch =
        !outDir.empty() || !to.empty() || recursive || !include.empty() || !exclude.empty() || args.size() > 1;
    if (!batch) {
      if (output.empty()) throw Error("--output is required (or pass --output-dir + --to for batch mode)");
      const std::string target = targetFormatFromPath(output);
      refuseOverwritingInputs(output, {args[0]});
      json::Value rec = convertOne(args[0], output, target, quality);
      output::Print(rec);
      return;
    }
    if (!output.empty()) throw Error("--output is for single-file mode; use --output-dir + --to for batch");
    if (outDir.empty()) throw Error("batch mode requires --output-dir");
    if (to.empty()) throw Error("batch mode requires --to (jpg|jpeg|png|webp)");
    const std::string target = normalizeTargetFlag(to);
    std::vector<std::string> inc, exc;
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
    std::vector<std::string> files = expandPaths(args, recursive, inc, exc);
    if (files.empty()) throw Error("no files matched");
    try {
      base::MkdirAll(outDir, 0755);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "create --output-dir");
    }
    const int workers = std::max(1, cli::ClampToInt(cmd.LookupFlag("concurrency")->Int()));
    output::Print(runBatchConvert(files, outDir, target, quality, workers));
  };
  return c;
}

// ---- resize -------------------------------------------------------------------------

namespace {

json::Value runResize(const std::string& input, const std::string& output, int64_t width, int64_t height) {
  const std::string format = sniffInputFormat(input);
  if (format == "heif") {
    throw Error("HEIF input is not supported by resize — convert to PNG or JPEG first with `vux media convert`");
  }
  imaging::Image src = decodeInputImage(input, format);
  if (src.W == 0 || src.H == 0) throw Error("source image has zero dimensions");
  int64_t w = width, h = height;
  if (width > 0) {
    h = static_cast<int64_t>(static_cast<double>(width) * src.H / src.W + 0.5);
  } else {
    w = static_cast<int64_t>(static_cast<double>(height) * src.W / src.H + 0.5);
  }
  if (w == 0 || h == 0) {
    throw Errorf("computed output dimensions are zero (W={}, H={}) — increase --width or --height", w, h);
  }
  // The canvas is refused before it is made when the encoder could not
  // write it or it is beyond the pixel budget.
  checkEncodable(format, w, h);
  imaging::Image out = imaging::Resize(src, static_cast<int>(w), static_cast<int>(h), imageThreads());
  writeImageOutput(output, encodeImageAs(out, format, 90));
  json::Value r = json::Value::object();
  r["format"] = format;
  r["input"] = input;
  r["output"] = output;
  r["sourceWidth"] = src.W;
  r["sourceHeight"] = src.H;
  r["outputWidth"] = w;
  r["outputHeight"] = h;
  return r;
}

}  // namespace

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
    const int64_t width = cmd.LookupFlag("width")->Int();
    const int64_t height = cmd.LookupFlag("height")->Int();
    if (output.empty()) throw Error("--output is required");
    if (width < 0 || height < 0) throw Error("--width and --height must be positive");
    if ((width > 0) == (height > 0)) throw Error("exactly one of --width or --height must be set");
    refuseOverwritingInputs(output, {args[0]});
    output::Print(runResize(args[0], output, width, height));
  };
  return c;
}

}  // namespace vux::cmd
