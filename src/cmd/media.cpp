// Shared functions of the media commands: locating ffmpeg and a fallback
// font, and canvas sizes from aspect presets.
#include "cmd/media.h"
#include "cmd/media_slideshow.h"

#include <limits>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/library.h"
#include "cmd/media_generate.h"
#include "cmd/media_image_edit.h"
#include "cmd/media_images.h"
#include "cmd/media_tools.h"
#include "cmd/media_upload.h"

namespace vux::cmd {

// Holds helpers shared by the media commands and assembles the media group. The lookups for ffmpeg
// and the title font let an explicit flag win and treat a bad one as an error, falling back to the
// system only when no flag is given. Canvas sizes come from explicit sides, from one side plus an
// aspect preset, or from the preset alone, and evenSide keeps computed sides even for the
// encoders.
const std::map<std::string, aspectPreset>& aspectPresets() {
  // Built once on first use and then shared, so references into the map stay valid for the life of
  // the program. The sides here must be even, because resolveDimensions returns a bare preset
  // without rounding it.
  static const std::map<std::string, aspectPreset> presets = {
      {"16:9", {1280, 720}}, {"1:1", {1080, 1080}}, {"9:16", {1080, 1920}}};
  return presets;
}

// Tries the flag, then the FFMPEG variable, then PATH. A flag or variable that names a missing
// file stops the search with an error that says which setting is wrong; going on would quietly run
// a different ffmpeg from the one asked for.
std::string resolveFFmpegBinary(const std::string& flag) {
  if (!flag.empty()) {
    try {
      base::Stat(flag);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "--ffmpeg {} not found", base::Quote(flag));
    }
    return flag;
  }
  std::string env = base::Getenv("FFMPEG");
  if (!env.empty()) {
    try {
      base::Stat(env);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "$FFMPEG={} not found", base::Quote(env));
    }
    return env;
  }
  std::string hit;
  try {
    hit = base::LookPath("ffmpeg");
  } catch (const std::exception&) {
    throw Error(
        "ffmpeg not found on PATH. Install it with `apt install ffmpeg` (Debian/Ubuntu) or your distro "
        "equivalent, or pass --ffmpeg <path>");
  }
  try {
    // PATH may hold relative entries, and an absolute result stays valid if the working directory
    // changes. If it cannot be made absolute, the hit is still usable as found.
    return base::filepath::Abs(hit);
  } catch (const std::exception&) {
    return hit;
  }
}

namespace {

// The order of the list is the order of preference. An empty string means that none of the paths
// exists, and callers must be ready for it.
std::string firstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (base::Exists(p)) return p;
  return "";
}

}  // namespace

std::string findSystemFont() {
  return firstExisting({
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/liberation/LiberationSans-Regular.ttf",
  });
}

// Without a flag the result may be empty, when no known system font is installed. A path given by
// flag must exist, and its error is prefixed with the flag's name.
std::string resolveTitleFont(const std::string& flag) {
  if (flag.empty()) return findSystemFont();
  try {
    base::Stat(flag);
  } catch (...) {
    throw Wrap(std::current_exception(), "--font");
  }
  return flag;
}

// Tries the Noto fonts before the WenQuanYi ones and, like findSystemFont, returns an empty string
// when none is installed.
std::string findCJKFont() {
  return firstExisting({
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
  });
}

int64_t evenSide(int64_t v) {
  // Odd values go up by one, so 721 becomes 722. The largest int64_t is odd and adding one would
  // overflow, so it goes down instead.
  if (v % 2 != 0) v = v == std::numeric_limits<int64_t>::max() ? v - 1 : v + 1;
  // Zero, one and negative values all end up as 2, the smallest even side.
  return v < 2 ? int64_t{2} : v;
}

