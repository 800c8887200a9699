// The real program with the media edit commands attached to its media group
// (a no-op once the group attaches them itself).
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "net/net.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  vux::net::GlobalInit();
  if (vux::cli::Command* media = vux::cmd::rootCmd().FindChild("media")) vux::cmd::addMediaCommands(*media);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
