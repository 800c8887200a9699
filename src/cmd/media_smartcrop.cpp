// vux media smartcrop: photos cropped to an exact size or an aspect ratio
// with the window placed around the subject Gemini found (or a fixed
// heuristic placement), one file or a batch into a folder.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cleanups.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_images.h"
#include "geminiaccess/geminiaccess.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---- targets ------------------------------------------------------------------------

namespace {

// Two positive base-10 integers separated by sep, or nothing.
std::optional<std::pair<int64_t, int64_t>> twoPositive(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  int64_t v[2];
  for (int i = 0; i < 2; i++) {
    try {
      v[i] = base::Atoi64(base::TrimSpace(parts[static_cast<size_t>(i)]));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (v[i] <= 0) return std::nullopt;
  }
  return std::make_pair(v[0], v[1]);
}

}  // namespace

smartcropTarget parseSizeSpec(const std::string& text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  auto wh = twoPositive(t, 'x');
  if (!wh) throw Errorf("size must be WxH in positive pixels (e.g. 1080x1350), got {}", base::Quote(text));
  return {true, wh->first, wh->second, false};
}

smartcropTarget parseAspectSpec(const std::string& text) {
  auto wh = twoPositive(base::TrimSpace(text), ':');
  if (!wh) throw Errorf("aspect must be W:H with positive integers (e.g. 4:5), got {}", base::Quote(text));
  return {false, wh->first, wh->second, false};
}

smartcropTarget parseTargetSpec(const std::string& text) {
  if (text.find(':') != std::string::npos) return parseAspectSpec(text);
  if (text.find_first_of("xX") != std::string::npos) return parseSizeSpec(text);
  throw Errorf("expected WxH pixels (e.g. 1080x1350) or W:H aspect (e.g. 4:5), got {}", base::Quote(text));
}

// ---- prompts ----------------------------------------------------------------------------

bool lineReader::readLine(std::string* line) {
  line->clear();
  while (true) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line->append(start, n);
        pos_ += n + 1;
        return true;
      }
      line->append(start, len_ - pos_);
      pos_ = len_;
    }
    if (eof_) return false;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
}

namespace {
void ask(const std::string& question) {
  output::Stderr->write(question.data(), static_cast<std::streamsize>(question.size()));
  output::Stderr->flush();
}
}  // namespace

smartcropTarget promptSmartcropTarget(lineReader& in) {
  for (int attempt = 0; attempt < 3; attempt++) {
    ask("Target crop — pixel size (WxH, e.g. 1080x1350) or aspect ratio (W:H, e.g. 4:5): ");
    std::string line;
    const bool more = in.readLine(&line);
    const std::string answer(base::TrimSpace(line));
    if (!answer.empty()) {
      try {
        return parseTargetSpec(answer);
      } catch (const std::exception& e) {
        ask(std::string("  ") + e.what() + "\n");
      }
    }
    if (!more) break;
  }
  throw Error("no valid target given — pass --size WxH or --aspect W:H");
}

std::string promptSmartcropClue(lineReader& in) {
  ask("Clue for the subject detector (optional, Enter to skip — e.g. \"make sure faces are in the frame\"): ");
  std::string line;
  in.readLine(&line);
  return std::string(base::TrimSpace(line));
}

bool stdinIsTTY() { return ::isatty(0) == 1; }

// ---- the crop window ----------------------------------------------------------------------

std::pair<int64_t, int64_t> computeAspectCropDims(int64_t srcW, int64_t srcH, int64_t aw, int64_t ah) {
  // The products in 128 bits: ratio terms are user input of any size.
  const __int128 lhs = static_cast<__int128>(aw) * srcH;
  const __int128 rhs = static_cast<__int128>(ah) * srcW;
  if (lhs > rhs) {
    auto h = static_cast<int64_t>(std::round(static_cast<double>(srcW) * static_cast<double>(ah) / static_cast<double>(aw)));
    return {srcW, std::max<int64_t>(1, std::min(h, srcH))};
  }
  auto w = static_cast<int64_t>(std::round(static_cast<double>(srcH) * static_cast<double>(aw) / static_cast<double>(ah)));
  return {std::max<int64_t>(1, std::min(w, srcW)), srcH};
}

