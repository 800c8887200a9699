// vux media slideshow.
#pragma once

#include <memory>

namespace vux::cli {
class Command;
}

namespace vux::cmd {
std::unique_ptr<cli::Command> newMediaSlideshowCmd();
}  // namespace vux::cmd
