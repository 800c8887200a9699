// vux media image-edit: IEDL recipes through the image-edit runtime.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cli/cli.h"

namespace vux::geminiaccess {
struct Access;
}

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaImageEditCmd();
// validate, inspect, render or batch.
std::unique_ptr<cli::Command> newImageEditAction(const std::string& action);
std::unique_ptr<cli::Command> newMediaImageEditGenerateCmd();

// One call of the Gemini Interactions API with one resolved access; the
// reply body, unchanged.
std::string requestImageEditGeneration(const Context& ctx, const std::string& body, const geminiaccess::Access& a);

}  // namespace vux::cmd
