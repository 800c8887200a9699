// Shared functions of the media commands: locating ffmpeg and a fallback
// font, and canvas sizes from aspect presets.
#include "cmd/media.h"

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/library.h"

namespace vux::cmd {

const std::map<std::string, aspectPreset>& aspectPresets() {
  static const std::map<std::string, aspectPreset> presets = {
      {"16:9", {1280, 720}}, {"1:1", {1080, 1080}}, {"9:16", {1080, 1920}}};
  return presets;
}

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
    return base::filepath::Abs(hit);
  } catch (const std::exception&) {
    return hit;
  }
}

std::string findSystemFont() {
  static const char* const candidates[] = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/liberation/LiberationSans-Regular.ttf",
  };
  for (const char* c : candidates)
    if (base::Exists(c)) return c;
  return "";
}

std::pair<int64_t, int64_t> resolveDimensions(const std::string& aspect, int64_t width, int64_t height,
                                              bool widthGiven, bool heightGiven) {
  if (width < 0 || height < 0) throw Error("--width and --height must be positive");
  if (widthGiven && heightGiven) {
    if (width != 0 && height != 0) return {width, height};
    throw Error("--width and --height must be positive");
  }
  auto it = aspectPresets().find(aspect);
  if (it == aspectPresets().end()) {
    throw Errorf("--aspect {} is not supported (choose one of: 16:9, 1:1, 9:16)", base::Quote(aspect));
  }
  const aspectPreset& p = it->second;
  auto evenAtLeast2 = [](int64_t v) {
    if (v % 2 != 0) v++;
    return v < 2 ? int64_t{2} : v;
  };
  if (widthGiven && width > 0) {
    auto h = static_cast<int64_t>(static_cast<double>(width) * static_cast<double>(p.h) / static_cast<double>(p.w));
    return {width, evenAtLeast2(h)};
  }
  if (heightGiven && height > 0) {
    auto w = static_cast<int64_t>(static_cast<double>(height) * static_cast<double>(p.w) / static_cast<double>(p.h));
    return {evenAtLeast2(w), height};
  }
  return {p.w, p.h};
}

void addMediaCommands(cli::Command& media) {
  media.AddCommand(newMediaListCmd());
  media.AddCommand(newMediaDownloadCmd());
  media.AddCommand(newMediaUpdateCmd());
  media.AddCommand(newMediaDeleteCmd());
  media.AddCommand(newMediaGenerateSummaryCmd());
  media.AddCommand(newMediaSemanticSearchCmd());
  if (!media.FindChild("edit")) media.AddCommand(newMediaEditCmd());
}

}  // namespace vux::cmd