double clampFloat(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

int64_t placeCropAxis(double src, double crop, double start, double size) {
  const double maxOff = src - crop;
  double lo = 0, hi = maxOff;
  if (crop >= size) {
    lo = std::max(0.0, start + size - crop);
    hi = std::min(maxOff, start);
    if (lo > hi) {
      lo = 0;
      hi = maxOff;
    }
  }
  auto off = static_cast<int64_t>(std::round(clampFloat(start + size / 2 - crop / 2, lo, hi)));
  return std::clamp<int64_t>(off, 0, std::max<int64_t>(0, static_cast<int64_t>(maxOff)));
}

std::pair<int64_t, int64_t> placeCropWindow(int64_t srcW, int64_t srcH, int64_t cw, int64_t ch,
                                            const std::optional<media::SubjectBox>& box) {
  if (!box || !box->Found) {
    return {(srcW - cw) / 2, static_cast<int64_t>(std::round(0.15 * static_cast<double>(srcH - ch)))};
  }
  const auto W = static_cast<double>(srcW), H = static_cast<double>(srcH);
  const double sx = clampFloat(box->X * W, 0, W);
  const double sy = clampFloat(box->Y * H, 0, H);
  const double sw = std::min(box->W * W, W - sx);
  const double sh = std::min(box->H * H, H - sy);
  return {placeCropAxis(W, static_cast<double>(cw), sx, sw), placeCropAxis(H, static_cast<double>(ch), sy, sh)};
}

// ---- one photo and a batch ----------------------------------------------------------------

json::Value smartcropOne(const std::string& input, const std::string& output, const smartcropTarget& target,
                         int quality, const std::optional<media::SubjectBox>& box) {
  const std::string format = sniffInputFormat(input);
  if (format == "heif") {
    throw Error("HEIF input is not supported by smartcrop — convert to PNG or JPEG first with `vux media convert`");
  }
  imaging::Image src = decodeInputImage(input, format);
  if (src.W == 0 || src.H == 0) throw Error("source image has zero dimensions");
  int64_t cw = 0, ch = 0, ow = 0, oh = 0;
  if (target.sizeMode && target.noScale) {
    if (src.W < target.W || src.H < target.H) {
      throw Errorf("source is {}x{} — smaller than --size {}x{}; omit --no-scale to allow scaling", src.W, src.H,
                   target.W, target.H);
    }
    cw = ow = target.W;
    ch = oh = target.H;
  } else {
    std::tie(cw, ch) = computeAspectCropDims(src.W, src.H, target.W, target.H);
    ow = target.sizeMode ? target.W : cw;
    oh = target.sizeMode ? target.H : ch;
  }
  checkEncodable(format, ow, oh);
  const bool upscaled = cw < ow || ch < oh;
  if (upscaled) {
    progressLine(fmt::format("[vux] smartcrop: {} is smaller than the target — upscaling {}x{} -> {}x{}",
                             base::Quote(input), cw, ch, ow, oh));
  }
  const auto [x, y] = placeCropWindow(src.W, src.H, cw, ch, box);
  imaging::Image out;
  if (cw == ow && ch == oh) {
    out = imaging::Crop(src, static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw), static_cast<int>(ch));
  } else {
    out = imaging::ResizeWindow(src, static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw),
                                static_cast<int>(ch), static_cast<int>(ow), static_cast<int>(oh), imageThreads());
  }
  writeImageOutput(output, encodeImageAs(out, format, quality));
  json::Value r = json::Value::object();
  r["input"] = input;
  r["output"] = output;
  r["format"] = format;
  r["sourceWidth"] = src.W;
  r["sourceHeight"] = src.H;
  r["crop"] = json::Value{{"x", x}, {"y", y}, {"width", cw}, {"height", ch}};
  r["outputWidth"] = ow;
  r["outputHeight"] = oh;
  r["subject"] = box && box->Found ? "detected" : "heuristic";
  r["upscaled"] = upscaled;
  return r;
}