namespace {
// The side that keeps the aspect of a given one, cut toward zero; a side
// too large for an integer stops at the largest one.
int64_t derivedSide(int64_t given, int64_t num, int64_t den) {
  // Multiplying as doubles avoids the integer overflow that a large side times a preset side could
  // cause.
  const double v = static_cast<double>(given) * static_cast<double>(num) / static_cast<double>(den);
  // 2 to the power 63 is the first double beyond the int64_t range, and casting it or anything
  // larger would be undefined behaviour.
  return v < 0x1p63 ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::max();
}
}  // namespace

std::pair<int64_t, int64_t> resolveDimensions(const std::string& aspect, int64_t width, int64_t height,
                                              bool widthGiven, bool heightGiven) {
  // Negative values are refused whether or not the flag was given; zero is handled case by case
  // below.
  if (width < 0 || height < 0) throw Error("--width and --height must be positive");
  // Encoders take only even sides: a given side and a derived one are both
  // made even the way sizes given without an aspect are.
  if (widthGiven && heightGiven) {
    // With both sides given, the aspect is neither used nor checked, so an unknown preset name
    // passes here.
    if (width != 0 && height != 0) return {evenSide(width), evenSide(height)};
    throw Error("--width and --height must be positive");
  }
  auto it = aspectPresets().find(aspect);
  if (it == aspectPresets().end()) {
    // The choices are spelled out in this text, so a new preset has to be added here as well as to
    // the map.
    throw Errorf("--aspect {} is not supported (choose one of: 16:9, 1:1, 9:16)", base::Quote(aspect));
  }
  const aspectPreset& p = it->second;
  // At most one side is given from here on. If that one is zero it counts as absent, and the
  // preset's own size is returned.
  if (widthGiven && width > 0) {
    const int64_t w = evenSide(width);
    // The other side is derived from the side already made even, then made even itself. A width of
    // 501 at 16:9 becomes 502, and 502 * 720 / 1280 = 282.375 is cut to 282.
    return {w, evenSide(derivedSide(w, p.h, p.w))};
  }
  if (heightGiven && height > 0) {
    const int64_t h = evenSide(height);
    // The same with the preset's sides swapped: a height of 501 becomes 502, and 502 * 1280 / 720
    // is cut to a width of 892.
    return {evenSide(derivedSide(h, p.w, p.h)), h};
  }
  return {p.w, p.h};
}

void addMediaCommands(cli::Command& media) {
  media.AddCommand(newMediaListCmd());
  media.AddCommand(newMediaUploadCmd());
  media.AddCommand(newMediaDownloadCmd());
  media.AddCommand(newMediaUpdateCmd());
  media.AddCommand(newMediaDeleteCmd());
  // The guarded commands are added only if the group has no child of that name yet, so one
  // attached earlier is kept and not doubled. The unguarded ones are added on every call, so this
  // function should run once per group.
  if (!media.FindChild("generate")) media.AddCommand(newMediaGenerateCmd());
  media.AddCommand(newMediaGenerateSummaryCmd());
  media.AddCommand(newMediaSemanticSearchCmd());
  if (!media.FindChild("convert")) media.AddCommand(newMediaConvertCmd());
  if (!media.FindChild("resize")) media.AddCommand(newMediaResizeCmd());
  if (!media.FindChild("smartcrop")) media.AddCommand(newMediaSmartcropCmd());
  media.AddCommand(newMediaVisualizeCmd());
  media.AddCommand(newMediaConcatCmd());
  media.AddCommand(newMediaCollageCmd());
  media.AddCommand(newMediaMixCmd());
  media.AddCommand(newMediaSlideshowCmd());
  if (!media.FindChild("edit")) media.AddCommand(newMediaEditCmd());
  if (!media.FindChild("transcribe")) media.AddCommand(newMediaTranscribeCmd());
  if (!media.FindChild("highlight")) media.AddCommand(newMediaHighlightCmd());
  if (!media.FindChild("clips")) media.AddCommand(newMediaClipsCmd());
  media.AddCommand(newMediaImageEditCmd());
}

}  // namespace vux::cmd
