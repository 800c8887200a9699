// vux media smartcrop: its flags, help and checks, the subject boxes asked
// of the shared Gemini access, and the crop of one photo or a batch by
// imagetools.
#include <algorithm>
#include <optional>

#include "base/cleanups.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_images.h"
#include "cmd/media_tools.h"
#include "geminiaccess/geminiaccess.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::cmd {

// Crops photos in one pass from flags to files: settle the mode and the target, collect the
// photos, get a subject box for each path, then cut. Checks that need only the flags come first,
// so a mistake is reported before an album is downloaded or the detector is asked. One photo with
// --output goes through smartcropOne, everything else through runSmartcropBatch, and both take
// their boxes from the same map keyed by path. Flags are read by name when the command runs, so
// nothing is shared between the factory and the run.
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
    // Clamped while narrowing so that the range check below sees an out-of-range number. Plain
    // truncation to 32 bits would turn 4294967386 into 90 and let it pass.
    const int quality = cli::ClampToInt(cmd.LookupFlag("quality")->Int());
    if (quality < 1 || quality > 100) throw Error("--quality must be between 1 and 100");
    // Counts kinds of source, not files: three paths alone give 1, while one path plus --folder
    // gives 2 and is refused.
    const int given = (args.empty() ? 0 : 1) + (folder.empty() ? 0 : 1) + (album.empty() ? 0 : 1);
    if (given == 0) throw Error("provide source photos: positional paths, --folder <dir>, or --album <id|name>");
    if (given > 1) {
      throw Error("--folder, --album, and positional paths are mutually exclusive — pass exactly one source");
    }
    // An output folder is enough to select batch mode, so a single path with --output-dir is a
    // batch of one. A folder or album is a batch even if it holds a single photo.
    const bool batch = !folder.empty() || !album.empty() || args.size() > 1 || !outDir.empty();
    if (batch) {
      if (!output.empty()) throw Error("--output is for single-file mode; use --output-dir for batch");
      if (outDir.empty()) throw Error("batch mode requires --output-dir");
    } else {
      if (output.empty()) throw Error("--output is required (or pass --output-dir for batch mode)");
      refuseExistingOutput(output, cmd.LookupFlag("yes")->Bool());
      // In single-file mode the source count above leaves exactly one path in args. It may not be
      // the output itself, and --yes does not lift that rule.
      if (!args.empty()) refuseOverwritingInputs(output, {args[0]});
    }
    if (!sizeSpec.empty() && !aspectSpec.empty()) {
      throw Error("--size and --aspect are mutually exclusive; pass one or the other");
    }
    // Reads standard input, descriptor 0. The target prompt and the clue prompt share this one
    // reader, so the answers are taken in order from the same place.
    imagetools::lineReader in(0);
    imagetools::smartcropTarget target;
    if (!sizeSpec.empty()) {
      target = imagetools::parseSizeSpec(sizeSpec);
    } else if (!aspectSpec.empty()) {
      // The order of the branches matters: a prompt is reached only when neither flag was given
      // and standard input is a terminal, so a script gets an error instead of waiting for an
      // answer.
      target = imagetools::parseAspectSpec(aspectSpec);
    } else if (!imagetools::stdinIsTTY()) {
      throw Error("--size or --aspect is required (e.g. --size 1080x1350 or --aspect 4:5)");
    } else {
      target = imagetools::promptSmartcropTarget(in);
    }
    // Tests the resolved target rather than the --size flag, so --no-scale is also accepted when
    // the size was typed at the prompt.
    if (noScale && !target.sizeMode) {
      throw Error("--no-scale requires --size (aspect mode already never resamples)");
    }
    target.noScale = noScale && target.sizeMode;
    // Aspect mode has no fixed output size to check, since its result depends on each source.
    if (target.sizeMode) {
      // An output beyond the pixel budget is refused before any source is read.
      try {
        imaging::CheckSize(imaging::Format::Unknown, target.W, target.H);
      } catch (const std::exception&) {
        // Wrapped so that the message names the size, which may have come from the prompt and not
        // from a flag.
        throw Wrapf(std::current_exception(), "--size {}x{}", target.W, target.H);
      }
    }
    std::string clue = cmd.LookupFlag("clue")->String();
    // An explicit --clue "" means "no clue" and suppresses the question; checking for an empty
    // string alone would ask again.
    if (clue.empty() && !cmd.Changed("clue") && imagetools::stdinIsTTY()) {
      clue = imagetools::promptSmartcropClue(in);
    }
    // A clue of only spaces becomes empty here. The trimmed text is what the detector receives and
    // what the single-file result reports.
    clue = std::string(base::TrimSpace(clue));

    collectedSources collected = collectCollageSources(ctx, args, folder, album);
    base::Cleanups cleanups;
    // Registered before the checks below, so an early exit such as "no photos found" already has
    // the cleanup of the collected sources in place.
    cleanups.Add(collected.cleanup);
    std::vector<imagetools::CollageSource> photos;
    for (const imagetools::CollageSource& s : collected.sources) {
      if (s.IsVideo) {
        // Skipped videos are reported as progress and do not fail the run; only a source with no
        // photo left does. A folder with two photos and one video therefore goes on with two.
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
    // Called for its effect alone, as the result is not used. An exception from it ends the run
    // before any subject box is asked for.
    src->Get(ctx);
    std::string cachePath = cmd.LookupFlag("cache")->String();
    if (cachePath.empty()) cachePath = imagetools::defaultSubjectCachePath();
    // One call covers all the photos. The result maps a photo's path to its box, so later lookups
    // must use the same path text as the collected source.
    const auto boxes =
        imagetools::resolveSubjectBoxes(ctx, photos, src.get(), cachePath, imagetools::nowStamp(), clue);

    if (batch) {
      try {
        // Done only now, so a run that fails at the sources or the detector leaves no new output
        // folder behind.
        base::MkdirAll(outDir, 0755);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "create --output-dir");
      }
      // Zero and negative values fall back to one worker: --concurrency -3 runs the photos one
      // after another.
      const int workers = std::max(1, cli::ClampToInt(cmd.LookupFlag("concurrency")->Int()));
      std::vector<std::string> paths;
      // The batch takes bare paths; it finds each photo's subject through the boxes map, not
      // through the order of this list.
      for (const auto& p : photos) paths.push_back(p.Path);
      json::Value manifest = imagetools::runSmartcropBatch(paths, outDir, target, quality, workers, boxes);
      output::Notify("vux — smartcrop done", outDir);
      output::Print(manifest);
      return;
    }
    // A path without an entry leaves the box empty. That is not an error: smartcropOne is still
    // called, and the command's help promises a heuristic crop for this case.
    std::optional<media::SubjectBox> box;
    if (auto it = boxes.find(photos[0].Path); it != boxes.end()) box = it->second;
    json::Value r = imagetools::smartcropOne(photos[0].Path, output, target, quality, box);
    // Adds to the record that smartcropOne returned. The clue is reported even when it is empty,
    // so the key is always present in single-file output.
    r["status"] = "ok";
    r["clue"] = clue;
    output::Notify("vux — smartcrop done", output);
    output::Print(r);
  };
  return c;
}

}  // namespace vux::cmd