json::Value runSmartcropBatch(const std::vector<std::string>& photos, const std::string& outDir,
                              const smartcropTarget& target, int quality, int workers,
                              const std::map<std::string, media::SubjectBox>& boxes) {
  std::vector<std::string> outputs;
  for (const std::string& p : photos) {
    const std::string base = fp::Base(p);
    const std::string ext = fp::Ext(base);
    outputs.push_back(fp::Join(outDir, base.substr(0, base.size() - ext.size()) + "-smartcrop" + ext));
  }
  return runImageBatch(photos, outputs, workers, "cropped", [&](size_t i) {
    std::optional<media::SubjectBox> box;
    if (auto it = boxes.find(photos[i]); it != boxes.end()) box = it->second;
    return smartcropOne(photos[i], outputs[i], target, quality, box);
  });
}

// ---- the command --------------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaSmartcropCmd() {
  auto c = std::make_unique<cli::Command>("smartcrop [paths...]",
                                          "AI smart-crop photos so the subject stays in frame (Gemini detection)");
  c->aliases = {"smart-crop"};
  c->longHelp =
      "Crop photos to a target pixel size or aspect ratio, with Gemini locating the main subject so the crop never\n"
      "cuts it off. It uses the same detector and subject cache as `vux media collage --smart-crop`.\n"
      "\n"
      "Sources: exactly one of positional paths, --folder, or --album <id|name> (downloaded first). Photos only:\n"
      "videos are skipped with a warning, and HEIF/HEIC must be converted first with `vux media convert`.\n"
      "\n"
      "  --size WxH    crop the largest region of that aspect around the subject and scale it to exactly WxH\n"
      "                (small sources are upscaled, with a warning); with --no-scale cut a literal WxH window\n"
      "                instead (an error when the source is smaller).\n"
      "  --aspect W:H  crop the largest matching region at native resolution, any integer ratio.\n"
      "  --clue TEXT   optional guidance for the detector; it overrides the default face-first preference when\n"
      "                they conflict.\n"
      "\n"
      "A missing --size/--aspect (and --clue) is asked for when standard input is a terminal; without a terminal\n"
      "a missing target is an error.\n"
      "\n"
      "Single-file mode (one path) writes --output. Batch mode (several paths, --folder or --album) writes\n"
      "<name>-smartcrop.<ext> files into --output-dir and reports per-file failures in the JSON manifest without\n"
      "aborting. The output format matches the input format (sniffed from the file header).\n"
      "\n"
      "A Gemini key (or AI credits) is needed; detection failures fall back to a heuristic crop rather than\n"
      "failing the run.";
  cli::FlagSet& f = c->Flags();
  f.String("folder", "", "", "Local folder of photos (exclusive with --album and positional paths)");
  f.String("album", "", "", "Library album (id or name) as the source; its media are downloaded first");
  f.String("clue", "", "", "Free-text guidance for the subject detector (asked for on a terminal when not given)");
  f.String("size", "", "", "Exact output size WxH in pixels: crop to that aspect around the subject, then scale");
  f.String("aspect", "", "", "Target aspect W:H: the largest matching region at native resolution, never resampled");
  f.Bool("no-scale", "", false,
         "With --size: cut a literal WxH window instead of crop+scale (an error when the source is smaller)");
  f.String("output", "", "", "Single-file mode: output file");
  f.String("output-dir", "", "", "Batch mode: folder for the cropped files (created when missing)");
  f.Int("quality", "", 90, "JPEG quality 1-100 (not used for PNG and WebP)");
  f.Int("concurrency", "", 4, "Batch mode: parallel crop workers");
  f.String("cache", "", "",
           "Subject-box cache file (default ~/.vux/collage-subjects.json, shared with media collage "
           "--smart-crop-cache)");
  f.Bool("yes", "", false, "Overwrite the --output file when it exists");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    Context ctx = base::RootContext();
    const std::string folder = cmd.LookupFlag("folder")->String();
    const std::string album = cmd.LookupFlag("album")->String();
    const std::string output = cmd.LookupFlag("output")->String();
    const std::string outDir = cmd.LookupFlag("output-dir")->String();
    const std::string sizeSpec = cmd.LookupFlag("size")->String();
    const std::string aspectSpec = cmd.LookupFlag("aspect")->String();
    const bool noScale = cmd.LookupFlag("no-scale")->Bool();
    const int quality = cli::ClampToInt(cmd.LookupFlag("quality")->Int());
    if (quality < 1 || quality > 100) throw Error("--quality must be between 1 and 100");
    const int given = (args.empty() ? 0 : 1) + (folder.empty() ? 0 : 1) + (album.empty() ? 0 : 1);
    if (given == 0) throw Error("provide source photos: positional paths, --folder <dir>, or --album <id|name>");
    if (given > 1) {
      throw Error("--folder, --album, and positional paths are mutually exclusive — pass exactly one source");
    }
    const bool batch = !folder.empty() || !album.empty() || args.size() > 1 || !outDir.empty();
    if (batch) {
      if (!output.empty()) throw Error("--output is for single-file mode; use --output-dir for batch");
      if (outDir.empty()) throw Error("batch mode requires --output-dir");
    } else {
      if (output.empty()) throw Error("--output is required (or pass --output-dir for batch mode)");
      refuseExistingOutput(output, cmd.LookupFlag("yes")->Bool());
      if (!args.empty()) refuseOverwritingInputs(output, {args[0]});
    }
    if (!sizeSpec.empty() && !aspectSpec.empty()) {
      throw Error("--size and --aspect are mutually exclusive; pass one or the other");
    }
    lineReader in(0);
    smartcropTarget target;
    if (!sizeSpec.empty()) {
      target = parseSizeSpec(sizeSpec);
    } else if (!aspectSpec.empty()) {
      target = parseAspectSpec(aspectSpec);
    } else if (!stdinIsTTY()) {
      throw Error("--size or --aspect is required (e.g. --size 1080x1350 or --aspect 4:5)");
    } else {
      target = promptSmartcropTarget(in);
    }
    if (noScale && !target.sizeMode) {
      throw Error("--no-scale requires --size (aspect mode already never resamples)");
    }
    target.noScale = noScale && target.sizeMode;
    if (target.sizeMode) {
      // An output beyond the pixel budget is refused before any source is read.
      try {
        imaging::CheckSize(imaging::Format::Unknown, target.W, target.H);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "--size {}x{}", target.W, target.H);
      }
    }
    std::string clue = cmd.LookupFlag("clue")->String();
    if (clue.empty() && !cmd.Changed("clue") && stdinIsTTY()) clue = promptSmartcropClue(in);
    clue = std::string(base::TrimSpace(clue));

    collectedSources collected = collectCollageSources(ctx, args, folder, album);
    base::Cleanups cleanups;
    cleanups.Add(collected.cleanup);
    std::vector<CollageSource> photos;
    for (const CollageSource& s : collected.sources) {
      if (s.IsVideo) {
        output::Progressf("[vux] skipping {} — smartcrop is photos-only", base::Quote(s.Path));
        continue;
      }
      photos.push_back(s);
    }
    if (photos.empty()) {
      throw Error(
          "no photos found in the source (smartcrop is photos-only; HEIF/HEIC must be converted first with `vux "
          "media convert`)");
    }
    std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
    src->Get(ctx);
    std::string cachePath = cmd.LookupFlag("cache")->String();
    if (cachePath.empty()) cachePath = defaultSubjectCachePath();
    const auto boxes = resolveSubjectBoxes(ctx, photos, src.get(), cachePath, nowStamp(), clue);

    if (batch) {
      try {
        base::MkdirAll(outDir, 0755);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "create --output-dir");
      }
      const int workers = std::max(1, cli::ClampToInt(cmd.LookupFlag("concurrency")->Int()));
      std::vector<std::string> paths;
      for (const auto& p : photos) paths.push_back(p.Path);
      json::Value manifest = runSmartcropBatch(paths, outDir, target, quality, workers, boxes);
      output::Notify("vux — smartcrop done", outDir);
      output::Print(manifest);
      return;
    }
    std::optional<media::SubjectBox> box;
    if (auto it = boxes.find(photos[0].Path); it != boxes.end()) box = it->second;
    json::Value r = smartcropOne(photos[0].Path, output, target, quality, box);
    r["status"] = "ok";
    r["clue"] = clue;
    output::Notify("vux — smartcrop done", output);
    output::Print(r);
  };
  return c;
}

}  // namespace vux::cmd
