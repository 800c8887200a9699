// The local ffmpeg tools of the media group: concat, mix and visualize
// (flags here, their planners and runs in mediatools) and collage (a photo
// montage with pan-and-zoom).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "montage/montage.h"
#include "base/context.h"
#include "cli/cli.h"
#include "mediatools/mediatools.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaVisualizeCmd();
std::unique_ptr<cli::Command> newMediaConcatCmd();
std::unique_ptr<cli::Command> newMediaCollageCmd();
std::unique_ptr<cli::Command> newMediaMixCmd();

// The tools' ffmpeg run (the collage and the edit render use it too).
using mediatools::runToolFFmpeg;

// ---- collage

// The sources of exactly one of: paths (as typed), a folder (one level,
// sorted), an album (downloaded into a temporary "vux-collage-src-*" folder,
// sorted); HEIF files are skipped with a line on standard error, other
// unusable names silently. cleanup removes what was made; it is always set.
struct collectedSources {
  std::vector<montage::CollageSource> sources;
  std::function<void()> cleanup;
};
collectedSources collectCollageSources(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::string& folder, const std::string& album);

// The music track: the file as given, a track generated from the prompt
// (a temporary file that the returned action removes), or "" for none.
std::pair<std::string, std::function<void()>> resolveCollageMusic(const Context& ctx, const std::string& prompt,
                                                                  const std::string& file);

}  // namespace vux::cmd
