// The motion group's commands over films (`*.motion.json`).
#pragma once

#include <memory>

#include "cli/cli.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newMotionLintCmd();
// Adds the group's commands in their order.
void addMotionCommands(cli::Command& motion);

}  // namespace vux::cmd
