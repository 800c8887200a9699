// The skills command group: list, validate, enable and disable the local
// skills the AI characters get.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newSkillsListCmd();
std::unique_ptr<cli::Command> newSkillsValidateCmd();
std::unique_ptr<cli::Command> newSkillsEnableCmd();
std::unique_ptr<cli::Command> newSkillsDisableCmd();

// Gives the skills group its long help and its four subcommands (list,
// validate, enable, disable), in that order.
void addSkillsCommands(cli::Command& skills);

}  // namespace vux::cmd
