// The workflow group: the entry point of managed runs and the two tools a
// running workflow program calls (artifact put, attachment get).
#pragma once

#include <memory>

#include "cli/cli.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newWorkflowRunCmd();
std::unique_ptr<cli::Command> newWorkflowArtifactCmd();
std::unique_ptr<cli::Command> newWorkflowArtifactPutCmd();
std::unique_ptr<cli::Command> newWorkflowAttachmentCmd();
std::unique_ptr<cli::Command> newWorkflowAttachmentGetCmd();

// Gives the workflow group its long help and its commands: run, artifact,
// attachment.
void addWorkflowCommands(cli::Command& workflow);

}  // namespace vux::cmd
