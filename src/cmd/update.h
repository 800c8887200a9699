// The self-update command.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace vux::cmd {

// `update`: installs the latest release, or with --runtime-only the
// image-edit runtime of this build.
std::unique_ptr<cli::Command> newUpdateCmd();

}  // namespace vux::cmd
