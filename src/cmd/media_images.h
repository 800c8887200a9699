// The local image tools of the media group: convert, resize and smartcrop,
// over the engine in imagetools.
#pragma once

#include <memory>

#include "cli/cli.h"
#include "imagetools/imagetools.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaConvertCmd();
std::unique_ptr<cli::Command> newMediaResizeCmd();
std::unique_ptr<cli::Command> newMediaSmartcropCmd();

// Read by the visualize command for its cover image as well.
using imagetools::sniffInputFormat;

}  // namespace vux::cmd
