// Still images converted between PNG, JPEG and WebP (HEIF read through
// libheif's decoder) and resized with the Catmull-Rom kernel.
#include <unistd.h>

#include "base/cleanups.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/unicode.h"
#include "heif/heif.h"
#include "imagetools/imagetools.h"
#include "imaging/imaging.h"

namespace vux::imagetools {

namespace fp = base::filepath;

namespace {

// Re-encodes images, singly or as a batch, and makes scaled copies in the source format. Targets
// are first reduced to the names "png", "jpeg" and "webp", which can be compared directly with the
// sniffed input format. Each job then sniffs, decodes, transforms, encodes and writes, in that
// order, so a failure before the last step leaves the output path untouched. Errors are thrown,
// and success returns a JSON record of what was done.
std::string writtenExt(const std::string& target) {
  if (target == "jpeg") return ".jpg";
  return "." + target;
}

}  // namespace

// ---- convert ------------------------------------------------------------------------

std::string normalizeTargetFlag(const std::string& to) {
  // Both JPEG spellings become "jpeg", so " JPG " is accepted, and convertOne can compare the
  // result with a sniffed format. The error quotes the text as it was given.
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
  // What gets decoded is tracked apart from what was given, so the record still says "heif" when a
  // temporary PNG is read in its place.
  std::string readPath = input;
  std::string readFormat = from;
  base::Cleanups cleanups;
  if (from == "heif") {
    readPath = heif::ToPNG(input);
    // Registered before the decode, which can throw with the temporary PNG already on disk.
    cleanups.Add([readPath] { ::unlink(readPath.c_str()); });
    readFormat = "png";
  }
  imaging::Image img = decodeInputImage(readPath, readFormat);
  // Checked after decoding, so a damaged file reports its decode error even when its format equals
  // the target.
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
  // Quality affects only JPEG, so the other targets record null and not a number that had no
  // effect.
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
    // "a/photo.HEIC" with target "jpeg" becomes "photo.jpg" in outDir. Inputs from different
    // folders can plan the same output; runImageBatch settles such clashes.
    outputs.push_back(fp::Join(outDir, base.substr(0, base.size() - fp::Ext(base).size()) + writtenExt(target)));
  }
  // The job holds references to the local outputs and to the arguments, so every job must have
  // finished when runImageBatch returns.
  return runImageBatch(inputs, outputs, workers, "converted",
                       [&](size_t i) { return convertOne(inputs[i], outputs[i], target, quality); });
}

// ---- resize -------------------------------------------------------------------------

json::Value runResize(const std::string& input, const std::string& output, int64_t width, int64_t height) {
  const std::string format = sniffInputFormat(input);
  if (format == "heif") {
    throw Error("HEIF input is not supported by resize — convert to PNG or JPEG first with `vux media convert`");
  }
  imaging::Image src = decodeInputImage(input, format);
  // Both dimensions are divisors below.
  if (src.W == 0 || src.H == 0) throw Error("source image has zero dimensions");
  int64_t w = width, h = height;
  // A positive width wins and height is then ignored. Adding 0.5 before the cast rounds to
  // nearest: 1000x667 at width 100 gives 66.7 + 0.5, cut to 67.
  if (width > 0) {
    h = static_cast<int64_t>(static_cast<double>(width) * src.H / src.W + 0.5);
  } else {
    w = static_cast<int64_t>(static_cast<double>(height) * src.W / src.H + 0.5);
  }
  // Reached by extreme shapes, such as 3000x1 at width 100, where the height rounds to 0, and also
  // when both arguments are 0.
  if (w == 0 || h == 0) {
    throw Errorf("computed output dimensions are zero (W={}, H={}) — increase --width or --height", w, h);
  }
  // The canvas is refused before it is made when the encoder could not
  // write it or it is beyond the pixel budget.
  checkEncodable(format, w, h);
  // The narrowing to int relies on checkEncodable having refused oversized dimensions first.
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

}  // namespace vux::imagetools
